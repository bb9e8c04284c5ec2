import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Velmira.Theme

// The home tab's study panel on the widest windows, in the monochrome token
// set of the current brightness: the count of recent study documents, the
// documents themselves (each reopens its study window) and the two latest
// study conversations.
Rectangle {
    id: panel

    property var pageState: null
    readonly property var model: pageState ? pageState.studyPanel : ({count: 0, documents: [], activities: []})
    readonly property var tokens: AppTheme.monochromeTokens(ZuviTheme.dark)

    objectName: "home-study-mode-panel"
    ZuviTheme.tokens: tokens
    implicitHeight: pageState ? pageState.studyPanelHeight : 164
    color: tokens.surface
    border.color: tokens.border
    clip: true

    component SectionHeader: Item {
        property string text
        Layout.fillWidth: true
        Layout.preferredHeight: panel.pageState ? panel.pageState.studyHeadingHeight : 40
        ZuviText {
            x: 12
            width: parent.width - 24
            anchors.verticalCenter: parent.verticalCenter
            text: parent.text
            textStyle: "labelLarge"
            weight: Font.Bold
            color: panel.tokens.textSecondary
            maximumLineCount: 1
            wrapMode: Text.NoWrap
        }
    }
    component Rule: Rectangle {
        Layout.fillWidth: true
        Layout.preferredHeight: 1
        color: panel.tokens.border
    }

    RowLayout {
        anchors.fill: parent
        anchors.margins: 1
        spacing: 0

        Rectangle {
            objectName: "home-study-mode-summary"
            Layout.preferredWidth: 184
            Layout.fillHeight: true
            color: panel.tokens.textPrimary
            ZuviIcon {
                x: 16
                y: 16
                role: "study"
                size: 24
                color: panel.tokens.surface
            }
            Column {
                x: 16
                anchors.bottom: parent.bottom
                anchors.bottomMargin: 16
                ZuviText {
                    objectName: "home-study-mode-count"
                    text: String(panel.model.count)
                    textStyle: "displaySmall"
                    weight: Font.Bold
                    color: panel.tokens.surface
                }
                ZuviText {
                    text: "学业模式"
                    textStyle: "labelLarge"
                    color: panel.tokens.surface
                }
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0
            SectionHeader { text: "最近文件" }
            Rule {}
            Item {
                Layout.fillWidth: true
                Layout.fillHeight: true
                ZuviText {
                    objectName: "home-study-mode-documents-empty"
                    visible: panel.model.documents.length === 0
                    anchors.centerIn: parent
                    text: "暂无学业记录"
                    color: panel.tokens.textSecondary
                }
                Row {
                    id: documentRow
                    anchors.fill: parent
                    visible: panel.model.documents.length > 0
                    Repeater {
                        model: panel.model.documents
                        delegate: Row {
                            id: slot
                            required property var modelData
                            required property int index
                            readonly property int count: panel.model.documents.length
                            height: parent.height
                            Rectangle {
                                visible: slot.index > 0
                                width: 1
                                height: parent.height
                                color: panel.tokens.border
                            }
                            T.AbstractButton {
                                id: tile
                                Keys.onReturnPressed: tile.clicked()
                                Keys.onEnterPressed: tile.clicked()
                                ZuviFocusRing { shown: tile.visualFocus }
                                objectName: "home-study-document-" + slot.index
                                width: (documentRow.width - (slot.count - 1)) / slot.count
                                height: parent.height
                                hoverEnabled: true
                                Accessible.role: Accessible.Button
                                Accessible.name: slot.modelData.title
                                onClicked: panel.pageState.openStudyDocument(slot.index)
                                background: Rectangle {
                                    color: panel.tokens.textPrimary
                                    opacity: tile.pressed ? 0.10 : tile.hovered ? 0.04 : 0
                                }
                                contentItem: Item {
                                    ZuviIcon {
                                        x: 12
                                        y: 12
                                        role: "activity_resource"
                                        size: 20
                                        color: panel.tokens.textPrimary
                                    }
                                    ZuviIcon {
                                        anchors.right: parent.right
                                        anchors.rightMargin: 12
                                        y: 12
                                        role: "home_tile_arrow"
                                        size: 16
                                        color: panel.tokens.textMuted
                                    }
                                    Column {
                                        x: 12
                                        width: parent.width - 24
                                        anchors.bottom: parent.bottom
                                        anchors.bottomMargin: 12
                                        spacing: 4
                                        ZuviText {
                                            objectName: "home-study-document-title"
                                            width: parent.width
                                            text: slot.modelData.title
                                            textStyle: "labelLarge"
                                            weight: Font.Bold
                                            color: panel.tokens.textPrimary
                                            maximumLineCount: 2
                                        }
                                        ZuviText {
                                            width: parent.width
                                            text: slot.modelData.time
                                            textStyle: "bodySmall"
                                            color: panel.tokens.textMuted
                                            maximumLineCount: 1
                                            wrapMode: Text.NoWrap
                                        }
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }

        Rectangle {
            Layout.preferredWidth: 1
            Layout.fillHeight: true
            color: panel.tokens.border
        }

        ColumnLayout {
            Layout.fillWidth: false
            Layout.preferredWidth: 260
            Layout.maximumWidth: 260
            Layout.fillHeight: true
            spacing: 0
            SectionHeader { text: "最近动态" }
            Rule {}
            Item {
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                ZuviText {
                    objectName: "home-study-mode-activity-empty"
                    visible: panel.model.activities.length === 0
                    anchors.centerIn: parent
                    text: "暂无动态"
                    color: panel.tokens.textSecondary
                }
                Column {
                    width: parent.width
                    Repeater {
                        model: panel.model.activities
                        delegate: Column {
                            id: row
                            required property var modelData
                            required property int index
                            width: parent.width
                            Rectangle {
                                visible: row.index > 0
                                x: 12
                                width: parent.width - 24
                                height: 1
                                color: panel.tokens.border
                            }
                            Item {
                                objectName: "home-study-activity-row"
                                width: parent.width
                                height: panel.pageState ? panel.pageState.studyActivityRowHeight : 56
                                Rectangle {
                                    id: dot
                                    x: 12
                                    width: 6
                                    height: 6
                                    radius: 3
                                    anchors.verticalCenter: parent.verticalCenter
                                    color: panel.tokens.textPrimary
                                }
                                ZuviText {
                                    objectName: "home-study-activity-title"
                                    anchors.left: dot.right
                                    anchors.leftMargin: 8
                                    anchors.right: activityTime.left
                                    anchors.rightMargin: 8
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: row.modelData.title
                                    textStyle: "bodyMedium"
                                    color: panel.tokens.textPrimary
                                    maximumLineCount: 1
                                    wrapMode: Text.NoWrap
                                }
                                ZuviText {
                                    id: activityTime
                                    anchors.right: parent.right
                                    anchors.rightMargin: 12
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: row.modelData.time
                                    textStyle: "bodySmall"
                                    color: panel.tokens.textMuted
                                    maximumLineCount: 1
                                    wrapMode: Text.NoWrap
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
