import QtQuick
import QtWebEngine
import Velmira.Theme
import Velmira.MailWeb

// The HTML body of a mail in an embedded browser that runs no script,
// stores nothing and follows no link inside the mail: links open in the
// system browser. Reports whether the reader scrolled into the mail.
Item {
    id: view

    property string html
    property string baseUrl
    property string plainText
    signal collapsedChanged(bool collapsed)

    objectName: "native-html-mail-view"

    // Takes the inputs as they are now and loads the document once.
    function start() {
        state.html = view.html
        state.baseUrl = view.baseUrl
        state.dark = ZuviTheme.dark
        state.endRoom = ZuviAdaptive.floatingButtonRoom
        state.start()
        web.url = state.documentUrl
    }

    NativeHtmlMailViewState {
        id: state
        profile: profile
    }

    WebEngineProfile {
        id: profile
        offTheRecord: true
        httpCacheType: WebEngineProfile.NoCache
        persistentCookiesPolicy: WebEngineProfile.NoPersistentCookies
    }

    WebEngineView {
        id: web
        objectName: "native-html-mail-web"
        anchors.fill: parent
        profile: profile
        backgroundColor: ZuviTheme.dark ? "#17191B" : "#F7F8FA"
        settings.javascriptEnabled: false
        settings.localStorageEnabled: false
        settings.pluginsEnabled: false
        settings.javascriptCanOpenWindows: false
        settings.autoLoadImages: true
        // Looking up a link's host before it is clicked tells the sender
        // the mail was opened, and from where.
        settings.dnsPrefetchEnabled: false
        onNavigationRequested: function (request) {
            const link = request.navigationType === WebEngineNavigationRequest.LinkClickedNavigation
            request.action = state.decideNavigation(request.url, request.isMainFrame, link)
                ? WebEngineNavigationRequest.AcceptRequest : WebEngineNavigationRequest.IgnoreRequest
        }
        onNewWindowRequested: function (request) {
            // The mail opens no windows of its own: a link that targets one
            // goes where every other link of the mail goes.
            if (request.userInitiated)
                state.openLinkOfNewWindow(request.requestedUrl)
        }
        onScrollPositionChanged: view.collapsedChanged(state.collapsedAt(scrollPosition.y))
    }
}
