#pragma once

// Tests that show pages in the real browser engine (under the test script's
// X server).

#include "platform/web_engine_runtime.h"
#include "support/test_ca.h"
#include "support/web_engine_trust.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

namespace velmira::test {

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
