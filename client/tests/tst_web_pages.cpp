// The embedded browser and the pages on it with the real engine, under the
// scripts' X server, against the fake course site and university hosts.

#include "core/clock.h"
#include "services/native_actions.h"
#include "support/async_test.h"
#include "support/web_engine_test.h"
#include "support/fake_external_opener.h"
#include "support/fake_known_folders.h"
#include "support/process_status.h"
#include "support/qml_scene.h"
#include "support/session_services.h"
#include "support/shell_session_fixture.h"
#include "widgets/native_mirror_webview.h"
#include "pages/official_web_page.h"
#include "assistant/widgets/assistant_context_scope.h"
#include "campus/pages/roriri_campus_wall_page.h"
#include "course_site/pages/web_mirror_page.h"
#include "platform/web_engine_runtime.h"
#include "services/official_url_policy.h"
#include "widgets/zuvi_notice.h"

#include <QDir>
#include <QGuiApplication>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

// The scenes import these modules by name from QML text. As they are linked statically, each
// plugin has to be referenced here or the linker may leave it out.
Q_IMPORT_QML_PLUGIN(Velmira_WebPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AppServicesPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_ShellCorePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AssistantScopesPlugin)

using namespace velmira;
using namespace velmira::test;

namespace {

const QString kSite = QStringLiteral("https://quorel.zuvi.test");

// The title is used for the document's title as well as its heading, so a test can tell pages
// apart by document.title. Both arguments go in unescaped, which lets a body bring links and
// scripts.
QByteArray page(const QByteArray &title, const QByteArray &body = {})
{
    return "<!doctype html><html><head><meta charset=utf-8><title>" + title + "</title></head>"
           "<body style='font-family:sans-serif'><h1>" + title + "</h1>" + body + "</body></html>";
}

// The headers form a list, not a map, so extra may name Set-Cookie twice and both lines are sent.
FakeHandler html(const QByteArray &body, const FakeHeaders &extra = {})
{
    FakeHeaders headers{{"Content-Type", "text/html; charset=utf-8"}};
    headers.append(extra);
    return FakeWeb::reply(200, headers, body);
}

// A free coroutine keeps its parameters in its own frame, which a capturing lambda would not do
// for its captures. The list is reached through a pointer and must outlive the call.
QCoro::Task<> recordOpening(QList<AssistantStudyDocument> *opened, AssistantStudyDocument document)
{
    opened->append(document);
    co_return;
}

// The resident KiB of the engine library's pages that mirror its file.
qint64 engineFilePagesKib()
{
    // Resident less anonymous leaves the pages backed by the file: 50000 KiB resident with 2000
    // anonymous counts as 48000. Anonymous pages hold data of the process itself and cannot be
    // read again from the library.
    const MappedKib kib = mappedKib([](quintptr, const QByteArray &path) {
        return path.contains("/libQt6WebEngineCore.so");
    });
    return kib.resident - kib.anonymous;
}

// Empty while no toast is shown, so it can be polled safely before the first notice appears.
QString toastText(QQuickItem *context)
{
    QQuickItem *card = ZuviToast::instance()->currentCard(context);
    return card ? card->property("message").toString() : QString();
}

} // namespace

class TestWebPages : public QObject {
    Q_OBJECT

    std::unique_ptr<ShellSessionPeers> m_peers;
    // Destroyed before m_peers, which is declared above it and made it.
    std::unique_ptr<AppSessionController> m_session;
    // Raised by the handler of /test/fail; the test that reads it sets it to zero first.
    int m_failures = 0;
    // Counts visits to the wall's start page over the whole run and is not reset. The logout test
    // uses /again and /next instead, so the first visit is left for the campus wall test.
    int m_wallVisits = 0;

    // A window with one view of `url`; `snapshot` goes in as its session.
    QmlScene viewScene(const QString &url, WebSessionSnapshotPtr snapshot, const QByteArray &extra = {})
    {
        // extra is QML placed inside the view, which lets a test add properties and signal
        // handlers. The address stands between single quotes and must contain none.
        return makeQmlScene("import QtQuick\nimport Velmira.Web\n"
                            "Window { width: 900; height: 640; property var snapshot\n"
                            "  NativeMirrorWebView { objectName: 'view'; anchors.fill: parent; initialUrl: '"
                                + url.toUtf8() + "'; session: snapshot; errorTitle: '学校页面加载失败';"
                                " errorMessage: '请检查网络后重新建立登录会话。'; canReload: true\n" + extra + "\n} }",
                            {{"snapshot", QVariant::fromValue(snapshot)}});
    }
    // Looks the object up at each call instead of keeping it. The scene must hold an item named
    // view.
    static QObject *coreOf(const QmlScene &scene) { return scene.item("view")->property("core").value<QObject *>(); }
    // Asks for both properties, so that a view whose browser has not started is not taken for one
    // that has finished loading.
    static bool loaded(const QmlScene &scene)
    {
        QObject *core = coreOf(scene);
        return core->property("browserReady").toBool() && !core->property("loading").toBool();
    }

private slots:
    void initTestCase()
    {
        m_peers = std::make_unique<ShellSessionPeers>();
        // The scenes load https addresses from the fake web, whose authority the engine has to
        // trust.
        QVERIFY(velmira::test::trustInWebEngineHome(m_peers->web.authority()));

        FakeWeb &web = m_peers->web;
        web.on(kSite + "/mod/page/view.php", html(page("第一周讲义", "<p>课程页面正文</p>")));
        // This body is downloaded but not displayed by the tests, so it does not have to be a
        // complete PDF.
        web.on(kSite + "/pluginfile.php/12/mod_resource/content/1/notes.pdf",
               FakeWeb::reply(200, {{"Content-Type", "application/pdf"}}, "%PDF-1.4 fake"));
        web.on(kSite + "/pluginfile.php/13/mod_resource/content/1/gone.pdf", FakeWeb::reply(404));
        // Closes the connection without an answer, so the view sees a failed load and not a page
        // with an error status.
        web.on(kSite + "/test/fail", [this](const std::shared_ptr<FakeExchange> &exchange) {
            ++m_failures;
            exchange->closeAbruptly();
        });
        // HOSTC names no domain and belongs to this host alone; DOMC is shared by the hosts under
        // zuvi.test. The cookie tests rely on this pair.
        web.on(kSite + "/test/cookies",
               html(page("cookies"), {{"Set-Cookie", "HOSTC=h1; Path=/; Secure"},
                                      {"Set-Cookie", "DOMC=d1; Domain=zuvi.test; Path=/; Secure"}}));
        // Each page follows its link, or opens its popup, once it has loaded.
        web.on(kSite + "/test/links",
               html(page("links", "<a id=other href='https://quorel.zuvi.test:8443/elsewhere'>other port</a>"
                                  "<script>addEventListener('load', () => setTimeout(() =>"
                                  " document.getElementById('other').click(), 200))</script>")));
        // The title changes after window.open in the same script, so a test can tell that the
        // popup was asked for and that the script went on.
        web.on(kSite + "/test/popup",
               html(page("popup opener", "<script>addEventListener('load', () => setTimeout(() =>"
                                         " { window.open('https://popup.zuvi.test/'); document.title = 'opened' },"
                                         " 200))</script>")));
        // Both targets would answer, so a navigation or popup let through by mistake would show up
        // among the recorded requests.
        web.on("https://quorel.zuvi.test:8443/elsewhere", html(page("elsewhere")));
        web.on("https://popup.zuvi.test/", html(page("popup")));

        // Holds for the whole process, so it is set before the first official page is made.
        OfficialUrlPolicy::configureForThisProcess({QStringLiteral("https://mis.zuvi.test"),
                                                    QStringLiteral("https://portal.zuvi.test"),
                                                    QStringLiteral("https://privacy.zuvi.test/p/"),
                                                    QStringLiteral("zuvi.test")});
        web.on("https://news.zuvi.test/", html(page("学校新闻")));
        // HttpOnly hides this cookie from scripts in the page, so it can return to the university
        // client only by way of the engine's own cookie store.
        web.on("https://mis.zuvi.test/mis/usr/index.do",
               html(page("MIS"), {{"Set-Cookie", "JSESSIONID=m2; Path=/mis; Secure; HttpOnly"}}));
        // The wall page takes its addresses from this process-wide setting; the scene that shows
        // it passes none.
        RoririCampusWallPageState::configureForThisProcess({QStringLiteral("https://wall.zuvi.test"),
                                                            QStringLiteral("wall.zuvi.test"),
                                                            QStringLiteral("img.wall.zuvi.test"),
                                                            QStringLiteral("https://wall.zuvi.test/privacy.html")});
        // The wall logs the user in on the first visit only.
        web.on("https://wall.zuvi.test/", [this](const std::shared_ptr<FakeExchange> &exchange) {
            FakeHeaders headers{{"Content-Type", "text/html; charset=utf-8"}};
            // The count is raised after the comparison, so visit 0 alone gets the cookie. After
            // the wall's data is cleared, a reload cannot bring the login back and hide a failed
            // clearing.
            if (m_wallVisits++ == 0)
                headers.append(QPair<QByteArray, QByteArray>("Set-Cookie", "wall=w1; Path=/; Secure; Max-Age=3600"));
            exchange->respond(200, headers, page("vu校园墙", "<a id=next href='/next'>下一页</a>"));
        });
        web.on("https://wall.zuvi.test/next", html(page("第二页")));

        m_session = m_peers->makeSession();
        // Tests that hand m_session to a page need it signed in; from it the page obtains the
        // cookies for the course site.
        awaitTask(m_session->login(ShellSessionPeers::kUser, ShellSessionPeers::kPassword));
        QVERIFY(m_session->isLoggedIn());
    }

    // First: the windows of this process that come after the engine's
    // first page did not always present frames under the X server here.
    void studyWindowOpensOnceFromTheWidePage()
    {
        // Declared before the scene, so it outlives the window whose property points at it.
        StudyModeController study;
        QmlScene scene = makeQmlScene(
            "import QtQuick\nimport Velmira.Web\nimport Velmira.AssistantScopes\n"
            "Window { width: 1000; height: 600; property var session; property var study: null\n"
            "  WebMirrorPage { objectName: 'page'; anchors.fill: parent; sessionController: session;"
            "    AssistantContextScope.studyModeController: study;"
            "    title: '第一周讲义.pdf'; url: 'mod/page/view.php?id=7'; actionUrl: '/pluginfile.php/12/a.pdf?token=t1' } }",
            {{"session", QVariant::fromValue(static_cast<QObject *>(m_session.get()))}});
        QVERIFY(scene);
        auto *state = scene.window->findChild<WebMirrorPageState *>();
        QList<AssistantStudyDocument> opened;
        // Replaces the opener with one that notes the document, so the test counts openings
        // without creating a second window.
        state->setStudyWindowOpener(
            [&opened](AssistantStudyDocument document) { return recordOpening(&opened, std::move(document)); });
        // The scope's controller arrives once the page is up, as a changed scope does.
        scene.window->setProperty("study", QVariant::fromValue(static_cast<QObject *>(&study)));
        // The window is 1000 pixels wide, below the limit of 1100, so the controller's arrival
        // must change nothing. Something that should not happen can only be given time.
        QTest::qWait(300);
        QVERIFY(opened.isEmpty());
        QVERIFY(!study.isActive());

        // The body's width decides at every layout: 1100 is wide enough, one
        // pixel less is not, and the window opens only the first time.
        const struct {
            int width;
            // The total so far, not the openings in this step: once it is 1 it stays 1.
            qsizetype opened;
            // Whether the page holds study mode at this width. Unlike the window, this comes and
            // goes: 1099 gives it up, and 1100 takes it back without a second opening.
            bool owner;
        } steps[] = {{1099, 0, false}, {1100, 1, true}, {1300, 1, true}, {1099, 1, false}, {1100, 1, true},
                     {900, 1, false}};
        QQuickItem *body = scene.item("mirrorWebViewPanel");
        QVERIFY(body);
        for (const auto &step : steps) {
            // Set up before the resize so that no frame after it is missed. The wait below calls
            // update() at each poll, because a window with nothing to redraw may present no
            // further frame.
            QSignalSpy frames(scene.window.get(), &QQuickWindow::frameSwapped);
            scene.window->resize(step.width, 600);
            QTRY_COMPARE(body->width(), qreal(step.width));
            // The page acts after the next frame; two frames later it has.
            QTRY_VERIFY_WITH_TIMEOUT((scene.window->update(), frames.size() >= 2), 10000);
            // Both values must agree at the same moment, and the message names the width because
            // the steps share this one check.
            QTRY_VERIFY2_WITH_TIMEOUT(opened.size() == step.opened && study.isActive() == step.owner,
                                      qPrintable(QStringLiteral("at %1 px").arg(step.width)), 10000);
            // Study mode identifies its owner by address, so the page's state object itself is
            // compared.
            if (step.owner)
                QCOMPARE(study.owner(), static_cast<const void *>(state));
        }
        // The relative actionUrl was completed with the site, its token was taken out and
        // forcedownload=1 put in.
        QCOMPARE(opened[0].sourceUrl, kSite + "/pluginfile.php/12/a.pdf?forcedownload=1");
    }

    void mirrorPageShowsTheCoursePageAndDownloadsItsDocument()
    {
        // The fake web is shared by the tests. Without this, first() below could return a request
        // made by an earlier page.
        m_peers->web.clearRequests();
        QmlScene scene = makeQmlScene(
            "import QtQuick\nimport Velmira.Web\n"
            "Window { width: 1000; height: 700; property var session\n"
            "  WebMirrorPage { objectName: 'page'; anchors.fill: parent; sessionController: session;"
            "    title: '第一周讲义'; url: 'mod/page/view.php?id=7';"
            "    actionUrl: '/pluginfile.php/12/mod_resource/content/1/notes.pdf' } }",
            {{"session", QVariant::fromValue(static_cast<QObject *>(m_session.get()))}});
        QVERIFY(scene);
        QTRY_VERIFY_WITH_TIMEOUT(!m_peers->web.requestsTo(kSite + "/mod/page/view.php").isEmpty(), 15000);
        // The very first request of the page carries the handed-over session.
        const RecordedRequest first = m_peers->web.requestsTo(kSite + "/mod/page/view.php").first();
        // A page opened before the cookies were in place would send its first request without
        // them, so a later request would not prove the order.
        QVERIFY2(first.header("cookie").contains("MoodleSession="), first.header("cookie").constData());
        QQuickItem *view = scene.visibleItem("mirrorPanelView");
        QVERIFY(view);
        // The request alone does not mean that the page is drawn; the picture below needs a
        // finished load.
        QTRY_VERIFY_WITH_TIMEOUT(!view->property("core").value<QObject *>()->property("loading").toBool(), 15000);
        QVERIFY(scene.visibleItem("webMirrorDownload"));
        QVERIFY(scene.visibleItem("webMirrorShare"));
        QTest::qWait(300);
        QVERIFY(!scene.screenshot("web_mirror_page.png").isEmpty());

        auto *state = scene.window->findChild<WebMirrorPageState *>();
        QVERIFY(state);
        QTemporaryDir downloads;
        FakeExternalOpener opener;
        FakeKnownFolders folders(downloads.path());
        NativeActions actions(opener, folders, SystemClock::instance());
        // The page keeps a pointer to actions, which is destroyed before the scene, so it is set
        // back to null at the end.
        state->setNativeActions(&actions);
        state->download();
        state->download(); // a second press while the first runs does nothing
        // Waits for any successful ending first and then compares the whole text, so a wrong file
        // name shows up at once and not as a timeout.
        QTRY_VERIFY_WITH_TIMEOUT(toastText(scene.item("page")).startsWith(QStringLiteral("下载完成")), 15000);
        QCOMPARE(toastText(scene.item("page")), QStringLiteral("下载完成：notes.pdf"));
        const QList<RecordedRequest> fetched =
            m_peers->web.requestsTo(kSite + "/pluginfile.php/12/mod_resource/content/1/notes.pdf");
        // Two presses, one request: the second was dropped while the first ran.
        QCOMPARE(fetched.size(), 1);
        // The address had no query; the download adds this one.
        QCOMPARE(fetched[0].url.query(), QStringLiteral("forcedownload=1"));
        QVERIFY(fetched[0].header("cookie").contains("MoodleSession="));
        QVERIFY(!state->downloading());

        // A refused download says why, and the progress notice goes away.
        state->setActionUrl(QStringLiteral("/pluginfile.php/13/mod_resource/content/1/gone.pdf"));
        state->download();
        QTRY_VERIFY_WITH_TIMEOUT(toastText(scene.item("page")).startsWith(QStringLiteral("下载失败")), 15000);
        // A failure must clear the flag too. As a press is ignored while it is set, the page could
        // not download again otherwise.
        QTRY_VERIFY(!state->downloading());

        // A link the download refuses outright replaces the minute-long
        // progress notice with the refusal's own sentence.
        state->setActionUrl(QStringLiteral("data:application/pdf,notes.pdf"));
        state->download();
        // Here the address itself is refused, so the notice gives the rule and not the result of a
        // request.
        QTRY_COMPARE(toastText(scene.item("page")), QStringLiteral("下载失败：只能下载有效的 HTTP(S) 文件。"));
        QTRY_VERIFY(!state->downloading());
        state->setNativeActions(nullptr);
    }

    void refusedNavigationAndPopupsOpenNothing()
    {
        m_peers->web.clearRequests();
        // Collects the refused addresses in the view. concat assigns a new array, since changing
        // the old one in place would not notify the property.
        const QByteArray listener = "property var blocked: []; onNavigationBlocked: url => blocked = blocked.concat([url])";
        // The link differs from the page only in its port, which is enough to have it refused.
        QmlScene links = viewScene(kSite + "/test/links", WebSessionSnapshot::create(kSite, {}), listener);
        QVERIFY(links);
        QTRY_COMPARE_WITH_TIMEOUT(links.item("view")->property("blocked").toStringList(),
                                  QStringList{"https://quorel.zuvi.test:8443/elsewhere"}, 15000);
        // The signal alone could come after the request had gone out; this shows that nothing was
        // sent.
        QVERIFY(m_peers->web.requestsTo("https://quorel.zuvi.test:8443/elsewhere").isEmpty());

        // A server redirect is judged like a link, and its refusal is no
        // failed load: no error panel, no retry.
        m_peers->web.on(kSite + "/test/redirect",
                        FakeWeb::redirect(302, "https://quorel.zuvi.test:8443/elsewhere"));
        QmlScene redirected = viewScene(kSite + "/test/redirect", WebSessionSnapshot::create(kSite, {}), listener);
        QVERIFY(redirected);
        QTRY_COMPARE_WITH_TIMEOUT(redirected.item("view")->property("blocked").toStringList(),
                                  QStringList{"https://quorel.zuvi.test:8443/elsewhere"}, 15000);
        // Leaves time for a retry that should not come, so that the count of one below means
        // something.
        QTest::qWait(1500);
        QCOMPARE(m_peers->web.requestsTo(kSite + "/test/redirect").size(), 1);
        QVERIFY(m_peers->web.requestsTo("https://quorel.zuvi.test:8443/elsewhere").isEmpty());
        QVERIFY(!coreOf(redirected)->property("showError").toBool());

        // A link of the program's own scheme is refused like any other and
        // leaves the page in place.
        m_peers->web.on(kSite + "/test/applink",
                        html(page("app link", "<a id=app href='velmira://event/tap'>app</a>"
                                              "<script>addEventListener('load', () => setTimeout(() =>"
                                              " document.getElementById('app').click(), 200))</script>")));
        QmlScene app = viewScene(kSite + "/test/applink", WebSessionSnapshot::create(kSite, {}), listener);
        QVERIFY(app);
        QTRY_COMPARE_WITH_TIMEOUT(app.item("view")->property("blocked").toStringList(),
                                  QStringList{"velmira://event/tap"}, 15000);
        // Attached after the refusal to ask the live page where it is: the address must still be
        // the one of the first load.
        NativeMirrorWebViewController appController;
        app.item("view")->setProperty("controller", QVariant::fromValue(&appController));
        QCOMPARE(awaitTask(appController.evaluateJavascript(QStringLiteral("location.href"))).toString(),
                 kSite + QStringLiteral("/test/applink"));

        QmlScene popup = viewScene(kSite + "/test/popup", WebSessionSnapshot::create(kSite, {}), listener);
        QVERIFY(popup);
        NativeMirrorWebViewController controller;
        popup.item("view")->setProperty("controller", QVariant::fromValue(&controller));
        QTRY_VERIFY_WITH_TIMEOUT(!m_peers->web.requestsTo(kSite + "/test/popup").isEmpty(), 15000);
        // The popup is asked for 200 ms after the load, so 1500 ms after the request leaves room
        // for the attempt and for a wrong request to arrive.
        QTest::qWait(1500);
        QVERIFY(m_peers->web.requestsTo("https://popup.zuvi.test/").isEmpty());
        // A refused popup is not reported as a blocked navigation, so the listener stays empty.
        QVERIFY(popup.item("view")->property("blocked").toStringList().isEmpty());
        // Without this the test would also pass if the script had never run: "opened" is set right
        // after window.open.
        QCOMPARE(awaitTask(controller.evaluateJavascript(QStringLiteral("document.title"))).toString(),
                 QStringLiteral("opened"));
    }

    void threeFailuresShowTheErrorPanel()
    {
        // The counter belongs to the whole run, so attempts made before this test must not count.
        m_failures = 0;
        QmlScene scene = viewScene(kSite + "/test/fail", WebSessionSnapshot::create(kSite, {}));
        QVERIFY(scene);
        // The count is read once the panel is up, so the attempts that led to it are included.
        QTRY_VERIFY_WITH_TIMEOUT(scene.visibleItem("mirrorErrorPanel"), 15000);
        // The engine may try an empty answer once more by itself.
        QVERIFY(m_failures >= 3);
        QVERIFY(!scene.screenshot("web_view_error_panel.png").isEmpty());
    }

    void readBackGivesHostOnlyAndDomainCookies()
    {
        // Reading cookies back is switched on with publishesCookies; the handler keeps the latest
        // list that was published.
        QmlScene scene = viewScene(kSite + "/test/cookies", WebSessionSnapshot::create(kSite, {}),
                                   "publishesCookies: true; property var published: null;"
                                   " onCookiesPublished: cookies => published = cookies");
        QVERIFY(scene);
        // property() gives an invalid value for a name that does not exist, and published starts
        // out as null. Both are ruled out before the list is converted.
        QTRY_VERIFY_WITH_TIMEOUT(scene.item("view")->property("published").isValid()
                                     && !scene.item("view")->property("published").isNull(), 15000);
        const auto cookies = scene.item("view")->property("published").value<QList<WebSessionCookie>>();
        // Looked up by name, so the test does not depend on the order in which the engine reports
        // its cookies.
        QHash<QString, WebSessionCookie> byName;
        for (const WebSessionCookie &cookie : cookies)
            byName.insert(cookie.name, cookie);
        QVERIFY(byName.contains("HOSTC"));
        QVERIFY(byName.contains("DOMC"));
        // The form of the domain tells the kinds apart: a host-only cookie has the bare host,
        // while a domain cookie such as DOMC carries a leading dot.
        QCOMPARE(byName["HOSTC"].domain, QStringLiteral("quorel.zuvi.test"));
        QVERIFY(byName["HOSTC"].hostOnly);
        QCOMPARE(byName["DOMC"].domain, QStringLiteral(".zuvi.test"));
        QVERIFY(!byName["DOMC"].hostOnly);
        QVERIFY(byName["DOMC"].secure);
    }

    void ephemeralSessionCookiesGoWithTheView()
    {
        WebSessionCookie visit;
        visit.name = QStringLiteral("VISIT");
        visit.value = QStringLiteral("v1");
        visit.domain = QStringLiteral("news.zuvi.test");
        visit.path = QStringLiteral("/");
        visit.secure = true;
        // Counts in store(true), the store behind ephemeral sessions; the wall and logout tests
        // look into store(false). Each comparison adds 0 or 1.
        const auto held = [] {
            int count = 0;
            for (const QNetworkCookie &cookie : WebEngineRuntime::load()->store(true).cookies())
                count += cookie.name() == "VISIT";
            return count;
        };
        m_peers->web.clearRequests();
        {
            // The block exists to destroy the scene, and the view with it, while the test goes on.
            QmlScene scene = viewScene(QStringLiteral("https://news.zuvi.test/"),
                                       WebSessionSnapshot::create(QStringLiteral("https://news.zuvi.test"), {visit},
                                                                  {.useEphemeralSession = true}));
            QVERIFY(scene);
            QTRY_VERIFY_WITH_TIMEOUT(!m_peers->web.requestsTo("https://news.zuvi.test/").isEmpty(), 15000);
            QVERIFY(m_peers->web.requestsTo("https://news.zuvi.test/").first().header("cookie").contains("VISIT=v1"));
            // Seen once while the view is open; otherwise the zero below could mean that the
            // cookie was never stored.
            QTRY_COMPARE(held(), 1);
        }
        // The engine removes cookies asynchronously, so the count is polled after the view is
        // gone.
        QTRY_COMPARE_WITH_TIMEOUT(held(), 0, 10000);
    }

    // Once the last view went, the engine's code leaves the resident set;
    // the next page loads as before.
    void closingTheLastViewHandsTheEnginesCodeBack()
    {
        // Declared outside the block because the figure is needed again after the view has closed.
        qint64 whileOpen = 0;
        {
            QmlScene scene = viewScene(kSite + "/mod/page/view.php?id=9", WebSessionSnapshot::create(kSite, {}));
            QVERIFY(scene);
            QTRY_VERIFY_WITH_TIMEOUT(loaded(scene), 15000);
            whileOpen = engineFilePagesKib();
            // At least 8 MiB must be resident first. With a figure near zero the comparison with a
            // quarter of it would say little.
            QVERIFY2(whileOpen > 8 * 1024, qPrintable(QString::number(whileOpen)));
        }
        // A view left over from another test would keep the engine in use and its code in memory.
        QCOMPARE(WebViewPresence::liveCount(), 0);
        // With 80000 KiB while open, for example, it must fall below 20000. It is polled, as the
        // pages are not given back at the moment of closing.
        QTRY_VERIFY_WITH_TIMEOUT(engineFilePagesKib() < whileOpen / 4, 10000);

        m_peers->web.clearRequests();
        // The code has to be read in again from the file, so a view opened now shows that giving
        // it back did no harm.
        QmlScene scene = viewScene(kSite + "/mod/page/view.php?id=10", WebSessionSnapshot::create(kSite, {}));
        QVERIFY(scene);
        QTRY_VERIFY_WITH_TIMEOUT(loaded(scene), 15000);
        QVERIFY(!m_peers->web.requestsTo(kSite + "/mod/page/view.php").isEmpty());
        QVERIFY(!scene.visibleItem("mirrorErrorPanel"));
    }

    void panelShowsADataDocument()
    {
        // The document contains single quotes, which would end the QML string it is pasted into.
        // Percent-encoding removes them and also keeps the Chinese title intact.
        const QString document = QStringLiteral("data:text/html;charset=utf-8,")
                                 + QString::fromLatin1(QUrl::toPercentEncoding(QString::fromUtf8(page("文件夹说明"))));
        QmlScene scene = makeQmlScene("import QtQuick\nimport Velmira.Web\n"
                                      "Window { width: 800; height: 600; property var session\n"
                                      "  MirrorWebViewPanel { objectName: 'panel'; anchors.fill: parent;"
                                      "    sessionController: session; url: '" + document.toUtf8() + "' } }",
                                      {{"session", QVariant::fromValue(static_cast<QObject *>(m_session.get()))}});
        QVERIFY(scene);
        auto *state = scene.window->findChild<MirrorWebViewPanelState *>();
        // Scripts can run only through an attached controller, so this wait comes before the title
        // is asked for.
        QTRY_VERIFY_WITH_TIMEOUT(state->controller()->isAttached(), 15000);
        // The controller may be attached before the document has loaded, so the title is asked for
        // again at each poll.
        QTRY_COMPARE_WITH_TIMEOUT(awaitTask(state->controller()->evaluateJavascript(QStringLiteral("document.title")))
                                      .toString(),
                                  QStringLiteral("文件夹说明"), 15000);
        QVERIFY(!scene.visibleItem("mirrorErrorPanel"));
    }

    // Without a course-site cookie session the panel says why and offers a
    // new attempt, which brings the page once the site signs in again.
    void panelFailureViewRetriesTheSession()
    {
        // A dashboard that fails proves no browser login.
        m_peers->site.setDashboardStatus(500);
        // The panel is made while the dashboard fails, so its first attempt at a session cannot
        // succeed although the account itself is signed in.
        QmlScene scene = makeQmlScene("import QtQuick\nimport Velmira.Web\n"
                                      "Window { width: 800; height: 600; property var session\n"
                                      "  MirrorWebViewPanel { anchors.fill: parent;"
                                      "    sessionController: session; url: 'mod/page/view.php?id=7' } }",
                                      {{"session", QVariant::fromValue(static_cast<QObject *>(m_session.get()))}});
        QVERIFY(scene);
        QTRY_VERIFY_WITH_TIMEOUT(scene.visibleItem("mirrorPanelFailure"), 15000);
        QCOMPARE(scene.item("mirrorPanelFailureText")->property("text").toString(),
                 QStringLiteral("MoodleApiException(官网会话建立失败，请检查账号密码后重试。)"));
        // No view is shown without a session, so the site's login page cannot appear in its place.
        QVERIFY(!scene.visibleItem("mirrorPanelView"));
        QVERIFY(!scene.screenshot("web_mirror_panel_failure.png").isEmpty());

        // Restored before the click, because the retry asks the dashboard again. This also leaves
        // the fake site working for the tests that follow.
        m_peers->site.setDashboardStatus(200);
        // Makes first() below the request that followed the retry.
        m_peers->web.clearRequests();
        scene.click(scene.visibleItem("mirrorPanelRetry"));
        QTRY_VERIFY_WITH_TIMEOUT(!m_peers->web.requestsTo(kSite + "/mod/page/view.php").isEmpty(), 15000);
        QVERIFY(m_peers->web.requestsTo(kSite + "/mod/page/view.php").first().header("cookie").contains("MoodleSession="));
        QVERIFY(!scene.visibleItem("mirrorPanelFailure"));
    }

    void officialPagesOpenWithThePoliciesSessions()
    {
        // A refused address shows the policy's message.
        QmlScene refused = officialScene(QStringLiteral("http://news.zuvi.test/"), nullptr);
        // The address is plain http, which the policy refuses whether or not anyone is signed in;
        // hence the null session.
        QTRY_VERIFY(refused.visibleItem("officialWebPageError"));
        QCOMPARE(refused.window->findChild<OfficialWebPageState *>()->failureMessage(),
                 QStringLiteral("只能在应用内打开有效的 HTTPS 页面。"));
        QVERIFY(!refused.screenshot("official_web_page_failed.png").isEmpty());
        // This address is allowed but needs an account. With no session the page asks for a login
        // instead of blaming the address.
        QmlScene signedOut = officialScene(QStringLiteral("https://mis.zuvi.test/"), nullptr);
        QTRY_COMPARE(signedOut.window->findChild<OfficialWebPageState *>()->failureMessage(),
                     QStringLiteral("请先登录后再打开 Portal 或 MIS。"));

        // A public page of the university opens with an empty ephemeral session.
        m_peers->web.clearRequests();
        QmlScene news = officialScene(QStringLiteral("https://news.zuvi.test/"), m_session.get());
        QTRY_VERIFY_WITH_TIMEOUT(!m_peers->web.requestsTo("https://news.zuvi.test/").isEmpty(), 15000);
        QVERIFY(!news.visibleItem("mirrorErrorPanel"));

        // The MIS entry opens with the session the university client prepared,
        // and the page's cookies go back to it.
        WebSessionCookie ticket;
        // A ticket for the whole of zuvi.test: the leading dot and hostOnly set to false go
        // together, as in the cookies read back from the engine.
        ticket.name = QStringLiteral("CASTGC");
        ticket.value = QStringLiteral("tgt-1");
        ticket.domain = QStringLiteral(".zuvi.test");
        ticket.path = QStringLiteral("/");
        ticket.hostOnly = false;
        ticket.secure = true;
        // The prepared session is held back until gate.setValue(), so the loading view stays up
        // long enough to be checked and drawn.
        AsyncOutcome<void> gate = m_peers->mis->officialSession.hold(WebSessionSnapshot::create(
            QStringLiteral("https://mis.zuvi.test"), {ticket}));
        QmlScene mis = officialScene(QStringLiteral("https://mis.zuvi.test"), m_session.get());
        QTRY_VERIFY(mis.visibleItem("officialWebPageLoading"));
        QVERIFY(!mis.screenshot("official_web_page_loading.png").isEmpty());
        gate.setValue();
        // The page was given the bare host; the request goes to the entry page below it.
        QTRY_VERIFY_WITH_TIMEOUT(!m_peers->web.requestsTo("https://mis.zuvi.test/mis/usr/index.do").isEmpty(), 15000);
        QVERIFY(m_peers->web.requestsTo("https://mis.zuvi.test/mis/usr/index.do").first().header("cookie").contains(
            "CASTGC=tgt-1"));
        // Cookies return after the page has loaded, so the wait is for the client's record and not
        // for the request.
        QTRY_VERIFY_WITH_TIMEOUT(!m_peers->mis->reconciled().isEmpty(), 15000);
        QStringList names;
        for (const WebSessionCookie &cookie : m_peers->mis->reconciled().last())
            names.append(cookie.name);
        // The list must hold the cookie the page set as well as the ticket handed in. With one of
        // them missing, the client would lose part of its session.
        QVERIFY2(names.contains("JSESSIONID") && names.contains("CASTGC"), qPrintable(names.join(',')));
        QVERIFY(m_peers->mis->count("prepareOfficialWebSession") >= 1);
    }

    // The portal's session is dropped only where it has to be signed in
    // afresh: before the university client's retry, and when the page
    // recovers its authentication (twice at most until the next refresh). A
    // refresh builds the page again on the session as it stands.
    void portalPageDropsItsSessionOnlyToSignInAfresh()
    {
        FakeZuviMisClient &mis = *m_peers->mis;
        FakeWeb &web = m_peers->web;
        const QString entry = QStringLiteral("https://portal.zuvi.test/wui/index.html");
        web.on(entry, html(page("统一门户"), {{"Set-Cookie", "PORTALSID=p1; Path=/; Secure; HttpOnly"}}));
        // Each ticket has its own value, so the cookie header of a request tells which prepared
        // session the browser was built on.
        const auto portalSession = [](const QString &ticket) {
            WebSessionCookie cookie;
            cookie.name = QStringLiteral("CASTGC");
            cookie.value = ticket;
            cookie.domain = QStringLiteral(".zuvi.test");
            cookie.path = QStringLiteral("/");
            cookie.hostOnly = false;
            cookie.secure = true;
            return WebSessionSnapshot::create(QStringLiteral("https://portal.zuvi.test"), {cookie});
        };
        // The university client's official-session calls from here on.
        const qsizetype start = mis.log().size();
        // The client's log also holds calls of earlier tests and of other kinds. It is read from
        // start and filtered, so that order and counts concern this page alone.
        const auto calls = [&mis, start] {
            QStringList official;
            for (const QString &call : mis.log().mid(start)) {
                if (call.contains(QStringLiteral("OfficialWebSession")))
                    official.append(call);
            }
            return official;
        };
        const QString prepare = QStringLiteral("prepareOfficialWebSession portal");
        const QString reset = QStringLiteral("invalidateOfficialWebSession portal");
        const QString reconcile = QStringLiteral("reconcileOfficialWebSession portal");

        // Answers are used in the order queued: the first preparation fails, the second gets
        // tgt-p1. That takes the page through its retry exactly once.
        mis.officialSession.fail(ZuviMisException(QStringLiteral("统一门户暂时繁忙。"), true));
        mis.officialSession.answer(portalSession(QStringLiteral("tgt-p1")));
        web.clearRequests();
        // The clock is shared, so the number of earlier delays is noted and the search below
        // starts after them.
        const qsizetype delays = m_peers->clock.requestedDelays().size();
        QmlScene portal = officialScene(QStringLiteral("https://portal.zuvi.test/"), m_session.get());
        QVERIFY(portal);
        auto *state = portal.window->findChild<OfficialWebPageState *>();
        // The retry waits on the session's clock.
        QTRY_VERIFY(m_peers->clock.requestedDelays().mid(delays).contains(std::chrono::milliseconds(350)));
        // This clock moves only when told to. The wait above comes first, because advancing before
        // the retry has asked for its delay would pass it by.
        m_peers->clock.advance(std::chrono::milliseconds(350));
        QTRY_VERIFY_WITH_TIMEOUT(!web.requestsTo(entry).isEmpty(), 15000);
        QVERIFY(web.requestsTo(entry).first().header("cookie").contains("CASTGC=tgt-p1"));
        QTRY_VERIFY_WITH_TIMEOUT(calls().contains(reconcile), 15000);
        // The order matters: the failed preparation, the dropped session, the second preparation,
        // and the cookies going back once the page is up. A reset before the first call would
        // throw away a session that may still be good.
        QCOMPARE(calls().mid(0, 4), (QStringList{prepare, reset, prepare, reconcile}));
        QStringList names;
        for (const WebSessionCookie &cookie : mis.reconciled().last())
            names.append(cookie.name);
        QVERIFY2(names.contains("PORTALSID") && names.contains("CASTGC"), qPrintable(names.join(',')));

        // The view asks for a new login: each recovery drops the session
        // before it prepares the next and rebuilds the browser.
        const auto recoverOnce = [&](const QString &ticket) {
            // The number of loads is noted and the next answer queued before the signal is sent,
            // since the page may prepare its session at once.
            const qsizetype loads = web.requestsTo(entry).size();
            mis.officialSession.answer(portalSession(ticket));
            // Sends the view's own signal by hand, so no login page has to be imitated.
            QVERIFY(QMetaObject::invokeMethod(portal.visibleItem("officialWebView"), "authenticationRequired"));
            QTRY_VERIFY_WITH_TIMEOUT(web.requestsTo(entry).size() > loads, 15000);
            // last() is the load after the rebuild; its ticket shows that the new session is in
            // use and not the dropped one.
            QVERIFY(web.requestsTo(entry).last().header("cookie").contains("CASTGC=" + ticket.toUtf8()));
        };
        const auto resets = [&] { return calls().count(reset); };
        recoverOnce(QStringLiteral("tgt-p2"));
        recoverOnce(QStringLiteral("tgt-p3"));
        // One reset came from the retry at the start and one from each of the two recoveries.
        QCOMPARE(resets(), 3);
        const int rebuilt = state->reloadCount();
        // The third request in a row goes beyond the two allowed: no reset and no rebuilt browser
        // may follow. This keeps a login that fails each time from looping.
        QVERIFY(QMetaObject::invokeMethod(portal.visibleItem("officialWebView"), "authenticationRequired"));
        QTest::qWait(300);
        QCOMPARE(resets(), 3);
        QCOMPARE(state->reloadCount(), rebuilt);

        // Marks the place in the log, so the preparation found below is the one the refresh asked
        // for.
        const qsizetype beforeRefresh = calls().size();
        mis.officialSession.answer(portalSession(QStringLiteral("tgt-p4")));
        const qsizetype loads = web.requestsTo(entry).size();
        portal.click(portal.visibleItem("officialWebPageRefresh"));
        QTRY_VERIFY_WITH_TIMEOUT(web.requestsTo(entry).size() > loads, 15000);
        QVERIFY(calls().mid(beforeRefresh).contains(prepare));
        // The refresh prepared a session without dropping the old one, so the count stands still.
        QCOMPARE(resets(), 3);
        // The refresh also renewed the allowance, so a recovery works again and brings the fourth
        // reset.
        recoverOnce(QStringLiteral("tgt-p5"));
        QCOMPARE(resets(), 4);
    }

    // It signs a second session out, and runs before the wall clears its
    // data (a clearing engine may hold back the next loads). What counts is what the engine still
    // sends afterwards, not what the mirror of its store says.
    void logoutLeavesNoCourseSiteOrUniversityCookieButOthers()
    {
        FakeWeb &web = m_peers->web;
        // The university's registered domain is the MIS host here, so the
        // wall (another zuvi.test host) stands for a site outside it.
        web.on("https://mis.zuvi.test/test/cookies",
               html(page("MIS cookies"), {{"Set-Cookie", "MISHOST=m1; Path=/; Secure"},
                                          {"Set-Cookie", "MISDOM=m2; Domain=mis.zuvi.test; Path=/; Secure"}}));
        // The echo pages set no cookies, so what their requests carry was still in the engine
        // after the logout.
        web.on("https://mis.zuvi.test/test/echo", html(page("MIS echo")));
        web.on(kSite + "/test/echo", html(page("echo")));
        web.on("https://wall.zuvi.test/again",
               html(page("vu校园墙"), {{"Set-Cookie", "wall=w2; Path=/; Secure; Max-Age=3600"}}));
        // One window for every visit: each new address makes a new view in it.
        QmlScene scene = makeQmlScene("import QtQuick\nimport Velmira.Web\n"
                                      "Window { width: 900; height: 640; property var snapshot; property string url\n"
                                      "  NativeMirrorWebView { objectName: 'view'; anchors.fill: parent;"
                                      " initialUrl: url; session: snapshot } }");
        QVERIFY(scene);
        const auto visit = [this, &scene](const QString &url) {
            m_peers->web.clearRequests();
            scene.window->setProperty(
                "snapshot", QVariant::fromValue(WebSessionSnapshot::create(
                                QUrl(url).adjusted(QUrl::RemovePath).toString(), {})));
            scene.window->setProperty("url", url);
            // The request is awaited first, as loaded() may still be true for the page shown
            // before.
            QTRY_VERIFY_WITH_TIMEOUT(!m_peers->web.requestsTo(url).isEmpty(), 15000);
            QTRY_VERIFY_WITH_TIMEOUT(loaded(scene), 15000);
        };
        // Sorted, so the store's own order does not matter. Capitals sort before small letters,
        // which is why wall stands last in the expected lists.
        const auto held = [](const QStringList &names) {
            QStringList found;
            for (const QNetworkCookie &cookie : WebEngineRuntime::load()->store(false).cookies()) {
                if (names.contains(QString::fromUtf8(cookie.name())))
                    found.append(QString::fromUtf8(cookie.name()));
            }
            found.sort();
            return found;
        };
        visit(kSite + "/test/cookies");
        visit(QStringLiteral("https://mis.zuvi.test/test/cookies"));
        visit(QStringLiteral("https://wall.zuvi.test/again"));
        // All four must be there before the logout, or their absence afterwards would prove
        // nothing.
        QTRY_COMPARE_WITH_TIMEOUT(held({"HOSTC", "MISDOM", "MISHOST", "wall"}),
                                  (QStringList{"HOSTC", "MISDOM", "MISHOST", "wall"}), 10000);

        // Builds a separate session over the same peers, so the one being logged out is not
        // m_session.
        AppSessionController::Services services =
            sessionServicesOver({ShellSessionPeers::kSite, ShellSessionPeers::kGateway, m_peers->clock,
                                 m_peers->preferences, m_peers->secure, m_peers->mis, *m_peers->notifications},
                                AppPackageInfo{.version = QStringLiteral("1.0.0"), .buildNumber = QStringLiteral("1")});
        // Gives this session the stores of the running engine, so its logout reaches the cookies
        // the visits left there.
        services.browserCookies = loadedBrowserCookieStores();
        // With the wider zuvi.test here, the wall's cookie would fall under the university too and
        // could not show that others are spared.
        services.universityCookieDomain = QStringLiteral("mis.zuvi.test");
        AppSessionController session(AppSessionScope::app, std::move(services));
        awaitTask(session.login(ShellSessionPeers::kUser, ShellSessionPeers::kPassword));
        QVERIFY(session.isLoggedIn());
        awaitTask(session.logout());
        QTRY_COMPARE_WITH_TIMEOUT(held({"HOSTC", "MISDOM", "MISHOST", "wall"}), QStringList{"wall"}, 10000);

        visit(kSite + "/test/echo");
        const QByteArray site = web.requestsTo(kSite + "/test/echo").first().header("cookie");
        // MoodleSession is checked as well: pages of earlier tests carried it, though the visits
        // here did not set it.
        QVERIFY2(!site.contains("HOSTC=") && !site.contains("MoodleSession="), site.constData());
        visit(QStringLiteral("https://mis.zuvi.test/test/echo"));
        const QByteArray mis = web.requestsTo(QStringLiteral("https://mis.zuvi.test/test/echo")).first().header("cookie");
        QVERIFY2(!mis.contains("MISHOST=") && !mis.contains("MISDOM="), mis.constData());
        visit(QStringLiteral("https://wall.zuvi.test/next"));
        // The value w2 comes from /again, so the wall's cookie outlived the logout and is still
        // sent.
        QVERIFY(web.requestsTo(QStringLiteral("https://wall.zuvi.test/next")).first().header("cookie").contains("wall=w2"));
    }

    void campusWallGoesBackClearsAndOpensItsPrivacyPage()
    {
        QmlScene scene = makeQmlScene("import QtQuick\nimport Velmira.Web\n"
                                      "Window { width: 900; height: 640\n"
                                      "  RoririCampusWallPage { anchors.fill: parent } }");
        QVERIFY(scene);
        auto *state = scene.window->findChild<RoririCampusWallPageState *>();
        QTRY_VERIFY_WITH_TIMEOUT(state->controller()->isAttached(), 15000);
        // Asks the live page at each call, so it can be polled while a navigation is under way.
        const auto title = [&] {
            return awaitTask(state->controller()->evaluateJavascript(QStringLiteral("document.title"))).toString();
        };
        QTRY_COMPARE_WITH_TIMEOUT(title(), QStringLiteral("vu校园墙"), 15000);
        const auto wallCookies = [] {
            int count = 0;
            for (const QNetworkCookie &cookie : WebEngineRuntime::load()->store(false).cookies())
                count += cookie.name() == "wall";
            return count;
        };
        // Stays at one although the logout test left wall=w2: the cookie set by this first visit
        // has the same name, host and path and takes its place.
        QTRY_COMPARE_WITH_TIMEOUT(wallCookies(), 1, 10000);
        QVERIFY(!scene.screenshot("roriri_campus_wall.png").isEmpty());

        // Set up before the first back(), so the request to close cannot be missed.
        QSignalSpy closing(state, &RoririCampusWallPageState::closeRequested);
        state->back(); // nothing to go back to: the page closes
        QTRY_COMPARE(closing.size(), 1);
        // A click of the user's, so the page enters the history.
        const QVariant box = awaitTask(state->controller()->evaluateJavascript(QStringLiteral(
            "(r => [r.left + r.width / 2, r.top + r.height / 2])(document.getElementById('next').getBoundingClientRect())")));
        // The script returns the link's centre as x and y within the page; with left 8 and width
        // 60, x is 38. mapToScene then adds the view's place in the window.
        const QVariantList centre = box.toList();
        QCOMPARE(centre.size(), 2);
        QQuickItem *view = scene.item("roririWebView");
        const QPointF at = view->mapToScene(QPointF(centre[0].toDouble(), centre[1].toDouble()));
        QTest::mouseClick(scene.window.get(), Qt::LeftButton, {}, at.toPoint());
        QTRY_COMPARE_WITH_TIMEOUT(title(), QStringLiteral("第二页"), 15000);
        state->back();
        QTRY_COMPARE_WITH_TIMEOUT(title(), QStringLiteral("vu校园墙"), 15000);
        // Now there was a page to go back to, so back() moved within the history and asked for no
        // second closing.
        QCOMPARE(closing.size(), 1);

        // Cancelling the confirmation clears nothing; confirming clears the login.
        scene.item("roririClearDialog")->setVisible(true);
        scene.click(scene.item("roririClearCancel"));
        // Clearing would happen after a delay, so the unchanged count is checked only after giving
        // it time.
        QTest::qWait(300);
        QCOMPARE(wallCookies(), 1);
        // The cancelled dialog is shown again for the second answer.
        scene.item("roririClearDialog")->setVisible(true);
        scene.click(scene.item("roririClearConfirm"));
        QTRY_COMPARE_WITH_TIMEOUT(wallCookies(), 0, 10000);

        // Records the addresses it is asked to open, so no real browser is started.
        FakeExternalOpener opener;
        QTemporaryDir folder;
        FakeKnownFolders folders(folder.path());
        NativeActions actions(opener, folders, SystemClock::instance());
        // The page gets a pointer to a local object that is destroyed before the scene; it is
        // taken back at the end.
        state->setNativeActions(&actions);
        state->openPrivacyPolicy();
        // Exactly one address, the one given to configureForThisProcess, goes to the external
        // opener.
        QTRY_COMPARE(opener.opened, QList<QUrl>{QUrl("https://wall.zuvi.test/privacy.html")});
        state->setNativeActions(nullptr);
    }

private:
    // session may be null, which stands for a signed-out user. The cast stores it as a QObject
    // pointer, the type a QML var property can hold.
    QmlScene officialScene(const QString &url, AppSessionController *session)
    {
        return makeQmlScene("import QtQuick\nimport Velmira.Web\n"
                            "Window { width: 900; height: 640; property var session\n"
                            "  OfficialWebPage { anchors.fill: parent; title: '学校页面'; url: '" + url.toUtf8()
                                + "'; sessionController: session } }",
                            {{"session", QVariant::fromValue(static_cast<QObject *>(session))}});
    }
};

int main(int argc, char **argv)
{
    return velmira::test::runWebEngineTest<TestWebPages>(argc, argv);
}

#include "tst_web_pages.moc"
