import QtQuick
import QtQuick.Controls as C
import QtQuick.Layouts
import Velmira.Theme
import Velmira.AppServices
import Velmira.Campus

// One organisation: header with contacts, responsibilities, its teachers
// (unless it is an administrative office) and its departments.
Flickable {
    id: view

    property var pageState: null
    property string organizationId
    readonly property var organization: pageState ? pageState.organization(organizationId) : ({})
    readonly property var tokens: ZuviTheme.tokens

    clip: true
    contentHeight: column.implicitHeight + tokens.spaceLg + ZuviAdaptive.floatingButtonRoom

    component ChipFlow: Flow {
        property var organizationItem: ({})
        spacing: view.tokens.spaceSm
    }

    ColumnLayout {
        id: column
        x: view.tokens.spaceLg
        y: view.tokens.spaceLg
        width: view.width - 2 * view.tokens.spaceLg
        spacing: view.tokens.spaceLg

        ZuviSurfaceCard {
            objectName: "campus-organization-header"
            Layout.fillWidth: true
            ColumnLayout {
                spacing: view.tokens.spaceMd
                RowLayout {
                    Layout.fillWidth: true
                    spacing: view.tokens.spaceMd
                    CampusBadge { size: 52; text: view.organization.badge || "" }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        ZuviText {
                            Layout.fillWidth: true
                            text: view.organization.chineseName || ""
                            textStyle: "titleMedium"
                            weight: 700
                            wrapMode: Text.Wrap
                        }
                        ZuviText {
                            Layout.fillWidth: true
                            visible: text !== ""
                            text: view.organization.englishName || ""
                            textStyle: "bodySmall"
                            color: view.tokens.textSecondary
                            wrapMode: Text.Wrap
                        }
                    }
                    ZuviIconButton {
                        objectName: "campus-organization-website"
                        iconRole: "open_in_new"
                        tooltip: "打开官网"
                        onClicked: view.pageState.openOfficial(view.organization.chineseName,
                                                               view.organization.website)
                    }
                }
                ZuviDivider {
                    Layout.fillWidth: true
                    visible: contactFlow.visible
                }
                Flow {
                    id: contactFlow
                    Layout.fillWidth: true
                    spacing: view.tokens.spaceSm
                    visible: !!view.organization.office || (view.organization.phones || []).length > 0
                             || (view.organization.emails || []).length > 0
                    CampusContactChip {
                        objectName: "campus-organization-office"
                        visible: !!view.organization.office
                        iconRole: "place"
                        text: view.organization.office || ""
                    }
                    Repeater {
                        model: view.organization.phones || []
                        CampusContactChip {
                            required property string modelData
                            objectName: "campus-organization-phone-" + modelData
                            iconRole: "phone"
                            text: modelData
                            actionable: true
                            onClicked: view.pageState.dial(modelData)
                        }
                    }
                    Repeater {
                        model: view.organization.emails || []
                        CampusContactChip {
                            required property string modelData
                            objectName: "campus-organization-email-" + modelData
                            iconRole: "mail"
                            text: modelData
                            actionable: true
                            onClicked: view.pageState.composeEmail(modelData)
                        }
                    }
                }
            }
        }

        ZuviSectionHeader {
            Layout.fillWidth: true
            visible: (view.organization.responsibilities || []).length > 0
            title: "职责"
        }
        Flow {
            Layout.fillWidth: true
            spacing: view.tokens.spaceSm
            visible: (view.organization.responsibilities || []).length > 0
            Repeater {
                model: view.organization.responsibilities || []
                Rectangle {
                    required property string modelData
                    width: Math.min(column.width, responsibility.implicitWidth + 2 * view.tokens.spaceMd)
                    height: responsibility.implicitHeight + 2 * view.tokens.spaceSm
                    radius: view.tokens.radiusSm
                    color: view.tokens.surface
                    border.color: view.tokens.border
                    ZuviText {
                        id: responsibility
                        anchors.centerIn: parent
                        width: Math.min(implicitWidth, column.width - 2 * view.tokens.spaceMd)
                        text: parent.modelData
                        wrapMode: Text.Wrap
                    }
                }
            }
        }

        Loader {
            Layout.fillWidth: true
            active: !!view.organization.showsTeachers
            visible: active
            sourceComponent: Component {
                ColumnLayout {
                    spacing: view.tokens.spaceMd
                    TeacherDirectorySectionState {
                        id: section
                        pageState: view.pageState
                        organizationId: view.organizationId
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        ZuviText {
                            Layout.fillWidth: true
                            text: "师资队伍"
                            textStyle: "titleMedium"
                            weight: 700
                        }
                        ZuviText {
                            objectName: "campus-teacher-total"
                            visible: section.total > 0
                            text: section.total + " 位"
                            color: view.tokens.textSecondary
                        }
                    }
                    C.ProgressBar {
                        Layout.fillWidth: true
                        visible: section.loading
                        indeterminate: true
                    }
                    ZuviErrorState {
                        objectName: "campus-teacher-error"
                        Layout.fillWidth: true
                        visible: !section.loading && section.errorText !== ""
                        title: "师资目录加载失败"
                        message: section.errorText
                        action: AppActionButton {
                            objectName: "campus-teacher-retry"
                            text: "重试"
                            iconRole: "refresh"
                            onClicked: section.reload()
                        }
                    }
                    ZuviEmptyState {
                        Layout.fillWidth: true
                        visible: !section.loading && section.errorText === "" && section.teachers.length === 0
                        title: "暂无师资数据"
                    }
                    Grid {
                        id: grid
                        Layout.fillWidth: true
                        readonly property real gap: view.tokens.spaceMd
                        visible: !section.loading && section.errorText === ""
                        columns: CampusDirectory.organizationColumns(column.width)
                        columnSpacing: gap
                        rowSpacing: gap
                        Repeater {
                            model: section.teachers
                            CampusTeacherCard {
                                required property var modelData
                                objectName: "campus-teacher-" + modelData.index
                                width: (column.width - (grid.columns - 1) * grid.gap) / grid.columns
                                teacher: modelData
                                onOpened: section.openTeacher(modelData.index)
                            }
                        }
                    }
                    AppActionButton {
                        objectName: "campus-teacher-load-more"
                        Layout.alignment: Qt.AlignHCenter
                        visible: section.canLoadMore
                        enabled: !section.loadingMore
                        text: "加载更多"
                        iconRole: section.loadingMore ? "" : "expand_more"
                        onClicked: section.loadMore()
                    }
                }
            }
        }

        ZuviSectionHeader {
            Layout.fillWidth: true
            visible: (view.organization.contacts || []).length > 0
            title: "部门与联系人"
        }
        Repeater {
            model: view.organization.contacts || []
            ZuviSurfaceCard {
                id: zuviSurfaceCardDelegate
                required property var modelData
                required property int index
                objectName: "campus-contact-" + index
                Layout.fillWidth: true
                ColumnLayout {
                    spacing: view.tokens.spaceSm
                    ZuviText { Layout.fillWidth: true; text: zuviSurfaceCardDelegate.modelData.chineseName; textStyle: "titleSmall"; weight: 700; wrapMode: Text.Wrap }
                    ZuviText {
                        Layout.fillWidth: true
                        visible: text !== ""
                        text: zuviSurfaceCardDelegate.modelData.englishName
                        textStyle: "bodySmall"
                        color: view.tokens.textSecondary
                        wrapMode: Text.Wrap
                    }
                    ZuviText {
                        Layout.fillWidth: true
                        visible: text !== ""
                        text: zuviSurfaceCardDelegate.modelData.responsibilities
                        wrapMode: Text.Wrap
                    }
                    Flow {
                        Layout.fillWidth: true
                        spacing: view.tokens.spaceSm
                        CampusContactChip {
                            objectName: "campus-contact-office-" + zuviSurfaceCardDelegate.index
                            visible: zuviSurfaceCardDelegate.modelData.office !== ""
                            iconRole: "place"
                            text: zuviSurfaceCardDelegate.modelData.office
                        }
                        Repeater {
                            model: zuviSurfaceCardDelegate.modelData.phones
                            CampusContactChip {
                                required property string modelData
                                iconRole: "phone"
                                text: modelData
                                actionable: true
                                onClicked: view.pageState.dial(modelData)
                            }
                        }
                        Repeater {
                            model: zuviSurfaceCardDelegate.modelData.emails
                            CampusContactChip {
                                required property string modelData
                                iconRole: "mail"
                                text: modelData
                                actionable: true
                                onClicked: view.pageState.composeEmail(modelData)
                            }
                        }
                    }
                }
            }
        }
    }
}
