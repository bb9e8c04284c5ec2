#pragma once

// The helper context every mode but --version and the portable recovery
// builds first: its own executable retained, the sealed policy beside it read
// and bound to its digests, the helper's trust verified, and, for a protected
// installation, every file it relies on proven unchangeable by anyone
// untrusted. Failures raise WindowsHelperPolicyError unless a called
// operation raises its own error.

#include "runtime/endpoint_record.h"
#include "runtime/helper_policy.h"
#include "windows/front/helper_trust.h"
#include "windows/staging/restage_area.h"
#include "windows/files/unique_handle.h"

#include <windows.h>

#include <functional>
#include <optional>
#include <string>

namespace vornel::helper {

using runtime::internal::HelperPolicy;

// Replacements for what the tests cannot give under Wine: the descriptor
// read (Wine makes one up for every file), the attributes of an opened file
// (files.files.queryIdentityInformation: Wine shows no reparse points), the
// running executable's path and the endpoint records of the registry. Empty
// members mean the real thing.
struct HelperContextSeams {
    windows::RestageSeams files;
    std::function<std::wstring()> executablePath;
    std::function<std::optional<ProtectedHelperEndpointRecord>(const std::string &packageId,
                                                               const std::u16string &helperPath)>
        loadEndpoint;
    std::function<std::optional<ProtectedHelperEndpointRecord>(const std::string &transactionId)>
        loadTransactionEndpoint;
};

// What the protected and the portable context share; the monitor, the
// dispatcher and the recovery read only this.
class HelperContextBase {
public:
    virtual ~HelperContextBase() = default;
    const HelperPolicy &policy() const noexcept { return m_policy; }
    const HelperExecutableIdentity &helperIdentity() const noexcept { return m_identity; }
    HANDLE executableHandle() const noexcept { return m_executable.get(); }
    HANDLE policyHandle() const noexcept { return m_policyFile.get(); }
    const std::wstring &policyFinalPath() const noexcept { return m_policyFinalPath; }

protected:
    HelperContextBase() = default;
    HelperPolicy m_policy;
    HelperExecutableIdentity m_identity;
    windows::UniqueHandle m_executable;
    windows::UniqueHandle m_policyFile;
    std::wstring m_policyFinalPath;
};

class WindowsHelperContext final : public HelperContextBase {
public:
    static WindowsHelperContext forPipe(DWORD callerProcessId, const HelperContextSeams &seams = {});
    static WindowsHelperContext forRecovery(const std::string &transactionId, const HelperContextSeams &seams = {});
    static WindowsHelperContext forRegistration(const HelperContextSeams &seams = {});

    const ProtectedHelperEndpointRecord &endpoint() const noexcept { return m_endpoint; }

private:
    enum class Form { pipe, recovery, registration };
    WindowsHelperContext(Form form, DWORD callerProcessId, const std::string &transactionId,
                         const HelperContextSeams &seams);
    ProtectedHelperEndpointRecord m_endpoint;
};

class WindowsPortableHelperContext final : public HelperContextBase {
public:
    explicit WindowsPortableHelperContext(DWORD callerProcessId, const HelperContextSeams &seams = {});
};

// GetModuleFileNameW of the running module, growing its buffer to 32,768.
std::wstring helperExecutablePath();

// The owner and DACL audit of a protected file or directory, as what
// ("protected helper policy", ...): trusted owner, protected DACL, and no
// allow entry granting a changing right to anyone untrusted. Generic rights
// are mapped to file rights first, except on inherit-only entries.
void auditProtectedDescriptor(PSECURITY_DESCRIPTOR descriptor, const std::string &what);

// Whether the caller's token may change the object the descriptor guards.
void checkCallerCannotWrite(PSECURITY_DESCRIPTOR descriptor, DWORD callerProcessId, const std::string &what);

} // namespace vornel::helper
