#pragma once

#include "core/clock.h"
#include "course_site/models/auth_session.h"
#include "course_site/models/course_content.h"
#include "course_site/models/course_summary.h"
#include "course_site/models/quiz_attempt_data.h"
#include "course_site/models/recent_course.h"
#include "course_site/models/timeline_detail_data.h"
#include "course_site/models/timeline_item.h"
#include "course_site/models/upload_file_payload.h"
#include "models/web_session_snapshot.h"
#include "course_site/services/moodle_api_exception.h"
#include "course_site/services/moodle_protocol.h"

#include <QCoro/QCoroTask>

#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace velmira {

class HttpTransport;

namespace moodle {
struct ClientCore;
}

// The only component that talks to the course site: web-service calls with
// the user's token (the client keeps no token; every call is given one) and a
// browser-style cookie session for downloads and embedded pages. One per
// session controller.
//
// Operations may outlive the object: each keeps the client's state alive until
// it ends, so destroying the client (which disposes it) while an operation
// waits is safe; that operation then fails.
class MoodleApiClient {
public:
    struct Options {
        // The course site; default the validated QUOREL_BASE_URL setting.
        std::optional<QString> baseUrl;
        // The widest domain a cookie may claim; default the built-in cookie
        // domain of the course site.
        std::optional<QString> cookieDomain;
        // Time for cookie expiry; default the system clock. Must outlive the client.
        Clock *clock = nullptr;
        // Limits of one exchange; shortened by tests.
        std::chrono::milliseconds requestTimeout = std::chrono::seconds(20);
        // A draft upload has no time limit as a whole, only this one: so long
        // without a byte sent or received ends it.
        std::chrono::milliseconds uploadStallTimeout = std::chrono::seconds(60);
        // The HTTP clients; default the application's shared client set up for
        // the web-service calls and for the browser-style session.
        std::function<std::unique_ptr<HttpTransport>()> makeRestTransport;
        std::function<std::unique_ptr<HttpTransport>()> makeWebTransport;
    };

    // Throws FormatError when the base URL setting is invalid.
    MoodleApiClient();
    explicit MoodleApiClient(Options options);
    ~MoodleApiClient();
    MoodleApiClient(const MoodleApiClient &) = delete;
    MoodleApiClient &operator=(const MoodleApiClient &) = delete;

    const QString &baseUrl() const;

    // Token login with the user name and password exactly as given.
    // Throws MoodleAuthenticationException for wrong credentials and
    // MoodleApiException for every other failure.
    QCoro::Task<AuthSessionPtr> loginWithPassword(const QString &username, const QString &password);

    // The whole timeline of action events (at most 50 pages of 50), sorted by
    // due time with undated events last.
    QCoro::Task<std::vector<TimelineItem>> fetchAllTimeline(const QString &token);
    QCoro::Task<std::vector<CourseSummary>> fetchMyCourses(const QString &token, qint64 userId);
    QCoro::Task<std::vector<RecentCourse>> fetchRecentCourses(const QString &token, qint64 userId);
    // Sections in ascending section number.
    QCoro::Task<std::vector<CourseContentSection>> fetchCourseContents(qint64 courseId, const QString &token);
    // At most 8 distinct names of the course's contacts.
    QCoro::Task<QStringList> fetchCourseTeacherNames(qint64 courseId, const QString &token);

    // The native page of the item's activity: an assignment, a forum, a
    // Mediasite activity or a generic record. Assignments and forums fall back
    // to records with notices when the site cannot tell what they are.
    QCoro::Task<TimelineDetailData> fetchTimelineDetail(const TimelineItem &item, const QString &token);
    // Oldest first; a discussion id below 1 gives none without a request.
    QCoro::Task<std::vector<ForumPost>> fetchForumDiscussionPosts(qint64 discussionId, const QString &token);

    // Submissions. A file submission uploads every usable payload into one
    // new draft area and then saves that area. Failures of the upload's HTTP
    // exchange itself (a stall past the upload limit among them) arrive as
    // HttpTransportException, so nothing retries a write the site may have
    // taken.
    QCoro::Task<void> submitAssignmentOnlineText(qint64 assignmentId, const QString &text, const QString &token);
    QCoro::Task<void> submitAssignmentFiles(qint64 assignmentId, const std::vector<UploadFilePayload> &files,
                                            const QString &token);

    // Quizzes. The drafts of a save or finish are checked against the snapshot
    // they were made from before anything is sent.
    QCoro::Task<QuizAttemptSnapshot> fetchQuizAttempt(const TimelineItem &item, const QString &token);
    QCoro::Task<QuizAttemptSnapshot> startQuizAttempt(const TimelineItem &item, const QString &token);
    QCoro::Task<void> saveQuizAttempt(const std::vector<QuizAnswerDraft> &drafts, const QuizAttemptSnapshot &snapshot,
                                      const QString &token);
    QCoro::Task<void> finishQuizAttempt(const std::vector<QuizAnswerDraft> &drafts,
                                        const QuizAttemptSnapshot &snapshot, const QString &token);

    // The browser-style session's cookies for the course site, logging in
    // through the site's login form when the session is not (or no longer)
    // signed in as this user. Operations run one after another.
    QCoro::Task<WebSessionSnapshotPtr> prepareWebSession(const QString &username, const QString &password);
    // Ends the browser-style session: a running operation fails at its next
    // step and late answers store no cookies.
    void clearWebSession();

    // Once only: clears the web session and closes both HTTP clients, cutting
    // off requests still running.
    void dispose();
    bool isDisposed() const;

    // One web-service call, for the operations built on this client. Answers
    // with the decoded object or list.
    QCoro::Task<QJsonValue> callWebService(const QString &function, const moodle::WsParams &parameters,
                                           const QString &token);

private:
    std::shared_ptr<moodle::ClientCore> m_core;
};

} // namespace velmira
