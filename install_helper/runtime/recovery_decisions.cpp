/*
 * Maps recovery results and record states to statuses and exit codes, and runs the caller's
 * recovery steps in a fixed order. An attempt carries a result code and a verified outcome; the
 * coordination loop repeats attempts while another owner is active and the budget lasts, then
 * claims the relaunch if the outcome allows it. The relaunch sequence takes its own claim step and
 * records how the launch went. The functions share no state; the one value kept between calls is
 * the start time inside the budget object.
 */
#include "runtime/recovery_decisions.h"

#include <algorithm>
#include <utility>

namespace vornel::helper {

// Both strings must agree. "completed" with "oldTarget" stays unresolved, so a result code alone
// does not count as an ending.
bool WindowsPersistentRecoveryAttempt::resolved() const noexcept
{
    return (resultCode == "completed" && verifiedOutcome == "newTarget")
        || (resultCode == "rolledBack" && verifiedOutcome == "oldTarget");
}

WindowsPersistentRecoveryAttempt makeRecoveryAttempt(const std::string &transactionId, std::string resultCode,
                                                     std::string verifiedOutcome, std::string journalSha256,
                                                     bool ownerActive)
{
    WindowsPersistentRecoveryAttempt attempt;
    attempt.transactionId = transactionId;
    attempt.resultCode = std::move(resultCode);
    attempt.verifiedOutcome = std::move(verifiedOutcome);
    attempt.journalSha256 = std::move(journalSha256);
    attempt.ownerActive = ownerActive;
    return attempt;
}

// "launchAttempting" counts as failed because the mark is set before the launch: a record left
// there cannot tell whether the application started, and a second start is not allowed. An unknown
// state throws instead of falling into a class.
TerminalRelaunchDisposition classifyTerminalRelaunch(std::string_view relaunchState)
{
    if (relaunchState == "notRequested")
        return TerminalRelaunchDisposition::notRequested;
    if (relaunchState == "launchPending")
        return TerminalRelaunchDisposition::pending;
    if (relaunchState == "launched")
        return TerminalRelaunchDisposition::launched;
    if (relaunchState == "launchAttempting" || relaunchState == "launchFailed")
        return TerminalRelaunchDisposition::failed;
    throw WindowsPersistentRecoveryError("persistent terminal relaunch state is invalid");
}

// The serialized text is dropped, so the call matters for what it may throw: then no status is
// built from the record.
NativeInstallTransactionStatusV1 terminalStatus(const PersistentTransactionRecord &record)
{
    (void)record.serialize();
    if (record.recordState != "completed" && record.recordState != "rolledBack")
        throw WindowsPersistentRecoveryError("persistent transaction is not terminal");
    NativeInstallTransactionStatusV1 status;
    status.transactionId = record.transactionId;
    status.state = record.recordState;
    // The state keeps how the transaction ended while the result code tells of the relaunch. A
    // "completed" record with "launchPending" or "launchFailed" gives state "completed" and result
    // "relaunchFailure".
    status.resultCode = (record.relaunchState == "launched" || record.relaunchState == "notRequested")
        ? record.recordState
        : "relaunchFailure";
    status.journalSha256 = record.journalSha256;
    return status;
}

NativeInstallTransactionStatusV1 statusFromAttempt(const WindowsPersistentRecoveryAttempt &attempt)
{
    NativeInstallTransactionStatusV1 status;
    status.protocolVersion = attempt.protocolVersion;
    status.transactionId = attempt.transactionId;
    status.journalSha256 = attempt.journalSha256;
    status.resultCode = attempt.resultCode;
    // A result code outside these four, "recoveryRequired" among them, gives state "prepared"; the
    // result code itself is passed on unchanged.
    if (attempt.resultCode == "completed" || attempt.resultCode == "rolledBack")
        status.state = attempt.resultCode;
    else if (attempt.resultCode == "manualActionRequired" || attempt.resultCode == "helperUnavailable")
        status.state = "manualActionRequired";
    else
        status.state = "prepared";
    return status;
}

// The record's own state outranks the journal phase, which is read only when the state settles
// nothing. The result stays "recoveryRequired" unless a branch replaces it: phase 1 gives
// "backupCreated" with "recoveryRequired", while phase 4 sets both fields to
// "manualActionRequired".
NativeInstallTransactionStatusV1 pendingStatus(const PersistentTransactionRecord &record,
                                               std::optional<int> journalPhase)
{
    NativeInstallTransactionStatusV1 status;
    status.transactionId = record.transactionId;
    status.journalSha256 = record.journalSha256;
    status.resultCode = "recoveryRequired";
    const std::string &state = record.recordState;
    if (state == "completed" || state == "rolledBack")
        return terminalStatus(record);
    if (state == "manualActionRequired") {
        status.state = status.resultCode = "manualActionRequired";
    } else if (state == "completedCleanupPending") {
        // The new target is already in place in this state, so it reports the same as phases 2 and
        // 3.
        status.state = "targetActivated";
    } else if (state == "rolledBackCleanupPending" || !journalPhase || *journalPhase == 0) {
        status.state = "prepared";
    } else if (*journalPhase == 1) {
        status.state = "backupCreated";
    } else if (*journalPhase == 2 || *journalPhase == 3) {
        status.state = "targetActivated";
    } else if (*journalPhase == 4) {
        status.state = status.resultCode = "manualActionRequired";
    } else {
        status.state = "manualActionRequired";
    }
    return status;
}

// Used without a record or journal at hand, so the digest is the shared placeholder of 64 zeros
// and the state asks for manual action whatever the result code.
NativeInstallTransactionStatusV1 failedStatus(const std::string &transactionId, const std::string &resultCode)
{
    NativeInstallTransactionStatusV1 status;
    status.transactionId = transactionId;
    status.state = "manualActionRequired";
    status.resultCode = resultCode;
    status.journalSha256 = kZeroJournalSha256;
    return status;
}

PendingRecoveryResult coordinatePendingRecovery(const std::function<WindowsPersistentRecoveryAttempt()> &attempt,
                                                const std::function<bool()> &budget,
                                                const std::function<bool()> &claim)
{
    if (!attempt || !budget || !claim)
        throw WindowsPersistentRecoveryError("pending recovery coordination dependency is unavailable");
    // The first attempt runs before the budget is asked, so even a spent budget allows one.
    PendingRecoveryResult result{attempt(), false};
    while (result.attempt.ownerActive) {
        // An active owner means the transaction is still open, so any other result contradicts it
        // and is refused rather than retried.
        if (result.attempt.resultCode != "recoveryRequired")
            throw WindowsPersistentRecoveryError("active recovery owner returned a terminal result");
        // Returning here leaves claimed false: while another owner is active, the relaunch must
        // not be claimed.
        if (!budget())
            return result;
        result.attempt = attempt();
    }
    // A new target in place whose old tree cannot go yet is relaunched too:
    // the clean-up is left to the recovery host, the application is not.
    if (result.attempt.resolved() || result.attempt.cleanupBlocked)
        result.claimed = claim();
    return result;
}

// Members are initialised in declaration order, so m_clock must stay declared before m_start,
// which calls it. The budget therefore runs from construction, not from the first call.
PendingRecoveryBudget::PendingRecoveryBudget(std::function<std::uint64_t()> clock,
                                             std::function<void(std::uint64_t)> sleep)
    : m_clock(std::move(clock)), m_sleep(std::move(sleep)), m_start(m_clock())
{
}

bool PendingRecoveryBudget::operator()()
{
    // Unsigned difference: a tick count that wraps still measures forward.
    const std::uint64_t elapsed = m_clock() - m_start;
    if (elapsed >= kBudgetMilliseconds)
        return false;
    // The last sleep is cut to what remains: at 299980 ms elapsed it is 20 ms, not 50. The test
    // above keeps the subtraction from wrapping.
    m_sleep(std::min(kBudgetMilliseconds - elapsed, kPollMilliseconds));
    return true;
}

AtMostOnceRelaunch runAtMostOnceRelaunch(const std::function<void()> &prove, const std::function<bool()> &claim,
                                         const std::function<void()> &markAttempting,
                                         const std::function<void()> &launch,
                                         const std::function<void(bool)> &recordOutcome)
{
    if (!prove || !claim || !markAttempting || !launch || !recordOutcome)
        throw WindowsPersistentRecoveryError("at-most-once relaunch dependency is unavailable");
    // A failed proof is remembered instead of returned, because only the winner of the claim may
    // record an outcome.
    bool proved = true;
    try {
        prove();
    } catch (const std::exception &) {
        proved = false;
    }
    // A resolver that loses the claim leaves before it marks or records anything, so it cannot
    // overwrite the winner's entries.
    if (!claim())
        return AtMostOnceRelaunch::notClaimed;
    // Must come before the launch: if the process dies in between, the mark shows that an attempt
    // was made.
    markAttempting();
    if (!proved) {
        recordOutcome(false);
        return AtMostOnceRelaunch::launchFailed;
    }
    try {
        launch();
    } catch (const std::exception &) {
        recordOutcome(false);
        return AtMostOnceRelaunch::launchFailed;
    }
    // Stands outside the try block, so an error while recording a successful start is not recorded
    // as a failed launch.
    recordOutcome(true);
    return AtMostOnceRelaunch::launched;
}

// The empty proof cannot fail, so the sequence starts at the claim; the remaining callbacks are
// checked by the overload it calls.
AtMostOnceRelaunch runAtMostOnceRelaunch(const std::function<bool()> &claim,
                                         const std::function<void()> &markAttempting,
                                         const std::function<void()> &launch,
                                         const std::function<void(bool)> &recordOutcome)
{
    if (!claim)
        throw WindowsPersistentRecoveryError("at-most-once relaunch dependency is unavailable");
    return runAtMostOnceRelaunch([] {}, claim, markAttempting, launch, recordOutcome);
}

// "manualActionRequired" counts as answered here, unlike in the portable variant, where it gives
// 1237. Unknown codes also end in 1237.
int protectedRecoveryExitCode(std::string_view resultCode) noexcept
{
    if (resultCode == "completed" || resultCode == "rolledBack" || resultCode == "relaunchFailure"
        || resultCode == "manualActionRequired")
        return 0;
    if (resultCode == "helperUnavailable")
        return 2;
    return 1237;
}

bool protectedRecoveryKeepsTask(std::string_view resultCode) noexcept
{
    return resultCode == "recoveryRequired";
}

int portableRecoveryExitCode(std::string_view resultCode) noexcept
{
    if (resultCode == "completed" || resultCode == "rolledBack" || resultCode == "relaunchFailure")
        return 0;
    if (resultCode == "helperUnavailable")
        return 2;
    return 1237;
}

// "relaunchFailure" does not say which way the transaction ended, so either directory will do;
// "none" does not, and an unknown outcome is unresolved.
bool isPortableRecoveryResolved(std::string_view outcome, std::string_view verifiedOutcome) noexcept
{
    if (outcome == "completed")
        return verifiedOutcome == "newTarget";
    if (outcome == "rolledBack")
        return verifiedOutcome == "oldTarget";
    if (outcome == "relaunchFailure")
        return verifiedOutcome == "newTarget" || verifiedOutcome == "oldTarget";
    return false;
}

} // namespace vornel::helper
