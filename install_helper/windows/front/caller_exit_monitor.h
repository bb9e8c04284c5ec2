#pragma once

// Ties the request's caller record to the process serving the pipe, freezes
// that process's identity once and later waits, up to a deadline, for it to
// exit, re-checking its executable first.

#include "runtime/install_contracts.h"
#include "windows/front/helper_context.h"
#include "windows/front/helper_event_log.h"
#include "windows/front/helper_trust.h"

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

namespace vornel::helper {

struct FrozenCallerIdentity {
    std::uint32_t processId = 0;
    std::uint64_t creationTime = 0;
    HelperExecutableIdentity executable;
};

class WindowsCallerExitMonitorFactory final : public runtime::internal::NativeInstallCallerExitMonitorFactoryV1 {
public:
    WindowsCallerExitMonitorFactory(std::uint32_t serverProcessId, const HelperContextBase &context,
                                    HelperEventReporter reportEvent = systemHelperEventReporter());

    std::unique_ptr<runtime::internal::NativeInstallCallerExitMonitorV1>
    createMonitor(const runtime::internal::NativeInstallCaller &caller) override;

private:
    std::uint32_t m_serverProcessId;
    const HelperContextBase &m_context;
    HelperEventReporter m_reportEvent;
};

std::wstring queryProcessImagePath(HANDLE process);
void checkFrozenCallerBinding(const runtime::internal::NativeInstallCaller &caller,
                              const FrozenCallerIdentity &frozen, const runtime::internal::HelperPolicy &policy);
std::wstring widenCallerPublisher(std::string_view utf8);

} // namespace vornel::helper
