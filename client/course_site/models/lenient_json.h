#pragma once

#include "core/instant.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringView>

#include <initializer_list>
#include <optional>
#include <vector>

namespace velmira::lenient {

// The course site sends numbers as numbers or as strings, flags as booleans,
// numbers or strings, and leaves members out or null at will. These readers
// never fail: every odd shape falls back to a neutral value.

// The member `key`, undefined when absent. Faster than QJsonObject::value
// with a UTF-16 key, which the object converts before it searches; readers of
// long lists (timelines) look members up through this.
QJsonValue member(const QJsonObject &object, QStringView key);

// The first key whose member is a string with non-blank content, trimmed;
// members of other types are skipped.
QString text(const QJsonObject &object, std::initializer_list<QStringView> keys,
             const QString &fallback = QString());

// An integer as is, another number truncated towards zero (saturating), a
// string holding a decimal integer its value; anything else 0.
qint64 integer(const QJsonValue &value);

// Absent or null give none; anything else reads as `integer`.
std::optional<qint64> optionalInteger(const QJsonValue &value);

// A boolean as is, a number when not 0, a string when it is "1" or "true"
// after trimming and lower-casing; anything else false.
bool flag(const QJsonValue &value);

// Epoch seconds as an instant; values below 1 (and values beyond any date the
// site could mean) give none.
std::optional<Instant> instantFromEpochSeconds(qint64 seconds);
inline std::optional<Instant> instant(const QJsonValue &value)
{
    return instantFromEpochSeconds(integer(value));
}

// True when the member exists and is not null.
inline bool isPresent(const QJsonObject &object, QStringView key)
{
    const QJsonValue v = member(object, key);
    return !v.isUndefined() && !v.isNull();
}

// One record per element that is a JSON object, in order; anything that is
// not a list gives no records.
template <typename T>
std::vector<T> objectList(const QJsonValue &value)
{
    std::vector<T> out;
    if (!value.isArray())
        return out;
    const QJsonArray array = value.toArray();
    out.reserve(std::size_t(array.size()));
    for (const QJsonValue &element : array) {
        if (element.isObject())
            out.push_back(T::fromJson(element.toObject()));
    }
    return out;
}

} // namespace velmira::lenient
