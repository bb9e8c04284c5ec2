import QtQuick
import QtQuick.Layouts
import Velmira.Theme
import Velmira.Web
import Velmira.ShellCore
import Velmira.AppServices

// An official page of the university, or the privacy page, in the embedded
// browser.
Rectangle {
    id: page

    property string title
    property string url
    property var sessionController: null
    readonly property alias state: pageState

    objectName: "officialWebPage"
    color: ZuviTheme.tokens.canvas

    OfficialWebPageState {
        id: pageState
        title: page.title
        url: page.url
        sessionController: page.sessionController
    }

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
                spacing: ZuviTheme.tokens.spaceSm
                ZuviIconButton {
                    objectName: "officialWebPageBack"
                    iconRole: "back"
                    tooltip: "返回"
                    onClicked: ZuviNavigation.pop(page)
                }
                ZuviText {
                    objectName: "officialWebPageTitle"
                    Layout.fillWidth: true
                    text: page.title
                    textStyle: "titleMedium"
                    maximumLineCount: 1
                }
                ZuviIconButton {
                    objectName: "officialWebPageRefresh"
                    iconRole: "refresh"
                    tooltip: "刷新"
                    onClicked: pageState.refresh()
                }
            }
        }
        ZuviDivider { Layout.fillWidth: true }
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            ZuviLoadingState {
                objectName: "officialWebPageLoading"
                anchors.centerIn: parent
                visible: pageState.loading
                message: "正在加载学校页面"
            }

            ZuviErrorState {
                objectName: "officialWebPageError"
                anchors.centerIn: parent
                width: Math.min(parent.width - 2 * ZuviTheme.tokens.spaceXl, 480)
                visible: pageState.failed
                title: "学校页面加载失败"
                message: pageState.failureMessage
                action: AppActionButton {
                    objectName: "officialWebPageRetry"
                    filled: true
                    iconRole: "refresh"
                    text: "重试"
                    onClicked: pageState.reload()
                }
            }

            Repeater {
                model: !pageState.loading && !pageState.failed ? [pageState.viewKey] : []
                delegate: NativeMirrorWebView {
                    objectName: "officialWebView"
                    width: parent ? parent.width : 0
                    height: parent ? parent.height : 0
                    initialUrl: pageState.pageUrl
                    session: pageState.snapshot
                    canReload: true
                    onReloadRequested: pageState.reload()
                    errorTitle: "学校页面加载失败"
                    errorMessage: "请检查网络后重新建立登录会话。"
                    allowExternalHttpsNavigation: false
                    showLoadingProgress: true
                    publishesCookies: pageState.authenticated
                    onCookiesPublished: cookies => pageState.publishCookies(cookies)
                    onAuthenticationRequired: pageState.recoverAuthentication()
                }
            }
        }
    }
}
