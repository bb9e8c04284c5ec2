#pragma once

#include "runtime/helper_policy.h"
#include "runtime/install_contracts.h"
#include "runtime/install_request.h"
#include "runtime/release_manifest.h"
#include "runtime/stage_provenance.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vornel::runtime::internal {

// The part of the sealed policy that the release decision needs.
struct ReleaseAuthorizationPolicy {
    std::string policyId;
    std::string applicationPackageId;
    std::vector<std::string> allowedTargetClasses;
    std::vector<ReleaseRootPublicKey> releaseRootPublicKeys;
    std::vector<AllowedInstallStrategy> allowedStrategies;
    std::int64_t minimumHelperProtocolVersion = 0;

    static ReleaseAuthorizationPolicy from(const HelperPolicy &policy);
};

using Sha256HexFunction = std::function<std::string(std::string_view)>;

// The one gate a release descriptor passes before anything is staged or
// replaced. Returns the verified manifest; every refusal is a
// NativeInstallAuthorizationError.
struct ReleaseDescriptorVerifier {
    static ReleaseManifest authorize(const NativeInstallRequest &request, const ReleaseAuthorizationPolicy &policy,
                                     std::string_view expectedPlatform, std::string_view stagedManifestBytes,
                                     const StageProvenance &provenance, std::string_view expectedProvenanceSha256,
                                     const Sha256HexFunction &sha256Hex);
};

// The staged bytes less one final line feed; raises
// NativeInstallAuthorizationError "release manifest is not canonical JSON", or
// the reader's JsonError.
std::string requireCanonicalManifestBytes(std::string_view bytes);

bool isReleaseArtifactSupported(std::string_view platform, std::string_view artifactKind, std::string_view strategy,
                                std::string_view provider);

} // namespace vornel::runtime::internal
