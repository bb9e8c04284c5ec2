#pragma once

// Small services of the helper front that the session, the recovery and the
// install side receive or call: the CNG digest in hexadecimal, the ready
// token and the clock.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornel::helper {

// SHA-256 of bytes through CNG as 64 lower-case hexadecimal digits; raises
// WindowsHelperPolicyError "Windows helper SHA-256 failed".
std::string cngSha256Hex(std::string_view bytes);

// 32 bytes of the system-preferred random generator in unpadded base64url.
std::string generateReadyToken();

// The system time in milliseconds since 1970-01-01 UTC.
std::int64_t currentUnixMilliseconds();
// The same for a FILETIME value, rounded towards zero.
std::int64_t unixMillisecondsFromFileTime(std::uint64_t fileTime100ns);

} // namespace vornel::helper
