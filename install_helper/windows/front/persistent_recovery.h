#pragma once

// The front of the durable transaction records, as the dispatcher and the
// recovery modes use it.

#include "runtime/wire_messages.h"

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

namespace vornel::helper {

class HelperContextBase;
class WindowsProcessLauncher;

class PersistentRecoveryCoordinator {
public:
    using Acknowledge = std::function<void(const runtime::internal::NativeInstallTransactionStatusV1 &status)>;
    virtual ~PersistentRecoveryCoordinator() = default;
    virtual runtime::internal::NativeInstallTransactionStatusV1 queryTransaction(const std::string &transactionId) = 0;
    // Calls acknowledge once with the status (it answers the caller and waits
    // for its exit), then finishes or rolls back and relaunches at most once.
    virtual void resolvePendingInstallAfterExit(const std::string &transactionId, const Acknowledge &acknowledge,
                                                WindowsProcessLauncher &launcher) = 0;
};

// The coordinator for a pipe conversation with this caller.
std::unique_ptr<PersistentRecoveryCoordinator> makePersistentRecoveryCoordinator(const HelperContextBase &context,
                                                                                 HANDLE callerProcess);

} // namespace vornel::helper
