import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Velmira.Theme
import Velmira.Assistant

// The one two-button confirmation of the assistant's screens: modal,
// centred, plain text only. `finished` reports true only for the confirming
// button; Escape, a press outside and "取消" all report false.
T.Popup {
    id: dialog

    property string title
    property string message
    property string cancelText: "取消"
    property string confirmText: "确认"
    property bool danger: false
    property bool answered: false
    property bool confirmed: false
    property var theme: AppTheme.light

    signal finished(bool confirmed)

    objectName: "zuvi-confirm-dialog"
    modal: true
    focus: true
    closePolicy: T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutside
    anchors.centerIn: T.Overlay.overlay
    width: Math.min(420, (parent ? parent.width : 420) - 32)
    implicitHeight: column.implicitHeight + topPadding + bottomPadding
    padding: 20

    function answer(confirmed) {
        if (answered)
            return
        answered = true
        dialog.confirmed = confirmed
        finished(confirmed)
        close()
    }
    onClosed: answer(false)

    T.Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.32) }
    background: Rectangle {
        ZuviTheme.theme: dialog.theme
        radius: ZuviTheme.tokens.radiusLg
        color: ZuviTheme.tokens.surface
        border.width: 1
        border.color: ZuviTheme.tokens.border
    }

    contentItem: ColumnLayout {
        id: column
        ZuviTheme.theme: dialog.theme
        spacing: 12
        ZuviText {
            objectName: "zuvi-confirm-dialog-title"
            Layout.fillWidth: true
            text: dialog.title
            textStyle: "titleMedium"
            weight: 700
        }
        ZuviText {
            objectName: "zuvi-confirm-dialog-message"
            Layout.fillWidth: true
            visible: dialog.message.length > 0
            text: dialog.message
            textStyle: "bodyMedium"
            color: ZuviTheme.tokens.textSecondary
            elide: Text.ElideNone
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 4
            spacing: 8
            Item { Layout.fillWidth: true }
            AssistantButton {
                objectName: "zuvi-confirm-dialog-cancel"
                variant: "text"
                text: dialog.cancelText
                onClicked: dialog.answer(false)
            }
            AssistantButton {
                objectName: "zuvi-confirm-dialog-confirm"
                variant: "filled"
                danger: dialog.danger
                text: dialog.confirmText
                onClicked: dialog.answer(true)
            }
        }
    }
}
