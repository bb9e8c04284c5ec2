#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vornel {

// Strict UTF-8 <-> UTF-16 conversion. Refuses exactly what the Windows
// converters refuse with MB_ERR_INVALID_CHARS / WC_ERR_INVALID_CHARS: malformed
// or overlong UTF-8, encoded surrogates, code points above U+10FFFF, and
// unpaired UTF-16 surrogates. UTF-16 is char16_t so native builds (32-bit
// wchar_t) and Windows builds share the code.
std::optional<std::u16string> utf8ToUtf16(std::string_view utf8);
std::optional<std::string> utf16ToUtf8(std::u16string_view utf16);

// Appends one code point (at most U+10FFFF, surrogates are the caller's
// concern) as one to four UTF-8 bytes.
void appendUtf8(std::string &out, char32_t codePoint);

} // namespace vornel
