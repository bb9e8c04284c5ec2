import QtQuick
import QtQuick.Controls as C
import QtQuick.Layouts
import Velmira.Theme
import Velmira.ShellCore
import Velmira.AppServices
import Velmira.Web
import Velmira.CoursePages

// One folder of a course: its description, its files (each opens in the
// site viewer) and the whole folder as one archive.
Rectangle {
    id: page

    property string title
    // FolderDetailPageInputs from the opener.
    property var pageInputs
    readonly property alias pageState: folder
    readonly property var tokens: ZuviTheme.tokens

    objectName: "FolderDetailPage"
    color: tokens ? tokens.canvas : "white"

    FolderDetailPageState {
        id: folder
        inputs: page.pageInputs
        pageItem: page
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
                    objectName: "folderBack"
                    iconRole: "back"
                    tooltip: "返回"
                    onClicked: ZuviNavigation.pop(page)
                }
                ZuviText {
                    objectName: "pageTitle"
                    Layout.fillWidth: true
                    text: folder.title
                    textStyle: "titleMedium"
                    maximumLineCount: 1
                    wrapMode: Text.NoWrap
                }
                ZuviIconButton {
                    objectName: "appBarDownload"
                    visible: folder.downloadUrl !== ""
                    iconRole: "download"
                    tooltip: folder.downloading ? "正在下载文件夹" : "下载文件夹"
                    enabled: !folder.downloading
                    onClicked: folder.downloadFolder()
                }
                ZuviIconButton {
                    objectName: "refresh"
                    iconRole: "refresh"
                    tooltip: "刷新"
                    enabled: !folder.loading
                    onClicked: folder.refresh()
                }
            }
        }
        ZuviDivider { Layout.fillWidth: true }

        Flickable {
            id: scroller
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: width
            contentHeight: column.implicitHeight + page.tokens.spaceLg + ZuviAdaptive.floatingButtonRoom
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            C.ScrollBar.vertical: C.ScrollBar {}

            ColumnLayout {
                id: column
                width: Math.min(scroller.width - 2 * page.tokens.spaceLg, 1080)
                x: (scroller.width - width) / 2
                y: page.tokens.spaceLg
                spacing: page.tokens.spaceMd

                Rectangle {
                    objectName: "summaryCard"
                    Layout.fillWidth: true
                    implicitHeight: summary.implicitHeight + 2 * page.tokens.spaceLg
                    radius: page.tokens.radiusMd
                    color: page.tokens.surface
                    border.color: page.tokens.border
                    ColumnLayout {
                        id: summary
                        x: page.tokens.spaceLg
                        y: page.tokens.spaceLg
                        width: parent.width - 2 * page.tokens.spaceLg
                        spacing: page.tokens.spaceSm
                        ZuviText { Layout.fillWidth: true; text: folder.courseName; color: page.tokens.textSecondary }
                        ZuviText {
                            objectName: "fileCount"
                            Layout.fillWidth: true
                            text: "共 " + folder.files.length + " 个文件"
                            weight: 700
                        }
                        AppActionButton {
                            objectName: "downloadFolder"
                            filled: true
                            iconRole: "activity_folder"
                            text: folder.downloading ? "正在准备下载…" : "下载整个文件夹"
                            enabled: folder.downloadUrl !== "" && !folder.downloading
                            onClicked: folder.downloadFolder()
                        }
                    }
                }

                C.ProgressBar {
                    objectName: "loadingBar"
                    Layout.fillWidth: true
                    visible: folder.loading
                    indeterminate: true
                }

                Rectangle {
                    objectName: "errorBox"
                    Layout.fillWidth: true
                    visible: folder.errorMessage !== ""
                    implicitHeight: errorText.implicitHeight + 2 * page.tokens.spaceMd
                    radius: page.tokens.radiusSm
                    color: ZuviTheme.theme.schemeColor("errorContainer")
                    ZuviText {
                        id: errorText
                        x: page.tokens.spaceMd
                        y: page.tokens.spaceMd
                        width: parent.width - 2 * page.tokens.spaceMd
                        text: "Folder 内容加载失败，请稍后重试。"
                        color: ZuviTheme.theme.schemeColor("onErrorContainer")
                    }
                }

                Rectangle {
                    objectName: "description"
                    Layout.fillWidth: true
                    visible: folder.descriptionUrl !== "" || folder.descriptionText !== ""
                    implicitHeight: folder.descriptionUrl !== "" ? 260 : plain.implicitHeight + 2 * page.tokens.spaceMd
                    radius: page.tokens.radiusSm
                    color: "transparent"
                    border.color: page.tokens.border
                    clip: true
                    Loader {
                        anchors.fill: parent
                        anchors.margins: 1
                        active: folder.descriptionUrl !== ""
                        sourceComponent: MirrorWebViewPanel {
                            sessionController: folder.sessionController
                            url: folder.descriptionUrl
                        }
                    }
                    ZuviText {
                        id: plain
                        objectName: "descriptionText"
                        x: page.tokens.spaceMd
                        y: page.tokens.spaceMd
                        width: parent.width - 2 * page.tokens.spaceMd
                        visible: folder.descriptionUrl === ""
                        text: folder.descriptionText
                    }
                }

                Rectangle {
                    objectName: "filesCard"
                    Layout.fillWidth: true
                    implicitHeight: filesColumn.implicitHeight + 2 * page.tokens.spaceSm
                    radius: page.tokens.radiusMd
                    color: page.tokens.surface
                    border.color: page.tokens.border
                    ColumnLayout {
                        id: filesColumn
                        x: page.tokens.spaceSm
                        y: page.tokens.spaceSm
                        width: parent.width - 2 * page.tokens.spaceSm
                        spacing: 0
                        ZuviText {
                            objectName: "noFiles"
                            Layout.fillWidth: true
                            Layout.margins: page.tokens.spaceMd
                            visible: folder.files.length === 0
                            text: "当前 Folder 暂无可展示文件。"
                        }
                        Repeater {
                            model: folder.files
                            ColumnLayout {
                                id: tile
                                required property var modelData
                                required property int index
                                objectName: "file_" + index
                                // One node per file, read as its name and meta line.
                                Accessible.role: tile.modelData.openable ? Accessible.Button : Accessible.StaticText
                                Accessible.name: tile.modelData.name
                                Accessible.description: tile.modelData.meta
                                Accessible.focusable: tile.modelData.openable
                                Accessible.onPressAction: if (tile.modelData.openable) folder.openFile(tile.index)
                                // An openable file is a Tab stop that Enter
                                // or Space opens.
                                activeFocusOnTab: tile.modelData.openable
                                Keys.onPressed: (event) => {
                                    if (tile.modelData.openable && !event.isAutoRepeat && (event.key === Qt.Key_Space
                                            || event.key === Qt.Key_Return || event.key === Qt.Key_Enter)) {
                                        event.accepted = true
                                        folder.openFile(tile.index)
                                    }
                                }
                                Layout.fillWidth: true
                                spacing: 0
                                // Drawn on the card: a layout places
                                // every item it holds.
                                ZuviFocusRing {
                                    parent: filesColumn.parent
                                    anchors.fill: undefined
                                    x: filesColumn.x + tile.x
                                    y: filesColumn.y + tile.y
                                    width: tile.width
                                    height: tile.height
                                    shown: tile.activeFocus
                                    outset: 0
                                }
                                ZuviDivider { Layout.fillWidth: true; visible: tile.index > 0 }
                                RowLayout {
                                    Layout.fillWidth: true
                                    Layout.margins: page.tokens.spaceSm
                                    spacing: page.tokens.spaceMd
                                    Rectangle {
                                        implicitWidth: 40
                                        implicitHeight: 40
                                        radius: page.tokens.radiusSm
                                        color: page.tokens.surfaceMuted
                                        ZuviIcon {
                                            anchors.centerIn: parent
                                            size: 22
                                            color: page.tokens.brandText
                                            role: ({ "image": "activity_resource", "document": "activity_resource",
                                                     "presentation": "activity_resource", "spreadsheet": "activity_resource",
                                                     "archive": "activity_folder" })[tile.modelData.icon] || "activity_other"
                                        }
                                    }
                                    ColumnLayout {
                                        Layout.fillWidth: true
                                        spacing: 2
                                        ZuviText {
                                            Layout.fillWidth: true
                                            text: tile.modelData.name
                                            weight: 700
                                            maximumLineCount: 1
                                            wrapMode: Text.NoWrap
                                        }
                                        ZuviText {
                                            Layout.fillWidth: true
                                            text: tile.modelData.meta
                                            textStyle: "bodySmall"
                                            color: page.tokens.textSecondary
                                            maximumLineCount: 1
                                            wrapMode: Text.NoWrap
                                        }
                                    }
                                    ZuviIcon { role: "next"; size: 18; color: page.tokens.textSecondary }
                                }
                                TapHandler {
                                    enabled: tile.modelData.openable
                                    onTapped: folder.openFile(tile.index)
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
