#pragma once

// What the two recovery hosts share of the Task Scheduler: the COM scope
// guards, the connected service and its root folder, BSTR and VARIANT
// helpers, and the seams through which every call that a test cannot make
// for real is taken. Each helper raises through the fail function its caller
// gives, so each host keeps its own error type.

#include <windows.h>
#include <oleauto.h>
#include <taskschd.h>

#include "windows/staging/restage_area.h"
#include "windows/files/unique_handle.h"

#include <cstdint>
#include <functional>
#include <string>

// The logon trigger interface as documented; the toolchain's header lacks it.
#ifndef __ILogonTrigger_INTERFACE_DEFINED__
#define __ILogonTrigger_INTERFACE_DEFINED__
MIDL_INTERFACE("72dade38-fae4-4b3e-baf4-5d009af02b1c")
ILogonTrigger : public ITrigger {
public:
    virtual HRESULT STDMETHODCALLTYPE get_Delay(BSTR *delay) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Delay(BSTR delay) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_UserId(BSTR *user) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_UserId(BSTR user) = 0;
};
#ifdef __CRT_UUID_DECL
__CRT_UUID_DECL(ILogonTrigger, 0x72dade38, 0xfae4, 0x4b3e, 0xba, 0xf4, 0x5d, 0x00, 0x9a, 0xf0, 0x2b, 0x1c)
#endif
#endif

namespace vornel::helper {

inline constexpr LONG kTaskRunNoFlags = 0;
inline constexpr LONG kTaskRunAsSelf = 1;
inline constexpr HRESULT kTaskNotFound = HRESULT(0x80070002);
inline constexpr HRESULT kTaskAccountInformationNotSet = HRESULT(0x8004130F);

using TaskSchedulerFail = void (*)(const char *text);

// Each empty member is the real call. Calls that need to know which task they
// serve are given its path.
struct TaskSchedulerSeams {
    std::function<HRESULT(const std::wstring &task, IPrincipal *, TASK_LOGON_TYPE)> putLogonType;
    std::function<HRESULT(const std::wstring &task, IPrincipal *, TASK_RUNLEVEL_TYPE)> putRunLevel;
    std::function<HRESULT(const std::wstring &task, ITriggerCollection *, TASK_TRIGGER_TYPE2, ITrigger **)>
        createTrigger;
    std::function<HRESULT(const std::wstring &task, IActionCollection *, TASK_ACTION_TYPE, IAction **)> createAction;
    std::function<HRESULT(const std::wstring &task, ITaskFolder *, BSTR path, ITaskDefinition *, LONG flags,
                          VARIANT user, VARIANT password, TASK_LOGON_TYPE, VARIANT sddl, IRegisteredTask **)>
        registerTask;

    std::function<HRESULT(const std::wstring &task, IRegisteredTask *, LONG information, BSTR *sddl)>
        getSecurityDescriptor;
    std::function<HRESULT(const std::wstring &task, IPrincipal *, BSTR *)> getUserId;
    std::function<HRESULT(const std::wstring &task, IPrincipal *, TASK_LOGON_TYPE *)> getLogonType;
    std::function<HRESULT(const std::wstring &task, IPrincipal *, TASK_RUNLEVEL_TYPE *)> getRunLevel;
    std::function<HRESULT(const std::wstring &task, ITriggerCollection *, LONG *)> triggerCount;
    std::function<HRESULT(const std::wstring &task, ITriggerCollection *, LONG index, ITrigger **)> triggerItem;
    std::function<HRESULT(const std::wstring &task, IActionCollection *, LONG *)> actionCount;
    std::function<HRESULT(const std::wstring &task, IActionCollection *, LONG index, IAction **)> actionItem;

    std::function<HRESULT(const std::wstring &task, IRegisteredTask *, VARIANT parameters, LONG flags, LONG session,
                          BSTR user, IRunningTask **)>
        runTask;
    // The state of the instance a start returned (null when the start gave
    // none).
    std::function<HRESULT(const std::wstring &task, IRegisteredTask *, IRunningTask *, TASK_STATE *)> runningState;

    // The descriptor the protected readiness event is created with.
    std::function<std::wstring(const std::wstring &sddl)> readinessDescriptor;
    std::function<std::uint64_t()> tickCount;
};

// Releases a held interface pointer if it is not null.
template <typename T> class releaseComInterface {
public:
    releaseComInterface() = default;
    explicit releaseComInterface(T *pointer) : p(pointer) {}
    ~releaseComInterface()
    {
        if (p)
            p->Release();
    }
    releaseComInterface(const releaseComInterface &) = delete;
    releaseComInterface &operator=(const releaseComInterface &) = delete;
    T **out()
    {
        if (p) {
            p->Release();
            p = nullptr;
        }
        return &p;
    }
    T *operator->() const { return p; }
    T *get() const { return p; }

    T *p = nullptr;
};

// Frees a held BSTR.
class freeBstr {
public:
    freeBstr() = default;
    explicit freeBstr(BSTR value) : value(value) {}
    ~freeBstr() { SysFreeString(value); }
    freeBstr(const freeBstr &) = delete;
    freeBstr &operator=(const freeBstr &) = delete;
    BSTR *out()
    {
        SysFreeString(value);
        value = nullptr;
        return &value;
    }
    // A null BSTR reads as the empty string.
    std::wstring text() const { return value ? std::wstring(value, SysStringLen(value)) : std::wstring(); }

    BSTR value = nullptr;
};

// Calls CoUninitialize only when this thread's initialisation armed it.
class uninitializeComIfInitialized {
public:
    // Multithreaded apartment; an apartment already set up otherwise is used
    // as it is.
    explicit uninitializeComIfInitialized(TaskSchedulerFail fail);
    ~uninitializeComIfInitialized();
    uninitializeComIfInitialized(const uninitializeComIfInitialized &) = delete;
    uninitializeComIfInitialized &operator=(const uninitializeComIfInitialized &) = delete;

private:
    bool m_armed = false;
};

// A VARIANT cleared when it goes.
class ScopedVariant {
public:
    ScopedVariant() { VariantInit(&value); }
    ~ScopedVariant() { VariantClear(&value); }
    ScopedVariant(const ScopedVariant &) = delete;
    ScopedVariant &operator=(const ScopedVariant &) = delete;
    VARIANT value;
};

BSTR makeTaskBstr(const std::wstring &text, TaskSchedulerFail fail);
void makeBstrVariant(ScopedVariant &variant, const std::wstring &text, TaskSchedulerFail fail);

// A descriptor made from SDDL; empty when the text does not convert.
windows::LocalSecurityDescriptor descriptorFromSddl(const std::wstring &sddl);

// The parts of a task's descriptor read back, with the text it was read as.
struct TaskDescriptorParts {
    windows::LocalSecurityDescriptor descriptor;
    PSID owner = nullptr;
    PSID group = nullptr;
    PACL dacl = nullptr;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    // Owner, group and a present, non-null DACL were all there.
    bool complete = false;
};
// Reads the owner, group and DACL of a registered task as SDDL and converts
// them; the texts are raised when the read fails and when the text is empty
// or does not convert.
TaskDescriptorParts readTaskDescriptor(const struct TaskSchedulerCalls &calls, IRegisteredTask *registered,
                                       const char *readFailure, const char *emptyFailure, const char *invalidFailure,
                                       TaskSchedulerFail fail);

// Sets the author on the definition's registration information.
void setTaskAuthor(ITaskDefinition *definition, const std::wstring &author, TaskSchedulerFail fail);

// A readiness event: manual reset, not signalled, not inheritable, with the
// descriptor of sddl. An event of that name that exists already is refused:
// one waiter per transaction.
windows::UniqueHandle createReadinessEvent(const std::wstring &sddl, const std::wstring &name,
                                           const char *descriptorFailure, const char *eventFailure,
                                           TaskSchedulerFail fail);

// The failure texts of the settings both hosts set alike, apart from two.
struct RecoverySettingsTexts {
    const char *demandStart;
    const char *startWhenAvailable;
};
// Enabled, demand start and start when available, no battery limits, a start
// while an instance runs is dropped, no time limit.
void fillRecoveryTaskSettings(ITaskDefinition *definition, const RecoverySettingsTexts &texts, TaskSchedulerFail fail);

struct ExecActionTexts {
    const char *collection;
    const char *path;
};
// One exec action of the executable with the arguments.
void bindRecoveryExecAction(ITaskDefinition *definition, const struct TaskSchedulerCalls &calls,
                            const std::wstring &executable, const std::wstring &arguments, const ExecActionTexts &texts,
                            TaskSchedulerFail fail);

void connectTaskService(releaseComInterface<ITaskService> &service, TaskSchedulerFail fail);

// The connected service and its root folder.
struct TaskRoot {
    releaseComInterface<ITaskService> service;
    releaseComInterface<ITaskFolder> folder;
};
void openTaskRoot(TaskRoot &root, TaskSchedulerFail fail);
void openTaskRootFolder(ITaskService *service, releaseComInterface<ITaskFolder> &folder, TaskSchedulerFail fail);

// The seamed calls, real where the seam is empty.
struct TaskSchedulerCalls {
    const TaskSchedulerSeams &seams;
    const std::wstring &task;

    HRESULT putLogonType(IPrincipal *principal, TASK_LOGON_TYPE type) const;
    HRESULT putRunLevel(IPrincipal *principal, TASK_RUNLEVEL_TYPE level) const;
    HRESULT createTrigger(ITriggerCollection *triggers, TASK_TRIGGER_TYPE2 type, ITrigger **trigger) const;
    HRESULT createAction(IActionCollection *actions, TASK_ACTION_TYPE type, IAction **action) const;
    HRESULT registerTask(ITaskFolder *folder, BSTR path, ITaskDefinition *definition, LONG flags, VARIANT user,
                         VARIANT password, TASK_LOGON_TYPE logonType, VARIANT sddl, IRegisteredTask **registered) const;
    HRESULT getSecurityDescriptor(IRegisteredTask *registered, LONG information, BSTR *sddl) const;
    HRESULT getUserId(IPrincipal *principal, BSTR *user) const;
    HRESULT getLogonType(IPrincipal *principal, TASK_LOGON_TYPE *type) const;
    HRESULT getRunLevel(IPrincipal *principal, TASK_RUNLEVEL_TYPE *level) const;
    HRESULT triggerCount(ITriggerCollection *triggers, LONG *count) const;
    HRESULT triggerItem(ITriggerCollection *triggers, LONG index, ITrigger **trigger) const;
    HRESULT actionCount(IActionCollection *actions, LONG *count) const;
    HRESULT actionItem(IActionCollection *actions, LONG index, IAction **action) const;
    HRESULT runTask(IRegisteredTask *registered, VARIANT parameters, LONG flags, LONG session, BSTR user,
                    IRunningTask **running) const;
    HRESULT runningState(IRegisteredTask *registered, IRunningTask *running, TASK_STATE *state) const;
    std::uint64_t tickCount() const;
};

} // namespace vornel::helper
