import QtQuick
import QtQuick.Controls as C
import QtQuick.Layouts
import Velmira.Theme

// A confirmation in an adaptive modal; closes with true from the
// confirming button.
Item {
    id: dialog

    property string presentation: "dialog"
    // {title, message, cancelText, confirmText, danger}
    property var model: ({})

    objectName: "mail-dialog-content"
    implicitWidth: 420
    implicitHeight: column.implicitHeight + 2 * ZuviTheme.tokens.spaceLg

    Rectangle {
        anchors.fill: parent
        color: ZuviTheme.tokens.surface
        visible: dialog.presentation !== "dialog"
    }

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: ZuviTheme.tokens.spaceLg
        spacing: ZuviTheme.tokens.spaceMd

        ZuviText {
            objectName: "mail-dialog-title"
            Layout.fillWidth: true
            text: dialog.model.title || ""
            textStyle: "titleMedium"
            weight: 700
        }
        ZuviText {
            objectName: "mail-dialog-message"
            Layout.fillWidth: true
            text: dialog.model.message || ""
            textStyle: "bodyMedium"
            wrapMode: Text.Wrap
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: ZuviTheme.tokens.spaceSm
            Item { Layout.fillWidth: true }
            MailButton {
                objectName: "mail-dialog-cancel"
                text: dialog.model.cancelText || ""
                onClicked: ZuviAdaptiveModal.close(dialog, false)
            }
            MailButton {
                objectName: "mail-dialog-confirm"
                filled: true
                danger: dialog.model.danger === true
                text: dialog.model.confirmText || ""
                onClicked: ZuviAdaptiveModal.close(dialog, true)
            }
        }
    }
}
