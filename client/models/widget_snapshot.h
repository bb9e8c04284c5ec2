#pragma once

#include "core/instant.h"

#include <QList>
#include <QString>
#include <QtGlobal>

namespace velmira {

class JsonWriter;
struct TaCourseEntry;
struct TimelineItem;
struct TimetableData;

// The user's live-activity settings as the snapshot carries them.
struct LiveActivityPreferences {
    static constexpr int kDefaultClassLeadMinutes = 10;
    static constexpr int kDefaultDeadlineLeadMinutes = 720;

    bool enabled = true;
    int classLeadMinutes = kDefaultClassLeadMinutes;
    int deadlineLeadMinutes = kDefaultDeadlineLeadMinutes;

    // 0, or 10 to 240; anything else gives the default.
    static int normalizedClassLeadMinutes(qint64 minutes);
    // 0, or 5 to 2,880; anything else gives the default.
    static int normalizedDeadlineLeadMinutes(qint64 minutes);

    // {"enabled", "classLeadMinutes", "deadlineLeadMinutes"}.
    void writeJson(JsonWriter &writer) const;

    friend bool operator==(const LiveActivityPreferences &, const LiveActivityPreferences &) = default;
};

// One class meeting on one date.
struct ZuviWidgetCourseOccurrence {
    QString title;
    QString code;
    QString room;
    QString teacher;
    Instant startsAt;
    Instant endsAt;
    bool isTaCourse = false;

    void writeJson(JsonWriter &writer) const;
    friend bool operator==(const ZuviWidgetCourseOccurrence &, const ZuviWidgetCourseOccurrence &) = default;
};

struct ZuviWidgetDeadline {
    QString title;
    QString courseName;
    Instant dueAt;

    void writeJson(JsonWriter &writer) const;
    friend bool operator==(const ZuviWidgetDeadline &, const ZuviWidgetDeadline &) = default;
};

// The coming classes and deadlines for home-screen widgets and live
// activities. Its JSON form is the contract with the native widget side.
struct ZuviWidgetSnapshot {
    static constexpr int kSchemaVersion = 1;
    static constexpr int kDays = 28;
    static constexpr int kMaxDeadlines = 12;

    Instant generatedAt;
    QList<ZuviWidgetCourseOccurrence> courses;
    QList<ZuviWidgetDeadline> deadlines;

    // The members in their fixed order; "liveActivity" last, when given.
    void writeJson(JsonWriter &writer, const LiveActivityPreferences *liveActivity = nullptr) const;
    QString toJsonText(const LiveActivityPreferences *liveActivity = nullptr) const;
};

// The snapshot at `now`: the timetable's classes on the 28 dates from the
// current campus week's Monday (as the class-day calendar runs them), the TA
// courses of those four weeks, both sorted by start, and the 12 earliest
// deadlines that have a due time, are not flagged overdue and are not due
// before `now`. `timetable` may be null.
ZuviWidgetSnapshot buildZuviWidgetSnapshot(Instant now, const QList<TaCourseEntry> &taEntries,
                                           const QList<TimelineItem> &timeline, const TimetableData *timetable);

} // namespace velmira
