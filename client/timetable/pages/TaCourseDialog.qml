import QtQuick
import QtQuick.Layouts
import Velmira.Theme
import Velmira.Pickers

// A short question in an adaptive modal: title, text and one or two
// buttons. Closes with true when the confirming button is pressed.
Item {
    id: dialog

    property string presentation: "dialog"
    // {title, message, cancelText, confirmText, confirmEnabled, danger}
    property var model: ({})

    objectName: "ta-course-dialog-content"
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
            objectName: "ta-course-dialog-title"
            Layout.fillWidth: true
            text: dialog.model.title || ""
            textStyle: "titleMedium"
            weight: 700
        }
        ZuviText {
            objectName: "ta-course-dialog-message"
            Layout.fillWidth: true
            text: dialog.model.message || ""
            textStyle: "bodyMedium"
            color: ZuviTheme.tokens.textSecondary
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: ZuviTheme.tokens.spaceSm
            Item { Layout.fillWidth: true }
            TaCourseTextButton {
                objectName: "ta-course-dialog-cancel"
                visible: (dialog.model.cancelText || "") !== ""
                text: dialog.model.cancelText || ""
                onClicked: ZuviAdaptiveModal.close(dialog, false)
            }
            TaCourseTextButton {
                objectName: "ta-course-dialog-confirm"
                filled: true
                danger: dialog.model.danger === true
                enabled: dialog.model.confirmEnabled !== false
                text: dialog.model.confirmText || ""
                onClicked: ZuviAdaptiveModal.close(dialog, true)
            }
        }
    }
}
