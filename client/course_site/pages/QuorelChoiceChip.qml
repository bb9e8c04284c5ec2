import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmira.Theme

// A selector chip: icon, the current choice and a down chevron; a tap opens
// a menu of every choice in order.
Rectangle {
    id: chip

    property string iconRole
    property string label
    property var choices: []
    property int current: 0
    signal chosen(int index)

    implicitHeight: ZuviTheme.tokens.controlMinHeight
    implicitWidth: row.implicitWidth + 2 * ZuviTheme.tokens.spaceMd
    radius: ZuviTheme.tokens.radiusSm
    color: ZuviTheme.tokens.surfaceMuted
    border.width: 1
    border.color: ZuviTheme.tokens.border
    Accessible.role: Accessible.ComboBox
    Accessible.name: label

    function openMenu() { menu.open() }

    activeFocusOnTab: true
    Keys.onPressed: (event) => {
        if (!event.isAutoRepeat && (event.key === Qt.Key_Space || event.key === Qt.Key_Return
                                    || event.key === Qt.Key_Enter || event.key === Qt.Key_Down)) {
            event.accepted = true
            chip.openMenu()
        }
    }
    ZuviFocusRing {
        shown: chip.activeFocus
        cornerRadius: chip.radius
    }

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: ZuviTheme.tokens.spaceMd
        anchors.rightMargin: ZuviTheme.tokens.spaceSm
        spacing: ZuviTheme.tokens.spaceSm
        ZuviIcon { role: chip.iconRole; size: 18; color: ZuviTheme.tokens.textSecondary }
        ZuviText {
            Layout.fillWidth: true
            text: chip.label
            textStyle: "labelLarge"
            maximumLineCount: 1
            wrapMode: Text.NoWrap
        }
        ZuviIcon { role: "expand_more"; size: 18; color: ZuviTheme.tokens.textSecondary }
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: chip.openMenu()
    }

    Popup {
        id: menu
        objectName: chip.objectName + "-menu"
        y: chip.height + 4
        width: Math.max(chip.width, 180)
        padding: 0
        // The menu takes the keyboard, so Escape closes it and the arrows
        // walk its choices; closed, it gives the focus back to the chip.
        focus: true
        onClosed: if (chip.visible) chip.forceActiveFocus()
        background: Rectangle {
            color: ZuviTheme.tokens.surface
            radius: ZuviTheme.tokens.radiusSm
            border.width: 1
            border.color: ZuviTheme.tokens.border
        }
        contentItem: Column {
            Repeater {
                model: chip.choices
                delegate: Rectangle {
                    required property int index
                    required property string modelData
                    objectName: "quorelChoice" + index
                    width: menu.width
                    height: 48
                    color: index === chip.current ? ZuviTheme.tokens.surfaceMuted : "transparent"
                    focus: index === chip.current
                    activeFocusOnTab: true
                    Accessible.role: Accessible.MenuItem
                    Accessible.name: modelData
                    Keys.onPressed: (event) => {
                        if (event.key === Qt.Key_Up || event.key === Qt.Key_Down) {
                            event.accepted = true
                            nextItemInFocusChain(event.key === Qt.Key_Down).forceActiveFocus()
                        } else if (!event.isAutoRepeat && (event.key === Qt.Key_Space || event.key === Qt.Key_Return
                                                           || event.key === Qt.Key_Enter)) {
                            event.accepted = true
                            menu.close()
                            chip.chosen(index)
                        }
                    }
                    ZuviFocusRing {
                        shown: parent.activeFocus
                        outset: 0
                    }
                    ZuviText {
                        anchors.verticalCenter: parent.verticalCenter
                        x: ZuviTheme.tokens.spaceLg
                        text: parent.modelData
                        textStyle: "bodyMedium"
                        maximumLineCount: 1
                    }
                    MouseArea {
                        anchors.fill: parent
                        onClicked: {
                            menu.close()
                            chip.chosen(parent.index)
                        }
                    }
                }
            }
        }
    }
}
