/*
 * Chooses one class meeting and one deadline to show, and labels each with how near it is to
 * `now`. Course times start as a campus date plus minutes and become Instants through
 * campusInstant, so the comparisons need no time zone. Both finders scan their input once through
 * pointers and copy just the winner into the result, which therefore doesn't depend on the input's
 * lifetime. Nothing is kept between calls; a phase is right only for the `now` it was computed
 * with.
 */
#include "home/services/home_overview.h"

#include "timetable/models/academic_calendar.h"

#include <algorithm>
#include <vector>

namespace velmira {

QString homeDeadlinePhaseText(HomeDeadlinePhase phase)
{
    switch (phase) {
    case HomeDeadlinePhase::overdue:
        return QStringLiteral("HomeDeadlinePhase.overdue");
    case HomeDeadlinePhase::within1Hour:
        return QStringLiteral("HomeDeadlinePhase.within1Hour");
    case HomeDeadlinePhase::within24Hours:
        return QStringLiteral("HomeDeadlinePhase.within24Hours");
    case HomeDeadlinePhase::within3Days:
        return QStringLiteral("HomeDeadlinePhase.within3Days");
    case HomeDeadlinePhase::future:
        break;
    }
    return QStringLiteral("HomeDeadlinePhase.future");
}

namespace {

constexpr qint64 kMicrosPerSecond = 1000000;

Instant campusInstant(QDate date, int minutes)
{
    return zuviCampusClockToUtc(ZuviCampusDateTime::atMinutes(date, minutes));
}

HomeCoursePhase coursePhase(Instant start, Instant end, Instant now)
{
    // The end is exclusive: a meeting that ends at 10:00 is no longer running at 10:00.
    if (start <= now && now < end)
        return HomeCoursePhase::inProgress;
    // Tested before the campus date, so a class at 00:10 seen at 23:50 is within30Minutes although
    // it falls on the next day.
    if (now.microsUntil(start) <= 1800 * kMicrosPerSecond)
        return HomeCoursePhase::within30Minutes;
    if (zuviCampusDate(start) == zuviCampusDate(now))
        return HomeCoursePhase::laterToday;
    return HomeCoursePhase::future;
}

HomeDeadlinePhase deadlinePhase(Instant due, Instant now)
{
    // Not negative here, because findRelevantDeadline keeps past dues away. The limits are
    // inclusive: exactly 24 hours left is within24Hours, one microsecond more is within3Days.
    const qint64 left = now.microsUntil(due);
    if (left <= 3600 * kMicrosPerSecond)
        return HomeDeadlinePhase::within1Hour;
    if (left <= 86400 * kMicrosPerSecond)
        return HomeDeadlinePhase::within24Hours;
    if (left <= 259200 * kMicrosPerSecond)
        return HomeDeadlinePhase::within3Days;
    return HomeDeadlinePhase::future;
}

} // namespace

std::optional<HomeCourseOccurrence> findNextCourseOccurrence(const TimetableData *timetable, Instant now)
{
    if (!timetable)
        return std::nullopt;
    const QDate today = zuviCampusDate(now);

    struct Candidate {
        const TimetableCourse *course;
        const TimetableMeeting *meeting;
        Instant start;
        Instant end;
        HomeCoursePhase phase;
    };
    std::vector<Candidate> candidates;
    for (const TimetableCourse &course : timetable->courses) {
        for (const TimetableMeeting &meeting : course.meetings) {
            std::optional<QDate> date = ZuviAcademicCalendar::nextMeetingDate(today, meeting, *timetable);
            if (!date)
                continue;
            Instant start = campusInstant(*date, meeting.startMinutes);
            Instant end = campusInstant(*date, meeting.endMinutes);
            // The calendar is asked by date alone, so today's meeting may already be over. For one
            // that ran 8:00 to 9:35, a call at 10:00 searches again from tomorrow.
            if (now >= end) {
                date = ZuviAcademicCalendar::nextMeetingDate(date->addDays(1), meeting, *timetable);
                if (!date)
                    continue;
                start = campusInstant(*date, meeting.startMinutes);
                end = campusInstant(*date, meeting.endMinutes);
            }
            // A meeting whose end is not after its start could never be running, so it is left
            // out.
            if (start >= end)
                continue;
            candidates.push_back({&course, &meeting, start, end, coursePhase(start, end, now)});
        }
    }
    if (candidates.empty())
        return std::nullopt;
    // Stable, so exact ties keep the timetable's order.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate &a, const Candidate &b) {
        const bool aRuns = a.phase == HomeCoursePhase::inProgress;
        const bool bRuns = b.phase == HomeCoursePhase::inProgress;
        if (aRuns != bRuns)
            return aRuns;
        return a.start < b.start;
    });
    const Candidate &best = candidates.front();
    return HomeCourseOccurrence{*best.course, *best.meeting, best.start, best.end, best.phase};
}

std::optional<HomeDeadline> findRelevantDeadline(std::span<const TimelineItem> items, Instant now)
{
    const TimelineItem *upcoming = nullptr;
    const TimelineItem *overdue = nullptr;
    for (const TimelineItem &item : items) {
        if (!item.dueAt)
            continue;
        // An item due exactly at `now` still counts as upcoming unless it is flagged.
        if (item.overdue || *item.dueAt < now) {
            // Both comparisons are strict, so of items with equal due times the first in the list
            // stays.
            if (!overdue || *item.dueAt > *overdue->dueAt)
                overdue = &item;
        } else if (!upcoming || *item.dueAt < *upcoming->dueAt) {
            upcoming = &item;
        }
    }
    if (upcoming)
        return HomeDeadline{*upcoming, *upcoming->dueAt, deadlinePhase(*upcoming->dueAt, now)};
    // The phase is set directly: deadlinePhase has no overdue result and would call a past due
    // time within1Hour.
    if (overdue)
        return HomeDeadline{*overdue, *overdue->dueAt, HomeDeadlinePhase::overdue};
    return std::nullopt;
}

} // namespace velmira
