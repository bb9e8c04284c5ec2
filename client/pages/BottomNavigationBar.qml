import QtQuick
import QtQuick.Layouts
import Velmira.Theme

// The root shell's bottom bar on narrow windows: the five destinations.
Rectangle {
    id: bar

    property int selectedIndex: 0
    property var destinations: []
    readonly property var tokens: ZuviTheme.tokens
    signal destinationSelected(int index)

    objectName: "rootBottomNavigation"
    implicitHeight: 64
    color: tokens.surface

    Rectangle {
        width: parent.width
        height: 1
        color: bar.tokens.border
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0
        Repeater {
            model: bar.destinations
            Item {
                id: destination
                required property int index
                required property var modelData
                readonly property bool selected: index === bar.selectedIndex
                objectName: "root-liquid-glass-destination-" + modelData.label
                Layout.fillWidth: true
                Layout.fillHeight: true
                Accessible.role: Accessible.Button
                Accessible.name: modelData.label
                Accessible.checkable: true
                Accessible.checked: selected
                Accessible.selectable: true
                Accessible.selected: selected
                activeFocusOnTab: true
                Keys.onPressed: (event) => {
                    if (!event.isAutoRepeat
                        && (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter)) {
                        event.accepted = true
                        bar.destinationSelected(destination.index)
                    }
                }

                Column {
                    anchors.centerIn: parent
                    spacing: 2
                    Text {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: destination.selected ? destination.modelData.selectedIcon : destination.modelData.icon
                        font.family: ZuviIcons.fontFamily
                        textFormat: Text.PlainText
                        font.pixelSize: 24
                        color: destination.selected ? bar.tokens.brandText : bar.tokens.textSecondary
                        Accessible.ignored: true
                    }
                    ZuviText {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: destination.modelData.label
                        textStyle: "labelSmall"
                        weight: destination.selected ? Font.Bold : Font.Medium
                        color: destination.selected ? bar.tokens.brandText : bar.tokens.textSecondary
                        wrapMode: Text.NoWrap
                        Accessible.ignored: true
                    }
                }
                MouseArea {
                    anchors.fill: parent
                    onClicked: bar.destinationSelected(destination.index)
                }
                ZuviFocusRing {
                    shown: destination.activeFocus
                    outset: 0
                }
            }
        }
    }
}
