#pragma once

// The per-user recovery task of a portable transaction: its names, the
// definition registered for it and the proof every registered task of that
// path must pass before it is started or deleted, the controller that starts
// it (falling back to a plain child process of the stable copy), the
// readiness signal of the host side, and the two drivers around it: the
// ordered prepare steps and one autonomous recovery attempt. Failures raise
// WindowsPortableRecoveryHostError unless another type is named.

#include "runtime/portable_recovery_endpoint.h"
#include "windows/front/helper_event_log.h"
#include "windows/portable/portable_recovery_host.h"
#include "windows/recovery/task_scheduler.h"
#include "windows/files/unique_handle.h"

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

namespace vornel::helper {

struct PortableRecoveryHostNames {
    std::string transactionId;
    std::string recoveryReadyNonce;
    std::wstring taskPath;
    std::wstring readinessEventName;
    std::wstring executablePath;
    std::wstring arguments;
    std::wstring securityDescriptor;
    std::wstring userSid;
    std::int32_t logonType = 0;
    std::int32_t runLevel = 0;
    std::int32_t triggerType = 0;
    std::wstring logonDelay;
    std::wstring reservedFirst;
    std::wstring reservedSecond;
    std::int32_t registrationFlags = 0;
    std::int32_t runFlags = 0;

    // "portable recovery task definition is invalid" unless every field
    // holds what building gives.
    void validate() const;
};

PortableRecoveryHostNames buildPortableRecoveryHostNames(const PortableRecoveryHostEndpoint &endpoint,
                                                         const std::string &transactionId,
                                                         const std::string &recoveryReadyNonce);

class PortableWindowsRecoveryHostController {
public:
    virtual ~PortableWindowsRecoveryHostController() = default;
    virtual void ensureHostStarted(const PortableRecoveryHostNames &names, std::uint32_t startupTimeoutMilliseconds) = 0;
    virtual void removeHost(const PortableRecoveryHostNames &names) = 0;
};

// What tests steer besides the scheduler: the event log and the running
// process's identity.
struct PortableRecoveryTaskSeams {
    TaskSchedulerSeams scheduler;
    HelperEventReporter report;
    std::function<ProcessUserIdentity()> identity;
};

class TaskSchedulerPortableWindowsRecoveryHostController final : public PortableWindowsRecoveryHostController {
public:
    explicit TaskSchedulerPortableWindowsRecoveryHostController(PortableRecoveryTaskSeams seams = {})
        : m_seams(std::move(seams))
    {
    }
    // Registers the task (or proves the one registered), starts it, starts the
    // stable copy directly when the scheduler cannot or the host stays
    // silent, and returns once the host has signalled readiness.
    void ensureHostStarted(const PortableRecoveryHostNames &names, std::uint32_t startupTimeoutMilliseconds) override;
    // Deletes the task if it is there and proves to be this transaction's.
    void removeHost(const PortableRecoveryHostNames &names) override;

private:
    PortableRecoveryTaskSeams m_seams;
};

// The host side: sets the readiness event if a waiter created it.
void signalPortableRecoveryReady(const PortableRecoveryHostNames &names);
// The stable copy started as a plain child; reports event 1028.
windows::UniqueHandle startPortableRecoveryHostProcess(const PortableRecoveryHostNames &names,
                                                       const HelperEventReporter &report = {});

// "DOMAIN\user", or "user" when the domain is empty.
std::wstring accountNameOfSid(const std::wstring &sid);
// Whether a user name read back from the scheduler denotes the user.
bool accountMatchesSid(const std::wstring &account, const std::wstring &sid);

void fillPortableRecoveryTaskDefinition(ITaskDefinition *definition, const PortableRecoveryHostNames &names,
                                        const TaskSchedulerSeams &seams = {});
void provePortableRecoveryTask(IRegisteredTask *registered, const PortableRecoveryHostNames &names,
                               const TaskSchedulerSeams &seams = {});
void provePortableRecoveryTaskSecurity(IRegisteredTask *registered, const std::wstring &userSid,
                                       const TaskSchedulerSeams &seams = {}, const std::wstring &taskPath = {});

// ---- the two drivers -------------------------------------------------------

struct PortableWindowsRecoveryResolution {
    std::string outcome;
    std::string verifiedOutcome;
};

// Records the transaction, starts the host, then prepares the directory
// transaction; returns the last step's journal text.
std::string runPortableRecoveryPrepare(std::function<void()> recordStep, std::function<void()> hostStep,
                                       std::function<std::string()> prepareStep);
// One attempt through the callback; removes the task once the transaction is
// resolved.
PortableWindowsRecoveryResolution runPortableAutonomousRecovery(
    PortableWindowsRecoveryHostController &controller, const PortableRecoveryHostNames &names,
    std::function<PortableWindowsRecoveryResolution()> resolve);

} // namespace vornel::helper
