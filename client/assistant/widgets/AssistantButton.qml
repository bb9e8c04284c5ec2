import QtQuick
import QtQuick.Templates as T
import Velmira.Theme

// A text button of the assistant's screens: "filled", "tonal", "outlined" or
// "text". The label is always plain text.
T.Button {
    id: button

    property string variant: "outlined"
    property string iconRole
    property bool danger: false
    readonly property color accent: danger ? ZuviTheme.tokens.danger : ZuviTheme.tokens.brand

    implicitWidth: Math.max(64, contentItem.implicitWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(40, contentItem.implicitHeight + topPadding + bottomPadding)
    leftPadding: 14
    rightPadding: 14
    topPadding: 8
    bottomPadding: 8
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    // Enter presses the focused button as Space does.
    Keys.onReturnPressed: button.clicked()
    Keys.onEnterPressed: button.clicked()
    Accessible.role: Accessible.Button
    Accessible.name: text

    background: Rectangle {
        radius: ZuviTheme.tokens.radiusSm
        opacity: button.enabled ? 1 : 0.5
        color: button.variant === "filled" ? button.accent
             : button.variant === "tonal" ? Qt.rgba(button.accent.r, button.accent.g, button.accent.b,
                                                    button.pressed ? 0.22 : button.hovered ? 0.16 : 0.11)
             : Qt.rgba(button.accent.r, button.accent.g, button.accent.b, button.pressed ? 0.12 : button.hovered ? 0.06 : 0)
        border.width: button.variant === "outlined" ? 1 : 0
        border.color: ZuviTheme.tokens.border
    }
    contentItem: Row {
        spacing: 6
        // Dimmed while disabled, yet still readable (4.5:1) on the muted
        // surface it sits on.
        opacity: button.enabled ? 1 : 0.75
        ZuviIcon {
            visible: button.iconRole.length > 0
            role: button.iconRole
            size: 18
            anchors.verticalCenter: parent.verticalCenter
            color: label.color
        }
        ZuviText {
            id: label
            anchors.verticalCenter: parent.verticalCenter
            text: button.text
            textStyle: "labelLarge"
            weight: 600
            wrapMode: Text.NoWrap
            maximumLineCount: 1
            color: button.variant === "filled" ? ZuviTheme.tokens.surface
                 : button.danger ? ZuviTheme.tokens.dangerText : ZuviTheme.tokens.textPrimary
        }
    }
    ZuviFocusRing {
        shown: button.visualFocus
        cornerRadius: ZuviTheme.tokens.radiusSm
    }
}
