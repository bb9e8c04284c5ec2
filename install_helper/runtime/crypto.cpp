/*
 * Computes SHA-256 digests and verifies Ed25519 signatures with libgcrypt. Hashing and
 * verification share one library setup, run on first use. When it fails, hashing throws, while
 * verification answers false. Signatures must pass length and scalar range checks before libgcrypt
 * sees them.
 */
#include "runtime/crypto.h"

#include <gcrypt.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <stdexcept>

namespace vornel::runtime::internal {

namespace {

// The order of the Ed25519 base point, 2^252 + 27742317777372353535851937790883648493,
// as little-endian bytes.
constexpr std::array<std::uint8_t, 32> kEd25519Order = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10,
};

// Frees the expression on every early return of the verification; a build that failed leaves null
// and nothing to free.
struct SexpHolder {
    gcry_sexp_t sexp = nullptr;
    ~SexpHolder()
    {
        if (sexp)
            gcry_sexp_release(sexp);
    }
};

} // namespace

void ensureCryptoReady()
{
    static std::once_flag once;
    static bool ready = false;
    // Runs once even when the version is too old: ready then stays false and every later call
    // throws too. The version check must come first because it initializes the library.
    std::call_once(once, [] {
        if (!gcry_check_version("1.10.0"))
            return;
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        ready = true;
    });
    if (!ready)
        throw std::runtime_error("libgcrypt is unavailable");
}

std::string sha256Digest(std::string_view bytes)
{
    ensureCryptoReady();
    std::string digest(32, '\0');
    gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(), bytes.data(), bytes.size());
    return digest;
}

std::string computeSha256Hex(std::string_view bytes)
{
    static constexpr char kHex[] = "0123456789abcdef";
    const std::string digest = sha256Digest(bytes);
    std::string out;
    out.reserve(64);
    for (const char c : digest) {
        // Without the unsigned step a byte such as 0xA7 could be negative and index before the
        // table; here it gives "a7".
        const auto b = static_cast<unsigned char>(c);
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
    return out;
}

bool isEd25519ScalarCanonical(std::string_view littleEndianScalar)
{
    if (littleEndianScalar.size() != 32)
        return false;
    // Starts at the most significant byte, so the first difference decides: a top byte of 0x0f
    // passes, 0x11 fails, 0x10 moves on to byte 30.
    for (int i = 31; i >= 0; --i) {
        const auto b = static_cast<std::uint8_t>(littleEndianScalar[size_t(i)]);
        if (b != kEd25519Order[size_t(i)])
            return b < kEd25519Order[size_t(i)];
    }
    return false; // equal to L
}

bool verifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature)
{
    if (publicKey.size() != 32 || signature.size() != 64)
        return false;
    // The second half is the scalar S. Without this check, S plus the order could pass as another
    // signature for the same message.
    if (!isEd25519ScalarCanonical(signature.substr(32)))
        return false;
    try {
        ensureCryptoReady();
    } catch (const std::exception &) {
        return false;
    }
    SexpHolder key, sig, data;
    if (gcry_sexp_build(&key.sexp, nullptr, "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))", int(publicKey.size()),
                        publicKey.data()))
        return false;
    if (gcry_sexp_build(&sig.sexp, nullptr, "(sig-val(eddsa(r %b)(s %b)))", 32, signature.data(), 32,
                        signature.data() + 32))
        return false;
    // A frame or manifest is far below INT_MAX bytes; refuse anything that is not.
    if (message.size() > 0x7FFFFFFF)
        return false;
    // An empty message may have a null data pointer, so a literal stands in.
    if (gcry_sexp_build(&data.sexp, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))", int(message.size()),
                        message.empty() ? "" : message.data()))
        return false;
    return gcry_pk_verify(sig.sexp, data.sexp, key.sexp) == 0;
}

} // namespace vornel::runtime::internal
