import QtQuick
import QtQuick.Layouts
import Velmira.Theme
import Velmira.ShellCore
import Velmira.AssistantScopes
import Velmira.Shell
import Velmira.Motion

// The screen a signed-in user works in: five tab pages, each built on its
// first visit and kept, a side rail on wide windows and a bottom bar on
// narrow ones, and Ctrl or Meta with 1 to 5 to switch tabs.
FocusScope {
    id: shell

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

    readonly property var tokens: ZuviTheme.tokens
    readonly property bool sideRail: shellState.useSideRail(width)
    readonly property bool railExpandable: shellState.railCanExpand(width)
    readonly property bool railExpanded: shellController !== null && shellState.railExpanded(width, shellController.navigationExpanded)
    readonly property bool reducedMotion: ZuviReducedMotion.enabled

    objectName: "rootShellPage"
    focus: true

    function selectTab(index) {
        if (shell.shellController)
            shell.shellController.selectIndex(index)
    }

    RootShellPageState {
        id: shellState
        shellController: shell.shellController
        contextCoordinator: AssistantContextScope.coordinator
    }

    // Whether the shell is the page the window shows (no page pushed above it).
    readonly property bool onTop: {
        const navigator = ZuviNavigation.of(shell)
        const current = navigator ? navigator.currentPage : null
        if (!current)
            return true
        for (let item = shell; item; item = item.parent) {
            if (item === current)
                return true
        }
        return false
    }

    // Ctrl or Meta with 1 to 5, wherever the keyboard focus is, while the
    // shell is on top: a page pushed and gone again leaves the focus
    // nowhere in the shell, and key handlers of the shell would never hear
    // the keys. An open modal dialog still holds them.
    component TabShortcut: Shortcut {
        required property int tab
        sequences: ["Ctrl+" + (tab + 1), "Meta+" + (tab + 1)]
        context: Qt.WindowShortcut
        enabled: shell.visible && shell.onTop
        onActivated: shell.selectTab(tab)
    }
    TabShortcut { tab: 0 }
    TabShortcut { tab: 1 }
    TabShortcut { tab: 2 }
    TabShortcut { tab: 3 }
    TabShortcut { tab: 4 }

    function keepFocusOnTab() {
        const slot = pageSlots.itemAt(shellState.selectedIndex)
        if (slot && slot.item && !ZuviFocus.restsOnControl(ZuviFocus.current(shell)))
            ZuviFocus.toFirstControl(slot.item)
    }

    // Signed in, the keyboard starts on the screen's first control once it
    // shows, not on the shell itself (where a screen reader hears nothing).
    Component.onCompleted: {
        shell.forceActiveFocus()
        ZuviAfterFrame.run(shell, () => {
            if (!ZuviFocus.restsOnControl(ZuviFocus.current(shell)))
                ZuviFocus.toFirstControl(shell)
        })
    }

    Rectangle {
        anchors.fill: parent
        color: shell.tokens.canvas
    }

    // Tab pages by index, each read from its file on its first visit: what a
    // tab shows and imports (the browser engine among it) is loaded only
    // then. Only the selected one is shown; built ones stay.
    readonly property var tabPages: [
        {
            url: "qrc:/qt-project.org/imports/Velmira/Home/pages/HomePage.qml",
            properties: () => ({
                session: shell.session,
                environment: shell.environment,
                openQuorel: () => shell.selectTab(2),
                openSchedule: () => shell.selectTab(3),
                openUser: () => shell.selectTab(4)
            })
        },
        {
            url: "qrc:/qt-project.org/imports/Velmira/Mail/pages/MailPage.qml",
            properties: () => ({
                session: shell.session,
                mailIntents: shell.mailIntents,
                assistantService: shell.assistantService,
                mailRadarCoordinator: shell.mailRadarCoordinator,
                environment: shell.environment
            })
        },
        {
            url: "qrc:/qt-project.org/imports/Velmira/Quorel/pages/QuorelPage.qml",
            properties: () => ({
                sessionController: shell.session,
                shellController: shell.shellController,
                onRequestLogin: () => shell.selectTab(4)
            })
        },
        {
            url: "qrc:/qt-project.org/imports/Velmira/Schedule/pages/SchedulePage.qml",
            properties: () => ({
                session: shell.session,
                taCourses: shell.taCourses,
                environment: shell.environment
            })
        },
        {
            url: "qrc:/qt-project.org/imports/Velmira/User/pages/UserPage.qml",
            properties: () => ({
                session: shell.session,
                protectionController: shell.protectionController,
                themeModeController: shell.themeModeController,
                liveActivityController: shell.liveActivityController,
                updateController: shell.updateController,
                disableAssistant: shell.disableAssistant,
                environment: shell.environment
            })
        }
    ]

    RowLayout {
        anchors.fill: parent
        spacing: 0

        SidebarRail {
            id: rail
            visible: shell.sideRail
            Layout.fillHeight: true
            expanded: shell.railExpanded
            expandable: shell.railExpandable
            selectedIndex: shellState.selectedIndex
            destinations: shellState.destinations
            reducedMotion: shell.reducedMotion
            onToggleRequested: if (shell.shellController) shell.shellController.toggleNavigationExpanded()
            onDestinationSelected: (index) => shell.selectTab(index)
        }

        ColumnLayout {
            objectName: shell.sideRail ? "root-wide-scaffold" : "root-compact-scaffold"
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0

            Item {
                id: pageStack
                objectName: "rootShellPages"
                Layout.fillWidth: true
                Layout.fillHeight: true

                Repeater {
                    id: pageSlots
                    model: 5
                    Loader {
                        required property int index
                        objectName: "rootShellPageSlot" + index
                        anchors.fill: parent
                        active: shellState.builtPages[index] === true
                        visible: index === shellState.selectedIndex
                        // A tab left with the focus inside it hands the
                        // focus to the tab now shown.
                        onVisibleChanged: Qt.callLater(shell.keepFocusOnTab)
                        onLoaded: Qt.callLater(shell.keepFocusOnTab)
                        // Read when the slot first becomes active.
                        Component.onCompleted: setSource(shell.tabPages[index].url, shell.tabPages[index].properties())
                    }
                }
            }

            BottomNavigationBar {
                visible: !shell.sideRail
                Layout.fillWidth: true
                selectedIndex: shellState.selectedIndex
                destinations: shellState.destinations
                onDestinationSelected: (index) => shell.selectTab(index)
            }
        }
    }
}
