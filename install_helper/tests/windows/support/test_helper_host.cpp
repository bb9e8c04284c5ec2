// The helper's entry with its install side replaced: a recording authorizer
// whose transaction logs each call, a pass-through per-user recovery host,
// and events written to the same log. The log is the file named by
// VORNEL_TEST_HOST_LOG. Wine keeps no security descriptors of files and
// registry keys, so the host reads them as a protected installation would
// have them: its files writable by LocalSystem only (an elevated caller may
// not change them), its registry keys as the helper creates them.

#include "runtime/json_value.h"
#include "tests/windows/support/exact_user_fake.h"
#include "tests/windows/support/registry_test_support.h"
#include "windows/helper_entry.h"

#include <windows.h>
#include <sddl.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

namespace rt = vornel::runtime::internal;
using namespace vornel::helper;

namespace {

void logLine(const std::string &line)
{
    wchar_t path[32768];
    const DWORD n = GetEnvironmentVariableW(L"VORNEL_TEST_HOST_LOG", path, 32768);
    if (n == 0 || n >= 32768)
        return;
    if (FILE *file = _wfopen(path, L"ab")) {
        std::fprintf(file, "%s\n", line.c_str());
        std::fclose(file);
    }
}

class RecordingTransaction final : public rt::NativeInstallPreparedTransactionV1 {
public:
    RecordingTransaction(std::string transactionId, DWORD callerProcessId)
        : m_transactionId(std::move(transactionId)), m_caller(OpenProcess(SYNCHRONIZE, FALSE, callerProcessId))
    {
    }
    ~RecordingTransaction() override
    {
        if (m_caller)
            CloseHandle(m_caller);
    }
    std::string transactionId() const override { return m_transactionId; }
    std::string prepare() override
    {
        logLine("prepare");
        rt::JsonValue::Object journal;
        journal.emplace("transactionId", rt::JsonValue::fromString(m_transactionId));
        return rt::JsonValue::serialize(rt::JsonValue::fromObject(std::move(journal)));
    }
    void acceptCommit() override { logLine("acceptCommit"); }
    void commit() override
    {
        const bool exited = m_caller && WaitForSingleObject(m_caller, 0) == WAIT_OBJECT_0;
        logLine(std::string("commit callerExited=") + (exited ? "1" : "0"));
    }
    void rollback() override { logLine("rollback"); }

private:
    std::string m_transactionId;
    HANDLE m_caller;
};

class RecordingAuthorizer final : public rt::NativeInstallRequestAuthorizerV1 {
public:
    explicit RecordingAuthorizer(std::string helperSha256) : m_sha(std::move(helperSha256)) {}
    std::string helperEndpointIdentitySha256() const override { return m_sha; }
    std::unique_ptr<rt::NativeInstallPreparedTransactionV1> authorize(const rt::NativeInstallRequest &request) override
    {
        logLine("authorize");
        return std::make_unique<RecordingTransaction>(request.transactionId, DWORD(request.caller.processId));
    }

private:
    std::string m_sha;
};

} // namespace

int wmain(int, wchar_t **)
{
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv)
        return ERROR_BAD_ARGUMENTS;
    HelperEntryServices services = standardHelperEntryServices();
    vornel::helper::test::KeyDescriptorFake::instance().install();
    services.contextSeams.files.readSecurityDescriptor = [](HANDLE, std::vector<unsigned char> &out) -> DWORD {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:SYG:SYD:P(A;;FA;;;SY)(A;;0x1200a9;;;BA)(A;;0x1200a9;;;BU)",
                                                                  SDDL_REVISION_1, &descriptor, nullptr))
            return ERROR_INVALID_SECURITY_DESCR;
        const auto *bytes = static_cast<const unsigned char *>(descriptor);
        out.assign(bytes, bytes + GetSecurityDescriptorLength(descriptor));
        LocalFree(descriptor);
        return ERROR_SUCCESS;
    };
    services.reportEvent = [](unsigned index) { logLine("event " + std::to_string(1000 + index)); };
    services.protectedAuthorizer = [](const WindowsHelperContext &context, HANDLE) {
        return std::make_unique<RecordingAuthorizer>(context.policy().helperSha256);
    };
    services.portableAuthorizer = [](const WindowsPortableHelperContext &context, const PortableRecoveryHostEndpoint &,
                                     HANDLE) { return std::make_unique<RecordingAuthorizer>(context.policy().helperSha256); };
    // The stable recovery host for real, its descriptors read back through
    // the exact-user fake and its events in the log.
    static vornel::helper::test::ExactUserFakeSecurity exactUser;
    static PortableRecoveryHostSeams hostSeams;
    exactUser.install(hostSeams.storage.files);
    hostSeams.report = services.reportEvent;
    services.preparePortableRecoveryHost = [](const rt::HelperPolicy &policy, const HelperExecutableIdentity &helper,
                                              HANDLE caller) {
        return preparePortableRecoveryHost(policy, helper, caller, hostSeams);
    };
    services.portableRecoveryContext = [] { return buildPortableRecoveryHostContext(hostSeams); };
#ifdef VORNEL_HOST_VARIANT
    // A second build of the host: the same program under another digest.
    logLine("variant " VORNEL_HOST_VARIANT);
#endif
    const int code = HelperCommandLine(argc, argv, services);
    logLine("exit " + std::to_string(code));
    LocalFree(argv);
    return code;
}
