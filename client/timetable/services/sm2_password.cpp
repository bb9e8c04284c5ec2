/*
 * Encrypts bytes under an SM2 public key with OpenSSL and rewrites the DER result as
 * fixed-position hex. A key comes from PublicKey::fromHex, which validates the text and the point;
 * encryptToHex then passes OpenSSL's output to derCiphertextToRaw, which takes it apart with
 * readElement and coordinate. Each PublicKey owns one reference to a shared EVP_PKEY. Malformed
 * input to the parsers gives an empty optional, while encryption failures throw Sm2Error.
 */
#include "timetable/services/sm2_password.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <memory>

namespace velmira::sm2 {

namespace {

constexpr int kCoordinateBytes = 32;
constexpr int kDigestBytes = 32;

struct PkeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct CtxFree {
    void operator()(EVP_PKEY_CTX *ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// Needed because QByteArray::fromHex silently skips other characters and would yield a point that
// is too short.
bool isHexDigit(QChar c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// One DER element of `tag` at `pos`; its content, with `pos` moved past it.
std::optional<QByteArray> readElement(const QByteArray &der, qsizetype &pos, unsigned char tag)
{
    if (pos + 2 > der.size() || static_cast<unsigned char>(der[pos]) != tag)
        return std::nullopt;
    ++pos;
    qsizetype length = static_cast<unsigned char>(der[pos++]);
    // Long form: the low seven bits count the length bytes that follow, so 82 01 00 means 256. A
    // count of 0 is the indefinite form, which DER forbids; the cap of 3 keeps the length below
    // 2^24.
    if (length & 0x80) {
        const int count = int(length & 0x7f);
        if (count == 0 || count > 3 || pos + count > der.size())
            return std::nullopt;
        length = 0;
        for (int i = 0; i < count; ++i)
            length = (length << 8) | static_cast<unsigned char>(der[pos++]);
    }
    // mid() would quietly shorten an overlong request, so a truncated element has to be caught
    // here.
    if (length > der.size() - pos)
        return std::nullopt;
    const QByteArray content = der.mid(pos, length);
    pos += length;
    return content;
}

// A non-negative INTEGER's content as exactly 32 bytes.
std::optional<QByteArray> coordinate(const QByteArray &integer)
{
    if (integer.isEmpty())
        return std::nullopt;
    QByteArray bytes = integer;
    // DER puts a zero byte before a value whose top bit is set, so 32 bytes starting with 9A
    // arrive as 33. Without that zero the top bit means a negative number.
    if (bytes.size() == kCoordinateBytes + 1 && bytes[0] == '\0')
        bytes.remove(0, 1);
    else if (static_cast<unsigned char>(bytes[0]) & 0x80)
        return std::nullopt; // negative
    if (bytes.size() > kCoordinateBytes)
        return std::nullopt;
    return QByteArray(kCoordinateBytes - bytes.size(), '\0') + bytes;
}

} // namespace

std::optional<QByteArray> derCiphertextToRaw(const QByteArray &der)
{
    qsizetype pos = 0;
    const auto sequence = readElement(der, pos, 0x30);
    if (!sequence || pos != der.size())
        return std::nullopt;
    qsizetype inner = 0;
    const auto x1 = readElement(*sequence, inner, 0x02);
    // Each read depends on the one before, so testing c2 alone covers all four.
    const auto y1 = x1 ? readElement(*sequence, inner, 0x02) : std::nullopt;
    const auto c3 = y1 ? readElement(*sequence, inner, 0x04) : std::nullopt;
    const auto c2 = c3 ? readElement(*sequence, inner, 0x04) : std::nullopt;
    // A fixed C3 size lets a reader split the raw form by offset: x1 at 0, y1 at 32, C3 at 64, C2
    // from 96.
    if (!c2 || inner != sequence->size() || c3->size() != kDigestBytes)
        return std::nullopt;
    const auto x = coordinate(*x1);
    const auto y = coordinate(*y1);
    if (!x || !y)
        return std::nullopt;
    return *x + *y + *c3 + *c2;
}

std::optional<PublicKey> PublicKey::fromHex(QStringView xyHex)
{
    if (xyHex.size() != 4 * kCoordinateBytes || !std::all_of(xyHex.begin(), xyHex.end(), isHexDigit))
        return std::nullopt;
    QByteArray point = QByteArray::fromHex(xyHex.toLatin1());
    // 04 marks an uncompressed point, giving 1 + 64 = 65 bytes.
    point.prepend('\x04');

    CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0)
        return std::nullopt;
    // The parameters point into group and point rather than copying them, so both must live until
    // EVP_PKEY_fromdata returns.
    char group[] = "SM2";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), std::size_t(point.size())),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY *raw = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) <= 0 || !raw)
        return std::nullopt;
    PkeyPtr key(raw);
    // The import already refuses most bad points; the explicit check makes
    // "on the curve" a rule of this function, not of one library version.
    CtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) <= 0)
        return std::nullopt;
    // release() hands the single reference to the new object, whose destructor frees it.
    return PublicKey(key.release());
}

// Shares the key and adds a reference. No move operations are declared, so a move copies as well
// and m_pkey never becomes null.
PublicKey::PublicKey(const PublicKey &other) : m_pkey(other.m_pkey)
{
    EVP_PKEY_up_ref(static_cast<EVP_PKEY *>(m_pkey));
}

PublicKey &PublicKey::operator=(const PublicKey &other)
{
    if (this != &other) {
        EVP_PKEY_up_ref(static_cast<EVP_PKEY *>(other.m_pkey));
        EVP_PKEY_free(static_cast<EVP_PKEY *>(m_pkey));
        m_pkey = other.m_pkey;
    }
    return *this;
}

PublicKey::~PublicKey()
{
    EVP_PKEY_free(static_cast<EVP_PKEY *>(m_pkey));
}

QString PublicKey::encryptToHex(const QByteArray &plaintext) const
{
    if (plaintext.isEmpty())
        throw Sm2Error("sm2: an empty plaintext cannot be encrypted");
    CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, static_cast<EVP_PKEY *>(m_pkey), nullptr));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0)
        throw Sm2Error("sm2: cannot set up the encryption");
    const auto *in = reinterpret_cast<const unsigned char *>(plaintext.constData());
    std::size_t length = 0;
    // A null output buffer asks only for an upper bound on the size.
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &length, in, std::size_t(plaintext.size())) <= 0)
        throw Sm2Error("sm2: cannot size the ciphertext");
    QByteArray der(qsizetype(length), '\0');
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char *>(der.data()), &length, in,
                         std::size_t(plaintext.size()))
        <= 0)
        throw Sm2Error("sm2: encryption failed");
    // The real DER may be shorter than the bound, and derCiphertextToRaw refuses trailing bytes.
    der.truncate(qsizetype(length));
    const std::optional<QByteArray> raw = derCiphertextToRaw(der);
    // C2 is as long as the plaintext: 8 bytes give 64 + 32 + 8 = 104 raw bytes, or 210 hex digits
    // with the "04".
    if (!raw || raw->size() != 2 * kCoordinateBytes + kDigestBytes + plaintext.size())
        throw Sm2Error("sm2: unexpected ciphertext form");
    return QString::fromLatin1("04" + raw->toHex());
}

} // namespace velmira::sm2
