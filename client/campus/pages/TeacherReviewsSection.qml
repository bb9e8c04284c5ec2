import QtQuick
import QtQuick.Controls as C
import QtQuick.Layouts
import Velmira.Theme
import Velmira.AppServices
import Velmira.Pickers
import Velmira.Campus

// "同学评价" at the foot of a teacher's profile.
ColumnLayout {
    id: section

    property var teacherModel: null
    // Kept for the page's loader; the state reads everything from the model.
    property string reviewKey
    property string userName
    property var session: null
    readonly property alias sectionState: reviews
    readonly property var tokens: ZuviTheme.tokens

    objectName: "teacher-reviews-section"
    spacing: tokens.spaceMd

    TeacherReviewsSectionState {
        id: reviews
        teacherModel: section.teacherModel
        pageItem: section
        editorComponent: editorComponent
    }
    Component {
        id: editorComponent
        TeacherReviewEditor { editor: reviews.editor }
    }

    ZuviSectionHeader {
        Layout.fillWidth: true
        title: "同学评价"
        action: AppActionButton {
            objectName: "teacher-review-edit-action"
            visible: reviews.showHeaderButton
            enabled: reviews.editingAllowed
            iconRole: "rate_review"
            text: "评价"
            onClicked: reviews.openEditor()
        }
    }
    C.ProgressBar {
        objectName: "teacher-review-loading"
        Layout.fillWidth: true
        Layout.preferredHeight: 2
        visible: reviews.loading
        indeterminate: true
    }
    ZuviNotice {
        objectName: "teacher-review-error"
        Layout.fillWidth: true
        visible: reviews.failed
        kind: "danger"
        message: "教师评价加载失败"
        action: ZuviIconButton {
            objectName: "teacher-review-retry"
            iconRole: "refresh"
            tooltip: "重试"
            onClicked: reviews.reload()
        }
    }

    ColumnLayout {
        Layout.fillWidth: true
        spacing: section.tokens.spaceMd
        visible: !reviews.loading && !reviews.failed

        ZuviSurfaceCard {
            objectName: "teacher-review-summary"
            Layout.fillWidth: true
            visible: reviews.showSummary
            ColumnLayout {
                spacing: section.tokens.spaceMd
                GridLayout {
                    id: top
                    Layout.fillWidth: true
                    columns: width >= 600 ? 2 : 1
                    columnSpacing: section.tokens.spaceLg
                    ColumnLayout {
                        Layout.preferredWidth: top.columns === 2 ? 210 : -1
                        Layout.alignment: Qt.AlignTop
                        Accessible.role: Accessible.StaticText
                        Accessible.name: reviews.summary.label || ""
                        ZuviText { text: "综合评分"; color: section.tokens.textSecondary }
                        RowLayout {
                            ZuviText { objectName: "teacher-review-average"; text: reviews.summary.average || "0.0"; textStyle: "headlineSmall"; weight: 800 }
                            ZuviText { text: "/ 5"; color: section.tokens.textSecondary }
                        }
                        ReviewStars { filled: reviews.summary.stars || 0; value: Number(reviews.summary.average || 0) }
                        RowLayout {
                            spacing: section.tokens.spaceMd
                            ZuviText { text: "评价 " + (reviews.summary.count || 0); textStyle: "bodySmall" }
                            ZuviText { text: "课表匹配 " + (reviews.summary.linkedCount || 0); textStyle: "bodySmall" }
                        }
                    }
                    ColumnLayout {
                        objectName: "teacher-review-rating-distribution"
                        Layout.fillWidth: true
                        visible: reviews.distribution.length > 0
                        spacing: 4
                        Repeater {
                            model: reviews.distribution
                            RowLayout {
                                id: rowLayoutDelegate
                                required property var modelData
                                Layout.fillWidth: true
                                ZuviText { text: rowLayoutDelegate.modelData.star; Layout.preferredWidth: 12 }
                                ZuviIcon { role: "star"; size: 12; color: section.tokens.warningText }
                                Rectangle {
                                    Layout.fillWidth: true
                                    Layout.preferredHeight: 6
                                    radius: 3
                                    color: section.tokens.surfaceMuted
                                    Rectangle {
                                        width: parent.width * rowLayoutDelegate.modelData.fraction
                                        height: parent.height
                                        radius: 3
                                        color: section.tokens.warning
                                    }
                                }
                                ZuviText { text: rowLayoutDelegate.modelData.count; Layout.preferredWidth: 36; horizontalAlignment: Text.AlignRight }
                            }
                        }
                    }
                }
                ZuviDivider { Layout.fillWidth: true }
                RowLayout {
                    Layout.fillWidth: true
                    Repeater {
                        model: [["教学认真度", "engagement"], ["给分宽松度", "generosity"], ["点名频率", "attendance"]]
                        ColumnLayout {
                            id: columnLayoutDelegate
                            required property var modelData
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1
                            ZuviText { Layout.alignment: Qt.AlignHCenter; text: reviews.summary[modelData[1]] || "—"; textStyle: "titleMedium"; weight: 700 }
                            ZuviText { Layout.alignment: Qt.AlignHCenter; text: columnLayoutDelegate.modelData[0]; textStyle: "bodySmall"; color: section.tokens.textSecondary; elide: Text.ElideRight; maximumLineCount: 1 }
                        }
                    }
                }
            }
        }

        ZuviSegmentedChoice {
            objectName: "teacher-review-scope"
            Layout.preferredWidth: 320
            visible: reviews.showScopePicker
            options: [{ text: "全部" }, { text: "课表匹配", icon: "course_linked" }]
            currentIndex: reviews.courseLinkedOnly ? 1 : 0
            onActivated: function(index) { if ((index === 1) !== reviews.courseLinkedOnly) reviews.toggleScope() }
        }

        ZuviNotice {
            objectName: "teacher-review-suspended"
            Layout.fillWidth: true
            visible: reviews.suspensionText !== ""
            kind: "warning"
            message: reviews.suspensionText
        }

        ZuviSurfaceCard {
            objectName: "teacher-review-feed"
            Layout.fillWidth: true
            visible: reviews.feed.length > 0 || reviews.own.id !== undefined
            padding: 0
            ColumnLayout {
                spacing: 0
                TeacherReviewRow {
                    Layout.fillWidth: true
                    visible: reviews.own.id !== undefined
                    entry: reviews.own
                    editingAllowed: reviews.editingAllowed
                    onEditRequested: reviews.openEditor()
                }
                Repeater {
                    model: reviews.feed
                    TeacherReviewRow {
                        required property var modelData
                        Layout.fillWidth: true
                        entry: modelData
                    }
                }
            }
        }

        ZuviSurfaceCard {
            objectName: "teacher-review-empty"
            Layout.fillWidth: true
            visible: reviews.feed.length === 0 && reviews.own.id === undefined
            GridLayout {
                columns: width >= 520 ? 3 : 1
                ZuviIcon { role: "rate_review"; size: 28; color: section.tokens.brandText }
                ZuviText { Layout.fillWidth: true; text: reviews.emptyText; textStyle: "titleSmall" }
                AppActionButton {
                    objectName: "teacher-review-empty-action"
                    visible: reviews.emptyAction !== ""
                    filled: true
                    text: reviews.emptyAction
                    onClicked: reviews.runEmptyAction()
                }
            }
        }

        AppActionButton {
            objectName: "teacher-review-load-more"
            Layout.fillWidth: true
            Layout.preferredHeight: 48
            visible: reviews.canLoadMore
            enabled: !reviews.loadingMore
            iconRole: reviews.loadingMore ? "" : "expand_more"
            text: "加载更多"
            onClicked: reviews.loadMore()
        }
    }
}
