import QtQuick
import QtQuick.Layouts
import Velmira.Theme
import Velmira.AppServices

// Asks before a place is deleted; closes with true only on "删除".
Item {
    id: dialog

    property string presentation: "dialog"
    property string placeName

    implicitWidth: 420
    implicitHeight: column.implicitHeight + 2 * ZuviTheme.tokens.spaceLg
    Rectangle { anchors.fill: parent; color: ZuviTheme.tokens.surface; radius: ZuviTheme.tokens.radiusMd }
    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: ZuviTheme.tokens.spaceLg
        spacing: ZuviTheme.tokens.spaceMd
        ZuviText { text: "删除地点"; textStyle: "titleMedium"; weight: 700 }
        ZuviText { Layout.fillWidth: true; text: dialog.placeName; wrapMode: Text.Wrap }
        RowLayout {
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            AppActionButton {
                objectName: "campus-user-place-delete-cancel"
                text: "取消"
                onClicked: ZuviAdaptiveModal.close(dialog, false)
            }
            AppActionButton {
                objectName: "campus-user-place-delete-confirm"
                filled: true
                iconRole: "delete"
                text: "删除"
                onClicked: ZuviAdaptiveModal.close(dialog, true)
            }
        }
    }
}
