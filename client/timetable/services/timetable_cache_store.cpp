/*
 * Keeps one timetable per user as JSON text in the preference store, which is held by reference
 * and must outlive this object. Saving and loading derive the same key from the user name, so a
 * load finds what the last save wrote. Text that cannot be read back is dropped during the load.
 */
#include "timetable/services/timetable_cache_store.h"

#include "core/format_error.h"
#include "core/owner_key.h"
#include "core/preference_store.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <stdexcept>

namespace velmira {

namespace {

// Any single JSON value, also a bare number or string at the top level (which
// QJsonDocument alone refuses): wrapped in an array that must then hold
// exactly one element.
QJsonValue decodeJsonValue(const QString &text)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson((QLatin1Char('[') + text + QLatin1Char(']')).toUtf8(), &error);
    // The size check catches text that is valid only because of the added brackets: "1,2" becomes
    // [1,2], two elements, and is refused.
    if (error.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1)
        throw FormatError(QStringLiteral("Invalid timetable cache JSON: ") + error.errorString());
    return doc.array().at(0);
}

} // namespace

QString SharedPreferencesTimetableCacheStore::keyFor(QStringView userName)
{
    return QStringLiteral("timetable.cache.v1.") + ownerKeyHash(userName);
}

QCoro::Task<std::optional<TimetableData>> SharedPreferencesTimetableCacheStore::load(QString userName)
{
    const QString key = keyFor(userName);
    const std::optional<QString> text = m_preferences.getString(key);
    // Empty text would otherwise become "[]", fail the size check and be removed.
    if (!text || text->isEmpty())
        co_return std::nullopt;
    try {
        const QJsonValue value = decodeJsonValue(*text);
        if (!value.isObject())
            co_return std::nullopt;
        co_return TimetableData::fromJson(value.toObject());
    } catch (const FormatError &) {
        m_preferences.remove(key);
    }
    co_return std::nullopt;
}

QCoro::Task<> SharedPreferencesTimetableCacheStore::save(QString userName, TimetableData data)
{
    if (!m_preferences.setString(keyFor(userName), data.toJsonText()))
        throw std::runtime_error("the timetable cache could not be stored");
    // The only coroutine keyword here; without it the body would not compile into a task that
    // carries the exception to the awaiting caller.
    co_return;
}

} // namespace velmira
