#pragma once

#include "core/instant.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <optional>
#include <vector>

namespace velmira {

// Compact JSON text whose member order is the order of the calls; QJsonObject
// sorts its keys, and several stored and wire formats fix their member order.
// Strings are escaped only for the quotation mark, the backslash, control
// characters ("\b", "\t", "\n", "\f", "\r", else "\u" with four lower-case hex
// digits) and unpaired surrogates; every other character is written literally.
// Misuse (a value where a key is due, unbalanced ends) is a programming error
// and throws std::logic_error.
class JsonWriter {
public:
    JsonWriter &beginObject();
    JsonWriter &endObject();
    JsonWriter &beginArray();
    JsonWriter &endArray();
    JsonWriter &key(QStringView name);

    JsonWriter &value(QStringView text);
    JsonWriter &value(const QString &text) { return value(QStringView(text)); }
    JsonWriter &value(const char *latin1) = delete; // use QStringLiteral or u"..."
    JsonWriter &value(bool flag);
    JsonWriter &value(int number) { return value(qint64(number)); }
    JsonWriter &value(qint64 number);
    // A number written in its shortest round-trip form; a whole value keeps a
    // fraction ("10.0"), as a number with a fraction must. NaN and infinities
    // cannot be written and throw std::invalid_argument.
    JsonWriter &valueDouble(double number);
    JsonWriter &null();
    // Instants travel as ISO-8601 UTC text with milliseconds and "Z".
    JsonWriter &value(Instant instant) { return value(instant.toIso8601Utc()); }
    JsonWriter &value(const QStringList &texts);
    // Inserts already-encoded JSON text as one value.
    JsonWriter &raw(QStringView encoded);

    // Shorthands for an object member.
    template <typename T>
    JsonWriter &member(QStringView name, const T &v)
    {
        key(name);
        return value(v);
    }
    JsonWriter &memberDouble(QStringView name, double v) { return key(name).valueDouble(v); }
    JsonWriter &memberNull(QStringView name) { return key(name).null(); }
    // Writes the member only when the value is present.
    template <typename T>
    JsonWriter &optionalMember(QStringView name, const std::optional<T> &v)
    {
        if (v)
            member(name, *v);
        return *this;
    }
    // Writes the value, or null when absent.
    template <typename T>
    JsonWriter &nullableMember(QStringView name, const std::optional<T> &v)
    {
        key(name);
        return v ? value(*v) : null();
    }

    // The finished text; throws std::logic_error while a container is open.
    QString toString() const;
    QByteArray toUtf8() const { return toString().toUtf8(); }

    static QString quote(QStringView text);
    static QString formatDouble(double number);

private:
    enum class Frame { Object, Array };
    void beforeValue();

    QString m_out;
    std::vector<Frame> m_stack;
    std::vector<bool> m_first;
    bool m_keyPending = false;
    bool m_rootWritten = false;
};

} // namespace velmira
