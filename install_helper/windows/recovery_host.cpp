/*
 * Derives the names and settings of one transaction's recovery task, checks them, and runs,
 * signals and removes the host that goes with them. buildRecoveryHostNames fills a
 * RecoveryHostNames from the endpoint record, and validate holds it against the same constants;
 * signalling and removal validate again before they touch an event or the Task Scheduler.
 * runProtectedRecoveryHost ties the steps together: it builds names, lets the coordinator recover
 * the transaction with a callback that signals readiness, and then removes the task unless the
 * result code says to keep it.
 */
#include "windows/recovery_host.h"

#include "runtime/identifier_formats.h"
#include "windows/helper_context.h"
#include "windows/protected_helper_locator.h"

#include <taskschd.h>

namespace vornel::helper {

namespace rt = runtime::internal;

namespace {

constexpr wchar_t kTaskPrefix[] = L"\\Vornel-";
constexpr wchar_t kEventPrefix[] = L"Global\\Vornel-RecoveryReady-";
constexpr wchar_t kArgumentsPrefix[] = L"--recover-current ";
// Owner and group are SYSTEM; the protected DACL inherits nothing and grants full access to SYSTEM
// and the built-in Administrators. validate compares the text exactly, so an equivalent descriptor
// spelled differently is refused.
constexpr wchar_t kTaskSddl[] = L"O:SYG:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)";
constexpr wchar_t kPrincipal[] = L"SYSTEM";

[[noreturn]] void fail(const char *message)
{
    throw WindowsRecoveryHostError(message);
}

// Copies each char into one wchar_t without decoding, so it suits ASCII text only. Callers check
// the formats of the transaction id and the nonce before widening them.
std::wstring widenAscii(const std::string &text)
{
    return std::wstring(text.begin(), text.end());
}

// Searching backwards from position 0 can match only at the start, so the rest of a long text is
// not scanned.
bool startsWith(const std::wstring &text, const wchar_t *prefix)
{
    return text.rfind(prefix, 0) == 0;
}

// COM for this thread in the multithreaded apartment, balanced only when
// this call set it up.
class ComScope {
public:
    ComScope()
    {
        const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // S_FALSE means COM was already up in this mode, yet the call still counted and needs its
        // own CoUninitialize. RPC_E_CHANGED_MODE added no count, so that apartment is used and
        // left alone.
        if (hr == S_OK || hr == S_FALSE)
            m_balance = true;
        else if (hr != RPC_E_CHANGED_MODE)
            fail("Task Scheduler COM initialization failed");
    }
    ~ComScope()
    {
        if (m_balance)
            CoUninitialize();
    }
    ComScope(const ComScope &) = delete;
    ComScope &operator=(const ComScope &) = delete;

private:
    bool m_balance = false;
};

template <typename T> struct ComPtr {
    T *p = nullptr;
    ~ComPtr()
    {
        if (p)
            p->Release();
    }
};

// A failed allocation throws from the constructor, so a constructed Bstr does not hold null.
struct Bstr {
    explicit Bstr(const std::wstring &text) : value(SysAllocStringLen(text.data(), UINT(text.size())))
    {
        if (!value)
            fail("Task Scheduler BSTR allocation failed");
    }
    ~Bstr() { SysFreeString(value); }
    BSTR value;
};

} // namespace

void RecoveryHostNames::validate() const
{
    const std::wstring fileName = [&] {
        const std::size_t at = helperPath.find_last_of(L"\\/");
        return at == std::wstring::npos ? helperPath : helperPath.substr(at + 1);
    }();
    const std::u16string helper(helperPath.begin(), helperPath.end());
    // Order matters here: the id and nonce formats come first and && stops at the first failure,
    // so widenAscii sees only checked text. The size test ahead of compare keeps the subtraction
    // from wrapping: for a nonce of, say, 32 characters the event name must have at least 34.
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
    if (!rt::isLowercaseUuidV4(transactionId) || !rt::isNonceToken(recoveryReadyNonce))
        fail("Windows recovery task authority is invalid");
    const std::wstring keyPath = WindowsProtectedHelperLocator::endpointKeyPath(endpoint.packageId, endpoint.helperPath);
    // At most the first 16 characters of the key path's last component: a path ending in
    // \0123456789abcdef0123 gives 0123456789abcdef. Without a backslash, npos + 1 wraps to 0 and
    // the cut is taken from the whole path.
    const std::wstring tag = keyPath.substr(keyPath.find_last_of(L'\\') + 1).substr(0, 16);
    RecoveryHostNames names;
    names.transactionId = transactionId;
    names.recoveryReadyNonce = recoveryReadyNonce;
    // The task path leaves the nonce out, so names built with different nonces for one transaction
    // still address the same task; only the event name changes.
    names.taskPath = kTaskPrefix + tag + L"-" + widenAscii(transactionId);
    names.readinessEventName =
        kEventPrefix + tag + L"-" + widenAscii(transactionId) + L"-" + widenAscii(recoveryReadyNonce);
    names.helperPath = std::wstring(endpoint.helperPath.begin(), endpoint.helperPath.end());
    names.taskArguments = kArgumentsPrefix + widenAscii(transactionId);
    names.taskSecurityDescriptor = kTaskSddl;
    names.principalUserId = kPrincipal;
    // These literals repeat the ones in validate and must change together with them, or the call
    // below refuses the names just built.
    names.logonType = 5;
    names.runLevel = 1;
    names.triggerType = 8;
    names.registrationFlags = 18;
    names.runFlags = 0;
    names.validate();
    return names;
}

void signalRecoveryReady(const RecoveryHostNames &names)
{
    names.validate();
    HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, names.readinessEventName.c_str());
    if (!event) {
        // A missing event is no error: there is no waiter to tell. Other open failures are raised.
        if (GetLastError() == ERROR_FILE_NOT_FOUND)
            return;
        fail("Windows recovery readiness event cannot be opened");
    }
    const BOOL set = SetEvent(event);
    // Closed before the result is tested, so the throw below cannot leak the handle.
    CloseHandle(event);
    if (!set)
        fail("Windows recovery readiness event cannot be signalled");
}

void TaskSchedulerWindowsRecoveryHostController::ensureHostStarted(const RecoveryHostNames &names,
                                                                   std::uint32_t startupTimeoutMilliseconds)
{
    names.validate();
    if (startupTimeoutMilliseconds == 0)
        fail("Windows recovery host startup timeout is invalid");
    // Registration and start belong to the preparing side, not built yet.
    fail("Task Scheduler protected recovery registration dependency is unavailable");
}

void TaskSchedulerWindowsRecoveryHostController::removeHost(const RecoveryHostNames &names)
{
    names.validate();
    // Declared ahead of the interface pointers and so destroyed after them: their Release calls
    // must run before CoUninitialize.
    ComScope com;
    ComPtr<ITaskService> service;
    if (FAILED(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                reinterpret_cast<void **>(&service.p))))
        fail("Task Scheduler service creation failed");
    VARIANT empty;
    VariantInit(&empty);
    if (FAILED(service.p->Connect(empty, empty, empty, empty)))
        fail("Task Scheduler service connection failed");
    ComPtr<ITaskFolder> root;
    const Bstr rootPath(L"\\");
    if (FAILED(service.p->GetFolder(rootPath.value, &root.p)) || !root.p)
        fail("Task Scheduler root folder is unavailable");
    const Bstr taskPath(names.taskPath);
    // The two codes let through are those task_scheduler.h names for a task not found and for
    // account information not set, so removing a task that is already gone succeeds.
    const HRESULT hr = root.p->DeleteTask(taskPath.value, 0);
    if (FAILED(hr) && hr != HRESULT(0x80070002) && hr != HRESULT(0x8004130F))
        fail("Task Scheduler recovery host removal failed");
}

int runProtectedRecoveryHost(const WindowsHelperContext &context, const std::string &transactionId,
                             WindowsRecoveryHostController &controller, RecoveryCoordinatorSeams seams,
                             const std::function<void(const RecoveryHostNames &)> &signal)
{
    // The placeholder nonce gives removeHost a usable task path even if the callback is not
    // called. When it is, names is rebuilt with the real nonce before signal receives it, so the
    // event opened is the one whose name ends in that nonce.
    RecoveryHostNames names = buildRecoveryHostNames(context.endpoint(), transactionId, kPlaceholderRecoveryNonce);
    WindowsPersistentRecoveryCoordinator coordinator(context.policy(), nullptr, &context.helperIdentity(),
                                                     std::move(seams));
    const WindowsPersistentRecoveryAttempt answer =
        coordinator.recoverPersistentTransaction(transactionId, [&](const std::string &nonce) {
            names = buildRecoveryHostNames(context.endpoint(), transactionId, nonce);
            signal(names);
        });
    // Removal comes before the exit code is worked out; if it throws, the caller gets the
    // exception and no code.
    if (!protectedRecoveryKeepsTask(answer.resultCode))
        controller.removeHost(names);
    return protectedRecoveryExitCode(answer.resultCode);
}

} // namespace vornel::helper
