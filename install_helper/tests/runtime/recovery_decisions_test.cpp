/*
 * Pins the decisions taken when an interrupted install is picked up again: the status reported,
 * how long to wait for an active owner, when a relaunch may start, and which exit code follows.
 * Records and attempts are built in memory, and clocks, sleeps, claims and launches are passed in
 * as lambdas, so there is no real waiting. Some counters and lists are carried from one block of a
 * test to the next, so the expected totals depend on the order of the blocks.
 */
#include "runtime/recovery_decisions.h"
#include "tests/runtime/support/error_text.h"
#include "tests/runtime/support/persistent_fixtures.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

using namespace vornel::helper;
using namespace vornel::helper::test;

namespace {

// For commitAccepted and completedCleanupPending the relaunch argument is ignored:
// recordIn("commitAccepted", "none", "launched") still carries launchPending.
PersistentTransactionRecord recordIn(const std::string &state, const std::string &outcome = "none",
                                     const std::string &relaunch = "notRequested")
{
    PersistentTransactionRecord r = sampleRecord();
    r.recordState = state;
    r.verifiedOutcome = outcome;
    // Accepted commits always ask for a relaunch.
    r.relaunchState = (state == "commitAccepted" || state == "completedCleanupPending") ? "launchPending" : relaunch;
    return r;
}

WindowsPersistentRecoveryAttempt attemptOf(const std::string &code, const std::string &outcome = "none",
                                           bool ownerActive = false)
{
    return makeRecoveryAttempt(kPersistentTransactionId, code, outcome, std::string(64, 'f'), ownerActive);
}

} // namespace

TEST(RecoveryStatus, RecordAndJournalGiveTheReportedPhase)
{
    struct Case {
        std::string recordState;
        std::optional<int> journal;
        std::string state;
        std::string result;
    };
    // Without a journal the record state decides; for commitAccepted the journal phase does, so 1
    // gives backupCreated while 2 and 3 both give targetActivated. Phases 4 and 9 give
    // manualActionRequired as state, yet the result codes differ: prepared with 4 also gives
    // manualActionRequired, cancelling with 9 keeps recoveryRequired.
    const std::vector<Case> cases = {
        {"manualActionRequired", std::nullopt, "manualActionRequired", "manualActionRequired"},
        {"completedCleanupPending", std::nullopt, "targetActivated", "recoveryRequired"},
        {"rolledBackCleanupPending", std::nullopt, "prepared", "recoveryRequired"},
        {"prepared", std::nullopt, "prepared", "recoveryRequired"},
        {"commitAccepted", 0, "prepared", "recoveryRequired"},
        {"commitAccepted", 1, "backupCreated", "recoveryRequired"},
        {"commitAccepted", 2, "targetActivated", "recoveryRequired"},
        {"commitAccepted", 3, "targetActivated", "recoveryRequired"},
        {"prepared", 4, "manualActionRequired", "manualActionRequired"},
        {"cancelling", 9, "manualActionRequired", "recoveryRequired"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.recordState + " " + (c.journal ? std::to_string(*c.journal) : "none"));
        const PersistentTransactionRecord record = recordIn(c.recordState);
        const auto status = pendingStatus(record, c.journal);
        EXPECT_EQ(status.state, c.state);
        EXPECT_EQ(status.resultCode, c.result);
        EXPECT_EQ(status.journalSha256, record.journalSha256);
        EXPECT_NO_THROW((void)status.serialize());
    }
}

TEST(RecoveryStatus, TerminalRecordsReportRelaunchFailureUnlessLaunchedOrNotRequested)
{
    for (const auto &[relaunch, result] : std::vector<std::pair<std::string, std::string>>{
             {"launched", "completed"},
             {"launchAttempting", "relaunchFailure"}, {"launchFailed", "relaunchFailure"}}) {
        SCOPED_TRACE(relaunch);
        const auto status = terminalStatus(recordIn("completed", "newTarget", relaunch));
        EXPECT_EQ(status.state, "completed");
        EXPECT_EQ(status.resultCode, result);
    }
    // A rollback with the default notRequested keeps its own result, while a failed launch
    // replaces it, even though the old target is verified.
    EXPECT_EQ(terminalStatus(recordIn("rolledBack", "oldTarget")).resultCode, "rolledBack");
    EXPECT_EQ(terminalStatus(recordIn("rolledBack", "oldTarget", "launchFailed")).resultCode, "relaunchFailure");
    EXPECT_EQ(errorOf([] { terminalStatus(recordIn("prepared")); }), "persistent transaction is not terminal");

    // launchPending is kept apart from failure, whereas launchAttempting, an attempt begun without
    // a recorded end, already counts as failed. Names are matched with case, so Launched is
    // refused.
    EXPECT_EQ(classifyTerminalRelaunch("launchPending"), TerminalRelaunchDisposition::pending);
    EXPECT_EQ(classifyTerminalRelaunch("launchAttempting"), TerminalRelaunchDisposition::failed);
    EXPECT_EQ(errorOf([] { classifyTerminalRelaunch("Launched"); }), "persistent terminal relaunch state is invalid");
}

TEST(RecoveryStatus, AttemptsMapToWireStates)
{
    // Six codes fold into four states: helperUnavailable shares manualActionRequired, and
    // recoveryRequired and relaunchFailure share prepared, so the result code is needed to tell
    // them apart.
    for (const auto &[code, state] : std::vector<std::pair<std::string, std::string>>{
             {"completed", "completed"}, {"rolledBack", "rolledBack"},
             {"manualActionRequired", "manualActionRequired"}, {"helperUnavailable", "manualActionRequired"},
             {"recoveryRequired", "prepared"}, {"relaunchFailure", "prepared"}}) {
        SCOPED_TRACE(code);
        const auto status = statusFromAttempt(attemptOf(code));
        EXPECT_EQ(status.state, state);
        EXPECT_EQ(status.resultCode, code);
        EXPECT_EQ(status.journalSha256, std::string(64, 'f'));
    }
    // Code and verified outcome have to agree: completed needs newTarget, and the opposite target
    // or none leaves the attempt unresolved.
    EXPECT_TRUE(attemptOf("completed", "newTarget").resolved());
    EXPECT_FALSE(attemptOf("completed", "oldTarget").resolved());
    EXPECT_FALSE(attemptOf("rolledBack", "none").resolved());
}

TEST(PendingRecovery, RetriesWhileTheOwnerIsActiveWithinTheBudget)
{
    std::uint64_t now = 1000;
    std::vector<std::uint64_t> sleeps;
    // Sleeping moves the fake clock forward, so the budget runs out at once. Starting at 1000
    // instead of zero shows that elapsed time counts, not the clock's absolute value.
    PendingRecoveryBudget budget([&] { return now; }, [&](std::uint64_t ms) { sleeps.push_back(ms); now += ms; });

    // The owner stays active for the whole budget: the loop gives up without
    // claiming after exactly 6,000 polls of 50 ms.
    int attempts = 0;
    bool claimed = false;
    // std::ref makes the loop use this very budget object instead of a copy. The claim lambda
    // returns the value it assigns, so a call would both set the flag and grant the claim.
    auto result = coordinatePendingRecovery([&] { ++attempts; return attemptOf("recoveryRequired", "none", true); },
                                            std::ref(budget), [&] { return claimed = true; });
    EXPECT_FALSE(result.claimed);
    EXPECT_FALSE(claimed);
    EXPECT_EQ(result.attempt.resultCode, "recoveryRequired");
    EXPECT_EQ(sleeps.size(), 6000u);
    EXPECT_EQ(now - 1000, PendingRecoveryBudget::kBudgetMilliseconds);
    // One attempt comes before the first sleep and one after each of the 6,000 sleeps.
    EXPECT_EQ(attempts, 6001);

    // The last sleep is cut to what is left.
    std::uint64_t clock = 0;
    std::vector<std::uint64_t> cut;
    // This sleep leaves the clock alone, so the test sets the time by hand. The budget counts from
    // its construction at 0: at 299,980 there are 20 ms left of 300,000, less than the usual 50,
    // and at 300,000 it returns false without sleeping.
    PendingRecoveryBudget shortBudget([&] { return clock; }, [&](std::uint64_t ms) { cut.push_back(ms); });
    clock = 299980;
    EXPECT_TRUE(shortBudget());
    clock = 300000;
    EXPECT_FALSE(shortBudget());
    EXPECT_EQ(cut, std::vector<std::uint64_t>{20});

    // An owner that lets go: the resolved attempt claims once.
    std::deque<WindowsPersistentRecoveryAttempt> answers = {attemptOf("recoveryRequired", "none", true),
                                                            attemptOf("completed", "newTarget")};
    int claims = 0;
    // The deque holds just two answers and a third call would read from an empty one, so the loop
    // has to stop at the resolved attempt.
    result = coordinatePendingRecovery([&] { auto a = answers.front(); answers.pop_front(); return a; },
                                       [] { return true; }, [&] { ++claims; return true; });
    EXPECT_TRUE(result.claimed);
    EXPECT_EQ(claims, 1);

    // Unresolved: the claim is never asked for.
    result = coordinatePendingRecovery([&] { return attemptOf("manualActionRequired"); }, [] { return true; },
                                       [&] { ++claims; return true; });
    EXPECT_FALSE(result.claimed);
    EXPECT_EQ(claims, 1);

    // The new target in place with only its old tree left: still relaunched,
    // once, without waiting for the clean-up.
    WindowsPersistentRecoveryAttempt blocked = attemptOf("recoveryRequired");
    // cleanupBlocked is what lets this attempt claim: its code stays recoveryRequired and its
    // outcome none, which would otherwise count as unresolved. The shared counter therefore goes
    // from 1 to 2.
    blocked.cleanupBlocked = true;
    int blockedAttempts = 0;
    result = coordinatePendingRecovery([&] { ++blockedAttempts; return blocked; }, [] { return true; },
                                       [&] { ++claims; return true; });
    EXPECT_TRUE(result.claimed);
    EXPECT_EQ(claims, 2);
    EXPECT_EQ(blockedAttempts, 1);
    EXPECT_EQ(result.attempt.resultCode, "recoveryRequired");

    // An active owner contradicts a finished outcome, so the pair is an error even though wait and
    // claim would both agree.
    EXPECT_EQ(errorOf([&] {
                  coordinatePendingRecovery([] { return attemptOf("completed", "newTarget", true); },
                                            [] { return true; }, [] { return true; });
              }),
              "active recovery owner returned a terminal result");
    EXPECT_EQ(errorOf([&] { coordinatePendingRecovery({}, [] { return true; }, [] { return true; }); }),
              "pending recovery coordination dependency is unavailable");
}

TEST(PendingRecovery, RelaunchRunsItsStepsInOrderAtMostOnce)
{
    std::vector<std::string> steps;
    auto mark = [&] { steps.push_back("mark"); };
    auto record = [&](bool launched) { steps.push_back(launched ? "launched" : "failed"); };

    EXPECT_EQ(runAtMostOnceRelaunch([] { return false; }, mark, [&] { steps.push_back("launch"); }, record),
              AtMostOnceRelaunch::notClaimed);
    EXPECT_TRUE(steps.empty());

    // mark comes before launch, so an interruption between the two leaves a noted attempt rather
    // than a launch nobody knows of.
    EXPECT_EQ(runAtMostOnceRelaunch([] { return true; }, mark, [&] { steps.push_back("launch"); }, record),
              AtMostOnceRelaunch::launched);
    EXPECT_EQ(steps, (std::vector<std::string>{"mark", "launch", "launched"}));

    steps.clear();
    // An exception from launch is caught and turned into a result; record then receives false, so
    // the attempt does not stay open.
    EXPECT_EQ(runAtMostOnceRelaunch([] { return true; }, mark, [] { throw std::runtime_error("no"); }, record),
              AtMostOnceRelaunch::launchFailed);
    EXPECT_EQ(steps, (std::vector<std::string>{"mark", "failed"}));

    // A failing mark launches nothing and records nothing.
    steps.clear();
    EXPECT_EQ(errorOf([&] {
                  runAtMostOnceRelaunch([] { return true; }, [] { throw std::runtime_error("store"); },
                                        [&] { steps.push_back("launch"); }, record);
              }),
              "store");
    EXPECT_TRUE(steps.empty());
    EXPECT_EQ(errorOf([&] { runAtMostOnceRelaunch([] { return true; }, mark, {}, record); }),
              "at-most-once relaunch dependency is unavailable");

    // The proof comes before the claim is consumed and the attempt recorded;
    // a failed one starts nothing and is recorded as a failed launch.
    auto launch = [&] { steps.push_back("launch"); };
    auto claim = [&] {
        steps.push_back("claim");
        return true;
    };
    steps.clear();
    EXPECT_EQ(runAtMostOnceRelaunch([&] { steps.push_back("prove"); }, claim, mark, launch, record),
              AtMostOnceRelaunch::launched);
    EXPECT_EQ(steps, (std::vector<std::string>{"prove", "claim", "mark", "launch", "launched"}));
    steps.clear();
    // The proof's exception does not end the run: claim and mark still follow, so the attempt is
    // used up, and just the launch is skipped.
    EXPECT_EQ(runAtMostOnceRelaunch([] { throw std::runtime_error("proof"); }, claim, mark, launch, record),
              AtMostOnceRelaunch::launchFailed);
    EXPECT_EQ(steps, (std::vector<std::string>{"claim", "mark", "failed"}));
    steps.clear();
    // Proving comes before it is known whether the claim is granted, so the proof may run in a
    // resolver that then does nothing more.
    EXPECT_EQ(runAtMostOnceRelaunch([&] { steps.push_back("prove"); }, [] { return false; }, mark, launch, record),
              AtMostOnceRelaunch::notClaimed);
    EXPECT_EQ(steps, (std::vector<std::string>{"prove"})) << "a resolver without the claim starts nothing";
}

TEST(RecoveryHostExit, CodesAndTaskRemoval)
{
    struct Case {
        const char *code;
        int protectedExit;
        int portableExit;
        bool keepsProtectedTask;
    };
    // The two exit codes differ for manualActionRequired alone: 0 when protected, 1237 when
    // portable. The protected task is kept just for recoveryRequired, so helperUnavailable exits
    // with 2 and still loses its task.
    for (const Case &c : {Case{"completed", 0, 0, false}, Case{"rolledBack", 0, 0, false},
                          Case{"relaunchFailure", 0, 0, false}, Case{"manualActionRequired", 0, 1237, false},
                          Case{"helperUnavailable", 2, 2, false}, Case{"recoveryRequired", 1237, 1237, true}}) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(protectedRecoveryExitCode(c.code), c.protectedExit);
        EXPECT_EQ(portableRecoveryExitCode(c.code), c.portableExit);
        EXPECT_EQ(protectedRecoveryKeepsTask(c.code), c.keepsProtectedTask);
    }
}

TEST(RecoveryHostExit, PortableTaskGoesOnlyForAResolvedPair)
{
    struct Case {
        const char *outcome;
        const char *verified;
        bool resolved;
    };
    // completed and rolledBack each accept one target, but relaunchFailure accepts both, because
    // there the install itself has ended one way or the other. For manualActionRequired and
    // recoveryRequired even a verified target does not make the pair resolved.
    for (const Case &c : {Case{"completed", "newTarget", true}, Case{"completed", "oldTarget", false},
                          Case{"completed", "none", false}, Case{"rolledBack", "oldTarget", true},
                          Case{"rolledBack", "newTarget", false}, Case{"relaunchFailure", "oldTarget", true},
                          Case{"relaunchFailure", "newTarget", true}, Case{"relaunchFailure", "none", false},
                          Case{"manualActionRequired", "oldTarget", false},
                          Case{"recoveryRequired", "newTarget", false}, Case{"helperUnavailable", "none", false}}) {
        SCOPED_TRACE(std::string(c.outcome) + "/" + c.verified);
        EXPECT_EQ(isPortableRecoveryResolved(c.outcome, c.verified), c.resolved);
    }
}
