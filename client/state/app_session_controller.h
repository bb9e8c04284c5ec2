#pragma once

// moc cannot parse the coroutine headers; it needs none of their types.
#ifndef Q_MOC_RUN
#include "core/async_outcome.h"
#include "core/clock.h"
#include "core/serial_chain.h"
#include "core/single_flight.h"
#include "models/auth_session.h"
#include "models/course_content.h"
#include "models/course_summary.h"
#include "models/mail_models.h"
#include "models/official_web_target.h"
#include "models/portal_account_profile.h"
#include "models/timeline_item.h"
#include "models/timetable_data.h"
#include "models/web_session_snapshot.h"
#include "services/moodle_api_exception.h"

#include <QCoro/QCoroTask>
#endif
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace velmira {

class DeadlineReminderService;
class MoodleApiClient;
class PreferenceStore;
class RemoteUsageSyncService;
class SecureCredentialStore;
class SecureStore;
class TimetableCacheStore;
class ZuviMisClient;
class AppSessionController;
struct AppPackageVersion;

// The main window's session, or a study window's, which reuses the saved
// account and never logs in over the network.
enum class AppSessionScope { app, studyWindow };

namespace session_detail {
// Outlives the controller, so that work still waiting when the controller is
// destroyed can tell on resumption that it must not touch it.
struct Life {
    bool destroyed = false;
};
using LifePtr = std::shared_ptr<Life>;
} // namespace session_detail

// A snapshot of who is signed in, taken by long operations outside the
// controller and tested after each of their waits: active only while the
// controller's generation and user name are unchanged, it holds the very same
// AuthSession object (a new login as the same user ends it) and no logout runs.
class AppSessionLease {
public:
    bool isActive() const;
    qint64 generation() const { return m_generation; }
    const AuthSessionPtr &authSession() const { return m_authSession; }
    const QString &username() const { return m_username; }

private:
    friend class AppSessionController;
    AppSessionLease(const AppSessionController *controller, session_detail::LifePtr life, qint64 generation,
                    AuthSessionPtr authSession, QString username)
        : m_controller(controller), m_life(std::move(life)), m_generation(generation),
          m_authSession(std::move(authSession)), m_username(std::move(username))
    {
    }

    const AppSessionController *m_controller;
    session_detail::LifePtr m_life;
    qint64 m_generation;
    AuthSessionPtr m_authSession;
    QString m_username;
};

// The session hub of a window: the signed-in user, the course site, the
// university systems and the user's loaded data. Every page and service that
// needs them goes through it.
//
// Every long operation is bound to the auth generation it started in, which
// a login, a logout, dispose and a refused silent re-login raise; after each
// wait it goes on only while that generation holds and no logout runs, and
// otherwise drops its result (refreshes silently, result-returning operations
// with a "login state changed" failure). Operations never let an exception
// reach the event loop: the refreshes and switches report through the state
// below, the rest fail with the service's exception type.
class AppSessionController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isLoggedIn READ isLoggedIn NOTIFY changed)
    Q_PROPERTY(bool isBusy READ isBusy NOTIFY changed)
    Q_PROPERTY(bool isLoadingPortalProfile READ isLoadingPortalProfile NOTIFY changed)
    Q_PROPERTY(QString displayName READ displayName NOTIFY changed)
    Q_PROPERTY(QString errorMessage READ errorMessageText NOTIFY changed)
    Q_PROPERTY(QString timetableErrorMessage READ timetableErrorMessageText NOTIFY changed)
    Q_PROPERTY(QString usageDataSharingMessage READ usageDataSharingMessageText NOTIFY changed)
    Q_PROPERTY(bool isLoggingIn READ isLoggingIn NOTIFY changed)
    Q_PROPERTY(bool isLoggingOut READ isLoggingOut NOTIFY changed)
    Q_PROPERTY(bool isRestoringSession READ isRestoringSession NOTIFY changed)
    Q_PROPERTY(bool isLoadingTimeline READ isLoadingTimeline NOTIFY changed)
    Q_PROPERTY(bool isLoadingCourses READ isLoadingCourses NOTIFY changed)
    Q_PROPERTY(bool isLoadingTimetable READ isLoadingTimetable NOTIFY changed)
    Q_PROPERTY(bool deadlineRemindersEnabled READ deadlineRemindersEnabled NOTIFY changed)
    Q_PROPERTY(bool isUpdatingDeadlineReminders READ isUpdatingDeadlineReminders NOTIFY changed)
    Q_PROPERTY(bool usageDataSharingEnabled READ usageDataSharingEnabled NOTIFY changed)
    Q_PROPERTY(bool isUpdatingUsageDataSharing READ isUpdatingUsageDataSharing NOTIFY changed)

public:
    // What the controller owns. The application builds them with
    // productionServices; tests hand in their own.
    struct Services {
        std::shared_ptr<MoodleApiClient> moodle;
        std::shared_ptr<ZuviMisClient> mis;
        std::shared_ptr<SecureCredentialStore> credentials;
        std::shared_ptr<DeadlineReminderService> reminders;
        std::shared_ptr<TimetableCacheStore> timetableCache;
        std::shared_ptr<RemoteUsageSyncService> usageSync;
        // Kept alive for the services that hold it by reference.
        std::shared_ptr<SecureStore> secureStore;
        // The waits between retries; must outlive the controller.
        Clock *clock = nullptr;
    };

    // The services of the running program over the application's preference
    // store (which must outlive them) and the system's secure storage; the
    // gateway learns the program's version from `versionReader`. The
    // university-systems client is UnavailableZuviMisClient until the real
    // one is part of the program.
    static Services productionServices(PreferenceStore &preferences,
                                       std::function<AppPackageVersion()> versionReader);

    // Every service must be given. Starts reading the reminder preference.
    AppSessionController(AppSessionScope scope, Services services, QObject *parent = nullptr);
    ~AppSessionController() override;
    AppSessionController(const AppSessionController &) = delete;
    AppSessionController &operator=(const AppSessionController &) = delete;

    // ---- State -----------------------------------------------------------
    AppSessionScope scope() const { return m_scope; }
    const AuthSessionPtr &authSession() const { return m_authSession; }
    const std::vector<TimelineItem> &timeline() const { return m_timeline; }
    const std::vector<CourseSummary> &courses() const { return m_courses; }
    const std::optional<PortalAccountProfile> &portalProfile() const { return m_portalProfile; }
    const std::optional<QByteArray> &portalAvatarBytes() const { return m_portalAvatarBytes; }
    const std::optional<TimetableData> &timetable() const { return m_timetable; }
    const std::optional<QString> &errorMessage() const { return m_errorMessage; }
    const std::optional<QString> &timetableErrorMessage() const { return m_timetableErrorMessage; }
    const std::optional<QString> &usageDataSharingMessage() const { return m_usageDataSharingMessage; }

    bool isLoggingIn() const { return m_isLoggingIn; }
    bool isLoggingOut() const { return m_isLoggingOut; }
    bool isRestoringSession() const { return m_isRestoringSession; }
    bool isLoadingTimeline() const { return m_isLoadingTimeline; }
    bool isLoadingCourses() const { return m_isLoadingCourses; }
    bool isLoadingRecentCourses() const { return m_isLoadingRecentCourses; }
    bool isLoadingTimetable() const { return m_isLoadingTimetable; }
    bool isFetchingPortalProfile() const { return m_isFetchingPortalProfile; }
    bool isFetchingPortalAvatar() const { return m_isFetchingPortalAvatar; }
    bool deadlineRemindersEnabled() const { return m_deadlineRemindersEnabled; }
    bool isLoadingDeadlineReminderPreference() const { return m_isLoadingDeadlineReminderPreference; }
    bool isUpdatingDeadlineReminders() const { return m_isUpdatingDeadlineReminders; }
    bool usageDataSharingEnabled() const { return m_usageDataSharingEnabled; }
    bool isLoadingUsageDataSharing() const { return m_isLoadingUsageDataSharing; }
    bool isUpdatingUsageDataSharing() const { return m_isUpdatingUsageDataSharing; }

    // A course-site session is held; in a study window also once the saved
    // account was adopted.
    bool isLoggedIn() const;
    bool isBusy() const;
    bool isLoadingPortalProfile() const { return m_isFetchingPortalProfile || m_isFetchingPortalAvatar; }
    QString displayName() const { return m_authSession ? m_authSession->displayName : QString(); }
    QString errorMessageText() const { return m_errorMessage.value_or(QString()); }
    QString timetableErrorMessageText() const { return m_timetableErrorMessage.value_or(QString()); }
    QString usageDataSharingMessageText() const { return m_usageDataSharingMessage.value_or(QString()); }

    // The course-site client, for the course-site operations built on the
    // controller (they run through withSessionRetry).
    MoodleApiClient &moodleClient() const { return *m_moodle; }

    // ---- Login, restore, logout, leases -----------------------------------
    // A manual login; saves the account when it succeeds. Never fails: the
    // outcome shows in errorMessage.
    QCoro::Task<> login(QString username, QString password);
    // Logs in silently with the saved account, once per run (again after a
    // transient failure or a failed read of the saved account). Never fails.
    QCoro::Task<> restoreSessionIfPossible();
    void clearError();
    // Concurrent callers share one logout.
    QCoro::Task<> logout();
    // Ends the controller: no pending operation writes state or notifies
    // afterwards. The saved account and the reminders are left alone.
    void dispose();
    bool isDisposed() const { return m_disposed; }

    // None while nobody is signed in to the course site or a logout runs.
    std::optional<AppSessionLease> captureSessionLease() const;

    // ---- Course-site data ---------------------------------------------------
    QCoro::Task<> refreshTimeline();
    QCoro::Task<> refreshCourses();
    QCoro::Task<> refreshRecentCourses();
    QCoro::Task<std::vector<CourseContentSection>> loadCourseContents(qint64 courseId);
    QCoro::Task<QStringList> loadCourseTeacherNames(qint64 courseId);
    // The course site's cookie session for the embedded browser and downloads.
    QCoro::Task<WebSessionSnapshotPtr> prepareWebSession();

    // Runs a course-site operation with the session's token: retryable
    // failures up to three times (350 ms, then 900 ms apart), and an expired
    // token once more after one silent re-login that concurrent callers share.
    // Fails with MoodleApiException.
    template <typename T>
    QCoro::Task<T> withSessionRetry(std::function<QCoro::Task<T>(AuthSessionPtr)> operation);

    // ---- University systems and mail ----------------------------------------
    // Loads only when no timetable is held.
    QCoro::Task<> ensureTimetableLoaded();
    // Always loads; joins a load of the same session that is running.
    QCoro::Task<> refreshTimetable();
    QCoro::Task<> refreshPortalProfile();
    // Fails with ZuviMisException (or the transport's network error).
    QCoro::Task<WebSessionSnapshotPtr> prepareOfficialWebSession(OfficialWebTarget target);
    QCoro::Task<> reconcileOfficialWebSession(OfficialWebTarget target, QList<WebSessionCookie> cookies);
    QCoro::Task<> resetOfficialWebSession(OfficialWebTarget target);
    // Fresh every call; none in a study window or without an account.
    QCoro::Task<std::optional<MailAccessCredentials>> loadMailAccessCredentials();

    // ---- Reminders and usage sharing ----------------------------------------
    // None on success, else a message for the user.
    QCoro::Task<std::optional<QString>> setDeadlineReminderEnabled(bool enabled);
    QCoro::Task<std::optional<QString>> scheduleAssistantReminder(QString body, Instant time, QString title);
    QCoro::Task<> setUsageDataSharingEnabled(bool enabled);
    QCoro::Task<> sendUsageHeartbeat();

Q_SIGNALS:
    // After every change of the state above.
    void changed();

private:
    friend class AppSessionLease;
    using LifePtr = session_detail::LifePtr;
    struct Credentials {
        QString username;
        QString password;
    };
    enum class LoginOutcome { succeeded, cancelled, transientFailure, permanentFailure };
    struct PendingTimetableLoad {
        qint64 generation = 0;
        AsyncOutcome<void> done;
    };

    void notify();
    // Not disposed, the generation is still `generation` and no logout runs.
    bool isCurrentAuthOperation(qint64 generation) const;
    void clearSessionState();
    static void startDetached(QCoro::Task<> task);
    std::chrono::milliseconds retryDelay(int attempt) const;

    // Credential queue.
    QCoro::Task<std::optional<Credentials>> loadSavedCredentials();
    QCoro::Task<std::optional<Credentials>> loadSavedCredentialsWithRetry();
    QCoro::Task<bool> saveCredentials(qint64 generation, QString username, QString password);
    QCoro::Task<bool> clearSavedCredentials(std::optional<qint64> expectedGeneration);
    QCoro::Task<std::optional<Credentials>> currentCredentials();
    // The queued steps; they may run after the controller is gone, so they
    // look at `life` before anything else.
    static QCoro::Task<> saveIfCurrent(AppSessionController *self, LifePtr life,
                                       std::shared_ptr<SecureCredentialStore> store, qint64 generation,
                                       QString username, QString password);
    static QCoro::Task<> clearIfCurrent(AppSessionController *self, LifePtr life,
                                        std::shared_ptr<SecureCredentialStore> store,
                                        std::optional<qint64> expectedGeneration);
    static QCoro::Task<> saveCacheIfCurrent(AppSessionController *self, LifePtr life,
                                            std::shared_ptr<TimetableCacheStore> cache, qint64 generation,
                                            QString username, TimetableData timetable);

    // Runs `operation` up to three times while `retryable` says its failure
    // may pass, waiting between attempts (after `beforeRetry`, when given);
    // throws `changedState` once the session it started in is gone.
    template <typename T>
    QCoro::Task<T> withTransientRetry(qint64 generation, std::function<QCoro::Task<T>()> operation,
                                      std::function<bool(const std::exception_ptr &)> retryable,
                                      std::exception_ptr changedState,
                                      std::function<QCoro::Task<>()> beforeRetry = {});
    QCoro::Task<AuthSessionPtr> loginWithRetry(qint64 generation, QString username, QString password);
    QCoro::Task<LoginOutcome> performLogin(QString username, QString password, bool saveOnSuccess,
                                           bool clearSavedOnRejection);
    QCoro::Task<> performLogout();

    QCoro::Task<AuthSessionPtr> refreshSessionFromSavedCredentials();
    QCoro::Task<AuthSessionPtr> doRefreshSession();
    QCoro::Task<> syncDeadlineReminders(std::vector<TimelineItem> items);
    // One course-site list refresh: raises `loadingFlag` for its run, reports a
    // failure as the error message, and hands a current answer to `keep`.
    template <typename T>
    QCoro::Task<> refreshCourseSiteData(bool AppSessionController::*loadingFlag,
                                        std::function<QCoro::Task<T>(AuthSessionPtr)> fetch,
                                        QString fallbackFailure, std::function<void(T)> keep);

    QCoro::Task<> loadTimetable(bool force);
    QCoro::Task<> driveTimetableLoad(std::shared_ptr<PendingTimetableLoad> pending);
    QCoro::Task<> refreshTimetableOnce(qint64 generation);
    QCoro::Task<TimetableData> fetchTimetableWithRetry(qint64 generation, QString username, QString password);
    std::optional<ExamTimetableData> cachedExamTimetableFor(const TimetableData &fresh) const;
    QCoro::Task<> saveTimetableCache(qint64 generation, QString username, TimetableData timetable);

    QCoro::Task<> readDeadlineReminderPreference();
    QCoro::Task<> prepareUsageDataSharing(qint64 generation, QString username);
    QCoro::Task<> synchronizeUsageData(qint64 generation, QString username);

    const AppSessionScope m_scope;
    const LifePtr m_life = std::make_shared<session_detail::Life>();

    std::shared_ptr<MoodleApiClient> m_moodle;
    std::shared_ptr<ZuviMisClient> m_mis;
    std::shared_ptr<SecureCredentialStore> m_credentials;
    std::shared_ptr<DeadlineReminderService> m_reminders;
    std::shared_ptr<TimetableCacheStore> m_timetableCache;
    std::shared_ptr<RemoteUsageSyncService> m_usageSync;
    std::shared_ptr<SecureStore> m_secureStore;
    Clock *m_clock;

    AuthSessionPtr m_authSession;
    std::vector<TimelineItem> m_timeline;
    std::vector<CourseSummary> m_courses;
    std::optional<PortalAccountProfile> m_portalProfile;
    std::optional<QByteArray> m_portalAvatarBytes;
    std::optional<TimetableData> m_timetable;
    std::optional<QString> m_errorMessage;
    std::optional<QString> m_timetableErrorMessage;
    std::optional<QString> m_usageDataSharingMessage;

    bool m_isLoggingIn = false;
    bool m_isLoggingOut = false;
    bool m_isRestoringSession = false;
    bool m_isLoadingTimeline = false;
    bool m_isLoadingCourses = false;
    bool m_isLoadingRecentCourses = false;
    bool m_isLoadingTimetable = false;
    bool m_isFetchingPortalProfile = false;
    bool m_isFetchingPortalAvatar = false;
    bool m_deadlineRemindersEnabled = false;
    bool m_isLoadingDeadlineReminderPreference = true;
    bool m_isUpdatingDeadlineReminders = false;
    bool m_usageDataSharingEnabled = false;
    bool m_isLoadingUsageDataSharing = false;
    bool m_isUpdatingUsageDataSharing = false;

    // The current session's account, in memory only.
    QString m_sessionUsername;
    QString m_sessionPassword;
    bool m_restoreAttempted = false;
    qint64 m_authGeneration = 0;
    bool m_disposed = false;

    SingleFlight<AuthSessionPtr> m_sessionRefresh;
    SingleFlight<void> m_logout;
    std::shared_ptr<PendingTimetableLoad> m_pendingTimetableLoad;
    SerialChain m_credentialQueue;
    SerialChain m_timetableCacheQueue;
};

// ---- Template implementation ------------------------------------------------

namespace session_detail {
// The course site's words for a token that is no longer valid.
bool looksLikeTokenExpired(const QString &message);
MoodleApiException changedStateFailure();
} // namespace session_detail

#ifndef Q_MOC_RUN
template <typename T>
QCoro::Task<T> AppSessionController::withSessionRetry(std::function<QCoro::Task<T>(AuthSessionPtr)> operation)
{
    const LifePtr life = m_life;
    const qint64 generation = m_authGeneration;
    AuthSessionPtr session = m_authSession;
    if (!session)
        throw MoodleApiException(QStringLiteral("请先登录 Quorel 账号。"));
    bool reloginUsed = false;
    for (int attempt = 0;; ++attempt) {
        std::optional<T> result;
        std::exception_ptr failure;
        try {
            result.emplace(co_await operation(session));
        } catch (...) {
            failure = std::current_exception();
        }
        if (life->destroyed) {
            // Gone with its controller: a result is stale, a failure still the caller's.
            if (failure)
                std::rethrow_exception(failure);
            throw session_detail::changedStateFailure();
        }
        if (!failure) {
            if (isCurrentAuthOperation(generation))
                co_return std::move(*result);
            throw session_detail::changedStateFailure();
        }
        std::optional<MoodleApiException> courseSiteFailure;
        try {
            std::rethrow_exception(failure);
        } catch (const MoodleApiException &error) {
            courseSiteFailure.emplace(error);
        } catch (...) {
        }
        if (!courseSiteFailure || !isCurrentAuthOperation(generation))
            std::rethrow_exception(failure);

        if (!reloginUsed && session_detail::looksLikeTokenExpired(courseSiteFailure->message())) {
            AuthSessionPtr renewed = co_await refreshSessionFromSavedCredentials();
            if (life->destroyed || !renewed || !isCurrentAuthOperation(generation))
                std::rethrow_exception(failure);
            reloginUsed = true;
            session = std::move(renewed);
            --attempt; // the re-login does not count as an attempt
            continue;
        }
        if (!courseSiteFailure->retryable() || attempt >= 2)
            std::rethrow_exception(failure);
        Clock *clock = m_clock;
        co_await clock->delay(retryDelay(attempt));
        if (life->destroyed || !isCurrentAuthOperation(generation))
            throw session_detail::changedStateFailure();
    }
}
#endif

} // namespace velmira
