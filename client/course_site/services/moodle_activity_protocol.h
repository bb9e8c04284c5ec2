#pragma once

#include "course_site/models/quiz_attempt_data.h"
#include "course_site/models/timeline_detail_data.h"
#include "course_site/models/timeline_item.h"
#include "course_site/services/moodle_protocol.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QUrl>

#include <optional>
#include <vector>

namespace velmira::moodle {

// The activity pages' side of the course site without any I/O: which kind an
// item is, how answers become records, where the token may go, and what a
// quiz page offers to answer.

// Assignment, forum, Mediasite, else generic; the first test that holds wins.
TimelineDetailType detailTypeOf(const TimelineItem &item);

// The integer "id" query parameter of an activity link; 0 when there is none.
qint64 extractCourseModuleId(const QString &url);
// The instance of a course-module answer's "cm" when it is a module of
// `moduleName` (compared without regard to case); else 0.
qint64 moduleInstanceFrom(const QJsonValue &answer, const QString &moduleName);

// Adds the session token to a link of the course site's plug-in file script.
// Only a link without scheme and authority, or one with the site's own origin,
// gets it; a link that already carries a non-blank token keeps it.
QString decoratePluginFileUrlWithToken(const QString &url, const QString &token, const QUrl &site);

// The description HTML with its file placeholders and plug-in file links
// pointing at token-bearing site URLs.
QString normalizeAssignmentIntroHtml(const QString &html, const std::vector<SubmissionFile> &introFiles,
                                     const QString &token, const QString &siteBaseUrl);

// Assignments.
// The assignment with `assignId` among the answer's courses; empty when absent.
QJsonObject findAssignment(const QJsonValue &answer, qint64 assignId);
std::vector<SubmissionFile> extractAssignmentIntroFiles(const QJsonObject &assignment, const QString &token,
                                                        const QUrl &site);
std::vector<SubmissionFile> extractSubmissionFiles(const QJsonObject &submission);
std::optional<QJsonValue> assignmentConfigValue(const QJsonObject &assignment, const QString &plugin,
                                                const QString &name);
bool submissionPluginExists(const QJsonObject &submission, const QString &type);
QString extractFeedback(const QJsonObject &submission);
// The site's "this assignment record does not exist" errors.
bool isAssignRecordError(const QString &message);
// The assignment fields of a detail from the assignment object and the
// submission status's last attempt (both possibly empty).
TimelineDetailData assignmentDetail(const TimelineItem &item, qint64 assignId, const QJsonObject &assignment,
                                    const QJsonObject &lastAttempt, const QString &token, const QUrl &site,
                                    const QString &siteBaseUrl);
// An upload answer's verdict: returns for a non-empty list, throws
// MoodleApiException for everything else.
void checkUploadAnswer(int status, const QByteArray &body);

// Forums.
std::vector<QJsonObject> extractForums(const QJsonValue &answer);
std::vector<ForumDiscussion> extractForumDiscussions(const QJsonValue &value);
// Oldest first; an answer whose "posts" is not a list gives none.
std::vector<ForumPost> readForumPosts(const QJsonObject &answer);

// Quizzes.
inline constexpr int kQuizMaxPages = 20;
// The first four non-blank texts of the answer's "messages", joined by blanks.
QString quizMessages(const QJsonObject &answer);
// Highest id first among the attempts in progress; none when there is none.
std::optional<QJsonObject> pickQuizAttempt(const QJsonObject &answer);
// Runs of ECMAScript white space as one blank, trimmed, cut to `limit` UTF-16 units.
QString boundedQuizText(const QString &text, int limit);
// None for a slot below 1 or blank markup.
std::optional<QuizQuestionData> parseQuizQuestion(const QJsonObject &question);
// The "data" list of a save or finish: the answers in draft order, then the
// touched questions' sequence checks. Throws MoodleApiException when a draft
// no longer fits the snapshot.
WsValue::List validatedQuizData(const QuizAttemptSnapshot &snapshot, const std::vector<QuizAnswerDraft> &drafts);

} // namespace velmira::moodle
