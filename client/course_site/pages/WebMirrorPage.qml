import QtQuick
import QtQuick.Layouts
import Velmira.Theme
import Velmira.Web
import Velmira.ShellCore

// A course resource or activity page: the title bar with the file actions
// for documents, and the course-site panel below it.
Rectangle {
    id: page

    property var sessionController: null
    property string title
    property string url
    property bool showFileActions: false
    property string actionUrl
    readonly property alias state: pageState

    objectName: "webMirrorPage"
    ZuviTheme.theme: AppTheme.monochrome(parent ? parent.ZuviTheme.dark : false)
    color: ZuviTheme.tokens.canvas

    WebMirrorPageState {
        id: pageState
        page: page
        sessionController: page.sessionController
        title: page.title
        url: page.url
        showFileActions: page.showFileActions
        actionUrl: page.actionUrl
    }

    Component.onDestruction: pageState.close()

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 56
            color: ZuviTheme.tokens.surface
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: ZuviTheme.tokens.spaceSm
                anchors.rightMargin: ZuviTheme.tokens.spaceSm
                spacing: ZuviTheme.tokens.spaceXs
                ZuviIconButton {
                    objectName: "webMirrorBack"
                    iconRole: "back"
                    tooltip: "返回"
                    onClicked: ZuviNavigation.pop(page)
                }
                ZuviText {
                    objectName: "webMirrorTitle"
                    Layout.fillWidth: true
                    text: page.title
                    textStyle: "titleMedium"
                    maximumLineCount: 1
                    elide: Text.ElideRight
                }
                Item {
                    visible: pageState.fileActionsShown
                    implicitWidth: ZuviTheme.tokens.controlMinHeight
                    implicitHeight: ZuviTheme.tokens.controlMinHeight
                    ZuviIconButton {
                        objectName: "webMirrorDownload"
                        anchors.fill: parent
                        iconRole: "download"
                        tooltip: pageState.downloading ? "正在下载" : "下载"
                        enabled: !pageState.downloading
                        opacity: pageState.downloading ? 0 : 1
                        onClicked: pageState.download()
                    }
                    ZuviProgressRing {
                        objectName: "webMirrorDownloadProgress"
                        anchors.centerIn: parent
                        width: 18
                        height: 18
                        strokeWidth: 2
                        visible: pageState.downloading
                    }
                }
                ZuviIconButton {
                    objectName: "webMirrorShare"
                    visible: pageState.fileActionsShown
                    iconRole: "share"
                    tooltip: "分享"
                    onClicked: pageState.share()
                }
                ZuviIconButton {
                    objectName: "webMirrorRefresh"
                    iconRole: "refresh"
                    tooltip: "刷新"
                    onClicked: panel.reload()
                }
            }
        }
        ZuviDivider { Layout.fillWidth: true }
        MirrorWebViewPanel {
            id: panel
            Layout.fillWidth: true
            Layout.fillHeight: true
            sessionController: page.sessionController
            url: pageState.viewUrl
            onWidthChanged: pageState.bodyWidthChanged(width)
            Component.onCompleted: pageState.bodyWidthChanged(width)
        }
    }
}
