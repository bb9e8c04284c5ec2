#pragma once

// The one read of a process token's user: the pipe bootstrap, the restage
// and the recovery all name a process's user by its string SID.

#include <windows.h>

#include <optional>
#include <string>

namespace vornel::helper {

// Which step of a token-user read failed.
enum class TokenUserReadFailure { openToken, querySize, query, convert };

// The string SID of the user of a process's primary token, or the step that
// failed. The callers word the failure themselves.
std::optional<std::wstring> readTokenUserSid(HANDLE process, TokenUserReadFailure &failure);

// The same, raising NamedPipeTransportError: with the "peer " wording for a
// process other than the helper's own.
std::wstring queryTokenUserSid(HANDLE process, bool peer);

} // namespace vornel::helper
