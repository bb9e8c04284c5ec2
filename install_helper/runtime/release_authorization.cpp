/*
 * Decides whether a staged release may be installed for a request. The request is held against the
 * policy first; then the manifest bytes must be canonical, their digest must match the provenance
 * and the request, and the signature must verify under a key from the policy. Each step relies on
 * the ones before it, and the first mismatch ends the decision with an exception. Nothing is kept
 * between calls, and the hash function is supplied by the caller.
 */
#include "runtime/release_authorization.h"

#include "runtime/identifier_formats.h"

#include <algorithm>
#include <map>

namespace vornel::runtime::internal {

namespace {

[[noreturn]] void deny(const char *message)
{
    throw NativeInstallAuthorizationError(message);
}

// Strategy and provider must match within one policy entry. With entries (A, x) and (B, y), a
// request for A with y is refused though both names occur. Empty policy lists permit nothing.
bool policyPermits(const NativeInstallRequest &request, const ReleaseAuthorizationPolicy &policy)
{
    const auto &classes = policy.allowedTargetClasses;
    const auto &pairs = policy.allowedStrategies;
    return request.protocolVersion == 1 && policy.minimumHelperProtocolVersion <= 1
        && request.policyId == policy.policyId && request.packageId == policy.applicationPackageId
        && std::find(classes.begin(), classes.end(), request.target.targetClass) != classes.end()
        && std::any_of(pairs.begin(), pairs.end(), [&](const AllowedInstallStrategy &p) {
               return p.strategy == request.strategy && p.provider == request.provider;
           });
}

ReleaseManifest authorizeUnwrapped(const NativeInstallRequest &request, const ReleaseAuthorizationPolicy &policy,
                                   std::string_view expectedPlatform, std::string_view stagedManifestBytes,
                                   const StageProvenance &provenance, std::string_view expectedProvenanceSha256,
                                   const Sha256HexFunction &sha256Hex)
{
    // Calling an empty std::function would throw std::bad_function_call; testing it first gives a
    // refusal that names the cause.
    if (!sha256Hex)
        deny("authorization SHA-256 function is required");
    if (!policyPermits(request, policy))
        deny("sealed helper policy denied request");

    // Everything below hashes and compares this string, without the final line feed, so a staged
    // file with or without that feed has the same descriptor digest.
    const std::string canonical = requireCanonicalManifestBytes(stagedManifestBytes);
    ReleaseManifest manifest = ReleaseManifest::parse(canonical);
    // Parsing trims text, fills in defaults and drops unknown keys. A manifest without "channel"
    // would gain "stable" here and be refused, so the fields used later are exactly those in the
    // hashed bytes.
    if (JsonValue::serialize(manifest.normalizedDocument) != canonical)
        deny("release descriptor normalization changed staged bytes");

    const std::string descriptorSha256 = sha256Hex(canonical);
    // The request carries the hash of the nonce in its ownershipNonce field, while the provenance
    // holds the nonce itself.
    const std::string ownershipSha256 = sha256Hex(provenance.nonce);

    // The format checks matter even where two values are equal: a malformed provenance digest
    // repeated in the request would otherwise pass the comparison.
    const bool bound = isSha256Hex(descriptorSha256) && isSha256Hex(ownershipSha256)
        && isSha256Hex(expectedProvenanceSha256) && manifest.platform == expectedPlatform
        && request.packageId == manifest.packageId && provenance.packageId == request.packageId
        && provenance.descriptorSha256 == descriptorSha256 && provenance.artifactSha256 == manifest.artifact.sha256
        && request.stage.ownershipNonce == ownershipSha256 && request.stage.provenanceSha256 == expectedProvenanceSha256
        && request.stage.artifactSha256 == manifest.artifact.sha256
        && manifest.artifact.length == request.stage.artifactLength
        && isReleaseArtifactSupported(expectedPlatform, manifest.artifact.kind, request.strategy, request.provider);
    if (!bound)
        deny("stage, descriptor, and request binding mismatch");

    const auto &descriptor = request.signedDescriptor;
    // The test for a signature must stay first, since the terms after it dereference the optional.
    // A manifest without a build number is compared as 0. This shows only that the request repeats
    // the manifest; the signature is verified further down.
    const bool signedFieldsMatch = manifest.signature && descriptor.canonicalSha256 == descriptorSha256
        && descriptor.signatureAlgorithm == manifest.signature->algorithm
        && descriptor.keyId == manifest.signature->publicKeyId
        && descriptor.signatureBase64 == manifest.signature->value
        && request.desiredIdentity.version == manifest.version
        && request.desiredIdentity.buildNumber == manifest.buildNumber.value_or(0)
        && request.desiredIdentity.packageIdentitySha256 == descriptorSha256;
    if (!signedFieldsMatch)
        deny("signed descriptor request fields changed");

    // Every entry must load, even when the manifest names another key.
    std::map<std::string, std::string, std::less<>> keys;
    for (const ReleaseRootPublicKey &entry : policy.releaseRootPublicKeys) {
        if (entry.algorithm != "ed25519")
            deny("unsupported sealed release-root algorithm");
        std::string raw = decodeBase64Strict(entry.publicKeyBase64);
        // An Ed25519 public key is 32 raw bytes. A repeated key id is refused because emplace
        // would silently keep the first key.
        if (raw.size() != 32 || keys.count(entry.keyId) != 0)
            deny("invalid sealed release-root key");
        keys.emplace(entry.keyId, std::move(raw));
    }

    if (!manifest.verifySignature(keys))
        deny("release descriptor signature rejected");
    return manifest;
}

} // namespace

// Copies field by field, so a field added to the struct must be added here too or it keeps its
// default.
ReleaseAuthorizationPolicy ReleaseAuthorizationPolicy::from(const HelperPolicy &policy)
{
    ReleaseAuthorizationPolicy out;
    out.policyId = policy.policyId;
    out.applicationPackageId = policy.applicationPackageId;
    out.allowedTargetClasses = policy.allowedTargetClasses;
    out.releaseRootPublicKeys = policy.releaseRootPublicKeys;
    out.allowedStrategies = policy.allowedStrategies;
    out.minimumHelperProtocolVersion = policy.minimumHelperProtocolVersion;
    return out;
}

std::string requireCanonicalManifestBytes(std::string_view bytes)
{
    if (!bytes.empty() && bytes.back() == '\n')
        bytes.remove_suffix(1);
    const JsonValue value = JsonValue::parse(bytes);
    // Writing the parsed value back must give the same bytes. Otherwise one document could have
    // several spellings, each with its own digest.
    if (JsonValue::serialize(value) != bytes)
        throw NativeInstallAuthorizationError("release manifest is not canonical JSON");
    return std::string(bytes);
}

// The strategy and provider are the request's words, not the manifest's: an Inno release has
// manifest strategy "innoInstaller" but needs "verifiedInstallerHandoff" here. An unknown platform
// supports nothing.
bool isReleaseArtifactSupported(std::string_view platform, std::string_view artifactKind, std::string_view strategy,
                                std::string_view provider)
{
    const bool directory = strategy == "directoryReplace" && provider == "platformDirectory";
    if (platform == "windows")
        return (artifactKind == "zip" && directory)
            || (artifactKind == "innoInstaller" && strategy == "verifiedInstallerHandoff" && provider == "windowsInno");
    if (platform == "macos")
        return ((artifactKind == "zip" || artifactKind == "dmg") && directory)
            || (artifactKind == "pkgInstaller" && strategy == "verifiedInstallerHandoff" && provider == "macosInstaller");
    if (platform == "linux")
        return artifactKind == "zip" && directory;
    return false;
}

ReleaseManifest ReleaseDescriptorVerifier::authorize(const NativeInstallRequest &request,
                                                     const ReleaseAuthorizationPolicy &policy,
                                                     std::string_view expectedPlatform,
                                                     std::string_view stagedManifestBytes,
                                                     const StageProvenance &provenance,
                                                     std::string_view expectedProvenanceSha256,
                                                     const Sha256HexFunction &sha256Hex)
{
    // The first handler passes refusals on unchanged; placed second, it would be shadowed by the
    // general one and their messages would gain the prefix.
    try {
        return authorizeUnwrapped(request, policy, expectedPlatform, stagedManifestBytes, provenance,
                                  expectedProvenanceSha256, sha256Hex);
    } catch (const NativeInstallAuthorizationError &) {
        throw;
    } catch (const std::exception &e) {
        throw NativeInstallAuthorizationError(std::string("native install authorization failed: ") + e.what());
    }
}

} // namespace vornel::runtime::internal
