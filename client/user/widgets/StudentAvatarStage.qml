import QtQuick
import Velmira.Theme
import Velmira.Motion
import Velmira.AvatarStage

// The avatar on its framed backdrop. The vector figure breathes slowly (held
// still at t = 0.5 with reduced motion); an edit button shows only when
// `editAction` is given. No animation file ships, so the animated view never
// takes over here.
Item {
    id: stage

    // The nine option indexes in catalogue order.
    property var options: [0, 1, 1, 0, 0, 1, 0, 1, 0]
    property var editAction: null
    readonly property bool reducedMotion: ZuviReducedMotion.enabled
    readonly property alias figure: figure
    property real breathing

    objectName: "student-avatar-stage"
    Accessible.role: Accessible.Graphic
    Accessible.name: "学生虚拟形象"

    Rectangle {
        id: frame
        anchors.fill: parent
        radius: 28
        color: Qt.alpha(ZuviTheme.tokens.surface, 0.18)
        border.width: 1
        border.color: Qt.alpha(ZuviTheme.theme.schemeColor("outlineVariant"), 0.44)
        clip: true

        StudentAvatarBackdrop {
            anchors.fill: parent
            dark: ZuviTheme.theme.dark
        }
    }

    StudentAvatarFigure {
        id: figure
        objectName: "student-avatar-vector-fallback"
        anchors.fill: parent
        options: stage.options
        // Ease-in-out of the back-and-forth value.
        t: stage.reducedMotion ? 0.5 : stage.breathing
    }

    SequentialAnimation on breathing {
        running: !stage.reducedMotion && stage.visible
        loops: Animation.Infinite
        NumberAnimation { from: 0; to: 1; duration: 2600; easing.type: Easing.InOutCubic }
        NumberAnimation { from: 1; to: 0; duration: 2600; easing.type: Easing.InOutCubic }
    }

    Rectangle {
        id: editButton
        objectName: "student-avatar-edit-button"
        visible: typeof stage.editAction === "function"
        width: 48
        height: 48
        radius: 24
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.margins: 12
        color: Qt.alpha(ZuviTheme.tokens.surface, 0.76)
        Accessible.role: Accessible.Button
        Accessible.name: "编辑虚拟形象"
        Accessible.onPressAction: if (typeof stage.editAction === "function") stage.editAction()
        activeFocusOnTab: visible
        Keys.onPressed: (event) => {
            if (event.isAutoRepeat || typeof stage.editAction !== "function")
                return
            if (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
                event.accepted = true
                stage.editAction()
            }
        }
        ZuviFocusRing {
            shown: editButton.activeFocus
            cornerRadius: editButton.radius
            outset: 2
        }
        ZuviIcon {
            anchors.centerIn: parent
            role: "edit"
            size: 21
            color: ZuviTheme.tokens.textPrimary
        }
        TapHandler {
            onTapped: if (typeof stage.editAction === "function") stage.editAction()
        }
    }
}
