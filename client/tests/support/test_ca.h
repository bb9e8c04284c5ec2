#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QStringList>

#include <memory>

namespace velmira::test {

// A certificate and its private key, as a TLS server presents them.
struct TlsIdentity {
    QSslCertificate certificate;
    QSslKey privateKey;
    QList<QSslCertificate> chain; // the certificate, then its issuers
};

// A certificate authority made at test time (EC P-256), which issues server
// certificates for any host names a test needs. trustInThisProcess() makes
// the client side of this process accept them; nothing outside the process
// trusts them.
class TestCertificateAuthority {
public:
    explicit TestCertificateAuthority(const QString &commonName = QStringLiteral("Velmira Test CA"));
    ~TestCertificateAuthority();
    TestCertificateAuthority(const TestCertificateAuthority &) = delete;
    TestCertificateAuthority &operator=(const TestCertificateAuthority &) = delete;

    QSslCertificate certificate() const { return m_certificate; }

    // A server certificate whose subject alternative names are `dnsNames`
    // (wildcards such as "*.zuvi.test" allowed) and the loopback address.
    TlsIdentity issue(const QStringList &dnsNames) const;

    // Adds the authority to the default TLS configuration of this process.
    void trustInThisProcess() const;

    // A certificate that signs itself, trusted by nobody: for TLS failures.
    static TlsIdentity selfSigned(const QStringList &dnsNames);

private:
    struct Keys;
    std::unique_ptr<Keys> m_keys;
    QSslCertificate m_certificate;
};

} // namespace velmira::test
