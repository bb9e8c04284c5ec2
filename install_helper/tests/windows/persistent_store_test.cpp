/*
 * Drives the registry-backed transaction store under HKEY_LOCAL_MACHINE and checks which errors,
 * stored states and write counts follow. A store comes from testPolicy, which also fixes the index
 * key it uses; setRawValue writes into that same key behind the store's back to plant bad values.
 * Cases that need a second process run this test program again with an action string, which
 * PersistentStoreChild.Run takes apart and carries out. Parent and child share the registry, the
 * transaction number and a named ready event, so the parent creates the record before it starts a
 * child that claims it.
 */
#include "tests/runtime/support/persistent_fixtures.h"
#include "tests/windows/support/registry_test_support.h"
#include "windows/transactions/file_transaction.h"
#include "windows/persistence/persistent_transaction_store.h"

#include "tests/runtime/support/error_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

using namespace vornel::helper;
using namespace vornel::helper::test;
using vornel::runtime::internal::computeSha256Hex;
using vornel::runtime::internal::HelperPolicy;
using vornel::windows::UniqueHandle;

namespace {

// Root that SetUp deletes. transactionKeyPath spells the same path in narrow characters, so the
// two have to change together, or raw writes and the clean-up would address different trees.
const wchar_t *const kVornelRoot = L"SOFTWARE\\Vornel\\Transactions";

// The child process builds its store from the same defaults and so reaches the parent's index.
// Passing another policy ID leads to a separate index while the other fields stay equal.
HelperPolicy testPolicy(const std::string &policyId = "policy.main")
{
    HelperPolicy policy;
    policy.policyId = policyId;
    policy.applicationPackageId = "com.zuvi.velmira";
    policy.helperServiceId = "vornel-helper";
    policy.helperSha256 = std::string(64, 'a');
    return policy;
}

// The last group of the ID has ten fixed digits and two from n in hex, so n has to stay within 0
// to 255. For example 10 ends in "0a" and 28 in "1c"; 256 would make a group of thirteen digits.
std::string transactionId(int n)
{
    char text[64];
    std::snprintf(text, sizeof text, "0f8fad5b-d9cb-469f-a165-7086772895%02x", n);
    return text;
}

// Counts record writes and claim writes together in one number. Tests set writes back to 0 after
// creating their records, so that the expected counts cover just the steps under test.
struct WriteCounter : CheckpointCounter {
    WriteCounter() : CheckpointCounter({persistent_checkpoint::kRecordWritten, persistent_checkpoint::kClaimWritten}) {}
};

// Rebuilds the key path that the store derives itself. Three policy fields go into the digest:
// policy ID, package ID and service ID. Changing one of them moves the index, while a change of
// helperSha256 does not.
std::string transactionKeyPath(const HelperPolicy &policy, const std::string &id)
{
    const std::string digest =
        computeSha256Hex(persistentIndexDigestInput(policy.policyId, policy.applicationPackageId, policy.helperServiceId));
    return "SOFTWARE\\Vornel\\Transactions\\" + digest + "\\" + id;
}

// Widens character by character with no code page, which is right for ASCII. The callers pass hex
// digits, transaction IDs and fixed key names.
std::wstring wide(const std::string &text)
{
    return std::wstring(text.begin(), text.end());
}

// Plants a value without going through the store, to produce states that the store's own methods
// refuse to write. The transaction key has to exist already, so a test calls create for the ID
// first.
void setRawValue(const HelperPolicy &policy, const std::string &id, const wchar_t *name, DWORD type,
                 const std::string &bytes)
{
    HKEY key = nullptr;
    // KEY_WOW64_64KEY picks the 64-bit registry view. Without it a 32-bit build would be
    // redirected to another SOFTWARE tree and miss the key.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide(transactionKeyPath(policy, id)).c_str(), 0,
                            KEY_SET_VALUE | KEY_WOW64_64KEY, &key),
              ERROR_SUCCESS);
    RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE *>(bytes.data()), static_cast<DWORD>(bytes.size()));
    RegCloseKey(key);
}

std::int64_t startIdentityOf(HANDLE process)
{
    return vornel::windows::processStartIdentityOfHandle(process);
}

// A claim names its process by ID and start identity together, because Windows reuses process IDs.
// The nonce is one letter repeated 43 times, the length of 32 bytes in unpadded base64url (256
// bits at 6 bits a character, rounded up). Different letters keep the claims of one test apart.
ResolverClaimRecord claimOfProcess(const std::string &id, HANDLE process, char nonce)
{
    ResolverClaimRecord claim = sampleClaim(id);
    claim.resolverProcessId = GetProcessId(process);
    claim.resolverProcessStartIdentity = startIdentityOf(process);
    claim.claimNonce = std::string(43, nonce);
    return claim;
}

class PersistentStore : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. It does not reach child processes, which
    // install the fake for themselves.
    static void SetUpTestSuite() { KeyDescriptorFake::instance().install(); }
    void SetUp() override
    {
        // A child runs while its parent is in the middle of a test. Skipping here returns before
        // the deletion below, which would otherwise remove the records the parent is working on.
        if (!childAction().empty())
            GTEST_SKIP() << "child run";
        // Cleaning before a test rather than after it also covers a run that was killed halfway.
        // The transaction numbers are fixed, so a leftover key would make create fail with
        // "already exists".
        deleteMachineTree(kVornelRoot);
    }
};

// ---- children: run only when started by a test with an action ------------

// "crash:<checkpoint>:<operation>:<n>": performs the operation on transaction
// n and ends the process at the checkpoint. "claim:<n>:<nonce>": claims
// transaction n as this process, signals, then sleeps. "hold:<n>": takes the
// claim mutex of transaction n, signals, then sleeps.
TEST(PersistentStoreChild, Run)
{
    const std::wstring action = childAction();
    // The action "idle" has no branch below and is left to this call. A false answer ends the test
    // as skipped.
    if (!idleIfAskedTo(action))
        GTEST_SKIP();
    // PersistentStoreChild does not use the PersistentStore fixture, so SetUpTestSuite has not run
    // here. The fake goes in before a store is built.
    KeyDescriptorFake::instance().install();
    const std::string text(action.begin(), action.end());
    // Returns the field with the given index, counted from 0. In "crash:recordWritten:create:21"
    // field 3 starts at 27; no colon follows, so the length is huge and substr cuts it at the end,
    // giving "21". An index past the last field does not fail: npos + 1 wraps to 0 and the search
    // starts over, so an action must carry the fields its branch reads.
    auto field = [&](int index) {
        std::size_t start = 0;
        for (int i = 0; i < index; ++i)
            start = text.find(':', start) + 1;
        return text.substr(start, text.find(':', start) - start);
    };
    // Opens the event that startChildAndWait has already created under this name. For an existing
    // event the manual-reset and initial-state arguments are ignored.
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, L"Local\\VornelStoreTestChildReady");
    if (field(0) == "crash") {
        const std::string checkpoint = field(1);
        // TerminateProcess runs no destructors and no exit handlers, so whatever the store had
        // done by this checkpoint is what remains. The parent expects exit code 9.
        PersistentStoreFaultInjector faults{[checkpoint](std::string_view hit) {
            if (hit == checkpoint)
                TerminateProcess(GetCurrentProcess(), 9);
        }};
        WindowsPersistentTransactionStore store(testPolicy(), nullptr, true, faults);
        const std::string id = transactionId(std::stoi(field(3)));
        const std::string operation = field(2);
        if (operation == "create")
            store.create(sampleRecord(id));
        else if (operation == "prepared")
            store.markPrepared(id, sampleRecord(id).journalCanonical);
        else if (operation == "claim")
            store.claimResolver(claimOfProcess(id, GetCurrentProcess(), 'X'));
        // Reached when the operation finished without meeting the checkpoint. Code 0 then fails
        // the parent's comparison with 9, so a misspelt checkpoint or operation does not pass
        // unnoticed.
        ExitProcess(0);
    }
    if (field(0) == "claim") {
        // The create flag is false: the index and the record must come from the parent, which
        // creates them before starting this child.
        WindowsPersistentTransactionStore store(testPolicy(), nullptr, false);
        const auto outcome =
            store.claimResolver(claimOfProcess(transactionId(std::stoi(field(1))), GetCurrentProcess(), field(2)[0]));
        // Leaving before SetEvent makes the parent's wait end on the process handle instead of the
        // event, which it reports as a failure.
        if (outcome != ResolverClaimOutcome::held)
            ExitProcess(3);
    } else if (field(0) == "hold") {
        // Static, so that the mutex owner outlives this block. A plain local would be destroyed at
        // the closing brace, before the event is even set.
        static auto mutex = acquireResolverClaimMutex(sampleRecord(transactionId(std::stoi(field(1)))), false);
    }
    // Set after the claim is written or the mutex is taken, so the parent may rely on either once
    // its wait returns.
    SetEvent(ready);
    // The parent normally ends this process long before the minute is over. The limit keeps a
    // child from staying around if the parent dies first.
    Sleep(60000);
    ExitProcess(0);
}

// Starts a child for a "claim" or "hold" action and returns once it has signalled. The caller gets
// the process handle and has to end the process itself, as closing the handle does not do that.
UniqueHandle startChildAndWait(const std::wstring &action)
{
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, L"Local\\VornelStoreTestChildReady");
    // The event is manual-reset and lives as long as some process has it open, so an earlier child
    // may have left it signalled. It is reset before the new child starts; doing so afterwards
    // could wipe out the new signal.
    ResetEvent(ready);
    UniqueHandle child = startChildTest(L"PersistentStoreChild.Run", action);
    // The event comes first, so WAIT_OBJECT_0 means ready. A child that ends early gives
    // WAIT_OBJECT_0 + 1, and if both are signalled the lower index wins.
    HANDLE waits[] = {ready, child.get()};
    const DWORD which = WaitForMultipleObjects(2, waits, FALSE, 60000);
    CloseHandle(ready);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(which, WAIT_OBJECT_0) << "child ended or timed out before it was ready";
    return child;
}

} // namespace

// Audits descriptors without a caller token, so the outcome depends on owner, protection and
// entries alone. CallerAccessCheck covers the part that looks at a process.
TEST(PersistentIndexAudit, HandBuiltDescriptors)
{
    // Accepted rows show what may vary: owner SYSTEM or Administrators, a deny entry in front,
    // read access for others. The refused rows change the owner to Users, drop the P that protects
    // the DACL, or cut Administrators down to read. "O:BAG:BAD:P" has a DACL with no entries and
    // lacks the required grants, while "O:BAG:BA" has no DACL at all and gets a different error.
    const struct {
        const wchar_t *sddl;
        const char *error;
    } cases[] = {
        {L"O:BAG:BAD:P(A;;KA;;;SY)(A;;KA;;;BA)", "no error"},
        {L"O:SYG:SYD:P(D;;KA;;;WD)(A;;KA;;;SY)(A;;KA;;;BA)", "no error"},
        {L"O:BAG:BAD:P(A;;GA;;;SY)(A;;KA;;;BA)", "no error"},
        // Inherit-only entries grant nothing on the key itself.
        {L"O:BAG:BAD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;CIIO;GW;;;BU)", "no error"},
        {L"O:BAG:BAD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;KR;;;AU)", "no error"},
        {L"O:BAG:BAD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;0x2;;;BU)", "persistent index DACL grants untrusted write authority"},
        // Generic rights count as the specific rights they map to.
        {L"O:BAG:BAD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;GW;;;BU)", "persistent index DACL grants untrusted write authority"},
        {L"O:BAG:BAD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;GA;;;BU)", "persistent index DACL grants untrusted write authority"},
        {L"O:BUG:BAD:P(A;;KA;;;SY)(A;;KA;;;BA)", "persistent index owner or DACL protection is invalid"},
        {L"O:BAG:BAD:(A;;KA;;;SY)(A;;KA;;;BA)", "persistent index owner or DACL protection is invalid"},
        {L"O:BAG:BAD:P", "persistent index trusted principals lack full control"},
        {L"O:BAG:BAD:P(A;;KA;;;SY)(A;;KR;;;BA)", "persistent index trusted principals lack full control"},
        {L"O:BAG:BA", "persistent index security descriptor is unavailable"},
    };
    for (const auto &c : cases) {
        const auto descriptor = descriptorFromSddl(c.sddl);
        // A string that does not convert ends the test here, before a null descriptor reaches the
        // audit.
        ASSERT_TRUE(descriptor.get()) << std::string(c.sddl, c.sddl + wcslen(c.sddl));
        EXPECT_EQ(errorOf([&] { auditPersistentIndexDescriptor(descriptor.get(), nullptr); }), c.error)
            << std::string(c.sddl, c.sddl + wcslen(c.sddl));
    }
    // An allowed object entry is an unsupported authority.
    const auto objectEntry =
        descriptorFromSddl(L"O:BAG:BAD:P(A;;KA;;;SY)(A;;KA;;;BA)(OA;;KR;;;;AU)");
    // Where the conversion yields no descriptor for an object entry, this case is passed over
    // instead of failing.
    if (objectEntry.get()) {
        EXPECT_EQ(errorOf([&] { auditPersistentIndexDescriptor(objectEntry.get(), nullptr); }),
                  "persistent index DACL contains unsupported authority");
    }
}

// Uses the descriptor that the table above accepts with read access for authenticated users, and
// now asks what a given process could do with it. The same DACL passes for one caller and fails
// for the other.
TEST(PersistentIndexAudit, CallerAccessCheck)
{
    const auto descriptor = descriptorFromSddl(L"O:BAG:BAD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;KR;;;AU)");
    UniqueHandle restricted = startChildTest(L"PersistentStoreChild.Run", L"idle", true);
    ASSERT_TRUE(restricted);
    EXPECT_EQ(errorOf([&] { auditPersistentIndexDescriptor(descriptor.get(), restricted.get()); }), "no error");
    // A default process keeps Administrators and may change the key.
    UniqueHandle elevated = startChildTest(L"PersistentStoreChild.Run", L"idle", false);
    ASSERT_TRUE(elevated);
    EXPECT_EQ(errorOf([&] { auditPersistentIndexDescriptor(descriptor.get(), elevated.get()); }),
              "persistent index is writable by the named-pipe caller");
    // The idle children are ended explicitly, since closing their handles would leave them
    // running.
    TerminateProcess(restricted.get(), 0);
    TerminateProcess(elevated.get(), 0);
}

TEST_F(PersistentStore, TransitionsWriteOnlyWhatChanges)
{
    WriteCounter counter;
    WindowsPersistentTransactionStore store(testPolicy(), nullptr, true, counter.injector());
    const std::string id = transactionId(1);
    const std::string journal = journalFor(id, 4242, 133500000000000000, u"App");
    // The "\\.\\" in the path is deliberate: the record must come back with it removed. The
    // process ID and start identity repeat those the journal was built with.
    store.beginPreparing(id, L"C:\\Program Files\\.\\App", journal, 4242, 133500000000000000, 77, 5, kReadyNonce);
    auto record = store.read(id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->targetPathHint, u"C:\\Program Files\\App");
    EXPECT_EQ(record->journalSha256, computeSha256Hex(journal));
    // Creating from the record just read back is refused, and the next read shows that the attempt
    // changed nothing.
    EXPECT_EQ(errorOf([&] { store.create(*record); }), "persistent transaction ID already exists");
    EXPECT_EQ(store.read(id), record);

    // Each step writes once; each repeat that finds its target writes nothing.
    const struct {
        // Rows depend on the state left by the row before, so their order matters. The pairs also
        // tie two forms of a call together: after recordCleanupPendingOutcome with newTarget, the
        // explicit pair "completedCleanupPending" and "newTarget" has nothing left to write. The
        // relaunch request likewise finds its target already set by the accepted commit.
        const char *name;
        std::function<void()> step;
        int writes;
    } steps[] = {
        {"prepared", [&] { store.markPrepared(id, journal); }, 1},
        {"commit accepted", [&] { store.markCommitAccepted(id); }, 1},
        {"relaunch requested again", [&] { store.markRelaunchRequested(id); }, 0},
        {"cleanup pending", [&] { store.recordCleanupPendingOutcome(id, WindowsRecoveryOutcome::newTarget); }, 1},
        {"cleanup pending again", [&] { store.markCleanupPending(id, "completedCleanupPending", "newTarget"); }, 0},
        {"terminal", [&] { store.recordTerminalOutcome(id, WindowsRecoveryOutcome::newTarget); }, 1},
        {"terminal again", [&] { store.markTerminal(id, "completed", "newTarget"); }, 0},
        {"attempting", [&] { store.markLaunchAttempting(id); }, 1},
        {"attempting again", [&] { store.markLaunchAttempting(id); }, 0},
        {"launched", [&] { store.recordRelaunchOutcome(id, true); }, 1},
        {"launched again", [&] { store.recordRelaunchOutcome(id, true); }, 0},
    };
    for (const auto &s : steps) {
        counter.writes = 0;
        EXPECT_EQ(errorOf(s.step), "no error") << s.name;
        EXPECT_EQ(counter.writes, s.writes) << s.name;
    }
    record = store.read(id);
    EXPECT_EQ(record->recordState, "completed");
    EXPECT_EQ(record->relaunchState, "launched");
    // Repeating the launched outcome was accepted above without a write; turning it into a failure
    // is a different transition and is refused.
    EXPECT_EQ(errorOf([&] { store.recordRelaunchOutcome(id, false); }), "persistent relaunch outcome transition is invalid");
    EXPECT_EQ(errorOf([&] { store.markTerminal(id, "manualActionRequired", "none"); }),
              "persistent terminal state is immutable");

    // Once the new target is in place the relaunch is decided before the old
    // tree goes, and that decision stays through the clean-up.
    const std::string early = transactionId(12);
    const std::string earlyJournal = journalFor(early, 4242, 133500000000000000, u"App");
    store.beginPreparing(early, L"C:\\Program Files\\App", earlyJournal, 4242, 133500000000000000, 77, 5, kReadyNonce);
    store.markPrepared(early, earlyJournal);
    // The second argument asks for an attempt ahead of the terminal outcome. It does not help
    // while the record is just prepared. After the commit is accepted, the call without it still
    // fails and the call with it succeeds.
    EXPECT_EQ(errorOf([&] { store.markLaunchAttempting(early, true); }),
              "persistent relaunch requires a terminal install outcome")
        << "not before the commit was accepted";
    store.markCommitAccepted(early);
    EXPECT_EQ(errorOf([&] { store.markLaunchAttempting(early); }), "persistent relaunch requires a terminal install outcome");
    store.markLaunchAttempting(early, true);
    store.recordRelaunchOutcome(early, true);
    store.markCleanupPending(early, "completedCleanupPending", "newTarget");
    store.markTerminal(early, "completed", "newTarget");
    record = store.read(early);
    EXPECT_EQ(record->recordState, "completed");
    EXPECT_EQ(record->relaunchState, "launched");
}

TEST_F(PersistentStore, TransitionRefusals)
{
    WriteCounter counter;
    WindowsPersistentTransactionStore store(testPolicy(), nullptr, true, counter.injector());
    // Record a stays in preparing for the whole table, b is cancelled and ends in manual action,
    // and c goes through a rollback to a failed relaunch.
    const std::string a = transactionId(2), b = transactionId(3), c = transactionId(4);
    for (const auto &id : {a, b, c})
        store.create(sampleRecord(id));
    counter.writes = 0;
    const struct {
        // The two rows for transaction 99, which does not exist, show the order of checks. A
        // mismatched state and outcome pair is refused before the lookup, while a matching pair
        // gets as far as "unavailable".
        const char *name;
        std::function<void()> step;
        const char *error;
    } cases[] = {
        {"prepared with another journal", [&] { store.markPrepared(a, journalFor(a, 4242, 133500000000000000, u"Other")); },
         "persistent prepared journal binding changed"},
        {"commit before prepared", [&] { store.markCommitAccepted(a); }, "persistent transaction is not prepared"},
        {"cleanup pair", [&] { store.markCleanupPending(transactionId(99), "completedCleanupPending", "oldTarget"); },
         "persistent cleanup-pending state is invalid"},
        {"cleanup missing", [&] { store.markCleanupPending(transactionId(99), "rolledBackCleanupPending", "oldTarget"); },
         "persistent transaction is unavailable"},
        {"cleanup from preparing", [&] { store.markCleanupPending(a, "completedCleanupPending", "newTarget"); },
         "persistent cleanup-pending transition is invalid"},
        {"terminal pair", [&] { store.markTerminal(a, "completed", "oldTarget"); }, "persistent terminal state is invalid"},
        {"terminal from preparing", [&] { store.markTerminal(a, "rolledBack", "oldTarget"); },
         "persistent terminal transition is invalid"},
        {"attempt before terminal", [&] { store.markLaunchAttempting(a); },
         "persistent relaunch requires a terminal install outcome"},
        {"outcome before terminal", [&] { store.recordRelaunchOutcome(a, true); },
         "persistent relaunch outcome requires a terminal install outcome"},
        {"bad id", [&] { store.read("not-an-id"); }, "transaction ID is invalid"},
        {"begin with pid 0", [&] { store.beginPreparing(transactionId(5), L"C:\\App", "x", 0, 1, 1, 1, kReadyNonce); },
         "persistent transaction process identities are invalid"},
    };
    // The refused steps leave record a in preparing, so rows here do not build on one another. The
    // zero count afterwards covers the whole table.
    for (const auto &k : cases)
        EXPECT_EQ(errorOf(k.step), k.error) << k.name;
    EXPECT_EQ(counter.writes, 0);

    // Cancelling twice; then manual action; then no other terminal state.
    store.markCancelling(b);
    counter.writes = 0;
    store.markCancelling(b);
    EXPECT_EQ(counter.writes, 0);
    store.markTerminal(b, "manualActionRequired", "none");
    EXPECT_EQ(errorOf([&] { store.markTerminal(b, "rolledBack", "oldTarget"); }), "persistent terminal state is immutable");
    EXPECT_EQ(errorOf([&] { store.markRelaunchRequested(b); }), "persistent transaction cannot request relaunch");

    // Rolled back: relaunch outcome needs an attempt first.
    store.markCancelling(c);
    store.markCleanupPending(c, "rolledBackCleanupPending", "oldTarget");
    // Once clean-up is pending the rollback is decided, and cancelling again is refused, although
    // a repeat was harmless while the record was still cancelling.
    EXPECT_EQ(errorOf([&] { store.markCancelling(c); }), "persistent transaction is not cancellable");
    store.markTerminal(c, "rolledBack", "oldTarget");
    // The terminal condition is met here, so the error differs from the one for record a: what is
    // missing now is the launch attempt.
    EXPECT_EQ(errorOf([&] { store.recordRelaunchOutcome(c, true); }), "persistent relaunch outcome transition is invalid");
    store.markRelaunchRequested(c);
    store.markLaunchAttempting(c);
    store.recordRelaunchOutcome(c, false);
    EXPECT_EQ(store.read(c)->relaunchState, "launchFailed");
}

TEST_F(PersistentStore, StoredValuesAndBindings)
{
    {
        // Without the create flag a missing index reads nothing and refuses changes.
        WindowsPersistentTransactionStore empty(testPolicy(), nullptr, false);
        EXPECT_FALSE(empty.read(transactionId(1)));
        EXPECT_EQ(errorOf([&] { empty.write(sampleRecord(transactionId(1))); }), "persistent transaction index is unavailable");
    }
    const HelperPolicy policy = testPolicy();
    WindowsPersistentTransactionStore store(policy, nullptr, true);
    const std::string id = transactionId(6);
    store.create(sampleRecord(id));
    // write replaces the record of an existing transaction and does not create one; number 7 was
    // not created.
    EXPECT_EQ(errorOf([&] { store.write(sampleRecord(transactionId(7))); }), "persistent transaction claim is unavailable");

    const struct {
        // The REG_SZ row holds the bytes of a good record, so the type alone is at fault. The last
        // row is one byte over the maximum.
        const char *name;
        DWORD type;
        std::string bytes;
    } invalid[] = {
        {"REG_SZ", REG_SZ, sampleRecord(id).serialize()},
        {"empty", REG_BINARY, ""},
        {"too long", REG_BINARY, std::string(kMaxPersistentRecordBytes + 1, ' ')},
    };
    // Rows overwrite the same value, so nothing is restored between them. The record stays damaged
    // until a good one is written back ahead of the descriptor cases.
    for (const auto &v : invalid) {
        setRawValue(policy, id, L"Record", v.type, v.bytes);
        EXPECT_EQ(errorOf([&] { store.read(id); }), "persistent transaction index value is invalid") << v.name;
    }

    // A record copied under another policy's index, or naming another helper.
    const HelperPolicy other = testPolicy("policy.other");
    WindowsPersistentTransactionStore otherStore(other, nullptr, true);
    // create makes the transaction key that setRawValue needs. The record planted next is well
    // formed but was built for the default policy.
    otherStore.create(sampleRecord(id, "policy.other"));
    setRawValue(other, id, L"Record", REG_BINARY, sampleRecord(id).serialize());
    EXPECT_EQ(errorOf([&] { otherStore.read(id); }), "persistent transaction index binding changed");
    PersistentTransactionRecord foreignHelper = sampleRecord(id, "policy.other");
    // With the policy ID now right, the read passes the index check and stops at the helper
    // endpoint instead.
    foreignHelper.helperEndpointIdentitySha256 = std::string(64, 'b');
    setRawValue(other, id, L"Record", REG_BINARY, foreignHelper.serialize());
    EXPECT_EQ(errorOf([&] { otherStore.read(id); }), "persistent transaction helper endpoint binding changed");

    // A transaction key that grants Users a write right, or is owned by a user.
    setRawValue(policy, id, L"Record", REG_BINARY, sampleRecord(id).serialize());
    // Names the transaction's own key by its tail, so an index key that is in order does not make
    // up for a bad key below it.
    KeyDescriptorFake::instance().assign(wide("\\" + id), L"O:BAG:BAD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;0x2;;;BU)");
    EXPECT_EQ(errorOf([&] { store.read(id); }), "persistent index DACL grants untrusted write authority");
    KeyDescriptorFake::instance().assign(wide("\\" + id), L"O:BUG:BAD:P(A;;KA;;;SY)(A;;KA;;;BA)");
    EXPECT_EQ(errorOf([&] { store.read(id); }), "persistent index owner or DACL protection is invalid");
    KeyDescriptorFake::instance().clear();
    // With the fake cleared the same record reads again, so the refusals came from the descriptors
    // and not from the stored bytes.
    EXPECT_TRUE(store.read(id));
}

TEST_F(PersistentStore, RestrictedCallerOpensTheIndex)
{
    UniqueHandle restricted = startChildTest(L"PersistentStoreChild.Run", L"idle", true);
    UniqueHandle elevated = startChildTest(L"PersistentStoreChild.Run", L"idle", false);
    ASSERT_TRUE(restricted && elevated);
    {
        WindowsPersistentTransactionStore store(testPolicy(), restricted.get(), true);
        store.create(sampleRecord(transactionId(8)));
        EXPECT_TRUE(store.read(transactionId(8)));
    }
    // The constructor itself throws, with no read or write needed. The index is there from the
    // block above, so the create flag can be false.
    EXPECT_EQ(errorOf([&] { WindowsPersistentTransactionStore(testPolicy(), elevated.get(), false); }),
              "persistent index is writable by the named-pipe caller");
    TerminateProcess(restricted.get(), 0);
    TerminateProcess(elevated.get(), 0);
}

TEST_F(PersistentStore, ClaimsBetweenProcesses)
{
    WriteCounter counter;
    WindowsPersistentTransactionStore store(testPolicy(), nullptr, true, counter.injector());
    const std::string id = transactionId(10);
    store.create(sampleRecord(id));
    counter.writes = 0;

    // Another process claims first and keeps running.
    UniqueHandle holder = startChildAndWait(L"claim:10:H");
    const ResolverClaimRecord mine = claimOfProcess(id, GetCurrentProcess(), 'M');
    // The child is alive, so its claim stands. The refusal is an ordinary result, not an
    // exception, and writes nothing.
    EXPECT_EQ(store.claimResolver(mine), ResolverClaimOutcome::heldByAnotherResolver);
    EXPECT_EQ(counter.writes, 0);
    // Once it has ended its claim is taken over.
    TerminateProcess(holder.get(), 0);
    // TerminateProcess returns before the process is gone. Claiming without this wait could still
    // find the holder alive.
    WaitForSingleObject(holder.get(), 10000);
    EXPECT_EQ(store.claimResolver(mine), ResolverClaimOutcome::held);
    EXPECT_EQ(counter.writes, 1);
    // The same claim made twice is held both times, and the second call writes nothing.
    EXPECT_EQ(store.claimResolver(mine), ResolverClaimOutcome::held);
    EXPECT_EQ(counter.writes, 1);

    ResolverClaimRecord otherNonce = mine;
    otherNonce.claimNonce = std::string(43, 'Z');
    // The process matches but the nonce does not, so the claim is not consumed. The right nonce
    // works once, and from then on a new claim gets alreadyConsumed. The two writes in total are
    // the takeover and the consumption.
    EXPECT_FALSE(store.consumeResolverClaim(otherNonce));
    EXPECT_EQ(counter.writes, 1);
    EXPECT_TRUE(store.consumeResolverClaim(mine));
    EXPECT_FALSE(store.consumeResolverClaim(mine));
    EXPECT_EQ(store.claimResolver(otherNonce), ResolverClaimOutcome::alreadyConsumed);
    EXPECT_EQ(counter.writes, 2);

    // A stored claim naming another transaction.
    const std::string second = transactionId(11);
    store.create(sampleRecord(second));
    // Puts a claim for the first transaction under the key of the second.
    setRawValue(testPolicy(), second, L"ResolverClaim", REG_BINARY, sampleClaim(id).serialize());
    EXPECT_EQ(errorOf([&] { store.claimResolver(claimOfProcess(second, GetCurrentProcess(), 'M')); }),
              "persistent resolver claim binding changed");
    // For a transaction that does not exist claimResolver throws, while consumeResolverClaim below
    // just answers false.
    EXPECT_EQ(errorOf([&] { store.claimResolver(claimOfProcess(transactionId(12), GetCurrentProcess(), 'M')); }),
              "persistent resolver transaction is unavailable");
    EXPECT_FALSE(store.consumeResolverClaim(claimOfProcess(transactionId(12), GetCurrentProcess(), 'M')));
}

TEST_F(PersistentStore, ClaimMutexHolders)
{
    WriteCounter counter;
    WindowsPersistentTransactionStore store(testPolicy(), nullptr, true, counter.injector());
    const std::string id = transactionId(13);
    store.create(sampleRecord(id));
    counter.writes = 0;

    UniqueHandle holder = startChildAndWait(L"hold:13");
    // Keeps the failing wait short; the child holds the mutex for up to a minute.
    store.setClaimWaitMilliseconds(200);
    // A mutex that cannot be taken in time is an error, unlike a claim held by a live process,
    // which is reported as an outcome.
    EXPECT_EQ(errorOf([&] { store.claimResolver(claimOfProcess(id, GetCurrentProcess(), 'M')); }),
              "persistent resolver claim mutex wait failed");
    EXPECT_EQ(counter.writes, 0);
    // A holder that is killed leaves the mutex abandoned, which counts as acquired.
    TerminateProcess(holder.get(), 9);
    WaitForSingleObject(holder.get(), 10000);
    EXPECT_EQ(store.claimResolver(claimOfProcess(id, GetCurrentProcess(), 'M')), ResolverClaimOutcome::held);
    EXPECT_EQ(counter.writes, 1);
    // The per-user form: a session-local mutex under the user's own descriptor.
    EXPECT_TRUE(acquireResolverClaimMutex(sampleRecord(id), true, 1000).owned());
}

TEST_F(PersistentStore, CrashAtEveryDurableStep)
{
    WindowsPersistentTransactionStore store(testPolicy(), nullptr, true);
    const struct {
        const char *checkpoint;
        const char *operation;
    } cases[] = {
        {"transactionKeyCreated", "create"}, {"recordWritten", "create"},   {"recordFlushed", "create"},
        {"indexFlushed", "create"},          {"recordWritten", "prepared"}, {"recordFlushed", "prepared"},
        {"claimWritten", "claim"},           {"claimFlushed", "claim"},
    };
    // Numbers run from 21 to 28, clear of those used by other tests. The child gets the number in
    // decimal and formats the ID itself, so both sides arrive at the same one.
    int n = 20;
    for (const auto &c : cases) {
        const std::string id = transactionId(++n);
        const std::string name = std::string(c.checkpoint) + " " + c.operation;
        // Marking prepared and claiming work on an existing record, so the parent supplies it. For
        // create the child has to start without one.
        if (std::string(c.operation) != "create")
            store.create(sampleRecord(id));
        // The fifth row, for instance, becomes "crash:recordWritten:prepared:25".
        const std::string action = std::string("crash:") + c.checkpoint + ":" + c.operation + ":" + std::to_string(n);
        UniqueHandle child = startChildTest(L"PersistentStoreChild.Run", std::wstring(action.begin(), action.end()));
        ASSERT_TRUE(child);
        EXPECT_EQ(waitExitCode(child.get()), 9u) << name;

        if (std::string(c.operation) == "create") {
            // The key without its record reads as an invalid value; either way a
            // second create of the ID is refused and a whole record stays whole.
            const std::string read = errorOf([&] { store.read(id); });
            if (std::string(c.checkpoint) == "transactionKeyCreated")
                EXPECT_EQ(read, "persistent transaction index value is invalid") << name;
            else
                EXPECT_EQ(store.read(id), sampleRecord(id)) << name;
            EXPECT_EQ(errorOf([&] { store.create(sampleRecord(id)); }), "persistent transaction ID already exists") << name;
        } else if (std::string(c.operation) == "prepared") {
            // Expected at recordWritten too, ahead of the flush: a registry value that has been
            // set survives the end of the process that set it. A loss of power is not simulated
            // here.
            EXPECT_EQ(store.read(id)->recordState, "prepared") << name;
        } else {
            // The claim is whole, and its process is gone: a new resolver takes over.
            EXPECT_EQ(store.claimResolver(claimOfProcess(id, GetCurrentProcess(), 'M')), ResolverClaimOutcome::held)
                << name;
        }
    }
}
