// The recovery executor on layouts an interrupted swap leaves: made by a real
// transaction stopped at a checkpoint (an in-process stop, so the test process
// stands for a dead owner through a liveness checker that says so), or by hand.

#include "tests/windows/swap_test_support.h"
#include "windows/transactions/recovery_executor.h"

#include <gtest/gtest.h>

using namespace vornel::helper;
using namespace vornel::windows;
using namespace vornel::windows::test;
namespace rt = vornel::runtime::internal;
using Result = RecoveryExecutionResult;

namespace {

// Ignores both the process id and the start identity and returns the flag, which defaults to dead.
// Without it the executor would find the recorded owner still running, since the test process
// itself made the journal.
struct FixedLiveness final : WindowsProcessLivenessChecker {
    bool alive = false;
    bool isAlive(std::uint32_t, std::uint64_t) override { return alive; }
};

// Runs a transaction on the swap until the injector stops it at the given
// occurrence of a checkpoint (or to the end), then lets it go.
void stopSwapAt(Swap &swap, int checkpoint, bool commit = true)
{
    // Declared before the run, because the options carry a pointer to it and the run must be
    // destroyed first. A negative checkpoint sets no stop, so the transaction goes as far as the
    // commit flag lets it.
    ScriptedInjector injector;
    if (checkpoint >= 0)
        injector.stopAt = {checkpoint};
    SwapRun run(swap.layout, swap.options(&injector));
    // Only the scripted stop is swallowed; another exception still fails the test. A checkpoint
    // that is never reached also returns normally, so the callers' layout checks are what show
    // where the swap ended.
    try {
        run.transaction->prepare();
        if (commit)
            run.transaction->commit();
    } catch (const ScriptedInjector::Stop &) {
    }
}

// The states each journal write carries, read from the ".next" file as it is
// flushed.
FileSystemSeams recordingJournalStates(std::vector<rt::TransactionJournalState> &states)
{
    FileSystemSeams seams;
    // The vector is captured by reference and must outlive every executor that uses these seams.
    seams.flushFileBuffers = [&states](HANDLE handle) {
        wchar_t buffer[32768];
        const DWORD n = GetFinalPathNameByHandleW(handle, buffer, 32768, 0);
        // Zero means the call failed, and 32768 or more means the buffer was too small. Both give
        // an empty path, which skips the recording but not the flush below.
        const std::wstring path(buffer, n < 32768 ? n : 0);
        if (path.size() > 5 && path.compare(path.size() - 5, 5, L".next") == 0) {
            LARGE_INTEGER zero{};
            std::string bytes(65536, '\0');
            DWORD got = 0;
            // The writer leaves the file pointer behind the bytes it wrote, so reading without
            // this rewind would start at the end and get nothing.
            SetFilePointerEx(handle, zero, nullptr, FILE_BEGIN);
            ReadFile(handle, bytes.data(), DWORD(bytes.size()), &got, nullptr);
            // The buffer is padded with NULs up to 65536 bytes, and only the bytes really read may
            // reach the parser.
            states.push_back(rt::TransactionJournal::parse(bytes.substr(0, got)).state);
        }
        // The real flush still happens and its result goes back to the executor, so recording does
        // not alter the run.
        return FlushFileBuffers(handle);
    };
    return seams;
}

// Bundles an executor with its collaborators and logs its callbacks in call order, with the
// outcome as a number: in these tests 0 goes with completed and 1 with rolledBack. The callbacks
// capture this, so an instance must stay where it was built.
struct Recovery {
    explicit Recovery(Swap &swap, bool rollbackOnly = false, FileSystemSeams seams = {}, bool durableFlush = false)
        : executor(swap.layout.targetPath(), kSwapTransactionId, swapExpectedIdentity(), verifier, liveness,
                   rollbackOnly,
                   PersistentRecoveryCallbacks{
                       [this](WindowsRecoveryOutcome o) { log.push_back("journal " + std::to_string(int(o))); },
                       [this](WindowsRecoveryOutcome o) { log.push_back("lock " + std::to_string(int(o))); },
                       [this] { log.push_back("before"); }},
                   durableFlush, std::move(seams))
    {
    }

    DigestPayloadVerifier verifier;
    FixedLiveness liveness;
    std::vector<std::string> log;
    // Must stay the last member: its constructor takes the verifier and the liveness checker, and
    // its callbacks append to the log, so all three have to be built before it and destroyed after
    // it.
    PersistentRecoveryExecutor executor;
};

// Exact sets of names in the parent directory. Comparing for equality makes a leftover lock,
// journal, backup or ".next" file fail the test.
const std::set<std::wstring> kOldLayout = {L"App", L"Stage"};
const std::set<std::wstring> kNewLayout = {L"App"};

} // namespace

TEST(RecoveryExecutor, LockWithoutJournal)
{
    {
        Swap swap;
        Recovery recovery(swap);
        EXPECT_EQ(recovery.executor.run(), Result::noJournal);
        EXPECT_EQ(swap.names(), kOldLayout);
    }
    {
        // A stop before the first persist leaves the lock alone with the target.
        Swap swap;
        // The lock holds the same transaction id the executor is given, which marks it as its own.
        // The result is still noJournal, but the lock is removed on the way.
        swap.base.write(u"parent\\.App.vornel.lock", kSwapTransactionId);
        Recovery recovery(swap);
        EXPECT_EQ(recovery.executor.run(), Result::noJournal);
        EXPECT_EQ(swap.names(), kOldLayout);
        // Clearing a lone lock is not a recovery, so not even the "before" callback may run.
        EXPECT_TRUE(recovery.log.empty());
    }
    {
        Swap swap;
        swap.base.write(u"parent\\.App.vornel.lock", kSwapTransactionId);
        // A prepared directory with no journal to explain it cannot be judged, so the executor
        // must stop and leave the lock in place.
        swap.base.makeDirectory(swap.underParent(&TransactionArtifactNames::preparedName));
        Recovery recovery(swap);
        EXPECT_EQ(recovery.executor.run(), Result::manualActionRequired);
        EXPECT_TRUE(swap.names().count(L".App.vornel.lock"));
    }
    {
        // A stop while the lock is being made leaves its ".next": held by a
        // live maker it stays, once nobody holds it it goes.
        Swap swap;
        stopSwapAt(swap, transaction_checkpoint::kLockNextCreated);
        const std::wstring next = swap.name(&TransactionArtifactNames::lockNextName);
        ASSERT_TRUE(swap.names().count(next));
        {
            // Share mode 0 makes every other open of the file fail while this handle lives, which
            // is how a maker still at work looks. The inner scope closes it before the second
            // recovery.
            const UniqueHandle held(CreateFileW((swap.layout.parentPath() + L"\\" + next).c_str(), GENERIC_READ, 0,
                                                nullptr, OPEN_EXISTING, 0, nullptr));
            Recovery recovery(swap);
            EXPECT_EQ(recovery.executor.run(), Result::ownerActive);
            EXPECT_TRUE(swap.names().count(next));
        }
        Recovery recovery(swap);
        EXPECT_EQ(recovery.executor.run(), Result::noJournal);
        EXPECT_EQ(swap.names(), kOldLayout);
    }
}

TEST(RecoveryExecutor, ForeignOrHeldLocksAndLiveOwnersAreLeftAlone)
{
    {
        Swap swap;
        stopSwapAt(swap, journal_checkpoint::kAfterPrepared);
        // Replaces the lock's content with another transaction's id, while the journal still
        // belongs to this one. The mismatch alone must stop recovery.
        swap.base.write(u"parent\\.App.vornel.lock", "0f8fad5b-d9cb-469f-a165-70867728950e");
        const auto before = swap.names();
        Recovery recovery(swap);
        EXPECT_EQ(recovery.executor.run(), Result::manualActionRequired);
        EXPECT_EQ(swap.names(), before);
    }
    {
        Swap swap;
        stopSwapAt(swap, journal_checkpoint::kAfterPrepared);
        const UniqueHandle held(CreateFileW((swap.layout.parentPath() + L"\\.App.vornel.lock").c_str(), GENERIC_READ, 0,
                                            nullptr, OPEN_EXISTING, 0, nullptr));
        Recovery recovery(swap);
        EXPECT_EQ(recovery.executor.run(), Result::ownerActive);
    }
    {
        // The real checker: this process owns the journal and runs.
        Swap swap;
        stopSwapAt(swap, transaction_checkpoint::kPreparedFlushed);
        Win32ProcessLivenessChecker real;
        DigestPayloadVerifier verifier;
        std::vector<std::string> log;
        // The "before" callback is wired only to show that the owner check comes first: with a
        // live owner it must not fire.
        PersistentRecoveryExecutor executor(swap.layout.targetPath(), kSwapTransactionId, swapExpectedIdentity(),
                                            verifier, real, true,
                                            {{}, {}, [&] { log.push_back("before"); }}, false);
        EXPECT_EQ(executor.run(), Result::ownerActive);
        EXPECT_TRUE(log.empty());
    }
    const std::uint64_t own = std::uint64_t(processStartIdentityOfHandle(GetCurrentProcess()));
    {
        // This process's id with another creation time: a dead owner whose id
        // was reused, so the real checker lets recovery proceed.
        Swap swap;
        WindowsFileTransactionOptions options = swap.options();
        // The journal now records this process's id with a start identity one higher than the real
        // one. Id and start identity must both match for an owner to count as alive.
        options.ownerProcessStartIdentity = std::int64_t(own + 1);
        {
            // The scope ends the run, and with it what the run holds, before the executor looks at
            // the layout.
            SwapRun run(swap.layout, std::move(options));
            run.transaction->prepare();
        }
        Win32ProcessLivenessChecker real;
        DigestPayloadVerifier verifier;
        PersistentRecoveryExecutor executor(swap.layout.targetPath(), kSwapTransactionId, swapExpectedIdentity(),
                                            verifier, real, true, {}, false);
        EXPECT_EQ(executor.run(), Result::rolledBack);
        EXPECT_EQ(swap.names(), kOldLayout);
    }
    Win32ProcessLivenessChecker real;
    EXPECT_TRUE(real.isAlive(GetCurrentProcessId(), own));
    EXPECT_FALSE(real.isAlive(GetCurrentProcessId(), own + 1));
    EXPECT_FALSE(real.isAlive(0xFFFFFFF0u, own));
}

TEST(RecoveryExecutor, RollsForwardFromEachDurableState)
{
    using S = rt::TransactionJournalState;
    const struct {
        const char *what;
        int stopAt; // -1: prepared and left
        // States written by the recovery alone, since the recorder is attached after the stop.
        // From a prepared layout there are four writes, with targetActivated written twice; once
        // the journal says completed there are none and only cleanup is left.
        std::vector<S> written;
    } cases[] = {
        {"payload still in the stage", transaction_checkpoint::kBeforePreparedRename,
         {S::backupCreated, S::targetActivated, S::targetActivated, S::completed}},
        {"prepared beside the target", -1, {S::backupCreated, S::targetActivated, S::targetActivated, S::completed}},
        {"activated, journal still backupCreated", transaction_checkpoint::kActivationFlushed,
         {S::targetActivated, S::completed}},
        {"completed, backup still there", journal_checkpoint::kAfterCompleted, {}},
    };
    for (const auto &c : cases) {
        Swap swap;
        // The case with -1 must not commit, or the swap would run to its end and leave nothing to
        // recover.
        stopSwapAt(swap, c.stopAt, c.stopAt >= 0);
        std::vector<S> written;
        Recovery recovery(swap, false, recordingJournalStates(written));
        EXPECT_EQ(recovery.executor.run(), Result::completed) << c.what;
        EXPECT_EQ(swap.names(), kNewLayout) << c.what;
        EXPECT_EQ(swap.layout.tree(L"App"), kNewTree) << c.what;
        EXPECT_EQ(written, c.written) << c.what;
        EXPECT_EQ(recovery.log, (std::vector<std::string>{"before", "journal 0", "lock 0"})) << c.what;
        // A second run must find nothing to do, which shows that the first one removed both
        // journal and lock.
        Recovery again(swap);
        EXPECT_EQ(again.executor.run(), Result::noJournal) << c.what;
    }
    {
        // Completed with the backup already gone: only journal and lock go.
        Swap swap;
        stopSwapAt(swap, journal_checkpoint::kAfterCompleted);
        // Imitates a stop in the middle of cleanup, after the backup was deleted but before the
        // journal was.
        std::filesystem::remove_all(swap.layout.parentPath() + L"\\" + swap.name(&TransactionArtifactNames::backupName));
        Recovery recovery(swap);
        EXPECT_EQ(recovery.executor.run(), Result::completed);
        EXPECT_EQ(swap.names(), kNewLayout);
    }
}

TEST(RecoveryExecutor, RollsBackOnlyBeforeTheTargetWasTouched)
{
    // The cast gives both elements the type int, which the braced list needs to deduce a single
    // element type.
    for (const int stopAt : {int(transaction_checkpoint::kBeforePreparedRename), -1}) {
        Swap swap;
        stopSwapAt(swap, stopAt, false);
        Recovery recovery(swap, true);
        EXPECT_EQ(recovery.executor.run(), Result::rolledBack);
        EXPECT_EQ(swap.names(), kOldLayout);
        EXPECT_EQ(swap.layout.tree(L"App"), kOldTree);
        // With -1 the payload had already been renamed to the prepared name, so rollback has to
        // move it back; at the earlier checkpoint it had never left the stage.
        EXPECT_EQ(swap.layout.tree(L"Stage"), kNewTree);
        EXPECT_EQ(recovery.log, (std::vector<std::string>{"before", "journal 1", "lock 1"}));
    }
    Swap swap;
    // Once the backup step is journaled, a rollback-only executor must refuse and leave every name
    // as it was, rather than undo or finish the swap.
    stopSwapAt(swap, journal_checkpoint::kAfterBackupCreated);
    const auto before = swap.names();
    Recovery recovery(swap, true);
    EXPECT_EQ(recovery.executor.run(), Result::manualActionRequired);
    EXPECT_EQ(swap.names(), before);
}

TEST(RecoveryExecutor, RefusesAChangedPayloadOrForeignLayout)
{
    {
        Swap swap;
        stopSwapAt(swap, -1, false);
        // The content no longer matches what was prepared, so the executor must refuse before it
        // moves the target, and keep the journal for whoever sorts it out.
        writeTree(swap.layout.parentPath() + L"\\" + swap.name(&TransactionArtifactNames::preparedName),
                  {{"app.exe", "tampered"}});
        Recovery recovery(swap);
        EXPECT_EQ(recovery.executor.run(), Result::manualActionRequired);
        EXPECT_EQ(swap.layout.tree(L"App"), kOldTree);
        EXPECT_TRUE(swap.names().count(swap.name(&TransactionArtifactNames::journalName)));
    }
    {
        // Both the stage and the prepared name present: nothing fits.
        Swap swap;
        stopSwapAt(swap, -1, false);
        // The stage gets the right content back, so the refusal comes from the layout and not from
        // the payload check.
        writeTree(swap.layout.stagePath(), kNewTree);
        Recovery recovery(swap);
        EXPECT_EQ(recovery.executor.run(), Result::manualActionRequired);
    }
}

TEST(RecoveryExecutor, VolumeBarrierOnlyWhenAskedAndAfterEveryDirectoryFlush)
{
    for (const bool durable : {false, true}) {
        Swap swap;
        stopSwapAt(swap, -1, false);
        std::vector<std::string> order;
        FileSystemSeams seams;
        seams.flushFileBuffers = [&](HANDLE handle) {
            BY_HANDLE_FILE_INFORMATION info{};
            GetFileInformationByHandle(handle, &info);
            order.push_back((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? "directory" : "file");
            return FlushFileBuffers(handle);
        };
        // Stands in for the real volume flush, which needs administrator rights, and reports
        // success with 0.
        seams.flushVolume = [&](const std::wstring &) {
            order.push_back("volume");
            return DWORD(0);
        };
        Recovery recovery(swap, false, seams, durable);
        EXPECT_EQ(recovery.executor.run(), Result::completed);
        const auto volumes = std::count(order.begin(), order.end(), "volume");
        if (!durable) {
            EXPECT_EQ(volumes, 0);
            continue;
        }
        // Each of the executor's own directory flushes (two renames, four
        // persists, the backup's removal, the journal's and the lock's) is
        // followed at once by the barrier.
        EXPECT_EQ(volumes, 9);
        // The count alone would accept barriers issued in a bunch, so each one must also directly
        // follow a directory flush.
        for (std::size_t i = 0; i < order.size(); ++i) {
            if (order[i] == "volume") {
                EXPECT_EQ(order[i - 1], "directory") << i;
            }
        }
    }
}
