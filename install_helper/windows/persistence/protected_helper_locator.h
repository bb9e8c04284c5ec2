#pragma once

// The registry records of protected helper endpoints, under HKEY_LOCAL_MACHINE
// in the 64-bit view. Every failure raises WindowsProtectedHelperLocatorError.

#include "runtime/endpoint_record.h"
#include "windows/persistence/registry_key_security.h"

#include <optional>
#include <string>

namespace vornel::helper::WindowsProtectedHelperLocator {

namespace checkpoint {
inline constexpr std::string_view kEndpointKeyCreated = "endpointKeyCreated";
inline constexpr std::string_view kEndpointWritten = "endpointWritten";
inline constexpr std::string_view kEndpointFlushed = "endpointFlushed";
inline constexpr std::string_view kBindingKeyCreated = "bindingKeyCreated";
inline constexpr std::string_view kBindingWritten = "bindingWritten";
inline constexpr std::string_view kBindingFlushed = "bindingFlushed";
} // namespace checkpoint

// The record of this package and helper location; nothing when none is
// registered.
std::optional<ProtectedHelperEndpointRecord> loadEndpoint(const std::string &packageId,
                                                          const std::u16string &helperPath);
// The record bound to a transaction; nothing when none is.
std::optional<ProtectedHelperEndpointRecord> loadTransactionEndpoint(const std::string &transactionId);
// Creates the endpoint key of the record, or confirms an identical one.
void registerEndpoint(const ProtectedHelperEndpointRecord &record, const RegistryFaultInjector &faults = {});
// Binds a transaction to an endpoint record, or confirms an identical binding.
void bindTransactionEndpoint(const std::string &transactionId, const ProtectedHelperEndpointRecord &record,
                             const RegistryFaultInjector &faults = {});

// "SOFTWARE\Vornel\Endpoints\" + SHA-256 of the package ID + "\" + SHA-256 of
// the helper path's comparison form.
std::wstring endpointKeyPath(const std::string &packageId, const std::u16string &helperPath);
std::wstring transactionEndpointKeyPath(const std::string &transactionId);

// The key at path below HKEY_LOCAL_MACHINE, audited; with create, made with
// the locator's descriptor when missing (created tells which). Without
// create, nothing when the key does not exist.
UniqueKey openOrCreateKey(const std::wstring &path, bool create, bool *created = nullptr);
void auditKeySecurity(HKEY key);
// The audit on a descriptor already read.
void auditKeyDescriptor(PSECURITY_DESCRIPTOR descriptor);
std::optional<ProtectedHelperEndpointRecord> readRecord(HKEY key);
void writeRecord(HKEY key, const ProtectedHelperEndpointRecord &record, const RegistryFaultInjector &faults = {},
                 std::string_view written = checkpoint::kEndpointWritten,
                 std::string_view flushed = checkpoint::kEndpointFlushed);

} // namespace vornel::helper::WindowsProtectedHelperLocator
