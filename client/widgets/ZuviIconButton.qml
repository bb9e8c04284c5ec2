import QtQuick
import QtQuick.Templates as T
import Velmira.Theme

// An icon button with the theme's defaults: at least the minimum control size,
// rounded, the label as tooltip and accessible name.
T.AbstractButton {
    id: button

    property string iconRole
    property real iconSize: ZuviTheme.components.icon.size
    property color iconColor: ZuviTheme.components.iconButton.foreground
    property string tooltip

    implicitWidth: ZuviTheme.components.iconButton.minimumSize
    implicitHeight: ZuviTheme.components.iconButton.minimumSize
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: tooltip

    background: Rectangle {
        radius: ZuviTheme.components.iconButton.radius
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
        cornerRadius: ZuviTheme.components.iconButton.radius
    }
    ZuviToolTip {
        visible: button.hovered && button.tooltip.length > 0
        text: button.tooltip
    }
}
