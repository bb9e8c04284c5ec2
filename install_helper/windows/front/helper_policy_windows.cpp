/*
 * Turns the bytes of a sealed policy document into a HelperPolicy, or throws. The bytes are
 * parsed, held against their canonical form and digest, and copied field by field, with install
 * roots widened to UTF-16. The list of install roots then picks the branch: an empty list leads to
 * a portable policy bound to file digests, a filled one to a policy bound to Authenticode
 * publishers. The caller receives a policy only after the checks of its branch have passed.
 */
#include "windows/front/helper_policy_windows.h"

#include "runtime/identifier_formats.h"

#include <windows.h>

#include <algorithm>
#include <climits>

namespace vornel::helper {

using runtime::internal::AllowedInstallStrategy;
using runtime::internal::HelperPolicy;
using runtime::internal::HelperPolicyDocument;

namespace {

// Measures first, then converts into a buffer of exactly that size. An empty root is refused too,
// because MultiByteToWideChar returns 0 for a zero length.
std::u16string widenInstallRoot(const std::string &root)
{
    // The Windows call takes an int length, so a larger size would be cut by the cast below.
    if (root.size() > INT_MAX)
        throw WindowsHelperPolicyError("invalid UTF-8 install root");
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, root.data(), int(root.size()), nullptr, 0);
    if (length <= 0)
        throw WindowsHelperPolicyError("invalid UTF-8 install root");
    std::wstring wide(size_t(length), L'\0');
    const int written =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, root.data(), int(root.size()), wide.data(), length);
    if (written != length)
        throw WindowsHelperPolicyError("failed to decode install root");
    return std::u16string(wide.begin(), wide.end());
}

bool isLowerHexDigest(std::string_view text)
{
    return runtime::internal::isSha256Hex(text);
}

[[noreturn]] void requireExact()
{
    throw WindowsHelperPolicyError("Windows privileged policy requires exact publishers and helper digest");
}

} // namespace

HelperPolicy validateWindowsPrivilegedPolicy(std::string_view policyBytes, std::string_view sealedPolicySha256,
                                             std::string_view expectedApplicationPackageId,
                                             std::string_view helperSha256)
{
    const HelperPolicyDocument document = HelperPolicyDocument::parse(policyBytes, expectedApplicationPackageId, 1);
    // Both comparisons are needed: the first refuses another spelling of the same JSON, the second
    // ties the content to the digest the caller holds.
    if (document.canonicalJson != policyBytes || document.policySha256 != sealedPolicySha256)
        throw WindowsHelperPolicyError("sealed policy digest does not match canonical policy");

    HelperPolicy policy;
    for (const std::string &root : document.allowedInstallRoots)
        policy.allowedInstallRoots.push_back(widenInstallRoot(root));
    policy.policyId = document.policyId;
    policy.applicationPackageId = document.applicationPackageId;
    policy.helperServiceId = document.helperServiceId;
    policy.allowedApplicationSigner = document.allowedApplicationSigner;
    policy.allowedHelperSigner = document.allowedHelperSigner;
    // Taken from the caller, not from the document, so the portable branch can compare the signer
    // value in the document with it.
    policy.helperSha256 = std::string(helperSha256);
    policy.allowedTargetClasses = document.allowedTargetClasses;
    policy.releaseRootPublicKeys = document.releaseRootPublicKeys;
    policy.allowedStrategies = document.allowedStrategies;
    policy.minimumHelperProtocolVersion = document.minimumHelperProtocolVersion;

    if (policy.policyId.empty() || policy.applicationPackageId.empty() || policy.helperServiceId.empty()
        || policy.allowedApplicationSigner.value.empty() || policy.allowedHelperSigner.value.empty()
        || !isLowerHexDigest(policy.helperSha256))
        requireExact();
    if (policy.allowedTargetClasses.empty() || policy.releaseRootPublicKeys.empty() || policy.allowedStrategies.empty()
        || policy.minimumHelperProtocolVersion != 1)
        requireExact();

    // Without roots there is no place to confine the helper to, so the policy must name both
    // signers by digest, and the helper's signer value must equal helperSha256.
    if (policy.allowedInstallRoots.empty()) {
        const bool sha256Signers =
            policy.allowedApplicationSigner.kind == "sha256" && policy.allowedHelperSigner.kind == "sha256"
            && isLowerHexDigest(policy.allowedApplicationSigner.value) && isLowerHexDigest(policy.allowedHelperSigner.value)
            && policy.allowedHelperSigner.value == policy.helperSha256;
        const bool sameUserOnly =
            policy.allowedTargetClasses.size() == 1 && policy.allowedTargetClasses.front() == "sameUserWritable";
        // all_of is true for an empty list, but an empty strategy list was already refused above.
        const bool replaceOnly = std::all_of(policy.allowedStrategies.begin(), policy.allowedStrategies.end(),
                                             [](const AllowedInstallStrategy &p) {
                                                 return (p.strategy == "directoryReplace" && p.provider == "platformDirectory")
                                                     || (p.strategy == "singleFileReplace" && p.provider == "platformFile");
                                             });
        if (!sha256Signers || !sameUserOnly || !replaceOnly)
            throw WindowsHelperPolicyError("portableElevationRejected");
        policy.portable = true;
        return policy;
    }

    if (policy.allowedApplicationSigner.kind != "authenticodePublisher"
        || policy.allowedHelperSigner.kind != "authenticodePublisher")
        throw WindowsHelperPolicyError("portableElevationRejected");
    for (const std::u16string &root : policy.allowedInstallRoots) {
        // The length is tested first so that the indexes stay in range. "C:\a" has four units and
        // passes, "C:\" has three and fails, and "\\server\share" fails at the colon.
        if (root.size() < 4 || root[1] != u':' || (root[2] != u'\\' && root[2] != u'/'))
            throw WindowsHelperPolicyError("install roots must be fixed absolute Windows paths");
    }
    policy.portable = false;
    return policy;
}

} // namespace vornel::helper
