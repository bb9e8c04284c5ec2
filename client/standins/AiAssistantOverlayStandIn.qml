import QtQuick
import Velmira.Theme

// Stand-in for the floating assistant button until the assistant's screens
// are built: a round button in the lower right that opens the assistant page
// while someone is signed in and the page is not shown.
Item {
    id: overlay

    property var session: null
    property var presentationController: null
    property var navigationCoordinator: null
    property var studyModeController: null

    Rectangle {
        objectName: "aiAssistantOverlayButton"
        visible: overlay.session !== null && overlay.session.isLoggedIn
                 && !(overlay.presentationController && overlay.presentationController.presented)
        width: 52
        height: 52
        radius: 26
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.rightMargin: ZuviTheme.tokens.spaceLg
        anchors.bottomMargin: overlay.width <= 699 ? 88 : ZuviTheme.tokens.spaceLg
        color: ZuviTheme.tokens.brand
        Accessible.role: Accessible.Button
        Accessible.name: "打开Pirra"
        activeFocusOnTab: visible
        Keys.onPressed: (event) => {
            if (!event.isAutoRepeat
                && (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter)) {
                event.accepted = true
                if (overlay.navigationCoordinator)
                    overlay.navigationCoordinator.openAssistant()
            }
        }

        ZuviText {
            anchors.centerIn: parent
            text: "P"
            color: "white"
            textStyle: "titleMedium"
        }
        Rectangle {
            visible: overlay.presentationController !== null && overlay.presentationController.hasUnreadReply
            width: 12
            height: 12
            radius: 6
            color: ZuviTheme.tokens.danger
            anchors.top: parent.top
            anchors.right: parent.right
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: if (overlay.navigationCoordinator) overlay.navigationCoordinator.openAssistant()
        }
        ZuviFocusRing {
            shown: parent.activeFocus
            cornerRadius: 26
        }
    }
}
