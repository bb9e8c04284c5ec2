/*
 * Builds one window's session object and hands its operations to parts that work on a shared
 * SessionCore. The constructor moves the given services into the core, creates the parts, then
 * wires callbacks between them, so that a sign-in starts the data loads and the core can ask for
 * the session to be renewed. State is read from the core, whose callback emits changed(). The
 * core's auth generation ties work to one sign-in: dispose() raises it, and a lease carries the
 * value it was captured with.
 */
#include "state/app_session_controller.h"

#include "config/app_config.h"
#include "core/secure_store.h"
#include "platform/web_engine_runtime.h"
#include "platform/native_channels.h"
#include "services/credential_store.h"
#include "services/deadline_reminder_service.h"
#include "course_site/services/moodle_api_client.h"
#include "timetable/services/timetable_cache_store.h"
#include "services/usage_sync_service.h"
#include "timetable/services/zuvi_mis_http_client.h"
#include "state/session_course_site.h"
#include "state/session_credentials.h"
#include "state/session_preferences.h"
#include "state/session_sign_in.h"
#include "state/session_university.h"

#include <stdexcept>

namespace velmira {

using namespace session_detail;

// ---- Lease ----------------------------------------------------------------------

bool AppSessionLease::isActive() const
{
    // The guard is tested first because m_controller may point to a destroyed controller once the
    // guard has ended.
    return m_life && m_controller->m_core->holds(m_generation, m_authSession, m_username);
}

// ---- Construction ---------------------------------------------------------------

RemoteUsageSyncService *AppSessionController::usageSyncService() const
{
    // The pointer is only lent: the core holds the client, so callers must not keep it past the
    // controller.
    return m_core->usageSync.get();
}

AppSessionController::Services AppSessionController::productionServices(PreferenceStore &preferences,
                                                                        AppPackageInfoReader versionReader)
{
    Services services;
    // Created first because the credential store and the usage store are both built on it.
    services.secureStore = std::make_shared<KeychainSecureStore>();
    services.moodle = std::make_shared<MoodleApiClient>();
    services.mis = std::make_shared<ZuviMisHttpClient>();
    services.credentials = std::make_shared<SecureCredentialStore>(
        services.secureStore, nativeMethodChannel(kCredentialStoreChannel));
    services.reminders = std::make_shared<DeadlineReminderService>(preferences);
    services.timetableCache = std::make_shared<SharedPreferencesTimetableCacheStore>(preferences);
    services.usageSync = std::make_shared<RemoteUsageSyncService>(
        SecureUsageSyncStore(*services.secureStore, preferences), std::move(versionReader));
    services.clock = &SystemClock::instance();
    services.browserCookies = loadedBrowserCookieStores();
    services.universityCookieDomain = AppConfig::zuviCookieDomain();
    return services;
}

AppSessionController::AppSessionController(AppSessionScope scope, Services services, QObject *parent)
    : QObject(parent), m_core(std::make_unique<SessionCore>(scope, [this] { Q_EMIT changed(); }))
{
    // Checked before the moves below empty the struct. The secure store, the cookie stores and the
    // cookie domain are not tested and may be absent; any other gap throws before a part is
    // created.
    if (!services.moodle || !services.mis || !services.credentials || !services.reminders
        || !services.timetableCache || !services.usageSync || !services.clock)
        throw std::invalid_argument("AppSessionController needs every service and a clock");
    SessionCore &core = *m_core;
    core.moodle = std::move(services.moodle);
    core.mis = std::move(services.mis);
    core.credentials = std::move(services.credentials);
    core.reminders = std::move(services.reminders);
    core.timetableCache = std::move(services.timetableCache);
    core.usageSync = std::move(services.usageSync);
    core.secureStore = std::move(services.secureStore);
    core.clock = services.clock;
    core.browserCookies = std::move(services.browserCookies);
    // Domain names ignore case, so one spelling is kept: Example.EDU becomes example.edu.
    core.universityCookieDomain = services.universityCookieDomain.toLower();

    // The order follows the references: the credential keeper and the preferences must exist
    // before the parts that take them.
    m_credentials = std::make_unique<SessionCredentialKeeper>(core);
    m_preferences = std::make_unique<SessionPreferences>(core);
    m_signIn = std::make_unique<SessionSignIn>(core, *m_credentials);
    m_courseSite = std::make_unique<CourseSiteData>(core, *m_credentials, *m_preferences);
    m_university = std::make_unique<UniversitySystemsData>(core, *m_credentials);

    // The parts reach one another only through these, wired here.
    core.renewSession = [this] { return m_signIn->refreshSessionFromSavedCredentials(); };
    // The callbacks capture this and look the part up when called, so a part can reach one created
    // after it, as the preferences reach the course-site data here.
    m_preferences->refreshTimeline = [this] { return m_courseSite->refreshTimeline(); };
    m_signIn->clearLocalUserData = [this] { return m_preferences->clearReminders(); };
    // Receives the generation and user name of a new sign-in. The five jobs start without waiting
    // for one another, so a slow one does not hold back the rest.
    m_signIn->signedIn = [this](qint64 generation, QString username) {
        startDetached(m_preferences->prepareUsageDataSharing(generation, std::move(username)),
                      lcSession, "prepareUsageDataSharing");
        startDetached(m_courseSite->refreshTimeline(), lcSession, "refreshTimeline");
        startDetached(m_courseSite->refreshCourses(), lcSession, "refreshCourses");
        startDetached(m_courseSite->refreshRecentCourses(), lcSession, "refreshRecentCourses");
        startDetached(m_university->refreshPortalProfile(), lcSession, "refreshPortalProfile");
    };

    // Started last because a QCoro task runs at once up to its first wait and should find the
    // parts and callbacks complete.
    startDetached(m_preferences->readDeadlineReminderPreference(), lcSession, "readDeadlineReminderPreference");
}

AppSessionController::~AppSessionController()
{
    // dispose() closes the clients but leaves lifetime guards valid; ending the lifetime
    // afterwards makes leases that outlive this object inactive.
    dispose();
    m_core->lifetime.end();
}

bool AppSessionController::isLoggedIn() const
{
    if (m_core->authSession)
        return true;
    // A study window counts as logged in with just an account, when user name and password are
    // both held. In any other scope the same state without a course-site session gives false.
    return m_core->scope == AppSessionScope::studyWindow && !m_core->sessionUsername.isEmpty()
        && !m_core->sessionPassword.isEmpty();
}

bool AppSessionController::isBusy() const
{
    // Profile fetches and changes to the reminder and usage settings have flags of their own and
    // do not count here.
    const SessionCore &c = *m_core;
    return c.isLoggingIn || c.isLoggingOut || c.isRestoringSession || c.isLoadingTimeline || c.isLoadingCourses
        || c.isLoadingRecentCourses || c.isLoadingTimetable;
}

void AppSessionController::clearError()
{
    // Without a message there is no change to announce, so changed() is not emitted.
    if (!m_core->errorMessage)
        return;
    m_core->errorMessage.reset();
    m_core->notify();
}

void AppSessionController::dispose()
{
    // The destructor calls this again after an explicit dispose(), and the clients must be closed
    // only once.
    if (m_core->disposed)
        return;
    m_core->disposed = true;
    // A generation of 4 becomes 5 here, so operations and leases begun under 4 are stale. This
    // comes before the clients are closed, so an operation woken by the closing already sees the
    // new value.
    ++m_core->authGeneration;
    m_core->moodle->dispose();
    m_core->mis->dispose();
    m_core->usageSync->close();
}

std::optional<AppSessionLease> AppSessionController::captureSessionLease() const
{
    const SessionCore &c = *m_core;
    // A study window holding only an account gets no lease, although isLoggedIn() is true there.
    if (!c.authSession || c.sessionUsername.isEmpty() || c.isLoggingOut)
        return std::nullopt;
    return AppSessionLease(this, c.lifetime.guard(), c.authGeneration, c.authSession, c.sessionUsername);
}

// ---- Forwarding to the parts ------------------------------------------------------

QCoro::Task<> AppSessionController::login(QString username, QString password)
{
    // The part's task is returned without being awaited here, so its result or exception reaches
    // the caller as it is. The forwards below work the same way.
    return m_signIn->login(std::move(username), std::move(password));
}

QCoro::Task<> AppSessionController::restoreSessionIfPossible()
{
    return m_signIn->restoreSessionIfPossible();
}

QCoro::Task<> AppSessionController::logout()
{
    return m_signIn->logout();
}

QCoro::Task<> AppSessionController::refreshTimeline()
{
    // Sign-in and the preferences part start this same refresh through the callbacks wired in the
    // constructor.
    return m_courseSite->refreshTimeline();
}

QCoro::Task<> AppSessionController::refreshCourses()
{
    return m_courseSite->refreshCourses();
}

QCoro::Task<> AppSessionController::refreshRecentCourses()
{
    return m_courseSite->refreshRecentCourses();
}

QCoro::Task<std::vector<CourseContentSection>> AppSessionController::loadCourseContents(qint64 courseId)
{
    return m_courseSite->loadCourseContents(courseId);
}

QCoro::Task<QStringList> AppSessionController::loadCourseTeacherNames(qint64 courseId)
{
    return m_courseSite->loadCourseTeacherNames(courseId);
}

QCoro::Task<TimelineDetailData> AppSessionController::loadTimelineDetail(const TimelineItem &item)
{
    // The item goes on by reference and is not copied at this level, like the drafts, snapshots
    // and files below.
    return m_courseSite->loadTimelineDetail(item);
}

QCoro::Task<std::vector<ForumPost>> AppSessionController::loadForumDiscussionPosts(qint64 discussionId)
{
    return m_courseSite->loadForumDiscussionPosts(discussionId);
}

QCoro::Task<QuizAttemptSnapshot> AppSessionController::loadQuizAttempt(const TimelineItem &item)
{
    return m_courseSite->loadQuizAttempt(item);
}

QCoro::Task<QuizAttemptSnapshot> AppSessionController::startQuizAttempt(const TimelineItem &item)
{
    return m_courseSite->startQuizAttempt(item);
}

QCoro::Task<> AppSessionController::saveQuizAttempt(const std::vector<QuizAnswerDraft> &drafts,
                                                    const QuizAttemptSnapshot &snapshot)
{
    return m_courseSite->saveQuizAttempt(drafts, snapshot);
}

// Takes the same arguments as saveQuizAttempt(), so the compiler cannot catch a call to the wrong
// one.
QCoro::Task<> AppSessionController::finishQuizAttempt(const std::vector<QuizAnswerDraft> &drafts,
                                                      const QuizAttemptSnapshot &snapshot)
{
    return m_courseSite->finishQuizAttempt(drafts, snapshot);
}

QCoro::Task<> AppSessionController::submitAssignmentOnlineText(qint64 assignmentId, const QString &text)
{
    return m_courseSite->submitAssignmentOnlineText(assignmentId, text);
}

QCoro::Task<> AppSessionController::submitAssignmentFiles(qint64 assignmentId,
                                                         const std::vector<UploadFilePayload> &files)
{
    return m_courseSite->submitAssignmentFiles(assignmentId, files);
}

QCoro::Task<WebSessionSnapshotPtr> AppSessionController::prepareWebSession()
{
    return m_courseSite->prepareWebSession();
}

QCoro::Task<> AppSessionController::ensureTimetableLoaded()
{
    // false accepts a timetable already held; refreshTimetable() passes true to the same loader to
    // fetch regardless.
    return m_university->loadTimetable(false);
}

QCoro::Task<> AppSessionController::refreshTimetable()
{
    return m_university->loadTimetable(true);
}

QCoro::Task<> AppSessionController::refreshPortalProfile()
{
    // The signedIn callback starts this refresh as well, so a page needs it only to load the
    // profile again.
    return m_university->refreshPortalProfile();
}

QCoro::Task<WebSessionSnapshotPtr> AppSessionController::prepareOfficialWebSession(OfficialWebTarget target)
{
    return m_university->prepareOfficialWebSession(target);
}

QCoro::Task<> AppSessionController::reconcileOfficialWebSession(OfficialWebTarget target,
                                                                QList<WebSessionCookie> cookies)
{
    // The list is this call's own copy, so it can be moved on.
    return m_university->reconcileOfficialWebSession(target, std::move(cookies));
}

QCoro::Task<> AppSessionController::resetOfficialWebSession(OfficialWebTarget target)
{
    return m_university->resetOfficialWebSession(target);
}

QCoro::Task<std::optional<MailAccessCredentials>> AppSessionController::loadMailAccessCredentials()
{
    return m_university->loadMailAccessCredentials();
}

QCoro::Task<std::optional<QString>> AppSessionController::setDeadlineReminderEnabled(bool enabled)
{
    return m_preferences->setDeadlineReminderEnabled(enabled);
}

// The body comes before the title; both are strings, so swapped arguments would still compile.
QCoro::Task<std::optional<QString>> AppSessionController::scheduleAssistantReminder(QString body, Instant time,
                                                                                    QString title)
{
    return m_preferences->scheduleAssistantReminder(std::move(body), time, std::move(title));
}

QCoro::Task<> AppSessionController::setUsageDataSharingEnabled(bool enabled)
{
    return m_preferences->setUsageDataSharingEnabled(enabled);
}

QCoro::Task<> AppSessionController::sendUsageHeartbeat()
{
    return m_preferences->sendUsageHeartbeat();
}

} // namespace velmira
