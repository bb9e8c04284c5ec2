/*
 * Keeps a transaction's current state in one journal file and moves it forward by replacing that
 * file whole. A new state is written under a second "next" name, flushed, and then renamed over
 * the journal, so the journal name is not rewritten in place. Recovery reads both names, sorts
 * each into absent, empty, corrupt or valid, and decides which state counts. Writing a state runs
 * that recovery first, so a leftover from an interrupted write is settled before a new one begins.
 * File access goes through the borrowed parent directory handle and the shared seams.
 */
#include "windows/files/transaction_journal.h"

#include <algorithm>
#include <limits>

namespace vornel::windows {

namespace rt = runtime::internal;
namespace cp = journal_checkpoint;

namespace {

constexpr DWORD kReadBlock = 4096;

[[noreturn]] void refuse(std::int32_t category, const char *message)
{
    throw WindowsTransactionJournalError(category, message);
}

// Each value returned here must be directly followed by its matching "after" checkpoint, because
// persist reports completion as this value plus one. States without a case of their own use the
// completed pair.
std::uint8_t beforeCheckpoint(TransactionJournalState state)
{
    switch (state) {
    case TransactionJournalState::prepared:
        return cp::kBeforePrepared;
    case TransactionJournalState::backupCreated:
        return cp::kBeforeBackupCreated;
    case TransactionJournalState::targetActivated:
        return cp::kBeforeTargetActivated;
    default:
        return cp::kBeforeCompleted;
    }
}

} // namespace

// Sorts one file into a status and keeps its handle open in the result, so a later rename or
// delete acts on the same object whose bytes were parsed. An entry that vanishes after the
// existence test makes the open throw; it is not reported as absent.
JournalCandidate readJournalCandidate(HANDLE directory, std::u16string_view name, bool isNext,
                                      const FileSystemSeams &seams)
{
    JournalCandidate candidate;
    if (!relativeEntryExists(directory, name, seams))
        return candidate;

    // The ".next" is opened without sharing: a writer still holding it makes
    // this a sharing violation instead of a read of half-written bytes.
    const ACCESS_MASK access = GENERIC_READ | SYNCHRONIZE | FILE_READ_ATTRIBUTES | (isNext ? DELETE : 0);
    // The journal itself is opened without write sharing, so a handle still open for writing makes
    // this open fail too.
    const ULONG share = isNext ? 0 : (FILE_SHARE_READ | FILE_SHARE_DELETE);
    candidate.handle = openRelative(directory, name, access, share, FILE_OPEN,
                                    FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, FILE_ATTRIBUTE_NORMAL,
                                    nullptr, seams);
    LARGE_INTEGER origin{};
    if (!SetFilePointerEx(candidate.handle.get(), origin, nullptr, FILE_BEGIN))
        throwJournalWin32Error(GetLastError(), "journal candidate seek failed");
    char block[kReadBlock];
    // A 5000-byte file arrives as 4096 bytes, then 904, and a third read of 0 bytes ends the loop.
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(candidate.handle.get(), block, kReadBlock, &got, nullptr))
            throwJournalWin32Error(GetLastError(), "journal candidate read failed");
        if (got == 0)
            break;
        // Tested before appending, so the buffer stays within the limit and a file of exactly that
        // size is accepted. An oversized file throws instead of counting as corrupt, which stops
        // recovery.
        if (candidate.bytes.size() + got > rt::kMaxJournalBytes)
            refuse(rt::kJournalInvalidInput, "journal candidate exceeds size limit");
        candidate.bytes.append(block, got);
    }
    if (candidate.bytes.empty()) {
        candidate.status = JournalCandidateStatus::empty;
        return candidate;
    }
    // Only a journal error means corrupt content; other exceptions, such as a failed allocation,
    // pass through to the caller.
    try {
        candidate.journal = TransactionJournal::parse(candidate.bytes);
        candidate.status = JournalCandidateStatus::valid;
    } catch (const WindowsTransactionJournalError &) {
        candidate.status = JournalCandidateStatus::corrupt;
    }
    return candidate;
}

WindowsTransactionJournal::WindowsTransactionJournal(HANDLE parentDirectory, TransactionArtifactNames names,
                                                     WindowsTransactionFaultInjector *injector, FileSystemSeams seams)
    : m_parentDirectory(parentDirectory),
      m_names(std::move(names)),
      m_injector(injector ? injector : &m_defaultInjector),
      m_seams(std::move(seams))
{
}

// The handle is closed before the directory flush because, under the classic delete disposition,
// the name goes away only when the last handle closes.
void WindowsTransactionJournal::discardCandidate(JournalCandidate &candidate)
{
    deleteByHandle(candidate.handle.get(), m_seams);
    candidate.handle.close();
    flushContainingDirectory(m_parentDirectory, m_seams);
}

TransactionJournal WindowsTransactionJournal::promoteCandidate(JournalCandidate &journalFile, JournalCandidate &next)
{
    TransactionJournal promoted = *next.journal;
    const std::string promotedBytes = next.bytes;
    // With no journal present the rename may not replace, so a journal that appeared since the
    // read makes it fail instead of being overwritten.
    const bool replacing = journalFile.status != JournalCandidateStatus::absent;
    journalFile.handle.close();
    renameRelative(next.handle.get(), m_parentDirectory, m_names.journalName, replacing, m_seams);
    // This handle was opened without sharing; left open, it would make the read-back below fail
    // with a sharing violation.
    next.handle.close();
    flushContainingDirectory(m_parentDirectory, m_seams);

    // The one read-back of the journal: a promotion acts on bytes that no
    // writer vouched for after a crash, so the result is checked on disk.
    const JournalCandidate readBack = readJournalCandidate(m_parentDirectory, m_names.journalName, false, m_seams);
    if (readBack.status != JournalCandidateStatus::valid || readBack.bytes != promotedBytes)
        refuse(rt::kJournalWin32Failure, "promoted journal readback changed");
    return promoted;
}

// Returns the state that counts, or nothing when no transaction was recorded. It may delete or
// promote the next file on the way; when it refuses a candidate, both files stay as they were.
std::optional<TransactionJournal> WindowsTransactionJournal::recoverAuthoritative()
{
    using Status = JournalCandidateStatus;
    JournalCandidate journalFile = readJournalCandidate(m_parentDirectory, m_names.journalName, false, m_seams);
    JournalCandidate next = readJournalCandidate(m_parentDirectory, m_names.journalNextName, true, m_seams);

    // A damaged journal is never repaired automatically.
    if (journalFile.status == Status::empty || journalFile.status == Status::corrupt)
        refuse(rt::kJournalInvalidInput, "durable journal is empty or corrupt");

    // Without a journal, only a prepared candidate can be promoted, matching the only first state
    // persist accepts. An empty one holds no state and is dropped, while a corrupt one has nothing
    // to be compared with and is refused.
    if (journalFile.status == Status::absent) {
        switch (next.status) {
        case Status::absent:
            return std::nullopt;
        case Status::empty:
            discardCandidate(next);
            return std::nullopt;
        case Status::valid:
            if (next.journal->state == TransactionJournalState::prepared)
                return promoteCandidate(journalFile, next);
            break;
        case Status::corrupt:
            break;
        }
        refuse(rt::kJournalInvalidInput, "initial journal candidate is not authoritative");
    }

    const TransactionJournal &current = *journalFile.journal;
    switch (next.status) {
    case Status::absent:
        return current;
    case Status::empty:
        discardCandidate(next);
        return current;
    case Status::corrupt:
        // Unparsable bytes are discarded only if they pass as a torn write following the current
        // state; the journal then remains in force.
        if (rt::isTornWriteOf(current, next.bytes)) {
            TransactionJournal result = current;
            discardCandidate(next);
            return result;
        }
        break;
    case Status::valid:
        if (rt::isStrictForwardOf(current, *next.journal))
            return promoteCandidate(journalFile, next);
        break;
    }
    refuse(rt::kJournalInvalidInput, "journal candidate is not a strict forward transition");
}

void WindowsTransactionJournal::persist(const TransactionJournal &journal)
{
    const std::uint8_t before = beforeCheckpoint(journal.state);
    m_injector->inject(before);
    m_injector->inject(cp::kPersistStarted);

    // Serialized before recovery touches the disk, so a failure here changes nothing.
    const std::string bytes = TransactionJournal::serialize(journal);
    const std::optional<TransactionJournal> current = recoverAuthoritative();
    const bool forward = current ? rt::isStrictForwardOf(*current, journal)
                                 : journal.state == TransactionJournalState::prepared;
    if (!forward)
        refuse(rt::kJournalInvalidInput, "journal persistence is not a strict forward transition");

    // Creation fails if the name exists, which recovery has just ruled out by promoting,
    // discarding or refusing any leftover. DELETE access lets the same handle perform the rename.
    UniqueHandle next = openRelative(m_parentDirectory, m_names.journalNextName,
                                     GENERIC_READ | GENERIC_WRITE | DELETE | SYNCHRONIZE,
                                     FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_CREATE,
                                     FILE_WRITE_THROUGH | FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE,
                                     FILE_ATTRIBUTE_NORMAL, nullptr, m_seams);
    m_injector->inject(cp::kNextCreated);

    std::size_t offset = 0;
    while (offset < bytes.size()) {
        const DWORD chunk = static_cast<DWORD>(
            std::min<std::size_t>(bytes.size() - offset, std::numeric_limits<DWORD>::max()));
        DWORD written = 0;
        // A successful write of zero bytes counts as failure, since offset would otherwise never
        // advance.
        if (!WriteFile(next.get(), bytes.data() + offset, chunk, &written, nullptr) || written == 0)
            refuse(rt::kJournalWin32Failure, "journal write failed or was short");
        offset += written;
    }
    m_injector->inject(cp::kNextWritten);

    // The content must be flushed before the rename, or a crash could leave the journal name on
    // incomplete data.
    const BOOL flushed = m_seams.flushFileBuffers ? m_seams.flushFileBuffers(next.get()) : FlushFileBuffers(next.get());
    if (!flushed)
        throwJournalWin32Error(GetLastError(), "FlushFileBuffers journal failure");
    m_injector->inject(cp::kNextFlushed);

    renameRelative(next.get(), m_parentDirectory, m_names.journalName, true, m_seams);
    m_injector->inject(cp::kNextRenamed);

    flushContainingDirectory(m_parentDirectory, m_seams);
    // Reported only after the directory flush, so the "after" checkpoint follows the rename's own
    // flush.
    m_injector->inject(static_cast<std::uint8_t>(before + 1));
    next.close();
}

// A missing journal counts as already removed, so the call can be repeated.
void WindowsTransactionJournal::removeJournal()
{
    if (!relativeEntryExists(m_parentDirectory, m_names.journalName, m_seams))
        return;
    UniqueHandle journalFile = openRelative(m_parentDirectory, m_names.journalName,
                                            DELETE | SYNCHRONIZE | FILE_READ_ATTRIBUTES,
                                            FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_OPEN,
                                            FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE,
                                            FILE_ATTRIBUTE_NORMAL, nullptr, m_seams);
    deleteByHandle(journalFile.get(), m_seams);
    flushContainingDirectory(m_parentDirectory, m_seams);
    journalFile.close();
}

} // namespace vornel::windows
