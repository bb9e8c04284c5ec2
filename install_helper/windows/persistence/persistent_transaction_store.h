#pragma once

// The durable transaction records of protected installations, in the
// local-machine registry under a per-policy index key that only LocalSystem
// and Administrators may change, with the resolver claim beside each record
// and the named mutex that serialises claims between helper processes.
// Every failure raises WindowsPersistentRecoveryError.

#include "runtime/helper_policy.h"
#include "runtime/persistent_transaction_record.h"
#include "windows/portable/portable_transaction_store.h"
#include "windows/transactions/recovery_executor.h"
#include "windows/persistence/registry_key_security.h"
#include "windows/files/unique_handle.h"

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vornel::helper {

using PersistentStoreFaultInjector = RegistryFaultInjector;

namespace persistent_checkpoint {
inline constexpr std::string_view kTransactionKeyCreated = "transactionKeyCreated";
inline constexpr std::string_view kRecordWritten = "recordWritten";
inline constexpr std::string_view kRecordFlushed = "recordFlushed";
inline constexpr std::string_view kIndexFlushed = "indexFlushed";
inline constexpr std::string_view kClaimWritten = "claimWritten";
inline constexpr std::string_view kClaimFlushed = "claimFlushed";
} // namespace persistent_checkpoint

inline constexpr DWORD kResolverClaimMutexWaitMilliseconds = 30000;

// The held claim mutex; released and closed on destruction.
class ResolverClaimMutex {
public:
    ResolverClaimMutex() noexcept = default;
    explicit ResolverClaimMutex(windows::UniqueHandle handle) noexcept : m_handle(std::move(handle)), m_owned(true) {}
    ~ResolverClaimMutex()
    {
        if (m_owned && m_handle)
            ReleaseMutex(m_handle.get());
    }
    ResolverClaimMutex(ResolverClaimMutex &&) noexcept = default;
    ResolverClaimMutex &operator=(ResolverClaimMutex &&) = delete;
    bool owned() const noexcept { return m_owned; }

private:
    windows::UniqueHandle m_handle;
    bool m_owned = false;
};

// The named mutex of a transaction's claims, waited for up to waitMilliseconds.
ResolverClaimMutex acquireResolverClaimMutex(const PersistentTransactionRecord &record, bool portable,
                                             DWORD waitMilliseconds = kResolverClaimMutexWaitMilliseconds);

// A handle of the process with this ID and start identity, or none when it no
// longer runs (or the ID belongs to another process now).
windows::UniqueHandle inspectProcess(std::uint64_t processId, std::int64_t startIdentity, std::string_view role);
bool isClaimantAlive(const ResolverClaimRecord &stored);

// Registry helpers of the protected store.
UniqueKey openPersistentIndex(const runtime::internal::HelperPolicy &policy, HANDLE callerProcess, bool create);
UniqueKey createTransactionKey(HKEY index, const std::string &transactionId, HANDLE callerProcess,
                               const PersistentStoreFaultInjector &faults);
UniqueKey openTransactionKey(HKEY index, const std::string &transactionId, HANDLE callerProcess, REGSAM access);
void writeRecordValue(HKEY transactionKey, const PersistentTransactionRecord &record,
                      const PersistentStoreFaultInjector &faults);
void auditPersistentIndexSecurity(HKEY key, HANDLE callerProcess);
// The audit on a descriptor already read.
void auditPersistentIndexDescriptor(PSECURITY_DESCRIPTOR descriptor, HANDLE callerProcess);
std::optional<ResolverClaimRecord> readResolverClaimValue(HKEY transactionKey, const std::string &transactionId);
void writeResolverClaimValue(HKEY transactionKey, const ResolverClaimRecord &claim,
                             const PersistentStoreFaultInjector &faults);

class WindowsPersistentTransactionStore {
public:
    // A protected store opens (or with create, creates) its index key; a
    // portable store holds no per-user store until that store exists, so it
    // reads nothing and refuses changes.
    WindowsPersistentTransactionStore(const runtime::internal::HelperPolicy &policy, HANDLE callerProcess, bool create,
                                      PersistentStoreFaultInjector faults = {});
    // A portable store over the given per-user store (tests steer its seams).
    WindowsPersistentTransactionStore(const runtime::internal::HelperPolicy &policy, HANDLE callerProcess,
                                      std::unique_ptr<WindowsPortableTransactionStore> portableStore);
    WindowsPersistentTransactionStore(const WindowsPersistentTransactionStore &) = delete;
    WindowsPersistentTransactionStore &operator=(const WindowsPersistentTransactionStore &) = delete;

    std::optional<PersistentTransactionRecord> read(const std::string &transactionId);
    void create(const PersistentTransactionRecord &record);
    void write(const PersistentTransactionRecord &record);

    void beginPreparing(const std::string &transactionId, const std::wstring &targetPath,
                        const std::string &journalCanonical, std::uint64_t executorProcessId,
                        std::int64_t executorStartIdentity, std::uint64_t callerProcessId,
                        std::int64_t callerStartIdentity, const std::string &recoveryReadyNonce);
    void markPrepared(const std::string &transactionId, const std::string &journalCanonical);
    void markCommitAccepted(const std::string &transactionId);
    void markCancelling(const std::string &transactionId);
    void markCleanupPending(const std::string &transactionId, const std::string &state, const std::string &outcome);
    void markTerminal(const std::string &transactionId, const std::string &state, const std::string &outcome);
    void markRelaunchRequested(const std::string &transactionId);
    // Before every launch. newTargetInPlace: the caller has proved the new
    // target in place under a completed journal, so the relaunch need not
    // wait for the old tree's removal (the record may still be
    // commitAccepted or completedCleanupPending).
    void markLaunchAttempting(const std::string &transactionId, bool newTargetInPlace = false);
    void recordRelaunchOutcome(const std::string &transactionId, bool launched);

    ResolverClaimOutcome claimResolver(const ResolverClaimRecord &proposed);
    bool consumeResolverClaim(const ResolverClaimRecord &claim);

    // The recovery executor's hooks, bound by the caller to a transaction.
    void recordCleanupPendingOutcome(const std::string &transactionId, WindowsRecoveryOutcome outcome);
    void recordTerminalOutcome(const std::string &transactionId, WindowsRecoveryOutcome outcome);

    bool portable() const noexcept { return m_portable; }
    // The claim mutex wait; the default is kResolverClaimMutexWaitMilliseconds.
    void setClaimWaitMilliseconds(DWORD milliseconds) noexcept { m_claimWaitMilliseconds = milliseconds; }

private:
    PersistentTransactionRecord requireRecord(const std::string &transactionId, const char *missingError);
    std::optional<ResolverClaimRecord> readStoredClaim(const std::string &transactionId, UniqueKey &key,
                                                       bool &keyMissing);
    void storeClaim(HKEY transactionKey, const ResolverClaimRecord &claim);

    UniqueKey m_index;
    std::unique_ptr<WindowsPortableTransactionStore> m_portableStore;
    HANDLE m_callerProcess = nullptr;
    bool m_portable = false;
    std::string m_policyId;
    std::string m_packageId;
    std::string m_helperSha256;
    PersistentStoreFaultInjector m_faults;
    DWORD m_claimWaitMilliseconds = kResolverClaimMutexWaitMilliseconds;
};

} // namespace vornel::helper
