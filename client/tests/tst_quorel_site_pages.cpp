// The course-site tab's site pages with the real browser engine, under the
// scripts' X server: each section's panel opens its path with the course
// site's cookie session, and the refresh starts over from that path.
#include "course_site/pages/quorel_page.h"
#include "course_site/pages/web_mirror_page.h"
#include "support/async_test.h"
#include "support/web_engine_test.h"
#include "support/qml_scene.h"
#include "support/shell_session_fixture.h"
#include "widgets/root_navigator.h"

#include <QGuiApplication>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

// Q_IMPORT_QML_PLUGIN refers to a statically linked QML module so that the linker keeps its
// registration code. The QML text built in the test imports Velmira.ShellCore by name and would
// fail to load without it.
Q_IMPORT_QML_PLUGIN(Velmira_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AppServicesPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_ShellCorePlugin)
#include "app/tab_qml_plugins.h"

using namespace velmira;
using namespace velmira::test;

// One login serves every row: initTestCase makes the peers and the session, and each row builds
// its own scene around that same session.
class TestQuorelSitePages : public QObject {
    Q_OBJECT

    std::unique_ptr<ShellSessionPeers> m_peers;
    // Members are destroyed in reverse order, so the session, which the peers made, goes before
    // them. Keep it declared after m_peers.
    std::unique_ptr<AppSessionController> m_session;

    // Gives null while no panel is visible, so callers can poll it with QTRY_VERIFY until the page
    // has built one.
    static MirrorWebViewPanelState *panelState(const QmlScene &scene)
    {
        QQuickItem *panel = scene.visibleItem(QStringLiteral("mirrorWebViewPanel"));
        return panel ? panel->property("state").value<MirrorWebViewPanelState *>() : nullptr;
    }

private slots:
    void initTestCase()
    {
        m_peers = std::make_unique<ShellSessionPeers>();
        m_session = m_peers->makeSession();
        awaitTask(m_session->login(ShellSessionPeers::kUser, ShellSessionPeers::kPassword));
        // A failure here makes Qt Test skip the rows, which would otherwise run without a session.
        QVERIFY(m_session->isLoggedIn());
    }

    void sitePagesOpenWithTheSessionAndRefreshFromTheirPath_data()
    {
        QTest::addColumn<int>("section");
        QTest::addColumn<QString>("path");
        QTest::newRow("blogs") << int(QuorelSection::sitePagesBlogs) << "/blog/index.php";
        // This path has a query of its own, so the URL comparisons also show that the query
        // survives opening and refreshing.
        QTest::newRow("badges") << int(QuorelSection::sitePagesBadges) << "/badges/view.php?type=1";
        QTest::newRow("tags") << int(QuorelSection::sitePagesTags) << "/tag/search.php";
    }
    void sitePagesOpenWithTheSessionAndRefreshFromTheirPath()
    {
        QFETCH(int, section);
        QFETCH(QString, path);
        QmlScene scene = makeQmlScene(
            "import QtQuick\nimport Velmira.ShellCore\nimport Velmira.Quorel\n"
            "Window { width: 1200; height: 800; property var session\n"
            "  RootNavigator { anchors.fill: parent; initialPage: Component {\n"
            "    QuorelPage { sessionController: session } } } }",
            {{"session", QVariant::fromValue(static_cast<QObject *>(m_session.get()))}});
        // The scene is checked before its items are used, since QML that fails to load has no page
        // to look up.
        QVERIFY(scene);
        QQuickItem *page = scene.item("quorelPage");
        auto *state = page->property("pageState").value<QuorelPageState *>();
        state->setSection(section);

        MirrorWebViewPanelState *panel = nullptr;
        // QTRY_VERIFY evaluates its expression again on each try, so the assignment inside it
        // fetches the panel afresh until one is visible.
        QTRY_VERIFY((panel = panelState(scene)));
        QTRY_VERIFY_WITH_TIMEOUT(!panel->loading(), 15000);
        // Checked before the URL so that a failed load reports its own text rather than a bare URL
        // mismatch.
        QCOMPARE(panel->failureText(), QString());
        QCOMPARE(panel->resolvedUrl(), ShellSessionPeers::kSite + path);
        // The panel carries the course site's browser session.
        const auto snapshot = panel->snapshotValue().value<WebSessionSnapshotPtr>();
        QVERIFY(snapshot);
        const auto session = std::find_if(snapshot->cookies().cbegin(), snapshot->cookies().cend(),
                                          [](const WebSessionCookie &c) { return c.name == "MoodleSession"; });
        QVERIFY(session != snapshot->cookies().cend());
        // A cookie of the right name is not enough: the site peer maps its value back to a user,
        // which must be the one who logged in.
        QVERIFY(m_peers->site.browserUser(session->value) == ShellSessionPeers::kUser);

        QQuickItem *browser = nullptr;
        // The browser item is waited for separately, because the panel's loading flag can clear
        // before the item is visible.
        QTRY_VERIFY_WITH_TIMEOUT((browser = scene.visibleItem("mirrorBrowser")), 15000);
        QCOMPARE(browser->property("url").toUrl().toString(), ShellSessionPeers::kSite + path);
        // The user moves on inside the panel; the refresh starts from the path.
        browser->setProperty("url", QUrl(ShellSessionPeers::kSite + "/user/profile.php"));
        // QPointer turns null when its object is destroyed, whereas the plain pointers would
        // dangle after the refresh.
        QPointer<QQuickItem> oldBrowser = browser;
        QPointer<MirrorWebViewPanelState> oldPanel = panel;
        QQuickItem *refresh = scene.visibleItem("quorelAppBarRefresh");
        QVERIFY(refresh);
        // A disabled button would ignore the click, so the test waits until the refresh is
        // enabled.
        QTRY_VERIFY(refresh->isEnabled());
        scene.click(refresh);
        // Refreshing replaces the panel state instead of reusing it. Waiting for the old one to
        // die keeps the next lookup from returning it.
        QTRY_VERIFY(!oldPanel);
        QTRY_VERIFY((panel = panelState(scene)));
        QTRY_VERIFY_WITH_TIMEOUT(!panel->loading(), 15000);
        QCOMPARE(panel->resolvedUrl(), ShellSessionPeers::kSite + path);
        // Both halves matter: the first rules out a missing browser, the second the old one, which
        // still shows the profile page. If the old item is already gone, oldBrowser is null and
        // any visible browser passes.
        QTRY_VERIFY_WITH_TIMEOUT((browser = scene.visibleItem("mirrorBrowser")) && browser != oldBrowser, 15000);
        QCOMPARE(browser->property("url").toUrl().toString(), ShellSessionPeers::kSite + path);
    }
};

int main(int argc, char **argv)
{
    return velmira::test::runWebEngineTest<TestQuorelSitePages>(argc, argv);
}

#include "tst_quorel_site_pages.moc"
