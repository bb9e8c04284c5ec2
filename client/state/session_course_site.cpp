#include "state/session_course_site.h"

#include "services/moodle_api_client.h"
#include "state/session_credentials.h"
#include "state/session_preferences.h"

namespace velmira::session_detail {

namespace {
const QString kChangedReopen = QStringLiteral("登录状态已变化，请重新打开页面。");
} // namespace

template <typename T>
QCoro::Task<> CourseSiteData::refresh(bool SessionCore::*loadingFlag,
                                      std::function<QCoro::Task<T>(AuthSessionPtr)> fetch, QString fallbackFailure,
                                      std::function<void(T)> keep)
{
    const LifePtr life = m_core.life;
    const qint64 generation = m_core.authGeneration;
    m_core.*loadingFlag = true;
    m_core.errorMessage.reset();
    m_core.notify();

    std::optional<T> result;
    std::optional<QString> failure;
    try {
        result.emplace(co_await m_core.withSessionRetry(std::move(fetch)));
    } catch (const MoodleApiException &error) {
        failure = error.message();
    } catch (...) {
        failure = std::move(fallbackFailure);
    }
    if (life->destroyed)
        co_return;
    if (m_core.isCurrentAuthOperation(generation)) {
        if (!result) {
            m_core.errorMessage = failure;
            m_core.notify();
        } else if (keep) {
            keep(std::move(*result));
        }
    }
    if (m_core.authGeneration == generation) {
        m_core.*loadingFlag = false;
        m_core.notify();
    }
}

QCoro::Task<> CourseSiteData::refreshTimeline()
{
    if (!m_core.authSession) {
        m_core.errorMessage = QStringLiteral("请先登录 Quorel 账号。");
        m_core.notify();
        co_return;
    }
    std::shared_ptr<MoodleApiClient> moodle = m_core.moodle;
    std::function<QCoro::Task<std::vector<TimelineItem>>(AuthSessionPtr)> fetch =
        [moodle](AuthSessionPtr session) { return moodle->fetchAllTimeline(session->token); };
    std::function<void(std::vector<TimelineItem>)> keep = [this](std::vector<TimelineItem> items) {
        m_core.timeline = items;
        m_core.notify();
        startDetached(m_preferences.syncDeadlineReminders(std::move(items)));
    };
    co_await refresh(&SessionCore::isLoadingTimeline, std::move(fetch),
                     QStringLiteral("Timeline 拉取失败，请稍后重试。"), std::move(keep));
}

QCoro::Task<> CourseSiteData::refreshCourses()
{
    if (!m_core.authSession)
        co_return;
    std::shared_ptr<MoodleApiClient> moodle = m_core.moodle;
    std::function<QCoro::Task<std::vector<CourseSummary>>(AuthSessionPtr)> fetch =
        [moodle](AuthSessionPtr session) { return moodle->fetchMyCourses(session->token, session->userId); };
    std::function<void(std::vector<CourseSummary>)> keep = [this](std::vector<CourseSummary> courses) {
        m_core.courses = std::move(courses);
        m_core.notify();
    };
    co_await refresh(&SessionCore::isLoadingCourses, std::move(fetch),
                     QStringLiteral("课程列表加载失败，请稍后重试。"), std::move(keep));
}

QCoro::Task<> CourseSiteData::refreshRecentCourses()
{
    if (!m_core.authSession)
        co_return;
    std::shared_ptr<MoodleApiClient> moodle = m_core.moodle;
    std::function<QCoro::Task<std::vector<RecentCourse>>(AuthSessionPtr)> fetch =
        [moodle](AuthSessionPtr session) { return moodle->fetchRecentCourses(session->token, session->userId); };
    // Nothing keeps the answer yet; the call reports failures only.
    co_await refresh(&SessionCore::isLoadingRecentCourses, std::move(fetch),
                     QStringLiteral("最近访问课程加载失败，请稍后重试。"),
                     std::function<void(std::vector<RecentCourse>)>());
}

QCoro::Task<std::vector<CourseContentSection>> CourseSiteData::loadCourseContents(qint64 courseId)
{
    if (!m_core.authSession)
        throw MoodleApiException(QStringLiteral("请先登录后查看课程内容。"));
    std::shared_ptr<MoodleApiClient> moodle = m_core.moodle;
    std::function<QCoro::Task<std::vector<CourseContentSection>>(AuthSessionPtr)> fetch =
        [moodle, courseId](AuthSessionPtr session) { return moodle->fetchCourseContents(courseId, session->token); };
    co_return co_await m_core.withSessionRetry(std::move(fetch));
}

QCoro::Task<QStringList> CourseSiteData::loadCourseTeacherNames(qint64 courseId)
{
    if (!m_core.authSession)
        throw MoodleApiException(QStringLiteral("请先登录后查看课程教师。"));
    std::shared_ptr<MoodleApiClient> moodle = m_core.moodle;
    std::function<QCoro::Task<QStringList>(AuthSessionPtr)> fetch = [moodle, courseId](AuthSessionPtr session) {
        return moodle->fetchCourseTeacherNames(courseId, session->token);
    };
    co_return co_await m_core.withSessionRetry(std::move(fetch));
}

QCoro::Task<TimelineDetailData> CourseSiteData::loadTimelineDetail(TimelineItem item)
{
    if (!m_core.authSession)
        throw MoodleApiException(QStringLiteral("请先登录后查看详情。"));
    std::shared_ptr<MoodleApiClient> moodle = m_core.moodle;
    std::function<QCoro::Task<TimelineDetailData>(AuthSessionPtr)> fetch = [moodle, item](AuthSessionPtr session) {
        return moodle->fetchTimelineDetail(item, session->token);
    };
    co_return co_await m_core.withSessionRetry(std::move(fetch));
}

QCoro::Task<QuizAttemptSnapshot> CourseSiteData::loadQuizAttempt(TimelineItem item)
{
    if (!m_core.authSession)
        throw MoodleApiException(QStringLiteral("请先登录后读取测验。"));
    std::shared_ptr<MoodleApiClient> moodle = m_core.moodle;
    std::function<QCoro::Task<QuizAttemptSnapshot>(AuthSessionPtr)> fetch = [moodle, item](AuthSessionPtr session) {
        return moodle->fetchQuizAttempt(item, session->token);
    };
    co_return co_await m_core.withSessionRetry(std::move(fetch));
}

// The quiz writes run once with the session held now: a retry after a new
// login could start a second attempt or send the answers twice.
QCoro::Task<QuizAttemptSnapshot> CourseSiteData::startQuizAttempt(TimelineItem item)
{
    const AuthSessionPtr session = m_core.authSession;
    if (!session)
        throw MoodleApiException(QStringLiteral("请先登录后开始测验。"));
    std::shared_ptr<MoodleApiClient> moodle = m_core.moodle;
    co_return co_await moodle->startQuizAttempt(item, session->token);
}

QCoro::Task<> CourseSiteData::saveQuizAttempt(std::vector<QuizAnswerDraft> drafts, QuizAttemptSnapshot attempt)
{
    const AuthSessionPtr session = m_core.authSession;
    if (!session)
        throw MoodleApiException(QStringLiteral("请先登录后保存测验答案。"));
    std::shared_ptr<MoodleApiClient> moodle = m_core.moodle;
    co_await moodle->saveQuizAttempt(drafts, attempt, session->token);
}

QCoro::Task<> CourseSiteData::finishQuizAttempt(std::vector<QuizAnswerDraft> drafts, QuizAttemptSnapshot attempt)
{
    const AuthSessionPtr session = m_core.authSession;
    if (!session)
        throw MoodleApiException(QStringLiteral("请先登录后提交测验。"));
    std::shared_ptr<MoodleApiClient> moodle = m_core.moodle;
    co_await moodle->finishQuizAttempt(drafts, attempt, session->token);
}

QCoro::Task<WebSessionSnapshotPtr> CourseSiteData::prepareWebSession()
{
    const LifePtr life = m_core.life;
    const qint64 generation = m_core.authGeneration;
    if (m_core.isLoggingOut)
        throw MoodleApiException(QStringLiteral("退出登录处理中，请稍后重试。"));
    if (m_core.scope == AppSessionScope::app && !m_core.authSession) {
        // May sign the user in again; the cookie session below needs only the
        // account, so the result itself is not used.
        std::function<QCoro::Task<AuthSessionPtr>()> renew = m_core.renewSession;
        co_await renew();
        if (life->destroyed)
            throw MoodleApiException(kChangedReopen);
    }
    const std::optional<Credentials> credentials = co_await m_credentials.current();
    if (life->destroyed || !credentials || m_core.authGeneration != generation || m_core.isLoggingOut)
        throw MoodleApiException(QStringLiteral("请先登录后再加载官网页面。"));
    std::shared_ptr<MoodleApiClient> moodle = m_core.moodle;
    WebSessionSnapshotPtr snapshot = co_await moodle->prepareWebSession(credentials->username, credentials->password);
    if (life->destroyed)
        throw MoodleApiException(kChangedReopen);
    if (m_core.authGeneration == generation && !m_core.isLoggingOut)
        co_return snapshot;
    moodle->clearWebSession();
    throw MoodleApiException(kChangedReopen);
}

} // namespace velmira::session_detail
