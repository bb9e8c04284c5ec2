#pragma once

#include "core/instant.h"
#include "course_site/models/timeline_item.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace velmira {

// The kind of activity a detail page shows.
enum class TimelineDetailType { assignment, forum, generic, mediasite };

// One file of an assignment's description or of the user's submission.
struct SubmissionFile {
    QString name;
    // Description files carry the session token here; submission files keep
    // the site's link as it came.
    QString url;
    qint64 size = 0;
    QString mimeType;
    // Epoch seconds; 0 when the site gave none.
    qint64 timeModified = 0;
};

// One discussion of a forum's list.
struct ForumDiscussion {
    qint64 id = 0;
    QString subject;
    // The first post as plain text.
    QString excerpt;
    QString author;
    qint64 timeModified = 0;
    qint64 replyCount = 0;
    bool pinned = false;
    bool locked = false;
};

// One post of a discussion.
struct ForumPost {
    QString subject;
    // Plain text.
    QString message;
    QString author;
    qint64 timeCreated = 0;
    bool isPrivateReply = false;

    std::optional<Instant> timeCreatedAt() const;
};

// Everything the native page of one activity shows. Each kind fills its own
// fields; every other field keeps its blank value.
struct TimelineDetailData {
    TimelineItem item;
    TimelineDetailType type = TimelineDetailType::generic;

    // Assignment and Mediasite. The module instance (for assignments the
    // assignment id); 0 when it could not be resolved.
    qint64 instanceId = 0;
    QString title;

    // Assignment.
    QString introText;
    // The description with file links that work from the client.
    QString introHtml;
    std::vector<SubmissionFile> introFiles;
    // Epoch seconds; values below 1 mean none.
    qint64 openDateSeconds = 0;
    qint64 dueDateSeconds = 0;
    qint64 cutoffDateSeconds = 0;
    qint64 gradingDueDateSeconds = 0;
    // The site's codes, as sent.
    QString submissionStatus;
    QString gradingStatus;
    bool canEdit = false;
    QString feedbackText;
    bool fileSubmissionEnabled = false;
    bool onlineTextEnabled = false;
    qint64 maxFileSubmissions = 0;
    qint64 maxSubmissionSizeBytes = 0;
    std::vector<SubmissionFile> submissionFiles;

    // Forum.
    qint64 forumId = 0;
    QString forumName;
    QString forumIntro;
    std::vector<ForumDiscussion> discussions;
    bool canStartDiscussion = false;

    // Mediasite.
    QString mediaSiteUrl;

    // Lines the page shows under the details.
    QStringList notices;

    std::optional<Instant> openDate() const;
    std::optional<Instant> dueDate() const;
    std::optional<Instant> cutoffDate() const;
    std::optional<Instant> gradingDueDate() const;
};

} // namespace velmira
