// The embedded browser and the pages on it with the real engine, under the
// scripts' X server, against the fake course site and university hosts.

#include "core/clock.h"
#include "services/native_actions.h"
#include "support/async_test.h"
#include "support/fake_external_opener.h"
#include "support/fake_known_folders.h"
#include "support/qml_scene.h"
#include "support/shell_session_fixture.h"
#include "widgets/native_mirror_webview.h"
#include "pages/web_mirror_page.h"
#include "widgets/zuvi_notice.h"

#include <QDir>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

Q_IMPORT_QML_PLUGIN(Velmira_WebPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AppServicesPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_ShellCorePlugin)

using namespace velmira;
using namespace velmira::test;

namespace {

const QString kSite = ShellSessionPeers::kSite;

QByteArray page(const QByteArray &title, const QByteArray &body = {})
{
    return "<!doctype html><html><head><meta charset=utf-8><title>" + title + "</title></head>"
           "<body style='font-family:sans-serif'><h1>" + title + "</h1>" + body + "</body></html>";
}

FakeHandler html(const QByteArray &body, const FakeHeaders &extra = {})
{
    FakeHeaders headers{{"Content-Type", "text/html; charset=utf-8"}};
    headers.append(extra);
    return FakeWeb::reply(200, headers, body);
}

QString toastText(QQuickItem *context)
{
    QQuickItem *card = ZuviToast::instance()->currentCard(context);
    return card ? card->property("message").toString() : QString();
}

} // namespace

class TestWebPages : public QObject {
    Q_OBJECT

    std::unique_ptr<ShellSessionPeers> m_peers;
    std::unique_ptr<AppSessionController> m_session;
    int m_failures = 0;
    // Set VELMIRA_WEB_TLS=1 to run the tests whose pages come over HTTPS.
    const bool m_engineReachesFakes = qEnvironmentVariableIntValue("VELMIRA_WEB_TLS") == 1;

    // A window with one view of `url`; `snapshot` goes in as its session.
    QmlScene viewScene(const QString &url, WebSessionSnapshotPtr snapshot, const QByteArray &extra = {})
    {
        return makeQmlScene("import QtQuick\nimport Velmira.Web\n"
                            "Window { width: 900; height: 640; property var snapshot\n"
                            "  NativeMirrorWebView { objectName: 'view'; anchors.fill: parent; initialUrl: '"
                                + url.toUtf8() + "'; session: snapshot; errorTitle: '学校页面加载失败';"
                                " errorMessage: '请检查网络后重新建立登录会话。'; canReload: true\n" + extra + "\n} }",
                            {{"snapshot", QVariant::fromValue(snapshot)}});
    }
    static QObject *coreOf(const QmlScene &scene) { return scene.item("view")->property("core").value<QObject *>(); }
    static bool loaded(const QmlScene &scene)
    {
        QObject *core = coreOf(scene);
        return core->property("browserReady").toBool() && !core->property("loading").toBool();
    }

private slots:
    void initTestCase()
    {
        m_peers = std::make_unique<ShellSessionPeers>();
        // The engine trusts the NSS database of HOME, not Qt's settings.
        const QString nss = QDir::home().filePath(QStringLiteral(".pki/nssdb"));
        QVERIFY(QDir().mkpath(nss));
        const QString pem = QDir::home().filePath(QStringLiteral("ca.pem"));
        QFile file(pem);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(m_peers->web.authority().certificate().toPem());
        file.close();
        QCOMPARE(QProcess::execute(QStringLiteral("certutil"),
                                   {"-N", "-d", "sql:" + nss, "--empty-password"}), 0);
        QCOMPARE(QProcess::execute(QStringLiteral("certutil"),
                                   {"-A", "-d", "sql:" + nss, "-n", "Velmira Test CA", "-t", "C,,", "-i", pem}), 0);

        FakeWeb &web = m_peers->web;
        web.on(kSite + "/mod/page/view.php", html(page("第一周讲义", "<p>课程页面正文</p>")));
        web.on(kSite + "/pluginfile.php/12/mod_resource/content/1/notes.pdf",
               FakeWeb::reply(200, {{"Content-Type", "application/pdf"}}, "%PDF-1.4 fake"));
        web.on(kSite + "/pluginfile.php/13/mod_resource/content/1/gone.pdf", FakeWeb::reply(404));
        web.on(kSite + "/test/fail", [this](const std::shared_ptr<FakeExchange> &exchange) {
            ++m_failures;
            exchange->closeAbruptly();
        });
        web.on(kSite + "/test/cookies",
               html(page("cookies"), {{"Set-Cookie", "HOSTC=h1; Path=/; Secure"},
                                      {"Set-Cookie", "DOMC=d1; Domain=zuvi.test; Path=/; Secure"}}));
        web.on(kSite + "/test/links",
               html(page("links", "<a id=other href='https://quorel.zuvi.test:8443/elsewhere'>other port</a>")));
        web.on("https://quorel.zuvi.test:8443/elsewhere", html(page("elsewhere")));
        web.on("https://popup.zuvi.test/", html(page("popup")));

        m_session = m_peers->makeSession();
        awaitTask(m_session->login(ShellSessionPeers::kUser, ShellSessionPeers::kPassword));
        QVERIFY(m_session->isLoggedIn());
    }

    void mirrorPageShowsTheCoursePageAndDownloadsItsDocument()
    {
        if (!m_engineReachesFakes)
            QSKIP("The engine opens tunnels through the test proxy but no request reaches the fakes yet");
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
        QVERIFY2(first.header("cookie").contains("MoodleSession="), first.header("cookie").constData());
        QObject *view = scene.item("mirrorPanelView");
        QVERIFY(view);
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
        state->setNativeActions(&actions);
        state->download();
        state->download(); // a second press while the first runs does nothing
        QTRY_VERIFY_WITH_TIMEOUT(toastText(scene.item("page")).startsWith(QStringLiteral("下载完成")), 15000);
        QCOMPARE(toastText(scene.item("page")), QStringLiteral("下载完成：notes.pdf"));
        const QList<RecordedRequest> fetched =
            m_peers->web.requestsTo(kSite + "/pluginfile.php/12/mod_resource/content/1/notes.pdf");
        QCOMPARE(fetched.size(), 1);
        QCOMPARE(fetched[0].url.query(), QStringLiteral("forcedownload=1"));
        QVERIFY(fetched[0].header("cookie").contains("MoodleSession="));
        QVERIFY(!state->downloading());

        // A refused download says why, and the progress notice goes away.
        state->setActionUrl(QStringLiteral("/pluginfile.php/13/mod_resource/content/1/gone.pdf"));
        state->download();
        QTRY_VERIFY_WITH_TIMEOUT(toastText(scene.item("page")).startsWith(QStringLiteral("下载失败")), 15000);
        state->setNativeActions(nullptr);
    }

    void refusedNavigationAndPopupsOpenNothing()
    {
        if (!m_engineReachesFakes)
            QSKIP("The engine opens tunnels through the test proxy but no request reaches the fakes yet");
        QmlScene scene = viewScene(kSite + "/test/links", WebSessionSnapshot::create(kSite, {}),
                                   "property var blocked: []; onNavigationBlocked: url => blocked = blocked.concat([url])");
        QVERIFY(scene);
        QTRY_VERIFY_WITH_TIMEOUT(loaded(scene), 15000);
        NativeMirrorWebViewController controller;
        scene.item("view")->setProperty("controller", QVariant::fromValue(&controller));
        QTRY_VERIFY(controller.isAttached());
        m_peers->web.clearRequests();
        awaitTask(controller.evaluateJavascript(QStringLiteral("window.open('https://popup.zuvi.test/'); 1")));
        awaitTask(controller.evaluateJavascript(QStringLiteral("document.getElementById('other').click(); 1")));
        QTRY_COMPARE_WITH_TIMEOUT(scene.item("view")->property("blocked").toStringList(),
                                  QStringList{"https://quorel.zuvi.test:8443/elsewhere"}, 10000);
        QTest::qWait(500);
        QVERIFY(m_peers->web.requestsTo("https://quorel.zuvi.test:8443/elsewhere").isEmpty());
        QVERIFY(m_peers->web.requestsTo("https://popup.zuvi.test/").isEmpty());
        QCOMPARE(awaitTask(controller.evaluateJavascript(QStringLiteral("document.title"))).toString(),
                 QStringLiteral("links"));
    }

    void threeFailuresShowTheErrorPanel()
    {
        if (!m_engineReachesFakes)
            QSKIP("The engine opens tunnels through the test proxy but no request reaches the fakes yet");
        m_failures = 0;
        QmlScene scene = viewScene(kSite + "/test/fail", WebSessionSnapshot::create(kSite, {}));
        QVERIFY(scene);
        QTRY_VERIFY_WITH_TIMEOUT(scene.visibleItem("mirrorErrorPanel"), 15000);
        QCOMPARE(m_failures, 3);
        QVERIFY(!scene.screenshot("web_view_error_panel.png").isEmpty());
    }

    void readBackGivesHostOnlyAndDomainCookies()
    {
        if (!m_engineReachesFakes)
            QSKIP("The engine opens tunnels through the test proxy but no request reaches the fakes yet");
        QmlScene scene = viewScene(kSite + "/test/cookies", WebSessionSnapshot::create(kSite, {}),
                                   "publishesCookies: true; property var published: null;"
                                   " onCookiesPublished: cookies => published = cookies");
        QVERIFY(scene);
        QTRY_VERIFY_WITH_TIMEOUT(scene.item("view")->property("published").isValid()
                                     && !scene.item("view")->property("published").isNull(), 15000);
        const auto cookies = scene.item("view")->property("published").value<QList<WebSessionCookie>>();
        QHash<QString, WebSessionCookie> byName;
        for (const WebSessionCookie &cookie : cookies)
            byName.insert(cookie.name, cookie);
        QVERIFY(byName.contains("HOSTC"));
        QVERIFY(byName.contains("DOMC"));
        QCOMPARE(byName["HOSTC"].domain, QStringLiteral("quorel.zuvi.test"));
        QVERIFY(byName["HOSTC"].hostOnly);
        QCOMPARE(byName["DOMC"].domain, QStringLiteral(".zuvi.test"));
        QVERIFY(!byName["DOMC"].hostOnly);
        QVERIFY(byName["DOMC"].secure);
    }

    void panelShowsADataDocument()
    {
        const QString document = QStringLiteral("data:text/html;charset=utf-8,")
                                 + QString::fromLatin1(QUrl::toPercentEncoding(QString::fromUtf8(page("文件夹说明"))));
        QmlScene scene = makeQmlScene("import QtQuick\nimport Velmira.Web\n"
                                      "Window { width: 800; height: 600; property var session\n"
                                      "  MirrorWebViewPanel { objectName: 'panel'; anchors.fill: parent;"
                                      "    sessionController: session; url: '" + document.toUtf8() + "' } }",
                                      {{"session", QVariant::fromValue(static_cast<QObject *>(m_session.get()))}});
        QVERIFY(scene);
        auto *state = scene.window->findChild<MirrorWebViewPanelState *>();
        QTRY_VERIFY_WITH_TIMEOUT(state->controller()->isAttached(), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(awaitTask(state->controller()->evaluateJavascript(QStringLiteral("document.title")))
                                      .toString(),
                                  QStringLiteral("文件夹说明"), 15000);
        QVERIFY(!scene.visibleItem("mirrorErrorPanel"));
    }
};

int main(int argc, char **argv)
{
    // A throw-away HOME: the engine keeps its state and reads the trusted
    // certificates there.
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    QtWebEngineQuick::initialize();
    QGuiApplication app(argc, argv);
    TestWebPages test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_web_pages.moc"
