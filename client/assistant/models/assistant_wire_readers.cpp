/*
 * Turns members of a parsed gateway reply into checked C++ values and throws FormatError at the
 * first one that does not fit. `object` and `objectList` vet a container; the other readers take
 * one member each. The optional ones test for absence first and for the type only afterwards, so a
 * member that is present but malformed fails instead of reading as missing. All failures go
 * through `fail` with one of the fixed texts below.
 */
#include "assistant/models/assistant_wire_readers.h"

#include "core/format_error.h"

namespace velmira::assistant_wire {

namespace {

[[noreturn]] void fail(const char16_t *message)
{
    throw FormatError(QString::fromUtf16(message));
}

const char16_t kBadObject[] = u"Pirra服务响应格式无效。";
const char16_t kBadList[] = u"Pirra服务响应列表格式无效。";
const char16_t kMissingText[] = u"Pirra服务响应缺少必要文本字段。";
const char16_t kBadText[] = u"Pirra服务响应文本字段格式无效。";
const char16_t kBadNumber[] = u"Pirra服务响应数字字段格式无效。";
const char16_t kBadBool[] = u"Pirra服务响应布尔字段格式无效。";
const char16_t kBadTime[] = u"Pirra服务响应时间字段格式无效。";
const char16_t kMissingZone[] = u"Pirra服务响应时间字段缺少时区。";

// The shared body of the two optional number readers, which differ only in `minimum`: a value of 0
// throws when it is 1 and is returned when it is 0.
std::optional<qint64> optionalInt(const JsonValue &object, QStringView key, qint64 minimum)
{
    const JsonValue &v = object.value(key);
    if (v.isAbsent())
        return std::nullopt;
    const std::optional<qint64> n = v.toInteger();
    if (!n || *n < minimum)
        fail(kBadNumber);
    return n;
}

bool isAsciiDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// Looks only at the last six characters: `+08:00` passes, `+0800` does not, and a plain date
// ending in `-05-01` fails where the colon must stand. Digits are checked for form, not range, so
// the text still has to be parsed.
bool hasZoneSuffix(QStringView text)
{
    if (text.endsWith(QLatin1Char('Z')))
        return true;
    if (text.size() < 6)
        return false;
    const QStringView tail = text.right(6);
    return (tail[0] == QLatin1Char('+') || tail[0] == QLatin1Char('-')) && isAsciiDigit(tail[1])
        && isAsciiDigit(tail[2]) && tail[3] == QLatin1Char(':') && isAsciiDigit(tail[4])
        && isAsciiDigit(tail[5]);
}

} // namespace

const JsonValue &object(const JsonValue &value)
{
    if (!value.isObject())
        fail(kBadObject);
    return value;
}

const QList<JsonValue> &objectList(const JsonValue &value)
{
    if (!value.isArray())
        fail(kBadList);
    for (const JsonValue &element : value.elements()) {
        if (!element.isObject())
            fail(kBadObject);
    }
    return value.elements();
}

QString requiredString(const JsonValue &object, QStringView key)
{
    const JsonValue &v = object.value(key);
    if (!v.isString() || v.toString().trimmed().isEmpty())
        fail(kMissingText);
    return v.toString();
}

QString optionalString(const JsonValue &object, QStringView key)
{
    const JsonValue &v = object.value(key);
    if (v.isAbsent())
        return QString();
    if (!v.isString())
        fail(kBadText);
    return v.toString();
}

qint64 requiredInt(const JsonValue &object, QStringView key)
{
    const std::optional<qint64> n = object.value(key).toInteger();
    if (!n || *n < 0)
        fail(kBadNumber);
    return *n;
}

std::optional<qint64> optionalPositiveInt(const JsonValue &object, QStringView key)
{
    return optionalInt(object, key, 1);
}

std::optional<qint64> optionalNonNegativeInt(const JsonValue &object, QStringView key)
{
    return optionalInt(object, key, 0);
}

bool requiredBool(const JsonValue &object, QStringView key)
{
    const JsonValue &v = object.value(key);
    if (!v.isBool())
        fail(kBadBool);
    return v.toBool();
}

Instant requiredDateTime(const JsonValue &object, QStringView key)
{
    const JsonValue &v = object.value(key);
    if (!v.isString())
        fail(kBadTime);
    const std::optional<Instant> instant = Instant::parseIso8601(v.toString());
    if (!instant)
        fail(kBadTime);
    return *instant;
}

std::optional<Instant> optionalDateTime(const JsonValue &object, QStringView key)
{
    const JsonValue &v = object.value(key);
    if (v.isAbsent() || (v.isString() && v.toString().isEmpty()))
        return std::nullopt;
    return requiredDateTime(object, key);
}

std::optional<Instant> optionalTimezoneAwareDateTime(const JsonValue &object)
{
    const JsonValue &v = object.value(u"notification_at");
    if (v.isAbsent() || (v.isString() && v.toString().isEmpty()))
        return std::nullopt;
    // The zone is tested before parsing because the parser takes a time without one as local time
    // and would report no fault. A member that is not text gets this sentence too.
    if (!v.isString() || !hasZoneSuffix(v.toString()))
        fail(kMissingZone);
    const std::optional<Instant> instant = Instant::parseIso8601(v.toString());
    if (!instant)
        fail(kBadTime);
    return instant;
}

} // namespace velmira::assistant_wire
