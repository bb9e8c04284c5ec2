/*
 * Binds an install request to the live process behind the pipe and later waits for that process to
 * exit. The factory opens the process first and reads its path, executable identity and start time
 * through that one handle, then compares them with the request and the policy. Only a caller that
 * passes gets a monitor, which takes over the handle, the path and the captured identity. Failures
 * detected here are thrown as transport errors.
 */
#include "windows/front/caller_exit_monitor.h"

#include "runtime/process_start_identity.h"
#include "runtime/transport_errors.h"
#include "runtime/utf16.h"
#include "windows/files/handle_relative_files.h"
#include "windows/front/pipe_channel.h"
#include "windows/files/unique_handle.h"

#include <climits>
#include <vector>

namespace vornel::helper {

namespace rt = runtime::internal;
using windows::UniqueHandle;

namespace {

[[noreturn]] void fail(const char *message)
{
    throw WindowsOneShotTransportError(message);
}

class WindowsCallerExitMonitor final : public rt::NativeInstallCallerExitMonitorV1 {
public:
    WindowsCallerExitMonitor(UniqueHandle process, std::wstring path, HelperExecutableIdentity identity,
                             HelperEventReporter reportEvent)
        : m_process(std::move(process)), m_path(std::move(path)), m_identity(std::move(identity)),
          m_reportEvent(std::move(reportEvent))
    {
    }

    // Returns normally only when the process handle is signalled, which means that the process has
    // ended. A timeout and a failed wait both throw, so a caller that goes on after this call may
    // rely on the exit.
    void waitForExit(std::int64_t deadlineUnixMilliseconds) override
    {
        // The executable is compared with its captured identity before the wait starts, so a
        // replaced file fails at once without using up the deadline.
        if (!isSameRetainedFile(m_path, m_identity))
            fail("caller executable changed before commit exit");
        report(helper_event::kWaitingForParent);
        const DWORD wait = WaitForSingleObject(m_process.get(), remainingMilliseconds(deadlineUnixMilliseconds));
        if (wait == WAIT_OBJECT_0) {
            report(helper_event::kParentExited);
            return;
        }
        fail(wait == WAIT_TIMEOUT ? "caller exit timed out" : "caller exit wait failed");
    }

private:
    void report(unsigned index)
    {
        if (m_reportEvent)
            m_reportEvent(index);
    }

    UniqueHandle m_process;
    std::wstring m_path;
    HelperExecutableIdentity m_identity;
    HelperEventReporter m_reportEvent;
};

// The range is what lets later code narrow the id to 32 bits without loss. Without it 4294967297
// would be cut to 1 and could match an unrelated process.
bool validProcessId(std::int64_t processId)
{
    return processId >= 1 && processId <= 4294967295LL;
}

} // namespace

std::wstring queryProcessImagePath(HANDLE process)
{
    std::vector<wchar_t> buffer(32768);
    // On input this is the buffer's capacity; on success the call replaces it with the path's
    // length without the terminator, hence the upper limit of 32767.
    DWORD length = DWORD(buffer.size());
    if (!QueryFullProcessImageNameW(process, 0, buffer.data(), &length) || length == 0 || length > 32767)
        fail("caller executable path unavailable");
    return std::wstring(buffer.data(), length);
}

// Empty input is refused along with malformed UTF-8, so a missing publisher cannot compare equal
// to another missing one.
std::wstring widenCallerPublisher(std::string_view utf8)
{
    const auto wide = utf8.empty() || utf8.size() > std::size_t(INT_MAX) ? std::nullopt : utf8ToUtf16(utf8);
    if (!wide)
        fail("invalid caller publisher UTF-8");
    return std::wstring(windows::asWide(*wide));
}

// Compares three sources: the request, the process as observed, and the policy. A portable policy
// pins the executable's hash, and the publisher found on the file must equal the one the request
// states. Otherwise the policy names the publisher, and both the request and the file must carry
// it. Both forms also need a signed executable and matching process id, start time, hash and
// package.
void checkFrozenCallerBinding(const rt::NativeInstallCaller &caller, const FrozenCallerIdentity &frozen,
                              const rt::HelperPolicy &policy)
{
    bool signer = false;
    if (policy.portable) {
        signer = policy.allowedApplicationSigner.kind == "sha256"
            && caller.executableSha256 == policy.allowedApplicationSigner.value
            && frozen.executable.publisher == widenCallerPublisher(caller.signerIdentity);
    } else {
        signer = caller.signerIdentity == policy.allowedApplicationSigner.value
            && frozen.executable.publisher == widenCallerPublisher(policy.allowedApplicationSigner.value);
    }
    const bool bound = signer && validProcessId(caller.processId)
        && std::uint32_t(caller.processId) == frozen.processId
        && caller.processStartIdentity == formatProcessStartIdentity(frozen.creationTime)
        && caller.executableSha256 == frozen.executable.sha256 && caller.packageId == policy.applicationPackageId
        && frozen.executable.isSigned;
    if (!bound)
        fail("frozen caller identity does not match named-pipe peer");
}

WindowsCallerExitMonitorFactory::WindowsCallerExitMonitorFactory(std::uint32_t serverProcessId,
                                                                 const HelperContextBase &context,
                                                                 HelperEventReporter reportEvent)
    : m_serverProcessId(serverProcessId), m_context(context), m_reportEvent(std::move(reportEvent))
{
}

std::unique_ptr<rt::NativeInstallCallerExitMonitorV1>
WindowsCallerExitMonitorFactory::createMonitor(const rt::NativeInstallCaller &caller)
{
    if (!validProcessId(caller.processId) || std::uint32_t(caller.processId) != m_serverProcessId)
        fail("request caller PID does not match named-pipe server");
    // An open handle keeps the process id from being reused, so the queries below describe one
    // process. SYNCHRONIZE is for the later wait, the query right for the path and times.
    UniqueHandle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(caller.processId)));
    if (!process)
        fail("caller process cannot be retained");
    std::wstring keptPath = queryProcessImagePath(process.get());
    const std::wstring capturePath = queryProcessImagePath(process.get());
    FrozenCallerIdentity frozen;
    frozen.processId = std::uint32_t(caller.processId);
    frozen.executable = captureHelperExecutableIdentity(capturePath);
    if (!isSameRetainedFile(capturePath, frozen.executable))
        fail("caller executable changed during verification");
    FILETIME creation{}, exitTime{}, kernel{}, user{};
    if (!GetProcessTimes(process.get(), &creation, &exitTime, &kernel, &user))
        fail("caller process start identity unavailable");
    // Joins the two halves of the FILETIME into one count: high 1 and low 2 give 4294967298. With
    // the process id this tells apart two processes that had the same id at different times.
    frozen.creationTime = (std::uint64_t(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
    checkFrozenCallerBinding(caller, frozen, m_context.policy());
    return std::make_unique<WindowsCallerExitMonitor>(std::move(process), std::move(keptPath),
                                                      std::move(frozen.executable), m_reportEvent);
}

} // namespace vornel::helper
