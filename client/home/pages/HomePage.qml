import QtQuick
import QtQuick.Controls.Basic as C
import Velmira.Theme
import Velmira.Motion
import Velmira.AssistantScopes
import Velmira.Home

// The home tab: the date, the next class, the most relevant deadline, the
// quick-access tiles and, on the widest pages, the study panel. Pulling
// down reloads the timeline and the timetable.
Rectangle {
    id: page

    property var session: null
    property var environment: null
    // Callbacks of the root shell that select a tab.
    property var openQuorel: null
    property var openSchedule: null
    property var openUser: null

    readonly property alias pageState: pageState
    readonly property var tokens: ZuviTheme.tokens
    readonly property string windowClass: pageState.windowClass
    readonly property bool compact: windowClass === "compact"

    objectName: "homePage"
    color: tokens.canvas

    function call(callback) {
        if (typeof callback === "function")
            callback()
    }

    HomePageState {
        id: pageState
        session: page.session
        environment: page.environment
        assistantController: page.AssistantContextScope.assistantController
        pageItem: page
        tokens: page.tokens
        pageWidth: page.width
        onQuorelRequested: page.call(page.openQuorel)
        onScheduleRequested: page.call(page.openSchedule)
        onUserRequested: page.call(page.openUser)
    }

    component BusyBar: Item {
        readonly property bool shown: pageState.busy
        width: parent.width
        height: shown ? (page.compact ? 14 : 2) : 0
        visible: shown
        C.ProgressBar {
            objectName: "home-busy-bar"
            anchors.bottom: parent.bottom
            width: parent.width
            height: 2
            indeterminate: true
            background: Rectangle { implicitHeight: 2; color: page.tokens.surfaceMuted }
            contentItem: Item {
                implicitHeight: 2
                clip: true
                Rectangle {
                    id: runner
                    width: parent.width * 0.3
                    height: 2
                    color: page.tokens.brand
                    NumberAnimation on x {
                        running: pageState.busy && !ZuviReducedMotion.enabled
                        loops: Animation.Infinite
                        from: -runner.width
                        to: page.width
                        duration: 1200
                    }
                }
            }
        }
    }

    Flickable {
        id: scroller
        objectName: "home-scroll-view"
        anchors.fill: parent
        contentWidth: width
        contentHeight: content.height + pageState.topInset + ZuviAdaptive.floatingButtonRoom
        boundsBehavior: Flickable.DragOverBounds
        clip: true

        // Tab may land on a tile below the fold: the page follows the
        // keyboard's stop, keeping it clear of the floating button.
        Connections {
            target: scroller.Window.window
            function onActiveFocusItemChanged() {
                const item = scroller.Window.window ? scroller.Window.window.activeFocusItem : null
                let inside = item
                while (inside && inside !== content)
                    inside = inside.parent
                if (!inside)
                    return
                const top = item.mapToItem(scroller.contentItem, 0, 0).y
                const bottom = top + item.height
                const most = Math.max(0, scroller.contentHeight - scroller.height)
                if (top < scroller.contentY)
                    scroller.contentY = Math.max(0, top - page.tokens.spaceMd)
                else if (bottom > scroller.contentY + scroller.height - ZuviAdaptive.floatingButtonRoom)
                    scroller.contentY = Math.min(most, bottom - scroller.height + ZuviAdaptive.floatingButtonRoom)
            }
        }

        Column {
            id: content
            y: pageState.topInset
            width: Math.min(1440, scroller.width) - 2 * pageState.sideInset
            x: (scroller.width - Math.min(1440, scroller.width)) / 2 + pageState.sideInset
            spacing: 0

            ZuviText {
                objectName: "home-date-header"
                visible: page.compact
                width: parent.width
                text: pageState.todayLabel
                textStyle: "titleLarge"
                weight: Font.Bold
                color: page.tokens.textPrimary
                maximumLineCount: 1
            }

            BusyBar {}

            // Compact: the two cards stacked.
            Column {
                objectName: "home-compact-overview"
                visible: page.compact
                width: parent.width
                spacing: 0
                Item { width: 1; height: 16 }
                HomeOverviewCard {
                    width: parent.width
                    model: pageState.courseCard
                    onClicked: pageState.openCourseCard()
                }
                Item { width: 1; height: 12 }
                HomeOverviewCard {
                    width: parent.width
                    model: pageState.deadlineCard
                    onClicked: if (tappable) pageState.openDeadline()
                }
            }

            // Medium and expanded: the date panel beside the cards.
            Row {
                objectName: "home-overview-row"
                visible: !page.compact
                width: parent.width
                height: visible ? pageState.overviewRowHeight : 0
                spacing: 24

                Rectangle {
                    objectName: "home-date-panel"
                    width: 184
                    height: parent.height
                    color: "#1E3A5F"
                    border.color: "#31577F"
                    Column {
                        anchors.left: parent.left
                        anchors.top: parent.top
                        anchors.margins: 20
                        ZuviText {
                            objectName: "home-date-panel-month"
                            text: pageState.datePanel.month
                            textStyle: "titleLarge"
                            color: "white"
                        }
                        ZuviText {
                            objectName: "home-date-panel-day"
                            text: pageState.datePanel.day
                            font.pixelSize: 72
                            lineHeight: 80
                            weight: Font.Bold
                            color: "white"
                        }
                    }
                    Column {
                        anchors.left: parent.left
                        anchors.bottom: parent.bottom
                        anchors.margins: 20
                        spacing: 4
                        Rectangle { width: 32; height: 2; color: "white" }
                        Item { width: 1; height: 4 }
                        ZuviText {
                            objectName: "home-date-panel-weekday"
                            text: pageState.datePanel.weekday
                            textStyle: "titleMedium"
                            weight: Font.Bold
                            color: "white"
                        }
                        ZuviText {
                            objectName: "home-date-panel-year"
                            text: pageState.datePanel.year
                            textStyle: "bodyMedium"
                            color: "white"
                            opacity: 0.8
                        }
                    }
                }

                Column {
                    width: parent.width - 184 - 24
                    height: parent.height
                    spacing: 12
                    HomeOverviewCard {
                        width: parent.width
                        height: (parent.height - 12) / 2
                        model: pageState.courseCard
                        onClicked: pageState.openCourseCard()
                    }
                    HomeOverviewCard {
                        width: parent.width
                        height: (parent.height - 12) / 2
                        model: pageState.deadlineCard
                        onClicked: if (tappable) pageState.openDeadline()
                    }
                }
            }

            Item { width: 1; height: 24 }

            HomeQuickAccessPanel {
                width: parent.width
                pageState: page.pageState
            }

            Item { width: 1; height: 24; visible: pageState.windowClass === "expanded" }

            Loader {
                width: parent.width
                active: pageState.windowClass === "expanded"
                visible: active
                sourceComponent: Component {
                    HomeStudyPanel {
                        pageState: page.pageState
                    }
                }
            }
        }
    }

    ZuviPullToRefresh {
        objectName: "home-pull-to-refresh"
        anchors.fill: scroller
        target: scroller
        refresh: () => pageState.refresh()
    }
}
