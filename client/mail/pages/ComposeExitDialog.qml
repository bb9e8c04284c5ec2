import QtQuick
import QtQuick.Layouts
import Velmira.Theme
import Velmira.Mail

// "保存草稿？" when leaving a changed mail: closes with "save", "discard" or
// "keepEditing".
Item {
    id: dialog

    property string presentation: "dialog"

    objectName: "compose-exit-dialog-content"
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

        RowLayout {
            spacing: ZuviTheme.tokens.spaceSm
            MailIcon { name: "drafts"; size: 24; color: ZuviTheme.tokens.brandText }
            ZuviText { text: "保存草稿？"; textStyle: "titleMedium"; weight: 700; color: ZuviTheme.tokens.textPrimary }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: ZuviTheme.tokens.spaceSm
            MailButton {
                objectName: "compose-exit-discard"
                text: "不保存"
                danger: true
                onClicked: ZuviAdaptiveModal.close(dialog, "discard")
            }
            Item { Layout.fillWidth: true }
            MailButton {
                objectName: "compose-exit-continue"
                text: "继续编辑"
                outlined: true
                onClicked: ZuviAdaptiveModal.close(dialog, "keepEditing")
            }
            MailButton {
                objectName: "compose-exit-save"
                text: "保存并关闭"
                filled: true
                onClicked: ZuviAdaptiveModal.close(dialog, "save")
            }
        }
    }
}
