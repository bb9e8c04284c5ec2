// The recovery tasks against Wine's scheduler: registration, lookup and
// deletion are real; the calls Wine lacks go through the scheduler fake. The
// host a task or the direct start runs is the probe, copied under the
// helper's file name: it signals, exits or stays silent as the test says.

#include "tests/runtime/support/error_text.h"
#include "tests/windows/file_test_support.h"
#include "tests/windows/support/task_scheduler_fake.h"
#include "runtime/recovery_decisions.h"
#include "windows/front/helper_services.h"
#include "windows/recovery/portable_recovery_task.h"
#include "windows/recovery/recovery_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <tuple>
#include <vector>

using namespace vornel::helper;
using namespace vornel::helper::test;
using namespace vornel::windows;
using namespace vornel::windows::test;
namespace rt = vornel::runtime::internal;

namespace {

// The portable name builder wants 43 characters from a limited alphabet:
// BuiltNamesAndTheirRefusals shows that 42 characters, or 42 and a plus sign, are refused.
const std::string kNonce(43, 'r');

// Widens unit by unit without a code page, which is correct for ASCII alone. The ids, digests and
// nonces passed here stay within that.
std::wstring wideOf(const std::string &text)
{
    return std::wstring(text.begin(), text.end());
}

// Builds a lower-case id in GUID layout: the low 32 bits of the tick count, a fixed middle, then a
// counter. The counter separates two calls within one tick, and the tick makes a clash with a task
// left by an earlier run unlikely. A tick of 0x1234 on the third call gives
// 00001234-0000-4000-8000-000000000003.
std::string freshId()
{
    static unsigned counter = 0;
    // The text takes 36 characters and the terminator one more, so 40 bytes hold it without
    // truncation.
    char id[40];
    std::snprintf(id, sizeof(id), "%08x-0000-4000-8000-%012x", unsigned(GetTickCount64() & 0xffffffff), ++counter);
    return id;
}

// Tells the probe what to do through the environment, which a process normally receives when it is
// created, so this has to run before the host is started.
void setProbe(const wchar_t *mode, const std::wstring &event = {})
{
    SetEnvironmentVariableW(L"VORNEL_PROBE", mode);
    // A null value deletes the variable. Without that, an event name set by an earlier test would
    // still reach a probe that is meant to stay silent.
    SetEnvironmentVariableW(L"VORNEL_PROBE_EVENT", event.empty() ? nullptr : event.c_str());
}

// Creates the missing parent directories first, because copy_file does not. An existing target is
// replaced, so repeated set-up on one path does not throw.
void copyProbe(const std::wstring &to)
{
    std::filesystem::create_directories(std::filesystem::path(to).parent_path());
    std::filesystem::copy_file(VORNEL_RECOVERY_HOST_PROBE, to, std::filesystem::copy_options::overwrite_existing);
}

// Shared base of both task fixtures. The member order matters: the fake is built from the path of
// dir, so dir has to be declared first, and it is destroyed last, after the fake has stopped using
// the directory.
class Tasks : public ::testing::Test {
protected:
    TempDirectory dir;
    FakeTaskScheduler fake{dir.path() + L"\\tasks"};
    std::vector<unsigned> events;
};

// ---- protected ---------------------------------------------------------------

ProtectedHelperEndpointRecord protectedEndpoint(const std::wstring &helperPath)
{
    // The endpoint agrees with the copied probe in its path alone. The two digests are well-formed
    // filler and are not computed from any file.
    ProtectedHelperEndpointRecord record;
    record.policyId = "policy.recovery";
    record.packageId = "com.zuvi.velmira";
    record.helperServiceId = "vornel-helper";
    record.helperPath = asUtf16(helperPath);
    // Places the policy beside the helper by keeping everything up to and including the last
    // backslash: C:\\x\\h.exe gives C:\\x\\vornel_helper_policy.json. A path without a backslash
    // would give the bare file name, since npos + 1 wraps to 0.
    record.policyPath = asUtf16(helperPath.substr(0, helperPath.find_last_of(L'\\') + 1) + L"vornel_helper_policy.json");
    record.helperSha256 = std::string(64, 'a');
    record.policySha256 = std::string(64, 'b');
    return record;
}

// Fixture for the task that runs as a service account. The seams are filled during SetUp, so a
// test builds its controller from them afterwards, in its own body.
class ProtectedTask : public Tasks {
protected:
    void SetUp() override
    {
        helper = dir.path() + L"\\Velmira\\vornel_install_helper.exe";
        copyProbe(helper);
        fake.install(seams);
    }
    // Each call draws a new id and therefore names another task and event. A test that starts,
    // inspects and removes one host has to keep a single result.
    RecoveryHostNames names() { return buildRecoveryHostNames(protectedEndpoint(helper), freshId(), kNonce); }

    std::wstring helper;
    TaskSchedulerSeams seams;
};

} // namespace

TEST_F(ProtectedTask, StartsTheHostAndWaitsForItsSignal)
{
    const RecoveryHostNames n = names();
    // The probe is given the very event name the controller waits on. The names must exist before
    // the probe is configured, and the probe must be configured before the start.
    setProbe(L"signal", n.readinessEventName);
    TaskSchedulerWindowsRecoveryHostController controller(seams);
    // Returning without an exception is itself a check here: a host that ends without signalling
    // makes the same call throw, as HostThatEndsWithoutSignallingIsNoticed shows.
    controller.ensureHostStarted(n, kRecoveryHostStartupTimeoutMilliseconds);
    EXPECT_TRUE(taskExists(n.taskPath));
    const FakeTaskRecord recorded = fake.load(n.taskPath);
    // The recorded task is read back from the fake to check what was asked for: a service account
    // at the highest run level, started at boot, with the helper as its action and the transaction
    // id as its argument.
    EXPECT_EQ(recorded.logonType, TASK_LOGON_SERVICE_ACCOUNT);
    EXPECT_EQ(recorded.runLevel, TASK_RUNLEVEL_HIGHEST);
    EXPECT_EQ(recorded.triggerType, TASK_TRIGGER_BOOT);
    EXPECT_EQ(recorded.triggerEnabled, 1);
    EXPECT_EQ(recorded.actionPath, helper);
    EXPECT_EQ(recorded.actionArguments, L"--recover-current " + wideOf(n.transactionId));

    // Create-only: a second registration of the path fails, and what is
    // registered stays.
    EXPECT_EQ(errorOf([&] { controller.ensureHostStarted(n, 1000); }),
              "Task Scheduler protected recovery registration was incomplete");
    EXPECT_TRUE(taskExists(n.taskPath));
    controller.removeHost(n);
    EXPECT_FALSE(taskExists(n.taskPath));
    // Removing a task that is already gone is not an error, so clean-up may be repeated after an
    // interrupted run.
    EXPECT_NO_THROW(controller.removeHost(n));
}

TEST_F(ProtectedTask, RefusalsBeforeAnythingIsRegistered)
{
    TaskSchedulerWindowsRecoveryHostController controller(seams);
    const RecoveryHostNames n = names();
    EXPECT_EQ(errorOf([&] { controller.ensureHostStarted(n, 0); }), "Windows recovery host startup timeout is invalid");
    // The test holds an event of the same name, and the handle lives to the end of the test. The
    // controller refuses a name already in use, because a signal on it would not prove that its
    // own host is ready.
    const UniqueHandle taken(CreateEventW(nullptr, TRUE, FALSE, n.readinessEventName.c_str()));
    EXPECT_EQ(errorOf([&] { controller.ensureHostStarted(n, 1000); }),
              "Windows recovery readiness event is unavailable");
    // Covers both refusals above: neither the zero timeout nor the occupied event left a task
    // behind.
    EXPECT_FALSE(taskExists(n.taskPath));
}

TEST_F(ProtectedTask, HostThatEndsWithoutSignallingIsNoticed)
{
    const RecoveryHostNames n = names();
    // Passing no event also clears the variable. The host ends by itself, and the controller has
    // to report that end with its own message instead of a timeout.
    setProbe(L"exit");
    TaskSchedulerWindowsRecoveryHostController controller(seams);
    EXPECT_EQ(errorOf([&] { controller.ensureHostStarted(n, kRecoveryHostStartupTimeoutMilliseconds); }),
              "Task Scheduler recovery host exited before readiness");
    // Nothing registered is removed on failure.
    EXPECT_TRUE(taskExists(n.taskPath));
    // Since the failed start leaves the task registered, the test has to remove it itself.
    controller.removeHost(n);
}

TEST_F(ProtectedTask, SecurityReadbackMustBeLocalSystemAndAdministratorsOnly)
{
    struct Case {
        const wchar_t *descriptor;
        const char *error;
    };
    // The first row is the accepted form and the others depart from it. In the row with SY twice,
    // the count is still two and both entries grant full access to LocalSystem, so the entry
    // checks pass; the refusal comes from the absence of Administrators.
    const Case cases[] = {
        {L"O:SYG:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)", "no error"},
        {L"O:BAG:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)", "Task Scheduler owner/group is not LocalSystem"},
        {L"O:SYG:SYD:(A;;GA;;;SY)(A;;GA;;;BA)", "Task Scheduler owner or protected DACL readback failed"},
        {L"O:SYG:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GR;;;BU)", "Task Scheduler DACL authority count changed"},
        {L"O:SYG:SYD:P(A;;GA;;;SY)(A;;GA;;;BU)", "Task Scheduler DACL grants an untrusted authority"},
        {L"O:SYG:SYD:P(A;;GA;;;SY)(D;;GA;;;BA)", "Task Scheduler DACL contains unsupported authority"},
        {L"O:SYG:SYD:P(A;;GA;;;SY)(A;;GR;;;BA)", "Task Scheduler trusted authority lacks generic all access"},
        {L"O:SYG:SYD:P(A;;GA;;;SY)(A;;GA;;;SY)", "Task Scheduler DACL is incomplete"},
        {L"not a descriptor", "Task Scheduler security descriptor readback is invalid"},
    };
    const RecoveryHostNames n = names();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        // No start takes place in this test. The descriptor is put straight into the fake's record
        // for the path, and the check is called with a null first argument, so the result depends
        // on what the seams read back.
        fake.edit(n.taskPath, [&](FakeTaskRecord &r) { r.descriptor = c.descriptor; });
        EXPECT_EQ(errorOf([&] { verifyProtectedRecoveryTaskSecurity(nullptr, n, seams); }), c.error);
    }
}

// ---- portable ------------------------------------------------------------------

namespace {

// Fixture for the per-user task. By default the fake scheduler cannot run it for the user, which
// forces the controller to start the host directly.
class PortableTask : public Tasks {
protected:
    void SetUp() override
    {
        rt::HelperPolicy policy;
        policy.policyId = "policy.portable";
        policy.applicationPackageId = "com.zuvi.velmira";
        policy.helperSha256 = std::string(64, 'a');
        policy.portable = true;
        user = currentUserSidString();
        // The endpoint comes before the copy below, because it derives the stable helper path at
        // which the probe has to lie. The hash function is passed in and supplies the binding
        // digest used in the names.
        endpoint = buildPortableRecoveryHostEndpoint(asUtf16(dir.path()), policy, policy.helperSha256,
                                                     std::string(64, 'b'), asUtf16(user),
                                                     [](std::string_view bytes) { return cngSha256Hex(bytes); });
        copyProbe(std::wstring(asWide(endpoint.stableHelperPath)));
        fake.install(taskSeams.scheduler);
        fake.runMode = FakeRunMode::notForUser;
        // Reports are kept as 1000 plus the index, so index 24 appears as 1024 in the expected
        // lists. They accumulate over a test, which is why the tests clear the vector between
        // calls.
        taskSeams.report = [this](unsigned index) { events.push_back(1000 + index); };
        // Every Wine process is elevated; the controller is told it is not.
        taskSeams.identity = [this] {
            // Only the SID is filled in; the elevation flag keeps its default.
            // RefusalsReportTheirStage sets that flag to obtain the opposite answer.
            ProcessUserIdentity identity;
            identity.sidString = user;
            return identity;
        };
    }
    PortableRecoveryHostNames names() { return buildPortableRecoveryHostNames(endpoint, freshId(), kNonce); }

    std::wstring user;
    PortableRecoveryHostEndpoint endpoint;
    PortableRecoveryTaskSeams taskSeams;
};

} // namespace

TEST(PortableTaskNames, BuiltNamesAndTheirRefusals)
{
    rt::HelperPolicy policy;
    policy.policyId = "policy.portable";
    policy.applicationPackageId = "com.zuvi.velmira";
    policy.helperSha256 = std::string(64, 'a');
    policy.portable = true;
    const auto sha = [](std::string_view bytes) { return cngSha256Hex(bytes); };
    const std::wstring user = currentUserSidString();
    const auto endpoint = buildPortableRecoveryHostEndpoint(u"C:\\Users\\u\\AppData\\Local", policy, policy.helperSha256,
                                                            std::string(64, 'b'), asUtf16(user), sha);
    const std::string id = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
    const auto names = buildPortableRecoveryHostNames(endpoint, id, kNonce);
    // The first 16 characters of the binding digest form the tag. It stands in both the task path
    // and the event name, so tasks of different bindings differ even for one transaction id.
    const std::wstring tag = wideOf(endpoint.bindingSha256.substr(0, 16));
    EXPECT_EQ(names.taskPath, L"\\Vornel-Portable-" + tag + L"-" + wideOf(id));
    EXPECT_EQ(names.readinessEventName,
              L"Local\\Vornel-PortableRecoveryReady-" + tag + L"-" + wideOf(id) + L"-" + wideOf(kNonce));
    EXPECT_EQ(names.arguments, L"--portable-recover-current " + wideOf(id));
    EXPECT_EQ(names.securityDescriptor, L"O:" + user + L"G:" + user + L"D:P(A;;GA;;;" + user + L")(A;;GA;;;SY)");
    // The task path does not depend on the nonce: removal works with the
    // placeholder names.
    EXPECT_EQ(buildPortableRecoveryHostNames(endpoint, id, kPlaceholderRecoveryNonce).taskPath, names.taskPath);

    // One nonce is a character short, the other has the full 43 characters but a plus sign at the
    // end. This separates the length rule from the alphabet rule.
    for (const std::string &nonce : {std::string(42, 'r'), std::string(42, 'r') + "+"})
        EXPECT_EQ(errorOf([&] { buildPortableRecoveryHostNames(endpoint, id, nonce); }),
                  "portable recovery task authority is invalid");
    // Each of the three copies starts from valid names and changes one field, so the refusal can
    // be put down to that field.
    auto otherFile = names;
    // The file name vornel_install_helper.exe has 25 characters, so cutting 25 leaves the
    // directory with its backslash. Only the case of the name changes: validation is stricter here
    // than Windows file lookup, which would find the same file.
    otherFile.executablePath = otherFile.executablePath.substr(0, otherFile.executablePath.size() - 25)
        + L"VORNEL_INSTALL_HELPER.EXE";
    auto otherDescriptor = names;
    otherDescriptor.securityDescriptor += L"(A;;GA;;;BA)";
    auto otherFlags = names;
    otherFlags.runFlags = 0;
    for (const auto *bad : {&otherFile, &otherDescriptor, &otherFlags})
        EXPECT_EQ(errorOf([&] { bad->validate(); }), "portable recovery task definition is invalid");
}

TEST(PortableTaskNames, AccountsReadBackInAnyOfTheirForms)
{
    const std::wstring user = currentUserSidString();
    const std::wstring account = accountNameOfSid(user);
    // An account name may have the form DOMAIN\\name. The part after the backslash is tried as a
    // bare name, and without a backslash that form would repeat the test above it.
    const std::size_t slash = account.find(L'\\');
    std::wstring shouted = account;
    for (wchar_t &c : shouted)
        c = wchar_t(towupper(c));
    EXPECT_TRUE(accountMatchesSid(user, user));
    EXPECT_TRUE(accountMatchesSid(shouted, user));
    if (slash != std::wstring::npos) {
        EXPECT_TRUE(accountMatchesSid(account.substr(slash + 1), user));
    }
    // The same foreign account is tried by name and by its well-known SID, so neither form may
    // slip through the comparison.
    EXPECT_FALSE(accountMatchesSid(L"SYSTEM", user));
    EXPECT_FALSE(accountMatchesSid(L"S-1-5-18", user));
}

TEST_F(PortableTask, StartsDirectlyWhenTheSchedulerCannotAndProvesTheTask)
{
    const PortableRecoveryHostNames n = names();
    setProbe(L"signal", n.readinessEventName);
    TaskSchedulerPortableWindowsRecoveryHostController controller(taskSeams);
    controller.ensureHostStarted(n, kRecoveryHostStartupTimeoutMilliseconds);
    // With the probe signalling, these two reports are the whole sequence of a successful direct
    // start. The failing starts below add further reports and end with 1023.
    EXPECT_EQ(events, (std::vector<unsigned>{1024, 1028}));
    EXPECT_TRUE(taskExists(n.taskPath));
    const FakeTaskRecord recorded = fake.load(n.taskPath);
    EXPECT_EQ(recorded.logonType, TASK_LOGON_INTERACTIVE_TOKEN);
    EXPECT_EQ(recorded.runLevel, TASK_RUNLEVEL_LUA);
    EXPECT_EQ(recorded.triggerType, TASK_TRIGGER_LOGON);
    // PT0M is a duration of zero. The proof also accepts an empty delay as equal to it, which the
    // tamper table below checks.
    EXPECT_EQ(recorded.triggerDelay, L"PT0M");
    EXPECT_TRUE(accountMatchesSid(recorded.triggerUser, user));

    // A second start finds the task, proves it and registers nothing over it.
    events.clear();
    controller.ensureHostStarted(n, kRecoveryHostStartupTimeoutMilliseconds);
    EXPECT_EQ(events, (std::vector<unsigned>{1024, 1028}));
    controller.removeHost(n);
    EXPECT_FALSE(taskExists(n.taskPath));
    // As with the protected task, a second removal finds nothing and succeeds.
    EXPECT_NO_THROW(controller.removeHost(n));
}

TEST_F(PortableTask, TaskThatDoesNotProveIsNeitherRunNorDeleted)
{
    const PortableRecoveryHostNames n = names();
    setProbe(L"signal", n.readinessEventName);
    TaskSchedulerPortableWindowsRecoveryHostController controller(taskSeams);
    controller.ensureHostStarted(n, kRecoveryHostStartupTimeoutMilliseconds);
    // The controller's own registration is kept as the reference record. Each row below changes a
    // copy of it, so one row's change does not carry into the next.
    const FakeTaskRecord good = fake.load(n.taskPath);
    // Spells the executable path in capitals with forward slashes, so C:\\a becomes C:/A. The row
    // using it expects the proof to treat both as one path.
    const std::wstring upperPath = [&] {
        std::wstring p = n.executablePath;
        for (wchar_t &c : p)
            c = wchar_t(towupper(c));
        std::replace(p.begin(), p.end(), L'\\', L'/');
        return p;
    }();
    struct Case {
        const char *what;
        std::function<void(FakeTaskRecord &)> tamper;
        // Three kinds of expectation share this field: "no error" means the change is accepted,
        // any other text must match exactly, and null means the message need only contain
        // "exact-user".
        const char *error;
    };
    std::wstring shoutedAccount = accountNameOfSid(user);
    for (wchar_t &c : shoutedAccount)
        c = wchar_t(towupper(c));
    const std::wstring s = user;
    const Case cases[] = {
        {"principal as the SID string", [&](FakeTaskRecord &r) { r.principalUser = s; }, "no error"},
        {"principal shouted", [&](FakeTaskRecord &r) { r.principalUser = shoutedAccount; }, "no error"},
        {"principal another user", [](FakeTaskRecord &r) { r.principalUser = L"SYSTEM"; },
         "Task Scheduler principal authority changed"},
        {"elevated run level", [](FakeTaskRecord &r) { r.runLevel = TASK_RUNLEVEL_HIGHEST; },
         "Task Scheduler principal authority changed"},
        {"empty delay", [](FakeTaskRecord &r) { r.triggerDelay.clear(); }, "no error"},
        {"delay of a minute", [](FakeTaskRecord &r) { r.triggerDelay = L"PT1M"; }, "Task Scheduler recovery semantics changed"},
        {"start boundary", [](FakeTaskRecord &r) { r.triggerStart = L"2030-01-01T00:00:00"; },
         "Task Scheduler recovery semantics changed"},
        {"second trigger", [](FakeTaskRecord &r) { r.triggerCount = 2; }, "Task Scheduler trigger count changed"},
        {"boot trigger", [](FakeTaskRecord &r) { r.triggerType = TASK_TRIGGER_BOOT; },
         "Task Scheduler logon trigger authority changed"},
        {"second action", [](FakeTaskRecord &r) { r.actionCount = 2; }, "Task Scheduler action count changed"},
        {"working directory", [](FakeTaskRecord &r) { r.actionWorkingDirectory = L"C:\\"; },
         "Task Scheduler fixed action changed"},
        {"path in another case and separators", [&](FakeTaskRecord &r) { r.actionPath = upperPath; }, "no error"},
        {"other arguments", [](FakeTaskRecord &r) { r.actionArguments += L" x"; }, "Task Scheduler fixed action changed"},
        {"third ACE", [&](FakeTaskRecord &r) {
             // Both entries for the user and SYSTEM are present, and a third for Administrators
             // follows. Even that powerful group is refused, since the task belongs to one exact
             // user.
             r.descriptor = L"O:" + s + L"G:" + s + L"D:P(A;;FA;;;" + s + L")(A;;FA;;;SY)(A;;FA;;;BA)";
         }, nullptr},
        {"inherited flag", [&](FakeTaskRecord &r) {
             // The ID flag marks the user's entry as inherited from a parent instead of set on the
             // task itself.
             r.descriptor = L"O:" + s + L"G:" + s + L"D:P(A;ID;FA;;;" + s + L")(A;;FA;;;SY)";
         }, nullptr},
        {"denied ACE", [&](FakeTaskRecord &r) {
             // The user's entry names the right account and rights, but denies them. A check of
             // account and mask alone would miss that.
             r.descriptor = L"O:" + s + L"G:" + s + L"D:P(D;;FA;;;" + s + L")(A;;FA;;;SY)";
         }, nullptr},
        {"unprotected DACL", [&](FakeTaskRecord &r) {
             // Without the P flag the list may take in entries inherited from its parent, so the
             // two entries seen now would not be guaranteed to stay the only ones.
             r.descriptor = L"O:" + s + L"G:" + s + L"D:(A;;FA;;;" + s + L")(A;;FA;;;SY)";
         }, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeTaskRecord tampered = good;
        c.tamper(tampered);
        fake.save(n.taskPath, tampered);
        // Removal proves the task before deleting it. This makes the call a probe for each row: a
        // change that is accepted costs the task, one that is refused leaves it in place.
        const std::string error = errorOf([&] { controller.removeHost(n); });
        if (c.error && std::string(c.error) == "no error") {
            EXPECT_EQ(error, "no error");
            // Proven and removed: register it again for the next row.
            controller.ensureHostStarted(n, kRecoveryHostStartupTimeoutMilliseconds);
            continue;
        }
        if (c.error)
            EXPECT_EQ(error, c.error);
        else
            EXPECT_NE(error.find("exact-user"), std::string::npos) << error;
        EXPECT_TRUE(taskExists(n.taskPath));
        // A start fails the same proof and starts nothing.
        events.clear();
        EXPECT_EQ(errorOf([&] { controller.ensureHostStarted(n, 1000); }), error);
        // The single 1023 shows that the start stopped at the proof. 1024 and 1028, which
        // accompany a direct start, are absent, so a task that fails the proof is not bypassed by
        // starting the host another way.
        EXPECT_EQ(events, (std::vector<unsigned>{1023}));
    }
    // The last row leaves a tampered record behind, and removal would refuse it. Restoring the
    // good one lets the clean-up succeed.
    fake.save(n.taskPath, good);
    controller.removeHost(n);
}

TEST_F(PortableTask, SilentTaskFallsBackAfterTheShorterWaitThenTimesOut)
{
    const PortableRecoveryHostNames n = names();
    // Both routes stay quiet in this part: the fake's run brings no signal, and the probe started
    // directly waits without signalling.
    fake.runMode = FakeRunMode::silent;
    setProbe(L"wait");
    TaskSchedulerPortableWindowsRecoveryHostController controller(taskSeams);
    std::vector<std::pair<unsigned, std::uint64_t>> timeline;
    const std::uint64_t start = GetTickCount64();
    // The report is replaced before timed is built, so that its calls carry a time. The other
    // controller serves merely to remove tasks.
    taskSeams.report = [&](unsigned index) { timeline.emplace_back(1000 + index, GetTickCount64() - start); };
    TaskSchedulerPortableWindowsRecoveryHostController timed(taskSeams);
    EXPECT_EQ(errorOf([&] { timed.ensureHostStarted(n, 3000); }), "portable recovery host startup timed out");
    // Must be an ASSERT: the lines below index four elements, and going on with fewer would read
    // past the end.
    ASSERT_EQ(timeline.size(), 4u);
    EXPECT_EQ(timeline[0].first, 1024u);
    EXPECT_EQ(timeline[1].first, 1028u);
    EXPECT_EQ(timeline[2].first, 1031u);
    EXPECT_EQ(timeline[3].first, 1023u);
    // Both waits are measured from below only, because a busy machine may take longer. The first
    // report comes after at least 3000 ms and the direct start then gets at least 3000 ms of its
    // own, so one call with a timeout of 3000 can last six seconds or more.
    EXPECT_GE(timeline[0].second, 3000u);
    EXPECT_GE(timeline[2].second - timeline[1].second, 3000u);
    controller.removeHost(n);

    // A direct host that ends without signalling.
    const PortableRecoveryHostNames other = names();
    fake.runMode = FakeRunMode::notForUser;
    setProbe(L"exit");
    timeline.clear();
    EXPECT_EQ(errorOf([&] { timed.ensureHostStarted(other, 3000); }), "portable recovery host exited before readiness");
    std::vector<unsigned> ids;
    for (const auto &[id, at] : timeline)
        ids.push_back(id);
    // The sequence differs from the timeout above in its third report: 1030 where the host ended,
    // 1031 where it stayed silent. Times are dropped, as this failure need not wait for the
    // timeout.
    EXPECT_EQ(ids, (std::vector<unsigned>{1024, 1028, 1030, 1023}));
    controller.removeHost(other);
}

TEST_F(PortableTask, RefusalsReportTheirStage)
{
    TaskSchedulerPortableWindowsRecoveryHostController controller(taskSeams);
    const PortableRecoveryHostNames n = names();
    // The invalid timeout and the elevated user below both report 1020, while the occupied event
    // reports 1021. The messages tell the two 1020 cases apart.
    EXPECT_EQ(errorOf([&] { controller.ensureHostStarted(n, 0); }), "portable recovery startup timeout is invalid");
    EXPECT_EQ(events, (std::vector<unsigned>{1020}));
    events.clear();
    const UniqueHandle taken(CreateEventW(nullptr, TRUE, FALSE, n.readinessEventName.c_str()));
    EXPECT_EQ(errorOf([&] { controller.ensureHostStarted(n, 1000); }), "portable recovery readiness event is unavailable");
    EXPECT_EQ(events, (std::vector<unsigned>{1021}));
    EXPECT_FALSE(taskExists(n.taskPath));
    events.clear();
    taskSeams.identity = [] {
        ProcessUserIdentity elevated;
        elevated.sidString = currentUserSidString();
        elevated.elevated = true;
        return elevated;
    };
    TaskSchedulerPortableWindowsRecoveryHostController elevatedController(taskSeams);
    // Takes new names on purpose: the event of n is still held by the test, and using n again
    // could let that refusal hide the one for the elevated user.
    EXPECT_EQ(errorOf([&] { elevatedController.ensureHostStarted(names(), 1000); }),
              "portable recovery host must run as the exact non-elevated user");
    EXPECT_EQ(events, (std::vector<unsigned>{1020}));
}

// ---- the drivers -----------------------------------------------------------------

namespace {

// Stands in for the controller and writes down the calls in order, so the driver tests need
// neither a scheduler nor a process.
class RecordingController final : public PortableWindowsRecoveryHostController {
public:
    void ensureHostStarted(const PortableRecoveryHostNames &, std::uint32_t) override { calls.push_back("start"); }
    void removeHost(const PortableRecoveryHostNames &) override { calls.push_back("remove"); }
    std::vector<std::string> calls;
};

} // namespace

TEST_F(PortableTask, DriversRunTheirStepsInOrderAndRemoveOnlyResolvedTasks)
{
    std::vector<std::string> steps;
    // The result of the last step is handed back as the driver's own result, here "journal".
    EXPECT_EQ(runPortableRecoveryPrepare([&] { steps.push_back("record"); }, [&] { steps.push_back("host"); },
                                         [&] {
                                             steps.push_back("prepare");
                                             return std::string("journal");
                                         }),
              "journal");
    EXPECT_EQ(steps, (std::vector<std::string>{"record", "host", "prepare"}));
    steps.clear();
    // The third step is an empty function. The driver has to notice this before running the first,
    // which the check of steps further down confirms.
    EXPECT_EQ(errorOf([&] { runPortableRecoveryPrepare([&] { steps.push_back("record"); }, [] {}, {}); }),
              "portable recovery prepare dependency is unavailable");
    EXPECT_EQ(errorOf([&] {
                  runPortableRecoveryPrepare([&] { steps.push_back("record"); },
                                             [] { throw std::runtime_error("portable recovery host startup timed out"); },
                                             [&] {
                                                 steps.push_back("prepare");
                                                 return std::string();
                                             });
              }),
              "portable recovery host startup timed out");
    // Holds for both failed calls together. The one with the empty step added nothing, and the one
    // whose host step threw had already recorded but did not reach prepare.
    EXPECT_EQ(steps, (std::vector<std::string>{"record"}));

    const PortableRecoveryHostNames n = names();
    // Removal follows the verified target, not the outcome: "completed" appears with both results,
    // and with "none" the task stays, so a later start can still recover.
    for (const auto &[outcome, verified, removed] :
         std::vector<std::tuple<std::string, std::string, bool>>{{"completed", "newTarget", true},
                                                                 {"relaunchFailure", "oldTarget", true},
                                                                 {"completed", "none", false},
                                                                 {"manualActionRequired", "none", false}}) {
        SCOPED_TRACE(outcome + "/" + verified);
        RecordingController controller;
        // The init captures copy the two strings under new names, because C++17 does not let a
        // lambda capture a structured binding.
        const auto resolution = runPortableAutonomousRecovery(controller, n, [&, o = outcome, v = verified] {
            return PortableWindowsRecoveryResolution{o, v};
        });
        EXPECT_EQ(resolution.outcome, outcome);
        EXPECT_EQ(controller.calls, removed ? std::vector<std::string>{"remove"} : std::vector<std::string>{});
    }
    RecordingController controller;
    EXPECT_EQ(errorOf([&] { runPortableAutonomousRecovery(controller, n, {}); }),
              "portable autonomous recovery dependency is unavailable");
}
