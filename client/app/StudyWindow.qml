import QtQuick
import QtQuick.Controls
import Velmira.Theme
import Velmira.StudyWorkspace

// A study window: the study workspace once the saved account was adopted,
// English (United States) as the toolkit's only locale.
ApplicationWindow {
    id: window

    required property StudyWindowApp app
    readonly property string themeMode: app && app.themeModeController ? app.themeModeController.themeMode : "system"
    readonly property bool dark: themeMode === "dark" || (themeMode === "system" && app !== null && app.systemPrefersDark)

    readonly property string status: app ? app.status : "closing"
    title: app ? app.windowTitle : ""
    locale: Qt.locale("en_US")
    color: "black"
    ZuviTheme.theme: AppTheme.monochrome(window.dark)

    // The window's popup layer, where dialogs and sheets open.
    readonly property Item popupLayer: Overlay.overlay

    // While a dialog or sheet is open, a screen reader meets only it; the
    // window's content below sits in it.
    ZuviModalShield {
        id: shield
        objectName: "zuviModalShield"
        anchors.fill: parent
        overlay: window.popupLayer
        Accessible.role: Accessible.Client
    }

    Rectangle {
        parent: shield
        anchors.fill: parent
        color: ZuviTheme.tokens.canvas
        Behavior on color { ColorAnimation { duration: 200 } }

        ZuviLoadingState {
            anchors.centerIn: parent
            visible: window.status === "starting"
            message: ""
        }
        ZuviText {
            objectName: "studyWindowFailure"
            anchors.centerIn: parent
            visible: window.status === "failed"
            text: window.app ? window.app.failureText : ""
        }
        ZuviText {
            objectName: "studyWindowLoggedOut"
            anchors.centerIn: parent
            visible: window.status === "loggedOut"
            text: "请先在Velmira完成登录"
        }
        Loader {
            anchors.fill: parent
            active: window.status === "workspace"
            sourceComponent: StudyWorkspaceView {
                workspace: window.app.workspace
                placeholder: "课件无法预览"
                onExternalDrop: (key, x, y) => window.app.externalDrop(key, x, y)
            }
        }
    }
}
