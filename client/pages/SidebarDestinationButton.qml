import QtQuick
import Velmira.Theme

// One destination of the side rail: icon and label, the selection highlight
// with its bar on the left edge.
Item {
    id: button

    property string label
    property string icon
    property string selectedIcon
    property bool selected: false
    property bool expanded: false
    property bool reducedMotion: false
    readonly property var tokens: ZuviTheme.tokens
    signal tapped()

    objectName: "root-side-navigation-destination-" + label
    width: expanded ? 132 : 44
    height: 48
    Accessible.role: Accessible.Button
    Accessible.name: label
    Accessible.checkable: true
    Accessible.checked: selected
    Accessible.selectable: true
    Accessible.selected: selected
    activeFocusOnTab: true
    Keys.onPressed: (event) => {
        if (!event.isAutoRepeat
            && (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter)) {
            event.accepted = true
            button.tapped()
        }
    }

    Rectangle {
        objectName: "root-side-navigation-selection-" + button.label
        visible: button.selected
        height: parent.height
        width: button.width
        radius: 8
        color: button.tokens.infoContainer
        Behavior on width {
            enabled: !button.reducedMotion
            NumberAnimation { duration: 220; easing.type: Easing.OutCubic }
        }
        Rectangle {
            objectName: "root-side-navigation-selection-bar-" + button.label
            width: 3
            height: 24
            radius: 1.5
            anchors.verticalCenter: parent.verticalCenter
            color: button.tokens.brand
        }
    }
    Rectangle {
        anchors.fill: parent
        radius: 8
        color: button.tokens.textPrimary
        opacity: !button.selected && mouse.containsMouse ? 0.05 : 0
    }

    Text {
        objectName: "root-side-navigation-icon-" + button.label
        x: 11
        anchors.verticalCenter: parent.verticalCenter
        width: 22
        height: 22
        text: button.selected ? button.selectedIcon : button.icon
        font.family: ZuviIcons.fontFamily
        textFormat: Text.PlainText
        font.pixelSize: 22
        color: button.selected ? button.tokens.brandText : button.tokens.textSecondary
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        Accessible.ignored: true
    }
    ZuviText {
        objectName: "root-side-navigation-label-" + button.label
        x: 44
        width: 132 - 44 - 8
        anchors.verticalCenter: parent.verticalCenter
        text: button.label
        textStyle: "labelLarge"
        weight: button.selected ? Font.Bold : Font.Medium
        color: button.selected ? button.tokens.brandText : button.tokens.textSecondary
        maximumLineCount: 1
        wrapMode: Text.NoWrap
        elide: Text.ElideNone
        clip: true
        opacity: button.expanded ? 1 : 0
        Accessible.ignored: true
        Behavior on opacity {
            enabled: !button.reducedMotion
            NumberAnimation { duration: 140 }
        }
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: button.tapped()
    }
    ZuviFocusRing {
        shown: button.activeFocus
        cornerRadius: 8
        outset: 0
    }
}
