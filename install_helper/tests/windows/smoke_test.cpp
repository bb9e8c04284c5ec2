/*
 * Puts a few valid and malformed UTF-8 strings through MultiByteToWideChar and utf8ToUtf16,
 * requiring the same verdict from both and, on success, identical UTF-16.
 */
#include "runtime/utf16.h"

#include <windows.h>

#include <gtest/gtest.h>

// The portable converter must agree with the Windows one, flags included.
TEST(WindowsSmoke, Utf8ConverterMatchesWindows)
{
    // The third needs a surrogate pair; the last two are malformed, an encoded surrogate (U+D800)
    // and an overlong slash.
    const std::string samples[] = {"plain", "\xE4\xB8\xAD\xE6\x96\x87", "\xF0\x9F\x98\x80", "\xED\xA0\x80", "\xC0\xAF"};
    for (const auto &s : samples) {
        const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), int(s.size()), nullptr, 0);
        const auto mine = vornel::utf8ToUtf16(s);
        EXPECT_EQ(n > 0, mine.has_value()) << s;
        if (n > 0 && mine) {
            std::wstring wide(size_t(n), L'\0');
            MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), int(s.size()), wide.data(), n);
            EXPECT_EQ(std::u16string(wide.begin(), wide.end()), *mine);
        }
    }
}
