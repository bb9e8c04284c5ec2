import QtQuick
import Velmira.Theme

// One icon of the icon font, chosen by role (see ZuviIcons).
Text {
    id: root

    property string role
    property real size: ZuviTheme.components.icon.size

    text: ZuviIcons.glyph(role)
    font.family: ZuviIcons.fontFamily
    font.pixelSize: size
    color: ZuviTheme.components.icon.color
    textFormat: Text.PlainText
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    width: size
    height: size
    Accessible.ignored: true
}
