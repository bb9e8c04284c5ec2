import QtQuick
import Velmira.Theme

// The keyboard-focus outline every button draws around itself. Put it inside
// the button and bind `shown` to its visualFocus (or activeFocus for an item
// that only takes focus from the keyboard). A button that clips its children
// draws the ring inside its edge (outset 0).
Rectangle {
    property bool shown: false
    property real cornerRadius: ZuviTheme.tokens.radiusSm
    property real outset: 4

    objectName: "zuviFocusRing"
    anchors.fill: parent
    anchors.margins: -outset
    radius: cornerRadius + outset
    color: "transparent"
    border.width: 2
    // The focused outline of inputs is the brand colour; read from the tokens, an
    // object, rather than converting the components map for every button.
    border.color: ZuviTheme.tokens.brand
    visible: shown
    z: 100
}
