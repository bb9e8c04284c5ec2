import QtQuick
import Velmira.Theme

// The translucent liquid-glass surface. Where the style is off (always, on
// desktop platforms) it shows its child unchanged.
Item {
    id: glass

    default property Item child: null
    property real radius: 0
    property color tint: ZuviTheme.tokens.brand
    readonly property bool styleOn: ZuviLiquidGlassScope.enabled
    readonly property var look: ZuviLiquidGlassScope.surfaceStyle(ZuviTheme.dark, tint)

    implicitWidth: child ? child.implicitWidth : 0
    implicitHeight: child ? child.implicitHeight : 0
    clip: styleOn

    onChildChanged: if (child) child.parent = holder

    Rectangle {
        objectName: "ios-liquid-glass-high-contrast-fallback"
        visible: glass.styleOn && ZuviLiquidGlassScope.highContrast
        anchors.fill: parent
        radius: glass.radius
        color: glass.look.highContrastFill
        border.width: 1
        border.color: ZuviTheme.tokens.border
    }

    // The wash stands in for the backdrop blur, which Qt Quick here cannot do.
    Rectangle {
        visible: glass.styleOn && !ZuviLiquidGlassScope.highContrast
        anchors.fill: parent
        radius: glass.radius
        color: glass.look.wash
    }
    Rectangle {
        visible: glass.styleOn && !ZuviLiquidGlassScope.highContrast
        anchors.fill: parent
        radius: glass.radius
        border.width: 1
        border.color: glass.look.outline
        gradient: Gradient {
            orientation: Gradient.Vertical
            GradientStop { position: 0; color: glass.look.highlight }
            GradientStop { position: 0.48; color: "transparent" }
            GradientStop { position: 1; color: glass.look.tint }
        }
    }

    Item {
        id: holder
        anchors.fill: parent
        Binding {
            target: glass.child
            when: glass.child !== null
            property: "anchors.fill"
            value: holder
        }
    }
}
