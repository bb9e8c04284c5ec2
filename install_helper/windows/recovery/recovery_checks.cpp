/*
 * Decides how far an interrupted install swap got, by comparing a persisted transaction record
 * with the directories, journal and lock file on disk. The record's path hint leads to the
 * directory that holds the target; that directory is opened by handle, and its identity is
 * compared with the journal's before names below it are used. From there the durable journal can
 * be loaded, the transaction's lock taken or removed, or a finished transaction sorted into old
 * target restored, new target active or undetermined. Directories count as the same by file
 * identity, not by path, while payload and application checks add proof of content.
 */
#include "windows/recovery/recovery_checks.h"

#include "runtime/endpoint_record.h"
#include "runtime/install_identity_texts.h"
#include "windows/front/payload_verifier.h"
#include "windows/files/transaction_journal.h"
#include "windows/persistence/uninstall_record_locator.h"

#include <exception>

namespace vornel::helper {

namespace rt = runtime::internal;
using windows::FileIdentity;
using windows::UniqueHandle;
using windows::WindowsTransactionJournalError;

namespace {

constexpr ACCESS_MASK kParentAccess = GENERIC_READ | SYNCHRONIZE | FILE_TRAVERSE;
// DELETE is part of the lock's access because the same handle later renames or deletes the file.
// The opens that use this mask pass a share mode of 0, so holding the handle is what holds the
// lock.
constexpr ACCESS_MASK kLockAccess = GENERIC_READ | GENERIC_WRITE | DELETE | SYNCHRONIZE;
constexpr ULONG kLockOptions = FILE_WRITE_THROUGH | FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE;
constexpr ACCESS_MASK kDirectoryProbeAccess = SYNCHRONIZE | FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY;
constexpr ULONG kDirectoryOptions = FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT;

[[noreturn]] void fail(const char *message)
{
    throw WindowsPersistentRecoveryError(message);
}

// Copies unit by unit, which keeps surrogate pairs intact because wchar_t is also 16 bits wide on
// Windows.
std::wstring wide(std::u16string_view text)
{
    return std::wstring(text.begin(), text.end());
}

// The path up to its last component: "C:\a\b" gives "C:\a", "C:\a" gives "C:\".
std::wstring parentOfPath(const std::wstring &path)
{
    // rootEnd marks the prefix that is never cut into: 2 for "C:\a", 14 for "\\server\share\x",
    // where share belongs to the root, and 6 for "\\?\C:\a".
    std::size_t rootEnd = 0;
    if (path.size() >= 2 && path[1] == L':')
        rootEnd = 2;
    else if (path.rfind(L"\\\\", 0) == 0) {
        // \\server\share or \\?\C:
        std::size_t at = path.find_first_of(L"\\/", 2);
        at = at == std::wstring::npos ? path.size() : path.find_first_of(L"\\/", at + 1);
        rootEnd = at == std::wstring::npos ? path.size() : at;
        if (path.rfind(L"\\\\?\\", 0) == 0 && path.size() >= 6 && path[5] == L':')
            rootEnd = 6;
    }
    // Trailing separators go first, so that "C:\a\b\" yields "C:\a" just as "C:\a\b" does.
    std::size_t end = path.size();
    while (end > rootEnd && (path[end - 1] == L'\\' || path[end - 1] == L'/'))
        --end;
    while (end > rootEnd && path[end - 1] != L'\\' && path[end - 1] != L'/')
        --end;
    // Drops the separators before the removed component but keeps the one right after the root,
    // since "C:" without it would mean the drive's current directory.
    std::size_t cut = end;
    while (cut > rootEnd + 1 && (path[cut - 1] == L'\\' || path[cut - 1] == L'/'))
        --cut;
    if (cut <= rootEnd)
        return path.substr(0, rootEnd) + L"\\";
    return path.substr(0, cut);
}

// Opens the entry relative to the parent handle, so a rename higher up the path cannot lead
// elsewhere. FILE_DIRECTORY_FILE makes the open fail on a plain file. The handle closes on return,
// so the identity is a snapshot that callers must take again after long work.
FileIdentity directoryIdentity(HANDLE parent, std::u16string_view name, const RecoveryFileAccess &access)
{
    const UniqueHandle entry = windows::openRelative(parent, name, kDirectoryProbeAccess, windows::kShareAll,
                                                     FILE_OPEN, kDirectoryOptions, FILE_ATTRIBUTE_NORMAL, nullptr,
                                                     access.seams);
    return windows::queryFileIdentity(entry.get(), access.seams);
}

// Leaves out the state, because that is what may move on after the record was stored. A field
// added to the journal has to be compared here too, or loadBoundJournal would accept a journal in
// which it changed.
bool sameJournalApartFromState(const rt::TransactionJournal &a, const rt::TransactionJournal &b)
{
    return a.schemaVersion == b.schemaVersion && a.transactionId == b.transactionId
        && a.ownerProcessId == b.ownerProcessId && a.ownerProcessStartIdentity == b.ownerProcessStartIdentity
        && a.targetName == b.targetName && a.originalStageParentPath == b.originalStageParentPath
        && a.originalStageName == b.originalStageName && a.preparedName == b.preparedName
        && a.backupName == b.backupName && a.lockName == b.lockName
        && rt::sameFileIdentity(a.parentIdentity, b.parentIdentity)
        && rt::sameFileIdentity(a.stageParentIdentity, b.stageParentIdentity)
        && rt::sameFileIdentity(a.targetIdentity, b.targetIdentity)
        && rt::sameFileIdentity(a.stageIdentity, b.stageIdentity)
        && a.expectedPayloadIdentity == b.expectedPayloadIdentity;
}

RecoveryLockAcquisition lockFromJournalError(const WindowsTransactionJournalError &error)
{
    RecoveryLockAcquisition result;
    result.status = error.category() == rt::kJournalBusy ? RecoveryLockStatus::busy : RecoveryLockStatus::unreadable;
    return result;
}

// Opens the lock without sharing and then compares its content with the transaction id. A
// differing id gives foreign, and anything that is neither match nor difference gives unreadable.
// In both cases the result still carries the open handle, so the file stays blocked for others
// until the caller drops the result.
RecoveryLockAcquisition openExistingLock(HANDLE parent, const rt::TransactionArtifactNames &names,
                                         const std::string &transactionId, const RecoveryFileAccess &access)
{
    RecoveryLockAcquisition result;
    try {
        result.handle = windows::openRelative(parent, names.lockName, kLockAccess, 0, FILE_OPEN, kLockOptions,
                                              FILE_ATTRIBUTE_NORMAL, nullptr, access.seams);
    } catch (const WindowsTransactionJournalError &error) {
        return lockFromJournalError(error);
    }
    switch (windows::compareFileContent(result.handle.get(), transactionId)) {
    case windows::kLockBindingMatches:
        result.status = RecoveryLockStatus::held;
        break;
    case windows::kLockBindingDiffers:
        result.status = RecoveryLockStatus::foreign;
        break;
    default:
        result.status = RecoveryLockStatus::unreadable;
        break;
    }
    return result;
}

} // namespace

// Translates the forward slashes of the relative path: "C:\App" with "bin/app.exe" gives
// "C:\App\bin\app.exe". With an empty hint no separator is added, so the result stays relative.
std::wstring joinTargetPath(const std::u16string &targetPathHint, const std::u16string &relativePath)
{
    std::wstring joined = wide(targetPathHint);
    if (!joined.empty() && joined.back() != L'\\' && joined.back() != L'/')
        joined += L'\\';
    for (char16_t c : relativePath)
        joined += c == u'/' ? L'\\' : static_cast<wchar_t>(c);
    return joined;
}

void flushDirectoryDurably(HANDLE directory, const RecoveryFileAccess &access)
{
    windows::flushContainingDirectory(directory, access.seams);
    if (access.volumeBarrier)
        windows::volumeDurabilityBarrier(directory, access.seams);
}

// Opens the directory that contains the last component of the path, not the path itself; callers
// must pass a path with the child name still on it.
UniqueHandle openAuthoritativeParent(const std::wstring &path, const RecoveryFileAccess &access)
{
    const std::wstring parentPath = parentOfPath(path);
    // Backup semantics are required to open a directory at all. The reparse flag opens a link
    // itself instead of its destination, so the attribute check below can see and refuse it.
    UniqueHandle parent(CreateFileW(parentPath.c_str(), kParentAccess, windows::kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!parent)
        fail("persistent transaction parent is unavailable");
    FileIdentity identity;
    try {
        identity = windows::queryFileIdentity(parent.get(), access.seams);
    } catch (const WindowsTransactionJournalError &) {
        fail("persistent transaction parent is not authoritative");
    }
    if (!identity.directory || (identity.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        fail("persistent transaction parent is not authoritative");
    return parent;
}

// A parent with another identity is not an error here but is reported through sameParent:
// loadBoundJournal throws on it, while classifyResolvedTopology answers undetermined. An
// unreadable journal or a parent that cannot be opened does throw.
RecordParent openRecordParent(const PersistentTransactionRecord &record, const RecoveryFileAccess &access)
{
    RecordParent result;
    result.journal = rt::TransactionJournal::parse(record.journalCanonical);
    result.names = rt::TransactionArtifactNames::derive(result.journal.targetName, record.transactionId);
    result.parent = openAuthoritativeParent(wide(record.targetPathHint), access);
    // The hint is only a path, and another directory may have taken its place since; the identity
    // stored in the journal tells the two apart.
    result.sameParent = rt::sameFileIdentity(windows::queryFileIdentity(result.parent.get(), access.seams),
                                             result.journal.parentIdentity);
    return result;
}

// Returns the journal found on disk once it agrees with the copy in the record. No journal on disk
// is a normal result, given back as an empty journal, and callers must test for it.
BoundJournal loadBoundJournal(const PersistentTransactionRecord &record, const RecoveryFileAccess &access)
{
    const RecordParent opened = openRecordParent(record, access);
    const rt::TransactionJournal &prepared = opened.journal;
    if (!opened.sameParent)
        fail("persistent transaction journal is corrupt or torn");
    windows::WindowsTransactionJournal durable(opened.parent.get(), opened.names, nullptr, access.seams);
    BoundJournal bound;
    bound.journal = durable.recoverAuthoritative();
    if (!bound.journal)
        return bound;
    if (!sameJournalApartFromState(*bound.journal, prepared))
        fail("persistent transaction journal binding changed");
    // A journal beyond prepared is accepted only if the record already says commitAccepted. With
    // the record in any other state, a journal that has moved on is refused.
    if (bound.journal->state != rt::TransactionJournalState::prepared && record.recordState != "commitAccepted")
        fail("persistent transaction journal state is not monotonic");
    return bound;
}

// Takes the existing lock or, if allowed, makes one. A new lock is written under lockNextName and
// renamed to lockName afterwards, so the final name does not appear before the transaction id is
// in the file. The unshared handle stays open across the rename, leaving no gap in which another
// process could take the lock.
RecoveryLockAcquisition acquireRecoveryLock(HANDLE parent, const rt::TransactionArtifactNames &names,
                                            const std::string &transactionId, bool createIfMissing,
                                            const RecoveryFileAccess &access)
{
    bool present = false;
    try {
        present = windows::relativeEntryExists(parent, names.lockName, access.seams);
    } catch (const WindowsTransactionJournalError &error) {
        return lockFromJournalError(error);
    }
    if (!present && !createIfMissing)
        return {};
    if (!present) {
        try {
            if (windows::relativeEntryExists(parent, names.lockNextName, access.seams)) {
                // Opening without sharing also protects a lock that another process is still
                // making: its open handle makes this open fail, so the file is not deleted under
                // it.
                UniqueHandle stale = windows::openRelative(parent, names.lockNextName, kLockAccess, 0, FILE_OPEN,
                                                           kLockOptions, FILE_ATTRIBUTE_NORMAL, nullptr,
                                                           access.seams);
                windows::deleteByHandle(stale.get(), access.seams);
                // Closed before the flush and before the name is created again, because a deletion
                // by handle may not take effect until the handle closes.
                stale.close();
                flushDirectoryDurably(parent, access);
            }
            UniqueHandle lock = windows::openRelative(parent, names.lockNextName, kLockAccess, 0, FILE_CREATE,
                                                      kLockOptions, FILE_ATTRIBUTE_HIDDEN, nullptr, access.seams);
            try {
                windows::writeTransactionLockBinding(lock.get(), transactionId, access.seams);
                windows::renameRelative(lock.get(), parent, names.lockName, false, access.seams);
                flushDirectoryDurably(parent, access);
            } catch (...) {
                // The half-made lock goes, by the handle that made it.
                try {
                    windows::deleteByHandle(lock.get(), access.seams);
                    lock.close();
                    flushDirectoryDurably(parent, access);
                } catch (...) {
                }
                // Passes on the first failure even if the clean-up failed as well. The outer
                // handler then returns busy or goes on to try an existing lock; exceptions of
                // other types leave the function.
                throw;
            }
            RecoveryLockAcquisition result;
            result.status = RecoveryLockStatus::held;
            result.handle = std::move(lock);
            // Tells the caller that this call made the file, as opposed to having opened one left
            // by an earlier run.
            result.created = true;
            return result;
        } catch (const WindowsTransactionJournalError &error) {
            if (error.category() == rt::kJournalBusy)
                return lockFromJournalError(error);
            // Another process may have created the lock meanwhile.
        }
    }
    return openExistingLock(parent, names, transactionId, access);
}

// Needs the handle that holds the lock, and closes it for the caller. The order matters: delete,
// close, then flush, so that the flush covers a directory from which the name is gone.
void removeRecoveryLock(HANDLE parent, UniqueHandle &lock, const RecoveryFileAccess &access)
{
    windows::deleteByHandle(lock.get(), access.seams);
    lock.close();
    flushDirectoryDurably(parent, access);
}

// Gives a definite answer only if every check agrees; a mismatch or leftover yields undetermined.
// Failures to open or query a directory may still throw, so callers must handle both.
ResolvedTopology classifyResolvedTopology(const PersistentTransactionRecord &record, const rt::HelperPolicy &policy,
                                          bool allowLock, HANDLE callerProcess, const RecoveryFileAccess &access)
{
    const RecordParent opened = openRecordParent(record, access);
    const rt::TransactionJournal &journal = opened.journal;
    const auto &names = opened.names;
    const UniqueHandle &parent = opened.parent;
    if (!opened.sameParent)
        return ResolvedTopology::undetermined;
    // Any of these names still present means the swap or its clean-up has not finished.
    for (const auto *name : {&names.preparedName, &names.backupName, &names.journalName, &names.journalNextName})
        if (windows::relativeEntryExists(parent.get(), *name, access.seams))
            return ResolvedTopology::undetermined;
    // allowLock is for a caller that expects the lock file to be there, for instance because it
    // holds the lock itself.
    if (!allowLock && windows::relativeEntryExists(parent.get(), names.lockName, access.seams))
        return ResolvedTopology::undetermined;
    if (!windows::relativeEntryExists(parent.get(), names.targetName, access.seams))
        return ResolvedTopology::undetermined;
    const FileIdentity target = directoryIdentity(parent.get(), names.targetName, access);

    std::u16string stagePath = journal.originalStageParentPath;
    if (!stagePath.empty() && stagePath.back() != u'\\' && stagePath.back() != u'/')
        stagePath += u'\\';
    // The stage name is added only because openAuthoritativeParent strips the last component:
    // "D:\tmp" and "new" become "D:\tmp\new", which opens "D:\tmp".
    stagePath += journal.originalStageName;
    const UniqueHandle stageParent = openAuthoritativeParent(wide(stagePath), access);
    if (!rt::sameFileIdentity(windows::queryFileIdentity(stageParent.get(), access.seams),
                              journal.stageParentIdentity))
        return ResolvedTopology::undetermined;

    // A rename keeps a directory's identity, which separates the outcomes. If the target was T and
    // the stage S, a restored install has T at the target and S at the stage name; an active one
    // has S at the target and nothing at the stage name.
    if (windows::relativeEntryExists(stageParent.get(), journal.originalStageName, access.seams)) {
        // The target's identity is read again after the install check, since that check goes by
        // path and name and the directory could have been exchanged meanwhile. The active case
        // below repeats the reading for the same reason.
        const bool restored = rt::sameFileIdentity(target, journal.targetIdentity)
            && installIdentityMatches(parent.get(), journal, record, policy, callerProcess)
            && rt::sameFileIdentity(directoryIdentity(parent.get(), names.targetName, access), target)
            && rt::sameFileIdentity(directoryIdentity(stageParent.get(), journal.originalStageName, access),
                                    journal.stageIdentity)
            && payloadMatchesExpected(stageParent.get(), journal.originalStageName, journal.expectedPayloadIdentity);
        return restored ? ResolvedTopology::oldTargetRestored : ResolvedTopology::undetermined;
    }
    const bool active = rt::sameFileIdentity(target, journal.stageIdentity)
        && payloadMatchesExpected(parent.get(), names.targetName, journal.expectedPayloadIdentity)
        && rt::sameFileIdentity(directoryIdentity(parent.get(), names.targetName, access), target);
    return active ? ResolvedTopology::newTargetActive : ResolvedTopology::undetermined;
}

std::wstring recoveryCallerExecutablePath(HANDLE process)
{
    if (!process)
        fail("recovery caller process is unavailable");
    std::wstring path(32768, L'\0');
    // The length goes in as the buffer size with the terminator and comes back without it, so
    // 32767 is the longest valid result.
    DWORD length = 32768;
    if (!QueryFullProcessImageNameW(process, 0, path.data(), &length) || length < 1 || length > 32767)
        fail("recovery caller executable is unavailable");
    path.resize(length);
    return path;
}

// An unsigned executable is refused in both modes. A portable policy then pins the exact file by
// its SHA-256, so any other build fails, while otherwise the publisher must equal the policy's
// text exactly.
bool matchesApplicationSigner(const HelperExecutableIdentity &identity, const rt::HelperPolicy &policy)
{
    if (!identity.isSigned)
        return false;
    if (policy.portable)
        return policy.allowedApplicationSigner.kind == "sha256"
            && policy.allowedApplicationSigner.value == identity.sha256;
    const std::u16string signer = persistentUtf8ToWide(policy.allowedApplicationSigner.value);
    return identity.publisher == wide(signer);
}

// Every exception becomes false, so an unreadable payload counts the same as a different one.
bool payloadMatchesExpected(HANDLE directory, std::u16string_view name,
                            const rt::ExpectedPayloadIdentity &expected) noexcept
{
    try {
        AuthenticodeWindowsPayloadVerifier verifier(expected);
        const rt::ExpectedPayloadIdentity observed = verifier.verifyPayload(directory, name);
        verifier.releaseRetainedHandles();
        return observed == expected;
    } catch (...) {
        return false;
    }
}

// Requires the executable at the target to match the policy's signer and still be the file that
// was examined. The package is then tied to the location by an uninstall record or, without one,
// by the marker file in the target. Any exception means no match.
bool installIdentityMatches(HANDLE parent, const rt::TransactionJournal &journal,
                            const PersistentTransactionRecord &record, const rt::HelperPolicy &policy,
                            HANDLE callerProcess) noexcept
{
    try {
        const std::wstring executable =
            joinTargetPath(record.targetPathHint, journal.expectedPayloadIdentity.executableRelativePath);
        const HelperExecutableIdentity identity = captureHelperExecutableIdentity(executable);
        if (!matchesApplicationSigner(identity, policy) || !isSameRetainedFile(executable, identity))
            return false;
        // With a caller process the record is looked up on that process's behalf; without one only
        // the protected lookup is used. Finding an entry is enough, as its value is not examined.
        const std::optional<std::string> entry = callerProcess
            ? UninstallRecordLocator::findInstallLocation(record.targetPathHint, record.packageId, callerProcess)
            : UninstallRecordLocator::findProtectedInstallLocation(record.targetPathHint, record.packageId);
        if (entry)
            return true;
        const std::string marker = windows::readRelativeFileBounded(
            parent, journal.targetName + u"\\.vornel_install_identity.json", 65536);
        // Can reject the marker only by throwing, which the handler below turns into false.
        checkInstallIdentityMarker(marker, record.packageId);
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace vornel::helper
