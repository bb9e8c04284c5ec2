/*
 * Loads and changes the signed-in user's course-site data, with a thin method for each page
 * operation. Page calls go through signedIn, which turns a client call into an operation for the
 * core's session retry; writes reach it through signedInWrite, which gives them a dummy result.
 * The three list refreshes share refresh, which adds a loading flag, an error message and a step
 * that stores the answer. prepareWebSession stands apart: it needs the account's name and
 * password, not a token. Code that resumes after a wait checks the lifetime guard before it
 * touches the core again.
 */
#include "state/session_course_site.h"

#include "core/failure_log.h"
#include "course_site/services/moodle_api_client.h"
#include "state/session_credentials.h"
#include "state/session_preferences.h"

namespace velmira::session_detail {

namespace {
const QString kChangedReopen = QStringLiteral("登录状态已变化，请重新打开页面。");

// The session retry hands results back; a write has none of its own.
QCoro::Task<bool> completion(QCoro::Task<> write)
{
    // A failed write throws out of this await, so true is reached only when the write ended
    // normally.
    co_await std::move(write);
    co_return true;
}
} // namespace

template <typename T>
QCoro::Task<T> CourseSiteData::signedIn(QString signInFirst, std::function<QCoro::Task<T>(ClientPtr, QString)> call)
{
    // Checked here although withSessionRetry refuses a missing session too, because its message is
    // a general one and the page wants its own.
    if (!m_core.authSession)
        throw MoodleApiException(signInFirst);
    ClientPtr moodle = m_core.moodle;
    std::function<QCoro::Task<T>(AuthSessionPtr)> operation = [moodle, call](AuthSessionPtr session) {
        // The token comes from the session passed in for this attempt, not from a copy taken
        // earlier. After a silent re-login the repeated call therefore carries the new token.
        return call(moodle, session->token);
    };
    co_return co_await m_core.withSessionRetry(std::move(operation));
}

QCoro::Task<> CourseSiteData::signedInWrite(QString signInFirst, std::function<QCoro::Task<>(ClientPtr, QString)> call)
{
    // The bool exists because the session retry keeps its result in a std::optional<T>, which
    // cannot hold void.
    std::function<QCoro::Task<bool>(ClientPtr, QString)> done = [call](ClientPtr moodle, QString token) {
        return completion(call(std::move(moodle), std::move(token)));
    };
    co_await signedIn(std::move(signInFirst), std::move(done));
}

template <typename T>
QCoro::Task<> CourseSiteData::refresh(bool SessionCore::*loadingFlag,
                                      std::function<QCoro::Task<T>(AuthSessionPtr)> fetch, QString fallbackFailure,
                                      std::function<void(T)> keep)
{
    // Guard and generation are taken before the first await; taken later, they could describe a
    // newer session and let an old answer pass as current.
    const Lifetime::Guard life = m_core.lifetime.guard();
    const qint64 generation = m_core.authGeneration;
    m_core.*loadingFlag = true;
    m_core.errorMessage.reset();
    m_core.notify();

    std::optional<T> result;
    std::optional<QString> failure;
    try {
        result.emplace(co_await m_core.withSessionRetry(std::move(fetch)));
    } catch (const MoodleApiException &error) {
        logCurrentFailure(lcCourse, QStringLiteral("refreshing the course site data"));
        failure = error.message();
    } catch (...) {
        // Failures of other types have no text meant for the user, so the caller's prepared
        // message is shown.
        failure = std::move(fallbackFailure);
    }
    // The core may be gone with its controller, so even the loading flag must not be touched past
    // this point without the guard.
    if (!life)
        co_return;
    if (m_core.isCurrentAuthOperation(generation)) {
        if (!result) {
            m_core.errorMessage = failure;
            m_core.notify();
        } else if (keep) {
            // An empty keep means the answer is dropped; calling an empty std::function would
            // throw.
            keep(std::move(*result));
        }
    }
    // Looser than the check above on purpose of the flag: while a logout runs in the same
    // generation the answer is discarded, yet the flag still falls. Under a newer generation the
    // flag may already belong to another refresh and is left alone.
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
        // Copied rather than moved, because the reminders below need the same list.
        m_core.timeline = items;
        m_core.notify();
        // Detached, so the refresh does not wait for the reminders and their failure does not
        // become its error message.
        startDetached(m_preferences.syncDeadlineReminders(std::move(items)), lcSession, "syncDeadlineReminders");
    };
    co_await refresh(&SessionCore::isLoadingTimeline, std::move(fetch),
                     QStringLiteral("Timeline 拉取失败，请稍后重试。"), std::move(keep));
}

QCoro::Task<> CourseSiteData::refreshCourses()
{
    // Returns without a message when nobody is signed in, unlike refreshTimeline, which reports
    // it.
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
    return signedIn<std::vector<CourseContentSection>>(
        QStringLiteral("请先登录后查看课程内容。"),
        [courseId](ClientPtr moodle, QString token) { return moodle->fetchCourseContents(courseId, token); });
}

QCoro::Task<QStringList> CourseSiteData::loadCourseTeacherNames(qint64 courseId)
{
    return signedIn<QStringList>(QStringLiteral("请先登录后查看课程教师。"), [courseId](ClientPtr moodle, QString token) {
        return moodle->fetchCourseTeacherNames(courseId, token);
    });
}

QCoro::Task<TimelineDetailData> CourseSiteData::loadTimelineDetail(TimelineItem item)
{
    // The item is captured by value and passed on unmoved, since the retry may call this lambda
    // more than once and after the caller has moved on.
    return signedIn<TimelineDetailData>(QStringLiteral("请先登录后查看详情。"), [item](ClientPtr moodle, QString token) {
        return moodle->fetchTimelineDetail(item, token);
    });
}

QCoro::Task<std::vector<ForumPost>> CourseSiteData::loadForumDiscussionPosts(qint64 discussionId)
{
    return signedIn<std::vector<ForumPost>>(
        QStringLiteral("请先登录后查看讨论内容。"),
        [discussionId](ClientPtr moodle, QString token) { return moodle->fetchForumDiscussionPosts(discussionId, token); });
}

QCoro::Task<QuizAttemptSnapshot> CourseSiteData::loadQuizAttempt(TimelineItem item)
{
    return signedIn<QuizAttemptSnapshot>(QStringLiteral("请先登录后读取测验。"), [item](ClientPtr moodle, QString token) {
        return moodle->fetchQuizAttempt(item, token);
    });
}

QCoro::Task<QuizAttemptSnapshot> CourseSiteData::startQuizAttempt(TimelineItem item)
{
    return signedIn<QuizAttemptSnapshot>(QStringLiteral("请先登录后开始测验。"), [item](ClientPtr moodle, QString token) {
        return moodle->startQuizAttempt(item, token);
    });
}

QCoro::Task<> CourseSiteData::saveQuizAttempt(std::vector<QuizAnswerDraft> drafts, QuizAttemptSnapshot snapshot)
{
    // Drafts and snapshot are held by copy, so a repeated attempt sends the same answers as the
    // first one.
    return signedInWrite(QStringLiteral("请先登录后保存测验答案。"), [drafts, snapshot](ClientPtr moodle, QString token) {
        return moodle->saveQuizAttempt(drafts, snapshot, token);
    });
}

QCoro::Task<> CourseSiteData::finishQuizAttempt(std::vector<QuizAnswerDraft> drafts, QuizAttemptSnapshot snapshot)
{
    return signedInWrite(QStringLiteral("请先登录后提交测验。"), [drafts, snapshot](ClientPtr moodle, QString token) {
        return moodle->finishQuizAttempt(drafts, snapshot, token);
    });
}

QCoro::Task<> CourseSiteData::submitAssignmentOnlineText(qint64 assignmentId, QString text)
{
    return signedInWrite(QStringLiteral("请先登录后提交作业。"), [assignmentId, text](ClientPtr moodle, QString token) {
        return moodle->submitAssignmentOnlineText(assignmentId, text, token);
    });
}

QCoro::Task<> CourseSiteData::submitAssignmentFiles(qint64 assignmentId, std::vector<UploadFilePayload> files)
{
    return signedInWrite(QStringLiteral("请先登录后提交作业。"), [assignmentId, files](ClientPtr moodle, QString token) {
        return moodle->submitAssignmentFiles(assignmentId, files, token);
    });
}

// Builds the browser's cookie session in up to three waits: a silent re-login if needed, reading
// the account, then the site's own sign-in. The first two can outlast the session, so the state is
// tested again after them. This does not go through withSessionRetry, so a failure of the client
// call reaches the caller directly.
QCoro::Task<WebSessionSnapshotPtr> CourseSiteData::prepareWebSession()
{
    const Lifetime::Guard life = m_core.lifetime.guard();
    const qint64 generation = m_core.authGeneration;
    if (m_core.isLoggingOut)
        throw MoodleApiException(QStringLiteral("退出登录处理中，请稍后重试。"));
    // A study window skips this step, as it must not log in over the network, and goes straight to
    // the saved account.
    if (m_core.scope == AppSessionScope::app && !m_core.authSession) {
        // May sign the user in again; the cookie session below needs only the
        // account, so the result itself is not used.
        std::function<QCoro::Task<AuthSessionPtr>()> renew = m_core.renewSession;
        co_await renew();
        if (!life)
            throw MoodleApiException(kChangedReopen);
    }
    const std::optional<Credentials> credentials = co_await m_credentials.current();
    // The guard has to come first: the later conditions read the core, and short-circuiting keeps
    // them from running once it is gone. A generation moved by the re-login above also ends here,
    // since it was captured before it.
    if (!life || !credentials || m_core.authGeneration != generation || m_core.isLoggingOut)
        throw MoodleApiException(QStringLiteral("请先登录后再加载官网页面。"));
    // The local shared pointer keeps the client alive through the request and lets it be used
    // afterwards without going through the core.
    std::shared_ptr<MoodleApiClient> moodle = m_core.moodle;
    WebSessionSnapshotPtr snapshot = co_await moodle->prepareWebSession(credentials->username, credentials->password);
    if (!life)
        throw MoodleApiException(kChangedReopen);
    if (m_core.authGeneration == generation && !m_core.isLoggingOut)
        co_return snapshot;
    // The login changed during the request, so the web session belongs to an earlier account and
    // must not be handed to the page.
    moodle->clearWebSession();
    throw MoodleApiException(kChangedReopen);
}

} // namespace velmira::session_detail
