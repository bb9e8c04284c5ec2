#include "course_site/models/lenient_json.h"

#include <cmath>
#include <limits>

namespace velmira::lenient {

namespace {

// 8.64e15 ms on either side of the epoch is the widest date range that
// browsers and the site's own tooling represent; beyond it a value is noise.
constexpr qint64 kLatestEpochSeconds = 8640000000000LL;

std::optional<qint64> parseDecimal(QStringView raw)
{
    const QStringView s = raw.trimmed();
    if (s.isEmpty())
        return std::nullopt;
    qsizetype i = 0;
    bool negative = false;
    if (s[0] == u'+' || s[0] == u'-') {
        negative = s[0] == u'-';
        ++i;
    }
    if (i == s.size())
        return std::nullopt;
    // Accumulate towards the negative side so that the minimum value fits.
    qint64 acc = 0;
    constexpr qint64 lowest = std::numeric_limits<qint64>::min();
    for (; i < s.size(); ++i) {
        const char16_t c = s[i].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c - u'0';
        if (acc < (lowest + digit) / 10)
            return std::nullopt;
        acc = acc * 10 - digit;
    }
    if (!negative) {
        if (acc == lowest)
            return std::nullopt;
        return -acc;
    }
    return acc;
}

} // namespace

QJsonValue member(const QJsonObject &object, QStringView key)
{
    // Keys are short ASCII words: as Latin-1 they compare with the stored
    // keys directly.
    char latin1[32];
    if (key.size() > qsizetype(sizeof latin1))
        return object.value(key);
    for (qsizetype i = 0; i < key.size(); ++i) {
        const char16_t c = key[i].unicode();
        if (c >= 0x80)
            return object.value(key);
        latin1[i] = char(c);
    }
    return object.value(QLatin1StringView(latin1, key.size()));
}

QString text(const QJsonObject &object, std::initializer_list<QStringView> keys, const QString &fallback)
{
    for (QStringView key : keys) {
        const QJsonValue v = member(object, key);
        if (!v.isString())
            continue;
        QString trimmed = v.toString().trimmed();
        if (!trimmed.isEmpty())
            return trimmed;
    }
    return fallback;
}

qint64 integer(const QJsonValue &value)
{
    if (value.isDouble()) {
        constexpr qint64 sentinel = std::numeric_limits<qint64>::min();
        const qint64 whole = value.toInteger(sentinel);
        if (whole != sentinel)
            return whole;
        const double d = std::trunc(value.toDouble());
        if (std::isnan(d))
            return 0;
        if (d >= 9223372036854775807.0)
            return std::numeric_limits<qint64>::max();
        if (d <= -9223372036854775808.0)
            return std::numeric_limits<qint64>::min();
        return qint64(d);
    }
    if (value.isString())
        return parseDecimal(value.toString()).value_or(0);
    return 0;
}

std::optional<qint64> optionalInteger(const QJsonValue &value)
{
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    return integer(value);
}

bool flag(const QJsonValue &value)
{
    if (value.isBool())
        return value.toBool();
    if (value.isDouble())
        return value.toDouble() != 0.0;
    if (value.isString()) {
        const QString s = value.toString().trimmed().toLower();
        return s == u"1" || s == u"true";
    }
    return false;
}

std::optional<Instant> instantFromEpochSeconds(qint64 seconds)
{
    if (seconds < 1 || seconds > kLatestEpochSeconds)
        return std::nullopt;
    return Instant::fromSeconds(seconds);
}

} // namespace velmira::lenient
