/*
 * Brings an interrupted install transaction to a settled end and starts the application again
 * afterwards, working from a persistent record and the journal bound to it. A waiting caller
 * enters through the query and resolve calls, and an unattended process enters through
 * recoverPersistentTransaction. Both funnel into runRecoveryAttempt, which picks a path from the
 * record's state and can be repeated because it rereads that state. The store is opened lazily and
 * shared by the methods, and its record carries progress from one attempt to the next. Checks on
 * the caller or on the running process come before recovery work, and restage leftovers are
 * removed last, after the relaunch has had its chance.
 */
#include "windows/recovery/persistent_recovery_coordinator.h"

#include "runtime/endpoint_record.h"
#include "windows/transactions/file_transaction.h"
#include "windows/front/helper_context.h"
#include "windows/front/helper_services.h"
#include "windows/front/payload_verifier.h"
#include "windows/portable/portable_recovery_host.h"
#include "windows/transactions/recovery_executor.h"
#include "windows/staging/restage_area.h"
#include "runtime/identifier_formats.h"
#include "windows/transactions/verified_relaunch.h"

#include <algorithm>
#include <exception>

namespace vornel::helper {

namespace rt = runtime::internal;
using windows::UniqueHandle;

namespace {

// Throws and does not return, so the code after a failed check may rely on the checked condition.
// Several callers catch the exception and turn it into a result code, so the message does not
// necessarily reach the user.
[[noreturn]] void fail(const char *message)
{
    throw WindowsPersistentRecoveryError(message);
}

// Copies UTF-16 code units one for one. This loses nothing because wchar_t is 16 bits wide on
// Windows, and surrogate pairs stay intact.
std::wstring wide(std::u16string_view text)
{
    return std::wstring(text.begin(), text.end());
}

// Both sides go through the same normalization before the comparison, so neither argument has to
// be normalized by the caller.
bool sameComparablePath(const std::wstring &a, const std::wstring &b)
{
    return normalizePathForComparison(std::u16string(a.begin(), a.end()))
        == normalizePathForComparison(std::u16string(b.begin(), b.end()));
}

// The current process token's user is LocalSystem.
bool currentTokenIsLocalSystem()
{
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw))
        fail("autonomous recovery process token is unavailable");
    const UniqueHandle token(raw);
    DWORD size = 0;
    // The first call passes no buffer and only asks for the size, so failing with
    // ERROR_INSUFFICIENT_BUFFER is the expected answer. Success, another error or a size of zero
    // all count as an unusable token.
    if (GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size) || GetLastError() != ERROR_INSUFFICIENT_BUFFER
        || size == 0)
        fail("autonomous recovery process identity is unavailable");
    std::vector<BYTE> buffer(size);
    if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
        fail("autonomous recovery process identity is unavailable");
    // The SID that this structure points to lies inside the same buffer, so the buffer has to live
    // until EqualSid has run.
    const auto *user = reinterpret_cast<const TOKEN_USER *>(buffer.data());
    BYTE systemSid[SECURITY_MAX_SID_SIZE];
    // Goes in as the capacity of the array and comes back as the length written, so it must be set
    // before the call.
    DWORD sidSize = sizeof(systemSid);
    if (!user->User.Sid || !CreateWellKnownSid(WinLocalSystemSid, nullptr, systemSid, &sidSize))
        fail("autonomous recovery process identity is unavailable");
    return EqualSid(user->User.Sid, systemSid) != FALSE;
}

// Reads one fixed-size structure, so unlike the token user query it needs no size probe. A failed
// query throws instead of counting as not elevated, because the portable check would otherwise
// accept an unknown state.
bool currentTokenIsElevated()
{
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw))
        fail("autonomous recovery process token is unavailable");
    const UniqueHandle token(raw);
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof(elevation), &size))
        fail("autonomous recovery elevation state is unavailable");
    return elevation.TokenIsElevated != 0;
}

// Builds an attempt tied to this record by its transaction id and journal hash. The defaults
// describe an attempt with no proved outcome and no live owner, so a path that settles the target
// has to name the outcome itself.
WindowsPersistentRecoveryAttempt answer(const PersistentTransactionRecord &record, const char *code,
                                        const char *outcome = "none", bool ownerActive = false)
{
    return makeRecoveryAttempt(record.transactionId, code, outcome, record.journalSha256, ownerActive);
}

} // namespace

// Fills in the system behaviour for the hooks tested here, so later code can call those without
// checking them. Other hooks, such as openStore and reportEvent, may stay empty and are tested
// where they are used. The caller handle is stored as given, not duplicated, so it must stay open
// for as long as this object uses it.
WindowsPersistentRecoveryCoordinator::WindowsPersistentRecoveryCoordinator(rt::HelperPolicy policy,
                                                                           HANDLE callerProcess,
                                                                           const HelperExecutableIdentity *auditedHelper,
                                                                           RecoveryCoordinatorSeams seams)
    : m_policy(std::move(policy)), m_callerProcess(callerProcess), m_seams(std::move(seams))
{
    if (auditedHelper)
        m_auditedHelper = *auditedHelper;
    if (!m_seams.tickCount)
        m_seams.tickCount = [] { return static_cast<std::uint64_t>(GetTickCount64()); };
    if (!m_seams.sleep)
        m_seams.sleep = [](std::uint64_t ms) { Sleep(static_cast<DWORD>(ms)); };
    // The default factory captures this and reads m_seams when it is called, so the coordinator
    // must stay at the same address while the factory can still be used. A portable install starts
    // the application with the process's own launcher; otherwise the launcher is built from the
    // caller's process handle.
    if (!m_seams.launcherFactory)
        m_seams.launcherFactory = [this](HANDLE caller, bool portable) -> std::unique_ptr<WindowsProcessLauncher> {
            if (portable)
                return std::make_unique<CreateProcessWindowsLauncher>();
            return std::make_unique<CallerTokenWindowsLauncher>(caller, m_seams.reportEvent
                                                                            ? m_seams.reportEvent
                                                                            : systemHelperEventReporter());
        };
    if (!m_seams.runsAsLocalSystem)
        m_seams.runsAsLocalSystem = currentTokenIsLocalSystem;
    if (!m_seams.runsElevated)
        m_seams.runsElevated = currentTokenIsElevated;
    m_files = RecoveryFileAccess::forPolicy(m_policy, m_seams.files);
}

void WindowsPersistentRecoveryCoordinator::report(unsigned eventIndex) const
{
    if (m_seams.reportEvent)
        m_seams.reportEvent(eventIndex);
    else
        reportHelperEvent(eventIndex);
}

// Replaces any store already held and applies the claim wait to the new one, whichever way it was
// made. The handle may be null, which replaceStoreWithoutCaller relies on.
void WindowsPersistentRecoveryCoordinator::openStore(HANDLE callerProcess)
{
    m_store = m_seams.openStore ? m_seams.openStore(callerProcess)
                                : std::make_unique<WindowsPersistentTransactionStore>(m_policy, callerProcess, false);
    m_store->setClaimWaitMilliseconds(m_seams.claimWaitMilliseconds);
}

// Opens the store on first use with the original caller handle. The returned reference dies when
// replaceStoreWithoutCaller runs, so code that spans that call must ask for the store again.
WindowsPersistentTransactionStore &WindowsPersistentRecoveryCoordinator::ensureStore()
{
    if (!m_store)
        openStore(m_callerProcess);
    return *m_store;
}

// Lets go of the old store before opening the next, so the two are not open together. Only the
// store loses the caller: m_callerProcess keeps its value.
void WindowsPersistentRecoveryCoordinator::replaceStoreWithoutCaller()
{
    m_store.reset();
    openStore(nullptr);
}

// Decides whether this process may recover unattended. A portable install demands a matching host
// policy and a token that is neither LocalSystem nor elevated. Any other install demands
// LocalSystem and then proves the running executable itself. Each rejection throws, so
// recoverAndRelaunch calls this before it touches the store.
void WindowsPersistentRecoveryCoordinator::verifyRecoveryAuthority()
{
    const bool localSystem = m_seams.runsAsLocalSystem();
    const bool elevated = m_seams.runsElevated();
    if (m_policy.portable) {
        if (m_seams.requireHostPolicyMatches)
            m_seams.requireHostPolicyMatches(m_policy);
        else
            requireHostPolicyMatches(m_policy);
        if (localSystem || elevated)
            fail("portable autonomous recovery host authority is rejected");
        return;
    }
    if (!localSystem)
        fail("protected autonomous recovery requires LocalSystem");
    const std::wstring path = recoveryCallerExecutablePath(GetCurrentProcess());
    HelperExecutableIdentity identity = captureHelperExecutableIdentity(path);
    // The own-token location test fails wherever LocalSystem may change the
    // helper's directory, which the recovery context's audit already allows:
    // that audit of this very file stands.
    if (m_auditedHelper && m_auditedHelper->fileId == identity.fileId
        && m_auditedHelper->volumeSerialNumber == identity.volumeSerialNumber
        && m_auditedHelper->sha256 == identity.sha256)
        identity.protectedLocation = true;
    verifyHelperTrust(identity, m_policy, true);
    // Comes after the trust check to make sure the path still leads to the file that was just
    // verified. Without it, the verdict could belong to a file that has since been replaced.
    if (!isSameRetainedFile(path, identity))
        fail("autonomous recovery helper identity changed");
}

// Checks what can be known about the caller before any record is read: that its executable carries
// the application's signer and still sits at its path. Whether it belongs to a particular
// transaction is left to verifyCallerBinding.
void WindowsPersistentRecoveryCoordinator::verifyCallerSignature()
{
    if (!m_callerProcess)
        fail("recovery caller process is invalid");
    const std::wstring path = recoveryCallerExecutablePath(m_callerProcess);
    const HelperExecutableIdentity identity = captureHelperExecutableIdentity(path);
    if (!matchesApplicationSigner(identity, m_policy) || !isSameRetainedFile(path, identity))
        fail("recovery caller Authenticode identity is rejected");
}

// Ties the caller to one transaction and throws if it does not belong. The portable branch
// classifies the caller's executable against the serialized record. The other branch needs three
// things at once: the application's signer, the path the journal expects below the target, and an
// unchanged file.
void WindowsPersistentRecoveryCoordinator::verifyCallerBinding(const PersistentTransactionRecord &record)
{
    const std::wstring path = recoveryCallerExecutablePath(m_callerProcess);
    const HelperExecutableIdentity identity = captureHelperExecutableIdentity(path);
    const bool sameFile = isSameRetainedFile(path, identity);
    if (m_policy.portable) {
        const std::string bytes = record.serialize();
        const PortableRecoveryCallerClass verdict =
            m_seams.classifyPortableCaller
                ? m_seams.classifyPortableCaller(record.transactionId, bytes, identity, path, sameFile)
                : classifyPortableRecoveryCaller(m_policy, record.transactionId, bytes, identity, path, sameFile);
        if (verdict == PortableRecoveryCallerClass::rejected)
            fail("portable recovery caller is not a frozen transaction generation");
        return;
    }
    const rt::TransactionJournal journal = rt::TransactionJournal::parse(record.journalCanonical);
    // The expected path comes from the record's target and the journal's executable name, not from
    // anything the caller says, so a signed copy started from another folder is refused.
    const std::wstring expected =
        joinTargetPath(record.targetPathHint, journal.expectedPayloadIdentity.executableRelativePath);
    if (!matchesApplicationSigner(identity, m_policy) || !sameComparablePath(expected, identity.finalPath)
        || !sameFile)
        fail("recovery caller is not the transaction application");
}

// Reports where a transaction stands without starting recovery. A malformed id or a rejected
// signature throws to the caller. Once inside the try block, any standard exception becomes
// "journalCorrupt", including a refused caller binding, while a missing record gives
// "helperUnavailable".
NativeInstallTransactionStatusV1 WindowsPersistentRecoveryCoordinator::queryTransaction(
    const std::string &transactionId)
{
    requireTransactionId(transactionId);
    if (!m_policy.portable)
        verifyCallerSignature();
    try {
        const auto record = ensureStore().read(transactionId);
        if (!record)
            return failedStatus(transactionId, "helperUnavailable");
        verifyCallerBinding(*record);
        const std::string &state = record->recordState;
        // In these states the record alone gives the answer. The journal is not loaded, because it
        // may already have been removed by the time clean-up is pending or the transaction has
        // ended.
        if (isTerminalPersistentRecordState(state) || state == "manualActionRequired"
            || state == "completedCleanupPending" || state == "rolledBackCleanupPending")
            return pendingStatus(*record, std::nullopt);
        const BoundJournal bound = loadBoundJournal(*record, m_files);
        return pendingStatus(*record, bound.present() ? std::optional<int>(bound.state()) : std::nullopt);
    } catch (const std::exception &) {
        return failedStatus(transactionId, "journalCorrupt");
    }
}

void WindowsPersistentRecoveryCoordinator::resolvePendingInstallAfterExit(const std::string &transactionId,
                                                                          const Acknowledge &acknowledge,
                                                                          WindowsProcessLauncher &launcher)
{
    (void)resolvePendingInstall(transactionId, acknowledge, launcher);
}

// Leftovers go only after the relaunch has been tried and recorded. If resolveAndRelaunch throws,
// the removal is skipped and the leftovers stay.
NativeInstallTransactionStatusV1 WindowsPersistentRecoveryCoordinator::resolvePendingInstall(
    const std::string &transactionId, const Acknowledge &acknowledge, WindowsProcessLauncher &launcher)
{
    NativeInstallTransactionStatusV1 status = resolveAndRelaunch(transactionId, acknowledge, launcher);
    removeEndedRestage(transactionId);
    return status;
}

// Runs in two halves around the acknowledgement. Before it, the relaunch request and a resolver
// claim are stored while the caller is still alive. After it, the caller must be gone, and only
// then are recovery and relaunch run. Failures in the first half are reported through the
// acknowledged status, while the exit check after it throws.
NativeInstallTransactionStatusV1 WindowsPersistentRecoveryCoordinator::resolveAndRelaunch(
    const std::string &transactionId, const Acknowledge &acknowledge, WindowsProcessLauncher &launcher)
{
    if (!acknowledge)
        fail("pending recovery acknowledgement is unavailable");
    NativeInstallTransactionStatusV1 status = queryTransaction(transactionId);
    std::optional<PersistentTransactionRecord> kept;
    std::optional<ResolverClaimRecord> claim;
    if (status.resultCode == "recoveryRequired") {
        try {
            auto &store = ensureStore();
            // The record is read and the caller bound again because queryTransaction kept neither.
            // The request is stored before the acknowledgement, so the wish for a relaunch
            // outlives the caller, and the reread gives a copy that includes it.
            const auto record = store.read(transactionId);
            if (!record) {
                status = failedStatus(transactionId, "helperUnavailable");
            } else {
                verifyCallerBinding(*record);
                store.markRelaunchRequested(transactionId);
                kept = store.read(transactionId);
                if (!kept)
                    fail("pending recovery relaunch state is unavailable");
                const DWORD callerId = m_callerProcess ? GetProcessId(m_callerProcess) : 0;
                const std::int64_t ownStart = windows::processStartIdentityOfHandle(GetCurrentProcess());
                const std::int64_t callerStart =
                    m_callerProcess ? windows::processStartIdentityOfHandle(m_callerProcess) : 0;
                // A process id can be reused, so each process is named by its id together with its
                // start identity. A null caller gives zero here and fails, which means a status
                // that stays "recoveryRequired" also guarantees a caller handle for the wait
                // below.
                if (GetCurrentProcessId() == 0 || callerId == 0 || ownStart <= 0 || callerStart <= 0)
                    fail("pending recovery resolver identity is unavailable");
                ResolverClaimRecord proposed;
                proposed.transactionId = transactionId;
                proposed.resolverProcessId = GetCurrentProcessId();
                proposed.resolverProcessStartIdentity = ownStart;
                proposed.callerProcessId = callerId;
                proposed.callerProcessStartIdentity = callerStart;
                proposed.claimNonce = generateReadyToken();
                proposed.state = "claimed";
                // Only a consumed claim stops the work at this point. A claim held by another
                // resolver is let through, because the claim is requested again after recovery and
                // must then come back as held.
                if (store.claimResolver(proposed) == ResolverClaimOutcome::alreadyConsumed)
                    fail("pending recovery relaunch claim is already consumed");
                claim = proposed;
            }
        } catch (const std::exception &) {
            // The status and both records are dropped together, so a half-prepared claim cannot be
            // used later. With this status the function returns right after the acknowledgement.
            status = failedStatus(transactionId, "journalCorrupt");
            kept.reset();
            claim.reset();
        }
    }
    acknowledge(status);
    if (status.resultCode != "recoveryRequired")
        return status;

    // The timeout is zero, so this looks once and does not wait. The acknowledgement callback
    // therefore must not return before the caller has exited, or recovery does not begin.
    if (WaitForSingleObject(m_callerProcess, 0) != WAIT_OBJECT_0)
        fail("pending recovery caller did not exit after acknowledgement");
    // The store opened for the live caller is exchanged for one without a caller before recovery
    // writes to it. The claim and the relaunch request are already stored, so they carry over
    // through the record.
    replaceStoreWithoutCaller();
    // Passed by reference below so that time and retries are counted on this one object and not on
    // a copy.
    PendingRecoveryBudget budget(m_seams.tickCount, m_seams.sleep);
    // The relaunch is proved before the claim is consumed, as
    // runAtMostOnceRelaunch orders it, once the attempt has resolved.
    WindowsPersistentRecoveryAttempt resolved;
    std::function<void()> start;
    std::exception_ptr proofFailure;
    const PendingRecoveryResult pending = coordinatePendingRecovery(
        [&] { return resolved = runRecoveryAttempt(transactionId); }, std::ref(budget),
        [&] {
            try {
                start = proveRelaunchAfterRecovery(*kept, resolved, &launcher);
            } catch (const std::exception &) {
                // A failed proof is kept and not thrown here, so the claim is still requested and
                // consumed. The failure is thrown again as the first step of the relaunch below,
                // where it ends as "relaunchFailure".
                proofFailure = std::current_exception();
            }
            return ensureStore().claimResolver(*claim) == ResolverClaimOutcome::held
                && ensureStore().consumeResolverClaim(*claim);
        });
    NativeInstallTransactionStatusV1 result = statusFromAttempt(pending.attempt);
    if (pending.claimed) {
        try {
            // The steps are the usual proof, claim, mark, start and record. The first two were
            // done in the callback above, so here the proof step only passes on a stored failure
            // and the claim step simply agrees. Consuming the claim a second time would not
            // describe a new relaunch.
            const auto outcome = runAtMostOnceRelaunch(
                [&] {
                    if (proofFailure)
                        std::rethrow_exception(proofFailure);
                },
                [] { return true; },
                [&] { ensureStore().markLaunchAttempting(transactionId, pending.attempt.cleanupBlocked); },
                [&] { start(); }, [&](bool launched) { ensureStore().recordRelaunchOutcome(transactionId, launched); });
            if (outcome != AtMostOnceRelaunch::launched)
                result.resultCode = "relaunchFailure";
        } catch (const std::exception &) {
            result.resultCode = "relaunchFailure";
        }
    }
    try {
        const auto last = ensureStore().read(transactionId);
        // A record that has reached a terminal state replaces the result built above, including a
        // "relaunchFailure" set on the way, so the final answer follows what was stored. If the
        // record cannot be read, the result falls back to "relaunchFailure".
        if (last && isTerminalPersistentRecordState(last->recordState))
            return terminalStatus(*last);
    } catch (const std::exception &) {
        result.resultCode = "relaunchFailure";
    }
    return result;
}

// Splits a relaunch into proof now and start later: it throws if nothing may be started, and
// otherwise returns a function that performs the start. The launcher is held as a plain pointer,
// so it must outlive that function.
std::function<void()> WindowsPersistentRecoveryCoordinator::proveRelaunchAfterRecovery(
    const PersistentTransactionRecord &record, const WindowsPersistentRecoveryAttempt &attempt,
    WindowsProcessLauncher *launcher)
{
    const rt::TransactionJournal journal = rt::TransactionJournal::parse(record.journalCanonical);
    // A blocked clean-up counts like a completed update, although its result code is
    // "recoveryRequired": the new target is in place and only old files remain.
    if ((attempt.resultCode == "completed" && attempt.verifiedOutcome == "newTarget") || attempt.cleanupBlocked) {
        if (!launcher)
            throw WindowsRelaunchError("autonomous relaunch caller token is unavailable");
        // The verifier pins the proved payload until the start has returned.
        auto verifier = std::make_shared<AuthenticodeWindowsPayloadVerifier>(journal.expectedPayloadIdentity);
        VerifiedRelaunchTarget target(journal.expectedPayloadIdentity, *verifier, *launcher,
                                      m_seams.reportEvent ? m_seams.reportEvent : systemHelperEventReporter());
        // Both objects are shared with the returned function because they must survive this scope,
        // and std::function needs a callable that can be copied.
        auto proved = std::make_shared<ProvedRelaunch>(target.proveVerifiedExecutable(wide(record.targetPathHint)));
        return [verifier, proved] {
            proved->launch();
            verifier->releaseRetainedHandles();
        };
    }
    if (attempt.resultCode == "rolledBack" && attempt.verifiedOutcome == "oldTarget"
        && classifyResolvedTopology(record, m_policy, false, nullptr, m_files) == ResolvedTopology::oldTargetRestored) {
        if (!launcher)
            throw WindowsRelaunchError("autonomous relaunch caller token is unavailable");
        const std::wstring executable =
            joinTargetPath(record.targetPathHint, journal.expectedPayloadIdentity.executableRelativePath);
        // The journal's payload identity describes the new version, so the old executable cannot
        // be proved by it. Signer, expected path and an unchanged file are checked instead, and
        // the start uses the final path captured with that identity.
        const HelperExecutableIdentity identity = captureHelperExecutableIdentity(executable);
        if (!matchesApplicationSigner(identity, m_policy) || !sameComparablePath(executable, identity.finalPath)
            || !isSameRetainedFile(executable, identity))
            fail("rolled-back application relaunch identity changed");
        return [launcher, path = identity.finalPath] { launcher->launch(path); };
    }
    fail("recovered application topology is not relaunchable");
}

// Rereads the record on each call and chooses the path from its state, so a repeated attempt
// continues from what the last one stored. For example, an attempt that stopped at
// "completedCleanupPending" goes to cleanupPath next time and not back to the journal. Standard
// exceptions end as "manualActionRequired" and do not reach the retry loops.
WindowsPersistentRecoveryAttempt WindowsPersistentRecoveryCoordinator::runRecoveryAttempt(
    const std::string &transactionId)
{
    requireTransactionId(transactionId);
    try {
        const auto record = ensureStore().read(transactionId);
        if (!record)
            return makeRecoveryAttempt(transactionId, "helperUnavailable", "none", kZeroJournalSha256);
        const std::string &state = record->recordState;
        if (state == "completed" || state == "rolledBack")
            return terminalPath(*record);
        if (state == "completedCleanupPending" || state == "rolledBackCleanupPending")
            return cleanupPath(*record);
        if (state == "manualActionRequired")
            return answer(*record, "manualActionRequired");
        return journalPath(*record);
    } catch (const std::exception &) {
        return makeRecoveryAttempt(transactionId, "manualActionRequired", "none", kZeroJournalSha256);
    }
}

// Lets the executor finish or undo the work the journal describes. Without a journal, whether it
// is absent at the start or found absent by the executor, noJournalPath judges by what is on disk.
WindowsPersistentRecoveryAttempt WindowsPersistentRecoveryCoordinator::journalPath(
    const PersistentTransactionRecord &record)
{
    const BoundJournal bound = loadBoundJournal(record, m_files);
    if (!bound.present())
        return noJournalPath(record);
    // Only an accepted commit may go forward to the new target. In any other state that arrives
    // here, recovery may only restore the old one.
    const bool rollbackOnly = record.recordState != "commitAccepted";
    AuthenticodeWindowsPayloadVerifier verifier(bound.journal->expectedPayloadIdentity);
    Win32ProcessLivenessChecker liveness;
    auto &store = ensureStore();
    const std::string id = record.transactionId;
    PersistentRecoveryCallbacks callbacks;
    // The two callbacks store progress as each trace leaves the disk: clean-up pending once the
    // journal is gone, the final outcome once the lock is gone. An interruption between them
    // leaves a record from which a later attempt can continue. They hold the store by reference,
    // so it must not be replaced while the executor runs.
    callbacks.onJournalRemoved = [&store, id](WindowsRecoveryOutcome o) { store.recordCleanupPendingOutcome(id, o); };
    callbacks.onLockRemoved = [&store, id](WindowsRecoveryOutcome o) { store.recordTerminalOutcome(id, o); };
    if (rollbackOnly)
        callbacks.beforeRecovery = [&store, id] { store.markCancelling(id); };
    PersistentRecoveryExecutor executor(wide(record.targetPathHint), id, bound.journal->expectedPayloadIdentity,
                                        verifier, liveness, rollbackOnly, std::move(callbacks),
                                        m_files.volumeBarrier, m_files.seams);
    const RecoveryExecutionResult result = executor.run();
    // The payload is unpinned as soon as the run has ended, before a follow-up such as
    // noJournalPath examines the same target.
    verifier.releaseRetainedHandles();
    switch (result) {
    case RecoveryExecutionResult::completed:
        return answer(record, "completed", "newTarget");
    case RecoveryExecutionResult::rolledBack:
        return answer(record, "rolledBack", "oldTarget");
    case RecoveryExecutionResult::noJournal:
        return noJournalPath(record);
    case RecoveryExecutionResult::ownerActive:
        return answer(record, "recoveryRequired", "none", true);
    case RecoveryExecutionResult::cleanupBlocked: {
        // The result code alone looks like an ordinary retry. The flag is what tells
        // recoverAndRelaunch to start the application now and keep retrying the clean-up.
        WindowsPersistentRecoveryAttempt blocked = answer(record, "recoveryRequired");
        blocked.cleanupBlocked = true;
        return blocked;
    }
    default:
        return answer(record, "manualActionRequired");
    }
}

// Settles a transaction that has no journal by comparing the record's intent with the disk. An
// accepted commit with the new target active is completed, and an unaccepted one with the old
// target restored is rolled back. A mixed case, such as an accepted commit beside a restored old
// target, changes no target and asks for manual action.
WindowsPersistentRecoveryAttempt WindowsPersistentRecoveryCoordinator::noJournalPath(
    const PersistentTransactionRecord &record)
{
    const RecordParent opened = openRecordParent(record, m_files);
    const UniqueHandle &parent = opened.parent;
    if (!opened.sameParent)
        return answer(record, "manualActionRequired");
    // The lock is taken before the disk is classified, so that another owner cannot change the
    // target between the look and the decision. A busy lock is reported as an active owner and not
    // as a failure.
    RecoveryLockAcquisition lock =
        acquireRecoveryLock(parent.get(), opened.names, record.transactionId, true, m_files);
    switch (lock.status) {
    case RecoveryLockStatus::busy:
        return answer(record, "recoveryRequired", "none", true);
    case RecoveryLockStatus::held:
        break;
    default:
        return answer(record, "manualActionRequired");
    }
    auto &store = ensureStore();
    const std::string &id = record.transactionId;
    const bool accepted = record.recordState == "commitAccepted";
    try {
        if (!accepted)
            store.markCancelling(id);
        const ResolvedTopology topology = classifyResolvedTopology(record, m_policy, true, nullptr, m_files);
        const bool completeNew = accepted && topology == ResolvedTopology::newTargetActive;
        const bool restoreOld = !accepted && topology == ResolvedTopology::oldTargetRestored;
        if (completeNew || restoreOld) {
            // The order matters: store the outcome as clean-up pending, remove the lock, then
            // store the terminal state. If the process stops after the lock is gone, cleanupPath
            // finds the pending record, accepts the missing lock and finishes the last step.
            store.markCleanupPending(id, completeNew ? "completedCleanupPending" : "rolledBackCleanupPending",
                                     completeNew ? "newTarget" : "oldTarget");
            removeRecoveryLock(parent.get(), lock.handle, m_files);
            store.markTerminal(id, completeNew ? "completed" : "rolledBack", completeNew ? "newTarget" : "oldTarget");
            return completeNew ? answer(record, "completed", "newTarget") : answer(record, "rolledBack", "oldTarget");
        }
    } catch (...) {
        // A lock made only to look leaves with the attempt.
        if (lock.created && lock.handle) {
            // A failure while removing the lock is swallowed so that the first exception is the
            // one passed on. A lock that was there before this attempt stays in place.
            try {
                removeRecoveryLock(parent.get(), lock.handle, m_files);
            } catch (...) {
            }
        }
        throw;
    }
    if (lock.created)
        removeRecoveryLock(parent.get(), lock.handle, m_files);
    return answer(record, "manualActionRequired");
}

// Finishes a transaction whose outcome is already stored, so the disk is not classified again.
// What remains is removing the lock, if there is one, and storing the terminal state. A parent
// folder that no longer matches gives "recoveryRequired", which leaves the record pending for a
// later attempt.
WindowsPersistentRecoveryAttempt WindowsPersistentRecoveryCoordinator::cleanupPath(
    const PersistentTransactionRecord &record)
{
    const bool completed = record.recordState == "completedCleanupPending";
    const RecordParent opened = openRecordParent(record, m_files);
    const UniqueHandle &parent = opened.parent;
    if (!opened.sameParent)
        return answer(record, "recoveryRequired");
    RecoveryLockAcquisition lock =
        acquireRecoveryLock(parent.get(), opened.names, record.transactionId, false, m_files);
    if (lock.status == RecoveryLockStatus::busy)
        return answer(record, "recoveryRequired", "none", true);
    if (lock.status == RecoveryLockStatus::unreadable)
        return answer(record, "manualActionRequired");
    if (lock.status == RecoveryLockStatus::held)
        removeRecoveryLock(parent.get(), lock.handle, m_files);
    // Reached with the lock just removed or with none found, so running this path again after an
    // interruption gives the same result.
    ensureStore().markTerminal(record.transactionId, completed ? "completed" : "rolledBack",
                               completed ? "newTarget" : "oldTarget");
    return completed ? answer(record, "completed", "newTarget") : answer(record, "rolledBack", "oldTarget");
}

// The answer comes from the record alone and is returned whatever happens on disk. Removing a
// leftover lock is an extra, done only if the lock can be held and the target still matches the
// recorded outcome. Standard exceptions on the way are ignored because the transaction has already
// ended.
WindowsPersistentRecoveryAttempt WindowsPersistentRecoveryCoordinator::terminalPath(
    const PersistentTransactionRecord &record)
{
    const bool completed = record.recordState == "completed";
    try {
        const RecordParent opened = openRecordParent(record, m_files);
        const UniqueHandle &parent = opened.parent;
        if (opened.sameParent) {
            RecoveryLockAcquisition lock =
                acquireRecoveryLock(parent.get(), opened.names, record.transactionId, false, m_files);
            if (lock.status == RecoveryLockStatus::held) {
                const ResolvedTopology topology = classifyResolvedTopology(record, m_policy, true, nullptr, m_files);
                if ((completed && topology == ResolvedTopology::newTargetActive)
                    || (!completed && topology == ResolvedTopology::oldTargetRestored))
                    removeRecoveryLock(parent.get(), lock.handle, m_files);
            }
        }
    } catch (const std::exception &) {
    }
    return completed ? answer(record, "completed", "newTarget") : answer(record, "rolledBack", "oldTarget");
}

// Holds recovery back until the processes that started the transaction have ended, and returns the
// launcher for the later relaunch. The result may be null. Recovery still goes on then, but a
// relaunch that is due fails for want of a launcher.
std::unique_ptr<WindowsProcessLauncher> WindowsPersistentRecoveryCoordinator::awaitRecoveryTurn(
    const PersistentTransactionRecord &record, const std::function<void(const std::string &)> &readinessSignal)
{
    if (!readinessSignal)
        fail("autonomous recovery readiness signal is unavailable");
    // Both processes are opened before readiness is signalled, since either may exit soon after
    // the signal. The start identity is passed with the id so that a reused id can be told apart.
    UniqueHandle executor = inspectProcess(record.executorProcessId, record.executorProcessStartIdentity, "executor");
    UniqueHandle caller = inspectProcess(record.callerProcessId, record.callerProcessStartIdentity, "caller");
    std::unique_ptr<WindowsProcessLauncher> launcher;
    if (caller) {
        try {
            // Made while the caller is still open and before its exit is awaited, because the
            // non-portable launcher is built from that process. A failure leaves the launcher null
            // and does not stop recovery.
            launcher = m_seams.launcherFactory(caller.get(), m_policy.portable);
        } catch (const std::exception &) {
        }
    }
    // Sends back the nonce from the record, so the receiver can tell that this transaction's
    // recovery is ready. It must come before the waits: they have no time limit, and the other
    // side may be waiting for the signal before it exits.
    readinessSignal(record.recoveryReadyNonce);
    if (executor && WaitForSingleObject(executor.get(), INFINITE) != WAIT_OBJECT_0)
        fail("persistent transaction executor wait failed");
    if (caller && WaitForSingleObject(caller.get(), INFINITE) != WAIT_OBJECT_0)
        fail("persistent transaction caller wait failed");
    return launcher;
}

// The restage is removed after the relaunch, whose outcome decides whether the old payload is
// still needed.
WindowsPersistentRecoveryAttempt WindowsPersistentRecoveryCoordinator::recoverPersistentTransaction(
    const std::string &transactionId, const std::function<void(const std::string &)> &readinessSignal)
{
    WindowsPersistentRecoveryAttempt attempt = recoverAndRelaunch(transactionId, readinessSignal);
    removeEndedRestage(transactionId);
    return attempt;
}

// Once a transaction is over and no relaunch still has to find the old
// payload beside the target (a rolled-back relaunch proves the old target by
// it), what its restage left goes: the payload handed back under its stage
// name, checked against the journal's identity, then the control record's
// area. Any failure leaves the rest for a later recovery or install.
void WindowsPersistentRecoveryCoordinator::removeEndedRestage(const std::string &transactionId) noexcept
{
    try {
        const auto record = ensureStore().read(transactionId);
        if (!record || !isTerminalPersistentRecordState(record->recordState)
            || record->relaunchState == "launchPending")
            return;
        const RecordParent opened = openRecordParent(*record, m_files);
        if (!opened.sameParent)
            return;
        const HANDLE parent = opened.parent.get();
        const windows::RestageSeams seams{m_files.seams, m_seams.readSecurityDescriptor, {}, {}};
        // A per-user recovery runs as the installing user, the exact caller;
        // its own token names the owner (a real handle: the pseudo handle
        // counts as none).
        const UniqueHandle self(
            OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentProcessId()));
        const HANDLE owner = self.get();
        const rt::ArchiveRestageLimits limits = rt::ArchiveRestageLimits::installDefaults();
        const rt::TransactionJournal &journal = opened.journal;
        const std::u16string &stageName = journal.originalStageName;
        const std::u16string_view prefix = u"vornel_stage_";
        // The name must be the 13-character prefix followed by a lowercase version 4 UUID, 49
        // characters in all. The prefix alone fails the size test, and a stage folder with another
        // kind of name is left alone.
        const bool restageRoot = stageName.size() > prefix.size()
            && std::u16string_view(stageName).substr(0, prefix.size()) == prefix
            && rt::isLowercaseUuidV4(std::string(stageName.begin() + prefix.size(), stageName.end()));
        // The stage is opened relative to the target's parent, so the journal must say that both
        // share that parent. The existence test comes first because opening a missing name fails,
        // and the exception would skip the removal of the restage area below.
        if (restageRoot && rt::sameFileIdentity(journal.stageParentIdentity, journal.parentIdentity)
            && windows::relativeEntryExists(parent, stageName, seams.files)) {
            windows::UniqueHandle root = windows::openRelative(
                parent, stageName, GENERIC_READ | READ_CONTROL | DELETE | SYNCHRONIZE | FILE_READ_ATTRIBUTES
                    | FILE_LIST_DIRECTORY,
                0, FILE_OPEN, FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, FILE_ATTRIBUTE_NORMAL, nullptr,
                seams.files);
            // The identity is read from the opened handle, so the comparison concerns the very
            // folder that is handed on for removal. On a mismatch the folder stays, and the
            // restage area is still dealt with.
            if (rt::sameFileIdentity(windows::queryFileIdentity(root.get(), seams.files), journal.stageIdentity))
                windows::removePartialRestageTree(parent, std::move(root), journal.stageIdentity, m_policy.portable,
                                                  owner, limits, seams);
        }
        windows::removeEndedRestageArea(parent, transactionId, record->packageId, m_policy.portable, owner, limits,
                                        seams);
    } catch (...) {
    }
}

// The unattended sequence: prove authority, read the record, wait for the earlier processes,
// recover, relaunch. A missing record returns before readiness is signalled, so the other side
// gets no signal for a transaction that cannot be found.
WindowsPersistentRecoveryAttempt WindowsPersistentRecoveryCoordinator::recoverAndRelaunch(
    const std::string &transactionId, const std::function<void(const std::string &)> &readinessSignal)
{
    requireTransactionId(transactionId);
    verifyRecoveryAuthority();
    report(helper_event::kPortableStageProvenanceFailure);
    auto &store = ensureStore();
    report(helper_event::kPortableStageManifestFailure);
    const auto record = store.read(transactionId);
    report(helper_event::kPortableStageRequestBindingFailure);
    if (!record)
        return makeRecoveryAttempt(transactionId, "helperUnavailable", "none", kZeroJournalSha256);
    std::unique_ptr<WindowsProcessLauncher> launcher = awaitRecoveryTurn(*record, readinessSignal);
    report(helper_event::kPortableStageRestageFailure);
    WindowsPersistentRecoveryAttempt attempt = runRecoveryAttempt(transactionId);
    // The new target is in place and only the old tree is left: the
    // application comes back now, and the retries below are for the old
    // tree alone. What this relaunch meets is in the record's relaunch
    // state, which the answer reads once the clean-up is done.
    if (attempt.cleanupBlocked) {
        try {
            (void)relaunchWhenDue(transactionId, attempt, launcher.get());
        } catch (const std::exception &) {
        }
    }
    std::uint64_t delay = kCleanupRetryFirstDelayMilliseconds;
    // Waits before each retry and doubles the delay up to the maximum: a first delay of d gives d,
    // 2d, 4d and so on. The loop ends early once an attempt no longer reports a blocked clean-up,
    // whether that attempt succeeded or not.
    for (unsigned retry = 0; attempt.cleanupBlocked && retry < kCleanupRetryAttempts; ++retry) {
        m_seams.sleep(delay);
        delay = std::min(delay * 2, kCleanupRetryMaxDelayMilliseconds);
        attempt = runRecoveryAttempt(transactionId);
    }
    attempt.ownerActive = false;
    if (!attempt.resolved())
        return attempt;
    // Also runs after an early relaunch above. That one left its result in the relaunch state, so
    // a launched application is not started again and a failed start is reported as
    // "relaunchFailure".
    attempt.resultCode = relaunchWhenDue(transactionId, attempt, launcher.get());
    return attempt;
}

// Relaunches the application once for a transaction whose target is settled
// (resolved, or the new target in place with only its clean-up left), unless
// its relaunch was never asked for or has happened; returns the answer's
// result code.
std::string WindowsPersistentRecoveryCoordinator::relaunchWhenDue(const std::string &transactionId,
                                                                  const WindowsPersistentRecoveryAttempt &attempt,
                                                                  WindowsProcessLauncher *launcher)
{
    // The record is read afresh because the attempt may have changed it, and because an earlier
    // relaunch is visible only there. If it has gone, the attempt's own code stands.
    const auto current = ensureStore().read(transactionId);
    if (!current)
        return attempt.resultCode;
    switch (classifyTerminalRelaunch(current->relaunchState)) {
    case TerminalRelaunchDisposition::notRequested:
    case TerminalRelaunchDisposition::launched:
        return attempt.resultCode;
    case TerminalRelaunchDisposition::failed:
        return "relaunchFailure";
    case TerminalRelaunchDisposition::pending:
        break;
    }
    try {
        const std::int64_t ownStart = windows::processStartIdentityOfHandle(GetCurrentProcess());
        if (ownStart < 1)
            fail("autonomous relaunch resolver identity is unavailable");
        ResolverClaimRecord claim;
        claim.transactionId = transactionId;
        claim.resolverProcessId = GetCurrentProcessId();
        claim.resolverProcessStartIdentity = ownStart;
        // The caller has normally exited by now, so its id and start identity come from the record
        // and not from a live handle.
        claim.callerProcessId = current->callerProcessId;
        claim.callerProcessStartIdentity = current->callerProcessStartIdentity;
        claim.claimNonce = generateReadyToken();
        claim.state = "claimed";
        switch (ensureStore().claimResolver(claim)) {
        case ResolverClaimOutcome::heldByAnotherResolver:
            return "recoveryRequired";
        case ResolverClaimOutcome::alreadyConsumed: {
            // The claim was used up by an earlier relaunch. Only a stored state of "launched"
            // proves that it worked; an attempt that was cut short counts as a failure and is not
            // repeated.
            const auto again = ensureStore().read(transactionId);
            if (!again || again->relaunchState != "launched")
                return "relaunchFailure";
            return attempt.resultCode;
        }
        case ResolverClaimOutcome::held:
            break;
        }
        std::function<void()> start;
        // The proof step fills start, which the fourth step then calls. The claim is consumed
        // before the start, so an interruption between the two costs the relaunch but cannot lead
        // to a second one.
        const auto outcome = runAtMostOnceRelaunch(
            [&] { start = proveRelaunchAfterRecovery(*current, attempt, launcher); },
            [&] { return ensureStore().consumeResolverClaim(claim); },
            [&] { ensureStore().markLaunchAttempting(transactionId, attempt.cleanupBlocked); }, [&] { start(); },
            [&](bool launched) { ensureStore().recordRelaunchOutcome(transactionId, launched); });
        if (outcome != AtMostOnceRelaunch::launched)
            return "relaunchFailure";
    } catch (const std::exception &) {
        return "relaunchFailure";
    }
    return attempt.resultCode;
}

} // namespace vornel::helper

namespace vornel::helper {

// Passes only the policy and the caller, with no audited helper identity and no hooks of its own.
// The caller handle still belongs to whoever supplied it and must outlast the coordinator's use of
// it.
std::unique_ptr<PersistentRecoveryCoordinator> makePersistentRecoveryCoordinator(const HelperContextBase &context,
                                                                                 HANDLE callerProcess)
{
    return std::make_unique<WindowsPersistentRecoveryCoordinator>(context.policy(), callerProcess);
}

} // namespace vornel::helper
