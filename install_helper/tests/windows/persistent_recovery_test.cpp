// Recovery over real layouts: a child process runs a directory swap with the
// real payload proof and dies (or waits) at a checkpoint; the test then keeps
// the protected registry record that a preparing helper would have written and
// lets the coordinator look at what is left.

#include "tests/windows/file_test_support.h"
#include "tests/windows/staging_test_support.h"
#include "tests/windows/support/portable_store_support.h"
#include "tests/windows/support/registry_test_support.h"
#include "tests/windows/support/signed_payload.h"
#include "tests/windows/support/trust_fixtures.h"
#include "tests/runtime/support/error_text.h"
#include "tests/windows/support/restricted_child.h"
#include "windows/transactions/file_transaction.h"
#include "windows/front/helper_services.h"
#include "windows/recovery/persistent_recovery_coordinator.h"
#include "windows/recovery/recovery_checks.h"
#include "windows/recovery/recovery_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

using namespace vornel::helper;
using namespace vornel::helper::test;
using namespace vornel::windows;
using namespace vornel::windows::test;
namespace rt = vornel::runtime::internal;
using rt::HelperPolicy;

namespace {

// The letters are lower case, and that is a rule: the tests below pass the same identifier in
// upper case and expect it to be refused.
const std::string kId = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
const wchar_t kChildFilter[] = L"RecoveryChild.Run";
// The parent creates this event before it starts the child, and a held child sets it on reaching
// its checkpoint.
const wchar_t kChildReady[] = L"Local\\VornelRecoveryTestChildReady";
// With this value runSwapChild registers no action, and the swap runs through to its normal end.
constexpr int kNoStop = -1;

// The publisher named here has to match the signature on the signed.exe probe, since callers are
// checked against it. The fixture keeps a copy that single tests turn into a portable policy.
HelperPolicy protectedPolicy()
{
    HelperPolicy policy;
    policy.policyId = "policy.recovery";
    policy.applicationPackageId = "com.zuvi.velmira";
    policy.helperServiceId = "vornel-helper";
    policy.helperSha256 = std::string(64, 'a');
    policy.allowedApplicationSigner = {"publisher", "Vornel Test Publisher"};
    policy.allowedHelperSigner = {"publisher", "Vornel Test Publisher"};
    return policy;
}

// Widens char by char without decoding, which is enough for the ASCII identifiers and nonces used
// here.
std::wstring wideOf(const std::string &text)
{
    return std::wstring(text.begin(), text.end());
}

// base\parent\App (the installed application: signed bin\app.exe and its
// identity marker) and base\parent\Stage (the new payload).
void populate(const std::wstring &base)
{
    const std::wstring parent = base + L"\\parent";
    std::error_code ignored;
    // The tree has to go first, because copy_file without an overwrite option fails when the
    // destination exists, and some tests populate the same base several times.
    std::filesystem::remove_all(std::filesystem::path(parent), ignored);
    for (const wchar_t *dir : {L"\\App\\bin", L"\\Stage\\bin"})
        std::filesystem::create_directories(parent + dir);
    for (const wchar_t *dir : {L"\\App\\bin\\app.exe", L"\\Stage\\bin\\app.exe"})
        std::filesystem::copy_file(std::filesystem::path(trustProbe(L"signed.exe")), std::filesystem::path(parent + dir));
    // The stream is a temporary, so the file is flushed and closed at the end of the statement.
    // "old" and "new" make the two readme files differ.
    std::ofstream(std::filesystem::path(parent + L"\\App\\readme.txt")) << "old";
    std::ofstream(std::filesystem::path(parent + L"\\App\\.vornel_install_identity.json"))
        << R"({"packageId":"com.zuvi.velmira","schemaVersion":1})";
    std::ofstream(std::filesystem::path(parent + L"\\Stage\\readme.txt")) << "new";
}

// Computes the identity from Stage as it lies on disk, so it must run before the swap moves that
// directory.
rt::ExpectedPayloadIdentity stageIdentity(const std::wstring &parent)
{
    const UniqueHandle parentHandle = openDirectoryForTest(parent);
    // Binary mode keeps line-end translation from changing the bytes that are hashed.
    std::ifstream in(std::filesystem::path(parent + L"\\Stage\\bin\\app.exe"), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return signedPayloadIdentity(parentHandle.get(), u"Stage", bytes.str());
}

// Runs the swap as its owner; at the stop checkpoint it dies ("die") or
// signals and waits to be killed ("hold").
void runSwapChild(const std::wstring &base, int stop, bool commit, bool hold)
{
    const std::wstring parent = base + L"\\parent";
    const UniqueHandle parentHandle = openDirectoryForTest(parent);
    // DELETE access is what Windows asks of a handle through which a directory is renamed, and
    // SYNCHRONIZE is required by the synchronous open option.
    const UniqueHandle stageRoot = openRelative(parentHandle.get(), u"Stage",
                                                DELETE | SYNCHRONIZE | FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY,
                                                kShareAll, FILE_OPEN, FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT,
                                                FILE_ATTRIBUTE_NORMAL, nullptr);
    const auto expected = stageIdentity(parent);
    AuthenticodeWindowsPayloadVerifier verifier(expected);
    ScriptedInjector injector;
    // Actions are keyed by checkpoint number, so an action runs when the transaction reports that
    // number.
    if (stop != kNoStop)
        injector.actions[stop] = [hold] {
            if (!hold)
                TerminateProcess(GetCurrentProcess(), 9);
            // Signals first and then sleeps for two minutes, longer than the 60 seconds the parent
            // waits for the signal. The handles of the transaction stay open all that time.
            SetEvent(OpenEventW(EVENT_MODIFY_STATE, FALSE, kChildReady));
            Sleep(120000);
        };
    WindowsFileTransactionOptions options;
    // The transaction keeps a pointer to the injector. It is declared earlier and so outlives the
    // transaction.
    options.injector = &injector;
    options.reportEvent = [](unsigned) {};
    WindowsFileTransaction transaction(parent + L"\\App", parent + L"\\Stage", kId, GetCurrentProcessId(), expected,
                                       verifier, parentHandle.get(), stageRoot.get(), options);
    // Saved before prepare(), so even a child that dies at its first checkpoint leaves the
    // snapshot that keepRecord reads later.
    std::ofstream(std::filesystem::path(base + L"\\journal.json"), std::ios::binary)
        << transaction.initialJournalSnapshot();
    transaction.prepare();
    if (commit) {
        // The acceptance comes before the commit itself. A child started without commit stops
        // after prepare().
        transaction.acceptCommit();
        transaction.commit();
    }
    // Ends the process without unwinding, so the transaction's destructor cannot tidy up what the
    // test wants to find on disk.
    TerminateProcess(GetCurrentProcess(), 0);
}

std::string readFile(const std::wstring &path)
{
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Directory flushes ("dir") and volume barriers ("volume") in their order.
struct RecordingFlushes {
    std::vector<std::string> log;
    FileSystemSeams seams()
    {
        // The lambdas capture this, so the recorder has to live as long as the seams handed out.
        FileSystemSeams s;
        // Every flush is really carried out; only those on directories are logged, which keeps the
        // expected lists free of ordinary file flushes.
        s.flushFileBuffers = [this](HANDLE h) {
            FILE_BASIC_INFO info{};
            if (GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof(info))
                && (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                log.push_back("dir");
            return FlushFileBuffers(h);
        };
        // Zero is the Windows success code. The volume is not touched, just the request for it is
        // recorded.
        s.flushVolume = [this](const std::wstring &) -> DWORD {
            log.push_back("volume");
            return 0;
        };
        return s;
    }
};

// Sets up an installed App, a new Stage and an empty transaction store, and offers the steps of a
// test: run the swap child, keep the record a helper would have kept, and let a coordinator
// attempt recovery. The steps depend on that order, because keepRecord needs the journal and
// process identity left by runChild. The policy member decides which store is used.
class Recovery : public ::testing::Test {
protected:
    void SetUp() override
    {
        KeyDescriptorFake::instance().install();
        removeIndex();
        populate(base.pathOf(u""));
        // The third argument is true here and false in openStore, so this temporary object creates
        // the store that later protected opens expect to find.
        WindowsPersistentTransactionStore(protectedPolicy(), nullptr, true);
    }
    void TearDown() override { removeIndex(); }

    // Clears both stores, the registry one and the per-user one, since a test may have used
    // either. A directory that is not there is no error.
    void removeIndex()
    {
        deleteMachineTree(L"SOFTWARE\\Vornel\\Transactions");
        std::error_code ignored;
        std::filesystem::remove_all(portableStore.appData.path() + L"\\vornel_portable_transactions_v1", ignored);
    }

    std::wstring parentPath() const { return base.pathOf(u"parent"); }
    std::wstring targetPath() const { return base.pathOf(u"parent\\App"); }

    // The child swap up to stop; with hold, the live child is returned.
    UniqueHandle runChild(int stop, bool commit, bool hold = false)
    {
        // The event must exist before the child starts, because the child opens it by name and
        // does not create it.
        UniqueHandle ready(CreateEventW(nullptr, TRUE, FALSE, kChildReady));
        // The action reads "swap <stop> <0 or 1> <hold or die> <base>". The path comes last so
        // that it may contain spaces.
        const std::wstring action = L"swap " + std::to_wstring(stop) + L" " + (commit ? L"1" : L"0") + L" "
            + (hold ? L"hold" : L"die") + L" " + base.pathOf(u"");
        UniqueHandle child = startChildTest(kChildFilter, action);
        if (hold) {
            EXPECT_EQ(WaitForSingleObject(ready.get(), 60000), WAIT_OBJECT_0);
        } else {
            waitExitCode(child.get());
        }
        // The open handle keeps the process object alive, so identifier and start identity can be
        // read even after the child has ended. Together they tell this process from a later one
        // with the same number.
        childId = GetProcessId(child.get());
        childStart = processStartIdentityOfHandle(child.get());
        return child;
    }

    // The record a preparing helper keeps, advanced to state.
    void keepRecord(const std::string &state, DWORD callerId = 4, std::int64_t callerStart = 1)
    {
        const std::string journal = readFile(base.pathOf(u"journal.json"));
        // Without a snapshot from the child there is nothing to record. The assertion leaves only
        // this helper, so the test goes on and fails later at the absent record.
        ASSERT_FALSE(journal.empty());
        const auto opened = openStore(true);
        WindowsPersistentTransactionStore &store = *opened;
        const std::wstring target = targetPath();
        // The last argument is the readiness nonce. Later tests recognise the record's nonce by
        // these 43 letters.
        store.beginPreparing(kId, target, journal, childId, childStart, callerId, callerStart, std::string(43, 'R'));
        if (state == "preparing")
            return;
        store.markPrepared(kId, journal);
        if (state == "commitAccepted")
            store.markCommitAccepted(kId);
        // The acceptance has to be recorded before the cleanup state, which also names the new
        // target as the outcome.
        if (state == "completedCleanupPending") {
            store.markCommitAccepted(kId);
            store.markCleanupPending(kId, "completedCleanupPending", "newTarget");
        }
    }

    // Opens the store anew for each call, so tests see what was persisted and not a cached state.
    // The result is empty when there is no such record.
    std::optional<PersistentTransactionRecord> record() { return openStore(false)->read(kId); }

    // A per-user installation names its application by the executable's
    // digest.
    void usePortablePolicy()
    {
        policy.portable = true;
        policy.allowedApplicationSigner = {"sha256", cngSha256Hex(readFile(trustProbe(L"signed.exe")))};
    }

    // The registry store under a protected policy, the per-user store of the
    // test directory under a portable one.
    std::unique_ptr<WindowsPersistentTransactionStore> openStore(bool create, HANDLE caller = nullptr)
    {
        // The create flag matters here alone. The registry branch always opens with false because
        // SetUp has already made that store.
        if (policy.portable)
            return std::make_unique<WindowsPersistentTransactionStore>(policy, caller, portableStore.open(policy, create));
        return std::make_unique<WindowsPersistentTransactionStore>(policy, caller, false);
    }

    RecoveryCoordinatorSeams seams()
    {
        RecoveryCoordinatorSeams s;
        s.files = flushes.seams();
        s.reportEvent = [](unsigned) {};
        // Opens without creating, so recovery works on the store the test prepared. The lambda
        // uses the fixture's current policy at the time of the call.
        s.openStore = [this](HANDLE caller) { return openStore(false, caller); };
        return s;
    }

    // Wine cannot open the volume device; the barrier is observed instead.
    WindowsPersistentRecoveryAttempt attempt()
    {
        RecoveryCoordinatorSeams s = seams();
        // No caller process is passed, as in a recovery that runs by itself.
        WindowsPersistentRecoveryCoordinator coordinator(policy, nullptr, nullptr, std::move(s));
        return coordinator.runRecoveryAttempt(kId);
    }

    // Whatever lies in the parent besides the two directories known from the start, such as locks,
    // journals and backups.
    std::set<std::wstring> leftovers() const
    {
        std::set<std::wstring> names = namesIn(parentPath());
        names.erase(L"App");
        names.erase(L"Stage");
        return names;
    }

    TempDirectory base;
    // A member and not a local variable, because the seams handed to coordinators keep a pointer
    // to it.
    RecordingFlushes flushes;
    PortableStoreFixture portableStore;
    HelperPolicy policy = protectedPolicy();
    DWORD childId = 0;
    std::int64_t childStart = 0;
};

} // namespace

TEST(RecoveryChild, Run)
{
    const std::wstring action = childAction();
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. In an ordinary run the action does not match and the test is skipped.
    if (action.rfind(L"swap ", 0) != 0)
        GTEST_SKIP() << "only run as a child";
    // Five is the length of "swap " with its space.
    std::wistringstream in(action.substr(5));
    int stop = 0;
    int commit = 0;
    std::wstring mode;
    in >> stop >> commit >> mode;
    std::wstring base;
    // Skips the space in front of the path and takes the rest of the line, so a base directory
    // with spaces arrives whole.
    std::getline(in >> std::ws, base);
    runSwapChild(base, stop, commit != 0, mode == L"hold");
}

TEST_F(Recovery, AttemptDecisionTable)
{
    namespace jc = journal_checkpoint;
    // One row states where the child dies, whether it was committing, which record the helper had
    // kept, and then the expected answer, verified outcome and stored state. An empty layout means
    // that the directory listing is not compared.
    struct Case {
        const char *name;
        int stop;
        bool commit;
        const char *recordState;
        const char *code;
        const char *outcome;
        const char *finalState;
        std::set<std::wstring> layout; // parent entries after the attempt
    };
    const std::vector<Case> cases = {
        // Killed after the target was activated: rolled forward.
        {"commit after activation", jc::kAfterTargetActivated, true, "commitAccepted", "completed", "newTarget",
         "completed", {L"App"}},
        // Killed once the prepared journal is durable, before any commit: rolled back.
        {"prepared journal", jc::kAfterPrepared, false, "prepared", "rolledBack", "oldTarget", "rolledBack",
         {L"App", L"Stage"}},
        // Killed before any journal: the lock alone, the old target intact.
        {"no journal", jc::kBeforePrepared, false, "prepared", "rolledBack", "oldTarget", "rolledBack",
         {L"App", L"Stage"}},
        // A commit whose journal is gone and whose new target cannot be
        // shown: nothing is changed.
        {"accepted without journal", jc::kBeforePrepared, false, "commitAccepted", "manualActionRequired", "none",
         "commitAccepted", {}},
        {"cleanup pending", kNoStop, true, "completedCleanupPending", "completed", "newTarget", "completed", {L"App"}},
    };
    // The registry store must come first, because usePortablePolicy changes the fixture's policy
    // and SetUp does not undo it.
    for (const bool portable : {false, true})
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + (portable ? " (per-user store)" : " (registry store)"));
        // The framework runs SetUp once per test, so each case rebuilds directories and stores by
        // hand.
        TearDown();
        SetUp();
        if (portable)
            usePortablePolicy();
        // The returned handle is dropped at once; the child has already ended, and its identity is
        // kept in the fixture.
        runChild(c.stop, c.commit);
        keepRecord(c.recordState);
        const auto result = attempt();
        EXPECT_EQ(result.resultCode, c.code);
        EXPECT_EQ(result.verifiedOutcome, c.outcome);
        // The child is dead and holds no lock any more, so no owner may be reported.
        EXPECT_FALSE(result.ownerActive);
        const auto after = record();
        ASSERT_TRUE(after);
        EXPECT_EQ(after->recordState, c.finalState);
        // The digest in the answer must be that of the record as it stands after the attempt, not
        // the one from before.
        EXPECT_EQ(result.journalSha256, after->journalSha256);
        // The case "accepted without journal" leaves its layout empty, so for it just the
        // unchanged state and the answer are checked.
        if (!c.layout.empty()) {
            std::set<std::wstring> names = namesIn(parentPath());
            EXPECT_EQ(names, c.layout);
        }
    }
}

TEST_F(Recovery, LiveOwnerIsLeftAlone)
{
    // Held with the prepared journal durable and the lock open.
    UniqueHandle child = runChild(transaction_checkpoint::kPreparedFlushed, false, true);
    keepRecord("prepared");
    // Taken while the child is alive, to show that the attempt neither removes nor adds a file
    // beside the two directories.
    const auto before = leftovers();
    const auto result = attempt();
    // A living owner is no failure: the answer says that recovery is still needed and that the
    // owner is active.
    EXPECT_EQ(result.resultCode, "recoveryRequired");
    EXPECT_TRUE(result.ownerActive);
    EXPECT_EQ(record()->recordState, "prepared");
    EXPECT_EQ(leftovers(), before);
    // The child would otherwise sleep on for up to two minutes. Waiting for its end makes sure its
    // handles are closed before the directories are deleted.
    TerminateProcess(child.get(), 1);
    WaitForSingleObject(child.get(), 10000);
}

TEST_F(Recovery, MissingOrUnreadableRecords)
{
    // No child has run and no record was kept, so the coordinator has nothing to find. It answers
    // with a code and a digest of 64 zeros and does not throw.
    const auto missing = attempt();
    EXPECT_EQ(missing.resultCode, "helperUnavailable");
    EXPECT_EQ(missing.journalSha256, std::string(64, '0'));
    WindowsPersistentRecoveryCoordinator coordinator(policy);
    // A badly formed identifier is treated differently from an unknown one: it throws before any
    // answer is made. Here just the letter case is wrong.
    EXPECT_EQ(errorOf([&] { coordinator.runRecoveryAttempt("3F2504E0-4F89-41D3-9A0C-0305E82C3301"); }),
              "transaction ID is invalid");
}

TEST_F(Recovery, LockStatusesAndBarrier)
{
    const UniqueHandle parent = openAuthoritativeParent(targetPath());
    const auto names = rt::TransactionArtifactNames::derive(u"App", kId);
    RecordingFlushes protectedFlushes;
    // The first field turns the volume barrier on, and the second feeds the flushes into the
    // recorder declared above.
    const RecoveryFileAccess protectedAccess{true, protectedFlushes.seams()};

    // With create set to false, a missing lock is reported and not made.
    EXPECT_EQ(acquireRecoveryLock(parent.get(), names, kId, false, protectedAccess).status, RecoveryLockStatus::absent);

    // A stale ".next" is removed before the lock is made.
    base.write(u"parent\\" + names.lockNextName, "partial");
    // Creating must cope with the partial file written just above, which stands for an attempt
    // that broke off before its lock was complete.
    auto created = acquireRecoveryLock(parent.get(), names, kId, true, protectedAccess);
    EXPECT_EQ(created.status, RecoveryLockStatus::held);
    EXPECT_TRUE(created.created);
    EXPECT_FALSE(base.exists(u"parent\\" + names.lockNextName));
    // Every directory flush is followed by the volume barrier.
    EXPECT_EQ(protectedFlushes.log, (std::vector<std::string>{"dir", "volume", "dir", "volume"}));

    // Held open without sharing (as the preparing helper holds it): busy.
    EXPECT_EQ(acquireRecoveryLock(parent.get(), names, kId, true, protectedAccess).status, RecoveryLockStatus::busy);
    // Closing gives up the hold but leaves the file, so the next lines can read its content and
    // find it again.
    created.handle.close();
    EXPECT_EQ(base.read(u"parent\\" + names.lockName), kId);

    // The same lock can be taken over by its own transaction. The created flag stays false, which
    // tells an existing lock from a new one.
    auto found = acquireRecoveryLock(parent.get(), names, kId, false, protectedAccess);
    EXPECT_EQ(found.status, RecoveryLockStatus::held);
    EXPECT_FALSE(found.created);
    found.handle.close();

    const std::string other = "00000000-0000-4000-8000-000000000000";
    // The lock on disk holds kId, and a request under another identifier finds it. The status
    // tells them apart, and the handle is still returned open.
    auto foreign = acquireRecoveryLock(parent.get(), rt::TransactionArtifactNames::derive(u"App", other), other, false,
                                       protectedAccess);
    EXPECT_EQ(foreign.status, RecoveryLockStatus::foreign);
    EXPECT_TRUE(foreign.handle.valid());
    // Removes the lock, so the portable part below starts without one and has to create its own.
    removeRecoveryLock(parent.get(), foreign.handle, protectedAccess);

    // A per-user recovery never reaches the volume device.
    RecordingFlushes portableFlushes;
    const RecoveryFileAccess portableAccess{false, portableFlushes.seams()};
    auto portableLock = acquireRecoveryLock(parent.get(), names, kId, true, portableAccess);
    EXPECT_EQ(portableLock.status, RecoveryLockStatus::held);
    removeRecoveryLock(parent.get(), portableLock.handle, portableAccess);
    // Taking and removing the lock flushes the directory twice, with no volume entry between.
    EXPECT_EQ(portableFlushes.log, (std::vector<std::string>{"dir", "dir"}));
    HelperPolicy portable = policy;
    portable.portable = true;
    // The choice follows from the policy's portable flag, so callers do not set the barrier by
    // hand.
    EXPECT_FALSE(RecoveryFileAccess::forPolicy(portable).volumeBarrier);
    EXPECT_TRUE(RecoveryFileAccess::forPolicy(policy).volumeBarrier);
}

TEST_F(Recovery, BoundJournalRefusals)
{
    // The child was committing and died after the backup was made, while the record kept next says
    // no more than prepared. That combination cannot arise from a correct order of steps.
    runChild(journal_checkpoint::kAfterBackupCreated, true);
    keepRecord("prepared");
    auto stored = record();
    ASSERT_TRUE(stored);
    // The durable journal is past prepared while the record never accepted a commit.
    EXPECT_EQ(errorOf([&] { loadBoundJournal(*stored); }), "persistent transaction journal state is not monotonic");
    // Only this copy in memory is changed. With the commit accepted in the record, the same
    // journal on disk becomes acceptable.
    stored->recordState = "commitAccepted";
    stored->relaunchState = "launchPending";
    // The returned journal shows the later phase, so the file on disk was read and not just the
    // snapshot taken before prepare().
    EXPECT_EQ(loadBoundJournal(*stored).state(), int(rt::TransactionJournalState::backupCreated));
    // A status query reports the journal's phase.
    // The parent replaced by another directory of the same name.
    const std::wstring moved = base.pathOf(u"moved");
    // The name now leads to a new and empty directory, while the original with its journal lives
    // on under another name.
    ASSERT_TRUE(MoveFileW(parentPath().c_str(), moved.c_str()));
    std::filesystem::create_directories(std::filesystem::path(parentPath()));
    EXPECT_EQ(errorOf([&] { loadBoundJournal(*stored); }), "persistent transaction journal is corrupt or torn");
    // With the parent replaced, neither the old nor the new target can be shown, so the
    // classification stays open and does not guess.
    EXPECT_EQ(classifyResolvedTopology(*stored, policy, true, nullptr), ResolvedTopology::undetermined);
}

namespace {

// A suspended process of the executable at path: a caller that stays put,
// with the restricted token an application has (the store's key audits
// refuse a caller that may change the keys).
struct SuspendedCaller {
    // Expectations are used here because the framework's fatal assertions return from the
    // function, which a constructor does not allow.
    explicit SuspendedCaller(const std::wstring &path)
    {
        // The quotes keep a path with spaces together as the program name. CreateProcessAsUserW
        // may write into the command line, so it must be a modifiable string.
        std::wstring commandLine = L"\"" + path + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        const UniqueHandle token = restrictedPrimaryToken();
        // The process is created suspended, so its main thread does not run and it cannot exit by
        // itself. It stays a valid caller until someone terminates it.
        EXPECT_TRUE(CreateProcessAsUserW(token.get(), path.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                                         CREATE_SUSPENDED, nullptr, nullptr, &startup, &info));
        process = UniqueHandle(info.hProcess);
        thread = UniqueHandle(info.hThread);
    }
    // Some tests end the process earlier, in which case the termination fails and the wait returns
    // at once. The wait matters because a running executable cannot be deleted with its directory.
    ~SuspendedCaller()
    {
        TerminateProcess(process.get(), 0);
        WaitForSingleObject(process.get(), 10000);
    }
    UniqueHandle process;
    UniqueHandle thread;
};

} // namespace

TEST_F(Recovery, StatusQueriesFollowRecordAndJournal)
{
    // Leaves an activated target behind: App already holds the new payload, but the transaction
    // was not finished.
    runChild(journal_checkpoint::kAfterTargetActivated, true);
    keepRecord("commitAccepted");
    // The activated payload's executable is the transaction's application.
    SuspendedCaller application(base.pathOf(u"parent\\App\\bin\\app.exe"));
    WindowsPersistentRecoveryCoordinator coordinator(policy, application.process.get());
    auto status = coordinator.queryTransaction(kId);
    // The state comes from the journal's phase. The record says commitAccepted, and the journal is
    // further along.
    EXPECT_EQ(status.state, "targetActivated");
    EXPECT_EQ(status.resultCode, "recoveryRequired");
    EXPECT_EQ(status.journalSha256, record()->journalSha256);

    // An unknown transaction gives a status and no exception, with zeros where the journal digest
    // would be.
    const auto unknown = coordinator.queryTransaction("00000000-0000-4000-8000-000000000000");
    EXPECT_EQ(unknown.state, "manualActionRequired");
    EXPECT_EQ(unknown.resultCode, "helperUnavailable");
    EXPECT_EQ(unknown.journalSha256, std::string(64, '0'));

    // The same signer elsewhere is not the transaction's application.
    base.makeDirectory(u"elsewhere");
    // The same signed file at another path: the signature passes, but the location is not the
    // transaction's own executable.
    const std::wstring copy = copyProbe(base, L"signed.exe", u"elsewhere\\app.exe");
    SuspendedCaller stranger(copy);
    WindowsPersistentRecoveryCoordinator strangerCoordinator(policy, stranger.process.get());
    status = strangerCoordinator.queryTransaction(kId);
    // The stranger gets an answer that carries no journal digest, so it learns nothing about the
    // transaction's real phase.
    EXPECT_EQ(status.resultCode, "journalCorrupt");
    EXPECT_EQ(status.journalSha256, std::string(64, '0'));

    // Another publisher is refused outright, as is a query without a caller.
    SuspendedCaller other(copyProbe(base, L"other_signed.exe", u"elsewhere\\other.exe"));
    WindowsPersistentRecoveryCoordinator otherCoordinator(policy, other.process.get());
    // Here the signer itself does not fit the policy, and the query throws where the previous
    // caller still got a status.
    EXPECT_EQ(errorOf([&] { otherCoordinator.queryTransaction(kId); }),
              "recovery caller Authenticode identity is rejected");
    WindowsPersistentRecoveryCoordinator host(policy);
    EXPECT_EQ(errorOf([&] { host.queryTransaction(kId); }), "recovery caller process is invalid");
    // The same coordinator answered twice above, so the upper-case identifier alone is the reason
    // for this refusal.
    EXPECT_EQ(errorOf([&] { coordinator.queryTransaction("3F2504E0-4F89-41D3-9A0C-0305E82C3301"); }),
              "transaction ID is invalid");
}

TEST_F(Recovery, RecoveryTurnTakesTheLauncherThePolicyAllows)
{
    runChild(kNoStop, false);
    keepRecord("prepared");
    // A copy whose caller fields are replaced below; the stored record keeps its own values.
    PersistentTransactionRecord stored = *record();
    for (const bool portable : {false, true}) {
        SCOPED_TRACE(portable ? "portable" : "protected");
        // A new caller for each policy, because the callback ends the process during the turn.
        SuspendedCaller caller(trustProbe(L"signed.exe"));
        stored.callerProcessId = GetProcessId(caller.process.get());
        stored.callerProcessStartIdentity = processStartIdentityOfHandle(caller.process.get());
        HelperPolicy hostPolicy = policy;
        hostPolicy.portable = portable;
        WindowsPersistentRecoveryCoordinator coordinator(hostPolicy);
        std::vector<std::string> nonces;
        // The caller ends once readiness is signalled; the turn then comes.
        auto launcher = coordinator.awaitRecoveryTurn(stored, [&](const std::string &nonce) {
            nonces.push_back(nonce);
            TerminateProcess(caller.process.get(), 0);
        });
        // The signal is given exactly once and carries the nonce stored in the record.
        EXPECT_EQ(nonces, std::vector<std::string>{std::string(43, 'R')});
        ASSERT_TRUE(launcher);
        // Under a per-user policy the host starts the application plainly:
        // it lacks the privilege a start with the caller's token needs.
        EXPECT_EQ(dynamic_cast<CreateProcessWindowsLauncher *>(launcher.get()) != nullptr, portable);
        EXPECT_EQ(dynamic_cast<CallerTokenWindowsLauncher *>(launcher.get()) != nullptr, !portable);
    }
    // A caller that is gone leaves no launcher; no signal is an error.
    WindowsPersistentRecoveryCoordinator coordinator(policy);
    bool signalled = false;
    // The copy still names the caller of the last round, which has ended. The signal is given all
    // the same, though there is no token left to build a launcher from.
    EXPECT_FALSE(coordinator.awaitRecoveryTurn(stored, [&](const std::string &) { signalled = true; }));
    EXPECT_TRUE(signalled);
    // An empty function is refused, since nobody would learn that the host is ready.
    EXPECT_EQ(errorOf([&] { coordinator.awaitRecoveryTurn(stored, {}); }),
              "autonomous recovery readiness signal is unavailable");
}

namespace {

ProtectedHelperEndpointRecord endpointAt(const std::u16string &helperPath)
{
    ProtectedHelperEndpointRecord record;
    record.policyId = "policy.recovery";
    record.packageId = "com.zuvi.velmira";
    record.helperServiceId = "vornel-helper";
    record.helperPath = helperPath;
    // Puts the policy file into the helper's directory, accepting either separator. For
    // "D:\Velmira\x.exe" the part up to and including the last backslash is kept. Without a
    // separator the search result plus one wraps to zero, and the bare file name remains.
    record.policyPath = helperPath.substr(0, helperPath.find_last_of(u"\\/") + 1) + u"vornel_helper_policy.json";
    record.helperSha256 = std::string(64, 'a');
    record.policySha256 = std::string(64, 'b');
    return record;
}

const std::u16string kHelperPath = u"C:\\Program Files\\Velmira\\vornel_install_helper.exe";
// Exactly 43 characters; the refusals below show that 42 are too few.
const std::string kNonce(43, 'n');

} // namespace

TEST(RecoveryHostNames, BuiltNamesAndTheirRefusals)
{
    const auto names = buildRecoveryHostNames(endpointAt(kHelperPath), kId, kNonce);
    // The text "\Vornel-" takes eight characters, so the tag starts at index 8 and is 16
    // characters long. Rebuilding the full names from it proves that nothing else is in them.
    const std::wstring tag = names.taskPath.substr(8, 16);
    EXPECT_EQ(names.taskPath, L"\\Vornel-" + tag + L"-" + wideOf(kId));
    // The "Global\" prefix makes the event visible across sessions, so a host in another session
    // can signal a waiting process.
    EXPECT_EQ(names.readinessEventName, L"Global\\Vornel-RecoveryReady-" + tag + L"-" + wideOf(kId) + L"-" + wideOf(kNonce));
    EXPECT_EQ(names.taskArguments, L"--recover-current " + wideOf(kId));

    // One tag per helper, whatever the letter case or separators.
    for (const std::u16string variant : {u"c:\\program files\\velmira\\VORNEL_INSTALL_HELPER.EXE",
                                         u"C:/Program Files/Velmira/vornel_install_helper.exe"})
        EXPECT_EQ(buildRecoveryHostNames(endpointAt(variant), kId, kNonce).taskPath.substr(8, 16), tag);
    // A helper in another directory gets another tag, so two installations do not share task
    // names.
    EXPECT_NE(buildRecoveryHostNames(endpointAt(u"D:\\Velmira\\vornel_install_helper.exe"), kId, kNonce)
                  .taskPath.substr(8, 16),
              tag);
    const std::string second = "00000000-0000-4000-8000-000000000000";
    // The tag is the same for another transaction; it is the identifier behind it that keeps the
    // two tasks apart.
    EXPECT_EQ(buildRecoveryHostNames(endpointAt(kHelperPath), second, kNonce).taskPath, L"\\Vornel-" + tag + L"-" + wideOf(second));

    // Three inputs with one defect each: upper-case letters in the identifier, a nonce one
    // character short, and a nonce of the right length with a "+" in it.
    for (const auto &[id, nonce] : std::vector<std::pair<std::string, std::string>>{
             {"3F2504E0-4f89-41d3-9a0c-0305e82c3301", kNonce}, {kId, std::string(42, 'n')},
             {kId, std::string(42, 'n') + "+"}}) {
        EXPECT_EQ(errorOf([&] { buildRecoveryHostNames(endpointAt(kHelperPath), id, nonce); }),
                  "Windows recovery task authority is invalid");
    }
    // Each copy changes one field of a valid set, so validate() must check that the fields agree
    // with each other and not just that they are filled.
    auto otherFile = names;
    otherFile.helperPath = L"C:\\Program Files\\Velmira\\other.exe";
    auto otherEvent = names;
    otherEvent.readinessEventName += L"x";
    auto otherArguments = names;
    otherArguments.taskArguments = L"--recover-current";
    for (const auto *bad : {&otherFile, &otherEvent, &otherArguments})
        EXPECT_EQ(errorOf([&] { bad->validate(); }), "Windows recovery task definition is invalid");
}

TEST(RecoveryHostNames, SignalAndRemovalOfWhatIsNotThere)
{
    const auto names = buildRecoveryHostNames(endpointAt(kHelperPath), kId, kNonce);
    // A run at boot: nobody waits, so the signal finds no event.
    EXPECT_NO_THROW(signalRecoveryReady(names));
    // Wine's scheduler answers "file not found" for a task never registered.
    TaskSchedulerWindowsRecoveryHostController controller;
    EXPECT_NO_THROW(controller.removeHost(names));
    // A timeout of zero is refused as an argument.
    EXPECT_EQ(errorOf([&] { controller.ensureHostStarted(names, 0); }),
              "Windows recovery host startup timeout is invalid");
}

TEST(RecoveryHostNames, SignalSetsTheWaitingEvent)
{
    auto names = buildRecoveryHostNames(endpointAt(kHelperPath), kId, kNonce);
    // Created as a manual-reset event in the unset state, so the signal stays visible until it is
    // looked at.
    UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, names.readinessEventName.c_str()));
    ASSERT_TRUE(event.valid());
    signalRecoveryReady(names);
    // The wait has a timeout of zero, so it succeeds only if the event is already set when
    // signalRecoveryReady returns.
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
}

TEST_F(Recovery, HostAuthorityRefusals)
{
    RecoveryCoordinatorSeams notSystem;
    // The process is elevated but does not run as the system account, which shows that elevation
    // alone is not enough for the protected host.
    notSystem.runsAsLocalSystem = [] { return false; };
    notSystem.runsElevated = [] { return true; };
    std::vector<unsigned> events;
    notSystem.reportEvent = [&](unsigned index) { events.push_back(index); };
    WindowsPersistentRecoveryCoordinator protectedHost(policy, nullptr, nullptr, notSystem);
    EXPECT_EQ(errorOf([&] { protectedHost.recoverPersistentTransaction(kId, [](const std::string &) {}); }),
              "protected autonomous recovery requires LocalSystem");
    // The refusal comes before the first event is reported, so a rejected host leaves no trace of
    // a started recovery.
    EXPECT_TRUE(events.empty());

    HelperPolicy portable = policy;
    portable.portable = true;
    // Starts from the seams above, which report an elevated process. For the per-user host that is
    // the reason for refusal, the reverse of the protected case.
    RecoveryCoordinatorSeams elevated = notSystem;
    // The policy comparison is made to pass, so the elevation check alone decides the two
    // outcomes.
    elevated.requireHostPolicyMatches = [](const HelperPolicy &) {};
    WindowsPersistentRecoveryCoordinator portableHost(portable, nullptr, nullptr, elevated);
    EXPECT_EQ(errorOf([&] { portableHost.verifyRecoveryAuthority(); }),
              "portable autonomous recovery host authority is rejected");
    elevated.runsElevated = [] { return false; };
    WindowsPersistentRecoveryCoordinator userHost(portable, nullptr, nullptr, elevated);
    EXPECT_NO_THROW(userHost.verifyRecoveryAuthority());
}

namespace {

// Notes the path and starts nothing, so a test can count launches and check which executable was
// chosen.
struct RecordingLauncher final : WindowsProcessLauncher {
    void launch(const std::wstring &path) override { launched.push_back(path); }
    std::vector<std::wstring> launched;
};

} // namespace

TEST_F(Recovery, PendingResolutionAcknowledgesRecoversAndRelaunchesOnce)
{
    runChild(journal_checkpoint::kAfterTargetActivated, true);
    keepRecord("commitAccepted");
    SuspendedCaller application(base.pathOf(u"parent\\App\\bin\\app.exe"));
    // A local set that leaves openStore unset, unlike the fixture's seams(), so the coordinator
    // opens its store by itself.
    RecoveryCoordinatorSeams seams;
    seams.files = flushes.seams();
    seams.reportEvent = [](unsigned) {};
    WindowsPersistentRecoveryCoordinator coordinator(policy, application.process.get(), nullptr, seams);
    RecordingLauncher launcher;
    std::vector<std::string> acknowledged;
    // The word final is special only in class and function declarations, so it can name a variable
    // here.
    const auto final = coordinator.resolvePendingInstall(
        kId,
        [&](const NativeInstallTransactionStatusV1 &status) {
            // Stores the whole serialized status, so the test can see which result was sent before
            // recovery began.
            acknowledged.push_back(status.serialize());
            // The caller exits once it has its answer.
            TerminateProcess(application.process.get(), 0);
            WaitForSingleObject(application.process.get(), 10000);
        },
        launcher);
    ASSERT_EQ(acknowledged.size(), 1u);
    // The caller is told what was found, an activated target in need of recovery, while the
    // returned status further down shows the finished transaction.
    EXPECT_NE(acknowledged[0].find("\"resultCode\":\"recoveryRequired\",\"state\":\"targetActivated\""),
              std::string::npos);
    EXPECT_EQ(final.state, "completed");
    EXPECT_EQ(final.resultCode, "completed");
    ASSERT_EQ(launcher.launched.size(), 1u);
    EXPECT_NE(launcher.launched[0].find(L"bin\\app.exe"), std::wstring::npos);
    const auto after = record();
    EXPECT_EQ(after->recordState, "completed");
    // The record remembers the launch, and this is what keeps the second resolution from starting
    // the application again.
    EXPECT_EQ(after->relaunchState, "launched");

    // A second resolution finds the transaction finished: its terminal
    // status is the acknowledgement and nothing is launched again.
    SuspendedCaller again(base.pathOf(u"parent\\App\\bin\\app.exe"));
    WindowsPersistentRecoveryCoordinator second(policy, again.process.get(), nullptr, seams);
    acknowledged.clear();
    const auto repeated = second.resolvePendingInstall(
        kId, [&](const NativeInstallTransactionStatusV1 &status) { acknowledged.push_back(status.resultCode); },
        launcher);
    EXPECT_EQ(acknowledged, std::vector<std::string>{"completed"});
    EXPECT_EQ(repeated.resultCode, "completed");
    // Both resolutions share this launcher, so a count of one shows that the second added nothing.
    EXPECT_EQ(launcher.launched.size(), 1u);
    // Without a callback the call is refused, even though this transaction is already finished.
    EXPECT_EQ(errorOf([&] { second.resolvePendingInstall(kId, {}, launcher); }),
              "pending recovery acknowledgement is unavailable");
}

namespace {

// Starts no host and notes the task path of each removal, so a test can tell whether the task was
// kept.
class RecordingPortableController final : public PortableWindowsRecoveryHostController {
public:
    void ensureHostStarted(const PortableRecoveryHostNames &, std::uint32_t) override {}
    void removeHost(const PortableRecoveryHostNames &names) override { removed.push_back(names.taskPath); }
    std::vector<std::wstring> removed;
};

} // namespace

// The per-user host over a live transaction: it signals under the record's
// nonce, waits for the executor child still holding the swap and for the
// caller, then finishes or leaves the transaction; the task goes only for a
// resolved one, and the application is relaunched at most once.
TEST_F(Recovery, PortableHostWaitsForTheLiveOwnerAndRemovesOnlyResolvedTasks)
{
    namespace jc = journal_checkpoint;
    // One row gives the child's stopping point and the kept record, then the host's exit code,
    // whether its task is removed, the stored state and the number of launches.
    struct Case {
        const char *name;
        int stop;
        bool commit;
        const char *recordState;
        int exitCode;
        bool removed;
        const char *finalState;
        std::size_t launches;
    };
    for (const Case &c : {Case{"commit after activation", jc::kAfterTargetActivated, true, "commitAccepted", 0, true,
                               "completed", 1},
                          Case{"accepted without journal", jc::kBeforePrepared, false, "commitAccepted", 1237, false,
                               "commitAccepted", 0}}) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // Must follow SetUp and precede keepRecord, so that the record goes into the per-user
        // store the host reads.
        usePortablePolicy();
        // The child is held alive with its transaction open, so the host meets a real owner.
        UniqueHandle child = runChild(c.stop, c.commit, true);
        SuspendedCaller caller(trustProbe(L"signed.exe"));
        // Both processes are recorded by identifier and start identity, which is how the host can
        // find them and wait for them.
        keepRecord(c.recordState, GetProcessId(caller.process.get()), processStartIdentityOfHandle(caller.process.get()));
        const auto sha = [](std::string_view bytes) { return cngSha256Hex(bytes); };
        const PortableRecoveryHostContext context{
            policy, HelperExecutableIdentity{},
            buildPortableRecoveryHostEndpoint(asUtf16(portableStore.appData.path()), policy, policy.helperSha256,
                                              std::string(64, 'b'), asUtf16(portableStore.security.user), sha)};
        RecoveryCoordinatorSeams s = seams();
        s.runsAsLocalSystem = [] { return false; };
        s.runsElevated = [] { return false; };
        s.requireHostPolicyMatches = [](const HelperPolicy &) {};
        std::vector<unsigned> events;
        s.reportEvent = [&](unsigned index) { events.push_back(index); };
        std::vector<std::wstring> launched;
        std::vector<bool> portableLaunchers;
        // The factory gives its launcher away, so the recordings are kept in vectors outside it
        // that are still there after the host has returned.
        s.launcherFactory = [&](HANDLE, bool portable) -> std::unique_ptr<WindowsProcessLauncher> {
            portableLaunchers.push_back(portable);
            struct Recording final : WindowsProcessLauncher {
                explicit Recording(std::vector<std::wstring> &into) : into(into) {}
                void launch(const std::wstring &path) override { into.push_back(path); }
                std::vector<std::wstring> &into;
            };
            return std::make_unique<Recording>(launched);
        };
        RecordingPortableController controller;
        std::vector<std::string> nonces;
        bool ownersAliveAtSignal = false;
        // The lambda is used for two runs. In the second both processes have ended, so terminating
        // them has no effect and the waits return at once.
        const auto run = [&] {
            return runPortableRecoveryHost(context, kId, controller, s, [&](const PortableRecoveryHostNames &names) {
                nonces.push_back(names.recoveryReadyNonce);
                // A wait of zero that times out means that the process is still running, so this
                // shows that the signal comes before the host waits for its owners.
                ownersAliveAtSignal = WaitForSingleObject(child.get(), 0) == WAIT_TIMEOUT
                    && WaitForSingleObject(caller.process.get(), 0) == WAIT_TIMEOUT;
                // Ends child and caller from within the signal; otherwise the host would go on
                // waiting for them.
                for (HANDLE owner : {child.get(), caller.process.get()}) {
                    TerminateProcess(owner, 9);
                    WaitForSingleObject(owner, 10000);
                }
            });
        };
        EXPECT_EQ(run(), c.exitCode);
        EXPECT_EQ(nonces, std::vector<std::string>{std::string(43, 'R')});
        // Has to be checked before the second run, which overwrites the flag with false.
        EXPECT_TRUE(ownersAliveAtSignal);
        // One launcher is requested, of the portable kind, even in the case where nothing is
        // launched in the end.
        EXPECT_EQ(portableLaunchers, std::vector<bool>{true});
        EXPECT_NE(std::find(events.begin(), events.end(), 46u), events.end());
        // An unresolved transaction keeps its task, so a later logon can try again.
        EXPECT_EQ(controller.removed.size(), c.removed ? 1u : 0u);
        EXPECT_EQ(launched.size(), c.launches);
        const auto after = record();
        ASSERT_TRUE(after);
        EXPECT_EQ(after->recordState, c.finalState);

        // The next logon's run finds the same transaction: nothing is
        // launched again.
        const int again = run();
        EXPECT_EQ(again, c.exitCode);
        // The count is compared with the same number as before, so the second run added no launch
        // in either case.
        EXPECT_EQ(launched.size(), c.launches);
    }
}
