/*
 * Converts between instants, calendar fields and a campus wall clock held as one signed count of
 * microseconds. Building a value multiplies the days since 1970-01-01 by the length of a day and
 * adds the time; reading it splits the count again by floor division, so dates before 1970 work
 * too. The two directions between clock and instant differ only in the sign of one fixed offset.
 */
#include "timetable/models/campus_time.h"

#include <QStringList>

namespace velmira {

namespace {

constexpr qint64 kMicrosPerDay = 86400000000LL;
constexpr qint64 kJulianDayOfEpoch = 2440588; // 1970-01-01

// Rounds down, where C++ division rounds towards zero. For -1 microsecond the plain quotient is 0;
// the correction makes it -1, so the date is 1969-12-31 and the time of day 86399999999
// microseconds.
qint64 floorDiv(qint64 a, qint64 b)
{
    qint64 q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

} // namespace

ZuviCampusDateTime ZuviCampusDateTime::fromFields(int year, int month, int day, int hour, int minute, int second,
                                                  int millisecond, int microsecond)
{
    const QDate date(year, month, day);
    if (!date.isValid())
        return ZuviCampusDateTime();
    const qint64 days = date.toJulianDay() - kJulianDayOfEpoch;
    return ZuviCampusDateTime(days * kMicrosPerDay + qint64(hour) * 3600000000LL + qint64(minute) * 60000000LL
                              + qint64(second) * 1000000LL + qint64(millisecond) * 1000LL + microsecond);
}

ZuviCampusDateTime ZuviCampusDateTime::atMinutes(QDate date, qint64 minutesAfterMidnight)
{
    if (!date.isValid())
        return ZuviCampusDateTime();
    const qint64 days = date.toJulianDay() - kJulianDayOfEpoch;
    return ZuviCampusDateTime(days * kMicrosPerDay + minutesAfterMidnight * 60000000LL);
}

// QTime holds whole milliseconds, so the microsecond field is left at 0. An invalid value has an
// invalid date and gives the epoch value.
ZuviCampusDateTime ZuviCampusDateTime::fromFieldsOf(const QDateTime &value)
{
    const QDate d = value.date();
    const QTime t = value.time();
    return fromFields(d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second(), t.msec());
}

QDate ZuviCampusDateTime::date() const
{
    return QDate::fromJulianDay(floorDiv(m_micros, kMicrosPerDay) + kJulianDayOfEpoch);
}

qint64 ZuviCampusDateTime::microsOfDay() const
{
    return m_micros - floorDiv(m_micros, kMicrosPerDay) * kMicrosPerDay;
}

// Drops the microseconds below a millisecond, which QTime cannot hold.
QDateTime ZuviCampusDateTime::toFieldsDateTime() const
{
    return QDateTime(date(), QTime(hour(), minute(), second(), millisecond()), Qt::UTC);
}

QString ZuviCampusDateTime::toString() const
{
    return date().toString(u"yyyy-MM-dd")
        + QStringLiteral("T%1:%2:%3.%4")
              .arg(hour(), 2, 10, QLatin1Char('0'))
              .arg(minute(), 2, 10, QLatin1Char('0'))
              .arg(second(), 2, 10, QLatin1Char('0'))
              .arg(millisecond(), 3, 10, QLatin1Char('0'));
}

ZuviCampusDateTime toZuviCampusClock(Instant instant)
{
    return ZuviCampusDateTime::fromWallMicros(instant.micros() + kCampusUtcOffsetMicros);
}

Instant zuviCampusClockToUtc(ZuviCampusDateTime wallClock)
{
    return Instant::fromMicros(wallClock.wallMicros() - kCampusUtcOffsetMicros);
}

Instant zuviCampusClockToUtc(const QDateTime &wallClockFields)
{
    return zuviCampusClockToUtc(ZuviCampusDateTime::fromFieldsOf(wallClockFields));
}

QString zuviWeekdayName(int weekday)
{
    static const QStringList names{QStringLiteral("周一"), QStringLiteral("周二"), QStringLiteral("周三"),
                                   QStringLiteral("周四"), QStringLiteral("周五"), QStringLiteral("周六"),
                                   QStringLiteral("周日")};
    // The range test comes first because the list is indexed from 0.
    return weekday >= 1 && weekday <= 7 ? names[weekday - 1] : QString();
}

} // namespace velmira
