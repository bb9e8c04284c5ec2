#include "tests/windows/support/registry_test_support.h"
#include "windows/protected_helper_locator.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace vornel::helper;
using namespace vornel::helper::test;
namespace Locator = vornel::helper::WindowsProtectedHelperLocator;
using vornel::windows::UniqueHandle;

namespace {

const std::string kTransaction = "0f8fad5b-d9cb-469f-a165-70867728950e";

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

std::string errorOf(const std::function<void()> &action)
{
    try {
        action();
    } catch (const std::exception &error) {
        return error.what();
    }
    return "no error";
}

struct WriteCounter {
    int writes = 0;
    RegistryFaultInjector injector()
    {
        return {[this](std::string_view checkpoint) {
            if (checkpoint == Locator::checkpoint::kEndpointWritten || checkpoint == Locator::checkpoint::kBindingWritten)
                ++writes;
        }};
    }
};

void setEndpointValue(const std::wstring &path, const std::string &bytes)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &key), ERROR_SUCCESS);
    RegSetValueExW(key, L"Record", 0, REG_BINARY, reinterpret_cast<const BYTE *>(bytes.data()),
                   static_cast<DWORD>(bytes.size()));
    RegCloseKey(key);
}

class EndpointLocator : public ::testing::Test {
protected:
    static void SetUpTestSuite() { KeyDescriptorFake::instance().install(); }
    void SetUp() override
    {
        if (!childAction().empty())
            GTEST_SKIP() << "child run";
        KeyDescriptorFake::instance().clear();
        deleteMachineTree(L"SOFTWARE\\Vornel\\Endpoints");
        deleteMachineTree(L"SOFTWARE\\Vornel\\TransactionEndpoints");
    }
};

} // namespace

// "endpoint:<checkpoint>" or "binding:<checkpoint>": registers the endpoint
// (or binds the transaction) and ends the process at the checkpoint.
TEST(LocatorChild, Run)
{
    const std::wstring action = childAction();
    if (action.empty())
        GTEST_SKIP();
    KeyDescriptorFake::instance().install();
    const std::string text(action.begin(), action.end());
    const std::string kind = text.substr(0, text.find(':'));
    const std::string at = text.substr(text.find(':') + 1);
    RegistryFaultInjector faults{[at](std::string_view hit) {
        if (hit == at)
            TerminateProcess(GetCurrentProcess(), 9);
    }};
    if (kind == "endpoint")
        Locator::registerEndpoint(endpointRecord(), faults);
    else
        Locator::bindTransactionEndpoint(kTransaction, endpointRecord(), faults);
    ExitProcess(0);
}

TEST(EndpointKeyAudit, HandBuiltDescriptors)
{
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
        const auto descriptor = LocalSecurityDescriptor::fromSddl(c.sddl);
        ASSERT_TRUE(descriptor);
        EXPECT_EQ(errorOf([&] { Locator::auditKeyDescriptor(descriptor.get()); }), c.error)
            << std::string(c.sddl, c.sddl + wcslen(c.sddl));
    }
}

TEST_F(EndpointLocator, RegisterConfirmAndRefuseChange)
{
    const ProtectedHelperEndpointRecord record = endpointRecord();
    WriteCounter counter;
    EXPECT_FALSE(Locator::loadEndpoint(record.packageId, record.helperPath));
    Locator::registerEndpoint(record, counter.injector());
    EXPECT_EQ(counter.writes, 1);
    Locator::registerEndpoint(record, counter.injector());
    EXPECT_EQ(counter.writes, 1);
    EXPECT_EQ(errorOf([&] { Locator::registerEndpoint(endpointRecord(std::string(64, 'c')), counter.injector()); }),
              "protected helper endpoint immutable binding changed");
    EXPECT_EQ(counter.writes, 1);

    // Spellings of one helper path name one key and load the one record.
    for (const std::u16string path :
         {u"c:\\program files\\velmira\\VORNEL_INSTALL_HELPER.EXE",
          u"\\\\?\\C:\\Program Files\\Velmira\\vornel_install_helper.exe",
          u"C:/Program Files/Velmira/vornel_install_helper.exe",
          u"C:\\Program Files\\Velmira\\vornel_install_helper.exe\\"}) {
        EXPECT_EQ(Locator::endpointKeyPath(record.packageId, path), Locator::endpointKeyPath(record.packageId, record.helperPath));
        const auto loaded = Locator::loadEndpoint(record.packageId, path);
        ASSERT_TRUE(loaded);
        EXPECT_TRUE(loaded->equals(record));
    }
    EXPECT_FALSE(Locator::loadEndpoint("com.zuvi.other", record.helperPath));
    EXPECT_EQ(errorOf([&] { Locator::endpointKeyPath(record.packageId, u"Velmira\\vornel_install_helper.exe"); }),
              "protected helper endpoint path is not absolute");
    EXPECT_EQ(errorOf([&] { Locator::endpointKeyPath("Bad Package", record.helperPath); }),
              "protected helper endpoint package ID is invalid");

    // A key whose descriptor lets Authenticated Users write is refused before its value is read.
    const std::wstring path = Locator::endpointKeyPath(record.packageId, record.helperPath);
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
    extra.insert(extra.size() - 1, ",\"zz\":1");
    std::string padded = bytes;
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
    Locator::bindTransactionEndpoint(kTransaction, record, counter.injector());
    EXPECT_EQ(counter.writes, 1);
    EXPECT_EQ(errorOf([&] { Locator::bindTransactionEndpoint(kTransaction, endpointRecord(std::string(64, 'c'))); }),
              "protected transaction endpoint binding changed");
    const auto loaded = Locator::loadTransactionEndpoint(kTransaction);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->equals(record));
    EXPECT_EQ(errorOf([&] { Locator::loadTransactionEndpoint("0F8FAD5B-D9CB-469F-A165-70867728950E"); }),
              "protected transaction endpoint ID is invalid");
}

TEST_F(EndpointLocator, CrashAtEveryDurableStep)
{
    const ProtectedHelperEndpointRecord record = endpointRecord();
    const struct {
        const wchar_t *action;
        bool recordLeft;
    } cases[] = {
        {L"endpoint:endpointKeyCreated", false}, {L"endpoint:endpointWritten", true},
        {L"endpoint:endpointFlushed", true},     {L"binding:bindingKeyCreated", false},
        {L"binding:bindingWritten", true},       {L"binding:bindingFlushed", true},
    };
    for (const auto &c : cases) {
        SetUp();
        const std::string name(c.action, c.action + wcslen(c.action));
        UniqueHandle child = startChildTest(L"LocatorChild.Run", c.action);
        ASSERT_TRUE(child);
        EXPECT_EQ(waitExitCode(child.get()), 9u) << name;
        if (name.rfind("endpoint", 0) == 0) {
            EXPECT_EQ(Locator::loadEndpoint(record.packageId, record.helperPath).has_value(), c.recordLeft) << name;
            // A re-run completes a key left without its record, or confirms it.
            Locator::registerEndpoint(record);
            EXPECT_TRUE(Locator::loadEndpoint(record.packageId, record.helperPath)->equals(record)) << name;
        } else {
            EXPECT_EQ(Locator::loadTransactionEndpoint(kTransaction).has_value(), c.recordLeft) << name;
            EXPECT_EQ(errorOf([&] { Locator::bindTransactionEndpoint(kTransaction, record); }),
                      c.recordLeft ? "no error" : "protected transaction endpoint binding changed")
                << name;
        }
    }
}
