#pragma once

// The protected recovery host of one transaction: its names (task path,
// readiness event, command line), the readiness signal the running host
// raises, and the Task Scheduler controller that removes the task; and the
// "--recover-current" run that ties them to the autonomous recovery.

#include "runtime/endpoint_record.h"
#include "windows/recovery/persistent_recovery_coordinator.h"
#include "windows/recovery/portable_recovery_task.h"
#include "windows/recovery/task_scheduler.h"

#include <windows.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace vornel::helper {

class WindowsHelperContext;

class WindowsRecoveryHostError : public std::runtime_error {
public:
    explicit WindowsRecoveryHostError(const std::string &message) : std::runtime_error(message) {}
};

struct RecoveryHostNames {
    std::string transactionId;
    std::string recoveryReadyNonce;
    std::wstring taskPath;
    std::wstring readinessEventName;
    std::wstring helperPath;
    std::wstring taskArguments;
    std::wstring taskSecurityDescriptor;
    std::wstring principalUserId;
    std::int32_t logonType = 0;
    std::int32_t runLevel = 0;
    std::int32_t triggerType = 0;
    std::int32_t registrationFlags = 0;
    std::int32_t runFlags = 0;

    // "Windows recovery task definition is invalid" unless every field holds
    // what building gives.
    void validate() const;
};

inline const std::string kPlaceholderRecoveryNonce(43, 'A');

RecoveryHostNames buildRecoveryHostNames(const ProtectedHelperEndpointRecord &endpoint,
                                         const std::string &transactionId, const std::string &recoveryReadyNonce);
// Sets the readiness event; nobody waiting (no such event) is no failure.
void signalRecoveryReady(const RecoveryHostNames &names);

class WindowsRecoveryHostController {
public:
    virtual ~WindowsRecoveryHostController() = default;
    virtual void ensureHostStarted(const RecoveryHostNames &names, std::uint32_t startupTimeoutMilliseconds) = 0;
    virtual void removeHost(const RecoveryHostNames &names) = 0;
};

class TaskSchedulerWindowsRecoveryHostController final : public WindowsRecoveryHostController {
public:
    explicit TaskSchedulerWindowsRecoveryHostController(TaskSchedulerSeams seams = {}) : m_seams(std::move(seams)) {}
    // Registers the task, starts it and returns once the host has signalled
    // readiness. A task registered before a later step fails stays.
    void ensureHostStarted(const RecoveryHostNames &names, std::uint32_t startupTimeoutMilliseconds) override;
    void removeHost(const RecoveryHostNames &names) override;

private:
    TaskSchedulerSeams m_seams;
};

inline constexpr std::uint32_t kRecoveryHostStartupTimeoutMilliseconds = 30000;

// Fills a fresh definition with the protected host's principal, settings,
// boot trigger and action.
void fillProtectedRecoveryTaskDefinition(ITaskDefinition *definition, const RecoveryHostNames &names,
                                         const TaskSchedulerSeams &seams = {});
// The registered task's owner, group and DACL: LocalSystem, and exactly
// LocalSystem and Administrators with generic-all.
void verifyProtectedRecoveryTaskSecurity(IRegisteredTask *registered, const RecoveryHostNames &names,
                                         const TaskSchedulerSeams &seams = {});

// The "--recover-current" run: recovers the transaction, signals readiness
// under the record's nonce, removes the task unless the answer leaves the
// transaction for the next boot, and gives the exit code.
int runProtectedRecoveryHost(const WindowsHelperContext &context, const std::string &transactionId,
                             WindowsRecoveryHostController &controller, RecoveryCoordinatorSeams seams = {},
                             const std::function<void(const RecoveryHostNames &)> &signal = signalRecoveryReady);

// The "--portable-recover-current" run from the stable copy: one autonomous
// attempt whose readiness signal uses the record's nonce (and reports event
// 1046); the task goes once the transaction is resolved.
int runPortableRecoveryHost(const PortableRecoveryHostContext &context, const std::string &transactionId,
                            PortableWindowsRecoveryHostController &controller, RecoveryCoordinatorSeams seams = {},
                            const std::function<void(const PortableRecoveryHostNames &)> &signal =
                                signalPortableRecoveryReady);

} // namespace vornel::helper
