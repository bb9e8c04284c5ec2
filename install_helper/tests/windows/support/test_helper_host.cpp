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
#include "tests/windows/support/task_scheduler_fake.h"
#include "windows/files/handle_relative_files.h"
#include "windows/front/helper_context.h"
#include "windows/front/helper_entry.h"
#include "windows/transactions/file_transaction.h"
#include "windows/transactions/install_authorizers.h"
#include "windows/staging/protected_zip_extraction.h"
#include "windows/persistence/protected_helper_locator.h"
#include "windows/recovery/recovery_host.h"

#include <windows.h>
#include <sddl.h>
#include <shellapi.h>

#include <atomic>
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

// Wine keeps no descriptor: every object the install side reads back answers
// with the one its restage creates objects with.
std::function<DWORD(HANDLE, std::vector<unsigned char> &)> restageDescriptorReader(bool portable, HANDLE caller)
{
    // Taken once: a caller that has died has no token left to read.
    const std::wstring sddl = vornel::windows::restageSecurityDescriptorText(portable, caller);
    return [sddl](HANDLE, std::vector<unsigned char> &out) -> DWORD {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
            return ERROR_INVALID_SECURITY_DESCR;
        const auto *bytes = static_cast<const unsigned char *>(descriptor);
        out.assign(bytes, bytes + GetSecurityDescriptorLength(descriptor));
        LocalFree(descriptor);
        return ERROR_SUCCESS;
    };
}

// A real transaction, logging each step that fails.
class LoggingTransaction final : public rt::NativeInstallPreparedTransactionV1 {
public:
    explicit LoggingTransaction(std::unique_ptr<rt::NativeInstallPreparedTransactionV1> real) : m_real(std::move(real)) {}
    std::string transactionId() const override { return m_real->transactionId(); }
    std::string prepare() override { return logged("prepare", [&] { return m_real->prepare(); }); }
    void acceptCommit() override { logged("acceptCommit", [&] { m_real->acceptCommit(); }); }
    void commit() override { logged("commit", [&] { m_real->commit(); }); }
    void rollback() override { logged("rollback", [&] { m_real->rollback(); }); }

private:
    template <typename Step>
    static auto logged(const char *name, Step &&step) -> decltype(step())
    {
        try {
            return step();
        } catch (const std::exception &error) {
            logLine(std::string(name) + " failed: " + error.what());
            throw;
        }
    }
    std::unique_ptr<rt::NativeInstallPreparedTransactionV1> m_real;
};

// The real install side, logging why it refused a request.
class LoggingAuthorizer final : public rt::NativeInstallRequestAuthorizerV1 {
public:
    explicit LoggingAuthorizer(std::unique_ptr<rt::NativeInstallRequestAuthorizerV1> real) : m_real(std::move(real)) {}
    std::string helperEndpointIdentitySha256() const override { return m_real->helperEndpointIdentitySha256(); }
    std::unique_ptr<rt::NativeInstallPreparedTransactionV1> authorize(const rt::NativeInstallRequest &request) override
    {
        try {
            return std::make_unique<LoggingTransaction>(m_real->authorize(request));
        } catch (const std::exception &error) {
            logLine(std::string("refused: ") + error.what());
            throw;
        }
    }

private:
    std::unique_ptr<rt::NativeInstallRequestAuthorizerV1> m_real;
};

// Removes through the real scheduler and logs that it did; starts through
// the seams given (the scheduler fake where Wine lacks the calls).
class LoggingHostController final : public WindowsRecoveryHostController {
public:
    explicit LoggingHostController(TaskSchedulerSeams seams = {}, std::function<void()> started = {})
        : m_real(std::move(seams)), m_started(std::move(started))
    {
    }
    void ensureHostStarted(const RecoveryHostNames &names, std::uint32_t timeout) override
    {
        m_real.ensureHostStarted(names, timeout);
        if (m_started)
            m_started();
    }
    void removeHost(const RecoveryHostNames &names) override
    {
        m_real.removeHost(names);
        logLine("removeHost");
    }

private:
    TaskSchedulerWindowsRecoveryHostController m_real;
    std::function<void()> m_started;
};

// VORNEL_TEST_HOST_CRASH names where an installing session dies (a portable
// one only at "restageExtracting"): inside the
// restage, "restageControlNext" (its control record written, not yet named),
// "restageExtracting" (the first file extracted), "restageExtracted" (the
// whole tree sealed) or "restageReleased" (in the prepare, handing the tree
// over); "lockCreating" (the lock's ".next" made, not yet renamed);
// "hostStarted" (its recovery host ready), "stagePrepared", "backupCreated",
// "targetActivated" (the journal durably in that state), "cleanupFailed"
// (the swap done, the old tree's removal failed, nothing relaunched yet),
// "relaunchProof" (the old tree removed, the relaunch proving the new
// executable) or "launchAttempting" (the relaunch recorded, the process not
// yet started).
std::wstring crashPoint()
{
    const wchar_t *point = _wgetenv(L"VORNEL_TEST_HOST_CRASH");
    return point ? point : L"";
}

void crashHere()
{
    logLine("crash");
    TerminateProcess(GetCurrentProcess(), 99);
}

// The system's identity queries, dying at the first one of an executable
// once the old tree has gone: that is the relaunch proving what it starts.
std::function<bool(HANDLE, vornel::runtime::internal::FileIdentity &)> crashingInRelaunchProof(
    const std::atomic<bool> &cleanedUp)
{
    return [&cleanedUp](HANDLE handle, vornel::runtime::internal::FileIdentity &identity) {
        if (cleanedUp) {
            wchar_t path[32768];
            const DWORD n = GetFinalPathNameByHandleW(handle, path, 32768, 0);
            const std::wstring finalPath(path, n < 32768 ? n : 0);
            if (finalPath.size() > 8 && finalPath.compare(finalPath.size() - 8, 8, L"\\app.exe") == 0)
                crashHere();
        }
        return vornel::windows::systemIdentityInformation(handle, identity);
    };
}

// VORNEL_TEST_HOST_PAUSE, "<point> <file>", holds an installing session at
// "hostStarted" or "stagePrepared" (as above) until the file exists, so that
// a test can run a second install of the same target in between.
std::wstring pausePoint()
{
    const wchar_t *pause = _wgetenv(L"VORNEL_TEST_HOST_PAUSE");
    const std::wstring text = pause ? pause : L"";
    return text.substr(0, text.find(L' '));
}

void pauseHere()
{
    const std::wstring text = _wgetenv(L"VORNEL_TEST_HOST_PAUSE");
    const std::wstring release = text.substr(text.find(L' ') + 1);
    logLine("paused");
    while (GetFileAttributesW(release.c_str()) == INVALID_FILE_ATTRIBUTES)
        Sleep(50);
    logLine("resumed");
}

class PauseInjector final : public vornel::windows::WindowsTransactionFaultInjector {
public:
    explicit PauseInjector(std::uint8_t checkpoint) : m_checkpoint(checkpoint) {}
    void inject(std::uint8_t checkpoint) override
    {
        if (checkpoint == m_checkpoint && !m_done) {
            m_done = true;
            pauseHere();
        }
    }

private:
    std::uint8_t m_checkpoint;
    bool m_done = false;
};

class CrashInjector final : public vornel::windows::WindowsTransactionFaultInjector {
public:
    explicit CrashInjector(std::uint8_t checkpoint) : m_checkpoint(checkpoint) {}
    void inject(std::uint8_t checkpoint) override
    {
        if (checkpoint == m_checkpoint)
            crashHere();
    }

private:
    std::uint8_t m_checkpoint;
};

// The per-user controller through the scheduler fake (its records in the
// directory VORNEL_TEST_HOST_TASKS names), logging removals.
class LoggingPortableController final : public PortableWindowsRecoveryHostController {
public:
    explicit LoggingPortableController(PortableRecoveryTaskSeams seams) : m_real(std::move(seams)) {}
    void ensureHostStarted(const PortableRecoveryHostNames &names, std::uint32_t timeout) override
    {
        m_real.ensureHostStarted(names, timeout);
    }
    void removeHost(const PortableRecoveryHostNames &names) override
    {
        m_real.removeHost(names);
        logLine("removeHost");
    }

private:
    TaskSchedulerPortableWindowsRecoveryHostController m_real;
};

// The recovery host's waits before it tries a blocked clean-up again, at a
// hundredth of their length, each logged so that a test can act then.
void shortenedRetryWait(std::uint64_t milliseconds)
{
    logLine("cleanup retry");
    Sleep(DWORD(milliseconds / 100));
}

std::wstring tasksDirectory()
{
    wchar_t path[32768];
    const DWORD n = GetEnvironmentVariableW(L"VORNEL_TEST_HOST_TASKS", path, 32768);
    if (n && n < 32768)
        return std::wstring(path, n);
    const DWORD t = GetTempPathW(32768, path);
    return std::wstring(path, t) + L"vornel-test-host-tasks";
}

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
    // Wine runs no process as LocalSystem: the recovery host is told it is
    // one, and everything after that check is the real recovery.
    services.protectedRecovery = [](const WindowsHelperContext &context, const std::string &transactionId) {
        RecoveryCoordinatorSeams seams;
        seams.runsAsLocalSystem = [] { return true; };
        seams.runsElevated = [] { return true; };
        seams.reportEvent = [](unsigned index) { logLine("event " + std::to_string(1000 + index)); };
        // Wine cannot open the volume device the barrier flushes.
        seams.files.flushVolume = [](const std::wstring &) -> DWORD { return ERROR_SUCCESS; };
        seams.readSecurityDescriptor = restageDescriptorReader(false, nullptr);
        seams.sleep = shortenedRetryWait;
        LoggingHostController controller;
        return runProtectedRecoveryHost(context, transactionId, controller, seams, [](const RecoveryHostNames &names) {
            logLine("ready");
            signalRecoveryReady(names);
        });
    };
    // A recovery host started by an install says why its context failed.
    if (argc == 3 && std::wstring(argv[1]) == L"--recover-current" && _wgetenv(L"VORNEL_TEST_HOST_INSTALL")) {
        const std::wstring id = argv[2];
        try {
            WindowsHelperContext::forRecovery(std::string(id.begin(), id.end()), services.contextSeams);
        } catch (const std::exception &error) {
            logLine(std::string("recovery context failed: ") + error.what());
        }
    }
    // The preparing side binds a transaction to the registered endpoint; with
    // VORNEL_TEST_HOST_BIND set the host does it before it recovers.
    if (argc == 3 && std::wstring(argv[1]) == L"--recover-current" && _wgetenv(L"VORNEL_TEST_HOST_BIND")) {
        try {
            const auto context = WindowsHelperContext::forRegistration(services.contextSeams);
            const std::wstring &path = context.helperIdentity().finalPath;
            const auto record = WindowsProtectedHelperLocator::loadEndpoint(context.policy().applicationPackageId, std::u16string(path.begin(), path.end()));
            const std::wstring id = argv[2];
            if (record)
                WindowsProtectedHelperLocator::bindTransactionEndpoint(std::string(id.begin(), id.end()), *record);
            logLine(record ? "bound" : "no endpoint");
        } catch (const std::exception &error) {
            logLine(std::string("bind failed: ") + error.what());
        }
    }
    // With VORNEL_TEST_HOST_INSTALL set, a protected pipe session runs the
    // real install side: the restaged objects read back as the restage
    // creates them, the volume flush is observed, the recovery task is
    // registered and started through the scheduler fake.
    if (_wgetenv(L"VORNEL_TEST_HOST_INSTALL")) {
        services.protectedAuthorizer = [](const WindowsHelperContext &context, HANDLE caller) {
            InstallAuthorizerSeams seams;
            seams.transaction.files.readSecurityDescriptor = restageDescriptorReader(false, caller);
            seams.transaction.files.files.flushVolume = [](const std::wstring &) -> DWORD { return ERROR_SUCCESS; };
            const std::wstring crash = crashPoint();
            static std::atomic<bool> cleanedUp{false};
            if (crash == L"relaunchProof")
                seams.transaction.files.files.queryIdentityInformation = crashingInRelaunchProof(cleanedUp);
            seams.transaction.report = [crash](unsigned index) {
                logLine("event " + std::to_string(1000 + index));
                if (index == helper_event::kCleanupSuccess)
                    cleanedUp = true;
                if ((crash == L"launchAttempting" && index == helper_event::kRelaunchAttempt)
                    || (crash == L"cleanupFailed" && index == helper_event::kCleanupFailure))
                    crashHere();
            };
            namespace checkpoint = vornel::windows::journal_checkpoint;
            static CrashInjector stagePrepared(checkpoint::kAfterPrepared), backupCreated(checkpoint::kAfterBackupCreated),
                targetActivated(checkpoint::kAfterTargetActivated);
            namespace restage = vornel::windows::restage_checkpoint;
            static CrashInjector controlNext(restage::kControlNextFlushed), extracting(restage::kFileExtracted),
                extracted(restage::kBeforeReturn), released(restage::kReleased),
                lockCreating(vornel::windows::transaction_checkpoint::kLockNextCreated);
            if (crash == L"restageControlNext")
                seams.transaction.restageFaultInjector = &controlNext;
            else if (crash == L"restageExtracting")
                seams.transaction.restageFaultInjector = &extracting;
            else if (crash == L"restageExtracted")
                seams.transaction.restageFaultInjector = &extracted;
            else if (crash == L"restageReleased")
                seams.transaction.restageFaultInjector = &released;
            else if (crash == L"lockCreating")
                seams.transaction.faultInjector = &lockCreating;
            else if (crash == L"stagePrepared")
                seams.transaction.faultInjector = &stagePrepared;
            else if (crash == L"backupCreated")
                seams.transaction.faultInjector = &backupCreated;
            else if (crash == L"targetActivated")
                seams.transaction.faultInjector = &targetActivated;
            static PauseInjector pausePrepared(checkpoint::kAfterPrepared);
            if (pausePoint() == L"stagePrepared")
                seams.transaction.faultInjector = &pausePrepared;
            seams.transaction.protectedHostController = [crash] {
                static vornel::helper::test::FakeTaskScheduler scheduler(tasksDirectory());
                TaskSchedulerSeams schedulerSeams;
                scheduler.install(schedulerSeams);
                return std::make_unique<LoggingHostController>(schedulerSeams, [crash] {
                    if (crash == L"hostStarted")
                        crashHere();
                    if (pausePoint() == L"hostStarted")
                        pauseHere();
                });
            };
            return std::make_unique<LoggingAuthorizer>(
                makeWindowsNativeInstallAuthorizer(context.policy(), context.endpoint(), caller, seams));
        };
        // A portable session likewise: the per-user store through the
        // exact-user fake, the per-user task through the scheduler fake.
        services.portableAuthorizer = [](const WindowsPortableHelperContext &context,
                                         const PortableRecoveryHostEndpoint &endpoint, HANDLE caller) {
            InstallAuthorizerSeams seams;
            seams.transaction.files.readSecurityDescriptor = restageDescriptorReader(true, caller);
            seams.transaction.report = [](unsigned index) { logLine("event " + std::to_string(1000 + index)); };
            seams.transaction.portableStore = hostSeams.storage;
            static CrashInjector extracting(vornel::windows::restage_checkpoint::kFileExtracted);
            if (crashPoint() == L"restageExtracting")
                seams.transaction.restageFaultInjector = &extracting;
            seams.transaction.portableHostController = [] {
                static vornel::helper::test::FakeTaskScheduler scheduler(tasksDirectory());
                PortableRecoveryTaskSeams taskSeams;
                scheduler.install(taskSeams.scheduler);
                taskSeams.report = [](unsigned index) { logLine("event " + std::to_string(1000 + index)); };
                return std::make_unique<LoggingPortableController>(taskSeams);
            };
            return std::make_unique<LoggingAuthorizer>(
                makeWindowsPortableInstallAuthorizer(context.policy(), endpoint, caller, seams));
        };
    }
    services.portableRecoveryContext = [] { return buildPortableRecoveryHostContext(hostSeams); };
    services.portableRecovery = [](const PortableRecoveryHostContext &context, const std::string &transactionId) {
        static vornel::helper::test::FakeTaskScheduler scheduler(tasksDirectory());
        PortableRecoveryTaskSeams taskSeams;
        scheduler.install(taskSeams.scheduler);
        taskSeams.report = [](unsigned index) { logLine("event " + std::to_string(1000 + index)); };
        LoggingPortableController controller(taskSeams);
        RecoveryCoordinatorSeams seams;
        seams.reportEvent = taskSeams.report;
        seams.sleep = shortenedRetryWait;
        static const vornel::windows::UniqueHandle self(
            OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentProcessId()));
        seams.readSecurityDescriptor = restageDescriptorReader(true, self.get());
        seams.requireHostPolicyMatches = [](const rt::HelperPolicy &policy) { requireHostPolicyMatches(policy, hostSeams); };
        // The per-user store reads its descriptors through the exact-user fake.
        seams.openStore = [policy = context.policy](HANDLE caller) {
            return std::make_unique<WindowsPersistentTransactionStore>(
                policy, caller,
                std::make_unique<WindowsPortableTransactionStore>(policy, caller, false, nullptr, hostSeams.storage));
        };
        return runPortableRecoveryHost(context, transactionId, controller, seams,
                                       [](const PortableRecoveryHostNames &names) {
                                           logLine("ready");
                                           signalPortableRecoveryReady(names);
                                       });
    };
#ifdef VORNEL_HOST_VARIANT
    // A second build of the host: the same program under another digest.
    logLine("variant " VORNEL_HOST_VARIANT);
#endif
    const int code = HelperCommandLine(argc, argv, services);
    logLine("exit " + std::to_string(code));
    LocalFree(argv);
    return code;
}
