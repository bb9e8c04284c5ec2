import QtQuick
import QtQuick.Templates as T
import Velmira.Theme

// A choice chip: a rounded label that shows whether it is the chosen one.
// Tapping it, also when it is already chosen, emits `chosen`; what the
// choice means is the caller's. A radio button: the Quick layer takes a
// control's role from its type, and a chip is one choice of several.
T.RadioButton {
    id: chip

    property bool selected: false
    // An optional leading dot (for colour choices); transparent hides it.
    property color dotColor: "transparent"
    signal chosen()

    implicitWidth: Math.max(48, row.implicitWidth + 2 * ZuviTheme.tokens.spaceMd)
    implicitHeight: 36
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    // Checkable, so screen readers read whether it is the chosen one; the
    // state is `selected`, never the button's own flip on a click.
    checkable: true
    checked: selected
    // The caller keeps the choice: a chip never unchecks its neighbours.
    autoExclusive: false
    // Enter presses the focused button as Space does.
    Keys.onReturnPressed: chip.clicked()
    Keys.onEnterPressed: chip.clicked()
    Accessible.role: Accessible.RadioButton
    Accessible.name: text
    Accessible.selected: selected
    onClicked: {
        checked = Qt.binding(() => chip.selected)
        chip.chosen()
    }

    background: Rectangle {
        radius: height / 2
        color: chip.selected ? Qt.alpha(ZuviTheme.tokens.brand, 0.14)
                             : chip.hovered ? ZuviTheme.tokens.surfaceMuted : ZuviTheme.tokens.surface
        border.width: 1
        border.color: chip.selected ? ZuviTheme.tokens.brand : ZuviTheme.tokens.border
        ZuviFocusRing {
            shown: chip.visualFocus
            cornerRadius: parent.radius
        }
    }

    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: row.implicitHeight
        Row {
            id: row
            anchors.centerIn: parent
            spacing: ZuviTheme.tokens.spaceSm
            Rectangle {
                visible: chip.dotColor.a > 0
                width: 16
                height: 16
                radius: 8
                color: chip.dotColor
                anchors.verticalCenter: parent.verticalCenter
            }
            ZuviText {
                text: chip.text
                textStyle: "labelLarge"
                weight: chip.selected ? Font.Bold : Font.Medium
                color: chip.selected ? ZuviTheme.tokens.brandText : ZuviTheme.tokens.textPrimary
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
