/*
 * Derives where a portable helper keeps its stable copy and checks that an endpoint still matches
 * that derivation. A digest over policy, package, helper, policy file and user SID becomes part of
 * the directory path, so the location depends on the identity it serves.
 * buildPortableRecoveryHostEndpoint fills an endpoint and validates it; probe and checkNoOverlap
 * validate again before they compare paths. requireLocatorEndpointBinding repeats the derivation
 * from a transaction locator's values.
 */
#include "runtime/portable_recovery_endpoint.h"

#include "runtime/endpoint_record.h"
#include "runtime/identifier_formats.h"
#include "runtime/utf16.h"

namespace vornel::helper {

using runtime::internal::HelperPolicy;
using runtime::internal::isSha256Hex;

namespace {

// Used for endpoint failures; the locator check at the end raises the transaction store's error
// type instead.
[[noreturn]] void hostFailure(const char *text)
{
    throw WindowsPortableRecoveryHostError(text);
}

std::u16string joinPath(std::u16string_view parent, std::u16string_view child)
{
    std::u16string path(parent);
    if (path.empty() || !isPathSeparator(path.back()))
        path += u'\\';
    path += child;
    return path;
}

// Widens byte by byte, which is correct for ASCII alone. It is used for hex digests; other text
// needs the UTF-8 conversion.
std::u16string wideOfAscii(std::string_view text)
{
    return std::u16string(text.begin(), text.end());
}

struct StablePaths {
    std::u16string directory;
    std::u16string helper;
    std::u16string policy;
};

// The levels are storage root, host root name, binding digest and helper digest, with both files
// in the last one. Since the helper digest is a level of its own, another helper build gets
// another directory instead of overwriting this one. Changing the layout makes endpoints with the
// old paths fail validation.
StablePaths deriveStablePaths(std::u16string_view storageRoot, std::string_view bindingSha256,
                              std::string_view helperSha256)
{
    StablePaths paths;
    paths.directory =
        joinPath(joinPath(joinPath(storageRoot, kStableHostRootName), wideOfAscii(bindingSha256)), wideOfAscii(helperSha256));
    paths.helper = joinPath(paths.directory, kStableHelperName);
    paths.policy = joinPath(paths.directory, kStablePolicyName);
    return paths;
}

// Compares normalised forms, so two spellings of one path can match; nothing is looked up on disk.
bool samePath(std::u16string_view a, std::u16string_view b)
{
    return normalizePathForComparison(a) == normalizePathForComparison(b);
}

// Text that is not valid UTF-16 counts as unusable, and so does the LocalSystem account, as a
// portable host belongs to a user.
bool sidUsable(std::u16string_view sid)
{
    const auto utf8 = vornel::utf16ToUtf8(sid);
    return utf8 && isSidString(*utf8) && !isLocalSystemSidString(*utf8);
}

// Reads just these five fields, not the stored digest or the paths, so it works on an endpoint
// that is still being filled in.
std::string bindingOf(const PortableRecoveryHostEndpoint &e, const Sha256HexFunction &sha256Hex)
{
    return sha256Hex(portableRecoveryHostBindingText(e.policyId, e.applicationPackageId, e.helperSha256,
                                                     e.policySha256, e.userSid));
}

} // namespace

// Checks the decimal form S-1-authority-subauthority and so on by shape, not by the value of each
// number. A hexadecimal authority is refused.
bool isSidString(std::string_view sid) noexcept
{
    // The length test comes first, so the four index reads stay in range.
    if (sid.size() < 5 || (sid[0] != 'S' && sid[0] != 's') || sid[1] != '-' || sid[2] != '1' || sid[3] != '-')
        return false;
    std::size_t parts = 0;
    std::size_t run = 0;
    // Runs one step past the last character, so the end closes the final number just as a dash
    // does. S-1-5-18 gives the parts 5 and 18 and passes; S-1-5 gives one part and fails.
    for (std::size_t i = 4; i <= sid.size(); ++i) {
        if (i == sid.size() || sid[i] == '-') {
            // A run of 0 means two dashes in a row or a dash at the end. Twenty digits are enough
            // for any unsigned 64-bit number.
            if (run == 0 || run > 20)
                return false;
            ++parts;
            run = 0;
        } else if (sid[i] >= '0' && sid[i] <= '9') {
            ++run;
        } else {
            return false;
        }
    }
    // The authority and one to fifteen sub-authorities.
    return parts >= 2 && parts <= 16;
}

bool isLocalSystemSidString(std::string_view sid) noexcept
{
    return sameSidString(sid, kLocalSystemSidString);
}

// The result is hashed, so the version line, the order and the line breaks must stay as they are,
// or existing directories would no longer be found. The SID comes last and has no break after it.
std::string portableRecoveryHostBindingText(std::string_view policyId, std::string_view packageId,
                                            std::string_view helperSha256, std::string_view policySha256,
                                            std::u16string_view userSid)
{
    const auto sid = vornel::utf16ToUtf8(userSid);
    if (!sid)
        hostFailure("portable recovery wide value is invalid");
    std::string text = "portable-recovery-host-v1\n";
    for (const std::string_view part : {policyId, packageId, helperSha256, policySha256}) {
        text += part;
        text += '\n';
    }
    return text + *sid;
}

// Takes identity from the policy and the digests from the caller, and returns an endpoint only if
// it passes validate.
PortableRecoveryHostEndpoint buildPortableRecoveryHostEndpoint(std::u16string_view storageRoot,
                                                               const HelperPolicy &policy,
                                                               std::string_view helperSha256,
                                                               std::string_view policySha256,
                                                               std::u16string_view userSid,
                                                               const Sha256HexFunction &sha256Hex)
{
    const auto sid = vornel::utf16ToUtf8(userSid);
    if (!sid || !isSidString(*sid))
        hostFailure("portable recovery SID is invalid");
    // Stricter than validate about the root, which must already be in normal form. The measured
    // helper digest must also equal the one the policy names, so a helper that the policy does not
    // describe gets no endpoint.
    const bool authority = policy.portable && isAbsoluteWindowsPath(storageRoot)
        && lexicallyNormalPath(storageRoot) == storageRoot && isSha256Hex(helperSha256)
        && helperSha256 == policy.helperSha256 && isSha256Hex(policySha256) && !isLocalSystemSidString(*sid);
    if (!authority)
        hostFailure("portable recovery endpoint authority is invalid");
    PortableRecoveryHostEndpoint e;
    e.policyId = policy.policyId;
    e.applicationPackageId = policy.applicationPackageId;
    e.userSid = std::u16string(userSid);
    e.helperSha256 = std::string(helperSha256);
    e.policySha256 = std::string(policySha256);
    // Needs the five fields set above, and the paths below need this digest, so the order of these
    // steps matters.
    e.bindingSha256 = bindingOf(e, sha256Hex);
    e.storageRoot = std::u16string(storageRoot);
    const StablePaths paths = deriveStablePaths(e.storageRoot, e.bindingSha256, e.helperSha256);
    e.stableDirectory = paths.directory;
    e.stableHelperPath = paths.helper;
    e.stablePolicyPath = paths.policy;
    // Also catches what the first test leaves out, such as an empty policy or package ID.
    e.validate(sha256Hex);
    return e;
}

// Trusts none of the derived fields: the digest and the three paths are worked out again from the
// basic ones. Field rules come first, so the derivation runs on well-formed digests and an
// absolute root.
void PortableRecoveryHostEndpoint::validate(const Sha256HexFunction &sha256Hex) const
{
    const bool authority = schemaVersion == 1 && !policyId.empty() && !applicationPackageId.empty()
        && sidUsable(userSid) && isSha256Hex(bindingSha256) && isSha256Hex(helperSha256) && isSha256Hex(policySha256)
        && isAbsoluteWindowsPath(storageRoot);
    if (!authority)
        hostFailure("portable recovery endpoint authority is invalid");
    const StablePaths paths = deriveStablePaths(storageRoot, bindingSha256, helperSha256);
    // The digest must match exactly, while the paths may differ in spelling as long as their
    // normalised forms agree.
    if (bindingOf(*this, sha256Hex) != bindingSha256 || !samePath(stableDirectory, paths.directory)
        || !samePath(stableHelperPath, paths.helper) || !samePath(stablePolicyPath, paths.policy))
        hostFailure("portable recovery endpoint path binding changed");
}

bool pathInsideOrEqual(std::u16string_view inner, std::u16string_view outer)
{
    const std::u16string a = normalizePathForComparison(inner);
    const std::u16string b = normalizePathForComparison(outer);
    // The separator test keeps a shared prefix from counting as containment: C:\app2 starts with
    // C:\app but is not inside it, while C:\app\bin is.
    return a == b || (a.size() > b.size() && a.compare(0, b.size(), b) == 0 && a[b.size()] == u'\\');
}

// Tells whether a running helper and its policy are the stable copy, lie somewhere unrelated, or
// are in a position that fits neither. An invalid endpoint raises instead of giving a result.
StableHostProbe PortableRecoveryHostEndpoint::probe(std::u16string_view helperPath, std::u16string_view policyPath,
                                                    const Sha256HexFunction &sha256Hex) const
{
    validate(sha256Hex);
    // Both files must carry the expected names, ignoring ASCII case, and share one directory. A
    // mixed pair is reported as conflicting and not as elsewhere.
    if (!isAbsoluteWindowsPath(helperPath) || !isAbsoluteWindowsPath(policyPath)
        || !equalsIgnoringAsciiCase(fileNameOf(helperPath), kStableHelperName)
        || !equalsIgnoringAsciiCase(fileNameOf(policyPath), kStablePolicyName)
        || !samePath(parentPathOf(helperPath), parentPathOf(policyPath)))
        return StableHostProbe::conflicting;
    const bool helperIsStable = samePath(helperPath, stableHelperPath);
    const bool policyIsStable = samePath(policyPath, stablePolicyPath);
    if (helperIsStable && policyIsStable)
        return StableHostProbe::stableEndpoint;
    if (helperIsStable || policyIsStable)
        return StableHostProbe::conflicting;
    const std::u16string helperDirectory = parentPathOf(helperPath);
    // Tested both ways, since nesting in either direction would mix the stable copy with another
    // helper's directory.
    if (pathInsideOrEqual(stableDirectory, helperDirectory) || pathInsideOrEqual(helperDirectory, stableDirectory))
        return StableHostProbe::conflicting;
    return StableHostProbe::elsewhere;
}

// Containment counts in both directions: changing a tree that holds the stable directory would
// touch the helper, and a target or stage within that directory would disturb it as well. Relative
// paths are refused because they cannot be compared reliably.
void PortableRecoveryHostEndpoint::checkNoOverlap(std::u16string_view targetPath, std::u16string_view stagePath,
                                                  const Sha256HexFunction &sha256Hex) const
{
    validate(sha256Hex);
    if (!isAbsoluteWindowsPath(targetPath) || !isAbsoluteWindowsPath(stagePath)
        || pathInsideOrEqual(stableDirectory, targetPath) || pathInsideOrEqual(targetPath, stableDirectory)
        || pathInsideOrEqual(stableDirectory, stagePath) || pathInsideOrEqual(stagePath, stableDirectory))
        hostFailure("portable recovery host overlaps a mutation root");
}

// Ties a stored locator to the endpoint in use, so a transaction is not continued through a host
// made for another policy, package, helper or user.
void requireLocatorEndpointBinding(const PortableTransactionLocator &locator, const HelperPolicy &policy,
                                   const PortableRecoveryHostEndpoint &endpoint, const Sha256HexFunction &sha256Hex)
{
    locator.requireAuthority();
    if (endpoint.userSid.empty() || !isAbsoluteWindowsPath(endpoint.storageRoot)
        || lexicallyNormalPath(endpoint.storageRoot) != endpoint.storageRoot)
        throw WindowsPortableTransactionStoreError("portable transaction stable endpoint root is invalid");
    // Built from the locator's values and the endpoint's SID. The locator's policy digest takes
    // part through this binding alone, so a difference there shows up as a changed binding.
    const std::string binding = sha256Hex(portableRecoveryHostBindingText(
        locator.policyId, locator.packageId, locator.helperSha256, locator.policySha256, endpoint.userSid));
    const StablePaths paths = deriveStablePaths(endpoint.storageRoot, binding, locator.helperSha256);
    // The helper digest is compared with the current policy as well, so an endpoint for a helper
    // that the policy no longer names is refused even if its paths still agree.
    const bool bound = policy.portable && endpoint.schemaVersion == 1 && endpoint.policyId == locator.policyId
        && endpoint.applicationPackageId == locator.packageId && endpoint.helperSha256 == policy.helperSha256
        && endpoint.bindingSha256 == binding && samePath(endpoint.stableDirectory, paths.directory)
        && samePath(endpoint.stableHelperPath, paths.helper) && samePath(endpoint.stablePolicyPath, paths.policy);
    if (!bound)
        throw WindowsPortableTransactionStoreError("portable transaction locator endpoint binding changed");
}

} // namespace vornel::helper
