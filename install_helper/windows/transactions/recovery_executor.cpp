/*
 * Takes over the lock of a swap that stopped half way, reads its journal and brings the
 * directories to either the new or the old tree. run() wraps execute(), which opens the parent,
 * takes the lock, resolves the journal and checks its owner, in that order. decide() then compares
 * the journal with what the caller expects and picks rollForward() or rollBack(), and both end in
 * finish(). One Run object carries the handles and the journal through these calls. The lock stays
 * open unshared until it is deleted, so a second run finds it busy.
 */
#include "windows/transactions/recovery_executor.h"

#include "windows/transactions/file_transaction.h"

#include <filesystem>
#include <optional>

namespace vornel::helper {

namespace rt = runtime::internal;
using rt::TransactionJournalState;
using windows::FileIdentity;
using windows::UniqueHandle;
using windows::WindowsTransactionJournalError;

namespace {

// SYNCHRONIZE is needed because the handles are opened for synchronous I/O, which the native open
// refuses without it.
constexpr ACCESS_MASK kDirectoryProbeAccess = SYNCHRONIZE | FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY;
// With FILE_DIRECTORY_FILE a plain file that carries one of the expected names fails to open
// instead of passing for a tree.
constexpr ULONG kDirectoryOptions = FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT;

// An unrecognised layout or a failed proof: the run stops where it is.
struct ManualAction {};

// Turns a broken expectation into ManualAction, which execute() catches around decide(). The type
// is unrelated to WindowsTransactionJournalError, so the handler around the backup's deletion
// cannot mistake a failed proof for a blocked cleanup.
void require(bool condition)
{
    if (!condition)
        throw ManualAction{};
}

// wchar_t has 16 bits on Windows, so the units are copied one for one and surrogate pairs stay
// intact.
std::u16string toU16(const std::wstring &text)
{
    return std::u16string(text.begin(), text.end());
}

std::wstring toWide(std::u16string_view text)
{
    return std::wstring(text.begin(), text.end());
}

} // namespace

bool Win32ProcessLivenessChecker::isAlive(std::uint32_t processId, std::uint64_t startIdentity)
{
    // A process id is reused after its owner ends, so the id alone proves nothing; the start
    // identity has to match as well.
    try {
        if (static_cast<std::uint64_t>(windows::retainOwnerProcess(processId)) != startIdentity)
            return false;
        // A process that has ended stays openable while anyone still holds a
        // handle to it (a waiting recovery host does); it does not run.
        UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
        DWORD exitCode = 0;
        if (!process || !GetExitCodeProcess(process.get(), &exitCode))
            return false;
        // The identity is read again from the very handle that gave the exit code, since the id
        // may have passed to another process between the first check and OpenProcess.
        return exitCode == STILL_ACTIVE
            && static_cast<std::uint64_t>(windows::processStartIdentityOfHandle(process.get())) == startIdentity;
    } catch (...) {
        // Any failure counts as not running, and execute() then goes on to recover; by that time
        // it already holds the lock unshared.
        return false;
    }
}

// What one run holds: the parent, the lock, the journal store and the journal
// as it now stands, and the stage parent once opened.
struct PersistentRecoveryExecutor::Run {
    // Members are destroyed in reverse order, so the store goes before the lock and the parent
    // whose raw handle it was given. The store is optional because it can only be built once both
    // are open.
    UniqueHandle parent;
    UniqueHandle lock;
    std::optional<windows::WindowsTransactionJournal> store;
    rt::TransactionJournal journal;
    UniqueHandle stageParent;
};

PersistentRecoveryExecutor::PersistentRecoveryExecutor(const std::wstring &targetPath, const std::string &transactionId,
                                                       ExpectedPayloadIdentity expected,
                                                       WindowsInstallPayloadVerifier &verifier,
                                                       WindowsProcessLivenessChecker &livenessChecker,
                                                       bool rollbackOnly, PersistentRecoveryCallbacks callbacks,
                                                       bool durableFlush, windows::FileSystemSeams seams)
    : m_expected(std::move(expected)),
      m_verifier(verifier),
      m_livenessChecker(livenessChecker),
      m_rollbackOnly(rollbackOnly ? 1 : 0),
      m_callbacks(std::move(callbacks)),
      m_durableFlush(durableFlush),
      m_seams(std::move(seams))
{
    // The first call returns the size with the terminator, the second the length without it:
    // "C:\App" gives 7, then 6. A length that is not below the size means the path grew between
    // the calls, for instance through a changed current directory, and is refused.
    const DWORD size = GetFullPathNameW(targetPath.c_str(), 0, nullptr, nullptr);
    std::wstring full(size, L'\0');
    const DWORD length = size ? GetFullPathNameW(targetPath.c_str(), size, full.data(), nullptr) : 0;
    if (length == 0 || length >= size)
        throw WindowsTransactionJournalError(rt::kJournalInvalidInput, "recovery target path unavailable");
    full.resize(length);
    const std::filesystem::path target = std::filesystem::path(full).lexically_normal();
    m_targetPath = target.wstring();
    m_targetParentPath = target.parent_path().wstring();
    // The names of all artifacts follow from the target's last component and the transaction id,
    // so a later run with the same two arguments looks for the same entries.
    m_names = windows::TransactionArtifactNames::derive(toU16(target.filename().wstring()), transactionId);
}

RecoveryExecutionResult PersistentRecoveryExecutor::run() noexcept
{
    try {
        return execute();
    } catch (...) {
        return RecoveryExecutionResult::manualActionRequired;
    }
}

// Used for the target's parent and for the stage's. Backup semantics are what lets CreateFileW
// open a directory at all. A link is opened as itself rather than followed, so that its reparse
// attribute shows up in the check below and it is refused.
UniqueHandle PersistentRecoveryExecutor::openRecoveryParent(const std::wstring &path) const
{
    UniqueHandle parent(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE | FILE_TRAVERSE,
                                    windows::kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!parent)
        throw WindowsTransactionJournalError(rt::kJournalInvalidInput, "recovery parent unavailable");
    const FileIdentity identity = windows::queryFileIdentity(parent.get(), m_seams);
    if (!identity.directory || (identity.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        throw WindowsTransactionJournalError(rt::kJournalIdentityRefused, "recovery parent is not authoritative");
    return parent;
}

// Identifies the directory now bearing this name. The handle is closed on return, so the answer
// holds for that moment only and callers ask again around each rename.
FileIdentity PersistentRecoveryExecutor::identityOf(HANDLE directory, std::u16string_view name) const
{
    const UniqueHandle entry = windows::openRelative(directory, name, kDirectoryProbeAccess, windows::kShareAll,
                                                     FILE_OPEN, kDirectoryOptions, FILE_ATTRIBUTE_NORMAL, nullptr,
                                                     m_seams);
    return windows::queryFileIdentity(entry.get(), m_seams);
}

// Renames within one directory and flushes before returning. Callers persist the new journal state
// afterwards, so the journal never claims a rename that may not have reached the disk.
void PersistentRecoveryExecutor::renameEntry(HANDLE directory, std::u16string_view name,
                                             std::u16string_view newName) const
{
    const UniqueHandle entry = windows::openRelative(directory, name, DELETE | kDirectoryProbeAccess,
                                                     windows::kShareAll, FILE_OPEN, kDirectoryOptions,
                                                     FILE_ATTRIBUTE_NORMAL, nullptr, m_seams);
    windows::renameRelative(entry.get(), directory, newName, false, m_seams);
    flushDirectory(directory);
}

void PersistentRecoveryExecutor::flushDirectory(HANDLE directory) const
{
    windows::flushContainingDirectory(directory, m_seams);
    if (m_durableFlush)
        windows::volumeDurabilityBarrier(directory, m_seams);
}

// Equality is not enough: an empty field on both sides would compare equal, so a proof with, say,
// no artifactSha256 fails even against an expectation that lacks it too. A verifier that raises
// also counts as a mismatch. A successful proof may leave handles open in the verifier, which is
// why callers release them before they rename.
bool PersistentRecoveryExecutor::payloadMatches(HANDLE directory, std::u16string_view name) const
{
    try {
        const ExpectedPayloadIdentity observed = m_verifier.verifyPayload(directory, name);
        return observed == m_expected && !observed.packageId.empty() && !observed.authenticodePublisher.empty()
            && !observed.packageIdentitySha256.empty() && !observed.stageProvenanceSha256.empty()
            && !observed.artifactSha256.empty() && !observed.executableRelativePath.empty()
            && !observed.executableSha256.empty();
    } catch (...) {
        return false;
    }
}

// True means that nothing stands in the way any more, whether the file was absent or has just been
// deleted. Errors other than busy are passed on and end in run().
bool PersistentRecoveryExecutor::removeAbandonedLockNext(HANDLE parent) const
{
    if (!exists(parent, m_names.lockNextName))
        return true;
    UniqueHandle next;
    try {
        // Unshared, as its creator holds it until the rename: a file still
        // being made is busy here and stays.
        next = windows::openRelative(parent, m_names.lockNextName, GENERIC_READ | DELETE | SYNCHRONIZE, 0, FILE_OPEN,
                                     FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, FILE_ATTRIBUTE_NORMAL,
                                     nullptr, m_seams);
    } catch (const WindowsTransactionJournalError &error) {
        if (error.category() == rt::kJournalBusy)
            return false;
        throw;
    }
    windows::deleteByHandle(next.get(), m_seams);
    // The deletion takes effect when the handle closes, so the close has to come before the flush.
    next.close();
    flushDirectory(parent);
    return true;
}

bool PersistentRecoveryExecutor::exists(HANDLE directory, std::u16string_view name) const
{
    return windows::relativeEntryExists(directory, name, m_seams);
}

RecoveryExecutionResult PersistentRecoveryExecutor::execute()
{
    Run run;
    run.parent = openRecoveryParent(m_targetParentPath);
    // Looked up before the lock is opened, to tell a place where nothing was ever started from one
    // whose journal has lost its lock. Only the first may yield noJournal.
    const bool journalFileExisted = exists(run.parent.get(), m_names.journalName);
    const bool nextFileExisted = exists(run.parent.get(), m_names.journalNextName);
    try {
        // FILE_OPEN never creates the lock: recovery only takes over an existing one. DELETE is
        // asked for now because the same handle later deletes the file.
        run.lock = windows::openRelative(run.parent.get(), m_names.lockName,
                                         GENERIC_READ | GENERIC_WRITE | DELETE | SYNCHRONIZE, 0, FILE_OPEN,
                                         FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT,
                                         FILE_ATTRIBUTE_NORMAL, nullptr, m_seams);
    } catch (const WindowsTransactionJournalError &error) {
        if (error.category() == rt::kJournalBusy)
            return RecoveryExecutionResult::ownerActive;
        // The code travels in the error: the last-error value does not
        // survive the throw.
        if (!journalFileExisted && !nextFileExisted
            && (error.win32Code() == ERROR_FILE_NOT_FOUND || error.win32Code() == ERROR_PATH_NOT_FOUND))
            return removeAbandonedLockNext(run.parent.get()) ? RecoveryExecutionResult::noJournal
                                                             : RecoveryExecutionResult::ownerActive;
        return RecoveryExecutionResult::manualActionRequired;
    }
    // The lock must hold exactly this transaction's id; one that belongs to another transaction is
    // left untouched.
    if (!windows::fileContentEquals(run.lock.get(), m_names.transactionId))
        return RecoveryExecutionResult::manualActionRequired;

    run.store.emplace(run.parent.get(), m_names, nullptr, m_seams);
    const std::optional<rt::TransactionJournal> journal = run.store->recoverAuthoritative();
    if (journal) {
        if (m_livenessChecker.isAlive(journal->ownerProcessId,
                                      static_cast<std::uint64_t>(journal->ownerProcessStartIdentity)))
            return RecoveryExecutionResult::ownerActive;
        // Runs before decide() has checked anything, so it is also called for a journal that is
        // then refused. If it raises, run() answers manualActionRequired with nothing renamed.
        if (m_callbacks.beforeRecovery)
            m_callbacks.beforeRecovery();
        run.journal = *journal;
        try {
            return decide(run);
        } catch (const ManualAction &) {
            return RecoveryExecutionResult::manualActionRequired;
        }
    }

    // No journal after the pair was resolved: a first ".next" left empty by a
    // crash has been discarded by now, so the files are judged as they stand.
    const bool journalFilesRemain =
        exists(run.parent.get(), m_names.journalName) || exists(run.parent.get(), m_names.journalNextName);
    // Without a journal only a lone target is accepted, which is also what a crash in finish()
    // between removing the journal and the lock leaves. A prepared or backup tree here cannot be
    // attributed to any step, so it is kept for a person to judge.
    if (journalFilesRemain || exists(run.parent.get(), m_names.preparedName)
        || exists(run.parent.get(), m_names.backupName) || !exists(run.parent.get(), m_names.targetName))
        return RecoveryExecutionResult::manualActionRequired;
    windows::deleteByHandle(run.lock.get(), m_seams);
    run.lock.close();
    flushDirectory(run.parent.get());
    return RecoveryExecutionResult::noJournal;
}

// Updates the copy in memory as well, so run.journal.state is the current state while a value read
// earlier is not. Call it only after the step it records has been flushed.
void PersistentRecoveryExecutor::persistState(Run &run, TransactionJournalState state) const
{
    run.journal.state = state;
    run.store->persist(run.journal);
    flushDirectory(run.parent.get());
}

RecoveryExecutionResult PersistentRecoveryExecutor::decide(Run &run)
{
    // The journal must agree with the names derived from the arguments, the expected payload and
    // the identity of the opened parent. The last matters because the path may by now lead to a
    // different directory.
    const rt::TransactionJournal &journal = run.journal;
    require(journal.schemaVersion == 2 && journal.transactionId == m_names.transactionId
            && journal.targetName == m_names.targetName && journal.preparedName == m_names.preparedName
            && journal.backupName == m_names.backupName && journal.lockName == m_names.lockName);
    require(journal.expectedPayloadIdentity == m_expected);
    require(rt::sameFileIdentity(windows::queryFileIdentity(run.parent.get(), m_seams), journal.parentIdentity));
    require(journal.state != TransactionJournalState::manualActionRequired);
    return m_rollbackOnly == 1 ? rollBack(run) : rollForward(run);
}

// Works as a ladder: each block applies only if its step is still to be done, then updates the
// flags, so one pass serves every starting layout. For example, prepared with target and stage
// present runs stage to prepared, target to backup, prepared to target, then removes the backup.
RecoveryExecutionResult PersistentRecoveryExecutor::rollForward(Run &run)
{
    HANDLE parent = run.parent.get();
    // The path comes from the journal, so the directory it opens is used only after its identity
    // matches the recorded one.
    run.stageParent = openRecoveryParent(toWide(run.journal.originalStageParentPath));
    HANDLE stageParent = run.stageParent.get();
    require(rt::sameFileIdentity(windows::queryFileIdentity(stageParent, m_seams), run.journal.stageParentIdentity));
    const std::u16string &stageName = run.journal.originalStageName;

    // T, S, P and B say whether the target, stage, prepared and backup names exist. The new tree
    // is moved, not copied, so it cannot be at S and P at once; with T, B and P all present there
    // would be one tree too many.
    bool T = exists(parent, m_names.targetName);
    bool S = exists(stageParent, stageName);
    bool P = exists(parent, m_names.preparedName);
    bool B = exists(parent, m_names.backupName);
    require(!(S && P) && !(T && B && P));

    const TransactionJournalState state = run.journal.state;
    bool recognised = false;
    // A crash can fall between a rename and its journal entry, so a state also admits the layout
    // one rename ahead. Prepared accepts P and B without T, where the target has already become
    // the backup; backupCreated accepts T without P, where the new tree is already active.
    // Completed leaves B open, as the backup may or may not be gone.
    switch (state) {
    case TransactionJournalState::prepared:
        recognised = (T && !B && S != P) || (!T && !S && P && B);
        break;
    case TransactionJournalState::backupCreated:
        recognised = B && !S && T != P;
        break;
    case TransactionJournalState::targetActivated:
        recognised = B && T && !S && !P;
        break;
    case TransactionJournalState::completed:
        recognised = T && !S && !P;
        break;
    default:
        break;
    }
    require(recognised);

    // A rename keeps the file identity, so the backup must still carry the identity recorded for
    // the old target. If the journal still says prepared, it is brought up to date here.
    if (B) {
        require(rt::sameFileIdentity(identityOf(parent, m_names.backupName), run.journal.targetIdentity));
        if (state == TransactionJournalState::prepared)
            persistState(run, TransactionJournalState::backupCreated);
    }

    // The journal needs no new state for this move, as prepared covers the tree under either name.
    // The rename changes two directories, hence two flushes.
    if (!P && S) {
        require(rt::sameFileIdentity(identityOf(stageParent, stageName), run.journal.stageIdentity));
        require(payloadMatches(stageParent, stageName));
        // The proof's pins would hold the tree against its own rename.
        m_verifier.releaseRetainedHandles();
        const UniqueHandle stage = windows::openRelative(stageParent, stageName, DELETE | kDirectoryProbeAccess,
                                                         windows::kShareAll, FILE_OPEN, kDirectoryOptions,
                                                         FILE_ATTRIBUTE_NORMAL, nullptr, m_seams);
        windows::renameRelative(stage.get(), parent, m_names.preparedName, false, m_seams);
        flushDirectory(stageParent);
        flushDirectory(parent);
        P = true;
        S = false;
    }

    // Only the prepared state gets here, since the other recognised layouts either have a backup
    // or no prepared tree.
    if (!B && P) {
        require(T);
        require(rt::sameFileIdentity(identityOf(parent, m_names.targetName), run.journal.targetIdentity));
        // The new payload is proved before the old target leaves its name, so
        // a payload changed since it was prepared leaves the application in
        // place rather than half-swapped.
        require(rt::sameFileIdentity(identityOf(parent, m_names.preparedName), run.journal.stageIdentity));
        require(payloadMatches(parent, m_names.preparedName));
        m_verifier.releaseRetainedHandles();
        renameEntry(parent, m_names.targetName, m_names.backupName);
        persistState(run, TransactionJournalState::backupCreated);
        B = true;
        T = false;
    }

    // The payload is proved again, because its handles were released and time has passed, possibly
    // a whole crash. A failure here leaves the backup and the prepared tree in place with the
    // journal at backupCreated, a layout the next run recognises.
    if (P) {
        require(!T);
        require(rt::sameFileIdentity(identityOf(parent, m_names.preparedName), run.journal.stageIdentity));
        require(payloadMatches(parent, m_names.preparedName));
        m_verifier.releaseRetainedHandles();
        renameEntry(parent, m_names.preparedName, m_names.targetName);
        persistState(run, TransactionJournalState::targetActivated);
        T = true;
        P = false;
    } else {
        // Nothing is left to activate, so the new tree must already be under the target name.
        require(T);
    }

    // The last proof before the old tree is given up: the target must now have the stage's
    // identity and the expected payload.
    require(!S);
    require(rt::sameFileIdentity(identityOf(parent, m_names.targetName), run.journal.stageIdentity));
    require(payloadMatches(parent, m_names.targetName));
    m_verifier.releaseRetainedHandles();
    if (B) {
        require(rt::sameFileIdentity(identityOf(parent, m_names.backupName), run.journal.targetIdentity));
        // Completed has to be on disk before the deletion starts, because it is the only state
        // that accepts a missing backup once the target is active. A crash after the deletion with
        // targetActivated still recorded would not be recognised. The current state is read from
        // the journal, as the local copy dates from the start.
        if (run.journal.state != TransactionJournalState::completed) {
            persistState(run, TransactionJournalState::targetActivated);
            persistState(run, TransactionJournalState::completed);
        }
        try {
            windows::deleteIdentifiedEntry(parent, m_names.backupName, run.journal.targetIdentity, m_seams);
        } catch (const WindowsTransactionJournalError &) {
            // Whatever part of the old tree went stays gone; the journal, the
            // lock and the rest wait for the next run.
            flushDirectory(parent);
            return RecoveryExecutionResult::cleanupBlocked;
        }
        flushDirectory(parent);
    }
    return finish(run, WindowsRecoveryOutcome::newTarget);
}

// Undoes a swap only while the old target has not left its name; a backup or a later state is
// refused. At most one rename is needed, prepared back to stage, and the journal stays at
// prepared, so a crash after it leaves a layout that either direction accepts. The stage tree is
// kept.
RecoveryExecutionResult PersistentRecoveryExecutor::rollBack(Run &run)
{
    require(run.journal.state == TransactionJournalState::prepared);
    HANDLE parent = run.parent.get();
    run.stageParent = openRecoveryParent(toWide(run.journal.originalStageParentPath));
    HANDLE stageParent = run.stageParent.get();
    require(rt::sameFileIdentity(windows::queryFileIdentity(stageParent, m_seams), run.journal.stageParentIdentity));
    const std::u16string &stageName = run.journal.originalStageName;

    const bool T = exists(parent, m_names.targetName);
    const bool S = exists(stageParent, stageName);
    const bool P = exists(parent, m_names.preparedName);
    const bool B = exists(parent, m_names.backupName);
    require(T && !B && S != P);
    require(rt::sameFileIdentity(identityOf(parent, m_names.targetName), run.journal.targetIdentity));

    if (P) {
        require(rt::sameFileIdentity(identityOf(parent, m_names.preparedName), run.journal.stageIdentity));
        require(payloadMatches(parent, m_names.preparedName));
        m_verifier.releaseRetainedHandles();
        const UniqueHandle prepared = windows::openRelative(parent, m_names.preparedName,
                                                            DELETE | kDirectoryProbeAccess, windows::kShareAll,
                                                            FILE_OPEN, kDirectoryOptions, FILE_ATTRIBUTE_NORMAL,
                                                            nullptr, m_seams);
        windows::renameRelative(prepared.get(), stageParent, stageName, false, m_seams);
        flushDirectory(parent);
        flushDirectory(stageParent);
    }
    // Checked whether or not the tree was just moved back, so both routes end with a proved stage
    // beside the unchanged old target.
    require(rt::sameFileIdentity(identityOf(stageParent, stageName), run.journal.stageIdentity));
    require(payloadMatches(stageParent, stageName));
    m_verifier.releaseRetainedHandles();
    require(rt::sameFileIdentity(identityOf(parent, m_names.targetName), run.journal.targetIdentity));
    return finish(run, WindowsRecoveryOutcome::oldTarget);
}

// The journal goes first and the lock last. In the reverse order a crash in between would leave a
// journal without a lock, which execute() answers with manualActionRequired. A callback that
// raises ends the run with that result too, although its step is already done.
RecoveryExecutionResult PersistentRecoveryExecutor::finish(Run &run, WindowsRecoveryOutcome outcome) const
{
    run.store->removeJournal();
    flushDirectory(run.parent.get());
    if (m_callbacks.onJournalRemoved)
        m_callbacks.onJournalRemoved(outcome);
    windows::deleteByHandle(run.lock.get(), m_seams);
    run.lock.close();
    flushDirectory(run.parent.get());
    if (m_callbacks.onLockRemoved)
        m_callbacks.onLockRemoved(outcome);
    return outcome == WindowsRecoveryOutcome::newTarget ? RecoveryExecutionResult::completed
                                                        : RecoveryExecutionResult::rolledBack;
}

} // namespace vornel::helper
