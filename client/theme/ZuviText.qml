import QtQuick
import Velmira.Theme

// Plain text in one of the theme's text styles. Never rich text: messages
// from services and the assistant must not be interpreted as markup.
// A plain Qt Quick text is left out of the accessibility tree, so every text
// a sighted user reads says itself as static text (the whole text, also
// where it is elided on screen).
Text {
    id: root

    property string textStyle: "bodyMedium"
    // 0 keeps the style's own weight.
    property int weight: 0
    readonly property var style: ZuviTheme.theme.textStyle(textStyle)

    font.family: ZuviFonts.textFamily
    font.pixelSize: style.size
    font.weight: weight > 0 ? weight : style.weight
    font.letterSpacing: style.letterSpacing
    lineHeightMode: Text.FixedHeight
    lineHeight: Math.round(style.size * style.lineHeight)
    color: style.color
    textFormat: Text.PlainText
    wrapMode: Text.Wrap
    elide: Text.ElideRight
    Accessible.role: Accessible.StaticText
    Accessible.name: text
    // A text is read, never a stop of its own; an empty one is not there.
    Accessible.focusable: false
    Accessible.ignored: text === ""
}
