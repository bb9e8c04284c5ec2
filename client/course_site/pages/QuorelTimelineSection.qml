import QtQuick
import QtQuick.Layouts
import Velmira.Theme
import Velmira.Motion
import Velmira.Quorel

// The deadline timeline: the top bar with the filter and sort selectors, the
// controller's error and loading state, and the grouped cards. Cards are
// list delegates, made only while in view.
Item {
    id: section

    property var pageState
    property bool wide: false
    property real pageWidth: width
    property int windowClass: ZuviAdaptive.Expanded
    signal navigationRequested()

    readonly property bool compact: windowClass === ZuviAdaptive.Compact
    readonly property real sideMargin: 16

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Wide: a bar across the top edge; otherwise a card with margins.
        Rectangle {
            objectName: section.wide ? "quorel-desktop-top-bar" : "quorel-compact-top-bar"
            Layout.fillWidth: true
            Layout.leftMargin: section.wide ? 0 : section.sideMargin
            Layout.rightMargin: section.wide ? 0 : section.sideMargin
            Layout.topMargin: section.wide ? 0 : 12
            implicitHeight: 48 + 2 * ZuviTheme.tokens.spaceSm
            radius: section.wide ? 0 : ZuviTheme.tokens.radiusMd
            color: section.wide
                   ? Qt.rgba(ZuviTheme.tokens.surface.r, ZuviTheme.tokens.surface.g, ZuviTheme.tokens.surface.b, 0.82)
                   : ZuviTheme.tokens.surface
            border.width: section.wide ? 0 : 1
            border.color: ZuviTheme.tokens.border
            Rectangle {
                visible: section.wide
                anchors.bottom: parent.bottom
                width: parent.width
                height: 1
                color: ZuviTheme.tokens.border
            }
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: ZuviTheme.tokens.spaceSm
                anchors.rightMargin: ZuviTheme.tokens.spaceSm
                spacing: ZuviTheme.tokens.spaceSm
                ZuviIconButton {
                    objectName: "quorel-top-bar-navigation-button"
                    visible: !section.wide && !section.compact
                    iconRole: "quorel_navigation"
                    tooltip: "Quorel 导航"
                    onClicked: section.navigationRequested()
                }
                QuorelChoiceChip {
                    objectName: "quorel-timeline-filter-control"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    iconRole: "quorel_filter"
                    label: section.pageState.dateFilterLabel
                    choices: section.pageState.dateFilterLabels
                    current: section.pageState.dateFilter
                    onChosen: (index) => section.pageState.updateDateFilter(index)
                }
                QuorelChoiceChip {
                    objectName: "quorel-timeline-sort-control"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    iconRole: "quorel_sort"
                    label: section.pageState.sortModeLabel
                    choices: section.pageState.sortModeLabels
                    current: section.pageState.sortMode
                    onChosen: (index) => section.pageState.updateSortMode(index)
                }
                ZuviIconButton {
                    objectName: "timeline-desktop-refresh"
                    visible: section.pageWidth >= 1100
                    iconRole: "refresh"
                    tooltip: "刷新"
                    enabled: !section.pageState.busy
                    opacity: enabled ? 1 : 0.4
                    onClicked: section.pageState.refreshTimeline()
                }
                ZuviIconButton {
                    objectName: "quorel-top-bar-navigation-button"
                    visible: !section.wide && section.compact
                    iconRole: "quorel_navigation"
                    tooltip: "Quorel 导航"
                    onClicked: section.navigationRequested()
                }
            }
        }

        ListView {
            id: list
            objectName: "quorelTimelineList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: section.pageState.timeline
            topMargin: 12
            bottomMargin: ZuviAdaptive.floatingButtonRoom
            cacheBuffer: 0
            header: ColumnLayout {
                width: list.width
                spacing: 0
                ZuviNotice {
                    objectName: "quorelTimelineError"
                    visible: section.pageState.errorMessage !== ""
                    Layout.fillWidth: true
                    Layout.leftMargin: section.sideMargin
                    Layout.rightMargin: section.sideMargin
                    kind: "danger"
                    message: section.pageState.errorMessage
                }
                QuorelProgressLine {
                    objectName: "quorelTimelineProgress"
                    visible: section.pageState.loadingTimeline
                    Layout.fillWidth: true
                    Layout.leftMargin: section.sideMargin
                    Layout.rightMargin: section.sideMargin
                    Layout.topMargin: 10
                }
                ZuviEmptyState {
                    objectName: "quorelTimelineEmpty"
                    visible: list.count === 0
                    Layout.fillWidth: true
                    Layout.margins: section.sideMargin
                    title: "暂无进行中的课程"
                    subtitle: "当前筛选条件下没有数据"
                }
            }
            delegate: Item {
                id: row
                required property int index
                required property bool isHeader
                required property string header
                required property var model
                width: list.width
                implicitHeight: isHeader ? headerItem.implicitHeight + 16 : card.implicitHeight + 10
                height: implicitHeight
                ZuviSectionHeader {
                    id: headerItem
                    objectName: "quorelTimelineHeader"
                    visible: row.isHeader
                    x: section.sideMargin
                    y: 12
                    width: row.width - 2 * section.sideMargin
                    title: row.header
                }
                Loader {
                    id: card
                    active: !row.isHeader
                    x: section.sideMargin
                    width: row.width - 2 * section.sideMargin
                    sourceComponent: QuorelTimelineCard {
                        entry: row.model
                        onTapped: section.pageState.openTimelineEntry(row.index)
                    }
                }
            }
        }
    }

    ZuviPullToRefresh {
        objectName: "quorelTimelinePull"
        anchors.fill: parent
        anchors.topMargin: list.y
        target: list
        refresh: () => section.pageState.refreshTimeline()
    }
}
