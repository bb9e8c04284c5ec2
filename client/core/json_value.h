#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringView>
#include <QtGlobal>

#include <memory>
#include <optional>
#include <utility>

namespace velmira {

class JsonWriter;

// A parsed JSON value that keeps what QJsonValue loses: whether a number was
// written as an integer ("3") or with a fraction or exponent ("3.0", "3e0"),
// and integers beyond 2^53 exactly. Readers that must refuse "3.0" where an
// integer is due parse with this type instead of QJsonDocument.
//
// Values are immutable and cheap to copy. Looking up a member that is not
// there (or looking up anything in a non-object) gives an undefined value, so
// chains of lookups never fail.
class JsonValue {
public:
    enum class Type { Undefined, Null, Bool, Number, String, Array, Object };
    using Member = std::pair<QString, JsonValue>;

    JsonValue() = default; // undefined
    explicit JsonValue(bool flag);
    explicit JsonValue(qint64 integer);
    explicit JsonValue(int integer) : JsonValue(qint64(integer)) {}
    explicit JsonValue(const QString &text);
    explicit JsonValue(const char *) = delete;
    static JsonValue null();
    // A number with a fraction; NaN and infinities are refused (std::invalid_argument).
    static JsonValue fromDouble(double number);
    static JsonValue array(QList<JsonValue> elements);
    // Later members with a key seen before replace the earlier value in place.
    static JsonValue object(QList<Member> members);

    // Strict RFC 8259 text: one value, nothing but white space around it, no
    // comments, trailing commas, control characters in strings or invalid
    // UTF-8. Nesting deeper than 256 levels is refused. On failure gives none
    // and, when asked, an English description with the offending position.
    static std::optional<JsonValue> parse(const QByteArray &utf8, QString *error = nullptr);
    static std::optional<JsonValue> parse(QStringView text, QString *error = nullptr);

    Type type() const { return m_type; }
    bool isUndefined() const { return m_type == Type::Undefined; }
    bool isNull() const { return m_type == Type::Null; }
    // Undefined or null: most readers treat an explicit null as a missing member.
    bool isAbsent() const { return m_type == Type::Undefined || m_type == Type::Null; }
    bool isBool() const { return m_type == Type::Bool; }
    bool isNumber() const { return m_type == Type::Number; }
    bool isString() const { return m_type == Type::String; }
    bool isArray() const { return m_type == Type::Array; }
    bool isObject() const { return m_type == Type::Object; }

    bool toBool() const { return m_type == Type::Bool && m_bool; }
    // The text of a string value; empty for anything else.
    QString toString() const { return m_type == Type::String ? m_text : QString(); }
    // A number written without fraction or exponent that fits in 64 bits.
    bool isInteger() const { return m_type == Type::Number && m_integer.has_value(); }
    std::optional<qint64> toInteger() const { return isInteger() ? m_integer : std::nullopt; }
    double toDouble() const { return m_type == Type::Number ? m_double : 0.0; }
    // The number as it was written ("3.0" stays "3.0").
    QString numberText() const { return m_type == Type::Number ? m_text : QString(); }

    // Elements of an array, members of an object; empty for other values.
    const QList<JsonValue> &elements() const;
    const QList<Member> &members() const;
    qsizetype size() const;
    const JsonValue &at(qsizetype index) const;
    const JsonValue &value(QStringView key) const;
    const JsonValue &operator[](QStringView key) const { return value(key); }
    bool contains(QStringView key) const;

    // Writes the value (an undefined value as null); numbers keep their text.
    void writeJson(JsonWriter &writer) const;
    // Compact JSON text.
    QString toJsonText() const;
    // A short text form for messages: a string as its plain text, "null" for
    // null or undefined, anything else as compact JSON.
    QString displayText() const;

    // QJsonValue keeps no integer/fraction distinction, so a whole double read
    // from it counts as an integer.
    QJsonValue toQJsonValue() const;
    static JsonValue fromQJsonValue(const QJsonValue &value);

    friend bool operator==(const JsonValue &a, const JsonValue &b);

private:
    struct Container;
    class Parser;
    static JsonValue fromParts(const QString &lexeme, double number, bool integral);

    Type m_type = Type::Undefined;
    bool m_bool = false;
    std::optional<qint64> m_integer;
    double m_double = 0.0;
    QString m_text; // string contents, or a number's written form
    std::shared_ptr<const Container> m_container;
};

} // namespace velmira
