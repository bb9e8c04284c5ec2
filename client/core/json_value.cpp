/*
 * Parses JSON text into a tree of values, looks things up in it, and writes it back as text or as
 * Qt's JSON types. Text goes through a recursive parser that builds the tree from the leaves up,
 * through the same array() and object() factories that other callers use. Numbers keep their
 * source text beside the parsed value, so writing a parsed document changes none of their digits.
 * Lookups that find nothing answer with shared constant values instead of failing, so they can be
 * chained.
 */
#include "core/json_value.h"

#include "core/json_writer.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QStringDecoder>

#include <cmath>
#include <stdexcept>

namespace velmira {

// The children of an array or an object: array() fills only `elements`, object() only `members`.
// Other types have no container, so the type must be checked before it is reached.
struct JsonValue::Container {
    QList<JsonValue> elements;
    QList<Member> members;
};

namespace {

// A static, because at() and value() return references and a miss needs something that outlives
// the call.
const JsonValue &undefinedValue()
{
    static const JsonValue undefined;
    return undefined;
}

const QList<JsonValue> &noElements()
{
    static const QList<JsonValue> empty;
    return empty;
}

const QList<JsonValue::Member> &noMembers()
{
    static const QList<JsonValue::Member> empty;
    return empty;
}

// Each nesting level costs stack frames in the parser, so depth is bounded. The outermost
// container is level 1: 256 levels parse, the 257th fails.
constexpr int kMaxDepth = 256;

} // namespace

// Recursive-descent parser over a view of the text, which must outlive it. All methods move the
// one cursor `m_pos`. Each parse method starts on the first character of its construct and, on
// success, leaves the cursor just after it. On failure it records the error through fail() and
// returns nullopt, which every caller passes straight up.
class JsonValue::Parser {
public:
    explicit Parser(QStringView text) : m_text(text) {}

    std::optional<JsonValue> run(QString *error)
    {
        skipSpace();
        std::optional<JsonValue> result = parseValue(0);
        if (result) {
            skipSpace();
            // The text must be one value and nothing more: "1 2" fails at offset 2.
            if (m_pos != m_text.size()) {
                fail(QStringLiteral("unexpected text after the value"));
                result.reset();
            }
        }
        // `error` is written only on failure. The offset counts UTF-16 units of the decoded text,
        // not bytes of the UTF-8 input.
        if (!result && error)
            *error = QStringLiteral("%1 at offset %2").arg(m_error).arg(m_errorPos);
        return result;
    }

private:
    // Keeps the first error, the one nearest the cause; later calls change nothing.
    void fail(const QString &message)
    {
        if (m_error.isEmpty()) {
            m_error = message;
            m_errorPos = m_pos;
        }
    }

    bool atEnd() const { return m_pos >= m_text.size(); }
    // Answers 0 at the end of the text. That matches no digit or punctuation, so callers can
    // compare without a bounds check of their own.
    char16_t peek() const { return atEnd() ? 0 : m_text.at(m_pos).unicode(); }

    void skipSpace()
    {
        while (!atEnd()) {
            const char16_t c = peek();
            if (c != u' ' && c != u'\t' && c != u'\n' && c != u'\r')
                return;
            ++m_pos;
        }
    }

    bool consumeWord(QStringView word)
    {
        // Looks only at the word itself. In "trueish" the literal is accepted and the rest fails
        // in whoever reads the next character.
        if (m_text.mid(m_pos).startsWith(word)) {
            m_pos += word.size();
            return true;
        }
        fail(QStringLiteral("invalid literal"));
        return false;
    }

    // Chooses the method by the first character. Whatever starts no other kind of value goes to
    // parseNumber(), which reports it as unexpected. `depth` is the number of containers already
    // open.
    std::optional<JsonValue> parseValue(int depth)
    {
        if (atEnd()) {
            fail(QStringLiteral("unexpected end of text"));
            return std::nullopt;
        }
        switch (peek()) {
        case u'{': return parseObject(depth + 1);
        case u'[': return parseArray(depth + 1);
        case u'"': {
            std::optional<QString> text = parseString();
            if (!text)
                return std::nullopt;
            return JsonValue(*text);
        }
        case u't':
            if (!consumeWord(u"true"))
                return std::nullopt;
            return JsonValue(true);
        case u'f':
            if (!consumeWord(u"false"))
                return std::nullopt;
            return JsonValue(false);
        case u'n':
            if (!consumeWord(u"null"))
                return std::nullopt;
            return JsonValue::null();
        default:
            return parseNumber();
        }
    }

    std::optional<JsonValue> parseObject(int depth)
    {
        if (depth > kMaxDepth) {
            fail(QStringLiteral("nesting too deep"));
            return std::nullopt;
        }
        ++m_pos; // {
        QList<JsonValue::Member> members;
        skipSpace();
        // The empty object is settled before the loop. Inside the loop a name must follow, so a
        // trailing comma as in {"a":1,} is refused.
        if (peek() == u'}') {
            ++m_pos;
            return JsonValue::object(std::move(members));
        }
        for (;;) {
            skipSpace();
            if (peek() != u'"') {
                fail(QStringLiteral("expected a member name"));
                return std::nullopt;
            }
            std::optional<QString> key = parseString();
            if (!key)
                return std::nullopt;
            skipSpace();
            if (peek() != u':') {
                fail(QStringLiteral("expected ':'"));
                return std::nullopt;
            }
            ++m_pos;
            skipSpace();
            // `depth` is passed on unchanged, since parseValue() adds the level if the member is
            // itself a container.
            std::optional<JsonValue> value = parseValue(depth);
            if (!value)
                return std::nullopt;
            // Repeated names are kept here and resolved by object().
            members.append({*key, *value});
            skipSpace();
            const char16_t c = peek();
            ++m_pos;
            if (c == u'}')
                return JsonValue::object(std::move(members));
            if (c != u',') {
                // Steps back so that the error points at the offending character, not past it.
                --m_pos;
                fail(QStringLiteral("expected ',' or '}'"));
                return std::nullopt;
            }
        }
    }

    std::optional<JsonValue> parseArray(int depth)
    {
        if (depth > kMaxDepth) {
            fail(QStringLiteral("nesting too deep"));
            return std::nullopt;
        }
        ++m_pos; // [
        QList<JsonValue> elements;
        skipSpace();
        // As with objects, only an array with nothing in it may close here. In [1,] the loop asks
        // for another value, meets the bracket and fails.
        if (peek() == u']') {
            ++m_pos;
            return JsonValue::array(std::move(elements));
        }
        for (;;) {
            skipSpace();
            std::optional<JsonValue> value = parseValue(depth);
            if (!value)
                return std::nullopt;
            elements.append(*value);
            skipSpace();
            const char16_t c = peek();
            ++m_pos;
            if (c == u']')
                return JsonValue::array(std::move(elements));
            if (c != u',') {
                --m_pos;
                fail(QStringLiteral("expected ',' or ']'"));
                return std::nullopt;
            }
        }
    }

    static int hexDigit(char16_t c)
    {
        if (c >= u'0' && c <= u'9')
            return c - u'0';
        if (c >= u'a' && c <= u'f')
            return c - u'a' + 10;
        if (c >= u'A' && c <= u'F')
            return c - u'A' + 10;
        return -1;
    }

    // Returns the text with its escapes resolved. The caller has already seen the opening quote.
    std::optional<QString> parseString()
    {
        ++m_pos; // opening quote
        QString out;
        for (;;) {
            if (atEnd()) {
                fail(QStringLiteral("unterminated string"));
                return std::nullopt;
            }
            const char16_t c = peek();
            if (c == u'"') {
                ++m_pos;
                return out;
            }
            // Control characters may appear only in escaped form, so a raw line break inside a
            // string is an error.
            if (c < 0x20) {
                fail(QStringLiteral("control character in string"));
                return std::nullopt;
            }
            if (c != u'\\') {
                out += QChar(c);
                ++m_pos;
                continue;
            }
            ++m_pos;
            // At the end of the text this reads 0, which falls to the default case, so a lone
            // final backslash is reported as an invalid escape.
            const char16_t e = peek();
            ++m_pos;
            switch (e) {
            case u'"': out += u'"'; break;
            case u'\\': out += u'\\'; break;
            case u'/': out += u'/'; break;
            case u'b': out += u'\b'; break;
            case u'f': out += u'\f'; break;
            case u'n': out += u'\n'; break;
            case u'r': out += u'\r'; break;
            case u't': out += u'\t'; break;
            case u'u': {
                // m_text.at() below does no clamping, so the four digits must be there first.
                if (m_pos + 4 > m_text.size()) {
                    fail(QStringLiteral("truncated \\u escape"));
                    return std::nullopt;
                }
                int unit = 0;
                for (int i = 0; i < 4; ++i) {
                    const int d = hexDigit(m_text.at(m_pos + i).unicode());
                    if (d < 0) {
                        fail(QStringLiteral("invalid \\u escape"));
                        return std::nullopt;
                    }
                    // Four digits build one 16-bit unit: 0041 goes 0, 0, 4, 65, the letter A.
                    unit = unit * 16 + d;
                }
                m_pos += 4;
                out += QChar(char16_t(unit));
                break;
            }
            default:
                --m_pos;
                fail(QStringLiteral("invalid escape"));
                return std::nullopt;
            }
        }
    }

    static bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

    std::optional<JsonValue> parseNumber()
    {
        const qsizetype start = m_pos;
        bool integral = true;
        if (peek() == u'-')
            ++m_pos;
        // A leading zero stands alone: in "01" the number ends after the 0, and the 1 fails as
        // unexpected text.
        if (peek() == u'0') {
            ++m_pos;
        } else if (isDigit(peek())) {
            while (isDigit(peek()))
                ++m_pos;
        } else {
            fail(QStringLiteral("unexpected character"));
            return std::nullopt;
        }
        if (peek() == u'.') {
            integral = false;
            ++m_pos;
            if (!isDigit(peek())) {
                fail(QStringLiteral("expected a digit after '.'"));
                return std::nullopt;
            }
            while (isDigit(peek()))
                ++m_pos;
        }
        if (peek() == u'e' || peek() == u'E') {
            integral = false;
            ++m_pos;
            if (peek() == u'+' || peek() == u'-')
                ++m_pos;
            if (!isDigit(peek())) {
                fail(QStringLiteral("expected a digit in the exponent"));
                return std::nullopt;
            }
            while (isDigit(peek()))
                ++m_pos;
        }
        const QStringView lexeme = m_text.mid(start, m_pos - start);
        bool ok = false;
        const double number = lexeme.toDouble(&ok);
        if (!ok || !std::isfinite(number)) {
            // The cursor is past the number by now, so it goes back for the error to name the
            // number's start, as for 1e999.
            m_pos = start;
            fail(QStringLiteral("number out of range"));
            return std::nullopt;
        }
        return JsonValue::fromParts(lexeme.toString(), number, integral);
    }

    QStringView m_text;
    qsizetype m_pos = 0;
    QString m_error;
    qsizetype m_errorPos = 0;
};

JsonValue::JsonValue(bool flag) : m_type(Type::Bool), m_bool(flag) {}

// Fills all three forms of a number. Above 2^53 the double may be rounded, while the integer and
// the text stay exact.
JsonValue::JsonValue(qint64 integer)
    : m_type(Type::Number), m_integer(integer), m_double(double(integer)), m_text(QString::number(integer))
{
}

JsonValue::JsonValue(const QString &text) : m_type(Type::String), m_text(text) {}

JsonValue JsonValue::null()
{
    JsonValue v;
    v.m_type = Type::Null;
    return v;
}

// Leaves m_integer unset even for a whole number, so fromDouble(2.0) does not equal
// JsonValue(qint64(2)).
JsonValue JsonValue::fromDouble(double number)
{
    JsonValue v;
    v.m_type = Type::Number;
    v.m_double = number;
    v.m_text = JsonWriter::formatDouble(number); // throws for NaN and infinities
    return v;
}

// Builds a number from its source text, which is kept as it stands: 1.50 is written back as 1.50.
JsonValue JsonValue::fromParts(const QString &lexeme, double number, bool integral)
{
    JsonValue v;
    v.m_type = Type::Number;
    v.m_double = number;
    v.m_text = lexeme;
    if (integral) {
        bool ok = false;
        const qint64 integer = lexeme.toLongLong(&ok);
        // Digits too large for a qint64, such as 9223372036854775808, leave m_integer unset. Such
        // a number compares by its double but still prints in full.
        if (ok)
            v.m_integer = integer;
    }
    return v;
}

JsonValue JsonValue::array(QList<JsonValue> elements)
{
    JsonValue v;
    v.m_type = Type::Array;
    auto container = std::make_shared<Container>();
    container->elements = std::move(elements);
    v.m_container = std::move(container);
    return v;
}

// Makes names unique: a repeated name keeps its first place and takes the last value, so a:1, b:2,
// a:3 becomes a:3, b:2. value() and operator== rely on this uniqueness.
JsonValue JsonValue::object(QList<Member> members)
{
    JsonValue v;
    v.m_type = Type::Object;
    auto container = std::make_shared<Container>();
    container->members.reserve(members.size());
    // Maps each name to its position in the new list, which spares a scan of the list for every
    // member.
    QHash<QString, qsizetype> index;
    for (Member &member : members) {
        const auto found = index.constFind(member.first);
        if (found != index.constEnd()) {
            container->members[*found].second = std::move(member.second);
        } else {
            // Must come before the append: the size is the new member's position only until then,
            // and the append moves the name away.
            index.insert(member.first, container->members.size());
            container->members.append(std::move(member));
        }
    }
    v.m_container = std::move(container);
    return v;
}

std::optional<JsonValue> JsonValue::parse(const QByteArray &utf8, QString *error)
{
    // Stateless: a sequence cut off at the end is an error too, not a
    // remainder kept for more input.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(utf8);
    // Asked after the conversion to QString, because that is what runs the decoder and sets its
    // error state.
    if (decoder.hasError()) {
        if (error)
            *error = QStringLiteral("invalid UTF-8");
        return std::nullopt;
    }
    return parse(QStringView(text), error);
}

std::optional<JsonValue> JsonValue::parse(QStringView text, QString *error)
{
    // The parser only views `text`, but the values it returns hold their own strings, so the
    // result may outlive the input.
    return Parser(text).run(error);
}

const QList<JsonValue> &JsonValue::elements() const
{
    return m_type == Type::Array ? m_container->elements : noElements();
}

const QList<JsonValue::Member> &JsonValue::members() const
{
    return m_type == Type::Object ? m_container->members : noMembers();
}

qsizetype JsonValue::size() const
{
    if (m_type == Type::Array)
        return m_container->elements.size();
    if (m_type == Type::Object)
        return m_container->members.size();
    return 0;
}

const JsonValue &JsonValue::at(qsizetype index) const
{
    if (m_type != Type::Array || index < 0 || index >= m_container->elements.size())
        return undefinedValue();
    return m_container->elements.at(index);
}

// Scans the members in order, so each lookup costs time in proportion to the object's size. Other
// types answer Undefined, which lets a chain such as value(u"a").value(u"b") run through missing
// levels.
const JsonValue &JsonValue::value(QStringView key) const
{
    if (m_type == Type::Object) {
        for (const Member &member : m_container->members) {
            if (member.first == key)
                return member.second;
        }
    }
    return undefinedValue();
}

bool JsonValue::contains(QStringView key) const
{
    // A member that is present with an Undefined value counts as absent; one holding null is
    // contained.
    return !value(key).isUndefined();
}

// Writes the value and, by recursion, everything below it; the writer carries the state between
// the calls. Undefined becomes null, since JSON has no word for it and an array must keep its
// positions.
void JsonValue::writeJson(JsonWriter &writer) const
{
    switch (m_type) {
    case Type::Undefined:
    case Type::Null: writer.null(); return;
    case Type::Bool: writer.value(m_bool); return;
    // Written raw, so the digits are those of the source and not a reformatted double.
    case Type::Number: writer.raw(m_text); return;
    case Type::String: writer.value(m_text); return;
    case Type::Array:
        writer.beginArray();
        for (const JsonValue &element : m_container->elements)
            element.writeJson(writer);
        writer.endArray();
        return;
    case Type::Object:
        writer.beginObject();
        for (const Member &member : m_container->members) {
            writer.key(member.first);
            member.second.writeJson(writer);
        }
        writer.endObject();
        return;
    }
}

QString JsonValue::toJsonText() const
{
    JsonWriter writer;
    writeJson(writer);
    return writer.toString();
}

QString JsonValue::displayText() const
{
    switch (m_type) {
    case Type::Undefined:
    case Type::Null: return QStringLiteral("null");
    // A string at the top is shown bare, without quotes or escapes. Inside an array or object it
    // is still quoted, because that path goes through toJsonText().
    case Type::String: return m_text;
    default: return toJsonText();
    }
}

QJsonValue JsonValue::toQJsonValue() const
{
    switch (m_type) {
    case Type::Undefined: return QJsonValue(QJsonValue::Undefined);
    case Type::Null: return QJsonValue(QJsonValue::Null);
    case Type::Bool: return QJsonValue(m_bool);
    // The integer is preferred because a double cannot hold every whole number above 2^53.
    case Type::Number: return m_integer ? QJsonValue(*m_integer) : QJsonValue(m_double);
    case Type::String: return QJsonValue(m_text);
    case Type::Array: {
        QJsonArray array;
        for (const JsonValue &element : m_container->elements)
            array.append(element.toQJsonValue());
        return array;
    }
    case Type::Object: {
        QJsonObject object;
        // QJsonObject orders its names itself, so the member order is lost here. Inserting an
        // Undefined value leaves the name out.
        for (const Member &member : m_container->members)
            object.insert(member.first, member.second.toQJsonValue());
        return object;
    }
    }
    return QJsonValue();
}

JsonValue JsonValue::fromQJsonValue(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Null: return null();
    case QJsonValue::Bool: return JsonValue(value.toBool());
    case QJsonValue::Double: {
        const double number = value.toDouble();
        if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) < 9.2e18)
            return JsonValue(value.toInteger(qint64(number)));
        return fromDouble(number);
    }
    case QJsonValue::String: return JsonValue(value.toString());
    case QJsonValue::Array: {
        QList<JsonValue> elements;
        const QJsonArray array = value.toArray();
        elements.reserve(array.size());
        for (const QJsonValue &element : array)
            elements.append(fromQJsonValue(element));
        return JsonValue::array(std::move(elements));
    }
    case QJsonValue::Object: {
        QList<Member> members;
        const QJsonObject object = value.toObject();
        members.reserve(object.size());
        // Members arrive in QJsonObject's own order, not in that of any source text.
        for (auto it = object.begin(); it != object.end(); ++it)
            members.append({it.key(), fromQJsonValue(it.value())});
        return JsonValue::object(std::move(members));
    }
    case QJsonValue::Undefined: break;
    }
    return JsonValue();
}

// Deep comparison: arrays must match in order, objects may list their members in any order.
bool operator==(const JsonValue &a, const JsonValue &b)
{
    if (a.m_type != b.m_type)
        return false;
    switch (a.m_type) {
    case JsonValue::Type::Undefined:
    case JsonValue::Type::Null: return true;
    case JsonValue::Type::Bool: return a.m_bool == b.m_bool;
    case JsonValue::Type::Number:
        // An integer and a non-integer never match, so a parsed 1 differs from 1.0, while 1.0
        // equals 1.00 because their source text is not compared.
        if (a.m_integer.has_value() != b.m_integer.has_value())
            return false;
        return a.m_integer ? *a.m_integer == *b.m_integer : a.m_double == b.m_double;
    case JsonValue::Type::String: return a.m_text == b.m_text;
    case JsonValue::Type::Array: return a.m_container->elements == b.m_container->elements;
    case JsonValue::Type::Object: {
        const auto &am = a.m_container->members;
        const auto &bm = b.m_container->members;
        if (am.size() != bm.size())
            return false;
        // One direction is enough: names are unique and the counts are equal, so if each member of
        // `a` has its match in `b`, nothing is left over.
        for (const JsonValue::Member &member : am) {
            // contains() is asked too because value() answers Undefined for a missing name, which
            // would equal a member that holds Undefined.
            if (!(b.value(member.first) == member.second) || !b.contains(member.first))
                return false;
        }
        return true;
    }
    }
    return false;
}

} // namespace velmira
