#pragma once

#include "core/instant.h"

#include <QJsonObject>
#include <QString>

#include <optional>

namespace velmira {

// One deadline or other action event of the user's course-site timeline.
// Pages also build items by hand (with the negated course-module id as `id`)
// for course modules that are not timeline events, so the activity detail can
// open them the same way.
struct TimelineItem {
    qint64 id = 0;
    QString name;
    QString activityLabel;
    QString activityType;
    QString moduleName;
    // Plain text, already stripped of HTML.
    QString description;
    QString courseName;
    qint64 courseId = 0;
    qint64 instanceId = 0;
    QString url;
    std::optional<Instant> dueAt;
    QString formattedTime;
    bool overdue = false;

    // Never fails: missing or mistyped members give the defaults.
    static TimelineItem fromJson(const QJsonObject &json);
};

} // namespace velmira
