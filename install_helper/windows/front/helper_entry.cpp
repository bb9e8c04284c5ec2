/*
 * Turns the helper's command line into one mode, runs it and answers with a process exit code. The
 * two pipe modes give a session runner to the pipe layer; when called with a pipe, the runner
 * builds a context and an authorizer and passes them to the dispatcher. The dispatcher reads a
 * single frame, then either starts a one-shot install session with it or handles it as a
 * persistent recovery request through a coordinator. The registration and recovery modes need no
 * pipe and go from their context to a service. Standard exceptions thrown inside a mode end as the
 * access-denied exit code.
 */
#include "windows/front/helper_entry.h"

#include "runtime/json_value.h"
#include "runtime/persistent_recovery_request.h"
#include "runtime/transport_errors.h"
#include "windows/front/caller_exit_monitor.h"
#include "windows/front/helper_services.h"
#include "windows/transactions/process_launchers.h"

#include <limits>

namespace vornel::helper {

using windows::UniqueHandle;

namespace {

constexpr int kExitSuccess = ERROR_SUCCESS;
constexpr int kExitFailure = ERROR_ACCESS_DENIED;
constexpr int kExitBadArguments = ERROR_BAD_ARGUMENTS;
constexpr int kExitElevation = 740; // ERROR_ELEVATION_REQUIRED

// A host may leave the reporter empty; calling an empty std::function would throw
// std::bad_function_call, hence the test.
void report(const HelperEntryServices &services, unsigned index)
{
    if (services.reportEvent)
        services.reportEvent(index);
}

bool elevated(const HelperEntryServices &services)
{
    return services.isElevated ? services.isElevated() : isProcessElevated();
}

// 36 units of at most U+007F, narrowed to one byte each.
bool narrowTransactionId(std::wstring_view argument, std::string &out)
{
    // Only the length and the ASCII range are checked, not hyphens or hex digits. The units are
    // appended, so out must come in empty, and after a refusal it can hold a partial id.
    if (argument.size() != 36)
        return false;
    for (wchar_t unit : argument) {
        if (unit > 0x7F)
            return false;
        out.push_back(char(unit));
    }
    return true;
}

// 43 units, narrowed to their low bytes.
bool narrowNonce(std::wstring_view argument, std::string &out)
{
    if (argument.size() != 43)
        return false;
    for (wchar_t unit : argument)
        out.push_back(char(unit & 0xFF));
    return true;
}

// An absolute deadline: a clock at 1,000,000 with a step of 30,000 gives 1,030,000. The test
// subtracts instead of adding, so it cannot overflow itself: with now at the maximum less 10, a
// step of 30,000 exceeds the remaining 10 and throws. Refusing a negative now first keeps that
// subtraction in range.
std::int64_t deadlineAfter(const rt::NativeInstallSession::Clock &clock, std::int64_t step, const char *overflow)
{
    const std::int64_t now = clock();
    if (now < 0 || step > std::numeric_limits<std::int64_t>::max() - now)
        throw WindowsOneShotTransportError(overflow);
    return now + step;
}

// Passes the mode's own exit code through. On a standard exception onFailure runs first, while the
// mode's locals are already unwound, so whatever it reads must live outside the mode. Anything not
// derived from std::exception passes through uncaught.
template <typename Mode>
int guarded(Mode &&mode, const std::function<void()> &onFailure = {})
{
    try {
        return mode();
    } catch (const std::exception &) {
        if (onFailure)
            onFailure();
        return kExitFailure;
    }
}

} // namespace

// A token that cannot be opened or queried counts as not elevated, so the modes that demand
// elevation then answer kExitElevation.
bool isProcessElevated()
{
    HANDLE rawToken = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &rawToken))
        return false;
    UniqueHandle token(rawToken);
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    return GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)
        && elevation.TokenIsElevated != 0;
}

// Only the presence of the field picks the route; the dispatcher judges its value later.
bool hasOperationField(std::string_view frame)
{
    const auto value = rt::JsonValue::parse(frame);
    return value.find("operation") != nullptr;
}

// The first frame has already been taken off the pipe by the dispatcher, so it is handed on to the
// session instead of being read again. A new deadline is computed here, so the time spent on the
// first read does not count against this step.
void startOneShotSession(HANDLE pipe, std::uint32_t serverProcessId, const HelperContextBase &context,
                         rt::NativeInstallRequestAuthorizerV1 &authorizer,
                         const rt::NativeInstallSession::TokenGenerator &readyToken,
                         const rt::NativeInstallSession::DigestFunction &digest,
                         const rt::NativeInstallSession::Clock &clock, std::int64_t reservationBudget,
                         std::int64_t stepTimeout, std::string_view firstFrame, const HelperEntryServices &services)
{
    if (!clock || stepTimeout == 0 || firstFrame.empty())
        throw WindowsOneShotTransportError("invalid dispatched one-shot session dependencies");
    const std::int64_t deadline = deadlineAfter(clock, stepTimeout, "one-shot startup deadline overflow");
    // This handle is opened from the process id and closed on return. It is declared before the
    // channel, which receives the raw handle, so it is destroyed after it.
    UniqueHandle caller(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, serverProcessId));
    if (!caller)
        throw WindowsOneShotTransportError("named-pipe caller cannot be retained");
    WindowsOneShotPipeChannel channel(pipe, caller.get(), deadline);
    WindowsCallerExitMonitorFactory factory(serverProcessId, context, services.reportEvent);
    rt::NativeInstallSession session(authorizer, readyToken, digest, clock, reservationBudget);
    rt::runOneShotSession(session, factory, channel, firstFrame);
}

// Reads the first frame and routes it. The pipe and the caller's process handle are borrowed and
// must stay open throughout the call. One deadline is set on the channel that carries both the
// first read and the recovery replies.
void dispatchHelperRequest(HANDLE pipe, std::uint32_t serverProcessId, HANDLE callerProcess, std::string_view nonce,
                           const HelperContextBase &context, rt::NativeInstallRequestAuthorizerV1 &authorizer,
                           const rt::NativeInstallSession::TokenGenerator &readyToken,
                           const rt::NativeInstallSession::DigestFunction &digest,
                           const rt::NativeInstallSession::Clock &clock, std::int64_t reservationBudget,
                           std::int64_t stepTimeout, const HelperEntryServices &services)
{
    if (!clock || stepTimeout == 0)
        throw WindowsOneShotTransportError("invalid helper dispatch timing dependencies");
    const std::int64_t deadline = deadlineAfter(clock, stepTimeout, "helper dispatch deadline overflow");
    if (UniqueHandle::isEmptyHandle(callerProcess))
        throw WindowsOneShotTransportError("named-pipe caller cannot be retained");
    WindowsOneShotPipeChannel channel(pipe, callerProcess, deadline);
    const std::string first = channel.readFrame();
    if (!hasOperationField(first)) {
        startOneShotSession(pipe, serverProcessId, context, authorizer, readyToken, digest, clock, reservationBudget,
                            stepTimeout, first, services);
        return;
    }
    const auto request = PersistentRecoveryRequest::parse(first);
    const auto &policy = context.policy();
    // The request must repeat the nonce this session was started with and name the policy and
    // package of this context. The check precedes the coordinator, so a request bound to another
    // session or package never reaches it.
    if (request.requestNonce != nonce || request.policyId != policy.policyId
        || request.packageId != policy.applicationPackageId)
        throw NamedPipeTransportError("persistent recovery request transport binding changed");
    if (request.operation == kRecoverPendingInstallOperation)
        throw NamedPipeTransportError("direct persistent recovery is not an app-facing operation");
    auto coordinator = services.coordinator(context, callerProcess);
    // A query is answered with one frame and ends here, without a launcher or a wait for the
    // caller. Other operations that got this far go on to the resolution below.
    if (request.operation == kQueryTransactionOperation) {
        channel.writeFrame(coordinator->queryTransaction(request.transactionId).serialize());
        return;
    }
    // A per-user helper lacks the privilege CreateProcessWithTokenW needs,
    // and already runs as the caller: it starts the application plainly.
    std::unique_ptr<WindowsProcessLauncher> launcher;
    if (policy.portable)
        launcher = std::make_unique<CreateProcessWindowsLauncher>();
    else
        launcher = std::make_unique<CallerTokenWindowsLauncher>(callerProcess, services.reportEvent);
    // The callback sends the status before it waits, so the caller has its answer while it is
    // still expected to exit. It captures locals by reference and therefore must not be kept
    // beyond this call.
    coordinator->resolvePendingInstallAfterExit(
        request.transactionId,
        [&](const rt::NativeInstallTransactionStatusV1 &status) {
            channel.writeFrame(status.serialize());
            // The caller has the reservation budget to exit; one that never
            // does must not hold the helper for ever.
            const DWORD bound = DWORD(std::min<std::int64_t>(std::max<std::int64_t>(reservationBudget, 0), 4294967294LL));
            // A timeout and a failed wait are treated alike: both throw out of the callback into
            // the coordinator.
            if (WaitForSingleObject(callerProcess, bound) != WAIT_OBJECT_0)
                throw WindowsOneShotTransportError("pending recovery caller exit wait failed");
        },
        *launcher);
}

// The runner owns the nonce but holds services by reference, so services must outlive it. The
// scheduled event is reported only once the context has been built.
PipeSessionRunner runProtectedSession(std::string nonce, const HelperEntryServices &services)
{
    return [nonce = std::move(nonce), &services](HANDLE pipe, std::uint32_t serverProcessId, HANDLE caller) {
        const auto context = WindowsHelperContext::forPipe(serverProcessId, services.contextSeams);
        report(services, helper_event::kHelperScheduled);
        auto authorizer = services.protectedAuthorizer(context, caller);
        dispatchHelperRequest(pipe, serverProcessId, caller, nonce, context, *authorizer, generateReadyToken,
                              cngSha256Hex, currentUnixMilliseconds, services.reservationBudgetMilliseconds,
                              services.stepTimeoutMilliseconds, services);
    };
}

// Each stage number is set before its step starts, so after an exception it names the step that
// failed: 1 the context, 2 the recovery host, 3 the authorizer and the session. It stays 0 if the
// runner was never called. Both stage and services are held by reference and must outlive the
// runner.
PipeSessionRunner runPortableSession(std::string nonce, int &stage, const HelperEntryServices &services)
{
    return [nonce = std::move(nonce), &stage, &services](HANDLE pipe, std::uint32_t serverProcessId, HANDLE caller) {
        stage = 1;
        const WindowsPortableHelperContext context(serverProcessId, services.contextSeams);
        stage = 2;
        const PortableRecoveryHostEndpoint endpoint =
            services.preparePortableRecoveryHost(context.policy(), context.helperIdentity(), caller);
        stage = 3;
        report(services, helper_event::kHelperScheduled);
        auto authorizer = services.portableAuthorizer(context, endpoint, caller);
        dispatchHelperRequest(pipe, serverProcessId, caller, nonce, context, *authorizer, generateReadyToken,
                              cngSha256Hex, currentUnixMilliseconds, services.reservationBudgetMilliseconds,
                              services.stepTimeoutMilliseconds, services);
    };
}

// A mode is matched by its name together with its exact argument count.
int HelperCommandLine(int argc, wchar_t **argv, const HelperEntryServices &services)
{
    if (argc < 2 || !argv)
        return kExitBadArguments;
    const std::wstring_view mode(argv[1]);
    if (argc == 2 && mode == L"--version")
        return kExitSuccess;
    if (argc == 2 && (mode == L"--register-endpoint" || mode == L"--validate-endpoint")) {
        if (!elevated(services))
            return kExitElevation;
        // Both modes build the same registration context; validation stops there, so its success
        // means that the context could be built.
        const bool registering = mode == L"--register-endpoint";
        return guarded([&] {
            const auto context = WindowsHelperContext::forRegistration(services.contextSeams);
            if (registering)
                services.registerEndpoint(context.endpoint());
            return kExitSuccess;
        });
    }
    if (argc == 3 && mode == L"--portable-recover-current") {
        // The reverse of the test above: here an elevated process is turned away, with the same
        // code 740. It comes before the id is parsed, so an elevated run with a malformed id also
        // answers 740.
        if (elevated(services))
            return kExitElevation;
        std::string transactionId;
        if (!narrowTransactionId(argv[2], transactionId))
            return kExitBadArguments;
        return guarded(
            [&] {
                const PortableRecoveryHostContext context = services.portableRecoveryContext();
                report(services, helper_event::kHelperScheduled);
                return services.portableRecovery(context, transactionId);
            },
                       [&] { report(services, helper_event::kPortablePreparationFailure); });
    }
    if (argc == 3 && mode == L"--recover-current") {
        std::string transactionId;
        if (!narrowTransactionId(argv[2], transactionId))
            return kExitBadArguments;
        return guarded([&] {
            const auto context = WindowsHelperContext::forRecovery(transactionId, services.contextSeams);
            report(services, helper_event::kHelperScheduled);
            return services.protectedRecovery(context, transactionId);
        });
    }
    if (argc == 5 && std::wstring_view(argv[3]) == L"--nonce" && mode == L"--portable-pipe") {
        std::string nonce;
        if (!narrowNonce(argv[4], nonce))
            return kExitBadArguments;
        // Declared outside the guarded call because the failure handler reads it after the runner
        // has unwound.
        int stage = 0;
        return guarded(
            [&] {
                return runPortablePipeSession(argv[2], nonce, services.connectTimeoutMilliseconds,
                                              runPortableSession(nonce, stage, services));
            },
            [&] {
                // Indexed by stage: a failure at stage 2 reports index 18, which is event 1018.
                // The leading 0 only fills the slot of stage 0, which reports nothing.
                static constexpr unsigned kStageEvents[] = {0, helper_event::kPortableBootstrapFailure,
                                                            helper_event::kPortableRecoveryHostFailure,
                                                            helper_event::kPortableSessionFailure};
                if (stage >= 1 && stage <= 3)
                    report(services, kStageEvents[stage]);
            });
    }
    if (argc == 5 && std::wstring_view(argv[3]) == L"--nonce" && mode == L"--pipe") {
        if (!elevated(services))
            return kExitElevation;
        std::string nonce;
        if (!narrowNonce(argv[4], nonce))
            return kExitBadArguments;
        return guarded([&] {
            return runProtectedPipeSession(argv[2], nonce, services.connectTimeoutMilliseconds,
                                           runProtectedSession(nonce, services));
        });
    }
    // Reached by an unknown mode and by a known one with the wrong number of arguments.
    return kExitBadArguments;
}

} // namespace vornel::helper
