import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmira.Theme
import Velmira.Assistant
import Velmira.StudyViewer
import Velmira.StudyWorkspace

// Under the document viewer: the annotated restructuring of the current page.
ColumnLayout {
    id: panel

    required property StudyWorkspaceState workspace
    required property StudyDocumentRuntime runtime
    readonly property bool hasText: runtime.organizationText !== ""

    objectName: "study-mode-translation-panel"
    spacing: 0
    implicitHeight: workspace.organizationHeight + 7

    StudyDivider {
        Layout.fillWidth: true
        vertical: false
        thickness: 7
        onDragged: dy => panel.workspace.dragOrganizationDivider(dy)
    }
    Rectangle {
        Layout.fillWidth: true
        Layout.preferredHeight: panel.workspace.organizationHeight
        color: ZuviTheme.tokens.surface
        ColumnLayout {
            anchors.fill: parent
            spacing: 0
            RowLayout {
                Layout.fillWidth: true
                Layout.preferredHeight: 32
                Layout.leftMargin: 12
                Layout.rightMargin: 6
                ZuviIcon { role: "activity_resource"; size: 16; color: ZuviTheme.tokens.textSecondary }
                ZuviText { text: "本页整理"; textStyle: "titleSmall" }
                ZuviText { Layout.fillWidth: true; text: panel.runtime.pageLabel; color: ZuviTheme.tokens.textSecondary; textStyle: "labelSmall" }
                ZuviIconButton {
                    objectName: "study-organization-settings"
                    implicitWidth: 28; implicitHeight: 28
                    iconRole: "palette"; iconSize: 16; tooltip: "整理设置"
                    onClicked: promptEditor.openEditor()
                }
                Button {
                    objectName: "study-organization-run"
                    text: panel.hasText ? "↻ 重新整理本页" : "整理本页"
                    enabled: panel.runtime.hasCurrentPage && !panel.runtime.organizing && !panel.runtime.conversationSending
                    onClicked: panel.hasText ? confirm.open() : panel.runtime.organizeDetached()
                    BusyIndicator { anchors.centerIn: parent; width: 18; height: 18; running: panel.runtime.organizing; visible: running }
                }
            }
            ScrollView {
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.margins: 10
                clip: true
                ColumnLayout {
                    width: panel.width - 24
                    ZuviText {
                        objectName: "study-organization-error"
                        Layout.fillWidth: true
                        visible: panel.runtime.organizationError !== ""
                        text: panel.runtime.organizationError
                        color: ZuviTheme.tokens.dangerText
                        wrapMode: Text.Wrap
                        Accessible.role: Accessible.AlertMessage
                        Accessible.name: text
                    }
                    SafeAssistantMarkdown {
                        objectName: "study-organization-text"
                        Layout.fillWidth: true
                        visible: panel.runtime.organizationError === "" && panel.hasText
                        sizeFactor: 0.8
                        text: panel.runtime.organizationText
                    }
                    ZuviText {
                        visible: panel.runtime.organizationError === "" && !panel.hasText
                        text: "点击右上角按钮后开始整理"
                        color: ZuviTheme.tokens.textSecondary
                    }
                }
            }
        }
    }

    Dialog {
        id: confirm
        objectName: "study-organization-confirm"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        title: "重新整理本页"
        ZuviText { text: "现有整理内容将被新结果替换。" }
        footer: DialogButtonBox {
            Button { text: "取消"; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            Button { objectName: "study-organization-confirm-button"; text: "确认重新整理"; DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole }
        }
        onAccepted: panel.runtime.organizeDetached()
    }

    Popup {
        id: promptEditor
        objectName: "study-organization-prompt-editor"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        width: Math.min(620, (parent ? parent.width : 620) - 48)
        height: Math.min(480, (parent ? parent.height : 480) - 48)
        function openEditor() {
            promptField.text = panel.workspace.organizationPrompt
            open()
            promptField.forceActiveFocus()
        }
        background: Rectangle { color: ZuviTheme.tokens.surface; radius: ZuviTheme.tokens.radiusMd; border.color: ZuviTheme.tokens.border }
        contentItem: ColumnLayout {
            RowLayout {
                Layout.fillWidth: true
                ZuviText { Layout.fillWidth: true; text: "整理提示词"; textStyle: "titleMedium" }
                ZuviIconButton { iconRole: "refresh"; tooltip: "恢复预设"; onClicked: promptField.text = panel.workspace.defaultOrganizationPrompt }
                Button {
                    objectName: "study-organization-prompt-save"
                    text: "保存"
                    onClicked: {
                        panel.workspace.saveOrganizationPrompt(promptField.text)
                        promptEditor.close()
                    }
                }
                ZuviIconButton { iconRole: "close"; tooltip: "关闭"; onClicked: promptEditor.close() }
            }
            ScrollView {
                Layout.fillWidth: true
                Layout.fillHeight: true
                ZuviTextArea {
                    id: promptField
                    objectName: "study-organization-prompt-field"
                    placeholderText: "提示词"
                    Accessible.name: "提示词"
                    wrapMode: TextEdit.Wrap
                    textFormat: TextEdit.PlainText
                }
            }
        }
    }
}
