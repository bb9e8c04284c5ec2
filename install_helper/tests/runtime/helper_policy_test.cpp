/*
 * Checks the policy reader, the decision a loaded policy makes about a request, and the fixed name
 * tables behind both. The reader cases edit one member of a valid policy document, serialise it
 * and compare the error code that comes back, so they fix the order of the checks as well as the
 * rules. The decision cases fill in a policy by hand and do not go through the reader. The last
 * test pins the tables, whose names are matched with their exact letter case.
 */
#include "runtime/helper_policy.h"

#include "runtime/crypto.h"
#include "runtime/install_vocabularies.h"
#include "tests/runtime/support/fixtures.h"

#include <gtest/gtest.h>

#include <optional>

using namespace vornel::runtime::internal;
using namespace vornel::testing;

namespace {

// Gives the error code as text, or "<accepted>", so both outcomes fit in one table. The defaults
// match the package and version of the fixtures; a different exception type is not caught and
// fails the test.
std::string policyError(const std::string &bytes, std::string_view expectedPackage = "com.example.app",
                        std::int64_t minimumVersion = 1)
{
    try {
        HelperPolicyDocument::parse(bytes, expectedPackage, minimumVersion);
    } catch (const HelperPolicyError &e) {
        return e.what();
    }
    return "<accepted>";
}

// Starts from a new valid document on each call, so edits never pile up between cases. An empty
// optional removes the member, and a name the document lacks, such as "comment", is added.
std::string with(const std::vector<std::string> &path, std::optional<JsonValue> value)
{
    return JsonValue::serialize(edited(validProtectedPolicyDocument(), path, std::move(value)));
}

JsonValue signer(std::string_view kind, std::string_view value)
{
    return object({{"kind", text(kind)}, {"value", text(value)}});
}

// The key is taken as a JSON value rather than text so that a case can pass a number and reach the
// type check.
JsonValue key(std::string_view id, std::string_view algorithm, JsonValue publicKey)
{
    return object({{"algorithm", text(algorithm)}, {"keyId", text(id)}, {"publicKeyBase64", publicKey}});
}

// Takes the strategy first, the same order as the entries of allowedStrategies in the parsed
// document.
JsonValue pair(std::string_view strategy, std::string_view provider)
{
    return object({{"provider", text(provider)}, {"strategy", text(strategy)}});
}

} // namespace

TEST(HelperPolicyDocument, ReadsAValidPolicy)
{
    // The serialiser writes the canonical form, which lets the test expect these same bytes back
    // in canonicalJson.
    const std::string bytes = JsonValue::serialize(validProtectedPolicyDocument());
    const HelperPolicyDocument doc = HelperPolicyDocument::parse(bytes, "com.example.app", 1);
    EXPECT_EQ(doc.policyVersion, 3);
    EXPECT_EQ(doc.policyId, "example.policy");
    EXPECT_EQ(doc.applicationPackageId, "com.example.app");
    EXPECT_EQ(doc.helperServiceId, "com.example.helper");
    EXPECT_EQ(doc.allowedApplicationSigner, (HelperSigner{"authenticodePublisher", "Example Publisher Ltd"}));
    EXPECT_EQ(doc.allowedHelperSigner, doc.allowedApplicationSigner);
    EXPECT_EQ(doc.allowedTargetClasses, std::vector<std::string>{"protectedApplication"});
    EXPECT_EQ(doc.allowedInstallRoots, std::vector<std::string>{"C:\\Program Files\\Example"});
    // Stops the test here when the size is wrong, since the next line reads element 0.
    ASSERT_EQ(doc.releaseRootPublicKeys.size(), 1u);
    EXPECT_EQ(doc.releaseRootPublicKeys[0], (ReleaseRootPublicKey{"release-root-1", "ed25519", samplePublicKeyBase64()}));
    EXPECT_EQ(doc.allowedStrategies, (std::vector<AllowedInstallStrategy>{{"directoryReplace", "platformDirectory"}}));
    EXPECT_EQ(doc.minimumHelperProtocolVersion, 1);
    EXPECT_EQ(doc.canonicalJson, bytes);
    // The digest covers the canonical bytes, so white space in the input has no effect on it.
    EXPECT_EQ(doc.policySha256, computeSha256Hex(bytes));

    // White space is read, but the canonical bytes differ from the input.
    const HelperPolicyDocument spaced = HelperPolicyDocument::parse(" " + bytes + "\n", "com.example.app", 1);
    EXPECT_EQ(spaced.canonicalJson, bytes);
    // A portable policy is valid without install roots, while the protected one above names a
    // directory.
    EXPECT_EQ(HelperPolicyDocument::parse(JsonValue::serialize(validPortablePolicyDocument(digest('d'))),
                                          "com.example.app", 1)
                  .allowedInstallRoots.size(),
              0u);
}

TEST(HelperPolicyDocument, RefusesWithTheFirstDefect)
{
    // Right length, wrong bits. 32 bytes are 256 bits and 43 characters carry 258, so the last two
    // bits must be zero. "p" has the value 41, binary 101001, and leaves 01 there, which strict
    // decoding refuses.
    const std::string strayBits = samplePublicKeyBase64().substr(0, 42) + "p=";
    // Two members are missing, but one code comes back: allowedStrategies, which sorts before
    // policyId.
    const JsonValue both = edited(edited(validProtectedPolicyDocument(), {"policyId"}, std::nullopt),
                                  {"allowedStrategies"}, std::nullopt);
    // The expected code shows which check comes first. The list "nowhere", "" reports the empty
    // string and not the unknown class, so the items are checked as strings before they are looked
    // up. A policy id of only white space is likewise an invalid string before it is an invalid
    // identifier.
    const struct {
        // Install roots are tested as text. "C:", "d:\", "C:/" and "/" name a whole file system.
        // "C:Program Files" lacks the separator after the colon and counts as relative, as does a
        // network share. Dot segments are refused behind either kind of slash, and so is "*".
        std::string bytes;
        // A code may carry the member after a colon, with a dotted path for nested ones. A wrong
        // JSON type at the top level gives the general invalidPolicyJson, whereas a number in
        // publicKeyBase64 is named as invalidType. A portable policy is refused when it lists the
        // protected target class or an installer handoff.
        std::string code;
    } cases[] = {
        {"", "invalidPolicyJson"},
        {"[]", "invalidPolicyJson"},
        {"{\"a\":1,\"a\":1}", "invalidPolicyJson"},
        {JsonValue::serialize(both), "missingField:allowedStrategies"},
        {with({"comment"}, text("x")), "unknownField:comment"},
        {with({"policyVersion"}, integer(0)), "invalidInteger:policyVersion"},
        {with({"policyVersion"}, text("3")), "invalidPolicyJson"},
        {with({"policyId"}, text("ab")), "invalidIdentifier:policyId"},
        {with({"policyId"}, text(" \v ")), "invalidString:policyId"},
        {with({"policyId"}, integer(1)), "invalidPolicyJson"},
        {with({"helperServiceId"}, text("Helper")), "invalidIdentifier:helperServiceId"},
        {with({"applicationPackageId"}, text("com.example.other")), "applicationPackageIdMismatch"},
        {with({"allowedApplicationSigner"}, signer("sha256", std::string(64, 'A'))), "invalidSigner"},
        {with({"allowedApplicationSigner"}, signer("SHA256", digest('a'))), "invalidSigner"},
        {with({"allowedApplicationSigner"}, signer("authenticodePublisher", "Example*")), "wildcardSigner"},
        {with({"allowedHelperSigner"}, signer("authenticodePublisher", "Exam?ple")), "wildcardSigner"},
        {with({"allowedHelperSigner"}, object({{"value", text("x")}})), "missingField:allowedHelperSigner.kind"},
        {with({"allowedHelperSigner"}, object({{"kind", text("sha256")}, {"value", text("")}})),
         "invalidString:allowedHelperSigner.value"},
        {with({"allowedHelperSigner"}, text("x")), "invalidPolicyJson"},
        {with({"allowedTargetClasses"}, JsonValue::fromArray({})), "invalidArray:allowedTargetClasses"},
        {with({"allowedTargetClasses"}, strings({"nowhere", ""})), "invalidString:allowedTargetClasses"},
        {with({"allowedTargetClasses"}, strings({"nowhere"})), "unknownTargetClass"},
        {with({"allowedTargetClasses"}, strings({"protectedApplication", "protectedApplication"})),
         "duplicateTargetClass"},
        {with({"allowedInstallRoots"}, strings({"C:"})), "rootFilesystemAuthorization"},
        {with({"allowedInstallRoots"}, strings({"d:\\"})), "rootFilesystemAuthorization"},
        {with({"allowedInstallRoots"}, strings({"C:/"})), "rootFilesystemAuthorization"},
        {with({"allowedInstallRoots"}, strings({"/"})), "rootFilesystemAuthorization"},
        {with({"allowedInstallRoots"}, strings({"Program Files"})), "relativeInstallRoot"},
        {with({"allowedInstallRoots"}, strings({"C:Program Files"})), "relativeInstallRoot"},
        {with({"allowedInstallRoots"}, strings({"\\\\server\\share"})), "relativeInstallRoot"},
        {with({"allowedInstallRoots"}, strings({"C:\\Apps\\..\\Windows"})), "invalidInstallRoot"},
        {with({"allowedInstallRoots"}, strings({"C:\\Apps/./x"})), "invalidInstallRoot"},
        {with({"allowedInstallRoots"}, strings({"C:\\Apps\\*"})), "invalidInstallRoot"},
        {with({"allowedInstallRoots"}, strings({"C:\\Apps", "C:\\Apps"})), "duplicateInstallRoot"},
        {with({"allowedInstallRoots"}, strings({"C:\\Apps", ""})), "invalidString:allowedInstallRoots"},
        {with({"releaseRootPublicKeys"}, JsonValue::fromArray({})), "emptyReleaseRootPublicKeys"},
        {with({"releaseRootPublicKeys"}, JsonValue::fromArray({object({})})),
         "missingField:releaseRootPublicKeys.algorithm"},
        {with({"releaseRootPublicKeys"}, JsonValue::fromArray({key("a/b", "ed25519", text(samplePublicKeyBase64()))})),
         "invalidReleaseKeyId"},
        {with({"releaseRootPublicKeys"}, JsonValue::fromArray({key("k", "ed25519", text(samplePublicKeyBase64())),
                                                                key("k", "ed25519", text(samplePublicKeyBase64()))})),
         "duplicateReleaseKeyId"},
        {with({"releaseRootPublicKeys"}, JsonValue::fromArray({key("k", "Ed25519", text(samplePublicKeyBase64()))})),
         "invalidReleaseKeyAlgorithm"},
        {with({"releaseRootPublicKeys"}, JsonValue::fromArray({key("k", "ed25519", integer(1))})),
         "invalidType:releaseRootPublicKeys.publicKeyBase64"},
        {with({"releaseRootPublicKeys"}, JsonValue::fromArray({key("k", "ed25519", text(samplePublicKeyBase64().substr(0, 43)))})),
         "emptyReleaseRootPublicKey"},
        {with({"releaseRootPublicKeys"}, JsonValue::fromArray({key("k", "ed25519", text(strayBits))})),
         "emptyReleaseRootPublicKey"},
        {with({"allowedStrategies"}, JsonValue::fromArray({})), "emptyAllowedStrategies"},
        {with({"allowedStrategies"}, JsonValue::fromArray({pair("directoryReplace", "platformDirectory"),
                                                           pair("directoryReplace", "platformDirectory")})),
         "duplicateAllowedStrategy"},
        {with({"allowedStrategies"}, JsonValue::fromArray({pair("directoryReplace", "platformFile")})),
         "strategyProviderMismatch"},
        {with({"allowedStrategies"}, JsonValue::fromArray({pair("copyEverything", "platformFile")})), "unknownStrategy"},
        {with({"allowedStrategies"}, JsonValue::fromArray({object({{"strategy", text("directoryReplace")}})})),
         "missingField:allowedStrategies.provider"},
        {with({"minimumHelperProtocolVersion"}, integer(0)), "invalidInteger:minimumHelperProtocolVersion"},
        {JsonValue::serialize(edited(validPortablePolicyDocument(digest('d')), {"allowedTargetClasses"},
                                     strings({"protectedApplication"}))),
         "portablePolicyRequestsElevation"},
        {JsonValue::serialize(edited(validPortablePolicyDocument(digest('d')), {"allowedStrategies"},
                                     JsonValue::fromArray({pair("verifiedInstallerHandoff", "windowsInno")}))),
         "portablePolicyRequestsElevation"},
    };
    // The message prints at most 200 characters of the document, enough to find the case without
    // flooding the log.
    for (const auto &c : cases)
        EXPECT_EQ(policyError(c.bytes), c.code) << c.bytes.substr(0, 200);

    // The document is the valid policy unchanged, at version 3. Asking for at least version 4 is
    // what makes it a rollback.
    EXPECT_EQ(policyError(with({}, validProtectedPolicyDocument()), "com.example.app", 4), "policyRollback");
    // One character passes and three pass, but two, as in the "ab" case of the table, do not.
    EXPECT_EQ(policyError(with({"policyId"}, text("a"))), "<accepted>");
    EXPECT_EQ(policyError(with({"policyId"}, text("abc"))), "<accepted>");
    // Roots differing only in letter case are two roots; a slash root passes the reader.
    EXPECT_EQ(policyError(with({"allowedInstallRoots"}, strings({"C:\\Apps", "c:\\apps", "/opt/example"}))), "<accepted>");
    // The reader takes a minimum above 1; its effect shows when a request is put to permits.
    EXPECT_EQ(policyError(with({"minimumHelperProtocolVersion"}, integer(2))), "<accepted>");
}

TEST(HelperPolicy, PermitsOnlyWhatTheSealedPolicyLists)
{
    HelperPolicy policy;
    policy.allowedTargetClasses = {"protectedApplication", "applicationDirectory"};
    policy.allowedStrategies = {{"directoryReplace", "platformDirectory"}};
    policy.minimumHelperProtocolVersion = 1;
    // Each refused row differs from the first row in one column. Protocol 2 is refused although it
    // lies above the minimum of 1, so the minimum is not the only bound. Strategy and provider
    // must match as a listed pair.
    const struct {
        std::int64_t protocol;
        const char *targetClass, *strategy, *provider;
        bool permitted;
    } cases[] = {
        {1, "protectedApplication", "directoryReplace", "platformDirectory", true},
        {1, "applicationDirectory", "directoryReplace", "platformDirectory", true},
        {2, "protectedApplication", "directoryReplace", "platformDirectory", false},
        {0, "protectedApplication", "directoryReplace", "platformDirectory", false},
        {1, "sameUserWritable", "directoryReplace", "platformDirectory", false},
        {1, "ProtectedApplication", "directoryReplace", "platformDirectory", false},
        {1, "protectedApplication", "singleFileReplace", "platformDirectory", false},
        {1, "protectedApplication", "directoryReplace", "platformFile", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(policy.permits(c.protocol, c.targetClass, c.strategy, c.provider), c.permitted)
            << c.protocol << " " << c.targetClass << " " << c.strategy << " " << c.provider;
    // Protocol 1 was permitted for this same request until the minimum rose to 2.
    policy.minimumHelperProtocolVersion = 2;
    EXPECT_FALSE(policy.permits(1, "protectedApplication", "directoryReplace", "platformDirectory"));
}

TEST(InstallVocabularies, FixedCaseSensitiveTables)
{
    // Pins the table sizes, so adding or removing a name fails here until the count is updated on
    // purpose.
    EXPECT_EQ(supportedTargetClasses().size(), 7u);
    EXPECT_EQ(supportedInstallStrategies().size(), 5u);
    EXPECT_TRUE(isProviderAllowedForStrategy("verifiedInstallerHandoff", "windowsInno"));
    EXPECT_TRUE(isProviderAllowedForStrategy("externalManagedRefresh", "snap"));
    // A strategy is tied to its own providers: directoryReplace goes with platformDirectory, as in
    // the policies above.
    EXPECT_FALSE(isProviderAllowedForStrategy("directoryReplace", "platformFile"));
    EXPECT_FALSE(isSupportedInstallStrategy("DirectoryReplace"));
    // Only the case differs from the accepted kind "sha256"; the tables do not fold case.
    EXPECT_FALSE(isSupportedSignerKind("SHA256"));
    EXPECT_TRUE(isSupportedSignerKind("appleDesignatedRequirement"));
    EXPECT_TRUE(isSupportedProvider("dnf"));
    EXPECT_FALSE(isSupportedTargetClass("SameUserWritable"));
}
