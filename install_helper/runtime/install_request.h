#pragma once

#include "runtime/json_value.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vornel::runtime::internal {

// The request reader's refusal; the message is a camelCase code, possibly
// followed by ":" and a field path.
class NativeInstallProtocolError : public std::runtime_error {
public:
    explicit NativeInstallProtocolError(const std::string &code) : std::runtime_error(code), m_code(code) {}
    const std::string &code() const noexcept { return m_code; }

private:
    std::string m_code;
};

struct NativeInstallTarget {
    std::string targetClass; // the JSON key is "class"
    std::string pathHint;
    std::string targetNameHint;
    std::string executableRelativePath;
    std::string identityProofSha256;
};

struct NativeInstallIdentity {
    std::string version;
    std::int64_t buildNumber = 0;
    std::string packageIdentitySha256;
};

struct NativeInstallStage {
    std::string pathHint;
    std::string ownershipNonce;
    std::string provenanceSha256;
    std::string artifactSha256;
    std::int64_t artifactLength = 0;
};

struct NativeInstallSignedDescriptor {
    std::string canonicalSha256;
    std::string signatureAlgorithm;
    std::string keyId;
    std::string signatureBase64;
};

struct NativeInstallCaller {
    std::int64_t processId = 0; // 1 to 4,294,967,295
    std::string processStartIdentity;
    std::string executableSha256;
    std::string packageId;
    std::string signerIdentity;
};

struct NativeInstallDiagnosticsDestination {
    bool present = false;
    std::string kind;
    std::string stream;
};

// The first frame of a one-shot install session. The reader fixes the form
// completely and interprets nothing; it is a pure function of the bytes.
struct NativeInstallRequest {
    std::int64_t schemaVersion = 0;
    std::int64_t protocolVersion = 0;
    std::string transactionId;
    std::string policyId;
    std::string packageId;
    std::string strategy;
    std::string provider;
    NativeInstallTarget target;
    NativeInstallIdentity currentIdentity;
    NativeInstallIdentity desiredIdentity;
    NativeInstallStage stage;
    NativeInstallSignedDescriptor signedDescriptor;
    NativeInstallCaller caller;
    std::string requestNonce;
    NativeInstallDiagnosticsDestination diagnosticsDestination;

    // Raises NativeInstallProtocolError only.
    static NativeInstallRequest parse(std::string_view payload);
};

// Strict UTF-8 code point count; nullopt for malformed, over-long, surrogate
// or out-of-range sequences.
std::optional<std::size_t> countUtf8CodePoints(std::string_view bytes) noexcept;

// "name" under the root, "parent.name" below it.
std::string joinFieldPath(std::string_view parent, std::string_view name);

} // namespace vornel::runtime::internal
