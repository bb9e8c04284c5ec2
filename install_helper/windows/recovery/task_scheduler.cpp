/*
 * Wraps the Task Scheduler COM interfaces for code that registers, starts and checks recovery
 * tasks. A caller initializes COM, opens the service and root folder, fills a definition with
 * author, settings and action, and can later read the registered task's descriptor back. Failures
 * go as text to the caller's fail function, which must not return, because the code after it uses
 * the very result that was found missing. Operations on TaskSchedulerCalls go to a seam when one
 * is set and to the real interface otherwise.
 */
#include "windows/recovery/task_scheduler.h"

#include <sddl.h>

namespace vornel::helper {

uninitializeComIfInitialized::uninitializeComIfInitialized(TaskSchedulerFail fail)
{
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // S_FALSE means COM was already initialized this way on the thread, and it still needs its own
    // CoUninitialize. RPC_E_CHANGED_MODE means the thread already has another apartment type: COM
    // is usable, but this object added no reference, so it stays unarmed and the destructor leaves
    // COM alone.
    if (hr == S_OK || hr == S_FALSE)
        m_armed = true;
    else if (hr != RPC_E_CHANGED_MODE)
        fail("Task Scheduler COM initialization failed");
}

uninitializeComIfInitialized::~uninitializeComIfInitialized()
{
    // An unmatched call would undo an initialization made by other code on this thread.
    if (m_armed)
        CoUninitialize();
}

// The caller owns the returned string and has to free it; callers here put it into a freeBstr at
// once.
BSTR makeTaskBstr(const std::wstring &text, TaskSchedulerFail fail)
{
    // The length is passed explicitly, so the copy does not stop at an embedded null character.
    BSTR value = SysAllocStringLen(text.data(), UINT(text.size()));
    if (!value)
        fail("Task Scheduler BSTR allocation failed");
    return value;
}

void makeBstrVariant(ScopedVariant &variant, const std::wstring &text, TaskSchedulerFail fail)
{
    // Releases whatever the variant held before, so one variant can be filled again without
    // leaking its old string.
    VariantClear(&variant.value);
    BSTR value = SysAllocStringLen(text.data(), UINT(text.size()));
    if (!value)
        fail("Task Scheduler VARIANT allocation failed");
    // The type is set only after the allocation succeeded, so a failure leaves an empty variant.
    // From here the variant owns the string, and clearing it frees the string.
    variant.value.vt = VT_BSTR;
    variant.value.bstrVal = value;
}

// Returns an empty holder for text that cannot be parsed instead of failing, which lets each
// caller report its own message.
windows::LocalSecurityDescriptor descriptorFromSddl(const std::wstring &sddl)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        return windows::LocalSecurityDescriptor();
    return windows::LocalSecurityDescriptor(descriptor);
}

windows::UniqueHandle createReadinessEvent(const std::wstring &sddl, const std::wstring &name,
                                           const char *descriptorFailure, const char *eventFailure,
                                           TaskSchedulerFail fail)
{
    const windows::LocalSecurityDescriptor descriptor = descriptorFromSddl(sddl);
    if (!descriptor.get())
        fail(descriptorFailure);
    // The descriptor is only borrowed here and must outlive the CreateEventW call. FALSE keeps
    // child processes from inheriting the handle.
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor.get(), FALSE};
    // Manual reset and initially unset: once signalled it stays so, and a signal raised before the
    // waiter starts waiting is not lost.
    windows::UniqueHandle event(CreateEventW(&attributes, TRUE, FALSE, name.c_str()));
    // For an existing name CreateEventW succeeds but opens that object and ignores the descriptor
    // given here, so it is refused. The last error must be read before another API call can change
    // it.
    if (!event || GetLastError() == ERROR_ALREADY_EXISTS)
        fail(eventFailure);
    return event;
}

namespace {

// Accepts S_OK alone, so other success codes fail as well.
void require(HRESULT hr, const char *text, TaskSchedulerFail fail)
{
    if (hr != S_OK)
        fail(text);
}

} // namespace

void fillRecoveryTaskSettings(ITaskDefinition *definition, const RecoverySettingsTexts &texts, TaskSchedulerFail fail)
{
    releaseComInterface<ITaskSettings> settings;
    if (FAILED(definition->get_Settings(settings.out())) || !settings.p)
        fail("Task Scheduler settings are unavailable");
    require(settings->put_Enabled(VARIANT_TRUE), "Task Scheduler enable failed", fail);
    // Needed for the explicit start through runTask; a task without it can be started only by its
    // triggers.
    require(settings->put_AllowDemandStart(VARIANT_TRUE), texts.demandStart, fail);
    // Lets a scheduled start that was missed happen later instead of being dropped.
    require(settings->put_StartWhenAvailable(VARIANT_TRUE), texts.startWhenAvailable, fail);
    // Task Scheduler's defaults hold tasks back on battery power and stop them when power is
    // unplugged. Both are turned off so that a laptop can begin a recovery and is not cut off in
    // the middle of one.
    require(settings->put_DisallowStartIfOnBatteries(VARIANT_FALSE), "Task Scheduler battery policy failed", fail);
    require(settings->put_StopIfGoingOnBatteries(VARIANT_FALSE), "Task Scheduler battery stop policy failed", fail);
    // A start request while an instance is running is dropped, so a boot start and a demand start
    // do not run side by side.
    require(settings->put_MultipleInstances(TASK_INSTANCES_IGNORE_NEW), "Task Scheduler instance policy failed", fail);
    // A zero duration means no time limit. Left alone, the default would end the task after three
    // days.
    const freeBstr limit(makeTaskBstr(L"PT0S", fail));
    require(settings->put_ExecutionTimeLimit(limit.value), "Task Scheduler execution limit failed", fail);
}

void bindRecoveryExecAction(ITaskDefinition *definition, const TaskSchedulerCalls &calls,
                            const std::wstring &executable, const std::wstring &arguments, const ExecActionTexts &texts,
                            TaskSchedulerFail fail)
{
    releaseComInterface<IActionCollection> actions;
    if (FAILED(definition->get_Actions(actions.out())) || !actions.p)
        fail(texts.collection);
    releaseComInterface<IAction> action;
    if (FAILED(calls.createAction(actions.get(), TASK_ACTION_EXEC, action.out())) || !action.p)
        fail("Task Scheduler exec action creation failed");
    releaseComInterface<IExecAction> exec;
    // Path and arguments exist only on IExecAction, so the generic action has to be queried for
    // that interface.
    if (FAILED(action->QueryInterface(IID_IExecAction, reinterpret_cast<void **>(exec.out()))) || !exec.p)
        fail("Task Scheduler exec action binding failed");
    const freeBstr path(makeTaskBstr(executable, fail));
    // The executable and its arguments are separate properties, so a path containing spaces needs
    // no quoting.
    require(exec->put_Path(path.value), texts.path, fail);
    const freeBstr argumentText(makeTaskBstr(arguments, fail));
    require(exec->put_Arguments(argumentText.value), "Task Scheduler argument binding failed", fail);
}

void connectTaskService(releaseComInterface<ITaskService> &service, TaskSchedulerFail fail)
{
    if (FAILED(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                reinterpret_cast<void **>(service.out())))
        || !service.p)
        fail("Task Scheduler service creation failed");
    // Four empty variants connect to the local computer as the current user.
    VARIANT empty;
    VariantInit(&empty);
    if (FAILED(service->Connect(empty, empty, empty, empty))) {
        service.out();
        fail("Task Scheduler service connection failed");
    }
}

void openTaskRootFolder(ITaskService *service, releaseComInterface<ITaskFolder> &folder, TaskSchedulerFail fail)
{
    // A single backslash names the root folder.
    const freeBstr root(makeTaskBstr(L"\\", fail));
    if (FAILED(service->GetFolder(root.value, folder.out())) || !folder.p)
        fail("Task Scheduler root folder is unavailable");
}

void openTaskRoot(TaskRoot &root, TaskSchedulerFail fail)
{
    // The folder can be fetched only from a connected service, so the order is fixed.
    connectTaskService(root.service, fail);
    openTaskRootFolder(root.service.get(), root.folder, fail);
}

// Fetches the descriptor as SDDL text and parses it back to binary. An unreadable, empty or
// unparsable text ends in fail, each with its own message; a parsed descriptor that lacks a part
// is returned with complete unset, and the caller decides.
TaskDescriptorParts readTaskDescriptor(const TaskSchedulerCalls &calls, IRegisteredTask *registered,
                                       const char *readFailure, const char *emptyFailure, const char *invalidFailure,
                                       TaskSchedulerFail fail)
{
    freeBstr sddl;
    // Owner, group and DACL are requested, but not the audit list, which would need an extra
    // privilege.
    if (FAILED(calls.getSecurityDescriptor(registered, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION
                                                           | DACL_SECURITY_INFORMATION,
                                           sddl.out())))
        fail(readFailure);
    const std::wstring text = sddl.text();
    if (text.empty())
        fail(emptyFailure);
    TaskDescriptorParts parts;
    parts.descriptor = descriptorFromSddl(text);
    if (!parts.descriptor.get())
        fail(invalidFailure);
    BOOL defaulted = FALSE;
    BOOL present = FALSE;
    DWORD revision = 0;
    const PSECURITY_DESCRIPTOR d = parts.descriptor.get();
    // The chain stops at the first missing part, so the later fields are meaningful only when
    // complete is true. The DACL must be both present and non-null, because a null DACL grants
    // everyone full access.
    parts.complete = GetSecurityDescriptorOwner(d, &parts.owner, &defaulted) && parts.owner
        && GetSecurityDescriptorGroup(d, &parts.group, &defaulted) && parts.group
        && GetSecurityDescriptorDacl(d, &present, &parts.dacl, &defaulted) && present && parts.dacl
        && GetSecurityDescriptorControl(d, &parts.control, &revision);
    // The owner, group and DACL pointers refer to memory held by parts.descriptor, so the caller
    // has to keep the whole struct while using them.
    return parts;
}

void setTaskAuthor(ITaskDefinition *definition, const std::wstring &author, TaskSchedulerFail fail)
{
    releaseComInterface<IRegistrationInfo> info;
    if (FAILED(definition->get_RegistrationInfo(info.out())) || !info.p)
        fail("Task Scheduler registration metadata is unavailable");
    const freeBstr text(makeTaskBstr(author, fail));
    // Other success codes are refused here too.
    if (info->put_Author(text.value) != S_OK)
        fail("Task Scheduler author binding failed");
}

// Each wrapper that takes a seam for a COM call passes the task path first, so a substitute can
// tell which task is concerned. Results and HRESULTs are returned unchanged, and judging them is
// left to the caller.
HRESULT TaskSchedulerCalls::putLogonType(IPrincipal *principal, TASK_LOGON_TYPE type) const
{
    return seams.putLogonType ? seams.putLogonType(task, principal, type) : principal->put_LogonType(type);
}

HRESULT TaskSchedulerCalls::putRunLevel(IPrincipal *principal, TASK_RUNLEVEL_TYPE level) const
{
    return seams.putRunLevel ? seams.putRunLevel(task, principal, level) : principal->put_RunLevel(level);
}

HRESULT TaskSchedulerCalls::createTrigger(ITriggerCollection *triggers, TASK_TRIGGER_TYPE2 type,
                                          ITrigger **trigger) const
{
    return seams.createTrigger ? seams.createTrigger(task, triggers, type, trigger) : triggers->Create(type, trigger);
}

HRESULT TaskSchedulerCalls::createAction(IActionCollection *actions, TASK_ACTION_TYPE type, IAction **action) const
{
    return seams.createAction ? seams.createAction(task, actions, type, action) : actions->Create(type, action);
}

HRESULT TaskSchedulerCalls::registerTask(ITaskFolder *folder, BSTR path, ITaskDefinition *definition, LONG flags,
                                         VARIANT user, VARIANT password, TASK_LOGON_TYPE logonType, VARIANT sddl,
                                         IRegisteredTask **registered) const
{
    return seams.registerTask
        ? seams.registerTask(task, folder, path, definition, flags, user, password, logonType, sddl, registered)
        : folder->RegisterTaskDefinition(path, definition, flags, user, password, logonType, sddl, registered);
}

HRESULT TaskSchedulerCalls::getSecurityDescriptor(IRegisteredTask *registered, LONG information, BSTR *sddl) const
{
    return seams.getSecurityDescriptor ? seams.getSecurityDescriptor(task, registered, information, sddl)
                                       : registered->GetSecurityDescriptor(information, sddl);
}

HRESULT TaskSchedulerCalls::getUserId(IPrincipal *principal, BSTR *user) const
{
    return seams.getUserId ? seams.getUserId(task, principal, user) : principal->get_UserId(user);
}

HRESULT TaskSchedulerCalls::getLogonType(IPrincipal *principal, TASK_LOGON_TYPE *type) const
{
    return seams.getLogonType ? seams.getLogonType(task, principal, type) : principal->get_LogonType(type);
}

HRESULT TaskSchedulerCalls::getRunLevel(IPrincipal *principal, TASK_RUNLEVEL_TYPE *level) const
{
    return seams.getRunLevel ? seams.getRunLevel(task, principal, level) : principal->get_RunLevel(level);
}

HRESULT TaskSchedulerCalls::triggerCount(ITriggerCollection *triggers, LONG *count) const
{
    return seams.triggerCount ? seams.triggerCount(task, triggers, count) : triggers->get_Count(count);
}

// Task Scheduler collections count from 1, so with a count of 2 the valid indexes are 1 and 2.
HRESULT TaskSchedulerCalls::triggerItem(ITriggerCollection *triggers, LONG index, ITrigger **trigger) const
{
    return seams.triggerItem ? seams.triggerItem(task, triggers, index, trigger) : triggers->get_Item(index, trigger);
}

HRESULT TaskSchedulerCalls::actionCount(IActionCollection *actions, LONG *count) const
{
    return seams.actionCount ? seams.actionCount(task, actions, count) : actions->get_Count(count);
}

// Counts from 1, like triggerItem.
HRESULT TaskSchedulerCalls::actionItem(IActionCollection *actions, LONG index, IAction **action) const
{
    return seams.actionItem ? seams.actionItem(task, actions, index, action) : actions->get_Item(index, action);
}

HRESULT TaskSchedulerCalls::runTask(IRegisteredTask *registered, VARIANT parameters, LONG flags, LONG session,
                                    BSTR user, IRunningTask **running) const
{
    return seams.runTask ? seams.runTask(task, registered, parameters, flags, session, user, running)
                         : registered->RunEx(parameters, flags, session, user, running);
}

HRESULT TaskSchedulerCalls::runningState(IRegisteredTask *registered, IRunningTask *running, TASK_STATE *state) const
{
    if (seams.runningState)
        return seams.runningState(task, registered, running, state);
    // A start may succeed without giving a running instance; the state of the registered task then
    // stands in for it.
    if (!running)
        return registered->get_State(state);
    // A running-task object holds a snapshot, so without the refresh a polling loop would keep
    // seeing the old state. If the refresh fails, its code is returned and state is left
    // untouched.
    const HRESULT refreshed = running->Refresh();
    return FAILED(refreshed) ? refreshed : running->get_State(state);
}

std::uint64_t TaskSchedulerCalls::tickCount() const
{
    // Milliseconds since system start in 64 bits, so a difference between two readings is not
    // upset by the 32-bit wrap after about 49.7 days.
    return seams.tickCount ? seams.tickCount() : GetTickCount64();
}

} // namespace vornel::helper
