/*
 * Produces the inputs that runtime tests work from: raw bytes from hex, Ed25519 keys and
 * signatures made through libgcrypt, and JSON documents put together from small value builders.
 * The builders nest inside one another to form the request, policy and manifest documents, and
 * edited turns such a document into a variant while its source stays as it was. The documents
 * agree with each other on the package id, the key id and the replacement strategy, so a change to
 * one of these values has to be made in all of them.
 */
#include "tests/runtime/support/fixtures.h"

#include "runtime/crypto.h"
#include "runtime/release_manifest.h"

#include <gcrypt.h>

#include <stdexcept>

namespace vornel::testing {

using runtime::internal::JsonValueKind;

std::string hexDecode(std::string_view hex)
{
    std::string out;
    // Stops while a whole pair is left, so "abc" yields the single byte 0xAB and empty input
    // yields an empty string. A pair such as "zz" makes std::stoi throw std::invalid_argument.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

std::string hexEncode(std::string_view bytes)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        // The cast comes first because char may be signed: byte 0xD7 would otherwise be negative
        // and index before the table. As unsigned it gives 13 and 7, hence "d7".
        out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
        out.push_back(kHex[static_cast<unsigned char>(c) & 0xF]);
    }
    return out;
}

std::string digest(char digit)
{
    // Sixty-four hex digits are the length of a SHA-256 digest. Giving each field its own digit
    // makes mixed-up fields visible in a comparison.
    return std::string(64, digit);
}

namespace {

// Owns one libgcrypt S-expression and releases it on every way out, including the throws below.
// Library calls fill it through the address of p. Keep it as a local and do not copy it, since two
// copies would release the same handle.
struct Sexp {
    gcry_sexp_t p = nullptr;
    ~Sexp()
    {
        if (p)
            gcry_sexp_release(p);
    }
};

// Finds the list that starts with name, at any depth, and returns its second element as raw bytes.
// The key and signature functions use it to pick single values out of libgcrypt's nested results.
std::string tokenData(gcry_sexp_t sexp, const char *name)
{
    Sexp token;
    token.p = gcry_sexp_find_token(sexp, name, 0);
    if (!token.p)
        throw std::runtime_error(std::string("missing token ") + name);
    size_t length = 0;
    // The pointer refers to memory inside token, so the bytes are copied into out before token is
    // released.
    const char *data = gcry_sexp_nth_data(token.p, 1, &length);
    std::string out(data, length);
    // libgcrypt can put the marker byte 0x40 before an Ed25519 point, which makes it 33 bytes
    // long. Removing it leaves the raw 32-byte form. The length test protects a 32-byte value that
    // merely happens to begin with 0x40.
    if (out.size() == 33 && static_cast<unsigned char>(out[0]) == 0x40)
        out.erase(0, 1);
    return out;
}

} // namespace

Ed25519KeyPair generateEd25519Key()
{
    // libgcrypt has to be initialised before its other functions are used.
    runtime::internal::ensureCryptoReady();
    Sexp parameters, key;
    // Both calls return nonzero on failure, and the || keeps key generation from running on
    // parameters that were not built.
    if (gcry_sexp_build(&parameters.p, nullptr, "(genkey(ecc(curve Ed25519)(flags eddsa)))")
        || gcry_pk_genkey(&key.p, parameters.p))
        throw std::runtime_error("Ed25519 key generation failed");
    return {tokenData(key.p, "q"), tokenData(key.p, "d")};
}

// Signs the message itself, not a digest of it: SHA-512 is named because Ed25519 hashes
// internally. The key must hold raw bytes as generateEd25519Key returns them.
std::string signEd25519(const Ed25519KeyPair &key, std::string_view message)
{
    runtime::internal::ensureCryptoReady();
    Sexp secret, data, signature;
    // Each %b takes an int length and then a pointer from the variable arguments, so the sizes are
    // cast to exactly int. An empty view may carry a null pointer, which is why an empty message
    // is passed as "".
    if (gcry_sexp_build(&secret.p, nullptr, "(private-key(ecc(curve Ed25519)(flags eddsa)(q %b)(d %b)))",
                        int(key.publicKey.size()), key.publicKey.data(), int(key.secretKey.size()),
                        key.secretKey.data())
        || gcry_sexp_build(&data.p, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))", int(message.size()),
                           message.empty() ? "" : message.data())
        || gcry_pk_sign(&signature.p, data.p, secret.p))
        throw std::runtime_error("Ed25519 signing failed");
    std::string r = tokenData(signature.p, "r");
    std::string s = tokenData(signature.p, "s");
    // The signature is r followed by s with no separator, so a reader can only split it if both
    // halves are exactly 32 bytes.
    if (r.size() != 32 || s.size() != 32)
        throw std::runtime_error("unexpected Ed25519 signature encoding");
    return r + s;
}

JsonValue object(std::initializer_list<std::pair<std::string, JsonValue>> members)
{
    JsonValue::Object map;
    // An initializer_list gives access to const elements only, so the members are copied into the
    // map, not moved.
    for (const auto &[key, value] : members)
        map.emplace(key, value);
    return JsonValue::fromObject(std::move(map));
}

JsonValue text(std::string_view value)
{
    return JsonValue::fromString(std::string(value));
}

JsonValue integer(std::int64_t value)
{
    return JsonValue::fromInteger(value);
}

JsonValue strings(std::initializer_list<std::string_view> values)
{
    JsonValue::Array items;
    for (const std::string_view v : values)
        items.push_back(text(v));
    return JsonValue::fromArray(std::move(items));
}

// Works by recursion: each level copies the members of one object, changes a single one and wraps
// the result again. For the path {"stage", "artifactLength"} the first call copies the root and
// hands the "stage" object to a second call, which sets the length. Path parts are member names,
// so array elements cannot be reached.
JsonValue edited(const JsonValue &root, const std::vector<std::string> &path, std::optional<JsonValue> value)
{
    // An empty path means the root itself: it is replaced by value, or by JSON null when there is
    // none.
    if (path.empty())
        return value ? *value : JsonValue::fromNull();
    JsonValue::Object members = root.asObject();
    const std::string &key = path.front();
    if (path.size() == 1) {
        if (value)
            members[key] = *value;
        else
            members.erase(key);
    } else {
        const auto it = members.find(key);
        // A missing object on the way is created empty. This also happens on removal: removing
        // {"a", "b"} from a root without "a" leaves an empty object under "a".
        const JsonValue child = it == members.end() ? JsonValue::fromObject({}) : it->second;
        members[key] = edited(child, {path.begin() + 1, path.end()}, std::move(value));
    }
    return JsonValue::fromObject(std::move(members));
}

JsonValue validRequestDocument()
{
    // Each digest field has a digit of its own. The signature text is 88 Base64 characters, 86
    // plus two of padding, and so decodes to 64 bytes, the size of an Ed25519 signature. The
    // desired build 42, version 1.2.3, and the artifact's length and digest are those of
    // validManifestDocument.
    return object({
        {"caller", object({{"executableSha256", text(digest('c'))},
                           {"packageId", text("com.example.app")},
                           {"processId", integer(kCallerProcessId)},
                           {"processStartIdentity", text("windows:01d9a1b2c3d4e5f6")},
                           {"signerIdentity", text("Example Publisher Ltd")}})},
        {"currentIdentity", object({{"buildNumber", integer(41)},
                                    {"packageIdentitySha256", text(digest('1'))},
                                    {"version", text("1.2.2")}})},
        {"desiredIdentity", object({{"buildNumber", integer(42)},
                                    {"packageIdentitySha256", text(digest('2'))},
                                    {"version", text("1.2.3")}})},
        {"packageId", text("com.example.app")},
        {"policyId", text("example.policy")},
        {"protocolVersion", integer(1)},
        {"provider", text("platformDirectory")},
        {"requestNonce", text(kRequestNonce)},
        {"schemaVersion", integer(1)},
        {"signedDescriptor", object({{"canonicalSha256", text(digest('3'))},
                                     {"keyId", text("release-root-1")},
                                     {"signatureAlgorithm", text("ed25519")},
                                     {"signatureBase64", text(std::string(86, 'A') + "==")}})},
        {"stage", object({{"artifactLength", integer(1000)},
                          {"artifactSha256", text(digest('4'))},
                          {"ownershipNonce", text(digest('5'))},
                          {"pathHint", text("C:\\Updates\\vornel_stage_9b2f")},
                          {"provenanceSha256", text(digest('6'))}})},
        {"strategy", text("directoryReplace")},
        {"target", object({{"class", text("protectedApplication")},
                           {"executableRelativePath", text("bin/app.exe")},
                           {"identityProofSha256", text(digest('7'))},
                           {"pathHint", text("C:\\Program Files\\Example")},
                           {"targetNameHint", text("Example")}})},
        {"transactionId", text(kTransactionId)},
    });
}

std::string samplePublicKeyBase64()
{
    // The 64 hex digits become 32 raw bytes and then 44 Base64 characters.
    return runtime::internal::encodeBase64(hexDecode("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
}

// Matches validRequestDocument: the policy id, package id, signer, target class, strategy pair and
// key id are the same, and the one install root equals the target's path hint.
JsonValue validProtectedPolicyDocument()
{
    const JsonValue publisher = object({{"kind", text("authenticodePublisher")}, {"value", text("Example Publisher Ltd")}});
    return object({
        {"allowedApplicationSigner", publisher},
        {"allowedHelperSigner", publisher},
        {"allowedInstallRoots", strings({"C:\\Program Files\\Example"})},
        {"allowedStrategies", JsonValue::fromArray({object({{"provider", text("platformDirectory")},
                                                            {"strategy", text("directoryReplace")}})})},
        {"allowedTargetClasses", strings({"protectedApplication"})},
        {"applicationPackageId", text("com.example.app")},
        {"helperServiceId", text("com.example.helper")},
        {"minimumHelperProtocolVersion", integer(1)},
        {"policyId", text("example.policy")},
        {"policyVersion", integer(3)},
        {"releaseRootPublicKeys", JsonValue::fromArray({object({{"algorithm", text("ed25519")},
                                                                {"keyId", text("release-root-1")},
                                                                {"publicKeyBase64", text(samplePublicKeyBase64())}})})},
    });
}

JsonValue validPortablePolicyDocument(std::string_view helperSha256)
{
    // Starting from the protected document keeps all other members identical. The application
    // signer becomes the digest of 'c', which is the caller's executableSha256 in
    // validRequestDocument.
    JsonValue doc = validProtectedPolicyDocument();
    doc = edited(doc, {"allowedApplicationSigner"}, object({{"kind", text("sha256")}, {"value", text(digest('c'))}}));
    doc = edited(doc, {"allowedHelperSigner"}, object({{"kind", text("sha256")}, {"value", text(helperSha256)}}));
    doc = edited(doc, {"allowedInstallRoots"}, JsonValue::fromArray({}));
    doc = edited(doc, {"allowedTargetClasses"}, strings({"sameUserWritable"}));
    return doc;
}

JsonValue validManifestDocument()
{
    return object({
        {"appName", text("Example")},
        {"artifact", object({{"kind", text("zip")},
                             {"length", integer(1000)},
                             {"sha256", text(digest('4'))},
                             {"url", text("https://updates.example.com/example-1.2.3.zip")}})},
        {"buildNumber", integer(42)},
        {"channel", text("stable")},
        {"generatedAt", text("2024-05-01T12:00:00.000Z")},
        {"install", object({{"strategy", text("directoryReplace")}})},
        {"minimumUpdaterVersion", text("1.0.0")},
        {"packageId", text("com.example.app")},
        {"platform", text("windows")},
        {"schemaVersion", integer(3)},
        {"signature", object({{"algorithm", text("ed25519")}, {"publicKeyId", text("release-root-1")}, {"value", text("")}})},
        {"version", text("1.2.3")},
    });
}

} // namespace vornel::testing
