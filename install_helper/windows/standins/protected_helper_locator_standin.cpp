// Stand-in until the registry locator is built: no endpoint is ever found,
// and registration is refused.

#include "windows/protected_helper_locator.h"

namespace vornel::helper::WindowsProtectedHelperLocator {

std::optional<ProtectedHelperEndpointRecord> loadEndpoint(const std::string &, const std::u16string &)
{
    return std::nullopt;
}

std::optional<ProtectedHelperEndpointRecord> loadTransactionEndpoint(const std::string &)
{
    return std::nullopt;
}

void registerEndpoint(const ProtectedHelperEndpointRecord &)
{
    throw WindowsProtectedHelperLocatorError("protected helper endpoint registration is not built yet");
}

} // namespace vornel::helper::WindowsProtectedHelperLocator
