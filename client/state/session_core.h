#pragma once

// The state a window's session shares between the parts that act on it:
// who is signed in, what was loaded for them, and the generation that tells a
// long operation whether the session it started in still holds. The session
// controller owns one and hands it to each of its parts.

#include "core/clock.h"
#include "core/detached_task.h"
#include "core/lifetime.h"
#include "core/logging.h"
#include "course_site/models/auth_session.h"
#include "course_site/models/course_summary.h"
#include "models/portal_account_profile.h"
#include "course_site/models/timeline_item.h"
#include "timetable/models/timetable_data.h"
#include "course_site/services/moodle_api_exception.h"

#include <QCoro/QCoroTask>

#include <QByteArray>
#include <QString>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velmira {

class BrowserCookieStores;
class DeadlineReminderService;
class MoodleApiClient;
class RemoteUsageSyncService;
class SecureCredentialStore;
class SecureStore;
class TimetableCacheStore;
class ZuviMisClient;

// The main window's session, or a study window's, which reuses the saved
// account and never logs in over the network.
enum class AppSessionScope { app, studyWindow };

namespace session_detail {

struct Credentials {
    QString username;
    QString password;
};

// The course site's words for a token that is no longer valid.
bool looksLikeTokenExpired(const QString &message);
MoodleApiException changedStateFailure();

// A time-out, a socket error or an HTTP protocol error of the platform's HTTP
// client: worth another attempt.
bool isTransientTransportFailure(const std::exception_ptr &failure);
// A retryable university-system failure or a transient transport failure.
bool isRetryableMisFailure(const std::exception_ptr &failure);
// A retryable course-site failure (never a rejected password) or a transient
// transport failure.
bool isRetryableCourseSiteFailure(const std::exception_ptr &failure);

struct SessionCore {
    SessionCore(AppSessionScope scope, std::function<void()> emitChanged)
        : scope(scope), emitChanged(std::move(emitChanged))
    {
    }
    SessionCore(const SessionCore &) = delete;
    SessionCore &operator=(const SessionCore &) = delete;

    const AppSessionScope scope;
    // Ended when the controller is destroyed: work still waiting then must not
    // touch it on resumption.
    Lifetime lifetime;

    std::shared_ptr<MoodleApiClient> moodle;
    std::shared_ptr<ZuviMisClient> mis;
    std::shared_ptr<SecureCredentialStore> credentials;
    std::shared_ptr<DeadlineReminderService> reminders;
    std::shared_ptr<TimetableCacheStore> timetableCache;
    std::shared_ptr<RemoteUsageSyncService> usageSync;
    std::shared_ptr<SecureStore> secureStore;
    Clock *clock = nullptr;
    std::shared_ptr<BrowserCookieStores> browserCookies;
    QString universityCookieDomain;

    AuthSessionPtr authSession;
    std::vector<TimelineItem> timeline;
    std::vector<CourseSummary> courses;
    std::optional<PortalAccountProfile> portalProfile;
    std::optional<QByteArray> portalAvatarBytes;
    std::optional<TimetableData> timetable;
    std::optional<QString> errorMessage;
    std::optional<QString> timetableErrorMessage;
    std::optional<QString> usageDataSharingMessage;

    bool isLoggingIn = false;
    bool isLoggingOut = false;
    bool isRestoringSession = false;
    bool isLoadingTimeline = false;
    bool isLoadingCourses = false;
    bool isLoadingRecentCourses = false;
    bool isLoadingTimetable = false;
    bool isFetchingPortalProfile = false;
    bool isFetchingPortalAvatar = false;
    bool deadlineRemindersEnabled = false;
    bool isLoadingDeadlineReminderPreference = true;
    bool isUpdatingDeadlineReminders = false;
    bool usageDataSharingEnabled = false;
    bool isLoadingUsageDataSharing = false;
    bool isUpdatingUsageDataSharing = false;

    // The current session's account, in memory only.
    QString sessionUsername;
    QString sessionPassword;
    bool restoreAttempted = false;
    qint64 authGeneration = 0;
    bool disposed = false;

    // One silent re-login with the saved account, shared by concurrent
    // callers; a null session when it could not be had.
    std::function<QCoro::Task<AuthSessionPtr>()> renewSession;

    void notify()
    {
        if (!disposed)
            emitChanged();
    }
    // Not disposed, the generation is still `generation` and no logout runs.
    bool isCurrentAuthOperation(qint64 generation) const
    {
        return !disposed && authGeneration == generation && !isLoggingOut;
    }
    // The session a lease or a long operation captured still holds: same
    // generation, the very same AuthSession object and user, and no logout.
    bool holds(qint64 generation, const AuthSessionPtr &session, const QString &username) const
    {
        return authGeneration == generation && authSession == session && sessionUsername == username && !isLoggingOut;
    }
    // Forgets the user and everything loaded for them.
    void clearSessionState();
    // Deletes the course site's and the university's cookies from the
    // embedded browser, so the next user does not inherit the last one's
    // pages; other sites' cookies (the campus wall's) stay.
    void clearBrowserSessions();
    static std::chrono::milliseconds retryDelay(int attempt);

    // Runs `operation` up to three times while `retryable` says its failure
    // may pass, waiting between attempts (after `beforeRetry`, when given);
    // throws `changedState` once the session it started in is gone.
    template <typename T>
    QCoro::Task<T> withTransientRetry(qint64 generation, std::function<QCoro::Task<T>()> operation,
                                      std::function<bool(const std::exception_ptr &)> retryable,
                                      std::exception_ptr changedState,
                                      std::function<QCoro::Task<>()> beforeRetry = {});

    // Runs a course-site operation with the session's token: retryable
    // failures up to three times, and an expired token once more after one
    // silent re-login. Fails with MoodleApiException.
    template <typename T>
    QCoro::Task<T> withSessionRetry(std::function<QCoro::Task<T>(AuthSessionPtr)> operation);

private:
    std::function<void()> emitChanged;
};

template <typename T>
QCoro::Task<T> SessionCore::withTransientRetry(qint64 generation, std::function<QCoro::Task<T>()> operation,
                                               std::function<bool(const std::exception_ptr &)> retryable,
                                               std::exception_ptr changedState,
                                               std::function<QCoro::Task<>()> beforeRetry)
{
    const Lifetime::Guard life = this->lifetime.guard();
    for (int attempt = 0;; ++attempt) {
        std::exception_ptr failure;
        try {
            co_return co_await operation();
        } catch (...) {
            failure = std::current_exception();
        }
        if (attempt >= 2 || !retryable(failure))
            std::rethrow_exception(failure);
        if (!life || !isCurrentAuthOperation(generation))
            std::rethrow_exception(changedState);
        if (beforeRetry) {
            co_await beforeRetry();
            if (!life || !isCurrentAuthOperation(generation))
                std::rethrow_exception(changedState);
        }
        Clock *waitClock = clock;
        co_await waitClock->delay(retryDelay(attempt));
        if (!life || !isCurrentAuthOperation(generation))
            std::rethrow_exception(changedState);
    }
}

template <typename T>
QCoro::Task<T> SessionCore::withSessionRetry(std::function<QCoro::Task<T>(AuthSessionPtr)> operation)
{
    const Lifetime::Guard life = this->lifetime.guard();
    const qint64 generation = authGeneration;
    AuthSessionPtr session = authSession;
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
        if (!life) {
            // Gone with its controller: a result is stale, a failure still the caller's.
            if (failure)
                std::rethrow_exception(failure);
            throw changedStateFailure();
        }
        if (!failure) {
            if (isCurrentAuthOperation(generation))
                co_return std::move(*result);
            throw changedStateFailure();
        }
        std::optional<MoodleApiException> courseSiteFailure;
        try {
            std::rethrow_exception(failure);
        } catch (const MoodleApiException &error) {
            courseSiteFailure.emplace(error);
        } catch (...) {
            // Not the course site's: passed on below as it is.
            courseSiteFailure.reset();
        }
        if (!courseSiteFailure || !isCurrentAuthOperation(generation))
            std::rethrow_exception(failure);

        if (!reloginUsed && looksLikeTokenExpired(courseSiteFailure->message())) {
            std::function<QCoro::Task<AuthSessionPtr>()> renew = renewSession;
            AuthSessionPtr renewed = co_await renew();
            if (!life || !renewed || !isCurrentAuthOperation(generation))
                std::rethrow_exception(failure);
            reloginUsed = true;
            session = std::move(renewed);
            --attempt; // the re-login does not count as an attempt
            continue;
        }
        if (!courseSiteFailure->retryable() || attempt >= 2)
            std::rethrow_exception(failure);
        Clock *waitClock = clock;
        co_await waitClock->delay(retryDelay(attempt));
        if (!life || !isCurrentAuthOperation(generation))
            throw changedStateFailure();
    }
}

} // namespace session_detail
} // namespace velmira
