#pragma once

// What a helper other than the preparing one may believe about a transaction:
// the durable journal must be the one its record was prepared with, the lock
// beside the target is taken or recognised, and the layout left by an
// interrupted commit or rollback is classified without repairing anything.
// The volume barrier after directory flushes runs only for protected
// installations: opening the volume device needs administrative rights that
// a per-user recovery does not hold.

#include "runtime/helper_policy.h"
#include "runtime/persistent_transaction_record.h"
#include "runtime/transaction_journal_document.h"
#include "windows/files/handle_relative_files.h"
#include "windows/front/helper_trust.h"
#include "windows/files/unique_handle.h"

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vornel::helper {

// How a recovery touches the file system: the volume barrier flag and the
// seams every primitive is called with.
struct RecoveryFileAccess {
    bool volumeBarrier = true;
    windows::FileSystemSeams seams;

    static RecoveryFileAccess forPolicy(const runtime::internal::HelperPolicy &policy,
                                        windows::FileSystemSeams seams = {})
    {
        return RecoveryFileAccess{!policy.portable, std::move(seams)};
    }
};

struct BoundJournal {
    std::optional<runtime::internal::TransactionJournal> journal;
    bool present() const noexcept { return journal.has_value(); }
    int state() const noexcept { return journal ? static_cast<int>(journal->state) : -1; }
};

enum class RecoveryLockStatus : std::uint8_t { absent = 0, held = 1, busy = 2, foreign = 3, unreadable = 4 };

struct RecoveryLockAcquisition {
    RecoveryLockStatus status = RecoveryLockStatus::absent;
    windows::UniqueHandle handle;
    bool created = false;
};

enum class ResolvedTopology : std::uint8_t { undetermined = 0, newTargetActive = 1, oldTargetRestored = 2 };

// The record's prepared journal, its artifact names and the target's parent,
// with whether that parent is still the one the journal names.
struct RecordParent {
    runtime::internal::TransactionJournal journal;
    runtime::internal::TransactionArtifactNames names;
    windows::UniqueHandle parent;
    bool sameParent = false;
};
RecordParent openRecordParent(const PersistentTransactionRecord &record, const RecoveryFileAccess &access = {});

windows::UniqueHandle openAuthoritativeParent(const std::wstring &path, const RecoveryFileAccess &access = {});
BoundJournal loadBoundJournal(const PersistentTransactionRecord &record, const RecoveryFileAccess &access = {});
RecoveryLockAcquisition acquireRecoveryLock(HANDLE parent, const runtime::internal::TransactionArtifactNames &names,
                                            const std::string &transactionId, bool createIfMissing,
                                            const RecoveryFileAccess &access = {});
// Deletes the lock through its handle, closes it and flushes the parent.
void removeRecoveryLock(HANDLE parent, windows::UniqueHandle &lock, const RecoveryFileAccess &access);
ResolvedTopology classifyResolvedTopology(const PersistentTransactionRecord &record,
                                          const runtime::internal::HelperPolicy &policy, bool allowLock,
                                          HANDLE callerProcess, const RecoveryFileAccess &access = {});
void flushDirectoryDurably(HANDLE directory, const RecoveryFileAccess &access);
std::wstring recoveryCallerExecutablePath(HANDLE process);
bool matchesApplicationSigner(const HelperExecutableIdentity &identity,
                              const runtime::internal::HelperPolicy &policy);
bool payloadMatchesExpected(HANDLE directory, std::u16string_view name,
                            const runtime::internal::ExpectedPayloadIdentity &expected) noexcept;
bool installIdentityMatches(HANDLE parent, const runtime::internal::TransactionJournal &journal,
                            const PersistentTransactionRecord &record, const runtime::internal::HelperPolicy &policy,
                            HANDLE callerProcess) noexcept;

// The record's target joined with a payload-relative path.
std::wstring joinTargetPath(const std::u16string &targetPathHint, const std::u16string &relativePath);

} // namespace vornel::helper
