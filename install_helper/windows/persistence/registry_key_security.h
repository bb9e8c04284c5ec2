#pragma once

// What the registry audits of the transaction store, the endpoint locator and
// the uninstall locator share: reading a key's descriptor (through a seam, so
// that tests on a system that does not keep key descriptors can supply them),
// the registry generic mapping, the walk of a DACL's entries with generic
// rights mapped, and the caller's maximum access to a key.

#include "windows/staging/restage_area.h"

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>

namespace vornel::helper {

using LocalSecurityDescriptor = windows::LocalSecurityDescriptor;

// From SDDL (revision 1); empty on failure.
LocalSecurityDescriptor descriptorFromSddl(const wchar_t *sddl) noexcept;

// Reads a key's owner, group and DACL; empty on failure. The default is
// GetSecurityInfo; tests replace it.
using KeyDescriptorReader = std::function<LocalSecurityDescriptor(HKEY key)>;
void setKeyDescriptorReader(KeyDescriptorReader reader);
LocalSecurityDescriptor readKeyDescriptor(HKEY key);

GENERIC_MAPPING registryGenericMapping() noexcept;

// Well-known SIDs the audits trust.
struct WellKnownSid {
    BYTE bytes[SECURITY_MAX_SID_SIZE] = {};
    bool build(WELL_KNOWN_SID_TYPE type) noexcept;
    PSID get() noexcept { return bytes; }
};

enum class DaclWalkFault { none, unreadable, unsupported };

// Calls visit for each access-allowed entry in order with its SID and its
// mask; denied entries are skipped. Generic rights are mapped with the
// registry mapping unless the entry is inherit-only (an inherit-only entry
// grants nothing on the key itself, so it keeps its stored mask). Stops at
// the first entry that cannot be read or is of another type.
DaclWalkFault forEachAllowedKeyEntry(PACL dacl, const std::function<void(PSID sid, ACCESS_MASK mask)> &visit);

// The DACL and owner of a descriptor; false when either is missing.
bool descriptorOwnerAndDacl(PSECURITY_DESCRIPTOR descriptor, PSID &owner, PACL &dacl) noexcept;
bool isDaclProtected(PSECURITY_DESCRIPTOR descriptor) noexcept;

// Owns one registry key handle.
class UniqueKey {
public:
    UniqueKey() noexcept = default;
    explicit UniqueKey(HKEY key) noexcept : m_key(key) {}
    ~UniqueKey() { reset(); }
    UniqueKey(UniqueKey &&other) noexcept : m_key(other.m_key) { other.m_key = nullptr; }
    UniqueKey &operator=(UniqueKey &&other) noexcept
    {
        if (this != &other) {
            reset();
            m_key = other.m_key;
            other.m_key = nullptr;
        }
        return *this;
    }
    UniqueKey(const UniqueKey &) = delete;
    UniqueKey &operator=(const UniqueKey &) = delete;
    HKEY get() const noexcept { return m_key; }
    explicit operator bool() const noexcept { return m_key != nullptr; }
    void reset() noexcept
    {
        if (m_key)
            RegCloseKey(m_key);
        m_key = nullptr;
    }

private:
    HKEY m_key = nullptr;
};

// Called at every durable step of the registry stores, the locator and the
// identity adoption; does nothing by default. Tests count writes or end the
// process here.
struct CheckpointInjector {
    std::function<void(std::string_view checkpoint)> checkpoint;
    void hit(std::string_view name) const
    {
        if (checkpoint)
            checkpoint(name);
    }
};

using RegistryFaultInjector = CheckpointInjector;

enum class RegistryValueRead { ok, missing, invalid, readFailed };

// A REG_BINARY value of 1..maxBytes bytes: missing, of another type or size
// (invalid), or changed between the size query and the read (readFailed).
RegistryValueRead readRegistryBinary(HKEY key, const wchar_t *name, std::size_t maxBytes, std::string &bytes);
// RegSetValueExW as REG_BINARY, then RegFlushKey, with a checkpoint after
// each; false when either fails.
bool writeRegistryBinaryDurably(HKEY key, const wchar_t *name, const std::string &bytes,
                                const RegistryFaultInjector &faults, std::string_view written,
                                std::string_view flushed);

enum class CallerAccessFailure { none, token, duplicate, accessCheck };

// The access a process's token is granted to a key descriptor (MAXIMUM_ALLOWED
// with the registry mapping); a refused check grants 0. A check that asks for
// a larger privilege buffer is repeated once with the size it names.
CallerAccessFailure callerKeyAccess(PSECURITY_DESCRIPTOR descriptor, HANDLE callerProcess, DWORD privilegeBufferSize,
                                    ACCESS_MASK &granted) noexcept;

} // namespace vornel::helper
