#pragma once

// The one object through which the helper answers questions about a durable
// install transaction and finishes transactions a helper left unfinished:
// status queries and pending-install resolution for a caller on the pipe, and
// the autonomous recovery of a recovery host. It owns its store, opened on
// first use.

#include "runtime/helper_policy.h"
#include "runtime/recovery_decisions.h"
#include "windows/front/helper_event_log.h"
#include "windows/front/helper_trust.h"
#include "windows/front/persistent_recovery.h"
#include "windows/persistence/persistent_transaction_store.h"
#include "windows/portable/portable_transaction_store.h"
#include "windows/transactions/process_launchers.h"
#include "windows/recovery/recovery_checks.h"

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vornel::helper {

// Each empty member is the real call.
struct RecoveryCoordinatorSeams {
    windows::FileSystemSeams files;
    std::function<std::uint64_t()> tickCount;   // GetTickCount64
    std::function<void(std::uint64_t)> sleep;    // Sleep
    // The launcher of an autonomous relaunch, built while the caller still
    // runs: the caller's token for protected installations, a plain start
    // under a portable policy (the per-user host lacks the privilege that
    // CreateProcessWithTokenW needs and already runs as the caller).
    std::function<std::unique_ptr<WindowsProcessLauncher>(HANDLE callerProcess, bool portable)> launcherFactory;
    // Whether this process runs as LocalSystem, and whether it is elevated.
    std::function<bool()> runsAsLocalSystem;
    std::function<bool()> runsElevated;
    // The per-user store's verdict on a caller (transaction id, the record's
    // canonical bytes, the caller's identity, path and same-file answer).
    std::function<PortableRecoveryCallerClass(const std::string &, const std::string &,
                                              const HelperExecutableIdentity &, const std::wstring &, bool)>
        classifyPortableCaller;
    // The per-user host's check that its policy is the transaction's.
    std::function<void(const runtime::internal::HelperPolicy &)> requireHostPolicyMatches;
    HelperEventReporter reportEvent;
    // Opens the transaction store for the caller (or none); tests give the
    // per-user store its seams.
    std::function<std::unique_ptr<WindowsPersistentTransactionStore>(HANDLE callerProcess)> openStore;
    DWORD claimWaitMilliseconds = kResolverClaimMutexWaitMilliseconds;
    // Stands for GetSecurityInfo on what a restage left (see RestageSeams).
    std::function<DWORD(HANDLE handle, std::vector<unsigned char> &selfRelative)> readSecurityDescriptor;
};

// A committed swap whose old tree cannot go yet (a file of it still open, a
// second link to one) is tried again while the recovery host runs: after 1 s,
// the wait doubling up to a minute, about twenty minutes in all. After that
// the task stays for the next boot and the next install tries too. None of
// this waits for the application: it is relaunched as soon as the new target
// is found in place.
inline constexpr std::uint64_t kCleanupRetryFirstDelayMilliseconds = 1000;
inline constexpr std::uint64_t kCleanupRetryMaxDelayMilliseconds = 60000;
inline constexpr unsigned kCleanupRetryAttempts = 25;

class WindowsPersistentRecoveryCoordinator final : public PersistentRecoveryCoordinator {
public:
    // Recovery-host mode (no caller) and pipe mode. auditedHelper, when given,
    // is this run's own audit of the helper file (the recovery context's).
    WindowsPersistentRecoveryCoordinator(runtime::internal::HelperPolicy policy, HANDLE callerProcess = nullptr,
                                         const HelperExecutableIdentity *auditedHelper = nullptr,
                                         RecoveryCoordinatorSeams seams = {});

    NativeInstallTransactionStatusV1 queryTransaction(const std::string &transactionId) override;
    void resolvePendingInstallAfterExit(const std::string &transactionId, const Acknowledge &acknowledge,
                                        WindowsProcessLauncher &launcher) override;
    NativeInstallTransactionStatusV1 resolvePendingInstall(const std::string &transactionId,
                                                           const Acknowledge &acknowledge,
                                                           WindowsProcessLauncher &launcher);

    WindowsPersistentRecoveryAttempt runRecoveryAttempt(const std::string &transactionId);
    WindowsPersistentRecoveryAttempt recoverPersistentTransaction(
        const std::string &transactionId, const std::function<void(const std::string &nonce)> &readinessSignal);

    // Signals readiness, then waits for the record's executor and caller to
    // end; returns the relaunch launcher taken while the caller still ran.
    std::unique_ptr<WindowsProcessLauncher> awaitRecoveryTurn(
        const PersistentTransactionRecord &record, const std::function<void(const std::string &)> &readinessSignal);
    void verifyRecoveryAuthority();
    void verifyCallerSignature();
    void verifyCallerBinding(const PersistentTransactionRecord &record);

private:
    void openStore(HANDLE callerProcess);
    WindowsPersistentTransactionStore &ensureStore();
    void replaceStoreWithoutCaller();
    // Proves what the relaunch after a recovery starts; the result starts it.
    std::function<void()> proveRelaunchAfterRecovery(const PersistentTransactionRecord &record,
                                                     const WindowsPersistentRecoveryAttempt &attempt,
                                                     WindowsProcessLauncher *launcher);
    WindowsPersistentRecoveryAttempt journalPath(const PersistentTransactionRecord &record);
    WindowsPersistentRecoveryAttempt noJournalPath(const PersistentTransactionRecord &record);
    WindowsPersistentRecoveryAttempt cleanupPath(const PersistentTransactionRecord &record);
    WindowsPersistentRecoveryAttempt terminalPath(const PersistentTransactionRecord &record);
    std::string relaunchWhenDue(const std::string &transactionId, const WindowsPersistentRecoveryAttempt &attempt,
                                WindowsProcessLauncher *launcher);
    WindowsPersistentRecoveryAttempt recoverAndRelaunch(
        const std::string &transactionId, const std::function<void(const std::string &nonce)> &readinessSignal);
    NativeInstallTransactionStatusV1 resolveAndRelaunch(const std::string &transactionId,
                                                        const Acknowledge &acknowledge,
                                                        WindowsProcessLauncher &launcher);
    void removeEndedRestage(const std::string &transactionId) noexcept;
    void report(unsigned eventIndex) const;

    runtime::internal::HelperPolicy m_policy;
    HANDLE m_callerProcess;
    std::optional<HelperExecutableIdentity> m_auditedHelper;
    RecoveryCoordinatorSeams m_seams;
    RecoveryFileAccess m_files;
    std::unique_ptr<WindowsPersistentTransactionStore> m_store;
};

} // namespace vornel::helper
