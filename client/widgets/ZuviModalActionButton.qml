import QtQuick
import QtQuick.Templates as T
import Velmira.Theme

// A square icon button among a modal's header actions. `trigger` is the
// function to run; without one the button is disabled.
T.AbstractButton {
    id: button

    property string label
    property var trigger: null
    property string iconRole
    readonly property real side: 40
    readonly property real iconSize: 18

    enabled: typeof trigger === "function"
    implicitWidth: side
    implicitHeight: side
    padding: 0
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    // Enter presses the focused button as Space does.
    Keys.onReturnPressed: button.clicked()
    Keys.onEnterPressed: button.clicked()
    Accessible.role: Accessible.Button
    Accessible.name: label
    onClicked: if (typeof trigger === "function") trigger()

    background: Rectangle {
        color: button.enabled ? ZuviTheme.tokens.surface : ZuviTheme.tokens.surfaceMuted
        border.width: 1
        border.color: ZuviTheme.tokens.border
        radius: ZuviTheme.tokens.radiusSm
    }
    contentItem: ZuviIcon {
        role: button.iconRole
        size: button.iconSize
        color: button.enabled ? ZuviTheme.tokens.textPrimary : ZuviTheme.tokens.textMuted
    }

    ZuviFocusRing {
        shown: button.visualFocus
    }
    ZuviToolTip {
        visible: button.hovered && button.label.length > 0
        text: button.label
    }
}
