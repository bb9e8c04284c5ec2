/*
 * Registers, proves, starts and removes the per-user scheduled task that finishes a portable
 * install transaction. buildPortableRecoveryHostNames derives one set of names and settings from
 * endpoint, transaction and nonce. That set fills the task definition, is compared with what Task
 * Scheduler reads back, and names the event on which the host reports readiness. ensureHostStarted
 * creates the event first, then registers or reuses the task, proves it and starts it, with a
 * directly launched process as fallback. removeHost proves the task again before deleting it.
 * Failures raised here are WindowsPortableRecoveryHostError.
 */
#include "windows/recovery/portable_recovery_task.h"

#include "runtime/endpoint_record.h"
#include "runtime/identifier_formats.h"
#include "runtime/portable_store_rules.h"
#include "runtime/recovery_decisions.h"
#include "windows/files/handle_relative_files.h"
#include "windows/front/helper_services.h"

#include <sddl.h>

#include <cwctype>
#include <exception>
#include <vector>

namespace vornel::helper {

namespace rt = runtime::internal;
using windows::UniqueHandle;

namespace {

[[noreturn]] void fail(const char *text)
{
    throw WindowsPortableRecoveryHostError(text);
}

// Handed as the error callback to the shared task and COM helpers, so that their failures raise
// the same exception type as the checks made here.
void failText(const char *text)
{
    fail(text);
}

// The leading backslash makes this a path from the scheduler's root folder, which is where the
// lookup, registration and deletion below work.
constexpr wchar_t kTaskPrefix[] = L"\\Vornel-Portable-";
constexpr wchar_t kEventPrefix[] = L"Local\\Vornel-PortableRecoveryReady-";
// The trailing space separates the switch from the transaction id appended to it. validate()
// compares the whole string, so the space is part of the contract.
constexpr wchar_t kArgumentsPrefix[] = L"--portable-recover-current ";
constexpr wchar_t kLogonDelay[] = L"PT0M";
constexpr HRESULT kStartNotForThisUser[] = {HRESULT(0x80041320), HRESULT(0x8007136F), HRESULT(0x8004136F)};

// Widens char by char without decoding, so it is right for ASCII only. The callers pass UUIDs,
// nonces and digest text.
std::wstring widenAscii(const std::string &text)
{
    return std::wstring(text.begin(), text.end());
}

// Drops the upper byte of each unit, which loses nothing for the SID strings passed here but would
// corrupt other text.
std::string narrowAscii(const std::wstring &text)
{
    return std::string(text.begin(), text.end());
}

bool startsWith(const std::wstring &text, const wchar_t *prefix)
{
    // With start position 0, rfind tries index 0 alone, so this is a prefix test and does not
    // search the rest of the text.
    return text.rfind(prefix, 0) == 0;
}

// Owner and group are the user, and the protected DACL (P) blocks inherited entries, leaving full
// access for the user and for LocalSystem (SY). The same string secures both the task and the
// readiness event.
std::wstring sddlFor(const std::wstring &sid)
{
    return L"O:" + sid + L"G:" + sid + L"D:P(A;;GA;;;" + sid + L")(A;;GA;;;SY)";
}

// Stricter than FAILED(): a success code other than S_OK, such as S_FALSE, is refused too, so a
// setting that was only partly accepted does not pass.
void check(HRESULT hr, const char *text)
{
    if (hr != S_OK)
        fail(text);
}

void report(const HelperEventReporter &reporter, unsigned index)
{
    if (reporter)
        reporter(index);
    else
        reportHelperEvent(index);
}

// Normalizes both sides first, so two spellings of a path that normalize alike count as equal.
bool samePath(const std::wstring &a, const std::wstring &b)
{
    return normalizePathForComparison(windows::asUtf16(a)) == normalizePathForComparison(windows::asUtf16(b));
}

std::string sidText(PSID sid)
{
    LPWSTR text = nullptr;
    if (!sid || !ConvertSidToStringSidW(sid, &text))
        fail("portable recovery SID conversion failed");
    std::string narrow = narrowAscii(text);
    // ConvertSidToStringSidW allocates the text with LocalAlloc, so it must be released with
    // LocalFree once copied.
    LocalFree(text);
    return narrow;
}

// Tells the start failures that the direct launch may answer from those that must stop the start.
bool isStartNotForThisUser(HRESULT hr)
{
    for (const HRESULT code : kStartNotForThisUser)
        if (hr == code)
            return true;
    // Accepts the low word 0x136F under any facility: 0x8007136F & 0xFFFF is 0x136F. 0x80041320
    // has the low word 0x1320 and is matched only by the list above. FAILED() keeps a success code
    // with the same low word out.
    return FAILED(hr) && (hr & 0xFFFF) == 0x136F;
}

// Reports 1020 + the stage reached when the start is left by an exception.
class StartStage {
public:
    // Remembers how many exceptions were already in flight, so a guard built during some other
    // unwinding does not take that exception for a failure of its own scope.
    explicit StartStage(const HelperEventReporter &reporter) : m_reporter(reporter), m_exceptions(std::uncaught_exceptions()) {}
    ~StartStage()
    {
        // A higher count means this scope is being left by a new exception. A normal return leaves
        // the count unchanged and reports nothing.
        if (std::uncaught_exceptions() > m_exceptions)
            report(m_reporter, helper_event::kPortableRecoveryAuthorityFailure + unsigned(stage));
    }
    // Set by ensureHostStarted as it advances: 0 for the argument and identity checks, 1 for the
    // event and definition, 2 while registering, 3 for lookup, proof and start. It is added to the
    // event base, so changing a value changes the reported event.
    int stage = 0;

private:
    // Held by reference, so the reporter must outlive the guard.
    const HelperEventReporter &m_reporter;
    int m_exceptions;
};

} // namespace

// ---- names -----------------------------------------------------------------

void PortableRecoveryHostNames::validate() const
{
    const std::size_t slash = executablePath.find_last_of(L"\\/");
    const std::wstring fileName = slash == std::wstring::npos ? executablePath : executablePath.substr(slash + 1);
    // The event name must end with this nonce. The length test comes before the compare so that
    // the subtraction of sizes cannot wrap below zero. An asterisk is refused in both the task
    // path and the event name.
    const bool valid = rt::isLowercaseUuidV4(transactionId) && rt::isNonceToken(recoveryReadyNonce)
        && !userSid.empty() && startsWith(taskPath, kTaskPrefix) && taskPath.find(L'*') == std::wstring::npos
        && startsWith(readinessEventName, kEventPrefix) && readinessEventName.find(L'*') == std::wstring::npos
        && readinessEventName.size() > recoveryReadyNonce.size() + 1
        && readinessEventName.compare(readinessEventName.size() - recoveryReadyNonce.size(),
                                      recoveryReadyNonce.size(), widenAscii(recoveryReadyNonce))
               == 0
        && isAbsoluteWindowsPath(windows::asUtf16(executablePath))
        && windows::asUtf16(fileName) == kStableHelperName
        && arguments == kArgumentsPrefix + widenAscii(transactionId) && securityDescriptor == sddlFor(userSid)
        && logonType == 3 && runLevel == 0 && triggerType == 9 && logonDelay == kLogonDelay && reservedFirst.empty()
        && reservedSecond.empty() && registrationFlags == 18 && runFlags == 1;
    if (!valid)
        fail("portable recovery task definition is invalid");
}

// The task path depends on the endpoint and transaction but not on the nonce, which enters only
// the event name. Names rebuilt with another nonce therefore still lead to the same task, while
// each nonce gets its own event.
PortableRecoveryHostNames buildPortableRecoveryHostNames(const PortableRecoveryHostEndpoint &endpoint,
                                                         const std::string &transactionId,
                                                         const std::string &recoveryReadyNonce)
{
    // The endpoint is validated against a freshly computed SHA-256 before any of its fields go
    // into a name.
    endpoint.validate([](std::string_view bytes) { return cngSha256Hex(bytes); });
    if (!rt::isLowercaseUuidV4(transactionId) || !rt::isNonceToken(recoveryReadyNonce))
        fail("portable recovery task authority is invalid");
    // Sixteen characters of the binding digest keep tasks of different endpoints apart. The task
    // path becomes the prefix, these 16 characters, a hyphen and the 36-character transaction id.
    const std::wstring tag = widenAscii(endpoint.bindingSha256.substr(0, 16));
    PortableRecoveryHostNames names;
    names.transactionId = transactionId;
    names.recoveryReadyNonce = recoveryReadyNonce;
    names.taskPath = kTaskPrefix + tag + L"-" + widenAscii(transactionId);
    names.readinessEventName =
        kEventPrefix + tag + L"-" + widenAscii(transactionId) + L"-" + widenAscii(recoveryReadyNonce);
    names.executablePath = std::wstring(windows::asWide(endpoint.stableHelperPath));
    names.arguments = kArgumentsPrefix + widenAscii(transactionId);
    names.userSid = std::wstring(windows::asWide(endpoint.userSid));
    (void)sidFromString(names.userSid);
    names.securityDescriptor = sddlFor(names.userSid);
    names.logonType = 3;
    names.runLevel = 0;
    names.triggerType = 9;
    names.logonDelay = kLogonDelay;
    names.registrationFlags = 18;
    names.runFlags = 1;
    // Checks the finished set by the same rules its users apply, so a builder and validator that
    // drift apart fail here and not after a task is registered.
    names.validate();
    return names;
}

// ---- accounts --------------------------------------------------------------

std::wstring accountNameOfSid(const std::wstring &sid)
{
    std::vector<unsigned char> bytes = sidFromString(sid);
    DWORD nameLength = 0;
    DWORD domainLength = 0;
    SID_NAME_USE use;
    // The first call only asks for buffer sizes, so the expected result is failure with
    // ERROR_INSUFFICIENT_BUFFER. Success or another error gives no usable lengths and is refused.
    if (LookupAccountSidW(nullptr, bytes.data(), nullptr, &nameLength, nullptr, &domainLength, &use)
        || GetLastError() != ERROR_INSUFFICIENT_BUFFER || nameLength == 0)
        fail("portable recovery account name is unavailable");
    std::wstring name(nameLength + 1, L'\0');
    std::wstring domain(domainLength + 1, L'\0');
    nameLength += 1;
    domainLength += 1;
    if (!LookupAccountSidW(nullptr, bytes.data(), name.data(), &nameLength, domain.data(), &domainLength, &use))
        fail("portable recovery account name is unavailable");
    // On success the lengths come back without the terminating null, so resizing to them cuts off
    // the terminator and the spare room.
    name.resize(nameLength);
    domain.resize(domainLength);
    return domain.empty() ? name : domain + L"\\" + name;
}

bool accountMatchesSid(const std::wstring &account, const std::wstring &sid)
{
    // The SID string is compared first, which settles that case without an account lookup that
    // could throw.
    if (account == sid)
        return true;
    const std::wstring name = accountNameOfSid(sid);
    const auto equalIgnoringCase = [](const std::wstring &a, const std::wstring &b) {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (std::towlower(a[i]) != std::towlower(b[i]))
                return false;
        return true;
    };
    if (equalIgnoringCase(account, name))
        return true;
    const std::size_t slash = name.find(L'\\');
    return slash != std::wstring::npos && equalIgnoringCase(account, name.substr(slash + 1));
}

// ---- definition and proof --------------------------------------------------

void fillPortableRecoveryTaskDefinition(ITaskDefinition *definition, const PortableRecoveryHostNames &names,
                                        const TaskSchedulerSeams &seams)
{
    const TaskSchedulerCalls calls{seams, names.taskPath};
    // The principal and the logon trigger both get this account, so the task runs as the user
    // whose logon fires it.
    const std::wstring account = accountNameOfSid(names.userSid);
    setTaskAuthor(definition, L"Vornel portable recovery host", failText);
    {
        releaseComInterface<IPrincipal> principal;
        if (FAILED(definition->get_Principal(principal.out())) || !principal.p)
            fail("Task Scheduler principal is unavailable");
        const freeBstr user(makeTaskBstr(account, failText));
        check(principal->put_UserId(user.value), "Task Scheduler exact-user principal failed");
        check(calls.putLogonType(principal.get(), TASK_LOGON_TYPE(names.logonType)),
              "Task Scheduler interactive-token logon failed");
        check(calls.putRunLevel(principal.get(), TASK_RUNLEVEL_TYPE(names.runLevel)), "Task Scheduler LUA run level failed");
    }
    fillRecoveryTaskSettings(definition,
                             {"Task Scheduler demand start failed", "Task Scheduler start-when-available failed"}, failText);
    {
        releaseComInterface<ITriggerCollection> triggers;
        if (FAILED(definition->get_Triggers(triggers.out())) || !triggers.p)
            fail("Task Scheduler triggers are unavailable");
        releaseComInterface<ITrigger> trigger;
        if (FAILED(calls.createTrigger(triggers.get(), TASK_TRIGGER_TYPE2(names.triggerType), trigger.out()))
            || !trigger.p)
            fail("Task Scheduler logon trigger creation failed");
        check(trigger->put_Enabled(VARIANT_TRUE), "Task Scheduler logon trigger enable failed");
        releaseComInterface<ILogonTrigger> logon;
        if (FAILED(trigger->QueryInterface(__uuidof(ILogonTrigger), reinterpret_cast<void **>(logon.out())))
            || !logon.p)
            fail("Task Scheduler logon trigger binding failed");
        const freeBstr user(makeTaskBstr(account, failText));
        check(logon->put_UserId(user.value), "Task Scheduler logon trigger user binding failed");
        const freeBstr delay(makeTaskBstr(names.logonDelay, failText));
        check(logon->put_Delay(delay.value), "Task Scheduler logon trigger delay binding failed");
    }
    bindRecoveryExecAction(definition, calls, names.executablePath, names.arguments,
                           {"Task Scheduler actions are unavailable", "Task Scheduler executable binding failed"}, failText);
}

// Converts the task's DACL into plain entries and has checkExactUserDacl judge them together with
// the owner, the group and the protected flag.
void provePortableRecoveryTaskSecurity(IRegisteredTask *registered, const std::wstring &userSid,
                                       const TaskSchedulerSeams &seams, const std::wstring &taskPath)
{
    const TaskSchedulerCalls calls{seams, taskPath};
    const TaskDescriptorParts read =
        readTaskDescriptor(calls, registered, "Task Scheduler DACL readback failed", "Task Scheduler DACL readback is invalid",
                           "Task Scheduler DACL readback is invalid", failText);
    if (!read.complete)
        fail("Task Scheduler exact-user DACL changed");
    const PSID owner = read.owner;
    const PSID group = read.group;
    const PACL dacl = read.dacl;
    const SECURITY_DESCRIPTOR_CONTROL control = read.control;
    std::vector<ExactUserAce> aces;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void *ace = nullptr;
        if (!GetAce(dacl, i, &ace) || !ace)
            fail("Task Scheduler DACL is unreadable");
        const auto *header = static_cast<const ACE_HEADER *>(ace);
        // The cast below reads the mask and SID at the offsets of the plain allowed and denied
        // entries. Other types, such as object entries, place the SID elsewhere, so they are
        // refused before being read.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE)
            fail("Task Scheduler DACL contains unsupported ACE type");
        // Allowed and denied entries share one layout.
        auto *entry = static_cast<ACCESS_ALLOWED_ACE *>(ace);
        aces.push_back({sidText(&entry->SidStart), entry->Mask, header->AceFlags,
                        header->AceType == ACCESS_ALLOWED_ACE_TYPE});
    }
    const std::string ownerText = sidText(owner);
    const std::string groupText = sidText(group);
    try {
        checkExactUserDacl(narrowAscii(userSid), ownerText, groupText, (control & SE_DACL_PROTECTED) != 0,
                           kExactUserAccessMask, kExactUserFileAceFlags, aces);
    } catch (const WindowsPortableRecoveryHostError &) {
        // Rethrown untouched. Without this handler the general one below could catch the error and
        // wrap it a second time.
        throw;
    } catch (const std::exception &error) {
        // The rule check may throw another exception type. Converting it keeps the promise that a
        // failed proof arrives as a host error, with its text preserved.
        throw WindowsPortableRecoveryHostError(error.what());
    }
}

// Reads the registered task back and compares path, security, settings, principal, trigger and
// action with names. It runs on a task just registered as well as on one found, and before
// deletion. The nonce and event name are not part of the task, so they are not compared.
void provePortableRecoveryTask(IRegisteredTask *registered, const PortableRecoveryHostNames &names,
                               const TaskSchedulerSeams &seams)
{
    const TaskSchedulerCalls calls{seams, names.taskPath};
    freeBstr path;
    if (FAILED(registered->get_Path(path.out())))
        fail("Task Scheduler task path readback failed");
    VARIANT_BOOL registeredEnabled = VARIANT_FALSE;
    if (FAILED(registered->get_Enabled(&registeredEnabled)))
        fail("Task Scheduler registered enabled readback failed");
    if (path.text() != names.taskPath)
        fail("Task Scheduler task path changed");
    provePortableRecoveryTaskSecurity(registered, names.userSid, seams, names.taskPath);

    releaseComInterface<ITaskDefinition> definition;
    if (FAILED(registered->get_Definition(definition.out())) || !definition.p)
        fail("Task Scheduler definition readback failed");
    releaseComInterface<ITaskSettings> settings;
    if (FAILED(definition->get_Settings(settings.out())) || !settings.p)
        fail("Task Scheduler settings readback failed");
    // The starting values here and further down are ones the final checks reject, for example
    // parallel instances or the highest run level. A getter that succeeds without writing its
    // output therefore fails the proof.
    VARIANT_BOOL enabled = VARIANT_FALSE, demand = VARIANT_FALSE, available = VARIANT_FALSE;
    VARIANT_BOOL batteryStart = VARIANT_TRUE, batteryStop = VARIANT_TRUE;
    TASK_INSTANCES_POLICY instances = TASK_INSTANCES_PARALLEL;
    freeBstr limit;
    if (FAILED(settings->get_Enabled(&enabled)))
        fail("Task Scheduler settings enabled readback failed");
    if (FAILED(settings->get_AllowDemandStart(&demand)))
        fail("Task Scheduler demand-start readback failed");
    if (FAILED(settings->get_StartWhenAvailable(&available)))
        fail("Task Scheduler start-when-available readback failed");
    if (FAILED(settings->get_DisallowStartIfOnBatteries(&batteryStart)))
        fail("Task Scheduler battery-start readback failed");
    if (FAILED(settings->get_StopIfGoingOnBatteries(&batteryStop)))
        fail("Task Scheduler battery-stop readback failed");
    if (FAILED(settings->get_MultipleInstances(&instances)))
        fail("Task Scheduler instance-policy readback failed");
    if (FAILED(settings->get_ExecutionTimeLimit(limit.out())))
        fail("Task Scheduler execution-limit readback failed");

    {
        releaseComInterface<IPrincipal> principal;
        if (FAILED(definition->get_Principal(principal.out())) || !principal.p)
            fail("Task Scheduler principal readback failed");
        freeBstr user;
        TASK_LOGON_TYPE logonType = TASK_LOGON_NONE;
        TASK_RUNLEVEL_TYPE runLevel = TASK_RUNLEVEL_HIGHEST;
        if (FAILED(calls.getUserId(principal.get(), user.out())))
            fail("Task Scheduler principal user readback failed");
        if (FAILED(calls.getLogonType(principal.get(), &logonType)))
            fail("Task Scheduler logon type readback failed");
        if (FAILED(calls.getRunLevel(principal.get(), &runLevel)))
            fail("Task Scheduler run level readback failed");
        if (!accountMatchesSid(user.text(), names.userSid) || logonType != names.logonType
            || runLevel != names.runLevel)
            fail("Task Scheduler principal authority changed");
    }

    releaseComInterface<ITriggerCollection> triggers;
    if (FAILED(definition->get_Triggers(triggers.out())) || !triggers.p)
        fail("Task Scheduler trigger readback failed");
    LONG triggerCount = 0;
    if (FAILED(calls.triggerCount(triggers.get(), &triggerCount)))
        fail("Task Scheduler trigger count readback failed");
    // Exactly one trigger is allowed, since a second one could start the host on an occasion that
    // the checks below do not look at.
    if (triggerCount != 1)
        fail("Task Scheduler trigger count changed");
    releaseComInterface<ITrigger> trigger;
    // Task Scheduler collections count from 1, so this is the first and only trigger.
    if (FAILED(calls.triggerItem(triggers.get(), 1, trigger.out())) || !trigger.p)
        fail("Task Scheduler trigger item readback failed");
    TASK_TRIGGER_TYPE2 triggerType = TASK_TRIGGER_EVENT;
    VARIANT_BOOL triggerEnabled = VARIANT_FALSE;
    freeBstr startBoundary, endBoundary, triggerUser, delay;
    if (FAILED(trigger->get_Type(&triggerType)))
        fail("Task Scheduler trigger type readback failed");
    if (FAILED(trigger->get_Enabled(&triggerEnabled)))
        fail("Task Scheduler trigger enabled readback failed");
    if (FAILED(trigger->get_StartBoundary(startBoundary.out())))
        fail("Task Scheduler trigger start-boundary readback failed");
    if (FAILED(trigger->get_EndBoundary(endBoundary.out())))
        fail("Task Scheduler trigger end-boundary readback failed");
    {
        releaseComInterface<ILogonTrigger> logon;
        if (FAILED(trigger->QueryInterface(__uuidof(ILogonTrigger), reinterpret_cast<void **>(logon.out())))
            || !logon.p)
            fail("Task Scheduler logon trigger readback failed");
        if (FAILED(logon->get_UserId(triggerUser.out())))
            fail("Task Scheduler logon trigger user readback failed");
        if (FAILED(logon->get_Delay(delay.out())))
            fail("Task Scheduler logon trigger delay readback failed");
    }
    if (triggerType != names.triggerType || !accountMatchesSid(triggerUser.text(), names.userSid))
        fail("Task Scheduler logon trigger authority changed");

    const std::wstring delayText = delay.text();
    // The task can be disabled at the registration, in its settings or at its trigger, so all
    // three flags must be on. An empty delay counts as the zero delay that was written. PT0S means
    // no execution time limit, so a long recovery is not cut off. Empty boundaries keep the
    // trigger from starting late or expiring.
    const bool semantics = registeredEnabled == VARIANT_TRUE && enabled == VARIANT_TRUE && demand == VARIANT_TRUE
        && available == VARIANT_TRUE && batteryStart != VARIANT_TRUE && batteryStop != VARIANT_TRUE
        && instances == TASK_INSTANCES_IGNORE_NEW && limit.text() == L"PT0S" && triggerEnabled == VARIANT_TRUE
        && (delayText.empty() || delayText == kLogonDelay) && startBoundary.text().empty()
        && endBoundary.text().empty();
    if (!semantics)
        fail("Task Scheduler recovery semantics changed");

    releaseComInterface<IActionCollection> actions;
    if (FAILED(definition->get_Actions(actions.out())) || !actions.p)
        fail("Task Scheduler action readback failed");
    LONG actionCount = 0;
    if (FAILED(calls.actionCount(actions.get(), &actionCount)))
        fail("Task Scheduler action count readback failed");
    if (actionCount != 1)
        fail("Task Scheduler action count changed");
    releaseComInterface<IAction> action;
    if (FAILED(calls.actionItem(actions.get(), 1, action.out())) || !action.p)
        fail("Task Scheduler action item readback failed");
    TASK_ACTION_TYPE actionType = TASK_ACTION_SEND_EMAIL;
    if (FAILED(action->get_Type(&actionType)))
        fail("Task Scheduler action type readback failed");
    releaseComInterface<IExecAction> exec;
    if (FAILED(action->QueryInterface(IID_IExecAction, reinterpret_cast<void **>(exec.out()))) || !exec.p)
        fail("Task Scheduler exec action readback failed");
    freeBstr executable, arguments, workingDirectory;
    if (FAILED(exec->get_Path(executable.out())))
        fail("Task Scheduler executable path readback failed");
    if (FAILED(exec->get_Arguments(arguments.out())))
        fail("Task Scheduler arguments readback failed");
    if (FAILED(exec->get_WorkingDirectory(workingDirectory.out())))
        fail("Task Scheduler working directory readback failed");
    // The path is compared in normalized form but the arguments exactly, because they carry the
    // transaction id. A working directory is refused since the definition sets none.
    if (actionType != TASK_ACTION_EXEC || !samePath(executable.text(), names.executablePath)
        || arguments.text() != names.arguments || !workingDirectory.text().empty())
        fail("Task Scheduler fixed action changed");
}

// ---- the host side and the direct start ------------------------------------

void signalPortableRecoveryReady(const PortableRecoveryHostNames &names)
{
    names.validate();
    const UniqueHandle event(OpenEventW(EVENT_MODIFY_STATE, FALSE, names.readinessEventName.c_str()));
    if (!event) {
        // No such event means nobody is waiting, as when the logon trigger starts the host by
        // itself. That is a normal run, so the host carries on.
        if (GetLastError() == ERROR_FILE_NOT_FOUND)
            return;
        fail("portable recovery readiness event cannot open");
    }
    if (!SetEvent(event.get()))
        fail("portable recovery readiness event cannot signal");
}

// Launches the helper with the same command the task would run. The caller owns the returned
// process handle and uses it to notice an early exit.
UniqueHandle startPortableRecoveryHostProcess(const PortableRecoveryHostNames &names, const HelperEventReporter &reporter)
{
    // The quotes keep a path with spaces as one argument. The string is not const because
    // CreateProcessW may write to the command-line buffer.
    std::wstring commandLine = L"\"" + names.executablePath + L"\" " + names.arguments;
    const std::size_t slash = names.executablePath.find_last_of(L"\\/");
    const std::wstring directory = slash == std::wstring::npos ? std::wstring() : names.executablePath.substr(0, slash);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(names.executablePath.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr,
                        directory.empty() ? nullptr : directory.c_str(), &startup, &process))
        fail("portable recovery direct process launch failed");
    // Reached only after the process was created, so this event marks a successful launch,
    // whatever its name suggests.
    report(reporter, helper_event::kPortableTargetAuthorityFailure);
    CloseHandle(process.hThread);
    return UniqueHandle(process.hProcess);
}

// ---- the controller --------------------------------------------------------

void TaskSchedulerPortableWindowsRecoveryHostController::ensureHostStarted(const PortableRecoveryHostNames &names,
                                                                           std::uint32_t startupTimeoutMilliseconds)
{
    StartStage guard(m_seams.report);
    names.validate();
    if (startupTimeoutMilliseconds == 0)
        fail("portable recovery startup timeout is invalid");
    const ProcessUserIdentity own = m_seams.identity ? m_seams.identity() : currentProcessUserIdentity();
    // The task is bound to one user at the normal run level, so the identity is checked before
    // anything is created.
    requireExactNonElevatedUser(names.userSid, own.sidString, own.elevated, own.localSystem);

    guard.stage = 1;
    const TaskSchedulerCalls calls{m_seams.scheduler, names.taskPath};
    // Must exist before the host starts: signalPortableRecoveryReady returns quietly when it finds
    // no event, so a host quicker than this line would never be noticed. The handle stays open
    // through the wait, which keeps the name alive.
    const UniqueHandle event(createReadinessEvent(names.securityDescriptor, names.readinessEventName,
                                                  "portable recovery readiness DACL construction failed",
                                                  "portable recovery readiness event is unavailable", failText));
    const uninitializeComIfInitialized com(failText);
    TaskRoot root;
    openTaskRoot(root, failText);
    releaseComInterface<ITaskDefinition> definition;
    if (FAILED(root.service->NewTask(0, definition.out())) || !definition.p)
        fail("Task Scheduler definition creation failed");
    fillPortableRecoveryTaskDefinition(definition.get(), names, m_seams.scheduler);

    guard.stage = 3;
    const freeBstr path(makeTaskBstr(names.taskPath, failText));
    ScopedVariant sddl;
    makeBstrVariant(sddl, names.securityDescriptor, failText);
    ScopedVariant user;
    ScopedVariant password;
    releaseComInterface<IRegisteredTask> registered;
    const HRESULT lookup = root.folder->GetTask(path.value, registered.out());
    // Only these two results count as "no task yet" and lead to registration. Other failures stop
    // here, so an unreadable task is not registered over.
    if (lookup == kTaskNotFound || lookup == kTaskAccountInformationNotSet) {
        guard.stage = 2;
        if (calls.registerTask(root.folder.get(), path.value, definition.get(), names.registrationFlags, user.value,
                                         password.value, TASK_LOGON_TYPE(names.logonType), sddl.value,
                                         registered.out())
                != S_OK
            || !registered.p)
            fail("Task Scheduler portable recovery registration was incomplete");
        guard.stage = 3;
    } else if (FAILED(lookup) || !registered.p) {
        fail("Task Scheduler portable recovery lookup failed");
    }
    // Covers both paths: a reused task may have been altered since it was registered, and a new
    // one may have been stored differently from what was asked.
    provePortableRecoveryTask(registered.get(), names, m_seams.scheduler);

    UniqueHandle direct;
    const auto startDirectly = [&] {
        report(m_seams.report, helper_event::kPortableAuthorizationFailure);
        direct = startPortableRecoveryHostProcess(names, m_seams.report);
    };
    const freeBstr account(makeTaskBstr(accountNameOfSid(names.userSid), failText));
    ScopedVariant parameters;
    releaseComInterface<IRunningTask> running;
    const HRESULT started =
        calls.runTask(registered.get(), parameters.value, names.runFlags, 0, account.value, running.out());
    // The scheduler may refuse to start the task for this user although the task itself is proven.
    // The host is then launched directly at once; other failures end the start.
    if (isStartNotForThisUser(started))
        startDirectly();
    else if (FAILED(started))
        fail("Task Scheduler portable recovery start failed");

    const std::uint64_t timeout = startupTimeoutMilliseconds;
    // The scheduler gets at most 5 s to bring up a ready host. With a timeout of 30000 ms the
    // fallback comes after 5000 ms; with 3000 ms it comes after 3000 ms.
    const std::uint64_t fallbackAfter = timeout < 5000 ? timeout : 5000;
    std::uint64_t start = calls.tickCount();
    for (;;) {
        if (WaitForSingleObject(event.get(), 25) == WAIT_OBJECT_0)
            return;
        // An accepted start does not prove that the host came up. The test on direct limits the
        // fallback to one launch.
        if (!direct && calls.tickCount() - start >= fallbackAfter) {
            startDirectly();
            // Restarting the clock gives the direct process the full timeout. With 30000 ms, the
            // whole wait can last about 35000 ms.
            start = calls.tickCount();
            continue;
        }
        if (direct) {
            const DWORD state = WaitForSingleObject(direct.get(), 0);
            // An exit of the directly launched process ends the wait at once instead of letting
            // the timeout run out.
            if (state == WAIT_OBJECT_0) {
                report(m_seams.report, helper_event::kPortableTargetRequestFailure);
                fail("portable recovery host exited before readiness");
            }
            if (state != WAIT_TIMEOUT)
                fail("portable recovery direct process state read failed");
        }
        if (calls.tickCount() - start >= timeout) {
            report(m_seams.report, helper_event::kPortableTargetExecutableIdentityFailure);
            fail("portable recovery host startup timed out");
        }
    }
}

// Can be repeated: a task that is already gone counts as removed. Anything else found at the path
// must pass the full proof before it is deleted, so a task with different contents is left alone
// and reported as an error.
void TaskSchedulerPortableWindowsRecoveryHostController::removeHost(const PortableRecoveryHostNames &names)
{
    names.validate();
    const ProcessUserIdentity own = m_seams.identity ? m_seams.identity() : currentProcessUserIdentity();
    requireExactNonElevatedUser(names.userSid, own.sidString, own.elevated, own.localSystem);
    const uninitializeComIfInitialized com(failText);
    TaskRoot root;
    openTaskRoot(root, failText);
    const freeBstr path(makeTaskBstr(names.taskPath, failText));
    releaseComInterface<IRegisteredTask> registered;
    const HRESULT lookup = root.folder->GetTask(path.value, registered.out());
    if (lookup == kTaskNotFound || lookup == kTaskAccountInformationNotSet)
        return;
    if (FAILED(lookup) || !registered.p)
        fail("Task Scheduler portable recovery lookup failed");
    provePortableRecoveryTask(registered.get(), names, m_seams.scheduler);
    const HRESULT removed = root.folder->DeleteTask(path.value, 0);
    // The task may vanish between the lookup and the deletion. The wanted state is then reached,
    // so the two not-found results are accepted here as well.
    if (FAILED(removed) && removed != kTaskNotFound && removed != kTaskAccountInformationNotSet)
        fail("Task Scheduler portable recovery removal failed");
}

// ---- the drivers -----------------------------------------------------------

std::string runPortableRecoveryPrepare(std::function<void()> recordStep, std::function<void()> hostStep,
                                       std::function<std::string()> prepareStep)
{
    // All three steps are checked before the first one runs, so a missing step cannot leave the
    // sequence half done.
    if (!recordStep || !hostStep || !prepareStep)
        fail("portable recovery prepare dependency is unavailable");
    // The order is the point of this function: the record comes first, then the host, and the
    // prepare step last. An exception in one step keeps the later ones from running.
    recordStep();
    hostStep();
    return prepareStep();
}

PortableWindowsRecoveryResolution runPortableAutonomousRecovery(
    PortableWindowsRecoveryHostController &controller, const PortableRecoveryHostNames &names,
    std::function<PortableWindowsRecoveryResolution()> resolve)
{
    names.validate();
    if (!resolve)
        fail("portable autonomous recovery dependency is unavailable");
    PortableWindowsRecoveryResolution resolution = resolve();
    // The task is removed only when both the outcome and its verified counterpart count as
    // resolved. Otherwise it stays registered, so a later logon can try the recovery again. If
    // resolve throws, the task stays too.
    if (isPortableRecoveryResolved(resolution.outcome, resolution.verifiedOutcome))
        controller.removeHost(names);
    return resolution;
}

} // namespace vornel::helper
