/*
 * Exercises two registry lookups: the stored helper endpoint with its transaction binding, and the
 * search for an installed product among the uninstall entries. Descriptors are checked on
 * hand-built SDDL first, then through a process-wide fake that assigns them to keys. Both fixtures
 * delete their keys before a test, so no result rests on an earlier one. This executable also
 * starts itself as a child running LocatorChild.Run: either to die at a chosen checkpoint, after
 * which the parent inspects what was left, or to idle as the caller whose rights are judged.
 */
#include "tests/windows/support/registry_test_support.h"
#include "windows/persistence/protected_helper_locator.h"
#include "windows/persistence/uninstall_record_locator.h"

#include "tests/runtime/support/error_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace vornel::helper;
using namespace vornel::helper::test;
namespace Locator = vornel::helper::WindowsProtectedHelperLocator;
using vornel::windows::UniqueHandle;

namespace {

// Lower case matters: TransactionBinding expects the same id in capitals to be refused, not
// folded.
const std::string kTransaction = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The digest is the one variable part. It does not enter the key path, so a record with another
// digest lands on the same key and tests the refusal to change a stored one.
ProtectedHelperEndpointRecord endpointRecord(const std::string &helperSha = std::string(64, 'a'))
{
    ProtectedHelperEndpointRecord record;
    record.policyId = "policy.main";
    record.packageId = "com.zuvi.velmira";
    record.helperServiceId = "vornel-helper";
    record.helperPath = u"C:\\Program Files\\Velmira\\vornel_install_helper.exe";
    record.policyPath = u"C:\\Program Files\\Velmira\\vornel_helper_policy.json";
    record.helperSha256 = helperSha;
    record.policySha256 = std::string(64, 'b');
    return record;
}

// Counts arrivals at the two "written" checkpoints. A count that stays at 1 after a second call
// proves that the call confirmed the existing record without writing it again.
struct WriteCounter : CheckpointCounter {
    WriteCounter() : CheckpointCounter({Locator::checkpoint::kEndpointWritten, Locator::checkpoint::kBindingWritten}) {}
};

// Puts arbitrary bytes under the record's value, past the locator and its checks. It opens the key
// without creating it, so the record has to be registered first.
void setEndpointValue(const std::wstring &path, const std::string &bytes)
{
    HKEY key = nullptr;
    // Names the 64-bit view explicitly, so the result does not depend on the bitness of the test.
    // A failing ASSERT leaves this helper only; the calling test goes on.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &key), ERROR_SUCCESS);
    RegSetValueExW(key, L"Record", 0, REG_BINARY, reinterpret_cast<const BYTE *>(bytes.data()),
                   static_cast<DWORD>(bytes.size()));
    RegCloseKey(key);
}

class EndpointLocator : public ::testing::Test {
protected:
    // The fake is one instance for the process and is installed once for the suite. SetUp then
    // clears its assignments, so a descriptor given in one test does not reach the next.
    static void SetUpTestSuite() { KeyDescriptorFake::instance().install(); }
    void SetUp() override
    {
        // In a child run the fixture must not touch the registry: deleting the trees would destroy
        // the very state the parent is about to inspect.
        if (!childAction().empty())
            GTEST_SKIP() << "child run";
        KeyDescriptorFake::instance().clear();
        deleteMachineTree(L"SOFTWARE\\Vornel\\Endpoints");
        deleteMachineTree(L"SOFTWARE\\Vornel\\TransactionEndpoints");
    }
};

} // namespace

// "endpoint:<checkpoint>" or "binding:<checkpoint>": registers the endpoint
// (or binds the transaction) and ends the process at the checkpoint. "idle":
// waits, as a caller process whose token is checked.
TEST(LocatorChild, Run)
{
    const std::wstring action = childAction();
    // With no work for this test, as in an ordinary run of the whole program, it is skipped.
    // Otherwise it would go on to register and end the process.
    if (!idleIfAskedTo(action))
        GTEST_SKIP();
    // The parent's installation does not carry over to another process, so the child installs its
    // own.
    KeyDescriptorFake::instance().install();
    const std::string text(action.begin(), action.end());
    // Splits at the first colon: "endpoint:endpointWritten" gives the kind "endpoint" and the
    // checkpoint "endpointWritten".
    const std::string kind = text.substr(0, text.find(':'));
    const std::string at = text.substr(text.find(':') + 1);
    RegistryFaultInjector faults{[at](std::string_view hit) {
        // TerminateProcess ends the child on the spot, without destructors or exit handlers, so
        // the registry is left as a crash would leave it. Exit code 9 tells the parent that the
        // checkpoint was really reached.
        if (hit == at)
            TerminateProcess(GetCurrentProcess(), 9);
    }};
    if (kind == "endpoint")
        Locator::registerEndpoint(endpointRecord(), faults);
    else
        Locator::bindTransactionEndpoint(kTransaction, endpointRecord(), faults);
    // Reached when the named checkpoint was not hit. The code 0 then fails the parent's check for
    // 9, so a misspelled name cannot pass unnoticed. It also ends the child before other tests can
    // run.
    ExitProcess(0);
}

TEST(EndpointKeyAudit, HandBuiltDescriptors)
{
    // The rows separate three failures: without a DACL it is "unavailable", with an empty one or
    // without the Authenticated Users entry it is "incomplete", and any write right for others is
    // refused even when the three expected entries are present. In 0x20002 the low bit set is
    // KEY_SET_VALUE, enough to count as writing. A deny entry is tolerated.
    const struct {
        const wchar_t *sddl;
        const char *error;
    } cases[] = {
        {L"O:BAG:BAD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;KR;;;AU)", "no error"},
        {L"O:SYG:SYD:P(D;;KA;;;WD)(A;;KA;;;SY)(A;;KA;;;BA)(A;;KR;;;AU)", "no error"},
        {L"O:BAG:BAD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;GR;;;AU)", "no error"},
        {L"O:BAG:BAD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;0x20002;;;AU)",
         "protected helper locator grants untrusted write authority"},
        {L"O:BAG:BAD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;KR;;;AU)(A;;GW;;;BU)",
         "protected helper locator grants untrusted write authority"},
        {L"O:BAG:BAD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;KR;;;AU)(A;;GA;;;WD)",
         "protected helper locator grants untrusted write authority"},
        {L"O:BAG:BAD:(A;;KA;;;SY)(A;;KA;;;BA)(A;;KR;;;AU)", "protected helper locator owner or DACL is invalid"},
        {L"O:AUG:BAD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;KR;;;AU)", "protected helper locator owner or DACL is invalid"},
        {L"O:BAG:BAD:P(A;;KA;;;SY)(A;;KA;;;BA)", "protected helper locator DACL is incomplete"},
        {L"O:BAG:BAD:P", "protected helper locator DACL is incomplete"},
        {L"O:BAG:BA", "protected helper locator DACL is unavailable"},
    };
    for (const auto &c : cases) {
        const auto descriptor = descriptorFromSddl(c.sddl);
        ASSERT_TRUE(descriptor.get());
        EXPECT_EQ(errorOf([&] { Locator::auditKeyDescriptor(descriptor.get()); }), c.error)
            << std::string(c.sddl, c.sddl + wcslen(c.sddl));
    }
}

TEST_F(EndpointLocator, RegisterConfirmAndRefuseChange)
{
    const ProtectedHelperEndpointRecord record = endpointRecord();
    WriteCounter counter;
    // A missing record is an empty result, not an exception, so a caller can tell "not registered"
    // from "registered but unusable".
    EXPECT_FALSE(Locator::loadEndpoint(record.packageId, record.helperPath));
    Locator::registerEndpoint(record, counter.injector());
    EXPECT_EQ(counter.writes, 1);
    Locator::registerEndpoint(record, counter.injector());
    EXPECT_EQ(counter.writes, 1);
    // Same package and path but another digest, hence the same key. The stored record wins and the
    // write count stays at 1.
    EXPECT_EQ(errorOf([&] { Locator::registerEndpoint(endpointRecord(std::string(64, 'c')), counter.injector()); }),
              "protected helper endpoint immutable binding changed");
    EXPECT_EQ(counter.writes, 1);

    // Spellings of one helper path name one key and load the one record.
    for (const std::u16string path :
         {u"c:\\program files\\velmira\\VORNEL_INSTALL_HELPER.EXE",
          u"\\\\?\\C:\\Program Files\\Velmira\\vornel_install_helper.exe",
          u"C:/Program Files/Velmira/vornel_install_helper.exe",
          u"C:\\Program Files\\Velmira\\vornel_install_helper.exe\\"}) {
        // Equal key paths show that the spelling is normalised before the key name is derived.
        // Loading then proves that the stored path is compared in the same way, as the record
        // keeps its first spelling.
        EXPECT_EQ(Locator::endpointKeyPath(record.packageId, path), Locator::endpointKeyPath(record.packageId, record.helperPath));
        const auto loaded = Locator::loadEndpoint(record.packageId, path);
        ASSERT_TRUE(loaded);
        EXPECT_TRUE(loaded->equals(record));
    }
    // The package is part of the key as well, so one helper path under another package finds
    // nothing.
    EXPECT_FALSE(Locator::loadEndpoint("com.zuvi.other", record.helperPath));
    // A relative path would mean different files in different working directories, so it is
    // refused before a key name is made from it.
    EXPECT_EQ(errorOf([&] { Locator::endpointKeyPath(record.packageId, u"Velmira\\vornel_install_helper.exe"); }),
              "protected helper endpoint path is not absolute");
    EXPECT_EQ(errorOf([&] { Locator::endpointKeyPath("Bad Package", record.helperPath); }),
              "protected helper endpoint package ID is invalid");

    // A key whose descriptor lets Authenticated Users write is refused before its value is read.
    const std::wstring path = Locator::endpointKeyPath(record.packageId, record.helperPath);
    // The fake is given the last component of the path with its backslash, the same form as
    // "\\VornelTest-A" further down. The descriptor grants Authenticated Users reading and writing
    // in separate entries; the reading entry would be accepted by itself.
    KeyDescriptorFake::instance().assign(path.substr(path.rfind(L'\\')),
                                         L"O:BAG:BAD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;0x20019;;;AU)(A;;KW;;;AU)");
    EXPECT_EQ(errorOf([&] { Locator::loadEndpoint(record.packageId, record.helperPath); }),
              "protected helper locator grants untrusted write authority");
}

TEST_F(EndpointLocator, StoredRecordShapes)
{
    const ProtectedHelperEndpointRecord record = endpointRecord();
    Locator::registerEndpoint(record);
    const std::wstring path = Locator::endpointKeyPath(record.packageId, record.helperPath);
    const std::string bytes = record.serialize();
    std::string extra = bytes;
    // Inserting before the last character puts the new member inside the closing brace. The value
    // stays well-formed JSON, so the refusal concerns the set of fields.
    extra.insert(extra.size() - 1, ",\"zz\":1");
    std::string padded = bytes;
    // Pads the record with blanks to exactly 131072 bytes. At that size it passes the length check
    // and fails as non-canonical; one more blank fails the length check itself, which fixes the
    // limit from both sides.
    padded.append(131072 - bytes.size(), ' ');
    const struct {
        const char *name;
        std::string value;
        const char *error;
    } cases[] = {
        {"extra member", extra, "protected helper endpoint fields changed"},
        {"white space", " " + bytes, "protected helper endpoint record is not canonical JSON"},
        {"at limit", padded, "protected helper endpoint record is not canonical JSON"},
        {"over limit", padded + " ", "protected helper locator record is invalid"},
        {"empty", "", "protected helper locator record is invalid"},
    };
    for (const auto &c : cases) {
        setEndpointValue(path, c.value);
        // Loading and registering must fail with the same message, since registration reads what
        // is stored before it decides whether to write.
        EXPECT_EQ(errorOf([&] { Locator::loadEndpoint(record.packageId, record.helperPath); }), c.error) << c.name;
        // An unreadable stored record is never overwritten by registration.
        EXPECT_EQ(errorOf([&] { Locator::registerEndpoint(record); }), c.error) << c.name;
    }
}

TEST_F(EndpointLocator, TransactionBinding)
{
    const ProtectedHelperEndpointRecord record = endpointRecord();
    WriteCounter counter;
    EXPECT_FALSE(Locator::loadTransactionEndpoint(kTransaction));
    Locator::bindTransactionEndpoint(kTransaction, record, counter.injector());
    // Binding again with an equal record succeeds without a second write, so a transaction that is
    // resumed may repeat the step.
    Locator::bindTransactionEndpoint(kTransaction, record, counter.injector());
    EXPECT_EQ(counter.writes, 1);
    // A transaction keeps the endpoint it was first bound to, even if another record with the same
    // path is offered later.
    EXPECT_EQ(errorOf([&] { Locator::bindTransactionEndpoint(kTransaction, endpointRecord(std::string(64, 'c'))); }),
              "protected transaction endpoint binding changed");
    const auto loaded = Locator::loadTransactionEndpoint(kTransaction);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->equals(record));
    // Unlike helper paths, ids are not normalised. Capitals are an error instead of a second
    // spelling of the same transaction.
    EXPECT_EQ(errorOf([&] { Locator::loadTransactionEndpoint("0F8FAD5B-D9CB-469F-A165-70867728950E"); }),
              "protected transaction endpoint ID is invalid");
}

TEST_F(EndpointLocator, CrashAtEveryDurableStep)
{
    const ProtectedHelperEndpointRecord record = endpointRecord();
    // The record exists from the "written" checkpoint on. A stop after the key was created leaves
    // a key without a value, the one state in which the two kinds of record behave differently on
    // a second attempt.
    const struct {
        const wchar_t *action;
        bool recordLeft;
    } cases[] = {
        {L"endpoint:endpointKeyCreated", false}, {L"endpoint:endpointWritten", true},
        {L"endpoint:endpointFlushed", true},     {L"binding:bindingKeyCreated", false},
        {L"binding:bindingWritten", true},       {L"binding:bindingFlushed", true},
    };
    for (const auto &c : cases) {
        // Called by hand because the framework runs it once per test, not per row. Each child
        // therefore starts from deleted trees.
        SetUp();
        const std::string name(c.action, c.action + wcslen(c.action));
        UniqueHandle child = startChildTest(L"LocatorChild.Run", c.action);
        ASSERT_TRUE(child);
        EXPECT_EQ(waitExitCode(child.get()), 9u) << name;
        // rfind with position 0 tests for a prefix without searching the rest of the string.
        if (name.rfind("endpoint", 0) == 0) {
            // A key without its value must read as "no record" here, otherwise the registration
            // below could not complete it.
            EXPECT_EQ(Locator::loadEndpoint(record.packageId, record.helperPath).has_value(), c.recordLeft) << name;
            // A re-run completes a key left without its record, or confirms it.
            Locator::registerEndpoint(record);
            EXPECT_TRUE(Locator::loadEndpoint(record.packageId, record.helperPath)->equals(record)) << name;
        } else {
            EXPECT_EQ(Locator::loadTransactionEndpoint(kTransaction).has_value(), c.recordLeft) << name;
            // A binding is stricter than an endpoint: a key left without its record is refused as
            // changed and is not filled in. With the record in place, binding again confirms it.
            EXPECT_EQ(errorOf([&] { Locator::bindTransactionEndpoint(kTransaction, record); }),
                      c.recordLeft ? "no error" : "protected transaction endpoint binding changed")
                << name;
        }
    }
}

// ---- uninstall entries -------------------------------------------------------

namespace {

namespace Uninstall = vornel::helper::UninstallRecordLocator;

const std::string kPackage = "com.zuvi.velmira";
const std::u16string kTarget = u"C:\\Program Files\\Velmira";
// The owner is written as a full SID because SDDL has no two-letter alias for TrustedInstaller. It
// holds the sole writing entry, while SYSTEM and Users may read.
const wchar_t *const kTrustedInstallerOnly =
    L"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464G:SYD:P"
    L"(A;;KA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)(A;;KR;;;BU)(A;;KR;;;SY)";

// Describes one value down to its exact characters, so a test can leave out the terminator or put
// a NUL in the middle.
struct EntryValue {
    const wchar_t *name;
    DWORD type;
    std::wstring data; // written as given, without an added terminator
};

// Creates the entry in the chosen registry view and stores its values unchanged. Opening an
// existing entry is fine too, as RegCreateKeyExW covers both cases.
void writeEntry(REGSAM view, const std::wstring &name, const std::vector<EntryValue> &values)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(Uninstall::kUninstallKeyPath) + L"\\" + name).c_str(),
                              0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // NtSetValueKey stores the bytes as given; Wine's RegSetValueExW adds a
    // missing string terminator.
    struct Name {
        USHORT length, maximum;
        PWSTR buffer;
    };
    using SetValue = LONG(NTAPI *)(HANDLE, Name *, ULONG, ULONG, const void *, ULONG);
    // Every Windows process has ntdll loaded, so asking for its module handle is enough and there
    // is nothing to release.
    const auto set = reinterpret_cast<SetValue>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtSetValueKey")));
    ASSERT_TRUE(set);
    for (const auto &v : values) {
        const USHORT bytes = static_cast<USHORT>(wcslen(v.name) * sizeof(wchar_t));
        Name name{bytes, bytes, const_cast<PWSTR>(v.name)};
        // The size is taken from the string's length, not from a terminator, so a NUL inside the
        // data is written as well. The native call returns 0 on success.
        EXPECT_EQ(set(key, &name, 0, v.type, v.data.data(), static_cast<ULONG>(v.data.size() * sizeof(wchar_t))), 0);
    }
    RegCloseKey(key);
}

// Adds the one NUL that a well-formed REG_SZ ends with. It is built with an explicit count,
// because appending the literal L"\\0" would add nothing.
std::wstring sz(const std::wstring &text)
{
    return text + std::wstring(1, L'\0');
}

// By default the entry agrees with kTarget and kPackage, so a test can vary the location alone.
void writeMatchingEntry(REGSAM view, const std::wstring &name, const std::wstring &location = sz(L"C:\\Program Files\\Velmira"))
{
    writeEntry(view, name,
               {{L"InstallLocation", REG_SZ, location}, {L"VornelPackageId", REG_SZ, sz(L"com.zuvi.velmira")}});
}

// Works on two fixed names in both views, so the machine's real uninstall entries are left alone.
void deleteTestEntries()
{
    for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY})
        for (const wchar_t *name : {L"VornelTest-A", L"VornelTest-B"})
            deleteMachineTree((std::wstring(Uninstall::kUninstallKeyPath) + L"\\" + name).c_str(), view);
}

// Fixture for the search. One idle child serves as the restricted caller for the whole suite,
// since its token is read and not changed and starting a process per test would be slow.
class UninstallLocator : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        KeyDescriptorFake::instance().install();
        // release gives up the handle's automatic closing, so TearDownTestSuite has to close it.
        // The last argument asks for a restricted child; BothViewsAndWriteProtection passes false
        // for an elevated one.
        s_restricted = startChildTest(L"LocatorChild.Run", L"idle", true).release();
    }
    static void TearDownTestSuite()
    {
        // The child waits and would outlive the tests: closing a handle does not end the process
        // behind it.
        TerminateProcess(s_restricted, 0);
        CloseHandle(s_restricted);
    }
    void SetUp() override
    {
        if (!childAction().empty())
            GTEST_SKIP() << "child run";
        KeyDescriptorFake::instance().clear();
        deleteTestEntries();
    }
    void TearDown() override { deleteTestEntries(); }
    static HANDLE s_restricted;
};
HANDLE UninstallLocator::s_restricted = nullptr;

} // namespace

TEST(UninstallKeyProtection, HandBuiltDescriptors)
{
    // The answer is a plain yes or no, and the rules differ from the endpoint audit:
    // TrustedInstaller may be the owner, and Administrators alone may hold the write right. At
    // least one accepted writer is needed, so a key with reading entries only is not protected.
    const struct {
        const wchar_t *sddl;
        bool isProtected;
    } cases[] = {
        {kTrustedInstallerOnly, true},
        {L"O:SYG:SYD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;KR;;;BU)", true},
        {L"O:SYG:SYD:P(D;;KA;;;WD)(A;;KA;;;BA)", true},
        {L"O:SYG:SYD:P(A;;KR;;;SY)(A;;KR;;;BU)", false},         // nobody may write
        {L"O:SYG:SYD:(A;;KA;;;SY)(A;;KA;;;BA)", false},          // not protected
        {L"O:BUG:SYD:P(A;;KA;;;SY)", false},                     // owned by Users
        {L"O:SYG:SYD:P(A;;KA;;;SY)(A;;0x20;;;BU)", false},       // KEY_CREATE_LINK
        {L"O:SYG:SYD:P(A;;KA;;;SY)(A;;GW;;;BU)", false},         // generic write maps to KEY_WRITE
        {L"O:SYG:SYD:P(A;;KA;;;SY)(A;CIIO;GW;;;BU)", true},      // inherit-only: nothing on this key
        {L"O:SYG:SY", false},
    };
    for (const auto &c : cases) {
        const auto descriptor = descriptorFromSddl(c.sddl);
        ASSERT_TRUE(descriptor.get());
        EXPECT_EQ(Uninstall::isUninstallDescriptorProtected(descriptor.get()), c.isProtected)
            << std::string(c.sddl, c.sddl + wcslen(c.sddl));
    }
}

TEST_F(UninstallLocator, LocationAndPackageMatching)
{
    const struct {
        std::wstring location;
        bool matches;
    } cases[] = {
        {sz(L"C:\\Program Files\\Velmira"), true},
        {sz(L"c:\\PROGRAM FILES\\velmira\\"), true},
        {sz(L"\\\\?\\C:\\Program Files\\Velmira"), true},
        {sz(L"C:\\Program Files"), false},
        {sz(L"C:\\Program Files\\Velmira\\bin"), false},
        {L"C:\\Program Files\\Velmira", false}, // no terminator
    };
    for (const auto &c : cases) {
        deleteTestEntries();
        writeMatchingEntry(KEY_WOW64_64KEY, L"VornelTest-A", c.location);
        EXPECT_EQ(Uninstall::findInstallLocation(kTarget, kPackage, s_restricted).has_value(), c.matches)
            << std::string(c.location.begin(), c.location.end());
    }
    // The location is right in all rows, so the package value decides. In the NUL row, 18 covers
    // the 16 characters of the id, the NUL and an x; a comparison that stopped at the NUL would
    // take it for a match.
    const struct {
        const char *name;
        EntryValue package;
        bool matches;
    } packages[] = {
        {"other case", {L"VornelPackageId", REG_SZ, sz(L"COM.ZUVI.VELMIRA")}, true},
        {"expandable", {L"VornelPackageId", REG_EXPAND_SZ, sz(L"com.zuvi.velmira")}, false},
        {"no terminator", {L"VornelPackageId", REG_SZ, L"com.zuvi.velmira"}, false},
        {"embedded NUL", {L"VornelPackageId", REG_SZ, sz(std::wstring(L"com.zuvi.velmira\0x", 18))}, false},
        {"other package", {L"VornelPackageId", REG_SZ, sz(L"com.zuvi.other")}, false},
    };
    for (const auto &p : packages) {
        deleteTestEntries();
        writeEntry(KEY_WOW64_64KEY, L"VornelTest-A", {{L"InstallLocation", REG_SZ, sz(L"C:\\Program Files\\Velmira")}, p.package});
        EXPECT_EQ(Uninstall::findInstallLocation(kTarget, kPackage, s_restricted).has_value(), p.matches) << p.name;
    }
    // A relative target, an empty package and a null caller all give an empty result instead of an
    // exception. Without a caller, the separate findProtectedInstallLocation has to be used.
    EXPECT_FALSE(Uninstall::findInstallLocation(u"Program Files\\Velmira", kPackage, s_restricted));
    EXPECT_FALSE(Uninstall::findInstallLocation(kTarget, "", s_restricted));
    EXPECT_FALSE(Uninstall::findInstallLocation(kTarget, kPackage, nullptr));
}

TEST_F(UninstallLocator, BothViewsAndWriteProtection)
{
    // The same name is written in both views, giving two matching entries of which one has to be
    // chosen in a repeatable way.
    writeMatchingEntry(KEY_WOW64_64KEY, L"VornelTest-A");
    writeMatchingEntry(KEY_WOW64_32KEY, L"VornelTest-A");
    // The 32-bit entry's text is the smaller.
    EXPECT_EQ(Uninstall::findInstallLocation(kTarget, kPackage, s_restricted),
              "vornel-uninstall-record-v12:3212:VornelTest-A24:c:\\program files\\velmira16:com.zuvi.velmira");

    // An entry the requesting user may write does not count; an elevated
    // caller may write every entry.
    KeyDescriptorFake::instance().assign(L"\\VornelTest-A", L"O:BAG:BAD:P(A;;KA;;;BA)(A;;KA;;;BU)");
    // An empty result means that the entries of both views were rejected, as either one would have
    // been returned.
    EXPECT_FALSE(Uninstall::findInstallLocation(kTarget, kPackage, s_restricted));
    KeyDescriptorFake::instance().clear();
    // The assignments were cleared just before, so the entries are again as they were when the
    // restricted caller found one. The difference in the result comes from the caller.
    UniqueHandle elevated = startChildTest(L"LocatorChild.Run", L"idle", false);
    EXPECT_FALSE(Uninstall::findInstallLocation(kTarget, kPackage, elevated.get()));
    // Closing the handle at the end of the test would leave the idle child running.
    TerminateProcess(elevated.get(), 0);

    // Without a caller only protected entries count: TrustedInstaller-only
    // writing does, an entry as Wine describes it does not.
    EXPECT_FALSE(Uninstall::findProtectedInstallLocation(kTarget, kPackage));
    KeyDescriptorFake::instance().assign(L"\\VornelTest-A", kTrustedInstallerOnly);
    // The text equals the one found for a caller, so records obtained in the two ways can be
    // compared directly.
    EXPECT_EQ(Uninstall::findProtectedInstallLocation(kTarget, kPackage),
              "vornel-uninstall-record-v12:3212:VornelTest-A24:c:\\program files\\velmira16:com.zuvi.velmira");
}
