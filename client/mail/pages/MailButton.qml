import QtQuick
import QtQuick.Controls as C
import QtQuick.Layouts
import Velmira.Theme

// A text, outlined or filled button of the mail screens, with an optional
// icon (a ligature name) or a spinner in its place.
C.AbstractButton {
    id: button

    property bool filled: false
    property bool outlined: false
    property bool danger: false
    property string iconName: ""
    property bool busy: false
    property bool active: false
    // A command shown active or not (未读, 多选) is a toggle: checkable, so
    // screen readers read its state, which is `active`, never the button's
    // own flip on a click.
    property bool toggle: false
    readonly property color accent: danger ? ZuviTheme.tokens.danger : ZuviTheme.tokens.brand
    readonly property color accentText: danger ? ZuviTheme.tokens.dangerText : ZuviTheme.tokens.brandText
    readonly property color foreground: !enabled ? ZuviTheme.tokens.textMuted
        : filled ? "white" : (active ? ZuviTheme.tokens.brandText : (outlined ? ZuviTheme.tokens.textPrimary : accentText))

    implicitHeight: Math.max(ZuviTheme.tokens.controlMinHeight, 40)
    implicitWidth: text === "" && iconName !== "" && !busy ? implicitHeight
        : Math.max(implicitHeight, row.implicitWidth + 2 * ZuviTheme.tokens.spaceMd)
    hoverEnabled: true
    checkable: toggle
    checked: toggle && active
    onClicked: if (toggle) checked = Qt.binding(() => button.toggle && button.active)
    // An icon button is read by its tooltip.
    Accessible.name: text !== "" ? text : C.ToolTip.text
    C.ToolTip.visible: hovered && text !== ""
    C.ToolTip.text: text
    C.ToolTip.delay: 600

    background: Rectangle {
        radius: ZuviTheme.tokens.radiusSm
        color: button.filled ? (button.enabled ? button.accent : ZuviTheme.tokens.surfaceMuted)
            : button.active ? ZuviTheme.tokens.infoContainer
            : button.hovered ? ZuviTheme.tokens.surfaceMuted : "transparent"
        border.width: button.outlined ? 1 : 0
        border.color: ZuviTheme.tokens.border
        ZuviFocusRing {
            shown: button.visualFocus
            cornerRadius: parent.radius
        }
    }
    Keys.onReturnPressed: button.clicked()
    Keys.onEnterPressed: button.clicked()

    contentItem: Item {
        RowLayout {
            id: row
            anchors.centerIn: parent
            spacing: 6
            // The controls style's own busy indicator draws next to nothing at
            // this size.
            ZuviProgressRing {
                visible: button.busy
                color: button.foreground
                strokeWidth: 2
                Layout.preferredWidth: 18
                Layout.preferredHeight: 18
            }
            MailIcon {
                visible: button.iconName !== "" && !button.busy
                name: button.iconName
                size: 18
                color: button.foreground
            }
            ZuviText {
                visible: button.text !== ""
                text: button.text
                textStyle: "bodyMedium"
                weight: 600
                color: button.foreground
            }
        }
    }
}
