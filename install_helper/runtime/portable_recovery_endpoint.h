#pragma once

// The record naming the stable per-user copy of the helper and its policy
// that a portable recovery host runs from, with the rules that tell whether a
// helper is that copy and keep the copy away from an install's mutation
// roots. Pure: the digest function is passed in.

#include "runtime/helper_policy.h"
#include "runtime/portable_store_rules.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vornel::helper {

class WindowsPortableRecoveryHostError : public std::runtime_error {
public:
    explicit WindowsPortableRecoveryHostError(const std::string &message) : std::runtime_error(message) {}
};

inline constexpr std::u16string_view kStableHostRootName = u"vornel_portable_recovery_host_v1";
inline constexpr std::u16string_view kStableHelperName = u"vornel_install_helper.exe";
inline constexpr std::u16string_view kStablePolicyName = u"vornel_helper_policy.json";

enum class StableHostProbe : std::uint8_t { elsewhere = 0, stableEndpoint = 1, conflicting = 2 };

// A SID string in the form S-1-<authority>(-<subauthority>)+, as the system
// writes it; the Windows build converts it for real before trusting it.
bool isSidString(std::string_view sid) noexcept;
bool isLocalSystemSidString(std::string_view sid) noexcept;

struct PortableRecoveryHostEndpoint {
    std::int64_t schemaVersion = 1;
    std::string policyId;
    std::string applicationPackageId;
    std::u16string userSid;
    std::string bindingSha256;
    std::string helperSha256;
    std::string policySha256;
    std::u16string storageRoot;
    std::u16string stableDirectory;
    std::u16string stableHelperPath;
    std::u16string stablePolicyPath;

    // Every derived field re-derived and compared.
    void validate(const Sha256HexFunction &sha256Hex) const;
    StableHostProbe probe(std::u16string_view helperPath, std::u16string_view policyPath,
                          const Sha256HexFunction &sha256Hex) const;
    void checkNoOverlap(std::u16string_view targetPath, std::u16string_view stagePath,
                        const Sha256HexFunction &sha256Hex) const;

    friend bool operator==(const PortableRecoveryHostEndpoint &, const PortableRecoveryHostEndpoint &) = default;
};

// The UTF-8 text whose digest binds the copy to policy, package, helper,
// policy text and user.
std::string portableRecoveryHostBindingText(std::string_view policyId, std::string_view packageId,
                                            std::string_view helperSha256, std::string_view policySha256,
                                            std::u16string_view userSid);
PortableRecoveryHostEndpoint buildPortableRecoveryHostEndpoint(std::u16string_view storageRoot,
                                                               const runtime::internal::HelperPolicy &policy,
                                                               std::string_view helperSha256,
                                                               std::string_view policySha256,
                                                               std::u16string_view userSid,
                                                               const Sha256HexFunction &sha256Hex);
// Inside or equal, in comparison form.
bool pathInsideOrEqual(std::u16string_view inner, std::u16string_view outer);

// The locator's check that an endpoint is the one this policy and locator
// derive; "portable transaction locator endpoint binding changed" otherwise.
void requireLocatorEndpointBinding(const PortableTransactionLocator &locator,
                                   const runtime::internal::HelperPolicy &policy,
                                   const PortableRecoveryHostEndpoint &endpoint, const Sha256HexFunction &sha256Hex);

} // namespace vornel::helper
