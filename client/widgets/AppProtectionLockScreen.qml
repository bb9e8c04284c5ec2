import QtQuick
import QtQuick.Layouts
import Velmira.Theme
import Velmira.AppServices

// The lock screen over the gate's content while the app lock is loading or
// engaged: it swallows the input meant for the hidden content.
Rectangle {
    id: lockScreen

    required property AppProtectionGateState gateState

    objectName: "app-protection-lock-screen"
    color: ZuviTheme.tokens.canvas

    // Swallows input meant for the hidden content.
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
        onWheel: function (wheel) { wheel.accepted = true }
    }

    Flickable {
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, lockColumn.implicitHeight + 2 * ZuviTheme.tokens.spaceXl)
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        ColumnLayout {
            id: lockColumn
            width: Math.min(360, parent.width - 2 * ZuviTheme.tokens.spaceXl)
            anchors.centerIn: parent
            spacing: ZuviTheme.tokens.spaceLg

            Rectangle {
                objectName: "app-protection-icon-tile"
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: 72
                implicitHeight: 72
                radius: ZuviTheme.tokens.radiusLg
                color: ZuviTheme.tokens.surface
                border.width: 1
                border.color: ZuviTheme.tokens.border
                ZuviIcon {
                    anchors.centerIn: parent
                    role: lockScreen.gateState.iconRole
                    size: 32
                    color: ZuviTheme.tokens.brandText
                }
            }

            ZuviText {
                objectName: "app-protection-title"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: "Velmira"
                textStyle: "headlineSmall"
                Accessible.role: Accessible.Heading
            }

            ZuviText {
                objectName: "app-protection-error"
                visible: lockScreen.gateState.errorMessage !== ""
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: lockScreen.gateState.errorMessage
                textStyle: "bodyMedium"
                color: ZuviTheme.tokens.dangerText
            }

            ZuviProgressRing {
                objectName: "app-protection-spinner"
                visible: lockScreen.gateState.busy
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: 24
                implicitHeight: 24
            }

            AppActionButton {
                objectName: "app-protection-unlock"
                visible: !lockScreen.gateState.busy
                Layout.fillWidth: true
                filled: true
                iconRole: lockScreen.gateState.iconRole
                text: lockScreen.gateState.unlockLabel
                onClicked: lockScreen.gateState.unlock()
            }
        }
    }
}
