#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vornel::runtime::internal {

// A defect of the policy document; the message is a camelCase code,
// possibly followed by ":" and a field path.
class HelperPolicyError : public std::runtime_error {
public:
    explicit HelperPolicyError(const std::string &code) : std::runtime_error(code) {}
};

struct HelperSigner {
    std::string kind;
    std::string value;
    friend bool operator==(const HelperSigner &, const HelperSigner &) = default;
};

struct ReleaseRootPublicKey {
    std::string keyId;
    std::string algorithm;
    std::string publicKeyBase64; // kept as text; the descriptor check decodes it
    friend bool operator==(const ReleaseRootPublicKey &, const ReleaseRootPublicKey &) = default;
};

struct AllowedInstallStrategy {
    std::string strategy;
    std::string provider;
    friend bool operator==(const AllowedInstallStrategy &, const AllowedInstallStrategy &) = default;
};

// The sealed policy file as read, before the platform's rules are applied.
struct HelperPolicyDocument {
    std::int64_t policyVersion = 0;
    std::string policyId;
    std::string applicationPackageId;
    std::string helperServiceId;
    HelperSigner allowedApplicationSigner;
    HelperSigner allowedHelperSigner;
    std::vector<std::string> allowedTargetClasses;
    std::vector<std::string> allowedInstallRoots;
    std::vector<ReleaseRootPublicKey> releaseRootPublicKeys;
    std::vector<AllowedInstallStrategy> allowedStrategies;
    std::int64_t minimumHelperProtocolVersion = 0;
    std::string canonicalJson;
    std::string policySha256;

    // Raises HelperPolicyError with the first defect.
    static HelperPolicyDocument parse(std::string_view bytes, std::string_view expectedApplicationPackageId,
                                      std::int64_t minimumPolicyVersion);
};

// The policy in force for a run; a plain value copied into the context, the
// authorizers and the persistent store.
struct HelperPolicy {
    std::string policyId;
    std::string applicationPackageId;
    std::string helperServiceId;
    HelperSigner allowedApplicationSigner;
    HelperSigner allowedHelperSigner;
    std::string helperSha256;
    bool portable = false;
    std::vector<std::u16string> allowedInstallRoots;
    std::vector<std::string> allowedTargetClasses;
    std::vector<ReleaseRootPublicKey> releaseRootPublicKeys;
    std::vector<AllowedInstallStrategy> allowedStrategies;
    std::int64_t minimumHelperProtocolVersion = 0;

    bool permits(std::int64_t protocolVersion, std::string_view targetClass, std::string_view strategy,
                 std::string_view provider) const noexcept;

    friend bool operator==(const HelperPolicy &, const HelperPolicy &) = default;
};

} // namespace vornel::runtime::internal
