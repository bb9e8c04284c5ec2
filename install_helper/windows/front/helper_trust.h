#pragma once

// The helper's proof that an executable is the file it examined: its
// Authenticode verdict and signer, digest, final path and file id, and the
// rules by which the running helper is judged against its sealed policy.

#include "runtime/helper_policy.h"

#include <windows.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace vornel::helper {

class WindowsHelperTrustError : public std::runtime_error {
public:
    explicit WindowsHelperTrustError(const std::string &message) : std::runtime_error(message) {}
};

struct HelperExecutableIdentity {
    bool isSigned = false; // "signed": WinVerifyTrust accepted the file
    std::wstring publisher;
    std::string sha256;
    std::wstring finalPath;
    bool protectedLocation = false;
    std::uint64_t volumeSerialNumber = 0;
    std::array<std::uint8_t, 16> fileId{};
};

// Rights that change a file or directory; the caller checks add FILE_WRITE_EA.
inline constexpr ACCESS_MASK kChangingRights = 0xD0146;
inline constexpr ACCESS_MASK kChangingRightsWithEa = 0xD0156;

// The generic rights of files mapped to their specific ones.
GENERIC_MAPPING fileGenericMapping() noexcept;

HelperExecutableIdentity captureHelperExecutableIdentity(const std::wstring &path);
// False on any failure as well as on any difference.
bool isSameRetainedFile(const std::wstring &path, const HelperExecutableIdentity &identity) noexcept;
void verifyHelperTrust(const HelperExecutableIdentity &identity, const runtime::internal::HelperPolicy &policy,
                       bool elevatedMode);

// The simple display name of the embedded signature's signer; empty when
// there is none or it cannot be read.
std::wstring authenticodeSignerName(const std::wstring &path) noexcept;
// WinVerifyTrust's verdict on the file (0 is trusted); the handle, when given,
// is the file already open.
LONG verifyAuthenticodeTrust(const std::wstring &path, HANDLE file) noexcept;

// The final path of a handle (flags 0), or nothing.
bool finalPathOfHandle(HANDLE handle, std::wstring &path) noexcept;

// AccessCheck for MAXIMUM_ALLOWED with the file mapping: true with the
// granted rights when the check ran, false when a call failed.
bool maximumAllowedFileAccess(PSECURITY_DESCRIPTOR descriptor, HANDLE impersonationToken,
                              ACCESS_MASK &granted) noexcept;

// True when the file lies under Program Files (either) or Windows and the
// helper's own token cannot change the directory holding it.
bool isProtectedExecutableLocation(const std::wstring &finalPath) noexcept;

} // namespace vornel::helper
