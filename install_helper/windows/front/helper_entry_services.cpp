// The entry's services: the real ones, each replaceable by a test host.

#include "windows/front/helper_entry.h"
#include "windows/transactions/install_authorizers.h"
#include "windows/persistence/protected_helper_locator.h"
#include "windows/recovery/recovery_host.h"


namespace vornel::helper {

// Leaves isElevated and the context seams empty, so the entry asks the real process token, and
// keeps the header's default timeouts. The lambdas capture nothing, so the struct can be copied or
// outlive this call freely.
HelperEntryServices standardHelperEntryServices()
{
    HelperEntryServices services;
    services.reportEvent = systemHelperEventReporter();
    // The endpoint comes from the context itself here, while the portable authorizer below takes
    // the one that preparePortableRecoveryHost returned earlier in the same session.
    services.protectedAuthorizer = [](const WindowsHelperContext &context, HANDLE caller) {
        return makeWindowsNativeInstallAuthorizer(context.policy(), context.endpoint(), caller);
    };
    services.preparePortableRecoveryHost = [](const rt::HelperPolicy &policy, const HelperExecutableIdentity &helper,
                                              HANDLE caller) { return preparePortableRecoveryHost(policy, helper, caller); };
    services.portableRecoveryContext = [] { return buildPortableRecoveryHostContext(); };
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
    // A new controller is made for each run and lives on the stack until the recovery host
    // returns. The host's result becomes the exit code of the process, as it does for the portable
    // recovery below.
    services.protectedRecovery = [](const WindowsHelperContext &context, const std::string &transactionId) {
        TaskSchedulerWindowsRecoveryHostController controller;
        return runProtectedRecoveryHost(context, transactionId, controller);
    };
    services.portableRecovery = [](const PortableRecoveryHostContext &context, const std::string &transactionId) {
        TaskSchedulerPortableWindowsRecoveryHostController controller;
        return runPortableRecoveryHost(context, transactionId, controller);
    };
    return services;
}

} // namespace vornel::helper
