/*
 * Turns the bytes of an install request into a checked NativeInstallRequest, or throws
 * NativeInstallProtocolError with a code for the first check that fails. Control runs from parse
 * into readRequest, which tests encoding, JSON syntax and canonical form on the whole payload
 * before looking at fields. Each object is then read in the same order: its kind, its field set,
 * its members. Order matters between objects too, since the target is tested against the strategy
 * and the caller against the request's package id. The checks cover form and agreement between
 * fields; no path is opened and no signature is verified here.
 */
#include "runtime/install_request.h"

#include "runtime/identifier_formats.h"
#include "runtime/install_vocabularies.h"

#include <algorithm>
#include <initializer_list>

namespace vornel::runtime::internal {

namespace {

using Error = NativeInstallProtocolError;

// Upper bound for fields where just the lower limit restricts anything.
constexpr std::int64_t kInt64Max = INT64_MAX;

// The message is the code with the path directly behind it, so a code that takes a path carries
// its own colon: "missingField:" and "target.class" give "missingField:target.class".
[[noreturn]] void fail(std::string_view code, std::string_view path = {})
{
    std::string message(code);
    message += path;
    throw Error(message);
}

// The value must already be known to be an object. Required names are tested first, so an object
// that both lacks a field and has an extra one is reported as missingField. Passing this check is
// what lets the readers use member() without a presence test.
void checkFieldSet(const JsonValue &object, std::initializer_list<std::string_view> required,
                   std::initializer_list<std::string_view> optional, std::string_view path)
{
    const JsonValue::Object &members = object.asObject();
    for (const std::string_view name : required) {
        if (members.find(name) == members.end())
            fail("missingField:", joinFieldPath(path, name));
    }
    for (const auto &entry : members) {
        const std::string &key = entry.first;
        const auto known = [&](std::initializer_list<std::string_view> names) {
            return std::find(names.begin(), names.end(), std::string_view(key)) != names.end();
        };
        if (!known(required) && !known(optional))
            fail("unknownField:", joinFieldPath(path, key));
    }
}

const JsonValue &member(const JsonValue &object, std::string_view key)
{
    return object.at(key); // presence is guaranteed by checkFieldSet
}

// Hands back a reference instead of a copy; the readers copy the text into the request, which
// outlives the parsed tree.
const std::string &readString(const JsonValue &value, std::string_view path)
{
    if (value.kind() != JsonValueKind::string)
        fail("invalidType:", path);
    return value.asString();
}

const JsonValue &readObject(const JsonValue &value, std::string_view path)
{
    if (value.kind() != JsonValueKind::object)
        fail("invalidType:", path);
    return value;
}

// Text limits in this reader count code points rather than bytes, so "é" counts as one although it
// takes two bytes.
std::size_t codePoints(std::string_view text)
{
    const auto count = countUtf8CodePoints(text);
    if (!count)
        fail("invalidJson");
    return *count;
}

// True for empty text as well, but the one caller has already refused a count of zero.
bool isBlank(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// Blank text is refused, yet nothing is trimmed: " a " is returned with its spaces. As max counts
// code points, a limit of 128 can admit up to 512 bytes.
std::string readBoundedText(const JsonValue &value, std::string_view path, std::size_t max)
{
    const std::string &text = readString(value, path);
    const std::size_t count = codePoints(text);
    if (count < 1 || count > max || isBlank(text))
        fail("invalidString:", path);
    return text;
}

// A wrong JSON type is reported with the field's path, a wrong form with the caller's code alone.
std::string readIdentifier(const JsonValue &value, std::string_view path, std::string_view code)
{
    const std::string &text = readString(value, path);
    if (!isRequestIdentifier(text))
        fail(code);
    return text;
}

// Without a code the failure is "invalidSha256:" plus the path; with one, that code replaces both.
std::string readSha256(const JsonValue &value, std::string_view path, std::string_view code = {})
{
    const std::string &text = readString(value, path);
    if (!isSha256Hex(text)) {
        if (code.empty())
            fail("invalidSha256:", path);
        fail(code);
    }
    return text;
}

// Takes a pointer so that the result of find() can be passed straight in; null is reported like a
// wrong type. Both limits are inclusive: for 1 to 4294967295, 0 is refused and 4294967295 is
// accepted.
std::int64_t readBoundedInteger(const JsonValue *value, std::string_view path, std::int64_t min, std::int64_t max)
{
    if (!value || value->kind() != JsonValueKind::integer)
        fail("invalidInteger:", path);
    const std::int64_t n = value->asInteger();
    if (n < min || n > max)
        fail("invalidInteger:", path);
    return n;
}

bool startsWithDriveLetter(std::string_view text)
{
    return text.size() >= 2 && ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'))
        && text[1] == ':';
}

// Accepts "/"-separated relative paths of 1 to 1024 code points. A backslash anywhere is refused,
// so "/" is the one separator the segment scan has to know.
std::string readExecutableRelativePath(const JsonValue &value)
{
    constexpr std::string_view path = "target.executableRelativePath";
    const std::string &text = readString(value, path);
    const std::size_t count = codePoints(text);
    // The count test must stay first, because front() is undefined on an empty string.
    bool ok = count >= 1 && count <= 1024 && text.front() != '/' && text.find('\\') == std::string::npos
        && !startsWithDriveLetter(text);
    if (ok) {
        // Takes one segment per turn. For "bin//app.exe" the first slash is at 3, so start becomes
        // 4, the next slash is found at 4 and the empty segment is refused. "bin/" fails the same
        // way, as its last segment is empty.
        std::size_t start = 0;
        for (;;) {
            const std::size_t slash = text.find('/', start);
            const std::string_view segment =
                std::string_view(text).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            if (segment.empty() || segment == "." || segment == "..") {
                ok = false;
                break;
            }
            if (slash == std::string::npos)
                break;
            start = slash + 1;
        }
    }
    if (!ok)
        fail("invalidExecutableRelativePath");
    return text;
}

// The hint must be a single name: separators, a colon, "." and ".." are refused, so it cannot lead
// into another directory.
std::string readTargetNameHint(const JsonValue &value)
{
    const std::string &text = readString(value, "target.targetNameHint");
    const std::size_t count = codePoints(text);
    if (count < 1 || count > 255 || text == "." || text == ".." || text.find_first_of("/\\:") != std::string::npos)
        fail("invalidTargetNameHint");
    return text;
}

// An Ed25519 signature has 64 bytes. The first 63 fill 84 base64 characters and the last one takes
// two more plus "==", which makes 88. The length test comes first so that substr(86) stays in
// range.
bool isStrictBase64Signature(std::string_view text)
{
    if (text.size() != 88 || text.substr(86) != "==")
        return false;
    return std::all_of(text.begin(), text.begin() + 86, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    });
}

// Pairs each strategy with the target classes it may act on. The directory set differs from the
// handoff set just by sameUserWritable. A strategy not named here matches no class, so a newly
// supported one is refused until it gets a branch.
bool isTargetClassAllowed(std::string_view strategy, std::string_view targetClass)
{
    static const std::initializer_list<std::string_view> directory = {"sameUserWritable", "applicationBundle",
                                                                      "applicationDirectory", "protectedApplication"};
    static const std::initializer_list<std::string_view> handoff = {"applicationBundle", "applicationDirectory",
                                                                    "protectedApplication"};
    const auto in = [&](std::initializer_list<std::string_view> set) {
        return std::find(set.begin(), set.end(), targetClass) != set.end();
    };
    if (strategy == "directoryReplace")
        return in(directory);
    if (strategy == "singleFileReplace")
        return targetClass == "singleExecutable";
    if (strategy == "verifiedInstallerHandoff")
        return in(handoff);
    if (strategy == "systemPackageTransaction")
        return targetClass == "systemPackage";
    if (strategy == "externalManagedRefresh")
        return targetClass == "externalManaged";
    return false;
}

// The strategy must already have been read and checked. An unknown class is reported before a
// mismatch, so strategyTargetMismatch means that both names were known.
NativeInstallTarget readTarget(const JsonValue &value, std::string_view strategy)
{
    constexpr std::string_view path = "target";
    readObject(value, path);
    checkFieldSet(value, {"class", "pathHint", "targetNameHint", "executableRelativePath", "identityProofSha256"}, {},
                  path);
    NativeInstallTarget target;
    target.targetClass = readString(member(value, "class"), "target.class");
    if (!isSupportedTargetClass(target.targetClass))
        fail("unknownTargetClass");
    if (!isTargetClassAllowed(strategy, target.targetClass))
        fail("strategyTargetMismatch");
    target.pathHint = readBoundedText(member(value, "pathHint"), "target.pathHint", 4096);
    target.targetNameHint = readTargetNameHint(member(value, "targetNameHint"));
    target.executableRelativePath = readExecutableRelativePath(member(value, "executableRelativePath"));
    target.identityProofSha256 = readSha256(member(value, "identityProofSha256"), "target.identityProofSha256");
    return target;
}

// Serves currentIdentity and desiredIdentity alike; path supplies the prefix, so an error names,
// for example, "desiredIdentity.version". The two identities are not compared with each other
// here.
NativeInstallIdentity readIdentity(const JsonValue &value, std::string_view path)
{
    readObject(value, path);
    checkFieldSet(value, {"version", "buildNumber", "packageIdentitySha256"}, {}, path);
    NativeInstallIdentity identity;
    identity.version = readBoundedText(member(value, "version"), joinFieldPath(path, "version"), 128);
    identity.buildNumber = readBoundedInteger(value.find("buildNumber"), joinFieldPath(path, "buildNumber"), 0, kInt64Max);
    identity.packageIdentitySha256 =
        readSha256(member(value, "packageIdentitySha256"), joinFieldPath(path, "packageIdentitySha256"));
    return identity;
}

NativeInstallStage readStage(const JsonValue &value)
{
    constexpr std::string_view path = "stage";
    readObject(value, path);
    checkFieldSet(value, {"pathHint", "ownershipNonce", "provenanceSha256", "artifactSha256", "artifactLength"}, {},
                  path);
    // pathHint is limited in length but not tested as a path. The nonce has the form of a SHA-256
    // digest, hence readSha256 with its own error code. An artifact length of 0 is refused.
    NativeInstallStage stage;
    stage.pathHint = readBoundedText(member(value, "pathHint"), "stage.pathHint", 4096);
    stage.ownershipNonce = readSha256(member(value, "ownershipNonce"), "stage.ownershipNonce", "invalidStageOwnershipNonce");
    stage.provenanceSha256 = readSha256(member(value, "provenanceSha256"), "stage.provenanceSha256");
    stage.artifactSha256 = readSha256(member(value, "artifactSha256"), "stage.artifactSha256");
    stage.artifactLength = readBoundedInteger(value.find("artifactLength"), "stage.artifactLength", 1, kInt64Max);
    return stage;
}

NativeInstallSignedDescriptor readSignedDescriptor(const JsonValue &value)
{
    constexpr std::string_view path = "signedDescriptor";
    readObject(value, path);
    checkFieldSet(value, {"canonicalSha256", "signatureAlgorithm", "keyId", "signatureBase64"}, {}, path);
    NativeInstallSignedDescriptor descriptor;
    descriptor.canonicalSha256 = readSha256(member(value, "canonicalSha256"), "signedDescriptor.canonicalSha256");
    descriptor.signatureAlgorithm = readString(member(value, "signatureAlgorithm"), "signedDescriptor.signatureAlgorithm");
    if (descriptor.signatureAlgorithm != "ed25519")
        fail("unsupportedDescriptorSignatureAlgorithm");
    descriptor.keyId = readString(member(value, "keyId"), "signedDescriptor.keyId");
    if (!isKeyIdentifier(descriptor.keyId))
        fail("invalidDescriptorKeyId");
    descriptor.signatureBase64 = readString(member(value, "signatureBase64"), "signedDescriptor.signatureBase64");
    if (!isStrictBase64Signature(descriptor.signatureBase64))
        fail("invalidDescriptorSignature");
    return descriptor;
}

// The package id appears in the request and again in the caller record, and the two must be equal
// byte for byte. The process id is held to the unsigned 32-bit range, without 0.
NativeInstallCaller readCaller(const JsonValue &value, std::string_view requestPackageId)
{
    constexpr std::string_view path = "caller";
    readObject(value, path);
    checkFieldSet(value, {"processId", "processStartIdentity", "executableSha256", "packageId", "signerIdentity"}, {},
                  path);
    NativeInstallCaller caller;
    caller.processId = readBoundedInteger(value.find("processId"), "caller.processId", 1, 4294967295LL);
    caller.processStartIdentity = readBoundedText(member(value, "processStartIdentity"), "caller.processStartIdentity", 256);
    caller.executableSha256 = readSha256(member(value, "executableSha256"), "caller.executableSha256");
    caller.packageId = readIdentifier(member(value, "packageId"), "caller.packageId", "invalidCallerPackageId");
    if (caller.packageId != requestPackageId)
        fail("callerPackageIdMismatch");
    caller.signerIdentity = readBoundedText(member(value, "signerIdentity"), "caller.signerIdentity", 512);
    return caller;
}

NativeInstallDiagnosticsDestination readDiagnosticsDestination(const JsonValue *value)
{
    constexpr std::string_view path = "diagnosticsDestination";
    NativeInstallDiagnosticsDestination destination;
    // An absent field is not an error: the default-constructed destination is returned, and
    // present is set to true just when the field exists.
    if (!value)
        return destination;
    readObject(*value, path);
    checkFieldSet(*value, {"kind"}, {"stream"}, path);
    destination.present = true;
    destination.kind = readString(member(*value, "kind"), "diagnosticsDestination.kind");
    const JsonValue *stream = value->find("stream");
    // The kind decides whether stream may appear: inheritedStream needs it with the value
    // "stderr", while platformLog refuses it even then.
    if (destination.kind == "inheritedStream") {
        if (!stream)
            fail("invalidDiagnosticsDestination");
        destination.stream = readString(*stream, "diagnosticsDestination.stream");
        if (destination.stream != "stderr")
            fail("invalidDiagnosticsDestination");
    } else if (destination.kind == "platformLog") {
        if (stream)
            fail("invalidDiagnosticsDestination");
    } else {
        fail("invalidDiagnosticsDestination");
    }
    return destination;
}

NativeInstallRequest readRequest(std::string_view payload)
{
    // Runs on the raw payload, so malformed UTF-8 is refused before the JSON parser sees it.
    if (!countUtf8CodePoints(payload))
        fail("invalidJson");
    JsonValue root;
    try {
        root = JsonValue::parse(payload);
    } catch (const JsonError &e) {
        constexpr std::string_view duplicate = "Duplicate JSON object key: ";
        // The duplicate key is recognised by the wording of the parser's message. If that wording
        // changes, this prefix must follow, or duplicates will be reported as plain invalidJson.
        // The view points into the exception's text and is used inside the handler alone.
        const std::string_view message = e.what();
        if (message.substr(0, duplicate.size()) == duplicate)
            fail("duplicateKey:", message.substr(duplicate.size()));
        fail("invalidJson");
    }
    // Each accepted request has one byte form: a payload with extra whitespace parses but
    // serializes differently, and is refused.
    if (JsonValue::serialize(root) != payload)
        fail("nonCanonicalJson");
    // Must precede checkFieldSet, which reads the root as an object.
    if (root.kind() != JsonValueKind::object)
        fail("invalidType:", "request");
    checkFieldSet(root,
                  {"schemaVersion", "protocolVersion", "transactionId", "policyId", "packageId", "strategy", "provider",
                   "target", "currentIdentity", "desiredIdentity", "stage", "signedDescriptor", "caller",
                   "requestNonce"},
                  {"diagnosticsDestination"}, "");

    NativeInstallRequest request;
    // A value of the wrong type and an integer other than 1 get different codes, so a sender can
    // tell a malformed field from an unsupported version.
    const JsonValue &schema = member(root, "schemaVersion");
    if (schema.kind() != JsonValueKind::integer)
        fail("invalidInteger:", "schemaVersion");
    if (schema.asInteger() != 1)
        fail("unsupportedSchemaVersion");
    request.schemaVersion = 1;

    const JsonValue &protocol = member(root, "protocolVersion");
    if (protocol.kind() != JsonValueKind::integer)
        fail("invalidInteger:", "protocolVersion");
    if (protocol.asInteger() != 1)
        fail("unsupportedProtocolVersion");
    request.protocolVersion = 1;

    request.transactionId = readString(member(root, "transactionId"), "transactionId");
    // Tests layout and lower-case hex; the version and variant digits of a UUID are not looked at.
    if (!isTransactionIdShape(request.transactionId))
        fail("invalidTransactionId");
    // Both ids use the request form, so one or two bytes are too short here.
    request.policyId = readIdentifier(member(root, "policyId"), "policyId", "invalidPolicyId");
    request.packageId = readIdentifier(member(root, "packageId"), "packageId", "invalidPackageId");

    request.strategy = readString(member(root, "strategy"), "strategy");
    if (!isSupportedInstallStrategy(request.strategy))
        fail("unknownStrategy");
    request.provider = readString(member(root, "provider"), "provider");
    if (!isSupportedProvider(request.provider))
        fail("unknownProvider");
    // Strategy and provider were each accepted above, so this failure concerns the pair and not an
    // unknown name.
    if (!isProviderAllowedForStrategy(request.strategy, request.provider))
        fail("strategyProviderMismatch");

    request.target = readTarget(member(root, "target"), request.strategy);
    request.currentIdentity = readIdentity(member(root, "currentIdentity"), "currentIdentity");
    request.desiredIdentity = readIdentity(member(root, "desiredIdentity"), "desiredIdentity");
    request.stage = readStage(member(root, "stage"));
    request.signedDescriptor = readSignedDescriptor(member(root, "signedDescriptor"));
    request.caller = readCaller(member(root, "caller"), request.packageId);

    request.requestNonce = readString(member(root, "requestNonce"), "requestNonce");
    if (!isNonceToken(request.requestNonce))
        fail("invalidRequestNonce");
    // Uses find() because this is the one optional field; a null result is passed on and means
    // absent.
    request.diagnosticsDestination = readDiagnosticsDestination(root.find("diagnosticsDestination"));
    return request;
}

} // namespace

// Strict UTF-8 decoder that counts as it goes and returns nullopt at the first bad sequence. Empty
// input gives 0, which is a valid result and not a failure.
std::optional<std::size_t> countUtf8CodePoints(std::string_view bytes) noexcept
{
    std::size_t count = 0;
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const auto *end = p + bytes.size();
    while (p < end) {
        const unsigned char lead = *p;
        int extra;
        char32_t cp;
        if (lead < 0x80) {
            extra = 0;
            cp = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
            cp = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            cp = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            cp = lead & 0x07;
        } else {
            return std::nullopt;
        }
        // Keeps the continuation reads inside the buffer: a three-byte lead has extra 2 and needs
        // end - p to be at least 3.
        if (end - p <= extra)
            return std::nullopt;
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return std::nullopt;
            // Each continuation byte adds six bits: E2 82 AC starts at 0x2, becomes 0x82 and ends
            // as 0x20AC.
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // Catches what the lead byte alone cannot: E0 80 80 is an overlong 0, ED A0 80 is the
        // surrogate 0xD800, and F4 90 80 80 is 0x110000, beyond the last code point.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return std::nullopt;
        p += extra + 1;
        ++count;
    }
    return count;
}

std::string joinFieldPath(std::string_view parent, std::string_view name)
{
    // Fields of the root object have an empty parent and so get no leading dot.
    if (parent.empty())
        return std::string(name);
    std::string path(parent);
    path += '.';
    path += name;
    return path;
}

// Either returns a request that passed all checks or throws; no partly filled one gets out.
// Protocol errors pass through unchanged, so the specific code reaches the caller.
NativeInstallRequest NativeInstallRequest::parse(std::string_view payload)
{
    try {
        return readRequest(payload);
    } catch (const NativeInstallProtocolError &) {
        throw;
    } catch (const JsonError &) {
        // Every member is kind-checked before use; this only guards the
        // promise that no JsonError leaves the reader.
        throw NativeInstallProtocolError("invalidJson");
    }
}

} // namespace vornel::runtime::internal
