#pragma once

// Finishing or undoing an interrupted directory swap from its durable journal
// alone. The executor looks at what lies beside the target, recognises only
// the layouts an interrupted swap can leave, proves every directory and the
// payload before and after each rename, and steps the journal on as it goes,
// so that a run interrupted in turn is recognised by the next one. Anything
// it does not recognise stops it with manualActionRequired.

#include "runtime/transaction_journal_document.h"
#include "windows/files/handle_relative_files.h"
#include "windows/front/payload_verifier.h"
#include "windows/files/transaction_journal.h"
#include "windows/files/unique_handle.h"

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

namespace vornel::helper {

using runtime::internal::ExpectedPayloadIdentity;

class WindowsProcessLivenessChecker {
public:
    virtual ~WindowsProcessLivenessChecker() = default;
    // True only while the process with this id and creation time runs.
    virtual bool isAlive(std::uint32_t processId, std::uint64_t startIdentity) = 0;
};

class Win32ProcessLivenessChecker final : public WindowsProcessLivenessChecker {
public:
    bool isAlive(std::uint32_t processId, std::uint64_t startIdentity) override;
};

enum class WindowsRecoveryOutcome : std::uint8_t { newTarget = 0, oldTarget = 1 };

enum class RecoveryExecutionResult : std::uint8_t {
    completed = 0,            // rolled forward
    rolledBack = 1,
    noJournal = 2,            // nothing to recover
    ownerActive = 3,          // the lock is held or the owner still runs: try later
    manualActionRequired = 4,
    // The new target is proved in place and the journal completed, but the
    // old tree beside it could not be removed (a file of it still open, a
    // second link): the same run may succeed once that has gone.
    cleanupBlocked = 5,
};

struct PersistentRecoveryCallbacks {
    std::function<void(WindowsRecoveryOutcome)> onJournalRemoved;
    std::function<void(WindowsRecoveryOutcome)> onLockRemoved;
    // Once a journal is found and its owner is gone, before any change.
    std::function<void()> beforeRecovery;
};

class PersistentRecoveryExecutor {
public:
    // verifier and livenessChecker are borrowed. With durableFlush every
    // directory flush is followed by a flush of the whole volume. Raises for a
    // transaction id that is not a lower-case UUID v4.
    PersistentRecoveryExecutor(const std::wstring &targetPath, const std::string &transactionId,
                               ExpectedPayloadIdentity expected, WindowsInstallPayloadVerifier &verifier,
                               WindowsProcessLivenessChecker &livenessChecker, bool rollbackOnly,
                               PersistentRecoveryCallbacks callbacks, bool durableFlush,
                               windows::FileSystemSeams seams = {});

    // Never raises: every failure inside is manualActionRequired.
    RecoveryExecutionResult run() noexcept;

private:
    struct Run;

    windows::UniqueHandle openRecoveryParent(const std::wstring &path) const;
    windows::FileIdentity identityOf(HANDLE directory, std::u16string_view name) const;
    void renameEntry(HANDLE directory, std::u16string_view name, std::u16string_view newName) const;
    void flushDirectory(HANDLE directory) const;
    bool payloadMatches(HANDLE directory, std::u16string_view name) const;
    // Removes a lock ".next" whose creator died before the rename; false
    // when it is still held.
    bool removeAbandonedLockNext(HANDLE parent) const;
    bool exists(HANDLE directory, std::u16string_view name) const;
    RecoveryExecutionResult execute();
    RecoveryExecutionResult decide(Run &run);
    RecoveryExecutionResult rollForward(Run &run);
    RecoveryExecutionResult rollBack(Run &run);
    void persistState(Run &run, runtime::internal::TransactionJournalState state) const;
    RecoveryExecutionResult finish(Run &run, WindowsRecoveryOutcome outcome) const;

    std::wstring m_targetPath;
    std::wstring m_targetParentPath;
    windows::TransactionArtifactNames m_names;
    ExpectedPayloadIdentity m_expected;
    WindowsInstallPayloadVerifier &m_verifier;
    WindowsProcessLivenessChecker &m_livenessChecker;
    std::int32_t m_rollbackOnly;
    PersistentRecoveryCallbacks m_callbacks;
    bool m_durableFlush;
    windows::FileSystemSeams m_seams;
};

} // namespace vornel::helper
