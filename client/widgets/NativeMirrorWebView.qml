import QtQuick
import QtQuick.Layouts
import QtWebEngine
import Velmira.Theme
import Velmira.Web
import Velmira.AppServices

// The embedded browser: hands the session's cookies over, then shows the page
// in a WebEngineView that is created afresh for every new URL or snapshot.
Item {
    id: view

    property string initialUrl
    property var session: null
    property NativeMirrorWebViewController controller: null
    // Whether the error panel's button can reload; the button emits reloadRequested.
    property bool canReload: false
    property bool publishesCookies: false
    property string errorTitle
    property string errorMessage
    property bool allowExternalHttpsNavigation: false
    property bool showLoadingProgress: false
    property var siteDataDomains: []
    // Accepted and kept; the desktop browser does not act on them.
    property bool participatesInSessionCleanup: true
    property string persistentProfileName: ""
    property bool observeLoginCodes: false
    property string loginCodeObserverOrigin: ""
    property var resourceOnlyDomains: []
    property var upgradeInsecureResourceHosts: []

    readonly property alias core: core

    signal reloadRequested()
    signal navigationBlocked(string url)
    signal cookiesPublished(var cookies)
    signal authenticationRequired()
    signal loginCodeDetected()

    NativeMirrorWebViewCore {
        id: core
        initialUrl: view.initialUrl
        session: view.session
        controller: view.controller
        allowExternalHttpsNavigation: view.allowExternalHttpsNavigation
        publishesCookies: view.publishesCookies
        siteDataDomains: view.siteDataDomains
        onNavigationBlocked: url => view.navigationBlocked(url)
        onCookiesPublished: cookies => view.cookiesPublished(cookies)
    }

    ZuviProgressRing {
        objectName: "mirrorHandOverProgress"
        anchors.centerIn: parent
        width: 32
        height: 32
        visible: core.handingOver
    }

    Repeater {
        model: core.browserReady ? [core.browserIdentity] : []
        delegate: WebEngineView {
            id: browser
            objectName: "mirrorBrowser"
            width: view.width
            height: view.height
            profile: core.profile
            settings.javascriptEnabled: true
            settings.errorPageEnabled: false
            // A course file that is a PDF shows in the page that opened it,
            // in the engine's own viewer (without it the engine hands it over
            // as a download and the page stays blank).
            settings.pluginsEnabled: true
            settings.pdfViewerEnabled: true
            url: core.initialUrl
            onLoadingChanged: info => core.handleLoading(
                info.status === WebEngineView.LoadStartedStatus ? "started"
                    : info.status === WebEngineView.LoadFailedStatus ? "failed" : "stopped",
                info.url, info.isErrorPage, info.errorCode)
            onNavigationRequested: request => core.judgeNavigation(request)
            // Left unhandled: a popup opens nothing.
            onNewWindowRequested: request => {}
            // Never accepted; refused at once so the load fails and retries.
            // Refusing is the handling, not a fault of the page: it is logged
            // as information.
            onCertificateError: error => {
                console.info("certificate refused:", error.url, error.description)
                error.rejectCertificate()
            }
            function evaluate(id, source) {
                runJavaScript(source, result => core.scriptResult(id, result))
            }
            // An answer sent as an attachment (a file, a folder's archive)
            // becomes a download of the profile; this view takes its own.
            Connections {
                target: browser.profile
                function onDownloadRequested(download) {
                    if (download.view === browser)
                        core.acceptDownload(download, view)
                }
            }
            Component.onCompleted: core.attachBrowser(browser)
            // Once its context is gone the engine cannot hand the view a
            // navigation request any more; stop what would still make one.
            Component.onDestruction: {
                browser.stop()
                core.detachBrowser(browser)
            }
        }
    }

    Rectangle {
        objectName: "mirrorLoadingBar"
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        height: 2
        visible: view.showLoadingProgress && core.loading && !core.showError && core.browserReady
        color: ZuviTheme.colorScheme.primary
        opacity: 0.85
    }

    Rectangle {
        objectName: "mirrorErrorPanel"
        anchors.fill: parent
        visible: core.showError || core.handOverFailed
        color: ZuviTheme.tokens.canvas

        ColumnLayout {
            anchors.centerIn: parent
            width: Math.min(parent.width - 2 * ZuviTheme.tokens.spaceXl, 420)
            spacing: ZuviTheme.tokens.spaceMd
            ZuviIcon {
                Layout.alignment: Qt.AlignHCenter
                role: "danger"
                size: 34
                color: ZuviTheme.tokens.textMuted
            }
            ZuviText {
                objectName: "mirrorErrorTitle"
                Layout.fillWidth: true
                text: view.errorTitle
                textStyle: "titleMedium"
                horizontalAlignment: Text.AlignHCenter
            }
            ZuviText {
                objectName: "mirrorErrorMessage"
                Layout.fillWidth: true
                text: view.errorMessage
                textStyle: "bodyMedium"
                horizontalAlignment: Text.AlignHCenter
            }
            AppActionButton {
                objectName: "mirrorErrorReload"
                Layout.alignment: Qt.AlignHCenter
                filled: true
                iconRole: "refresh"
                text: "重新加载"
                enabled: view.canReload
                onClicked: view.reloadRequested()
            }
        }
    }
}
