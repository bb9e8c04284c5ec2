#pragma once

#include "runtime/json_value.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornel::runtime::internal {

// Strict RFC 4648 base64 with "=" padding and zero padding bits; raises
// JsonError ("Invalid base64 length.", "Invalid base64 padding.",
// "Invalid base64 byte.", "Non-canonical base64 padding bits.").
std::string decodeBase64Strict(std::string_view text);
std::string encodeBase64(std::string_view bytes);

struct SemanticVersion {
    std::string text; // the trimmed input
    std::int64_t major = 0;
    std::int64_t minor = 0;
    std::int64_t patch = 0;
    std::vector<std::string> prerelease;

    // Build metadata after "+" is accepted and not interpreted.
    static SemanticVersion parse(std::string_view text);
};

struct Iso8601Instant {
    std::int64_t seconds = 0;     // since 1970-01-01T00:00:00Z
    std::int32_t microseconds = 0; // 0 to 999,999
    friend bool operator==(const Iso8601Instant &, const Iso8601Instant &) = default;
};

Iso8601Instant parseIso8601Instant(std::string_view text);
// Always with a fraction: three digits for whole milliseconds, else six.
std::string formatIso8601Instant(const Iso8601Instant &instant);

struct ReleaseArtifact {
    std::string kind;
    std::string url;
    std::string sha256;
    std::int64_t length = 0;
    JsonValue canonical; // {kind, url, sha256, length}
};

struct ReleaseSignature {
    std::string algorithm;
    std::string publicKeyId;
    std::string value;
};

// The signed description of one release (schema 3), as parsed and normalised.
struct ReleaseManifest {
    std::int64_t schemaVersion = 3;
    std::string packageId;
    std::string appName;
    std::string version;
    std::optional<std::int64_t> buildNumber;
    std::string platform;
    std::string channel;
    ReleaseArtifact artifact;
    JsonValue install;
    JsonValue privilegedInstall;
    std::optional<ReleaseSignature> signature;
    std::string minimumUpdaterVersion;
    std::map<std::string, std::string> minimumOS;
    std::vector<JsonValue> deltaArtifacts;
    std::string generatedAt;
    JsonValue normalizedDocument;

    // Raises JsonError with the reader's, the accessors' or the manifest's texts.
    static ReleaseManifest parse(std::string_view bytes);

    // The canonical normalised document with the signature's value blanked.
    std::string signedBytes() const;

    // keys: key id -> raw public key. Every defect gives false.
    bool verifySignature(const std::map<std::string, std::string, std::less<>> &keys) const;

    // Raises JsonError when the install section does not fit the artifact.
    static void validateInstallStrategy(const JsonValue &privilegedInstall, std::string_view platform,
                                        std::string_view artifactKind, bool hasBuildNumber);
};

} // namespace vornel::runtime::internal
