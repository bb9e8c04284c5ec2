import QtQuick
import Velmira.Theme
import Velmira.Shell

// The main window's home screen: the restore screen until the first restore
// attempt ended, then the root shell while someone is signed in and the login
// screen otherwise.
Item {
    id: page

    property var session: null
    property var protectionController: null
    property var shellController: null
    property var taCourses: null
    property var mailIntents: null
    property var themeModeController: null
    property var liveActivityController: null
    property var updateController: null
    property var disableAssistant: null
    property var assistantService: null
    property var mailRadarCoordinator: null
    property var environment: null

    objectName: "appEntryPage"

    AppEntryPageState {
        id: entryState
        session: page.session
        shellController: page.shellController
        environment: page.environment
    }

    Loader {
        id: screen
        objectName: "appEntryScreen"
        anchors.fill: parent
        focus: true
        sourceComponent: entryState.screen === "restore" ? restoreScreen
                         : entryState.screen === "shell" ? shellScreen : loginScreen
    }

    Component {
        id: restoreScreen
        Rectangle {
            objectName: "initialSessionRestorePage"
            color: ZuviTheme.tokens.canvas
            ZuviProgressRing {
                anchors.centerIn: parent
            }
        }
    }

    Component {
        id: shellScreen
        RootShellPage {
            session: page.session
            protectionController: page.protectionController
            shellController: page.shellController
            taCourses: page.taCourses
            mailIntents: page.mailIntents
            themeModeController: page.themeModeController
            liveActivityController: page.liveActivityController
            updateController: page.updateController
            disableAssistant: page.disableAssistant
            assistantService: page.assistantService
            mailRadarCoordinator: page.mailRadarCoordinator
            environment: page.environment
        }
    }

    Component {
        id: loginScreen
        LoginPage {
            session: page.session
            environment: page.environment
        }
    }
}
