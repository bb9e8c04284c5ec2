import QtQuick
import Velmira.Theme

// One icon of the icon font, chosen by role (see ZuviIcons).
Text {
    id: root

    property string role
    readonly property var defaults: ZuviTheme.theme.component("icon")
    property real size: defaults.size

    text: ZuviIcons.glyph(role)
    font.family: ZuviIcons.fontFamily
    font.pixelSize: size
    color: defaults.color
    textFormat: Text.PlainText
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    width: size
    height: size
    Accessible.ignored: true
}
