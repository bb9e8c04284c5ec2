/*
 * Runs the update prompt in a real QML scene against a fake download site, a fake clock and a
 * recorded browser opener. A test serves a manifest, hands an AppUpdateController to the scene's
 * listener and awaits a check; the controller's notification then makes the listener open the
 * modal later, from the event loop. So a prompt that must appear is awaited with a QTRY macro, and
 * one that must not appear is ruled out only after events have run. Some tests swap the modal for
 * a recorder, the others click through the real one.
 */
#ifndef Q_MOC_RUN
#include "core/async_outcome.h"
#include "support/fake_clock.h"
#endif
#include "services/app_version_service.h"
#include "services/native_actions.h"
#include "state/app_update_controller.h"
#include "support/async_test.h"
#include "support/fake_web.h"
#include "support/qml_scene.h"
#include "support/update_site_fixture.h"
#include "widgets/app_update_prompt.h"

#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

#include <memory>

// Statically linked QML plugins must be pulled into the executable by name; without these two
// lines the imports in kScene would not resolve.
Q_IMPORT_QML_PLUGIN(Velmira_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AppServicesPlugin)

using namespace velmira;
using namespace std::chrono_literals;
using velmira::test::awaitTask;
using velmira::test::FakeClock;
using velmira::test::FakeWeb;
using velmira::test::QmlScene;
using velmira::test::UpdateSiteFixture;

namespace {

// Tests find items by objectName, so "page" and "listener" must keep their names. windowWidth is a
// property of its own so that a test can pass a width when it makes the scene: 900 gives the
// dialog form of the modal, 600 the bottom sheet.
const QByteArray kScene = R"QML(
import QtQuick
import Velmira.Theme
import Velmira.AppServices

Window {
    property int windowWidth: 900
    width: windowWidth
    height: 700
    ZuviTheme.theme: AppTheme.light

    Rectangle {
        anchors.fill: parent
        color: ZuviTheme.tokens.canvas
        Item { objectName: "page"; anchors.fill: parent }
    }
    AppUpdatePromptListener {
        objectName: "listener"
        anchors.fill: parent
    }
}
)QML";

} // namespace

// QObject has to stay the first base class, as moc requires. The private fixture base supplies
// m_web, m_clock, m_opener and the manifest helpers that the tests share.
class TstAppUpdatePrompt : public QObject, private UpdateSiteFixture {
    Q_OBJECT

    std::unique_ptr<AppUpdateController> makeController(const QString &installed = QStringLiteral("40"))
    {
        // The factory captures the fixture by pointer and the installed build by value. With the
        // default of 40, a manifest for build 41 or later counts as a new release.
        return std::make_unique<AppUpdateController>(
            [this, installed]() -> std::shared_ptr<AppUpdateDriver> { return websiteDriver(installed); }, &m_clock);
    }

    // Calling this again replaces the previous reply, which is how a test publishes a newer build,
    // or ends an outage, between two checks.
    void serveBuild(int build) { m_web->on(kManifestUrl, FakeWeb::reply(200, {}, manifestForBuild(build))); }

    // The cast gives null if the scene has no listener under that name, and the tests use the
    // result directly.
    static AppUpdatePromptListener *listenerOf(const QmlScene &scene)
    {
        return qobject_cast<AppUpdatePromptListener *>(scene.item(QStringLiteral("listener")));
    }

    // The modal currently shown, or null.
    static QQuickItem *modal(const QmlScene &scene) { return scene.visibleItem(QStringLiteral("app-update-modal")); }

    // A missing or invisible item yields "<hidden>" rather than an empty string, so a comparison
    // can tell an absent label from a blank one.
    static QString textOf(const QmlScene &scene, const QString &name)
    {
        QQuickItem *item = scene.visibleItem(name);
        return item ? item->property("text").toString() : QStringLiteral("<hidden>");
    }

private Q_SLOTS:
    void initTestCase() { velmira::test::useSoftwareRendering(); }
    // QtTest calls this before each test function and cleanup() after it, also when the test
    // failed. A test's scene and controller are locals, so they are gone before the site stops.
    void init() { startUpdateSite(); }
    void cleanup() { stopUpdateSite(); }

    // Which checks open the prompt, with the modal replaced by a recorder.
    void promptOncePerRelease()
    {
        QmlScene scene = velmira::test::makeQmlScene(kScene);
        QVERIFY(scene);
        AppUpdatePromptListener *listener = listenerOf(scene);
        QStringList shown;
        QList<QQuickItem *> contexts;
        AsyncOutcome<void> close;
        // The recorder acts as an open modal: it notes the call, then stays suspended until the
        // test completes the outcome.
        listener->setModalOpener([&](QQuickItem *context, AppUpdateController *controller) -> QCoro::Task<> {
            Q_UNUSED(controller);
            // Reading the label here also checks that the listener records the release before it
            // opens the modal.
            shown.append(listener->lastPromptedLabel());
            contexts.append(context);
            // The coroutine awaits its own copy, which shares its result with close. Assigning a
            // new outcome to close later therefore does not disturb a prompt that is already
            // waiting.
            const AsyncOutcome<void> closed = close;
            co_await closed;
        });
        const auto controller = makeController();
        serveBuild(41);
        // Attached before initialize(), because initialize() already runs the first automatic
        // check and the listener should hear its result.
        listener->setController(controller.get());
        awaitTask(controller->initialize());
        // Shown after the current frame, not inside the notification.
        QVERIFY(shown.isEmpty());
        QTRY_COMPARE(shown, QStringList{"2.3.0+41"});
        // With no context function set, the listener passes itself as the context.
        QCOMPARE(contexts, QList<QQuickItem *>{listener});
        QVERIFY(listener->promptPending());

        // While it is open nothing else is offered, not even a newer build.
        serveBuild(42);
        // The argument tells whether the check is manual; false makes it an automatic one.
        awaitTask(controller->checkForUpdates(false));
        QCoreApplication::processEvents();
        QCOMPARE(shown.size(), 1);
        close.setValue();
        // No events run between these two lines: completing the outcome resumes the recorder and
        // ends the pending prompt at once.
        QVERIFY(!listener->promptPending());
        // The opener holds close by reference, so its next call picks up the new outcome.
        close = AsyncOutcome<void>();
        close.setValue(); // later prompts close at once

        // The newer build is offered at the next notification; the same
        // build found again is not.
        awaitTask(controller->checkForUpdates(false));
        QTRY_COMPARE(shown.size(), 2);
        QCOMPARE(shown.last(), QStringLiteral("2.3.0+42"));
        awaitTask(controller->checkForUpdates(false));
        QCoreApplication::processEvents();
        QCOMPARE(shown.size(), 2);

        // A manual check never prompts through the listener.
        serveBuild(43);
        awaitTask(controller->checkForUpdates(true));
        QCoreApplication::processEvents();
        QCOMPARE(shown.size(), 2);
        // The manual check has already found build 43 but did not mark it as offered, so the next
        // automatic check still prompts for it.
        awaitTask(controller->checkForUpdates(false));
        QTRY_COMPARE(shown.size(), 3);
        QCOMPARE(shown.last(), QStringLiteral("2.3.0+43"));

        // A listener given another controller forgets what it offered.
        const auto other = makeController();
        listener->setController(other.get());
        // The site still serves build 43. A fourth entry with the same label as the third shows
        // that the memory of offered releases went with the old controller.
        awaitTask(other->initialize());
        QTRY_COMPARE(shown.size(), 4);
        QCOMPARE(shown.last(), QStringLiteral("2.3.0+43"));
    }

    // Offline at start, the user page finds a release by hand; back in the
    // foreground the automatic check fails. Nothing the automatic checks
    // found is offered, so the listener stays quiet throughout.
    void aReleaseFoundByHandIsNotOfferedByAFailingAutomaticCheck()
    {
        QmlScene scene = velmira::test::makeQmlScene(kScene);
        AppUpdatePromptListener *listener = listenerOf(scene);
        int shown = 0;
        listener->setModalOpener([&](QQuickItem *, AppUpdateController *) -> QCoro::Task<> {
            ++shown;
            co_return;
        });
        const auto controller = makeController();
        listener->setController(controller.get());
        m_web->on(kManifestUrl, FakeWeb::reply(503));
        awaitTask(controller->initialize());
        serveBuild(41);
        QCOMPARE(awaitTask(controller->checkForUpdates(true)), AppUpdateCheckOutcome::available);
        m_web->on(kManifestUrl, FakeWeb::reply(503));
        QStringList seen;
        // Connected only after the manual check, so the list holds nothing but the states of the
        // automatic one.
        connect(controller.get(), &AppUpdateController::changed, this, [&] {
            seen.append(controller->stateKind() + (controller->lastCheckWasManual() ? " manual" : " automatic"));
        });
        awaitTask(controller->checkAutomaticallyIfDue());
        // A count that must stay zero would satisfy QTRY_COMPARE at once, so the event loop gets a
        // fixed time in which a wrong prompt could show up.
        QTest::qWait(50);
        QCOMPARE(shown, 0);
        QCOMPARE(listener->lastPromptedLabel(), QString());
        // The manual flag is already cleared when the check starts, and no "available automatic"
        // state is reported that the listener could take for a new find.
        QCOMPARE(seen, (QStringList{"checking automatic", "failed automatic"}));
    }

    // A context outside any window cannot carry a modal. The listener then drops the prompt but
    // still records the release, so a later check does not bring it back.
    void anUnmountedContextSkipsTheRelease()
    {
        QmlScene scene = velmira::test::makeQmlScene(kScene);
        AppUpdatePromptListener *listener = listenerOf(scene);
        int shown = 0;
        listener->setModalOpener([&](QQuickItem *, AppUpdateController *) -> QCoro::Task<> {
            ++shown;
            co_return;
        });
        QQuickItem detached; // in no window
        bool mounted = false;
        listener->setContextFunction([&]() -> QQuickItem * {
            return mounted ? scene.item(QStringLiteral("page")) : &detached;
        });
        const auto controller = makeController();
        serveBuild(41);
        listener->setController(controller.get());
        awaitTask(controller->initialize());
        QTRY_VERIFY(!listener->promptPending());
        QCOMPARE(shown, 0);
        QCOMPARE(listener->lastPromptedLabel(), QStringLiteral("2.3.0+41"));
        mounted = true;
        // The context is usable now and the build is the same; the count stays zero because the
        // label was recorded above.
        awaitTask(controller->checkForUpdates(false));
        QCoreApplication::processEvents();
        QCOMPARE(shown, 0);
    }

    // The real modal, opened by an automatic check.
    void modalOffersTheDownload()
    {
        QmlScene scene = velmira::test::makeQmlScene(kScene);
        const auto controller = makeController();
        serveBuild(41);
        listenerOf(scene)->setController(controller.get());
        awaitTask(controller->initialize());
        QTRY_VERIFY(modal(scene));
        QVERIFY(scene.visibleItem(QStringLiteral("zuvi-adaptive-modal-dialog")));
        QCOMPARE(textOf(scene, QStringLiteral("zuviModalFrameTitle")), QStringLiteral("软件更新"));
        QCOMPARE(textOf(scene, QStringLiteral("app-update-version")), QStringLiteral("2.3.0+41"));
        // The listener's prompt leaves the installed version out; it appears when the caller of
        // showAppUpdateModal() passes one, as in retryAfterAFailedCheck().
        QCOMPARE(textOf(scene, QStringLiteral("app-update-installed-version")), QStringLiteral("<hidden>"));
        QCOMPARE(scene.items(QStringLiteral("app-update-note")).size(), 2);
        QCOMPARE(textOf(scene, QStringLiteral("app-update-status-text")),
                 QStringLiteral("新版本将通过系统浏览器从官网下载安装"));
        QVERIFY(scene.visibleItem(QStringLiteral("app-update-later")));
        QVERIFY(!scene.visibleItem(QStringLiteral("app-update-retry")));
        QVERIFY(!scene.screenshot(QStringLiteral("app_update_prompt.png")).isEmpty());

        // The browser cannot be started: the modal stays and offers a retry.
        m_opener.answer = false;
        scene.click(scene.visibleItem(QStringLiteral("app-update-open-website")));
        QTRY_COMPARE(textOf(scene, QStringLiteral("app-update-status-text")), QStringLiteral("无法打开官网，请重试"));
        QVERIFY(modal(scene));
        QVERIFY(!scene.visibleItem(QStringLiteral("app-update-open-website")));
        QCOMPARE(controller->statusLabel(), QStringLiteral("打开官网失败"));
        // The release stays shown.
        QCOMPARE(textOf(scene, QStringLiteral("app-update-version")), QStringLiteral("2.3.0+41"));
        QVERIFY(!scene.screenshot(QStringLiteral("app_update_prompt_open_failed.png")).isEmpty());

        m_opener.answer = true;
        // After a failed launch, retry opens the website again. After a failed check the same
        // button repeats the check instead.
        scene.click(scene.visibleItem(QStringLiteral("app-update-retry")));
        QTRY_VERIFY(!modal(scene));
        // The opener also records the attempt it refused, so the failed click and the retry make
        // two.
        QCOMPARE(m_opener.opened.size(), 2);
        QCOMPARE(m_opener.opened.last(), QUrl("https://www.velmira-app.cn/downloads/v41.exe"));
        QCOMPARE(controller->statusLabel(), QStringLiteral("有新版本"));
    }

    void laterClosesForGood()
    {
        QmlScene scene = velmira::test::makeQmlScene(kScene);
        const auto controller = makeController();
        serveBuild(41);
        listenerOf(scene)->setController(controller.get());
        awaitTask(controller->initialize());
        QTRY_VERIFY(modal(scene));
        scene.click(scene.visibleItem(QStringLiteral("app-update-later")));
        QTRY_VERIFY(!modal(scene));
        QVERIFY(m_opener.opened.isEmpty());
        // Seven hours on, the automatic check is due again.
        m_clock.setNow(m_clock.now().plusSeconds(7 * 3600));
        awaitTask(controller->checkAutomaticallyIfDue());
        // One request came from initialize() and one from the check above. This proves that the
        // second check really ran, so the absent modal is not merely a skipped check.
        QCOMPARE(m_web->requestsTo(kManifestUrl).size(), 2);
        QTest::qWait(50);
        QVERIFY(!modal(scene));
    }

    // As the user page opens it: with the installed version, on a narrow
    // window, after a failed check.
    void retryAfterAFailedCheck()
    {
        QmlScene scene = velmira::test::makeQmlScene(kScene, {{"windowWidth", 600}});
        const auto controller = makeController();
        m_web->on(kManifestUrl, FakeWeb::reply(503));
        awaitTask(controller->initialize());
        QCOMPARE(controller->statusLabel(), QStringLiteral("检查失败"));

        // The modal is up as soon as the call returns, and the returned task finishes when it
        // closes. The blanks around the version are trimmed before display, as the later
        // comparison with "1.0.0+40" shows.
        auto closed = showAppUpdateModal(scene.item(QStringLiteral("page")), controller.get(), QStringLiteral(" 1.0.0+40 "));
        QVERIFY(modal(scene));
        QVERIFY(scene.visibleItem(QStringLiteral("zuvi-adaptive-modal-bottom-sheet")));
        QVERIFY(!scene.visibleItem(QStringLiteral("zuvi-adaptive-modal-drag-handle")));
        QVERIFY(!scene.visibleItem(QStringLiteral("app-update-version-row")));
        QCOMPARE(textOf(scene, QStringLiteral("app-update-status-text")), QStringLiteral("检查更新失败，请重试"));

        serveBuild(41);
        scene.click(scene.visibleItem(QStringLiteral("app-update-retry")));
        // Compared right after the click, with no waiting in between, to catch the short checking
        // state before the reply is processed.
        QCOMPARE(controller->statusLabel(), QStringLiteral("检查中"));
        QVERIFY(scene.visibleItem(QStringLiteral("app-update-spinner")));
        QCOMPARE(textOf(scene, QStringLiteral("app-update-status-text")), QStringLiteral("正在检查更新"));
        QTRY_COMPARE(textOf(scene, QStringLiteral("app-update-version")), QStringLiteral("2.3.0+41"));
        QVERIFY(controller->lastCheckWasManual());
        QCOMPARE(textOf(scene, QStringLiteral("app-update-installed-version")), QStringLiteral("1.0.0+40"));
        QVERIFY(scene.visibleItem(QStringLiteral("app-update-open-website")));
        QVERIFY(!scene.screenshot(QStringLiteral("app_update_prompt_sheet.png")).isEmpty());

        scene.click(scene.visibleItem(QStringLiteral("zuviModalFrameClose")));
        // Closing the frame must finish the task, not just hide the modal.
        awaitTask(std::move(closed), 5000);
        QVERIFY(!modal(scene));
    }
};

QTEST_MAIN(TstAppUpdatePrompt)
#include "tst_app_update_prompt.moc"
