import QtQuick
import Velmira.Theme

Rectangle {
    readonly property var defaults: ZuviTheme.theme.component("divider")
    implicitHeight: defaults.space
    implicitWidth: defaults.space
    color: defaults.color
}
