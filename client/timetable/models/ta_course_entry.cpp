/*
 * Reads, writes and compares teaching-assistant course entries. TaCourseEntry::fromJson pulls its
 * values through small helpers that treat null as absent, then checks the weekday and the order of
 * the times and moves the week start to its Monday. An entry without a usable id gets one from
 * stableIdFromJson, which hashes the raw JSON object and not the finished entry. writeJson writes
 * the keys that fromJson reads, and appliesToWeek decides by comparing Mondays.
 */
#include "timetable/models/ta_course_entry.h"

#include "core/format_error.h"
#include "core/instant.h"
#include "core/json_writer.h"
#include "core/saturating_cast.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QVariant>

#include <algorithm>

namespace velmira {

// fromJson recognises "singleWeek" by this exact spelling and takes anything else as weekly, so
// renaming it would turn saved single-week entries into weekly ones.
QString taCourseRepeatTypeName(TaCourseRepeatType type)
{
    return type == TaCourseRepeatType::singleWeek ? QStringLiteral("singleWeek") : QStringLiteral("weekly");
}

namespace {

// Shared by fromJson and stableIdFromJson, so an entry that omits its weekday hashes like one that
// spells out 1. Changing a default therefore changes the ids derived for such entries. The times
// are 8:00 and 8:50.
constexpr int kDefaultWeekday = 1;
constexpr int kDefaultStart = 480;
constexpr int kDefaultEnd = 530;

// Missing and null count as absent.
std::optional<QJsonValue> present(const QJsonObject &json, QStringView key)
{
    const QJsonValue v = json.value(key);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    return v;
}

// Qt converts a JSON number held as an integer to a LongLong variant and other numbers to a
// double, which is the only visible difference between them.
bool isJsonInteger(const QJsonValue &v)
{
    return v.toVariant().typeId() == QMetaType::LongLong;
}

// A value written out as text: strings as they are, whole numbers without a
// fraction (the JSON reader does not keep "3.0" apart from "3"), others in
// their shortest form.
QString textOf(const QJsonValue &v)
{
    switch (v.type()) {
    case QJsonValue::String:
        return v.toString();
    case QJsonValue::Double:
        return isJsonInteger(v) ? QString::number(v.toInteger()) : JsonWriter::formatDouble(v.toDouble());
    case QJsonValue::Bool:
        return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
    default:
        return {};
    }
}

qint64 truncatedInt64(const QJsonValue &v)
{
    // Integers bypass double, which cannot hold every whole number above 2^53 exactly.
    return isJsonInteger(v) ? v.toInteger() : saturatingTruncate<qint64>(v.toDouble());
}

int truncatedInt(const QJsonValue &v)
{
    // Going through 64 bits first lets 3000000000 end at 2147483647 instead of wrapping; 8.9
    // becomes 8.
    return saturatingNarrow<int>(truncatedInt64(v));
}

// An absent value gives the fallback, a number is truncated, anything else is
// a type error.
int numberOr(const QJsonObject &json, QStringView key, int fallback)
{
    const std::optional<QJsonValue> v = present(json, key);
    if (!v)
        return fallback;
    if (!v->isDouble())
        throw JsonTypeError(QStringLiteral("TA课 ") + key.toString() + QStringLiteral(" must be a number"));
    return truncatedInt(*v);
}

// Expects 16 bytes; their 32 hex digits are cut into groups of 8, 4, 4, 4 and 12.
QString formatUuid(QByteArray bytes)
{
    const QString hex = QString::fromLatin1(bytes.toHex());
    return hex.mid(0, 8) + QLatin1Char('-') + hex.mid(8, 4) + QLatin1Char('-') + hex.mid(12, 4) + QLatin1Char('-')
        + hex.mid(16, 4) + QLatin1Char('-') + hex.mid(20, 12);
}

// The high half of byte 6 holds the version and the top two bits of byte 8 hold the variant,
// binary 10. With version 5, a byte 6 of 0xAB becomes 0x5B, and a byte 8 of 0xFF becomes 0xBF.
QByteArray withVersion(QByteArray bytes, int version)
{
    bytes[6] = char((quint8(bytes[6]) & 0x0F) | (version << 4));
    bytes[8] = char((quint8(bytes[8]) & 0x3F) | 0x80);
    return bytes;
}

// An ISO-8601 date or date-time; with a zone it is an instant whose own (UTC)
// date counts, without one its written date does.
QDate parseWeekStartDate(const QString &text)
{
    // Far-off years are refused before they reach the instant arithmetic.
    static const QRegularExpression year(QStringLiteral("^\\s*([+-]?)(\\d{4,6})"));
    const QRegularExpressionMatch m = year.match(text);
    if (m.hasMatch() && m.capturedView(2).toInt() > 275000)
        throw FormatError(QStringLiteral("Invalid date format: ") + text);
    // The zero offset reads text without a zone as UTC, so its written date survives. With a zone
    // the day can move: 2024-03-04T00:00+08:00 gives 2024-03-03.
    const std::optional<Instant> instant = Instant::parseIso8601(text, 0);
    if (!instant)
        throw FormatError(QStringLiteral("Invalid date format: ") + text);
    return instant->toDateTimeUtc().date();
}

} // namespace

TaCourseEntry TaCourseEntry::fromJson(const QJsonObject &json)
{
    TaCourseEntry entry;
    const std::optional<QJsonValue> repeat = present(json, u"repeatType");
    entry.repeatType = repeat && repeat->isString() && repeat->toString() == u"singleWeek"
        ? TaCourseRepeatType::singleWeek
        : TaCourseRepeatType::weekly;

    entry.weekday = numberOr(json, u"weekday", kDefaultWeekday);
    entry.startMinutes = numberOr(json, u"startMinutes", kDefaultStart);
    entry.endMinutes = numberOr(json, u"endMinutes", kDefaultEnd);
    if (entry.weekday < 1 || entry.weekday > 7)
        throw FormatError(QStringLiteral("TA课 weekday 超出范围"));
    // Equal times are refused too. The defaults take part in this check: a start of 540 with no
    // end given meets the default end 530 and throws.
    if (entry.endMinutes <= entry.startMinutes)
        throw FormatError(QStringLiteral("TA课结束时间必须晚于开始时间"));

    if (const std::optional<QJsonValue> revision = present(json, u"revision")) {
        if (!revision->isDouble())
            throw JsonTypeError(QStringLiteral("TA课 revision must be a number"));
        // A negative revision is raised to 0 instead of being refused.
        entry.revision = std::max<qint64>(0, truncatedInt64(*revision));
    }

    const std::optional<QJsonValue> id = present(json, u"id");
    // The id may be a number in the JSON, since textOf turns it into text. A blank one counts as
    // missing and is derived from the course fields.
    const QString trimmedId = id ? textOf(*id).trimmed() : QString();
    entry.id = trimmedId.isEmpty() ? stableIdFromJson(json) : trimmedId;

    const std::optional<QJsonValue> title = present(json, u"title");
    entry.title = title ? textOf(*title) : QString();
    const std::optional<QJsonValue> location = present(json, u"location");
    entry.location = location ? textOf(*location) : QString();

    if (const std::optional<QJsonValue> weekStart = present(json, u"weekStart")) {
        const QString text = textOf(*weekStart);
        // Empty text leaves the week unset. A single-week entry without a week is accepted here,
        // but appliesToWeek then answers false for every date.
        if (!text.isEmpty())
            entry.weekStart = normalizeWeekStart(parseWeekStartDate(text));
    }
    return entry;
}

void TaCourseEntry::writeJson(JsonWriter &writer) const
{
    writer.beginObject()
        .member(u"id", id)
        .member(u"title", title)
        .member(u"location", location)
        .member(u"weekday", weekday)
        .member(u"startMinutes", startMinutes)
        .member(u"endMinutes", endMinutes)
        .member(u"repeatType", taCourseRepeatTypeName(repeatType));
    // Midnight without a zone makes parseWeekStartDate return the same date when the entry is read
    // back.
    if (weekStart)
        writer.member(u"weekStart", weekStart->toString(u"yyyy-MM-dd") + QStringLiteral("T00:00:00.000"));
    else
        writer.memberNull(u"weekStart");
    writer.member(u"revision", revision).endObject();
}

QString TaCourseEntry::toJsonText() const
{
    JsonWriter writer;
    writeJson(writer);
    return writer.toString();
}

// The key order, the defaults and the text forms all feed the hash, so changing one gives stored
// entries without an id a new identity. Entries with the same raw fields share an id; id and
// revision play no part. The week start is hashed as written, so two days of one week give
// different ids.
QString TaCourseEntry::stableIdFromJson(const QJsonObject &json)
{
    auto text = [&json](QStringView key, const QString &fallback) {
        const std::optional<QJsonValue> v = present(json, key);
        return v ? textOf(*v) : fallback;
    };
    auto number = [&json](QStringView key, qint64 fallback) {
        const std::optional<QJsonValue> v = present(json, key);
        return v && v->isDouble() ? truncatedInt64(*v) : fallback;
    };
    JsonWriter writer;
    writer.beginObject()
        .member(u"title", text(u"title", QString()))
        .member(u"location", text(u"location", QString()))
        .member(u"weekday", number(u"weekday", kDefaultWeekday))
        .member(u"startMinutes", number(u"startMinutes", kDefaultStart))
        .member(u"endMinutes", number(u"endMinutes", kDefaultEnd))
        .member(u"repeatType", text(u"repeatType", QStringLiteral("weekly")))
        .member(u"weekStart", text(u"weekStart", QString()))
        .endObject();
    // SHA-256 yields 32 bytes, of which the first 16 are kept.
    const QByteArray digest = QCryptographicHash::hash(writer.toUtf8(), QCryptographicHash::Sha256);
    return formatUuid(withVersion(digest.left(16), 5));
}

QString TaCourseEntry::createId()
{
    QByteArray bytes(16, Qt::Uninitialized);
    // Four 32-bit words fill exactly the 16 bytes, which hold no defined value before this call.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), 4);
    return formatUuid(withVersion(bytes, 4));
}

bool TaCourseEntry::hasSameCourseFields(const TaCourseEntry &other) const
{
    return title == other.title && location == other.location && weekday == other.weekday
        && startMinutes == other.startMinutes && endMinutes == other.endMinutes && repeatType == other.repeatType
        && weekStart == other.weekStart;
}

// A weekly entry applies whatever its weekStart says.
bool TaCourseEntry::appliesToWeek(QDate date) const
{
    if (repeatType == TaCourseRepeatType::weekly)
        return true;
    if (!weekStart)
        return false;
    // Both sides are normalised because weekStart is a plain field that may hold another day of
    // the week.
    return normalizeWeekStart(date) == normalizeWeekStart(*weekStart);
}

// Qt counts Monday as 1 and Sunday as 7, so a Wednesday moves by 1 - 3 = -2 days and a Monday
// stays put. An invalid date stays invalid.
QDate TaCourseEntry::normalizeWeekStart(QDate date)
{
    return date.addDays(1 - date.dayOfWeek());
}

QString TaCourseEntry::displayTitle() const
{
    const QString trimmed = title.trimmed();
    return trimmed.isEmpty() ? QStringLiteral("TA课") : trimmed;
}

// 545 gives 9:05 and 1500 gives 25:00.
QString TaCourseEntry::formatMinutes(int minutes)
{
    const int m = std::max(0, minutes);
    return QString::number(m / 60) + QLatin1Char(':') + QStringLiteral("%1").arg(m % 60, 2, 10, QLatin1Char('0'));
}

} // namespace velmira
