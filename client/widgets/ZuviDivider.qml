import QtQuick
import Velmira.Theme

Rectangle {
    implicitHeight: ZuviTheme.components.divider.space
    implicitWidth: ZuviTheme.components.divider.space
    color: ZuviTheme.components.divider.color
}
