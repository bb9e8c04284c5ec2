/*
 * Converts between the microsecond count of an Instant, QDateTime and ISO-8601 text. Output splits
 * the count into a millisecond part that QDateTime can hold and the microseconds left over.
 * Parsing matches the whole text against one pattern, checks the ranges, builds wall-clock seconds
 * with integer arithmetic and takes the zone's offset off to reach UTC. Nothing is shared between
 * calls but the compiled pattern.
 */
#include "core/instant.h"

#include <QRegularExpression>
#include <QTimeZone>

namespace velmira {

Instant Instant::fromDateTime(const QDateTime &dateTime)
{
    return fromMillis(dateTime.toMSecsSinceEpoch());
}

QDateTime Instant::toDateTimeUtc() const
{
    return QDateTime::fromMSecsSinceEpoch(millis(), Qt::UTC);
}

QString Instant::toIso8601Utc() const
{
    const QDateTime dt = toDateTimeUtc();
    const QDate d = dt.date();
    const QTime t = dt.time();
    QString out = QStringLiteral("%1-%2-%3T%4:%5:%6.%7")
                      .arg(d.year(), 4, 10, QLatin1Char('0'))
                      .arg(d.month(), 2, 10, QLatin1Char('0'))
                      .arg(d.day(), 2, 10, QLatin1Char('0'))
                      .arg(t.hour(), 2, 10, QLatin1Char('0'))
                      .arg(t.minute(), 2, 10, QLatin1Char('0'))
                      .arg(t.second(), 2, 10, QLatin1Char('0'))
                      .arg(t.msec(), 3, 10, QLatin1Char('0'));
    // The two parts join because both are floored: one microsecond before the epoch is millisecond
    // -1 plus 999, printed as 1969-12-31T23:59:59.999999Z.
    if (microsOfMilli() != 0)
        out += QStringLiteral("%1").arg(microsOfMilli(), 3, 10, QLatin1Char('0'));
    out += QLatin1Char('Z');
    return out;
}

std::optional<Instant> Instant::parseIso8601(QStringView text, std::optional<int> localOffsetSeconds)
{
    // The year gives digits back until month and day fit, so "20240301" splits into 2024, 03 and
    // 01.
    static const QRegularExpression pattern(QStringLiteral(
        "^([+-]?\\d{4,6})-?(\\d\\d)-?(\\d\\d)"
        "(?:[T ](\\d\\d)(?::?(\\d\\d)(?::?(\\d\\d)(?:[.,](\\d+))?)?)?"
        "\\s?(Z|[+-]\\d\\d(?::?\\d\\d)?)?)?$"),
        QRegularExpression::CaseInsensitiveOption);
    const auto m = pattern.match(text.trimmed().toString());
    if (!m.hasMatch())
        return std::nullopt;
    const int year = m.captured(1).toInt();
    const int month = m.captured(2).toInt();
    const int day = m.captured(3).toInt();
    const int hour = m.captured(4).isEmpty() ? 0 : m.captured(4).toInt();
    const int minute = m.captured(5).isEmpty() ? 0 : m.captured(5).toInt();
    const int second = m.captured(6).isEmpty() ? 0 : m.captured(6).toInt();
    qint64 fractionMicros = 0;
    if (!m.captured(7).isEmpty()) {
        // Padding gives the digits their place value: ".5" becomes 500000 microseconds.
        QString digits = m.captured(7).left(6);
        while (digits.size() < 6)
            digits += QLatin1Char('0');
        fractionMicros = digits.toLongLong();
    }
    const QDate date(year, month, day);
    if (!date.isValid() || hour > 24 || minute > 59 || second > 59)
        return std::nullopt;
    // Hour 24 stands only for the midnight that ends the day.
    if (hour == 24 && (minute != 0 || second != 0 || fractionMicros != 0))
        return std::nullopt;

    // Days since the epoch, then the wall-clock seconds of that day. Beyond
    // a hundred million days the microsecond count would overflow.
    const qint64 days = QDate(1970, 1, 1).daysTo(date);
    // At the limit the count is 8.64e18 microseconds, still under the 9.22e18 a qint64 holds;
    // six-digit years can pass it.
    if (days > 100000000 || days < -100000000)
        return std::nullopt;
    qint64 wallSeconds = days * 86400 + hour * 3600 + minute * 60 + second;

    const QString zone = m.captured(8);
    qint64 offsetSeconds = 0;
    if (zone.isEmpty()) {
        if (localOffsetSeconds) {
            offsetSeconds = *localOffsetSeconds;
        } else {
            // Resolve the machine's offset for that wall-clock time.
            const QDateTime local(date, QTime(hour == 24 ? 0 : hour, minute, second), Qt::LocalTime);
            // QTime has no hour 24, so midnight is taken and moved on by one calendar day.
            const QDateTime adjusted = hour == 24 ? local.addDays(1) : local;
            return fromSeconds(adjusted.toSecsSinceEpoch()).plusMicros(fractionMicros);
        }
    } else if (zone.compare(QLatin1String("z"), Qt::CaseInsensitive) != 0) {
        const int sign = zone.at(0) == QLatin1Char('-') ? -1 : 1;
        QString digits = zone.mid(1);
        digits.remove(QLatin1Char(':'));
        const int oh = digits.left(2).toInt();
        // "+08" has no minutes; "+0530" and "+05:30" both give 19800 seconds.
        const int om = digits.size() >= 4 ? digits.mid(2, 2).toInt() : 0;
        if (oh > 23 || om > 59)
            return std::nullopt;
        offsetSeconds = sign * (oh * 3600 + om * 60);
    }
    // Local time runs ahead of UTC by the offset: 08:00+08:00 is 00:00Z.
    wallSeconds -= offsetSeconds;
    return fromSeconds(wallSeconds).plusMicros(fractionMicros);
}

} // namespace velmira
