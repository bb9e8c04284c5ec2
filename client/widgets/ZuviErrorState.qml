import QtQuick
import Velmira.Theme

ZuviStatePanel {
    property string message

    subtitle: message
    leading: ZuviIcon {
        objectName: "zuviErrorStateIcon"
        role: "danger"
        size: 32
        color: ZuviTheme.tokens.dangerText
    }
}
