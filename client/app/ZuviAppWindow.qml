import QtQuick
import QtQuick.Templates as T
import Velmira.Theme
import Velmira.ShellCore
import Velmira.AssistantScopes
import Velmira.AppServices
import Velmira.Shell

// The main window and the frame around every screen of it: theme, app lock,
// the assistant's scopes, and above the page stack the floating assistant
// and the update prompt.
Window {
    id: window

    required property ZuviApp app
    readonly property string themeMode: app.themeModeController ? app.themeModeController.themeMode : "system"
    readonly property bool dark: themeMode === "dark" || (themeMode === "system" && app.systemPrefersDark)

    title: "Velmira"
    width: 1200
    height: 800
    minimumWidth: 360
    minimumHeight: 560
    color: ZuviTheme.tokens.canvas
    ZuviTheme.theme: window.dark ? AppTheme.dark : AppTheme.light
    ZuviLiquidGlassScope.controller: app.themeModeController

    // The window's popup layer, where dialogs and sheets open.
    readonly property Item popupLayer: T.Overlay.overlay

    // While a dialog or sheet is open, a screen reader meets only it; the
    // frame below sits in it.
    ZuviModalShield {
        id: shield
        objectName: "zuviModalShield"
        anchors.fill: parent
        overlay: window.popupLayer
        Accessible.role: Accessible.Client
    }

    AppProtectionGate {
        id: gate
        objectName: "appProtectionGate"
        parent: shield
        anchors.fill: parent
        controller: window.app.protectionController

        Item {
            id: frame
            objectName: "zuviAppFrame"
            anchors.fill: parent
            AssistantResourceLibraryScope.controller: window.app.resourceLibraryController
            AssistantContextScope.coordinator: window.app.contextCoordinator
            AssistantContextScope.assistantController: window.app.assistantController
            AssistantContextScope.presentationController: window.app.presentationController
            AssistantContextScope.studyModeController: window.app.studyModeController
            AssistantContextScope.assistantOpener: window.app.navigationCoordinator

            RootNavigator {
                id: navigator
                objectName: "rootNavigator"
                anchors.fill: parent
                focus: true
                key: window.app.navigatorKey
                initialPage: Component {
                    AppEntryPage {
                        session: window.app.session
                        protectionController: window.app.protectionController
                        shellController: window.app.shellController
                        taCourses: window.app.taCourses
                        mailIntents: window.app.mailIntents
                        themeModeController: window.app.themeModeController
                        liveActivityController: window.app.liveActivityController
                        updateController: window.app.updateController
                        disableAssistant: () => window.app.disableAssistant()
                        assistantService: window.app.assistantService
                        mailRadarCoordinator: window.app.mailRadarCoordinator
                        environment: window.app.environment
                    }
                }
            }

            StartupProblemsBanner {
                objectName: "startupProblemsBanner"
                anchors.top: parent.top
                anchors.horizontalCenter: parent.horizontalCenter
                anchors.topMargin: 12
                width: Math.min(parent.width - 24, 720)
                problems: window.app.startupProblems
                z: 10
            }

            // The floating assistant never shows on the restore or login
            // screen: it is made from its file once the first frame is out,
            // so the first screen does not wait for the assistant's types.
            Loader {
                id: assistantOverlay
                objectName: "aiAssistantOverlay"
                anchors.fill: parent
                asynchronous: true
                Component.onCompleted: ZuviAfterFrame.run(assistantOverlay, function () {
                    assistantOverlay.setSource(
                        "qrc:/qt-project.org/imports/Velmira/Assistant/widgets/AiAssistantOverlay.qml", {
                            session: window.app.session,
                            presentationController: window.app.presentationController,
                            navigationCoordinator: window.app.navigationCoordinator,
                            studyModeController: window.app.studyModeController
                        })
                })
            }

            AppUpdatePromptListener {
                objectName: "appUpdatePromptListener"
                controller: window.app.updateController
                contextProvider: () => window.app.navigatorKey.mounted ? navigator.overlay : null
            }
        }
    }
}
