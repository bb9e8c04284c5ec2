/*
 * Replaces a target directory with a verified staged one by renames inside a single parent
 * directory, keeping a journal on disk of how far it got. Construction gathers handles and
 * identities and moves nothing. prepare takes the lock, writes the journal and renames the stage
 * to its prepared name; after that, commit swaps it in or cancel puts it back. The steps share the
 * retained handles and compare names against the identities behind them before relying on a name.
 * The journal is removed before the lock, so an exception between the first rename and the
 * journal's removal leaves both on disk for recovery.
 */
#include "windows/transactions/file_transaction.h"

#include <filesystem>

namespace vornel::windows {

namespace rt = runtime::internal;
namespace category = file_transaction_category;
using rt::TransactionJournalState;

namespace {

// Enough to open a directory and read its identity, but without DELETE, which a rename by handle
// needs; commit therefore reopens the target with more. SYNCHRONIZE is required by the synchronous
// option below.
constexpr ACCESS_MASK kDirectoryProbeAccess = SYNCHRONIZE | FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY;
constexpr ULONG kDirectoryOptions = FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT;

[[noreturn]] void refuse(std::int32_t errorCategory, const std::string &message)
{
    throw WindowsFileTransactionError(errorCategory, message);
}

// The first call returns the needed size with the terminator, the second the length without it:
// "C:\a" gives 5, then 4. A length not below the size means the path grew between the calls (the
// current directory changed), so the buffer holds no usable path. A trailing separator survives
// and leaves filename() empty.
std::filesystem::path absoluteNormal(const std::wstring &path)
{
    const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    std::wstring full(size, L'\0');
    const DWORD length = size ? GetFullPathNameW(path.c_str(), size, full.data(), nullptr) : 0;
    if (length == 0 || length >= size)
        refuse(category::kState, "alternateDataStreamRejected");
    full.resize(length);
    return std::filesystem::path(full).lexically_normal();
}

// Copies unit by unit: wchar_t is a UTF-16 unit on Windows, so surrogate pairs pass through
// unchanged.
std::u16string toU16(const std::wstring &text)
{
    return std::u16string(text.begin(), text.end());
}

// Keeps a name to one plain component. A separator would reach into another directory, and a colon
// would address an NTFS stream: "app:x" is refused.
bool hasForbiddenNameCharacter(std::u16string_view name)
{
    return name.find_first_of(u"\\/:*?<>|\"") != std::u16string_view::npos;
}

// The start identity in the journal's form: the FILETIME's two halves, low
// first, as one signed value.
std::int64_t creationTimeOf(HANDLE process)
{
    FILETIME creation{}, exit{}, kernel{}, user{};
    if (!GetProcessTimes(process, &creation, &exit, &kernel, &user))
        refuse(category::kState, "owner process start identity unavailable");
    // High half 1 and low half 2 give 0x0000000100000002, or 4294967298. The high half is widened
    // to 64 bits before the shift; shifting the 32-bit value by 32 would be undefined.
    return static_cast<std::int64_t>((std::uint64_t(creation.dwHighDateTime) << 32) | creation.dwLowDateTime);
}

} // namespace

// Sorts Win32 failures for the caller: codes 32 and 33 (sharing and lock violations) become kBusy,
// which may pass by itself, while others, such as 5 (access denied), become kWin32. The code is
// also kept in the message.
void throwFileTransactionWin32Error(const std::string &message, DWORD code)
{
    const std::int32_t errorCategory =
        (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) ? category::kBusy : category::kWin32;
    throw WindowsFileTransactionError(errorCategory, message + " (Win32 error " + std::to_string(code) + ")");
}

// Despite the name no handle outlives the call; what is kept is the start time. Process ids are
// reused, so the id alone could later match a stranger, while id and start time together tell the
// two apart.
std::int64_t retainOwnerProcess(DWORD processId)
{
    UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
    if (!process)
        refuse(category::kState, "owner process cannot be retained");
    return creationTimeOf(process.get());
}

// For a process the caller already holds open. Only null is refused up front, because the
// current-process pseudo handle has the same value as INVALID_HANDLE_VALUE and must work; a bad
// handle fails in GetProcessTimes.
std::int64_t processStartIdentityOfHandle(HANDLE processHandle)
{
    if (processHandle == nullptr)
        refuse(category::kState, "owner process handle is invalid");
    return creationTimeOf(processHandle);
}

// Checks the whole request and fills in the journal without changing the directories. Both parents
// are duplicates of the same pinned handle, so stage and target must be siblings. If this throws,
// the destructor does not run, which is fine because no lock has been taken yet.
WindowsFileTransaction::WindowsFileTransaction(const std::wstring &targetPath, const std::wstring &stagePath,
                                               const std::string &transactionId, DWORD ownerProcessId,
                                               ExpectedPayloadIdentity expectedPayloadIdentity,
                                               helper::WindowsInstallPayloadVerifier &payloadVerifier,
                                               HANDLE pinnedParent, HANDLE pinnedStageRoot,
                                               WindowsFileTransactionOptions options)
    : m_ownerProcessId(ownerProcessId),
      m_expectedPayloadIdentity(std::move(expectedPayloadIdentity)),
      m_payloadVerifier(payloadVerifier),
      m_options(std::move(options))
{
    const std::filesystem::path target = absoluteNormal(targetPath);
    const std::filesystem::path stage = absoluteNormal(stagePath);
    m_targetParentPath = target.parent_path().wstring();
    m_stageParentPath = stage.parent_path().wstring();
    m_stageName = toU16(stage.filename().wstring());
    m_names = TransactionArtifactNames::derive(toU16(target.filename().wstring()), transactionId);

    // A caller that read the start time earlier passes it in; otherwise the owner must still be
    // running here, or its process cannot be opened.
    m_ownerProcessStartIdentity = m_options.ownerProcessStartIdentity ? *m_options.ownerProcessStartIdentity
                                                                      : retainOwnerProcess(ownerProcessId);
    m_injector = m_options.injector ? m_options.injector : &m_defaultInjector;

    m_targetParent = duplicatePinned(pinnedParent, "pinned target parent is invalid");
    m_stageParent = duplicatePinned(pinnedParent, "pinned stage parent is invalid");
    m_stageRoot = duplicatePinned(pinnedStageRoot, "pinned stage root is invalid");

    // Moved on before each step, so that the handler at the end reports the event of the step that
    // failed. A new step needs its own value set before it runs.
    unsigned eventIndex = helper::helper_event::kPortableTargetRequestFailure;
    try {
        // The parents are compared as text, so two spellings of one directory are refused. A stage
        // path ending in a separator gives an empty name and stops here too, as does a stage that
        // is the target itself.
        if (std::filesystem::path(m_stageParentPath) != std::filesystem::path(m_targetParentPath)
            || m_stageName.empty() || m_stageName == m_names.targetName || hasForbiddenNameCharacter(m_stageName))
            refuse(category::kState, "alternateDataStreamRejected");
        m_parentIdentity = queryFileIdentity(m_targetParent.get(), m_options.seams);
        m_stageParentIdentity = queryFileIdentity(m_stageParent.get(), m_options.seams);

        verifyTargetParentPath();
        eventIndex = helper::helper_event::kPortableStageAuthorizationFailure;
        verifyStageParentPath();

        eventIndex = helper::helper_event::kPortableTargetMarkerFailure;
        m_target = openRelative(m_targetParent.get(), m_names.targetName, kDirectoryProbeAccess, kShareAll, FILE_OPEN,
                                kDirectoryOptions, FILE_ATTRIBUTE_NORMAL, nullptr, m_options.seams);
        m_targetIdentity = queryFileIdentity(m_target.get(), m_options.seams);

        eventIndex = helper::helper_event::kPortableDirectoryHandleFailure;
        m_stageIdentity = queryFileIdentity(m_stageRoot.get(), m_options.seams);
        if (!m_stageIdentity.directory)
            refuse(category::kStage, "pinned stage root is not a directory");
        // Ties the stage's name to the pinned handle: later checks go by name, while the renames
        // go through the handle. A name that cannot be opened counts as a mismatch, so both cases
        // end in the same refusal.
        bool locatorNamesRoot = false;
        try {
            UniqueHandle located = openRelative(m_stageParent.get(), m_stageName, kDirectoryProbeAccess, kShareAll,
                                                FILE_OPEN, kDirectoryOptions, FILE_ATTRIBUTE_NORMAL, nullptr,
                                                m_options.seams);
            locatorNamesRoot = rt::sameFileIdentity(queryFileIdentity(located.get(), m_options.seams), m_stageIdentity);
        } catch (const WindowsTransactionJournalError &) {
        }
        if (!locatorNamesRoot)
            refuse(category::kStage, "pinned stage locator does not name the retained root");
        // A rename cannot carry a directory to another volume, so this is settled before anything
        // is locked or moved.
        if (m_stageIdentity.volumeSerial != m_targetIdentity.volumeSerial)
            refuse(category::kVolume, "stage and target must share a volume");

        eventIndex = helper::helper_event::kPortableStagePayloadIdentityFailure;
        checkPayloadIdentity(m_stageParent.get(), m_stageName);

        eventIndex = helper::helper_event::kPortableTargetMarkerFailure;
        // Everything recovery would need to recognise the directories under their old and new
        // names is fixed here; later only the state changes. The same record is written in prepare
        // and acceptCommit.
        m_journal.schemaVersion = 2;
        m_journal.transactionId = m_names.transactionId;
        m_journal.ownerProcessId = m_ownerProcessId;
        m_journal.ownerProcessStartIdentity = m_ownerProcessStartIdentity;
        m_journal.targetName = m_names.targetName;
        m_journal.originalStageParentPath = toU16(m_stageParentPath);
        m_journal.originalStageName = m_stageName;
        m_journal.preparedName = m_names.preparedName;
        m_journal.backupName = m_names.backupName;
        m_journal.lockName = m_names.lockName;
        m_journal.parentIdentity = m_parentIdentity;
        m_journal.stageParentIdentity = m_stageParentIdentity;
        m_journal.targetIdentity = m_targetIdentity;
        m_journal.stageIdentity = m_stageIdentity;
        m_journal.expectedPayloadIdentity = m_expectedPayloadIdentity;
        m_journal.state = TransactionJournalState::prepared;
        // A journal its own reader would refuse (a digest that is not lower-case
        // hex, say) must not be written: the next persist and every recovery
        // would stop at it with the target half-swapped.
        TransactionJournal::parse(TransactionJournal::serialize(m_journal));
        requireNoDerivedArtifact();
    } catch (...) {
        report(eventIndex);
        throw;
    }
}

// Decides between deleting the lock file and merely closing it.
WindowsFileTransaction::~WindowsFileTransaction()
{
    // A lock without a journal belongs to nobody once this object is gone; a
    // lock beside a journal belongs to the recovery that will finish it.
    bool release = m_completed;
    // The flag alone is not enough: in prepare the journal may have reached the disk while the
    // flush after it threw, leaving the flag false. So the disk is asked, for the journal's
    // temporary name as well. If it cannot be read, a journal is assumed and the lock stays.
    if (!release && !m_journalPersisted && m_targetParent) {
        try {
            release = !relativeEntryExists(m_targetParent.get(), m_names.journalName, m_options.seams)
                && !relativeEntryExists(m_targetParent.get(), m_names.journalNextName, m_options.seams);
        } catch (...) {
            release = false;
        }
    }
    if (release)
        releaseLockQuietly();
    // Closes without deleting, so a lock that was not released above keeps its name on disk beside
    // the journal.
    m_lock.close();
}

// Called from handlers that rethrow, so a throwing reporter must not replace the real error; its
// exceptions are dropped.
void WindowsFileTransaction::report(unsigned eventIndex) const noexcept
{
    if (!m_options.reportEvent)
        return;
    try {
        m_options.reportEvent(eventIndex);
    } catch (...) {
    }
}

// The hook runs only after a successful flush. If it throws, the calling step fails, even though
// the change is already on disk.
void WindowsFileTransaction::flushAndObserve(HANDLE directory)
{
    flushContainingDirectory(directory, m_options.seams);
    if (m_options.directoryFlushed)
        m_options.directoryFlushed(directory);
}

// Backup semantics are what let CreateFileW open a directory. The reparse flag opens a link in the
// last component itself instead of following it, so a parent swapped for a link does not pass as
// the directory it points to; links earlier in the path are still followed.
UniqueHandle WindowsFileTransaction::openParentPath(const std::wstring &path) const
{
    UniqueHandle parent(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE | FILE_TRAVERSE,
                                    kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!parent)
        refuse(category::kState, "target parent open failed");
    if (!queryFileIdentity(parent.get(), m_options.seams).directory)
        refuse(category::kState, "target parent is not a non-reparse directory");
    return parent;
}

// A handle keeps following its directory after a rename, while the path may by then name another
// one. Opening the path afresh and comparing identities shows whether the two still agree.
void WindowsFileTransaction::verifyTargetParentPath()
{
    const UniqueHandle parent = openParentPath(m_targetParentPath);
    if (!rt::sameFileIdentity(queryFileIdentity(parent.get(), m_options.seams), m_parentIdentity))
        refuse(category::kTargetParent, "target parent path identity changed");
}

void WindowsFileTransaction::verifyStageParentPath()
{
    const UniqueHandle parent = openParentPath(m_stageParentPath);
    if (!rt::sameFileIdentity(queryFileIdentity(parent.get(), m_options.seams), m_stageParentIdentity))
        refuse(category::kStage, "stage parent path identity changed");
}

// Confirms that the name under the directory still leads to the expected object. The caller picks
// the category, so the same check can blame the stage or the target. The comparison stands outside
// the try block to keep "changed" distinct from "unavailable".
void WindowsFileTransaction::verifyRetainedIdentity(HANDLE directory, std::u16string_view name,
                                                    const FileIdentity &expected, std::int32_t errorCategory)
{
    FileIdentity found;
    try {
        const UniqueHandle entry = openRelative(directory, name, kDirectoryProbeAccess, kShareAll, FILE_OPEN,
                                                kDirectoryOptions, FILE_ATTRIBUTE_NORMAL, nullptr, m_options.seams);
        found = queryFileIdentity(entry.get(), m_options.seams);
    } catch (const std::exception &) {
        refuse(errorCategory, "retained identity unavailable");
    }
    if (!rt::sameFileIdentity(found, expected))
        refuse(errorCategory, "retained identity changed");
}

// Whatever the verifier throws becomes one payload refusal, so callers see the same category for
// unreadable content and for content that differs. The verifier may go on holding handles
// afterwards; they have to be released before the directory is renamed.
void WindowsFileTransaction::checkPayloadIdentity(HANDLE directory, std::u16string_view name)
{
    ExpectedPayloadIdentity observed;
    try {
        observed = m_payloadVerifier.verifyPayload(directory, name);
    } catch (const std::exception &) {
        refuse(category::kPayload, "payload verification failed");
    }
    if (!(observed == m_expectedPayloadIdentity))
        refuse(category::kPayload, "payload identity changed");
}

// The full check of the staged directory once it sits in the target parent, under its prepared or
// its final name. Handles are released last because open handles below a directory can make
// Windows refuse to rename it.
void WindowsFileTransaction::verificationGroup(std::u16string_view name)
{
    verifyRetainedIdentity(m_targetParent.get(), name, m_stageIdentity, category::kStage);
    checkPayloadIdentity(m_targetParent.get(), name);
    m_payloadVerifier.releaseRetainedHandles();
}

// Renames by handle, so the object checked earlier is the one moved, whatever its name leads to
// now. The three checkpoints mark before the rename, after it and after the flush. An exception
// does not prove that nothing moved: the flush or a later checkpoint may fail with the new name
// already in place.
void WindowsFileTransaction::durableRename(HANDLE handle, std::u16string_view newName, std::uint8_t before,
                                           std::uint8_t renamed, std::uint8_t flushed)
{
    try {
        m_injector->inject(before);
        renameRelative(handle, m_targetParent.get(), newName, false, m_options.seams);
        m_injector->inject(renamed);
        flushAndObserve(m_targetParent.get());
        m_injector->inject(flushed);
    } catch (const WindowsFileTransactionError &) {
        throw;
    } catch (const WindowsTransactionJournalError &error) {
        throwFileTransactionWin32Error("handle-relative durable rename failed", error.win32Code());
    } catch (const std::exception &) {
        throwFileTransactionWin32Error("handle-relative durable rename failed", GetLastError());
    }
}

// Leftovers of an earlier run under these names must not be mixed with this one. The lock's final
// name is not in the list; it is first met when takeExclusiveLock renames to it.
void WindowsFileTransaction::requireNoDerivedArtifact()
{
    for (const std::u16string *name : {&m_names.preparedName, &m_names.backupName, &m_names.journalName,
                                       &m_names.journalNextName, &m_names.lockNextName}) {
        if (relativeEntryExists(m_targetParent.get(), *name, m_options.seams))
            refuse(category::kArtifactExists, "derived transaction artifact already exists");
    }
}

// Creates the lock under a temporary name, writes its binding and only then gives it the real
// name, so the real name does not appear with a half-written binding.
void WindowsFileTransaction::takeExclusiveLock()
{
    const auto fail = [](const WindowsTransactionJournalError &error) {
        throwFileTransactionWin32Error(std::string("exclusive target lock acquisition failed: ") + error.what(),
                                       error.win32Code());
    };
    UniqueHandle lockNext;
    try {
        // FILE_CREATE fails if the name exists, so of two racing processes one wins. Share mode 0
        // keeps others from opening the file for as long as the handle is held, and that same
        // handle becomes m_lock.
        lockNext = openRelative(m_targetParent.get(), m_names.lockNextName,
                                GENERIC_READ | GENERIC_WRITE | DELETE | SYNCHRONIZE, 0, FILE_CREATE,
                                FILE_WRITE_THROUGH | FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE,
                                FILE_ATTRIBUTE_HIDDEN, nullptr, m_options.seams);
    } catch (const WindowsTransactionJournalError &error) {
        fail(error);
    }
    m_lockStarted = true;
    m_injector->inject(transaction_checkpoint::kLockNextCreated);
    try {
        writeTransactionLockBinding(lockNext.get(), m_names.transactionId, m_options.seams);
        renameRelative(lockNext.get(), m_targetParent.get(), m_names.lockName, false, m_options.seams);
        flushAndObserve(m_targetParent.get());
    } catch (...) {
        // Whatever name it has by now, the half-made lock goes through its handle.
        try {
            deleteByHandle(lockNext.get(), m_options.seams);
            m_lockStarted = false;
        } catch (...) {
        }
        lockNext.close();
        try {
            flushAndObserve(m_targetParent.get());
        } catch (...) {
        }
        // With the clean-up handlers finished, the bare throw raises the original exception again.
        // A journal error is translated with its Win32 code, so a sharing violation ends as kBusy;
        // other exceptions leave unchanged.
        try {
            throw;
        } catch (const WindowsTransactionJournalError &error) {
            fail(error);
        }
    }
    m_lock = std::move(lockNext);
}

// The flush follows the close because a deleted file may keep its name until its last handle is
// closed.
void WindowsFileTransaction::releaseLock()
{
    if (!m_lock)
        refuse(category::kWin32, "transaction lock is unavailable for release");
    deleteByHandle(m_lock.get(), m_options.seams);
    m_lock.close();
    flushAndObserve(m_targetParent.get());
}

// The destructor's variant: it skips the flush hook and swallows errors. The last close covers a
// deletion that threw, and then the file stays on disk.
void WindowsFileTransaction::releaseLockQuietly() noexcept
{
    if (!m_lock)
        return;
    try {
        deleteByHandle(m_lock.get(), m_options.seams);
        m_lock.close();
        if (m_targetParent)
            flushContainingDirectory(m_targetParent.get(), m_options.seams);
    } catch (...) {
    }
    m_lock.close();
}

// Lets go of the stage directory once cancel has put it back under its original name. Before that
// the handle is still needed for renames.
void WindowsFileTransaction::releaseStage()
{
    if (!m_cancelled)
        refuse(category::kState, "stage is still held by the transaction");
    m_stageRoot.close();
}

// The transaction gets its own handle, so the caller may close the original. The duplicate has the
// same access rights, so the stage root has to come with DELETE for the renames made through it.
// Failures are reported here because the constructor calls this before its own reporting block.
UniqueHandle WindowsFileTransaction::duplicatePinned(HANDLE handle, const char *message) const
{
    HANDLE duplicate = nullptr;
    if (UniqueHandle::isEmptyHandle(handle)
        || !DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &duplicate, 0, FALSE,
                            DUPLICATE_SAME_ACCESS)) {
        report(helper::helper_event::kPortableDirectoryHandleFailure);
        refuse(category::kState, message);
    }
    return UniqueHandle(duplicate);
}

// Works on a copy: if persisting throws, m_journal still holds the last state known to be written.
void WindowsFileTransaction::persistState(TransactionJournalState state)
{
    TransactionJournal next = m_journal;
    next.state = state;
    m_journalStore->persist(next);
    m_journal = std::move(next);
    flushAndObserve(m_targetParent.get());
}

// Offers the record before prepare has written it. Once the journal is on disk this refuses, even
// if prepare failed after that point.
std::string WindowsFileTransaction::initialJournalSnapshot() const
{
    if (m_prepared || m_cancelled || m_completed || m_journalPersisted)
        refuse(category::kState, "initial journal snapshot is unavailable");
    return TransactionJournal::serialize(m_journal);
}

// Checks, locks, journals, checks again and then makes the first rename. If it throws once the
// journal is written, m_prepared stays false, so commit and cancel both refuse, and the destructor
// leaves the lock beside the journal.
void WindowsFileTransaction::prepare()
{
    unsigned eventIndex = helper::helper_event::kPortableTargetRequestFailure;
    try {
        if (m_prepared || m_cancelled || m_completed)
            refuse(category::kState, "transaction cannot be prepared twice");
        eventIndex = helper::helper_event::kPortableStageAuthorizationFailure;
        verifyTargetParentPath();
        eventIndex = helper::helper_event::kPortableTargetRequestFailure;
        verifyStageParentPath();

        eventIndex = helper::helper_event::kPortableDirectoryHandleFailure;
        verifyRetainedIdentity(m_stageParent.get(), m_stageName, m_stageIdentity, category::kStage);
        eventIndex = helper::helper_event::kPortableStagePayloadIdentityFailure;
        checkPayloadIdentity(m_stageParent.get(), m_stageName);
        eventIndex = helper::helper_event::kPortableTargetMarkerFailure;
        verifyRetainedIdentity(m_targetParent.get(), m_names.targetName, m_targetIdentity, category::kTarget);

        eventIndex = helper::helper_event::kPortableParentMutationAuthorityFailure;
        requireNoDerivedArtifact();

        eventIndex = helper::helper_event::kPortableDirectoryHandleFailure;
        takeExclusiveLock();
        m_journalStore =
            std::make_unique<WindowsTransactionJournal>(m_targetParent.get(), m_names, m_injector, m_options.seams);

        eventIndex = helper::helper_event::kPortableTargetRequestFailure;
        // Must come before the rename below: otherwise a crash could leave a directory under the
        // prepared name with no record of where it came from.
        m_journalStore->persist(m_journal);
        flushAndObserve(m_targetParent.get());
        m_journalPersisted = true;

        eventIndex = helper::helper_event::kPortableStageAuthorizationFailure;
        // The first checks ran without the lock, so the stage is checked again now that the lock
        // is held and the journal written.
        verifyStageParentPath();
        eventIndex = helper::helper_event::kPortableDirectoryHandleFailure;
        verifyRetainedIdentity(m_stageParent.get(), m_stageName, m_stageIdentity, category::kStage);
        eventIndex = helper::helper_event::kPortableStagePayloadIdentityFailure;
        checkPayloadIdentity(m_stageParent.get(), m_stageName);

        eventIndex = helper::helper_event::kPortableTargetMarkerFailure;
        m_payloadVerifier.releaseRetainedHandles();
        if (m_options.stageVerified)
            m_options.stageVerified();

        eventIndex = helper::helper_event::kPortableDirectoryHandleFailure;
        durableRename(m_stageRoot.get(), m_names.preparedName, transaction_checkpoint::kBeforePreparedRename,
                      transaction_checkpoint::kPreparedRenamed, transaction_checkpoint::kPreparedFlushed);
        m_prepared = true;
    } catch (...) {
        report(eventIndex);
        throw;
    }
}

std::string WindowsFileTransaction::preparedJournal() const
{
    if (!m_prepared || !m_journalPersisted || m_cancelled)
        refuse(category::kState, "prepared journal is unavailable");
    return TransactionJournal::serialize(m_journal);
}

// Writes the journal again with its state still prepared, proving that it can be written just
// before the swap. It succeeds at most once per transaction.
void WindowsFileTransaction::acceptCommit()
{
    if (!m_prepared || !m_journalPersisted || m_cancelled || m_completed || m_commitAccepted)
        refuse(category::kState, "transaction cannot accept commit in its current state");
    m_journalStore->persist(m_journal);
    flushAndObserve(m_targetParent.get());
    m_commitAccepted = true;
}

// Moves the target aside, then the stage into its place, recording each move after it is made. A
// failure undoes nothing here: it is reported and rethrown, with the journal's last state telling
// how far things went.
void WindowsFileTransaction::commit()
{
    if (!m_prepared || !m_journalPersisted || m_cancelled || m_completed)
        refuse(category::kState, "transaction is not prepared for commit");
    verificationGroup(m_names.preparedName);
    verifyTargetParentPath();

    // The earlier handle lacks the DELETE right that the rename needs. The name is opened anew and
    // may lead elsewhere by now, hence the identity check before the target is touched.
    m_target.close();
    m_target = openRelative(m_targetParent.get(), m_names.targetName, DELETE | kDirectoryProbeAccess, kShareAll,
                            FILE_OPEN, kDirectoryOptions, FILE_ATTRIBUTE_NORMAL, nullptr, m_options.seams);
    if (!rt::sameFileIdentity(queryFileIdentity(m_target.get(), m_options.seams), m_targetIdentity))
        refuse(category::kTarget, "target identity changed before mutation");
    verifyRetainedIdentity(m_targetParent.get(), m_names.targetName, m_targetIdentity, category::kTarget);

    report(helper::helper_event::kBackupStart);
    try {
        durableRename(m_target.get(), m_names.backupName, transaction_checkpoint::kBeforeBackupRename,
                      transaction_checkpoint::kBackupRenamed, transaction_checkpoint::kBackupFlushed);
        // Written after the rename, so a stop between the two leaves the disk one step ahead: the
        // journal says prepared while the target already has its backup name. From that rename
        // until activation, nothing of this transaction stands under the target name.
        persistState(TransactionJournalState::backupCreated);
    } catch (...) {
        report(helper::helper_event::kBackupFailure);
        throw;
    }
    report(helper::helper_event::kBackupSuccess);

    verificationGroup(m_names.preparedName);
    report(helper::helper_event::kMoveStart);
    try {
        durableRename(m_stageRoot.get(), m_names.targetName, transaction_checkpoint::kBeforeActivationRename,
                      transaction_checkpoint::kActivationRenamed, transaction_checkpoint::kActivationFlushed);
        persistState(TransactionJournalState::targetActivated);
    } catch (...) {
        report(helper::helper_event::kMoveFailure);
        throw;
    }
    report(helper::helper_event::kMoveSuccess);

    // The new target is verified in place before completed is recorded. Until then the backup
    // still exists, so the old directory is not deleted on the strength of an unchecked swap.
    verificationGroup(m_names.targetName);
    persistState(TransactionJournalState::completed);
    m_newTargetCommitted = true;

    report(helper::helper_event::kCleanupStart);
    try {
        // This handle refers to the old target, now the backup; left open, it could hold up the
        // directory's removal.
        m_target.close();
        deleteIdentifiedEntry(m_targetParent.get(), m_names.backupName, m_targetIdentity, m_options.seams);
        flushAndObserve(m_targetParent.get());
        // The journal goes only after the backup is gone, since it is the record that names the
        // backup. The lock follows last, so that others stay out while leftovers exist.
        m_journalStore->removeJournal();
        flushAndObserve(m_targetParent.get());
        if (m_options.commitJournalRemoved)
            m_options.commitJournalRemoved();
        releaseLock();
        if (m_options.commitLockReleased)
            m_options.commitLockReleased();
        m_completed = true;
        flushAndObserve(m_targetParent.get());
    } catch (...) {
        report(helper::helper_event::kCleanupFailure);
        throw;
    }
    report(helper::helper_event::kCleanupSuccess);
}

// Puts a prepared stage back under its original name and removes the traces. If it fails before
// the journal is removed, journal and lock stay on disk.
void WindowsFileTransaction::cancel()
{
    if (!m_prepared || !m_journalPersisted || m_cancelled || m_completed)
        refuse(category::kState, "transaction is not a cancellable prepared transaction");
    report(helper::helper_event::kRollbackStart);
    try {
        verifyTargetParentPath();
        verifyStageParentPath();
        verificationGroup(m_names.preparedName);
        // Also stops a cancel after a commit that failed past its first rename: the old target
        // then has its backup name, so this name is missing or leads to another directory.
        verifyRetainedIdentity(m_targetParent.get(), m_names.targetName, m_targetIdentity, category::kTarget);
        renameRelative(m_stageRoot.get(), m_stageParent.get(), m_stageName, false, m_options.seams);
        flushAndObserve(m_stageParent.get());
        // Both directories are confirmed in their original places before the journal, the only
        // record of the move, is removed.
        verifyRetainedIdentity(m_stageParent.get(), m_stageName, m_stageIdentity, category::kStage);
        checkPayloadIdentity(m_stageParent.get(), m_stageName);
        verifyRetainedIdentity(m_targetParent.get(), m_names.targetName, m_targetIdentity, category::kTarget);
        m_journalStore->removeJournal();
        flushAndObserve(m_targetParent.get());
        if (m_options.cancelJournalRemoved)
            m_options.cancelJournalRemoved();
        releaseLock();
        if (m_options.cancelLockReleased)
            m_options.cancelLockReleased();
        m_cancelled = true;
        // With the journal gone, the destructor must not treat one as pending; m_cancelled keeps
        // the other steps from running again.
        m_journalPersisted = false;
        flushAndObserve(m_targetParent.get());
    } catch (...) {
        report(helper::helper_event::kRollbackFailure);
        throw;
    }
    report(helper::helper_event::kRollbackSuccess);
}

} // namespace vornel::windows
