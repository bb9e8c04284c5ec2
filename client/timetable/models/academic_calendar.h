#pragma once

#include <QDate>
#include <QList>
#include <QString>

#include <optional>

namespace velmira {

struct TimetableData;
struct TimetableMeeting;

enum class ZuviCalendarEventKind {
    term,
    registration,
    makeUpClass,
    holiday,
    readingWeek,
    teaching,
    exam,
    administrative,
};

// The kind's name as the assistant's context sends it ("makeUpClass").
QString zuviCalendarEventKindName(ZuviCalendarEventKind kind);

// One entry of the university calendar; both dates are inclusive.
struct ZuviCalendarEvent {
    ZuviCalendarEventKind kind = ZuviCalendarEventKind::term;
    QString name; // English and Chinese joined by " / "
    QDate start;
    QDate end;
    QString reason;
    // On a make-up day: the weekday whose timetable runs (Monday 1).
    std::optional<int> sourceWeekday;

    friend bool operator==(const ZuviCalendarEvent &, const ZuviCalendarEvent &) = default;
};

// Which weekday's timetable runs on a date: none on a holiday or outside the
// term; the label names a holiday or a make-up day.
struct ZuviClassDay {
    QDate date;
    std::optional<int> weekday;
    std::optional<QString> label;

    friend bool operator==(const ZuviClassDay &, const ZuviClassDay &) = default;
};

struct ZuviAcademicCalendarContext {
    QString timeZone;
    bool applies = false;
    QDate semesterStarts;
    QDate lastClassDay;
    QList<ZuviCalendarEvent> events;
};

// The university's calendar of the first semester of 2026/27, built in. It
// only changes class days for a timetable of that semester; for any other
// every date runs its own weekday's timetable.
class ZuviAcademicCalendar {
public:
    ZuviAcademicCalendar() = delete;

    static const QList<ZuviCalendarEvent> &events();
    static QDate semesterStarts();
    static QDate lastClassDay();

    // True when the timetable's selected semester reads as 2026/27 semester 1.
    static bool appliesTo(const TimetableData &timetable);
    static ZuviClassDay classDayFor(const TimetableData &timetable, QDate date);
    // The first date from `from` on (371 dates at most) that runs the
    // meeting's weekday; none when the calendar runs it no more.
    static std::optional<QDate> nextMeetingDate(QDate from, const TimetableMeeting &meeting,
                                                const TimetableData &timetable);
    // The calendar for the assistant; `timetable` may be null.
    static ZuviAcademicCalendarContext contextFor(const TimetableData *timetable);

private:
    static ZuviClassDay classDayFor(bool applies, QDate date);
};

} // namespace velmira
