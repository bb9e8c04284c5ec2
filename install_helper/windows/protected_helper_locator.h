#pragma once

// The registry records of protected helper endpoints, under HKEY_LOCAL_MACHINE
// in the 64-bit view. Every failure raises WindowsProtectedHelperLocatorError.

#include "runtime/endpoint_record.h"

#include <optional>
#include <string>

namespace vornel::helper::WindowsProtectedHelperLocator {

// The record of this package and helper location; nothing when none is
// registered.
std::optional<ProtectedHelperEndpointRecord> loadEndpoint(const std::string &packageId,
                                                          const std::u16string &helperPath);
// The record bound to a transaction; nothing when none is.
std::optional<ProtectedHelperEndpointRecord> loadTransactionEndpoint(const std::string &transactionId);
// Creates the endpoint key of the record, or confirms an identical one.
void registerEndpoint(const ProtectedHelperEndpointRecord &record);

} // namespace vornel::helper::WindowsProtectedHelperLocator
