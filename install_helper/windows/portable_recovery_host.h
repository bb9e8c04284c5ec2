#pragma once

// The per-user recovery host a portable session prepares before it accepts a
// request: a stable copy of helper and policy with its binding strings.

#include "windows/helper_trust.h"
#include "windows/unique_handle.h"

#include <windows.h>

#include <string>

namespace vornel::helper {

class WindowsPortableHelperContext;

struct PortableRecoveryHostEndpoint {
    std::wstring helperPath;
    std::wstring policyPath;
    std::string helperSha256;
    std::string policySha256;
};

struct PreparedPortableRecoveryHost {
    PortableRecoveryHostEndpoint endpoint;
    HelperExecutableIdentity runningHelper;
    windows::UniqueHandle retainedHelper;
    windows::UniqueHandle retainedPolicy;
};

PreparedPortableRecoveryHost preparePortableRecoveryHost(const WindowsPortableHelperContext &context,
                                                         HANDLE callerProcess);

} // namespace vornel::helper
