#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <optional>
#include <stdexcept>

namespace velmira::sm2 {

// Encryption failed for a reason other than the key (an empty plaintext, which
// OpenSSL refuses, or a library failure). The text never holds the plaintext.
class Sm2Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An SM2 public key given as the 128 hex digits of x and y (without the
// leading "04"). None when the text is not exactly that, or the point is not
// on the curve. Throws Sm2Error when OpenSSL cannot be opened.
class PublicKey {
public:
    static std::optional<PublicKey> fromHex(QStringView xyHex);

    PublicKey(const PublicKey &other);
    PublicKey &operator=(const PublicKey &other);
    ~PublicKey();

    // SM2 encryption (SM3 digest, fresh ephemeral key) of `plaintext`, as
    // lower-case hex of "04" || x1 || y1 || C3 || C2. Throws Sm2Error.
    QString encryptToHex(const QByteArray &plaintext) const;

private:
    explicit PublicKey(void *pkey) : m_pkey(pkey) {}
    void *m_pkey; // EVP_PKEY
};

// The DER ciphertext that OpenSSL writes, SEQUENCE { INTEGER x1, INTEGER y1,
// OCTET STRING C3, OCTET STRING C2 }, in the raw form x1 || y1 || C3 || C2
// with each coordinate exactly 32 bytes (a sign byte dropped, a short value
// left-padded). None for anything else, trailing bytes included.
std::optional<QByteArray> derCiphertextToRaw(const QByteArray &der);

} // namespace velmira::sm2
