#include "windows/transactions/prepared_transactions.h"

#include "runtime/recovery_decisions.h"
#include "windows/transactions/failure_event.h"
#include "windows/transactions/file_transaction.h"
#include "windows/files/handle_relative_files.h"
#include "windows/front/helper_services.h"
#include "windows/front/payload_verifier.h"
#include "windows/recovery/persistent_recovery_coordinator.h"
#include "windows/persistence/persistent_transaction_store.h"
#include "windows/transactions/process_launchers.h"
#include "windows/persistence/protected_helper_locator.h"
#include "windows/transactions/relaunch_error.h"
#include "windows/transactions/verified_relaunch.h"

#include "runtime/identifier_formats.h"

#include <exception>
#include <filesystem>
#include <stdexcept>

namespace vornel::helper {

namespace rt = runtime::internal;
using windows::ArchiveRestageResult;
using windows::WindowsFileTransaction;
using windows::WindowsFileTransactionOptions;

namespace {

// Far above any journal the helper writes.
constexpr std::uint64_t kEarlierJournalLimit = 1024 * 1024;

void report(const PreparedTransactionSeams &seams, unsigned index)
{
    if (seams.report)
        seams.report(index);
}

// A step that reports its event once when it fails, then fails as it did.
template <typename Step>
auto reportingFailure(const PreparedTransactionSeams &seams, unsigned index, Step &&step) -> decltype(step())
{
    try {
        return step();
    } catch (...) {
        report(seams, index);
        throw;
    }
}

// Everything the two transactions share: the store, the restaged payload,
// its verifier, the file transaction with its completion hooks, and the
// relaunch. What differs (endpoint binding, store kind, recovery host,
// launcher, texts, events) is given by the derived class.
class DirectoryPreparedTransactionBase : public rt::NativeInstallPreparedTransactionV1 {
public:
    std::string transactionId() const override { return m_transactionId; }

    void acceptCommit() override { m_store->markCommitAccepted(m_transactionId); }

    void commit() override
    {
        // Once the new target is in place the user gets the application back
        // at once: an old tree that cannot go yet (a file of it still open)
        // is left to the recovery host, which keeps trying, and the commit
        // still fails with that error after the relaunch.
        std::exception_ptr cleanupFailure;
        try {
            m_files->commit();
        } catch (...) {
            if (!m_files->newTargetCommitted())
                throw;
            cleanupFailure = std::current_exception();
        }
        const ResolverClaimRecord claim = ownResolverClaim(m_transactionId, m_callerProcessId, m_callerStartIdentity);
        if (m_store->claimResolver(claim) != ResolverClaimOutcome::held)
            throw WindowsRelaunchError(m_relaunchPrefix + " relaunch attempt is owned by another resolver");
        ProvedRelaunch proved;
        const AtMostOnceRelaunch outcome = runAtMostOnceRelaunch(
            [&] { proved = m_relaunch->proveVerifiedExecutable(m_targetPath); },
            [&] { return m_store->consumeResolverClaim(claim); },
            [&] { m_store->markLaunchAttempting(m_transactionId, true); }, [&] { proved.launch(); },
            [&](bool launched) { m_store->recordRelaunchOutcome(m_transactionId, launched); });
        if (outcome == AtMostOnceRelaunch::notClaimed)
            throw WindowsRelaunchError(m_relaunchPrefix + " relaunch attempt claim is unavailable");
        if (!cleanupFailure)
            removeRecoveryHost();
        if (outcome == AtMostOnceRelaunch::launchFailed)
            throw WindowsRelaunchError(m_relaunchPrefix + " relaunch attempt failed");
        if (cleanupFailure)
            std::rethrow_exception(cleanupFailure);
    }

    // The session's state is not needed: the record knows what to undo.
    void rollback() override
    {
        m_store->markCancelling(m_transactionId);
        m_files->cancel();
        // The recovery host stays while the payload is left: once the record
        // is terminal its recovery removes what this could not.
        if (removeReturnedPayload())
            removeRecoveryHost();
    }

protected:
    DirectoryPreparedTransactionBase(const std::wstring &targetPath, const std::string &transactionId,
                                     const rt::HelperPolicy &policy, const PreparedTransactionSeams &seams,
                                     std::string relaunchPrefix)
        : m_targetPath(targetPath), m_transactionId(transactionId), m_policy(policy), m_seams(seams),
          m_relaunchPrefix(std::move(relaunchPrefix)), m_recoveryReadyNonce(generateReadyToken())
    {
    }

    // An earlier transaction of this target whose swap completed but whose
    // old tree could not be removed still holds the target's lock, so no
    // later install could take it. Its clean-up is finished here, through its
    // own record, before this transaction records anything; while that is
    // not possible this install is refused and leaves nothing behind.
    void finishEarlierCleanup()
    {
        namespace category = windows::file_transaction_category;
        const auto refuse = [](std::int32_t errorCategory, const char *message) {
            throw windows::WindowsFileTransactionError(errorCategory, message);
        };
        const HANDLE parent = m_restage->parentDirectory();
        const windows::FileSystemSeams &files = m_seams.files.files;
        const std::wstring target = std::filesystem::path(m_targetPath).lexically_normal().filename().wstring();
        const std::u16string targetName(target.begin(), target.end());
        const windows::TransactionArtifactNames own = windows::TransactionArtifactNames::derive(targetName, m_transactionId);
        if (!windows::relativeEntryExists(parent, own.lockName, files))
            return;
        std::string earlierId;
        try {
            earlierId = windows::readRelativeFileBounded(parent, own.lockName, 64, files);
        } catch (const windows::WindowsTransactionJournalError &) {
            refuse(category::kBusy, "an earlier transaction of the target still holds its lock");
        }
        if (!rt::isLowercaseUuidV4(earlierId) || earlierId == m_transactionId)
            refuse(category::kArtifactExists, "the target lock belongs to no recoverable transaction");
        const windows::TransactionArtifactNames earlier = windows::TransactionArtifactNames::derive(targetName, earlierId);
        bool completedSwap = false;
        try {
            const rt::TransactionJournal journal = rt::TransactionJournal::parse(
                windows::readRelativeFileBounded(parent, earlier.journalName, kEarlierJournalLimit, files));
            completedSwap = journal.state == rt::TransactionJournalState::completed;
        } catch (const std::exception &) {
        }
        if (!completedSwap)
            refuse(category::kArtifactExists, "an earlier transaction of the target is unfinished");
        RecoveryCoordinatorSeams seams;
        seams.files = files;
        seams.reportEvent = m_seams.report;
        seams.readSecurityDescriptor = m_seams.files.readSecurityDescriptor;
        seams.openStore = [this](HANDLE) { return m_openStore(); };
        WindowsPersistentRecoveryCoordinator coordinator(m_policy, nullptr, nullptr, std::move(seams));
        const WindowsPersistentRecoveryAttempt attempt = coordinator.runRecoveryAttempt(earlierId);
        if (attempt.resultCode != "completed" || windows::relativeEntryExists(parent, own.lockName, files))
            refuse(category::kArtifactExists, "the old tree of an earlier transaction of the target cannot be removed yet");
        settleEarlierRelaunch(earlierId);
    }

    // The application already runs: it is this install's caller. The earlier
    // transaction's relaunch is recorded as done, so that its recovery host,
    // should it still be waiting to try again, starts no second instance. A
    // failure here leaves the relaunch to that host's own checks.
    void settleEarlierRelaunch(const std::string &earlierId) noexcept
    {
        try {
            const std::unique_ptr<WindowsPersistentTransactionStore> store = m_openStore();
            const auto record = store->read(earlierId);
            if (!record || record->recordState != "completed" || record->relaunchState != "launchPending")
                return;
            const ResolverClaimRecord claim =
                ownResolverClaim(earlierId, record->callerProcessId, record->callerProcessStartIdentity);
            if (store->claimResolver(claim) != ResolverClaimOutcome::held)
                return;
            runAtMostOnceRelaunch([&] { return store->consumeResolverClaim(claim); },
                                  [&] { store->markLaunchAttempting(earlierId); }, [] {},
                                  [&](bool launched) { store->recordRelaunchOutcome(earlierId, launched); });
        } catch (...) {
        }
    }

    // Runs the steps of a prepare from its record on. A transaction that
    // fails before it took the target's lock (another transaction of the
    // target took it first, or its recovery host did not start) changed
    // nothing beside the target: it records itself rolled back and removes
    // its recovery host before the session ends, rather than leave both
    // for a later boot to find unfinished.
    template <typename Steps>
    std::string resolvingUnstartedPrepare(Steps &&steps)
    {
        try {
            return steps();
        } catch (...) {
            resolveUnstartedPrepare();
            throw;
        }
    }

    void resolveUnstartedPrepare() noexcept
    {
        if (!m_files->leftNothingBesideTarget())
            return;
        try {
            const auto record = m_store->read(m_transactionId);
            if (record && record->recordState != "preparing")
                return;
            if (record) {
                m_store->markCancelling(m_transactionId);
                m_store->markCleanupPending(m_transactionId, "rolledBackCleanupPending", "oldTarget");
                m_store->markTerminal(m_transactionId, "rolledBack", "oldTarget");
            }
        } catch (...) {
            // The recovery host resolves what this could not record.
            return;
        }
        if (!m_hostRequested)
            return;
        // A host that runs already finds the record terminal and ends.
        try {
            removeHost();
        } catch (...) {
        }
        m_hostRequested = m_hostStarted = false;
    }

    // A claim on a transaction's relaunch by this process.
    ResolverClaimRecord ownResolverClaim(const std::string &transactionId, std::uint64_t callerProcessId,
                                         std::int64_t callerStartIdentity) const
    {
        ResolverClaimRecord claim;
        claim.schemaVersion = 1;
        claim.transactionId = transactionId;
        claim.resolverProcessId = m_ownProcessId;
        claim.resolverProcessStartIdentity = m_ownStartIdentity;
        claim.callerProcessId = callerProcessId;
        claim.callerProcessStartIdentity = callerStartIdentity;
        claim.claimNonce = generateReadyToken();
        claim.state = "claimed";
        return claim;
    }

    // Steps 4 to 8 of construction, once the derived class has built its
    // host names.
    void recordProcesses(HANDLE callerProcess)
    {
        m_callerProcess = callerProcess;
        m_ownProcessId = GetCurrentProcessId();
        m_ownStartIdentity = windows::processStartIdentityOfHandle(GetCurrentProcess());
        m_callerProcessId = callerProcess ? GetProcessId(callerProcess) : 0;
        m_callerStartIdentity = windows::processStartIdentityOfHandle(callerProcess);
    }

    // openStore opens the transaction store; it is kept for the earlier
    // transactions this one may have to finish.
    void buildSwap(std::function<std::unique_ptr<WindowsPersistentTransactionStore>()> openStore,
                   std::unique_ptr<ArchiveRestageResult> restage, const rt::ExpectedPayloadIdentity &expected,
                   bool volumeBarrier, std::unique_ptr<WindowsProcessLauncher> launcher)
    {
        m_openStore = std::move(openStore);
        m_store = m_openStore();
        m_restage = std::move(restage);
        m_verifier = std::make_unique<AuthenticodeWindowsPayloadVerifier>(expected, m_seams.files);
        WindowsFileTransactionOptions options;
        options.injector = m_seams.faultInjector;
        options.ownerProcessStartIdentity = m_ownStartIdentity;
        options.commitJournalRemoved = [this] {
            m_store->markCleanupPending(m_transactionId, "completedCleanupPending", "newTarget");
        };
        options.commitLockReleased = [this] { m_store->markTerminal(m_transactionId, "completed", "newTarget"); };
        options.cancelJournalRemoved = [this] {
            m_store->markCleanupPending(m_transactionId, "rolledBackCleanupPending", "oldTarget");
        };
        options.cancelLockReleased = [this] { m_store->markTerminal(m_transactionId, "rolledBack", "oldTarget"); };
        if (volumeBarrier) {
            const windows::FileSystemSeams files = m_seams.files.files;
            options.directoryFlushed = [files](HANDLE directory) { windows::volumeDurabilityBarrier(directory, files); };
        }
        ArchiveRestageResult *released = m_restage.get();
        options.stageVerified = [released] { released->release(); };
        options.reportEvent = m_seams.report;
        options.seams = m_seams.files.files;
        m_files = std::make_unique<WindowsFileTransaction>(m_targetPath, m_restage->payloadPath(), m_transactionId,
                                                           m_ownProcessId, expected, *m_verifier,
                                                           m_restage->parentDirectory(), m_restage->rootDirectory(),
                                                           std::move(options));
        m_launcher = std::move(launcher);
        m_relaunch = std::make_unique<VerifiedRelaunchTarget>(expected, *m_verifier, *m_launcher, m_seams.report);
    }

    void beginPreparing(const std::string &snapshot)
    {
        m_store->beginPreparing(m_transactionId, m_targetPath, snapshot, m_ownProcessId, m_ownStartIdentity,
                                m_callerProcessId, m_callerStartIdentity, m_recoveryReadyNonce);
    }

    std::string prepareSwap()
    {
        m_files->prepare();
        std::string journal = m_files->preparedJournal();
        m_store->markPrepared(m_transactionId, journal);
        return journal;
    }

    // A cancelled install hands the restaged payload back under its stage
    // name; nobody is left to use it, so it goes with the transaction.
    bool removeReturnedPayload() noexcept
    {
        try {
            m_verifier->releaseRetainedHandles();
            m_files->releaseStage();
            m_restage->removeReturnedPayload();
            return true;
        } catch (...) {
            return false;
        }
    }

    void removeRecoveryHost()
    {
        if (!m_hostStarted)
            return;
        removeHost();
        m_hostStarted = false;
    }
    // Removes this transaction's recovery host; the flag is cleared after.
    virtual void removeHost() = 0;

    std::wstring m_targetPath;
    std::string m_transactionId;
    rt::HelperPolicy m_policy;
    PreparedTransactionSeams m_seams;
    std::string m_relaunchPrefix;
    std::string m_recoveryReadyNonce;
    DWORD m_ownProcessId = 0;
    std::int64_t m_ownStartIdentity = 0;
    DWORD m_callerProcessId = 0;
    std::int64_t m_callerStartIdentity = 0;
    HANDLE m_callerProcess = nullptr; // borrowed
    bool m_hostStarted = false;
    // Set before the host is asked to start: a task may exist from then on.
    bool m_hostRequested = false;
    std::function<std::unique_ptr<WindowsPersistentTransactionStore>()> m_openStore;
    std::unique_ptr<WindowsPersistentTransactionStore> m_store;
    std::unique_ptr<ArchiveRestageResult> m_restage;
    std::unique_ptr<AuthenticodeWindowsPayloadVerifier> m_verifier;
    std::unique_ptr<WindowsFileTransaction> m_files;
    std::unique_ptr<WindowsProcessLauncher> m_launcher;
    std::unique_ptr<VerifiedRelaunchTarget> m_relaunch;
};

class WindowsDirectoryPreparedTransaction final : public DirectoryPreparedTransactionBase {
public:
    WindowsDirectoryPreparedTransaction(const std::wstring &targetPath, std::unique_ptr<ArchiveRestageResult> restage,
                                        const std::string &transactionId, const rt::ExpectedPayloadIdentity &expected,
                                        const rt::HelperPolicy &policy, const ProtectedHelperEndpointRecord &endpoint,
                                        HANDLE callerProcess, const PreparedTransactionSeams &seams)
        : DirectoryPreparedTransactionBase(targetPath, transactionId, policy, seams, "protected"), m_endpoint(endpoint),
          m_names(buildRecoveryHostNames(m_endpoint, transactionId, m_recoveryReadyNonce)),
          m_controller(seams.protectedHostController ? seams.protectedHostController()
                                                     : std::make_unique<TaskSchedulerWindowsRecoveryHostController>())
    {
        recordProcesses(callerProcess);
        buildSwap([this] { return std::make_unique<WindowsPersistentTransactionStore>(m_policy, m_callerProcess, true); },
                  std::move(restage), expected, true,
                  std::make_unique<CallerTokenWindowsLauncher>(callerProcess, seams.report));
    }

    std::string prepare() override
    {
        const std::string snapshot = m_files->initialJournalSnapshot();
        finishEarlierCleanup();
        WindowsProtectedHelperLocator::bindTransactionEndpoint(m_transactionId, m_endpoint);
        return resolvingUnstartedPrepare([&] {
            beginPreparing(snapshot);
            m_hostRequested = true;
            m_controller->ensureHostStarted(m_names, kRecoveryHostStartupTimeoutMilliseconds);
            m_hostStarted = true;
            return prepareSwap();
        });
    }

private:
    // The recovery host removes itself once the record is terminal; a task
    // left behind finds nothing to do, so its removal may fail quietly.
    void removeHost() override
    {
        try {
            m_controller->removeHost(m_names);
        } catch (const std::exception &) {
        }
    }

    ProtectedHelperEndpointRecord m_endpoint;
    RecoveryHostNames m_names;
    std::unique_ptr<WindowsRecoveryHostController> m_controller;
};

class WindowsPortableDirectoryPreparedTransaction final : public DirectoryPreparedTransactionBase {
public:
    WindowsPortableDirectoryPreparedTransaction(const std::wstring &targetPath,
                                                std::unique_ptr<ArchiveRestageResult> restage,
                                                const std::string &transactionId,
                                                const rt::ExpectedPayloadIdentity &expected,
                                                const rt::HelperPolicy &policy,
                                                const PortableRecoveryHostEndpoint &endpoint, HANDLE callerProcess,
                                                const PreparedTransactionSeams &seams)
        : DirectoryPreparedTransactionBase(targetPath, transactionId, policy, seams, "portable"),
          m_endpoint(endpoint),
          m_names(reportingFailure(seams, helper_event::kPortableRecoveryHostFailure,
                                   [&] { return buildPortableRecoveryHostNames(m_endpoint, transactionId, m_recoveryReadyNonce); })),
          m_controller(seams.portableHostController ? seams.portableHostController()
                                                    : std::make_unique<TaskSchedulerPortableWindowsRecoveryHostController>(
                                                          PortableRecoveryTaskSeams{{}, seams.report, {}}))
    {
        reportingFailure(seams, helper_event::kPortableCallerIdentityFailure, [&] { recordProcesses(callerProcess); });
        const auto openStore = [this] {
            auto portableStore = reportingFailure(m_seams, helper_event::kPortableRecoveryStorageFailure, [&] {
                return std::make_unique<WindowsPortableTransactionStore>(m_policy, m_callerProcess, true, nullptr,
                                                                         m_seams.portableStore);
            });
            return std::make_unique<WindowsPersistentTransactionStore>(m_policy, m_callerProcess,
                                                                       std::move(portableStore));
        };
        buildSwap(openStore, std::move(restage), expected, false, std::make_unique<CreateProcessWindowsLauncher>());
    }

    std::string prepare() override
    {
        FailureEvent event(helper_event::kPortableTargetRequestFailure, m_seams.report);
        const std::string snapshot = m_files->initialJournalSnapshot();
        event.set(helper_event::kPortableParentMutationAuthorityFailure);
        finishEarlierCleanup();
        const auto begin = [&] {
            event.set(helper_event::kPortableTargetRequestFailure);
            openLocator(m_transactionId, m_policy, m_endpoint, m_callerProcess, m_seams.portableStore);
            event.set(helper_event::kPortableRecoveryStorageFailure);
            beginPreparing(snapshot);
        };
        const auto host = [&] {
            event.set(helper_event::kPortableRecoveryHostFailure);
            m_hostRequested = true;
            m_controller->ensureHostStarted(m_names, kRecoveryHostStartupTimeoutMilliseconds);
            m_hostStarted = true;
        };
        const auto prepareStep = [&] {
            event.set(helper_event::kPortableTargetMarkerFailure);
            m_files->prepare();
            event.set(helper_event::kPortableRecoveryStorageFailure);
            std::string journal = m_files->preparedJournal();
            m_store->markPrepared(m_transactionId, journal);
            return journal;
        };
        return resolvingUnstartedPrepare([&] { return runPortableRecoveryPrepare(begin, host, prepareStep); });
    }

    void acceptCommit() override
    {
        DirectoryPreparedTransactionBase::acceptCommit();
        m_files->acceptCommit();
    }

private:
    void removeHost() override { m_controller->removeHost(m_names); }

    PortableRecoveryHostEndpoint m_endpoint;
    PortableRecoveryHostNames m_names;
    std::unique_ptr<PortableWindowsRecoveryHostController> m_controller;
};

} // namespace

std::unique_ptr<rt::NativeInstallPreparedTransactionV1>
createDirectoryPreparedTransaction(const std::wstring &targetPath, std::unique_ptr<ArchiveRestageResult> restage,
                                   const std::string &transactionId, const rt::ExpectedPayloadIdentity &expected,
                                   const rt::HelperPolicy &policy, const ProtectedHelperEndpointRecord &endpoint,
                                   HANDLE callerProcess, const PreparedTransactionSeams &seams)
{
    return std::make_unique<WindowsDirectoryPreparedTransaction>(targetPath, std::move(restage), transactionId, expected,
                                                                 policy, endpoint, callerProcess, seams);
}

std::unique_ptr<rt::NativeInstallPreparedTransactionV1>
createPortableDirectoryPreparedTransaction(const std::wstring &targetPath,
                                           std::unique_ptr<ArchiveRestageResult> restage,
                                           const std::string &transactionId,
                                           const rt::ExpectedPayloadIdentity &expected,
                                           const rt::HelperPolicy &policy,
                                           const PortableRecoveryHostEndpoint &endpoint, HANDLE callerProcess,
                                           const PreparedTransactionSeams &seams)
{
    return std::make_unique<WindowsPortableDirectoryPreparedTransaction>(
        targetPath, std::move(restage), transactionId, expected, policy, endpoint, callerProcess, seams);
}

} // namespace vornel::helper
