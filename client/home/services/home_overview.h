#pragma once

#include "core/instant.h"
#include "timetable/models/campus_time.h"
#include "course_site/models/timeline_item.h"
#include "timetable/models/timetable_data.h"

#include <QString>

#include <optional>
#include <span>

namespace velmira {

enum class HomeCoursePhase {
    inProgress,
    within30Minutes,
    laterToday,
    future,
};

// The class meeting the home tab shows: running now or the next to come.
// It holds copies of the course and meeting it was chosen from.
struct HomeCourseOccurrence {
    TimetableCourse course;
    TimetableMeeting meeting;
    Instant startsAt;
    Instant endsAt;
    HomeCoursePhase phase = HomeCoursePhase::future;

    ZuviCampusDateTime campusStartsAt() const { return toZuviCampusClock(startsAt); }
    ZuviCampusDateTime campusEndsAt() const { return toZuviCampusClock(endsAt); }
};

enum class HomeDeadlinePhase {
    overdue,
    within1Hour,
    within24Hours,
    within3Days,
    future,
};

// "HomeDeadlinePhase.within1Hour".
QString homeDeadlinePhaseText(HomeDeadlinePhase phase);

// The one deadline the home tab shows.
struct HomeDeadline {
    TimelineItem item;
    Instant dueAt;
    HomeDeadlinePhase phase = HomeDeadlinePhase::future;
};

// The meeting running at `now` (the earliest started when several run) or
// else the next one, placed on real dates by the class-day calendar. None
// without a timetable or when no meeting will run again.
std::optional<HomeCourseOccurrence> findNextCourseOccurrence(const TimetableData *timetable, Instant now);

// The upcoming deadline due first; when nothing is upcoming, the overdue one
// due last. An item the course site flags overdue counts as overdue whatever
// its due time says. Items without a due time take no part.
std::optional<HomeDeadline> findRelevantDeadline(std::span<const TimelineItem> items, Instant now);

} // namespace velmira
