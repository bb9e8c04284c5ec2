/*
 * Makes X.509 certificates with OpenSSL and hands them out as Qt objects, for tests that need a
 * TLS server. Each one takes the same path: a fresh key, a bare certificate around it, its issuer
 * name and extensions, then the signature, which comes last because it covers all the rest. The
 * authority's constructor does this once for itself and keeps the key and certificate, with which
 * issue() signs server certificates. OpenSSL objects become Qt ones by way of PEM text in memory.
 */
#include "support/test_ca.h"

#include <QSslConfiguration>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace velmira::test {

namespace {

struct PkeyDeleter {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct X509Deleter {
    void operator()(X509 *cert) const { X509_free(cert); }
};
struct BioDeleter {
    void operator()(BIO *bio) const { BIO_free(bio); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

void check(bool ok, const char *what)
{
    if (!ok)
        throw std::runtime_error(std::string("test CA: ") + what + " failed");
}

PkeyPtr newKey()
{
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// Parses `value` in OpenSSL's configuration syntax, where a leading "critical," marks the
// extension critical. The context names both certificates because some values are worked out from
// them: "hash" digests the public key of `cert`.
void addExtension(X509 *cert, X509 *issuer, int nid, const QByteArray &value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.constData());
    check(ext != nullptr, "extension");
    // The certificate stores a copy, appended last by -1, so the parsed extension still has to be
    // freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509Ptr newCertificate(EVP_PKEY *subjectKey, const QString &commonName)
{
    X509Ptr cert(X509_new());
    check(cert != nullptr, "certificate");
    // Versions count from zero: 2 means X.509 v3, the version that may carry extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // With the top bit clear the serial fits in 16 DER bytes; a set bit would need an extra zero
    // byte in front to stay positive.
    serial[0] &= 0x7f;
    BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Valid from a day ago, so clocks a little apart never matter.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    // The certificate takes its own reference, so the caller still owns the key. It must be set
    // before a "hash" extension is added.
    X509_set_pubkey(cert.get(), subjectKey);
    X509_NAME *name = X509_get_subject_name(cert.get());
    const QByteArray cn = commonName.toUtf8();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>(cn.constData()), -1, -1, 0);
    return cert;
}

QByteArray toPem(X509 *cert)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // The data belongs to the BIO, so it is copied before the BIO is freed on return.
    return QByteArray(data, int(size));
}

QByteArray toPem(EVP_PKEY *key)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, int(size));
}

QByteArray altNames(const QStringList &dnsNames)
{
    QByteArray text;
    for (const QString &dns : dnsNames)
        text += "DNS:" + dns.toUtf8() + ",";
    return text + "IP:127.0.0.1";
}

// Pass both issuer arguments or neither: with nulls the certificate names itself as issuer and is
// signed with its own key. The first DNS name is also the common name, "localhost" if there is
// none.
TlsIdentity makeServer(const QStringList &dnsNames, X509 *issuer, EVP_PKEY *issuerKey)
{
    PkeyPtr key = newKey();
    X509Ptr cert = newCertificate(key.get(), dnsNames.value(0, QStringLiteral("localhost")));
    X509 *signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), signer, NID_subject_alt_name, altNames(dnsNames));
    check(X509_sign(cert.get(), issuerKey ? issuerKey : key.get(), EVP_sha256()) > 0, "signing");
    TlsIdentity identity;
    identity.certificate = QSslCertificate(toPem(cert.get()));
    identity.privateKey = QSslKey(toPem(key.get()), QSsl::Ec);
    identity.chain << identity.certificate;
    if (issuer)
        identity.chain << QSslCertificate(toPem(issuer));
    // Qt reports PEM it cannot read as a null object rather than by throwing.
    check(!identity.certificate.isNull() && !identity.privateKey.isNull(), "conversion to Qt");
    return identity;
}

} // namespace

// Defined here so that the header needs no OpenSSL types.
struct TestCertificateAuthority::Keys {
    PkeyPtr key;
    X509Ptr cert;
};

TestCertificateAuthority::TestCertificateAuthority(const QString &commonName) : m_keys(std::make_unique<Keys>())
{
    m_keys->key = newKey();
    m_keys->cert = newCertificate(m_keys->key.get(), commonName);
    X509 *cert = m_keys->cert.get();
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(cert, cert, NID_subject_key_identifier, "hash");
    check(X509_sign(cert, m_keys->key.get(), EVP_sha256()) > 0, "signing the authority");
    m_certificate = QSslCertificate(toPem(cert));
}

// Has to stand where Keys is complete, since the unique_ptr deletes one.
TestCertificateAuthority::~TestCertificateAuthority() = default;

TlsIdentity TestCertificateAuthority::issue(const QStringList &dnsNames) const
{
    return makeServer(dnsNames, m_keys->cert.get(), m_keys->key.get());
}

void TestCertificateAuthority::trustInThisProcess() const
{
    // This is a copy, so the authority counts only once the configuration is set back. Sockets
    // that exist already keep their old configuration: call this before connecting.
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.addCaCertificate(m_certificate);
    QSslConfiguration::setDefaultConfiguration(config);
}

TlsIdentity TestCertificateAuthority::selfSigned(const QStringList &dnsNames)
{
    return makeServer(dnsNames, nullptr, nullptr);
}

} // namespace velmira::test
