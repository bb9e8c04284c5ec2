#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vornel::runtime::internal {

// Raised by the strict reader and the typed accessors, and by the document
// readers built on them. The message is the what() text.
class JsonError : public std::runtime_error {
public:
    explicit JsonError(const std::string &message) : std::runtime_error(message) {}
};

enum class JsonValueKind { null, boolean, integer, string, array, object };

// The helper's only JSON model: no floating point, strings are byte strings
// (UTF-8 by convention, not tested here), object members are unique and kept
// ordered by unsigned key bytes so that serialising never has to sort.
class JsonValue {
public:
    using Array = std::vector<JsonValue>;
    // std::string comparison goes through char_traits<char>, which orders
    // bytes as unsigned char: exactly the canonical member order.
    using Object = std::map<std::string, JsonValue, std::less<>>;

    // Arrays and objects nested deeper than this are refused by the reader, so
    // that a hostile 1 MiB frame of brackets cannot exhaust the stack.
    static constexpr int kMaxNestingDepth = 512;

    JsonValue() = default;

    static JsonValue fromNull() { return JsonValue(); }
    static JsonValue fromBoolean(bool value);
    static JsonValue fromInteger(std::int64_t value);
    static JsonValue fromString(std::string value);
    static JsonValue fromArray(Array value);
    static JsonValue fromObject(Object value);

    JsonValueKind kind() const noexcept { return static_cast<JsonValueKind>(m_value.index()); }
    bool isNull() const noexcept { return kind() == JsonValueKind::null; }

    bool asBoolean() const;
    std::int64_t asInteger() const;
    const std::string &asString() const;
    const Array &asArray() const;
    const Object &asObject() const;

    const JsonValue &at(std::string_view key) const;
    // nullptr when the key is absent.
    const JsonValue *find(std::string_view key) const;

    static JsonValue parse(std::string_view text);
    static std::string serialize(const JsonValue &value);

    friend bool operator==(const JsonValue &a, const JsonValue &b);

private:
    std::variant<std::monostate, bool, std::int64_t, std::string, Array, Object> m_value;
};

// True when the object's members are exactly these keys, no more, no fewer
// (keys given once each). Raises JsonError for a value that is not an object.
bool hasExactMembers(const JsonValue &object, std::initializer_list<std::string_view> keys);

// True when text is exactly the canonical serialisation of what it parses to.
// Throws JsonError when it does not parse at all.
bool isCanonicalJson(std::string_view text);

} // namespace vornel::runtime::internal
