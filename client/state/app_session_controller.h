// The signed-in session: login, restore, sign-out and its snapshots.
#pragma once

#ifndef Q_MOC_RUN
#include "core/async_outcome.h"
#include "core/clock.h"
#include "core/serial_chain.h"
#include "core/single_flight.h"
#include "course_site/models/auth_session.h"
#include "course_site/models/course_content.h"
#include "course_site/models/course_summary.h"
#include "mail/models/mail_models.h"
#include "models/official_web_target.h"
#include "models/portal_account_profile.h"
#include "course_site/models/quiz_attempt_data.h"
#include "course_site/models/timeline_detail_data.h"
#include "course_site/models/timeline_item.h"
#include "timetable/models/timetable_data.h"
#include "course_site/models/upload_file_payload.h"
#include "models/web_session_snapshot.h"
#include "course_site/services/moodle_api_exception.h"
#include "state/session_core.h"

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
class BrowserCookieStores;
struct AppPackageInfo;

namespace session_detail {
class CourseSiteData;
struct SessionCore;
class SessionCredentialKeeper;
class SessionPreferences;
class SessionSignIn;
class UniversitySystemsData;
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
    AppSessionLease(const AppSessionController *controller, Lifetime::Guard life, qint64 generation,
                    AuthSessionPtr authSession, QString username)
        : m_controller(controller), m_life(std::move(life)), m_generation(generation),
          m_authSession(std::move(authSession)), m_username(std::move(username))
    {
    }

    const AppSessionController *m_controller;
    Lifetime::Guard m_life;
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
    Q_PROPERTY(QString userName READ userName NOTIFY changed)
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
        // The embedded browser's cookie stores: at logout and at a forced
        // sign-out the course site's and the university's cookies go from
        // them. None: no browser to clean.
        std::shared_ptr<BrowserCookieStores> browserCookies;
        // The university's registered domain, whose cookies (and its
        // subdomains') go with the course site's.
        QString universityCookieDomain;
    };

    // The services of the running program over the application's preference
    // store (which must outlive them) and the system's secure storage; the
    // gateway learns the program's version from `versionReader`. Throws
    // FormatError when a build-time setting of the university systems is bad.
    static Services productionServices(PreferenceStore &preferences,
                                       std::function<AppPackageInfo()> versionReader);

    // Every service must be given. Starts reading the reminder preference.
    AppSessionController(AppSessionScope scope, Services services, QObject *parent = nullptr);
    ~AppSessionController() override;
    AppSessionController(const AppSessionController &) = delete;
    AppSessionController &operator=(const AppSessionController &) = delete;

    // ---- State -----------------------------------------------------------
    AppSessionScope scope() const { return m_core->scope; }
    const AuthSessionPtr &authSession() const { return m_core->authSession; }
    const std::vector<TimelineItem> &timeline() const { return m_core->timeline; }
    const std::vector<CourseSummary> &courses() const { return m_core->courses; }
    const std::optional<PortalAccountProfile> &portalProfile() const { return m_core->portalProfile; }
    const std::optional<QByteArray> &portalAvatarBytes() const { return m_core->portalAvatarBytes; }
    const std::optional<TimetableData> &timetable() const { return m_core->timetable; }
    // The gateway's usage client, whose device record other gateway clients
    // share.
    RemoteUsageSyncService *usageSyncService() const;
    const std::optional<QString> &errorMessage() const { return m_core->errorMessage; }
    const std::optional<QString> &timetableErrorMessage() const { return m_core->timetableErrorMessage; }
    const std::optional<QString> &usageDataSharingMessage() const { return m_core->usageDataSharingMessage; }

    bool isLoggingIn() const { return m_core->isLoggingIn; }
    bool isLoggingOut() const { return m_core->isLoggingOut; }
    bool isRestoringSession() const { return m_core->isRestoringSession; }
    bool isLoadingTimeline() const { return m_core->isLoadingTimeline; }
    bool isLoadingCourses() const { return m_core->isLoadingCourses; }
    bool isLoadingRecentCourses() const { return m_core->isLoadingRecentCourses; }
    bool isLoadingTimetable() const { return m_core->isLoadingTimetable; }
    bool isFetchingPortalProfile() const { return m_core->isFetchingPortalProfile; }
    bool isFetchingPortalAvatar() const { return m_core->isFetchingPortalAvatar; }
    bool deadlineRemindersEnabled() const { return m_core->deadlineRemindersEnabled; }
    bool isLoadingDeadlineReminderPreference() const { return m_core->isLoadingDeadlineReminderPreference; }
    bool isUpdatingDeadlineReminders() const { return m_core->isUpdatingDeadlineReminders; }
    bool usageDataSharingEnabled() const { return m_core->usageDataSharingEnabled; }
    bool isLoadingUsageDataSharing() const { return m_core->isLoadingUsageDataSharing; }
    bool isUpdatingUsageDataSharing() const { return m_core->isUpdatingUsageDataSharing; }

    // A course-site session is held; in a study window also once the saved
    // account was adopted.
    bool isLoggedIn() const;
    bool isBusy() const;
    bool isLoadingPortalProfile() const { return m_core->isFetchingPortalProfile || m_core->isFetchingPortalAvatar; }
    QString displayName() const { return m_core->authSession ? m_core->authSession->displayName : QString(); }
    // The account name given at login or restore, as typed; empty after
    // logout. Unlike a lease it is also held in a study window.
    const QString &userName() const { return m_core->sessionUsername; }
    QString errorMessageText() const { return m_core->errorMessage.value_or(QString()); }
    QString timetableErrorMessageText() const { return m_core->timetableErrorMessage.value_or(QString()); }
    QString usageDataSharingMessageText() const { return m_core->usageDataSharingMessage.value_or(QString()); }

    // The course-site client, for the course-site operations built on the
    // controller (they run through withSessionRetry).
    MoodleApiClient &moodleClient() const { return *m_core->moodle; }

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
    bool isDisposed() const { return m_core->disposed; }

    // None while nobody is signed in to the course site or a logout runs.
    std::optional<AppSessionLease> captureSessionLease() const;

    // ---- Course-site data ---------------------------------------------------
    QCoro::Task<> refreshTimeline();
    QCoro::Task<> refreshCourses();
    QCoro::Task<> refreshRecentCourses();
    QCoro::Task<std::vector<CourseContentSection>> loadCourseContents(qint64 courseId);
    QCoro::Task<QStringList> loadCourseTeacherNames(qint64 courseId);
    // Activity pages and the assistant: each is refused with its own
    // "请先登录…" message when nobody is signed in, then runs under
    // withSessionRetry. Writes retry like reads, so a write whose answer was
    // lost after the site took it may be sent again.
    QCoro::Task<TimelineDetailData> loadTimelineDetail(const TimelineItem &item);
    QCoro::Task<std::vector<ForumPost>> loadForumDiscussionPosts(qint64 discussionId);
    QCoro::Task<QuizAttemptSnapshot> loadQuizAttempt(const TimelineItem &item);
    QCoro::Task<QuizAttemptSnapshot> startQuizAttempt(const TimelineItem &item);
    QCoro::Task<> saveQuizAttempt(const std::vector<QuizAnswerDraft> &drafts, const QuizAttemptSnapshot &snapshot);
    QCoro::Task<> finishQuizAttempt(const std::vector<QuizAnswerDraft> &drafts, const QuizAttemptSnapshot &snapshot);
    QCoro::Task<> submitAssignmentOnlineText(qint64 assignmentId, const QString &text);
    // A failure of an upload's own HTTP exchange arrives as HttpTransportException
    // and is not retried.
    QCoro::Task<> submitAssignmentFiles(qint64 assignmentId, const std::vector<UploadFilePayload> &files);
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

    // The state every part below shares; declared first, so it outlives them.
    std::unique_ptr<session_detail::SessionCore> m_core;
    std::unique_ptr<session_detail::SessionCredentialKeeper> m_credentials;
    std::unique_ptr<session_detail::SessionPreferences> m_preferences;
    std::unique_ptr<session_detail::SessionSignIn> m_signIn;
    std::unique_ptr<session_detail::CourseSiteData> m_courseSite;
    std::unique_ptr<session_detail::UniversitySystemsData> m_university;
};

// ---- Template implementation ------------------------------------------------

#ifndef Q_MOC_RUN
template <typename T>
QCoro::Task<T> AppSessionController::withSessionRetry(std::function<QCoro::Task<T>(AuthSessionPtr)> operation)
{
    return m_core->withSessionRetry(std::move(operation));
}
#endif

} // namespace velmira
