#pragma once

// The install side's authorizers of a request: the protected one for an
// elevated helper, the portable one for a per-user helper. Each proves the
// caller, the target, the stage and the signed release descriptor, restages
// the signed ZIP beside the target and hands back the prepared directory
// transaction the session drives.

#include "runtime/endpoint_record.h"
#include "runtime/helper_policy.h"
#include "runtime/install_contracts.h"
#include "windows/persistence/install_identity.h"
#include "windows/portable/portable_recovery_host.h"
#include "windows/transactions/prepared_transactions.h"
#include "windows/staging/stage_inventory.h"

#include <windows.h>

#include <memory>

namespace vornel::helper {

// What the authorization and the transaction it builds use of the system
// that tests steer; the transaction's files and report serve the caller and
// target checks and the restage as well.
struct InstallAuthorizerSeams {
    PreparedTransactionSeams transaction;
    windows::StageInventorySeams stage;
    MetadataFileSeams metadata;
    windows::FileSystemSeams adoptionFiles;
};

std::unique_ptr<runtime::internal::NativeInstallRequestAuthorizerV1>
makeWindowsNativeInstallAuthorizer(const runtime::internal::HelperPolicy &policy,
                                   const ProtectedHelperEndpointRecord &endpoint, HANDLE callerProcess,
                                   const InstallAuthorizerSeams &seams = {});

std::unique_ptr<runtime::internal::NativeInstallRequestAuthorizerV1>
makeWindowsPortableInstallAuthorizer(const runtime::internal::HelperPolicy &policy,
                                     const PortableRecoveryHostEndpoint &endpoint, HANDLE callerProcess,
                                     const InstallAuthorizerSeams &seams = {});

} // namespace vornel::helper
