/*
 * Reads a helper policy from JSON into a checked document and answers whether a policy in force
 * allows a given operation. Parsing runs as a fixed sequence of checks, from the member set
 * through versions, identity and signers to the lists, and stops at the first defect, so the order
 * decides which code is reported. Rules that span several fields come after the fields they need,
 * and the digest is taken last, over the canonical form of the parsed tree. The permission query
 * works on the separate in-force type and reads only its stored lists and protocol minimum.
 */
#include "runtime/helper_policy.h"

#include "runtime/crypto.h"
#include "runtime/identifier_formats.h"
#include "runtime/install_request.h"
#include "runtime/install_vocabularies.h"
#include "runtime/json_value.h"

#include <algorithm>
#include <initializer_list>
#include <set>
#include <utility>

namespace vornel::runtime::internal {

namespace {

// Codes that take a field path already end in ":", so the path is simply appended: "missingField:"
// and "policyId" give "missingField:policyId".
[[noreturn]] void fail(std::string_view code, std::string_view path = {})
{
    std::string message(code);
    message += path;
    throw HelperPolicyError(message);
}

// Expected keys are given in byte order, which is the order of the search.
void requireExactMembers(const JsonValue &object, std::initializer_list<std::string_view> sortedKeys,
                         std::string_view path)
{
    const JsonValue::Object &members = object.asObject();
    // Missing keys are looked for before unknown ones, so a misspelt key is reported as the
    // missing field, not as the unknown one. Once this returns, the listed keys can be read with
    // at().
    for (const std::string_view key : sortedKeys) {
        if (members.find(key) == members.end())
            fail("missingField:", joinFieldPath(path, key));
    }
    for (const auto &[key, value] : members) {
        if (std::find(sortedKeys.begin(), sortedKeys.end(), std::string_view(key)) == sortedKeys.end())
            fail("unknownField:", joinFieldPath(path, key));
    }
}

bool isPolicyWhiteSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string readText(const JsonValue &object, std::string_view key, std::string_view path)
{
    const std::string &text = object.at(key).asString();
    // all_of is true for an empty range, so empty text is refused together with blank text. Text
    // that passes is returned untrimmed.
    if (std::all_of(text.begin(), text.end(), isPolicyWhiteSpace))
        fail("invalidString:", path);
    return text;
}

std::string readPolicyIdentifier(const JsonValue &root, std::string_view key)
{
    // Blank text fails in readText with "invalidString:", so "invalidIdentifier:" is left for text
    // that has content but the wrong form.
    std::string text = readText(root, key, key);
    if (!isPolicyIdentifier(text))
        fail("invalidIdentifier:", key);
    return text;
}

HelperSigner readSigner(const JsonValue &root, std::string_view key)
{
    const JsonValue &signer = root.at(key);
    requireExactMembers(signer, {"kind", "value"}, key);
    HelperSigner result;
    result.kind = readText(signer, "kind", joinFieldPath(key, "kind"));
    result.value = readText(signer, "value", joinFieldPath(key, "value"));
    if (!isSupportedSignerKind(result.kind))
        fail("invalidSigner");
    // Tested before the digest format, so a sha256 signer with the value "ab*" reports
    // "wildcardSigner" and not "invalidSigner".
    if (result.value.find_first_of("*?") != std::string::npos)
        fail("wildcardSigner");
    if (result.kind == "sha256" && !isSha256Hex(result.value))
        fail("invalidSigner");
    return result;
}

std::vector<std::string> readStringList(const JsonValue &root, std::string_view key, bool required)
{
    const JsonValue::Array &items = root.at(key).asArray();
    // With required false an empty list is a valid result; readDocument uses that for the install
    // roots and attaches further limits to it.
    if (required && items.empty())
        fail("invalidArray:", key);
    std::vector<std::string> result;
    result.reserve(items.size());
    for (const JsonValue &item : items) {
        const std::string &text = item.asString();
        // Only empty text is refused here. Blank entries fall to the caller's own check: a root of
        // " " fails later as "relativeInstallRoot".
        if (text.empty())
            fail("invalidString:", key);
        result.push_back(text);
    }
    return result;
}

bool isDriveLetter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isSeparator(char c)
{
    return c == '\\' || c == '/';
}

void checkInstallRoot(std::string_view root)
{
    // "/" alone, or "X:" with at most one separator after it.
    const bool filesystemRoot = root == "/"
        || (root.size() >= 2 && root.size() <= 3 && isDriveLetter(root[0]) && root[1] == ':'
            && (root.size() == 2 || isSeparator(root[2])));
    // Tested before the absolute form, because "C:" would otherwise be reported as relative and
    // "C:\" would pass as absolute.
    if (filesystemRoot)
        fail("rootFilesystemAuthorization");
    // A root needs a leading "/" or a drive letter, ":" and a separator. "\\server\share" has
    // neither form and is refused as relative.
    const bool absolute = (!root.empty() && root[0] == '/')
        || (root.size() >= 3 && isDriveLetter(root[0]) && root[1] == ':' && isSeparator(root[2]));
    if (!absolute)
        fail("relativeInstallRoot");
    if (root.find_first_of("*?") != std::string_view::npos)
        fail("invalidInstallRoot");
    std::size_t start = 0;
    // Walks the pieces between separators of either kind and compares each one whole:
    // "C:\Apps\..\x" fails at its third piece, while a name such as "a..b" passes. The last piece
    // is tested before the loop ends, so a closing ".." is caught too.
    for (;;) {
        const std::size_t end = root.find_first_of("/\\", start);
        const std::string_view piece = root.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (piece == "." || piece == "..")
            fail("invalidInstallRoot");
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
}

bool isStrictBase64Key(std::string_view text)
{
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // 32 bytes take 44 characters in base64: 43 that carry data and one "=" of padding.
    if (text.size() != 44 || text[43] != '=')
        return false;
    for (std::size_t i = 0; i < 43; ++i) {
        if (kAlphabet.find(text[i]) == std::string_view::npos)
            return false;
    }
    // The 43rd character carries two bits past the 32nd byte; they must be zero.
    return kAlphabet.find(text[42]) % 4 == 0;
}

std::vector<ReleaseRootPublicKey> readReleaseRootPublicKeys(const JsonValue &root)
{
    const JsonValue::Array &items = root.at("releaseRootPublicKeys").asArray();
    if (items.empty())
        fail("emptyReleaseRootPublicKeys");
    std::vector<ReleaseRootPublicKey> keys;
    std::set<std::string> seen;
    for (const JsonValue &item : items) {
        requireExactMembers(item, {"algorithm", "keyId", "publicKeyBase64"}, "releaseRootPublicKeys");
        ReleaseRootPublicKey key;
        key.keyId = readText(item, "keyId", "releaseRootPublicKeys.keyId");
        if (!isKeyIdentifier(key.keyId))
            fail("invalidReleaseKeyId");
        // Key ids are unique within the list, so an id found in a policy names one entry.
        if (!seen.insert(key.keyId).second)
            fail("duplicateReleaseKeyId");
        key.algorithm = readText(item, "algorithm", "releaseRootPublicKeys.algorithm");
        if (key.algorithm != "ed25519")
            fail("invalidReleaseKeyAlgorithm");
        const JsonValue &text = item.at("publicKeyBase64");
        // The explicit kind test gives a value of the wrong type its own code ahead of the format
        // check.
        if (text.kind() != JsonValueKind::string)
            fail("invalidType:releaseRootPublicKeys.publicKeyBase64");
        // Covers every malformed key text, such as a wrong length or a foreign character, and not
        // just an empty one.
        if (!isStrictBase64Key(text.asString()))
            fail("emptyReleaseRootPublicKey");
        key.publicKeyBase64 = text.asString();
        keys.push_back(std::move(key));
    }
    return keys;
}

std::vector<AllowedInstallStrategy> readAllowedStrategies(const JsonValue &root)
{
    const JsonValue::Array &items = root.at("allowedStrategies").asArray();
    if (items.empty())
        fail("emptyAllowedStrategies");
    std::vector<AllowedInstallStrategy> pairs;
    std::set<std::pair<std::string, std::string>> seen;
    for (const JsonValue &item : items) {
        requireExactMembers(item, {"provider", "strategy"}, "allowedStrategies");
        AllowedInstallStrategy pair;
        pair.strategy = readText(item, "strategy", "allowedStrategies.strategy");
        if (!isSupportedInstallStrategy(pair.strategy))
            fail("unknownStrategy");
        pair.provider = readText(item, "provider", "allowedStrategies.provider");
        // The strategy must be known before its provider is judged, so an unknown strategy is not
        // reported as a mismatch.
        if (!isProviderAllowedForStrategy(pair.strategy, pair.provider))
            fail("strategyProviderMismatch");
        // Uniqueness is for the pair: one strategy may appear several times with different
        // providers.
        if (!seen.emplace(pair.strategy, pair.provider).second)
            fail("duplicateAllowedStrategy");
        pairs.push_back(std::move(pair));
    }
    return pairs;
}

HelperPolicyDocument readDocument(std::string_view bytes, std::string_view expectedApplicationPackageId,
                                  std::int64_t minimumPolicyVersion)
{
    const JsonValue root = JsonValue::parse(bytes);
    if (root.kind() != JsonValueKind::object)
        fail("invalidPolicyJson");
    // Has to run before the reads below, which take the presence of their keys for granted.
    requireExactMembers(root,
                        {"allowedApplicationSigner", "allowedHelperSigner", "allowedInstallRoots", "allowedStrategies",
                         "allowedTargetClasses", "applicationPackageId", "helperServiceId",
                         "minimumHelperProtocolVersion", "policyId", "policyVersion", "releaseRootPublicKeys"},
                        "");
    HelperPolicyDocument document;
    document.policyVersion = root.at("policyVersion").asInteger();
    if (document.policyVersion < 1)
        fail("invalidInteger:", "policyVersion");
    // A version equal to the minimum is accepted: with a minimum of 5, version 5 passes and 4 is a
    // rollback. Versions below 1 have already failed with another code.
    if (document.policyVersion < minimumPolicyVersion)
        fail("policyRollback");

    document.policyId = readPolicyIdentifier(root, "policyId");
    document.applicationPackageId = readPolicyIdentifier(root, "applicationPackageId");
    document.helperServiceId = readPolicyIdentifier(root, "helperServiceId");
    if (document.applicationPackageId != expectedApplicationPackageId)
        fail("applicationPackageIdMismatch");

    document.allowedApplicationSigner = readSigner(root, "allowedApplicationSigner");
    document.allowedHelperSigner = readSigner(root, "allowedHelperSigner");

    document.allowedTargetClasses = readStringList(root, "allowedTargetClasses", true);
    std::set<std::string> seen;
    for (const std::string &targetClass : document.allowedTargetClasses) {
        if (!isSupportedTargetClass(targetClass))
            fail("unknownTargetClass");
        if (!seen.insert(targetClass).second)
            fail("duplicateTargetClass");
    }

    document.allowedInstallRoots = readStringList(root, "allowedInstallRoots", false);
    // The set is shared by both lists; without clearing it, the target classes would still count
    // as already seen.
    seen.clear();
    for (const std::string &installRoot : document.allowedInstallRoots) {
        checkInstallRoot(installRoot);
        if (!seen.insert(installRoot).second)
            fail("duplicateInstallRoot");
    }

    document.releaseRootPublicKeys = readReleaseRootPublicKeys(root);
    document.allowedStrategies = readAllowedStrategies(root);

    document.minimumHelperProtocolVersion = root.at("minimumHelperProtocolVersion").asInteger();
    if (document.minimumHelperProtocolVersion < 1)
        fail("invalidInteger:", "minimumHelperProtocolVersion");

    // A policy without install roots may name only the class "sameUserWritable" and the two
    // replace strategies. One further class or strategy refuses the whole document. Both lists are
    // known to be non-empty by now, so all_of cannot succeed on an empty range.
    if (document.allowedInstallRoots.empty()) {
        const bool sameUserOnly = std::all_of(document.allowedTargetClasses.begin(), document.allowedTargetClasses.end(),
                                              [](const std::string &c) { return c == "sameUserWritable"; });
        const bool replaceOnly =
            std::all_of(document.allowedStrategies.begin(), document.allowedStrategies.end(),
                        [](const AllowedInstallStrategy &p) {
                            return p.strategy == "directoryReplace" || p.strategy == "singleFileReplace";
                        });
        if (!sameUserOnly || !replaceOnly)
            fail("portablePolicyRequestsElevation");
    }

    // The digest covers the serialised tree, not the input bytes. A digest taken directly over a
    // file agrees with it only when the file is already in canonical form.
    document.canonicalJson = JsonValue::serialize(root);
    document.policySha256 = computeSha256Hex(document.canonicalJson);
    return document;
}

} // namespace

HelperPolicyDocument HelperPolicyDocument::parse(std::string_view bytes, std::string_view expectedApplicationPackageId,
                                                 std::int64_t minimumPolicyVersion)
{
    try {
        return readDocument(bytes, expectedApplicationPackageId, minimumPolicyVersion);
    } catch (const HelperPolicyError &) {
        // Policy codes pass through unchanged, while JSON errors raised anywhere in the read,
        // including wrong value types reported that way, become one code. Other exceptions are not
        // caught.
        throw;
    } catch (const JsonError &) {
        throw HelperPolicyError("invalidPolicyJson");
    }
}

bool HelperPolicy::permits(std::int64_t protocolVersion, std::string_view targetClass, std::string_view strategy,
                           std::string_view provider) const noexcept
{
    // Protocol 1 is the only version answered with yes. Parsing accepts a higher minimum such as
    // 2, but a policy carrying it permits nothing here.
    if (protocolVersion != 1 || minimumHelperProtocolVersion > 1)
        return false;
    const bool classAllowed = std::any_of(allowedTargetClasses.begin(), allowedTargetClasses.end(),
                                          [&](const std::string &c) { return c == targetClass; });
    // Strategy and provider must match within the same entry: entries (a, x) and (b, y) do not
    // permit (a, y). The target class is matched on its own, so an allowed class combines with any
    // allowed pair. Install roots and signers take no part in the answer.
    const bool pairAllowed = std::any_of(allowedStrategies.begin(), allowedStrategies.end(),
                                         [&](const AllowedInstallStrategy &p) {
                                             return p.strategy == strategy && p.provider == provider;
                                         });
    return classAllowed && pairAllowed;
}

} // namespace vornel::runtime::internal
