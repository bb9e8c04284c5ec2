import QtQuick
import QtQuick.Controls.Basic as C
import Velmira.Theme

// A check box in the theme's colours: an outlined box, filled in the brand
// colour with a tick when checked and a bar when partly. The tick is a glyph
// of the icon font, not an image: the first image a window opens loads every
// image-format plugin of the system, which the login screen, whose consent
// box this is, must not wait for.
C.CheckBox {
    id: box
    readonly property var tokens: ZuviTheme.tokens
    // The indicator's object name, for tests that look for it.
    property string indicatorName: "check-indicator"
    padding: 0
    spacing: 0
    implicitWidth: 32
    implicitHeight: 32
    indicator: Rectangle {
        objectName: box.indicatorName
        x: (box.width - width) / 2
        y: (box.height - height) / 2
        width: 18
        height: 18
        radius: 4
        opacity: box.enabled ? 1 : 0.45
        color: box.checkState === Qt.Unchecked || !box.tokens ? "transparent" : box.tokens.brand
        border.width: box.checkState === Qt.Unchecked ? 1.6 : 0
        border.color: !box.tokens ? "transparent" : box.hovered ? box.tokens.brand : box.tokens.textMuted
        // The keyboard focus shows as on every other control.
        ZuviFocusRing {
            shown: box.visualFocus
            cornerRadius: parent.radius
            outset: 3
        }
        Text {
            anchors.centerIn: parent
            visible: box.checkState !== Qt.Unchecked
            text: box.checkState === Qt.PartiallyChecked ? "remove" : "check"
            font.family: ZuviIcons.fontFamily
            font.pixelSize: 16
            color: "white"
        }
    }
    contentItem: Item {}
}
