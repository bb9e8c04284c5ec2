/*
 * Finds the uninstall entry that belongs to an install path and package ID, and returns a text
 * record describing it. The search walks the 64-bit and 32-bit uninstall keys, drops entries that
 * fail a write-protection test, and matches the rest by their location and package values. The two
 * public finders differ in that test: one asks whether a given process could write the key, the
 * other whether the key's owner and DACL confine writing to trusted SIDs. Doubt about a key's
 * protection excludes it, and errors end as an empty result.
 */
#include "windows/persistence/uninstall_record_locator.h"

#include "runtime/endpoint_record.h"
#include "runtime/install_identity_texts.h"
#include "runtime/utf16.h"
#include "windows/persistence/registry_key_security.h"

#include <sddl.h>

#include <cwchar>
#include <functional>
#include <vector>

namespace vornel::helper::UninstallRecordLocator {

namespace {

// This is the locator's 0xD0006 with bit 0x20 added, so the right to create a link also counts as
// writing here.
constexpr ACCESS_MASK kWriteTypeRights = 0xD0026; // + KEY_CREATE_LINK
constexpr const wchar_t *kTrustedInstallerSid =
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
constexpr DWORD kMaxSubkeyName = 16384;

// A counted string in the layout NtQueryValueKey expects. Both lengths are in bytes, not
// characters.
struct UnicodeName {
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
};
using NtQueryValueKeyFn = LONG(NTAPI *)(HANDLE, UnicodeName *, int, void *, ULONG, ULONG *);
constexpr int kKeyValuePartialInformation = 2;
constexpr ULONG kPartialHeaderBytes = 12; // TitleIndex, Type, DataLength
// Room for the header and the largest accepted data: 12 + 65536 = 65548 bytes, which is 16387
// elements of the 32-bit buffer in readRegistryString.
constexpr ULONG kMaxPartialBytes = kPartialHeaderBytes + 65536;

std::u16string asUtf16(const std::wstring &text)
{
    return std::u16string(text.begin(), text.end());
}

// Walks both views and collects the texts of the entries that pass the
// write-protection test.
std::optional<std::string> search(const std::u16string &targetPath, const std::string &packageId,
                                  const std::function<bool(HKEY)> &counts)
{
    if (!isAbsoluteWindowsPath(targetPath) || packageId.empty())
        return std::nullopt;
    const std::u16string target = normalizePathForComparison(targetPath);
    const std::wstring widenedPackage(packageId.begin(), packageId.end());
    // On 64-bit Windows, 32-bit programs register under a separate view, so both are searched. A
    // view whose root cannot be opened is skipped.
    const struct {
        const char *name;
        REGSAM flag;
    } views[] = {{"64", KEY_WOW64_64KEY}, {"32", KEY_WOW64_32KEY}};
    std::optional<std::string> best;
    std::vector<wchar_t> name(kMaxSubkeyName);
    for (const auto &view : views) {
        HKEY rawRoot = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstallKeyPath, 0, KEY_READ | view.flag, &rawRoot) != ERROR_SUCCESS)
            continue;
        const UniqueKey root(rawRoot);
        for (DWORD index = 0;; ++index) {
            // The call overwrites length with the name's size, so it must be reset to the full
            // capacity on each round.
            DWORD length = kMaxSubkeyName;
            const LONG status = RegEnumKeyExW(root.get(), index, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
            if (status == ERROR_NO_MORE_ITEMS)
                break;
            if (status != ERROR_SUCCESS || length == 0 || length >= kMaxSubkeyName)
                continue;
            const std::wstring subkeyName(name.data(), length);
            HKEY rawEntry = nullptr;
            if (RegOpenKeyExW(root.get(), subkeyName.c_str(), 0, KEY_READ, &rawEntry) != ERROR_SUCCESS)
                continue;
            const UniqueKey entry(rawEntry);
            // The protection test runs before the values are read, so the contents of a key that
            // fails it have no influence on the result.
            if (!counts(entry.get()))
                continue;
            const auto location = readRegistryString(entry.get(), L"InstallLocation");
            const auto package = readRegistryString(entry.get(), L"VornelPackageId");
            if (!location || !package)
                continue;
            // Paths are compared in normalized form and package IDs without regard to case. The
            // record text is built from the caller's package ID, so the stored spelling does not
            // show in it.
            if (normalizePathForComparison(asUtf16(*location)) != target
                || _wcsicmp(package->c_str(), widenedPackage.c_str()) != 0)
                continue;
            const auto subkeyUtf8 = utf16ToUtf8(asUtf16(subkeyName));
            const auto targetUtf8 = utf16ToUtf8(target);
            if (!subkeyUtf8 || subkeyUtf8->empty() || !targetUtf8 || targetUtf8->empty())
                continue;
            std::string text = buildUninstallRecordText(view.name, *subkeyUtf8, *targetUtf8, packageId);
            // With several matching entries the smallest text wins, which makes the result
            // independent of enumeration order and of which view is walked first.
            if (!best || text < *best)
                best = std::move(text);
        }
    }
    return best;
}

} // namespace

std::optional<std::wstring> readRegistryString(HKEY key, const wchar_t *valueName)
{
    const std::size_t nameLength = std::wcslen(valueName);
    // The byte length has to fit a USHORT: 32767 characters take 65534 bytes, while 32768 would
    // take 65536 and wrap to 0.
    if (nameLength == 0 || nameLength > 32767)
        return std::nullopt;
    const auto query = reinterpret_cast<NtQueryValueKeyFn>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryValueKey")));
    if (!query)
        return std::nullopt;
    UnicodeName name{static_cast<USHORT>(nameLength * sizeof(wchar_t)), static_cast<USHORT>(nameLength * sizeof(wchar_t)),
                     const_cast<PWSTR>(valueName)};
    std::vector<std::uint32_t> buffer(kMaxPartialBytes / 4);
    ULONG returned = 0;
    const LONG status = query(key, &name, kKeyValuePartialInformation, buffer.data(), kMaxPartialBytes, &returned);
    // Negative statuses include the warning for a buffer that is too small, so truncated data is
    // refused. Requiring at least 12 returned bytes keeps the subtraction from returned below from
    // wrapping.
    if (status < 0 || returned <= 11 || returned > kMaxPartialBytes)
        return std::nullopt;
    const ULONG type = buffer[1];
    const ULONG dataLength = buffer[2];
    if (type != REG_SZ)
        return std::nullopt;
    // The data must be whole UTF-16 units with room for a terminator, and must lie within what was
    // returned. For the text "ab" dataLength is 6, returned must be at least 18, units is 3, and
    // two characters come back.
    if (dataLength % 2 != 0 || dataLength < 2 || dataLength > 65536 || dataLength > returned - kPartialHeaderBytes)
        return std::nullopt;
    const auto *data = reinterpret_cast<const wchar_t *>(reinterpret_cast<const char *>(buffer.data()) + kPartialHeaderBytes);
    const std::size_t units = dataLength / 2;
    if (data[units - 1] != L'\0')
        return std::nullopt;
    // A null inside the text is refused because a reader such as _wcsicmp would stop there and
    // compare only the first part.
    for (std::size_t i = 0; i + 1 < units; ++i)
        if (data[i] == L'\0')
            return std::nullopt;
    return std::wstring(data, units - 1);
}

bool callerCanWriteKey(HKEY key, HANDLE callerProcess)
{
    const LocalSecurityDescriptor descriptor = readKeyDescriptor(key);
    PSID owner = nullptr;
    PACL dacl = nullptr;
    // True is the cautious answer: when the descriptor or the caller's access cannot be
    // determined, the key is treated as writable and findInstallLocation passes over it.
    if (!descriptor.get() || !descriptorOwnerAndDacl(descriptor.get(), owner, dacl))
        return true;
    ACCESS_MASK granted = 0;
    if (callerKeyAccess(descriptor.get(), callerProcess, 116, granted) != CallerAccessFailure::none)
        return true;
    return (granted & kWriteTypeRights) != 0;
}

bool isUninstallDescriptorProtected(PSECURITY_DESCRIPTOR descriptor)
{
    PSID owner = nullptr;
    PACL dacl = nullptr;
    if (!descriptorOwnerAndDacl(descriptor, owner, dacl))
        return false;
    WellKnownSid system, administrators;
    PSID trustedInstaller = nullptr;
    // This SID is converted from its string form and allocated by the system, so it must be freed.
    // Conversion comes last in the condition, so an early return here has nothing to free, and
    // later code has to reach the LocalFree below.
    if (!system.build(WinLocalSystemSid) || !administrators.build(WinBuiltinAdministratorsSid)
        || !ConvertStringSidToSidW(kTrustedInstallerSid, &trustedInstaller))
        return false;
    const auto trusted = [&](PSID sid) {
        return EqualSid(sid, system.get()) || EqualSid(sid, administrators.get()) || EqualSid(sid, trustedInstaller);
    };
    bool trustedWriter = false, untrustedWriter = false;
    bool valid = trusted(owner) && isDaclProtected(descriptor);
    if (valid) {
        const DaclWalkFault fault = forEachAllowedKeyEntry(dacl, [&](PSID sid, ACCESS_MASK mask) {
            // Entries without write rights do not matter here, whoever holds them.
            if ((mask & kWriteTypeRights) == 0)
                return;
            if (trusted(sid))
                trustedWriter = true;
            else
                untrustedWriter = true;
        });
        // At least one trusted writer is required, so a DACL with read entries alone does not
        // pass. A walk that stopped early fails as well, since the remaining entries are unknown.
        valid = fault == DaclWalkFault::none && trustedWriter && !untrustedWriter;
    }
    LocalFree(trustedInstaller);
    return valid;
}

bool isUninstallKeyProtected(HKEY key)
{
    const LocalSecurityDescriptor descriptor = readKeyDescriptor(key);
    return descriptor.get() && isUninstallDescriptorProtected(descriptor.get());
}

std::optional<std::string> findInstallLocation(const std::u16string &targetPath, const std::string &packageId,
                                               HANDLE callerProcess)
{
    // Without a process there is no token to test entries against, so the search is not started.
    if (!callerProcess)
        return std::nullopt;
    try {
        return search(targetPath, packageId, [&](HKEY entry) { return !callerCanWriteKey(entry, callerProcess); });
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> findProtectedInstallLocation(const std::u16string &targetPath,
                                                        const std::string &packageId)
{
    try {
        return search(targetPath, packageId, [](HKEY entry) { return isUninstallKeyProtected(entry); });
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace vornel::helper::UninstallRecordLocator
