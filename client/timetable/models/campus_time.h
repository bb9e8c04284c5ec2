#pragma once

#include "core/instant.h"

#include <QDate>
#include <QDateTime>
#include <QString>

#include <compare>

namespace velmira {

// A date and time of day on the campus wall clock (UTC+8, no daylight
// saving). It carries only the calendar fields; it is never compared with a
// real instant and turns back into one only through zuviCampusClockToUtc.
// Held as microseconds since 1970-01-01 00:00 of the wall clock, so the
// machine's own time zone never takes part.
class ZuviCampusDateTime {
public:
    constexpr ZuviCampusDateTime() = default;

    static constexpr ZuviCampusDateTime fromWallMicros(qint64 micros) { return ZuviCampusDateTime(micros); }
    // The time fields are added as given (so hour 24 is midnight of the next
    // day); a date that does not exist gives the epoch value.
    static ZuviCampusDateTime fromFields(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                                         int millisecond = 0, int microsecond = 0);
    // Midnight of `date` plus the given minutes, which may lie beyond the day;
    // an invalid date gives the epoch value.
    static ZuviCampusDateTime atMinutes(QDate date, qint64 minutesAfterMidnight);
    // The date and time fields of `value`, whatever zone it carries.
    static ZuviCampusDateTime fromFieldsOf(const QDateTime &value);

    constexpr qint64 wallMicros() const { return m_micros; }

    QDate date() const;
    int year() const { return date().year(); }
    int month() const { return date().month(); }
    int day() const { return date().day(); }
    int hour() const { return int(microsOfDay() / 3600000000LL); }
    int minute() const { return int(microsOfDay() / 60000000LL % 60); }
    int second() const { return int(microsOfDay() / 1000000LL % 60); }
    int millisecond() const { return int(microsOfDay() / 1000 % 1000); }
    int microsecond() const { return int(microsOfDay() % 1000); }
    // Whole minutes after midnight of its own date.
    int minutesOfDay() const { return int(microsOfDay() / 60000000LL); }

    ZuviCampusDateTime plusMinutes(qint64 minutes) const { return ZuviCampusDateTime(m_micros + minutes * 60000000LL); }
    ZuviCampusDateTime plusDays(qint64 days) const { return ZuviCampusDateTime(m_micros + days * 86400000000LL); }

    // A date-time with the same calendar fields, for display code that wants
    // one; its spec is UTC only so that no local-time gap can shift a field.
    QDateTime toFieldsDateTime() const;
    // "2026-09-01T08:00:00.000", for logs and tests.
    QString toString() const;

    friend constexpr auto operator<=>(ZuviCampusDateTime, ZuviCampusDateTime) = default;
    friend constexpr bool operator==(ZuviCampusDateTime, ZuviCampusDateTime) = default;

private:
    constexpr explicit ZuviCampusDateTime(qint64 micros) : m_micros(micros) {}
    qint64 microsOfDay() const;

    qint64 m_micros = 0;
};

// The campus wall clock at `instant`.
ZuviCampusDateTime toZuviCampusClock(Instant instant);
// The instant at which the campus wall clock shows `wallClock`.
Instant zuviCampusClockToUtc(ZuviCampusDateTime wallClock);
// The same, reading the eight calendar fields of any date-time value.
Instant zuviCampusClockToUtc(const QDateTime &wallClockFields);

// "周一" … "周日" for a weekday 1 (Monday) … 7; "" for any other number.
QString zuviWeekdayName(int weekday);

// Today's date on the campus clock.
inline QDate zuviCampusDate(Instant instant)
{
    return toZuviCampusClock(instant).date();
}

} // namespace velmira
