#include "core/preference_store.h"

#include "core/json_writer.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <cmath>
#include <stdexcept>

namespace velmira {

namespace {

constexpr int kFormatVersion = 1;

// Integers are written as decimal text: a JSON number would lose precision
// beyond 2^53 in readers that hold numbers as doubles.
const QString kTypeBool = QStringLiteral("bool");
const QString kTypeInt = QStringLiteral("int");
const QString kTypeDouble = QStringLiteral("double");
const QString kTypeString = QStringLiteral("string");
const QString kTypeStringList = QStringLiteral("stringList");

std::optional<PreferenceStore::Value> decodeEntry(const QJsonValue &entry)
{
    if (!entry.isObject())
        return std::nullopt;
    const QJsonObject object = entry.toObject();
    const QString type = object.value(QStringLiteral("type")).toString();
    const QJsonValue value = object.value(QStringLiteral("value"));
    if (type == kTypeBool && value.isBool())
        return PreferenceStore::Value(value.toBool());
    if (type == kTypeInt && value.isString()) {
        bool ok = false;
        const qint64 number = value.toString().toLongLong(&ok);
        if (ok)
            return PreferenceStore::Value(number);
        return std::nullopt;
    }
    if (type == kTypeDouble && value.isDouble())
        return PreferenceStore::Value(value.toDouble());
    if (type == kTypeString && value.isString())
        return PreferenceStore::Value(value.toString());
    if (type == kTypeStringList && value.isArray()) {
        QStringList list;
        for (const QJsonValue &item : value.toArray()) {
            if (!item.isString())
                return std::nullopt;
            list.append(item.toString());
        }
        return PreferenceStore::Value(list);
    }
    return std::nullopt;
}

} // namespace

bool PreferenceStore::setDouble(const QString &key, double value)
{
    if (!std::isfinite(value))
        throw std::invalid_argument("PreferenceStore: NaN or infinity cannot be stored");
    return put(key, Value(value));
}

bool PreferenceStore::put(const QString &key, Value value)
{
    QMap<QString, Value> next = m_values;
    next.insert(key, std::move(value));
    if (!persist(next))
        return false;
    m_values.swap(next);
    return true;
}

bool PreferenceStore::remove(const QString &key)
{
    if (!m_values.contains(key))
        return true;
    QMap<QString, Value> next = m_values;
    next.remove(key);
    if (!persist(next))
        return false;
    m_values.swap(next);
    return true;
}

JsonFilePreferenceStore::JsonFilePreferenceStore(QString filePath)
    : JsonFilePreferenceStore(filePath, load(filePath))
{
}

JsonFilePreferenceStore::JsonFilePreferenceStore(QString filePath, Loaded loaded)
    : PreferenceStore(std::move(loaded.values)), m_filePath(std::move(filePath)),
      m_loadProblem(std::move(loaded.problem)), m_loadState(loaded.state)
{
    if (!m_loadProblem.isEmpty())
        qWarning("Preferences %s were not read: %s", qUtf8Printable(m_filePath), qUtf8Printable(m_loadProblem));
}

JsonFilePreferenceStore::Loaded JsonFilePreferenceStore::load(const QString &filePath)
{
    QFile file(filePath);
    const QFileInfo info(filePath);
    if (!info.exists() && !info.isSymLink())
        return {};
    if (!file.open(QIODevice::ReadOnly))
        return {{}, LoadState::ReadFailed, file.errorString()};
    const QByteArray text = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return {{}, LoadState::ReadFailed, file.errorString()};
    std::optional<QMap<QString, Value>> values = decode(text);
    if (!values)
        return {{}, LoadState::Malformed, QStringLiteral("not a preferences document")};
    return {std::move(*values), LoadState::Read, QString()};
}

bool JsonFilePreferenceStore::moveMalformedAside()
{
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    const QString base = m_filePath + QStringLiteral(".unreadable-") + stamp;
    for (int n = 1; n <= 1000; ++n) {
        const QString candidate = n == 1 ? base : base + u'-' + QString::number(n);
        const QFileInfo taken(candidate);
        if (taken.exists() || taken.isSymLink())
            continue;
        // QFile::rename never replaces an existing file.
        if (!QFile::rename(m_filePath, candidate))
            return false;
        m_setAsidePath = candidate;
        qWarning("Unreadable preferences were moved to %s", qUtf8Printable(candidate));
        return true;
    }
    return false;
}
QByteArray JsonFilePreferenceStore::encode(const QMap<QString, Value> &values)
{
    JsonWriter out;
    out.beginObject();
    out.member(u"version", kFormatVersion);
    out.key(u"values").beginObject();
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        out.key(it.key()).beginObject();
        std::visit(
            [&out](const auto &value) {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, bool>)
                    out.member(u"type", kTypeBool).member(u"value", value);
                else if constexpr (std::is_same_v<T, qint64>)
                    out.member(u"type", kTypeInt).member(u"value", QString::number(value));
                else if constexpr (std::is_same_v<T, double>)
                    out.member(u"type", kTypeDouble).memberDouble(u"value", value);
                else if constexpr (std::is_same_v<T, QString>)
                    out.member(u"type", kTypeString).member(u"value", value);
                else
                    out.member(u"type", kTypeStringList).member(u"value", value);
            },
            *it);
        out.endObject();
    }
    out.endObject();
    out.endObject();
    return out.toUtf8();
}

std::optional<QMap<QString, PreferenceStore::Value>> JsonFilePreferenceStore::decode(const QByteArray &text)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject root = document.object();
    if (root.value(QStringLiteral("version")).toInt() != kFormatVersion
        || !root.value(QStringLiteral("values")).isObject())
        return std::nullopt;
    const QJsonObject entries = root.value(QStringLiteral("values")).toObject();
    QMap<QString, Value> values;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (std::optional<Value> value = decodeEntry(it.value()))
            values.insert(it.key(), std::move(*value));
    }
    return values;
}

bool JsonFilePreferenceStore::persist(const QMap<QString, Value> &values)
{
    if (m_loadState == LoadState::ReadFailed)
        return false;
    if (m_loadState == LoadState::Malformed) {
        if (!moveMalformedAside())
            return false;
        m_loadState = LoadState::Missing;
    }
    const QFileInfo info(m_filePath);
    if (!QDir().mkpath(info.absolutePath()))
        return false;
    QSaveFile file(m_filePath);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray text = encode(values);
    if (file.write(text) != text.size()) {
        file.cancelWriting();
        return false;
    }
    if (!file.commit())
        return false;
    m_loadProblem.clear();
    return true;
}

} // namespace velmira
