/*
 * Checks Ed25519 verification and SHA-256 hashing against known vectors, altered copies of them
 * and a key made by the test fixtures. Inputs are written as hex and decoded to raw bytes, the
 * form the verifier takes. Refusal cases start from a signature that verifies and change one thing
 * at a time, so a failure points at that change.
 */
#include "runtime/crypto.h"

#include "tests/runtime/support/fixtures.h"

#include <gtest/gtest.h>

using namespace vornel::runtime::internal;
using vornel::testing::hexDecode;

namespace {

struct Vector {
    const char *publicKey;
    const char *message;
    const char *signature;
};

// RFC 8032, section 7.1, tests 1 to 3.
const Vector kRfc8032[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

// Adds the group order L to the little-endian scalar S (S + L < 2^256 here).
std::string plusGroupOrder(std::string scalar)
{
    // Little-endian like the scalar: 0xed is the lowest byte and 0x10 the highest, so the loop can
    // add from index 0 upwards.
    const std::string order = hexDecode("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    unsigned carry = 0;
    for (size_t i = 0; i < 32; ++i) {
        // The casts matter where char is signed, since 0xed would otherwise count as -19. A sum is
        // at most 255 + 255 + 1 = 511, so the carry is 0 or 1. For the second vector, 0x08 + 0xed
        // stores 0xf5 with no carry, then 0x5a + 0xd3 = 0x12d stores 0x2d and carries 1.
        const unsigned sum = static_cast<unsigned char>(scalar[i]) + static_cast<unsigned char>(order[i]) + carry;
        scalar[i] = char(sum & 0xFF);
        carry = sum >> 8;
    }
    return scalar;
}

} // namespace

TEST(Ed25519, AcceptsTheRfc8032VectorsAndNothingAltered)
{
    for (const Vector &v : kRfc8032) {
        const std::string key = hexDecode(v.publicKey);
        const std::string message = hexDecode(v.message);
        const std::string signature = hexDecode(v.signature);
        EXPECT_TRUE(verifyEd25519(key, message, signature)) << v.signature;

        std::string flipped = signature;
        // Byte 5 lies in R, the first 32 bytes, so the length and the scalar stay valid.
        flipped[5] = char(flipped[5] ^ 0x01);
        EXPECT_FALSE(verifyEd25519(key, message, flipped));
        EXPECT_FALSE(verifyEd25519(key, message + "x", signature));
        // A 31-byte key, and below it a 63-byte signature, must give false rather than an
        // exception.
        EXPECT_FALSE(verifyEd25519(key.substr(1), message, signature));
        EXPECT_FALSE(verifyEd25519(key, message, signature.substr(1)));
    }
}

TEST(Ed25519, RefusesTheMalleableScalarSPlusL)
{
    const Vector &v = kRfc8032[1];
    const std::string signature = hexDecode(v.signature);
    // R is kept and S becomes S + L, which stands for the same multiple of the base point, so only
    // the range check on S can refuse it.
    const std::string malleable = signature.substr(0, 32) + plusGroupOrder(signature.substr(32));
    ASSERT_NE(malleable, signature);
    EXPECT_FALSE(isEd25519ScalarCanonical(malleable.substr(32)));
    EXPECT_FALSE(verifyEd25519(hexDecode(v.publicKey), hexDecode(v.message), malleable));

    // L itself is refused, L - 1 is the largest canonical scalar.
    std::string order = hexDecode("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    EXPECT_FALSE(isEd25519ScalarCanonical(order));
    // Lowering the lowest byte from 0xed to 0xec gives L - 1 without a borrow.
    order[0] = char(0xec);
    EXPECT_TRUE(isEd25519ScalarCanonical(order));
}

TEST(Ed25519, VerifiesWhatAGeneratedKeySigned)
{
    const auto key = vornel::testing::generateEd25519Key();
    const std::string signature = vornel::testing::signEd25519(key, "release manifest bytes");
    EXPECT_TRUE(verifyEd25519(key.publicKey, "release manifest bytes", signature));
    // The messages differ in one bit: s is 0x73 and S is 0x53.
    EXPECT_FALSE(verifyEd25519(key.publicKey, "release manifest byteS", signature));
}

TEST(Sha256, KnownDigests)
{
    EXPECT_EQ(computeSha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(computeSha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256Digest("abc"), hexDecode("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}
