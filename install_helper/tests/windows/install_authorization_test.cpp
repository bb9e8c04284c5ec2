// The install authorizers and the prepared directory transactions on real
// directories under Wine: a signed install beside a temporary target, the
// caller a suspended process of the target's own executable, descriptors and
// the volume flush read through the seams Wine needs, and the recovery host
// recorded instead of registered.

#include "tests/windows/support/install_fixture.h"
#include "tests/windows/support/registry_test_support.h"
#include "windows/transactions/caller_target_authority.h"
#include "windows/persistence/persistent_transaction_store.h"
#include "windows/transactions/prepared_transactions.h"

#include <gtest/gtest.h>

#include <functional>

using namespace vornel::helper;
using namespace vornel::helper::test;
using vornel::windows::test::readTree;
namespace rt = vornel::runtime::internal;

namespace {

// Records what the transaction asks of its recovery host.
class RecordingHostController final : public WindowsRecoveryHostController {
public:
    // Keeps a reference, so the log must outlive the controller. That lets a test read the calls
    // after the transaction has destroyed its controller.
    explicit RecordingHostController(std::vector<std::string> &log) : m_log(log) {}
    void ensureHostStarted(const RecoveryHostNames &names, std::uint32_t timeout) override
    {
        // Malformed names throw here and surface in the test, although no host is ever registered
        // under them.
        names.validate();
        m_log.push_back("start " + std::to_string(timeout));
    }
    void removeHost(const RecoveryHostNames &) override { m_log.push_back("remove"); }

private:
    std::vector<std::string> &m_log;
};

// Returns the message of a std::exception, or "none" when run finishes. Anything thrown that does
// not derive from std::exception passes through and fails the test.
std::string errorOf(const std::function<void()> &run)
{
    try {
        run();
    } catch (const std::exception &error) {
        return error.what();
    }
    return "none";
}

// One row of either refusal table. The options shape the fixture while it is built; change then
// breaks one thing in the finished fixture, before the authorizer sees it.
struct Case {
    const char *name;
    std::function<void(InstallFixture &)> change;
    std::string refusal;
    // Only the portable table compares these. The default lets protected rows leave them out.
    std::vector<unsigned> portableEvents = {};
    InstallFixtureOptions options = {};
};

} // namespace

// Each row breaks the request, the policy, the caller or the files in one respect and expects the
// text of the check that notices it.
TEST(ProtectedAuthorization, RefusesWithTheTextOfTheFirstFailingCheck)
{
    const std::vector<Case> cases = {
        {"another provider", [](InstallFixture &f) { f.request.provider = "platformFile"; },
         "Windows provider transaction is not directory replacement"},
        {"target names a file", [](InstallFixture &f) { f.request.target.pathHint += "\\readme.txt"; },
         "target path is not a canonical directory"},
        {"stage inside target", [](InstallFixture &f) { f.request.stage.pathHint = f.request.target.pathHint + "\\bin"; },
         "stage and target paths overlap"},
        {"target inside stage",
         [](InstallFixture &f) {
             // The nested directory is really created, so that the overlap is what gets refused
             // and not a target that does not exist.
             f.base.makeDirectory(f.stageName() + u"\\App");
             f.request.target.pathHint = utf8Of(f.stage() + L"\\App");
         },
         "stage and target paths overlap"},
        {"another process id", [](InstallFixture &f) { f.request.caller.processId += 4; },
         "caller process ID does not match the retained pipe server"},
        {"restarted caller", [](InstallFixture &f) { f.request.caller.processStartIdentity = "windows:0000000000000001"; },
         "caller process start identity changed"},
        {"another caller package", [](InstallFixture &f) { f.request.caller.packageId = "com.zuvi.other"; },
         "caller package or signer binding is rejected"},
        {"caller runs another executable",
         [](InstallFixture &f) {
             // The copy has the same bytes as the target's executable, and therefore the same
             // digest. What must be refused is that the caller runs from another place.
             f.base.makeDirectory(u"elsewhere");
             f.base.write(u"elsewhere\\app.exe", f.app);
             f.startCaller(true, f.base.pathOf(u"elsewhere\\app.exe"));
         },
         "retained caller executable identity is rejected"},
        {"caller executable digest", [](InstallFixture &f) { f.request.caller.executableSha256 = std::string(64, 'e'); },
         "retained caller executable identity is rejected"},
        {"outside the install roots",
         [](InstallFixture &f) { f.policy.allowedInstallRoots = {u"C:\\Elsewhere"}; },
         "target is outside sealed install roots"},
        {"name hint of another directory", [](InstallFixture &f) { f.request.target.targetNameHint = "parent"; },
         "target name hint changed"},
        {"escaping executable path",
         [](InstallFixture &f) { f.request.target.executableRelativePath = "../App/bin/app.exe"; },
         "target executable path escapes target"},
        {"tampered stage byte",
         [](InstallFixture &f) {
             std::string zip = f.zip;
             // Flips one bit in the middle of the archive. Name and size stay the same, so only a
             // check of the contents can notice.
             zip[zip.size() / 2] ^= 1;
             f.base.write(f.stageName() + u"\\.vornel_artifact.zip", zip);
         },
         "Staged update inventory changed."},
        // The descriptor check already binds the artifact kind to the
        // strategy, so a signed descriptor of another kind never reaches the
        // ZIP rule.
        {"disk image descriptor", [](InstallFixture &) {},
         "native install authorization failed: Invalid DMG install strategy.", {},
         {.artifactKind = "dmg"}},
        {"payload without the executable", [](InstallFixture &) {}, "staged executable is missing from frozen inventory",
         {}, {.payloadHasExecutable = false}},
    };
    for (const Case &row : cases) {
        // A new fixture for each row keeps one row's damage out of the next.
        InstallFixture fixture(row.options);
        // Must come before the authorizer is made, which is handed the policy and the caller at
        // construction; a row may replace either.
        row.change(fixture);
        auto authorizer = makeWindowsNativeInstallAuthorizer(fixture.policy, fixture.endpoint(), fixture.caller(),
                                                             fixture.seams);
        EXPECT_EQ(fixture.refusal(*authorizer), row.refusal) << row.name;
        // Nothing is left beside the target by a refused request.
        EXPECT_EQ(vornel::windows::test::namesIn(fixture.parent()), std::set<std::wstring>{L"App"}) << row.name;
    }
}

// Both preconditions are checked while the authorizer is being made, before any request exists,
// and both give the same text.
TEST(ProtectedAuthorization, ConstructionNeedsAProtectedPolicyAndACaller)
{
    InstallFixture fixture;
    EXPECT_EQ(errorOf([&] { makeWindowsNativeInstallAuthorizer(fixture.policy, fixture.endpoint(), nullptr); }),
              "named-pipe caller process is invalid");
    // The caller is valid this time, so the portable flag alone causes the refusal.
    fixture.policy.portable = true;
    EXPECT_EQ(errorOf([&] { makeWindowsNativeInstallAuthorizer(fixture.policy, fixture.endpoint(), fixture.caller()); }),
              "named-pipe caller process is invalid");
}

// Goes through the results by breaking one input at a time: the descriptor's rights, the path, the
// caller handle and finally the descriptor read.
TEST(CallerDirectoryAccess, KindsFollowTheDirectoryItsDescriptorAndTheCallerToken)
{
    InstallFixture fixture({.portable = true});
    const std::wstring user = currentProcessStoreUser().text;
    // A copy, so replacing the descriptor reader further down leaves the fixture's own seams
    // alone. The lambda below captures it by reference and therefore does see that change.
    vornel::windows::RestageSeams seams = fixture.seams.transaction.files;
    // Adds up to 0x100081: SYNCHRONIZE 0x100000, FILE_READ_ATTRIBUTES 0x80 and FILE_LIST_DIRECTORY
    // 0x1.
    const ACCESS_MASK read = SYNCHRONIZE | FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY;
    // Contains generic rights, which Windows has to map to file rights before they can be compared
    // with an access entry.
    const ACCESS_MASK write = GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE | FILE_DELETE_CHILD | FILE_TRAVERSE;
    const auto kind = [&](const std::wstring &path, HANDLE caller, ACCESS_MASK desired) {
        return callerDirectoryAccess(path, caller, desired, seams);
    };
    // The entry allows the user 0x1200a9. That covers all of the read mask, since 0x1200a9 &
    // 0x100081 is 0x100081, but has no write bits and no FILE_DELETE_CHILD (0x40), so the write
    // mask is denied. D:P keeps inherited entries out, which could otherwise grant more.
    fixture.security.overrides[L"App"] = L"O:" + user + L"G:" + user + L"D:P(A;;0x1200a9;;;" + user + L")";
    EXPECT_EQ(kind(fixture.target(), fixture.caller(), read), CallerDirectoryAccess::granted);
    EXPECT_EQ(kind(fixture.target(), fixture.caller(), write), CallerDirectoryAccess::accessDenied);
    // A file that exists is answered like a missing path: neither can be opened as a directory.
    EXPECT_EQ(kind(fixture.target() + L"\\readme.txt", fixture.caller(), read), CallerDirectoryAccess::directoryUnavailable);
    EXPECT_EQ(kind(fixture.base.pathOf(u"missing"), fixture.caller(), read), CallerDirectoryAccess::directoryUnavailable);

    // Same process as the fixture's caller, but the handle carries only limited query rights, so
    // any difference in the result comes from the handle.
    HANDLE limited = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, fixture.callerId());
    ASSERT_NE(limited, nullptr);
    // A handle that may not open the token gives kind 3 where Windows checks
    // the handle's rights.
    const CallerDirectoryAccess withoutToken = kind(fixture.target(), limited, read);
    CloseHandle(limited);
    EXPECT_TRUE(withoutToken == CallerDirectoryAccess::callerTokenUnavailable
                || withoutToken == CallerDirectoryAccess::granted);
    // With no handle at all there is no token on any system, so here the result is exact.
    EXPECT_EQ(kind(fixture.target(), nullptr, read), CallerDirectoryAccess::callerTokenUnavailable);

    // Path and caller are good again, so the failed read is the only thing left to report.
    seams.readSecurityDescriptor = [](HANDLE, std::vector<unsigned char> &) -> DWORD { return ERROR_ACCESS_DENIED; };
    EXPECT_EQ(kind(fixture.target(), fixture.caller(), read), CallerDirectoryAccess::securityDescriptorUnavailable);

    // Ties each refusal to its event number. The portable table below relies on the last one: the
    // 41 in its rows is accessDenied.
    const std::vector<unsigned> events = {callerDirectoryAccessEvent(CallerDirectoryAccess::directoryUnavailable),
                                          callerDirectoryAccessEvent(CallerDirectoryAccess::securityDescriptorUnavailable),
                                          callerDirectoryAccessEvent(CallerDirectoryAccess::callerTokenUnavailable),
                                          callerDirectoryAccessEvent(CallerDirectoryAccess::impersonationTokenUnavailable),
                                          callerDirectoryAccessEvent(CallerDirectoryAccess::accessCheckFailed),
                                          callerDirectoryAccessEvent(CallerDirectoryAccess::accessDenied)};
    EXPECT_EQ(events, (std::vector<unsigned>{36, 37, 38, 39, 40, 41}));
}

// Checks the sequence of events as well as the text. The most specific event comes first and the
// enclosing steps follow, so every row ends in 24. A 3 leads in all rows but the first, which is
// refused before that event is reached.
TEST(PortableAuthorization, RefusalsReportTheirEventsInnermostFirst)
{
    const std::string notRoot = "portable target is not the exact writable caller application root";
    const std::vector<Case> cases = {
        {"another provider", [](InstallFixture &f) { f.request.provider = "platformFile"; },
         "portable Windows provider exceeds same-user directory authority", {26, 24}},
        {"stage inside target", [](InstallFixture &f) { f.request.stage.pathHint = f.request.target.pathHint; },
         "stage and target paths overlap", {3, 26, 24}},
        {"restarted caller", [](InstallFixture &f) { f.request.caller.processStartIdentity = "windows:0000000000000001"; },
         "caller process start identity changed", {3, 27, 24}},
        {"name hint of another directory", [](InstallFixture &f) { f.request.target.targetNameHint = "parent"; },
         "target name hint changed", {3, 30, 28, 24}},
        {"caller below the target", [](InstallFixture &) {}, notRoot, {3, 32, 28, 24},
         {.portable = true, .nestedExecutable = true}},
        {"parent not writable",
         [](InstallFixture &f) {
             const std::wstring user = currentProcessStoreUser().text;
             // The parent stays readable but cannot be written to, so the access check reports 41
             // and the step around it 34. The override is keyed by the directory's name.
             f.security.overrides[L"parent"] = L"O:" + user + L"G:" + user + L"D:P(A;;0x1200a9;;;" + user + L")";
         },
         notRoot, {3, 41, 34, 28, 24}},
        {"target not readable",
         [](InstallFixture &f) {
             const std::wstring user = currentProcessStoreUser().text;
             // Grants nothing but SYNCHRONIZE (0x100000), so listing the target and reading its
             // attributes are denied. The result is again 41, now followed by 33 for the target in
             // place of 34 for the parent.
             f.security.overrides[L"App"] = L"O:" + user + L"G:" + user + L"D:P(A;;0x100000;;;" + user + L")";
         },
         notRoot, {3, 41, 33, 28, 24}},
        {"tampered stage byte",
         [](InstallFixture &f) {
             std::string zip = f.zip;
             zip[zip.size() / 2] ^= 1;
             f.base.write(f.stageName() + u"\\.vornel_artifact.zip", zip);
         },
         "Staged update inventory changed.", {3, 42, 29, 24}},
        {"payload without the executable", [](InstallFixture &) {}, "staged executable is missing from frozen inventory",
         {3, 46, 29, 24}, {.portable = true, .payloadHasExecutable = false}},
    };
    // Takes each row by value because the portable option is set on it; most rows leave that
    // option out.
    for (Case row : cases) {
        row.options.portable = true;
        InstallFixture fixture(row.options);
        fixture.startCaller(true);
        // Has to follow startCaller, so that the security fake holds the handle of the process
        // just started and not an earlier one.
        fixture.security.caller = fixture.caller();
        // Runs after the caller is in place, since rows edit the request that describes it or the
        // descriptors it is checked against.
        row.change(fixture);
        const std::wstring storage = fixture.base.pathOf(u"storage");
        const std::wstring sid = currentProcessStoreUser().text;
        // The endpoint takes UTF-16 strings. Copying unit by unit is enough because wchar_t is 16
        // bits wide on Windows.
        const PortableRecoveryHostEndpoint endpoint = buildPortableRecoveryHostEndpoint(
            std::u16string(storage.begin(), storage.end()), fixture.policy, fixture.policy.helperSha256,
            std::string(64, 'b'), std::u16string(sid.begin(), sid.end()), sha256Hex);
        auto authorizer = makeWindowsPortableInstallAuthorizer(fixture.policy, endpoint, fixture.caller(), fixture.seams);
        EXPECT_EQ(fixture.refusal(*authorizer), row.refusal) << row.name;
        // Compares the whole sequence, so an extra, missing or reordered event fails the row even
        // when the text is right.
        EXPECT_EQ(fixture.events, row.portableEvents) << row.name;
    }
}

namespace {

// Protected transactions keep their records in the machine's registry, read
// back through the key descriptor fake; each test starts and ends without.
class ProtectedTransaction : public ::testing::Test {
protected:
    // The fake goes in first, before anything touches the store. Deleting the tree here as well as
    // in TearDown clears records left by a run that ended early.
    void SetUp() override
    {
        KeyDescriptorFake::instance().install();
        deleteMachineTree(L"SOFTWARE\\Vornel");
        // Every controller made through this factory writes to the same hostLog, so the log shows
        // the calls in order even if the transaction makes more than one controller.
        fixture.seams.transaction.protectedHostController = [this] {
            return std::make_unique<RecordingHostController>(hostLog);
        };
    }
    void TearDown() override { deleteMachineTree(L"SOFTWARE\\Vornel"); }

    // Takes a transaction through authorize and prepare and checks the state every test below
    // starts from: a record in "prepared" and a host started once, not yet removed. The authorizer
    // is gone when this returns, so the transaction is used without it.
    std::unique_ptr<rt::NativeInstallPreparedTransactionV1> prepared()
    {
        auto authorizer =
            makeWindowsNativeInstallAuthorizer(fixture.policy, fixture.endpoint(), fixture.caller(), fixture.seams);
        auto transaction = authorizer->authorize(fixture.request);
        EXPECT_EQ(transaction->transactionId(), fixture.transactionId());
        EXPECT_FALSE(transaction->prepare().empty());
        EXPECT_EQ(record().recordState, "prepared");
        EXPECT_EQ(hostLog, std::vector<std::string>{"start 30000"});
        return transaction;
    }

    // Opens a new store for every read, so the tests see what was persisted and not what the
    // transaction holds in memory.
    PersistentTransactionRecord record()
    {
        WindowsPersistentTransactionStore store(fixture.policy, nullptr, false);
        const auto stored = store.read(fixture.transactionId());
        // EXPECT is used because ASSERT cannot return from a function with a result. value_or then
        // supplies an empty record, so a missing one fails the comparisons instead of being
        // dereferenced.
        EXPECT_TRUE(stored.has_value());
        return stored.value_or(PersistentTransactionRecord{});
    }

    // The target without what the relaunched probe writes beside itself.
    vornel::windows::test::Tree installedTree()
    {
        vornel::windows::test::Tree tree = readTree(fixture.target());
        // Erasing by key does nothing when the entry is absent, so this also works before a
        // relaunch.
        tree.erase("bin\\relaunch-probe.txt");
        return tree;
    }

    // The relaunched process writes its file in its own time, so this polls: 100 tries 100 ms
    // apart, about ten seconds at most. The attributes are read once more after the loop to tell
    // success from running out of tries.
    bool relaunched()
    {
        const std::wstring probe = fixture.target() + L"\\bin\\relaunch-probe.txt";
        for (int i = 0; i < 100 && GetFileAttributesW(probe.c_str()) == INVALID_FILE_ATTRIBUTES; ++i)
            Sleep(100);
        return GetFileAttributesW(probe.c_str()) != INVALID_FILE_ATTRIBUTES;
    }

    // Lives as long as the test object. A transaction held in a test body is destroyed before
    // TearDown deletes the registry tree, and so before this fixture goes.
    InstallFixture fixture;
    std::vector<std::string> hostLog;
};

} // namespace

TEST_F(ProtectedTransaction, RollbackAfterPrepareKeepsTheOldTree)
{
    auto transaction = prepared();
    EXPECT_GT(fixture.volumeFlushes, 0) << "a protected swap flushes the volume after its directory flushes";
    // No commit was accepted, so the old tree must stay in place and the record must end as
    // "rolledBack" and not as "completed".
    transaction->rollback();
    const PersistentTransactionRecord stored = record();
    EXPECT_EQ(stored.recordState, "rolledBack");
    EXPECT_EQ(stored.verifiedOutcome, "oldTarget");
    EXPECT_EQ(readTree(fixture.target()), fixture.oldTree());
    EXPECT_EQ(hostLog, (std::vector<std::string>{"start 30000", "remove"}));
    EXPECT_EQ(vornel::windows::test::namesIn(fixture.parent()), std::set<std::wstring>{L"App"})
        << "the restaged copy of the new version goes with the transaction";
}

// Follows the full order: prepare, accept, caller gone, commit. The record is read between the
// steps because acceptance must be persisted before the swap is carried out.
TEST_F(ProtectedTransaction, CommitInstallsTheNewTreeAndRelaunchesOnce)
{
    auto transaction = prepared();
    transaction->acceptCommit();
    EXPECT_EQ(record().recordState, "commitAccepted");
    // The caller runs the target's own executable and is suspended, so it would not exit by
    // itself.
    fixture.endCaller();
    transaction->commit();
    const PersistentTransactionRecord stored = record();
    EXPECT_EQ(stored.recordState, "completed");
    EXPECT_EQ(stored.verifiedOutcome, "newTarget");
    EXPECT_EQ(stored.relaunchState, "launched");
    // Waits before the tree is read, so the probe has started and its file, which installedTree
    // leaves out, is already there.
    EXPECT_TRUE(relaunched());
    EXPECT_EQ(installedTree(), fixture.newTree());
    EXPECT_EQ(hostLog, (std::vector<std::string>{"start 30000", "remove"}));
    // Destroys the transaction first, so that anything it removes or releases only at its end is
    // gone when the names are listed.
    transaction.reset();
    EXPECT_EQ(vornel::windows::test::namesIn(fixture.parent()), std::set<std::wstring>{L"App"});
    EXPECT_EQ(GetFileAttributesW(fixture.stage().c_str()), INVALID_FILE_ATTRIBUTES) << "the caller's stage is consumed";
}

// The claim covers the relaunch and not the install: commit must still put the new tree in place
// and complete the record, and only then give up with an error.
TEST_F(ProtectedTransaction, ALiveResolverKeepsTheRelaunch)
{
    auto transaction = prepared();
    transaction->acceptCommit();
    fixture.endCaller();
    // A live process holds the claim as another resolver would.
    fixture.base.makeDirectory(u"resolver");
    // The resolver runs from its own directory, so its open executable does not get in the way of
    // replacing the target.
    fixture.base.write(u"resolver\\app.exe", fixture.app);
    const PROCESS_INFORMATION resolver = startSuspended(fixture.base.pathOf(u"resolver\\app.exe"), true);
    ASSERT_NE(resolver.hProcess, nullptr);
    ResolverClaimRecord claim;
    claim.transactionId = fixture.transactionId();
    claim.resolverProcessId = resolver.dwProcessId;
    // A process ID can be used again after its process ends, so the claim also carries the start
    // identity, which must be that of the live process.
    claim.resolverProcessStartIdentity = vornel::windows::processStartIdentityOfHandle(resolver.hProcess);
    claim.callerProcessId = claim.resolverProcessId;
    claim.callerProcessStartIdentity = claim.resolverProcessStartIdentity;
    claim.claimNonce = std::string(43, 'c');
    claim.state = "claimed";
    {
        WindowsPersistentTransactionStore store(fixture.policy, nullptr, false);
        // "held" is the result the claimant wants: the claim is now its own. Without it the commit
        // below would simply relaunch and the test would prove nothing.
        ASSERT_EQ(store.claimResolver(claim), ResolverClaimOutcome::held);
    }
    EXPECT_EQ(errorOf([&] { transaction->commit(); }), "protected relaunch attempt is owned by another resolver");
    EXPECT_EQ(record().recordState, "completed");
    // The whole tree is compared without installedTree's exception, so a probe file from an
    // unwanted relaunch would show up as a difference.
    EXPECT_EQ(readTree(fixture.target()), fixture.newTree());
    EXPECT_EQ(hostLog, std::vector<std::string>{"start 30000"}) << "the recovery host stays for the claimant";
    TerminateProcess(resolver.hProcess, 0);
    // TerminateProcess returns before the process is gone. Waiting lets Windows release the
    // executable, which could not be deleted while it is running.
    WaitForSingleObject(resolver.hProcess, 10000);
    CloseHandle(resolver.hProcess);
}

// The counterpart to the live resolver: here this transaction owns the attempt and the attempt
// fails. The install still counts as completed and is not rolled back, the failure is recorded,
// and the host is removed because nobody else is left to finish the work.
TEST_F(ProtectedTransaction, AFailedLaunchIsRecordedAndEndsTheHost)
{
    auto transaction = prepared();
    transaction->acceptCommit();
    fixture.endCaller();
    // Right before the launch (event 16) the proven executable moves away,
    // as a file the system refuses to start would.
    const std::wstring executable = fixture.target() + L"\\bin\\app.exe";
    // The hook runs inside commit, at the moment the event is reported. That places the move after
    // the executable has been checked and before it is started; moving it earlier would fail a
    // different step.
    fixture.onEvent = [&](unsigned index) {
        if (index == 16)
            MoveFileExW(executable.c_str(), (executable + L".moved").c_str(), 0);
    };
    EXPECT_EQ(errorOf([&] { transaction->commit(); }), "protected relaunch attempt failed");
    const PersistentTransactionRecord stored = record();
    EXPECT_EQ(stored.recordState, "completed");
    // Tells this end apart from a successful commit, which has the same recordState but "launched"
    // here.
    EXPECT_EQ(stored.relaunchState, "launchFailed");
    EXPECT_EQ(hostLog, (std::vector<std::string>{"start 30000", "remove"}));
}
