#pragma once

// Tests that show pages in the real browser engine (under the test script's
// X server).

#include "platform/web_engine_runtime.h"
#include "support/test_ca.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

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
    return QProcess::execute(QStringLiteral("certutil"), {"-N", "-d", "sql:" + nss, "--empty-password"}) == 0
           && QProcess::execute(QStringLiteral("certutil"), {"-A", "-d", "sql:" + nss, "-n", "Velmira Test CA", "-t",
                                                             "C,,", "-i", pem}) == 0;
}

// The main of such a test: a throw-away HOME (the engine keeps its state and
// reads the trusted certificates there), the program's own link scheme and
// the engine's set-up, all before the application object.
template <typename Test>
int runWebEngineTest(int argc, char **argv)
{
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    registerAppLinkScheme();
    QtWebEngineQuick::initialize();
    QGuiApplication app(argc, argv);
    Test test;
    return QTest::qExec(&test, argc, argv);
}

} // namespace velmira::test
