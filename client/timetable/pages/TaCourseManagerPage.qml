import QtQuick
import QtQuick.Controls as C
import QtQuick.Layouts
import Velmira.Theme
import Velmira.Pickers
import Velmira.ShellCore
import Velmira.AssistantScopes
import Velmira.TaCourses

// The TA course manager: the user's TA classes as cards, with add, edit,
// delete, export and import. Opened from the schedule header, or by the
// assistant with an intent that the page checks against live data first.
FocusScope {
    id: page

    property var controller: null
    // A TaCourseManagerIntent from the assistant's hand-off, or null.
    property var intent: null
    readonly property var tokens: ZuviTheme.tokens
    readonly property alias pageState: manager

    objectName: "taCourseManagerPage"

    TaCourseManagerPageState {
        id: manager
        controller: page.controller
        intent: page.intent
        pageItem: page
        contextCoordinator: AssistantContextScope.coordinator
        editorComponent: editorComponent
        dialogComponent: dialogComponent
    }

    Component {
        id: editorComponent
        TaCourseEditorSheet { editor: manager.currentEditor }
    }
    Component {
        id: dialogComponent
        TaCourseDialog { model: manager.dialog }
    }

    component MetadataRow: RowLayout {
        property string iconRole
        property string text
        property bool emphasis: false
        spacing: 6
        ZuviIcon {
            role: parent.iconRole
            size: 17
            color: parent.emphasis ? ZuviTheme.tokens.brandText : ZuviTheme.tokens.textSecondary
            Layout.alignment: Qt.AlignTop
        }
        ZuviText {
            Layout.fillWidth: true
            text: parent.text
            textStyle: "bodyMedium"
            weight: parent.emphasis ? 700 : 0
            maximumLineCount: 2
        }
    }

    Rectangle {
        anchors.fill: parent
        color: page.tokens.canvas
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // App bar.
        RowLayout {
            Layout.fillWidth: true
            Layout.preferredHeight: 56
            Layout.leftMargin: page.tokens.spaceSm
            Layout.rightMargin: page.tokens.spaceSm
            ZuviIconButton {
                objectName: "ta-course-back"
                visible: ZuviNavigation.of(page) !== null
                iconRole: "previous"
                tooltip: "返回"
                onClicked: ZuviNavigation.pop(page)
            }
            ZuviText {
                objectName: "ta-course-app-bar-title"
                Layout.fillWidth: true
                Layout.leftMargin: page.tokens.spaceSm
                text: "TA 课程"
                textStyle: "titleLarge"
                weight: 700
                wrapMode: Text.NoWrap
            }
            ZuviIconButton {
                id: menuButton
                objectName: "ta-course-menu"
                iconRole: "more"
                tooltip: "更多操作"
                onClicked: pageMenu.open()
                ZuviMenu {
                    id: pageMenu
                    objectName: "ta-course-page-menu"
                    x: menuButton.width - width
                    y: menuButton.height
                    ZuviMenuItem {
                        objectName: "ta-course-menu-import"
                        text: "导入配置"
                        onTriggered: manager.importEntries()
                    }
                    ZuviMenuItem {
                        objectName: "ta-course-menu-export"
                        text: "导出配置"
                        enabled: manager.count > 0
                        onTriggered: manager.exportEntries()
                    }
                }
            }
        }

        ZuviLoadingState {
            objectName: "ta-course-loading"
            visible: manager.isLoading
            Layout.alignment: Qt.AlignCenter
            Layout.topMargin: page.tokens.spaceXxl
            message: "正在加载 TA 课"
        }
        Item {
            visible: manager.isLoading
            Layout.fillHeight: true
        }

        Flickable {
            id: list
            objectName: "ta-course-list"
            visible: !manager.isLoading
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentHeight: content.implicitHeight + page.tokens.spaceLg + ZuviAdaptive.floatingButtonRoom
            clip: true
            boundsBehavior: Flickable.StopAtBounds

            ZuviConstrainedContent {
                width: list.width
                height: content.implicitHeight
                y: page.tokens.spaceLg
                maximumWidth: 1000
                fillHeight: false

                ColumnLayout {
                    id: content
                    spacing: page.tokens.spaceMd

                    // Header.
                    GridLayout {
                        id: header
                        objectName: "ta-course-header"
                        readonly property bool sideBySide: width >= 380 && ZuviTextScale.factor <= 1.25
                        Layout.fillWidth: true
                        Layout.leftMargin: page.tokens.spaceLg
                        Layout.rightMargin: page.tokens.spaceLg
                        columns: sideBySide ? 2 : 1
                        columnSpacing: page.tokens.spaceMd
                        rowSpacing: page.tokens.spaceMd
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 4
                            ZuviText {
                                Layout.fillWidth: true
                                text: "课程安排"
                                textStyle: "titleMedium"
                                weight: 700
                            }
                            ZuviText {
                                objectName: "ta-course-header-subtitle"
                                Layout.fillWidth: true
                                text: manager.headerSubtitle
                                textStyle: "bodyMedium"
                                color: page.tokens.textSecondary
                            }
                        }
                        TaCourseTextButton {
                            objectName: "ta-course-add"
                            Layout.fillWidth: !header.sideBySide
                            filled: true
                            iconRole: "add"
                            text: "新增课程"
                            enabled: !manager.isMutating
                            onClicked: manager.addEntry()
                        }
                    }

                    ZuviEmptyState {
                        objectName: "ta-course-empty"
                        visible: manager.count === 0
                        Layout.fillWidth: true
                        Layout.leftMargin: page.tokens.spaceLg
                        Layout.rightMargin: page.tokens.spaceLg
                        title: "还没有 TA 课程"
                        subtitle: "新增后会和 MIS 课表一起显示；也可以从右上角导入已有配置。"
                    }

                    Repeater {
                        model: manager.cards
                        delegate: ZuviSurfaceCard {
                            id: card
                            required property var modelData
                            objectName: "ta-course-card-" + modelData.id
                            Layout.fillWidth: true
                            Layout.leftMargin: page.tokens.spaceLg
                            Layout.rightMargin: page.tokens.spaceLg
                            leftPadding: page.tokens.spaceLg + 4
                            tapAction: manager.isMutating ? null : function () { manager.editEntry(card.modelData.id) }

                            ColumnLayout {
                                spacing: 6
                                Rectangle {
                                    // The brand strip along the card's left edge.
                                    parent: card
                                    x: 0
                                    y: 0
                                    width: 4
                                    height: card.height
                                    color: page.tokens.brand
                                }
                                RowLayout {
                                    Layout.fillWidth: true
                                    ZuviText {
                                        objectName: "ta-course-card-title"
                                        Layout.fillWidth: true
                                        text: card.modelData.displayTitle
                                        textStyle: "titleMedium"
                                        weight: 700
                                        maximumLineCount: 2
                                    }
                                    ZuviIconButton {
                                        id: cardMenuButton
                                        objectName: "ta-course-card-menu-" + card.modelData.id
                                        iconRole: "more"
                                        tooltip: "课程操作"
                                        onClicked: cardMenu.open()
                                        ZuviMenu {
                                            id: cardMenu
                                            y: cardMenuButton.height
                                            ZuviMenuItem {
                                                objectName: "ta-course-card-edit"
                                                text: "编辑"
                                                onTriggered: manager.editEntry(card.modelData.id)
                                            }
                                            ZuviMenuItem {
                                                objectName: "ta-course-card-delete"
                                                text: "删除"
                                                onTriggered: manager.deleteEntry(card.modelData.id)
                                            }
                                        }
                                    }
                                }
                                MetadataRow {
                                    Layout.fillWidth: true
                                    iconRole: "clock"
                                    text: card.modelData.timeLine
                                    emphasis: true
                                }
                                MetadataRow {
                                    Layout.fillWidth: true
                                    visible: card.modelData.location !== ""
                                    iconRole: "place"
                                    text: card.modelData.location
                                }
                                MetadataRow {
                                    Layout.fillWidth: true
                                    iconRole: "repeat"
                                    text: card.modelData.repeatLabel
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
