// moc cannot parse the coroutine helpers; it needs none of their types.
#ifndef Q_MOC_RUN
#include "core/async_outcome.h"
#include "support/fake_clock.h"
#endif
#include "services/app_version_service.h"
#include "services/native_actions.h"
#include "state/app_update_controller.h"
#include "support/async_test.h"
#include "support/fake_web.h"
#include "support/scripted_update_driver.h"
#include "support/update_site_fixture.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace velmira;
using namespace std::chrono_literals;
using velmira::test::awaitTask;
using velmira::test::FakeClock;
using velmira::test::FakeWeb;
using velmira::test::UpdateSiteFixture;
using velmira::test::ScriptedDriver;
using velmira::test::releaseWithBuild;

// Lets QTest carry the enum in a data column and lets QFETCH read it back. The macro has to stand
// outside any namespace and before the first use of the type in a column.
Q_DECLARE_METATYPE(velmira::AppUpdateCheckOutcome)

namespace {

// Joins a controller to a driver and a clock that the test steers. The order of the members
// matters: the controller is declared last and so destroyed first, while the clock it points to
// still exists. The factory captures this, so a fixture must stay where it was built.
struct ControllerFixture {
    FakeClock clock;
    // Shared with the controller through the factory, so the test scripts and counts on the same
    // object that the controller uses.
    std::shared_ptr<ScriptedDriver> driver = std::make_shared<ScriptedDriver>();
    std::unique_ptr<AppUpdateController> controller;

    ControllerFixture()
    {
        controller = std::make_unique<AppUpdateController>([this] { return driver; }, &clock);
    }
};

} // namespace

// QObject has to be the first base class, as moc requires. The fake site, the opener and the
// website driver used below come from the fixture base.
class TstAppUpdateController : public QObject, private UpdateSiteFixture {
    Q_OBJECT

private Q_SLOTS:
    void init() { startUpdateSite(); }
    void cleanup() { stopUpdateSite(); }

    // The website driver against the fake update site.

    void driverOutcomes_data()
    {
        // The installed build is text, as package information delivers it. Blank text and "41a"
        // both end as unsupported and not as failed, although the site would answer normally.
        QTest::addColumn<QString>("installed");
        QTest::addColumn<int>("status");
        QTest::addColumn<AppUpdateCheckOutcome>("outcome");
        QTest::addColumn<QString>("label");
        QTest::newRow("older build") << "40" << 200 << AppUpdateCheckOutcome::available << "有新版本";
        QTest::newRow("same build") << "41" << 200 << AppUpdateCheckOutcome::upToDate << "已是最新";
        QTest::newRow("blank build number") << "" << 200 << AppUpdateCheckOutcome::unsupported << "当前平台不支持";
        QTest::newRow("build number not an integer") << "41a" << 200 << AppUpdateCheckOutcome::unsupported
                                                     << "当前平台不支持";
        QTest::newRow("site unavailable") << "40" << 503 << AppUpdateCheckOutcome::failed << "检查失败";
    }
    void driverOutcomes()
    {
        QFETCH(QString, installed);
        QFETCH(int, status);
        QFETCH(AppUpdateCheckOutcome, outcome);
        QFETCH(QString, label);
        m_web->on(kManifestUrl, FakeWeb::reply(status, {}, manifestForBuild(41)));
        const auto driver = websiteDriver(installed);
        QList<QString> seen;
        // Records the kind at the moment of each signal. Every outcome must show exactly two
        // steps, "checking" and then the result, even where the build number cannot be used.
        connect(driver.get(), &AppUpdateDriver::changed, this, [&] { seen.append(driver->state()->kindName()); });
        QCOMPARE(awaitTask(driver->check()), outcome);
        QCOMPARE(driver->state()->statusLabel(), label);
        QCOMPARE(seen.first(), QStringLiteral("checking"));
        QCOMPARE(seen.size(), 2);
        if (outcome == AppUpdateCheckOutcome::available)
            QCOMPARE(driver->state()->release()->versionLabel(), QStringLiteral("2.3.0+41"));
        else
            QVERIFY(!driver->state()->release());
    }

    void aFailingPackageSourceIsAFailedCheck()
    {
        // The exception from the package source must not leave check(). It becomes a failed state
        // whose retry action is another check.
        WebsiteAppUpdateDriver driver(std::make_shared<AppVersionService>(), *m_actions,
                                      []() -> QString { throw std::runtime_error("no package information"); });
        QCOMPARE(awaitTask(driver.check()), AppUpdateCheckOutcome::failed);
        QCOMPARE(driver.state()->kind(), AppUpdateState::Kind::failed);
        QCOMPARE(driver.state()->retryAction(), AppUpdateRetryAction::check);
    }

    void theLastReleaseOutlivesAFailedCheck()
    {
        m_web->on(kManifestUrl, FakeWeb::reply(200, {}, manifestForBuild(41)));
        const auto driver = websiteDriver(QStringLiteral("40"));
        QCOMPARE(awaitTask(driver->check()), AppUpdateCheckOutcome::available);
        // Replaces the earlier route, so the second check gets a 500. The failed state has no
        // release, but the driver still remembers build 41 and can open its page.
        m_web->on(kManifestUrl, FakeWeb::reply(500));
        QCOMPARE(awaitTask(driver->check()), AppUpdateCheckOutcome::failed);
        QVERIFY(!driver->state()->release());
        awaitTask(driver->openDownloadPage());
        QCOMPARE(m_opener.opened, QList<QUrl>{QUrl("https://www.velmira-app.cn/downloads/v41.exe")});
        // Opening the page successfully also brings the state back from failed to available.
        QCOMPARE(driver->state()->kind(), AppUpdateState::Kind::available);

        // Up to date forgets it: there is nothing to open any more.
        m_web->on(kManifestUrl, FakeWeb::reply(200, {}, manifestForBuild(40)));
        QCOMPARE(awaitTask(driver->check()), AppUpdateCheckOutcome::upToDate);
        awaitTask(driver->openDownloadPage());
        // Still one opened address: with no remembered release the call does nothing and leaves
        // the state as it was.
        QCOMPARE(m_opener.opened.size(), 1);
        QCOMPARE(driver->state()->kind(), AppUpdateState::Kind::upToDate);
    }

    void openingTheDownloadPage_data()
    {
        QTest::addColumn<QString>("system");
        QTest::addColumn<QString>("label");
        QTest::newRow("browser opens") << "opens" << "有新版本";
        QTest::newRow("system reports failure") << "refuses" << "打开官网失败";
        QTest::newRow("system call throws") << "throws" << "打开官网失败";
    }
    void openingTheDownloadPage()
    {
        QFETCH(QString, system);
        QFETCH(QString, label);
        m_web->on(kManifestUrl, FakeWeb::reply(200, {}, manifestForBuild(41)));
        const auto driver = websiteDriver(QStringLiteral("40"));
        awaitTask(driver->check());
        // Holds on to the old state object, so the last check can tell a new object from the same
        // one.
        const AppUpdateState::Ref before = driver->state();
        // Stays true for "throws" as well, so in that row the failure can come only from the
        // exception.
        m_opener.answer = system != u"refuses";
        if (system == u"throws")
            m_opener.failure = std::make_exception_ptr(std::runtime_error("no desktop session"));
        awaitTask(driver->openDownloadPage());
        // The address was handed to the system in all three rows; they differ in what came back.
        QCOMPARE(m_opener.opened, QList<QUrl>{QUrl("https://www.velmira-app.cn/downloads/v41.exe")});
        QCOMPARE(driver->state()->statusLabel(), label);
        // Either way the release stays with the state, and it is a new state.
        QCOMPARE(driver->state()->release()->versionLabel(), QStringLiteral("2.3.0+41"));
        QVERIFY(driver->state() != before);
    }

    void disposingTheDriverEndsARunningCheckQuietly()
    {
        m_web->on(kManifestUrl, FakeWeb::silence());
        const auto driver = websiteDriver(QStringLiteral("40"));
        auto task = driver->check();
        // Created after check() has already announced "checking", so the spy sees only what
        // follows, which must be nothing.
        QSignalSpy changes(driver.get(), &AppUpdateDriver::changed);
        // Passing the driver as context drops the timer if the driver is destroyed first.
        QTimer::singleShot(50ms, driver.get(), [&] { driver->dispose(); });
        // The waiting caller still gets an answer, but the disposed driver no longer changes its
        // state: it stays at checking, the shared object that the last line compares with.
        QCOMPARE(awaitTask(std::move(task), 5000), AppUpdateCheckOutcome::failed);
        QCOMPARE(changes.count(), 0);
        QCOMPARE(driver->state(), AppUpdateState::checking());
    }

    // The controller, with a scripted driver and a hand-moved clock.

    void startupRunsOneAutomaticCheck()
    {
        ControllerFixture f;
        f.driver->script = {AppUpdateCheckOutcome::available};
        awaitTask(f.controller->initialize());
        // A second call must not start a second check, so the count stays at 1.
        awaitTask(f.controller->initialize());
        QCOMPARE(f.driver->checks, 1);
        QCOMPARE(f.controller->state()->kind(), AppUpdateState::Kind::available);
        QVERIFY(!f.controller->lastCheckWasManual());
        // Holds exactly because the fake clock moves only when a test moves it.
        QCOMPARE(f.controller->lastAutomaticCheckAt(), f.clock.now());
        QCOMPARE(f.controller->statusLabel(), QStringLiteral("有新版本"));
    }

    // The expected count includes the start-up check, so 1 means that the foreground call did
    // nothing and 2 means that it checked.
    void foregroundChecksOnlyWhenDue_data()
    {
        QTest::addColumn<AppUpdateCheckOutcome>("startup");
        QTest::addColumn<int>("minutesLater");
        QTest::addColumn<int>("checksAfterForeground");
        const auto ok = AppUpdateCheckOutcome::upToDate;
        QTest::newRow("5 h later") << ok << 5 * 60 << 1;
        // The limit is inclusive: 359 minutes are too few, 360 are enough.
        QTest::newRow("just under 6 h") << ok << 6 * 60 - 1 << 1;
        QTest::newRow("exactly 6 h") << ok << 6 * 60 << 2;
        QTest::newRow("7 h later") << ok << 7 * 60 << 2;
        // A failed check does not start the six hours, so one minute later the next is already
        // due. The two rows below show that unsupported and available do start them.
        QTest::newRow("start-up check failed") << AppUpdateCheckOutcome::failed << 1 << 2;
        QTest::newRow("unsupported counts as done") << AppUpdateCheckOutcome::unsupported << 60 << 1;
        QTest::newRow("a release found counts as done") << AppUpdateCheckOutcome::available << 60 << 1;
    }
    void foregroundChecksOnlyWhenDue()
    {
        QFETCH(AppUpdateCheckOutcome, startup);
        QFETCH(int, minutesLater);
        QFETCH(int, checksAfterForeground);
        ControllerFixture f;
        f.driver->script = {startup};
        awaitTask(f.controller->initialize());
        f.clock.setNow(f.clock.now().plusSeconds(qint64(minutesLater) * 60));
        awaitTask(f.controller->checkAutomaticallyIfDue());
        QCOMPARE(f.driver->checks, checksAfterForeground);
        QVERIFY(!f.controller->lastCheckWasManual());
    }

    void manualChecksDoNotCount()
    {
        ControllerFixture f;
        awaitTask(f.controller->initialize());
        const Instant startup = f.clock.now();
        f.clock.setNow(startup.plusSeconds(5 * 3600));
        QCOMPARE(awaitTask(f.controller->checkForUpdates()), AppUpdateCheckOutcome::upToDate);
        QVERIFY(f.controller->lastCheckWasManual());
        // The manual check five hours in leaves the automatic time at start-up. Otherwise the next
        // automatic check would be due at eleven hours and not at six.
        QCOMPARE(f.controller->lastAutomaticCheckAt(), startup);
        // Six hours after the start-up check, one hour after the manual one.
        f.clock.setNow(startup.plusSeconds(6 * 3600));
        awaitTask(f.controller->checkAutomaticallyIfDue());
        // Start-up, manual and the automatic one just made.
        QCOMPARE(f.driver->checks, 3);
        QCOMPARE(f.controller->lastAutomaticCheckAt(), f.clock.now());
        // A failed automatic check keeps the time of the last good one.
        f.driver->script = {AppUpdateCheckOutcome::upToDate, AppUpdateCheckOutcome::upToDate,
                            AppUpdateCheckOutcome::upToDate, AppUpdateCheckOutcome::failed};
        // The script is matched to the running number of checks. Its first three entries stand for
        // checks already made, and the fourth makes the next one fail.
        const Instant lastGood = f.clock.now();
        f.clock.setNow(lastGood.plusSeconds(7 * 3600));
        awaitTask(f.controller->checkAutomaticallyIfDue());
        QCOMPARE(f.controller->lastAutomaticCheckAt(), lastGood);
        QCOMPARE(f.controller->statusLabel(), QStringLiteral("检查失败"));
    }

    void anAutomaticCheckWaitsForNoOneWhileAnotherRuns()
    {
        ControllerFixture f;
        awaitTask(f.controller->initialize());
        // Set after initialize(), so the start-up check has finished and the manual one is the
        // first to be held.
        f.driver->holdChecks = true;
        auto manual = f.controller->checkForUpdates(true);
        QVERIFY(f.controller->isBusy());
        f.clock.setNow(f.clock.now().plusSeconds(7 * 3600));
        // Seven hours have passed, so a check is due, but the call must return at once. If it
        // waited for the manual check, the test would hang here, because the gate opens only
        // further down.
        awaitTask(f.controller->checkAutomaticallyIfDue());
        QCOMPARE(f.driver->checks, 2);
        f.driver->gate.setValue();
        QCOMPARE(awaitTask(std::move(manual)), AppUpdateCheckOutcome::upToDate);
        QVERIFY(!f.controller->isBusy());
    }

    void aCheckBeforeStartWaitsForTheStartupCheck()
    {
        ControllerFixture f;
        f.driver->holdChecks = true;
        // Nothing has been initialised yet, so this call starts the controller itself. The
        // start-up check comes first and the requested one follows once the gate opens, which
        // makes two in the end.
        auto manual = f.controller->checkForUpdates(true);
        QCOMPARE(f.driver->checks, 1); // the start-up check, held
        f.driver->gate.setValue();
        QCOMPARE(awaitTask(std::move(manual)), AppUpdateCheckOutcome::upToDate);
        QCOMPARE(f.driver->checks, 2);
        QVERIFY(f.controller->lastCheckWasManual());
    }

    void aFailedInitialisationIsAFailedCheck_data()
    {
        QTest::addColumn<bool>("throws");
        QTest::newRow("factory throws") << true;
        QTest::newRow("factory makes nothing") << false;
    }
    void aFailedInitialisationIsAFailedCheck()
    {
        QFETCH(bool, throws);
        FakeClock clock;
        // The explicit return type is needed so that both the throw and the plain nullptr fit a
        // factory that returns a shared pointer.
        AppUpdateController controller(
            [throws]() -> std::shared_ptr<AppUpdateDriver> {
                if (throws)
                    throw std::runtime_error("no HTTP stack");
                return nullptr;
            },
            &clock);
        // Initialising does not throw; the failure appears as a failed check in the state.
        awaitTask(controller.initialize());
        QCOMPARE(controller.statusLabel(), QStringLiteral("检查失败"));
        QSignalSpy changes(&controller, &AppUpdateController::changed);
        // With no driver, each call still returns an orderly answer, failed or false. The state is
        // already failed, so none of them announces a change.
        QCOMPARE(awaitTask(controller.checkForUpdates()), AppUpdateCheckOutcome::failed);
        QCOMPARE(awaitTask(controller.openDownloadPage()), false);
        awaitTask(controller.checkAutomaticallyIfDue());
        QCOMPARE(changes.count(), 0);
    }

    void onlyANewStateObjectNotifies()
    {
        ControllerFixture f;
        awaitTask(f.controller->initialize());
        QSignalSpy changes(f.controller.get(), &AppUpdateController::changed);
        // After start-up the controller already holds this shared object, so setting it again is
        // no change.
        f.driver->set(AppUpdateState::upToDate());
        QCOMPARE(changes.count(), 0);
        // The two releases have the same content but sit in separate state objects, so each one is
        // announced.
        f.driver->set(AppUpdateState::available(releaseWithBuild(41)));
        f.driver->set(AppUpdateState::available(releaseWithBuild(41)));
        QCOMPARE(changes.count(), 2);
    }

    void openDownloadPageReportsTheResult()
    {
        ControllerFixture f;
        f.driver->script = {AppUpdateCheckOutcome::available};
        awaitTask(f.controller->initialize());
        f.driver->openSucceeds = false;
        QCOMPARE(awaitTask(f.controller->openDownloadPage()), false);
        // After a failed opening, the retry offered is to open the website again, not to repeat
        // the check. The successful second try restores the earlier label.
        QCOMPARE(f.controller->statusLabel(), QStringLiteral("打开官网失败"));
        QCOMPARE(f.controller->retryActionName(), QStringLiteral("openWebsite"));
        f.driver->openSucceeds = true;
        QCOMPARE(awaitTask(f.controller->openDownloadPage()), true);
        QCOMPARE(f.controller->statusLabel(), QStringLiteral("有新版本"));
    }

    void disposeSilencesTheController()
    {
        ControllerFixture f;
        f.driver->holdChecks = true;
        auto startup = f.controller->initialize();
        // The start-up check is already running and has announced itself, so the spy counts only
        // signals sent after dispose().
        QSignalSpy changes(f.controller.get(), &AppUpdateController::changed);
        f.controller->dispose();
        QVERIFY(f.driver->disposed);
        f.driver->gate.setValue();
        // The pending start-up task must still finish after dispose(), so that nobody waiting for
        // it is left hanging.
        awaitTask(std::move(startup));
        awaitTask(f.controller->checkAutomaticallyIfDue());
        QCOMPARE(changes.count(), 0);
        QCOMPARE(f.driver->checks, 1);
        QVERIFY(f.controller->isBusy()); // the last state it saw
    }

    void theDefaultDriverChecksTheBuildsManifest()
    {
        // The default factory uses this build's own number, so the site offers one that is far
        // higher. The test then need not change when the build number is raised.
        m_web->on(kManifestUrl, FakeWeb::reply(200, {}, manifestForBuild(999999)));
        AppUpdateController controller(AppUpdateController::defaultDriverFactory(), &m_clock);
        awaitTask(controller.initialize());
        QCOMPARE(controller.stateKind(), QStringLiteral("available"));
        QCOMPARE(controller.releaseVariant().toMap().value("versionLabel").toString(), QStringLiteral("2.3.0+999999"));
        QCOMPARE(m_web->requestsTo(kManifestUrl).size(), 1);
    }
};

QTEST_GUILESS_MAIN(TstAppUpdateController)
#include "tst_app_update_controller.moc"
