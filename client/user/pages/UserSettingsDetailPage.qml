import QtQuick
import Velmira.Theme
import Velmira.ShellCore

// A settings detail page on the navigator: a bar with the group's title and
// a back button, and the group's panel in a scrolling list.
Rectangle {
    id: detail

    property string title
    default property alias content: column.data

    color: ZuviTheme.tokens.canvas

    Rectangle {
        id: bar
        width: parent.width
        height: 56
        color: ZuviTheme.tokens.canvas
        z: 1
        ZuviIconButton {
            objectName: "user-settings-back"
            anchors.verticalCenter: parent.verticalCenter
            x: 8
            iconRole: "back"
            tooltip: "返回"
            onClicked: ZuviNavigation.pop(detail)
        }
        ZuviText {
            anchors.centerIn: parent
            text: detail.title
            textStyle: "titleMedium"
        }
    }

    Flickable {
        anchors.top: bar.bottom
        anchors.bottom: parent.bottom
        width: parent.width
        contentHeight: column.implicitHeight + 12 + ZuviAdaptive.floatingButtonRoom
        clip: true
        Column {
            id: column
            y: 12
            width: parent.width
            spacing: 12
        }
    }
}
