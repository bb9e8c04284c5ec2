import QtQuick
import QtQuick.Controls as C
import QtQuick.Layouts
import QtQuick.Templates as T
import Velmira.Theme
import Velmira.Motion
import Velmira.Assistant

// Everything besides the open conversation: the library, memories and study
// history shortcuts, the first library items, the conversations and
// clearing the history. Shown in the drawer or in the wide page's side pane.
Item {
    id: panel

    property var pageState
    property bool showStudyShortcut: false

    signal memoriesRequested()
    signal libraryRequested()
    signal studyHistoryRequested()

    component Shortcut: T.AbstractButton {
        id: shortcut
        property string iconRole
        property string trailing
        implicitHeight: 36
        Accessible.role: Accessible.Button
        Accessible.name: text
        hoverEnabled: true
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
        background: Rectangle {
            radius: 10
            color: shortcut.hovered ? ZuviTheme.tokens.surfaceMuted : "transparent"
            ZuviFocusRing {
                shown: shortcut.visualFocus
                cornerRadius: parent.radius
                outset: 0
            }
        }
        contentItem: RowLayout {
            spacing: 8
            opacity: shortcut.enabled ? 1 : 0.5
            ZuviIcon { Layout.leftMargin: 8; role: shortcut.iconRole; size: 18; color: ZuviTheme.tokens.textMuted }
            ZuviText { Layout.fillWidth: true; text: shortcut.text; textStyle: "labelLarge"; wrapMode: Text.NoWrap }
            ZuviText {
                Layout.rightMargin: 8
                visible: shortcut.trailing.length > 0
                text: shortcut.trailing
                textStyle: "labelSmall"
                weight: 700
                color: ZuviTheme.tokens.textSecondary
                wrapMode: Text.NoWrap
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 8
        spacing: 2

        Shortcut {
            objectName: "assistant-resource-heading"
            Layout.fillWidth: true
            text: "资源库"
            iconRole: "library"
            enabled: panel.pageState.hasLibrary
            trailing: panel.pageState.hasLibrary && panel.pageState.libraryItems.length > 0
                      ? String(panel.pageState.libraryItems.length) : ""
            onClicked: panel.libraryRequested()
        }
        Shortcut {
            objectName: "assistant-memory-heading"
            Layout.fillWidth: true
            text: "记忆"
            iconRole: "memory"
            trailing: panel.pageState.memories.length > 0 ? String(panel.pageState.memories.length) : ""
            onClicked: panel.memoriesRequested()
        }
        Row {
            visible: panel.pageState.hasLibrary && panel.pageState.libraryLoading
            Layout.leftMargin: 16
            spacing: 8
            ZuviIcon { role: "library"; size: 18; color: ZuviTheme.tokens.textMuted }
            ZuviText { text: "正在读取"; textStyle: "labelMedium"; wrapMode: Text.NoWrap }
        }
        Repeater {
            model: panel.pageState.hasLibrary && !panel.pageState.libraryLoading
                   ? panel.pageState.libraryItems.slice(0, 3) : []
            delegate: T.AbstractButton {
                id: abstractButtonDelegate
                Keys.onReturnPressed: abstractButtonDelegate.clicked()
                Keys.onEnterPressed: abstractButtonDelegate.clicked()
                ZuviFocusRing { shown: abstractButtonDelegate.visualFocus }
                required property var modelData
                required property int index
                objectName: "assistant-resource-preview-" + index
                Layout.fillWidth: true
                implicitHeight: 44
                onClicked: panel.pageState.attachResource(index)
                contentItem: RowLayout {
                    spacing: 8
                    ZuviIcon { Layout.leftMargin: 16; role: "file"; size: 21; color: ZuviTheme.tokens.brandText }
                    Column {
                        Layout.fillWidth: true
                        ZuviText { width: parent.width; text: abstractButtonDelegate.modelData.fileName; maximumLineCount: 1; wrapMode: Text.NoWrap }
                        ZuviText {
                            width: parent.width; text: abstractButtonDelegate.modelData.sizeText; textStyle: "labelSmall"
                            color: ZuviTheme.tokens.textMuted; wrapMode: Text.NoWrap
                        }
                    }
                    ZuviIconButton {
                        Layout.rightMargin: 8
                        iconRole: "add"
                        iconSize: 21
                        tooltip: "添加 " + abstractButtonDelegate.modelData.fileName
                        onClicked: panel.pageState.attachResource(abstractButtonDelegate.index)
                    }
                }
            }
        }
        Shortcut {
            objectName: "assistant-study-mode-heading"
            visible: panel.showStudyShortcut
            Layout.fillWidth: true
            text: "学业模式"
            iconRole: "study"
            trailing: panel.pageState.hasStudyHistory ? String(panel.pageState.studyDocumentCount) : ""
            onClicked: panel.studyHistoryRequested()
        }
        ZuviText {
            Layout.leftMargin: 8
            Layout.topMargin: 12
            text: "对话"
            textStyle: "labelMedium"
            // The monochrome set's muted colour reads below 4.5:1 on white.
            color: ZuviTheme.tokens.textSecondary
            wrapMode: Text.NoWrap
        }
        ListView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: panel.pageState.conversations
            delegate: T.AbstractButton {
                id: tile
                Keys.onReturnPressed: tile.clicked()
                Keys.onEnterPressed: tile.clicked()
                ZuviFocusRing { shown: tile.visualFocus }
                required property var modelData
                readonly property bool showMenuButton: hovered || menuButton.activeFocus || menu.opened
                objectName: "assistant-conversation-" + modelData.id
                width: ListView.view.width
                implicitHeight: 36
                hoverEnabled: true
                onClicked: panel.pageState.selectConversation(modelData.id)
                background: Rectangle {
                    radius: 10
                    color: tile.modelData.selected ? ZuviTheme.tokens.surfaceMuted : "transparent"
                }
                contentItem: RowLayout {
                    spacing: 6
                    ZuviProgressRing {
                        visible: tile.modelData.sending
                        Layout.leftMargin: 8
                        implicitWidth: 16
                        implicitHeight: 16
                        strokeWidth: 2
                    }
                    ZuviText {
                        objectName: "assistant-conversation-title-" + tile.modelData.id
                        Layout.fillWidth: true
                        Layout.leftMargin: tile.modelData.sending ? 0 : 8
                        text: tile.modelData.title
                        font.pixelSize: 16 * 0.85
                        font.weight: tile.modelData.selected ? 600 : Font.Normal
                        color: tile.modelData.selected ? ZuviTheme.tokens.textPrimary : ZuviTheme.tokens.textSecondary
                        maximumLineCount: 1
                        wrapMode: Text.NoWrap
                    }
                    ZuviIconButton {
                        id: menuButton
                        objectName: "assistant-conversation-menu-" + tile.modelData.id
                        implicitWidth: 32
                        implicitHeight: 32
                        iconRole: "more"
                        iconSize: 18
                        tooltip: "更多操作"
                        enabled: !tile.modelData.sending
                        focusPolicy: Qt.TabFocus
                        opacity: tile.showMenuButton ? 1 : 0
                        Behavior on opacity {
                            enabled: !ZuviReducedMotion.enabled
                            NumberAnimation { duration: 120 }
                        }
                        onClicked: menu.popup(menuButton, 0, menuButton.height)
                        C.Menu {
                            id: menu
                            C.MenuItem {
                                text: "删除对话"
                                onTriggered: panel.pageState.deleteConversation(tile.modelData.id)
                            }
                        }
                    }
                }
            }
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: ZuviTheme.tokens.border }
        T.AbstractButton {
            objectName: "assistant-clear-history"
            Layout.fillWidth: true
            implicitHeight: 40
            enabled: !panel.pageState.anySending
            Accessible.role: Accessible.Button
            Accessible.name: "清空历史"
            onClicked: panel.pageState.clearHistory()
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            ZuviFocusRing { shown: parent.visualFocus }
            contentItem: Row {
                spacing: 8
                opacity: parent.enabled ? 1 : 0.5
                leftPadding: 8
                ZuviIcon { role: "delete"; size: 18; color: ZuviTheme.tokens.textMuted; anchors.verticalCenter: parent.verticalCenter }
                ZuviText { text: "清空历史"; textStyle: "labelLarge"; wrapMode: Text.NoWrap; anchors.verticalCenter: parent.verticalCenter }
            }
        }
    }
}
