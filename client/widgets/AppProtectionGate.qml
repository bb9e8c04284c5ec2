import QtQuick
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
        // Made from its file: an unlocked start does not wait for its types.
        Component.onCompleted: setSource("qrc:/qt-project.org/imports/Velmira/AppServices/widgets/AppProtectionLockScreen.qml",
                                         {gateState: gateState})
    }
}
