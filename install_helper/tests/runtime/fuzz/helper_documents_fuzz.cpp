// The command, policy and release manifest readers fail only with their own
// error types; a manifest that parses also yields its signed bytes and a
// (false) signature verdict without throwing.

#include "runtime/helper_policy.h"
#include "runtime/release_authorization.h"
#include "runtime/release_manifest.h"
#include "runtime/wire_messages.h"
#include "tests/runtime/support/fixtures.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using namespace vornel::runtime::internal;

namespace {

// Each entry is a path of member names from the top of the manifest down. The first input byte
// picks one modulo the 14 entries, so adding or moving an entry changes what saved inputs reach.
const std::vector<std::vector<std::string>> kManifestPaths = {
    {"version"}, {"generatedAt"}, {"minimumUpdaterVersion"}, {"artifact"}, {"artifact", "url"},
    {"install"}, {"install", "inno"}, {"install", "macosDmg"}, {"install", "macosPkg"}, {"minimumOS"},
    {"deltaArtifacts"}, {"signature", "value"}, {"channel"}, {"platform"},
};

// Exceptions of types not caught here leave the function and end the process, which the fuzzer
// reports as a finding.
void readManifest(std::string_view bytes)
{
    try {
        const ReleaseManifest manifest = ReleaseManifest::parse(bytes);
        (void)manifest.signedBytes();
        // The key is 32 bytes of 0x01, under which no fuzzed manifest should verify. A trap is
        // used because a handler cannot swallow it.
        if (manifest.verifySignature({{"release-root-1", std::string(32, '\x01')}}))
            __builtin_trap();
    } catch (const JsonError &) {
    }
    // A separate try block, so this reader also runs when the parse above has thrown.
    try {
        (void)requireCanonicalManifestBytes(bytes);
    } catch (const JsonError &) {
    } catch (const NativeInstallAuthorizationError &) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    try {
        NativeInstallCommand::parse(bytes);
    } catch (const NativeInstallWireError &) {
    }
    try {
        HelperPolicyDocument::parse(bytes, "com.example.app", 1);
    } catch (const HelperPolicyError &) {
    }
    try {
        (void)decodeBase64Strict(bytes);
    } catch (const JsonError &) {
    }
    readManifest(bytes);
    // Needed before data[0] is read and before substr(1), which throws on an empty view.
    if (size == 0)
        return 0;

    // A valid manifest with one member replaced by fuzzed content.
    static const JsonValue base = vornel::testing::validManifestDocument();
    // The first byte is the selector, so it is left out of the content.
    const std::string content(bytes.substr(1));
    JsonValue replacement;
    try {
        replacement = JsonValue::parse(content);
    } catch (const JsonError &) {
        // Content that is not JSON is still used, as a string, so each non-empty input reaches the
        // edited manifest.
        replacement = JsonValue::fromString(content);
    }
    const auto &path = kManifestPaths[data[0] % kManifestPaths.size()];
    readManifest(JsonValue::serialize(vornel::testing::edited(base, path, replacement)));
    return 0;
}
