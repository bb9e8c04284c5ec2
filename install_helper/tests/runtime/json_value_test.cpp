/*
 * Checks a strict JSON reader and its canonical writer, mostly through tables of input and
 * expected result. Parsed text becomes a JsonValue, and serialising that value gives the one
 * accepted spelling, with sorted keys, no spaces and minimal escapes. Comparing text with its own
 * rewritten form is thus enough to tell whether it was canonical. The remaining tests cover the
 * limits on integers and nesting, and the errors raised when a value is read as the wrong type.
 */
#include "runtime/json_value.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace vornel::runtime::internal;
using namespace std::string_literals;

namespace {

// Returns the reader's message, or "<parsed>" if the text was accepted. Only JsonError is caught,
// so any other exception fails the test.
std::string errorOf(std::string_view text)
{
    try {
        JsonValue::parse(text);
    } catch (const JsonError &e) {
        return e.what();
    }
    return "<parsed>";
}

} // namespace

// The message depends on what the reader was waiting for when it stopped. "[1" lacks a comma,
// while "[1," lacks a value and so reports the end of input.
TEST(JsonReader, RejectsWithTheExactMessage)
{
    const struct {
        // A leading zero ends the number: "01" reads 0 and then finds trailing data, and inside an
        // array the same 1 stands where a comma should be. Vertical tab and form feed pass as
        // white space, but a byte order mark does not.
        std::string text;
        std::string message;
    } cases[] = {
        {"", "Unexpected end of JSON input."},
        {" \t\n\v\f\r", "Unexpected end of JSON input."},
        {"[", "Unexpected end of JSON input."},
        {"[1,", "Unexpected end of JSON input."},
        {"{\"a\":", "Unexpected end of JSON input."},
        {"01", "Unexpected trailing JSON data."},
        {"null x", "Unexpected trailing JSON data."},
        {"truex", "Unexpected trailing JSON data."},
        {"[01]", "Expected JSON token ,."},
        {"[1 2]", "Expected JSON token ,."},
        {"[1", "Expected JSON token ,."},
        {"{\"a\":1 \"b\":2}", "Expected JSON token ,."},
        {"{\"a\":1", "Expected JSON token ,."},
        {"{\"a\" 1}", "Expected JSON token :."},
        {"{\"a\"", "Expected JSON token :."},
        {"[1,]", "Invalid JSON value."},
        {"{\"a\":1,}", "JSON object keys must be strings."},
        {"{1:2}", "JSON object keys must be strings."},
        {"{", "JSON object keys must be strings."},
        {"tru", "Invalid JSON literal."},
        {"nul", "Invalid JSON literal."},
        {"fals", "Invalid JSON literal."},
        {"nulL", "Invalid JSON literal."},
        {"-", "Invalid JSON number."},
        {"-a", "Invalid JSON value."},
        {"+1", "Invalid JSON value."},
        {"\xEF\xBB\xBF{}", "Invalid JSON value."},
        {"'a'", "Invalid JSON value."},
        {"1.0", "Runtime contract JSON requires integer numbers."},
        {"1e3", "Runtime contract JSON requires integer numbers."},
        {"1E3", "Runtime contract JSON requires integer numbers."},
        {"0.5", "Runtime contract JSON requires integer numbers."},
        {"9223372036854775808", "JSON integer is out of range."},
        {"-9223372036854775809", "JSON integer is out of range."},
        {"\"abc", "Unterminated JSON string."},
        {"\"a\tb\"", "Unescaped control byte in JSON string."},
        {"\"a\nb\"", "Unescaped control byte in JSON string."},
        {"\"a\x01\"", "Unescaped control byte in JSON string."},
        {"\"\\", "Incomplete JSON escape."},
        {"\"\\x\"", "Unsupported JSON escape."},
        {"\"\\U0041\"", "Unsupported JSON escape."},
        {"\"\\u12", "Incomplete JSON Unicode escape."},
        {"\"\\u12G4\"", "Invalid JSON Unicode escape."},
        {"\"\\uD83D\"", "Invalid JSON Unicode surrogate pair."},
        {"\"\\uDE00\"", "Invalid JSON Unicode surrogate pair."},
        {"\"\\uD83D\\u0041\"", "Invalid JSON Unicode surrogate pair."},
        {"\"\\uD83Dx\\uDE00\"", "Invalid JSON Unicode surrogate pair."},
        {"\"\\uD83D\\uDE0", "Invalid JSON Unicode surrogate pair."},
        {"{\"a\":1,\"a\":2}", "Duplicate JSON object key: a"},
        {"{\"a\":1,\"\\u0061\":2}", "Duplicate JSON object key: a"},
        // An error inside the second value wins over the duplicate key.
        {"{\"a\":1,\"a\":tru}", "Invalid JSON literal."},
    };
    for (const auto &c : cases)
        EXPECT_EQ(errorOf(c.text), c.message) << "input: " << c.text;
}

// The negative end reaches one further than the positive, so a reader that built the positive
// number first and then negated it would overflow on the lowest value.
TEST(JsonReader, ReadsTheIntegerRangeAndMinusZero)
{
    EXPECT_EQ(JsonValue::parse("9223372036854775807").asInteger(), INT64_MAX);
    EXPECT_EQ(JsonValue::parse("-9223372036854775808").asInteger(), INT64_MIN);
    EXPECT_EQ(JsonValue::parse("-0").asInteger(), 0);
    // The sign of zero is lost on reading, so "-0" is valid input but not canonical.
    EXPECT_EQ(JsonValue::serialize(JsonValue::parse("-0")), "0");
}

TEST(JsonReader, DecodesEscapesToUtf8AndKeepsRawBytes)
{
    // The pair combines as 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, which takes four UTF-8 bytes.
    EXPECT_EQ(JsonValue::parse("\"\\uD83D\\uDE00\"").asString(), "\xF0\x9F\x98\x80");
    EXPECT_EQ(JsonValue::parse("\"\\ud83d\\ude00\"").asString(), "\xF0\x9F\x98\x80");
    EXPECT_EQ(JsonValue::parse("\"\\u00e9\\u4E2D\"").asString(), "\xC3\xA9\xE4\xB8\xAD");
    // The s suffix keeps the zero byte as a string of length 1; a plain literal would compare as
    // empty.
    EXPECT_EQ(JsonValue::parse("\"\\u0000\"").asString(), "\0"s);
    EXPECT_EQ(JsonValue::parse("\"\\\"\\/\\\\\\b\\f\\n\\r\\t\"").asString(), "\"/\\\b\f\n\r\t");
    // Raw bytes are not checked for UTF-8 validity and survive a round trip.
    const std::string raw = "\"\x7F\x80\xFF\xC0\"";
    EXPECT_EQ(JsonValue::serialize(JsonValue::parse(raw)), raw);
}

// Nesting needs a fixed bound because input this deep could otherwise use up the call stack in a
// recursive reader.
TEST(JsonReader, BoundsNestingDepthInsteadOfExhaustingTheStack)
{
    EXPECT_EQ(errorOf(std::string(200000, '[')), "JSON nesting is too deep.");
    // Never gets deep: the second brace stands where a key must be, so the error comes at the
    // first level.
    EXPECT_EQ(errorOf(std::string(200000, '{') + "}"), "JSON object keys must be strings.");
    std::string objects;
    for (int i = 0; i < 200000; ++i)
        objects += "{\"a\":";
    EXPECT_EQ(errorOf(objects), "JSON nesting is too deep.");

    // The limit is inclusive: exactly this many levels parse and print, and one more is refused.
    const int limit = JsonValue::kMaxNestingDepth;
    const std::string atLimit = std::string(limit, '[') + std::string(limit, ']');
    EXPECT_EQ(JsonValue::serialize(JsonValue::parse(atLimit)), atLimit);
    EXPECT_EQ(errorOf(std::string(limit + 1, '[') + std::string(limit + 1, ']')), "JSON nesting is too deep.");
}

TEST(JsonWriter, WritesTheCanonicalForm)
{
    const struct {
        std::string input;
        std::string canonical;
    } cases[] = {
        {" { } ", "{}"},
        {"{\"b\":1,\"a\":[true,false,null]}", "{\"a\":[true,false,null],\"b\":1}"},
        // Keys order by unsigned bytes; a prefix sorts first.
        {"{\"\xC3\xA9\":0,\"z\":1,\"ab\":2,\"a\":3,\"B\":4}", "{\"B\":4,\"a\":3,\"ab\":2,\"z\":1,\"\xC3\xA9\":0}"},
        {"\"\\/\"", "\"/\""},
        {"\"\\u0041\"", "\"A\""},
        {"\"\\u00E9\"", "\"\xC3\xA9\""},
        {"\"\\u0001\\u001B\\u001f\\u007f\"", "\"\\u0001\\u001b\\u001f\x7F\""},
        {"\"\\b\\f\\n\\r\\t\\\"\\\\\"", "\"\\b\\f\\n\\r\\t\\\"\\\\\""},
        {"[1,\v2,\f3]", "[1,2,3]"},
        {"-12", "-12"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(JsonValue::serialize(JsonValue::parse(c.input)), c.canonical) << "input: " << c.input;
        // True for just the two rows that are already in final form, the short escapes and -12.
        EXPECT_EQ(isCanonicalJson(c.input), c.input == c.canonical) << "input: " << c.input;
        // Writing canonical text again must not change it.
        EXPECT_TRUE(isCanonicalJson(c.canonical)) << "canonical: " << c.canonical;
    }
}

TEST(JsonWriter, BuildsDocumentsFromValues)
{
    JsonValue::Object inner;
    // Added before "a" on purpose, as the output must be sorted whatever the order of insertion.
    inner.emplace("z", JsonValue::fromInteger(INT64_MIN));
    inner.emplace("a", JsonValue::fromString("x\"\\\x01"));
    JsonValue::Object root;
    root.emplace("list", JsonValue::fromArray({JsonValue::fromNull(), JsonValue::fromBoolean(true)}));
    root.emplace("inner", JsonValue::fromObject(std::move(inner)));
    const JsonValue doc = JsonValue::fromObject(std::move(root));
    const std::string bytes = JsonValue::serialize(doc);
    EXPECT_EQ(bytes, "{\"inner\":{\"a\":\"x\\\"\\\\\\u0001\",\"z\":-9223372036854775808},\"list\":[null,true]}");
    EXPECT_EQ(JsonValue::parse(bytes), doc);
}

// A missing key gives a null pointer from find and an error from at, but both throw when the value
// is not an object.
TEST(JsonValueAccess, TypedAccessorsAndLookups)
{
    const JsonValue doc = JsonValue::parse("{\"b\":true,\"i\":7,\"s\":\"x\",\"a\":[],\"o\":{},\"n\":null}");
    EXPECT_EQ(doc.kind(), JsonValueKind::object);
    EXPECT_TRUE(doc.at("b").asBoolean());
    EXPECT_EQ(doc.at("i").asInteger(), 7);
    EXPECT_EQ(doc.at("s").asString(), "x");
    EXPECT_TRUE(doc.at("a").asArray().empty());
    EXPECT_TRUE(doc.at("o").asObject().empty());
    EXPECT_EQ(doc.at("n").kind(), JsonValueKind::null);
    EXPECT_EQ(doc.find("missing"), nullptr);
    ASSERT_NE(doc.find("i"), nullptr);

    const struct {
        // Wrapping each call delays it until the loop runs it inside the try block.
        std::function<void()> call;
        std::string message;
    } failures[] = {
        {[&] { doc.at("i").asBoolean(); }, "Expected JSON boolean."},
        {[&] { doc.at("s").asInteger(); }, "Expected JSON integer."},
        {[&] { doc.at("i").asString(); }, "Expected JSON string."},
        {[&] { doc.at("o").asArray(); }, "Expected JSON array."},
        {[&] { doc.at("a").asObject(); }, "Expected JSON object."},
        {[&] { doc.at("a").at("k"); }, "Expected JSON object."},
        {[&] { doc.at("a").find("k"); }, "Expected JSON object."},
        {[&] { doc.at("missing"); }, "Missing JSON key: missing"},
    };
    for (const auto &f : failures) {
        try {
            f.call();
            ADD_FAILURE() << "no error, expected " << f.message;
        } catch (const JsonError &e) {
            EXPECT_EQ(std::string(e.what()), f.message);
        }
    }
}
