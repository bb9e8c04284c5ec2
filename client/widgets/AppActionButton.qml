import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Velmira.Theme

// A text button of the app-level screens (update modal, lock screen): filled
// in the brand colour or plain, with an optional leading icon.
T.Button {
    id: button

    property bool filled: false
    property string iconRole
    readonly property var style: ZuviTheme.theme.component(filled ? "filledButton" : "textButton")
    // A plain button's label is the brand's readable text colour: the
    // brand itself is too dark to read on a dark surface.
    readonly property color foreground: filled ? ZuviTheme.theme.schemeColor("onPrimary") : ZuviTheme.tokens.brandText

    implicitWidth: Math.max(style.minimumSize, contentRow.implicitWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(ZuviTheme.tokens.controlMinHeight, contentRow.implicitHeight + topPadding + bottomPadding)
    leftPadding: ZuviTheme.tokens.spaceLg
    rightPadding: ZuviTheme.tokens.spaceLg
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    // Enter presses the focused button as Space does.
    Keys.onReturnPressed: button.clicked()
    Keys.onEnterPressed: button.clicked()
    Accessible.role: Accessible.Button
    Accessible.name: text

    background: Rectangle {
        radius: button.style.radius
        color: button.filled ? ZuviTheme.theme.schemeColor("primary") : "transparent"
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: button.foreground
            opacity: button.pressed ? 0.14 : (button.hovered || button.visualFocus) ? 0.08 : 0
        }
        ZuviFocusRing {
            shown: button.visualFocus
            cornerRadius: button.style.radius
        }
    }

    contentItem: Item {
        implicitWidth: contentRow.implicitWidth
        implicitHeight: contentRow.implicitHeight
        RowLayout {
            id: contentRow
            anchors.centerIn: parent
            spacing: ZuviTheme.tokens.spaceSm
            ZuviIcon {
                visible: button.iconRole !== "" && ZuviIcons.glyph(button.iconRole) !== ""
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
