#pragma once

// Shared test material: hex and signing helpers, JSON editing, and valid
// canonical documents that tests vary one member at a time.

#include "runtime/json_value.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornel::testing {

using runtime::internal::JsonValue;

std::string hexDecode(std::string_view hex);
std::string hexEncode(std::string_view bytes);
// 64 copies of one hexadecimal digit.
std::string digest(char digit);

struct Ed25519KeyPair {
    std::string publicKey; // 32 raw bytes
    std::string secretKey; // 32 raw bytes
};
Ed25519KeyPair generateEd25519Key();
// Deterministic RFC 8032 signature (64 raw bytes).
std::string signEd25519(const Ed25519KeyPair &key, std::string_view message);

JsonValue object(std::initializer_list<std::pair<std::string, JsonValue>> members);
JsonValue text(std::string_view value);
JsonValue integer(std::int64_t value);
JsonValue strings(std::initializer_list<std::string_view> values);

// A copy of root with the member at path replaced, added, or (nullopt) removed.
JsonValue edited(const JsonValue &root, const std::vector<std::string> &path, std::optional<JsonValue> value);

inline constexpr std::string_view kTransactionId = "123e4567-e89b-42d3-a456-426614174000";
inline constexpr std::string_view kRequestNonce = "Req0nce_Req0nce-Req0nce_Req0nce-Req0nce_abc";
inline constexpr std::int64_t kCallerProcessId = 4242;

// A complete, valid install request for a protected directory replacement.
JsonValue validRequestDocument();

// The public key of RFC 8032 test 1, as the policy stores it.
std::string samplePublicKeyBase64();
// A valid protected policy (one install root, Authenticode signers) ...
JsonValue validProtectedPolicyDocument();
// ... and a valid portable one (no roots, SHA-256 signers, the helper's digest
// being helperSha256).
JsonValue validPortablePolicyDocument(std::string_view helperSha256);

// A normalised schema 3 manifest of a Windows ZIP release, with an empty
// signature value.
JsonValue validManifestDocument();

} // namespace vornel::testing
