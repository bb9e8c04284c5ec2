/*
 * Reads a release manifest from JSON into checked fields, rebuilds it in one normal form and
 * verifies its Ed25519 signature, with strict base64, version and time readers to support this.
 * Parsing reads the fields in turn, checks the install section against platform and artifact kind,
 * and builds the normal document from the fields last. The signed bytes come from the same builder
 * with the signature value blanked, so they depend on fields left as parsing set them. Malformed
 * input throws JsonError, while signature verification answers false.
 */
#include "runtime/release_manifest.h"

#include "runtime/crypto.h"
#include "runtime/identifier_formats.h"

#include <algorithm>
#include <cstdio>

namespace vornel::runtime::internal {

namespace {

// A character's position is its six-bit value: the encoder indexes the table and the decoder
// searches it, so the order is part of the format.
constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

[[noreturn]] void fail(const std::string &message)
{
    throw JsonError(message);
}

[[noreturn]] void failEmpty(std::string_view key)
{
    fail("Empty JSON string: " + std::string(key));
}

// Matches the space and bytes 0x09 to 0x0D whatever the locale. Bytes of multi-byte UTF-8
// characters never match, whether char is signed or not, so trimming cannot split one.
bool isAsciiSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string trim(std::string_view text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isAsciiSpace(text[begin]))
        ++begin;
    while (end > begin && isAsciiSpace(text[end - 1]))
        --end;
    return std::string(text.substr(begin, end - begin));
}

const std::string &requiredString(const JsonValue &object, std::string_view key)
{
    return object.at(key).asString();
}

// Tests the text as written, so a string of spaces passes and keeps them; trimmedNonBlankString
// refuses it and returns the trimmed text.
std::string nonEmptyString(const JsonValue &object, std::string_view key)
{
    const std::string &text = requiredString(object, key);
    if (text.empty())
        failEmpty(key);
    return text;
}

std::string trimmedNonBlankString(const JsonValue &object, std::string_view key)
{
    std::string text = trim(requiredString(object, key));
    if (text.empty())
        failEmpty(key);
    return text;
}

// The fallback stands in for an absent key only; a value that is present is read as a boolean, not
// replaced.
bool optionalBoolean(const JsonValue &object, std::string_view key, bool fallback)
{
    const JsonValue *value = object.find(key);
    return value ? value->asBoolean() : fallback;
}

std::string optionalString(const JsonValue &object, std::string_view key, std::string_view fallback)
{
    const JsonValue *value = object.find(key);
    return value ? value->asString() : std::string(fallback);
}

// A null pointer, meaning an absent key, gives an empty list, so callers cannot tell absent from
// empty. One entry that is not a string fails the whole list.
JsonValue::Array stringList(const JsonValue *value)
{
    JsonValue::Array out;
    if (!value)
        return out;
    for (const JsonValue &item : value->asArray()) {
        if (item.kind() != JsonValueKind::string)
            fail("Unsupported string-list entry.");
        out.push_back(item);
    }
    return out;
}

bool hasSchemeColon(std::string_view url)
{
    return url.size() > 1 && url.find(':', 1) != std::string_view::npos;
}

JsonValue str(std::string s)
{
    return JsonValue::fromString(std::move(s));
}

ReleaseArtifact readArtifact(const JsonValue &object)
{
    ReleaseArtifact artifact;
    artifact.kind = nonEmptyString(object, "kind");
    artifact.url = nonEmptyString(object, "url");
    artifact.sha256 = nonEmptyString(object, "sha256");
    artifact.length = object.at("length").asInteger();
    // Holds just these four keys, so others in the section do not reach the normal document. It is
    // filled before the checks below, but a failed check throws and the object is lost.
    JsonValue::Object canonical;
    canonical.emplace("kind", str(artifact.kind));
    canonical.emplace("url", str(artifact.url));
    canonical.emplace("sha256", str(artifact.sha256));
    canonical.emplace("length", JsonValue::fromInteger(artifact.length));
    artifact.canonical = JsonValue::fromObject(std::move(canonical));
    if (artifact.kind != "zip" && artifact.kind != "dmg" && artifact.kind != "pkgInstaller"
        && artifact.kind != "innoInstaller")
        fail("Unsupported artifact kind: " + artifact.kind);
    if (!hasSchemeColon(artifact.url))
        fail("Artifact URL is not absolute.");
    if (!isSha256Hex(artifact.sha256))
        fail("Invalid artifact SHA-256.");
    if (artifact.length < 0)
        fail("Invalid artifact length.");
    return artifact;
}

// Called twice for each manifest: the result with privileged false goes into the document, the one
// with true is what validation sees. An absent subsection stays absent, while a present one has
// its defaults written out.
JsonValue normalizeInstall(const JsonValue &section, bool privileged)
{
    JsonValue::Object out;
    out.emplace("strategy", str(trimmedNonBlankString(section, "strategy")));

    if (const JsonValue *inno = section.find("inno")) {
        // Without an "authenticode" section these defaults are still written, as required false
        // and no thumbprints.
        bool required = false;
        JsonValue::Array thumbprints;
        if (const JsonValue *authenticode = inno->find("authenticode")) {
            required = optionalBoolean(*authenticode, "required", false);
            thumbprints = stringList(authenticode->find("sha256Thumbprints"));
        }
        JsonValue::Object authenticodeOut;
        authenticodeOut.emplace("required", JsonValue::fromBoolean(required));
        // An empty list is left out, so "[]" and an absent key have the same normal form. A
        // manifest that spells out the empty list therefore changes when normalized.
        if (!thumbprints.empty())
            authenticodeOut.emplace("sha256Thumbprints", JsonValue::fromArray(std::move(thumbprints)));
        JsonValue::Object innoOut;
        innoOut.emplace("authenticode", JsonValue::fromObject(std::move(authenticodeOut)));
        innoOut.emplace("silentArgs", JsonValue::fromArray(stringList(inno->find("silentArgs"))));
        innoOut.emplace("inheritInstallDirectory", JsonValue::fromBoolean(optionalBoolean(*inno, "inheritInstallDirectory", true)));
        innoOut.emplace("logFileName", str(optionalString(*inno, "logFileName", "vornel_inno_install.log")));
        innoOut.emplace("relaunchAfterInstall", JsonValue::fromBoolean(optionalBoolean(*inno, "relaunchAfterInstall", true)));
        innoOut.emplace("requiresElevation", str(optionalString(*inno, "requiresElevation", "auto")));
        out.emplace("inno", JsonValue::fromObject(std::move(innoOut)));
    }

    if (const JsonValue *dmg = section.find("macosDmg")) {
        JsonValue::Object dmgOut;
        dmgOut.emplace("appBundleName", str(nonEmptyString(*dmg, "appBundleName")));
        dmgOut.emplace("verifyPrimarySignature", JsonValue::fromBoolean(optionalBoolean(*dmg, "verifyPrimarySignature", true)));
        out.emplace("macosDmg", JsonValue::fromObject(std::move(dmgOut)));
    }

    if (const JsonValue *pkg = section.find("macosPkg")) {
        std::string launchMode = optionalString(*pkg, "launchMode", "installerApp");
        // Replaces "installerApp", whether written or defaulted, in the privileged form only.
        // Other modes are kept and left for validation to judge.
        if (privileged && launchMode == "installerApp")
            launchMode = "privilegedInstallerTool";
        JsonValue::Object pkgOut;
        pkgOut.emplace("launchMode", str(std::move(launchMode)));
        pkgOut.emplace("expectedPackageIds", JsonValue::fromArray(stringList(pkg->find("expectedPackageIds"))));
        // The default here is false, whereas the Inno section relaunches unless told otherwise.
        pkgOut.emplace("relaunchAfterInstall", JsonValue::fromBoolean(optionalBoolean(*pkg, "relaunchAfterInstall", false)));
        out.emplace("macosPkg", JsonValue::fromObject(std::move(pkgOut)));
    }
    return JsonValue::fromObject(std::move(out));
}

// Applies the artifact's URL, digest and length rules to one delta. The source version must not be
// blank, but it is stored untrimmed and not parsed as a version.
JsonValue normalizeDeltaArtifact(const JsonValue &object)
{
    const std::string fromVersion = nonEmptyString(object, "fromVersion");
    const std::string kind = nonEmptyString(object, "kind");
    const std::string url = nonEmptyString(object, "url");
    const std::string sha256 = nonEmptyString(object, "sha256");
    const std::int64_t length = object.at("length").asInteger();
    if (trim(fromVersion).empty() || kind != "bsdiff")
        fail("Invalid delta artifact identity.");
    if (!hasSchemeColon(url))
        fail("Delta artifact URL is not absolute.");
    if (!isSha256Hex(sha256))
        fail("Invalid delta artifact SHA-256.");
    if (length < 0)
        fail("Invalid delta artifact length.");
    JsonValue::Object out;
    out.emplace("fromVersion", str(fromVersion));
    out.emplace("kind", str(kind));
    out.emplace("url", str(url));
    out.emplace("sha256", str(sha256));
    out.emplace("length", JsonValue::fromInteger(length));
    return JsonValue::fromObject(std::move(out));
}

// Optional parts are left out when absent rather than written as null or empty, because any extra
// key would change the bytes that are hashed and signed. The privileged install form is
// deliberately not part of the document.
JsonValue buildDocument(const ReleaseManifest &m, bool blankSignatureValue)
{
    JsonValue::Object doc;
    doc.emplace("schemaVersion", JsonValue::fromInteger(m.schemaVersion));
    doc.emplace("packageId", str(m.packageId));
    doc.emplace("appName", str(m.appName));
    doc.emplace("version", str(m.version));
    if (m.buildNumber)
        doc.emplace("buildNumber", JsonValue::fromInteger(*m.buildNumber));
    doc.emplace("platform", str(m.platform));
    doc.emplace("channel", str(m.channel));
    doc.emplace("artifact", m.artifact.canonical);
    doc.emplace("install", m.install);
    if (m.signature) {
        JsonValue::Object signature;
        signature.emplace("algorithm", str(m.signature->algorithm));
        signature.emplace("publicKeyId", str(m.signature->publicKeyId));
        // A signature cannot cover its own value, so that is blanked for signing. The key stays,
        // and the algorithm and key id remain covered.
        signature.emplace("value", str(blankSignatureValue ? std::string() : m.signature->value));
        doc.emplace("signature", JsonValue::fromObject(std::move(signature)));
    }
    doc.emplace("minimumUpdaterVersion", str(m.minimumUpdaterVersion));
    if (!m.minimumOS.empty()) {
        JsonValue::Object os;
        for (const auto &[key, value] : m.minimumOS)
            os.emplace(key, str(value));
        doc.emplace("minimumOS", JsonValue::fromObject(std::move(os)));
    }
    if (!m.deltaArtifacts.empty())
        doc.emplace("deltaArtifacts", JsonValue::fromArray(m.deltaArtifacts));
    doc.emplace("generatedAt", str(m.generatedAt));
    return JsonValue::fromObject(std::move(doc));
}

// One or more ASCII digits as a non-negative decimal number.
std::int64_t readDecimalComponent(std::string_view text)
{
    if (text.empty())
        fail("Invalid semantic version component.");
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            fail("Invalid semantic version component.");
        // Tests before multiplying, since signed overflow is undefined. At 922337203685477580 a
        // further 7 gives exactly INT64_MAX and passes; an 8 lowers the limit by one and fails.
        if (value > (INT64_MAX - (c - '0')) / 10)
            fail("Invalid semantic version component.");
        value = value * 10 + (c - '0');
    }
    return value;
}

// Empty pieces are kept so callers can refuse them: "1..2" gives "1", "" and "2", and empty text
// gives one empty piece. The views point into the given text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// Century years need division by 400: 2000 is a leap year, 1900 is not.
bool isLeapYear(std::int64_t year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must be 1 to 12, as it indexes the table unchecked; the caller tests that first.
int daysInMonth(std::int64_t year, std::int64_t month)
{
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d)
{
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the year's end, where it shifts no later month.
    y -= m <= 2;
    // Division in C++ truncates toward zero; subtracting 399 first rounds a negative year down.
    // For January of year 0, y is -1 and the era is -1, not 0.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // The term with 153 gives the days before a month counted from March. For 1970-01-01 the month
    // index is 10, doy is 306, doe is 135080 in era 4, and 584388 + 135080 - 719468 is 0.
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil, with the same March-based years. For z = 0 it finds era 4, doe
// 135080, yoe 369, doy 306 and month index 10, which is 1 January, and the last step raises the
// year from 1969 to 1970.
void civilFromDays(std::int64_t z, std::int64_t &y, int &m, int &d)
{
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // Takes out the leap days passed so far, so that dividing by 365 gives the year within the era
    // even on a leap year's last day.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    d = int(doy - (153 * mp + 2) / 5 + 1);
    m = int(mp < 10 ? mp + 3 : mp - 9);
    y = yoe + era * 400 + (m <= 2);
}

} // namespace

// Accepts one spelling for each byte string: no white space, no missing padding, no stray bits.
// Empty text is refused as well, so callers need no separate test for it.
std::string decodeBase64Strict(std::string_view text)
{
    if (text.empty() || text.size() % 4 != 0)
        fail("Invalid base64 length.");
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t group = 0; group < text.size(); group += 4) {
        const bool last = group + 4 == text.size();
        // Padding placement is judged for the whole group before any byte
        // of it is looked up, so "*A=A" is a padding fault, not a bad byte.
        int padding = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            if (text[group + i] != '=')
                continue;
            // An "=" may stand in the last group only, as its fourth character, or as its third
            // when the fourth is "=" too. "AA==" passes; "AA=A" and "A=A=" do not.
            const bool allowed = last && (i == 3 || (i == 2 && text[group + 3] == '='));
            if (!allowed)
                fail("Invalid base64 padding.");
            ++padding;
        }
        // Padded places keep the value 0, so the 24 bits can be put together the same way for
        // every group.
        unsigned values[4] = {0, 0, 0, 0};
        for (std::size_t i = 0; i < 4 - std::size_t(padding); ++i) {
            const char c = text[group + i];
            const std::size_t index = kBase64Alphabet.find(c);
            if (index == std::string_view::npos)
                fail("Invalid base64 byte.");
            values[i] = unsigned(index);
        }
        // The bits below the last whole byte must be zero. "QQ==" decodes to "A"; "QR==" would
        // give the same byte with a stray bit set, so it is refused.
        if ((padding == 2 && (values[1] & 0x0F) != 0) || (padding == 1 && (values[2] & 0x03) != 0))
            fail("Non-canonical base64 padding bits.");
        const unsigned bits = (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
        out.push_back(char((bits >> 16) & 0xFF));
        if (padding < 2)
            out.push_back(char((bits >> 8) & 0xFF));
        if (padding < 1)
            out.push_back(char(bits & 0xFF));
    }
    return out;
}

// Always pads to whole groups of four: the single byte "A" becomes "QQ==". Empty input gives empty
// text, which decodeBase64Strict does not take back.
std::string encodeBase64(std::string_view bytes)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        unsigned bits = 0;
        // The cast to unsigned char keeps a byte of 0x80 or above from being sign-extended over
        // the bits already gathered. Missing bytes count as zero.
        for (std::size_t j = 0; j < 3; ++j)
            bits = (bits << 8) | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0u);
        out.push_back(kBase64Alphabet[(bits >> 18) & 0x3F]);
        out.push_back(kBase64Alphabet[(bits >> 12) & 0x3F]);
        out.push_back(n > 1 ? kBase64Alphabet[(bits >> 6) & 0x3F] : '=');
        out.push_back(n > 2 ? kBase64Alphabet[bits & 0x3F] : '=');
    }
    return out;
}

// "1.2.3-rc.1+b7" gives 1, 2 and 3 with prerelease "rc" and "1". Build metadata after the plus
// sign is not stored apart but stays in the trimmed text.
SemanticVersion SemanticVersion::parse(std::string_view input)
{
    SemanticVersion version;
    version.text = trim(input);
    if (version.text.empty())
        fail("Version must not be empty.");
    // The plus sign is split off first, so a dash inside the build metadata, as in "1.0.0+a-b",
    // does not start a prerelease.
    const std::vector<std::string_view> plus = split(version.text, '+');
    if (plus.size() > 2)
        fail("Invalid version build metadata.");
    const std::string_view main = plus[0];
    // Only the first dash separates, so "1.0.0-a-b" has the single identifier "a-b". Without a
    // dash, substr takes the whole text as the core.
    const std::size_t dash = main.find('-');
    const std::string_view core = main.substr(0, dash);
    const std::vector<std::string_view> parts = split(core, '.');
    if (parts.size() != 3)
        fail("Version needs three components.");
    version.major = readDecimalComponent(parts[0]);
    version.minor = readDecimalComponent(parts[1]);
    version.patch = readDecimalComponent(parts[2]);
    if (dash != std::string_view::npos) {
        // A dash with nothing after it yields one empty piece, so "1.0.0-" is refused here.
        for (const std::string_view identifier : split(main.substr(dash + 1), '.')) {
            if (identifier.empty())
                fail("Empty prerelease identifier.");
            version.prerelease.emplace_back(identifier);
        }
    }
    return version;
}

Iso8601Instant parseIso8601Instant(std::string_view text)
{
    constexpr const char *kInvalid = "Invalid ISO-8601 instant.";
    // The 19 characters of date and time plus at least one for the zone make 20. Testing the
    // length first keeps the fixed indexes, text[19] included, within range.
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':')
        fail(kInvalid);
    const std::int64_t year = readDecimalComponent(text.substr(0, 4));
    const std::int64_t month = readDecimalComponent(text.substr(5, 2));
    const std::int64_t day = readDecimalComponent(text.substr(8, 2));
    const std::int64_t hour = readDecimalComponent(text.substr(11, 2));
    const std::int64_t minute = readDecimalComponent(text.substr(14, 2));
    const std::int64_t second = readDecimalComponent(text.substr(17, 2));
    // The month is tested before the day so that daysInMonth gets a valid index. A leap second,
    // written as 60, is refused.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 || second > 59)
        fail(kInvalid);

    std::size_t pos = 19;
    std::int32_t micros = 0;
    if (text[pos] == '.') {
        ++pos;
        const std::size_t digitsStart = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')
            ++pos;
        const std::size_t digits = pos - digitsStart;
        if (digits == 0)
            fail(kInvalid);
        // Fills up or cuts to six digits without rounding: ".5" becomes 500000 and ".1234567"
        // becomes 123456.
        for (std::size_t i = 0; i < 6; ++i)
            micros = micros * 10 + (i < digits ? text[digitsStart + i] - '0' : 0);
    }

    const std::string_view zone = text.substr(pos);
    std::int64_t offsetSeconds = 0;
    // A zone is required, as a capital "Z" or in the form "+02:00". A text that ends after its
    // fraction leaves an empty zone, which fails the length test.
    if (zone != "Z") {
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':')
            fail(kInvalid);
        const std::int64_t offsetHours = readDecimalComponent(zone.substr(1, 2));
        const std::int64_t offsetMinutes = readDecimalComponent(zone.substr(4, 2));
        if (offsetHours > 23 || offsetMinutes > 59)
            fail(kInvalid);
        offsetSeconds = (offsetHours * 3600 + offsetMinutes * 60) * (zone[0] == '-' ? -1 : 1);
    }
    Iso8601Instant instant;
    // The offset is subtracted to reach UTC: 12:00 at "+02:00" is stored as 10:00. Offsets are
    // whole minutes, so the microseconds are not affected.
    instant.seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds;
    instant.microseconds = micros;
    return instant;
}

std::string formatIso8601Instant(const Iso8601Instant &instant)
{
    std::int64_t days = instant.seconds / 86400;
    std::int64_t rest = instant.seconds % 86400;
    // Division truncates toward zero, so times before 1970 need a step back. For -1 second, rest
    // becomes 86399 and days becomes -1, which is 1969-12-31T23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    std::int64_t year = 0;
    int month = 0;
    int day = 0;
    civilFromDays(days, year, month, day);
    const int hour = int(rest / 3600);
    const int minute = int(rest / 60 % 60);
    const int second = int(rest % 60);
    char buffer[64];
    // The fraction always appears, with three digits for whole milliseconds and six otherwise:
    // 500000 gives ".500", 123456 gives ".123456". A time written without a fraction comes back
    // with ".000".
    if (instant.microseconds % 1000 == 0)
        std::snprintf(buffer, sizeof buffer, "%04lld-%02d-%02dT%02d:%02d:%02d.%03dZ", static_cast<long long>(year),
                      month, day, hour, minute, second, int(instant.microseconds / 1000));
    else
        std::snprintf(buffer, sizeof buffer, "%04lld-%02d-%02dT%02d:%02d:%02d.%06dZ", static_cast<long long>(year),
                      month, day, hour, minute, second, int(instant.microseconds));
    return buffer;
}

// Keys that are not read here are ignored and do not reach the normal document. A manifest without
// a signature still parses; it is verifySignature that answers false for it.
ReleaseManifest ReleaseManifest::parse(std::string_view bytes)
{
    const JsonValue root = JsonValue::parse(bytes);
    ReleaseManifest m;

    if (root.at("schemaVersion").asInteger() != 3)
        fail("Descriptor schema must be 3.");
    m.schemaVersion = 3;
    m.packageId = trimmedNonBlankString(root, "packageId");

    // Unlike the package id and version, the name keeps its outer spaces; trimming serves only to
    // refuse a blank one.
    m.appName = requiredString(root, "appName");
    if (m.appName.empty() || trim(m.appName).empty())
        failEmpty("appName");

    m.version = trimmedNonBlankString(root, "version");
    // The result is dropped; the call is there to throw on a malformed version, while the field
    // keeps its text.
    SemanticVersion::parse(m.version);

    // An absent build number stays unset rather than 0, as the document leaves it out and a PKG
    // artifact requires one.
    if (const JsonValue *build = root.find("buildNumber")) {
        const std::int64_t number = build->asInteger();
        if (number < 0)
            fail("Negative descriptor build.");
        m.buildNumber = number;
    }

    m.platform = trimmedNonBlankString(root, "platform");

    if (const JsonValue *channel = root.find("channel")) {
        m.channel = trim(channel->asString());
        if (m.channel.empty())
            failEmpty("channel");
    } else {
        m.channel = "stable";
    }

    m.artifact = readArtifact(root.at("artifact"));

    const JsonValue &install = root.at("install");
    // The document must show the install section as published, so the form with the privileged
    // launch mode is kept apart for validation.
    m.install = normalizeInstall(install, false);
    m.privilegedInstall = normalizeInstall(install, true);

    if (const JsonValue *signature = root.find("signature")) {
        ReleaseSignature s;
        s.algorithm = nonEmptyString(*signature, "algorithm");
        s.publicKeyId = nonEmptyString(*signature, "publicKeyId");
        // An empty value is let through here; it fails later, when verifySignature decodes it.
        s.value = requiredString(*signature, "value");
        m.signature = std::move(s);
    }

    m.minimumUpdaterVersion = nonEmptyString(root, "minimumUpdaterVersion");
    SemanticVersion::parse(m.minimumUpdaterVersion);

    if (const JsonValue *minimumOS = root.find("minimumOS")) {
        for (const auto &[key, value] : minimumOS->asObject()) {
            std::string trimmedKey = trim(key);
            std::string trimmedValue = trim(value.asString());
            if (trimmedKey.empty() || trimmedValue.empty())
                fail("Invalid minimum OS entry.");
            // Keys that become equal after trimming share one entry, and the one read last wins.
            m.minimumOS[std::move(trimmedKey)] = std::move(trimmedValue);
        }
    }

    if (const JsonValue *deltas = root.find("deltaArtifacts")) {
        for (const JsonValue &delta : deltas->asArray())
            m.deltaArtifacts.push_back(normalizeDeltaArtifact(delta));
    }

    const std::string generatedAt = nonEmptyString(root, "generatedAt");
    // Rewritten in UTC with a fixed style of fraction, so equal instants have the same text in the
    // document.
    m.generatedAt = formatIso8601Instant(parseIso8601Instant(generatedAt));

    validateInstallStrategy(m.privilegedInstall, m.platform, m.artifact.kind, m.buildNumber.has_value());
    // Must stay last, because the builder reads the fields filled in above.
    m.normalizedDocument = buildDocument(m, false);
    return m;
}

// Expects the privileged form from normalizeInstall, with its defaults filled in. The first two
// tests go from strategy to artifact, the branches from artifact to strategy, so neither can name
// an installer type without the other. A "zip" artifact meets only the first two.
void ReleaseManifest::validateInstallStrategy(const JsonValue &privilegedInstall, std::string_view platform,
                                              std::string_view artifactKind, bool hasBuildNumber)
{
    const std::string strategy = nonEmptyString(privilegedInstall, "strategy");
    if (strategy == "pkgInstaller" && artifactKind != "pkgInstaller")
        fail("PKG strategy requires a PKG artifact.");
    if (strategy == "innoInstaller" && (platform != "windows" || artifactKind != "innoInstaller"))
        fail("Inno strategy requires a Windows installer artifact.");

    if (artifactKind == "dmg") {
        if (platform != "macos" || strategy != "wholeBundleReplace")
            fail("Invalid DMG install strategy.");
        const JsonValue &dmg = privilegedInstall.at("macosDmg");
        const std::string name = nonEmptyString(dmg, "appBundleName");
        // The length test must come first, as size() - 4 would wrap for a shorter name. Refusing
        // "/" keeps the name to a single path component.
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".app") != 0 || name.find('/') != std::string::npos)
            fail("Invalid DMG app bundle name.");
    } else if (artifactKind == "pkgInstaller") {
        if (platform != "macos" || strategy != "pkgInstaller" || !hasBuildNumber)
            fail("Invalid PKG install strategy.");
        const JsonValue &pkg = privilegedInstall.at("macosPkg");
        const std::string launchMode = nonEmptyString(pkg, "launchMode");
        // "installerApp" has already been replaced in the privileged form, so any value still
        // different was written in the manifest and is refused.
        if (launchMode != "privilegedInstallerTool" || pkg.at("expectedPackageIds").asArray().empty())
            fail("Invalid PKG install metadata.");
    } else if (artifactKind == "innoInstaller") {
        if (platform != "windows" || strategy != "innoInstaller")
            fail("Invalid Inno install strategy.");
        const JsonValue &inno = privilegedInstall.at("inno");
        const JsonValue::Array &silentArgs = inno.at("silentArgs").asArray();
        // One exact match is enough, and case counts: "/silent" is not accepted.
        const bool silent = std::any_of(silentArgs.begin(), silentArgs.end(), [](const JsonValue &arg) {
            return arg.asString() == "/VERYSILENT" || arg.asString() == "/SILENT";
        });
        if (!silent)
            fail("Invalid Inno silent arguments.");
        const std::string &logFileName = inno.at("logFileName").asString();
        if (trim(logFileName).empty() || logFileName.find_first_of("/\\") != std::string::npos)
            fail("Invalid Inno log file name.");
        const std::string &elevation = inno.at("requiresElevation").asString();
        if (elevation != "auto" && elevation != "always" && elevation != "never")
            fail("Invalid Inno elevation policy.");
        const JsonValue &authenticode = inno.at("authenticode");
        const JsonValue *thumbprints = authenticode.find("sha256Thumbprints");
        // Demanding a signature without naming a thumbprint is refused. Listed thumbprints are
        // checked for format below even when none is required.
        if (authenticode.at("required").asBoolean() && (!thumbprints || thumbprints->asArray().empty()))
            fail("Missing required Authenticode thumbprints.");
        if (thumbprints) {
            for (const JsonValue &thumbprint : thumbprints->asArray()) {
                if (!isThumbprintHex(thumbprint.asString()))
                    fail("Invalid Authenticode thumbprint.");
            }
        }
    }
}

// Rebuilt from the fields rather than kept from the input, so a signer must sign this same normal
// form, with the signature value empty.
std::string ReleaseManifest::signedBytes() const
{
    return JsonValue::serialize(buildDocument(*this, true));
}

// An unsigned manifest, another algorithm, an unknown key id or a malformed signature all give
// false, so callers need not tell these cases apart. The map holds raw key bytes by key id, not
// base64.
bool ReleaseManifest::verifySignature(const std::map<std::string, std::string, std::less<>> &keys) const
{
    if (!signature || signature->algorithm != "ed25519")
        return false;
    const auto key = keys.find(signature->publicKeyId);
    if (key == keys.end() || key->second.size() != 32)
        return false;
    std::string rawSignature;
    try {
        rawSignature = decodeBase64Strict(signature->value);
    } catch (const JsonError &) {
        return false;
    }
    // An Ed25519 signature is 64 bytes; any other length is turned away before the signed bytes
    // are built.
    if (rawSignature.size() != 64)
        return false;
    // Errors raised while rebuilding the document or checking the signature also count as not
    // verified.
    try {
        return verifyEd25519(key->second, signedBytes(), rawSignature);
    } catch (const std::exception &) {
        return false;
    }
}

} // namespace vornel::runtime::internal
