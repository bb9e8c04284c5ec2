import QtQuick
import Velmira.Theme
import Velmira.ShellCore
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
        // The pages and sheets opened for the account that left were made
        // by the shell, which goes with it: the login screen must not sit
        // beneath them.
        onAccountLeft: {
            const navigator = ZuviNavigation.of(page)
            if (navigator)
                navigator.returnHome()
        }
    }

    // Whether the restore screen has been drawn: the login screen is then
    // built beneath it while the restore waits for the keychain, and shows
    // the moment a restore ends without a sign-in.
    property bool restoreScreenDrawn: false

    Connections {
        target: page.Window.window
        enabled: !page.restoreScreenDrawn && entryState.screen === "restore"
        function onFrameSwapped() { page.restoreScreenDrawn = true }
    }

    // The screen's name notifies on every session change; bound through a
    // property of its own, the focus is set again only when the screen
    // really changes, and never pulled back from a page pushed above.
    readonly property bool showsLogin: entryState.screen === "login"

    Loader {
        id: login
        objectName: "appEntryLogin"
        anchors.fill: parent
        active: entryState.screen === "login" || (entryState.screen === "restore" && page.restoreScreenDrawn)
        visible: entryState.screen === "login"
        focus: page.showsLogin
        sourceComponent: loginScreen
    }

    Loader {
        id: screen
        objectName: "appEntryScreen"
        anchors.fill: parent
        active: entryState.screen !== "login"
        focus: !page.showsLogin
        sourceComponent: entryState.screen === "restore" ? restoreScreen : shellScreen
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

    // What the shell receives from this page, kept bound to it.
    readonly property var shellInputs: ["session", "protectionController", "shellController", "taCourses",
        "mailIntents", "themeModeController", "liveActivityController", "updateController", "disableAssistant",
        "assistantService", "mailRadarCoordinator", "environment"]

    Component {
        id: shellScreen
        // Built from its file the first time it shows: the restore and login
        // screens do not wait for the shell's types to load.
        Loader {
            objectName: "rootShellLoader"
            focus: true
            Component.onCompleted: {
                const initial = {}
                for (const name of page.shellInputs)
                    initial[name] = page[name]
                setSource(Qt.resolvedUrl("RootShellPage.qml"), initial)
            }
            onLoaded: {
                for (const name of page.shellInputs)
                    item[name] = Qt.binding(() => page[name])
            }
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
