import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Velmira.Theme

// A text button of the TA course screens: filled in the brand (or danger)
// colour, or plain; an optional leading icon.
T.Button {
    id: button
    Keys.onReturnPressed: button.clicked()
    Keys.onEnterPressed: button.clicked()
    ZuviFocusRing { shown: button.visualFocus }

    property bool filled: false
    property bool danger: false
    property string iconRole
    readonly property color accent: danger ? ZuviTheme.tokens.danger : ZuviTheme.tokens.brand
    readonly property color accentText: danger ? ZuviTheme.tokens.dangerText : ZuviTheme.tokens.brandText
    readonly property color foreground: !enabled ? ZuviTheme.tokens.textMuted : filled ? "white" : accentText

    implicitWidth: Math.max(72, row.implicitWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(ZuviTheme.tokens.controlMinHeight - 4, row.implicitHeight + topPadding + bottomPadding)
    leftPadding: ZuviTheme.tokens.spaceLg
    rightPadding: ZuviTheme.tokens.spaceLg
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: text

    background: Rectangle {
        radius: ZuviTheme.tokens.radiusSm
        color: !button.filled ? "transparent" : button.enabled ? button.accent : ZuviTheme.tokens.surfaceMuted
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: button.filled ? "white" : button.accent
            opacity: !button.enabled ? 0 : button.pressed ? 0.14 : (button.hovered || button.visualFocus) ? 0.08 : 0
        }
    }
    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: row.implicitHeight
        RowLayout {
            id: row
            anchors.centerIn: parent
            spacing: ZuviTheme.tokens.spaceSm
            ZuviIcon {
                visible: button.iconRole !== ""
                role: button.iconRole
                size: 18
                color: button.foreground
            }
            ZuviText {
                text: button.text
                textStyle: "labelLarge"
                color: button.foreground
                wrapMode: Text.NoWrap
            }
        }
    }
}
