#pragma once

// Durable storage of the transaction journal in the target's parent
// directory. Every new state is written to the ".next" sibling, flushed, and
// renamed over the journal; a reader that meets both files resolves the pair
// before anything else, so a crash at any point leaves exactly the old state
// or the new one.

#include "runtime/transaction_journal_document.h"
#include "windows/files/handle_relative_files.h"
#include "windows/files/unique_handle.h"

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vornel::windows {

using runtime::internal::TransactionArtifactNames;
using runtime::internal::TransactionJournal;
using runtime::internal::TransactionJournalState;

// Durable checkpoints reported to the fault injector.
namespace journal_checkpoint {
inline constexpr std::uint8_t kBeforePrepared = 0;
inline constexpr std::uint8_t kAfterPrepared = 1;
// 2 to 7 and 10 to 12 belong to the directory moves of the file transaction.
inline constexpr std::uint8_t kBeforeBackupCreated = 8;
inline constexpr std::uint8_t kAfterBackupCreated = 9;
inline constexpr std::uint8_t kBeforeTargetActivated = 13;
inline constexpr std::uint8_t kAfterTargetActivated = 14;
inline constexpr std::uint8_t kBeforeCompleted = 15; // also every later state
inline constexpr std::uint8_t kAfterCompleted = 16;
inline constexpr std::uint8_t kPersistStarted = 17;
inline constexpr std::uint8_t kNextCreated = 18;
inline constexpr std::uint8_t kNextWritten = 19;
inline constexpr std::uint8_t kNextFlushed = 20;
inline constexpr std::uint8_t kNextRenamed = 21;
} // namespace journal_checkpoint

// Test hook told of every durable step. A test that wants to stop the
// transaction at a step throws from inject; the helper itself uses the
// injector that does nothing.
class WindowsTransactionFaultInjector {
public:
    virtual ~WindowsTransactionFaultInjector() = default;
    virtual void inject(std::uint8_t checkpoint) = 0;
};

class NoWindowsTransactionFaultInjector final : public WindowsTransactionFaultInjector {
public:
    void inject(std::uint8_t) override {}
};

enum class JournalCandidateStatus : std::uint8_t { absent = 0, valid = 1, empty = 2, corrupt = 3 };

// One of the two journal files as read: its content, its parse, and the
// still-open handle (which a ".next" holds unshared, with DELETE access).
struct JournalCandidate {
    JournalCandidateStatus status = JournalCandidateStatus::absent;
    UniqueHandle handle;
    std::string bytes;
    std::optional<TransactionJournal> journal;
};

JournalCandidate readJournalCandidate(HANDLE directory, std::u16string_view name, bool isNext,
                                      const FileSystemSeams &seams = {});

class WindowsTransactionJournal {
public:
    // parentDirectory is borrowed and must outlive the journal. With no
    // injector, the one that does nothing is used.
    WindowsTransactionJournal(HANDLE parentDirectory, TransactionArtifactNames names,
                              WindowsTransactionFaultInjector *injector = nullptr, FileSystemSeams seams = {});

    WindowsTransactionJournal(const WindowsTransactionJournal &) = delete;
    WindowsTransactionJournal &operator=(const WindowsTransactionJournal &) = delete;

    const TransactionArtifactNames &names() const noexcept { return m_names; }

    // Makes journal the durable one. It must be the current journal's own
    // state or its immediate successor, or state prepared when there is none.
    void persist(const TransactionJournal &journal);

    // The authoritative journal, or none; resolves a left-over ".next" first.
    std::optional<TransactionJournal> recoverAuthoritative();

    // Deletes the journal file if it exists; a ".next" is left alone.
    void removeJournal();

private:
    void discardCandidate(JournalCandidate &candidate);
    TransactionJournal promoteCandidate(JournalCandidate &journalFile, JournalCandidate &next);

    HANDLE m_parentDirectory;
    TransactionArtifactNames m_names;
    NoWindowsTransactionFaultInjector m_defaultInjector;
    WindowsTransactionFaultInjector *m_injector;
    FileSystemSeams m_seams;
};

} // namespace vornel::windows
