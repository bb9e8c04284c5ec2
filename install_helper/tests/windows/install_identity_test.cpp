/*
 * These tests drive how a helper recognises an installation: by a digest of the text in the
 * uninstall record, or by a small JSON marker in the target directory. They cover the bounded
 * metadata read, the choice between record and marker, and the adoption of a staged marker into a
 * target. Work that needs a second process restarts this test program with an action string, which
 * IdentityChild.Run splits and carries out, reporting through its exit code. The tests share one
 * marker text, from which digest and provenance entry are computed, and the fixture also writes a
 * machine-wide registry key that it must delete again.
 */
#include "runtime/install_contracts.h"
#include "runtime/sha256_stream.h"
#include "tests/windows/file_test_support.h"
#include "tests/windows/support/registry_test_support.h"
#include "windows/persistence/install_identity.h"
#include "windows/persistence/uninstall_record_locator.h"

#include "tests/runtime/support/error_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

using namespace vornel::helper;
using namespace vornel::helper::test;
using vornel::runtime::internal::HelperPolicy;
using vornel::runtime::internal::LoadedStageProvenance;
using vornel::runtime::internal::NativeInstallRequest;
using vornel::runtime::internal::StageInventoryEntry;
using vornel::windows::UniqueHandle;
using vornel::windows::test::TempDirectory;

namespace {

const std::string kPackage = "com.zuvi.velmira";
// The digest, the provenance length and the bytes written to disk are all taken from this one
// string, so a change here stays consistent across the tests.
const std::string kMarker = "{\"packageId\":\"com.zuvi.velmira\",\"schemaVersion\":1}";
const std::u16string kMarkerName = u".vornel_install_identity.json";

// Builds a listing that matches the marker exactly: one entry with its true length and digest.
// Tests start from it and then spoil a single property.
LoadedStageProvenance provenanceListing(const std::string &marker)
{
    LoadedStageProvenance provenance;
    StageInventoryEntry entry;
    entry.path = ".vornel_install_identity.json";
    entry.kind = "file";
    entry.length = static_cast<std::int64_t>(marker.size());
    entry.sha256 = sha256Hex(marker);
    provenance.entries.push_back(entry);
    return provenance;
}

// The fixed part ends in ten digits of the last group, so n must give exactly two more: 1 becomes
// "01" and 12 stays "12". A value above 99 would make the identifier one digit too long.
std::string transactionId(int n)
{
    return "0f8fad5b-d9cb-469f-a165-7086772895" + std::string(n < 10 ? "0" : "") + std::to_string(n);
}

// The names in a directory other than "." and "..".
std::vector<std::wstring> entriesOf(const std::wstring &directory)
{
    // The order is whatever the directory iterator yields, so callers compare against an empty
    // list or a single name.
    std::vector<std::wstring> names;
    for (const auto &entry : std::filesystem::directory_iterator(directory))
        names.push_back(entry.path().filename().wstring());
    return names;
}

// Empty fields are kept: "a||b" gives "a", "" and "b", and a text without the separator comes back
// as one part. That keeps the positions in the child's action string fixed.
std::vector<std::string> split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The loop's step moves start behind the separator after the push, so the substring excludes
    // the separator itself.
    for (std::size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1)
        parts.push_back(text.substr(start, at - start));
    // The rest after the last separator has no separator of its own and must be added here; it may
    // be empty.
    parts.push_back(text.substr(start));
    return parts;
}

// Converts one char to one wchar_t without decoding, so it holds for ASCII text. The directory
// paths sent through the action string depend on that too.
std::wstring widen(const std::string &text)
{
    return std::wstring(text.begin(), text.end());
}

} // namespace

// "adopt|<checkpoint or go>|<transaction n>|<target>|<stage>": adopts the
// staged marker, ending the process at the checkpoint; "go" waits for the
// start event first and exits 0 on success.
TEST(IdentityChild, Run)
{
    const std::wstring action = childAction();
    // A false answer means this run was not asked to act, and the test is skipped; what follows
    // belongs to a started child.
    if (!idleIfAskedTo(action))
        GTEST_SKIP();
    // The action must carry five fields, since parts[1] to parts[4] are read without a length
    // check.
    const auto parts = split(std::string(action.begin(), action.end()), '|');
    IdentityAdoptionOptions options;
    const std::string at = parts[1];
    // Ending the process inside the checkpoint runs no destructors, so the disk stays as a crash
    // would leave it. Exit code 9 tells the parent that the named checkpoint was really reached.
    options.faults.checkpoint = [at](std::string_view hit) {
        if (hit == at)
            TerminateProcess(GetCurrentProcess(), 9);
    };
    if (at == "go") {
        // If the parent has already created the event, this opens that same object. It is a
        // manual-reset event, so one SetEvent releases both children and still lets a late one
        // through.
        HANDLE start = CreateEventW(nullptr, TRUE, FALSE, L"Local\\VornelIdentityTestStart");
        // The wait is bounded to a minute and its result is not looked at, so the adoption goes
        // ahead after a timeout as well.
        WaitForSingleObject(start, 60000);
    }
    try {
        adoptPortableInstallIdentity(widen(parts[3]), widen(parts[4]), kPackage, sha256Hex(kMarker),
                                     transactionId(std::stoi(parts[2])), provenanceListing(kMarker), options);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "adoption failed: %s\n", error.what());
        // The exit codes keep the outcomes apart: 0 for success, 4 for an exception, 9 for a stop
        // at a checkpoint.
        ExitProcess(4);
    }
    // Leaving here directly means the parent sees the adoption's result and not the exit code of
    // the test framework.
    ExitProcess(0);
}

TEST(HelperMetadataFile, BoundedRegularFilesOnly)
{
    TempDirectory dir;
    dir.write(u"small.json", "{}");
    // The limit is inclusive: 65536 bytes are read in full, while one byte more is refused.
    dir.write(u"limit.json", std::string(65536, ' '));
    dir.write(u"over.json", std::string(65537, ' '));
    dir.makeDirectory(u"folder.json");
    EXPECT_EQ(readHelperMetadataFile(dir.pathOf(u"small.json"), 65536), "{}");
    EXPECT_EQ(readHelperMetadataFile(dir.pathOf(u"limit.json"), 65536).size(), 65536u);
    EXPECT_EQ(errorOf([&] { readHelperMetadataFile(dir.pathOf(u"over.json"), 65536); }),
              "helper metadata file is not a bounded regular file");
    EXPECT_EQ(errorOf([&] { readHelperMetadataFile(dir.pathOf(u"missing.json"), 65536); }),
              "helper metadata file is unavailable");
    // A directory is reported like a missing file, not as a file of the wrong kind.
    EXPECT_EQ(errorOf([&] { readHelperMetadataFile(dir.pathOf(u"folder.json"), 65536); }),
              "helper metadata file is unavailable");
    // A symbolic link in the file's place, as the attribute query reports it.
    MetadataFileSeams link;
    // The same small.json was read without trouble above, so the refusal can come from nothing but
    // the reported attribute. No real link has to be created, which would need a privilege on many
    // systems.
    link.queryAttributes = [](HANDLE, DWORD &attributes) {
        attributes = FILE_ATTRIBUTE_REPARSE_POINT;
        return true;
    };
    EXPECT_EQ(errorOf([&] { readHelperMetadataFile(dir.pathOf(u"small.json"), 65536, link); }),
              "helper metadata file is not a bounded regular file");
    // The bytes C0 AF are an overlong encoding of "/", which UTF-8 forbids. The label passed in
    // becomes the start of the error text.
    EXPECT_EQ(errorOf([] { utf8ToWideLabelled("\xc0\xaf", "target path"); }), "target path is invalid UTF-8");
    // An empty text is refused with the same error as malformed bytes.
    EXPECT_EQ(errorOf([] { utf8ToWideLabelled("", "stage path"); }), "stage path is invalid UTF-8");
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Gives each test a live process to act as the caller and a clean uninstall key. The key lies
// below HKEY_LOCAL_MACHINE, so the tests need the right to write there.
class InstalledTargetIdentity : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A started child runs in this same program and must not launch further children or touch
        // the key its parent is using.
        if (!childAction().empty())
            GTEST_SKIP() << "child run";
        KeyDescriptorFake::instance().install();
        m_caller = startChildTest(L"IdentityChild.Run", L"idle", true);
        ASSERT_TRUE(m_caller);
        // Removes what an aborted earlier run may have left, so a test starts without a record.
        deleteMachineTree(L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VornelTest-Identity");
    }
    void TearDown() override
    {
        // The framework calls TearDown after a skip or a failed assertion in SetUp too, when there
        // may be no caller to end.
        if (m_caller)
            TerminateProcess(m_caller.get(), 0);
        deleteMachineTree(L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VornelTest-Identity");
    }
    void writeUninstallEntry(const std::wstring &location)
    {
        HKEY key = nullptr;
        // KEY_WOW64_64KEY selects the 64-bit registry view whatever the bitness of the test
        // program.
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                                  L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VornelTest-Identity", 0,
                                  nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // The size of a REG_SZ value is given in bytes and includes the terminating null, hence
        // one extra character and the factor of two.
        RegSetValueExW(key, L"InstallLocation", 0, REG_SZ, reinterpret_cast<const BYTE *>(location.c_str()),
                       static_cast<DWORD>((location.size() + 1) * 2));
        // The identifier has 16 characters, and 17 with its terminating null, which makes 34
        // bytes.
        RegSetValueExW(key, L"VornelPackageId", 0, REG_SZ, reinterpret_cast<const BYTE *>(L"com.zuvi.velmira"),
                       static_cast<DWORD>(17 * 2));
        RegCloseKey(key);
    }
    UniqueHandle m_caller;
};

TEST_F(InstalledTargetIdentity, UninstallRecordThenMarker)
{
    TempDirectory target;
    writeUninstallEntry(target.path());
    // The test hashes the text that the locator returns and not the path it wrote itself, so the
    // proof rests on the same string the lookup delivers.
    const auto text = UninstallRecordLocator::findInstallLocation(
        std::u16string(target.path().begin(), target.path().end()), kPackage, m_caller.get());
    ASSERT_TRUE(text);
    NativeInstallRequest request;
    request.packageId = kPackage;
    request.target.identityProofSha256 = sha256Hex(*text);
    HelperPolicy protectedPolicy;
    HelperPolicy portablePolicy;
    portablePolicy.portable = true;

    // Proved by the uninstall record alone, without any marker.
    unsigned slot = 0;
    EXPECT_EQ(errorOf([&] { verifyInstalledTargetIdentity(target.path(), request, protectedPolicy, m_caller.get(), &slot); }),
              "no error");
    EXPECT_EQ(slot, 0u);
    // A portable policy never asks the uninstall record.
    EXPECT_EQ(errorOf([&] { verifyInstalledTargetIdentity(target.path(), request, portablePolicy, m_caller.get(), &slot); }),
              "helper metadata file is unavailable");
    EXPECT_EQ(slot, 35u);

    // Another digest falls back to the marker.
    request.target.identityProofSha256 = sha256Hex(kMarker);
    EXPECT_EQ(errorOf([&] { verifyInstalledTargetIdentity(target.path(), request, protectedPolicy, m_caller.get()); }),
              "helper metadata file is unavailable");
    target.write(kMarkerName, kMarker);
    EXPECT_EQ(errorOf([&] { verifyInstalledTargetIdentity(target.path(), request, protectedPolicy, m_caller.get()); }),
              "no error");
    // The marker on disk is unchanged and valid, but its digest no longer equals the requested
    // proof.
    request.target.identityProofSha256 = std::string(64, '0');
    EXPECT_EQ(errorOf([&] { verifyInstalledTargetIdentity(target.path(), request, portablePolicy, m_caller.get()); }),
              "installed target identity marker mismatch");
    request.packageId = "com.zuvi.other";
    EXPECT_EQ(errorOf([&] { verifyInstalledTargetIdentity(target.path(), request, portablePolicy, m_caller.get()); }),
              "installed target identity marker mismatch");
}

// Each row spoils one property of an otherwise matching set, so its error names the check that
// caught it.
TEST(IdentityAdoption, StagedMarkerChecks)
{
    TempDirectory stage, target;
    stage.write(kMarkerName, kMarker);
    const std::string proof = sha256Hex(kMarker);
    LoadedStageProvenance unlisted;
    LoadedStageProvenance wrongLength = provenanceListing(kMarker);
    // The digest stays correct while the length is one too high, so a digest match alone does not
    // bind the marker.
    wrongLength.entries[0].length += 1;
    LoadedStageProvenance twice = provenanceListing(kMarker);
    // Adding an element of the vector to itself is allowed by the standard, even when the vector
    // has to grow.
    twice.entries.push_back(twice.entries[0]);
    const struct {
        const char *name;
        LoadedStageProvenance provenance;
        std::string proof;
        const char *error;
    } cases[] = {
        {"digest", provenanceListing(kMarker), std::string(64, 'a'), "staged install identity marker digest mismatch"},
        {"unlisted", unlisted, proof, "staged install identity marker is not uniquely provenance-bound"},
        {"listed twice", twice, proof, "staged install identity marker is not uniquely provenance-bound"},
        {"wrong length", wrongLength, proof, "staged install identity marker is not provenance-bound"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(errorOf([&] {
                      adoptPortableInstallIdentity(target.path(), stage.path(), kPackage, c.proof, transactionId(1),
                                                   c.provenance);
                  }),
                  c.error)
            << c.name;
    // None of the refused adoptions may leave anything in the target, neither a marker nor a
    // temporary sibling.
    EXPECT_TRUE(entriesOf(target.path()).empty());
}

TEST(IdentityAdoption, WritesOnceAndAcceptsTheSameMarker)
{
    TempDirectory stage, target, foreign;
    stage.write(kMarkerName, kMarker);
    int steps = 0;
    IdentityAdoptionOptions counting;
    // The counter is captured by reference, so one set of options can count both adoptions.
    counting.faults.checkpoint = [&](std::string_view) { ++steps; };
    adoptPortableInstallIdentity(target.path(), stage.path(), kPackage, sha256Hex(kMarker), transactionId(1),
                                 provenanceListing(kMarker), counting);
    // The three steps are the checkpoints that CrashAtEveryDurableStep names: sibling created,
    // sibling written, marker renamed.
    EXPECT_EQ(steps, 3);
    EXPECT_EQ(target.read(kMarkerName), kMarker);
    // A single name is left, so the sibling became the marker through the rename and no copy
    // stayed behind.
    EXPECT_EQ(entriesOf(target.path()), std::vector<std::wstring>{L".vornel_install_identity.json"});
    // Again: the marker in place is checked and nothing is written.
    steps = 0;
    // A different transaction number is used, so accepting the existing marker does not depend on
    // who wrote it.
    adoptPortableInstallIdentity(target.path(), stage.path(), kPackage, sha256Hex(kMarker), transactionId(2),
                                 provenanceListing(kMarker), counting);
    EXPECT_EQ(steps, 0);
    // A target that names another package.
    foreign.write(kMarkerName, "{\"packageId\":\"com.zuvi.other\",\"schemaVersion\":1}");
    EXPECT_EQ(errorOf([&] {
                  adoptPortableInstallIdentity(foreign.path(), stage.path(), kPackage, sha256Hex(kMarker),
                                               transactionId(3), provenanceListing(kMarker));
              }),
              "installed target identity marker mismatch");
    EXPECT_EQ(errorOf([&] {
                  // The install root has to exist beforehand; adoption reports a missing one and
                  // does not create it.
                  adoptPortableInstallIdentity(foreign.pathOf(u"missing"), stage.path(), kPackage, sha256Hex(kMarker),
                                               transactionId(3), provenanceListing(kMarker));
              }),
              "portable install root is unavailable for identity adoption");
}

TEST(IdentityAdoption, TwoProcessesAdoptAtOnce)
{
    if (!childAction().empty())
        GTEST_SKIP();
    TempDirectory stage, target;
    stage.write(kMarkerName, kMarker);
    HANDLE start = CreateEventW(nullptr, TRUE, FALSE, L"Local\\VornelIdentityTestStart");
    // If an event of this name already existed, CreateEventW returned it in its old state, and a
    // set event would let the children start early.
    ResetEvent(start);
    const auto action = [&](int n) {
        const std::wstring text = L"adopt|go|" + std::to_wstring(n) + L"|" + target.path() + L"|" + stage.path();
        return startChildTest(L"IdentityChild.Run", text);
    };
    UniqueHandle first = action(1), second = action(2);
    // Gives the children time to reach their wait, which makes a real overlap likelier. The result
    // does not hinge on it, because the event stays set.
    Sleep(500);
    SetEvent(start);
    // Both must succeed: the process that comes second has to accept the marker that the other one
    // put in place.
    EXPECT_EQ(waitExitCode(first.get()), 0u);
    EXPECT_EQ(waitExitCode(second.get()), 0u);
    CloseHandle(start);
    EXPECT_EQ(target.read(kMarkerName), kMarker);
    EXPECT_EQ(entriesOf(target.path()), std::vector<std::wstring>{L".vornel_install_identity.json"});
}

TEST(IdentityAdoption, CrashAtEveryDurableStep)
{
    if (!childAction().empty())
        GTEST_SKIP();
    for (const char *checkpoint : {"markerSiblingCreated", "markerSiblingWritten", "markerRenamed"}) {
        // Fresh directories for every checkpoint keep one crash's leftovers out of the next round.
        TempDirectory stage, target;
        stage.write(kMarkerName, kMarker);
        const std::wstring text = L"adopt|" + widen(checkpoint) + L"|1|" + target.path() + L"|" + stage.path();
        UniqueHandle child = startChildTest(L"IdentityChild.Run", text);
        ASSERT_TRUE(child);
        // Any other code would mean the checkpoint was not hit: 0 if the adoption ran through, 4
        // if it threw.
        EXPECT_EQ(waitExitCode(child.get()), 9u) << checkpoint;
        // No marker, or the whole one.
        const bool renamed = std::string(checkpoint) == "markerRenamed";
        // The final name appears with the rename and not before, so a reader never meets a
        // half-written marker under it.
        EXPECT_EQ(target.exists(kMarkerName), renamed) << checkpoint;
        if (renamed) {
            EXPECT_EQ(target.read(kMarkerName), kMarker);
        }
        // The next adoption (its own transaction) ends with the marker.
        adoptPortableInstallIdentity(target.path(), stage.path(), kPackage, sha256Hex(kMarker), transactionId(2),
                                     provenanceListing(kMarker));
        // What transaction 1 left behind must not block transaction 2. After "markerRenamed" the
        // marker is already in place and is simply accepted.
        EXPECT_EQ(target.read(kMarkerName), kMarker) << checkpoint;
    }
}
