/*
 * Drives a session controller over fake peers through restore, login, logout, silent re-login,
 * refreshes, timetable, reminders and usage sharing. init() builds the fakes first and the
 * controller last, and a test that needs another scope or a shorter request time-out replaces the
 * controller through makeSession(). A typical test starts a controller task, lets drive() move the
 * fake clock over retry waits, and then compares the controller's state with what the fakes
 * recorded. Most tests of a signed-in user begin with loginAndSettle(), because a login leaves
 * refreshes running that would otherwise disturb later counts.
 */
#include "core/http_transport.h"
#include "core/preference_store.h"
#include "services/credential_store.h"
#include "services/deadline_reminder_service.h"
#include "course_site/services/moodle_api_client.h"
#include "timetable/services/timetable_cache_store.h"
#include "services/usage_sync_service.h"
#include "state/app_session_controller.h"
#include "support/async_test.h"
#include "support/fake_clock.h"
#include "support/fake_course_site.h"
#include "support/fake_gateway.h"
#include "support/fake_native_channel.h"
#include "support/fake_local_notifications.h"
#include "support/fake_secure_store.h"
#include "support/fake_zuvi_mis_client.h"
#include "support/session_services.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QtTest>

using namespace velmira;
using namespace velmira::test;
using namespace std::chrono_literals;
using Scripted = FakeCourseSite::Scripted;
using Op = FakeSecureStore::Operation;

namespace {

const QString kSite = QStringLiteral("https://quorel.zuvi.test");
const QString kGateway = QStringLiteral("https://gateway.zuvi.test:6538");
const QString kUser = QStringLiteral("2023001");
// Blanks at both ends and inside, so trimming the password anywhere on its way to the store or to
// the mail credentials would show.
const QString kPassword = QStringLiteral(" pa ss ");
// The account lives under this key. The next key holds the logout mark: while it is present, a
// saved account counts as signed out even if its deletion failed.
const QString kPrimaryKey = QStringLiteral("zuvi.credentials.v1");
const QString kTombstoneKey = QStringLiteral("zuvi.credentials.logout.v1");
// These names serve both to script the fake site's answers and to count the calls it received.
const QString kTimelineFunction = QStringLiteral("core_calendar_get_action_events_by_timesort");
const QString kCoursesFunction = QStringLiteral("core_enrol_get_users_courses");
const QString kRecentFunction = QStringLiteral("core_course_get_recent_courses");
const QString kContentsFunction = QStringLiteral("core_course_get_contents");
const QString kTeachersFunction = QStringLiteral("core_course_get_courses_by_field");

QString savedRecord(const QString &username, const QString &password)
{
    // Uses the store's own encoder, so comparisons with stored entries do not depend on a copy of
    // the format in this test.
    return SecureCredentialStore::encodeCredentials(StoredCredentials{username, password});
}

// The id also appears in the name and the URL, and timesort is the due time in Unix seconds.
QJsonObject timelineEvent(qint64 id, qint64 timesort)
{
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("name"), QStringLiteral("Assignment %1").arg(id)},
                       {QStringLiteral("timesort"), timesort},
                       {QStringLiteral("url"), QStringLiteral("https://quorel.zuvi.test/mod/assign/view.php?id=%1").arg(id)}};
}

// The type keeps the two exception classes apart, since a test may care which side refused as well
// as about the text.
struct Failure {
    QString type;
    QString message;
};

// What a result-returning operation failed with.
template <typename T>
std::optional<Failure> failureOf(std::function<T()> run)
{
    // Just these two exception classes are expected failures. Anything else passes through and
    // fails the test. Callers name T themselves, because it cannot be deduced from a lambda given
    // for a std::function.
    try {
        run();
    } catch (const MoodleApiException &e) {
        return Failure{QStringLiteral("moodle"), e.message()};
    } catch (const ZuviMisException &e) {
        return Failure{QStringLiteral("mis"), e.message()};
    }
    // Reached when run() returned normally; its result is dropped.
    return std::nullopt;
}

// A result-returning operation as a plain one, for tables of operations.
template <typename T>
QCoro::Task<> ignoreResult(QCoro::Task<T> task)
{
    // The wrapper owns the task, so it lives until it is done, and an exception from it comes out
    // of the wrapper unchanged.
    co_await std::move(task);
}

} // namespace

// QTest calls init() before and cleanup() after each test function and each data row, so no fake
// carries calls, scripts or stored entries from one case into the next.
class TstAppSessionController : public QObject {
    Q_OBJECT
private:
    // The network that the site and the gateway attach to. Both are given a reference, so it is
    // built before them and released after them.
    std::unique_ptr<FakeWeb> m_web;
    std::unique_ptr<FakeCourseSite> m_site;
    std::unique_ptr<FakeGateway> m_gateway;
    std::unique_ptr<FakeClock> m_clock;
    std::unique_ptr<InMemoryPreferenceStore> m_preferences;
    // Shared with the services of the controller. The test's own handle lets it release held
    // operations after the controller is gone.
    std::shared_ptr<FakeSecureStore> m_secure;
    std::shared_ptr<FakeZuviMisClient> m_mis;
    std::shared_ptr<FakeLocalNotifications> m_notifications;
    // Declared last, so that it is also destroyed first if cleanup() did not run.
    std::unique_ptr<AppSessionController> m_session;

    // The controller of a window over the test's peers.
    std::unique_ptr<AppSessionController> makeSession(AppSessionScope scope = AppSessionScope::app,
                                                      std::chrono::milliseconds requestTimeout = 20s)
    {
        // Each call makes new services over the same preferences and secure store. A second
        // session therefore behaves like the next start of the app with the data that the first
        // one left.
        AppSessionController::Services services = sessionServicesOver(
            {kSite, kGateway, *m_clock, *m_preferences, m_secure, m_mis, *m_notifications},
            AppPackageInfo{.version = QStringLiteral("1.4.0"), .buildNumber = QStringLiteral("27")}, requestTimeout);
        return std::make_unique<AppSessionController>(scope, std::move(services));
    }

    void saveAccount(const QString &username = kUser, const QString &password = kPassword)
    {
        // Goes straight into the stored entries, so the current controller has seen nothing of it
        // until it reads the store.
        m_secure->entries().insert(kPrimaryKey, savedRecord(username, password));
    }

    // Runs the task to its end, moving the fake clock on whenever something
    // waits on it.
    template <typename T>
    T drive(QCoro::Task<T> task)
    {
        // Retry waits of 350 or 900 ms thus cost no real time, yet the clock still records them
        // for requestedDelays().
        return awaitTaskAdvancing(*m_clock, std::move(task));
    }

    // Lets every started refresh finish.
    void settle()
    {
        // Polls with the event loop running but does not move the fake clock. A refresh that waits
        // for a retry would never end here; such a task has to go through drive().
        QTRY_VERIFY(!m_session->isBusy() && !m_session->isLoadingPortalProfile());
    }

    void loginAndSettle()
    {
        drive(m_session->login(kUser, kPassword));
        // A failed check leaves just this helper, not the calling test, so follow-up failures in
        // the caller can have their cause here.
        QVERIFY(m_session->authSession());
        settle();
    }

private Q_SLOTS:
    // The order follows the dependencies: the web before the site and the gateway, and the
    // controller after everything that makeSession() reads.
    void init()
    {
        m_web = std::make_unique<FakeWeb>();
        m_site = std::make_unique<FakeCourseSite>(*m_web, kSite);
        // Password, token, display name and user id. Calling addUser() again for the same name
        // replaces the entry, which is how later tests make a token or a password go stale.
        m_site->addUser(kUser, {kPassword, QStringLiteral("tok-1"), QStringLiteral("李雷"), 42});
        // Given in the wrong order on purpose: 7 is due after 3, so a list that starts with 3
        // proves the sorting.
        m_site->setTimelineEvents({timelineEvent(7, 1'900'000'000), timelineEvent(3, 1'800'000'000)});
        m_site->onFunction(kCoursesFunction, [](const FakeCourseSite::RestCall &, const FakeCourseSite::User &) {
            return QJsonValue(QJsonArray{QJsonObject{{QStringLiteral("id"), 11}, {QStringLiteral("fullname"), QStringLiteral("线性代数")}}});
        });
        m_site->onFunction(kRecentFunction, [](const FakeCourseSite::RestCall &, const FakeCourseSite::User &) {
            return QJsonValue(QJsonArray{});
        });
        // Echoes the requested course id as the section id, so a test with several calls in flight
        // can tell whose answer it got.
        m_site->onFunction(kContentsFunction, [](const FakeCourseSite::RestCall &call, const FakeCourseSite::User &) {
            return QJsonValue(QJsonArray{QJsonObject{{QStringLiteral("id"), call.field(QStringLiteral("courseid")).toLongLong()},
                                                     {QStringLiteral("section"), 0},
                                                     {QStringLiteral("name"), QStringLiteral("概览")}}});
        });
        // The teacher names are nested: the first course, its contacts, then the full name of
        // each.
        m_site->onFunction(kTeachersFunction, [](const FakeCourseSite::RestCall &, const FakeCourseSite::User &) {
            return QJsonValue(QJsonObject{{QStringLiteral("courses"),
                                           QJsonArray{QJsonObject{{QStringLiteral("contacts"),
                                                                   QJsonArray{QJsonObject{{QStringLiteral("fullname"), QStringLiteral("王老师")}}}}}}}});
        });
        m_gateway = std::make_unique<FakeGateway>(*m_web, kGateway);
        m_clock = std::make_unique<FakeClock>();
        m_preferences = std::make_unique<InMemoryPreferenceStore>();
        m_secure = std::make_shared<FakeSecureStore>();
        m_mis = std::make_shared<FakeZuviMisClient>();
        m_notifications = std::make_shared<FakeLocalNotifications>();
        m_session = makeSession();
    }

    // The controller goes first because it works on the others, and the web last because the site
    // and the gateway hang on it. The remaining fakes are replaced by the next init(), when no
    // controller uses them any more.
    void cleanup()
    {
        m_session.reset();
        m_gateway.reset();
        m_site.reset();
        m_web.reset();
    }

    // ---- Restore and login ---------------------------------------------------

    void restoreLogsInAndStartsTheRefreshes()
    {
        saveAccount();
        drive(m_session->restoreSessionIfPossible());
        QVERIFY(m_session->authSession());
        QCOMPARE(m_session->authSession()->token, QStringLiteral("tok-1"));
        QVERIFY(m_session->isLoggedIn());
        QVERIFY(!m_session->isRestoringSession());
        QVERIFY(!m_session->errorMessage());
        settle();
        // One call each shows that the restore starts every one of these refreshes once and not
        // twice.
        QCOMPARE(m_site->restCallsOf(kTimelineFunction).size(), 1);
        QCOMPARE(m_site->restCallsOf(kCoursesFunction).size(), 1);
        // The user id comes from the site's answer to the login; the saved account holds just a
        // name and a password.
        QCOMPARE(m_site->restCallsOf(kCoursesFunction).first().field(QStringLiteral("userid")), QStringLiteral("42"));
        QCOMPARE(m_site->restCallsOf(kRecentFunction).size(), 1);
        QCOMPARE(m_mis->count(QStringLiteral("fetchPortalAccountProfile")), 1);
        QCOMPARE(m_session->timeline().size(), size_t(2));
        QCOMPARE(m_session->timeline().front().id, 3); // sorted by due time
        QCOMPARE(m_session->courses().size(), size_t(1));
        QVERIFY(m_session->portalProfile());
        // A restore does not write the account it read.
        QVERIFY(!m_secure->log().contains(QStringLiteral("write ") + kPrimaryKey));
    }

    void restoreWithNothingSavedSendsNothing()
    {
        drive(m_session->restoreSessionIfPossible());
        QVERIFY(!m_session->isRestoringSession());
        QVERIFY(!m_session->errorMessage());
        QVERIFY(!m_session->isLoggedIn());
        QVERIFY(m_web->requests().isEmpty());
        // The first restore found no account and that settles it for this controller: the second
        // one does not even read the secure store.
        const qsizetype reads = m_secure->log().size();
        drive(m_session->restoreSessionIfPossible());
        QCOMPARE(m_secure->log().size(), reads);
    }

    void restoreTimingOutThreeTimesRunsAgainLater()
    {
        // The site stays silent below, so the time-out has to run out three times; the short value
        // keeps the test quick.
        m_session = makeSession(AppSessionScope::app, 300ms);
        saveAccount();
        m_site->scriptTokenLogin({Scripted::silence(), Scripted::silence(), Scripted::silence()});
        drive(m_session->restoreSessionIfPossible());
        QCOMPARE(m_site->tokenLogins(), 3);
        // Three attempts have two waits between them. There is no wait after the last one.
        QCOMPARE(m_clock->requestedDelays(), (QList<std::chrono::milliseconds>{350ms, 900ms}));
        QCOMPARE(m_session->errorMessage(), std::optional<QString>(QStringLiteral("登录请求超时，请稍后重试。")));
        QVERIFY(!m_session->authSession());
        QVERIFY(!m_session->isRestoringSession());
        QVERIFY(!m_session->isLoggingIn());

        // The next return to the foreground restores again, and succeeds.
        drive(m_session->restoreSessionIfPossible());
        // The three silences are used up, so the fourth login gets the normal answer. A time-out
        // says nothing about the account, which is why it stays saved and the restore can be
        // repeated.
        QCOMPARE(m_site->tokenLogins(), 4);
        QVERIFY(m_session->authSession());
        QVERIFY(!m_session->errorMessage());
    }

    void restoreWithRejectedPasswordClearsTheAccount()
    {
        saveAccount(kUser, QStringLiteral("old password"));
        drive(m_session->restoreSessionIfPossible());
        // A refusal is final: one attempt, no retry. The account is removed and the logout mark is
        // written, so the same wrong password is not sent again at the next restore.
        QCOMPARE(m_site->tokenLogins(), 1);
        QCOMPARE(m_session->errorMessage(), std::optional<QString>(QStringLiteral("Invalid login, please try again")));
        QVERIFY(!m_session->authSession());
        QVERIFY(!m_secure->entries().contains(kPrimaryKey));
        QVERIFY(m_secure->entries().contains(kTombstoneKey));
        drive(m_session->restoreSessionIfPossible());
        // Still one: the second restore has no account to try.
        QCOMPARE(m_site->tokenLogins(), 1);
    }

    void restoreWhoseClearingFailsSaysSo()
    {
        saveAccount(kUser, QStringLiteral("old password"));
        // Fails the next removal of the account once. The user then sees both texts joined, the
        // site's refusal and the failed clean-up.
        m_secure->failNext(Op::Remove, 1, kPrimaryKey);
        drive(m_session->restoreSessionIfPossible());
        QCOMPARE(m_session->errorMessage(),
                 std::optional<QString>(QStringLiteral("Invalid login, please try again；本地登录信息清理失败，请再次退出登录。")));
    }

    void restoreReadFailingTwiceIsRetriedLater()
    {
        saveAccount();
        // Two failures cover the first read and its single retry after 250 ms. Without a readable
        // logout mark the account must not be used, so no login is sent.
        m_secure->failNext(Op::Read, 2, kTombstoneKey);
        drive(m_session->restoreSessionIfPossible());
        QCOMPARE(m_clock->requestedDelays(), (QList<std::chrono::milliseconds>{250ms}));
        QCOMPARE(m_session->errorMessage(), std::optional<QString>(QStringLiteral("本地登录信息读取失败，请稍后重试。")));
        QCOMPARE(m_site->tokenLogins(), 0);
        drive(m_session->restoreSessionIfPossible());
        // A failed read leaves the question open, unlike an empty store, so this restore reads
        // again and signs in.
        QVERIFY(m_session->authSession());
    }

    void manualLoginSavesTheAccountOnlyOnSuccess()
    {
        drive(m_session->login(kUser, QStringLiteral("wrong")));
        QVERIFY(!m_session->authSession());
        QCOMPARE(m_session->errorMessage(), std::optional<QString>(QStringLiteral("Invalid login, please try again")));
        // A password is written after the site has accepted it and not before, so a typing error
        // does not end up in the store.
        QVERIFY(!m_secure->entries().contains(kPrimaryKey));

        drive(m_session->login(kUser, kPassword));
        QVERIFY(m_session->authSession());
        QCOMPARE(m_secure->entries().value(kPrimaryKey), savedRecord(kUser, kPassword));
        QVERIFY(!m_session->errorMessage());
        settle();
    }

    // The refreshes that a login starts clear the error as they begin; the
    // warning must still be there once they have run.
    void loginWhoseSaveFailsStaysSignedInWithAWarning()
    {
        // The login itself succeeds and only the saving fails, which must not cost the user the
        // session.
        m_secure->failNext(Op::Write, 1, kPrimaryKey);
        drive(m_session->login(kUser, kPassword));
        settle();
        QVERIFY(m_session->authSession());
        // The message has to outlast settle(): an error reset by a starting refresh would have
        // wiped it.
        QCOMPARE(m_session->errorMessage(),
                 std::optional<QString>(QStringLiteral("登录成功，但本地安全存储不可用；下次启动时可能需要重新登录。")));
    }

    void loginFailuresTable_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("attempts");
        QTest::addColumn<QList<std::chrono::milliseconds>>("delays");
        // Three attempts give the two waits of 350 and 900 ms. The 404 row has one attempt and
        // therefore an empty list, because repeating such a request would not change the answer.
        QTest::newRow("503 retried") << 503 << QStringLiteral("登录接口失败（HTTP 503）。") << 3
                                     << QList<std::chrono::milliseconds>{350ms, 900ms};
        QTest::newRow("404 not retried") << 404 << QStringLiteral("登录接口失败（HTTP 404）。") << 1
                                         << QList<std::chrono::milliseconds>{};
    }
    void loginFailuresTable()
    {
        QFETCH(int, status);
        QFETCH(QString, message);
        QFETCH(int, attempts);
        QFETCH(QList<std::chrono::milliseconds>, delays);
        // Scripted for the largest number of attempts. In the 404 row two answers stay unused, and
        // a wrong retry would use one up and show in the count.
        m_site->scriptTokenLogin({Scripted::httpStatus(status), Scripted::httpStatus(status), Scripted::httpStatus(status)});
        drive(m_session->login(kUser, kPassword));
        QCOMPARE(m_site->tokenLogins(), attempts);
        QCOMPARE(m_clock->requestedDelays(), delays);
        QCOMPARE(m_session->errorMessage(), std::optional<QString>(message));
        QVERIFY(!m_session->authSession());
        QVERIFY(!m_session->isLoggingIn());
    }

    // ---- Logout ---------------------------------------------------------------

    void loginDuringLogoutIsRefused()
    {
        loginAndSettle();
        // Held secure-store operations stop the logout in the middle, so the state between start
        // and end can be observed.
        m_secure->hold();
        QCoro::Task<> logout = m_session->logout();
        QVERIFY(m_session->isLoggingOut());
        // Taken while the logout is pending: the refused login must not add a request to it.
        const int logins = m_site->tokenLogins();
        drive(m_session->login(kUser, kPassword));
        QCOMPARE(m_session->errorMessage(), std::optional<QString>(QStringLiteral("退出登录处理中，请稍后再登录。")));
        QCOMPARE(m_site->tokenLogins(), logins);
        m_secure->release();
        drive(std::move(logout));
        QVERIFY(!m_session->isLoggingOut());
        // The end of the logout also removes the text that refused the login, so the login page
        // does not open with a stale message.
        QVERIFY(!m_session->errorMessage());
        QVERIFY(!m_secure->entries().contains(kPrimaryKey));
    }

    void logoutDropsARunningLogin()
    {
        // The login gets no answer, so it is still under way when the logout begins.
        m_site->scriptTokenLogin({Scripted::silence()});
        // Limits how long the abandoned request can keep its task alive.
        m_session = makeSession(AppSessionScope::app, 300ms);
        QCoro::Task<> login = m_session->login(kUser, kPassword);
        QVERIFY(m_session->isLoggingIn());
        drive(m_session->logout());
        drive(std::move(login));
        QVERIFY(!m_session->authSession());
        QVERIFY(!m_session->isLoggingIn());
        // The dropped login ends after the logout. Its time-out text must not appear, because it
        // belongs to a session the user has already left.
        QVERIFY(!m_session->errorMessage());
    }

    void concurrentLogoutsShareOneClear()
    {
        loginAndSettle();
        // Keeps the first logout unfinished while the second starts. Without the hold the first
        // could end early and the test would show two logouts in a row.
        m_secure->hold();
        QCoro::Task<> first = m_session->logout();
        QCoro::Task<> second = m_session->logout();
        m_secure->release();
        drive(std::move(first));
        drive(std::move(second));
        // One logout mark and one cleared MIS session for two calls: the second call waited for
        // the clean-up of the first.
        QCOMPARE(m_secure->log().count(QStringLiteral("write ") + kTombstoneKey), 1);
        QVERIFY(!m_session->isLoggedIn());
        QVERIFY(m_session->timeline().empty());
        QCOMPARE(m_mis->count(QStringLiteral("clearSession")), 1);
    }

    void tombstoneSurvivesAFailedDeletion()
    {
        loginAndSettle();
        // Leaves the account in the store after the logout, the case the logout mark exists for.
        m_secure->failNext(Op::Remove, 1, kPrimaryKey);
        drive(m_session->logout());
        QCOMPARE(m_session->errorMessage(),
                 std::optional<QString>(
                     QStringLiteral("已退出登录，但部分本地登录数据清理失败；请在错误消失前保持应用打开并再次退出。")));
        QVERIFY(m_secure->entries().contains(kPrimaryKey));
        // Both entries are present now, and the mark has to win over the account.
        QVERIFY(m_secure->entries().contains(kTombstoneKey));

        // The next start finds no account and logs nobody in.
        m_session = makeSession();
        const int logins = m_site->tokenLogins();
        drive(m_session->restoreSessionIfPossible());
        QCOMPARE(m_site->tokenLogins(), logins);
        QVERIFY(!m_session->isLoggedIn());
        // The restore of the new session also finishes the deletion that had failed.
        QVERIFY(!m_secure->entries().contains(kPrimaryKey));
    }

    void leaseEndsWithLogoutEvenForTheSameUser()
    {
        loginAndSettle();
        // A lease stands for one signed-in period. Holders ask it whether their result still
        // belongs to the session they started in.
        const std::optional<AppSessionLease> lease = m_session->captureSessionLease();
        QVERIFY(lease);
        QVERIFY(lease->isActive());
        drive(m_session->logout());
        QVERIFY(!lease->isActive());
        // Signed out there is no session to lease, so the result is empty.
        QVERIFY(!m_session->captureSessionLease());
        loginAndSettle();
        // User and token are the same as before, so a comparison of either would wrongly revive
        // the old lease. It must depend on the login it was taken from.
        QCOMPARE(m_session->authSession()->token, lease->authSession()->token);
        QVERIFY(!lease->isActive());
        QVERIFY(m_session->captureSessionLease()->isActive());
        m_session.reset();
        // The lease outlives the controller and has to answer without reaching into the destroyed
        // object.
        QVERIFY(!lease->isActive());
    }

    // ---- Study window ---------------------------------------------------------

    void studyWindowAdoptsTheSavedAccountOffline()
    {
        saveAccount();
        m_session = makeSession(AppSessionScope::studyWindow);
        drive(m_session->restoreSessionIfPossible());
        QVERIFY(m_session->isLoggedIn());
        // In this scope, being logged in means that an account is saved. There is no token
        // session, hence no lease, and nothing was sent to find out.
        QVERIFY(!m_session->authSession());
        QVERIFY(!m_session->captureSessionLease());
        QVERIFY(m_web->requests().isEmpty());
        // The credentials are withheld here even though the account is there; official pages are
        // refused below with a pointer to the main window.
        QVERIFY(!drive(m_session->loadMailAccessCredentials()));
        const auto official = failureOf<WebSessionSnapshotPtr>(
            [&] { return drive(m_session->prepareOfficialWebSession(OfficialWebTarget::mis)); });
        QVERIFY(official);
        QCOMPARE(official->message, QStringLiteral("请返回Velmira主窗口打开 MIS 或统一门户。"));

        drive(m_session->logout());
        QVERIFY(!m_session->isLoggedIn());
        // The account is not this window's to delete. Its logout ends its own view and leaves the
        // record in place without a logout mark, or the main window would find itself signed out
        // at its next start.
        QCOMPARE(m_secure->entries().value(kPrimaryKey), savedRecord(kUser, kPassword));
        QVERIFY(!m_secure->entries().contains(kTombstoneKey));
    }

    // ---- Session retry --------------------------------------------------------

    void concurrentTokenFailuresShareOneRelogin()
    {
        loginAndSettle();
        const int logins = m_site->tokenLogins();
        // The site forgets the token: every call with it is refused.
        m_site->addUser(kUser, {kPassword, QStringLiteral("tok-2"), QStringLiteral("李雷"), 42});
        // All three start before any of them is driven, so they go out with the old token and fail
        // independently.
        QCoro::Task<std::vector<CourseContentSection>> a = m_session->loadCourseContents(11);
        QCoro::Task<QStringList> b = m_session->loadCourseTeacherNames(11);
        QCoro::Task<std::vector<CourseContentSection>> c = m_session->loadCourseContents(12);
        QCOMPARE(drive(std::move(a)).size(), size_t(1));
        QCOMPARE(drive(std::move(b)), QStringList{QStringLiteral("王老师")});
        QCOMPARE(drive(std::move(c)).front().id, 12);
        // The first failure starts the login and the others wait for it. A login per call would
        // give three more instead of one.
        QCOMPARE(m_site->tokenLogins(), logins + 1);
        QCOMPARE(m_session->authSession()->token, QStringLiteral("tok-2"));
        const auto calls = m_site->restCallsOf(kContentsFunction);
        QCOMPARE(calls.last().token(), QStringLiteral("tok-2"));
        // A refused token is no sign of a busy server, so the repeated calls go out without a
        // wait.
        QVERIFY(m_clock->requestedDelays().isEmpty());
    }

    void sessionRetryTable_data()
    {
        QTest::addColumn<QList<Scripted>>("answers");
        QTest::addColumn<QString>("error"); // empty: the call succeeds
        // Total requests for the contents, including the repeated ones. The next column counts
        // token logins on top of the first one.
        QTest::addColumn<int>("calls");
        QTest::addColumn<int>("relogins");
        QTest::addColumn<QList<std::chrono::milliseconds>>("delays");
        // A bad token is reported in a JSON body, recognised by its error code.
        const Scripted invalidToken = Scripted::json(QJsonObject{
            {QStringLiteral("exception"), QStringLiteral("moodle_exception")},
            {QStringLiteral("errorcode"), QStringLiteral("invalidtoken")},
            {QStringLiteral("message"), QStringLiteral("Invalid token - token not found")}});
        QTest::newRow("503 three times")
            << QList<Scripted>{Scripted::httpStatus(503), Scripted::httpStatus(503), Scripted::httpStatus(503)}
            << QStringLiteral("接口 core_course_get_contents 调用失败（HTTP 503）。") << 3 << 0
            << QList<std::chrono::milliseconds>{350ms, 900ms};
        // One scripted failure, then the normal handler answers: two calls and one wait.
        QTest::newRow("503 then success") << QList<Scripted>{Scripted::httpStatus(503)} << QString() << 2 << 0
                                          << QList<std::chrono::milliseconds>{350ms};
        QTest::newRow("404 at once") << QList<Scripted>{Scripted::httpStatus(404)}
                                     << QStringLiteral("接口 core_course_get_contents 调用失败（HTTP 404）。") << 1 << 0
                                     << QList<std::chrono::milliseconds>{};
        // One re-login is the limit. The second refusal goes to the caller, since another login
        // would be unlikely to help and could go on without end.
        QTest::newRow("token twice: one re-login") << QList<Scripted>{invalidToken, invalidToken}
                                                   << QStringLiteral("Invalid token - token not found") << 2 << 1
                                                   << QList<std::chrono::milliseconds>{};
        QTest::newRow("token then success") << QList<Scripted>{invalidToken} << QString() << 2 << 1
                                            << QList<std::chrono::milliseconds>{};
    }
    void sessionRetryTable()
    {
        QFETCH(QList<Scripted>, answers);
        QFETCH(QString, error);
        QFETCH(int, calls);
        QFETCH(int, relogins);
        QFETCH(QList<std::chrono::milliseconds>, delays);
        loginAndSettle();
        // The first login is already counted, so the rows give just the difference.
        const int logins = m_site->tokenLogins();
        m_site->scriptFunction(kContentsFunction, answers);
        const auto failure = failureOf<std::vector<CourseContentSection>>(
            [&] { return drive(m_session->loadCourseContents(11)); });
        // A call that succeeded counts as an empty text, which is what the succeeding rows hold.
        QCOMPARE(failure ? failure->message : QString(), error);
        QCOMPARE(m_site->restCallsOf(kContentsFunction).size(), calls);
        QCOMPARE(m_site->tokenLogins(), logins + relogins);
        QCOMPARE(m_clock->requestedDelays(), delays);
        // Even the failing rows keep the user signed in: a broken request, or a token refused
        // twice, is no proof that the account is wrong.
        QVERIFY(m_session->authSession());
    }

    // An operation that outlives its session drops a result but keeps its own
    // failure, whether the controller was disposed or destroyed meanwhile.
    void operationOutlivingTheControllerKeepsItsFailure_data()
    {
        QTest::addColumn<bool>("destroy");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<QString>("message");
        // The failure of the operation itself tells the caller more than the changed session does,
        // so it wins. A late result, however, could belong to the wrong user and is replaced by
        // the second text.
        const QString own = QStringLiteral("页面不存在。");
        const QString changed = QStringLiteral("登录状态已变化，请重试。");
        QTest::newRow("disposed, failing") << false << true << own;
        QTest::newRow("destroyed, failing") << true << true << own;
        QTest::newRow("disposed, answering") << false << false << changed;
        QTest::newRow("destroyed, answering") << true << false << changed;
    }
    void operationOutlivingTheControllerKeepsItsFailure()
    {
        QFETCH(bool, destroy);
        QFETCH(bool, fails);
        QFETCH(QString, message);
        loginAndSettle();
        // Copies of the gate share one outcome, so setting the value on a copy below opens it for
        // the operation that waits on another copy.
        const AsyncOutcome<void> gate;
        std::function<QCoro::Task<int>(AuthSessionPtr)> operation = [gate, fails](AuthSessionPtr) -> QCoro::Task<int> {
            const AsyncOutcome<void> open = gate;
            co_await open;
            if (fails)
                throw MoodleApiException(QStringLiteral("页面不存在。"));
            co_return 1;
        };
        // Runs up to the gate and stops there, so the controller goes away while the operation is
        // under way.
        QCoro::Task<int> task = m_session->withSessionRetry<int>(std::move(operation));
        if (destroy)
            m_session.reset();
        else
            m_session->dispose();
        // Opened after the controller is gone; whatever runs from here on must do without it.
        AsyncOutcome<void>(gate).setValue();
        const auto failure = failureOf<int>([&] { return awaitTask(std::move(task)); });
        QVERIFY(failure);
        QCOMPARE(failure->message, message);
    }

    void rejectedSilentReloginSignsTheUserOut()
    {
        loginAndSettle();
        // Replaces the user's password and token together. The old token is refused, and so is the
        // silent login with the saved password.
        m_site->addUser(kUser, {QStringLiteral("changed elsewhere"), QStringLiteral("tok-2"), QStringLiteral("李雷"), 42});
        const auto failure = failureOf<std::vector<CourseContentSection>>(
            [&] { return drive(m_session->loadCourseContents(11)); });
        QVERIFY(failure);
        // The caller receives the failure of its own request. The refused login is shown through
        // errorMessage() instead.
        QCOMPARE(failure->message, QStringLiteral("Invalid token - token not found"));
        QVERIFY(!m_session->isLoggedIn());
        QCOMPARE(m_session->errorMessage(), std::optional<QString>(QStringLiteral("Invalid login, please try again")));
        // The saved password has proved wrong, so it is removed as in a rejected restore.
        QVERIFY(!m_secure->entries().contains(kPrimaryKey));
    }

    void operationsNeedASession()
    {
        // Nobody is signed in here, so these operations have to fail before they build a request.
        // Each has its own text, which tells the user what the login is needed for.
        auto failure = failureOf<std::vector<CourseContentSection>>(
            [&] { return drive(m_session->loadCourseContents(11)); });
        QCOMPARE(failure->message, QStringLiteral("请先登录后查看课程内容。"));
        failure = failureOf<QStringList>([&] { return drive(m_session->loadCourseTeacherNames(11)); });
        QCOMPARE(failure->message, QStringLiteral("请先登录后查看课程教师。"));
        drive(m_session->refreshTimeline());
        // A refresh has no caller waiting for a result, so it reports through errorMessage()
        // instead of throwing.
        QCOMPARE(m_session->errorMessage(), std::optional<QString>(QStringLiteral("请先登录 Quorel 账号。")));

        // The fields are filled as for a real call, so that the missing session and not a missing
        // id or an empty list is the reason for the refusal.
        TimelineItem quiz;
        quiz.instanceId = 60;
        QuizAttemptSnapshot snapshot;
        snapshot.attemptId = 9;
        snapshot.state = QStringLiteral("inprogress");
        const std::vector<QuizAnswerDraft> drafts{{1, QStringLiteral("q1:1_answer"), QStringLiteral("a")}};
        const std::vector<UploadFilePayload> files{{QStringLiteral("a.txt"), std::nullopt, QByteArray("a")}};
        // Each row holds a function and not a task, because a controller task starts running as
        // soon as it is made. Operations with a result go through ignoreResult() to fit the common
        // type.
        const std::pair<std::function<QCoro::Task<>()>, QString> rows[] = {
            {[&] { return ignoreResult(m_session->loadTimelineDetail(quiz)); }, QStringLiteral("请先登录后查看详情。")},
            {[&] { return ignoreResult(m_session->loadForumDiscussionPosts(41)); },
             QStringLiteral("请先登录后查看讨论内容。")},
            {[&] { return ignoreResult(m_session->loadQuizAttempt(quiz)); }, QStringLiteral("请先登录后读取测验。")},
            {[&] { return ignoreResult(m_session->startQuizAttempt(quiz)); }, QStringLiteral("请先登录后开始测验。")},
            {[&] { return m_session->saveQuizAttempt(drafts, snapshot); }, QStringLiteral("请先登录后保存测验答案。")},
            {[&] { return m_session->finishQuizAttempt(drafts, snapshot); }, QStringLiteral("请先登录后提交测验。")},
            {[&] { return m_session->submitAssignmentOnlineText(7, QStringLiteral("答案")); },
             QStringLiteral("请先登录后提交作业。")},
            {[&] { return m_session->submitAssignmentFiles(7, files); }, QStringLiteral("请先登录后提交作业。")},
        };
        for (const auto &row : rows) {
            // Returns a dummy number, since failureOf() is made for operations with a result.
            failure = failureOf<int>([&] {
                drive(row.first());
                return 0;
            });
            // Prints the expected text if an operation unexpectedly succeeds, which tells the rows
            // apart.
            QVERIFY2(failure, qPrintable(row.second));
            QCOMPARE(failure->message, row.second);
        }
        // Holds for the whole test: none of the refused operations reached the network.
        QVERIFY(m_web->requests().isEmpty());
    }

    void expiredTokenDuringAQuizReadCostsOneRelogin()
    {
        loginAndSettle();
        FakeCourseSite::Quiz quiz;
        quiz.attempts = {QJsonObject{{QStringLiteral("id"), 9}, {QStringLiteral("state"), QStringLiteral("inprogress")}}};
        // The one question is on the first page and the second page is empty, so a full read takes
        // two page requests and still gives one question.
        quiz.pages = {QJsonArray{QJsonObject{{QStringLiteral("slot"), 1},
                                             {QStringLiteral("html"), QStringLiteral("<input name=\"q5:1_answer\">")}}},
                      QJsonArray()};
        m_site->setQuiz(60, quiz);
        // The token dies after the attempt list: the first page is refused.
        m_site->scriptFunction(QStringLiteral("mod_quiz_get_attempt_data"),
                               {Scripted::json(QJsonObject{{QStringLiteral("exception"), QStringLiteral("moodle_exception")},
                                                           {QStringLiteral("errorcode"), QStringLiteral("invalidtoken")},
                                                           {QStringLiteral("message"), QStringLiteral("Invalid token - token expired")}})});
        const int logins = m_site->tokenLogins();
        TimelineItem item;
        item.instanceId = 60;
        const QuizAttemptSnapshot snapshot = drive(m_session->loadQuizAttempt(item));
        // The attempt is found again after the re-login, so the caller does not notice the
        // interruption.
        QCOMPARE(snapshot.attemptId, 9);
        QCOMPARE(snapshot.questions.size(), std::size_t(1));
        QCOMPARE(m_site->tokenLogins(), logins + 1);
        // The whole read ran again: attempts, the refused page, attempts, two pages.
        QCOMPARE(m_site->restCallsOf(QStringLiteral("mod_quiz_get_user_attempts")).size(), 2);
        // One refused page plus the two pages of the second pass.
        QCOMPARE(m_site->restCallsOf(QStringLiteral("mod_quiz_get_attempt_data")).size(), 3);
        QVERIFY(m_clock->requestedDelays().isEmpty());
    }

    // ---- Refreshes ------------------------------------------------------------

    void failedTimelineRefreshKeepsTheList()
    {
        loginAndSettle();
        // A 404 is not retried, so the refresh fails at once without a wait.
        m_site->scriptFunction(kTimelineFunction, {Scripted::httpStatus(404)});
        drive(m_session->refreshTimeline());
        // The old list stays up next to the error: outdated deadlines are more use than an empty
        // page.
        QCOMPARE(m_session->timeline().size(), size_t(2));
        QCOMPARE(m_session->errorMessage(),
                 std::optional<QString>(QStringLiteral("接口 core_calendar_get_action_events_by_timesort 调用失败（HTTP 404）。")));
        QVERIFY(!m_session->isLoadingTimeline());
    }

    void refreshOutlivedByLogoutDropsItsResult()
    {
        loginAndSettle();
        // A single 503 is enough to put the refresh into its retry wait.
        m_site->scriptFunction(kTimelineFunction, {Scripted::httpStatus(503)});
        QCoro::Task<> refresh = m_session->refreshTimeline();
        QTRY_COMPARE(m_clock->pendingDelays(), 1); // waiting to retry
        drive(m_session->logout());
        // drive() moves the clock past the wait if the refresh still depends on it. The refresh
        // then has to notice that its session is over.
        drive(std::move(refresh));
        QVERIFY(m_session->timeline().empty());
        QVERIFY(!m_session->errorMessage());
        // The flag has to drop although the result was thrown away, or the page would show a
        // spinner after the next login.
        QVERIFY(!m_session->isLoadingTimeline());
    }

    // ---- Course-site cookie session ------------------------------------------

    void webSessionWithoutTokenSessionUsesTheSavedAccount()
    {
        saveAccount();
        // The silent token login keeps its retries.
        m_site->scriptTokenLogin({Scripted::httpStatus(503)});
        // No one is signed in, so the saved account is used for a silent token login and then for
        // the browser login that gives the cookies.
        const WebSessionSnapshotPtr snapshot = drive(m_session->prepareWebSession());
        QVERIFY(snapshot);
        // The failed attempt and its repetition after 350 ms.
        QCOMPARE(m_site->tokenLogins(), 2);
        QCOMPARE(m_clock->requestedDelays(), (QList<std::chrono::milliseconds>{350ms}));
        // The token login is not adopted: the restore stays the way in.
        QVERIFY(!m_session->authSession());
        QVERIFY(!m_session->isLoggedIn());
        QCOMPARE(m_site->browserLogins(), 1);
        // The cookie session is the saved user's.
        QStringList users;
        for (const WebSessionCookie &cookie : snapshot->cookies()) {
            // The snapshot can carry cookies that belong to no login; the site knows a user just
            // for those of a signed-in browser session.
            if (const std::optional<QString> user = m_site->browserUser(cookie.value))
                users.append(*user);
        }
        // Exactly one cookie leads to a user, and it is the saved one.
        QCOMPARE(users, QStringList{kUser});

        drive(m_session->restoreSessionIfPossible());
        QVERIFY(m_session->authSession());
        // Two logins for the web session and one for the restore, which signs in by itself because
        // the earlier token was not kept.
        QCOMPARE(m_site->tokenLogins(), 3);
        settle();
    }

    void webSessionWithRejectedSavedPasswordFails()
    {
        saveAccount(kUser, QStringLiteral("old password"));
        const auto failure =
            failureOf<WebSessionSnapshotPtr>([&] { return drive(m_session->prepareWebSession()); });
        QVERIFY(failure);
        QCOMPARE(failure->message, QStringLiteral("请先登录后再加载官网页面。"));
        // The refused token login ends the attempt: the password is not tried again on the browser
        // login, and the account is removed.
        QCOMPARE(m_site->tokenLogins(), 1);
        QCOMPARE(m_site->browserLogins(), 0);
        QVERIFY(!m_secure->entries().contains(kPrimaryKey));
        QVERIFY(!m_session->authSession());
    }

    void webSessionOutlivedByLogoutFails()
    {
        loginAndSettle();
        // Stops the web login between two of its steps, so that the logout falls into the middle
        // of it.
        m_site->holdNextDashboard();
        QCoro::Task<WebSessionSnapshotPtr> web = m_session->prepareWebSession();
        // Waits until the request has arrived at the site. A logout before that would test a
        // different moment.
        QTRY_VERIFY(m_site->hasHeldDashboard());
        drive(m_session->logout());
        m_site->releaseHeldDashboard();
        const auto failure = failureOf<WebSessionSnapshotPtr>([&] { return drive(std::move(web)); });
        QVERIFY(failure);
        // The cookies may be good, but they belong to a user who has left, so the caller gets a
        // failure instead of a snapshot.
        QCOMPARE(failure->message, QStringLiteral("登录状态已变化，请重新打开页面。"));
    }

    // ---- Timetable ------------------------------------------------------------

    void timetableShowsTheCacheFirstAndKeepsOldExams()
    {
        loginAndSettle();
        SharedPreferencesTimetableCacheStore cache(*m_preferences);
        // The cached timetable has the exams that the network will not deliver below.
        TimetableData cached = sampleTimetable(QStringLiteral("2026-1"), QStringLiteral("2026/27  Semester 1"),
                                               QStringLiteral("缓存课程"))
                                   .withExamTimetable(sampleExams({QStringLiteral("旧考试")}));
        awaitTask(cache.save(kUser, cached));

        // Id and name differ from the cached ones in blanks and letter case alone. The semester
        // has to count as the same, or the old exams would be dropped.
        const AsyncOutcome<void> gate = m_mis->timetable.hold(
            sampleTimetable(QStringLiteral(" 2026-1 "), QStringLiteral("2026/27 semester 1"), QStringLiteral("新课程")));
        // Left at its defaults, which means that no exam data is available. That is not the same
        // as a semester without exams.
        ExamTimetableData unavailable;
        m_mis->exams.answer(unavailable);
        QCoro::Task<> load = m_session->ensureTimetableLoaded();
        // The network answer is still held, so what appears here can come from the cache alone.
        QTRY_VERIFY(m_session->timetable());
        QCOMPARE(m_session->timetable()->courses.first().name, QStringLiteral("缓存课程"));
        QVERIFY(m_session->isLoadingTimetable());
        // A refresh of the same session joins the running load.
        QCoro::Task<> again = m_session->refreshTimetable();
        AsyncOutcome<void>(gate).setValue();
        drive(std::move(load));
        drive(std::move(again));
        // The second call waited for the running load and sent nothing of its own.
        QCOMPARE(m_mis->count(QStringLiteral("fetchTimetable")), 1);
        QCOMPARE(m_session->timetable()->courses.first().name, QStringLiteral("新课程"));
        // The new timetable takes over the availability together with the old exams, so the page
        // does not show exams and call them unavailable.
        QCOMPARE(m_session->timetable()->examAvailability, ExamTimetableAvailability::available);
        QCOMPARE(m_session->timetable()->exams.first().courseName, QStringLiteral("旧考试"));
        QVERIFY(!m_session->isLoadingTimetable());
        const auto stored = awaitTask(cache.load(kUser));
        // The merged timetable is written back and will be the one shown first next time.
        QCOMPARE(stored->courses.first().name, QStringLiteral("新课程"));

        // Held: no request.
        drive(m_session->ensureTimetableLoaded());
        // Still one: with a timetable in hand, ensureTimetableLoaded() has nothing to do, whereas
        // refreshTimetable() would ask again.
        QCOMPARE(m_mis->count(QStringLiteral("fetchTimetable")), 1);
    }

    void examsOfAnotherSemesterAreNotKept()
    {
        loginAndSettle();
        drive(m_session->refreshTimetable());
        QCOMPARE(m_session->timetable()->exams.size(), 1);
        // A different semester, so exams held for the first one must not appear under it even
        // though the new exam data is unavailable.
        m_mis->timetable.answer(sampleTimetable(QStringLiteral("2026-2"), QStringLiteral("2026/27 Semester 2"),
                                                QStringLiteral("概率论")));
        m_mis->exams.answer(ExamTimetableData());
        drive(m_session->refreshTimetable());
        QCOMPARE(m_session->timetable()->examAvailability, ExamTimetableAvailability::unavailable);
        QVERIFY(m_session->timetable()->exams.isEmpty());
    }

    void timetableFailuresTable_data()
    {
        // A name instead of an exception object, since the exceptions have different types; the
        // test function builds the matching one.
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("attempts");
        QTest::addColumn<QList<std::chrono::milliseconds>>("delays");
        const QList<std::chrono::milliseconds> none;
        const QList<std::chrono::milliseconds> both{350ms, 900ms};
        // The texts of the MIS client are written for users and shown as they are. Other failures
        // get a general text.
        QTest::newRow("MIS message") << QStringLiteral("mis") << QStringLiteral("教务系统维护中。") << 1 << none;
        QTest::newRow("retryable MIS message")
            << QStringLiteral("mis retryable") << QStringLiteral("教务系统繁忙。") << 3 << both;
        QTest::newRow("transport time-out") << QStringLiteral("timeout") << QStringLiteral("课表加载失败，请稍后重试。") << 3
                                            << both;
        // A time-out can pass, so it is retried; a failed TLS handshake is not expected to mend
        // itself within a second.
        QTest::newRow("TLS failure") << QStringLiteral("tls") << QStringLiteral("课表加载失败，请稍后重试。") << 1 << none;
        QTest::newRow("other failure") << QStringLiteral("other") << QStringLiteral("课表加载失败，请稍后重试。") << 1
                                       << none;
    }
    void timetableFailuresTable()
    {
        QFETCH(QString, failure);
        QFETCH(QString, message);
        QFETCH(int, attempts);
        QFETCH(QList<std::chrono::milliseconds>, delays);
        loginAndSettle();
        drive(m_session->refreshTimetable());
        // A copy, because the later check has to compare with the timetable as it was before the
        // failing refresh.
        const TimetableData held = *m_session->timetable();
        // The first load had no waits, so the delays compared below belong to the failing refresh.
        QVERIFY(m_clock->requestedDelays().isEmpty());
        // Three failures cover the largest number of attempts. Rows with one attempt leave two of
        // them unused.
        for (int i = 0; i < 3; ++i) {
            if (failure == QStringLiteral("mis"))
                m_mis->timetable.fail(ZuviMisException(message));
            else if (failure == QStringLiteral("mis retryable"))
                m_mis->timetable.fail(ZuviMisException(message, true));
            else if (failure == QStringLiteral("timeout"))
                m_mis->timetable.fail(HttpTransportException(HttpTransportException::Kind::Timeout, QStringLiteral("read")));
            else if (failure == QStringLiteral("tls"))
                m_mis->timetable.fail(HttpTransportException(HttpTransportException::Kind::Tls, QStringLiteral("cert")));
            else
                m_mis->timetable.fail(std::runtime_error("parser broke"));
        }
        drive(m_session->refreshTimetable());
        QCOMPARE(m_session->timetableErrorMessage(), std::optional<QString>(message));
        QCOMPARE(*m_session->timetable(), held);
        // The first load is counted too: 1 + 3 = 4 requests in a retried row, 1 + 1 = 2 in the
        // others.
        QCOMPARE(m_mis->count(QStringLiteral("fetchTimetable")), 1 + attempts);
        QCOMPARE(m_clock->requestedDelays(), delays);
        QVERIFY(!m_session->isLoadingTimetable());
    }

    // A logout during a retry wait drops the load without a message.
    void timetableOutlivedByLogoutIsDropped()
    {
        loginAndSettle();
        m_mis->timetable.fail(ZuviMisException(QStringLiteral("教务系统繁忙。"), true));
        QCoro::Task<> load = m_session->refreshTimetable();
        // The load has failed once and now waits on the clock, which is the moment the logout has
        // to interrupt.
        QTRY_COMPARE(m_clock->pendingDelays(), 1);
        drive(m_session->logout());
        drive(std::move(load));
        // The wait ends without a second request, since the session it would be made for is gone.
        QCOMPARE(m_mis->count(QStringLiteral("fetchTimetable")), 1);
        QVERIFY(!m_session->timetable());
        QVERIFY(!m_session->timetableErrorMessage());
        QVERIFY(!m_session->isLoadingTimetable());
    }

    void timetableWithoutAccount()
    {
        // The text goes to the timetable's own message and not to errorMessage(), and the MIS
        // client is not asked.
        drive(m_session->refreshTimetable());
        QCOMPARE(m_session->timetableErrorMessage(), std::optional<QString>(QStringLiteral("请先登录后加载课表。")));
        QCOMPARE(m_mis->count(QStringLiteral("fetchTimetable")), 0);
    }

    // ---- Official web sessions, profile, mail ------------------------------------

    void officialSessionRetriesAfterDroppingTheSession()
    {
        loginAndSettle();
        // Marked as retryable, and queued once, so the second attempt succeeds.
        m_mis->officialSession.fail(ZuviMisException(QStringLiteral("统一门户暂时繁忙。"), true));
        const WebSessionSnapshotPtr snapshot = drive(m_session->prepareOfficialWebSession(OfficialWebTarget::portal));
        QVERIFY(snapshot);
        QCOMPARE(m_clock->requestedDelays(), (QList<std::chrono::milliseconds>{350ms}));
        // The order is the point: the old official session is dropped between the attempts,
        // otherwise the repetition would run into the same broken state.
        const QStringList expected{QStringLiteral("prepareOfficialWebSession portal"),
                                   QStringLiteral("invalidateOfficialWebSession portal"),
                                   QStringLiteral("prepareOfficialWebSession portal")};
        // Just the last three entries, because the login before has left its own calls in the log.
        QCOMPARE(m_mis->log().mid(m_mis->log().size() - 3), expected);

        drive(m_session->reconcileOfficialWebSession(OfficialWebTarget::portal, {}));
        // An empty cookie list is stopped in the controller and does not get to the client.
        QCOMPARE(m_mis->count(QStringLiteral("reconcileOfficialWebSession")), 0);
        WebSessionCookie cookie;
        cookie.name = QStringLiteral("SESSION");
        drive(m_session->reconcileOfficialWebSession(OfficialWebTarget::portal, {cookie}));
        QCOMPARE(m_mis->reconciled().size(), 1);
    }

    void officialSessionWithoutAccountFails()
    {
        const auto failure = failureOf<WebSessionSnapshotPtr>(
            [&] { return drive(m_session->prepareOfficialWebSession(OfficialWebTarget::mis)); });
        QVERIFY(failure);
        // Pages of the school report as MIS failures, unlike the course site, whose missing
        // session gives a Moodle one.
        QCOMPARE(failure->type, QStringLiteral("mis"));
        QCOMPARE(failure->message, QStringLiteral("请先登录后再加载学校官网页面。"));
    }

    void portalAvatarFollowsTheProfile()
    {
        PortalAccountProfile profile;
        profile.username = QStringLiteral("李雷");
        profile.icon = QStringLiteral("https://portal.zuvi.test/avatar/42.png");
        // A standing answer serves repeated calls, so it does not matter how often the login's
        // refreshes ask.
        m_mis->profile.setStanding(profile);
        m_mis->avatar.setStanding(QByteArray("\x89PNG"));
        loginAndSettle();
        // No further wait is needed: settle() lasts until the profile load is over, and the avatar
        // is part of it.
        QCOMPARE(m_session->portalAvatarBytes(), std::optional<QByteArray>(QByteArray("\x89PNG")));

        // A failing profile request keeps what was shown, without a message.
        m_mis->profile.setStandingFailure(ZuviMisException(QStringLiteral("门户不可用")));
        drive(m_session->refreshPortalProfile());
        // The profile decorates the page and nothing depends on it, so its failure stays silent
        // and the old one remains.
        QCOMPARE(m_session->portalProfile()->icon, profile.icon);
        QVERIFY(!m_session->isLoadingPortalProfile());
        QVERIFY(!m_session->errorMessage());
    }

    void mailCredentialsComeFromTheAccount()
    {
        // Without a saved account the result is empty and not an exception.
        QVERIFY(!drive(m_session->loadMailAccessCredentials()));
        // The user name was typed as an address of another domain. The part before the @ is kept
        // with its capital letter, and the school's domain takes the place of the typed one.
        saveAccount(QStringLiteral("Student@elsewhere.test"), kPassword);
        const auto credentials = drive(m_session->loadMailAccessCredentials());
        QVERIFY(credentials);
        QCOMPARE(credentials->userName, QStringLiteral("Student"));
        QCOMPARE(credentials->email, QStringLiteral("Student@") + zuviMailDomain());
        QCOMPARE(credentials->password, kPassword);
    }

    // ---- Reminders --------------------------------------------------------------

    void remindersOnWithEmptyTimelineRefreshesIt()
    {
        m_site->setTimelineEvents({});
        loginAndSettle();
        QVERIFY(m_session->timeline().empty());
        // Set after the login, so the controller still holds the empty list and can learn of this
        // deadline just by asking again.
        m_site->setTimelineEvents({timelineEvent(7, 1'900'000'000)});
        const auto reason = drive(m_session->setDeadlineReminderEnabled(true));
        QVERIFY(!reason);
        QVERIFY(m_session->deadlineRemindersEnabled());
        QVERIFY(!m_session->isUpdatingDeadlineReminders());
        // One call from the login and one from the switch.
        QCOMPARE(m_site->restCallsOf(kTimelineFunction).size(), 2);
        // Nine notifications are planned for one deadline this far ahead. The tests below build on
        // that number.
        QCOMPARE(m_notifications->pending().size(), 9);
    }

    void remindersOnWithLoadedTimelineNeedNoRequest()
    {
        loginAndSettle();
        const auto timelineCalls = m_site->restCallsOf(kTimelineFunction).size();
        QVERIFY(!drive(m_session->setDeadlineReminderEnabled(true)));
        QCOMPARE(m_site->restCallsOf(kTimelineFunction).size(), timelineCalls);
        // Two deadlines with nine notifications each.
        QCOMPARE(m_notifications->pending().size(), 18);

        // A failed refresh keeps the reminders; a later successful one
        // re-synchronises them with the new list.
        m_site->scriptFunction(kTimelineFunction, {Scripted::httpStatus(404)});
        drive(m_session->refreshTimeline());
        // A failed refresh says nothing about the deadlines, so the planned notifications stay.
        QCOMPARE(m_notifications->pending().size(), 18);
        m_site->setTimelineEvents({timelineEvent(7, 1'900'000'000)});
        drive(m_session->refreshTimeline());
        // One deadline has left the list, so its nine notifications go. The test polls because the
        // synchronisation need not be over when the refresh returns.
        QTRY_COMPARE(m_notifications->pending().size(), 9);
    }

    void refusedPermissionKeepsRemindersOff()
    {
        m_notifications->setPermissionRefusal(QStringLiteral("系统通知权限未开启。"));
        const auto reason = drive(m_session->setDeadlineReminderEnabled(true));
        // The returned text is the reason for the page to show. The switch falls back to off and
        // is ready for another try.
        QVERIFY(reason);
        QVERIFY(!m_session->deadlineRemindersEnabled());
        QVERIFY(!m_session->isUpdatingDeadlineReminders());
    }

    void secondSwitchPressWhileBusyIsRefused()
    {
        m_site->setTimelineEvents({});
        loginAndSettle();
        // Switching on with an empty list waits for a refresh, here one that
        // keeps retrying.
        m_site->scriptFunction(kTimelineFunction, {Scripted::httpStatus(503), Scripted::httpStatus(503),
                                                   Scripted::httpStatus(503)});
        QCoro::Task<std::optional<QString>> enabling = m_session->setDeadlineReminderEnabled(true);
        // Switching on now hangs in the refresh, waiting for its first retry.
        QTRY_COMPARE(m_clock->pendingDelays(), 1);
        QVERIFY(m_session->isUpdatingDeadlineReminders());
        // Refused instead of queued, with a text. The first change carries on untouched.
        QCOMPARE(drive(m_session->setDeadlineReminderEnabled(false)),
                 std::optional<QString>(QStringLiteral("DDL 提醒设置处理中，请稍后再试。")));
        // The refresh fails three times, yet the switch ends up on: an unreachable course site is
        // no reason to refuse the setting, and a later refresh can plan the notifications.
        QVERIFY(!drive(std::move(enabling)));
        QVERIFY(m_session->deadlineRemindersEnabled());
        QVERIFY(!m_session->isUpdatingDeadlineReminders());
    }

    void assistantRemindersNeedASessionAndLogoutCancelsEverything()
    {
        // Reckoned from the fake clock, since the controller judges what is in the future by that
        // clock and not by the real one.
        const Instant inTwoHours = m_clock->now().plusSeconds(2 * 3600);
        QCOMPARE(drive(m_session->scheduleAssistantReminder(QStringLiteral("交作业"), inTwoHours, QStringLiteral("提醒"))),
                 std::optional<QString>(QStringLiteral("请先登录后再让Pirra设置提醒。")));
        loginAndSettle();
        QVERIFY(!drive(m_session->setDeadlineReminderEnabled(true)));
        QVERIFY(!drive(m_session->scheduleAssistantReminder(QStringLiteral("交作业"), inTwoHours, QStringLiteral("提醒"))));
        // Two deadlines with nine notifications each, plus the one from the assistant.
        QCOMPARE(m_notifications->pending().size(), 19);

        drive(m_session->logout());
        // Both kinds go with the logout, because they would show one user's work to the next.
        QVERIFY(m_notifications->pending().isEmpty());
        QVERIFY(!m_session->deadlineRemindersEnabled());
        // Stored as false and not removed, so the switch is off for whoever signs in next.
        QCOMPARE(m_preferences->getBool(DeadlineReminderService::preferenceKey()), std::optional<bool>(false));
        QVERIFY(!m_session->errorMessage());
    }

    // ---- Usage sharing ----------------------------------------------------------

    void heartbeatOnlyWhileSharing()
    {
        // Signed out here and signed in without consent below: neither may send anything, and
        // neither is an error.
        drive(m_session->sendUsageHeartbeat());
        loginAndSettle();
        drive(m_session->sendUsageHeartbeat());
        QCOMPARE(m_gateway->requestCount(FakeGateway::Endpoint::Heartbeat), 0);

        drive(m_session->setUsageDataSharingEnabled(true));
        QVERIFY(m_session->usageDataSharingEnabled());
        // Switching on registers the user at once and does not wait for the first heartbeat.
        QCOMPARE(m_gateway->enrollments().size(), 1);
        QCOMPARE(m_session->usageDataSharingMessage(),
                 std::optional<QString>(QStringLiteral("学校邮箱与最近活跃时间已登记；不会上传密码、token、Cookie 或邮件内容。")));
        drive(m_session->sendUsageHeartbeat());
        QCOMPARE(m_gateway->heartbeats().size(), 1);
        // A heartbeat that went through clears the message, here the one from the registration.
        QVERIFY(!m_session->usageDataSharingMessage());

        // Three failures in a row, so a repeated attempt does not meet a normal answer too early.
        m_gateway->script(FakeGateway::Endpoint::Heartbeat, {FakeGateway::Scripted::httpStatus(500),
                                                            FakeGateway::Scripted::httpStatus(500),
                                                            FakeGateway::Scripted::httpStatus(500)});
        drive(m_session->sendUsageHeartbeat());
        QCOMPARE(m_session->usageDataSharingMessage(),
                 std::optional<QString>(QStringLiteral("最近活跃时间同步失败；学校功能和本地登录不受影响。")));
        // Usage sharing is an extra, and its failure must not touch the login.
        QVERIFY(m_session->isLoggedIn());
    }

    void sharingOffWhileGatewayFailsKeepsConsentOff()
    {
        loginAndSettle();
        drive(m_session->setUsageDataSharingEnabled(true));
        // One failure is enough to make the deletion fail.
        m_gateway->script(FakeGateway::Endpoint::DeleteMe, {FakeGateway::Scripted::httpStatus(500)});
        drive(m_session->setUsageDataSharingEnabled(false));
        // The user's choice counts from the moment it is made: uploads stop even though the
        // gateway has not deleted the data. The message says so and names the way to try again.
        QVERIFY(!m_session->usageDataSharingEnabled());
        QVERIFY(!m_session->isUpdatingUsageDataSharing());
        QCOMPARE(m_session->usageDataSharingMessage(),
                 std::optional<QString>(QStringLiteral("后续上传已停止，但远端数据删除失败（HTTP 500）。请稍后重新开启再关闭以重试删除。")));
        // The consent is stored off: the next login reads it so.
        SecureUsageSyncStore store(*m_secure, *m_preferences);
        // Read through a new store over the same storage, so the answer comes from what was saved
        // and not from the controller's memory.
        QVERIFY(!awaitTask(store.isSharingEnabled(schoolEmailForUsername(kUser))));
    }

    // ---- Dispose ----------------------------------------------------------------

    void disposeSilencesPendingWork()
    {
        m_site->scriptTokenLogin({Scripted::httpStatus(503)});
        QCoro::Task<> login = m_session->login(kUser, kPassword);
        // The login has failed once and waits to try again.
        QTRY_COMPARE(m_clock->pendingDelays(), 1);
        // Attached directly before dispose(), since the login has already sent signals of its own.
        QSignalSpy changes(m_session.get(), &AppSessionController::changed);
        m_session->dispose();
        drive(std::move(login));
        QCOMPARE(changes.count(), 0);
        QVERIFY(!m_session->authSession());
        // The wait ends without a second attempt, so a disposed controller starts no further
        // request.
        QCOMPARE(m_site->tokenLogins(), 1);
    }

    void destroyingTheControllerMidOperationIsSafe()
    {
        loginAndSettle();
        // Stops the logout inside the secure store, so the controller is destroyed while one of
        // its coroutines is suspended.
        m_secure->hold();
        QCoro::Task<> logout = m_session->logout();
        m_session.reset();
        // The store is shared, so it is still there to resume the logout after the controller has
        // gone.
        m_secure->release();
        // Ending at all is the check: the resumed coroutine has to finish without the controller's
        // members.
        awaitTask(std::move(logout));
    }
};

// These tests open no window, so an application object without a GUI is enough for the event loop.
QTEST_GUILESS_MAIN(TstAppSessionController)
#include "tst_app_session_controller.moc"
