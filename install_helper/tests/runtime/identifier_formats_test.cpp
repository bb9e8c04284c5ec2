/*
 * Checks the predicates that decide whether a piece of text has the form of an identifier, digest,
 * transaction id, key id or nonce. Related predicates share one table, so each row shows where
 * they agree and where one is stricter. Rows sit close to a limit: one character too many, a wrong
 * letter case or a single foreign character.
 */
#include "runtime/identifier_formats.h"

#include <gtest/gtest.h>

#include <string>

using namespace vornel::runtime::internal;

TEST(IdentifierFormats, PackagePolicyAndRequestIdentifiers)
{
    // 128 characters is the longest accepted form, and one more is refused by the three
    // predicates.
    const std::string max(128, 'a');
    const std::string tooLong(129, 'a');
    const struct {
        std::string text;
        // The three differ only in short text: a package id may have one or more characters, a
        // policy id one or at least three, a request id at least three. Inside, dots, underscores
        // and hyphens are allowed, but both ends must be a lowercase letter or a digit. A trailing
        // newline also fails, so the whole text is checked.
        bool package, policy, request;
    } cases[] = {
        {"a", true, true, false},
        {"7", true, true, false},
        {"ab", true, false, false},
        {"abc", true, true, true},
        {"a.b", true, true, true},
        {"a_b-c", true, true, true},
        {"com.example.app-2", true, true, true},
        {max, true, true, true},
        {tooLong, false, false, false},
        {"", false, false, false},
        {".ab", false, false, false},
        {"ab.", false, false, false},
        {"_ab", false, false, false},
        {"ab-", false, false, false},
        {"aBc", false, false, false},
        {"a b", false, false, false},
        {"abc\n", false, false, false},
        {"a\xC3\xA9z", false, false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(isPackageIdentifier(c.text), c.package) << c.text;
        EXPECT_EQ(isPolicyIdentifier(c.text), c.policy) << c.text;
        EXPECT_EQ(isRequestIdentifier(c.text), c.request) << c.text;
    }
}

TEST(IdentifierFormats, DigestsAndThumbprints)
{
    const std::string lower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    std::string upper = lower;
    for (char &c : upper)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    // Both need exactly 64 hex digits, but only the thumbprint accepts uppercase. The row ending
    // in "g" keeps the length at 64, so the character alone is at fault.
    const struct {
        std::string text;
        bool sha, thumbprint;
    } cases[] = {
        {lower, true, true},
        {upper, false, true},
        {lower.substr(1), false, false},
        {lower + "0", false, false},
        {lower.substr(1) + "g", false, false},
        {"", false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(isSha256Hex(c.text), c.sha) << c.text;
        EXPECT_EQ(isThumbprintHex(c.text), c.thumbprint) << c.text;
    }
}

TEST(IdentifierFormats, TransactionIds)
{
    // A version 4 id has "4" at the start of the third group and 8, 9, a or b at the start of the
    // fourth. The shape ignores these two digits but still wants lowercase hex and the hyphens in
    // place; the row with a hyphen moved to the end has the right length of 36.
    const struct {
        std::string text;
        bool uuidV4, shape;
    } cases[] = {
        {"123e4567-e89b-42d3-a456-426614174000", true, true},
        {"123e4567-e89b-42d3-8456-426614174000", true, true},
        {"123e4567-e89b-42d3-b456-426614174000", true, true},
        {"123e4567-e89b-12d3-a456-426614174000", false, true},
        {"123e4567-e89b-42d3-c456-426614174000", false, true},
        {"123E4567-E89B-42D3-A456-426614174000", false, false},
        {"123e4567e89b-42d3-a456-426614174000-", false, false},
        {"123e4567-e89b-42d3-a456-42661417400", false, false},
        {"123e4567-e89b-42d3-a456-4266141740000", false, false},
        {"123e4567-e89b-42d3-a456-42661417400g", false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(isLowercaseUuidV4(c.text), c.uuidV4) << c.text;
        EXPECT_EQ(isTransactionIdShape(c.text), c.shape) << c.text;
    }
}

TEST(IdentifierFormats, KeyIdsAndNonces)
{
    EXPECT_TRUE(isKeyIdentifier("Release-Root_2026.v1"));
    EXPECT_TRUE(isKeyIdentifier(std::string(128, 'K')));
    for (const std::string &bad : {std::string(), std::string("a/b"), std::string("a="), std::string("a b"), std::string(129, 'K')})
        EXPECT_FALSE(isKeyIdentifier(bad)) << bad;

    // 43 characters is the length of 32 bytes in base64url without padding.
    const std::string nonce = "AZaz09-_AZaz09-_AZaz09-_AZaz09-_AZaz09-_abc";
    ASSERT_EQ(nonce.size(), 43u);
    EXPECT_TRUE(isNonceToken(nonce));
    // Dropping the first character before adding one keeps the length at 43, so "+", "/" and "="
    // are refused for what they are.
    for (const std::string &bad : {nonce + "a", nonce.substr(1), nonce.substr(1) + "+", nonce.substr(1) + "/",
                                  nonce.substr(1) + "="})
        EXPECT_FALSE(isNonceToken(bad)) << bad;
}
