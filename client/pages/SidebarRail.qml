import QtQuick
import Velmira.Theme

// The root shell's side rail: the brand toggle and the five destinations.
// Its content is always laid out 148 wide and clipped to the current width.
Rectangle {
    id: rail

    property bool expanded: false
    property bool expandable: false
    property int selectedIndex: 0
    property var destinations: []
    property bool reducedMotion: false
    readonly property var tokens: ZuviTheme.tokens
    signal toggleRequested()
    signal destinationSelected(int index)

    objectName: "root-side-navigation-panel"
    implicitWidth: expanded ? 148 : 60
    width: implicitWidth
    clip: true
    color: Qt.rgba(tokens.surface.r, tokens.surface.g, tokens.surface.b, ZuviTheme.dark ? 0.70 : 0.82)

    Behavior on implicitWidth {
        enabled: !rail.reducedMotion
        NumberAnimation { duration: 220; easing.type: Easing.OutCubic }
    }

    Rectangle {
        anchors.right: parent.right
        width: 1
        height: parent.height
        color: rail.tokens.border
    }

    Item {
        objectName: "root-side-navigation"
        width: 148
        height: parent.height

        SidebarBrandToggle {
            x: 8
            y: rail.tokens.spaceMd
            expanded: rail.expanded
            expandable: rail.expandable
            reducedMotion: rail.reducedMotion
            onToggleRequested: rail.toggleRequested()
        }

        Column {
            x: 8
            y: 96
            spacing: rail.tokens.spaceXs
            Repeater {
                model: rail.destinations
                SidebarDestinationButton {
                    required property int index
                    required property var modelData
                    label: modelData.label
                    icon: modelData.icon
                    selectedIcon: modelData.selectedIcon
                    selected: index === rail.selectedIndex
                    expanded: rail.expanded
                    reducedMotion: rail.reducedMotion
                    onTapped: rail.destinationSelected(index)
                }
            }
        }
    }
}
