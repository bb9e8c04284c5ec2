#pragma once

// Finds the uninstall entry of a protected installation: an entry under the
// machine's uninstall key, in either registry view, whose install location is
// the target directory, whose "VornelPackageId" names the package, and which
// the requesting user cannot have written. Reads only; never raises.

#include <windows.h>

#include <optional>
#include <string>

namespace vornel::helper::UninstallRecordLocator {

inline constexpr const wchar_t *kUninstallKeyPath = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// The uninstall record text of the smallest matching entry whose subkey the
// caller's token cannot write; nothing without a caller process.
std::optional<std::string> findInstallLocation(const std::u16string &targetPath, const std::string &packageId,
                                               HANDLE callerProcess);
// The same for entries whose subkey is protected and writable only by
// LocalSystem, Administrators or TrustedInstaller.
std::optional<std::string> findProtectedInstallLocation(const std::u16string &targetPath,
                                                        const std::string &packageId);

// A REG_SZ value with exactly one terminating NUL, read with NtQueryValueKey.
std::optional<std::wstring> readRegistryString(HKEY key, const wchar_t *valueName);
// Whether the caller's token may change the key (any failure counts as yes).
bool callerCanWriteKey(HKEY key, HANDLE callerProcess);
bool isUninstallKeyProtected(HKEY key);
// The protection test on a descriptor already read.
bool isUninstallDescriptorProtected(PSECURITY_DESCRIPTOR descriptor);

} // namespace vornel::helper::UninstallRecordLocator
