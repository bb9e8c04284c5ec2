import QtQuick
import QtQuick.Templates as T
import Velmira.Theme
import Velmira.Assistant
import Velmira.Motion

// The floating assistant button above every route of the main window. Its
// visibility, place, badge and tap live in AiAssistantOverlayState.
// The aliased properties are C++ types qmllint cannot see.
Item { // qmllint disable alias
    id: overlay

    property alias session: overlayModel.session
    property alias presentationController: overlayModel.presentation
    property alias navigationCoordinator: overlayModel.navigation
    property alias studyModeController: overlayModel.studyMode
    readonly property alias overlayState: overlayModel

    objectName: "assistant-overlay"

    AiAssistantOverlayState {
        id: overlayModel
        width: overlay.width
        height: overlay.height
        // The desktop has no on-screen keyboard; the platform reports 0.
        keyboardHeight: Qt.inputMethod.visible ? Qt.inputMethod.keyboardRectangle.height : 0
    }

    // Made the first time it shows and kept: before sign-in it never shows,
    // and the login screen does not wait for its types and its logo.
    property bool buttonMade
    Binding on buttonMade {
        when: overlayModel.shown
        value: true
        restoreMode: Binding.RestoreNone
    }

    Loader {
        objectName: "assistant-overlay-button-loader"
        active: overlay.buttonMade
        sourceComponent: Component {
            Item {
                id: dragTarget
                objectName: "assistant-overlay-drag-target"
                visible: overlayModel.shown
                x: overlayModel.position.x
                y: overlayModel.position.y
                width: 56
                height: 56
                Accessible.role: Accessible.Button
                Accessible.name: overlayModel.accessibleName
                Accessible.description: "可拖动调整位置"
                Accessible.onPressAction: overlayModel.open()
                activeFocusOnTab: visible
                Keys.onPressed: (event) => {
                    if (!event.isAutoRepeat
                        && (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter)) {
                        event.accepted = true
                        overlayModel.open()
                    }
                }

                T.AbstractButton {
                    id: button
                    objectName: "assistant-overlay-button"
                    anchors.fill: parent
                    focusPolicy: Qt.NoFocus
                    Accessible.ignored: true
                    background: Item {}
                    contentItem: PirraLogo {
                        size: 54
                        monochrome: false
                        anchors.centerIn: parent
                    }
                    onClicked: overlayModel.open()
                }
                ZuviFocusRing {
                    shown: dragTarget.activeFocus
                    cornerRadius: 28
                }
                DragHandler {
                    id: drag
                    target: null
                    property point last
                    onActiveChanged: {
                        if (active) {
                            last = centroid.scenePosition
                            overlayModel.beginDrag()
                        } else {
                            overlayModel.finishDrag()
                        }
                    }
                    onCentroidChanged: if (active) {
                        const now = centroid.scenePosition
                        overlayModel.dragBy(now.x - last.x, now.y - last.y)
                        last = now
                    }
                    onCanceled: overlayModel.finishDrag()
                }

                Item {
                    anchors.right: parent.right
                    anchors.top: parent.top
                    anchors.rightMargin: -2
                    anchors.topMargin: -2
                    width: 19
                    height: 19
                    Rectangle {
                        objectName: "assistant-overlay-loading-indicator"
                        visible: overlayModel.badge === "loading"
                        anchors.fill: parent
                        radius: width / 2
                        color: ZuviTheme.tokens.surface
                        border.width: 1
                        border.color: ZuviTheme.tokens.border
                        ZuviProgressRing {
                            anchors.fill: parent
                            anchors.margins: 4
                            strokeWidth: 2
                            color: ZuviTheme.tokens.brandText
                        }
                    }
                    Rectangle {
                        objectName: "assistant-overlay-completion-indicator"
                        visible: overlayModel.badge === "completion"
                        anchors.right: parent.right
                        anchors.top: parent.top
                        width: 15
                        height: 15
                        radius: 7.5
                        color: "#31A66A"
                        border.width: 2
                        border.color: ZuviTheme.tokens.surface
                        scale: visible ? 1 : 0.4
                        Behavior on scale {
                            enabled: !ZuviReducedMotion.enabled
                            NumberAnimation { duration: 180; easing.type: Easing.OutBack }
                        }
                    }
                    Item {
                        objectName: "assistant-overlay-idle-indicator"
                        visible: overlayModel.badge === "idle"
                        anchors.fill: parent
                    }
                }
            }
        }
    }
}
