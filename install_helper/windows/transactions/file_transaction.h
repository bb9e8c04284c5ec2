#pragma once

// The journalled replacement of an application directory by a staged one
// beside it. The stage is proved and moved to a hidden prepared name, the
// target moves to a backup name, the prepared directory takes the target's
// name, and the backup goes. Every object is held open and proved by its file
// identity before each change; every change is a handle-relative rename in
// the one parent directory, followed by a directory flush and a durable
// journal step; a lock file per target keeps a second transaction out. After
// a crash the journal alone lets recovery finish or undo the swap.

#include "runtime/transaction_journal_document.h"
#include "windows/files/handle_relative_files.h"
#include "windows/front/helper_event_log.h"
#include "windows/front/payload_verifier.h"
#include "windows/files/transaction_journal.h"
#include "windows/files/unique_handle.h"

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace vornel::windows {

using runtime::internal::ExpectedPayloadIdentity;

// Categories of WindowsFileTransactionError.
namespace file_transaction_category {
inline constexpr std::int32_t kState = 0;          // call not allowed now, or an unusable argument, handle or owner
inline constexpr std::int32_t kTargetParent = 1;   // the parent path no longer names the pinned parent
inline constexpr std::int32_t kStage = 2;          // the stage (prepared, activated) changed or cannot be proved
inline constexpr std::int32_t kPayload = 3;        // the payload is not the expected one, or could not be verified
inline constexpr std::int32_t kTarget = 4;         // the target changed
inline constexpr std::int32_t kVolume = 5;         // stage and target on different volumes
inline constexpr std::int32_t kArtifactExists = 6; // a derived transaction name is taken
inline constexpr std::int32_t kBusy = 7;           // rename or lock refused with a sharing or lock violation
inline constexpr std::int32_t kWin32 = 8;          // any other rename or lock failure, or no lock to release
} // namespace file_transaction_category

class WindowsFileTransactionError : public std::runtime_error {
public:
    WindowsFileTransactionError(std::int32_t category, const std::string &message)
        : std::runtime_error(message), m_category(category)
    {
    }
    std::int32_t category() const noexcept { return m_category; }

private:
    std::int32_t m_category;
};

// Appends " (Win32 error N)" and raises category 7 for codes 32 and 33, else
// 8. The code is passed in: it must come from the failure itself (a journal
// error's win32Code()), because clean-up calls and the first throw of a
// process both overwrite the thread's last error.
[[noreturn]] void throwFileTransactionWin32Error(const std::string &message, DWORD code);

// The creation time (FILETIME as one value) of a running process; the
// process must be openable for limited query.
std::int64_t retainOwnerProcess(DWORD processId);
// The creation time of an open process (the current-process pseudo handle
// included).
std::int64_t processStartIdentityOfHandle(HANDLE processHandle);

// Durable checkpoints of the directory moves; the journal's own are in
// journal_checkpoint.
namespace transaction_checkpoint {
inline constexpr std::uint8_t kBeforePreparedRename = 2;
inline constexpr std::uint8_t kPreparedRenamed = 3;
inline constexpr std::uint8_t kPreparedFlushed = 4;
inline constexpr std::uint8_t kBeforeBackupRename = 5;
inline constexpr std::uint8_t kBackupRenamed = 6;
inline constexpr std::uint8_t kBackupFlushed = 7;
inline constexpr std::uint8_t kBeforeActivationRename = 10;
inline constexpr std::uint8_t kActivationRenamed = 11;
inline constexpr std::uint8_t kActivationFlushed = 12;
// The lock's ".next" exists, bound or not, and is not yet renamed.
inline constexpr std::uint8_t kLockNextCreated = 22;
} // namespace transaction_checkpoint

// Everything a transaction may be given beyond its identity; all optional.
struct WindowsFileTransactionOptions {
    WindowsTransactionFaultInjector *injector = nullptr; // borrowed; none does nothing
    std::function<void()> commitJournalRemoved;
    std::function<void()> commitLockReleased;
    std::function<void()> cancelJournalRemoved;
    std::function<void()> cancelLockReleased;
    // When absent, the owner process is opened to read it.
    std::optional<std::int64_t> ownerProcessStartIdentity;
    // Called after every directory flush with the flushed directory.
    std::function<void(HANDLE directory)> directoryFlushed;
    // Called once in prepare, after the last proof of the stage.
    std::function<void()> stageVerified;
    // Receives the helper event indexes; the event log unless a test records.
    helper::HelperEventReporter reportEvent = helper::systemHelperEventReporter();
    FileSystemSeams seams;
};

class WindowsFileTransaction {
public:
    // pinnedParent (the target's parent) and pinnedStageRoot are borrowed and
    // duplicated; payloadVerifier is borrowed and must outlive the transaction.
    WindowsFileTransaction(const std::wstring &targetPath, const std::wstring &stagePath, const std::string &transactionId,
                           DWORD ownerProcessId, ExpectedPayloadIdentity expectedPayloadIdentity,
                           helper::WindowsInstallPayloadVerifier &payloadVerifier, HANDLE pinnedParent,
                           HANDLE pinnedStageRoot, WindowsFileTransactionOptions options = {});
    ~WindowsFileTransaction();

    WindowsFileTransaction(const WindowsFileTransaction &) = delete;
    WindowsFileTransaction &operator=(const WindowsFileTransaction &) = delete;

    // The journal as it will first be persisted; only before anything was done.
    std::string initialJournalSnapshot() const;
    void prepare();
    // The canonical bytes of the current journal.
    std::string preparedJournal() const;
    void acceptCommit();
    void commit();
    void cancel();
    // Once cancelled, the stage is no longer the transaction's: closes the
    // handle that pinned it, so that it can be removed.
    void releaseStage();

    const TransactionArtifactNames &names() const noexcept { return m_names; }
    // The new target is proved in place and the journal durably completed:
    // from here on recovery only finishes the swap, so a commit that fails
    // later has failed only in its clean-up.
    bool newTargetCommitted() const noexcept { return m_newTargetCommitted; }
    // Nothing of this transaction lies beside the target: its lock was never
    // taken and no half-made lock is left, so no journal can exist either.
    bool leftNothingBesideTarget() const noexcept { return !m_lockStarted; }

private:
    void report(unsigned eventIndex) const noexcept;
    void flushAndObserve(HANDLE directory);
    UniqueHandle openParentPath(const std::wstring &path) const;
    void verifyTargetParentPath();
    void verifyStageParentPath();
    void verifyRetainedIdentity(HANDLE directory, std::u16string_view name, const FileIdentity &expected,
                                std::int32_t category);
    void checkPayloadIdentity(HANDLE directory, std::u16string_view name);
    void verificationGroup(std::u16string_view name);
    void durableRename(HANDLE handle, std::u16string_view newName, std::uint8_t before, std::uint8_t renamed,
                       std::uint8_t flushed);
    void requireNoDerivedArtifact();
    void takeExclusiveLock();
    void releaseLock();
    void releaseLockQuietly() noexcept;
    UniqueHandle duplicatePinned(HANDLE handle, const char *message) const;
    void persistState(runtime::internal::TransactionJournalState state);

    std::wstring m_targetParentPath;
    std::wstring m_stageParentPath;
    std::u16string m_stageName;
    TransactionArtifactNames m_names;
    DWORD m_ownerProcessId;
    std::int64_t m_ownerProcessStartIdentity = 0;
    ExpectedPayloadIdentity m_expectedPayloadIdentity;
    helper::WindowsInstallPayloadVerifier &m_payloadVerifier;
    NoWindowsTransactionFaultInjector m_defaultInjector;
    WindowsTransactionFaultInjector *m_injector;
    WindowsFileTransactionOptions m_options;
    UniqueHandle m_targetParent;
    UniqueHandle m_stageParent;
    UniqueHandle m_target;
    UniqueHandle m_stageRoot;
    UniqueHandle m_lock;
    FileIdentity m_parentIdentity;
    FileIdentity m_stageParentIdentity;
    FileIdentity m_targetIdentity;
    FileIdentity m_stageIdentity;
    std::unique_ptr<WindowsTransactionJournal> m_journalStore;
    TransactionJournal m_journal;
    bool m_prepared = false;
    bool m_cancelled = false;
    bool m_journalPersisted = false;
    bool m_commitAccepted = false;
    bool m_completed = false;
    bool m_newTargetCommitted = false;
    bool m_lockStarted = false;
};

} // namespace vornel::windows
