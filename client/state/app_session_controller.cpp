#include "state/app_session_controller.h"

#include "core/http_transport.h"
#include "core/secure_store.h"
#include "platform/native_channels.h"
#include "services/credential_store.h"
#include "services/deadline_reminder_service.h"
#include "services/moodle_api_client.h"
#include "services/timetable_cache_store.h"
#include "services/usage_sync_service.h"
#include "services/zuvi_mis_client.h"

#include <stdexcept>

namespace velmira {

using namespace std::chrono_literals;

namespace {

const QString kChangedRetry = QStringLiteral("登录状态已变化，请重试。");
const QString kChangedReopen = QStringLiteral("登录状态已变化，请重新打开页面。");
const QString kChangedReminder = QStringLiteral("登录状态已变化，请重新设置提醒。");
const QString kLogoutRunningLogin = QStringLiteral("退出登录处理中，请稍后再登录。");
const QString kLogoutRunningRetry = QStringLiteral("退出登录处理中，请稍后重试。");
const QString kClearFailedSuffix = QStringLiteral("；本地登录信息清理失败，请再次退出登录。");
const QString kSignInFirst = QStringLiteral("请先登录 Quorel 账号。");

// A time-out, a socket error or an HTTP protocol error of the platform's HTTP
// client: worth another attempt.
bool isTransientTransportFailure(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const HttpTransportException &error) {
        using Kind = HttpTransportException::Kind;
        return error.kind() == Kind::Timeout || error.kind() == Kind::Socket || error.kind() == Kind::Protocol;
    } catch (...) {
        return false;
    }
}

// Retried by the university-system loops: a retryable MIS failure or a
// transient transport failure.
bool isRetryableMisFailure(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const ZuviMisException &error) {
        return error.retryable();
    } catch (...) {
        return isTransientTransportFailure(failure);
    }
}

// Retried by the login loop: a retryable course-site failure (never a
// rejected password) or a transient transport failure.
bool isRetryableCourseSiteFailure(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const MoodleApiException &error) {
        return error.retryable();
    } catch (...) {
        return isTransientTransportFailure(failure);
    }
}

QString collapsedLower(const QString &text)
{
    return text.simplified().toLower();
}

bool hasSameSelectedSemester(const TimetableData &a, const TimetableData &b)
{
    return collapsedLower(a.selectedSemesterId) == collapsedLower(b.selectedSemesterId)
        && collapsedLower(a.selectedSemesterName) == collapsedLower(b.selectedSemesterName);
}

} // namespace

namespace session_detail {

bool looksLikeTokenExpired(const QString &message)
{
    const QString lower = message.toLower();
    return lower.contains(u"invalidtoken") || lower.contains(u"invalid token") || lower.contains(u"token is invalid")
        || lower.contains(u"accessexception");
}

MoodleApiException changedStateFailure()
{
    return MoodleApiException(kChangedRetry);
}

} // namespace session_detail

// ---- Lease ----------------------------------------------------------------------

bool AppSessionLease::isActive() const
{
    if (m_life->destroyed)
        return false;
    const AppSessionController &c = *m_controller;
    return c.m_authGeneration == m_generation && c.m_authSession == m_authSession && c.m_sessionUsername == m_username
        && !c.m_isLoggingOut;
}

// ---- Construction ---------------------------------------------------------------

AppSessionController::Services AppSessionController::productionServices(PreferenceStore &preferences,
                                                                        AppPackageVersionReader versionReader)
{
    Services services;
    services.secureStore = std::make_shared<KeychainSecureStore>();
    services.moodle = std::make_shared<MoodleApiClient>();
    services.mis = std::make_shared<UnavailableZuviMisClient>();
    services.credentials = std::make_shared<SecureCredentialStore>(
        services.secureStore, nativeMethodChannel(kCredentialStoreChannel));
    services.reminders = std::make_shared<DeadlineReminderService>(preferences);
    services.timetableCache = std::make_shared<SharedPreferencesTimetableCacheStore>(preferences);
    services.usageSync = std::make_shared<RemoteUsageSyncService>(
        SecureUsageSyncStore(*services.secureStore, preferences), std::move(versionReader));
    services.clock = &SystemClock::instance();
    return services;
}

AppSessionController::AppSessionController(AppSessionScope scope, Services services, QObject *parent)
    : QObject(parent), m_scope(scope), m_moodle(std::move(services.moodle)), m_mis(std::move(services.mis)),
      m_credentials(std::move(services.credentials)), m_reminders(std::move(services.reminders)),
      m_timetableCache(std::move(services.timetableCache)), m_usageSync(std::move(services.usageSync)),
      m_secureStore(std::move(services.secureStore)), m_clock(services.clock)
{
    if (!m_moodle || !m_mis || !m_credentials || !m_reminders || !m_timetableCache || !m_usageSync || !m_clock)
        throw std::invalid_argument("AppSessionController needs every service and a clock");
    startDetached(readDeadlineReminderPreference());
}

AppSessionController::~AppSessionController()
{
    dispose();
    m_life->destroyed = true;
}

void AppSessionController::startDetached(QCoro::Task<> task)
{
    // A task dropped unfinished runs on and frees itself when it ends.
    Q_UNUSED(task);
}

std::chrono::milliseconds AppSessionController::retryDelay(int attempt) const
{
    return attempt == 0 ? 350ms : 900ms;
}

void AppSessionController::notify()
{
    if (!m_disposed)
        Q_EMIT changed();
}

bool AppSessionController::isCurrentAuthOperation(qint64 generation) const
{
    return !m_disposed && m_authGeneration == generation && !m_isLoggingOut;
}

bool AppSessionController::isLoggedIn() const
{
    if (m_authSession)
        return true;
    return m_scope == AppSessionScope::studyWindow && !m_sessionUsername.isEmpty() && !m_sessionPassword.isEmpty();
}

bool AppSessionController::isBusy() const
{
    return m_isLoggingIn || m_isLoggingOut || m_isRestoringSession || m_isLoadingTimeline || m_isLoadingCourses
        || m_isLoadingRecentCourses || m_isLoadingTimetable;
}

void AppSessionController::clearError()
{
    if (!m_errorMessage)
        return;
    m_errorMessage.reset();
    notify();
}

void AppSessionController::clearSessionState()
{
    m_authSession.reset();
    m_sessionUsername.clear();
    m_sessionPassword.clear();
    m_portalProfile.reset();
    m_portalAvatarBytes.reset();
    m_timetable.reset();
    m_timetableErrorMessage.reset();
    m_usageDataSharingMessage.reset();
    m_timeline.clear();
    m_courses.clear();
    m_isLoadingTimeline = false;
    m_isLoadingCourses = false;
    m_isLoadingRecentCourses = false;
    m_isLoadingTimetable = false;
    m_isFetchingPortalProfile = false;
    m_isFetchingPortalAvatar = false;
    m_deadlineRemindersEnabled = false;
    m_usageDataSharingEnabled = false;
    m_isLoadingUsageDataSharing = false;
    m_isUpdatingUsageDataSharing = false;
}

void AppSessionController::dispose()
{
    if (m_disposed)
        return;
    m_disposed = true;
    ++m_authGeneration;
    m_moodle->dispose();
    m_mis->dispose();
    m_usageSync->close();
}

std::optional<AppSessionLease> AppSessionController::captureSessionLease() const
{
    if (!m_authSession || m_sessionUsername.isEmpty() || m_isLoggingOut)
        return std::nullopt;
    return AppSessionLease(this, m_life, m_authGeneration, m_authSession, m_sessionUsername);
}

// ---- Credential queue ----------------------------------------------------------

QCoro::Task<std::optional<AppSessionController::Credentials>> AppSessionController::loadSavedCredentials()
{
    std::shared_ptr<SecureCredentialStore> store = m_credentials;
    auto load = [store]() -> QCoro::Task<std::optional<StoredCredentials>> { return store->load(); };
    const std::optional<StoredCredentials> stored = co_await m_credentialQueue.run(std::move(load));
    if (!stored)
        co_return std::nullopt;
    co_return Credentials{stored->username, stored->password};
}

QCoro::Task<std::optional<AppSessionController::Credentials>> AppSessionController::loadSavedCredentialsWithRetry()
{
    const LifePtr life = m_life;
    try {
        co_return co_await loadSavedCredentials();
    } catch (...) {
    }
    // Secure storage that is still locked or busy right after start often
    // answers a moment later.
    Clock *clock = m_clock;
    co_await clock->delay(250ms);
    if (life->destroyed)
        throw std::runtime_error("session controller destroyed");
    co_return co_await loadSavedCredentials();
}

QCoro::Task<bool> AppSessionController::saveCredentials(qint64 generation, QString username, QString password)
{
    const LifePtr life = m_life;
    std::shared_ptr<SecureCredentialStore> store = m_credentials;
    try {
        auto save = [this, life, store, generation, username, password]() -> QCoro::Task<> {
            return saveIfCurrent(this, life, store, generation, username, password);
        };
        co_await m_credentialQueue.run(std::move(save));
        co_return true;
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<bool> AppSessionController::clearSavedCredentials(std::optional<qint64> expectedGeneration)
{
    const LifePtr life = m_life;
    std::shared_ptr<SecureCredentialStore> store = m_credentials;
    try {
        auto clear = [this, life, store, expectedGeneration]() -> QCoro::Task<> {
            return clearIfCurrent(this, life, store, expectedGeneration);
        };
        co_await m_credentialQueue.run(std::move(clear));
        co_return true;
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<> AppSessionController::saveIfCurrent(AppSessionController *self, LifePtr life,
                                                  std::shared_ptr<SecureCredentialStore> store, qint64 generation,
                                                  QString username, QString password)
{
    // The turn may come after a newer login or a logout: the account of an
    // outdated login must not be written over theirs.
    if (life->destroyed || self->m_authGeneration != generation)
        co_return;
    StoredCredentials credentials{std::move(username), std::move(password)};
    co_await store->save(std::move(credentials));
}

QCoro::Task<> AppSessionController::clearIfCurrent(AppSessionController *self, LifePtr life,
                                                   std::shared_ptr<SecureCredentialStore> store,
                                                   std::optional<qint64> expectedGeneration)
{
    if (expectedGeneration && (life->destroyed || self->m_authGeneration != *expectedGeneration))
        co_return;
    co_await store->clear();
}

QCoro::Task<std::optional<AppSessionController::Credentials>> AppSessionController::currentCredentials()
{
    if (m_isLoggingOut)
        co_return std::nullopt;
    const QString username = m_sessionUsername.trimmed();
    if (!username.isEmpty() && !m_sessionPassword.isEmpty())
        co_return Credentials{username, m_sessionPassword};
    const LifePtr life = m_life;
    const qint64 generation = m_authGeneration;
    std::optional<Credentials> saved;
    try {
        saved = co_await loadSavedCredentials();
    } catch (...) {
        co_return std::nullopt;
    }
    if (life->destroyed || !saved || m_authGeneration != generation || m_isLoggingOut)
        co_return std::nullopt;
    m_sessionUsername = saved->username;
    m_sessionPassword = saved->password;
    co_return saved;
}

// ---- Login ----------------------------------------------------------------------

template <typename T>
QCoro::Task<T> AppSessionController::withTransientRetry(qint64 generation,
                                                        std::function<QCoro::Task<T>()> operation,
                                                        std::function<bool(const std::exception_ptr &)> retryable,
                                                        std::exception_ptr changedState,
                                                        std::function<QCoro::Task<>()> beforeRetry)
{
    const LifePtr life = m_life;
    for (int attempt = 0;; ++attempt) {
        std::exception_ptr failure;
        try {
            co_return co_await operation();
        } catch (...) {
            failure = std::current_exception();
        }
        if (attempt >= 2 || !retryable(failure))
            std::rethrow_exception(failure);
        if (life->destroyed || !isCurrentAuthOperation(generation))
            std::rethrow_exception(changedState);
        if (beforeRetry) {
            co_await beforeRetry();
            if (life->destroyed || !isCurrentAuthOperation(generation))
                std::rethrow_exception(changedState);
        }
        Clock *clock = m_clock;
        co_await clock->delay(retryDelay(attempt));
        if (life->destroyed || !isCurrentAuthOperation(generation))
            std::rethrow_exception(changedState);
    }
}

QCoro::Task<AuthSessionPtr> AppSessionController::loginWithRetry(qint64 generation, QString username,
                                                                 QString password)
{
    std::shared_ptr<MoodleApiClient> moodle = m_moodle;
    // A rejected password is a MoodleApiException that is not retryable.
    std::function<QCoro::Task<AuthSessionPtr>()> login = [moodle, username, password] {
        return moodle->loginWithPassword(username, password);
    };
    co_return co_await withTransientRetry(generation, std::move(login), isRetryableCourseSiteFailure,
                                          std::make_exception_ptr(MoodleApiException(kChangedRetry)));
}

QCoro::Task<AppSessionController::LoginOutcome>
AppSessionController::performLogin(QString username, QString password, bool saveOnSuccess, bool clearSavedOnRejection)
{
    const LifePtr life = m_life;
    if (m_isLoggingOut || m_logout.isRunning()) {
        m_errorMessage = kLogoutRunningLogin;
        notify();
        co_return LoginOutcome::cancelled;
    }
    m_restoreAttempted = true;
    const qint64 generation = ++m_authGeneration;
    m_isLoggingIn = true;
    m_errorMessage.reset();
    notify();

    LoginOutcome outcome = LoginOutcome::cancelled;
    AuthSessionPtr session;
    std::exception_ptr failure;
    try {
        session = co_await loginWithRetry(generation, username, password);
    } catch (...) {
        failure = std::current_exception();
    }
    if (life->destroyed)
        co_return LoginOutcome::cancelled;

    if (!isCurrentAuthOperation(generation)) {
        outcome = LoginOutcome::cancelled;
    } else if (failure) {
        std::optional<QString> rejection;
        try {
            std::rethrow_exception(failure);
        } catch (const MoodleAuthenticationException &error) {
            rejection = error.message();
        } catch (const MoodleApiException &error) {
            m_errorMessage = error.message();
        } catch (...) {
            m_errorMessage = QStringLiteral("登录失败，请检查网络后重试。");
        }
        clearSessionState();
        if (rejection) {
            m_errorMessage = *rejection;
            outcome = LoginOutcome::permanentFailure;
            if (clearSavedOnRejection) {
                const bool cleared = co_await clearSavedCredentials(generation);
                if (life->destroyed)
                    co_return outcome;
                if (!cleared && isCurrentAuthOperation(generation))
                    m_errorMessage = *rejection + kClearFailedSuffix;
            }
            if (isCurrentAuthOperation(generation))
                notify();
        } else {
            outcome = LoginOutcome::transientFailure;
            notify();
        }
    } else {
        m_authSession = session;
        m_sessionUsername = username;
        m_sessionPassword = password;
        bool saved = true;
        if (saveOnSuccess) {
            saved = co_await saveCredentials(generation, username, password);
            if (life->destroyed)
                co_return LoginOutcome::cancelled;
        }
        if (isCurrentAuthOperation(generation)) {
            notify();
            startDetached(prepareUsageDataSharing(generation, username));
            startDetached(refreshTimeline());
            startDetached(refreshCourses());
            startDetached(refreshRecentCourses());
            startDetached(refreshPortalProfile());
            // Set only now: each refresh clears the error as it starts, which
            // would wipe this warning before anyone saw it. A refresh that
            // fails later still replaces it with its own failure.
            if (!saved && isCurrentAuthOperation(generation)) {
                const QString text = QStringLiteral("登录成功，但本地安全存储不可用；下次启动时可能需要重新登录。");
                m_errorMessage = m_errorMessage ? *m_errorMessage + u'\n' + text : text;
                notify();
            }
            outcome = isCurrentAuthOperation(generation) ? LoginOutcome::succeeded : LoginOutcome::cancelled;
        }
    }

    if (m_authGeneration == generation) {
        m_isLoggingIn = false;
        notify();
    }
    co_return outcome;
}

QCoro::Task<> AppSessionController::login(QString username, QString password)
{
    co_await performLogin(std::move(username), std::move(password), true, false);
}

QCoro::Task<> AppSessionController::restoreSessionIfPossible()
{
    if (m_restoreAttempted || m_authSession || m_isLoggingOut)
        co_return;
    const LifePtr life = m_life;
    m_restoreAttempted = true;
    const qint64 generation = m_authGeneration;
    m_isRestoringSession = true;
    notify();

    std::optional<Credentials> saved;
    bool readFailed = false;
    try {
        saved = co_await loadSavedCredentialsWithRetry();
    } catch (...) {
        readFailed = true;
    }
    if (life->destroyed)
        co_return;

    if (readFailed) {
        if (isCurrentAuthOperation(generation)) {
            m_restoreAttempted = false;
            m_errorMessage = QStringLiteral("本地登录信息读取失败，请稍后重试。");
        }
    } else if (saved && m_authGeneration == generation && !m_isLoggingOut) {
        if (m_scope == AppSessionScope::studyWindow) {
            m_sessionUsername = saved->username;
            m_sessionPassword = saved->password;
        } else {
            const LoginOutcome outcome = co_await performLogin(saved->username, saved->password, false, true);
            if (life->destroyed)
                co_return;
            if (outcome == LoginOutcome::transientFailure && !m_isLoggingOut)
                m_restoreAttempted = false;
        }
    }
    m_isRestoringSession = false;
    notify();
}

// ---- Logout ---------------------------------------------------------------------

QCoro::Task<> AppSessionController::logout()
{
    // The operation is called at once or not at all, so `this` is alive.
    std::function<QCoro::Task<>()> perform = [this]() -> QCoro::Task<> { return performLogout(); };
    co_await m_logout.run(std::move(perform));
}

QCoro::Task<> AppSessionController::performLogout()
{
    const LifePtr life = m_life;
    ++m_authGeneration;
    m_isLoggingOut = true;
    m_isLoggingIn = false;
    m_isRestoringSession = false;
    m_errorMessage.reset();
    clearSessionState();
    m_moodle->clearWebSession();
    m_mis->clearSession();
    notify();

    if (m_scope == AppSessionScope::studyWindow) {
        // A study window borrows the main window's account; it never removes it.
        m_isLoggingOut = false;
        notify();
        co_return;
    }

    // The saved account goes first: the store writes its logout tombstone
    // before anything else, so even a half-failed logout is never undone by a
    // restart.
    const bool cleared = co_await clearSavedCredentials(std::nullopt);
    if (life->destroyed)
        co_return;
    bool done = true;
    std::shared_ptr<DeadlineReminderService> reminders = m_reminders;
    try {
        co_await reminders->disable();
        co_await reminders->cancelAll();
    } catch (...) {
        done = false;
    }
    // The native actions keep no per-user files on the desktop, so their
    // clean-up step has nothing to do here.
    if (life->destroyed)
        co_return;
    m_isLoggingOut = false;
    if (cleared && done)
        m_errorMessage.reset();
    else
        m_errorMessage = QStringLiteral("已退出登录，但部分本地登录数据清理失败；请在错误消失前保持应用打开并再次退出。");
    notify();
}

// ---- Silent re-login -----------------------------------------------------------

QCoro::Task<AuthSessionPtr> AppSessionController::refreshSessionFromSavedCredentials()
{
    if (m_isLoggingOut)
        co_return AuthSessionPtr();
    std::function<QCoro::Task<AuthSessionPtr>()> refresh = [this]() -> QCoro::Task<AuthSessionPtr> {
        return doRefreshSession();
    };
    co_return co_await m_sessionRefresh.run(std::move(refresh));
}

QCoro::Task<AuthSessionPtr> AppSessionController::doRefreshSession()
{
    const LifePtr life = m_life;
    const qint64 generation = m_authGeneration;
    const std::optional<Credentials> credentials = co_await currentCredentials();
    if (life->destroyed || !credentials || !isCurrentAuthOperation(generation))
        co_return AuthSessionPtr();

    AuthSessionPtr session;
    std::optional<QString> rejection;
    try {
        session = co_await loginWithRetry(generation, credentials->username, credentials->password);
    } catch (const MoodleAuthenticationException &error) {
        rejection = error.message();
    } catch (...) {
        co_return AuthSessionPtr(); // the caller reports its own failure
    }
    if (life->destroyed)
        co_return AuthSessionPtr();

    if (rejection) {
        const bool cleared = co_await clearSavedCredentials(generation);
        if (life->destroyed || !isCurrentAuthOperation(generation))
            co_return AuthSessionPtr();
        // The saved password no longer works: the user is signed out.
        ++m_authGeneration;
        m_errorMessage = cleared ? *rejection : *rejection + kClearFailedSuffix;
        clearSessionState();
        notify();
        co_return AuthSessionPtr();
    }

    if (!isCurrentAuthOperation(generation) || !m_authSession)
        co_return AuthSessionPtr();
    m_authSession = session;
    m_sessionUsername = credentials->username;
    m_sessionPassword = credentials->password;
    co_await saveCredentials(generation, credentials->username, credentials->password);
    if (life->destroyed || !isCurrentAuthOperation(generation))
        co_return AuthSessionPtr();
    notify();
    co_return session;
}

// ---- Course-site data ----------------------------------------------------------

QCoro::Task<> AppSessionController::syncDeadlineReminders(std::vector<TimelineItem> items)
{
    if (!m_deadlineRemindersEnabled)
        co_return;
    std::shared_ptr<DeadlineReminderService> reminders = m_reminders;
    try {
        co_await reminders->synchronize(std::move(items));
    } catch (...) {
    }
}

template <typename T>
QCoro::Task<> AppSessionController::refreshCourseSiteData(bool AppSessionController::*loadingFlag,
                                                          std::function<QCoro::Task<T>(AuthSessionPtr)> fetch,
                                                          QString fallbackFailure, std::function<void(T)> keep)
{
    const LifePtr life = m_life;
    const qint64 generation = m_authGeneration;
    this->*loadingFlag = true;
    m_errorMessage.reset();
    notify();

    std::optional<T> result;
    std::optional<QString> failure;
    try {
        result.emplace(co_await withSessionRetry(std::move(fetch)));
    } catch (const MoodleApiException &error) {
        failure = error.message();
    } catch (...) {
        failure = std::move(fallbackFailure);
    }
    if (life->destroyed)
        co_return;
    if (isCurrentAuthOperation(generation)) {
        if (!result) {
            m_errorMessage = failure;
            notify();
        } else if (keep) {
            keep(std::move(*result));
        }
    }
    if (m_authGeneration == generation) {
        this->*loadingFlag = false;
        notify();
    }
}

QCoro::Task<> AppSessionController::refreshTimeline()
{
    if (!m_authSession) {
        m_errorMessage = kSignInFirst;
        notify();
        co_return;
    }
    std::shared_ptr<MoodleApiClient> moodle = m_moodle;
    std::function<QCoro::Task<std::vector<TimelineItem>>(AuthSessionPtr)> fetch =
        [moodle](AuthSessionPtr session) { return moodle->fetchAllTimeline(session->token); };
    std::function<void(std::vector<TimelineItem>)> keep = [this](std::vector<TimelineItem> items) {
        m_timeline = items;
        notify();
        startDetached(syncDeadlineReminders(std::move(items)));
    };
    co_await refreshCourseSiteData(&AppSessionController::m_isLoadingTimeline, std::move(fetch),
                                   QStringLiteral("Timeline 拉取失败，请稍后重试。"), std::move(keep));
}

QCoro::Task<> AppSessionController::refreshCourses()
{
    if (!m_authSession)
        co_return;
    std::shared_ptr<MoodleApiClient> moodle = m_moodle;
    std::function<QCoro::Task<std::vector<CourseSummary>>(AuthSessionPtr)> fetch =
        [moodle](AuthSessionPtr session) { return moodle->fetchMyCourses(session->token, session->userId); };
    std::function<void(std::vector<CourseSummary>)> keep = [this](std::vector<CourseSummary> courses) {
        m_courses = std::move(courses);
        notify();
    };
    co_await refreshCourseSiteData(&AppSessionController::m_isLoadingCourses, std::move(fetch),
                                   QStringLiteral("课程列表加载失败，请稍后重试。"), std::move(keep));
}

QCoro::Task<> AppSessionController::refreshRecentCourses()
{
    if (!m_authSession)
        co_return;
    std::shared_ptr<MoodleApiClient> moodle = m_moodle;
    std::function<QCoro::Task<std::vector<RecentCourse>>(AuthSessionPtr)> fetch =
        [moodle](AuthSessionPtr session) { return moodle->fetchRecentCourses(session->token, session->userId); };
    // Nothing keeps the answer yet; the call reports failures only.
    co_await refreshCourseSiteData(&AppSessionController::m_isLoadingRecentCourses, std::move(fetch),
                                   QStringLiteral("最近访问课程加载失败，请稍后重试。"),
                                   std::function<void(std::vector<RecentCourse>)>());
}

QCoro::Task<std::vector<CourseContentSection>> AppSessionController::loadCourseContents(qint64 courseId)
{
    if (!m_authSession)
        throw MoodleApiException(QStringLiteral("请先登录后查看课程内容。"));
    std::shared_ptr<MoodleApiClient> moodle = m_moodle;
    std::function<QCoro::Task<std::vector<CourseContentSection>>(AuthSessionPtr)> fetch =
        [moodle, courseId](AuthSessionPtr session) { return moodle->fetchCourseContents(courseId, session->token); };
    co_return co_await withSessionRetry(std::move(fetch));
}

QCoro::Task<QStringList> AppSessionController::loadCourseTeacherNames(qint64 courseId)
{
    if (!m_authSession)
        throw MoodleApiException(QStringLiteral("请先登录后查看课程教师。"));
    std::shared_ptr<MoodleApiClient> moodle = m_moodle;
    std::function<QCoro::Task<QStringList>(AuthSessionPtr)> fetch = [moodle, courseId](AuthSessionPtr session) {
        return moodle->fetchCourseTeacherNames(courseId, session->token);
    };
    co_return co_await withSessionRetry(std::move(fetch));
}

QCoro::Task<WebSessionSnapshotPtr> AppSessionController::prepareWebSession()
{
    const LifePtr life = m_life;
    const qint64 generation = m_authGeneration;
    if (m_isLoggingOut)
        throw MoodleApiException(kLogoutRunningRetry);
    if (m_scope == AppSessionScope::app && !m_authSession) {
        // May sign the user in again; the cookie session below needs only the
        // account, so the result itself is not used.
        co_await refreshSessionFromSavedCredentials();
        if (life->destroyed)
            throw MoodleApiException(kChangedReopen);
    }
    const std::optional<Credentials> credentials = co_await currentCredentials();
    if (life->destroyed || !credentials || m_authGeneration != generation || m_isLoggingOut)
        throw MoodleApiException(QStringLiteral("请先登录后再加载官网页面。"));
    std::shared_ptr<MoodleApiClient> moodle = m_moodle;
    WebSessionSnapshotPtr snapshot = co_await moodle->prepareWebSession(credentials->username, credentials->password);
    if (life->destroyed)
        throw MoodleApiException(kChangedReopen);
    if (m_authGeneration == generation && !m_isLoggingOut)
        co_return snapshot;
    moodle->clearWebSession();
    throw MoodleApiException(kChangedReopen);
}

// ---- Timetable ------------------------------------------------------------------

QCoro::Task<> AppSessionController::ensureTimetableLoaded()
{
    return loadTimetable(false);
}

QCoro::Task<> AppSessionController::refreshTimetable()
{
    return loadTimetable(true);
}

QCoro::Task<> AppSessionController::loadTimetable(bool force)
{
    if (!force && m_timetable)
        co_return;
    const qint64 generation = m_authGeneration;
    std::shared_ptr<PendingTimetableLoad> pending = m_pendingTimetableLoad;
    if (!pending || pending->generation != generation) {
        pending = std::make_shared<PendingTimetableLoad>();
        pending->generation = generation;
        m_pendingTimetableLoad = pending;
        startDetached(driveTimetableLoad(pending));
    }
    const AsyncOutcome<void> done = pending->done;
    co_await done;
}

QCoro::Task<> AppSessionController::driveTimetableLoad(std::shared_ptr<PendingTimetableLoad> pending)
{
    const LifePtr life = m_life;
    co_await refreshTimetableOnce(pending->generation);
    if (!life->destroyed && m_pendingTimetableLoad == pending)
        m_pendingTimetableLoad.reset();
    pending->done.setValue();
}

std::optional<ExamTimetableData> AppSessionController::cachedExamTimetableFor(const TimetableData &fresh) const
{
    if (!m_timetable || !hasSameSelectedSemester(*m_timetable, fresh) || m_timetable->exams.isEmpty())
        return std::nullopt;
    ExamTimetableData kept;
    kept.availability = ExamTimetableAvailability::available;
    kept.entries = m_timetable->exams;
    return kept;
}

QCoro::Task<TimetableData> AppSessionController::fetchTimetableWithRetry(qint64 generation, QString username,
                                                                        QString password)
{
    std::shared_ptr<ZuviMisClient> mis = m_mis;
    std::function<QCoro::Task<TimetableData>()> fetch = [mis, username, password] {
        return mis->fetchTimetable(username, password);
    };
    co_return co_await withTransientRetry(generation, std::move(fetch), isRetryableMisFailure,
                                          std::make_exception_ptr(ZuviMisException(kChangedReopen)));
}

QCoro::Task<> AppSessionController::refreshTimetableOnce(qint64 generation)
{
    const LifePtr life = m_life;
    const std::optional<Credentials> credentials = co_await currentCredentials();
    if (life->destroyed)
        co_return;
    if (!credentials) {
        if (isCurrentAuthOperation(generation)) {
            m_timetableErrorMessage = QStringLiteral("请先登录后加载课表。");
            notify();
        }
        co_return;
    }
    if (!isCurrentAuthOperation(generation))
        co_return;
    m_isLoadingTimetable = true;
    m_timetableErrorMessage.reset();
    notify();

    // Every way out from here clears the flag, as long as the load still
    // belongs to the current session.
    struct FlagReset {
        AppSessionController *controller;
        LifePtr life;
        qint64 generation;
        ~FlagReset()
        {
            if (!life->destroyed && controller->m_authGeneration == generation) {
                controller->m_isLoadingTimetable = false;
                controller->notify();
            }
        }
    } flagReset{this, life, generation};

    if (!m_timetable) {
        try {
            std::shared_ptr<TimetableCacheStore> cache = m_timetableCache;
            const std::optional<TimetableData> cached = co_await cache->load(credentials->username);
            if (life->destroyed)
                co_return;
            if (cached && isCurrentAuthOperation(generation)) {
                m_timetable = *cached;
                notify();
            }
        } catch (...) {
        }
        if (life->destroyed)
            co_return;
    }
    if (m_scope == AppSessionScope::studyWindow)
        co_return; // a study window shows only the cached copy

    std::optional<TimetableData> fresh;
    std::optional<QString> failure;
    try {
        fresh = co_await fetchTimetableWithRetry(generation, credentials->username, credentials->password);
    } catch (const ZuviMisException &error) {
        failure = error.message();
    } catch (...) {
        failure = QStringLiteral("课表加载失败，请稍后重试。");
    }
    if (life->destroyed || !isCurrentAuthOperation(generation))
        co_return;
    if (!fresh) {
        m_timetableErrorMessage = failure;
        notify();
        co_return;
    }

    std::optional<ExamTimetableData> exams;
    try {
        std::shared_ptr<ZuviMisClient> mis = m_mis;
        exams = co_await mis->fetchExamTimetable(credentials->username, credentials->password);
    } catch (...) {
    }
    if (life->destroyed || !isCurrentAuthOperation(generation))
        co_return;

    // A semester whose exam page became unreachable keeps the exams last seen
    // for it.
    const std::optional<ExamTimetableData> kept = cachedExamTimetableFor(*fresh);
    TimetableData result;
    if (exams) {
        const bool keepOld = exams->availability == ExamTimetableAvailability::unavailable && kept;
        result = fresh->withExamTimetable(keepOld ? *kept : *exams);
    } else {
        result = kept ? fresh->withExamTimetable(*kept) : *fresh;
    }
    m_timetable = result;
    notify();
    co_await saveTimetableCache(generation, credentials->username, std::move(result));
}

QCoro::Task<> AppSessionController::saveTimetableCache(qint64 generation, QString username, TimetableData timetable)
{
    const LifePtr life = m_life;
    std::shared_ptr<TimetableCacheStore> cache = m_timetableCache;
    try {
        auto save = [this, life, cache, generation, username, timetable]() -> QCoro::Task<> {
            return saveCacheIfCurrent(this, life, cache, generation, username, timetable);
        };
        co_await m_timetableCacheQueue.run(std::move(save));
    } catch (...) {
        // A cache that could not be written only costs the next start a fetch.
    }
}

QCoro::Task<> AppSessionController::saveCacheIfCurrent(AppSessionController *self, LifePtr life,
                                                       std::shared_ptr<TimetableCacheStore> cache, qint64 generation,
                                                       QString username, TimetableData timetable)
{
    if (life->destroyed || !self->isCurrentAuthOperation(generation))
        co_return;
    co_await cache->save(std::move(username), std::move(timetable));
}

// ---- Portal profile -------------------------------------------------------------

QCoro::Task<> AppSessionController::refreshPortalProfile()
{
    if (m_scope != AppSessionScope::app)
        co_return;
    const LifePtr life = m_life;
    const qint64 generation = m_authGeneration;
    const std::optional<Credentials> credentials = co_await currentCredentials();
    if (life->destroyed || !isCurrentAuthOperation(generation))
        co_return;
    if (!credentials) {
        m_portalProfile.reset();
        m_portalAvatarBytes.reset();
        notify();
        co_return;
    }
    m_isFetchingPortalProfile = true;
    m_isFetchingPortalAvatar = false;
    m_portalAvatarBytes.reset();
    notify();

    std::shared_ptr<ZuviMisClient> mis = m_mis;
    try {
        const PortalAccountProfile profile =
            co_await mis->fetchPortalAccountProfile(credentials->username, credentials->password);
        if (life->destroyed)
            co_return;
        if (isCurrentAuthOperation(generation)) {
            m_portalProfile = profile;
            notify();
            const QString avatarUrl = profile.icon;
            if (!avatarUrl.isEmpty()) {
                m_isFetchingPortalAvatar = true;
                notify();
                std::optional<QByteArray> bytes;
                bool avatarFailed = false;
                try {
                    bytes = co_await mis->fetchPortalAccountAvatar(avatarUrl, credentials->username,
                                                                   credentials->password);
                } catch (...) {
                    avatarFailed = true;
                }
                if (life->destroyed)
                    co_return;
                if (isCurrentAuthOperation(generation)) {
                    if (!avatarFailed)
                        m_portalAvatarBytes = bytes;
                    m_isFetchingPortalAvatar = false;
                    notify();
                }
            }
        }
    } catch (...) {
        // A failed profile request keeps the profile shown before and says nothing.
    }
    if (life->destroyed)
        co_return;
    if (m_authGeneration == generation) {
        m_isFetchingPortalProfile = false;
        notify();
    }
}

// ---- Official web sessions and mail -----------------------------------------------

QCoro::Task<WebSessionSnapshotPtr> AppSessionController::prepareOfficialWebSession(OfficialWebTarget target)
{
    if (m_scope == AppSessionScope::studyWindow)
        throw ZuviMisException(QStringLiteral("请返回Velmira主窗口打开 MIS 或统一门户。"));
    const LifePtr life = m_life;
    const qint64 generation = m_authGeneration;
    if (m_isLoggingOut)
        throw ZuviMisException(kLogoutRunningRetry);
    const std::optional<Credentials> credentials = co_await currentCredentials();
    if (life->destroyed || !credentials || m_authGeneration != generation || m_isLoggingOut)
        throw ZuviMisException(QStringLiteral("请先登录后再加载学校官网页面。"));

    std::shared_ptr<ZuviMisClient> mis = m_mis;
    const QString username = credentials->username;
    const QString password = credentials->password;
    std::function<QCoro::Task<WebSessionSnapshotPtr>()> prepare = [mis, username, password, target] {
        return mis->prepareOfficialWebSession(username, password, target);
    };
    // The next attempt signs in afresh instead of reusing a session that just
    // failed.
    std::function<QCoro::Task<>()> forget = [mis, target] { return mis->invalidateOfficialWebSession(target); };
    const WebSessionSnapshotPtr snapshot =
        co_await withTransientRetry(generation, std::move(prepare), isRetryableMisFailure,
                                    std::make_exception_ptr(ZuviMisException(kChangedReopen)), std::move(forget));
    if (life->destroyed || m_authGeneration != generation || m_isLoggingOut)
        throw ZuviMisException(kChangedReopen);
    co_return snapshot;
}

QCoro::Task<> AppSessionController::reconcileOfficialWebSession(OfficialWebTarget target,
                                                                QList<WebSessionCookie> cookies)
{
    if (m_isLoggingOut || m_scope != AppSessionScope::app || !m_authSession || cookies.isEmpty())
        co_return;
    std::shared_ptr<ZuviMisClient> mis = m_mis;
    co_await mis->reconcileOfficialWebSession(std::move(cookies), target);
}

QCoro::Task<> AppSessionController::resetOfficialWebSession(OfficialWebTarget target)
{
    if (m_isLoggingOut || m_scope != AppSessionScope::app)
        co_return;
    std::shared_ptr<ZuviMisClient> mis = m_mis;
    co_await mis->invalidateOfficialWebSession(target);
}

QCoro::Task<std::optional<MailAccessCredentials>> AppSessionController::loadMailAccessCredentials()
{
    if (m_scope == AppSessionScope::studyWindow)
        co_return std::nullopt;
    const std::optional<Credentials> credentials = co_await currentCredentials();
    if (!credentials)
        co_return std::nullopt;
    co_return MailAccessCredentials::fromUserId(credentials->username, credentials->password);
}

// ---- Reminders ------------------------------------------------------------------

QCoro::Task<> AppSessionController::readDeadlineReminderPreference()
{
    const LifePtr life = m_life;
    std::shared_ptr<DeadlineReminderService> reminders = m_reminders;
    bool enabled = false;
    try {
        enabled = co_await reminders->loadEnabled();
    } catch (...) {
        enabled = false;
    }
    if (life->destroyed)
        co_return;
    m_deadlineRemindersEnabled = enabled;
    m_isLoadingDeadlineReminderPreference = false;
    notify();
}

QCoro::Task<std::optional<QString>> AppSessionController::setDeadlineReminderEnabled(bool enabled)
{
    if (m_isUpdatingDeadlineReminders)
        co_return QStringLiteral("DDL 提醒设置处理中，请稍后再试。");
    const LifePtr life = m_life;
    m_isUpdatingDeadlineReminders = true;
    notify();

    std::shared_ptr<DeadlineReminderService> reminders = m_reminders;
    bool failed = false;
    try {
        if (enabled) {
            const std::optional<QString> reason = co_await reminders->enable();
            if (life->destroyed)
                co_return std::nullopt;
            if (reason) {
                m_deadlineRemindersEnabled = false;
                m_isUpdatingDeadlineReminders = false;
                notify();
                co_return reason;
            }
            m_deadlineRemindersEnabled = true;
            notify();
            if (m_timeline.empty()) {
                co_await refreshTimeline();
            } else {
                std::vector<TimelineItem> items = m_timeline;
                co_await syncDeadlineReminders(std::move(items));
            }
        } else {
            co_await reminders->disable();
            if (life->destroyed)
                co_return std::nullopt;
            m_deadlineRemindersEnabled = false;
        }
    } catch (...) {
        failed = true;
    }
    if (life->destroyed)
        co_return std::nullopt;
    m_isUpdatingDeadlineReminders = false;
    notify();
    if (failed)
        co_return enabled ? QStringLiteral("DDL 提醒开启失败，请稍后重试。") : QStringLiteral("DDL 提醒关闭失败，请稍后重试。");
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> AppSessionController::scheduleAssistantReminder(QString body, Instant time,
                                                                                    QString title)
{
    const std::optional<AppSessionLease> lease = captureSessionLease();
    if (!lease)
        co_return QStringLiteral("请先登录后再让Pirra设置提醒。");
    std::shared_ptr<DeadlineReminderService> reminders = m_reminders;
    std::optional<QString> result;
    try {
        result = co_await reminders->scheduleAssistantReminder(std::move(body), time, std::move(title));
    } catch (...) {
        co_return QStringLiteral("提醒设置失败，请稍后重试。");
    }
    if (!lease->isActive())
        co_return kChangedReminder; // the reminder just scheduled stays scheduled
    co_return result;
}

// ---- Usage sharing --------------------------------------------------------------

QCoro::Task<> AppSessionController::prepareUsageDataSharing(qint64 generation, QString username)
{
    const LifePtr life = m_life;
    m_isLoadingUsageDataSharing = true;
    m_usageDataSharingMessage.reset();
    std::shared_ptr<RemoteUsageSyncService> usage = m_usageSync;
    std::optional<bool> enabled;
    try {
        enabled = co_await usage->isSharingEnabled(username);
    } catch (...) {
    }
    if (life->destroyed || !isCurrentAuthOperation(generation))
        co_return;
    if (enabled) {
        m_usageDataSharingEnabled = *enabled;
        if (*enabled)
            startDetached(synchronizeUsageData(generation, username));
    } else {
        m_usageDataSharingEnabled = false;
        m_usageDataSharingMessage =
            QStringLiteral("登录成功，但使用状态共享偏好读取失败；本次不会向开发者服务上传数据。");
    }
    m_isLoadingUsageDataSharing = false;
    notify();
}

QCoro::Task<> AppSessionController::synchronizeUsageData(qint64 generation, QString username)
{
    const LifePtr life = m_life;
    std::shared_ptr<RemoteUsageSyncService> usage = m_usageSync;
    try {
        co_await usage->synchronize(username);
        co_return;
    } catch (...) {
    }
    if (life->destroyed || !isCurrentAuthOperation(generation))
        co_return;
    m_usageDataSharingMessage = QStringLiteral("学校功能登录成功，但邮箱和最近活跃时间暂未同步到开发者服务。");
    notify();
}

QCoro::Task<> AppSessionController::setUsageDataSharingEnabled(bool enabled)
{
    const QString username = m_sessionUsername;
    if (username.trimmed().isEmpty() || m_isUpdatingUsageDataSharing)
        co_return;
    const LifePtr life = m_life;
    const qint64 generation = m_authGeneration;
    m_isUpdatingUsageDataSharing = true;
    m_usageDataSharingMessage.reset();
    notify();

    std::shared_ptr<RemoteUsageSyncService> usage = m_usageSync;
    std::exception_ptr failure;
    try {
        co_await usage->setSharingEnabled(username, enabled);
        if (life->destroyed)
            co_return;
        if (isCurrentAuthOperation(generation)) {
            m_usageDataSharingEnabled = enabled;
            if (enabled) {
                co_await usage->synchronize(username);
                if (life->destroyed || !isCurrentAuthOperation(generation))
                    co_return;
                m_usageDataSharingMessage =
                    QStringLiteral("学校邮箱与最近活跃时间已登记；不会上传密码、token、Cookie 或邮件内容。");
            } else {
                co_await usage->deleteRemoteData(username);
                if (life->destroyed || !isCurrentAuthOperation(generation))
                    co_return;
                m_usageDataSharingMessage =
                    QStringLiteral("使用状态共享已关闭，远端用户、设备和操作记录已请求删除。");
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (life->destroyed || !isCurrentAuthOperation(generation))
        co_return;
    if (failure) {
        std::optional<QString> detail;
        try {
            std::rethrow_exception(failure);
        } catch (const UsageSyncException &error) {
            detail = error.message();
        } catch (...) {
        }
        if (enabled) {
            m_usageDataSharingMessage = detail ? QStringLiteral("共享偏好已开启，但") + *detail
                                               : QStringLiteral("共享偏好已开启，但服务端同步失败，请稍后重试。");
        } else {
            m_usageDataSharingMessage =
                detail ? QStringLiteral("后续上传已停止，但") + *detail + QStringLiteral("请稍后重新开启再关闭以重试删除。")
                       : QStringLiteral("后续上传已停止，但远端数据删除失败，请稍后重新开启再关闭以重试。");
        }
    }
    m_isUpdatingUsageDataSharing = false;
    notify();
}

QCoro::Task<> AppSessionController::sendUsageHeartbeat()
{
    if (m_sessionUsername.isEmpty() || !m_usageDataSharingEnabled || m_isLoggingOut)
        co_return;
    const LifePtr life = m_life;
    const qint64 generation = m_authGeneration;
    const QString username = m_sessionUsername;
    std::shared_ptr<RemoteUsageSyncService> usage = m_usageSync;
    bool failed = false;
    try {
        co_await usage->heartbeat(username);
    } catch (...) {
        failed = true;
    }
    if (life->destroyed || !isCurrentAuthOperation(generation))
        co_return;
    if (failed)
        m_usageDataSharingMessage = QStringLiteral("最近活跃时间同步失败；学校功能和本地登录不受影响。");
    else
        m_usageDataSharingMessage.reset();
    notify();
}

} // namespace velmira
