import QtQuick
import QtQuick.Layouts
import Velmira.Theme
import Velmira.AppServices

// Covers its content with the lock screen while the app lock is loading or
// engaged. The content stays built, so its state survives, but it is neither
// painted nor reachable by input meanwhile.
Item {
    id: gate

    property AppProtectionController controller
    default property alias content: contentArea.data
    readonly property bool obscured: gateState.obscured

    AppProtectionGateState {
        id: gateState
        controller: gate.controller
    }

    Item {
        id: contentArea
        objectName: "app-protection-content"
        anchors.fill: parent
        visible: !gate.obscured
        enabled: !gate.obscured
    }

    // Built only while it shows: an unlocked start does not wait for it.
    Loader {
        id: lockScreen
        anchors.fill: parent
        active: gate.obscured
        sourceComponent: Rectangle {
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
                            role: gateState.iconRole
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
                        visible: gateState.errorMessage !== ""
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignHCenter
                        text: gateState.errorMessage
                        textStyle: "bodyMedium"
                        color: ZuviTheme.tokens.dangerText
                    }

                    ZuviProgressRing {
                        objectName: "app-protection-spinner"
                        visible: gateState.busy
                        Layout.alignment: Qt.AlignHCenter
                        implicitWidth: 24
                        implicitHeight: 24
                    }

                    AppActionButton {
                        objectName: "app-protection-unlock"
                        visible: !gateState.busy
                        Layout.fillWidth: true
                        filled: true
                        iconRole: gateState.iconRole
                        text: gateState.unlockLabel
                        onClicked: gateState.unlock()
                    }
                }
            }
        }
    }
}
