#pragma once

#include "models/course_content.h"
#include "models/quiz_attempt_data.h"
#include "models/timeline_detail_data.h"
#include "models/timeline_item.h"
#include "models/web_session_snapshot.h"
#include "state/session_core.h"

#include <QCoro/QCoroTask>
#include <QStringList>

#include <functional>

namespace velmira::session_detail {

class SessionCredentialKeeper;
class SessionPreferences;

// The signed-in user's course-site data: the timeline, the course lists, a
// course's contents and teachers, and the cookie session for the browser.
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
    QCoro::Task<QuizAttemptSnapshot> loadQuizAttempt(TimelineItem item);
    QCoro::Task<QuizAttemptSnapshot> startQuizAttempt(TimelineItem item);
    QCoro::Task<> saveQuizAttempt(std::vector<QuizAnswerDraft> drafts, QuizAttemptSnapshot attempt);
    QCoro::Task<> finishQuizAttempt(std::vector<QuizAnswerDraft> drafts, QuizAttemptSnapshot attempt);
    QCoro::Task<WebSessionSnapshotPtr> prepareWebSession();

private:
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
