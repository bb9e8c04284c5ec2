import QtQuick
import QtQuick.Layouts
import Velmira.Theme
import Velmira.Pickers
import Velmira.Motion
import Velmira.Schedule

// The schedule tab: a pinned header with week navigation and layout
// switches, then the week as a time grid or as an agenda, with the exams,
// holidays, TA courses and deadlines of that week. Everything shown comes
// from SchedulePageState; this file only lays it out.
FocusScope {
    id: page

    property var session: null
    property var taCourses: null
    property var environment: null
    readonly property var tokens: ZuviTheme.tokens
    readonly property alias pageState: schedule
    readonly property var board: schedule.board
    readonly property var header: schedule.header
    readonly property bool reducedMotion: ZuviReducedMotion.enabled
    readonly property int motionMs: reducedMotion ? 0 : 220
    // What the open sheets show.
    property var shownDetail: ({})
    property var shownDeadline: ({})
    property var shownGroup: ({})
    property var shownTeachers: []

    objectName: "schedulePage"

    SchedulePageState {
        id: schedule
        session: page.session
        taCourses: page.taCourses
        environment: page.environment
        pageItem: page
        tokens: ZuviTheme.tokens
        dark: ZuviTheme.dark
        appearance: ZuviLiquidGlassScope.controller
        boardWidth: scroller.width
        bodyHeight: page.height
        textScale: ZuviTextScale.factor
    }

    // ---- Actions --------------------------------------------------------------

    function openCourseDetail(index) {
        page.shownDetail = schedule.meetingDetail(index)
        ZuviAdaptiveModal.open(courseDetailComponent, page, 680, 760, "课程详情",
                               {contentKey: "schedule-course-detail-modal",
                                bottomSheetBackgroundColor: page.tokens.surface, showDragHandle: true})
    }
    // A course whose time did not read: its sheet, as a class's.
    function openUnscheduledDetail(index) {
        page.shownDetail = schedule.unscheduledDetail(index)
        ZuviAdaptiveModal.open(courseDetailComponent, page, 680, 760, "课程详情",
                               {contentKey: "schedule-course-detail-modal",
                                bottomSheetBackgroundColor: page.tokens.surface, showDragHandle: true})
    }
    // The classes folded into one block of the grid: a list, each opening
    // its detail.
    function openGroupList(index) {
        page.shownGroup = schedule.groupDetail(index)
        ZuviAdaptiveModal.open(groupListComponent, page, 680, 560, page.shownGroup.title || "",
                               {contentKey: "schedule-course-group-modal",
                                bottomSheetBackgroundColor: page.tokens.surface, showDragHandle: true})
    }
    function openDeadlineDetail(index) {
        page.shownDeadline = schedule.deadlineDetail(index)
        ZuviAdaptiveModal.open(deadlineDetailComponent, page, 620, 640, "DDL详情",
                               {contentKey: "schedule-deadline-detail-modal",
                                bottomSheetBackgroundColor: page.tokens.surface, showDragHandle: true})
    }
    function openTeacherLink(names) {
        if (names.length === 1) {
            schedule.openTeacherProfile(names[0])
            return
        }
        page.shownTeachers = names
        const state = schedule
        ZuviAdaptiveModal.open(teacherChooserComponent, page, 560, 460, "选择教师", {}).then(name => {
            if (name && state)
                state.openTeacherProfile(name)
        })
    }
    function pickWeek() {
        const state = schedule
        ZuviAdaptiveModal.open(weekPickerComponent, page, 560, 380, "选择所在周", {}).then(date => {
            if (date && state)
                state.setVisibleWeekText(date)
        })
    }
    // Scrolls so that `target` sits at `alignment` of the page's viewport
    // (and of the grid's horizontal one when given).
    function reveal(target, alignment, horizontal) {
        if (!target)
            return
        const point = target.mapToItem(content, 0, 0)
        const viewport = scroller.height - toolbar.height
        verticalScroll.to = schedule.alignedOffset(point.y - toolbar.height, target.height, viewport,
                                                   scroller.contentHeight - toolbar.height, alignment)
        verticalScroll.restart()
        if (horizontal && gridLoader.item) {
            const grid = gridLoader.item
            const x = target.mapToItem(grid.contentItem, 0, 0).x
            horizontalScroll.target = grid
            horizontalScroll.to = schedule.alignedOffset(x, target.width, grid.width, grid.contentWidth, alignment)
            horizontalScroll.restart()
        }
    }
    function locateIfNeeded() {
        if (!schedule.hasTimetable)
            return
        if (page.board.listMode) {
            if (!schedule.takePendingLocateAgendaDay())
                return
            ZuviAfterFrame.run(page, () => {
                const today = agendaLoader.item ? agendaLoader.item.todaySection() : null
                if (schedule.isCurrentWeek && today)
                    page.reveal(today, 0.32, false)
                else
                    page.reveal(weekBoard, 0, false)
            })
        } else {
            if (!schedule.takePendingLocateCurrentTime())
                return
            ZuviAfterFrame.run(page, () => {
                const pin = gridLoader.item ? findByName(gridLoader.item.contentItem, "schedule-current-time-pin") : null
                if (pin)
                    page.reveal(pin, 0.32, true)
                else
                    page.reveal(weekBoard, 0.32, false)
            })
        }
    }
    function findByName(root, name) {
        if (!root)
            return null
        if (root.objectName === name)
            return root
        for (let i = 0; i < root.children.length; ++i) {
            const found = findByName(root.children[i], name)
            if (found)
                return found
        }
        return null
    }

    onBoardChanged: Qt.callLater(page.locateIfNeeded)

    NumberAnimation {
        id: verticalScroll
        target: scroller
        property: "contentY"
        duration: page.motionMs
        easing.type: Easing.OutCubic
    }
    NumberAnimation {
        id: horizontalScroll
        property: "contentX"
        duration: page.motionMs
        easing.type: Easing.OutCubic
    }

    // ---- Small parts ----------------------------------------------------------

    // A 24 × 24 icon with a small badge at its lower right corner.
    component BadgedIcon: Item {
        property string iconRole
        property color iconColor: ZuviTheme.tokens.textPrimary
        property string badge
        property color badgeColor: "#0B1119"
        property color badgeTextColor: "white"
        property real badgeSize: 6.6
        property bool plainBadge: false
        property string iconName
        property string badgeName
        implicitWidth: 24
        implicitHeight: 24
        ZuviIcon {
            objectName: parent.iconName
            anchors.centerIn: parent
            role: parent.iconRole
            size: 24
            color: parent.iconColor
        }
        Rectangle {
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.rightMargin: -4
            anchors.bottomMargin: -3
            width: badgeText.implicitWidth + (parent.plainBadge ? 0 : 4)
            height: badgeText.implicitHeight + (parent.plainBadge ? 0 : 1)
            radius: 3
            color: parent.plainBadge ? "transparent" : parent.badgeColor
            Text {
                id: badgeText
                objectName: parent.parent.badgeName
                anchors.centerIn: parent
                text: parent.parent.badge
                font.family: ZuviFonts.textFamily
                font.pointSize: parent.parent.badgeSize * 0.75
                font.weight: Font.Bold
                color: parent.parent.badgeTextColor
                Accessible.ignored: true
            }
        }
    }

    component HeaderButton: ZuviIconButton {
        default property alias glyphs: glyphBox.data
        implicitWidth: page.tokens.controlMinHeight
        implicitHeight: page.tokens.controlMinHeight
        contentItem: Item { id: glyphBox }
    }

    component InfoRow: ColumnLayout {
        property string label
        property string value
        Layout.fillWidth: true
        spacing: 4
        ZuviText {
            Layout.fillWidth: true
            text: parent.label
            textStyle: "labelMedium"
            weight: 800
            color: ZuviTheme.tokens.textMuted
        }
        ZuviText {
            Layout.fillWidth: true
            text: parent.value
            textStyle: "bodyMedium"
            color: ZuviTheme.tokens.textPrimary
            lineHeight: Math.round(font.pixelSize * 1.35)
        }
        Item { implicitHeight: ZuviTheme.tokens.spaceSm }
    }

    // A class or TA course as a card: colour bar, time, name, room and the
    // teacher link.
    component CourseCard: ZuviSurfaceCard {
        id: courseCard
        property var card: ({})
        property string keyPrefix
        property bool showChevron: false
        objectName: keyPrefix + "-course-" + (card.code || "") + "-" + (card.startMinutes || 0)
        radius: 0
        padding: 0
        Layout.fillWidth: true
        Accessible.role: tappable ? Accessible.Button : Accessible.StaticText
        Accessible.name: card.accessibleLabel || ""
        Accessible.description: card.accessibleValue || ""
        // The card is as tall as its lines need at its width: the lines
        // are laid out inside a box whose height follows them, so a name
        // that wraps after a resize does not lay the card out twice over.
        Item {
            implicitWidth: 5 + cardLines.implicitWidth + 2 * ZuviTheme.tokens.spaceMd
            implicitHeight: cardLines.implicitHeight + 2 * ZuviTheme.tokens.spaceMd
            Rectangle {
                objectName: courseCard.keyPrefix + "-accent-" + (courseCard.card.code || "") + "-" + (courseCard.card.startMinutes || 0)
                width: 5
                height: parent.height
                color: courseCard.card.color || "transparent"
            }
            ColumnLayout {
                id: cardLines
                x: 5 + ZuviTheme.tokens.spaceMd
                y: ZuviTheme.tokens.spaceMd
                width: parent.width - x - ZuviTheme.tokens.spaceMd
                spacing: 4
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 6
                    ZuviIcon { role: "clock"; size: 16; color: courseCard.card.color || "black" }
                    ZuviText {
                        Layout.fillWidth: true
                        // An elided text reports a different natural width
                        // once cut; the lines take their width from the card.
                        Layout.preferredWidth: 0
                        text: courseCard.card.timeText || ""
                        textStyle: "labelLarge"
                        weight: 800
                        color: courseCard.card.color || "black"
                        wrapMode: Text.NoWrap
                    }
                    ZuviIcon { visible: courseCard.showChevron; role: "next"; size: 19; color: ZuviTheme.tokens.textMuted }
                }
                ZuviText {
                    Layout.fillWidth: true
                    Layout.preferredWidth: 0
                    text: courseCard.card.name || ""
                    textStyle: "titleSmall"
                    weight: 800
                    maximumLineCount: 2
                    color: ZuviTheme.tokens.textPrimary
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 6
                    ZuviIcon { role: "place"; size: 15; color: ZuviTheme.tokens.textSecondary }
                    ZuviText {
                        id: roomText
                        // The room keeps its own width (a long one gives way
                        // down to a few characters) ...
                        Layout.preferredWidth: Math.ceil(roomMetrics.advanceWidth) + 1
                        Layout.minimumWidth: Math.min(Layout.preferredWidth, 48)
                        text: courseCard.card.room || ""
                        textStyle: "bodySmall"
                        color: ZuviTheme.tokens.textSecondary
                        wrapMode: Text.NoWrap
                        maximumLineCount: 1
                        TextMetrics {
                            id: roomMetrics
                            font: roomText.font
                            text: roomText.text
                        }
                    }
                    Item { Layout.fillWidth: true }
                    // ... and the link takes what is left, up to its own
                    // width. Its bounds depend on its text alone: bounds
                    // that follow the card's width change while the card
                    // is laid out, and the layout keeps the first ones.
                    TeacherLink {
                        visible: !courseCard.card.isTa && (courseCard.card.teacherNames || []).length > 0
                        card: courseCard.card
                        Layout.fillWidth: true
                        Layout.preferredWidth: implicitWidth
                        Layout.maximumWidth: implicitWidth
                    }
                }
            }
        }
    }

    // The courses whose time cell the timetable could not read: shown
    // apart from the week, each with its time as written, so that no class
    // is out of sight.
    component UnscheduledSection: ColumnLayout {
        id: unscheduledSection
        property var cards: []
        property string keyPrefix
        objectName: keyPrefix
        Layout.fillWidth: true
        spacing: ZuviTheme.tokens.spaceMd
        Accessible.role: Accessible.Grouping
        Accessible.name: "时间未识别的课程"
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            ZuviIcon { role: "warning"; size: 20; color: ZuviTheme.tokens.warning }
            ZuviText {
                objectName: unscheduledSection.keyPrefix + "-title"
                Layout.fillWidth: true
                text: "时间未识别"
                textStyle: "titleMedium"
                weight: 700
                color: ZuviTheme.tokens.textPrimary
            }
        }
        ZuviText {
            Layout.fillWidth: true
            text: "这些课程的上课时间无法从课表读出，下面是课表上写的时间。"
            textStyle: "bodySmall"
            color: ZuviTheme.tokens.textSecondary
            wrapMode: Text.Wrap
        }
        Repeater {
            model: unscheduledSection.cards
            CourseCard {
                required property var modelData
                card: modelData
                keyPrefix: unscheduledSection.keyPrefix
                showChevron: true
                tapAction: () => page.openUnscheduledDetail(modelData.index)
            }
        }
    }

    component TeacherLink: Rectangle {
        id: link
        property var card: ({})
        objectName: "schedule-teacher-link-" + (card.teacherText || "")
        implicitHeight: 44
        // Measured apart from the label: the label is as wide as the link,
        // and an elided label reports the width of what it kept, so a link
        // first laid out narrow would stay narrow.
        implicitWidth: Math.ceil(linkMetrics.advanceWidth) + 1 + 15 + 4 + 12
        TextMetrics {
            id: linkMetrics
            font: linkLabel.font
            text: linkLabel.text
        }
        radius: ZuviTheme.tokens.radiusSm
        color: linkArea.containsMouse ? Qt.rgba(0, 0, 0, 0.05) : "transparent"
        Accessible.role: Accessible.Link
        Accessible.name: "打开教师档案：" + (card.teacherLink || "")
        Accessible.onPressAction: page.openTeacherLink(card.teacherNames || [])
        ZuviText {
            id: linkLabel
            anchors.left: parent.left
            anchors.right: linkIcon.left
            anchors.leftMargin: 6
            anchors.rightMargin: 4
            anchors.verticalCenter: parent.verticalCenter
            text: link.card.teacherLink || ""
            textStyle: "bodySmall"
            weight: 700
            font.underline: true
            color: ZuviTheme.tokens.brandText
            wrapMode: Text.NoWrap
            maximumLineCount: 1
        }
        ZuviIcon {
            id: linkIcon
            anchors.right: parent.right
            anchors.rightMargin: 6
            anchors.verticalCenter: parent.verticalCenter
            role: "teacher"
            size: 15
            color: ZuviTheme.tokens.brandText
        }
        MouseArea {
            id: linkArea
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: page.openTeacherLink(link.card.teacherNames || [])
        }
    }

    component DeadlineCard: ZuviSurfaceCard {
        id: deadlineCard
        property var deadline: ({})
        property bool showChevron: false
        radius: 0
        padding: 0
        Layout.fillWidth: true
        Accessible.role: Accessible.Button
        Accessible.name: deadline.accessibleLabel || ""
        Accessible.description: deadline.accessibleValue || ""
        RowLayout {
            spacing: 0
            Rectangle {
                Layout.preferredWidth: 5
                Layout.preferredHeight: 116
                color: deadlineCard.deadline.color || "transparent"
            }
            ColumnLayout {
                Layout.fillWidth: true
                Layout.margins: ZuviTheme.tokens.spaceMd
                spacing: 6
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 6
                    ZuviIcon { role: "deadline"; size: 17; color: deadlineCard.deadline.color || "red" }
                    ZuviText {
                        objectName: "schedule-deadline-due-label"
                        Layout.fillWidth: true
                        text: deadlineCard.deadline.dueLabel || ""
                        textStyle: "labelLarge"
                        weight: 800
                        color: deadlineCard.deadline.color || "red"
                        wrapMode: Text.NoWrap
                    }
                    ZuviIcon { visible: deadlineCard.showChevron; role: "next"; size: 19; color: ZuviTheme.tokens.textMuted }
                }
                ZuviText {
                    Layout.fillWidth: true
                    text: deadlineCard.deadline.name || ""
                    textStyle: "titleMedium"
                    weight: 800
                    maximumLineCount: 2
                    color: ZuviTheme.tokens.textPrimary
                }
                ZuviText {
                    Layout.fillWidth: true
                    text: deadlineCard.deadline.courseText || ""
                    textStyle: "bodySmall"
                    color: ZuviTheme.tokens.textSecondary
                    wrapMode: Text.NoWrap
                    maximumLineCount: 1
                }
            }
        }
    }

    component ExamSection: ColumnLayout {
        id: examSection
        property var exams: []
        property bool showDate: false
        objectName: "schedule-exam-section"
        Layout.fillWidth: true
        spacing: ZuviTheme.tokens.spaceSm
        RowLayout {
            spacing: 6
            ZuviIcon { role: "exam"; size: 18; color: ZuviTheme.tokens.dangerText }
            ZuviText { text: "考试安排"; textStyle: "titleSmall"; weight: 700 }
        }
        Repeater {
            model: examSection.exams
            ZuviSurfaceCard {
                id: zuviSurfaceCardDelegate
                required property var modelData
                objectName: "schedule-exam-" + modelData.key
                Layout.fillWidth: true
                padding: 0
                RowLayout {
                    spacing: 0
                    Rectangle { Layout.fillHeight: true; Layout.preferredWidth: 4; color: ZuviTheme.tokens.danger }
                    ColumnLayout {
                        Layout.fillWidth: true
                        Layout.margins: ZuviTheme.tokens.spaceMd
                        spacing: 2
                        ZuviText {
                            objectName: "schedule-exam-time"
                            Layout.fillWidth: true
                            text: examSection.showDate ? zuviSurfaceCardDelegate.modelData.dateLine : zuviSurfaceCardDelegate.modelData.timeLabel
                            textStyle: "labelLarge"
                            weight: 700
                                color: ZuviTheme.tokens.dangerText
                        }
                        ZuviText {
                            objectName: "schedule-exam-name"
                            Layout.fillWidth: true
                            text: zuviSurfaceCardDelegate.modelData.name
                            textStyle: "titleSmall"
                            weight: 700
                            maximumLineCount: 2
                        }
                        ZuviText {
                            objectName: "schedule-exam-code"
                            visible: zuviSurfaceCardDelegate.modelData.codeLine !== ""
                            text: zuviSurfaceCardDelegate.modelData.codeLine
                            textStyle: "bodySmall"
                            color: ZuviTheme.tokens.textSecondary
                        }
                        ZuviText {
                            objectName: "schedule-exam-place"
                            visible: zuviSurfaceCardDelegate.modelData.placeLine !== ""
                            text: zuviSurfaceCardDelegate.modelData.placeLine
                            textStyle: "bodySmall"
                            color: ZuviTheme.tokens.textSecondary
                        }
                        ZuviText {
                            visible: zuviSurfaceCardDelegate.modelData.remark !== ""
                            text: zuviSurfaceCardDelegate.modelData.remark
                            textStyle: "bodySmall"
                            color: ZuviTheme.tokens.textSecondary
                        }
                    }
                }
            }
        }
    }

    Rectangle {
        anchors.fill: parent
        color: page.tokens.canvas
    }

    // ---- The scroll view ----------------------------------------------------------

    Flickable {
        id: scroller
        objectName: "schedule-scroll"
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(content.implicitHeight + ZuviAdaptive.floatingButtonRoom, height + 1)
        clip: true

        ColumnLayout {
            id: content
            width: scroller.width
            spacing: 0

            Item { Layout.preferredHeight: toolbar.height }

            Rectangle {
                id: progressTrack
                objectName: "schedule-loading-progress"
                visible: schedule.isLoadingTimetable && schedule.hasTimetable
                Layout.fillWidth: true
                Layout.preferredHeight: 2
                Layout.topMargin: -2
                color: page.tokens.surfaceMuted
                clip: true
                Rectangle {
                    width: parent.width * 0.3
                    height: 2
                    color: page.tokens.brand
                    NumberAnimation on x {
                        from: -progressTrack.width * 0.3
                        to: progressTrack.width
                        duration: 1200
                        loops: Animation.Infinite
                        running: progressTrack.visible && !page.reducedMotion
                    }
                }
            }

            ZuviNotice {
                objectName: "schedule-error-card"
                visible: schedule.hasTimetable && schedule.timetableError !== ""
                Layout.fillWidth: true
                Layout.margins: page.tokens.spaceMd
                kind: "danger"
                iconRole: "danger"
                message: schedule.timetableError
                action: TextLink {
                    objectName: "schedule-error-retry"
                    text: "重试"
                    enabled: !schedule.isLoadingTimetable
                    onActivated: schedule.retryTimetable()
                }
            }

            // No timetable held: loading, empty or failed.
            Item {
                visible: !schedule.hasTimetable
                Layout.fillWidth: true
                Layout.preferredHeight: Math.max(320, scroller.height - toolbar.height)
                ZuviLoadingState {
                    objectName: "schedule-loading-state"
                    anchors.centerIn: parent
                    visible: schedule.isLoadingTimetable
                    message: "正在同步课表…"
                }
                ZuviEmptyState {
                    objectName: "schedule-empty-state"
                    anchors.centerIn: parent
                    width: Math.min(parent.width - 32, 420)
                    visible: !schedule.isLoadingTimetable && schedule.timetableError === ""
                    title: "还没有加载到课表"
                    subtitle: "下拉刷新后，会自动从 MIS 拉取当前学期课表。"
                }
                ZuviErrorState {
                    objectName: "schedule-error-state"
                    anchors.centerIn: parent
                    width: Math.min(parent.width - 32, 420)
                    visible: !schedule.isLoadingTimetable && schedule.timetableError !== ""
                    title: "课表加载失败"
                    message: schedule.timetableError
                    action: FilledButton {
                        objectName: "schedule-retry-button"
                        text: "重试"
                        iconRole: "refresh"
                        onActivated: schedule.retryTimetable()
                    }
                }
            }

            ColumnLayout {
                id: weekBoard
                objectName: "schedule-week-board"
                visible: schedule.hasTimetable
                Layout.fillWidth: true
                spacing: 0

                ExamSection {
                    visible: !page.board.listMode && (page.board.exams || []).length > 0
                    exams: page.board.exams || []
                    showDate: true
                    Layout.margins: page.tokens.spaceMd
                    Layout.bottomMargin: 0
                }
                Item {
                    visible: !page.board.listMode && (page.board.exams || []).length > 0
                    Layout.preferredHeight: page.tokens.spaceMd
                }

                // The week transition: slides in from the side it came from.
                Item {
                    id: weekTransition
                    objectName: "schedule-week-transition"
                    property real shift: 0
                    Layout.fillWidth: true
                    Layout.preferredHeight: page.board.listMode ? (agendaLoader.item ? agendaLoader.item.implicitHeight : 0)
                                                                : (gridLoader.item ? gridLoader.item.height : 0)
                    readonly property string weekKey: schedule.transitionKey
                    onWeekKeyChanged: {
                        slide.from = schedule.weekSlideDirection * 0.08
                        slide.restart()
                    }
                    NumberAnimation {
                        id: slide
                        target: weekTransition
                        property: "shift"
                        to: 0
                        duration: page.motionMs
                        easing.type: Easing.OutCubic
                    }

                    Item {
                        width: parent.width
                        height: parent.height
                        x: weekTransition.shift * weekTransition.width
                        opacity: Math.max(0, Math.min(1, 1 - 4 * Math.abs(weekTransition.shift)))

                        Loader {
                            id: gridLoader
                            active: schedule.hasTimetable && !page.board.listMode
                            width: parent.width
                            sourceComponent: weekGridComponent
                        }
                        Loader {
                            id: agendaLoader
                            active: schedule.hasTimetable && page.board.listMode === true
                            width: parent.width
                            sourceComponent: agendaComponent
                        }
                    }
                }
                UnscheduledSection {
                    visible: !page.board.listMode && cards.length > 0
                    cards: page.board.unscheduled || []
                    keyPrefix: "schedule-unscheduled"
                    Layout.margins: page.tokens.spaceMd
                    Layout.bottomMargin: 0
                }
                Item {
                    visible: !page.board.listMode
                    Layout.preferredHeight: page.tokens.spaceXl
                }
            }
        }
    }

    ZuviPullToRefresh {
        objectName: "schedule-pull-to-refresh"
        anchors.fill: scroller
        anchors.topMargin: toolbar.height
        target: scroller
        refresh: () => schedule.refreshAll()
    }

    // ---- The pinned header ------------------------------------------------------------

    Rectangle {
        id: toolbar
        objectName: "schedule-toolbar"
        readonly property bool wide: width >= 700
        width: parent.width
        height: 56
        z: 5
        color: ZuviLiquidGlassScope.enabled ? "transparent" : page.tokens.surface
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 1
            color: page.tokens.border
        }

        HeaderButton {
            id: layoutToggle
            objectName: "schedule-view-toggle"
            tooltip: page.header.layoutTooltip || ""
            Accessible.name: "切换课表视图"
            Accessible.description: page.header.layoutLabel || ""
            BadgedIcon {
                anchors.centerIn: parent
                iconName: "schedule-view-icon"
                badgeName: "schedule-view-label"
                iconRole: page.board.listMode ? "schedule_list" : "schedule_grid"
                badge: page.header.layoutLabel || ""
            }
            onClicked: schedule.toggleWeekLayout()
            KeyNavigation.tab: toolbar.wide ? previousWeek : locateButton
        }
        // Wide, 回到当前 stands at the right between the DDL switch and TA:
        // Tab goes there in the order the buttons are seen.
        HeaderButton {
            id: locateButton
            objectName: "schedule-locate-action"
            tooltip: "回到当前"
            KeyNavigation.tab: toolbar.wide ? taButton : previousWeek
            KeyNavigation.backtab: toolbar.wide ? deadlineToggle : layoutToggle
            BadgedIcon {
                anchors.centerIn: parent
                iconName: "schedule-locate-icon"
                badgeName: "schedule-locate-label"
                iconRole: "locate"
                badge: "Now"
                badgeSize: 6.2
            }
            onClicked: schedule.hasTimetable ? schedule.locateCurrentTime() : schedule.goToCurrentWeek()
        }
        HeaderButton {
            id: previousWeek
            objectName: "schedule-previous-week"
            tooltip: "上一周"
            KeyNavigation.backtab: toolbar.wide ? layoutToggle : locateButton
            ZuviIcon {
                anchors.centerIn: parent; role: "previous"; size: 24; color: page.tokens.textPrimary }
            onClicked: schedule.shiftWeek(-1)
        }
        Rectangle {
            id: weekTitle
            objectName: "schedule-week-picker"
            height: 44
            radius: page.tokens.radiusSm
            color: weekTitleArea.containsMouse ? Qt.rgba(0, 0, 0, 0.05) : "transparent"
            Accessible.role: Accessible.Button
            Accessible.name: "选择所在周"
            Accessible.description: "打开日期选择器切换课表周次"
            Accessible.onPressAction: page.pickWeek()
            activeFocusOnTab: true
            Keys.onPressed: (event) => {
                if (!event.isAutoRepeat
                    && (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter)) {
                    event.accepted = true
                    page.pickWeek()
                }
            }
            ZuviFocusRing {
                shown: weekTitle.activeFocus
                cornerRadius: weekTitle.radius
            }
            RowLayout {
                anchors.centerIn: parent
                width: Math.min(implicitWidth, weekTitle.width - 8)
                spacing: 6
                ZuviIcon { role: "day"; size: 18; color: page.tokens.infoText }
                ZuviText {
                    objectName: "schedule-week-range"
                    Layout.fillWidth: true
                    text: page.header.weekRange || ""
                    textStyle: "titleSmall"
                    weight: 700
                    color: page.tokens.infoText
                    wrapMode: Text.NoWrap
                    maximumLineCount: 1
                    horizontalAlignment: Text.AlignHCenter
                }
            }
            MouseArea {
                id: weekTitleArea
                anchors.fill: parent
                hoverEnabled: true
                onClicked: page.pickWeek()
            }
            ZuviToolTip {
                visible: weekTitleArea.containsMouse
                text: "选择所在周"
            }
        }
        HeaderButton {
            id: nextWeek
            objectName: "schedule-next-week"
            tooltip: "下一周"
            ZuviIcon {
                anchors.centerIn: parent; role: "next"; size: 24; color: page.tokens.textPrimary }
            onClicked: schedule.shiftWeek(1)
        }
        HeaderButton {
            id: deadlineToggle
            objectName: "schedule-deadline-toggle"
            tooltip: page.header.deadlineTooltip || ""
            Accessible.name: "DDL显示开关"
            KeyNavigation.tab: toolbar.wide ? locateButton : taButton
            Accessible.description: page.header.deadlineValue || ""
            // An on-off switch: checkable, so a screen reader reads whether
            // the deadlines show; the state is the schedule's.
            checkable: true
            checked: schedule.showDeadlines
            BadgedIcon {
                anchors.centerIn: parent
                iconName: "schedule-deadline-icon"
                badgeName: "schedule-deadline-label"
                iconRole: "deadline"
                iconColor: schedule.showDeadlines ? page.tokens.dangerText : page.tokens.textMuted
                badge: "DDL"
                badgeSize: 6.5
                plainBadge: true
                badgeTextColor: page.tokens.dangerText
            }
            onClicked: {
                schedule.toggleDeadlineVisibility()
                checked = Qt.binding(() => schedule.showDeadlines)
            }
        }
        HeaderButton {
            id: taButton
            objectName: "schedule-ta-action"
            tooltip: "管理TA课"
            KeyNavigation.backtab: toolbar.wide ? locateButton : deadlineToggle
            BadgedIcon {
                anchors.centerIn: parent
                objectName: "schedule-ta-base-icon"
                iconName: "schedule-ta-icon"
                badgeName: "schedule-ta-label"
                iconRole: "ta_course"
                badge: "TA"
                badgeSize: 7.7
            }
            onClicked: schedule.openTaCourseManager()
        }

        // Wide: toggle at the left, week box centred, the rest at the right.
        // Narrow: one row.
        states: [
            State {
                when: toolbar.wide
                PropertyChanges { target: layoutToggle; x: 4; y: 4 }
                PropertyChanges { target: wideBox; visible: true }
                PropertyChanges { target: previousWeek; x: wideBox.x; y: 4 }
                PropertyChanges { target: weekTitle; x: wideBox.x + 48; y: 6; width: 300 - 96 }
                PropertyChanges { target: nextWeek; x: wideBox.x + 300 - 48; y: 4 }
                PropertyChanges { target: taButton; x: toolbar.width - 52; y: 4 }
                PropertyChanges { target: locateButton; x: toolbar.width - 100; y: 4 }
                PropertyChanges { target: deadlineToggle; x: toolbar.width - 148; y: 4 }
            },
            State {
                when: !toolbar.wide
                PropertyChanges { target: layoutToggle; x: 4; y: 4 }
                PropertyChanges { target: locateButton; x: 52; y: 4 }
                PropertyChanges { target: previousWeek; x: 100; y: 4 }
                PropertyChanges { target: weekTitle; x: 148; y: 6; width: Math.max(0, toolbar.width - 148 - 148) }
                PropertyChanges { target: nextWeek; x: toolbar.width - 148; y: 4 }
                PropertyChanges { target: deadlineToggle; x: toolbar.width - 100; y: 4 }
                PropertyChanges { target: taButton; x: toolbar.width - 52; y: 4 }
            }
        ]
        Item {
            id: wideBox
            objectName: "schedule-wide-primary-controls"
            visible: false
            width: 300
            height: 48
            x: (toolbar.width - width) / 2
            y: 4
        }
    }

    // ---- Buttons of the panels --------------------------------------------------

    component TextLink: Rectangle {
        id: textLink
        property string text
        signal activated()
        implicitWidth: linkLabel.implicitWidth + 24
        implicitHeight: 40
        radius: ZuviTheme.tokens.radiusSm
        color: linkMouse.containsMouse && enabled ? Qt.rgba(0, 0, 0, 0.05) : "transparent"
        opacity: enabled ? 1 : 0.45
        Accessible.role: Accessible.Button
        Accessible.name: text
        ZuviText {
            id: linkLabel
            anchors.centerIn: parent
            text: textLink.text
            textStyle: "labelLarge"
            weight: 700
            color: ZuviTheme.tokens.dangerText
        }
        MouseArea {
            id: linkMouse
            anchors.fill: parent
            hoverEnabled: true
            enabled: textLink.enabled
            onClicked: textLink.activated()
        }
    }

    component FilledButton: Rectangle {
        id: filled
        property string text
        property string iconRole
        signal activated()
        implicitWidth: filledRow.implicitWidth + 32
        implicitHeight: 44
        radius: ZuviTheme.tokens.radiusSm
        color: ZuviTheme.tokens.brand
        Accessible.role: Accessible.Button
        Accessible.name: text
        RowLayout {
            id: filledRow
            anchors.centerIn: parent
            spacing: 6
            ZuviIcon { role: filled.iconRole; size: 18; color: "white" }
            ZuviText { text: filled.text; textStyle: "labelLarge"; weight: 700; color: "white" }
        }
        MouseArea {
            anchors.fill: parent
            onClicked: filled.activated()
        }
    }

    // ---- The week grid ------------------------------------------------------------

    Component {
        id: weekGridComponent
        Flickable {
            id: grid
            objectName: "schedule-week-grid-horizontal-scroll"
            readonly property var b: page.board
            // What a delegate reads while its entry is going away.
            readonly property var emptyEntry: ({x: 0, y: 0, width: 0, height: 0, boxTop: 0, boxHeight: 0, size: 0,
                                                top: 0, column: 0, index: -1, color: "transparent",
                                                background: "transparent", border: "transparent",
                                                text: "transparent", secondaryText: "transparent",
                                                title: "", detail: "", key: "", id: "", date: "", holiday: "",
                                                holidayText: "", holidayAccessible: "", weekdayLabel: "",
                                                dateLabel: "", startLabel: "", endLabel: "", label: "",
                                                odd: false, titleLines: 1, detailLines: 1, titlePixelSize: 10,
                                                detailPixelSize: 9, titleLineHeight: 11, detailLineHeight: 10,
                                                gap: 0, inset: 0, topInset: 0, tooltip: "", group: false, count: 0,
                                                accessibleLabel: "", accessibleValue: ""})
            height: (b.headerHeight || 0) + (b.gridHeight || 0)
            contentWidth: b.boardWidth || width
            contentHeight: height
            interactive: b.horizontalScroll === true
            flickableDirection: Flickable.HorizontalFlick
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            Accessible.name: "课表横表视图"

            Item {
                width: grid.b.boardWidth || 0
                height: grid.height

                // Day headers.
                Repeater {
                    model: (grid.b.days || []).length
                    Rectangle {
                        id: rectangleDelegate
                        required property int index
                        // Delegates are kept across weeks and read their entry, so a
                        // week change rebinds them instead of building them again.
                        readonly property var modelData: (grid.b.days || [])[index] || grid.emptyEntry
                        objectName: "schedule-day-header-" + modelData.date
                        x: grid.b.axisWidth + modelData.column * grid.b.columnWidth
                        width: grid.b.columnWidth
                        height: grid.b.headerHeight
                        color: modelData.background
                        border.width: 1
                        border.color: modelData.border
                        clip: true
                        Column {
                            anchors.centerIn: parent
                            spacing: 2
                            Text {
                                anchors.horizontalCenter: parent.horizontalCenter
                                text: rectangleDelegate.modelData.weekdayLabel
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                                font.family: ZuviFonts.textFamily
                                font.pixelSize: grid.b.compact ? 11 : 13
                                font.weight: Font.Bold
                                color: rectangleDelegate.modelData.text
                            }
                            Text {
                                anchors.horizontalCenter: parent.horizontalCenter
                                text: rectangleDelegate.modelData.dateLabel
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                                font.family: ZuviFonts.textFamily
                                font.pixelSize: grid.b.compact ? 10 : 11
                                color: rectangleDelegate.modelData.secondaryText
                            }
                        }
                    }
                }

                Item {
                    id: area
                    objectName: "schedule-grid-area"
                    y: grid.b.headerHeight || 0
                    width: parent.width
                    height: grid.b.gridHeight || 0

                    // Column frames.
                    Repeater {
                        model: (grid.b.days || []).length
                        Item {
                            id: itemDelegate
                            required property int index
                            // Delegates are kept across weeks and read their entry, so a
                            // week change rebinds them instead of building them again.
                            readonly property var modelData: (grid.b.days || [])[index] || grid.emptyEntry
                            x: grid.b.axisWidth + index * grid.b.columnWidth
                            width: grid.b.columnWidth
                            height: area.height
                            Rectangle { width: 1; height: parent.height; color: page.tokens.border }
                            Rectangle {
                                visible: itemDelegate.index === (grid.b.days || []).length - 1
                                x: parent.width - 1
                                width: 1
                                height: parent.height
                                color: page.tokens.border
                            }
                        }
                    }
                    // Row shading.
                    Repeater {
                        model: (grid.b.timeSlots || []).length
                        Rectangle {
                            required property int index
                            // Delegates are kept across weeks and read their entry, so a
                            // week change rebinds them instead of building them again.
                            readonly property var modelData: (grid.b.timeSlots || [])[index] || grid.emptyEntry
                            visible: modelData.odd
                            x: grid.b.axisWidth
                            y: modelData.top
                            width: area.width - grid.b.axisWidth
                            height: grid.b.rowHeight
                            color: Qt.rgba(page.tokens.surfaceMuted.r, page.tokens.surfaceMuted.g,
                                           page.tokens.surfaceMuted.b, 0.48)
                        }
                    }
                    // Today's column.
                    Rectangle {
                        objectName: "schedule-grid-today-highlight"
                        visible: grid.b.todayColumn >= 0 && grid.b.todayTone !== undefined
                        x: grid.b.axisWidth + grid.b.todayColumn * grid.b.columnWidth
                        width: grid.b.columnWidth
                        height: area.height
                        color: grid.b.todayTone ? grid.b.todayTone.fill : "transparent"
                        Rectangle { width: 1.5; height: parent.height; color: grid.b.todayTone ? grid.b.todayTone.border : "transparent" }
                        Rectangle { x: parent.width - 1.5; width: 1.5; height: parent.height; color: grid.b.todayTone ? grid.b.todayTone.border : "transparent" }
                    }
                    // Row rules.
                    Repeater {
                        model: (grid.b.timeSlots || []).length + 1
                        Rectangle {
                            required property int index
                            y: index * grid.b.rowHeight - (index === (grid.b.timeSlots || []).length ? 1 : 0)
                            width: area.width
                            height: 1
                            color: page.tokens.border
                        }
                    }
                    // Time axis.
                    Repeater {
                        model: (grid.b.timeSlots || []).length
                        Item {
                            id: itemDelegate2
                            required property int index
                            // Delegates are kept across weeks and read their entry, so a
                            // week change rebinds them instead of building them again.
                            readonly property var modelData: (grid.b.timeSlots || [])[index] || grid.emptyEntry
                            objectName: "schedule-time-axis-" + modelData.startLabel
                            y: modelData.top + 6
                            width: grid.b.axisWidth - (grid.b.compact ? 4 : 6)
                            height: grid.b.rowHeight - 12
                            Text {
                                anchors.right: parent.right
                                anchors.top: parent.top
                                text: itemDelegate2.modelData.startLabel
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                                font.family: ZuviFonts.textFamily
                                font.pixelSize: grid.b.compact ? 10 : 11
                                font.weight: Font.Bold
                                color: page.tokens.textMuted
                            }
                            Text {
                                anchors.right: parent.right
                                anchors.bottom: parent.bottom
                                text: itemDelegate2.modelData.endLabel
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                                font.family: ZuviFonts.textFamily
                                font.pixelSize: grid.b.compact ? 10 : 11
                                font.weight: Font.Bold
                                color: page.tokens.textMuted
                            }
                        }
                    }
                    // Holidays.
                    Repeater {
                        model: (grid.b.days || []).length
                        Rectangle {
                            id: rectangleDelegate2
                            required property int index
                            // Delegates are kept across weeks and read their entry, so a
                            // week change rebinds them instead of building them again.
                            readonly property var modelData: (grid.b.days || [])[index] || grid.emptyEntry
                            objectName: "schedule-holiday-block-" + modelData.date
                            visible: modelData.holiday !== ""
                            x: grid.b.axisWidth + modelData.column * grid.b.columnWidth
                            width: grid.b.columnWidth
                            height: area.height
                            color: Qt.rgba(page.tokens.warningContainer.r, page.tokens.warningContainer.g,
                                           page.tokens.warningContainer.b, 0.92)
                            border.width: 1
                            border.color: Qt.rgba(page.tokens.warning.r, page.tokens.warning.g, page.tokens.warning.b, 0.48)
                            Accessible.name: modelData.holidayAccessible
                            Column {
                                anchors.centerIn: parent
                                width: parent.width - 8
                                spacing: 4
                                ZuviIcon {
                                    anchors.horizontalCenter: parent.horizontalCenter
                                    role: "holiday"
                                    size: grid.b.compact ? 16 : 20
                                    color: page.tokens.warningText
                                }
                                ZuviText {
                                    width: parent.width
                                    text: rectangleDelegate2.modelData.holidayText
                                    textStyle: "labelMedium"
                                    weight: 700
                                    horizontalAlignment: Text.AlignHCenter
                                    color: page.tokens.textPrimary
                                }
                            }
                        }
                    }
                    // Classes and TA courses.
                    Repeater {
                        model: (grid.b.blocks || []).length
                        Item {
                            id: blockItem
                            required property int index
                            // Delegates are kept across weeks and read their entry, so a
                            // week change rebinds them instead of building them again.
                            readonly property var modelData: (grid.b.blocks || [])[index] || grid.emptyEntry
                            objectName: modelData.key
                            x: modelData.x
                            y: modelData.y
                            width: modelData.width
                            height: modelData.height
                            Accessible.role: Accessible.Button
                            Accessible.name: modelData.accessibleLabel
                            Accessible.description: modelData.accessibleValue
                            Accessible.focusable: true
                            Accessible.focused: activeFocus
                            Accessible.onPressAction: blockItem.activate()
                            activeFocusOnTab: true
                            Keys.onPressed: (event) => {
                                if (!event.isAutoRepeat && (event.key === Qt.Key_Space || event.key === Qt.Key_Return
                                                            || event.key === Qt.Key_Enter)) {
                                    event.accepted = true
                                    blockItem.activate()
                                }
                            }
                            ZuviFocusRing {
                                y: blockItem.modelData.boxTop
                                height: blockItem.modelData.boxHeight
                                anchors.fill: undefined
                                width: blockItem.width
                                outset: 0
                                cornerRadius: 0
                                shown: blockItem.activeFocus
                            }
                            function activate() {
                                if (blockItem.modelData.group)
                                    page.openGroupList(blockItem.modelData.index)
                                else
                                    page.openCourseDetail(blockItem.modelData.index)
                            }
                            MouseArea {
                                anchors.fill: parent
                                onClicked: blockItem.activate()
                            }
                            Rectangle {
                                objectName: "schedule-course-box"
                                y: blockItem.modelData.boxTop
                                width: parent.width
                                height: blockItem.modelData.boxHeight
                                color: Qt.rgba(blockItem.modelData.color.r, blockItem.modelData.color.g,
                                               blockItem.modelData.color.b, 0.14)
                                border.width: 1
                                border.color: Qt.rgba(blockItem.modelData.color.r, blockItem.modelData.color.g,
                                                      blockItem.modelData.color.b, 0.48)
                                clip: true
                                Rectangle { width: 3; height: parent.height; color: blockItem.modelData.color }
                                Column {
                                    x: 3 + blockItem.modelData.inset
                                    y: blockItem.modelData.topInset
                                    width: parent.width - 3 - 2 * blockItem.modelData.inset
                                    spacing: blockItem.modelData.gap
                                    Text {
                                        objectName: "schedule-course-title"
                                        width: parent.width
                                        text: blockItem.modelData.title
                                        font.family: ZuviFonts.textFamily
                                        font.pixelSize: blockItem.modelData.titlePixelSize
                                        font.weight: 800
                                        lineHeightMode: Text.FixedHeight
                                        lineHeight: blockItem.modelData.titleLineHeight
                                        wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                                        maximumLineCount: blockItem.modelData.titleLines
                                        elide: Text.ElideRight
                                        textFormat: Text.PlainText
                                        color: page.tokens.textPrimary
                                    }
                                    Text {
                                        objectName: "schedule-course-detail"
                                        visible: blockItem.modelData.detail !== ""
                                        width: parent.width
                                        text: blockItem.modelData.detail
                                        font.family: ZuviFonts.textFamily
                                        font.pixelSize: blockItem.modelData.detailPixelSize
                                        font.weight: 700
                                        lineHeightMode: Text.FixedHeight
                                        lineHeight: blockItem.modelData.detailLineHeight
                                        wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                                        maximumLineCount: Math.max(1, blockItem.modelData.detailLines)
                                        elide: Text.ElideRight
                                        textFormat: Text.PlainText
                                        color: blockItem.modelData.color
                                    }
                                }
                            }
                        }
                    }
                    // Deadlines.
                    Repeater {
                        model: (grid.b.deadlineMarkers || []).length
                        Item {
                            id: marker
                            required property int index
                            // Delegates are kept across weeks and read their entry, so a
                            // week change rebinds them instead of building them again.
                            readonly property var modelData: (grid.b.deadlineMarkers || [])[index] || grid.emptyEntry
                            objectName: "schedule-deadline-marker-" + modelData.id
                            x: modelData.x
                            y: modelData.y
                            width: 48
                            height: 48
                            Accessible.role: Accessible.Button
                            Accessible.name: modelData.accessibleLabel
                            Accessible.description: modelData.accessibleValue
                            Rectangle {
                                anchors.centerIn: parent
                                width: marker.modelData.size
                                height: width
                                radius: width / 2
                                color: marker.modelData.color
                                ZuviIcon {
                                    anchors.centerIn: parent
                                    role: "deadline"
                                    size: grid.b.compact ? 10 : 12
                                    color: "white"
                                }
                            }
                            MouseArea {
                                id: markerArea
                                anchors.fill: parent
                                hoverEnabled: true
                                onClicked: page.openDeadlineDetail(marker.modelData.index)
                            }
                            ZuviToolTip {
                                visible: markerArea.containsMouse
                                text: marker.modelData.tooltip
                            }
                        }
                    }
                    // Now.
                    Item {
                        id: pin
                        objectName: "schedule-current-time-pin"
                        readonly property var marker: grid.b.currentTime
                        visible: marker !== undefined
                        x: marker ? marker.x : 0
                        y: marker ? marker.y : 0
                        width: 48
                        height: 48
                        Accessible.name: marker ? marker.label : ""
                        Rectangle {
                            objectName: "schedule-current-time-dot"
                            anchors.centerIn: parent
                            width: pin.marker ? pin.marker.size : 0
                            height: width
                            radius: width / 2
                            color: page.tokens.brand
                            ZuviIcon {
                                anchors.centerIn: parent
                                role: "now"
                                size: grid.b.compact ? 10 : 12
                                color: "white"
                            }
                        }
                        MouseArea {
                            id: pinArea
                            anchors.fill: parent
                            hoverEnabled: true
                        }
                        ZuviToolTip {
                            visible: pinArea.containsMouse
                            text: pin.marker ? pin.marker.label : ""
                        }
                    }
                }
            }
        }
    }

    // ---- The agenda -----------------------------------------------------------------

    Component {
        id: agendaComponent
        ColumnLayout {
            id: agenda
            objectName: "schedule-agenda"
            spacing: ZuviTheme.tokens.spaceXl
            Accessible.name: "课表竖表视图"

            function todaySection() {
                for (let i = 0; i < agendaDays.count; ++i) {
                    const item = agendaDays.itemAt(i)
                    if (item && item.modelData.isToday)
                        return item
                }
                return null
            }

            DragHandler {
                id: swipe
                property real lastVelocity: 0
                target: null
                xAxis.enabled: true
                yAxis.enabled: false
                onCentroidChanged: lastVelocity = centroid.velocity.x
                onActiveChanged: if (!active) schedule.handleWeekSwipe(lastVelocity)
            }

            Item { Layout.preferredHeight: 0 }
            Repeater {
                id: agendaDays
                model: page.board.agenda || []
                ColumnLayout {
                    id: day
                    required property var modelData
                    objectName: "schedule-list-day-" + modelData.date
                    Layout.fillWidth: true
                    Layout.leftMargin: ZuviTheme.tokens.spaceLg
                    Layout.rightMargin: ZuviTheme.tokens.spaceLg
                    spacing: ZuviTheme.tokens.spaceMd

                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 8
                        ZuviIcon {
                            objectName: day.modelData.isToday ? "schedule-list-today-icon" : ""
                            role: day.modelData.isToday ? "today" : "day"
                            size: 20
                            color: day.modelData.isToday ? day.modelData.accent : ZuviTheme.tokens.textMuted
                        }
                        ZuviText {
                            objectName: day.modelData.isToday ? "schedule-list-today-title" : "schedule-list-title-" + day.modelData.date
                            Layout.fillWidth: true
                            text: day.modelData.title
                            textStyle: "titleMedium"
                            weight: 700
                            color: day.modelData.accent
                        }
                        ZuviStatusBadge {
                            objectName: "schedule-list-today-badge"
                            visible: day.modelData.isToday
                            label: "今日"
                            kind: "info"
                        }
                    }
                    ZuviNotice {
                        visible: day.modelData.holiday !== ""
                        Layout.fillWidth: true
                        kind: "warning"
                        iconRole: "holiday"
                        message: day.modelData.holiday
                    }
                    ExamSection {
                        visible: day.modelData.exams.length > 0
                        exams: day.modelData.exams
                        showDate: false
                    }
                    Repeater {
                        model: day.modelData.cards
                        CourseCard {
                            required property var modelData
                            card: modelData
                            keyPrefix: "schedule-list-" + day.modelData.date
                            showChevron: true
                            tapAction: () => page.openCourseDetail(modelData.index)
                        }
                    }
                    Repeater {
                        model: day.modelData.deadlines
                        DeadlineCard {
                            required property var modelData
                            objectName: "schedule-list-" + day.modelData.date + "-deadline-" + modelData.id
                            deadline: modelData
                            showChevron: true
                            tapAction: () => page.openDeadlineDetail(modelData.index)
                        }
                    }
                    ZuviText {
                        objectName: "schedule-list-empty-" + day.modelData.date
                        visible: day.modelData.empty
                        text: "无安排"
                        textStyle: "bodyMedium"
                        color: ZuviTheme.tokens.textSecondary
                    }
                }
            }
            UnscheduledSection {
                visible: cards.length > 0
                cards: page.board.unscheduled || []
                keyPrefix: "schedule-list-unscheduled"
                Layout.leftMargin: ZuviTheme.tokens.spaceLg
                Layout.rightMargin: ZuviTheme.tokens.spaceLg
            }
            Item {
                objectName: "schedule-list-trailing-space"
                Layout.preferredHeight: Math.max(0, (page.board.trailingSpace || 24) - ZuviTheme.tokens.spaceXl)
            }
        }
    }

    // ---- Sheets -----------------------------------------------------------------------

    Component {
        id: courseDetailComponent
        Item {
            id: sheet
            property string presentation: "dialog"
            readonly property var detail: page.shownDetail
            objectName: "schedule-course-detail-sheet"
            implicitWidth: 760
            implicitHeight: Math.min(680, sheetColumn.implicitHeight + 2 * ZuviTheme.tokens.spaceLg)
            Flickable {
                anchors.fill: parent
                anchors.margins: ZuviTheme.tokens.spaceLg
                contentHeight: sheetColumn.implicitHeight
                clip: true
                ColumnLayout {
                    id: sheetColumn
                    width: parent.width
                    spacing: ZuviTheme.tokens.spaceMd
                    RowLayout {
                        visible: sheet.presentation === "dialog"
                        Layout.fillWidth: true
                        ZuviText {
                            objectName: "schedule-course-detail-title"
                            Layout.fillWidth: true
                            text: "课程详情"
                            textStyle: "titleLarge"
                            weight: 700
                        }
                        ZuviIconButton {
                            objectName: "schedule-course-detail-close"
                            iconRole: "close"
                            tooltip: "关闭"
                            onClicked: ZuviAdaptiveModal.close(sheet)
                        }
                    }
                    CourseCard {
                        card: sheet.detail.card || ({})
                        keyPrefix: "schedule-detail"
                    }
                    Repeater {
                        model: sheet.detail.rows || []
                        InfoRow {
                            required property var modelData
                            objectName: "schedule-detail-row-" + modelData.label
                            label: modelData.label
                            value: modelData.value
                        }
                    }
                }
            }
        }
    }

    Component {
        id: groupListComponent
        Item {
            id: groupSheet
            property string presentation: "dialog"
            readonly property var group: page.shownGroup
            objectName: "schedule-course-group-sheet"
            implicitWidth: 560
            implicitHeight: Math.min(680, groupColumn.implicitHeight + 2 * ZuviTheme.tokens.spaceLg)
            Flickable {
                anchors.fill: parent
                anchors.margins: ZuviTheme.tokens.spaceLg
                contentHeight: groupColumn.implicitHeight
                clip: true
                ColumnLayout {
                    id: groupColumn
                    width: parent.width
                    spacing: ZuviTheme.tokens.spaceMd
                    RowLayout {
                        Layout.fillWidth: true
                        ZuviText {
                            objectName: "schedule-course-group-title"
                            Layout.fillWidth: true
                            text: groupSheet.group.title || ""
                            textStyle: "titleLarge"
                            weight: 700
                        }
                        ZuviIconButton {
                            visible: groupSheet.presentation === "dialog"
                            objectName: "schedule-course-group-close"
                            iconRole: "close"
                            tooltip: "关闭"
                            onClicked: ZuviAdaptiveModal.close(groupSheet)
                        }
                    }
                    Repeater {
                        model: groupSheet.group.cards || []
                        CourseCard {
                            required property var modelData
                            card: modelData
                            keyPrefix: "schedule-group"
                            showChevron: true
                            tapAction: () => {
                                const index = modelData.index
                                ZuviAdaptiveModal.close(groupSheet)
                                page.openCourseDetail(index)
                            }
                        }
                    }
                }
            }
        }
    }

    Component {
        id: deadlineDetailComponent
        Item {
            id: deadlineSheet
            property string presentation: "dialog"
            readonly property var deadline: page.shownDeadline
            objectName: "schedule-deadline-detail-sheet"
            implicitWidth: 640
            implicitHeight: Math.min(620, deadlineColumn.implicitHeight + 2 * ZuviTheme.tokens.spaceLg)
            Flickable {
                anchors.fill: parent
                anchors.margins: ZuviTheme.tokens.spaceLg
                contentHeight: deadlineColumn.implicitHeight
                clip: true
                ColumnLayout {
                    id: deadlineColumn
                    width: parent.width
                    spacing: ZuviTheme.tokens.spaceMd
                    RowLayout {
                        visible: deadlineSheet.presentation === "dialog"
                        Layout.fillWidth: true
                        ZuviText {
                            Layout.fillWidth: true
                            text: "DDL详情"
                            textStyle: "titleLarge"
                            weight: 700
                        }
                        ZuviIconButton {
                            objectName: "schedule-deadline-detail-close"
                            iconRole: "close"
                            tooltip: "关闭"
                            onClicked: ZuviAdaptiveModal.close(deadlineSheet)
                        }
                    }
                    DeadlineCard {
                        objectName: "schedule-detail-deadline-card"
                        deadline: deadlineSheet.deadline
                    }
                    InfoRow {
                        objectName: "schedule-deadline-row-截止时间"
                        label: "截止时间"
                        value: deadlineSheet.deadline.dueLabel || ""
                    }
                    InfoRow {
                        objectName: "schedule-deadline-row-状态"
                        label: "状态"
                        value: deadlineSheet.deadline.status || ""
                    }
                    InfoRow {
                        objectName: "schedule-deadline-row-说明"
                        visible: (deadlineSheet.deadline.description || "") !== ""
                        label: "说明"
                        value: deadlineSheet.deadline.description || ""
                    }
                }
            }
        }
    }

    Component {
        id: teacherChooserComponent
        ZuviModalFrame {
            id: chooser
            objectName: "schedule-teacher-chooser"
            title: "选择教师"
            iconRole: "teacher"
            bodyInset: 0
            implicitWidth: 460
            body: Column {
                width: 460
                Repeater {
                    model: page.shownTeachers
                    Rectangle {
                        id: rectangleDelegate3
                        required property string modelData
                        objectName: "schedule-teacher-choice-" + modelData
                        width: 460
                        height: 52
                        color: choiceArea.containsMouse ? Qt.rgba(0, 0, 0, 0.04) : "transparent"
                        Accessible.role: Accessible.Button
                        Accessible.name: modelData
                        RowLayout {
                            anchors.fill: parent
                            anchors.leftMargin: 16
                            anchors.rightMargin: 16
                            ZuviText { Layout.fillWidth: true; text: rectangleDelegate3.modelData; textStyle: "bodyLarge" }
                            ZuviIcon { role: "next"; size: 20; color: ZuviTheme.tokens.textMuted }
                        }
                        MouseArea {
                            id: choiceArea
                            anchors.fill: parent
                            hoverEnabled: true
                            onClicked: ZuviAdaptiveModal.close(chooser, rectangleDelegate3.modelData)
                        }
                    }
                }
            }
        }
    }

    Component {
        id: weekPickerComponent
        ZuviDatePicker {
            objectName: "schedule-week-picker-dialog"
            helpText: "选择所在周"
            initialDate: schedule.weekPickerInitialDate()
        }
    }
}
