#pragma once

// Tests that show mails in the real web engine (under the test script's X
// server).

#include "mail/widgets/native_html_mail_view.h"

#include <QGuiApplication>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTest>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

#include <optional>

namespace velmira::test {

// The main of such a test: the mail document scheme and the engine's set-up,
// both before the application object.
template <typename Test>
int runMailWebTest(int argc, char **argv)
{
    registerMailDocumentScheme();
    QtWebEngineQuick::initialize();
    QGuiApplication application(argc, argv);
    Test test;
    return QTest::qExec(&test, argc, argv);
}

// What `script` gives in the document the web view `web` shows, as the web
// engine built it: the script runs in the application's own world, which
// runs while the page's JavaScript is off. None when the engine has not
// answered within ten seconds.
inline std::optional<QString> runInApplicationWorld(QQuickItem *web, const QString &script)
{
    QQmlEngine *engine = qmlEngine(web);
    if (!engine)
        return std::nullopt;
    QQmlComponent component(engine);
    component.setData("import QtQml\nimport QtWebEngine\n"
                      "QtObject {\n"
                      "    id: probe\n"
                      "    property string result\n"
                      "    property bool answered: false\n"
                      "    function run(web, script) {\n"
                      "        web.runJavaScript(script, WebEngineScript.ApplicationWorld, function (result) {\n"
                      "            probe.result = String(result)\n"
                      "            probe.answered = true\n"
                      "        })\n"
                      "    }\n"
                      "}\n",
                      QUrl());
    // Kept by the view, so that an answer that comes late still finds it.
    QPointer<QObject> probe = component.create();
    if (!probe)
        return std::nullopt;
    probe->setParent(web);
    QMetaObject::invokeMethod(probe, "run", Q_ARG(QVariant, QVariant::fromValue<QObject *>(web)),
                              Q_ARG(QVariant, script));
    if (!QTest::qWaitFor([&] { return !probe || probe->property("answered").toBool(); }, 10000) || !probe)
        return std::nullopt;
    const QString result = probe->property("result").toString();
    probe->deleteLater();
    return result;
}

} // namespace velmira::test
