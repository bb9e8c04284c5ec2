#pragma once

// Objects under the user's local application data folder, created atomically
// with an "exact-user" descriptor (owner and group the user, a protected DACL
// granting full access to the user and LocalSystem only) and proved to be so
// whenever they are opened. Failures raise WindowsPortableUserStorageError;
// those of the handle-relative primitives pass through with their own type.

#include "runtime/portable_store_rules.h"
#include "windows/staging/restage_area.h"
#include "windows/files/unique_handle.h"

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace vornel::helper {

using windows::RestageSeams;

// A SID in both forms: the structure for comparisons, the text for
// descriptors.
struct UserSid {
    std::vector<unsigned char> bytes;
    std::wstring text;
    PSID get() const noexcept { return bytes.empty() ? nullptr : const_cast<unsigned char *>(bytes.data()); }
};

// The SID structure of a SID string; failures use the given texts.
std::vector<unsigned char> convertSidString(const std::wstring &sid, std::string_view invalidText,
                                            std::string_view copyText, bool storageError);
// The string form of a SID structure, or empty when it does not convert.
std::wstring sidToString(PSID sid);

// The retained local application data folder; path, when given, receives its
// final path in lexically normal form. The known-folder path can be replaced
// by tests.
windows::UniqueHandle resolveLocalAppData(std::wstring *path = nullptr, const RestageSeams &seams = {},
                                          const std::wstring *knownFolderOverride = nullptr);

std::wstring buildExactUserSddl(const std::wstring &sid, bool directory);

windows::UniqueHandle createExactUserDirectory(HANDLE parent, std::u16string_view name, ACCESS_MASK access,
                                               ULONG shareAccess, ULONG createOptions, ULONG attributes,
                                               const UserSid &user, const RestageSeams &seams = {});
windows::UniqueHandle createExactUserFile(HANDLE parent, std::u16string_view name, ACCESS_MASK access,
                                          ULONG shareAccess, ULONG createOptions, ULONG attributes,
                                          const UserSid &user, const RestageSeams &seams = {});
// Reads owner, group and DACL back (through the descriptor seam) and applies
// the exact-user rule for a directory or a file.
void verifyExactUserSecurity(HANDLE handle, PSID user, bool directory, const RestageSeams &seams = {});

} // namespace vornel::helper
