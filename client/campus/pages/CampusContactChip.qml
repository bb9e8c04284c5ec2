import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Velmira.Theme

// A rounded chip with an icon and a text; tappable only with an action. A
// chip without one (a place) is still a Tab stop, so the keyboard and a
// screen reader reach what it says.
T.AbstractButton {
    id: chip
    Keys.onReturnPressed: if (chip.actionable) chip.clicked()
    Keys.onEnterPressed: if (chip.actionable) chip.clicked()
    ZuviFocusRing { shown: chip.visualFocus; cornerRadius: chip.height / 2 }

    property string iconRole
    property bool actionable: false

    focusPolicy: Qt.StrongFocus
    implicitHeight: Math.max(44, row.implicitHeight + 12)
    implicitWidth: row.implicitWidth + 2 * ZuviTheme.tokens.spaceMd
    hoverEnabled: actionable
    Accessible.name: text
    background: Rectangle {
        radius: height / 2
        color: chip.hovered ? ZuviTheme.tokens.border : ZuviTheme.tokens.surfaceMuted
    }
    contentItem: Item {
        RowLayout {
            id: row
            anchors.centerIn: parent
            spacing: ZuviTheme.tokens.spaceSm
            ZuviIcon { role: chip.iconRole; size: 17; color: ZuviTheme.tokens.textSecondary }
            ZuviText {
                text: chip.text
                textStyle: "bodyMedium"
                color: chip.actionable ? ZuviTheme.tokens.brandText : ZuviTheme.tokens.textPrimary
                wrapMode: Text.NoWrap
                Layout.maximumWidth: 420
                elide: Text.ElideRight
            }
        }
    }
}
