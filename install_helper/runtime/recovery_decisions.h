#pragma once

// What recovery decides from values alone: the answer of one recovery
// attempt, the statuses a caller is sent, the retry loop while another owner
// still holds a transaction, the at-most-once relaunch order and the exit
// codes of the recovery hosts. Nothing here touches the system, so the loops
// run with a fake clock natively.

#include "runtime/persistent_transaction_record.h"
#include "runtime/wire_messages.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vornel::helper {

using runtime::internal::NativeInstallTransactionStatusV1;

inline const std::string kZeroJournalSha256(64, '0');

struct WindowsPersistentRecoveryAttempt {
    std::int64_t protocolVersion = 1;
    std::string transactionId;
    std::string resultCode;
    std::string verifiedOutcome = "none";
    std::string journalSha256 = kZeroJournalSha256;
    bool ownerActive = false;
    // With "recoveryRequired": the new target is in place and only the old
    // tree's removal failed; a later attempt finishes it.
    bool cleanupBlocked = false;

    // ("completed", "newTarget") or ("rolledBack", "oldTarget").
    bool resolved() const noexcept;
    friend bool operator==(const WindowsPersistentRecoveryAttempt &, const WindowsPersistentRecoveryAttempt &) = default;
};

WindowsPersistentRecoveryAttempt makeRecoveryAttempt(const std::string &transactionId, std::string resultCode,
                                                     std::string verifiedOutcome, std::string journalSha256,
                                                     bool ownerActive = false);

enum class TerminalRelaunchDisposition : std::uint8_t { notRequested = 0, pending = 1, launched = 2, failed = 3 };
TerminalRelaunchDisposition classifyTerminalRelaunch(std::string_view relaunchState);

// The status of a completed or rolled-back record.
NativeInstallTransactionStatusV1 terminalStatus(const PersistentTransactionRecord &record);
NativeInstallTransactionStatusV1 statusFromAttempt(const WindowsPersistentRecoveryAttempt &attempt);
// The status of a record that is not terminal: journalPhase is the durable
// journal's state number, or none when no journal lies beside the target.
NativeInstallTransactionStatusV1 pendingStatus(const PersistentTransactionRecord &record,
                                               std::optional<int> journalPhase);
NativeInstallTransactionStatusV1 failedStatus(const std::string &transactionId, const std::string &resultCode);

struct PendingRecoveryResult {
    WindowsPersistentRecoveryAttempt attempt;
    bool claimed = false;
};
PendingRecoveryResult coordinatePendingRecovery(const std::function<WindowsPersistentRecoveryAttempt()> &attempt,
                                                const std::function<bool()> &budget,
                                                const std::function<bool()> &claim);

// True while less than the budget has passed since construction, after a
// sleep of at most 50 ms; false from then on, without sleeping.
class PendingRecoveryBudget {
public:
    static constexpr std::uint64_t kBudgetMilliseconds = 300000;
    static constexpr std::uint64_t kPollMilliseconds = 50;
    PendingRecoveryBudget(std::function<std::uint64_t()> clock, std::function<void(std::uint64_t)> sleep);
    bool operator()();

private:
    std::function<std::uint64_t()> m_clock;
    std::function<void(std::uint64_t)> m_sleep;
    std::uint64_t m_start;
};

enum class AtMostOnceRelaunch : std::uint8_t { notClaimed = 0, launched = 1, launchFailed = 2 };
// prove, then claim, then markAttempting, then launch, then recordOutcome.
// prove does all that may take time or fail before the process start (the
// proof of what is started), so that what follows it is as short as the
// start itself: a resolver that dies once its claim is consumed or the
// attempt recorded leaves the application down, as no later one may start
// it again. A failed proof is recorded as a failed launch by the resolver
// that wins the claim, and starts nothing.
AtMostOnceRelaunch runAtMostOnceRelaunch(const std::function<void()> &prove, const std::function<bool()> &claim,
                                         const std::function<void()> &markAttempting,
                                         const std::function<void()> &launch,
                                         const std::function<void(bool)> &recordOutcome);
// The same with nothing to prove.
AtMostOnceRelaunch runAtMostOnceRelaunch(const std::function<bool()> &claim,
                                         const std::function<void()> &markAttempting,
                                         const std::function<void()> &launch,
                                         const std::function<void(bool)> &recordOutcome);

// The hosts' answers to their command lines.
int protectedRecoveryExitCode(std::string_view resultCode) noexcept;
bool protectedRecoveryKeepsTask(std::string_view resultCode) noexcept;
int portableRecoveryExitCode(std::string_view resultCode) noexcept;
// The per-user task goes only once the transaction verifiably ended with one
// directory, or its relaunch failed after it did.
bool isPortableRecoveryResolved(std::string_view outcome, std::string_view verifiedOutcome) noexcept;

} // namespace vornel::helper
