/*
 * Plain byte scans that decide whether a text has the form of an identifier, digest, transaction
 * id, key id or nonce. The small character classes at the top feed two scanners, identifierShape
 * and allOf, and the exported tests add length and position rules to them. No state is kept and
 * nothing is thrown, so a caller gets a bare yes or no and picks its own error.
 */
#include "runtime/identifier_formats.h"

namespace vornel::runtime::internal {

namespace {

bool isLowerAlnum(char c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool isIdentifierByte(char c) noexcept
{
    return isLowerAlnum(c) || c == '.' || c == '_' || c == '-';
}

bool isLowerHex(char c) noexcept
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool isAnyHex(char c) noexcept
{
    return isLowerHex(c) || (c >= 'A' && c <= 'F');
}

bool isAsciiAlnum(char c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Both callers pass a minLength of at least 1, so empty text is refused before front() and back()
// read it. A one-byte text is its own first and last byte, so "a" passes and "-" does not.
bool identifierShape(std::string_view text, size_t minLength) noexcept
{
    if (text.size() < minLength || text.size() > 128)
        return false;
    if (!isLowerAlnum(text.front()) || !isLowerAlnum(text.back()))
        return false;
    for (const char c : text) {
        if (!isIdentifierByte(c))
            return false;
    }
    return true;
}

template <typename Pred>
bool allOf(std::string_view text, Pred pred) noexcept
{
    for (const char c : text) {
        if (!pred(c))
            return false;
    }
    return true;
}

} // namespace

bool isPackageIdentifier(std::string_view text) noexcept
{
    return identifierShape(text, 1);
}

bool isPolicyIdentifier(std::string_view text) noexcept
{
    // Lengths 1 and 3 to 128 pass: "a" and "a-b" are accepted, "ab" is refused.
    return text.size() != 2 && identifierShape(text, 1);
}

bool isRequestIdentifier(std::string_view text) noexcept
{
    return identifierShape(text, 3);
}

bool isSha256Hex(std::string_view text) noexcept
{
    return text.size() == 64 && allOf(text, isLowerHex);
}

bool isThumbprintHex(std::string_view text) noexcept
{
    return text.size() == 64 && allOf(text, isAnyHex);
}

bool isTransactionIdShape(std::string_view text) noexcept
{
    if (text.size() != 36)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // The four dash positions split the 36 bytes into groups of 8, 4, 4, 4 and 12 hex digits.
        if (dash ? text[i] != '-' : !isLowerHex(text[i]))
            return false;
    }
    return true;
}

bool isLowercaseUuidV4(std::string_view text) noexcept
{
    // The shape test must come first, because it proves the length that indexes 14 and 19 rely on.
    return isTransactionIdShape(text) && text[14] == '4'
        && (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

bool isKeyIdentifier(std::string_view text) noexcept
{
    return !text.empty() && text.size() <= 128
        && allOf(text, [](char c) { return isAsciiAlnum(c) || c == '.' || c == '_' || c == '-'; });
}

bool isNonceToken(std::string_view text) noexcept
{
    return text.size() == 43 && allOf(text, [](char c) { return isAsciiAlnum(c) || c == '-' || c == '_'; });
}

} // namespace vornel::runtime::internal
