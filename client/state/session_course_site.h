#pragma once

#include "course_site/models/course_content.h"
#include "course_site/models/quiz_attempt_data.h"
#include "course_site/models/timeline_detail_data.h"
#include "course_site/models/upload_file_payload.h"
#include "models/web_session_snapshot.h"
#include "state/session_core.h"

#include <QCoro/QCoroTask>
#include <QStringList>

#include <functional>
#include <memory>

namespace velmira {
class MoodleApiClient;
}

namespace velmira::session_detail {

class SessionCredentialKeeper;
class SessionPreferences;

// The signed-in user's course-site data: the timeline, the course lists, a
// course's contents and teachers, activity details, quizzes and submissions,
// and the cookie session for the browser.
class CourseSiteData {
public:
    CourseSiteData(SessionCore &core, SessionCredentialKeeper &credentials, SessionPreferences &preferences)
        : m_core(core), m_credentials(credentials), m_preferences(preferences)
    {
    }

    QCoro::Task<> refreshTimeline();
    QCoro::Task<> refreshCourses();
    QCoro::Task<> refreshRecentCourses();
    QCoro::Task<std::vector<CourseContentSection>> loadCourseContents(qint64 courseId);
    QCoro::Task<QStringList> loadCourseTeacherNames(qint64 courseId);
    QCoro::Task<TimelineDetailData> loadTimelineDetail(TimelineItem item);
    QCoro::Task<std::vector<ForumPost>> loadForumDiscussionPosts(qint64 discussionId);
    QCoro::Task<QuizAttemptSnapshot> loadQuizAttempt(TimelineItem item);
    QCoro::Task<QuizAttemptSnapshot> startQuizAttempt(TimelineItem item);
    QCoro::Task<> saveQuizAttempt(std::vector<QuizAnswerDraft> drafts, QuizAttemptSnapshot snapshot);
    QCoro::Task<> finishQuizAttempt(std::vector<QuizAnswerDraft> drafts, QuizAttemptSnapshot snapshot);
    QCoro::Task<> submitAssignmentOnlineText(qint64 assignmentId, QString text);
    QCoro::Task<> submitAssignmentFiles(qint64 assignmentId, std::vector<UploadFilePayload> files);
    QCoro::Task<WebSessionSnapshotPtr> prepareWebSession();

private:
    using ClientPtr = std::shared_ptr<MoodleApiClient>;
    // One course-site operation for a page: refused with `signInFirst` when
    // nobody is signed in, else run with the session's token under the
    // session retry. Writes retry like reads.
    template <typename T>
    QCoro::Task<T> signedIn(QString signInFirst, std::function<QCoro::Task<T>(ClientPtr, QString token)> call);
    QCoro::Task<> signedInWrite(QString signInFirst, std::function<QCoro::Task<>(ClientPtr, QString token)> call);

    // One course-site list refresh: raises `loadingFlag` for its run, reports a
    // failure as the error message, and hands a current answer to `keep`.
    template <typename T>
    QCoro::Task<> refresh(bool SessionCore::*loadingFlag, std::function<QCoro::Task<T>(AuthSessionPtr)> fetch,
                          QString fallbackFailure, std::function<void(T)> keep);

    SessionCore &m_core;
    SessionCredentialKeeper &m_credentials;
    SessionPreferences &m_preferences;
};

} // namespace velmira::session_detail
