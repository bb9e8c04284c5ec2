/*
 * Reads the user SID of a process token as text, in one variant that reports the failed step and
 * one that turns that step into an exception.
 */
#include "windows/front/token_user.h"

#include "runtime/transport_errors.h"
#include "windows/files/unique_handle.h"

#include <sddl.h>

#include <cstdint>
#include <vector>

namespace vornel::helper {

using windows::UniqueHandle;

std::optional<std::wstring> readTokenUserSid(HANDLE process, TokenUserReadFailure &failure)
{
    HANDLE rawToken = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &rawToken)) {
        failure = TokenUserReadFailure::openToken;
        return std::nullopt;
    }
    UniqueHandle token(rawToken);
    DWORD size = 0;
    // This call is expected to fail; it only fills in the required size.
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) {
        failure = TokenUserReadFailure::querySize;
        return std::nullopt;
    }
    // Units of 8 bytes give TOKEN_USER its alignment, rounded up: 44 bytes need 6 units. The SID
    // it points to lies in the same buffer, so storage must outlive the conversion.
    std::vector<std::uint64_t> storage((size + 7) / 8);
    if (!GetTokenInformation(token.get(), TokenUser, storage.data(), size, &size)) {
        failure = TokenUserReadFailure::query;
        return std::nullopt;
    }
    const auto *user = reinterpret_cast<const TOKEN_USER *>(storage.data());
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(user->User.Sid, &text) || !text) {
        failure = TokenUserReadFailure::convert;
        return std::nullopt;
    }
    std::wstring sid(text);
    // The converted text is allocated by the system and must be freed here, after the copy.
    LocalFree(text);
    return sid;
}

std::wstring queryTokenUserSid(HANDLE process, bool peer)
{
    TokenUserReadFailure failure{};
    if (auto sid = readTokenUserSid(process, failure))
        return *sid;
    static constexpr const char *kOwn[] = {"OpenProcessToken failed", "TokenUser size failed", "TokenUser failed",
                                           "caller SID conversion failed"};
    static constexpr const char *kPeer[] = {"peer OpenProcessToken failed", "peer TokenUser size failed",
                                            "peer TokenUser failed", "peer SID conversion failed"};
    // The enumerator is the table index, so both tables must keep the enum's order: query is 2 and
    // selects "TokenUser failed".
    throw NamedPipeTransportError((peer ? kPeer : kOwn)[static_cast<int>(failure)]);
}

} // namespace vornel::helper
