#pragma once

#include <QDateTime>
#include <QString>
#include <QtGlobal>

#include <compare>
#include <cstdint>
#include <optional>

namespace velmira {

// A point in time as whole microseconds since the Unix epoch, UTC. QDateTime
// keeps only milliseconds, and several stored formats carry microseconds.
class Instant {
public:
    constexpr Instant() = default;

    static constexpr Instant fromMicros(qint64 micros) { return Instant(micros); }
    static constexpr Instant fromMillis(qint64 millis) { return Instant(millis * 1000); }
    static constexpr Instant fromSeconds(qint64 seconds) { return Instant(seconds * 1000000); }
    static Instant fromDateTime(const QDateTime &dateTime);

    constexpr qint64 micros() const { return m_micros; }
    // Floor division: an instant before the epoch still rounds towards the past.
    constexpr qint64 millis() const { return floorDiv(m_micros, 1000); }
    constexpr qint64 seconds() const { return floorDiv(m_micros, 1000000); }
    // The microseconds within the current millisecond, 0..999.
    constexpr int microsOfMilli() const { return int(m_micros - millis() * 1000); }

    QDateTime toDateTimeUtc() const;

    constexpr Instant plusMicros(qint64 micros) const { return Instant(m_micros + micros); }
    constexpr Instant plusMillis(qint64 millis) const { return Instant(m_micros + millis * 1000); }
    constexpr Instant plusSeconds(qint64 seconds) const { return Instant(m_micros + seconds * 1000000); }
    constexpr qint64 microsUntil(Instant later) const { return later.m_micros - m_micros; }

    // "2024-03-01T08:00:00.000Z"; six fraction digits when the instant has microseconds.
    QString toIso8601Utc() const;

    // Lenient ISO-8601: a date alone, or a date, "T" or a blank, and a time with
    // optional seconds and fraction, then an optional "Z" or numeric offset. A
    // value without a zone is read in `localOffsetSeconds` when given, else in
    // the machine's zone. Fractions beyond microseconds are truncated.
    static std::optional<Instant> parseIso8601(QStringView text,
                                               std::optional<int> localOffsetSeconds = std::nullopt);

    friend constexpr auto operator<=>(Instant, Instant) = default;
    friend constexpr bool operator==(Instant, Instant) = default;

private:
    constexpr explicit Instant(qint64 micros) : m_micros(micros) {}
    static constexpr qint64 floorDiv(qint64 a, qint64 b)
    {
        qint64 q = a / b;
        if ((a % b != 0) && ((a < 0) != (b < 0)))
            --q;
        return q;
    }

    qint64 m_micros = 0;
};

// The university's campus clock is a fixed UTC+8 with no daylight saving.
inline constexpr int kCampusUtcOffsetSeconds = 8 * 3600;
inline constexpr qint64 kCampusUtcOffsetMicros = qint64(kCampusUtcOffsetSeconds) * 1000000;

} // namespace velmira
