/*
 * Pins down which install requests the parser accepts and the exact error code it gives for the
 * rest. The tests take one valid document, change a member or the raw bytes, parse the result and
 * compare the code. Byte-level faults are covered apart from member rules, because the parser
 * demands canonical JSON before it looks at the members. The limits on text are counted in code
 * points, so the strict UTF-8 counter behind such limits gets its own test at the end.
 */
#include "runtime/install_request.h"

#include "tests/runtime/support/fixtures.h"

#include <gtest/gtest.h>

#include <optional>

using namespace vornel::runtime::internal;
using namespace vornel::testing;

namespace {

// Turns a parse into a comparable string: the error code, or "<accepted>", which has the form of
// no code. The inner check holds code() and what() to the same text, so a log of the exception
// message shows the code itself. Exceptions of other types escape and fail the test.
std::string requestError(std::string_view payload)
{
    try {
        NativeInstallRequest::parse(payload);
    } catch (const NativeInstallProtocolError &e) {
        EXPECT_EQ(e.code(), e.what());
        return e.code();
    }
    return "<accepted>";
}

// Builds the payload for a one-member change. The path names nested members from the outside in,
// and an empty optional removes the member instead of setting it. Serializing afterwards keeps the
// bytes canonical, so the parser gets as far as the member rules.
std::string bytesWith(const std::vector<std::string> &path, std::optional<JsonValue> value)
{
    return JsonValue::serialize(edited(validRequestDocument(), path, std::move(value)));
}

// n code points of a three-byte character.
std::string han(size_t n)
{
    // Three bytes per character tell a limit in code points from one in bytes: han(255) is 765
    // bytes long and still passes as a target name.
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += "\xE4\xB8\xAD";
    return out;
}

} // namespace

TEST(InstallRequest, ReadsEveryMemberOfAValidRequest)
{
    const NativeInstallRequest r = NativeInstallRequest::parse(JsonValue::serialize(validRequestDocument()));
    EXPECT_EQ(r.schemaVersion, 1);
    EXPECT_EQ(r.protocolVersion, 1);
    EXPECT_EQ(r.transactionId, kTransactionId);
    EXPECT_EQ(r.policyId, "example.policy");
    EXPECT_EQ(r.packageId, "com.example.app");
    EXPECT_EQ(r.strategy, "directoryReplace");
    EXPECT_EQ(r.provider, "platformDirectory");
    EXPECT_EQ(r.target.targetClass, "protectedApplication");
    EXPECT_EQ(r.target.pathHint, "C:\\Program Files\\Example");
    EXPECT_EQ(r.target.targetNameHint, "Example");
    EXPECT_EQ(r.target.executableRelativePath, "bin/app.exe");
    EXPECT_EQ(r.target.identityProofSha256, digest('7'));
    EXPECT_EQ(r.currentIdentity.version, "1.2.2");
    EXPECT_EQ(r.currentIdentity.buildNumber, 41);
    EXPECT_EQ(r.desiredIdentity.packageIdentitySha256, digest('2'));
    EXPECT_EQ(r.stage.pathHint, "C:\\Updates\\vornel_stage_9b2f");
    EXPECT_EQ(r.stage.ownershipNonce, digest('5'));
    EXPECT_EQ(r.stage.provenanceSha256, digest('6'));
    EXPECT_EQ(r.stage.artifactSha256, digest('4'));
    EXPECT_EQ(r.stage.artifactLength, 1000);
    EXPECT_EQ(r.signedDescriptor.canonicalSha256, digest('3'));
    EXPECT_EQ(r.signedDescriptor.keyId, "release-root-1");
    EXPECT_EQ(r.caller.processId, kCallerProcessId);
    EXPECT_EQ(r.caller.processStartIdentity, "windows:01d9a1b2c3d4e5f6");
    EXPECT_EQ(r.caller.executableSha256, digest('c'));
    EXPECT_EQ(r.caller.signerIdentity, "Example Publisher Ltd");
    EXPECT_EQ(r.requestNonce, kRequestNonce);
    // The valid document leaves this member out. Absence is reported through the present flag,
    // with the text fields left empty, and is not an error.
    EXPECT_FALSE(r.diagnosticsDestination.present);
    EXPECT_TRUE(r.diagnosticsDestination.kind.empty());
}

TEST(InstallRequest, RefusesMalformedBytes)
{
    const std::string valid = JsonValue::serialize(validRequestDocument());
    // A single blank after a comma leaves the JSON valid, so the refusal can come only from the
    // canonical form.
    std::string blank = valid;
    blank.insert(blank.find(",\"currentIdentity\"") + 1, " ");
    // The last member moved to the front.
    const std::string lastMember = ",\"transactionId\":\"" + std::string(kTransactionId) + "\"";
    // Cuts the member out together with its leading comma, then puts it after the opening brace
    // with a trailing comma instead. Names and values stay the same; the order alone is wrong.
    std::string outOfOrder = valid;
    outOfOrder.erase(outOfOrder.find(lastMember), lastMember.size());
    outOfOrder.insert(1, lastMember.substr(1) + ",");
    std::string badUtf8 = valid;
    // The byte C0 can't occur anywhere in valid UTF-8.
    badUtf8.replace(badUtf8.find("Example Publisher"), 1, "\xC0");
    std::string loneContinuation = valid;
    // 80 is a continuation byte, and here no lead byte comes before it.
    loneContinuation.replace(loneContinuation.find("Example Publisher"), 1, "\x80");
    std::string surrogate = valid;
    // ED A0 80 would encode U+D800, a surrogate, which UTF-8 does not allow.
    surrogate.replace(surrogate.find("Example Publisher"), 1, "\xED\xA0\x80");
    std::string duplicate = valid;
    // Gives the object a second "caller" ahead of the real one. The repeat is reported by name,
    // before the wrong type of the first value matters.
    duplicate.insert(1, "\"caller\":1,");

    const struct {
        std::string payload;
        std::string code;
    } cases[] = {
        {blank, "nonCanonicalJson"},
        {valid + "\n", "nonCanonicalJson"},
        {outOfOrder, "nonCanonicalJson"},
        {"{\"b\":1,\"a\":2}", "nonCanonicalJson"},
        {badUtf8, "invalidJson"},
        {loneContinuation, "invalidJson"},
        {surrogate, "invalidJson"},
        {"not json", "invalidJson"},
        {"", "invalidJson"},
        {std::string(100000, '['), "invalidJson"},
        {duplicate, "duplicateKey:caller"},
        {"{\"a\":1,\"\\u0061\":2}", "duplicateKey:a"},
        {"[]", "invalidType:request"},
        {"\"request\"", "invalidType:request"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(requestError(c.payload), c.code) << c.payload.substr(0, 80);
}

TEST(InstallRequest, MemberRulesAndCodes)
{
    const std::string H = digest('9');
    std::string upper = H;
    upper[0] = 'A';
    // Each of these two documents has two faults, which shows which one is reported. With both
    // stage and caller missing the code names stage, so missing members are not reported in
    // alphabetical order. With caller missing and note added, the missing member wins over the
    // unknown one.
    const JsonValue noStageNoCaller = edited(edited(validRequestDocument(), {"stage"}, std::nullopt), {"caller"}, std::nullopt);
    const JsonValue extraNoCaller = edited(edited(validRequestDocument(), {"caller"}, std::nullopt), {"note"}, text("x"));

    // Codes carry the dotted path of the member unless the member has a code of its own, such as
    // invalidDescriptorKeyId. A wrong JSON type gives invalidInteger for numbers but invalidType
    // for text. Several rows sit just past a limit: 4294967296 is 2^32, one more than a 32-bit
    // process id can hold. For the signature, 87 characters and one = decode to 65 bytes, one too
    // many, while 86 dashes and == have the right shape but the wrong alphabet.
    const struct {
        std::string payload;
        std::string code;
    } cases[] = {
        {JsonValue::serialize(noStageNoCaller), "missingField:stage"},
        {JsonValue::serialize(extraNoCaller), "missingField:caller"},
        {bytesWith({"note"}, text("x")), "unknownField:note"},
        {bytesWith({"caller", "note"}, text("x")), "unknownField:caller.note"},
        {bytesWith({"target", "class"}, std::nullopt), "missingField:target.class"},
        {bytesWith({"schemaVersion"}, integer(2)), "unsupportedSchemaVersion"},
        {bytesWith({"schemaVersion"}, text("1")), "invalidInteger:schemaVersion"},
        {bytesWith({"protocolVersion"}, integer(2)), "unsupportedProtocolVersion"},
        {bytesWith({"protocolVersion"}, JsonValue::fromNull()), "invalidInteger:protocolVersion"},
        {bytesWith({"transactionId"}, integer(1)), "invalidType:transactionId"},
        {bytesWith({"transactionId"}, text("123E4567-E89B-42D3-A456-426614174000")), "invalidTransactionId"},
        {bytesWith({"policyId"}, text("ab")), "invalidPolicyId"},
        {bytesWith({"packageId"}, text("Com.example")), "invalidPackageId"},
        {bytesWith({"strategy"}, text("DirectoryReplace")), "unknownStrategy"},
        {bytesWith({"provider"}, text("platformZip")), "unknownProvider"},
        {bytesWith({"provider"}, text("platformFile")), "strategyProviderMismatch"},
        {bytesWith({"target"}, text("x")), "invalidType:target"},
        {bytesWith({"target", "class"}, text("everything")), "unknownTargetClass"},
        {bytesWith({"target", "class"}, text("singleExecutable")), "strategyTargetMismatch"},
        {bytesWith({"target", "pathHint"}, text(" \t\r\n")), "invalidString:target.pathHint"},
        {bytesWith({"target", "pathHint"}, text(han(4097))), "invalidString:target.pathHint"},
        {bytesWith({"target", "pathHint"}, text("")), "invalidString:target.pathHint"},
        {bytesWith({"target", "identityProofSha256"}, text(upper)), "invalidSha256:target.identityProofSha256"},
        {bytesWith({"currentIdentity", "buildNumber"}, integer(-1)), "invalidInteger:currentIdentity.buildNumber"},
        {bytesWith({"desiredIdentity", "buildNumber"}, text("1")), "invalidInteger:desiredIdentity.buildNumber"},
        {bytesWith({"desiredIdentity", "version"}, text(han(129))), "invalidString:desiredIdentity.version"},
        {bytesWith({"stage", "artifactLength"}, integer(0)), "invalidInteger:stage.artifactLength"},
        {bytesWith({"stage", "ownershipNonce"}, text(upper)), "invalidStageOwnershipNonce"},
        {bytesWith({"stage", "artifactSha256"}, text(upper)), "invalidSha256:stage.artifactSha256"},
        {bytesWith({"stage", "provenanceSha256"}, integer(1)), "invalidType:stage.provenanceSha256"},
        {bytesWith({"signedDescriptor", "signatureAlgorithm"}, text("Ed25519")), "unsupportedDescriptorSignatureAlgorithm"},
        {bytesWith({"signedDescriptor", "keyId"}, text("key/1")), "invalidDescriptorKeyId"},
        {bytesWith({"signedDescriptor", "signatureBase64"}, text(std::string(87, 'A') + "=")), "invalidDescriptorSignature"},
        {bytesWith({"signedDescriptor", "signatureBase64"}, text(std::string(86, '-') + "==")), "invalidDescriptorSignature"},
        {bytesWith({"caller", "processId"}, integer(0)), "invalidInteger:caller.processId"},
        {bytesWith({"caller", "processId"}, integer(4294967296)), "invalidInteger:caller.processId"},
        {bytesWith({"caller", "packageId"}, text("co")), "invalidCallerPackageId"},
        {bytesWith({"caller", "packageId"}, text("com.example.apq")), "callerPackageIdMismatch"},
        {bytesWith({"caller", "signerIdentity"}, text(han(513))), "invalidString:caller.signerIdentity"},
        {bytesWith({"caller", "processStartIdentity"}, text(" \t \t")), "invalidString:caller.processStartIdentity"},
        {bytesWith({"requestNonce"}, text(std::string(kRequestNonce).substr(1) + "=")), "invalidRequestNonce"},
        {bytesWith({"diagnosticsDestination"}, object({{"kind", text("inheritedStream")}})), "invalidDiagnosticsDestination"},
        {bytesWith({"diagnosticsDestination"}, object({{"kind", text("platformLog")}, {"stream", text("stderr")}})),
         "invalidDiagnosticsDestination"},
        {bytesWith({"diagnosticsDestination"}, object({{"kind", text("inheritedStream")}, {"stream", text("stdout")}})),
         "invalidDiagnosticsDestination"},
        {bytesWith({"diagnosticsDestination"}, object({{"kind", text("file")}})), "invalidDiagnosticsDestination"},
        {bytesWith({"diagnosticsDestination"}, object({{"kind", text("inheritedStream")}, {"stream", integer(2)}})),
         "invalidType:diagnosticsDestination.stream"},
        {bytesWith({"diagnosticsDestination"}, object({{"stream", text("stderr")}})),
         "missingField:diagnosticsDestination.kind"},
    };
    // Cuts the payload in the failure output, since the longest rows run to thousands of
    // characters.
    for (const auto &c : cases)
        EXPECT_EQ(requestError(c.payload), c.code) << c.payload.substr(0, 120);
}

TEST(InstallRequest, PathAndNameHints)
{
    // Request paths use slashes only. A backslash is refused here, although the helper's own check
    // on the wide path takes either separator.
    const auto pathCode = [](std::string_view path) {
        return requestError(bytesWith({"target", "executableRelativePath"}, text(path)));
    };
    // Dots matter only as a whole component: ..app/x and bin/.hidden pass, while ../app.exe and
    // bin/./app.exe do not. A trailing slash leaves an empty last component and is refused like a
    // double slash.
    for (const std::string_view ok : {"bin/app.exe", "app.exe", "a/b/c/d.exe", "..app/x", "bin/.hidden"})
        EXPECT_EQ(pathCode(ok), "<accepted>") << ok;
    for (const std::string_view bad :
         {"/bin/app.exe", "bin\\app.exe", "D:app.exe", "bin//app.exe", "bin/./app.exe", "../app.exe", "bin/", ""})
        EXPECT_EQ(pathCode(bad), "invalidExecutableRelativePath") << bad;
    // The limit is inclusive: 1024 characters pass and 1025 do not.
    EXPECT_EQ(pathCode(std::string(1024, 'a')), "<accepted>");
    EXPECT_EQ(pathCode(std::string(1025, 'a')), "invalidExecutableRelativePath");

    const auto nameCode = [](std::string_view name) {
        return requestError(bytesWith({"target", "targetNameHint"}, text(name)));
    };
    // 255 code points is the longest accepted name. The refused ones after it are one longer,
    // empty, a dot name, or contain a colon or a separator, so a name can't act as a path.
    EXPECT_EQ(nameCode(han(255)), "<accepted>");
    for (const std::string &bad : {han(256), std::string("."), std::string(".."), std::string("a:b"), std::string("a/b"),
                                   std::string("a\\b"), std::string()})
        EXPECT_EQ(nameCode(bad), "invalidTargetNameHint") << bad;
}

TEST(InstallRequest, AcceptedVariants)
{
    const auto accepted = [](const JsonValue &doc) { return requestError(JsonValue::serialize(doc)); };
    const JsonValue base = validRequestDocument();
    // The third group starts with 1, so this is a version 1 UUID; the version digit is not
    // restricted to 4.
    EXPECT_EQ(accepted(edited(base, {"transactionId"}, text("123e4567-e89b-12d3-a456-426614174000"))), "<accepted>");
    // 2^32 - 1 is the largest accepted process id, the other side of the 4294967296 refused above.
    EXPECT_EQ(accepted(edited(base, {"caller", "processId"}, integer(4294967295))), "<accepted>");
    EXPECT_EQ(accepted(edited(base, {"caller", "signerIdentity"}, text(han(512)))), "<accepted>");
    EXPECT_EQ(accepted(edited(base, {"currentIdentity", "buildNumber"}, integer(0))), "<accepted>");
    EXPECT_EQ(accepted(edited(base, {"policyId"}, text("abc"))), "<accepted>");
    // A single file replacement with its own provider and class.
    JsonValue single = edited(base, {"strategy"}, text("singleFileReplace"));
    // Strategy, provider and target class have to change together. With the strategy alone
    // changed, the document would still name the directory provider and fail as a mismatch, so it
    // is parsed only after the third edit.
    single = edited(single, {"provider"}, text("platformFile"));
    single = edited(single, {"target", "class"}, text("singleExecutable"));
    EXPECT_EQ(accepted(single), "<accepted>");

    const NativeInstallRequest withLog = NativeInstallRequest::parse(
        JsonValue::serialize(edited(base, {"diagnosticsDestination"}, object({{"kind", text("platformLog")}}))));
    EXPECT_TRUE(withLog.diagnosticsDestination.present);
    EXPECT_EQ(withLog.diagnosticsDestination.kind, "platformLog");
    // platformLog takes no stream, and the field then stays empty. Naming one is an error, just as
    // leaving it out is for inheritedStream.
    EXPECT_EQ(withLog.diagnosticsDestination.stream, "");
    const NativeInstallRequest withStream = NativeInstallRequest::parse(JsonValue::serialize(edited(
        base, {"diagnosticsDestination"}, object({{"kind", text("inheritedStream")}, {"stream", text("stderr")}}))));
    EXPECT_EQ(withStream.diagnosticsDestination.stream, "stderr");
}

TEST(InstallRequest, CountsStrictUtf8CodePoints)
{
    // Empty text is a valid count of zero, which must stay distinct from the empty result that
    // marks invalid bytes.
    EXPECT_EQ(countUtf8CodePoints(""), 0u);
    // One character each of one, two, three and four bytes: ten bytes, four code points.
    EXPECT_EQ(countUtf8CodePoints("a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"), 4u);
    // A zero byte counts as a character and does not end the text.
    EXPECT_EQ(countUtf8CodePoints(std::string("\0", 1)), 1u);
    // The first four are overlong forms; C0 80, for one, is a two-byte spelling of zero. Then come
    // a surrogate, a value above U+10FFFF, a lead byte that can't occur, a sequence cut short, a
    // continuation byte on its own, and a lead byte followed by a plain character.
    for (const std::string bad : {"\xC0\x80", "\xC1\xBF", "\xE0\x9F\xBF", "\xF0\x8F\xBF\xBF", "\xED\xA0\x80",
                                  "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xE4\xB8", "\xBF", "\xC3\x28"})
        EXPECT_FALSE(countUtf8CodePoints(bad)) << bad;
}
