// Installs through the pipe under Wine: the old version of the test-signed
// application, as updater, asks the test host (the real entry and install
// side, with only the seams Wine needs) to replace its own directory, and
// then exits; or it cancels. The host's recovery task runs through the
// scheduler fake, so the recovery host the prepare started runs for real.

#include "tests/windows/support/install_fixture.h"
#include "tests/windows/support/exact_user_fake.h"
#include "tests/windows/support/registry_test_support.h"
#include "tests/windows/support/task_scheduler_fake.h"
#include "windows/front/helper_services.h"
#include "windows/recovery/persistent_recovery_coordinator.h"
#include "windows/persistence/persistent_transaction_store.h"
#include "windows/portable/portable_recovery_host.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <sstream>
#include <thread>

using namespace vornel::helper;
using namespace vornel::helper::test;
using vornel::windows::test::namesIn;
using vornel::windows::test::readTree;
namespace rt = vornel::runtime::internal;
namespace fx = vornel::testing;

namespace {

// The install root: the helper in "Helper", the application in "Apps\App".
const std::wstring kRoot = L"C:\\Program Files\\VornelInstallE2E";
const std::wstring kApps = kRoot + L"\\Apps";

std::vector<std::string> linesOf(const std::wstring &path)
{
    std::vector<std::string> lines;
    std::istringstream in(fileBytesOf(path));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line.substr(0, line.find_last_not_of('\r') + 1));
    return lines;
}

bool waitFor(const std::function<bool()> &condition, int seconds = 120)
{
    for (int i = 0; i < seconds * 10; ++i) {
        if (condition())
            return true;
        Sleep(100);
    }
    return condition();
}

DWORD run(const std::wstring &commandLine, bool restricted, HANDLE *process = nullptr)
{
    // A start that fails under Wine now and then (as the test updater meets
    // it too) is tried twice more.
    UniqueHandle started = vornel::windows::test::startProcess(commandLine, restricted);
    for (int retry = 0; !started && retry < 2; ++retry) {
        Sleep(500);
        started = vornel::windows::test::startProcess(commandLine, restricted);
    }
    if (!started)
        return 0xFFFFFFFE;
    if (process) {
        *process = started.release();
        return 0;
    }
    if (WaitForSingleObject(started.get(), 180000) != WAIT_OBJECT_0)
        return 0xFFFFFFFF;
    DWORD code = 0;
    GetExitCodeProcess(started.get(), &code);
    return code;
}

class PipeInstall : public ::testing::Test {
protected:
    void SetUp() override
    {
        KeyDescriptorFake::instance().install();
        deleteMachineTree(L"SOFTWARE\\Vornel");
        std::error_code ignored;
        std::filesystem::remove_all(kRoot, ignored);
        std::filesystem::create_directories(kRoot + L"\\Helper");
        std::filesystem::create_directories(kApps);
        std::filesystem::copy_file(vornel::windows::test::unixPathForWine(VORNEL_E2E_DIR "/host/vornel_install_helper.exe"),
                                   helper());
        // The benchmark installs 2,000 further files of 200 MiB in all.
        const bool bench = _wgetenv(L"VORNEL_INSTALL_BENCH") != nullptr;
        fixture = std::make_unique<InstallFixture>(InstallFixtureOptions{
            .root = kApps,
            .application = vornel::windows::test::unixPathForWine(VORNEL_E2E_DIR "/install_app.exe"),
            .startCaller = false,
            .bulkFiles = bench ? 2000u : 0u,
            .bulkBytes = bench ? 200u * 1024 * 1024 : 0u});
        fixture->policy.allowedInstallRoots = {std::u16string(kRoot.begin(), kRoot.end())};
        fixture->policy.helperSha256 = rt::computeSha256Hex(fileBytesOf(helper()));
        writePolicy();
        log = fixture->base.pathOf(u"host.log");
        SetEnvironmentVariableW(L"VORNEL_TEST_HOST_LOG", log.c_str());
        SetEnvironmentVariableW(L"VORNEL_TEST_HOST_TASKS", fixture->base.pathOf(u"tasks").c_str());
        SetEnvironmentVariableW(L"VORNEL_TEST_HOST_INSTALL", L"1");
        ASSERT_EQ(run(L"\"" + helper() + L"\" --register-endpoint", false), 0u);
        DeleteFileW(log.c_str());
    }
    void TearDown() override
    {
        fixture.reset();
        deleteMachineTree(L"SOFTWARE\\Vornel");
        std::error_code ignored;
        std::filesystem::remove_all(kRoot, ignored);
    }

    static std::wstring helper() { return kRoot + L"\\Helper\\vornel_install_helper.exe"; }

    void writePolicy()
    {
        const rt::HelperPolicy &policy = fixture->policy;
        rt::JsonValue doc = fx::validProtectedPolicyDocument();
        const rt::JsonValue publisher =
            fx::object({{"kind", fx::text("authenticodePublisher")}, {"value", fx::text(InstallFixture::kPublisher)}});
        doc = fx::edited(doc, {"allowedApplicationSigner"}, publisher);
        doc = fx::edited(doc, {"allowedHelperSigner"}, publisher);
        doc = fx::edited(doc, {"allowedInstallRoots"}, fx::strings({utf8Of(kRoot)}));
        doc = fx::edited(doc, {"applicationPackageId"}, fx::text(policy.applicationPackageId));
        doc = fx::edited(doc, {"policyId"}, fx::text(policy.policyId));
        doc = fx::edited(doc, {"helperServiceId"}, fx::text(policy.helperServiceId));
        doc = fx::edited(doc, {"releaseRootPublicKeys"},
                         rt::JsonValue::fromArray({fx::object(
                             {{"algorithm", fx::text("ed25519")},
                              {"keyId", fx::text("release-root-1")},
                              {"publicKeyBase64", fx::text(policy.releaseRootPublicKeys.front().publicKeyBase64)}})}));
        std::ofstream(std::filesystem::path(kRoot + L"\\Helper\\vornel_helper_policy.json"), std::ios::binary)
            << rt::JsonValue::serialize(doc);
    }

    // The updater (restricted, out of the target) against the host, which
    // the test starts elevated once the pipe exists. Returns the host's
    // exit code once the host, the updater and the recovery host are done.
    DWORD install(const std::string &script)
    {
        Session session = begin(script);
        const DWORD code = session.helper ? waitExit(session.helper.get()) : 0xFFFFFFFEu;
        if (session.updater)
            WaitForSingleObject(session.updater.get(), 60000);
        // The recovery host the prepare started ends after the helper.
        EXPECT_TRUE(waitFor([&] {
            const auto lines = linesOf(log);
            // A session that crashed writes no exit line of its own.
            const bool crashed = std::find(lines.begin(), lines.end(), "crash") != lines.end();
            return exitLines(log) >= (crashed ? 0 : 1) + (recoveryHostExpected ? 1 : 0);
        })) << fileBytesOf(log);
        return code;
    }

    // An updater and the helper it talks to, both running.
    struct Session {
        UniqueHandle updater;
        UniqueHandle helper;
    };
    // name tells the files of two sessions at once apart.
    Session begin(const std::string &script, const std::u16string &name = u"updater")
    {
        Session session;
        const std::wstring requestPath = fixture->base.pathOf(name + u"-request.json");
        std::ofstream(std::filesystem::path(requestPath), std::ios::binary)
            << rt::JsonValue::serialize(fixture->requestDocument);
        out = fixture->base.pathOf(name + u".txt");
        DeleteFileW(out.c_str()); // a later install must not read an earlier pipe name
        HANDLE updater = nullptr;
        EXPECT_EQ(run(L"\"" + fixture->executable() + L"\" update \"" + requestPath + L"\" \"" + out + L"\" "
                          + std::wstring(script.begin(), script.end()),
                      true, &updater),
                  0u);
        session.updater = UniqueHandle(updater);
        std::string pipe, nonce;
        EXPECT_TRUE(waitFor([&] {
            const auto lines = linesOf(out);
            if (lines.empty() || lines[0].rfind("pipe ", 0) != 0)
                return false;
            std::istringstream first(lines[0].substr(5));
            first >> pipe >> nonce;
            return true;
        }));
        // A protected helper runs elevated, a portable one as the caller.
        HANDLE helperProcess = nullptr;
        run(L"\"" + helperPath() + L"\" " + (portable ? L"--portable-pipe " : L"--pipe ")
                + std::wstring(pipe.begin(), pipe.end()) + L" --nonce " + std::wstring(nonce.begin(), nonce.end()),
            portable, &helperProcess);
        session.helper = UniqueHandle(helperProcess);
        return session;
    }

    static DWORD waitExit(HANDLE process)
    {
        if (WaitForSingleObject(process, 180000) != WAIT_OBJECT_0)
            return 0xFFFFFFFF;
        DWORD code = 0;
        GetExitCodeProcess(process, &code);
        return code;
    }

    static std::ptrdiff_t exitLines(const std::wstring &path)
    {
        const auto lines = linesOf(path);
        return std::count_if(lines.begin(), lines.end(), [](const std::string &l) { return l.rfind("exit ", 0) == 0; });
    }

    virtual std::wstring helperPath() const { return helper(); }

    virtual PersistentTransactionRecord record()
    {
        WindowsPersistentTransactionStore store(fixture->policy, nullptr, false);
        return store.read(fixture->transactionId()).value_or(PersistentTransactionRecord{});
    }

    // What the helper answers a status query for the transaction, asked by
    // the application now in the target (held suspended, so it never runs).
    rt::NativeInstallTransactionStatusV1 queriedStatus()
    {
        const PROCESS_INFORMATION caller = startSuspended(fixture->executable(), true);
        rt::NativeInstallTransactionStatusV1 status;
        {
            WindowsPersistentRecoveryCoordinator coordinator(fixture->policy, caller.hProcess);
            status = coordinator.queryTransaction(fixture->transactionId());
        }
        TerminateProcess(caller.hProcess, 0);
        WaitForSingleObject(caller.hProcess, 10000);
        CloseHandle(caller.hProcess);
        return status;
    }

    // The recovery task the prepare registered (the scheduler fake keeps a
    // record of each), no longer in the scheduler.
    void expectTaskGone(const std::string &what = {})
    {
        const FakeTaskScheduler scheduler(fixture->base.pathOf(u"tasks"));
        const std::vector<std::wstring> tasks = scheduler.registeredTasks();
        EXPECT_EQ(tasks.size(), 1u) << "the prepare registers one recovery task " << what;
        for (const std::wstring &task : tasks)
            EXPECT_FALSE(taskExists(task)) << "the recovery task is removed " << what << "\n" << fileBytesOf(log);
    }

    // The new tree in place and recorded, relaunched once, its task and the
    // caller's stage gone, and beside the target nothing of the transaction.
    void expectInstalledOnce(const std::wstring &marker)
    {
        const PersistentTransactionRecord stored = record();
        EXPECT_EQ(stored.recordState, "completed") << fileBytesOf(log);
        EXPECT_EQ(stored.verifiedOutcome, "newTarget");
        EXPECT_EQ(stored.relaunchState, "launched");
        EXPECT_TRUE(waitFor([&] { return !linesOf(marker).empty(); }, 30));
        EXPECT_EQ(linesOf(marker).size(), 1u) << "the new version runs exactly once";
        EXPECT_EQ(readTree(fixture->target()), fixture->newTree());
        expectTaskGone();
        EXPECT_EQ(GetFileAttributesW(fixture->stage().c_str()), INVALID_FILE_ATTRIBUTES) << "the caller's stage is consumed";
        std::set<std::wstring> names = namesIn(fixture->parent());
        names.erase(L"relaunch-marker.txt");
        EXPECT_EQ(names, std::set<std::wstring>{L"App"}) << "the parent holds none of the transaction's names";
    }

    // The old tree kept and the record rolled back, nothing relaunched, the
    // task gone, and beside the target nothing of the helper's own.
    void expectRolledBack(const std::wstring &marker)
    {
        const PersistentTransactionRecord stored = record();
        EXPECT_EQ(stored.recordState, "rolledBack") << fileBytesOf(log);
        EXPECT_EQ(stored.verifiedOutcome, "oldTarget");
        EXPECT_EQ(readTree(fixture->target()), fixture->oldTree());
        expectTaskGone();
        EXPECT_EQ(GetFileAttributesW(marker.c_str()), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(namesIn(fixture->parent()), std::set<std::wstring>{L"App"}) << fileBytesOf(log);
    }

    std::unique_ptr<InstallFixture> fixture;
    std::wstring log;
    std::wstring out;
    bool portable = false;
    // A helper that dies before its prepare started the recovery host
    // leaves no second process to wait for.
    bool recoveryHostExpected = true;
};

// A portable installation: the helper in a folder of the user's, started by
// the test as the restricted caller would start it, the application itself
// directly in the target, its digest sealed in the policy.
class PortablePipeInstall : public PipeInstall {
protected:
    void SetUp() override
    {
        portable = true;
        fixture = std::make_unique<InstallFixture>(InstallFixtureOptions{
            .portable = true,
            .application = vornel::windows::test::unixPathForWine(VORNEL_E2E_DIR "/install_app.exe"),
            .startCaller = false});
        fixture->base.makeDirectory(u"helper");
        std::filesystem::copy_file(vornel::windows::test::unixPathForWine(VORNEL_E2E_DIR "/host/vornel_install_helper.exe"),
                                   helperPath());
        fixture->policy.helperSha256 = rt::computeSha256Hex(fileBytesOf(helperPath()));
        const rt::HelperPolicy &policy = fixture->policy;
        rt::JsonValue doc = fx::validPortablePolicyDocument(policy.helperSha256);
        doc = fx::edited(doc, {"allowedApplicationSigner", "value"}, fx::text(policy.allowedApplicationSigner.value));
        doc = fx::edited(doc, {"applicationPackageId"}, fx::text(policy.applicationPackageId));
        doc = fx::edited(doc, {"policyId"}, fx::text(policy.policyId));
        doc = fx::edited(doc, {"helperServiceId"}, fx::text(policy.helperServiceId));
        doc = fx::edited(doc, {"releaseRootPublicKeys"},
                         rt::JsonValue::fromArray({fx::object(
                             {{"algorithm", fx::text("ed25519")},
                              {"keyId", fx::text("release-root-1")},
                              {"publicKeyBase64", fx::text(policy.releaseRootPublicKeys.front().publicKeyBase64)}})}));
        std::ofstream(std::filesystem::path(fixture->base.pathOf(u"helper\\vornel_helper_policy.json")), std::ios::binary)
            << rt::JsonValue::serialize(doc);
        log = fixture->base.pathOf(u"host.log");
        SetEnvironmentVariableW(L"VORNEL_TEST_HOST_LOG", log.c_str());
        SetEnvironmentVariableW(L"VORNEL_TEST_HOST_TASKS", fixture->base.pathOf(u"tasks").c_str());
        SetEnvironmentVariableW(L"VORNEL_TEST_HOST_INSTALL", L"1");
    }
    void TearDown() override { fixture.reset(); }
    std::wstring helperPath() const override { return fixture->base.pathOf(u"helper\\vornel_install_helper.exe"); }

    // The record in the user's own store, read under the policy the helper
    // ran with, its descriptors through the exact-user fake.
    PersistentTransactionRecord record() override
    {
        const rt::HelperPolicy policy = parseStablePolicy(
            fileBytesOf(fixture->base.pathOf(u"helper\\vornel_helper_policy.json")), fixture->policy.helperSha256);
        ExactUserFakeSecurity security;
        PortableStoreSeams seams;
        security.install(seams.files);
        WindowsPersistentTransactionStore store(
            policy, nullptr, std::make_unique<WindowsPortableTransactionStore>(policy, nullptr, false, nullptr, seams));
        return store.read(fixture->transactionId()).value_or(PersistentTransactionRecord{});
    }
};

} // namespace

TEST_F(PipeInstall, CommitAfterTheUpdaterExitsInstallsAndRelaunchesOnce)
{
    EXPECT_EQ(install("commit"), 0u) << fileBytesOf(log);
    const auto updater = linesOf(out);
    ASSERT_EQ(updater.size(), 5u) << fileBytesOf(out);
    EXPECT_EQ(updater[1].rfind("ready ", 0), 0u);
    EXPECT_EQ(updater[2], "answer " + updater[1].substr(6)) << "the acknowledgement repeats the ready frame";
    EXPECT_EQ(updater[3], "exiting");
    expectInstalledOnce(kApps + L"\\relaunch-marker.txt");
}

TEST_F(PipeInstall, CancelReservationKeepsTheOldTree)
{
    EXPECT_EQ(install("cancel"), 0u) << fileBytesOf(log);
    const auto updater = linesOf(out);
    ASSERT_EQ(updater.size(), 5u) << fileBytesOf(out);
    EXPECT_NE(updater[2].find("\"resultCode\":\"rolledBack\""), std::string::npos) << updater[2];
    expectRolledBack(kApps + L"\\relaunch-marker.txt");
}

// The updater dies once the install is reserved: the helper rolls back, and
// the restaged copy of the new version goes with the transaction.
TEST_F(PipeInstall, CallerDeathKeepsTheOldTreeAndNothingElse)
{
    install("die");
    const auto updater = linesOf(out);
    ASSERT_EQ(updater.size(), 2u) << fileBytesOf(out);
    EXPECT_EQ(updater[1].rfind("ready ", 0), 0u);
    expectRolledBack(kApps + L"\\relaunch-marker.txt");
}

// Not run by ctest: scripts/bench-helper.sh runs it with VORNEL_INSTALL_BENCH
// set and reads the two times it prints.
TEST_F(PipeInstall, DISABLED_Benchmark)
{
    const std::wstring marker = kApps + L"\\relaunch-marker.txt";
    std::int64_t relaunchedAt = 0;
    // The marker appears while install() still waits for the recovery host.
    std::thread watch([&] {
        for (int i = 0; i < 60000 && relaunchedAt == 0; ++i) {
            if (GetFileAttributesW(marker.c_str()) != INVALID_FILE_ATTRIBUTES)
                relaunchedAt = currentUnixMilliseconds();
            else
                Sleep(5);
        }
    });
    EXPECT_EQ(install("commit"), 0u) << fileBytesOf(log);
    watch.join();
    const auto updater = linesOf(out);
    ASSERT_EQ(updater.size(), 5u) << fileBytesOf(out);
    std::istringstream timing(updater[4].substr(7));
    std::int64_t requestToReady = 0, commandSent = 0;
    timing >> requestToReady >> commandSent;
    ASSERT_GT(relaunchedAt, 0);
    EXPECT_EQ(record().relaunchState, "launched");
    std::printf("request to ready: %lld ms\ncommit to relaunch: %lld ms\n", (long long)requestToReady,
                (long long)(relaunchedAt - commandSent));
}

// Ends every process whose executable lies below directory.
void endProcessesRunningFrom(const std::wstring &directory)
{
    const UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = snapshot && Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
        const UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE,
                                               FALSE, entry.th32ProcessID));
        wchar_t image[32768];
        DWORD length = 32768;
        if (!process || !QueryFullProcessImageNameW(process.get(), 0, image, &length))
            continue;
        const std::wstring path(image, length);
        if (path.size() > directory.size() && _wcsnicmp(path.c_str(), directory.c_str(), directory.size()) == 0
            && path[directory.size()] == L'\\') {
            TerminateProcess(process.get(), 1);
            WaitForSingleObject(process.get(), 10000);
        }
    }
}

// Not run by ctest: kill runs for the at-most-once relaunch. Each run
// installs once more and kills the helper at a moment after the updater
// asked to commit, spread evenly over VORNEL_KILL_SPAN_MS (default 2000);
// the recovery host then finishes. A run leaves the application down when
// no instance of it started. VORNEL_KILL_RUNS sets the number (default 40).
TEST_F(PipeInstall, DISABLED_KillRuns)
{
    const auto setting = [](const wchar_t *name, int fallback) {
        const wchar_t *value = _wgetenv(name);
        return value ? _wtoi(value) : fallback;
    };
    const int runs = setting(L"VORNEL_KILL_RUNS", 40);
    const int span = setting(L"VORNEL_KILL_SPAN_MS", 2000);
    const std::wstring marker = kApps + L"\\relaunch-marker.txt";
    int killed = 0, down = 0, twice = 0, downAttempting = 0;
    for (int i = 0; i < runs; ++i) {
        // A helper killed inside the process start may leave the new
        // process half made (under Wine it never runs, but holds its
        // executable): it would keep the next run's old tree.
        endProcessesRunningFrom(kApps);
        if (i > 0)
            fixture->renewInstall();
        DeleteFileW(log.c_str());
        DeleteFileW(marker.c_str());
        Session session = begin("commit");
        ASSERT_TRUE(session.helper);
        ASSERT_TRUE(waitFor([&] {
            const auto lines = linesOf(out);
            return std::find(lines.begin(), lines.end(), "exiting") != lines.end()
                || WaitForSingleObject(session.helper.get(), 0) == WAIT_OBJECT_0;
        }));
        const DWORD delay = DWORD(std::int64_t(span) * i / runs);
        const bool landed = WaitForSingleObject(session.helper.get(), delay) == WAIT_TIMEOUT
            && TerminateProcess(session.helper.get(), 99);
        waitExit(session.helper.get());
        if (session.updater)
            WaitForSingleObject(session.updater.get(), 60000);
        // The recovery host, and the helper unless it was killed, end.
        waitFor([&] { return exitLines(log) >= (landed ? 1 : 2); });
        Sleep(1500); // a relaunched application has time to leave its mark
        const std::size_t started = linesOf(marker).size();
        const std::string relaunch = record().relaunchState;
        killed += landed;
        down += started == 0;
        twice += started > 1;
        downAttempting += started == 0 && relaunch == "launchAttempting";
        std::printf("run %d: kill after %lu ms%s, started %zu, relaunch %s, record %s\n", i + 1, (unsigned long)delay,
                    landed ? "" : " (helper had ended)", started, relaunch.c_str(), record().recordState.c_str());
        if (record().recordState != "completed")
            std::printf("%s", fileBytesOf(log).c_str());
        std::fflush(stdout);
    }
    std::printf("kill runs: %d, killed while running: %d, application down: %d (%d at launchAttempting), "
                "started twice: %d\n",
                runs, killed, down, downAttempting, twice);
    EXPECT_EQ(twice, 0);
}

namespace {

struct Crash {
    const char *point;
    bool commits; // whether the updater got as far as asking to commit
};

class PipeInstallCrash : public PipeInstall, public ::testing::WithParamInterface<Crash> {};

} // namespace

// The helper dies at a checkpoint; the recovery host its prepare started
// waits for it and the updater, then finishes or undoes the install.
TEST_P(PipeInstallCrash, TheRecoveryHostFinishesOrRollsBack)
{
    const Crash crash = GetParam();
    SetEnvironmentVariableW(L"VORNEL_TEST_HOST_CRASH", std::wstring(crash.point, crash.point + strlen(crash.point)).c_str());
    const DWORD code = install("commit");
    SetEnvironmentVariableW(L"VORNEL_TEST_HOST_CRASH", nullptr);
    EXPECT_EQ(code, 99u) << fileBytesOf(log);
    const PersistentTransactionRecord stored = record();
    const std::wstring marker = kApps + L"\\relaunch-marker.txt";
    Sleep(2000); // a relaunched application has time to leave its mark
    const std::string point = crash.point;
    if (stored.recordState == "completed") {
        EXPECT_TRUE(crash.commits) << point;
        EXPECT_EQ(stored.verifiedOutcome, "newTarget") << point;
        EXPECT_EQ(readTree(fixture->target()), fixture->newTree()) << point;
        if (point == "launchAttempting") {
            // The attempt stays recorded, and recovery never repeats a launch
            // that may have run.
            EXPECT_EQ(stored.relaunchState, "launchAttempting") << point;
            EXPECT_TRUE(linesOf(marker).empty()) << point;
        } else {
            EXPECT_EQ(stored.relaunchState, "launched") << point;
            EXPECT_EQ(linesOf(marker).size(), 1u) << point;
        }
    } else {
        EXPECT_EQ(stored.recordState, "rolledBack") << point << "\n" << fileBytesOf(log);
        EXPECT_EQ(stored.verifiedOutcome, "oldTarget") << point;
        EXPECT_EQ(readTree(fixture->target()), fixture->oldTree()) << point;
        EXPECT_TRUE(linesOf(marker).empty()) << point;
    }
    // The terminal status the helper reports for the record: a relaunch
    // attempt that never recorded its outcome is "relaunchFailure".
    const rt::NativeInstallTransactionStatusV1 status = queriedStatus();
    EXPECT_EQ(status.state, stored.recordState) << point;
    EXPECT_EQ(status.resultCode, point == "launchAttempting" ? "relaunchFailure" : stored.recordState) << point;
    EXPECT_EQ(status.journalSha256, stored.journalSha256) << point;
    expectTaskGone(point);
    std::set<std::wstring> names = namesIn(fixture->parent());
    names.erase(L"relaunch-marker.txt");
    EXPECT_EQ(names, std::set<std::wstring>{L"App"}) << point << ": nothing of the helper's own is left\n"
                                                     << fileBytesOf(log);
}

INSTANTIATE_TEST_SUITE_P(Checkpoints, PipeInstallCrash,
                         ::testing::Values(Crash{"restageReleased", false}, Crash{"lockCreating", false},
                                           Crash{"hostStarted", false}, Crash{"stagePrepared", false},
                                           Crash{"backupCreated", true}, Crash{"targetActivated", true},
                                           Crash{"relaunchProof", true}, Crash{"launchAttempting", true}),
                         [](const auto &info) { return std::string(info.param.point); });

namespace {

class PipeInstallRestageCrash : public PipeInstall, public ::testing::WithParamInterface<const char *> {};

} // namespace

// The helper dies inside the restage, before any record or recovery host
// exists: its control record and partial or whole tree stay beside the
// target until the next install of the application, a new transaction,
// removes them and installs.
TEST_P(PipeInstallRestageCrash, TheNextInstallRemovesWhatItLeft)
{
    const std::string point = GetParam();
    recoveryHostExpected = false;
    SetEnvironmentVariableW(L"VORNEL_TEST_HOST_CRASH", std::wstring(point.begin(), point.end()).c_str());
    EXPECT_EQ(install("commit"), 99u) << fileBytesOf(log);
    SetEnvironmentVariableW(L"VORNEL_TEST_HOST_CRASH", nullptr);
    EXPECT_EQ(readTree(fixture->target()), fixture->oldTree()) << point;
    EXPECT_GT(namesIn(fixture->parent()).size(), 1u) << point << ": the crash left its restage";

    recoveryHostExpected = true;
    fixture->renewTransaction();
    DeleteFileW(log.c_str());
    EXPECT_EQ(install("commit"), 0u) << fileBytesOf(log);
    expectInstalledOnce(kApps + L"\\relaunch-marker.txt");
}

INSTANTIATE_TEST_SUITE_P(Checkpoints, PipeInstallRestageCrash,
                         ::testing::Values("restageControlNext", "restageExtracting", "restageExtracted"),
                         [](const auto &info) { return std::string(info.param); });

namespace {

// What keeps the old tree from going in the commit's clean-up, as each was
// met: a process holding one of its files open without delete sharing, a
// second install's checks pinning one with full sharing, and a second link
// to one of its files from outside.
enum class Blocker { heldOpen, pinned, secondLink };

class PipeInstallBlockedCleanup : public PipeInstall, public ::testing::WithParamInterface<Blocker> {
protected:
    std::wstring oldFile() const { return fixture->target() + L"\\readme.txt"; }
    std::wstring link() const { return fixture->base.pathOf(u"readme-link.txt"); }

    void block(Blocker blocker)
    {
        m_blocker = blocker;
        if (blocker == Blocker::secondLink) {
            ASSERT_TRUE(CreateHardLinkW(link().c_str(), oldFile().c_str(), nullptr));
            return;
        }
        const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | (blocker == Blocker::pinned ? FILE_SHARE_DELETE : 0);
        m_held = UniqueHandle(CreateFileW(oldFile().c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(m_held);
    }
    void unblock()
    {
        if (m_blocker == Blocker::secondLink)
            DeleteFileW(link().c_str());
        m_held.close();
    }
    // Ends the block once the recovery host waits to try the clean-up again.
    std::thread unblockOnRetry()
    {
        return std::thread([this] {
            waitFor([&] { return fileBytesOf(log).find("cleanup retry") != std::string::npos; });
            unblock();
        });
    }
    bool logHas(const std::string &text) const { return fileBytesOf(log).find(text) != std::string::npos; }

    Blocker m_blocker = Blocker::heldOpen;
    UniqueHandle m_held;
};

} // namespace

// The swap is done but the old tree cannot go yet: the application comes
// back at once, while the old tree is still held, and the recovery host
// keeps trying the clean-up and finishes it once the block has gone.
TEST_P(PipeInstallBlockedCleanup, TheApplicationComesBackAtOnceAndTheRecoveryHostFinishesTheCleanup)
{
    block(GetParam());
    const std::wstring marker = kApps + L"\\relaunch-marker.txt";
    bool relaunchedWhileBlocked = false;
    PersistentTransactionRecord whileBlocked;
    std::thread unblocker([&] {
        relaunchedWhileBlocked = waitFor([&] { return !linesOf(marker).empty() && record().relaunchState == "launched"; }, 60);
        whileBlocked = record();
        waitFor([&] { return logHas("cleanup retry"); });
        unblock();
    });
    install("commit");
    unblocker.join();
    EXPECT_TRUE(relaunchedWhileBlocked) << "the relaunch waits for no clean-up\n" << fileBytesOf(log);
    EXPECT_EQ(whileBlocked.recordState, "commitAccepted") << "the old tree was still there";
    EXPECT_TRUE(logHas("commit failed")) << "the helper's own clean-up met the block\n" << fileBytesOf(log);
    expectInstalledOnce(marker);
}

// The helper dies when its own clean-up fails, before it relaunched: its
// recovery host relaunches at once, while the old tree is still held, and
// then finishes the clean-up.
TEST_F(PipeInstallBlockedCleanup, ARecoveryHostRelaunchesBeforeItFinishesTheCleanup)
{
    block(Blocker::heldOpen);
    const std::wstring marker = kApps + L"\\relaunch-marker.txt";
    bool relaunchedWhileBlocked = false;
    std::thread unblocker([&] {
        relaunchedWhileBlocked = waitFor([&] { return !linesOf(marker).empty() && record().relaunchState == "launched"; }, 60);
        waitFor([&] { return logHas("cleanup retry"); });
        unblock();
    });
    SetEnvironmentVariableW(L"VORNEL_TEST_HOST_CRASH", L"cleanupFailed");
    EXPECT_EQ(install("commit"), 99u) << fileBytesOf(log);
    SetEnvironmentVariableW(L"VORNEL_TEST_HOST_CRASH", nullptr);
    unblocker.join();
    EXPECT_TRUE(relaunchedWhileBlocked) << "the host's relaunch waits for no clean-up\n" << fileBytesOf(log);
    expectInstalledOnce(marker);
}

INSTANTIATE_TEST_SUITE_P(Blockers, PipeInstallBlockedCleanup,
                         ::testing::Values(Blocker::heldOpen, Blocker::pinned, Blocker::secondLink),
                         [](const auto &info) {
                             return std::string(info.param == Blocker::heldOpen ? "HeldOpen"
                                                : info.param == Blocker::pinned ? "Pinned"
                                                                                : "SecondLink");
                         });

// A block that outlasts the recovery host's tries: the application is back
// all the same, and the host of the next boot, which has no user to start
// it as, finishes the clean-up and finds the relaunch done.
TEST_F(PipeInstallBlockedCleanup, AHoldThatOutlastsTheRecoveryHostKeepsNoApplicationAway)
{
    block(Blocker::heldOpen);
    const std::wstring marker = kApps + L"\\relaunch-marker.txt";
    install("commit");
    EXPECT_EQ(record().recordState, "commitAccepted") << fileBytesOf(log);
    EXPECT_EQ(record().relaunchState, "launched");
    EXPECT_TRUE(waitFor([&] { return !linesOf(marker).empty(); }, 30)) << "the new version runs";
    EXPECT_EQ(readTree(fixture->target()), fixture->newTree());
    const FakeTaskScheduler scheduler(fixture->base.pathOf(u"tasks"));
    ASSERT_EQ(scheduler.registeredTasks().size(), 1u);
    EXPECT_TRUE(taskExists(scheduler.registeredTasks().front())) << "the task stays for the next boot";

    unblock();
    DeleteFileW(log.c_str());
    const std::string id = fixture->transactionId();
    EXPECT_EQ(run(L"\"" + helper() + L"\" --recover-current " + std::wstring(id.begin(), id.end()), false), 0u)
        << fileBytesOf(log);
    EXPECT_EQ(record().recordState, "completed") << fileBytesOf(log);
    EXPECT_EQ(record().relaunchState, "launched") << "not launchFailed: the relaunch was not left to this host";
    EXPECT_EQ(queriedStatus().resultCode, "completed");
    Sleep(2000); // a second start would have had time to leave its mark
    EXPECT_EQ(linesOf(marker).size(), 1u) << "the new version ran exactly once";
    expectTaskGone();
    std::set<std::wstring> names = namesIn(fixture->parent());
    names.erase(L"relaunch-marker.txt");
    EXPECT_EQ(names, std::set<std::wstring>{L"App"}) << fileBytesOf(log);
}

// A block that outlasts the recovery host's tries: the next install first
// finishes the earlier clean-up; while it cannot, the install is refused
// without a record of its own, and once the block is gone it installs.
TEST_F(PipeInstallBlockedCleanup, TheNextInstallFinishesTheEarlierCleanupFirst)
{
    block(Blocker::heldOpen);
    const std::wstring marker = kApps + L"\\relaunch-marker.txt";
    install("commit");
    const std::string first = fixture->transactionId();
    EXPECT_EQ(record().recordState, "commitAccepted") << fileBytesOf(log);
    EXPECT_EQ(readTree(fixture->target()), fixture->newTree());
    EXPECT_GT(namesIn(fixture->parent()).size(), 1u) << "the old tree, the journal and the lock are left";
    EXPECT_TRUE(waitFor([&] { return !linesOf(marker).empty(); }, 30)) << "the first install relaunched";

    fixture->renewInstall();
    recoveryHostExpected = false;
    DeleteFileW(log.c_str());
    install("commit");
    EXPECT_TRUE(logHas("prepare failed: the old tree of an earlier transaction")) << fileBytesOf(log);
    EXPECT_EQ(record().recordState, "") << "a refused install records nothing";
    EXPECT_EQ(readTree(fixture->target()), fixture->newTree());

    unblock();
    fixture->renewInstall();
    recoveryHostExpected = true;
    DeleteFileW(log.c_str());
    EXPECT_EQ(install("commit"), 0u) << fileBytesOf(log);
    const PersistentTransactionRecord installed = record();
    EXPECT_EQ(installed.recordState, "completed") << fileBytesOf(log);
    EXPECT_EQ(installed.relaunchState, "launched");
    WindowsPersistentTransactionStore store(fixture->policy, nullptr, false);
    const PersistentTransactionRecord earlier = store.read(first).value_or(PersistentTransactionRecord{});
    EXPECT_EQ(earlier.recordState, "completed");
    EXPECT_EQ(earlier.relaunchState, "launched");
    // The first install and the last each started the application once; the
    // refused one did not.
    EXPECT_TRUE(waitFor([&] { return linesOf(marker).size() >= 2; }, 30));
    Sleep(2000);
    EXPECT_EQ(linesOf(marker).size(), 2u);
    EXPECT_EQ(readTree(fixture->target()), fixture->newTree());
    EXPECT_EQ(namesIn(fixture->parent()), (std::set<std::wstring>{L"App", L"relaunch-marker.txt"}));
}

namespace {

// A link in the old tree to something of the user's outside the target.
enum class OldTreeLink { toAFile, toADirectory };

class PipeInstallOldTreeLink : public PipeInstall, public ::testing::WithParamInterface<OldTreeLink> {
protected:
    void TearDown() override
    {
        // Wine removes no link itself: every call goes through it.
        for (const std::wstring &name : namesIn(fixture->parent()))
            vornel::windows::test::removeHostLink(fixture->parent() + L"\\" + name + L"\\linkdir");
        PipeInstall::TearDown();
    }
    std::wstring outside(std::u16string_view name) const { return fixture->base.pathOf(u"outside\\" + std::u16string(name)); }
};

} // namespace

// The old tree's clean-up removes a link in it as a link: what it points to,
// outside the target, stays whole. A link to a file is then gone and the
// next install goes on. A link to a directory is removed as a link where the
// system opens the link itself (NTFS junctions and symbolic links, which
// the handle-level tests reach through their seams); Wine opens only its
// target, so here the link stays and the clean-up is left pending, but the
// application is back all the same.
TEST_P(PipeInstallOldTreeLink, TheCleanupRemovesTheLinkAndNothingItPointsTo)
{
    const bool toADirectory = GetParam() == OldTreeLink::toADirectory;
    fixture->base.makeDirectory(u"outside\\keep");
    fixture->base.write(u"outside\\keep\\a.txt", "a");
    fixture->base.write(u"outside\\keep\\b.txt", "b");
    fixture->base.write(u"outside\\secret.txt", "secret");
    ASSERT_TRUE(vornel::windows::test::makeHostLink(
        fixture->target() + (toADirectory ? L"\\linkdir" : L"\\linked.txt"),
        toADirectory ? outside(u"keep") : outside(u"secret.txt")));
    const std::wstring marker = kApps + L"\\relaunch-marker.txt";

    install("commit");
    EXPECT_EQ(fileBytesOf(outside(u"keep\\a.txt")), "a") << fileBytesOf(log);
    EXPECT_EQ(fileBytesOf(outside(u"keep\\b.txt")), "b");
    EXPECT_EQ(fileBytesOf(outside(u"secret.txt")), "secret");
    if (toADirectory) {
        EXPECT_TRUE(waitFor([&] { return !linesOf(marker).empty(); }, 30)) << "the new version runs";
        EXPECT_EQ(record().relaunchState, "launched") << fileBytesOf(log);
        EXPECT_EQ(readTree(fixture->target()), fixture->newTree());
        return;
    }
    expectInstalledOnce(marker);

    fixture->renewInstall();
    DeleteFileW(log.c_str());
    EXPECT_EQ(install("commit"), 0u) << "a later install goes on\n" << fileBytesOf(log);
    EXPECT_EQ(record().recordState, "completed") << fileBytesOf(log);
    EXPECT_EQ(readTree(fixture->target()), fixture->newTree());
    EXPECT_EQ(fileBytesOf(outside(u"secret.txt")), "secret");
}

INSTANTIATE_TEST_SUITE_P(Links, PipeInstallOldTreeLink, ::testing::Values(OldTreeLink::toAFile, OldTreeLink::toADirectory),
                         [](const auto &info) {
                             return std::string(info.param == OldTreeLink::toAFile ? "ToAFile" : "ToADirectory");
                         });

namespace {

// Where a helper, registered for the package, lies against the target that
// the request names; the application is in the target as ever.
enum class HelperPlace { isTheTarget, insideTheTarget, aboveTheTarget };

class PipeInstallOverTheHelper : public PipeInstall, public ::testing::WithParamInterface<HelperPlace> {
protected:
    void SetUp() override
    {
        PipeInstall::SetUp();
        if (HasFatalFailure())
            return;
        std::filesystem::create_directories(placedDirectory());
        std::filesystem::copy_file(helper(), helperPath());
        std::filesystem::copy_file(kRoot + L"\\Helper\\vornel_helper_policy.json",
                                   placedDirectory() + L"\\vornel_helper_policy.json");
        ASSERT_EQ(run(L"\"" + helperPath() + L"\" --register-endpoint", false), 0u) << fileBytesOf(log);
        DeleteFileW(log.c_str());
    }
    std::wstring placedDirectory() const
    {
        switch (GetParam()) {
        case HelperPlace::isTheTarget:
            return fixture->target();
        case HelperPlace::insideTheTarget:
            return fixture->target() + L"\\helper";
        case HelperPlace::aboveTheTarget:
            break;
        }
        return kApps;
    }
    std::wstring helperPath() const override { return placedDirectory() + L"\\vornel_install_helper.exe"; }
};

} // namespace

// A request whose target is the helper's own directory, holds it or lies
// inside it is refused while the request is checked: the helper and its
// policy stay where they are and still start, and nothing is recorded.
TEST_P(PipeInstallOverTheHelper, IsRefusedAndTheHelperStays)
{
    recoveryHostExpected = false;
    const vornel::windows::test::Tree before = readTree(kApps);
    EXPECT_NE(install("commit"), 0u) << fileBytesOf(log);
    EXPECT_NE(fileBytesOf(log).find("refused: target overlaps the helper's own directory"), std::string::npos)
        << fileBytesOf(log);
    EXPECT_EQ(readTree(kApps), before) << "nothing beside or in the target changed";
    EXPECT_EQ(record().recordState, "") << "a refused request records nothing";
    EXPECT_EQ(run(L"\"" + helperPath() + L"\" --validate-endpoint", false), 0u) << "the registered helper still starts";
}

INSTANTIATE_TEST_SUITE_P(Places, PipeInstallOverTheHelper,
                         ::testing::Values(HelperPlace::isTheTarget, HelperPlace::insideTheTarget,
                                           HelperPlace::aboveTheTarget),
                         [](const auto &info) {
                             return std::string(info.param == HelperPlace::isTheTarget       ? "IsTheTarget"
                                                : info.param == HelperPlace::insideTheTarget ? "InsideTheTarget"
                                                                                             : "AboveTheTarget");
                         });

namespace {

// A per-user helper kept in the application's own directory.
class PortablePipeInstallOverTheHelper : public PortablePipeInstall {
protected:
    void SetUp() override
    {
        PortablePipeInstall::SetUp();
        std::filesystem::create_directories(fixture->target() + L"\\helper");
        std::filesystem::copy_file(PortablePipeInstall::helperPath(), inTarget());
        std::filesystem::copy_file(fixture->base.pathOf(u"helper\\vornel_helper_policy.json"),
                                   fixture->target() + L"\\helper\\vornel_helper_policy.json");
        m_placed = true;
    }
    std::wstring inTarget() const { return fixture->target() + L"\\helper\\vornel_install_helper.exe"; }
    std::wstring helperPath() const override { return m_placed ? inTarget() : PortablePipeInstall::helperPath(); }
    bool m_placed = false;
};

} // namespace

TEST_F(PortablePipeInstallOverTheHelper, IsRefusedWhileTheRequestIsChecked)
{
    recoveryHostExpected = false;
    const vornel::windows::test::Tree before = readTree(fixture->target());
    EXPECT_NE(install("commit"), 0u) << fileBytesOf(log);
    const std::string lines = fileBytesOf(log);
    EXPECT_NE(lines.find("refused: target overlaps the helper's own directory"), std::string::npos) << lines;
    EXPECT_NE(lines.find("event 1026\nevent 1024\nrefused"), std::string::npos) << "a request validation failure\n"
                                                                             << lines;
    EXPECT_EQ(readTree(fixture->target()), before);
    EXPECT_EQ(record().recordState, "");
}

// Two installs of one target, the second started while the first is still
// starting its recovery host: the first to take the target's lock installs,
// and the other, refused at the lock, records itself rolled back and removes
// its recovery task before it exits, rather than leaving a record in
// "preparing" that the next boot would turn into a manual action.
TEST_F(PipeInstall, AnInstallThatLosesTheTargetToAnotherLeavesNoRecordPending)
{
    const std::wstring releaseLoser = fixture->base.pathOf(u"release-loser");
    const std::wstring releaseWinner = fixture->base.pathOf(u"release-winner");
    const std::wstring loserLog = fixture->base.pathOf(u"loser.log");
    const std::string loser = fixture->transactionId();
    // The loser: past its look at the target's lock, its recovery host
    // ready, the lock not yet taken.
    SetEnvironmentVariableW(L"VORNEL_TEST_HOST_LOG", loserLog.c_str());
    SetEnvironmentVariableW(L"VORNEL_TEST_HOST_PAUSE", (L"hostStarted " + releaseLoser).c_str());
    // Whatever fails, neither session is left waiting.
    struct Release {
        std::vector<std::wstring> files;
        ~Release()
        {
            SetEnvironmentVariableW(L"VORNEL_TEST_HOST_PAUSE", nullptr);
            for (const std::wstring &file : files)
                std::ofstream(std::filesystem::path(file)) << "go";
        }
    } release{{releaseLoser, releaseWinner}};
    Session first = begin("commit", u"loser");
    const auto has = [](const std::wstring &path, const std::string &text) {
        return fileBytesOf(path).find(text) != std::string::npos;
    };
    ASSERT_TRUE(waitFor([&] { return has(loserLog, "paused"); })) << fileBytesOf(loserLog);

    // The winner takes the lock and holds it, prepared, its updater waiting.
    const std::wstring loserOut = out;
    fixture->renewInstall();
    SetEnvironmentVariableW(L"VORNEL_TEST_HOST_LOG", log.c_str());
    SetEnvironmentVariableW(L"VORNEL_TEST_HOST_PAUSE", (L"stagePrepared " + releaseWinner).c_str());
    Session second = begin("commit", u"winner");
    SetEnvironmentVariableW(L"VORNEL_TEST_HOST_PAUSE", nullptr);
    ASSERT_TRUE(waitFor([&] { return has(log, "paused"); })) << fileBytesOf(log);

    std::ofstream(std::filesystem::path(releaseLoser)) << "go";
    EXPECT_NE(waitExit(first.helper.get()), 0u) << fileBytesOf(loserLog);
    EXPECT_EQ(WaitForSingleObject(first.updater.get(), 60000), WAIT_OBJECT_0);
    EXPECT_TRUE(waitFor([&] { return exitLines(loserLog) >= 2; })) << "the loser's recovery host ends too\n"
                                                                   << fileBytesOf(loserLog);
    EXPECT_TRUE(has(loserLog, "prepare failed: exclusive target lock acquisition failed")) << fileBytesOf(loserLog);
    EXPECT_EQ(linesOf(loserOut).size(), 2u) << "the loser's updater got no ready frame\n" << fileBytesOf(loserOut);
    WindowsPersistentTransactionStore store(fixture->policy, nullptr, false);
    const PersistentTransactionRecord lost = store.read(loser).value_or(PersistentTransactionRecord{});
    EXPECT_EQ(lost.recordState, "rolledBack") << fileBytesOf(loserLog);
    EXPECT_EQ(lost.verifiedOutcome, "oldTarget");
    EXPECT_EQ(lost.relaunchState, "notRequested");

    std::ofstream(std::filesystem::path(releaseWinner)) << "go";
    EXPECT_EQ(waitExit(second.helper.get()), 0u) << fileBytesOf(log);
    EXPECT_EQ(WaitForSingleObject(second.updater.get(), 60000), WAIT_OBJECT_0);
    EXPECT_TRUE(waitFor([&] { return exitLines(log) >= 2; })) << fileBytesOf(log);
    const PersistentTransactionRecord installed = record();
    EXPECT_EQ(installed.recordState, "completed") << fileBytesOf(log);
    EXPECT_EQ(installed.relaunchState, "launched");
    EXPECT_EQ(readTree(fixture->target()), fixture->newTree());
    const std::wstring marker = kApps + L"\\relaunch-marker.txt";
    EXPECT_TRUE(waitFor([&] { return !linesOf(marker).empty(); }, 30));
    EXPECT_EQ(linesOf(marker).size(), 1u);
    const FakeTaskScheduler scheduler(fixture->base.pathOf(u"tasks"));
    EXPECT_EQ(scheduler.registeredTasks().size(), 2u);
    for (const std::wstring &task : scheduler.registeredTasks())
        EXPECT_FALSE(taskExists(task)) << "each transaction's task is removed";
    std::set<std::wstring> names = namesIn(fixture->parent());
    names.erase(L"relaunch-marker.txt");
    EXPECT_EQ(names, std::set<std::wstring>{L"App"}) << fileBytesOf(log);
}

TEST_F(PortablePipeInstall, CommitAfterTheUpdaterExitsInstallsAndRelaunchesOnce)
{
    EXPECT_EQ(install("commit"), 0u) << fileBytesOf(log);
    const auto updater = linesOf(out);
    ASSERT_EQ(updater.size(), 5u) << fileBytesOf(out);
    EXPECT_EQ(updater[2], "answer " + updater[1].substr(6));
    expectInstalledOnce(fixture->base.pathOf(u"relaunch-marker.txt"));
}

TEST_F(PortablePipeInstall, CancelReservationKeepsTheOldTree)
{
    EXPECT_EQ(install("cancel"), 0u) << fileBytesOf(log);
    const auto updater = linesOf(out);
    ASSERT_EQ(updater.size(), 5u) << fileBytesOf(out);
    EXPECT_NE(updater[2].find("\"resultCode\":\"rolledBack\""), std::string::npos) << updater[2];
    expectRolledBack(fixture->base.pathOf(u"relaunch-marker.txt"));
}

TEST_F(PortablePipeInstall, CallerDeathKeepsTheOldTreeAndNothingElse)
{
    install("die");
    const auto updater = linesOf(out);
    ASSERT_EQ(updater.size(), 2u) << fileBytesOf(out);
    expectRolledBack(fixture->base.pathOf(u"relaunch-marker.txt"));
}

// A file of the old tree held open: the per-user install relaunches at once
// too, and its per-user recovery host finishes the clean-up later.
TEST_F(PortablePipeInstall, TheApplicationComesBackAtOnceWhileItsOldTreeIsHeld)
{
    const std::wstring oldFile = fixture->target() + L"\\readme.txt";
    UniqueHandle held(CreateFileW(oldFile.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held);
    const std::wstring marker = fixture->base.pathOf(u"relaunch-marker.txt");
    bool relaunchedWhileBlocked = false;
    std::thread unblocker([&] {
        relaunchedWhileBlocked = waitFor([&] { return !linesOf(marker).empty() && record().relaunchState == "launched"; }, 60);
        waitFor([&] { return fileBytesOf(log).find("cleanup retry") != std::string::npos; });
        held.close();
    });
    install("commit");
    unblocker.join();
    EXPECT_TRUE(relaunchedWhileBlocked) << "the relaunch waits for no clean-up\n" << fileBytesOf(log);
    expectInstalledOnce(marker);
}

TEST_F(PortablePipeInstall, AnInstallAfterAnInterruptedRestageRemovesWhatItLeft)
{
    recoveryHostExpected = false;
    SetEnvironmentVariableW(L"VORNEL_TEST_HOST_CRASH", L"restageExtracting");
    EXPECT_EQ(install("commit"), 99u) << fileBytesOf(log);
    SetEnvironmentVariableW(L"VORNEL_TEST_HOST_CRASH", nullptr);
    EXPECT_GT(namesIn(fixture->parent()).size(), 1u) << "the crash left its restage";

    recoveryHostExpected = true;
    fixture->renewTransaction();
    DeleteFileW(log.c_str());
    EXPECT_EQ(install("commit"), 0u) << fileBytesOf(log);
    expectInstalledOnce(fixture->base.pathOf(u"relaunch-marker.txt"));
}
