import QtQuick
import QtQuick.Controls as C
import QtQuick.Layouts
import Velmira.Theme
import Velmira.Motion
import Velmira.ShellCore
import Velmira.AppServices
import Velmira.CoursePages

// One course: its sections and modules, and the batch download of its files
// into one ZIP.
Rectangle {
    id: page

    property string title
    // CourseDetailPageInputs from the opener.
    property var pageInputs
    readonly property alias pageState: course
    readonly property var tokens: ZuviTheme.tokens

    objectName: "CourseDetailPage"
    color: tokens.canvas

    CourseDetailPageState {
        id: course
        inputs: page.pageInputs
        pageItem: page
        selectionDialog: selectionDialog
        confirmationDialog: confirmationDialog
    }

    Component {
        id: selectionDialog
        CourseFileSelectionDialog { selection: course.selection }
    }
    Component {
        id: confirmationDialog
        CourseDownloadConfirmationDialog { confirmation: course.confirmation }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 56
            color: page.tokens.surface
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: page.tokens.spaceSm
                anchors.rightMargin: page.tokens.spaceSm
                ZuviIconButton {
                    objectName: "courseBack"
                    iconRole: "back"
                    tooltip: "返回"
                    onClicked: ZuviNavigation.pop(page)
                }
                ZuviText {
                    objectName: "pageTitle"
                    Layout.fillWidth: true
                    text: course.title
                    textStyle: "titleMedium"
                    maximumLineCount: 1
                    wrapMode: Text.NoWrap
                }
                Item {
                    implicitWidth: downloadButton.implicitWidth
                    implicitHeight: downloadButton.implicitHeight
                    ZuviIconButton {
                        id: downloadButton
                        objectName: "courseBatchDownload"
                        iconRole: "download"
                        opacity: course.downloading ? 0 : 1
                        tooltip: course.downloading ? "正在批量下载" : "批量下载课程文件"
                        enabled: !course.loading && !course.downloading
                        onClicked: course.startBatchDownload()
                    }
                    ZuviProgressRing {
                        anchors.centerIn: parent
                        visible: course.downloading
                        width: 18
                        height: 18
                    }
                }
                ZuviIconButton {
                    objectName: "courseRefresh"
                    iconRole: "refresh"
                    tooltip: "刷新"
                    enabled: !course.loading && !course.downloading
                    onClicked: course.load()
                }
            }
        }
        ZuviDivider { Layout.fillWidth: true }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            ZuviProgressRing {
                objectName: "courseLoading"
                anchors.centerIn: parent
                visible: course.loading
                width: 32
                height: 32
            }

            ColumnLayout {
                objectName: "courseError"
                anchors.centerIn: parent
                width: Math.min(parent.width - 32, 420)
                visible: !course.loading && course.errorMessage !== ""
                spacing: page.tokens.spaceMd
                ZuviText {
                    objectName: "courseErrorMessage"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: course.errorMessage
                    color: ZuviTheme.tokens.dangerText
                }
                AppActionButton {
                    objectName: "courseRetry"
                    Layout.alignment: Qt.AlignHCenter
                    text: "重试"
                    onClicked: course.load()
                }
            }

            Flickable {
                id: scroller
                objectName: "courseContent"
                anchors.fill: parent
                visible: !course.loading && course.errorMessage === ""
                contentWidth: width
                contentHeight: Math.max(height + 1, column.implicitHeight + 16 + ZuviAdaptive.floatingButtonRoom)
                clip: true
                boundsBehavior: Flickable.DragAndOvershootBounds
                C.ScrollBar.vertical: C.ScrollBar {}

                ColumnLayout {
                    id: column
                    width: Math.min(scroller.width - 32, 1120)
                    x: (scroller.width - width) / 2
                    y: 16
                    spacing: page.tokens.spaceMd

                    Rectangle {
                        objectName: "courseHero"
                        Layout.fillWidth: true
                        implicitHeight: hero.implicitHeight + 2 * page.tokens.spaceLg
                        radius: page.tokens.radiusMd
                        gradient: Gradient {
                            orientation: Gradient.Horizontal
                            GradientStop { position: 0; color: "#1D4ED8" }
                            GradientStop { position: 1; color: "#3B82F6" }
                        }
                        ColumnLayout {
                            id: hero
                            x: page.tokens.spaceLg
                            y: page.tokens.spaceLg
                            width: parent.width - 2 * page.tokens.spaceLg
                            spacing: page.tokens.spaceSm
                            ZuviText {
                                Layout.fillWidth: true
                                text: course.title
                                textStyle: "titleLarge"
                                weight: 700
                                color: "white"
                            }
                            ZuviText {
                                objectName: "courseHeroLine"
                                Layout.fillWidth: true
                                text: course.heroLine
                                color: "#E0E7FF"
                            }
                        }
                    }

                    Rectangle {
                        objectName: "course-download-progress"
                        Layout.fillWidth: true
                        visible: course.progressText !== ""
                        implicitHeight: progress.implicitHeight + 2 * page.tokens.spaceMd
                        radius: page.tokens.radiusMd
                        color: page.tokens.surface
                        border.color: page.tokens.border
                        ColumnLayout {
                            id: progress
                            x: page.tokens.spaceMd
                            y: page.tokens.spaceMd
                            width: parent.width - 2 * page.tokens.spaceMd
                            spacing: page.tokens.spaceSm
                            C.ProgressBar { Layout.fillWidth: true; indeterminate: true }
                            ZuviText {
                                objectName: "courseProgressText"
                                Layout.fillWidth: true
                                text: course.progressText
                                maximumLineCount: 2
                                elide: Text.ElideRight
                            }
                        }
                    }

                    Rectangle {
                        objectName: "course-archive-card"
                        Layout.fillWidth: true
                        visible: course.archive.fileName !== undefined
                        implicitHeight: archiveRow.implicitHeight + 2 * page.tokens.spaceMd
                        radius: page.tokens.radiusMd
                        color: page.tokens.surface
                        border.color: page.tokens.border
                        RowLayout {
                            id: archiveRow
                            x: page.tokens.spaceMd
                            y: page.tokens.spaceMd
                            width: parent.width - 2 * page.tokens.spaceMd
                            spacing: page.tokens.spaceMd
                            Rectangle {
                                implicitWidth: 40
                                implicitHeight: 40
                                radius: 20
                                color: "#EFF6FF"
                                ZuviIcon { anchors.centerIn: parent; role: "download"; size: 20; color: "#2563EB" }
                            }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 2
                                ZuviText {
                                    objectName: "courseArchiveName"
                                    Layout.fillWidth: true
                                    text: course.archive.fileName || ""
                                    weight: 700
                                    maximumLineCount: 2
                                    elide: Text.ElideRight
                                }
                                ZuviText {
                                    objectName: "courseArchiveMeta"
                                    Layout.fillWidth: true
                                    text: course.archive.meta || ""
                                    color: page.tokens.textSecondary
                                }
                            }
                            AppActionButton {
                                objectName: "open-course-archive"
                                text: "打开 ZIP"
                                onClicked: course.openArchive()
                            }
                        }
                    }

                    ZuviEmptyState {
                        objectName: "courseEmpty"
                        Layout.fillWidth: true
                        visible: course.sections.length === 0
                        title: "课程内容为空"
                        subtitle: "下拉刷新或稍后重试"
                    }

                    Repeater {
                        model: course.sections
                        ZuviCollapsibleCard {
                            id: sectionCard
                            required property var modelData
                            required property int index
                            objectName: "courseSection" + index
                            Layout.fillWidth: true
                            title: modelData.name
                            subtitle: modelData.subtitle
                            expanded: modelData.expanded
                            ColumnLayout {
                                width: parent ? parent.width : 0
                                spacing: 0
                                ZuviText {
                                    Layout.fillWidth: true
                                    Layout.margins: page.tokens.spaceMd
                                    visible: sectionCard.modelData.modules.length === 0
                                    text: "该章节暂无活动"
                                    color: page.tokens.textSecondary
                                }
                                Repeater {
                                    model: sectionCard.modelData.modules
                                    Rectangle {
                                        id: tile
                                        required property var modelData
                                        required property int index
                                        objectName: "courseModule" + sectionCard.index + "_" + index
                                        Layout.fillWidth: true
                                        implicitHeight: tileRow.implicitHeight + 2 * page.tokens.spaceSm
                                        color: tileArea.containsMouse ? page.tokens.surfaceMuted : "transparent"
                                        radius: page.tokens.radiusSm
                                        Accessible.role: Accessible.Button
                                        Accessible.name: modelData.title
                                        Accessible.onPressAction: course.openModule(sectionCard.index, tile.index)
                                        // A row of the keyboard's too: Tab
                                        // reaches it, Enter or Space opens it.
                                        activeFocusOnTab: true
                                        Keys.onPressed: (event) => {
                                            if (!event.isAutoRepeat && (event.key === Qt.Key_Space
                                                    || event.key === Qt.Key_Return || event.key === Qt.Key_Enter)) {
                                                event.accepted = true
                                                course.openModule(sectionCard.index, tile.index)
                                            }
                                        }
                                        ZuviFocusRing { shown: tile.activeFocus; cornerRadius: tile.radius; outset: 0 }
                                        RowLayout {
                                            id: tileRow
                                            x: page.tokens.spaceMd
                                            y: page.tokens.spaceSm
                                            width: parent.width - 2 * page.tokens.spaceMd
                                            spacing: page.tokens.spaceMd
                                            Rectangle {
                                                implicitWidth: 40
                                                implicitHeight: 40
                                                radius: 10
                                                color: tile.modelData.tint
                                                ZuviIcon {
                                                    anchors.centerIn: parent
                                                    role: tile.modelData.iconRole
                                                    size: 22
                                                    color: tile.modelData.accent
                                                }
                                            }
                                            ColumnLayout {
                                                Layout.fillWidth: true
                                                spacing: 2
                                                ZuviText {
                                                    Layout.fillWidth: true
                                                    text: tile.modelData.title
                                                    weight: 700
                                                }
                                                ZuviText {
                                                    Layout.fillWidth: true
                                                    text: tile.modelData.typeName
                                                    color: page.tokens.textSecondary
                                                }
                                                ZuviText {
                                                    objectName: "courseModuleDue"
                                                    Layout.fillWidth: true
                                                    visible: tile.modelData.dueLine !== ""
                                                    text: tile.modelData.dueLine
                                                    color: "#B45309"
                                                }
                                            }
                                            ZuviIcon { role: "next"; size: 18; color: page.tokens.textSecondary }
                                        }
                                        MouseArea {
                                            id: tileArea
                                            anchors.fill: parent
                                            hoverEnabled: true
                                            cursorShape: Qt.PointingHandCursor
                                            onClicked: course.openModule(sectionCard.index, tile.index)
                                        }
                                    }
                                }
                            }
                        }
                    }
                }
            }
            ZuviPullToRefresh {
                objectName: "course-pull"
                anchors.fill: scroller
                visible: scroller.visible
                target: scroller.visible ? scroller : null
                refresh: function () { course.load() }
            }
        }
    }
}
