#pragma once

#include <string>
#include <string_view>

namespace vornel::runtime::internal {

// Initialises libgcrypt once per process (version check, no secure memory:
// the helper only verifies and digests public data). Every function below
// calls it; code that talks to libgcrypt directly calls it first too.
void ensureCryptoReady();

// SHA-256 of the bytes: 32 raw bytes, or 64 lower-case hexadecimal digits.
std::string sha256Digest(std::string_view bytes);
std::string computeSha256Hex(std::string_view bytes);

// Ed25519 verification (RFC 8032, SHA-512, raw 32-byte key, 64-byte R || S).
// Wrong lengths, an S not below the group order and every libgcrypt refusal
// give false; it never throws for bad input.
bool verifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature);

// True when the 32 little-endian bytes are numerically below the Ed25519
// group order L. libgcrypt reduces S instead of refusing it, which would make
// signatures malleable.
bool isEd25519ScalarCanonical(std::string_view littleEndianScalar);

} // namespace vornel::runtime::internal
