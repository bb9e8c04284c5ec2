/*
 * Builds the data for home-screen widgets and writes it as JSON. buildZuviWidgetSnapshot collects
 * timetable classes and TA courses for a window starting on the campus week's Monday, sorts them
 * together, then filters, sorts and cuts the deadlines. Class times are converted from the campus
 * clock to UTC instants before they are stored, so sorting compares one time scale. The writers
 * nest: the snapshot writes its own object and calls the writer of each course and deadline inside
 * its arrays.
 */
#include "models/widget_snapshot.h"

#include "core/json_writer.h"
#include "timetable/models/academic_calendar.h"
#include "timetable/models/campus_time.h"
#include "timetable/models/ta_course_entry.h"
#include "course_site/models/timeline_item.h"
#include "timetable/models/timetable_data.h"

#include <algorithm>

namespace velmira {

namespace {

Instant campusInstant(QDate date, qint64 minutes)
{
    return zuviCampusClockToUtc(ZuviCampusDateTime::atMinutes(date, minutes));
}

} // namespace

int LiveActivityPreferences::normalizedClassLeadMinutes(qint64 minutes)
{
    // 0 is kept as a setting of its own, outside the range. 10 and 240 pass, while 9 and 241 both
    // give the default of 10 rather than the nearest limit. The check comes before the cast, so a
    // huge qint64 cannot be cut down to a valid-looking int.
    if (minutes == 0 || (minutes >= 10 && minutes <= 240))
        return int(minutes);
    return kDefaultClassLeadMinutes;
}

int LiveActivityPreferences::normalizedDeadlineLeadMinutes(qint64 minutes)
{
    if (minutes == 0 || (minutes >= 5 && minutes <= 2880))
        return int(minutes);
    return kDefaultDeadlineLeadMinutes;
}

void LiveActivityPreferences::writeJson(JsonWriter &writer) const
{
    writer.beginObject()
        .member(u"enabled", enabled)
        .member(u"classLeadMinutes", classLeadMinutes)
        .member(u"deadlineLeadMinutes", deadlineLeadMinutes)
        .endObject();
}

void ZuviWidgetCourseOccurrence::writeJson(JsonWriter &writer) const
{
    writer.beginObject()
        .member(u"title", title)
        .member(u"code", code)
        .member(u"room", room)
        .member(u"teacher", teacher)
        .member(u"startsAt", startsAt)
        .member(u"endsAt", endsAt)
        .member(u"isTaCourse", isTaCourse)
        .endObject();
}

void ZuviWidgetDeadline::writeJson(JsonWriter &writer) const
{
    writer.beginObject()
        .member(u"title", title)
        .member(u"courseName", courseName)
        .member(u"dueAt", dueAt)
        .endObject();
}

void ZuviWidgetSnapshot::writeJson(JsonWriter &writer, const LiveActivityPreferences *liveActivity) const
{
    writer.beginObject()
        .member(u"schemaVersion", kSchemaVersion)
        .member(u"generatedAt", generatedAt)
        .member(u"campusTimeZone", QStringLiteral("Asia/Shanghai"));
    writer.key(u"courses").beginArray();
    for (const ZuviWidgetCourseOccurrence &course : courses)
        course.writeJson(writer);
    writer.endArray();
    writer.key(u"deadlines").beginArray();
    for (const ZuviWidgetDeadline &deadline : deadlines)
        deadline.writeJson(writer);
    writer.endArray();
    // Without preferences the key is left out altogether, not written as null.
    if (liveActivity) {
        writer.key(u"liveActivity");
        liveActivity->writeJson(writer);
    }
    writer.endObject();
}

QString ZuviWidgetSnapshot::toJsonText(const LiveActivityPreferences *liveActivity) const
{
    JsonWriter writer;
    writeJson(writer, liveActivity);
    return writer.toString();
}

ZuviWidgetSnapshot buildZuviWidgetSnapshot(Instant now, const QList<TaCourseEntry> &taEntries,
                                           const QList<TimelineItem> &timeline, const TimetableData *timetable)
{
    ZuviWidgetSnapshot snapshot;
    snapshot.generatedAt = now;

    const QDate today = toZuviCampusClock(now).date();
    // dayOfWeek() runs from 1 for Monday to 7 for Sunday, so a Wednesday goes back 2 days and a
    // Monday 0. The window therefore includes days of this week that have already passed.
    const QDate weekStart = today.addDays(-(today.dayOfWeek() - 1));

    if (timetable) {
        for (int day = 0; day < ZuviWidgetSnapshot::kDays; ++day) {
            const QDate date = weekStart.addDays(day);
            // A make-up day runs another weekday's timetable; a holiday none.
            const std::optional<int> weekday = ZuviAcademicCalendar::classDayFor(*timetable, date).weekday;
            if (!weekday)
                continue;
            for (const TimetableCourse &course : timetable->courses) {
                for (const TimetableMeeting &meeting : course.meetings) {
                    // Matching uses the weekday the calendar returned, not the date's own, while
                    // the times are placed on the actual date.
                    if (meeting.weekday != *weekday)
                        continue;
                    const QString name = course.name.trimmed();
                    snapshot.courses.append({
                        name.isEmpty() ? course.code.trimmed() : name,
                        course.code.trimmed(),
                        meeting.room.trimmed(),
                        course.teacher.trimmed(),
                        campusInstant(date, meeting.startMinutes),
                        campusInstant(date, meeting.endMinutes),
                        false,
                    });
                }
            }
        }
    }

    // TA courses follow their own weeks, holidays included.
    for (int week = 0; week < ZuviWidgetSnapshot::kDays / 7; ++week) {
        // kDays / 7 gives four weeks, whose Mondays lie 0, 7, 14 and 21 days after weekStart.
        const QDate monday = weekStart.addDays(7 * week);
        for (const TaCourseEntry &entry : taEntries) {
            if (!entry.appliesToWeek(monday))
                continue;
            // Weekday 1 is Monday itself, so 3 lands two days later, on Wednesday.
            const QDate date = monday.addDays(entry.weekday - 1);
            const QString title = entry.title.trimmed();
            snapshot.courses.append({
                title.isEmpty() ? QStringLiteral("TA课") : title,
                QStringLiteral("TA"),
                entry.location.trimmed(),
                QString(),
                campusInstant(date, entry.startMinutes),
                campusInstant(date, entry.endMinutes),
                true,
            });
        }
    }
    // Sorting waits until both sources are in the list. Stability keeps timetable classes ahead of
    // TA courses that start at the same instant.
    std::stable_sort(snapshot.courses.begin(), snapshot.courses.end(),
                     [](const ZuviWidgetCourseOccurrence &a, const ZuviWidgetCourseOccurrence &b) {
                         return a.startsAt < b.startsAt;
                     });

    for (const TimelineItem &item : timeline) {
        // The check for a missing due time must come before the dereference. An item due exactly
        // at now is kept.
        if (!item.dueAt || item.overdue || *item.dueAt < now)
            continue;
        snapshot.deadlines.append({item.name.trimmed(), item.courseName.trimmed(), *item.dueAt});
    }
    std::stable_sort(snapshot.deadlines.begin(), snapshot.deadlines.end(),
                     [](const ZuviWidgetDeadline &a, const ZuviWidgetDeadline &b) { return a.dueAt < b.dueAt; });
    // Cutting after the sort is what leaves the earliest ones. The size check matters, as resize
    // on a shorter list would pad it with empty deadlines.
    if (snapshot.deadlines.size() > ZuviWidgetSnapshot::kMaxDeadlines)
        snapshot.deadlines.resize(ZuviWidgetSnapshot::kMaxDeadlines);
    return snapshot;
}

} // namespace velmira
