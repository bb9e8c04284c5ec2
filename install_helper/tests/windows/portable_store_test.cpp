/*
 * Tests the portable transaction store, which keeps records, claims and locators as files under
 * the user's LocalAppData. PortableStoreFixture supplies a temporary directory, replaceable
 * security answers and the store; some tests use that store directly, others put
 * WindowsPersistentTransactionStore on top of it. A version is written as a ".next" file and then
 * takes the place of the current one, so many cases set up the pairs of files an interruption can
 * leave and check what a read makes of them. Crashes and competing claims come from child runs of
 * this program, which get the parent's directory through an environment variable.
 */
#include "runtime/endpoint_record.h"
#include "tests/runtime/support/error_text.h"
#include "tests/runtime/support/persistent_fixtures.h"
#include "tests/windows/support/portable_store_support.h"
#include "windows/persistence/persistent_transaction_store.h"

#include <gtest/gtest.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <filesystem>
#include <fstream>
#include <functional>

using namespace vornel::helper;
using namespace vornel::helper::test;
using vornel::runtime::internal::HelperPolicy;
using vornel::windows::UniqueHandle;
using vornel::windows::test::TempDirectory;

namespace {

const std::string kTx = kPersistentTransactionId;

// Errors from the file store carry this prefix even when they come through
// WindowsPersistentTransactionStore. Those from exact-user storage have a different one.
std::string index(const std::string &text)
{
    return "portable transaction index: " + text;
}

// Reads in binary so that comparisons are byte for byte. A missing file gives an empty string just
// like an empty one, so tests call exists where the difference matters.
std::string readFile(const std::wstring &path)
{
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole content directly, without the store, to set up states left by a crash or by
// tampering.
void writeFile(const std::wstring &path, std::string_view bytes)
{
    std::ofstream out(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

bool exists(const std::wstring &path)
{
    return std::filesystem::exists(std::filesystem::path(path));
}

// Changes the state alone; the outcome and relaunch fields keep the sample's values. A test that
// needs them to match sets them itself.
PersistentTransactionRecord recordIn(const char *state)
{
    PersistentTransactionRecord r = sampleRecord();
    r.recordState = state;
    return r;
}

// Ends the process at one checkpoint, as a crash there would.
struct KillAt final : WindowsPortableTransactionStoreFaultInjector {
    int checkpoint;
    explicit KillAt(int at) : checkpoint(at) {}
    void inject(std::int32_t reached) override
    {
        // The process ends without destructors, so files stay as they are at this point. Exit code
        // 3 is what the crash test looks for.
        if (reached == checkpoint)
            TerminateProcess(GetCurrentProcess(), 3);
    }
};

// Runs one test of this program in a child process with the given
// environment variable; its exit code.
DWORD runChild(const wchar_t *test, const wchar_t *variable, const std::wstring &value, HANDLE *keep = nullptr)
{
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    // The child inherits this process's environment, so the variable is set here just before the
    // start. It is removed again straight after, whether or not the start worked, or later
    // children would act on it too.
    SetEnvironmentVariableW(variable, value.c_str());
    // Kept in a std::wstring of its own because CreateProcessW may write into the command line it
    // is given.
    std::wstring commandLine = L"\"" + std::wstring(self) + L"\" --gtest_filter=" + test;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    const BOOL started =
        CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info);
    SetEnvironmentVariableW(variable, nullptr);
    if (!started)
        return 0xFFFFFFFF;
    CloseHandle(info.hThread);
    // With keep the call returns at once and the caller owns the process handle. STILL_ACTIVE is
    // then a marker for "started", not a code that was asked for.
    if (keep) {
        *keep = info.hProcess;
        return STILL_ACTIVE;
    }
    // If the child is still running after a minute, the code read below is STILL_ACTIVE, which
    // does not match what the crash test expects.
    WaitForSingleObject(info.hProcess, 60000);
    DWORD code = 0xFFFFFFFF;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    return code;
}

UserSid currentUser()
{
    return currentProcessStoreUser();
}

} // namespace

TEST(ExactUserStorage, LocalAppDataIsResolvedAndOtherFormsRefused)
{
    std::wstring path;
    const UniqueHandle folder = resolveLocalAppData(&path);
    ASSERT_TRUE(folder.valid());
    PWSTR known = nullptr;
    ASSERT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &known)));
    // Both paths are normalised first, since the same folder may be spelt in different ways.
    EXPECT_EQ(normalizePathForComparison(vornel::windows::asUtf16(path)),
              normalizePathForComparison(vornel::windows::asUtf16(known)));
    // The string from SHGetKnownFolderPath belongs to the caller.
    CoTaskMemFree(known);

    // The third argument takes the place of the folder lookup. The forms are a network share, a
    // bare drive root, a drive without a path and a relative path.
    for (const std::wstring form : {L"\\\\server\\share\\Local", L"C:\\", L"C:", L"relative\\Local"}) {
        EXPECT_EQ(errorOf([&] { resolveLocalAppData(nullptr, {}, &form); }),
                  "portable exact-user storage: LocalAppData is not on a fixed local volume")
            << std::string(form.begin(), form.end());
    }

    // A junction on the way (Wine cannot make one: its identity says so).
    TempDirectory temp;
    temp.makeDirectory(u"junction\\Local");
    RestageSeams seams;
    // Leaves a real folder in place and adds the reparse attribute to the identity reported for
    // it. The suffix "\junction" has 9 characters, and the size check keeps the subtraction from
    // wrapping on shorter paths.
    seams.files = vornel::windows::test::adjustedIdentities([](const std::wstring &finalPath, auto &identity) {
        if (finalPath.size() >= 9 && finalPath.compare(finalPath.size() - 9, 9, L"\\junction") == 0)
            identity.attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    });
    const std::wstring below = temp.path() + L"\\junction\\Local";
    EXPECT_NE(errorOf([&] { resolveLocalAppData(nullptr, seams, &below); }), "no error");
    // The same path passes without the seam, so the refusal above is due to the reparse attribute.
    EXPECT_EQ(errorOf([&] { resolveLocalAppData(nullptr, {}, &below); }), "no error");
}

TEST(ExactUserStorage, CreatesAtomicallyAndProvesSecurity)
{
    PortableStoreFixture fx;
    const UserSid user = currentUser();
    constexpr ACCESS_MASK kAccess = READ_CONTROL | SYNCHRONIZE | FILE_LIST_DIRECTORY | FILE_ADD_FILE;
    UniqueHandle dir = createExactUserDirectory(fx.appData.handle(), u"d", kAccess, FILE_SHARE_READ,
                                                FILE_SYNCHRONOUS_IO_NONALERT, FILE_ATTRIBUTE_HIDDEN, user,
                                                fx.seams.files);
    ASSERT_TRUE(dir.valid());
    EXPECT_TRUE(GetFileAttributesW(fx.appData.pathOf(u"d").c_str()) & FILE_ATTRIBUTE_HIDDEN);
    UniqueHandle file = createExactUserFile(dir.get(), u"f", GENERIC_WRITE | READ_CONTROL | SYNCHRONIZE, 0,
                                            FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT,
                                            FILE_ATTRIBUTE_NORMAL, user, fx.seams.files);
    // The file was created with no sharing, so it has to be closed before the probe further down
    // can open it.
    file = UniqueHandle();
    // The name is taken: the creation fails in the open and leaves it alone.
    EXPECT_NE(errorOf([&] {
                  createExactUserDirectory(fx.appData.handle(), u"d", kAccess, FILE_SHARE_READ,
                                           FILE_SYNCHRONOUS_IO_NONALERT, FILE_ATTRIBUTE_HIDDEN, user, fx.seams.files);
              }),
              "no error");
    EXPECT_TRUE(exists(fx.appData.pathOf(u"d\\f")));

    const std::wstring &u = fx.security.user;
    UniqueHandle probe(CreateFileW(fx.appData.pathOf(u"d\\f").c_str(), READ_CONTROL, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, 0, nullptr));
    // A null error marks the one descriptor to be accepted. The others are the form built for the
    // other flag, Administrators in place of SYSTEM, a foreign group, a DACL without protection,
    // and the user listed twice.
    const struct {
        std::wstring sddl;
        const char *error;
    } descriptors[] = {
        {buildExactUserSddl(u, false), nullptr},
        {buildExactUserSddl(u, true), "DACL mask or flags changed"},
        {L"O:" + u + L"G:" + u + L"D:P(A;;FA;;;" + u + L")(A;;FA;;;BA)", "DACL grants another principal"},
        {L"O:" + u + L"G:BAD:P(A;;FA;;;" + u + L")(A;;FA;;;SY)", "owner, group, or protected DACL changed"},
        {L"O:" + u + L"G:" + u + L"D:(A;;FA;;;" + u + L")(A;;FA;;;SY)", "owner, group, or protected DACL changed"},
        {L"O:" + u + L"G:" + u + L"D:P(A;;FA;;;" + u + L")(A;;FA;;;" + u + L")", "user ACE is duplicated"},
    };
    for (const auto &d : descriptors) {
        // Keyed by file name. A row replaces the override of the row before, so the probe handle
        // can stay open throughout.
        fx.security.overrides[L"f"] = d.sddl;
        EXPECT_EQ(errorOf([&] { verifyExactUserSecurity(probe.get(), user.get(), false, fx.seams.files); }),
                  d.error ? std::string("portable exact-user storage: ") + d.error : "no error")
            << std::string(d.sddl.begin(), d.sddl.end());
    }
    EXPECT_EQ(errorOf([] { buildExactUserSddl(L"S-1-x", false); }), "portable exact-user storage: SID is invalid");
}

TEST(PortableStore, OpeningWithoutCreateCreatesNothing)
{
    PortableStoreFixture fx;
    auto store = fx.open(samplePortablePolicy(), false);
    EXPECT_FALSE(store->hasIndex());
    // A missing index is an ordinary "no record" for a read, whereas creating a record in it is an
    // error.
    EXPECT_EQ(store->readRecord(kTx), std::nullopt);
    EXPECT_EQ(errorOf([&] { store->createRecord(kTx, sampleRecord().serialize()); }),
              index("transaction directory is unavailable"));
    // Checked after the refused create, so this also shows that the attempt left no directory
    // behind.
    EXPECT_FALSE(exists(fx.appData.pathOf(u"vornel_portable_transactions_v1")));
    // An ID with capital letters is refused rather than folded to lower case.
    EXPECT_EQ(errorOf([&] { store->readRecord("0F8FAD5B-D9CB-469F-A165-70867728950E"); }),
              index("transaction ID is invalid"));

    HelperPolicy protectedPolicy = samplePortablePolicy();
    protectedPolicy.portable = false;
    // Refused although the create flag is set: a policy that is not portable gets no file store at
    // all.
    EXPECT_EQ(errorOf([&] { fx.open(protectedPolicy, true); }), index("policy is not portable"));
}

TEST(PortableStore, TransitionsAndClaimsThroughThePersistentStore)
{
    PortableStoreFixture fx;
    const HelperPolicy policy = samplePortablePolicy();
    // The class is the one the registry tests use; here the third argument hands it the file store
    // as its backing.
    WindowsPersistentTransactionStore store(policy, nullptr, fx.open(policy, true));
    const PersistentTransactionRecord sample = sampleRecord();
    store.beginPreparing(kTx, L"C:\\Program Files\\App", sample.journalCanonical, 4242, 133500000000000000, 77,
                         133500000000000001, kReadyNonce);
    // The prefix shows that this refusal comes from the file store; the registry form words it
    // differently.
    EXPECT_EQ(errorOf([&] { store.create(sample); }), index("index component already exists"));
    store.markPrepared(kTx, sample.journalCanonical);

    // A jump straight to completed is not forward, and leaves prepared.
    EXPECT_EQ(errorOf([&] {
                  PersistentTransactionRecord jump = recordIn("completed");
                  // Outcome and relaunch state are set to go with "completed", so that the refusal
                  // is about the jump from prepared and not about fields that disagree.
                  jump.verifiedOutcome = "newTarget";
                  jump.relaunchState = "launchPending";
                  store.write(jump);
              }),
              index("durable record update is not a forward transition"));
    EXPECT_EQ(store.read(kTx)->recordState, "prepared");

    store.markCommitAccepted(kTx);
    store.markCleanupPending(kTx, "completedCleanupPending", "newTarget");
    store.markTerminal(kTx, "completed", "newTarget");
    store.markLaunchAttempting(kTx);
    store.recordRelaunchOutcome(kTx, true);
    const auto done = store.read(kTx);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->recordState, "completed");
    EXPECT_EQ(done->relaunchState, "launched");
    // The file holds exactly the serialised record, with nothing around it.
    EXPECT_EQ(readFile(fx.transactionFolder(policy, kTx) + L"\\record.json"), done->serialize());

    ResolverClaimRecord claim = sampleClaim();
    claim.resolverProcessId = GetCurrentProcessId();
    EXPECT_EQ(store.claimResolver(claim), ResolverClaimOutcome::held);
    EXPECT_TRUE(store.consumeResolverClaim(claim));
    ResolverClaimRecord other = claim;
    other.claimNonce = std::string(43, 'Z');
    // Consumption is final for other nonces too, and the original claim cannot be consumed a
    // second time.
    EXPECT_EQ(store.claimResolver(other), ResolverClaimOutcome::alreadyConsumed);
    EXPECT_FALSE(store.consumeResolverClaim(claim));

    // Another install root is another index: the record is not found there.
    HelperPolicy otherRoot = policy;
    otherRoot.allowedInstallRoots = {u"D:\\Apps"};
    WindowsPersistentTransactionStore elsewhere(otherRoot, nullptr, fx.open(otherRoot, true));
    // Opening with the create flag does not bring the record along: the install roots are part of
    // what selects the index.
    EXPECT_EQ(elsewhere.read(kTx), std::nullopt);
}

TEST(PortableStore, PairRowsOnRealFiles)
{
    PortableStoreFixture fx;
    const HelperPolicy policy = samplePortablePolicy();
    const std::string preparing = recordIn("preparing").serialize();
    const std::string prepared = recordIn("prepared").serialize();
    const std::wstring folder = fx.transactionFolder(policy, kTx);
    // The current version is record.json, and record.next is the one meant to replace it. The
    // cases below put the two into different states by hand and then read through the store.
    const std::wstring current = folder + L"\\record.json";
    const std::wstring next = folder + L"\\record.next";
    auto store = fx.open(policy, true);
    // Sets up the transaction folder with its real security; afterwards the test edits the files
    // inside directly.
    store->createRecord(kTx, preparing);

    // Only a valid next version: promoted.
    std::filesystem::remove(current);
    writeFile(next, prepared);
    // The read does the repair itself: it returns the next version and has already moved it into
    // the current place.
    EXPECT_EQ(store->readRecord(kTx), prepared);
    EXPECT_FALSE(exists(next));
    EXPECT_EQ(readFile(current), prepared);

    // A valid current one and an empty next one: the next one goes.
    writeFile(next, "");
    EXPECT_EQ(store->readRecord(kTx), prepared);
    EXPECT_FALSE(exists(next));

    // Two valid versions in backward order: refused, nothing changes.
    writeFile(next, preparing);
    // Going from prepared back to preparing is not a forward step. Neither version is picked, and
    // the next file is left for inspection.
    EXPECT_EQ(errorOf([&] { store->readRecord(kTx); }), index("durable record valid pair is not a forward transition"));
    EXPECT_EQ(readFile(next), preparing);
    std::filesystem::remove(next);

    // A next version with foreign security is unsafe.
    writeFile(next, prepared);
    // The bytes are a valid record, so the extra read entry for Everyone is what makes this pair
    // unsafe. The override is cleared again below so that later cases are judged by content.
    fx.security.overrides[L"record.next"] =
        L"O:" + fx.security.user + L"G:" + fx.security.user + L"D:P(A;;FA;;;" + fx.security.user + L")(A;;FR;;;WD)";
    EXPECT_EQ(errorOf([&] { store->readRecord(kTx); }), index("durable record crash state is unsafe or corrupt"));
    fx.security.overrides.clear();
    std::filesystem::remove(next);

    // An empty current version fails every read and write.
    writeFile(current, "");
    // The empty file is not taken for a missing record, which would read as "no record" and let a
    // create go ahead.
    EXPECT_EQ(errorOf([&] { store->readRecord(kTx); }), index("durable record crash state is unsafe or corrupt"));
    EXPECT_EQ(errorOf([&] { store->writeRecord(kTx, prepared); }),
              index("durable record crash state is unsafe or corrupt"));

    // Only a truncated next version: refused, and it stays.
    std::filesystem::remove(current);
    // Half a record cannot be promoted, and there is no current version to fall back on. The read
    // reports the state and does not delete the file.
    writeFile(next, prepared.substr(0, prepared.size() / 2));
    EXPECT_EQ(errorOf([&] { store->readRecord(kTx); }), index("durable record crash state is unsafe or corrupt"));
    EXPECT_TRUE(exists(next));

    // A claim over the limit is refused before anything is written.
    EXPECT_EQ(errorOf([&] { store->writeResolverClaim(kTx, std::string(65537, 'x')); }),
              index("record length is invalid"));
    EXPECT_FALSE(exists(folder + L"\\resolver_claim.next"));
}

// Run by the test below in a child: one write of the store in the given
// directory ("<operation> <checkpoint> <directory>"), killed at the checkpoint.
TEST(PortableStoreChild, WritesUntilKilled)
{
    wchar_t raw[MAX_PATH + 32] = {};
    // In an ordinary run the variable is not set and this test does nothing.
    if (!GetEnvironmentVariableW(L"VORNEL_PORTABLE_CRASH", raw, MAX_PATH + 32))
        GTEST_SKIP() << "only run as the crashing child";
    const std::wstring text = raw;
    // The value looks like "w 2 C:\dir": the operation at index 0, one checkpoint digit at 2 and
    // the directory from 4 on. Checkpoints above 9 would not fit.
    const wchar_t operation = text[0];
    KillAt kill(text[2] - L'0');
    PortableStoreFixture fx;
    // Points the store at the parent's directory instead of the one this process's fixture made.
    // It has to happen before open.
    fx.seams.localAppData = text.substr(4);
    auto store = fx.open(samplePortablePolicy(), true, &kill);
    // "c" creates the preparing record, "w" moves it to prepared and any other letter writes the
    // claim. If the checkpoint is not met the process ends normally, and the parent misses its
    // code 3.
    if (operation == L'c')
        store->createRecord(kTx, recordIn("preparing").serialize());
    else if (operation == L'w')
        store->writeRecord(kTx, recordIn("prepared").serialize());
    else
        store->writeResolverClaim(kTx, sampleClaim().serialize());
}

TEST(PortableStore, CrashAtEachCheckpointResolvesByTheTable)
{
    const HelperPolicy policy = samplePortablePolicy();
    const std::string preparing = recordIn("preparing").serialize();
    const std::string prepared = recordIn("prepared").serialize();
    const std::string claim = sampleClaim().serialize();
    for (int checkpoint = 0; checkpoint <= 3; ++checkpoint) {
        SCOPED_TRACE(checkpoint);
        // A new fixture for each checkpoint, so no turn sees files left by another.
        PortableStoreFixture fx;
        const auto crash = [&](wchar_t operation) {
            const std::wstring value =
                std::wstring(1, operation) + L" " + std::to_wstring(checkpoint) + L" " + fx.appData.path();
            EXPECT_EQ(runChild(L"PortableStoreChild.WritesUntilKilled", L"VORNEL_PORTABLE_CRASH", value), 3u);
        };
        crash(L'c');
        // Before the data is complete nothing exists; afterwards the record does.
        const auto afterCreate = fx.open(policy, false)->readRecord(kTx);
        // Checkpoints 0 and 1 leave no record, 2 and 3 leave the complete one. A half-written
        // record is not an accepted result.
        EXPECT_EQ(afterCreate, checkpoint >= 2 ? std::optional<std::string>(preparing) : std::nullopt);
        EXPECT_FALSE(exists(fx.transactionFolder(policy, kTx) + L"\\record.next"));
        // Without a record there is nothing to update or claim, so checkpoints 0 and 1 stop here
        // and 2 and 3 go on.
        if (checkpoint == 0 || !afterCreate)
            continue;
        // Both children run before the parent opens the store again, so one fresh store has to
        // settle an interrupted record update and an interrupted claim.
        crash(L'w');
        crash(L'r');
        auto fresh = fx.open(policy, false);
        // The old version stays until the new one is complete; never backwards.
        EXPECT_EQ(fresh->readRecord(kTx), checkpoint == 1 ? preparing : prepared);
        EXPECT_EQ(fresh->readResolverClaim(kTx), checkpoint == 1 ? std::nullopt : std::optional<std::string>(claim));
        // Writing the state the record already has is accepted, which shows the store can still be
        // used after the crashes.
        fresh->writeRecord(kTx, prepared);
        EXPECT_EQ(fresh->readRecord(kTx), prepared);
    }
}

TEST(PortableLocator, WrittenOnceThenProvedImmutable)
{
    PortableStoreFixture fx;
    const HelperPolicy policy = samplePortablePolicy();
    std::wstring root;
    // The endpoint is bound to the user's root folder, so it is built from the path as the store
    // resolves it and not from the raw fixture path.
    resolveLocalAppData(&root, fx.seams.files, &*fx.seams.localAppData);
    const auto sha = [](std::string_view bytes) { return portableStoreSha256Hex(bytes); };
    const std::u16string user(vornel::windows::asUtf16(fx.security.user));
    // The policy digest is the one part that varies; two endpoints with the same digit are equal.
    const auto endpoint = [&](char policyDigit) {
        return buildPortableRecoveryHostEndpoint(vornel::windows::asUtf16(root), policy, policy.helperSha256,
                                                 std::string(64, policyDigit), user, sha);
    };
    openLocator(kTx, policy, endpoint('b'), GetCurrentProcess(), fx.seams);
    const std::wstring file = fx.appData.pathOf(u"vornel_portable_transactions_v1\\transaction_locators\\") +
        std::wstring(kTx.begin(), kTx.end()) + L"\\locator.json";
    const std::string written = readFile(file);
    EXPECT_EQ(PortableTransactionLocator::parse(written).policySha256, std::string(64, 'b'));
    // The second opening finds a locator with the same binding and leaves the bytes alone. With
    // another policy digest the call fails instead of updating the file.
    openLocator(kTx, policy, endpoint('b'), nullptr, fx.seams);
    EXPECT_EQ(readFile(file), written);
    EXPECT_EQ(errorOf([&] { openLocator(kTx, policy, endpoint('c'), nullptr, fx.seams); }),
              index("portable transaction locator immutable binding changed"));

    // A stored locator with an extra member is invalid and left as it is.
    const std::string altered = written.substr(0, written.size() - 1) + ",\"x\":1}";
    writeFile(file, altered);
    EXPECT_EQ(errorOf([&] { openLocator(kTx, policy, endpoint('b'), nullptr, fx.seams); }),
              index("durable record crash state is unsafe or corrupt"));
    EXPECT_EQ(readFile(file), altered);

    // The endpoint of another user's folder is refused.
    PortableRecoveryHostEndpoint other =
        buildPortableRecoveryHostEndpoint(u"C:\\Users\\other\\AppData\\Local", policy, policy.helperSha256,
                                          std::string(64, 'b'), user, sha);
    EXPECT_EQ(errorOf([&] { openLocator(kTx, policy, other, nullptr, fx.seams); }),
              index("portable transaction locator current-user root changed"));
}

TEST(PortableRecoveryCaller, ClassifiedBySealedSignerOrFrozenGeneration)
{
    const HelperPolicy policy = samplePortablePolicy();
    PersistentTransactionRecord accepted = recordIn("commitAccepted");
    accepted.relaunchState = "launchPending";
    const std::string record = accepted.serialize();
    const std::wstring exe = L"C:\\Program Files\\App\\velmira.exe";
    const auto identity = [&](std::string sha, std::wstring publisher = L"Zuvi Software") {
        HelperExecutableIdentity id;
        id.isSigned = true;
        id.sha256 = std::move(sha);
        id.publisher = std::move(publisher);
        id.finalPath = L"\\\\?\\C:\\program files\\App\\velmira.exe";
        return id;
    };
    HelperExecutableIdentity unsignedSealed = identity(std::string(64, 'a'));
    unsignedSealed.isSigned = false;
    HelperPolicy protectedPolicy = policy;
    protectedPolicy.portable = false;
    using C = PortableRecoveryCallerClass;
    // Digest "a" is answered as the sealed application, "d" as the frozen generation and "e" as
    // neither. The rejected rows depart from an accepted one in digest, publisher, retained file,
    // path, signature, policy or record, so a match on the digest alone is not enough.
    const struct {
        const char *name;
        HelperPolicy policy;
        std::string record;
        HelperExecutableIdentity id;
        std::wstring path;
        bool same;
        C answer;
    } cases[] = {
        {"sealed application", policy, record, identity(std::string(64, 'a')), exe, true, C::sealedApplication},
        {"frozen generation", policy, record, identity(std::string(64, 'd')), exe, true, C::frozenGeneration},
        {"neither digest", policy, record, identity(std::string(64, 'e')), exe, true, C::rejected},
        {"frozen digest, other publisher", policy, record, identity(std::string(64, 'd'), L"Other"), exe, true,
         C::rejected},
        {"not the retained file", policy, record, identity(std::string(64, 'a')), exe, false, C::rejected},
        {"another path", policy, record, identity(std::string(64, 'a')), L"C:\\Program Files\\App\\other.exe", true,
         C::rejected},
        {"unsigned", policy, record, unsignedSealed, exe, true, C::rejected},
        {"protected policy", protectedPolicy, record, identity(std::string(64, 'a')), exe, true, C::rejected},
        {"record of another transaction", policy, recordIn("prepared").serialize() + " ",
         identity(std::string(64, 'a')), exe, true, C::rejected},
    };
    for (const auto &c : cases)
        EXPECT_EQ(classifyPortableRecoveryCaller(c.policy, kTx, c.record, c.id, c.path, c.same), c.answer) << c.name;
}

namespace {

// Joins the two halves of the creation time into one number: a high part of 1 and a low part of 5
// give 4294967301. The low part is unsigned, so its top bit does not spill into the high half.
std::int64_t startIdentityOf(HANDLE process)
{
    FILETIME creation{}, exit{}, kernel{}, user{};
    GetProcessTimes(process, &creation, &exit, &kernel, &user);
    return (std::int64_t(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
}

// Works from a process handle, so the parent can build the very claim its child made for itself.
// Equal handles and letters give equal claims.
ResolverClaimRecord claimOf(HANDLE resolver, char nonce)
{
    ResolverClaimRecord claim = sampleClaim();
    claim.resolverProcessId = GetProcessId(resolver);
    claim.resolverProcessStartIdentity = startIdentityOf(resolver);
    claim.claimNonce = std::string(43, nonce);
    return claim;
}

} // namespace

// Run by the test below in a second process: claims the transaction of the
// store in the directory it is given and stays alive.
TEST(PortableStoreChild, ClaimsAndWaits)
{
    wchar_t directory[MAX_PATH] = {};
    if (!GetEnvironmentVariableW(L"VORNEL_PORTABLE_CLAIM_STORE", directory, MAX_PATH))
        GTEST_SKIP() << "only run as the claiming child";
    PortableStoreFixture fx;
    fx.seams.localAppData = directory;
    const HelperPolicy policy = samplePortablePolicy();
    // Opened without the create flag: the parent has made the index and the record before it
    // starts this process.
    WindowsPersistentTransactionStore store(policy, nullptr, fx.open(policy, false));
    // A failure returns from the test before the marker file is written, so the parent's polling
    // runs out and its own check fails.
    ASSERT_EQ(store.claimResolver(claimOf(GetCurrentProcess(), 'K')), ResolverClaimOutcome::held);
    // Tells the parent the claim is written; the parent ends this process.
    writeFile(std::wstring(directory) + L"\\claimed", "1");
    Sleep(60000);
}

TEST(PortableStore, ClaimsFromTwoProcesses)
{
    PortableStoreFixture fx;
    const HelperPolicy policy = samplePortablePolicy();
    WindowsPersistentTransactionStore store(policy, nullptr, fx.open(policy, true));
    // The record has to exist before the child starts, since the child claims it without creating
    // anything.
    store.create(sampleRecord());

    HANDLE rawChild = nullptr;
    ASSERT_EQ(runChild(L"PortableStoreChild.ClaimsAndWaits", L"VORNEL_PORTABLE_CLAIM_STORE", fx.appData.path(),
                       &rawChild),
              STILL_ACTIVE);
    const UniqueHandle child(rawChild);
    // Ends the child however the test is left, including by a failed ASSERT. It is declared after
    // the handle and the fixture and so is destroyed before them: the handle is still open, and
    // the child is gone before its directory is.
    struct EndChild {
        HANDLE process;
        ~EndChild()
        {
            TerminateProcess(process, 1);
            WaitForSingleObject(process, 10000);
        }
    } endChild{child.get()};
    const ResolverClaimRecord childClaim = claimOf(child.get(), 'K');
    // Reads outside the claim mutex may meet the child's write under way, so
    // the child says when it is done.
    for (int i = 0; i < 600 && !exists(fx.appData.pathOf(u"claimed")); ++i)
        Sleep(50);
    // The polling above gives up after 600 turns of 50 ms, about 30 seconds. The comparison also
    // shows that parent and child work out the same process ID and start identity for the child.
    ASSERT_EQ(fx.open(policy, false)->readResolverClaim(kTx), childClaim.serialize());

    // The child's claim stands while it runs; once it is gone it is taken over.
    const ResolverClaimRecord mine = claimOf(GetCurrentProcess(), 'M');
    EXPECT_EQ(store.claimResolver(mine), ResolverClaimOutcome::heldByAnotherResolver);
    TerminateProcess(child.get(), 1);
    // Ending a process is not immediate. Without the wait the next claim could still find the
    // child alive and be refused.
    WaitForSingleObject(child.get(), 10000);
    EXPECT_EQ(store.claimResolver(mine), ResolverClaimOutcome::held);
    // A separately opened store reads the new claim, so the takeover has replaced the child's
    // claim on disk.
    EXPECT_EQ(fx.open(policy, false)->readResolverClaim(kTx), mine.serialize());
}
