#pragma once

#include <QDate>
#include <QJsonObject>
#include <QString>
#include <QtGlobal>

#include <optional>

namespace velmira {

class JsonWriter;

enum class TaCourseRepeatType {
    weekly,
    singleWeek,
};

QString taCourseRepeatTypeName(TaCourseRepeatType type);

// One class the student teaches as a teaching assistant. Times are minutes
// after midnight on the campus clock. A value: a change makes a new entry.
struct TaCourseEntry {
    static constexpr int kMinutesPerDay = 1440;

    QString id;
    QString title;
    QString location;
    int weekday = 1; // Monday 1 ... Sunday 7
    int startMinutes = 480;
    int endMinutes = 530;
    TaCourseRepeatType repeatType = TaCourseRepeatType::weekly;
    // For a single-week entry the Monday of its week; only the date counts.
    std::optional<QDate> weekStart;
    qint64 revision = 0;

    // Reads an entry of the store or of an import file. Throws FormatError for
    // a weekday outside 1-7, an end not after the start or a week start that
    // is no date, and JsonTypeError when a number field holds another type.
    // Numbers are truncated towards zero and saturate at the integer range;
    // minutes have no further bound here (see dayStartMinutes).
    static TaCourseEntry fromJson(const QJsonObject &json);
    // The nine keys in their fixed order.
    void writeJson(JsonWriter &writer) const;
    QString toJsonText() const;

    // A deterministic id for an entry stored without one: a name-based UUID
    // (version 5 bits) over the compact JSON of its course fields.
    static QString stableIdFromJson(const QJsonObject &json);
    // A random version-4 UUID.
    static QString createId();

    TaCourseEntry copyWith(qint64 newRevision) const
    {
        TaCourseEntry copy = *this;
        copy.revision = newRevision;
        return copy;
    }
    // Same course, ignoring id and revision.
    bool hasSameCourseFields(const TaCourseEntry &other) const;
    // Whether the entry takes place in the week holding `date`.
    bool appliesToWeek(QDate date) const;
    // The Monday of the week holding `date`.
    static QDate normalizeWeekStart(QDate date);

    QString displayTitle() const;
    // "8:00-8:50".
    QString timeRangeLabel() const { return formatMinutes(startMinutes) + QLatin1Char('-') + formatMinutes(endMinutes); }
    // "9:05"; a negative value shows as 0:00, and nothing bounds the hour.
    static QString formatMinutes(int minutes);

    // Stored entries may carry minutes far outside one day (an imported file
    // can say anything); whatever lays entries out on a day clamps them to
    // 0..1440 with these instead of trusting the raw values.
    static int clampToDay(int minutes) { return qBound(0, minutes, kMinutesPerDay); }
    int dayStartMinutes() const { return clampToDay(startMinutes); }
    int dayEndMinutes() const { return clampToDay(endMinutes); }

    friend bool operator==(const TaCourseEntry &, const TaCourseEntry &) = default;
};

} // namespace velmira
