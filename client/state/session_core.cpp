/*
 * Sorts failures into those worth repeating and those that are final, and wipes what a session
 * leaves in memory and in the embedded browser. The two service-specific tests ask their own
 * exception type first and fall back to the shared transport test. The retry loops in the header
 * take such verdicts and wait for retryDelay between attempts. Neither wiping method notifies or
 * changes authGeneration, so a caller that needs either must do it itself.
 */
#include "state/session_core.h"

#include "core/http_transport.h"
#include "platform/browser_cookie_stores.h"
#include "course_site/services/moodle_api_client.h"
#include "timetable/services/zuvi_mis_client.h"

namespace velmira::session_detail {

using namespace std::chrono_literals;

bool looksLikeTokenExpired(const QString &message)
{
    // Lower-cased first, so that "Invalid Token" matches the second phrase.
    const QString lower = message.toLower();
    return lower.contains(u"invalidtoken") || lower.contains(u"invalid token") || lower.contains(u"token is invalid")
        || lower.contains(u"accessexception");
}

MoodleApiException changedStateFailure()
{
    return MoodleApiException(QStringLiteral("登录状态已变化，请重试。"));
}

bool isTransientTransportFailure(const std::exception_ptr &failure)
{
    // Rethrowing is how the type behind an exception_ptr is reached, so the pointer must not be
    // null.
    try {
        std::rethrow_exception(failure);
    } catch (const HttpTransportException &error) {
        using Kind = HttpTransportException::Kind;
        return error.kind() == Kind::Timeout || error.kind() == Kind::Socket || error.kind() == Kind::Protocol;
    } catch (...) {
        return false;
    }
}

bool isRetryableMisFailure(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const ZuviMisException &error) {
        // The service's own verdict is final here: a non-retryable one does not go on to the
        // transport test.
        return error.retryable();
    } catch (...) {
        return isTransientTransportFailure(failure);
    }
}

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

std::chrono::milliseconds SessionCore::retryDelay(int attempt)
{
    // Attempts count from 0: 350 ms after the first failure, 900 ms after the second, so three
    // attempts wait 1250 ms in all.
    return attempt == 0 ? 350ms : 900ms;
}

void SessionCore::clearBrowserSessions()
{
    if (!browserCookies)
        return;
    const QString courseSiteHost = QUrl(moodle->baseUrl()).host().toLower();
    const QString university = universityCookieDomain;
    browserCookies->deleteCookies([courseSiteHost, university](const QString &domain) {
        return cookieDomainWithin(domain, courseSiteHost, university);
    });
}

void SessionCore::clearSessionState()
{
    authSession.reset();
    sessionUsername.clear();
    sessionPassword.clear();
    portalProfile.reset();
    portalAvatarBytes.reset();
    timetable.reset();
    timetableErrorMessage.reset();
    usageDataSharingMessage.reset();
    timeline.clear();
    courses.clear();
    // A refresh that finds a newer generation leaves its loading flag alone, so the flags are
    // lowered here.
    isLoadingTimeline = false;
    isLoadingCourses = false;
    isLoadingRecentCourses = false;
    isLoadingTimetable = false;
    isFetchingPortalProfile = false;
    isFetchingPortalAvatar = false;
    deadlineRemindersEnabled = false;
    usageDataSharingEnabled = false;
    isLoadingUsageDataSharing = false;
    isUpdatingUsageDataSharing = false;
}

} // namespace velmira::session_detail
