import QtQuick
import QtQuick.Layouts
import Velmira.Theme
import Velmira.Motion
import Velmira.Quorel

// "我的课程": the course list, or the active course with its sections and
// modules. Pulling down refreshes whichever is shown.
Item {
    id: section

    property var pageState

    Flickable {
        id: flick
        objectName: "quorel-my-courses-content"
        anchors.fill: parent
        // The end scrolls clear of the floating assistant button.
        contentHeight: column.implicitHeight + 16 + Math.max(16, ZuviAdaptive.floatingButtonRoom)
        clip: true

        ColumnLayout {
            id: column
            x: 16
            y: 16
            width: flick.width - 32
            spacing: 10

            QuorelHeroCard {
                objectName: "quorelMyCoursesHero"
                Layout.fillWidth: true
                iconRole: "quorel_my_courses"
                title: section.pageState.hasActiveCourse ? section.pageState.activeCourseTitle : "我的课程"
                subtitle: section.pageState.hasActiveCourse ? section.pageState.activeCourseSubtitle
                                                            : section.pageState.coursesSubtitle
            }

            // The course list.
            QuorelProgressLine {
                objectName: "quorelCoursesProgress"
                visible: !section.pageState.hasActiveCourse && section.pageState.loadingCourses
                Layout.fillWidth: true
            }
            ZuviNotice {
                objectName: "quorelCoursesError"
                visible: !section.pageState.hasActiveCourse && section.pageState.errorMessage !== ""
                Layout.fillWidth: true
                kind: "danger"
                message: section.pageState.errorMessage
            }
            ZuviEmptyState {
                objectName: "quorelCoursesEmpty"
                visible: !section.pageState.hasActiveCourse && section.pageState.courses.length === 0
                Layout.fillWidth: true
                title: "暂无课程数据"
                subtitle: "下拉刷新或稍后重试"
            }
            Repeater {
                model: section.pageState.hasActiveCourse ? [] : section.pageState.courses
                delegate: ZuviSurfaceCard {
                    id: zuviSurfaceCardDelegate
                    required property var modelData
                    objectName: "quorelCourseCard" + modelData.id
                    Layout.fillWidth: true
                    padding: ZuviTheme.tokens.spaceMd
                    tapAction: () => section.pageState.openCourseInline(modelData.id)
                    RowLayout {
                        spacing: ZuviTheme.tokens.spaceMd
                        Rectangle {
                            Layout.alignment: Qt.AlignTop
                            implicitWidth: 48
                            implicitHeight: 48
                            radius: ZuviTheme.tokens.radiusMd
                            color: ZuviTheme.tokens.surfaceMuted
                            ZuviIcon { anchors.centerIn: parent; role: "quorel_course"; color: ZuviTheme.tokens.brandText }
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            ZuviText {
                                Layout.fillWidth: true
                                text: zuviSurfaceCardDelegate.modelData.fullName
                                textStyle: "titleSmall"
                                maximumLineCount: 2
                            }
                            ZuviText {
                                Layout.fillWidth: true
                                text: zuviSurfaceCardDelegate.modelData.shortNameText
                                textStyle: "bodySmall"
                                color: ZuviTheme.tokens.textSecondary
                                maximumLineCount: 1
                                wrapMode: Text.NoWrap
                            }
                            ZuviText {
                                Layout.fillWidth: true
                                visible: zuviSurfaceCardDelegate.modelData.categoryText !== ""
                                text: zuviSurfaceCardDelegate.modelData.categoryText
                                textStyle: "bodySmall"
                                color: ZuviTheme.tokens.textSecondary
                                maximumLineCount: 1
                                wrapMode: Text.NoWrap
                            }
                            Rectangle {
                                objectName: "quorelCourseProgressBar"
                                visible: zuviSurfaceCardDelegate.modelData.hasProgress
                                Layout.fillWidth: true
                                Layout.topMargin: 4
                                implicitHeight: 6
                                radius: 3
                                color: ZuviTheme.tokens.surfaceMuted
                                Rectangle {
                                    objectName: "quorelCourseProgressFill"
                                    width: parent.width * (zuviSurfaceCardDelegate.modelData.hasProgress ? zuviSurfaceCardDelegate.modelData.progressFraction : 0)
                                    height: parent.height
                                    radius: 3
                                    color: ZuviTheme.tokens.brand
                                }
                            }
                            ZuviText {
                                objectName: "quorelCourseProgressText"
                                visible: zuviSurfaceCardDelegate.modelData.hasProgress
                                text: zuviSurfaceCardDelegate.modelData.hasProgress ? zuviSurfaceCardDelegate.modelData.progressText : ""
                                textStyle: "bodySmall"
                                color: ZuviTheme.tokens.textSecondary
                            }
                        }
                        ZuviIcon { role: "next"; color: ZuviTheme.tokens.textMuted }
                    }
                }
            }

            // The active course.
            QuorelProgressLine {
                objectName: "quorelActiveCourseProgress"
                visible: section.pageState.hasActiveCourse && section.pageState.activeCourseLoading
                Layout.fillWidth: true
            }
            ZuviNotice {
                objectName: "quorelActiveCourseError"
                visible: section.pageState.hasActiveCourse && section.pageState.activeCourseError !== ""
                Layout.fillWidth: true
                kind: "danger"
                message: section.pageState.activeCourseError
            }
            ZuviEmptyState {
                objectName: "quorelActiveCourseEmpty"
                visible: section.pageState.hasActiveCourse && !section.pageState.activeCourseLoading
                         && section.pageState.activeCourseError === ""
                         && section.pageState.activeCourseSections.length === 0
                Layout.fillWidth: true
                title: "该课程暂无内容"
                subtitle: "下拉刷新或稍后重试"
            }
            Repeater {
                model: section.pageState.hasActiveCourse ? section.pageState.activeCourseSections : []
                delegate: ZuviCollapsibleCard {
                    id: sectionCard
                    required property var modelData
                    required property int index
                    objectName: "quorelSectionCard" + index
                    Layout.fillWidth: true
                    title: modelData.title
                    subtitle: modelData.subtitle
                    expanded: modelData.initiallyOpen
                    ZuviText {
                        visible: sectionCard.modelData.modules.length === 0
                        Layout.fillWidth: true
                        Layout.margins: ZuviTheme.tokens.spaceLg
                        text: "该章节暂无活动"
                        textStyle: "bodyMedium"
                        color: ZuviTheme.tokens.textSecondary
                    }
                    Repeater {
                        model: sectionCard.modelData.modules
                        delegate: Rectangle {
                            id: tile
                            required property var modelData
                            required property int index
                            objectName: "quorelModuleTile" + sectionCard.index + "_" + index
                            // One node per activity: its name, then its kind and due badge.
                            Accessible.role: Accessible.Button
                            Accessible.name: tile.modelData.name
                            Accessible.description: tile.modelData.dueBadge !== ""
                                                    ? tile.modelData.label + "，" + tile.modelData.dueBadge : tile.modelData.label
                            Accessible.focusable: true
                            Accessible.onPressAction: section.pageState.openCourseModule(sectionCard.index, tile.index)
                            Layout.fillWidth: true
                            Layout.leftMargin: ZuviTheme.tokens.spaceMd
                            Layout.rightMargin: ZuviTheme.tokens.spaceMd
                            Layout.bottomMargin: ZuviTheme.tokens.spaceSm
                            implicitHeight: tileRow.implicitHeight + 2 * ZuviTheme.tokens.spaceSm
                            radius: ZuviTheme.tokens.radiusSm
                            color: ZuviTheme.tokens.surfaceMuted
                            RowLayout {
                                id: tileRow
                                anchors.left: parent.left
                                anchors.right: parent.right
                                anchors.verticalCenter: parent.verticalCenter
                                anchors.margins: ZuviTheme.tokens.spaceSm
                                spacing: ZuviTheme.tokens.spaceMd
                                Rectangle {
                                    implicitWidth: 48
                                    implicitHeight: 48
                                    radius: ZuviTheme.tokens.radiusSm
                                    color: tile.modelData.iconBackground
                                    ZuviIcon {
                                        anchors.centerIn: parent
                                        role: tile.modelData.iconRole
                                        size: 22
                                        color: tile.modelData.iconColor
                                    }
                                }
                                ColumnLayout {
                                    Layout.fillWidth: true
                                    spacing: 2
                                    ZuviText {
                                        Layout.fillWidth: true
                                        text: tile.modelData.name
                                        textStyle: "bodyMedium"
                                        weight: 700
                                        maximumLineCount: 2
                                    }
                                    ZuviText {
                                        Layout.fillWidth: true
                                        text: tile.modelData.label
                                        textStyle: "bodySmall"
                                        color: ZuviTheme.tokens.textSecondary
                                        maximumLineCount: 1
                                        wrapMode: Text.NoWrap
                                    }
                                    ZuviStatusBadge {
                                        objectName: "quorelModuleDueBadge"
                                        visible: tile.modelData.dueBadge !== ""
                                        kind: "warning"
                                        label: tile.modelData.dueBadge
                                    }
                                }
                                ZuviIcon { role: "next"; color: ZuviTheme.tokens.textMuted }
                            }
                            MouseArea {
                                anchors.fill: parent
                                cursorShape: Qt.PointingHandCursor
                                onClicked: section.pageState.openCourseModule(sectionCard.index, tile.index)
                            }
                        }
                    }
                }
            }
        }
    }

    ZuviPullToRefresh {
        objectName: "quorelMyCoursesPull"
        anchors.fill: parent
        target: flick
        refresh: () => section.pageState.reloadActiveCourse()
    }
}
