/*
 * Derives the names that tie one transaction to its scheduled task and readiness event, and plays
 * both ends of the start-up handshake. The starting side creates the event, registers the task,
 * checks the security that Task Scheduler stored, runs the task and waits. The started side
 * recovers the transaction, rebuilds the names with the recorded nonce, sets the event and deletes
 * the task unless it is still needed. Both sides must derive identical strings, because the event
 * is found by name alone.
 */
#include "windows/recovery/recovery_host.h"

#include "runtime/identifier_formats.h"
#include "windows/front/helper_context.h"
#include "windows/persistence/protected_helper_locator.h"

#include "windows/files/unique_handle.h"

#include <sddl.h>

namespace vornel::helper {

namespace rt = runtime::internal;

namespace {

// The leading backslash places the task directly in Task Scheduler's root folder, which is also
// where removeHost deletes from.
constexpr wchar_t kTaskPrefix[] = L"\\Vornel-";
constexpr wchar_t kEventPrefix[] = L"Global\\Vornel-RecoveryReady-";
constexpr wchar_t kArgumentsPrefix[] = L"--recover-current ";
// Owner and group SYSTEM, a protected DACL, and generic-all for SYSTEM and Administrators.
// verifyProtectedRecoveryTaskSecurity hard-codes the same expectations, so the two must change
// together.
constexpr wchar_t kTaskSddl[] = L"O:SYG:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)";
constexpr wchar_t kPrincipal[] = L"SYSTEM";

[[noreturn]] void fail(const char *message)
{
    throw WindowsRecoveryHostError(message);
}

// Handed to the shared scheduler helpers as their failure callback, which makes them throw this
// host's exception type.
void failText(const char *message)
{
    fail(message);
}

// SYSTEM gets full access, Administrators generic read. Generic read on an event does not include
// EVENT_MODIFY_STATE, so opening the event to signal it relies on the SYSTEM entry.
constexpr wchar_t kReadinessSddl[] = L"D:P(A;;GA;;;SY)(A;;GR;;;BA)";

// Stricter than FAILED(): a success code other than S_OK, such as S_FALSE, also throws.
void check(HRESULT hr, const char *text)
{
    if (hr != S_OK)
        fail(text);
}

// The null and validity tests come first because IsWellKnownSid expects a valid SID.
bool isWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type)
{
    return sid && IsValidSid(sid) && IsWellKnownSid(sid, type);
}

// Widens byte by byte, which is right only for ASCII. The id and nonce passed in have had their
// format checked first.
std::wstring widenAscii(const std::string &text)
{
    return std::wstring(text.begin(), text.end());
}

// Searching backwards from position 0 can match only at the start, so a miss does not scan the
// rest of the text.
bool startsWith(const std::wstring &text, const wchar_t *prefix)
{
    return text.rfind(prefix, 0) == 0;
}

} // namespace

// Signalling, starting and removing all call this first, so a struct filled by hand is held to the
// same fixed values as a built one before it reaches an event or the task folder.
void RecoveryHostNames::validate() const
{
    // Accepts both slash styles; a path without a separator is compared whole.
    const std::wstring fileName = [&] {
        const std::size_t at = helperPath.find_last_of(L"\\/");
        return at == std::wstring::npos ? helperPath : helperPath.substr(at + 1);
    }();
    const std::u16string helper(helperPath.begin(), helperPath.end());
    // The order of the terms matters. The id and nonce formats are checked before widenAscii uses
    // them, and the length test keeps the size subtraction from wrapping. With a 16-character tag,
    // a 36-character id and the 43-character placeholder nonce, the event name has 28 + 16 + 1 +
    // 36 + 1 + 43 = 125 characters, so the suffix compare starts at 82.
    const bool valid = rt::isLowercaseUuidV4(transactionId) && rt::isNonceToken(recoveryReadyNonce)
        && startsWith(taskPath, kTaskPrefix) && taskPath.find(L'*') == std::wstring::npos
        && startsWith(readinessEventName, kEventPrefix) && readinessEventName.find(L'*') == std::wstring::npos
        && readinessEventName.size() > recoveryReadyNonce.size() + 1
        && readinessEventName.compare(readinessEventName.size() - recoveryReadyNonce.size(),
                                      recoveryReadyNonce.size(), widenAscii(recoveryReadyNonce))
               == 0
        && isAbsoluteWindowsPath(helper)
        // The locator accepted the record's helper name ignoring case; so
        // does the host.
        && equalsIgnoringAsciiCase(std::u16string(fileName.begin(), fileName.end()), kHelperExecutableFileName)
        && taskArguments == kArgumentsPrefix + widenAscii(transactionId) && taskSecurityDescriptor == kTaskSddl
        && principalUserId == kPrincipal && logonType == 5 && runLevel == 1 && triggerType == 8
        && registrationFlags == 18 && runFlags == 0;
    if (!valid)
        fail("Windows recovery task definition is invalid");
}

RecoveryHostNames buildRecoveryHostNames(const ProtectedHelperEndpointRecord &endpoint,
                                         const std::string &transactionId, const std::string &recoveryReadyNonce)
{
    (void)endpoint.serialize();
    // Checked before any string is assembled, since both values become part of object names.
    if (!rt::isLowercaseUuidV4(transactionId) || !rt::isNonceToken(recoveryReadyNonce))
        fail("Windows recovery task authority is invalid");
    const std::wstring keyPath = WindowsProtectedHelperLocator::endpointKeyPath(endpoint.packageId, endpoint.helperPath);
    // The tag is the first 16 characters of the last component of the key path. A component
    // starting 0123456789abcdef01 gives a task path starting \Vornel-0123456789abcdef- followed by
    // the id.
    const std::wstring tag = keyPath.substr(keyPath.find_last_of(L'\\') + 1).substr(0, 16);
    RecoveryHostNames names;
    names.transactionId = transactionId;
    names.recoveryReadyNonce = recoveryReadyNonce;
    // The task path leaves the nonce out while the event name includes it. The task can therefore
    // be found again with any nonce, but a signal reaches only a waiter that used the same one.
    names.taskPath = kTaskPrefix + tag + L"-" + widenAscii(transactionId);
    names.readinessEventName =
        kEventPrefix + tag + L"-" + widenAscii(transactionId) + L"-" + widenAscii(recoveryReadyNonce);
    names.helperPath = std::wstring(endpoint.helperPath.begin(), endpoint.helperPath.end());
    names.taskArguments = kArgumentsPrefix + widenAscii(transactionId);
    names.taskSecurityDescriptor = kTaskSddl;
    names.principalUserId = kPrincipal;
    // Task Scheduler enum values kept as plain integers: 5 is service-account logon, 1 the highest
    // run level, 8 a boot trigger. Flags 18 are TASK_CREATE (2) plus TASK_DONT_ADD_PRINCIPAL_ACE
    // (16): registering over an existing task fails instead of replacing it, and no extra entry
    // joins the two in the DACL. validate() repeats these literals.
    names.logonType = 5;
    names.runLevel = 1;
    names.triggerType = 8;
    names.registrationFlags = 18;
    names.runFlags = 0;
    // Also covers what was not tested above, such as the helper path being absolute and ending in
    // the expected executable name.
    names.validate();
    return names;
}

void signalRecoveryReady(const RecoveryHostNames &names)
{
    names.validate();
    HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, names.readinessEventName.c_str());
    if (!event) {
        // The expected case after a start by the boot trigger, when no ensureHostStarted call is
        // holding the event open.
        if (GetLastError() == ERROR_FILE_NOT_FOUND)
            return;
        fail("Windows recovery readiness event cannot be opened");
    }
    // The result is kept so that the handle is closed before a failure throws.
    const BOOL set = SetEvent(event);
    CloseHandle(event);
    if (!set)
        fail("Windows recovery readiness event cannot be signalled");
}

// Changes only the in-memory definition; nothing is stored until registerTask.
void fillProtectedRecoveryTaskDefinition(ITaskDefinition *definition, const RecoveryHostNames &names,
                                         const TaskSchedulerSeams &seams)
{
    const TaskSchedulerCalls calls{seams, names.taskPath};
    setTaskAuthor(definition, L"Vornel protected recovery host", failText);
    {
        releaseComInterface<IPrincipal> principal;
        if (FAILED(definition->get_Principal(principal.out())) || !principal.p)
            fail("Task Scheduler principal is unavailable");
        const freeBstr user(makeTaskBstr(names.principalUserId, failText));
        check(principal->put_UserId(user.value), "Task Scheduler SYSTEM principal failed");
        // A service-account logon needs no password, which is why registration passes an unset
        // one.
        check(calls.putLogonType(principal.get(), TASK_LOGON_TYPE(names.logonType)),
              "Task Scheduler service-account logon failed");
        check(calls.putRunLevel(principal.get(), TASK_RUNLEVEL_TYPE(names.runLevel)),
              "Task Scheduler highest run level failed");
    }
    fillRecoveryTaskSettings(definition,
                             {"Task Scheduler demand-start policy failed", "Task Scheduler start-when-available policy failed"},
                             failText);
    {
        releaseComInterface<ITriggerCollection> triggers;
        if (FAILED(definition->get_Triggers(triggers.out())) || !triggers.p)
            fail("Task Scheduler trigger collection is unavailable");
        releaseComInterface<ITrigger> trigger;
        // The boot trigger starts the host again after a restart, which is what makes it useful to
        // keep the task of an unresolved transaction.
        if (FAILED(calls.createTrigger(triggers.get(), TASK_TRIGGER_TYPE2(names.triggerType), trigger.out()))
            || !trigger.p)
            fail("Task Scheduler boot trigger creation failed");
        check(trigger->put_Enabled(VARIANT_TRUE), "Task Scheduler boot trigger enable failed");
    }
    bindRecoveryExecAction(definition, calls, names.helperPath, names.taskArguments,
                           {"Task Scheduler action collection is unavailable", "Task Scheduler executable path binding failed"},
                           failText);
}

// Reads the descriptor back from the registered task, because what counts is what Task Scheduler
// stored and not what registration asked for. Throws at the first deviation and repairs nothing.
void verifyProtectedRecoveryTaskSecurity(IRegisteredTask *registered, const RecoveryHostNames &names,
                                         const TaskSchedulerSeams &seams)
{
    const TaskSchedulerCalls calls{seams, names.taskPath};
    const TaskDescriptorParts read = readTaskDescriptor(
        calls, registered, "Task Scheduler security descriptor readback failed",
        "Task Scheduler security descriptor readback is empty", "Task Scheduler security descriptor readback is invalid",
        failText);
    // Without the protected flag, inherited entries could be added to the two expected ones.
    if (!read.complete || !(read.control & SE_DACL_PROTECTED))
        fail("Task Scheduler owner or protected DACL readback failed");
    // These point into the descriptor owned by read, so they are valid only while it lives.
    const PSID owner = read.owner;
    const PSID group = read.group;
    const PACL dacl = read.dacl;
    if (!isWellKnown(owner, WinLocalSystemSid) || !isWellKnown(group, WinLocalSystemSid))
        fail("Task Scheduler owner/group is not LocalSystem");
    // Two entries, together with both flags being required at the end, means one for each account.
    // Two SYSTEM entries would pass this count but leave administrators false.
    if (dacl->AceCount != 2)
        fail("Task Scheduler DACL authority count changed");
    bool system = false;
    bool administrators = false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void *ace = nullptr;
        if (!GetAce(dacl, i, &ace) || !ace)
            fail("Task Scheduler DACL readback is unreadable");
        const auto *header = static_cast<const ACE_HEADER *>(ace);
        // The cast below fits only this ACE type; deny, object and other entries are refused.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE)
            fail("Task Scheduler DACL contains unsupported authority");
        auto *allowed = static_cast<ACCESS_ALLOWED_ACE *>(ace);
        // Tests the generic-all bit itself, 0x10000000. A mask of specific rights such as 0x1F01FF
        // does not contain it and is refused.
        if (!(allowed->Mask & GENERIC_ALL))
            fail("Task Scheduler trusted authority lacks generic all access");
        // The SID is stored inline in the ACE, beginning at this field.
        const PSID sid = &allowed->SidStart;
        if (isWellKnown(sid, WinLocalSystemSid))
            system = true;
        else if (isWellKnown(sid, WinBuiltinAdministratorsSid))
            administrators = true;
        else
            fail("Task Scheduler DACL grants an untrusted authority");
    }
    if (!system || !administrators)
        fail("Task Scheduler DACL is incomplete");
}

void TaskSchedulerWindowsRecoveryHostController::ensureHostStarted(const RecoveryHostNames &names,
                                                                   std::uint32_t startupTimeoutMilliseconds)
{
    names.validate();
    // Refused before the event or the task exists, so nothing has to be undone.
    if (startupTimeoutMilliseconds == 0)
        fail("Windows recovery host startup timeout is invalid");
    const TaskSchedulerCalls calls{m_seams, names.taskPath};
    const std::wstring readinessSddl =
        m_seams.readinessDescriptor ? m_seams.readinessDescriptor(kReadinessSddl) : std::wstring(kReadinessSddl);
    // Created before the task exists, so a host that starts at once finds it.
    const windows::UniqueHandle event(createReadinessEvent(readinessSddl, names.readinessEventName,
                                                           "Windows recovery readiness DACL construction failed",
                                                           "Windows recovery readiness event is unavailable", failText));

    // Declared before the COM holders below, so it is destroyed after them and COM stays
    // initialized while they are cleaned up.
    const uninitializeComIfInitialized com(failText);
    TaskRoot root;
    openTaskRoot(root, failText);
    releaseComInterface<ITaskDefinition> definition;
    if (FAILED(root.service->NewTask(0, definition.out())) || !definition.p)
        fail("Task Scheduler task definition creation failed");
    fillProtectedRecoveryTaskDefinition(definition.get(), names, m_seams);

    const freeBstr path(makeTaskBstr(names.taskPath, failText));
    ScopedVariant user;
    makeBstrVariant(user, names.principalUserId, failText);
    ScopedVariant password;
    ScopedVariant sddl;
    makeBstrVariant(sddl, names.taskSecurityDescriptor, failText);
    releaseComInterface<IRegisteredTask> registered;
    // Anything but S_OK is a failure, including partial successes such as
    // SCHED_S_SOME_TRIGGERS_FAILED, where the task exists but may lack its boot trigger.
    if (calls.registerTask(root.folder.get(), path.value, definition.get(), names.registrationFlags, user.value, password.value,
                                     TASK_LOGON_TYPE(names.logonType), sddl.value, registered.out())
            != S_OK
        || !registered.p)
        fail("Task Scheduler protected recovery registration was incomplete");
    // Must come before runTask, so that a task with an unexpected descriptor is not started here.
    verifyProtectedRecoveryTaskSecurity(registered.get(), names, m_seams);

    ScopedVariant parameters;
    releaseComInterface<IRunningTask> running;
    // Only failure codes are rejected and running is not tested for null; runningState then falls
    // back to the registered task's own state.
    if (FAILED(calls.runTask(registered.get(), parameters.value, names.runFlags, 0, nullptr, running.out())))
        fail("Task Scheduler protected recovery start failed");
    const std::uint64_t start = calls.tickCount();
    for (;;) {
        // The 25 ms wait is also the polling interval. Readiness is looked at before the task
        // state, so a host already seen to have signalled counts as started even if it has since
        // finished.
        if (WaitForSingleObject(event.get(), 25) == WAIT_OBJECT_0)
            return;
        TASK_STATE state = TASK_STATE_UNKNOWN;
        // Ready means registered with no instance running, which is taken as the host having
        // ended. Queued, running and unknown states keep the loop going.
        if (FAILED(calls.runningState(registered.get(), running.get(), &state)) || state == TASK_STATE_DISABLED
            || state == TASK_STATE_READY)
            fail("Task Scheduler recovery host exited before readiness");
        // With start at 1000 and a timeout of 30000, the first check at tick 31000 or later gives
        // up.
        if (calls.tickCount() - start >= startupTimeoutMilliseconds)
            fail("Task Scheduler recovery host startup timed out");
    }
}

void TaskSchedulerWindowsRecoveryHostController::removeHost(const RecoveryHostNames &names)
{
    names.validate();
    const uninitializeComIfInitialized com(failText);
    TaskRoot root;
    openTaskRoot(root, failText);
    const freeBstr taskPath(makeTaskBstr(names.taskPath, failText));
    // Uses the path alone, so names built with another nonce remove the same task.
    const HRESULT hr = root.folder->DeleteTask(taskPath.value, 0);
    // A task that is already gone counts as removed, so removal can be repeated.
    if (FAILED(hr) && hr != kTaskNotFound && hr != kTaskAccountInformationNotSet)
        fail("Task Scheduler recovery host removal failed");
}

int runProtectedRecoveryHost(const WindowsHelperContext &context, const std::string &transactionId,
                             WindowsRecoveryHostController &controller, RecoveryCoordinatorSeams seams,
                             const std::function<void(const RecoveryHostNames &)> &signal)
{
    // The recorded nonce arrives only through the coordinator's callback. The placeholder gives
    // valid names until then, and the task path is already the final one, so removeHost works even
    // if the callback never runs.
    RecoveryHostNames names = buildRecoveryHostNames(context.endpoint(), transactionId, kPlaceholderRecoveryNonce);
    WindowsPersistentRecoveryCoordinator coordinator(context.policy(), nullptr, &context.helperIdentity(),
                                                     std::move(seams));
    const WindowsPersistentRecoveryAttempt answer =
        coordinator.recoverPersistentTransaction(transactionId, [&](const std::string &nonce) {
            names = buildRecoveryHostNames(context.endpoint(), transactionId, nonce);
            signal(names);
        });
    // Keeping the task leaves its boot trigger in place for another attempt. If removal throws, no
    // exit code is returned.
    if (!protectedRecoveryKeepsTask(answer.resultCode))
        controller.removeHost(names);
    return protectedRecoveryExitCode(answer.resultCode);
}

int runPortableRecoveryHost(const PortableRecoveryHostContext &context, const std::string &transactionId,
                            PortableWindowsRecoveryHostController &controller, RecoveryCoordinatorSeams seams,
                            const std::function<void(const PortableRecoveryHostNames &)> &signal)
{
    PortableRecoveryHostNames names =
        buildPortableRecoveryHostNames(context.endpoint, transactionId, kPlaceholderRecoveryNonce);
    // Copied before seams is moved into the coordinator; read afterwards, the callback could be
    // empty.
    const HelperEventReporter reporter = seams.reportEvent;
    WindowsPersistentRecoveryCoordinator coordinator(context.policy, nullptr, nullptr, std::move(seams));
    // The controller is handed over together with the attempt, so this function makes no removal
    // call of its own, unlike the protected run.
    const PortableWindowsRecoveryResolution resolution = runPortableAutonomousRecovery(controller, names, [&] {
        const WindowsPersistentRecoveryAttempt answer =
            coordinator.recoverPersistentTransaction(transactionId, [&](const std::string &nonce) {
                names = buildPortableRecoveryHostNames(context.endpoint, transactionId, nonce);
                signal(names);
                // Reported only after signal has returned, so a signal that throws leaves no
                // event.
                if (reporter)
                    reporter(helper_event::kPortableStagePayloadIdentityFailure);
                else
                    reportHelperEvent(helper_event::kPortableStagePayloadIdentityFailure);
            });
        return PortableWindowsRecoveryResolution{answer.resultCode, answer.verifiedOutcome};
    });
    // Taken from the resolution's outcome, whereas the protected run maps the result code.
    return portableRecoveryExitCode(resolution.outcome);
}

} // namespace vornel::helper
