import QtQuick
import QtQuick.Templates as T
import Velmira.Theme

// An icon button with the theme's defaults: at least the minimum control size,
// rounded, the label as tooltip and accessible name.
T.AbstractButton {
    id: button

    property string iconRole
    readonly property var defaults: ZuviTheme.theme.component("iconButton")
    property real iconSize: ZuviTheme.theme.component("icon").size
    property color iconColor: defaults.foreground
    property string tooltip

    implicitWidth: button.defaults.minimumSize
    implicitHeight: button.defaults.minimumSize
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    // Enter presses the focused button as Space does.
    Keys.onReturnPressed: button.clicked()
    Keys.onEnterPressed: button.clicked()
    Accessible.role: Accessible.Button
    Accessible.name: tooltip

    background: Rectangle {
        radius: button.defaults.radius
        color: Qt.rgba(button.iconColor.r, button.iconColor.g, button.iconColor.b,
                       button.pressed ? 0.12 : (button.hovered || button.visualFocus) ? 0.08 : 0)
    }
    contentItem: ZuviIcon {
        role: button.iconRole
        size: button.iconSize
        color: button.iconColor
    }

    ZuviFocusRing {
        shown: button.visualFocus
        cornerRadius: button.defaults.radius
    }
    // A press (which often opens a menu) hides the tooltip until the
    // pointer leaves, so it never lies over what the button opened.
    property bool tooltipDismissed: false
    onPressed: tooltipDismissed = true
    onHoveredChanged: if (!hovered) tooltipDismissed = false
    ZuviToolTip {
        visible: button.hovered && !button.tooltipDismissed && button.tooltip.length > 0
        text: button.tooltip
    }
}
