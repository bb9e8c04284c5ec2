// The directory swap on real directories: the layout after each step, the
// events and hooks in order, the refusals, and what destruction leaves.

#include "tests/windows/swap_test_support.h"
#include "windows/transactions/file_transaction.h"

#include <gtest/gtest.h>

using namespace vornel::windows;
using namespace vornel::windows::test;
namespace rt = vornel::runtime::internal;
namespace fc = vornel::windows::file_transaction_category;

namespace {

// What a call was refused with. The category is -1 when nothing was thrown and -2 for an exception
// that is not a WindowsFileTransactionError; otherwise it is the error's own.
struct Refusal {
    std::string message;
    std::int32_t category = -1;
};

// Turns the outcome of a call into a value, so that message and category can be compared and a
// missing error shows up as "no error". Exceptions outside std::exception that are not transaction
// errors pass through.
template <typename Body>
Refusal refusalOf(Body &&body)
{
    try {
        body();
    } catch (const WindowsFileTransactionError &error) {
        return {error.what(), error.category()};
    } catch (const std::exception &error) {
        return {error.what(), -2};
    }
    return {"no error", -1};
}

} // namespace

TEST(FileTransaction, PrepareAndCommitSwapTheTreesAndLeaveNothingBehind)
{
    Swap swap;
    ScriptedInjector injector;
    SwapRun run(swap.layout, swap.options(&injector));
    // Taken before prepare, because the snapshot is refused afterwards. The check below shows that
    // it is the very text prepare makes its journal from.
    const std::string snapshot = run.transaction->initialJournalSnapshot();

    run.transaction->prepare();
    // Stage is missing because prepare renamed it to the prepared name. App still holds the old
    // tree at this point, and the journal and lock have appeared beside it.
    EXPECT_EQ(swap.names(), (std::set<std::wstring>{L"App", swap.name(&TransactionArtifactNames::preparedName),
                                                    swap.name(&TransactionArtifactNames::journalName),
                                                    swap.name(&TransactionArtifactNames::lockName)}));
    EXPECT_EQ(swap.layout.tree(swap.name(&TransactionArtifactNames::preparedName)), kNewTree);
    EXPECT_EQ(run.transaction->preparedJournal(), snapshot);
    // Reads the journal from disk, so this checks what a recovery would find and not what the
    // object holds in memory.
    EXPECT_EQ(rt::TransactionJournal::parse(swap.base.read(swap.underParent(&TransactionArtifactNames::journalName))).state,
              rt::TransactionJournalState::prepared);
    EXPECT_EQ(swap.hooks, std::vector<std::string>{"stageVerified"});
    EXPECT_TRUE(swap.events.empty());
    // The points passed, in order. The run 17 to 21 belongs to one journal persist: it occurs once
    // here and three times in commit.
    EXPECT_EQ(injector.seen, (std::vector<int>{22, 0, 17, 18, 19, 20, 21, 1, 2, 3, 4}));

    run.transaction->acceptCommit();
    // Cleared so that the list below holds commit's points alone. The hooks are not cleared, so
    // stageVerified from prepare stays in front.
    injector.seen.clear();
    // A baseline, so that the flushes made by prepare do not count.
    const int flushesBeforeCommit = swap.flushes;
    run.transaction->commit();
    EXPECT_EQ(swap.names(), std::set<std::wstring>{L"App"});
    EXPECT_EQ(swap.layout.tree(L"App"), kNewTree);
    // The order of a clean commit. The failure tests below end in another number at the step that
    // broke, such as 6 where 5 stands here.
    EXPECT_EQ(swap.events, (std::vector<unsigned>{4, 5, 7, 8, 13, 14}));
    EXPECT_EQ(swap.hooks, (std::vector<std::string>{"stageVerified", "commitJournalRemoved", "commitLockReleased"}));
    EXPECT_EQ(injector.seen, (std::vector<int>{5, 6, 7, 8, 17, 18, 19, 20, 21, 9, 10, 11, 12, 13, 17, 18, 19, 20, 21,
                                               14, 15, 17, 18, 19, 20, 21, 16}));
    // Every flush of the parent is observed: the two renames, the three
    // persists and the clean-up's four.
    EXPECT_EQ(swap.flushes - flushesBeforeCommit, 9);
    // Category -1 means that nothing was thrown: the prepared journal can still be read after the
    // commit.
    EXPECT_EQ(refusalOf([&] { run.transaction->preparedJournal(); }).category, -1);
    // Destruction after a finished commit has nothing left to undo and must not touch the new App.
    run.transaction.reset();
    EXPECT_EQ(swap.names(), std::set<std::wstring>{L"App"});
}

TEST(FileTransaction, CancelPutsTheStageBackUnderItsName)
{
    Swap swap;
    SwapRun run(swap.layout, swap.options());
    run.transaction->prepare();
    // Accepting the commit does not rule out a cancel; that is possible until commit itself has
    // run.
    run.transaction->acceptCommit();
    run.transaction->cancel();
    // The prepared name is gone and the tree is back under Stage, with journal and lock removed,
    // so a new attempt could start from the same layout.
    EXPECT_EQ(swap.names(), (std::set<std::wstring>{L"App", L"Stage"}));
    EXPECT_EQ(swap.layout.tree(L"App"), kOldTree);
    EXPECT_EQ(swap.layout.tree(L"Stage"), kNewTree);
    EXPECT_EQ(swap.events, (std::vector<unsigned>{10, 11}));
    // The journal goes before the lock, as in commit. In the other order, another transaction
    // could take the lock while the old journal was still there.
    EXPECT_EQ(swap.hooks, (std::vector<std::string>{"stageVerified", "cancelJournalRemoved", "cancelLockReleased"}));
    EXPECT_EQ(refusalOf([&] { run.transaction->cancel(); }).message,
              "transaction is not a cancellable prepared transaction");
}

TEST(FileTransaction, CallsOutOfOrderAreRefused)
{
    Swap swap;
    SwapRun run(swap.layout, swap.options());
    // Gives the plain message for category kState and a marked one otherwise, so each comparison
    // below checks message and category together.
    const auto state = [](Refusal r) { return r.category == fc::kState ? r.message : "wrong category: " + r.message; };
    EXPECT_EQ(state(refusalOf([&] { run.transaction->preparedJournal(); })), "prepared journal is unavailable");
    EXPECT_EQ(state(refusalOf([&] { run.transaction->acceptCommit(); })),
              "transaction cannot accept commit in its current state");
    EXPECT_EQ(state(refusalOf([&] { run.transaction->commit(); })), "transaction is not prepared for commit");
    EXPECT_EQ(state(refusalOf([&] { run.transaction->cancel(); })),
              "transaction is not a cancellable prepared transaction");
    // From here on the same object is past its first state, so what was allowed before is refused
    // and the other way round.
    run.transaction->prepare();
    EXPECT_EQ(state(refusalOf([&] { run.transaction->prepare(); })), "transaction cannot be prepared twice");
    EXPECT_EQ(state(refusalOf([&] { run.transaction->initialJournalSnapshot(); })),
              "initial journal snapshot is unavailable");
    run.transaction->acceptCommit();
    EXPECT_EQ(state(refusalOf([&] { run.transaction->acceptCommit(); })),
              "transaction cannot accept commit in its current state");
    run.transaction->commit();
    EXPECT_EQ(state(refusalOf([&] { run.transaction->cancel(); })),
              "transaction is not a cancellable prepared transaction");
    EXPECT_EQ(state(refusalOf([&] { run.transaction->commit(); })), "transaction is not prepared for commit");
    // The refusals add a single event between them, the 30 at the front. The rest is the sequence
    // of a clean commit, so the refused calls did not disturb it.
    EXPECT_EQ(swap.events, (std::vector<unsigned>{30, 4, 5, 7, 8, 13, 14}));
}

TEST(FileTransaction, ConstructionRefusesStagesAndParentsItCannotProve)
{
    Swap swap;
    // The same last name under another parent, so the refusal has to come from where the stage
    // lies and not from what it is called.
    swap.base.makeDirectory(u"elsewhere\\Stage");
    DigestPayloadVerifier verifier;
    // Each case gets this handle to the real stage, so the cases differ in their paths and
    // reported identities alone.
    const UniqueHandle stageRoot = swap.layout.openStageRoot();
    // Only constructs: the refusal has to come from the constructor, before prepare could change
    // the layout.
    const auto construct = [&](const std::wstring &target, const std::wstring &stage, FileSystemSeams seams = {}) {
        WindowsFileTransactionOptions options = swap.options();
        options.seams = std::move(seams);
        WindowsFileTransaction transaction(target, stage, kSwapTransactionId, GetCurrentProcessId(),
                                           swapExpectedIdentity(), verifier, swap.layout.parent(), stageRoot.get(),
                                           std::move(options));
    };
    const std::wstring parent = swap.layout.parentPath();
    const auto onOtherVolume = adjustedIdentities([](const std::wstring &path, rt::FileIdentity &identity) {
        // "\Stage" has six characters. The length check comes first because size() - 6 would wrap
        // on a shorter path.
        if (path.size() >= 6 && path.compare(path.size() - 6, 6, L"\\Stage") == 0)
            identity.volumeSerial ^= 1;
    });
    const auto stageIsJunction = adjustedIdentities([](const std::wstring &path, rt::FileIdentity &identity) {
        if (path.size() >= 6 && path.compare(path.size() - 6, 6, L"\\Stage") == 0)
            identity.attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    });
    // The first three stages are a directory under another parent, the target itself and an empty
    // name after the trailing separator. Category -2 in the last two rows means that the error is
    // not a WindowsFileTransactionError.
    const struct {
        std::wstring target, stage;
        FileSystemSeams seams;
        std::string message;
        std::int32_t category;
    } cases[] = {
        {parent + L"\\App", swap.base.pathOf(u"elsewhere\\Stage"), {}, "alternateDataStreamRejected", fc::kState},
        {parent + L"\\App", parent + L"\\App", {}, "alternateDataStreamRejected", fc::kState},
        {parent + L"\\App", parent + L"\\", {}, "alternateDataStreamRejected", fc::kState},
        {parent + L"\\App", parent + L"\\Stage", onOtherVolume, "stage and target must share a volume", fc::kVolume},
        {parent + L"\\App", parent + L"\\Stage", stageIsJunction, "reparse-point identity rejected", -2},
        {parent + L"\\Missing", parent + L"\\Stage", {}, "NtCreateFile relative open failed", -2},
    };
    for (const auto &c : cases) {
        const Refusal refusal = refusalOf([&] { construct(c.target, c.stage, c.seams); });
        EXPECT_EQ(refusal.message, c.message);
        EXPECT_EQ(refusal.category, c.category) << c.message;
    }

    {
        // An identity the journal reader would refuse is refused before any
        // journal is written.
        auto unreadable = swapExpectedIdentity();
        // The right length for a SHA-256 in hex but not hex digits, so the refusal comes from the
        // content and not the length.
        unreadable.stageProvenanceSha256 = std::string(64, 'p');
        DigestPayloadVerifier agreeing;
        // The verifier reports the same identity as the one expected, so a mismatch between the
        // two cannot be the reason for the refusal.
        agreeing.identity = unreadable;
        const Refusal refusal = refusalOf([&] {
            WindowsFileTransaction transaction(parent + L"\\App", parent + L"\\Stage", kSwapTransactionId,
                                               GetCurrentProcessId(), unreadable, agreeing, swap.layout.parent(),
                                               stageRoot.get(), swap.options());
        });
        EXPECT_EQ(refusal.message, "invalid journal SHA-256");
    }

    // The arguments below are the valid ones, so the leftover backup directory is the one thing
    // wrong.
    swap.base.makeDirectory(swap.underParent(&TransactionArtifactNames::backupName));
    const Refusal leftOver = refusalOf([&] { construct(parent + L"\\App", parent + L"\\Stage"); });
    EXPECT_EQ(leftOver.message, "derived transaction artifact already exists");
    EXPECT_EQ(leftOver.category, fc::kArtifactExists);
    // Eight constructions were refused on this one Swap and eight events arrived, in the order of
    // the refusals.
    EXPECT_EQ(swap.events, (std::vector<unsigned>{30, 30, 30, 36, 36, 35, 35, 35}));
}

TEST(FileTransaction, ASecondTransactionOnTheTargetCannotTakeItsLock)
{
    Swap swap;
    SwapRun first(swap.layout, swap.options());
    first.transaction->prepare();

    // The second transaction stages its own payload under another id.
    writeTree(swap.layout.parentPath() + L"\\Stage2", kNewTree);
    DigestPayloadVerifier verifier;
    // DELETE is in the access mask because a directory can be renamed through its handle only with
    // that right.
    const UniqueHandle stageRoot =
        openRelative(swap.layout.parent(), u"Stage2", DELETE | SYNCHRONIZE | FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY,
                     kShareAll, FILE_OPEN, FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
    // The id goes into the names of a transaction's own artifacts, while the lock is named after
    // the target. Two ids on one target therefore meet at the lock.
    const std::string secondId = "0f8fad5b-d9cb-469f-a165-70867728950e";
    {
        // Construction succeeds although the first transaction is prepared; the conflict shows
        // when prepare tries to take the lock.
        WindowsFileTransaction second(swap.layout.targetPath(), swap.layout.parentPath() + L"\\Stage2", secondId,
                                      GetCurrentProcessId(), swapExpectedIdentity(), verifier, swap.layout.parent(),
                                      stageRoot.get(), swap.options());
        const Refusal refusal = refusalOf([&] { second.prepare(); });
        // Error 183 is ERROR_ALREADY_EXISTS: the lock is taken by a rename that does not replace,
        // so an existing lock makes it fail.
        EXPECT_EQ(refusal.message,
                  "exclusive target lock acquisition failed: handle-relative rename failed (Win32 error 183)");
        EXPECT_EQ(refusal.category, fc::kWin32);
    }
    const auto secondNames = TransactionArtifactNames::derive(u"App", secondId);
    // Checked once the second transaction is destroyed: its own lock file is gone, while the lock
    // of the first, checked next, has survived that destruction.
    EXPECT_FALSE(swap.names().count(wide(secondNames.lockNextName)));
    EXPECT_TRUE(swap.names().count(swap.name(&TransactionArtifactNames::lockName)));
    EXPECT_EQ(swap.layout.tree(L"Stage2"), kNewTree);
    // Commits without acceptCommit, which prepare alone makes possible.
    first.transaction->commit();
    EXPECT_EQ(swap.names(), (std::set<std::wstring>{L"App", L"Stage2"}));
}

TEST(FileTransaction, ChangesBetweenTheStepsAreCaught)
{
    // Each case changes the layout at one moment and names the refusal, the
    // events and the journal state left behind.
    struct Case {
        const char *what;
        std::function<void(Swap &)> change; // after prepare
        // Selects the call after the change: commit when true, cancel when false.
        bool viaCommit;
        std::string message;
        std::vector<unsigned> events;
    };
    const auto prepared = [](Swap &s) { return s.layout.parentPath() + L"\\" + s.name(&TransactionArtifactNames::preparedName); };
    const Case cases[] = {
        {"target replaced", [](Swap &s) {
             // The new directory has the same content as the old one but is another file object,
             // so comparing the trees would not notice the exchange. The refusal has to rest on
             // the file identity.
             MoveFileW(s.layout.targetPath().c_str(), (s.layout.parentPath() + L"\\OldApp").c_str());
             writeTree(s.layout.targetPath(), kOldTree);
         }, true, "target identity changed before mutation", {}},
        {"backup name taken", [](Swap &s) {
             // An empty directory is enough to block the name, as the rename does not replace.
             // Event 6 appears where a clean commit reports 5.
             std::filesystem::create_directory(s.layout.parentPath() + L"\\" + s.name(&TransactionArtifactNames::backupName));
         }, true, "handle-relative durable rename failed (Win32 error 183)", {4, 6}},
        {"payload changed", [prepared](Swap &s) { writeTree(prepared(s), {{"app.exe", "tampered"}}); }, true,
         "payload identity changed", {}},
        {"target replaced before cancel", [](Swap &s) {
             // The same exchange as in the first case, now met by cancel, which reports 12 where a
             // clean cancel reports 11.
             MoveFileW(s.layout.targetPath().c_str(), (s.layout.parentPath() + L"\\OldApp").c_str());
             writeTree(s.layout.targetPath(), kOldTree);
         }, false, "retained identity changed", {10, 12}},
    };
    for (const Case &c : cases) {
        // A new layout for each case, since the changes would spoil the next one.
        Swap swap;
        SwapRun run(swap.layout, swap.options());
        run.transaction->prepare();
        c.change(swap);
        const Refusal refusal =
            refusalOf([&] { c.viaCommit ? run.transaction->commit() : run.transaction->cancel(); });
        EXPECT_EQ(refusal.message, c.message) << c.what;
        EXPECT_EQ(swap.events, c.events) << c.what;
        const std::string journal = swap.base.read(swap.underParent(&TransactionArtifactNames::journalName));
        // Whatever the change was, the journal still says prepared and the prepared tree is in
        // place, so the files agree with the journal for a later recovery.
        EXPECT_EQ(rt::TransactionJournal::parse(journal).state, rt::TransactionJournalState::prepared) << c.what;
        EXPECT_TRUE(swap.names().count(swap.name(&TransactionArtifactNames::preparedName))) << c.what;
    }
}

TEST(FileTransaction, FailedActivationAndCleanupReportTheirEvents)
{
    {
        // A directory takes the target's name while the old one is the backup.
        Swap swap;
        ScriptedInjector injector;
        // Point 9 comes after the second persist of the commit, with App moved away and its name
        // free. A directory made there blocks the rename of the prepared tree.
        injector.actions[9] = [&] { std::filesystem::create_directory(swap.layout.targetPath()); };
        SwapRun run(swap.layout, swap.options(&injector));
        run.transaction->prepare();
        EXPECT_EQ(refusalOf([&] { run.transaction->commit(); }).message,
                  "handle-relative durable rename failed (Win32 error 183)");
        // The old tree was moved (5), but activation ends in 9 where a clean commit reports 8.
        EXPECT_EQ(swap.events, (std::vector<unsigned>{4, 5, 7, 9}));
    }
    {
        // The backup is swapped for another directory once completed is durable.
        Swap swap;
        ScriptedInjector injector;
        // Worked out beforehand, because the action runs in the middle of commit.
        const std::wstring backup = swap.layout.parentPath() + L"\\" + swap.name(&TransactionArtifactNames::backupName);
        // Point 16 is the last one a clean commit passes, so the new App is active and the
        // clean-up of the backup is still to come.
        injector.actions[16] = [&] {
            MoveFileW(backup.c_str(), (swap.layout.parentPath() + L"\\Moved").c_str());
            writeTree(backup, {{"other.txt", "not the old target"}});
        };
        SwapRun run(swap.layout, swap.options(&injector));
        run.transaction->prepare();
        EXPECT_EQ(refusalOf([&] { run.transaction->commit(); }).message, "backupIdentityMismatch");
        // Activation reports success with 8, and only the clean-up fails: 15 stands where a clean
        // commit ends with 14.
        EXPECT_EQ(swap.events, (std::vector<unsigned>{4, 5, 7, 8, 13, 15}));
        // The clean-up compares identities before deleting, so a directory that merely has the
        // backup's name keeps its content.
        EXPECT_EQ(readTree(backup), (Tree{{"other.txt", "not the old target"}}));
        EXPECT_TRUE(swap.names().count(swap.name(&TransactionArtifactNames::journalName)));
    }
}

TEST(FileTransaction, PrepareRefusalsReportTheirStepsEvent)
{
    {
        Swap swap;
        SwapRun run(swap.layout, swap.options());
        // Changed after construction, so prepare has to look at the payload itself and cannot rely
        // on what held when the object was made.
        writeTree(swap.layout.stagePath(), {{"app.exe", "tampered"}});
        const Refusal refusal = refusalOf([&] { run.transaction->prepare(); });
        EXPECT_EQ(refusal.message, "payload identity changed");
        EXPECT_EQ(refusal.category, fc::kPayload);
        EXPECT_EQ(swap.events, std::vector<unsigned>{46});
    }
    {
        // The parent path comes to name another directory.
        Swap swap;
        SwapRun run(swap.layout, swap.options());
        const std::wstring moved = swap.base.pathOf(u"moved");
        // The handle kept by the layout follows the directory to its new name. Only comparing the
        // path with the handle shows that they no longer mean the same directory.
        ASSERT_TRUE(MoveFileW(swap.layout.parentPath().c_str(), moved.c_str()));
        // Puts a look-alike parent with the same App at the old path, so the path exists and the
        // refusal is about identity.
        writeTree(swap.layout.parentPath() + L"\\App", kOldTree);
        const Refusal refusal = refusalOf([&] { run.transaction->prepare(); });
        EXPECT_EQ(refusal.message, "target parent path identity changed");
        EXPECT_EQ(refusal.category, fc::kTargetParent);
        EXPECT_EQ(swap.events, std::vector<unsigned>{29});
    }
}

TEST(FileTransaction, DestructionReleasesTheLockOnlyWithoutAJournal)
{
    // Spelled out instead of derived, which also pins the format of the name: it depends on the
    // target and holds no transaction id.
    const std::wstring lock = L"." L"App.vornel.lock";
    {
        // Stopped before the first persist: the lock has no journal and goes.
        Swap swap;
        ScriptedInjector injector;
        injector.stopAt = {0};
        // Held by pointer so that the test decides when the destructor runs and can look at the
        // layout before and after.
        auto run = std::make_unique<SwapRun>(swap.layout, swap.options(&injector));
        EXPECT_THROW(run->transaction->prepare(), ScriptedInjector::Stop);
        // The lock is there before destruction, so its absence below is the destructor's work.
        EXPECT_TRUE(swap.names().count(lock));
        run.reset();
        // Stage still has its own name: the stop came before prepare renamed it.
        EXPECT_EQ(swap.names(), (std::set<std::wstring>{L"App", L"Stage"}));
    }
    {
        // Stopped after it: the lock stays with the journal for recovery.
        Swap swap;
        ScriptedInjector injector;
        // In prepare, point 2 comes after the run 17 to 21, so the journal is already on disk.
        // Releasing the lock now would let another transaction start over an unfinished one.
        injector.stopAt = {2};
        auto run = std::make_unique<SwapRun>(swap.layout, swap.options(&injector));
        EXPECT_THROW(run->transaction->prepare(), ScriptedInjector::Stop);
        run.reset();
        EXPECT_TRUE(swap.names().count(lock));
        EXPECT_TRUE(swap.names().count(swap.name(&TransactionArtifactNames::journalName)));
    }
}

TEST(FileTransaction, OwnerProcessIdentity)
{
    FILETIME creation{}, exit{}, kernel{}, user{};
    GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user);
    // Widened to 64 bits before the shift, as shifting a 32-bit value by 32 is undefined. High 1
    // and low 5 give 4294967301.
    const std::int64_t own = std::int64_t((std::uint64_t(creation.dwHighDateTime) << 32) | creation.dwLowDateTime);
    // Process ids are reused, so the creation time is what tells this process from a later one
    // with the same id. The lookup by id and the one by handle have to agree on it.
    EXPECT_EQ(retainOwnerProcess(GetCurrentProcessId()), own);
    EXPECT_EQ(processStartIdentityOfHandle(GetCurrentProcess()), own);
    EXPECT_EQ(refusalOf([] { processStartIdentityOfHandle(nullptr); }).message, "owner process handle is invalid");
}
