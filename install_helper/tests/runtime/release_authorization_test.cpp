/*
 * Tests the gate that decides whether a staged release may be installed. Scenario builds one
 * consistent set: a manifest is signed, its digest goes into the request and the provenance, its
 * signature into the request, and the policy lists the public key. Faults enter at two points:
 * ScenarioOptions alters the manifest or the signing before those values are derived, while the
 * change functions alter the finished object so that one part no longer fits the rest. Outcomes
 * are compared as text, so a case also proves which check refused it. The last test covers the
 * supported artifact combinations by themselves.
 */
#include "runtime/release_authorization.h"

#include "runtime/crypto.h"
#include "tests/runtime/support/fixtures.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

using namespace vornel::runtime::internal;
using namespace vornel::testing;

namespace {

// The provenance holds this text as it is, while the request holds its SHA-256, so the gate has to
// hash one side before comparing.
const std::string kStageNonce = "9b2f4c1e-7d3a-4b8e-9f01-23456789abcd";

// Hooks that act while the scenario is being built. A manifest edit made here is covered by the
// signature and the digests, so it reaches the checks on content instead of failing over a stale
// digest.
struct ScenarioOptions {
    std::function<JsonValue(JsonValue)> manifest = [](JsonValue doc) { return doc; };
    std::function<std::string(std::string)> signature = [](std::string raw) { return raw; };
    bool signOverFilledValue = false;
    // When absent, the scenario's own key signs. Another key leaves the policy untouched, so the
    // policy does not list it.
    std::optional<Ed25519KeyPair> signer;
};

// A consistent install: a manifest signed by a release-root key, the staged
// bytes, a stage provenance and a request bound to them, and the policy.
struct Scenario {
    Ed25519KeyPair key = generateEd25519Key();
    std::string staged;
    NativeInstallRequest request;
    ReleaseAuthorizationPolicy policy;
    StageProvenance provenance;
    std::string expectedProvenanceSha256 = digest('6');
    Sha256HexFunction sha = [](std::string_view bytes) { return computeSha256Hex(bytes); };

    Scenario() : Scenario(ScenarioOptions{}) {}
    explicit Scenario(const ScenarioOptions &options)
    {
        // The order matters: the signature covers the document with the signature value it had at
        // that point, then the real value is filled in, and the descriptor digest is taken last,
        // over the signed result. A digest taken earlier would leave out the signature.
        const JsonValue doc = options.manifest(validManifestDocument());
        const Ed25519KeyPair signingKey = options.signer.value_or(key);
        std::string signedOver = JsonValue::serialize(doc);
        // 88 characters is the base64 length of a 64-byte signature (22 groups of 4), so the text
        // has the right shape and just its content differs. Without a signature member there is
        // nothing to fill in.
        if (options.signOverFilledValue && doc.find("signature"))
            signedOver = JsonValue::serialize(edited(doc, {"signature", "value"}, text(std::string(88, 'A'))));
        const std::string value = encodeBase64(options.signature(signEd25519(signingKey, signedOver)));
        const JsonValue signedDoc = doc.find("signature") ? edited(doc, {"signature", "value"}, text(value)) : doc;
        const std::string canonical = JsonValue::serialize(signedDoc);
        staged = canonical + "\n";
        const std::string descriptorSha256 = computeSha256Hex(canonical);

        JsonValue req = validRequestDocument();
        req = edited(req, {"stage", "ownershipNonce"}, text(computeSha256Hex(kStageNonce)));
        req = edited(req, {"signedDescriptor", "canonicalSha256"}, text(descriptorSha256));
        req = edited(req, {"signedDescriptor", "signatureBase64"}, text(value));
        req = edited(req, {"desiredIdentity", "packageIdentitySha256"}, text(descriptorSha256));
        // Parsing comes after the edits, so the starting request has passed the real parser;
        // changes that cases make to the struct later are not parsed again.
        request = NativeInstallRequest::parse(JsonValue::serialize(req));

        policy.policyId = "example.policy";
        policy.applicationPackageId = "com.example.app";
        policy.allowedTargetClasses = {"protectedApplication"};
        // The signer sits second and the first entry is an unrelated key, so a gate that tried
        // just the first would refuse the scenario. Cases that spoil entry 0 show that a bad key
        // leads to refusal even if it signed nothing.
        policy.releaseRootPublicKeys = {{"release-root-0", "ed25519", encodeBase64(generateEd25519Key().publicKey)},
                                        {"release-root-1", "ed25519", encodeBase64(key.publicKey)}};
        policy.allowedStrategies = {{"directoryReplace", "platformDirectory"}};
        policy.minimumHelperProtocolVersion = 1;

        provenance.nonce = kStageNonce;
        provenance.packageId = "com.example.app";
        provenance.descriptorSha256 = descriptorSha256;
        provenance.artifactSha256 = digest('4');
    }

    ReleaseManifest authorize() const
    {
        return ReleaseDescriptorVerifier::authorize(request, policy, "windows", staged, provenance,
                                                    expectedProvenanceSha256, sha);
    }

    std::string error() const
    {
        // Catches just the gate's own exception type, so another type escapes and fails the test;
        // errors from the parsers and the digest function must therefore arrive converted. The
        // text for success is in angle brackets to keep it distinct from an error message.
        try {
            authorize();
        } catch (const NativeInstallAuthorizationError &e) {
            return e.what();
        }
        return "<authorized>";
    }
};

ScenarioOptions manifestEdit(std::vector<std::string> path, std::optional<JsonValue> value)
{
    ScenarioOptions options;
    // std::nullopt removes the member at path, a value sets it. The lambda copies both, as it runs
    // after this function has returned.
    options.manifest = [=](JsonValue doc) { return edited(doc, path, value); };
    return options;
}

// Adds the group order L to S, the second 32 bytes of an Ed25519 signature. S + L satisfies the
// same curve equation as S, so the result would still verify unless the verifier also demands that
// S is below L.
std::string plusGroupOrder(std::string signature)
{
    const std::string order = hexDecode("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    unsigned carry = 0;
    for (size_t i = 0; i < 32; ++i) {
        // Both numbers are little-endian, so the carry runs from low to high index: 0xF0 + 0xED =
        // 0x1DD leaves 0xDD and carries 1. The casts keep bytes from 0x80 up from turning
        // negative. No carry remains after the last byte, since S and L are each below 2^253.
        const unsigned sum = static_cast<unsigned char>(signature[32 + i]) + static_cast<unsigned char>(order[i]) + carry;
        signature[32 + i] = char(sum & 0xFF);
        carry = sum >> 8;
    }
    return signature;
}

} // namespace

TEST(ReleaseDescriptorAuthorization, AuthorizesABoundSignedDescriptor)
{
    Scenario s;
    const ReleaseManifest m = s.authorize();
    EXPECT_EQ(m.version, "1.2.3");
    EXPECT_EQ(m.artifact.kind, "zip");
    // The digest is that of the bytes without the final line feed.
    EXPECT_EQ(s.provenance.descriptorSha256, computeSha256Hex(s.staged.substr(0, s.staged.size() - 1)));

    // The digest still fits, as it was taken over the canonical text before the line feed was
    // added.
    s.staged.pop_back();
    EXPECT_EQ(s.error(), "<authorized>") << "no final line feed is fine too";

    Scenario noBuild(manifestEdit({"buildNumber"}, std::nullopt));
    // A manifest without a build number matches a request that says 0.
    noBuild.request.desiredIdentity.buildNumber = 0;
    EXPECT_EQ(noBuild.error(), "<authorized>");

    // An Inno release with the installer hand-off request passes this gate.
    ScenarioOptions inno;
    inno.manifest = [](JsonValue doc) {
        doc = edited(doc, {"artifact", "kind"}, text("innoInstaller"));
        return edited(doc, {"install"}, JsonValue::parse("{\"inno\":{\"authenticode\":{\"required\":false},"
                                                          "\"inheritInstallDirectory\":true,\"logFileName\":\"setup.log\","
                                                          "\"relaunchAfterInstall\":true,\"requiresElevation\":\"auto\","
                                                          "\"silentArgs\":[\"/VERYSILENT\"]},\"strategy\":\"innoInstaller\"}"));
    };
    Scenario handoff(inno);
    handoff.request.strategy = "verifiedInstallerHandoff";
    handoff.request.provider = "windowsInno";
    // The pair is added to the list, so directoryReplace with platformDirectory stays allowed as
    // well. That lets the last check below pass the policy and fail at the binding, because an
    // innoInstaller artifact does not go with that pair.
    handoff.policy.allowedStrategies.push_back({"verifiedInstallerHandoff", "windowsInno"});
    EXPECT_EQ(handoff.error(), "<authorized>");
    handoff.request.strategy = "directoryReplace";
    handoff.request.provider = "platformDirectory";
    EXPECT_EQ(handoff.error(), "stage, descriptor, and request binding mismatch");
}

TEST(ReleaseDescriptorAuthorization, RefusesEachBrokenBinding)
{
    // Marks errors raised while parsing, decoding or hashing, which are passed on with their own
    // text; the gate's own refusals carry no prefix.
    const std::string kPrefix = "native install authorization failed: ";
    ScenarioOptions otherSigner;
    otherSigner.signer = generateEd25519Key();
    ScenarioOptions filledValue;
    filledValue.signOverFilledValue = true;
    ScenarioOptions malleable;
    malleable.signature = plusGroupOrder;
    // The request in this case asks for plain 1.2.3, so the prerelease suffix has to take part in
    // the comparison.
    ScenarioOptions rcVersion = manifestEdit({"version"}, text("1.2.3-rc.1"));

    // options apply before signing and change afterwards; nullptr means no change. Rows are
    // grouped by refusal: policy, canonical form, normalization, binding, request fields, keys,
    // signature. The error text must match in full, so a row that trips another check than the
    // intended one fails.
    const struct {
        const char *name;
        ScenarioOptions options;
        std::function<void(Scenario &)> change;
        std::string error;
    } cases[] = {
        {"no digest function", {}, [](Scenario &s) { s.sha = nullptr; }, "authorization SHA-256 function is required"},
        {"protocol 2 with a malformed manifest", {},
         [](Scenario &s) {
             // Two faults at once: the policy message must win, which shows that the policy is
             // applied before the staged bytes are parsed.
             s.request.protocolVersion = 2;
             s.staged = "{";
         },
         "sealed helper policy denied request"},
        {"policy needs protocol 2", {}, [](Scenario &s) { s.policy.minimumHelperProtocolVersion = 2; },
         "sealed helper policy denied request"},
        {"other policy id", {}, [](Scenario &s) { s.request.policyId = "other.policy"; }, "sealed helper policy denied request"},
        {"other package", {}, [](Scenario &s) { s.policy.applicationPackageId = "com.example.other"; },
         "sealed helper policy denied request"},
        {"class not allowed", {}, [](Scenario &s) { s.request.target.targetClass = "applicationDirectory"; },
         "sealed helper policy denied request"},
        {"pair not allowed", {}, [](Scenario &s) { s.policy.allowedStrategies = {{"directoryReplace", "platformFile"}}; },
         "sealed helper policy denied request"},
        {"carriage return and line feed", {}, [](Scenario &s) { s.staged.insert(s.staged.size() - 1, "\r"); },
         "release manifest is not canonical JSON"},
        {"two line feeds", {}, [](Scenario &s) { s.staged += "\n"; }, "release manifest is not canonical JSON"},
        {"white space", {}, [](Scenario &s) { s.staged.insert(1, " "); }, "release manifest is not canonical JSON"},
        {"empty file", {}, [](Scenario &s) { s.staged = ""; }, kPrefix + "Unexpected end of JSON input."},
        {"single line feed", {}, [](Scenario &s) { s.staged = "\n"; }, kPrefix + "Unexpected end of JSON input."},
        {"schema 2", manifestEdit({"schemaVersion"}, integer(2)), nullptr, kPrefix + "Descriptor schema must be 3."},
        {"no channel", manifestEdit({"channel"}, std::nullopt), nullptr,
         "release descriptor normalization changed staged bytes"},
        {"instant without fraction", manifestEdit({"generatedAt"}, text("2024-05-01T12:00:00Z")), nullptr,
         "release descriptor normalization changed staged bytes"},
        {"undefined member", manifestEdit({"homepage"}, text("https://example.com")), nullptr,
         "release descriptor normalization changed staged bytes"},
        {"macOS manifest", manifestEdit({"platform"}, text("macos")), nullptr,
         "stage, descriptor, and request binding mismatch"},
        {"artifact length off by one", {}, [](Scenario &s) { s.request.stage.artifactLength += 1; },
         "stage, descriptor, and request binding mismatch"},
        {"manifest of another package", {}, [](Scenario &s) { s.provenance.packageId = "com.example.other"; },
         "stage, descriptor, and request binding mismatch"},
        {"provenance names another descriptor", {}, [](Scenario &s) { s.provenance.descriptorSha256 = digest('0'); },
         "stage, descriptor, and request binding mismatch"},
        {"provenance names another artifact", {}, [](Scenario &s) { s.provenance.artifactSha256 = digest('0'); },
         "stage, descriptor, and request binding mismatch"},
        {"request names another artifact", {}, [](Scenario &s) { s.request.stage.artifactSha256 = digest('0'); },
         "stage, descriptor, and request binding mismatch"},
        {"ownership nonce", {}, [](Scenario &s) { s.provenance.nonce = "00000000-0000-4000-8000-000000000000"; },
         "stage, descriptor, and request binding mismatch"},
        {"expected provenance digest differs", {}, [](Scenario &s) { s.expectedProvenanceSha256 = digest('7'); },
         "stage, descriptor, and request binding mismatch"},
        {"expected provenance digest malformed", {},
         [](Scenario &s) {
             // Both sides get the same 64 capital letters, so they are equal and the refusal has
             // to come from the form: capitals are not accepted in a digest.
             s.expectedProvenanceSha256 = std::string(64, 'A');
             s.request.stage.provenanceSha256 = s.expectedProvenanceSha256;
         },
         "stage, descriptor, and request binding mismatch"},
        {"digest function in upper case", {},
         [](Scenario &s) {
             // Computes the right digest but spells it in capitals; the text has to match exactly,
             // so the right value is not enough.
             s.sha = [](std::string_view bytes) {
                 std::string hex = computeSha256Hex(bytes);
                 for (char &c : hex)
                     c = char(std::toupper(static_cast<unsigned char>(c)));
                 return hex;
             };
         },
         "stage, descriptor, and request binding mismatch"},
        {"digest function fails", {},
         [](Scenario &s) { s.sha = [](std::string_view) -> std::string { throw std::runtime_error("no hash"); }; },
         kPrefix + "no hash"},
        {"no signature", manifestEdit({"signature"}, std::nullopt), nullptr, "signed descriptor request fields changed"},
        {"prerelease version", rcVersion, [](Scenario &s) { s.request.desiredIdentity.version = "1.2.3"; },
         "signed descriptor request fields changed"},
        {"build number", {}, [](Scenario &s) { s.request.desiredIdentity.buildNumber = 41; },
         "signed descriptor request fields changed"},
        {"request key id", {}, [](Scenario &s) { s.request.signedDescriptor.keyId = "release-root-0"; },
         "signed descriptor request fields changed"},
        {"request signature", {}, [](Scenario &s) { s.request.signedDescriptor.signatureBase64[3] ^= 1; },
         "signed descriptor request fields changed"},
        {"request descriptor digest", {}, [](Scenario &s) { s.request.signedDescriptor.canonicalSha256 = digest('0'); },
         "signed descriptor request fields changed"},
        {"package identity digest", {}, [](Scenario &s) { s.request.desiredIdentity.packageIdentitySha256 = digest('0'); },
         "signed descriptor request fields changed"},
        {"duplicate key id", {},
         [](Scenario &s) { s.policy.releaseRootPublicKeys[0].keyId = "release-root-1"; }, "invalid sealed release-root key"},
        {"other algorithm", {}, [](Scenario &s) { s.policy.releaseRootPublicKeys[0].algorithm = "Ed25519"; },
         "unsupported sealed release-root algorithm"},
        {"key text with a line break", {},
         [](Scenario &s) { s.policy.releaseRootPublicKeys[0].publicKeyBase64[20] = '\n'; },
         kPrefix + "Invalid base64 byte."},
        {"31-byte key", {},
         [](Scenario &s) { s.policy.releaseRootPublicKeys[0].publicKeyBase64 = encodeBase64(std::string(31, 'k')); },
         "invalid sealed release-root key"},
        {"33-byte key", {},
         [](Scenario &s) { s.policy.releaseRootPublicKeys[0].publicKeyBase64 = encodeBase64(std::string(33, 'k')); },
         "invalid sealed release-root key"},
        {"key the policy lacks", otherSigner, nullptr, "release descriptor signature rejected"},
        {"signed with the value filled in", filledValue, nullptr, "release descriptor signature rejected"},
        {"signature scalar plus the group order", malleable, nullptr, "release descriptor signature rejected"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Built afresh for each row, with new keys, so a change cannot reach the next row.
        Scenario s(c.options);
        if (c.change)
            c.change(s);
        EXPECT_EQ(s.error(), c.error);
    }
}

TEST(ReleaseDescriptorAuthorization, SupportedArtifactCombinations)
{
    // A combination counts as a whole and with case: pkgInstaller with the windowsInno provider is
    // refused although kind and strategy fit, and so is Windows with a capital. A zip with
    // directory replacement is accepted on all three platforms.
    const struct {
        const char *platform, *kind, *strategy, *provider;
        bool supported;
    } cases[] = {
        {"windows", "zip", "directoryReplace", "platformDirectory", true},
        {"windows", "innoInstaller", "verifiedInstallerHandoff", "windowsInno", true},
        {"windows", "dmg", "directoryReplace", "platformDirectory", false},
        {"windows", "zip", "singleFileReplace", "platformFile", false},
        {"macos", "zip", "directoryReplace", "platformDirectory", true},
        {"macos", "dmg", "directoryReplace", "platformDirectory", true},
        {"macos", "pkgInstaller", "verifiedInstallerHandoff", "macosInstaller", true},
        {"macos", "pkgInstaller", "verifiedInstallerHandoff", "windowsInno", false},
        {"linux", "zip", "directoryReplace", "platformDirectory", true},
        {"linux", "zip", "systemPackageTransaction", "apt", false},
        {"Windows", "zip", "directoryReplace", "platformDirectory", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(isReleaseArtifactSupported(c.platform, c.kind, c.strategy, c.provider), c.supported)
            << c.platform << " " << c.kind << " " << c.strategy << " " << c.provider;
}
