// The entry's services. The per-user recovery mode stands in until the
// per-user store and its host are built: it refuses, so the mode exits 5.

#include "windows/helper_entry.h"
#include "windows/install_authorizers.h"
#include "windows/protected_helper_locator.h"
#include "windows/recovery_host.h"

#include <stdexcept>

namespace vornel::helper {

HelperEntryServices standardHelperEntryServices()
{
    HelperEntryServices services;
    services.reportEvent = systemHelperEventReporter();
    services.protectedAuthorizer = [](const WindowsHelperContext &context, HANDLE caller) {
        return makeWindowsNativeInstallAuthorizer(context.policy(), context.endpoint(), caller);
    };
    services.preparePortableRecoveryHost = [](const WindowsPortableHelperContext &context, HANDLE caller) {
        return preparePortableRecoveryHost(context, caller);
    };
    services.portableAuthorizer = [](const WindowsPortableHelperContext &context,
                                     const PortableRecoveryHostEndpoint &endpoint, HANDLE caller) {
        return makeWindowsPortableInstallAuthorizer(context.policy(), endpoint, caller);
    };
    services.coordinator = [](const HelperContextBase &context, HANDLE caller) {
        return makePersistentRecoveryCoordinator(context, caller);
    };
    services.registerEndpoint = [](const ProtectedHelperEndpointRecord &record) {
        WindowsProtectedHelperLocator::registerEndpoint(record);
    };
    services.protectedRecovery = [](const WindowsHelperContext &context, const std::string &transactionId) {
        TaskSchedulerWindowsRecoveryHostController controller;
        return runProtectedRecoveryHost(context, transactionId, controller);
    };
    services.portableRecovery = [](const std::string &) -> int {
        throw std::runtime_error("portable recovery host context is not built yet");
    };
    return services;
}

} // namespace vornel::helper
