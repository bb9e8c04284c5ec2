// The entry's services. The per-user recovery mode stands in until the
// per-user recovery host is built: it refuses with its own message, so the mode
// exits 5 after it has built its context from the stable copy.

#include "windows/helper_entry.h"
#include "windows/install_authorizers.h"
#include "windows/protected_helper_locator.h"
#include "windows/recovery_host.h"

#include <stdexcept>

namespace vornel::helper {

// Fills the table through which the helper entry reaches its collaborators. The lambdas capture
// nothing and get their context, caller handle or record as arguments, so the returned table can
// be copied and outlive this call.
HelperEntryServices standardHelperEntryServices()
{
    HelperEntryServices services;
    services.reportEvent = systemHelperEventReporter();
    // Policy and endpoint both come from the one context here, whereas the portable authorizer
    // below gets its endpoint separately, as a PortableRecoveryHostEndpoint.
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
    services.protectedRecovery = [](const WindowsHelperContext &context, const std::string &transactionId) {
        // The controller lives on the stack for one recovery run, so each run starts with a fresh
        // one and nothing may keep a reference to it after the return.
        TaskSchedulerWindowsRecoveryHostController controller;
        return runProtectedRecoveryHost(context, transactionId, controller);
    };
    // The result type is spelled out because a body that only throws would deduce void, while this
    // service yields an exit code.
    services.portableRecovery = [](const PortableRecoveryHostContext &, const std::string &) -> int {
        throw std::runtime_error("portable autonomous recovery is not built yet");
    };
    return services;
}

} // namespace vornel::helper
