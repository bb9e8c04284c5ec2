/*
 * Feeds whole policy documents to validateWindowsPrivilegedPolicy and checks either the
 * HelperPolicy it returns or the exact error text. The cases start from a valid protected or
 * portable document, edit a member or two where needed, and pass the digest of the very bytes they
 * serialized, so a refusal comes from the content and not from the seal. The last test turns this
 * round: the content stays valid while the bytes or the digest vary.
 */
#include "windows/front/helper_policy_windows.h"

#include "runtime/crypto.h"
#include "tests/runtime/support/fixtures.h"

#include <gtest/gtest.h>

#include <optional>

using namespace vornel::runtime::internal;
using namespace vornel::testing;
using vornel::helper::validateWindowsPrivilegedPolicy;
using vornel::helper::WindowsHelperPolicyError;

namespace {

// The portable document is built with this value and the validator is handed the same one as the
// helper's digest, so the two agree unless a case changes either side.
const std::string kHelperSha256 = digest('d');

// Turns the outcome into text, "<valid>" or the message of whatever std::exception was thrown, so
// one table can compare accepted and refused documents. The exception's type is not checked here.
std::string validationError(const JsonValue &doc, std::string_view helperSha256 = kHelperSha256)
{
    const std::string bytes = JsonValue::serialize(doc);
    try {
        validateWindowsPrivilegedPolicy(bytes, computeSha256Hex(bytes), "com.example.app", helperSha256);
    } catch (const std::exception &e) {
        return e.what();
    }
    return "<valid>";
}

JsonValue protectedWith(const std::vector<std::string> &path, std::optional<JsonValue> value)
{
    return edited(validProtectedPolicyDocument(), path, std::move(value));
}

// The base document already carries kHelperSha256, so only the member at path can make it fail.
JsonValue portableWith(const std::vector<std::string> &path, std::optional<JsonValue> value)
{
    return edited(validPortablePolicyDocument(kHelperSha256), path, std::move(value));
}

JsonValue signer(std::string_view kind, std::string_view value)
{
    return object({{"kind", text(kind)}, {"value", text(value)}});
}

} // namespace

TEST(WindowsPrivilegedPolicy, ProtectedPolicyInForce)
{
    // The first root is written as UTF-8 bytes: E7 A8 8B is U+7A0B and E5 BA 8F is U+5E8F, so each
    // triple must come back as one UTF-16 unit. The second root has a forward slash and must come
    // back with it, not rewritten.
    const std::string bytes =
        JsonValue::serialize(protectedWith({"allowedInstallRoots"}, strings({"C:\\\xE7\xA8\x8B\xE5\xBA\x8F\\Example", "D:/Apps"})));
    const HelperPolicy policy = validateWindowsPrivilegedPolicy(bytes, computeSha256Hex(bytes), "com.example.app", kHelperSha256);
    EXPECT_FALSE(policy.portable);
    EXPECT_EQ(policy.policyId, "example.policy");
    EXPECT_EQ(policy.applicationPackageId, "com.example.app");
    EXPECT_EQ(policy.helperServiceId, "com.example.helper");
    EXPECT_EQ(policy.allowedHelperSigner, (HelperSigner{"authenticodePublisher", "Example Publisher Ltd"}));
    EXPECT_EQ(policy.helperSha256, kHelperSha256);
    EXPECT_EQ(policy.allowedInstallRoots, (std::vector<std::u16string>{u"C:\\\u7A0B\u5E8F\\Example", u"D:/Apps"}));
    EXPECT_EQ(policy.allowedTargetClasses, std::vector<std::string>{"protectedApplication"});
    EXPECT_EQ(policy.releaseRootPublicKeys.size(), 1u);
    EXPECT_EQ(policy.minimumHelperProtocolVersion, 1);
    EXPECT_TRUE(policy.permits(1, "protectedApplication", "directoryReplace", "platformDirectory"));
}

TEST(WindowsPrivilegedPolicy, PortablePolicyInForce)
{
    EXPECT_EQ(validationError(validPortablePolicyDocument(kHelperSha256)), "<valid>");
    const std::string bytes = JsonValue::serialize(validPortablePolicyDocument(kHelperSha256));
    const HelperPolicy policy = validateWindowsPrivilegedPolicy(bytes, computeSha256Hex(bytes), "com.example.app", kHelperSha256);
    EXPECT_TRUE(policy.portable);
    EXPECT_TRUE(policy.allowedInstallRoots.empty());
    // Replaces the whole strategy list and still expects acceptance, so portable policies are not
    // tied to the list the fixture starts with.
    EXPECT_EQ(validationError(portableWith({"allowedStrategies"},
                                           JsonValue::fromArray({object({{"provider", text("platformFile")},
                                                                         {"strategy", text("singleFileReplace")}})}))),
              "<valid>");
}

TEST(WindowsPrivilegedPolicy, RefusesWhatWindowsMayNotRun)
{
    const std::string exact = "Windows privileged policy requires exact publishers and helper digest";
    // One changed letter leaves the same number in hexadecimal but a different text, which shows
    // that upper case is refused and not folded.
    std::string upperHelper = kHelperSha256;
    upperHelper[0] = 'D';
    // The digest has its own column because it reaches the validator as an argument, not through
    // the document. The portable document built with digest('e') fails because the argument is
    // still digest('d').
    const struct {
        const char *name;
        JsonValue doc;
        std::string helperSha256;
        std::string error;
    } cases[] = {
        {"reader code passes", protectedWith({"applicationPackageId"}, text("com.example.other")), kHelperSha256,
         "applicationPackageIdMismatch"},
        {"root that is not UTF-8", protectedWith({"allowedInstallRoots"}, strings({"C:\\\xC0\xAF"})), kHelperSha256,
         "invalid UTF-8 install root"},
        {"protocol 2", protectedWith({"minimumHelperProtocolVersion"}, integer(2)), kHelperSha256, exact},
        {"helper digest in upper case", validProtectedPolicyDocument(), upperHelper, exact},
        {"helper digest missing", validProtectedPolicyDocument(), "", exact},
        {"portable with publishers",
         portableWith({"allowedApplicationSigner"}, signer("authenticodePublisher", "Example Publisher Ltd")),
         kHelperSha256, "portableElevationRejected"},
        {"portable with both publishers",
         edited(portableWith({"allowedApplicationSigner"}, signer("authenticodePublisher", "Example")),
                {"allowedHelperSigner"}, signer("authenticodePublisher", "Example")),
         kHelperSha256, "portableElevationRejected"},
        {"portable helper digest differs", validPortablePolicyDocument(digest('e')), kHelperSha256,
         "portableElevationRejected"},
        {"protected with digest signers",
         protectedWith({"allowedApplicationSigner"}, signer("sha256", digest('c'))), kHelperSha256,
         "portableElevationRejected"},
        {"protected with an Apple requirement",
         protectedWith({"allowedHelperSigner"}, signer("appleDesignatedRequirement", "identifier x")), kHelperSha256,
         "portableElevationRejected"},
        {"slash root", protectedWith({"allowedInstallRoots"}, strings({"/opt/example"})), kHelperSha256,
         "install roots must be fixed absolute Windows paths"},
    };
    // Several rows share one error text, so the row's name is what tells them apart in a failure.
    for (const auto &c : cases)
        EXPECT_EQ(validationError(c.doc, c.helperSha256), c.error) << c.name;
}

// A matching digest is not enough: the bytes must also be the canonical serialization. Both faults
// give the same text.
TEST(WindowsPrivilegedPolicy, DemandsTheSealedCanonicalBytes)
{
    const std::string bytes = JsonValue::serialize(validProtectedPolicyDocument());
    const std::string sealed = computeSha256Hex(bytes);
    // Catches only WindowsHelperPolicyError, unlike validationError, so an exception of another
    // type leaves the lambda and fails the test.
    const auto error = [](const std::string &b, const std::string &digest) {
        try {
            validateWindowsPrivilegedPolicy(b, digest, "com.example.app", kHelperSha256);
        } catch (const WindowsHelperPolicyError &e) {
            return std::string(e.what());
        }
        return std::string("<valid>");
    };
    const std::string mismatch = "sealed policy digest does not match canonical policy";
    EXPECT_EQ(error(bytes, sealed), "<valid>");
    // Here the digest does match the bytes and only the extra newline is wrong. The next check
    // keeps the old digest, so there the hash differs as well.
    EXPECT_EQ(error(bytes + "\n", computeSha256Hex(bytes + "\n")), mismatch);
    EXPECT_EQ(error(bytes + "\n", sealed), mismatch);
    EXPECT_EQ(error(bytes, digest('0')), mismatch);
    std::string reordered = bytes; // the last member moved to the front
    // The leading comma belongs to the cut text so that the rest stays valid JSON: {"a":1,"r":[]}
    // becomes {"a":1}.
    const std::string last = ",\"releaseRootPublicKeys\":" +
        JsonValue::serialize(validProtectedPolicyDocument().at("releaseRootPublicKeys"));
    // If the text were not found, erase would get npos and throw std::out_of_range, so the test
    // cannot go on with unchanged bytes.
    reordered.erase(reordered.find(last), last.size());
    // Index 1 is just behind the opening brace. The comma moves from the front of the member to
    // its end, giving {"r":[],"a":1}.
    reordered.insert(1, last.substr(1) + ",");
    EXPECT_EQ(error(reordered, computeSha256Hex(reordered)), mismatch);
}
