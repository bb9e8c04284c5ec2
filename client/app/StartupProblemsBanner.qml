import QtQuick
import Velmira.Theme

// What the program could not set up as it started (a folder it cannot
// write), above every screen until the user closes it: the program runs on,
// and the user learns what will not be kept.
Rectangle {
    id: banner

    property var problems: []
    property bool dismissed: false

    visible: !dismissed && problems.length > 0
    height: column.implicitHeight + 2 * ZuviTheme.tokens.spaceMd
    radius: ZuviTheme.tokens.radiusMd
    color: ZuviTheme.tokens.warningContainer
    border.color: ZuviTheme.tokens.warning
    border.width: 1

    Column {
        id: column
        anchors.left: parent.left
        anchors.right: closeButton.left
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: ZuviTheme.tokens.spaceLg
        anchors.rightMargin: ZuviTheme.tokens.spaceMd
        spacing: ZuviTheme.tokens.spaceXs

        Repeater {
            model: banner.problems
            ZuviText {
                required property string modelData
                objectName: "startupProblem"
                width: column.width
                text: modelData
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: ZuviTheme.tokens.textPrimary
            }
        }
    }

    Rectangle {
        id: closeButton
        objectName: "startupProblemsClose"
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.rightMargin: ZuviTheme.tokens.spaceMd
        width: closeLabel.implicitWidth + 2 * ZuviTheme.tokens.spaceMd
        height: closeLabel.implicitHeight + ZuviTheme.tokens.spaceMd
        radius: ZuviTheme.tokens.radiusSm
        color: closeArea.containsMouse ? Qt.darker(banner.color, 1.08) : "transparent"
        activeFocusOnTab: true
        Accessible.role: Accessible.Button
        Accessible.name: closeLabel.text
        Keys.onReturnPressed: banner.dismissed = true
        Keys.onSpacePressed: banner.dismissed = true

        ZuviText {
            id: closeLabel
            anchors.centerIn: parent
            text: "知道了"
            color: ZuviTheme.tokens.textPrimary
        }
        MouseArea {
            id: closeArea
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: banner.dismissed = true
        }
    }
}
