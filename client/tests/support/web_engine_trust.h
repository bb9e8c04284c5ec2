#pragma once

#include "support/test_ca.h"

#include <QDir>
#include <QFile>
#include <QProcess>

namespace velmira::test {

// The engine trusts the NSS database under HOME, not Qt's settings: puts
// `authority` there. False when the database could not be made.
inline bool trustInWebEngineHome(const TestCertificateAuthority &authority)
{
    const QString nss = QDir::home().filePath(QStringLiteral(".pki/nssdb"));
    const QString pem = QDir::home().filePath(QStringLiteral("ca.pem"));
    QFile file(pem);
    if (!QDir().mkpath(nss) || !file.open(QIODevice::WriteOnly))
        return false;
    file.write(authority.certificate().toPem());
    file.close();
    // Made once per home: asked to make it again, certutil waits for the
    // database's password on a terminal.
    const bool made = QFile::exists(nss + QStringLiteral("/cert9.db"))
                      || QProcess::execute(QStringLiteral("certutil"), {"-N", "-d", "sql:" + nss, "--empty-password"}) == 0;
    return made
           && QProcess::execute(QStringLiteral("certutil"), {"-A", "-d", "sql:" + nss, "-n", "Velmira Test CA", "-t",
                                                             "C,,", "-i", pem}) == 0;
}

} // namespace velmira::test
