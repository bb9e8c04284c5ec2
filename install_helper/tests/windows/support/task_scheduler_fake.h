/*
 * Carries a task's settings through files instead of COM definitions. The setter and create seams,
 * and the Trigger and Action objects they hand out, write to a record kept under the task's name
 * plus "#pending"; registerTask copies it to the task's own name once the real registration
 * succeeds. The read-back seams load that second record afresh on every call, so a test's edit()
 * shows at once. Processes started by runTask are known only to the FakeTaskScheduler that started
 * them. The seams, triggers and actions hold a raw pointer to that object, which must outlive
 * them.
 */
#pragma once

// The Task Scheduler calls Wine 8 does not implement, taken through the
// scheduler seams: setters record into a per-task file (so a second process
// reads back what the first registered), read-backs return what was recorded
// or what a test tampered with, triggers are recording objects, actions are
// the real ones with their values recorded on the way, and a start either
// runs the task's command line directly, answers that the task cannot run for
// this user, or does nothing. Registration, lookup and deletion stay real.

#include "windows/portable/portable_user_storage.h"
#include "windows/recovery/task_scheduler.h"

#include <windows.h>
#include <sddl.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace vornel::helper::test {

// Has room for one trigger and one action: the counts can pass 1, but a second trigger or action
// writes into the same fields as the first. load() and save() list the fields by hand, so a new
// field has to be added to both.
struct FakeTaskRecord {
    std::int32_t logonType = 0;
    std::int32_t runLevel = 0;
    std::int32_t triggerCount = 0;
    std::int32_t triggerType = 0;
    // Stays 0 until put_Enabled is called with VARIANT_TRUE, so a trigger whose state was never
    // set reads back as disabled.
    std::int32_t triggerEnabled = 0;
    std::wstring triggerUser;
    std::wstring triggerDelay;
    std::wstring triggerStart;
    std::wstring triggerEnd;
    std::int32_t actionCount = 0;
    std::wstring actionPath;
    std::wstring actionArguments;
    std::wstring actionWorkingDirectory;
    // Empty: the principal user reads back as the current user's account
    // name, the descriptor as the one the task was registered for.
    std::wstring principalUser;
    std::wstring descriptor;
};

enum class FakeRunMode { startCommand, notForUser, silent };

inline std::wstring currentUserSidString()
{
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    unsigned char buffer[256];
    DWORD size = 0;
    // The SID lies inside buffer, so it must be turned into text before the function returns. 256
    // bytes are enough: a SID takes at most 68 bytes and the TOKEN_USER in front of it 16 on
    // 64-bit Windows, 84 together.
    GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &size);
    CloseHandle(token);
    return sidToString(reinterpret_cast<TOKEN_USER *>(buffer)->User.Sid);
}

// Whether Wine's scheduler (lookup is real) holds a task at this path.
inline bool taskExists(const std::wstring &path)
{
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    releaseComInterface<ITaskService> service;
    connectTaskService(service, [](const char *text) { throw std::runtime_error(text); });
    releaseComInterface<ITaskFolder> root;
    openTaskRootFolder(service.get(), root, [](const char *text) { throw std::runtime_error(text); });
    releaseComInterface<IRegisteredTask> task;
    BSTR name = SysAllocString(path.c_str());
    // Any failing result counts as "no such task". The callbacks given to the two helpers above
    // throw instead, so trouble they report is not mistaken for an absent task.
    const HRESULT hr = root->GetTask(name, task.out());
    SysFreeString(name);
    return SUCCEEDED(hr);
}

class FakeTaskScheduler {
public:
    // Records live in directory, one file per task.
    explicit FakeTaskScheduler(std::wstring directory) : m_directory(std::move(directory))
    {
        // The result is ignored because the directory may exist already, as when a second process
        // opens the same records. Only the last path level is created, so the parent must exist.
        CreateDirectoryW(m_directory.c_str(), nullptr);
    }
    // Closing a handle does not end its process: children still running go on, and the record
    // files stay on disk.
    ~FakeTaskScheduler()
    {
        for (auto &[task, process] : m_processes)
            CloseHandle(process);
    }

    // Read at each start, so a test may change it after install().
    FakeRunMode runMode = FakeRunMode::startCommand;
    // Counts successful process starts over all tasks of this object; starts answered as not for
    // this user, silent ones and failed ones are not included.
    std::int64_t startedCount = 0;

    // A task without a file gives the default record, all zeros and empty strings, and so reads
    // back as having no trigger and no action.
    FakeTaskRecord load(const std::wstring &task) const
    {
        FakeTaskRecord r;
        std::ifstream in(fileOf(task), std::ios::binary);
        if (!in)
            return r;
        const auto number = [&](std::int32_t &value) { in.read(reinterpret_cast<char *>(&value), sizeof(value)); };
        // The stored length counts wchar_t units, not bytes: on Windows "PT5S" is a 4 followed by
        // 8 bytes, and an empty string is just a 0.
        const auto text = [&](std::wstring &value) {
            std::uint32_t n = 0;
            in.read(reinterpret_cast<char *>(&n), sizeof(n));
            value.assign(n, L'\0');
            in.read(reinterpret_cast<char *>(value.data()), std::streamsize(n * sizeof(wchar_t)));
        };
        // The comma operator runs these calls from left to right. The file has no field names or
        // tags, so this order must be exactly the one in save().
        number(r.logonType), number(r.runLevel), number(r.triggerCount), number(r.triggerType),
            number(r.triggerEnabled), text(r.triggerUser), text(r.triggerDelay), text(r.triggerStart),
            text(r.triggerEnd), number(r.actionCount), text(r.actionPath), text(r.actionArguments),
            text(r.actionWorkingDirectory), text(r.principalUser), text(r.descriptor);
        return r;
    }
    void save(const std::wstring &task, const FakeTaskRecord &r) const
    {
        // The file is rewritten whole; truncation keeps the tail of a longer earlier record from
        // surviving. The stream closes on return, which lets the next load() see the data.
        std::ofstream out(fileOf(task), std::ios::binary | std::ios::trunc);
        const auto number = [&](std::int32_t value) { out.write(reinterpret_cast<const char *>(&value), sizeof(value)); };
        const auto text = [&](const std::wstring &value) {
            const auto n = std::uint32_t(value.size());
            out.write(reinterpret_cast<const char *>(&n), sizeof(n));
            out.write(reinterpret_cast<const char *>(value.data()), std::streamsize(n * sizeof(wchar_t)));
        };
        // Six numbers and nine strings make up a record, so a default one takes 6 * 4 + 9 * 4 = 60
        // bytes.
        number(r.logonType), number(r.runLevel), number(r.triggerCount), number(r.triggerType),
            number(r.triggerEnabled), text(r.triggerUser), text(r.triggerDelay), text(r.triggerStart),
            text(r.triggerEnd), number(r.actionCount), text(r.actionPath), text(r.actionArguments),
            text(r.actionWorkingDirectory), text(r.principalUser), text(r.descriptor);
    }
    // Reads, changes and rewrites the whole record without a lock, so writers of one task must
    // take turns. If the task has no record yet, this creates one, and registeredTasks() will then
    // list it.
    template <typename F> void edit(const std::wstring &task, F change) const
    {
        FakeTaskRecord r = load(task);
        change(r);
        save(task, r);
    }

    // The descriptor a registered task reads back as: the scheduler maps
    // generic-all to full access on the per-user task.
    static std::wstring registeredDescriptor(const std::wstring &task)
    {
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test: "\Vornel-Portable-x" takes the branch, "\Other\Vornel-Portable-x" does not.
        if (task.rfind(L"\\Vornel-Portable-", 0) == 0) {
            const std::wstring s = currentUserSidString();
            return L"O:" + s + L"G:" + s + L"D:P(A;;FA;;;" + s + L")(A;;FA;;;SY)";
        }
        return L"O:SYG:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)";
    }

    void install(TaskSchedulerSeams &seams)
    {
        // A definition being filled is recorded apart and becomes the task's
        // when it is registered.
        seams.putLogonType = [this](const std::wstring &task, IPrincipal *, TASK_LOGON_TYPE type) {
            // The first seamed call of a fill: a fresh definition.
            FakeTaskRecord r;
            r.logonType = type;
            // Overwrites what an earlier fill of the same task left behind, since registration
            // does not remove the pending file. Otherwise filling a task with one trigger twice
            // would give a triggerCount of 2. Setters called before this one lose their values.
            save(pending(task), r);
            return S_OK;
        };
        seams.putRunLevel = [this](const std::wstring &task, IPrincipal *, TASK_RUNLEVEL_TYPE level) {
            edit(pending(task), [&](FakeTaskRecord &r) { r.runLevel = level; });
            return S_OK;
        };
        seams.createTrigger = [this](const std::wstring &task, ITriggerCollection *, TASK_TRIGGER_TYPE2 type,
                                     ITrigger **trigger) {
            edit(pending(task), [&](FakeTaskRecord &r) {
                r.triggerCount += 1;
                r.triggerType = type;
            });
            *trigger = new Trigger(this, pending(task));
            return S_OK;
        };
        seams.registerTask = [this](const std::wstring &task, ITaskFolder *folder, BSTR path,
                                    ITaskDefinition *definition, LONG flags, VARIANT user, VARIANT password,
                                    TASK_LOGON_TYPE logonType, VARIANT sddl, IRegisteredTask **registered) {
            const HRESULT hr =
                folder->RegisterTaskDefinition(path, definition, flags, user, password, logonType, sddl, registered);
            // Only S_OK publishes the pending record; after any other result the task reads back
            // as before. The whole record is replaced, so a principalUser or descriptor that a
            // test had put on the task itself does not survive a new registration. Triggers and
            // actions still held from the fill go on writing to the pending record, not to the
            // task's.
            if (hr == S_OK)
                save(task, load(pending(task)));
            return hr;
        };
        seams.createAction = [this](const std::wstring &task, IActionCollection *actions, TASK_ACTION_TYPE type,
                                    IAction **action) {
            IAction *real = nullptr;
            const HRESULT hr = actions->Create(type, &real);
            if (FAILED(hr))
                return hr;
            edit(pending(task), [&](FakeTaskRecord &r) { r.actionCount += 1; });
            IExecAction *exec = nullptr;
            // The reference gained here passes to the new Action, which releases it when
            // destroyed. The one in real can be dropped at once because exec keeps the object
            // alive. If exec stays null, the Action merely records.
            real->QueryInterface(IID_IExecAction, reinterpret_cast<void **>(&exec));
            real->Release();
            *action = new Action(this, pending(task), exec);
            return S_OK;
        };
        seams.getSecurityDescriptor = [this](const std::wstring &task, IRegisteredTask *, LONG, BSTR *sddl) {
            const FakeTaskRecord r = load(task);
            const std::wstring text = r.descriptor.empty() ? registeredDescriptor(task) : r.descriptor;
            *sddl = SysAllocStringLen(text.data(), UINT(text.size()));
            return S_OK;
        };
        seams.getUserId = [this](const std::wstring &task, IPrincipal *, BSTR *user) {
            const FakeTaskRecord r = load(task);
            const std::wstring text = r.principalUser.empty() ? accountName() : r.principalUser;
            *user = SysAllocStringLen(text.data(), UINT(text.size()));
            return S_OK;
        };
        seams.getLogonType = [this](const std::wstring &task, IPrincipal *, TASK_LOGON_TYPE *type) {
            *type = TASK_LOGON_TYPE(load(task).logonType);
            return S_OK;
        };
        seams.getRunLevel = [this](const std::wstring &task, IPrincipal *, TASK_RUNLEVEL_TYPE *level) {
            *level = TASK_RUNLEVEL_TYPE(load(task).runLevel);
            return S_OK;
        };
        seams.triggerCount = [this](const std::wstring &task, ITriggerCollection *, LONG *count) {
            *count = load(task).triggerCount;
            return S_OK;
        };
        seams.triggerItem = [this](const std::wstring &task, ITriggerCollection *, LONG index, ITrigger **trigger) {
            // Task Scheduler collections count from 1: with one trigger, index 1 is valid and both
            // 0 and 2 are refused. The object returned works on the task's own record, so a setter
            // called on it changes the registered task directly.
            if (index < 1 || index > load(task).triggerCount)
                return E_INVALIDARG;
            *trigger = new Trigger(this, task);
            return S_OK;
        };
        seams.actionCount = [this](const std::wstring &task, IActionCollection *, LONG *count) {
            *count = load(task).actionCount;
            return S_OK;
        };
        seams.actionItem = [this](const std::wstring &task, IActionCollection *, LONG index, IAction **action) {
            // Indexes start at 1 here too. The Action gets no real counterpart, as its getters
            // answer from the record alone and its setters then change nothing else.
            if (index < 1 || index > load(task).actionCount)
                return E_INVALIDARG;
            *action = new Action(this, task, nullptr);
            return S_OK;
        };
        seams.runTask = [this](const std::wstring &task, IRegisteredTask *, VARIANT, LONG, LONG, BSTR,
                               IRunningTask **running) {
            *running = nullptr;
            if (runMode == FakeRunMode::notForUser)
                return HRESULT(0x80041320);
            // Reports success without starting anything, so the caller sees a start that is never
            // followed by a sign of life.
            if (runMode == FakeRunMode::silent)
                return S_OK;
            const FakeTaskRecord r = load(task);
            // The path is quoted so that one with spaces stays a single argument: C:\my dir\h.exe
            // with --x becomes "C:\my dir\h.exe" --x. The text sits in a local string because
            // CreateProcessW may write to its command line buffer.
            std::wstring commandLine = L"\"" + r.actionPath + L"\" " + r.actionArguments;
            STARTUPINFOW startup{};
            startup.cb = sizeof(startup);
            PROCESS_INFORMATION process{};
            // The null environment and directory make the child inherit those of this process, so
            // variables a test sets beforehand reach it.
            if (!CreateProcessW(r.actionPath.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                &startup, &process))
                return HRESULT_FROM_WIN32(GetLastError());
            CloseHandle(process.hThread);
            // One handle is kept for a task, that of its latest child. The older handle is closed
            // before it is overwritten, as it would leak otherwise; the older child itself is not
            // stopped.
            if (m_processes.count(task))
                CloseHandle(m_processes[task]);
            m_processes[task] = process.hProcess;
            ++startedCount;
            return S_OK;
        };
        seams.runningState = [this](const std::wstring &task, IRegisteredTask *, IRunningTask *, TASK_STATE *state) {
            // A task with no child started by this object counts as running, so a silent start
            // looks like a host that has not answered yet. For a known child the wait of 0 ms only
            // polls: its handle is signalled once the process has ended.
            const auto found = m_processes.find(task);
            if (found == m_processes.end())
                *state = TASK_STATE_RUNNING;
            else
                *state = WaitForSingleObject(found->second, 0) == WAIT_OBJECT_0 ? TASK_STATE_READY : TASK_STATE_RUNNING;
            return S_OK;
        };
        // No Wine process is LocalSystem: the readiness event lets this
        // user set it too.
        seams.readinessDescriptor = [](const std::wstring &sddl) {
            // The entry is appended as plain text, so it joins the access list only if sddl ends
            // with its D: part.
            return sddl + L"(A;;GA;;;" + currentUserSidString() + L")";
        };
    }

    // Every task registered through the fake (its record kept), by path.
    std::vector<std::wstring> registeredTasks() const
    {
        std::vector<std::wstring> tasks;
        std::error_code ignored;
        // With the error code passed in, a directory that cannot be opened gives an empty list
        // instead of an exception.
        for (const auto &entry : std::filesystem::directory_iterator(m_directory, ignored)) {
            std::wstring name = entry.path().filename().wstring();
            // "#pending" has 8 characters. The size test comes first because name.size() - 8 would
            // wrap around for a shorter name.
            if (name.size() >= 8 && name.compare(name.size() - 8, 8, L"#pending") == 0)
                continue;
            // Reverses the mapping in fileOf(): "_Vornel-Portable-x" becomes "\Vornel-Portable-x".
            // A path is restored exactly only if it had no underscore of its own.
            for (wchar_t &c : name)
                c = c == L'_' ? L'\\' : c;
            tasks.push_back(name);
        }
        return tasks;
    }

    // A one-line .exe-independent wait for the child a start ran.
    bool waitForStarted(const std::wstring &task, DWORD milliseconds)
    {
        // False means either that the time ran out or that this object has no child for the task.
        // The handle stays open, so the wait can be repeated.
        const auto found = m_processes.find(task);
        return found != m_processes.end() && WaitForSingleObject(found->second, milliseconds) == WAIT_OBJECT_0;
    }

private:
    // The suffix becomes part of the file name, which places the pending record beside the task's
    // own; registeredTasks() recognises it by this ending.
    static std::wstring pending(const std::wstring &task) { return task + L"#pending"; }
    std::string fileOf(const std::wstring &task) const
    {
        // Backslashes in the task path would name subdirectories that do not exist, so they become
        // underscores and the records all lie flat in one directory.
        std::wstring name = m_directory + L"\\";
        for (wchar_t c : task)
            name += (c == L'\\' ? L'_' : c);
        // A length of -1 makes the count include the terminator. For 10 ASCII characters n is 11,
        // the string gets size 10, and the second call writes its final zero onto the string's own
        // terminator.
        const int n = WideCharToMultiByte(CP_UTF8, 0, name.c_str(), -1, nullptr, 0, nullptr, nullptr);
        std::string narrow(std::size_t(n > 0 ? n - 1 : 0), '\0');
        WideCharToMultiByte(CP_UTF8, 0, name.c_str(), -1, narrow.data(), n, nullptr, nullptr);
        return narrow;
    }
    static std::wstring accountName()
    {
        const std::wstring sid = currentUserSidString();
        PSID bytes = nullptr;
        ConvertStringSidToSidW(sid.c_str(), &bytes);
        wchar_t name[256], domain[256];
        DWORD n = 256, d = 256;
        SID_NAME_USE use;
        // On success d becomes the domain's length without the terminator, so 0 means there is no
        // domain and the name stands alone; otherwise the result has the form DOMAIN\name.
        LookupAccountSidW(nullptr, bytes, name, &n, domain, &d, &use);
        // ConvertStringSidToSidW allocates the SID, and LocalFree is the matching release; the
        // lookup above still needs it.
        LocalFree(bytes);
        return d ? std::wstring(domain) + L"\\" + name : std::wstring(name);
    }

    // Supplies the reference counting and the IDispatch methods for both recording objects. The
    // dispatch methods answer E_NOTIMPL, so callers have to use the interfaces directly and not
    // late binding.
    template <typename Interface> class Unknown : public Interface {
    public:
        ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
        ULONG STDMETHODCALLTYPE Release() override
        {
            const ULONG left = --m_refs;
            if (left == 0)
                delete this;
            return left;
        }
        HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT *) override { return E_NOTIMPL; }
        HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo **) override { return E_NOTIMPL; }
        HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR *, UINT, LCID, DISPID *) override { return E_NOTIMPL; }
        HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS *, VARIANT *, EXCEPINFO *, UINT *) override
        {
            return E_NOTIMPL;
        }
        // Has to be virtual because Release() deletes through this base class; without it ~Action
        // would not run and the real action would leak.
        virtual ~Unknown() = default;

    protected:
        // Hands the caller a BSTR to free. An empty value becomes a null BSTR, which COM treats as
        // an empty string, and of() turns null back into an empty string.
        static HRESULT text(const std::wstring &value, BSTR *out)
        {
            *out = value.empty() ? nullptr : SysAllocStringLen(value.data(), UINT(value.size()));
            return S_OK;
        }
        // SysStringLen reads the stored length, so text with embedded zeros is kept whole.
        static std::wstring of(BSTR value) { return value ? std::wstring(value, SysStringLen(value)) : std::wstring(); }

    private:
        // Starts at 1: that reference belongs to whoever receives the new object, so the seams
        // hand it out without calling AddRef().
        ULONG m_refs = 1;
    };

    // Holds no trigger data of its own, only the name of the record it reads and writes. Two
    // triggers made for the same name therefore show the same values.
    class Trigger final : public Unknown<ILogonTrigger> {
    public:
        Trigger(FakeTaskScheduler *owner, std::wstring task) : m_owner(owner), m_task(std::move(task)) {}
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **out) override
        {
            // The accepted interfaces form a single inheritance chain, so one pointer serves them
            // all. The added reference is the caller's to release.
            if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_ITrigger || iid == __uuidof(ILogonTrigger)) {
                AddRef();
                *out = static_cast<ILogonTrigger *>(this);
                return S_OK;
            }
            *out = nullptr;
            return E_NOINTERFACE;
        }
        HRESULT STDMETHODCALLTYPE get_Type(TASK_TRIGGER_TYPE2 *type) override
        {
            *type = TASK_TRIGGER_TYPE2(record().triggerType);
            return S_OK;
        }
        HRESULT STDMETHODCALLTYPE get_Id(BSTR *id) override { return text(L"", id); }
        HRESULT STDMETHODCALLTYPE put_Id(BSTR) override { return E_NOTIMPL; }
        HRESULT STDMETHODCALLTYPE get_Repetition(IRepetitionPattern **) override { return E_NOTIMPL; }
        HRESULT STDMETHODCALLTYPE put_Repetition(IRepetitionPattern *) override { return E_NOTIMPL; }
        HRESULT STDMETHODCALLTYPE get_ExecutionTimeLimit(BSTR *limit) override { return text(L"", limit); }
        HRESULT STDMETHODCALLTYPE put_ExecutionTimeLimit(BSTR) override { return E_NOTIMPL; }
        HRESULT STDMETHODCALLTYPE get_StartBoundary(BSTR *start) override { return text(record().triggerStart, start); }
        HRESULT STDMETHODCALLTYPE put_StartBoundary(BSTR start) override
        {
            return change([&](FakeTaskRecord &r) { r.triggerStart = of(start); });
        }
        HRESULT STDMETHODCALLTYPE get_EndBoundary(BSTR *end) override { return text(record().triggerEnd, end); }
        HRESULT STDMETHODCALLTYPE put_EndBoundary(BSTR end) override
        {
            return change([&](FakeTaskRecord &r) { r.triggerEnd = of(end); });
        }
        HRESULT STDMETHODCALLTYPE get_Enabled(VARIANT_BOOL *enabled) override
        {
            *enabled = record().triggerEnabled ? VARIANT_TRUE : VARIANT_FALSE;
            return S_OK;
        }
        HRESULT STDMETHODCALLTYPE put_Enabled(VARIANT_BOOL enabled) override
        {
            // Stores 1 or 0. VARIANT_TRUE is -1, so get_Enabled converts back instead of returning
            // the stored number.
            return change([&](FakeTaskRecord &r) { r.triggerEnabled = enabled == VARIANT_TRUE; });
        }
        HRESULT STDMETHODCALLTYPE get_Delay(BSTR *delay) override { return text(record().triggerDelay, delay); }
        HRESULT STDMETHODCALLTYPE put_Delay(BSTR delay) override
        {
            return change([&](FakeTaskRecord &r) { r.triggerDelay = of(delay); });
        }
        HRESULT STDMETHODCALLTYPE get_UserId(BSTR *user) override { return text(record().triggerUser, user); }
        HRESULT STDMETHODCALLTYPE put_UserId(BSTR user) override
        {
            return change([&](FakeTaskRecord &r) { r.triggerUser = of(user); });
        }

    private:
        FakeTaskRecord record() const { return m_owner->load(m_task); }
        template <typename F> HRESULT change(F f)
        {
            m_owner->edit(m_task, f);
            return S_OK;
        }
        FakeTaskScheduler *m_owner;
        std::wstring m_task;
    };

    // Passes its setters on to a real action, if it has one, and records them as well; the real
    // definition that Wine registers needs these values. Getters read only the record, which is
    // how a test's tampering reaches the caller.
    class Action final : public Unknown<IExecAction> {
    public:
        Action(FakeTaskScheduler *owner, std::wstring task, IExecAction *real)
            : m_owner(owner), m_task(std::move(task)), m_real(real)
        {
        }
        ~Action() override
        {
            if (m_real)
                m_real->Release();
        }
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **out) override
        {
            if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IAction || iid == IID_IExecAction) {
                AddRef();
                *out = static_cast<IExecAction *>(this);
                return S_OK;
            }
            *out = nullptr;
            return E_NOINTERFACE;
        }
        HRESULT STDMETHODCALLTYPE get_Id(BSTR *id) override { return text(L"", id); }
        HRESULT STDMETHODCALLTYPE put_Id(BSTR) override { return E_NOTIMPL; }
        HRESULT STDMETHODCALLTYPE get_Type(TASK_ACTION_TYPE *type) override
        {
            *type = TASK_ACTION_EXEC;
            return S_OK;
        }
        HRESULT STDMETHODCALLTYPE get_Path(BSTR *path) override { return text(record().actionPath, path); }
        HRESULT STDMETHODCALLTYPE put_Path(BSTR path) override
        {
            return change(path, &IExecAction::put_Path, [&](FakeTaskRecord &r) { r.actionPath = of(path); });
        }
        HRESULT STDMETHODCALLTYPE get_Arguments(BSTR *arguments) override
        {
            return text(record().actionArguments, arguments);
        }
        HRESULT STDMETHODCALLTYPE put_Arguments(BSTR arguments) override
        {
            return change(arguments, &IExecAction::put_Arguments,
                          [&](FakeTaskRecord &r) { r.actionArguments = of(arguments); });
        }
        HRESULT STDMETHODCALLTYPE get_WorkingDirectory(BSTR *directory) override
        {
            return text(record().actionWorkingDirectory, directory);
        }
        HRESULT STDMETHODCALLTYPE put_WorkingDirectory(BSTR directory) override
        {
            return change(directory, &IExecAction::put_WorkingDirectory,
                          [&](FakeTaskRecord &r) { r.actionWorkingDirectory = of(directory); });
        }

    private:
        FakeTaskRecord record() const { return m_owner->load(m_task); }
        // put names the IExecAction setter to forward to, and f makes the same change in the
        // record. The real action goes first: if it refuses the value, its error is returned and
        // the record stays as it was.
        template <typename F> HRESULT change(BSTR value, HRESULT (STDMETHODCALLTYPE IExecAction::*put)(BSTR), F f)
        {
            if (m_real) {
                const HRESULT hr = (m_real->*put)(value);
                if (FAILED(hr))
                    return hr;
            }
            m_owner->edit(m_task, f);
            return S_OK;
        }
        FakeTaskScheduler *m_owner;
        std::wstring m_task;
        // An owned reference, or null for actions read back through actionItem.
        IExecAction *m_real;
    };

    std::wstring m_directory;
    // Holds open process handles that the class owns, keyed by task path. They are not written to
    // the record files, so another process cannot see them.
    std::map<std::wstring, HANDLE> m_processes;
};

} // namespace vornel::helper::test
