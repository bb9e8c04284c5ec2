#pragma once

// The helper's entry: the command line and its seven modes, the session
// runners that build what a pipe conversation needs, and the dispatcher that
// tells a persistent recovery request from an install request. Everything
// the entry builds on is reached through HelperEntryServices, so a test host
// can run the same entry with some services replaced.

#include "runtime/install_contracts.h"
#include "runtime/install_session.h"
#include "windows/front/helper_context.h"
#include "windows/front/helper_event_log.h"
#include "windows/front/persistent_recovery.h"
#include "windows/front/pipe_channel.h"
#include "windows/portable/portable_recovery_host.h"

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vornel::helper {

namespace rt = runtime::internal;

inline constexpr std::int64_t kReservationBudgetMilliseconds = 300000;
inline constexpr std::int64_t kStepTimeoutMilliseconds = 30000;

struct HelperEntryServices {
    HelperEventReporter reportEvent;
    HelperContextSeams contextSeams;
    std::function<bool()> isElevated;
    std::int64_t connectTimeoutMilliseconds = kCallerPipeConnectTimeoutMilliseconds;
    std::int64_t reservationBudgetMilliseconds = kReservationBudgetMilliseconds;
    std::int64_t stepTimeoutMilliseconds = kStepTimeoutMilliseconds;

    std::function<std::unique_ptr<rt::NativeInstallRequestAuthorizerV1>(const WindowsHelperContext &, HANDLE caller)>
        protectedAuthorizer;
    std::function<PortableRecoveryHostEndpoint(const rt::HelperPolicy &, const HelperExecutableIdentity &,
                                               HANDLE caller)>
        preparePortableRecoveryHost;
    // The context of a recovery host running from the stable copy.
    std::function<PortableRecoveryHostContext()> portableRecoveryContext;
    std::function<std::unique_ptr<rt::NativeInstallRequestAuthorizerV1>(
        const WindowsPortableHelperContext &, const PortableRecoveryHostEndpoint &, HANDLE caller)>
        portableAuthorizer;
    std::function<std::unique_ptr<PersistentRecoveryCoordinator>(const HelperContextBase &, HANDLE caller)>
        coordinator;
    std::function<void(const ProtectedHelperEndpointRecord &)> registerEndpoint;
    // The protected recovery after its context and event 1000; the exit code.
    std::function<int(const WindowsHelperContext &, const std::string &transactionId)> protectedRecovery;
    // The portable recovery after its context and event 1000; the exit code.
    std::function<int(const PortableRecoveryHostContext &, const std::string &transactionId)> portableRecovery;
};

// The helper's own services: the real ones where they exist, the stand-ins
// elsewhere.
HelperEntryServices standardHelperEntryServices();

bool isProcessElevated();

// The exit code of one run.
int HelperCommandLine(int argc, wchar_t **argv, const HelperEntryServices &services);

PipeSessionRunner runProtectedSession(std::string nonce, const HelperEntryServices &services);
PipeSessionRunner runPortableSession(std::string nonce, int &stage, const HelperEntryServices &services);

bool hasOperationField(std::string_view frame);

void dispatchHelperRequest(HANDLE pipe, std::uint32_t serverProcessId, HANDLE callerProcess, std::string_view nonce,
                           const HelperContextBase &context, rt::NativeInstallRequestAuthorizerV1 &authorizer,
                           const rt::NativeInstallSession::TokenGenerator &readyToken,
                           const rt::NativeInstallSession::DigestFunction &digest,
                           const rt::NativeInstallSession::Clock &clock, std::int64_t reservationBudget,
                           std::int64_t stepTimeout, const HelperEntryServices &services);

void startOneShotSession(HANDLE pipe, std::uint32_t serverProcessId, const HelperContextBase &context,
                         rt::NativeInstallRequestAuthorizerV1 &authorizer,
                         const rt::NativeInstallSession::TokenGenerator &readyToken,
                         const rt::NativeInstallSession::DigestFunction &digest,
                         const rt::NativeInstallSession::Clock &clock, std::int64_t reservationBudget,
                         std::int64_t stepTimeout, std::string_view firstFrame, const HelperEntryServices &services);

} // namespace vornel::helper
