/*
 * Checks that conversion between UTF-8 and UTF-16 preserves valid text and yields no value for
 * malformed input.
 */
#include "runtime/utf16.h"

#include <gtest/gtest.h>

using namespace vornel;

TEST(Utf16, RoundTripsValidText)
{
    // Characters of one, two, three and four UTF-8 bytes; the last needs a surrogate pair.
    const std::string text = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";
    const auto wide = utf8ToUtf16(text);
    ASSERT_TRUE(wide);
    EXPECT_EQ(*wide, (std::u16string{u'a', u'\u00E9', u'\u4E2D', char16_t(0xD83D), char16_t(0xDE00)}));
    EXPECT_EQ(utf16ToUtf8(*wide), text);
}

TEST(Utf16, RefusesWhatWindowsRefuses)
{
    // In order: a stray continuation byte, two overlong forms, an encoded surrogate, a value above
    // U+10FFFF, a truncated sequence and a byte UTF-8 never uses.
    for (const std::string bad : {"\x80", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE4\xB8", "\xFF"})
        EXPECT_FALSE(utf8ToUtf16(bad)) << "accepted a malformed sequence";
    // A lone high surrogate, a low one without its high half, and a high one followed by a letter.
    EXPECT_FALSE(utf16ToUtf8(std::u16string{char16_t(0xD800)}));
    EXPECT_FALSE(utf16ToUtf8(std::u16string{char16_t(0xDC00), u'a'}));
    EXPECT_FALSE(utf16ToUtf8(std::u16string{char16_t(0xD800), u'a'}));
}
