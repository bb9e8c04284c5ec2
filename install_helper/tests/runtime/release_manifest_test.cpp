/*
 * Pins the release manifest parser and its helper parsers by exact results: accepted input is
 * compared with its canonical output, refused input with the full text of the JsonError. The
 * instant, version and base64 tests feed strings straight to their parser. The manifest tests
 * start from one valid document, change members by path, serialise the result and pass the bytes
 * to ReleaseManifest::parse, so the JSON reading is exercised as well. The last test signs the
 * document with a freshly generated Ed25519 key and checks which bytes the signature covers and
 * which key lookup is accepted.
 */
#include "runtime/release_manifest.h"

#include "tests/runtime/support/fixtures.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

using namespace vornel::runtime::internal;
using namespace vornel::testing;

namespace {

// Turns a throwing call into a comparable string, so that accepted and refused inputs can share
// one table. Only JsonError is caught; another exception type leaves the helper and fails the test
// instead of passing as a refusal.
std::string jsonError(const std::function<void()> &call)
{
    try {
        call();
    } catch (const JsonError &e) {
        return e.what();
    }
    return "<ok>";
}

// Goes through serialised bytes because parse takes text, not a JsonValue. The parsed manifest is
// dropped, as only the outcome counts here.
std::string manifestError(const JsonValue &doc)
{
    return jsonError([&] { ReleaseManifest::parse(JsonValue::serialize(doc)); });
}

// A value sets the member at path and std::nullopt removes it, which is how the "Missing JSON key"
// cases are built. Each call starts again from the valid document, so edits do not leak between
// cases.
JsonValue manifestWith(const std::vector<std::string> &path, std::optional<JsonValue> value)
{
    return edited(validManifestDocument(), path, std::move(value));
}

// The edits run in list order, each on the result of the one before, so a later edit wins when two
// address the same path. The document is taken by value and the caller's copy stays as it was.
JsonValue withAll(JsonValue doc, std::initializer_list<std::pair<std::vector<std::string>, std::optional<JsonValue>>> edits)
{
    for (const auto &[path, value] : edits)
        doc = edited(doc, path, value);
    return doc;
}

// Artifact kind and strategy have to change together, because the parser refuses an Inno strategy
// on another artifact kind. The platform is left at the fixture's "windows", which the strategy
// also needs. Replacing the whole install object removes whatever the fixture had there.
JsonValue innoRelease(JsonValue inno)
{
    return withAll(validManifestDocument(), {{{"artifact", "kind"}, text("innoInstaller")},
                                             {{"install"}, object({{"strategy", text("innoInstaller")}, {"inno", inno}})}});
}

// Platform, artifact kind and strategy move together to satisfy the cross-checks. The build number
// comes from the fixture and must stay: the same release without it is refused with "Invalid PKG
// install strategy."
JsonValue pkgRelease(JsonValue pkg)
{
    return withAll(validManifestDocument(), {{{"platform"}, text("macos")},
                                             {{"artifact", "kind"}, text("pkgInstaller")},
                                             {{"install"}, object({{"strategy", text("pkgInstaller")}, {"macosPkg", pkg}})}});
}

// A DMG release is recognised by its artifact kind together with the wholeBundleReplace strategy.
// The bundle name goes in unchanged, so a case can probe the name rule alone.
JsonValue dmgRelease(std::string_view bundle)
{
    return withAll(validManifestDocument(),
                   {{{"platform"}, text("macos")},
                    {{"artifact", "kind"}, text("dmg")},
                    {{"install"}, object({{"strategy", text("wholeBundleReplace")},
                                          {"macosDmg", object({{"appBundleName", text(bundle)}})}})}});
}

} // namespace

// Good inputs make a full trip through parse and format. The output is in UTC with a Z, with three
// fraction digits when the microseconds are whole milliseconds and six otherwise.
TEST(Iso8601Instant, ReadsAndWritesTheCanonicalForm)
{
    const struct {
        const char *input;
        const char *canonical;
    } cases[] = {
        {"2024-05-01T12:00:00Z", "2024-05-01T12:00:00.000Z"},
        {"2024-05-01T12:00:00.1234567Z", "2024-05-01T12:00:00.123456Z"},
        {"2024-05-01T12:00:00.5Z", "2024-05-01T12:00:00.500Z"},
        {"2024-05-01T12:00:00.250500Z", "2024-05-01T12:00:00.250500Z"},
        {"2024-05-01T14:00:00.000+02:00", "2024-05-01T12:00:00.000Z"},
        {"2024-05-01T04:30:00-07:30", "2024-05-01T12:00:00.000Z"},
        {"2024-01-01T00:30:00+01:00", "2023-12-31T23:30:00.000Z"},
        {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00.000Z"},
        {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00.000Z"},
        {"1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999Z"},
        {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000Z"},
    };
    // The offset is subtracted to reach UTC: 14:00 at +02:00 and 04:30 at -07:30 both give 12:00,
    // and 00:30 at +01:00 on 1 January falls back to 23:30 in the previous year. Digits after the
    // sixth are cut, not rounded: .1234567 gives .123456, where rounding would give .123457.
    for (const auto &c : cases)
        EXPECT_EQ(formatIso8601Instant(parseIso8601Instant(c.input)), c.canonical) << c.input;
    // The two fields are whole seconds since 1970 and microseconds, so 1.5 seconds is 1 and
    // 500000.
    EXPECT_EQ(parseIso8601Instant("1970-01-01T00:00:01.5Z"), (Iso8601Instant{1, 500000}));
    EXPECT_EQ(parseIso8601Instant("1970-01-01T08:00:00+08:00"), (Iso8601Instant{0, 0}));

    // 1900 is no leap year although 2000 above is one, as centuries count only when divisible by
    // 400. Hour 24 is refused both as time and as offset, the offset needs its colon, a dot needs
    // at least one digit, and T and Z must be upper case and present. A letter inside a numeric
    // field, as in "0a" or "0x", is reported with the version component text, so a caller must not
    // infer from that message that a version was being read.
    const struct {
        const char *input;
        const char *error;
    } bad[] = {
        {"2023-02-29T00:00:00Z", "Invalid ISO-8601 instant."},
        {"1900-02-29T00:00:00Z", "Invalid ISO-8601 instant."},
        {"2024-01-01T24:00:00Z", "Invalid ISO-8601 instant."},
        {"2024-13-01T00:00:00Z", "Invalid ISO-8601 instant."},
        {"2024-04-31T00:00:00Z", "Invalid ISO-8601 instant."},
        {"2024-01-01T00:60:00Z", "Invalid ISO-8601 instant."},
        {"2024-0a-01T00:00:00Z", "Invalid semantic version component."},
        {"2024-01-01T00:00:00", "Invalid ISO-8601 instant."},
        {"2024-01-01T00:00:00.Z", "Invalid ISO-8601 instant."},
        {"2024-01-01T00:00:00ZZ", "Invalid ISO-8601 instant."},
        {"2024-01-01T00:00:00+0800", "Invalid ISO-8601 instant."},
        {"2024-01-01T00:00:00+24:00", "Invalid ISO-8601 instant."},
        {"2024-01-01T00:00:00+0x:00", "Invalid semantic version component."},
        {"2024-01-01 00:00:00Z", "Invalid ISO-8601 instant."},
        {"2024-01-01T00:00:00z", "Invalid ISO-8601 instant."},
    };
    // Many rows share one error text, so the input is printed to tell which row failed.
    for (const auto &c : bad)
        EXPECT_EQ(jsonError([&] { parseIso8601Instant(c.input); }), c.error) << c.input;
}

// The grammar is looser than the SemVer standard in places: a leading zero in "01.2.3" and an
// empty build part in "1.2.3+" are accepted, and whitespace around the version is trimmed.
TEST(SemanticVersion, Grammar)
{
    for (const char *ok : {"1.2.3", "01.2.3", "1.2.3-rc.1", "1.2.3-rc-1+build.7", "1.2.3+", " 1.2.3 "})
        EXPECT_EQ(jsonError([&] { SemanticVersion::parse(ok); }), "<ok>") << ok;
    // The first hyphen ends the three-number core and later ones belong to the identifiers, which
    // are split at dots: "rc.1-x.7" gives "rc", "1-x" and "7". The text field keeps the build
    // metadata but loses the outer spaces.
    const SemanticVersion v = SemanticVersion::parse(" 10.20.30-rc.1-x.7+meta ");
    EXPECT_EQ(v.text, "10.20.30-rc.1-x.7+meta");
    EXPECT_EQ(v.major, 10);
    EXPECT_EQ(v.minor, 20);
    EXPECT_EQ(v.patch, 30);
    EXPECT_EQ(v.prerelease, (std::vector<std::string>{"rc", "1-x", "7"}));

    // In "1.-2.3" the hyphen already opens the prerelease part, so the core is just "1." and the
    // complaint is about the number of components. The twenty-digit patch number exceeds 64 bits
    // and must be refused rather than wrap around. A second plus is an error, while an empty
    // prerelease identifier is refused at the end as well as between dots.
    const struct {
        const char *input;
        const char *error;
    } bad[] = {
        {"   ", "Version must not be empty."},
        {"1.2", "Version needs three components."},
        {"1.2.3.4", "Version needs three components."},
        {"1.2.3+a+b", "Invalid version build metadata."},
        {"1.2.3-", "Empty prerelease identifier."},
        {"1.2.3-rc..1", "Empty prerelease identifier."},
        {"1.2.x", "Invalid semantic version component."},
        {"1.2.", "Invalid semantic version component."},
        {"1.-2.3", "Version needs three components."},
        {"1.2.99999999999999999999", "Invalid semantic version component."},
    };
    for (const auto &c : bad)
        EXPECT_EQ(jsonError([&] { SemanticVersion::parse(c.input); }), c.error) << c.input;
}

// Each byte string has one accepted spelling, so text that many decoders tolerate, such as
// embedded newlines or stray padding bits, is refused here.
TEST(Base64Strict, DecodesOnlyCanonicalText)
{
    // The expected value is built with an explicit length because a plain literal would end at its
    // NUL and compare as empty.
    EXPECT_EQ(decodeBase64Strict("AA=="), std::string(1, '\0'));
    EXPECT_EQ(decodeBase64Strict("TWFu"), "Man");
    EXPECT_EQ(decodeBase64Strict("TWE="), "Ma");
    // Uses the two symbols of the standard alphabet: the values 62, 63, 62, 63 pack into FB FF BF.
    // The URL-safe "-" is refused below.
    EXPECT_EQ(decodeBase64Strict("+/+/"), "\xFB\xFF\xBF");
    EXPECT_EQ(decodeBase64Strict(encodeBase64("\x01\x02\x03\x04\x05")), "\x01\x02\x03\x04\x05");
    // Padding bits must be zero. "AB==" carries 12 bits for one byte, and B is 000001, so its four
    // unused bits are not clear. In "TWF=" the F is 000101 and leaves 01 in the two unused bits,
    // whereas the E of "TWE=" is 000100 and passes. Padding is allowed only at the end of the last
    // group, and empty input counts as a length error.
    const struct {
        const char *input;
        const char *error;
    } bad[] = {
        {"", "Invalid base64 length."},
        {"AAA", "Invalid base64 length."},
        {"A===", "Invalid base64 padding."},
        {"AA=A", "Invalid base64 padding."},
        {"AA==AAAA", "Invalid base64 padding."},
        {"=AAA", "Invalid base64 padding."},
        // Within a group the padding rule is applied before the alphabet.
        {"*A=A", "Invalid base64 padding."},
        {"A*==", "Invalid base64 byte."},
        {"AB==", "Non-canonical base64 padding bits."},
        {"TWF=", "Non-canonical base64 padding bits."},
        {"TW\nu", "Invalid base64 byte."},
        {"TW-u", "Invalid base64 byte."},
    };
    for (const auto &c : bad)
        EXPECT_EQ(jsonError([&] { decodeBase64Strict(c.input); }), c.error) << c.input;
}

TEST(ReleaseManifest, ReadsAndKeepsTheNormalisedForm)
{
    // The fixture is already in normalised form, so these same bytes must come back from the
    // parser further down.
    const std::string bytes = JsonValue::serialize(validManifestDocument());
    const ReleaseManifest m = ReleaseManifest::parse(bytes);
    EXPECT_EQ(m.schemaVersion, 3);
    EXPECT_EQ(m.packageId, "com.example.app");
    EXPECT_EQ(m.appName, "Example");
    EXPECT_EQ(m.version, "1.2.3");
    EXPECT_EQ(m.buildNumber, 42);
    EXPECT_EQ(m.platform, "windows");
    EXPECT_EQ(m.channel, "stable");
    EXPECT_EQ(m.artifact.kind, "zip");
    EXPECT_EQ(m.artifact.length, 1000);
    EXPECT_EQ(m.artifact.sha256, digest('4'));
    // ASSERT stops the test here, because the next line dereferences the optional.
    ASSERT_TRUE(m.signature);
    EXPECT_EQ(m.signature->publicKeyId, "release-root-1");
    EXPECT_EQ(m.generatedAt, "2024-05-01T12:00:00.000Z");
    // Proves that parsing a normalised document adds, drops and reorders nothing. Signature
    // checking relies on this, since the signed bytes are rebuilt from the parsed form.
    EXPECT_EQ(JsonValue::serialize(m.normalizedDocument), bytes);

    // Defaults, trimming and dropped members show in the normalised form.
    const JsonValue loose = withAll(validManifestDocument(),
                                    {{{"channel"}, std::nullopt},
                                     {{"packageId"}, text(" com.example.app\t")},
                                     {{"appName"}, text(" Example ")},
                                     {{"generatedAt"}, text("2024-05-01T12:00:00Z")},
                                     {{"minimumOS"}, object({})},
                                     {{"deltaArtifacts"}, JsonValue::fromArray({})},
                                     {{"buildNumber"}, std::nullopt},
                                     {{"note"}, text("dropped")},
                                     {{"install"}, object({{"strategy", text(" directoryReplace ")}, {"inno", object({})}})}});
    const ReleaseManifest n = ReleaseManifest::parse(JsonValue::serialize(loose));
    EXPECT_EQ(n.channel, "stable");
    // A missing build number stays absent and does not become zero, which would be a valid build.
    EXPECT_FALSE(n.buildNumber);
    // What is not edited here is what normalisation has to undo: the channel returns as "stable",
    // packageId and strategy lose their whitespace, generatedAt gains its milliseconds, and the
    // empty minimumOS, the empty delta list and the unknown "note" disappear. appName is the
    // exception and keeps its spaces. The empty inno section is filled with its defaults even
    // though the strategy is directoryReplace.
    JsonValue expected = withAll(validManifestDocument(),
                                 {{{"appName"}, text(" Example ")},
                                  {{"buildNumber"}, std::nullopt},
                                  {{"install"}, JsonValue::parse("{\"inno\":{\"authenticode\":{\"required\":false},"
                                                                 "\"inheritInstallDirectory\":true,\"logFileName\":"
                                                                 "\"vornel_inno_install.log\",\"relaunchAfterInstall\":true,"
                                                                 "\"requiresElevation\":\"auto\",\"silentArgs\":[]},"
                                                                 "\"strategy\":\"directoryReplace\"}")}});
    EXPECT_EQ(JsonValue::serialize(n.normalizedDocument), JsonValue::serialize(expected));

    // minimumOS entries are trimmed; the macOS package launch mode differs in the privileged section.
    const JsonValue pkg = edited(pkgRelease(object({{"expectedPackageIds", strings({"com.example.pkg"})}})),
                                 {"minimumOS"}, object({{" windows ", text(" 10.0.19041 ")}}));
    const ReleaseManifest p = ReleaseManifest::parse(JsonValue::serialize(pkg));
    // Both the platform key and the version lose their outer spaces.
    EXPECT_EQ(p.minimumOS, (std::map<std::string, std::string>{{"windows", "10.0.19041"}}));
    // The input names no launch mode, so both values are defaults, and one input yields two
    // different ones.
    EXPECT_EQ(p.install.at("macosPkg").at("launchMode").asString(), "installerApp");
    EXPECT_EQ(p.privilegedInstall.at("macosPkg").at("launchMode").asString(), "privilegedInstallerTool");
    // The normalised document carries the unprivileged form, so the privileged launch mode has to
    // be read from privilegedInstall.
    EXPECT_EQ(p.normalizedDocument.at("install"), p.install);

    // Two lenient points of delta entries: the leading space of fromVersion survives, as the entry
    // is compared unchanged below, and "x:y" counts as an absolute URL although it has no slashes.
    const JsonValue delta = object({{"fromVersion", text(" 1.2.2")},
                                    {"kind", text("bsdiff")},
                                    {"length", integer(10)},
                                    {"sha256", text(digest('d'))},
                                    {"url", text("x:y")}});
    const ReleaseManifest d = ReleaseManifest::parse(
        JsonValue::serialize(manifestWith({"deltaArtifacts"}, JsonValue::fromArray({delta}))));
    // ASSERT guards the index on the next line.
    ASSERT_EQ(d.deltaArtifacts.size(), 1u);
    EXPECT_EQ(d.deltaArtifacts[0], delta);
}

// Most rows break one rule of an otherwise valid release, so the expected text names that rule.
// The few "<ok>" rows mark the edge on the accepted side.
TEST(ReleaseManifest, RuleMessages)
{
    const JsonValue delta = object({{"fromVersion", text("1.2.2")},
                                    {"kind", text("bsdiff")},
                                    {"length", integer(10)},
                                    {"sha256", text(digest('d'))},
                                    {"url", text("https://x/d")}});
    // Changes one member of a valid delta and wraps it as the single element of the list, so the
    // other delta rules stay satisfied.
    const auto deltaWith = [&](std::string_view key, JsonValue value) {
        return manifestWith({"deltaArtifacts"}, JsonValue::fromArray({edited(delta, {std::string(key)}, value)}));
    };
    // An accepted argument list, carried by the other Inno rows so that the silent-argument rule
    // does not hide the rule under test.
    const JsonValue silent = strings({"/VERYSILENT"});
    // Empty and blank strings are not treated alike everywhere. A blank packageId or appName is
    // reported as empty, but a blank fromVersion passes the string read and fails later as an
    // invalid delta identity. Hex case differs too: an artifact SHA-256 of 64 upper-case letters
    // is refused, while an Authenticode thumbprint written the same way is accepted.
    const struct {
        // Rows that wrap a helper's result in another edit test the links between members. A DMG
        // or Inno release moved to a wrong platform fails, and so does an Inno artifact with a
        // directoryReplace strategy. Bundle names need the exact lower-case ".app" ending and no
        // slash; a bare ".app" passes.
        JsonValue doc;
        // The whole message is compared, including the offending key or value, so rewording an
        // error in the parser means changing the row as well.
        std::string error;
    } cases[] = {
        {manifestWith({"schemaVersion"}, integer(2)), "Descriptor schema must be 3."},
        {manifestWith({"schemaVersion"}, std::nullopt), "Missing JSON key: schemaVersion"},
        {manifestWith({"packageId"}, text("  ")), "Empty JSON string: packageId"},
        {manifestWith({"appName"}, text("")), "Empty JSON string: appName"},
        {manifestWith({"appName"}, text(" \t")), "Empty JSON string: appName"},
        {manifestWith({"version"}, text("   ")), "Empty JSON string: version"},
        {manifestWith({"version"}, text("1.2")), "Version needs three components."},
        {manifestWith({"buildNumber"}, integer(-1)), "Negative descriptor build."},
        {manifestWith({"buildNumber"}, text("1")), "Expected JSON integer."},
        {manifestWith({"platform"}, integer(1)), "Expected JSON string."},
        {manifestWith({"channel"}, text("  ")), "Empty JSON string: channel"},
        {manifestWith({"artifact"}, text("zip")), "Expected JSON object."},
        {manifestWith({"artifact", "kind"}, text("")), "Empty JSON string: kind"},
        {manifestWith({"artifact", "kind"}, text("msi")), "Unsupported artifact kind: msi"},
        {manifestWith({"artifact", "url"}, text("://host/file")), "Artifact URL is not absolute."},
        {manifestWith({"artifact", "url"}, text("file.zip")), "Artifact URL is not absolute."},
        {manifestWith({"artifact", "sha256"}, text(std::string(64, 'A'))), "Invalid artifact SHA-256."},
        {manifestWith({"artifact", "length"}, integer(-1)), "Invalid artifact length."},
        {manifestWith({"artifact", "length"}, std::nullopt), "Missing JSON key: length"},
        {manifestWith({"install", "strategy"}, text(" ")), "Empty JSON string: strategy"},
        {manifestWith({"signature", "algorithm"}, text("")), "Empty JSON string: algorithm"},
        {manifestWith({"signature", "publicKeyId"}, text("")), "Empty JSON string: publicKeyId"},
        {manifestWith({"signature", "value"}, std::nullopt), "Missing JSON key: value"},
        {manifestWith({"minimumUpdaterVersion"}, text("")), "Empty JSON string: minimumUpdaterVersion"},
        {manifestWith({"minimumUpdaterVersion"}, text("1.x.0")), "Invalid semantic version component."},
        {manifestWith({"minimumOS"}, object({{"windows", text(" ")}})), "Invalid minimum OS entry."},
        {manifestWith({"minimumOS"}, object({{"windows", integer(10)}})), "Expected JSON string."},
        {manifestWith({"deltaArtifacts"}, text("x")), "Expected JSON array."},
        {deltaWith("fromVersion", text("")), "Empty JSON string: fromVersion"},
        {deltaWith("fromVersion", text(" ")), "Invalid delta artifact identity."},
        {deltaWith("kind", text("courgette")), "Invalid delta artifact identity."},
        {deltaWith("url", text("d.bin")), "Delta artifact URL is not absolute."},
        {deltaWith("sha256", text("abc")), "Invalid delta artifact SHA-256."},
        {deltaWith("length", integer(-5)), "Invalid delta artifact length."},
        {manifestWith({"generatedAt"}, text("")), "Empty JSON string: generatedAt"},
        {manifestWith({"generatedAt"}, text("yesterday")), "Invalid ISO-8601 instant."},
        {manifestWith({"install"}, object({{"strategy", text("pkgInstaller")}})), "PKG strategy requires a PKG artifact."},
        {manifestWith({"install"}, object({{"strategy", text("innoInstaller")}})),
         "Inno strategy requires a Windows installer artifact."},
        {dmgRelease("Tool.app"), "<ok>"},
        {dmgRelease(".app"), "<ok>"},
        {dmgRelease("Apps/Tool.app"), "Invalid DMG app bundle name."},
        {dmgRelease("Tool.APP"), "Invalid DMG app bundle name."},
        {dmgRelease("app"), "Invalid DMG app bundle name."},
        {edited(dmgRelease("Tool.app"), {"platform"}, text("windows")), "Invalid DMG install strategy."},
        {edited(dmgRelease("Tool.app"), {"install", "macosDmg"}, std::nullopt), "Missing JSON key: macosDmg"},
        {pkgRelease(object({{"expectedPackageIds", strings({"com.example.pkg"})}})), "<ok>"},
        {edited(pkgRelease(object({{"expectedPackageIds", strings({"p"})}})), {"buildNumber"}, std::nullopt),
         "Invalid PKG install strategy."},
        {pkgRelease(object({{"launchMode", text("installerApp")}})), "Invalid PKG install metadata."},
        {pkgRelease(object({{"launchMode", text("")}, {"expectedPackageIds", strings({"p"})}})),
         "Empty JSON string: launchMode"},
        {pkgRelease(object({{"launchMode", text("openDirectly")}, {"expectedPackageIds", strings({"p"})}})),
         "Invalid PKG install metadata."},
        {pkgRelease(object({{"expectedPackageIds", JsonValue::fromArray({integer(1)})}})),
         "Unsupported string-list entry."},
        {innoRelease(object({{"silentArgs", silent}})), "<ok>"},
        {innoRelease(object({{"silentArgs", strings({"/silent"})}})), "Invalid Inno silent arguments."},
        {innoRelease(object({{"silentArgs", silent}, {"logFileName", text("logs\\setup.log")}})),
         "Invalid Inno log file name."},
        {innoRelease(object({{"silentArgs", silent}, {"logFileName", text("  ")}})), "Invalid Inno log file name."},
        {innoRelease(object({{"silentArgs", silent}, {"requiresElevation", text("Always")}})),
         "Invalid Inno elevation policy."},
        {innoRelease(object({{"silentArgs", silent}, {"authenticode", object({{"required", JsonValue::fromBoolean(true)}})}})),
         "Missing required Authenticode thumbprints."},
        {innoRelease(object({{"silentArgs", silent},
                             {"authenticode", object({{"required", JsonValue::fromBoolean(true)},
                                                      {"sha256Thumbprints", strings({std::string(64, 'A')})}})}})),
         "<ok>"},
        {innoRelease(object({{"silentArgs", silent},
                             {"authenticode", object({{"sha256Thumbprints", strings({std::string(63, 'a')})}})}})),
         "Invalid Authenticode thumbprint."},
        {innoRelease(object({{"silentArgs", silent}, {"relaunchAfterInstall", text("yes")}})), "Expected JSON boolean."},
        {edited(innoRelease(object({{"silentArgs", silent}})), {"platform"}, text("linux")),
         "Inno strategy requires a Windows installer artifact."},
        {edited(innoRelease(object({{"silentArgs", silent}})), {"install", "strategy"}, text("directoryReplace")),
         "Invalid Inno install strategy."},
        // An inno section in a ZIP release is normalised but not checked.
        {manifestWith({"install", "inno"}, object({{"authenticode", object({{"sha256Thumbprints", strings({"bad"})}})}})),
         "<ok>"},
    };
    // Prints the full document on failure, because several rows expect the same text.
    for (const auto &c : cases)
        EXPECT_EQ(manifestError(c.doc), c.error) << JsonValue::serialize(c.doc);
}

TEST(ReleaseManifest, SignedBytesBlankTheSignatureValueAndVerify)
{
    const Ed25519KeyPair key = generateEd25519Key();
    // The fixture holds the blank signature value, so its bytes are exactly what a signer has to
    // sign.
    const std::string unsignedBytes = JsonValue::serialize(validManifestDocument());
    const std::string signature = encodeBase64(signEd25519(key, unsignedBytes));
    // The signature is put in after signing. It cannot cover itself, which is why the parser must
    // blank it again to recover the signed text.
    const ReleaseManifest m =
        ReleaseManifest::parse(JsonValue::serialize(manifestWith({"signature", "value"}, text(signature))));
    EXPECT_EQ(m.signedBytes(), unsignedBytes);

    // The transparent std::less<> allows lookup by a string view without building a std::string.
    // "release-root-1" is the key id named in the fixture's signature.
    const std::map<std::string, std::string, std::less<>> keys = {{"release-root-1", key.publicKey},
                                                                  {"other", generateEd25519Key().publicKey}};
    EXPECT_TRUE(m.verifySignature(keys));
    // The right key under another id does not help: the key is looked up by the id in the
    // manifest, and the remaining keys are not tried.
    EXPECT_FALSE(m.verifySignature({{"other", key.publicKey}}));
    // A key of the wrong length gives false and no exception, so one bad key entry does not abort
    // the caller.
    EXPECT_FALSE(m.verifySignature({{"release-root-1", key.publicKey + "x"}}));
    EXPECT_FALSE(m.verifySignature({{"release-root-1", keys.at("other")}}));

    // Sets the good signature first and the tested edit second, so an edit of the signature value
    // replaces the good one. The document must still parse; a refusal by the parser would throw
    // here instead of returning false.
    const auto verifiesWith = [&](std::vector<std::string> path, JsonValue value) {
        const JsonValue doc = withAll(validManifestDocument(), {{{"signature", "value"}, text(signature)}, {path, value}});
        return ReleaseManifest::parse(JsonValue::serialize(doc)).verifySignature(keys);
    };
    EXPECT_FALSE(verifiesWith({"version"}, text("1.2.4")));
    // The parser accepts this spelling of the algorithm, so the refusal has to come from
    // verifySignature.
    EXPECT_FALSE(verifiesWith({"signature", "algorithm"}, text("Ed25519")));
    // Swaps one character for a newline and keeps the length at 88, so the refusal cannot come
    // from a length check. A decoder that skipped whitespace would be caught as well.
    EXPECT_FALSE(verifiesWith({"signature", "value"}, text(signature.substr(0, 40) + "\n" + signature.substr(41))));
    // 63 bytes encode to 84 characters of valid base64, which leaves the signature length as the
    // point under test.
    EXPECT_FALSE(verifiesWith({"signature", "value"}, text(encodeBase64(std::string(63, 'x')))));

    // A signature made over the document with its real value filled in is refused.
    const std::string overFilled = encodeBase64(signEd25519(
        key, JsonValue::serialize(manifestWith({"signature", "value"}, text(std::string(88, 'A'))))));
    // The signature was made over a document with 88 letters in the value, whereas verification
    // rebuilds the document with a blank value, so the two messages differ.
    const std::string filledDoc = JsonValue::serialize(manifestWith({"signature", "value"}, text(overFilled)));
    EXPECT_FALSE(ReleaseManifest::parse(filledDoc).verifySignature(keys));

    const ReleaseManifest unsignedManifest =
        ReleaseManifest::parse(JsonValue::serialize(manifestWith({"signature"}, std::nullopt)));
    // Without a signature member there is nothing to blank, and the signed bytes are the
    // normalised document itself.
    EXPECT_EQ(unsignedManifest.signedBytes(), JsonValue::serialize(unsignedManifest.normalizedDocument));
    // A missing signature counts as not verified and is not an error.
    EXPECT_FALSE(unsignedManifest.verifySignature(keys));
}
