/*
 * Provides the registry building blocks that the locators use to judge who may change a key and to
 * move binary values in and out of it. A descriptor is read from a key or built from SDDL, its
 * owner and DACL are extracted, and the entries are walked with a visitor or checked against a
 * process's token. The functions report failure through return values and leave the decision to
 * the caller. The replaceable descriptor reader is the one piece of shared state and is guarded by
 * a mutex.
 */
#include "windows/persistence/registry_key_security.h"

#include "windows/files/unique_handle.h"

#include <aclapi.h>
#include <sddl.h>

#include <mutex>
#include <vector>

namespace vornel::helper {

using windows::UniqueHandle;

namespace {

std::mutex g_readerLock;
KeyDescriptorReader g_reader;

LocalSecurityDescriptor systemKeyDescriptor(HKEY key)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The group is requested along with owner and DACL because AccessCheck, used in
    // callerKeyAccess, rejects a descriptor without one. The system allocates the descriptor, and
    // on success the wrapper takes it over.
    const DWORD status = GetSecurityInfo(key, SE_REGISTRY_KEY,
                                         OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION
                                             | DACL_SECURITY_INFORMATION,
                                         nullptr, nullptr, nullptr, nullptr, &descriptor);
    if (status != ERROR_SUCCESS) {
        if (descriptor)
            LocalFree(descriptor);
        return {};
    }
    return LocalSecurityDescriptor(descriptor);
}

} // namespace

LocalSecurityDescriptor descriptorFromSddl(const wchar_t *sddl) noexcept
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr))
        return {};
    return LocalSecurityDescriptor(descriptor);
}

void setKeyDescriptorReader(KeyDescriptorReader reader)
{
    // Setting an empty function brings back the GetSecurityInfo reader.
    std::lock_guard lock(g_readerLock);
    g_reader = std::move(reader);
}

LocalSecurityDescriptor readKeyDescriptor(HKEY key)
{
    KeyDescriptorReader reader;
    {
        // The reader is copied under the lock and called after its release. A reader that itself
        // calls setKeyDescriptorReader would otherwise deadlock on the non-recursive mutex.
        std::lock_guard lock(g_readerLock);
        reader = g_reader;
    }
    return reader ? reader(key) : systemKeyDescriptor(key);
}

GENERIC_MAPPING registryGenericMapping() noexcept
{
    return GENERIC_MAPPING{KEY_READ, KEY_WRITE, KEY_EXECUTE, KEY_ALL_ACCESS};
}

bool WellKnownSid::build(WELL_KNOWN_SID_TYPE type) noexcept
{
    DWORD size = sizeof bytes;
    return CreateWellKnownSid(type, nullptr, bytes, &size) != FALSE;
}

DaclWalkFault forEachAllowedKeyEntry(PACL dacl, const std::function<void(PSID sid, ACCESS_MASK mask)> &visit)
{
    // Mapping turns generic bits into registry rights, so GENERIC_READ arrives at the visitor as
    // KEY_READ (0x20019) and callers can test specific bits.
    GENERIC_MAPPING mapping = registryGenericMapping();
    for (DWORD index = 0; index < dacl->AceCount; ++index) {
        void *raw = nullptr;
        if (!GetAce(dacl, index, &raw) || !raw)
            return DaclWalkFault::unreadable;
        const auto *header = static_cast<const ACE_HEADER *>(raw);
        // Since denials are skipped, the visitor sees what entries grant on paper, which can be
        // more than a token would really get.
        if (header->AceType == ACCESS_DENIED_ACE_TYPE)
            continue;
        // Entries visited before this point have already reached the visitor, so a caller must
        // discard its findings when the result is not none.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE)
            return DaclWalkFault::unsupported;
        auto *allowed = static_cast<ACCESS_ALLOWED_ACE *>(raw);
        ACCESS_MASK mask = allowed->Mask;
        if ((header->AceFlags & INHERIT_ONLY_ACE) == 0)
            MapGenericMask(&mask, &mapping);
        // The SID lies inside the entry itself, starting at SidStart, and is valid only while the
        // DACL's memory is.
        visit(reinterpret_cast<PSID>(&allowed->SidStart), mask);
    }
    return DaclWalkFault::none;
}

bool descriptorOwnerAndDacl(PSECURITY_DESCRIPTOR descriptor, PSID &owner, PACL &dacl) noexcept
{
    BOOL defaulted = FALSE, present = FALSE;
    owner = nullptr;
    dacl = nullptr;
    // An absent or null DACL means unrestricted access in Windows, so both count as failure here.
    // The returned pointers point into the descriptor, and the outputs are not to be used after
    // false, as the DACL may already be set when the owner is missing.
    if (!descriptor || !GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present || !dacl)
        return false;
    return GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) && owner;
}

bool isDaclProtected(PSECURITY_DESCRIPTOR descriptor) noexcept
{
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    return GetSecurityDescriptorControl(descriptor, &control, &revision) && (control & SE_DACL_PROTECTED) != 0;
}

RegistryValueRead readRegistryBinary(HKEY key, const wchar_t *name, std::size_t maxBytes, std::string &bytes)
{
    DWORD type = 0;
    DWORD size = 0;
    // This first call fetches just type and size, so the limit is enforced before memory is
    // allocated.
    const LONG status = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
    if (status == ERROR_FILE_NOT_FOUND)
        return RegistryValueRead::missing;
    if (status != ERROR_SUCCESS || type != REG_BINARY || size == 0 || size > maxBytes)
        return RegistryValueRead::invalid;
    bytes.assign(size, '\0');
    DWORD readType = 0;
    DWORD readSize = size;
    // The value may change between the two calls. Growth makes the second call fail, and shrinkage
    // shows as a readSize below size.
    if (RegQueryValueExW(key, name, nullptr, &readType, reinterpret_cast<BYTE *>(bytes.data()), &readSize)
            != ERROR_SUCCESS
        || readType != REG_BINARY || readSize != size)
        return RegistryValueRead::readFailed;
    return RegistryValueRead::ok;
}

bool writeRegistryBinaryDurably(HKEY key, const wchar_t *name, const std::string &bytes,
                                const RegistryFaultInjector &faults, std::string_view written,
                                std::string_view flushed)
{
    // The size must fit the DWORD parameter. Empty data can be written, but readRegistryBinary
    // would report it as invalid.
    if (bytes.size() > 0xFFFFFFFFu
        || RegSetValueExW(key, name, 0, REG_BINARY, reinterpret_cast<const BYTE *>(bytes.data()),
                          static_cast<DWORD>(bytes.size()))
            != ERROR_SUCCESS)
        return false;
    faults.hit(written);
    // Registry writes normally reach the disk lazily. The flush forces them out, so the second
    // checkpoint marks data that should survive a crash.
    if (RegFlushKey(key) != ERROR_SUCCESS)
        return false;
    faults.hit(flushed);
    return true;
}

CallerAccessFailure callerKeyAccess(PSECURITY_DESCRIPTOR descriptor, HANDLE callerProcess, DWORD privilegeBufferSize,
                                    ACCESS_MASK &granted) noexcept
{
    granted = 0;
    HANDLE rawToken = nullptr;
    if (!OpenProcessToken(callerProcess, TOKEN_QUERY | TOKEN_DUPLICATE, &rawToken))
        return CallerAccessFailure::token;
    UniqueHandle token(rawToken);
    HANDLE rawImpersonation = nullptr;
    // AccessCheck accepts an impersonation token, not a process's primary token, hence the
    // duplicate and the TOKEN_DUPLICATE right above.
    if (!DuplicateToken(token.get(), SecurityImpersonation, &rawImpersonation))
        return CallerAccessFailure::duplicate;
    UniqueHandle impersonation(rawImpersonation);
    GENERIC_MAPPING mapping = registryGenericMapping();
    // Elements of 64 bits keep the privilege set aligned, with the size rounded up plus one spare:
    // 116 bytes give 123 / 8 + 1 = 16 elements, or 128 bytes.
    std::vector<std::uint64_t> privileges((privilegeBufferSize + 7) / 8 + 1);
    DWORD length = privilegeBufferSize;
    BOOL status = FALSE;
    BOOL checked = AccessCheck(descriptor, impersonation.get(), MAXIMUM_ALLOWED, &mapping,
                               reinterpret_cast<PPRIVILEGE_SET>(privileges.data()), &length, &granted, &status);
    if (!checked && GetLastError() == ERROR_INSUFFICIENT_BUFFER && length > privilegeBufferSize) {
        privileges.assign((length + 7) / 8 + 1, 0);
        checked = AccessCheck(descriptor, impersonation.get(), MAXIMUM_ALLOWED, &mapping,
                              reinterpret_cast<PPRIVILEGE_SET>(privileges.data()), &length, &granted, &status);
    }
    if (!checked) {
        granted = 0;
        return CallerAccessFailure::accessCheck;
    }
    // A completed check that denies access is not a failure: the result is none with granted 0.
    // Callers must test the return value before they trust a 0.
    if (!status)
        granted = 0;
    return CallerAccessFailure::none;
}

} // namespace vornel::helper
