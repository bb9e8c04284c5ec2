/*
 * Reads JSON text into JsonValue trees, gives typed access to them and writes them back in one
 * canonical form. Reader is a recursive-descent parser with a single position that moves forward
 * through the text; errors leave it as JsonError, with no partial value. The writer walks the tree
 * and emits no white space, taking members in map order. isCanonicalJson joins both halves by
 * parsing, writing and comparing.
 */
#include "runtime/json_value.h"
#include "runtime/utf16.h"

#include <charconv>

namespace vornel::runtime::internal {

JsonValue JsonValue::fromBoolean(bool value)
{
    JsonValue v;
    v.m_value = value;
    return v;
}

JsonValue JsonValue::fromInteger(std::int64_t value)
{
    JsonValue v;
    v.m_value = value;
    return v;
}

JsonValue JsonValue::fromString(std::string value)
{
    JsonValue v;
    v.m_value = std::move(value);
    return v;
}

JsonValue JsonValue::fromArray(Array value)
{
    JsonValue v;
    v.m_value = std::move(value);
    return v;
}

JsonValue JsonValue::fromObject(Object value)
{
    JsonValue v;
    v.m_value = std::move(value);
    return v;
}

bool JsonValue::asBoolean() const
{
    if (const auto *b = std::get_if<bool>(&m_value))
        return *b;
    throw JsonError("Expected JSON boolean.");
}

// The accessors never convert: the stored alternative must match, so a boolean or a numeric string
// throws here. Those returning references point into this value and last only as long as it does.
std::int64_t JsonValue::asInteger() const
{
    if (const auto *i = std::get_if<std::int64_t>(&m_value))
        return *i;
    throw JsonError("Expected JSON integer.");
}

const std::string &JsonValue::asString() const
{
    if (const auto *s = std::get_if<std::string>(&m_value))
        return *s;
    throw JsonError("Expected JSON string.");
}

const JsonValue::Array &JsonValue::asArray() const
{
    if (const auto *a = std::get_if<Array>(&m_value))
        return *a;
    throw JsonError("Expected JSON array.");
}

const JsonValue::Object &JsonValue::asObject() const
{
    if (const auto *o = std::get_if<Object>(&m_value))
        return *o;
    throw JsonError("Expected JSON object.");
}

const JsonValue &JsonValue::at(std::string_view key) const
{
    const Object &members = asObject();
    const auto it = members.find(key);
    if (it == members.end())
        throw JsonError("Missing JSON key: " + std::string(key));
    return it->second;
}

const JsonValue *JsonValue::find(std::string_view key) const
{
    // Only a missing key gives nullptr; calling this on a value that is not an object still
    // throws, through asObject.
    const Object &members = asObject();
    const auto it = members.find(key);
    return it == members.end() ? nullptr : &it->second;
}

bool operator==(const JsonValue &a, const JsonValue &b)
{
    // The variant compares the held kind first, so integer 1 and boolean true differ. Arrays and
    // objects compare element by element, to any depth.
    return a.m_value == b.m_value;
}

namespace {

bool isHexDigit(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a character that isHexDigit has accepted; anything else would fall through to the
// upper-case branch and give a meaningless number.
unsigned hexValue(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return c - 'A' + 10;
}

class Reader {
public:
    explicit Reader(std::string_view text) : m_text(text) {}

    JsonValue document()
    {
        skipWhiteSpace();
        JsonValue value = readValue(0);
        skipWhiteSpace();
        // A number or literal stops at the first character it cannot use, so leftovers surface
        // here: "01" reads as 0 and then fails on the "1".
        if (m_pos != m_text.size())
            throw JsonError("Unexpected trailing JSON data.");
        return value;
    }

private:
    bool atEnd() const { return m_pos >= m_text.size(); }
    // Must not be called at the end of the text; callers test atEnd first. The cast keeps bytes
    // from 0x80 up positive for the range comparisons.
    unsigned char peek() const { return static_cast<unsigned char>(m_text[m_pos]); }

    void skipWhiteSpace()
    {
        while (!atEnd()) {
            const unsigned char c = peek();
            if (c != 0x20 && (c < 0x09 || c > 0x0D))
                return;
            ++m_pos;
        }
    }

    JsonValue readValue(int depth)
    {
        if (atEnd())
            throw JsonError("Unexpected end of JSON input.");
        switch (peek()) {
        case '"':
            return JsonValue::fromString(readString());
        case '[':
            // Depth counts open containers, and scalars add nothing: the outermost array is 1, an
            // array inside it 2.
            return readArray(depth + 1);
        case '{':
            return readObject(depth + 1);
        case 't':
            return readLiteral("true", JsonValue::fromBoolean(true));
        case 'f':
            return readLiteral("false", JsonValue::fromBoolean(false));
        case 'n':
            return readLiteral("null", JsonValue::fromNull());
        default:
            return readNumber();
        }
    }

    JsonValue readLiteral(std::string_view literal, JsonValue value)
    {
        // substr shortens itself at the end of the text, so a cut-off "tru" simply compares
        // unequal.
        if (m_text.substr(m_pos, literal.size()) != literal)
            throw JsonError("Invalid JSON literal.");
        m_pos += literal.size();
        return value;
    }

    JsonValue readNumber()
    {
        const size_t start = m_pos;
        if (peek() == '-')
            ++m_pos;
        if (atEnd())
            throw JsonError("Invalid JSON number.");
        // A leading zero must stand alone, so no further digits are taken after it.
        if (peek() == '0') {
            ++m_pos;
        } else {
            if (peek() < '1' || peek() > '9')
                throw JsonError("Invalid JSON value.");
            while (!atEnd() && peek() >= '0' && peek() <= '9')
                ++m_pos;
        }
        // Fractions and exponents are refused even when the value is whole, so 1.0 and 1e3 both
        // fail.
        if (!atEnd() && (peek() == '.' || peek() == 'e' || peek() == 'E'))
            throw JsonError("Runtime contract JSON requires integer numbers.");
        std::int64_t value = 0;
        const char *first = m_text.data() + start;
        const char *last = m_text.data() + m_pos;
        // from_chars takes the minus sign as part of the range, so the smallest 64-bit value
        // parses without a separate negation that would overflow.
        const auto result = std::from_chars(first, last, value);
        if (result.ec == std::errc::result_out_of_range)
            throw JsonError("JSON integer is out of range.");
        if (result.ec != std::errc() || result.ptr != last)
            throw JsonError("Invalid JSON value.");
        return JsonValue::fromInteger(value);
    }

    // The caller must make sure that four bytes remain, since the loop indexes without a bounds
    // test. m_pos moves only after all four digits are valid.
    unsigned readHex4()
    {
        unsigned value = 0;
        for (size_t i = 0; i < 4; ++i) {
            const auto c = static_cast<unsigned char>(m_text[m_pos + i]);
            if (!isHexDigit(c))
                throw JsonError("Invalid JSON Unicode escape.");
            value = value * 16 + hexValue(c);
        }
        m_pos += 4;
        return value;
    }

    void readUnicodeEscape(std::string &out)
    {
        if (m_text.size() - m_pos < 4)
            throw JsonError("Incomplete JSON Unicode escape.");
        const unsigned unit = readHex4();
        // A low surrogate cannot come first; one that follows a high surrogate is consumed further
        // down and never reaches this test.
        if (unit >= 0xDC00 && unit <= 0xDFFF)
            throw JsonError("Invalid JSON Unicode surrogate pair.");
        if (unit < 0xD800 || unit > 0xDBFF) {
            appendUtf8(out, unit);
            return;
        }
        // A high surrogate needs its low half at once, as a complete escape.
        const std::string_view rest = m_text.substr(m_pos);
        if (rest.size() < 6 || rest[0] != '\\' || rest[1] != 'u')
            throw JsonError("Invalid JSON Unicode surrogate pair.");
        unsigned low = 0;
        for (size_t i = 2; i < 6; ++i) {
            const auto c = static_cast<unsigned char>(rest[i]);
            if (!isHexDigit(c))
                throw JsonError("Invalid JSON Unicode surrogate pair.");
            low = low * 16 + hexValue(c);
        }
        if (low < 0xDC00 || low > 0xDFFF)
            throw JsonError("Invalid JSON Unicode surrogate pair.");
        m_pos += 6;
        appendUtf8(out, 0x10000 + (char32_t(unit) - 0xD800) * 0x400 + (char32_t(low) - 0xDC00));
    }

    std::string readString()
    {
        if (atEnd() || peek() != '"')
            throw JsonError("Expected JSON token \".");
        ++m_pos;
        std::string out;
        for (;;) {
            if (atEnd())
                throw JsonError("Unterminated JSON string.");
            const unsigned char c = peek();
            ++m_pos;
            if (c == '"')
                return out;
            // This applies to raw bytes only; the same characters are accepted when written as
            // escapes.
            if (c < 0x20)
                throw JsonError("Unescaped control byte in JSON string.");
            if (c != '\\') {
                // Bytes from 0x80 up are copied as they are, without a check that they form valid
                // UTF-8.
                out.push_back(char(c));
                continue;
            }
            if (atEnd())
                throw JsonError("Incomplete JSON escape.");
            const unsigned char e = peek();
            ++m_pos;
            switch (e) {
            case '"': out.push_back('"'); break;
            case '/': out.push_back('/'); break;
            case '\\': out.push_back('\\'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': readUnicodeEscape(out); break;
            default: throw JsonError("Unsupported JSON escape.");
            }
        }
    }

    static void checkDepth(int depth)
    {
        // The limit itself is allowed: 512 nested containers parse and the 513th throws, before
        // its contents are read.
        if (depth > JsonValue::kMaxNestingDepth)
            throw JsonError("JSON nesting is too deep.");
    }

    JsonValue readArray(int depth)
    {
        checkDepth(depth);
        ++m_pos;
        skipWhiteSpace();
        if (atEnd())
            throw JsonError("Unexpected end of JSON input.");
        JsonValue::Array items;
        if (peek() == ']') {
            ++m_pos;
            return JsonValue::fromArray(std::move(items));
        }
        for (;;) {
            skipWhiteSpace();
            // After a comma a value is required, so "[1,]" fails here: readValue passes "]" to
            // readNumber, which rejects it.
            items.push_back(readValue(depth));
            skipWhiteSpace();
            if (!atEnd() && peek() == ']') {
                ++m_pos;
                return JsonValue::fromArray(std::move(items));
            }
            if (atEnd() || peek() != ',')
                throw JsonError("Expected JSON token ,.");
            ++m_pos;
        }
    }

    JsonValue readObject(int depth)
    {
        checkDepth(depth);
        ++m_pos;
        skipWhiteSpace();
        JsonValue::Object members;
        if (!atEnd() && peek() == '}') {
            ++m_pos;
            return JsonValue::fromObject(std::move(members));
        }
        for (;;) {
            skipWhiteSpace();
            // This also refuses a trailing comma, because "}" is accepted only directly after "{"
            // or after a member.
            if (atEnd() || peek() != '"')
                throw JsonError("JSON object keys must be strings.");
            std::string key = readString();
            skipWhiteSpace();
            if (atEnd() || peek() != ':')
                throw JsonError("Expected JSON token :.");
            ++m_pos;
            skipWhiteSpace();
            JsonValue value = readValue(depth);
            const auto [it, inserted] = members.try_emplace(std::move(key), std::move(value));
            if (!inserted)
                throw JsonError("Duplicate JSON object key: " + it->first);
            skipWhiteSpace();
            if (!atEnd() && peek() == '}') {
                ++m_pos;
                return JsonValue::fromObject(std::move(members));
            }
            if (atEnd() || peek() != ',')
                throw JsonError("Expected JSON token ,.");
            ++m_pos;
        }
    }

    std::string_view m_text;
    size_t m_pos = 0;
};

// Gives each string a single spelling, which canonical comparison depends on: short escapes where
// listed, lower-case hex for other control bytes, everything else verbatim, including "/" and
// non-ASCII bytes.
void writeString(std::string &out, const std::string &s)
{
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case 0x08: out += "\\b"; break;
        case 0x0C: out += "\\f"; break;
        case 0x0A: out += "\\n"; break;
        case 0x0D: out += "\\r"; break;
        case 0x09: out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
            } else {
                out.push_back(ch);
            }
        }
    }
    out.push_back('"');
}

void write(std::string &out, const JsonValue &value)
{
    // kind() is the variant's index cast to the enum, so the enum and the variant's alternatives
    // must keep the same order or these accessors would throw.
    switch (value.kind()) {
    case JsonValueKind::null:
        out += "null";
        return;
    case JsonValueKind::boolean:
        out += value.asBoolean() ? "true" : "false";
        return;
    case JsonValueKind::integer: {
        // The longest 64-bit integer, -9223372036854775808, takes 20 characters, so to_chars
        // cannot run out of room and its error code needs no test.
        char buffer[24];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value.asInteger());
        out.append(buffer, result.ptr);
        return;
    }
    case JsonValueKind::string:
        writeString(out, value.asString());
        return;
    case JsonValueKind::array: {
        out.push_back('[');
        bool first = true;
        for (const JsonValue &item : value.asArray()) {
            if (!first)
                out.push_back(',');
            first = false;
            write(out, item);
        }
        out.push_back(']');
        return;
    }
    case JsonValueKind::object: {
        out.push_back('{');
        bool first = true;
        // The map already yields keys in unsigned byte order, so two equal objects produce the
        // same text whatever order their members arrived in.
        for (const auto &[key, member] : value.asObject()) {
            if (!first)
                out.push_back(',');
            first = false;
            writeString(out, key);
            out.push_back(':');
            write(out, member);
        }
        out.push_back('}');
        return;
    }
    }
}

} // namespace

JsonValue JsonValue::parse(std::string_view text)
{
    return Reader(text).document();
}

std::string JsonValue::serialize(const JsonValue &value)
{
    std::string out;
    write(out, value);
    return out;
}

bool hasExactMembers(const JsonValue &object, std::initializer_list<std::string_view> keys)
{
    const JsonValue::Object &members = object.asObject();
    // With distinct keys, equal counts plus every key found leave no room for an extra member:
    // {"a":1,"b":2} against a, c has the right count but fails on c.
    if (members.size() != keys.size())
        return false;
    for (const std::string_view key : keys)
        if (members.find(key) == members.end())
            return false;
    return true;
}

bool isCanonicalJson(std::string_view text)
{
    // Any freedom in the input shows up as a difference: {"b":1,"a":2} comes back with a first, -0
    // comes back as 0, and added white space is lost.
    return JsonValue::serialize(JsonValue::parse(text)) == text;
}

} // namespace vornel::runtime::internal
