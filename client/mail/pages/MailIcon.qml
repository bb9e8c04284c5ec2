import QtQuick
import Velmira.Theme

// A Material icon by its ligature name ("mail", "reply", …).
Text {
    property string name
    property real size: 20

    text: name
    font.family: ZuviIcons.fontFamily
    font.pixelSize: size
    color: ZuviTheme.tokens.textSecondary
    textFormat: Text.PlainText
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    width: size
    height: size
    Accessible.ignored: true
}
