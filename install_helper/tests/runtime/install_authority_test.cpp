/*
 * Checks how the install helper judges a relative executable path, how it decides that one path
 * lies inside another, and how it assembles the payload identity that a staged install is held to.
 * Refusals are compared by their message text, so rewording a message breaks these tests. The
 * identity test starts from a valid request, stage inventory and policy, then alters parts of them
 * and looks at what changes or is refused.
 */
#include "runtime/install_authority.h"

#include "runtime/install_contracts.h"

#include <gtest/gtest.h>

using namespace vornel::helper;
namespace rt = vornel::runtime::internal;

namespace {

// Returns the message of an authorization refusal, or "accepted" when the call comes back
// normally. Any other exception type passes through and fails the test, so a wrong kind of error
// is not mistaken for a refusal.
std::string refusalOf(const std::function<void()> &run)
{
    try {
        run();
    } catch (const rt::NativeInstallAuthorizationError &error) {
        return error.what();
    }
    return "accepted";
}

} // namespace

TEST(InstallAuthority, ExecutablePathMustStayInsideTheTarget)
{
    // Which message a path gets depends on how it goes wrong: bin\..\App.exe would resolve to
    // App.exe yet is refused as not canonical, while ..\App.exe is refused as an escape. A
    // trailing separator, as in bin\, falls in the second group.
    const std::string notCanonical = "target executable path is not canonical relative";
    const std::string escapes = "target executable path escapes target";
    const struct {
        std::u16string path;
        std::string expected;
    } cases[] = {
        {u"App.exe", "accepted"},
        {u"bin\\App.exe", "accepted"},
        {u"bin/App.exe", "accepted"},
        {u"", notCanonical},
        {u"C:\\Apps\\App.exe", notCanonical},
        {u"C:App.exe", notCanonical},
        {u"\\App.exe", notCanonical},
        {u"\\\\server\\share\\App.exe", notCanonical},
        {u"bin\\..\\App.exe", notCanonical},
        {u"bin\\.\\App.exe", notCanonical},
        {u"bin\\\\App.exe", notCanonical},
        {u"..\\App.exe", escapes},
        {u"bin\\", escapes},
    };
    for (const auto &row : cases)
        EXPECT_EQ(refusalOf([&] { checkExecutableRelativePath(row.path); }), row.expected)
            << std::string(row.path.begin(), row.path.end());
}

TEST(InstallAuthority, SameOrInsideComparesWholeComponents)
{
    const struct {
        std::u16string a, b;
        bool inside;
    } cases[] = {
        {u"C:\\Apps\\Velmira", u"C:\\Apps\\Velmira", true},
        {u"c:\\apps\\VELMIRA\\", u"C:\\Apps\\Velmira", true},
        {u"C:\\Apps\\Velmira\\stage", u"C:\\Apps\\Velmira", true},
        {u"C:\\Apps\\Velmira\\..\\Other", u"C:\\Apps\\Velmira", false},
        // A sibling whose name starts with the target's name is not inside.
        {u"C:\\Apps\\Velmira-stage", u"C:\\Apps\\Velmira", false},
        {u"C:\\Apps", u"C:\\Apps\\Velmira", false},
        {u"\\\\?\\C:\\Apps\\Velmira\\x", u"C:\\Apps\\Velmira", true},
        {u"C:\\Apps", u"", false},
    };
    for (const auto &row : cases)
        EXPECT_EQ(isSameOrInside(row.a, row.b), row.inside) << std::string(row.a.begin(), row.a.end());
}

TEST(InstallAuthority, ExpectedPayloadIdentityBindsRequestPolicyAndInventory)
{
    rt::NativeInstallRequest request;
    request.packageId = "com.zuvi.velmira";
    request.target.executableRelativePath = "bin/App.exe";
    request.signedDescriptor.canonicalSha256 = std::string(64, '1');
    request.stage.provenanceSha256 = std::string(64, '2');
    request.stage.artifactSha256 = std::string(64, '3');
    // Differs from the sealed publisher below, so the assertions can tell which of the two ended
    // up in the identity.
    request.caller.signerIdentity = "Caller Publisher";
    rt::StageProvenance restaged;
    restaged.entries = {{"bin", "directory", 0, "", ""},
                        {"bin/App.exe", "file", 10, std::string(64, '4'), ""},
                        {"readme.txt", "file", 3, std::string(64, '5'), ""}};
    rt::HelperPolicy policy;
    policy.allowedApplicationSigner = {"publisher", "Sealed Publisher"};
    const std::string seal(64, '6');

    const rt::ExpectedPayloadIdentity expected = buildExpectedPayloadIdentity(request, restaged, seal, policy);
    EXPECT_EQ(expected.packageId, "com.zuvi.velmira");
    EXPECT_EQ(expected.authenticodePublisher, "Sealed Publisher");
    EXPECT_EQ(expected.packageIdentitySha256, std::string(64, '1'));
    EXPECT_EQ(expected.stageProvenanceSha256, std::string(64, '2'));
    EXPECT_EQ(expected.artifactSha256, std::string(64, '3'));
    // The request writes the path with slashes; the identity carries it with backslashes.
    EXPECT_EQ(expected.executableRelativePath, u"bin\\App.exe");
    EXPECT_EQ(expected.executableSha256, std::string(64, '4'));
    EXPECT_EQ(expected.payloadSealSha256, seal);

    // A portable install is proved by the signer the caller itself runs with.
    policy.portable = true;
    EXPECT_EQ(buildExpectedPayloadIdentity(request, restaged, seal, policy).authenticodePublisher, "Caller Publisher");

    // The length of 64 is right here, so it is the uppercase hex that gets refused.
    EXPECT_EQ(refusalOf([&] { buildExpectedPayloadIdentity(request, restaged, std::string(64, 'A'), policy); }),
              "helper payload seal is invalid");
    const std::string missing = "staged executable is missing from frozen inventory";
    // Each row spoils one property of the executable's entry: the letter case of its path, its
    // kind, its length, or the size of its digest. The lookup is exact about case, unlike
    // isSameOrInside.
    for (const auto &[path, kind, length, digest] :
         std::vector<std::tuple<std::string, std::string, std::int64_t, std::string>>{
             {"bin/app.exe", "file", 10, std::string(64, '4')},
             {"bin/App.exe", "directory", 10, std::string(64, '4')},
             {"bin/App.exe", "file", 0, std::string(64, '4')},
             {"bin/App.exe", "file", 10, "4"}}) {
        rt::StageProvenance altered = restaged;
        altered.entries[1] = {path, kind, length, digest, ""};
        EXPECT_EQ(refusalOf([&] { buildExpectedPayloadIdentity(request, altered, seal, policy); }), missing) << path;
    }
}
