import QtQuick
import QtQuick.Templates as T
import Velmira.Theme

// One settings row: icon, title and a trailing text, switch, progress ring
// or chevron. Enabled with a tap or switch action; nothing happens while busy.
T.AbstractButton {
    id: tile

    property string iconRole
    property string title
    property string trailingText: ""
    // undefined: no switch.
    property var switchValue: undefined
    property bool loading: false
    property bool busy: false
    property bool destructive: false
    property var tapAction: null
    property var switchAction: null

    readonly property bool hasSwitch: switchValue !== undefined && switchValue !== null
    readonly property bool tileEnabled: typeof tapAction === "function" || typeof switchAction === "function"
    readonly property var tokens: ZuviTheme.tokens

    // A row that only tells something (语言: 简体中文) has no action but is
    // still read and reached by the keyboard.
    property bool informational: false
    enabled: tileEnabled || informational
    implicitWidth: 320
    implicitHeight: Math.max(56, tokens.controlMinHeight)
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    // A switch row is a checkable button, so screen readers read it as a
    // toggle with its state; the state is the switch value, never the
    // button's own flip on a click.
    checkable: tile.hasSwitch
    checked: tile.hasSwitch && tile.switchValue === true
    Accessible.name: title

    onClicked: {
        checked = Qt.binding(() => tile.hasSwitch && tile.switchValue === true)
        if (tile.busy)
            return
        if (tile.hasSwitch && typeof tile.switchAction === "function")
            tile.switchAction(!tile.switchValue)
        else if (typeof tile.tapAction === "function")
            tile.tapAction()
    }

    Keys.onReturnPressed: tile.clicked()
    Keys.onEnterPressed: tile.clicked()

    background: Rectangle {
        color: tile.pressed ? Qt.alpha(tile.tokens.textPrimary, 0.08)
               : tile.hovered ? Qt.alpha(tile.tokens.textPrimary, 0.04) : "transparent"
        ZuviFocusRing {
            shown: tile.visualFocus
            outset: 0
            cornerRadius: 0
        }
    }

    contentItem: Item {
        ZuviIcon {
            id: icon
            x: 16
            width: 32
            anchors.verticalCenter: parent.verticalCenter
            role: tile.iconRole
            size: 23
            color: !tile.tileEnabled ? Qt.alpha(tile.tokens.textMuted, 0.7)
                   : tile.destructive ? tile.tokens.dangerText : tile.tokens.brandText
        }
        ZuviText {
            objectName: "userActionTileTitle"
            anchors.left: icon.right
            anchors.leftMargin: 8
            anchors.right: trailing.left
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            text: tile.title
            elide: Text.ElideRight
            maximumLineCount: 1
            weight: Font.DemiBold
            textStyle: "bodyLarge"
            color: !tile.tileEnabled ? tile.tokens.textMuted
                   : tile.destructive ? tile.tokens.dangerText : tile.tokens.textPrimary
        }
        Row {
            id: trailing
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            spacing: 4
            ZuviProgressRing {
                objectName: "userActionTileProgress"
                visible: tile.busy || tile.loading
                width: 20
                height: 20
                anchors.verticalCenter: parent.verticalCenter
            }
            Rectangle {
                id: switchTrack
                objectName: "userActionTileSwitch"
                visible: !tile.busy && !tile.loading && tile.hasSwitch
                width: 44
                height: 26
                radius: 13
                anchors.verticalCenter: parent.verticalCenter
                color: tile.switchValue === true ? tile.tokens.brand : tile.tokens.surfaceMuted
                border.width: 1
                border.color: tile.switchValue === true ? tile.tokens.brand : tile.tokens.border
                opacity: tile.tileEnabled ? 1 : 0.5
                Rectangle {
                    width: 20
                    height: 20
                    radius: 10
                    y: 3
                    x: tile.switchValue === true ? parent.width - width - 3 : 3
                    color: "white"
                    border.width: 1
                    border.color: Qt.alpha("black", 0.12)
                }
            }
            ZuviText {
                objectName: "userActionTileTrailing"
                visible: !tile.busy && !tile.loading && !tile.hasSwitch && tile.trailingText.length > 0
                width: Math.min(implicitWidth, 120)
                horizontalAlignment: Text.AlignRight
                elide: Text.ElideRight
                maximumLineCount: 1
                anchors.verticalCenter: parent.verticalCenter
                text: tile.trailingText
                color: tile.destructive ? tile.tokens.dangerText : tile.tokens.textSecondary
            }
            ZuviIcon {
                visible: tile.tileEnabled && !tile.hasSwitch
                role: "next"
                size: 22
                color: tile.tokens.textMuted
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
