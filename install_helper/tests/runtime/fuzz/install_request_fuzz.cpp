// The request reader refuses everything it does not accept with its own
// error, both for raw bytes and for a valid request with one member replaced
// by fuzzed content (which reaches the member rules far more often).

#include "runtime/install_request.h"
#include "tests/runtime/support/fixtures.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using namespace vornel::runtime::internal;

namespace {

// 25 entries, picked by the low six bits of the first byte. Entries beyond 64 could not be
// reached.
const std::vector<std::vector<std::string>> kPaths = {
    {"transactionId"}, {"policyId"}, {"packageId"}, {"strategy"}, {"provider"}, {"requestNonce"},
    {"schemaVersion"}, {"target", "class"}, {"target", "pathHint"}, {"target", "targetNameHint"},
    {"target", "executableRelativePath"}, {"target", "identityProofSha256"}, {"currentIdentity", "version"},
    {"desiredIdentity", "buildNumber"}, {"stage", "ownershipNonce"}, {"stage", "artifactLength"},
    {"signedDescriptor", "keyId"}, {"signedDescriptor", "signatureBase64"}, {"caller", "processId"},
    {"caller", "processStartIdentity"}, {"caller", "packageId"}, {"caller", "signerIdentity"},
    {"diagnosticsDestination", "kind"}, {"diagnosticsDestination", "stream"}, {"note"},
};

// Swallows only the reader's own error; another exception type escapes and ends the process as a
// finding.
void read(std::string_view payload)
{
    try {
        NativeInstallRequest::parse(payload);
    } catch (const NativeInstallProtocolError &) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    // The raw pass uses the whole input, including the byte that later serves as selector.
    read(bytes);
    if (size == 0)
        return 0;

    static const JsonValue base = vornel::testing::validRequestDocument();
    const std::uint8_t selector = data[0];
    const std::string content(bytes.substr(1));
    JsonValue replacement;
    // The top two bits choose the kind of value: 0 a string, 1 an integer, 2 and 3 parsed JSON.
    // The low six choose the member, so 0x47 puts an integer into target.class, entry 7.
    switch (selector >> 6) {
    case 0:
        replacement = JsonValue::fromString(content);
        break;
    case 1: {
        std::int64_t n = 0;
        // Reads up to eight bytes, most significant first: 01 02 gives 258, and empty content
        // gives 0. The cap keeps the result within 64 bits.
        for (const char c : content.substr(0, 8))
            n = (n << 8) | static_cast<unsigned char>(c);
        replacement = JsonValue::fromInteger(n);
        break;
    }
    default:
        try {
            replacement = JsonValue::parse(content);
        } catch (const JsonError &) {
            // Keeps inputs that are not valid JSON useful by passing them on as a string.
            replacement = JsonValue::fromString(content);
        }
    }
    // The modulo keeps the index in range: 0x3F is 63, and 63 % 25 selects entry 13.
    const auto &path = kPaths[(selector & 0x3F) % kPaths.size()];
    read(JsonValue::serialize(vornel::testing::edited(base, path, replacement)));
    return 0;
}
