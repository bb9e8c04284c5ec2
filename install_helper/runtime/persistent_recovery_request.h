#pragma once

// The first frame of a persistent recovery conversation: the caller asks
// about, or for the resolution of, a transaction left pending by an earlier
// session. Every refusal is a NamedPipeTransportError.

#include <cstdint>
#include <string>
#include <string_view>

namespace vornel::helper {

struct PersistentRecoveryRequest {
    std::string operation;
    std::int64_t protocolVersion = 0;
    std::string policyId;
    std::string packageId;
    std::string transactionId;
    std::string requestNonce;

    static PersistentRecoveryRequest parse(std::string_view frame);
    // Raises "invalid persistent recovery request" on the first broken rule.
    void validate() const;
};

inline constexpr std::string_view kQueryTransactionOperation = "queryTransaction";
inline constexpr std::string_view kRecoverPendingInstallOperation = "recoverPendingInstall";
inline constexpr std::string_view kResolvePendingInstallAfterExitOperation = "resolvePendingInstallAfterExit";

} // namespace vornel::helper
