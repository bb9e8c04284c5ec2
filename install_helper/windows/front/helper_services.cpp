/*
 * Supplies SHA-256 digests, random ready tokens and Unix time from Windows services, reporting
 * digest and token failures as WindowsHelperPolicyError.
 */
#include "windows/front/helper_services.h"

#include "runtime/archive_restage_error.h"
#include "runtime/release_manifest.h"
#include "windows/front/helper_policy_windows.h"
#include "windows/staging/sha256_cng.h"

#include <bcrypt.h>


namespace vornel::helper {

std::string cngSha256Hex(std::string_view bytes)
{
    try {
        windows::Sha256Stream stream;
        stream.update(bytes);
        return stream.finishHex();
    } catch (const runtime::internal::WindowsArchiveRestageError &) {
        throw WindowsHelperPolicyError("Windows helper SHA-256 failed");
    }
}

std::string generateReadyToken()
{
    std::string bytes(32, '\0');
    if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()), 32, BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0)
        throw WindowsHelperPolicyError("secure ready token generation failed");
    std::string token = runtime::internal::encodeBase64(bytes);
    // Base64 turns 32 bytes into 44 characters, the last of them one '=' of padding, so 43 remain
    // for the length check below.
    while (!token.empty() && token.back() == '=')
        token.pop_back();
    for (auto &c : token)
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    if (token.size() != 43)
        throw WindowsHelperPolicyError("secure ready token encoding failed");
    return token;
}

std::int64_t unixMillisecondsFromFileTime(std::uint64_t fileTime100ns)
{
    constexpr std::uint64_t kUnixEpochIn100ns = 116444736000000000ULL;
    // Both values become signed before the subtraction, so times before 1970 come out negative
    // instead of wrapping. One unit is 100 ns: 25000 units past the epoch give 2 ms.
    return (static_cast<std::int64_t>(fileTime100ns) - static_cast<std::int64_t>(kUnixEpochIn100ns)) / 10000;
}

std::int64_t currentUnixMilliseconds()
{
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return unixMillisecondsFromFileTime((std::uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime);
}

} // namespace vornel::helper
