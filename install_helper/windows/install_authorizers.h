#pragma once

// The install side's authorizers of a request: the protected one for an
// elevated helper, the portable one for a per-user helper.

#include "runtime/endpoint_record.h"
#include "runtime/helper_policy.h"
#include "runtime/install_contracts.h"
#include "windows/portable_recovery_host.h"

#include <windows.h>

#include <memory>

namespace vornel::helper {

std::unique_ptr<runtime::internal::NativeInstallRequestAuthorizerV1>
makeWindowsNativeInstallAuthorizer(const runtime::internal::HelperPolicy &policy,
                                   const ProtectedHelperEndpointRecord &endpoint, HANDLE callerProcess);

std::unique_ptr<runtime::internal::NativeInstallRequestAuthorizerV1>
makeWindowsPortableInstallAuthorizer(const runtime::internal::HelperPolicy &policy,
                                     const PortableRecoveryHostEndpoint &endpoint, HANDLE callerProcess);

} // namespace vornel::helper
