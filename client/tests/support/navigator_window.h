#pragma once

#include "widgets/root_navigator.h"
#include "support/qml_warnings.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QtTest>

#include <memory>

namespace velmira::test {

// A window of its own holding a real navigator with an empty home page, made
// in `engine` (which needs the Velmira.ShellCore plugin) and attached to `key`.
inline std::unique_ptr<QQuickWindow> makeNavigatorWindow(QQmlEngine &engine, NavigatorKey &key)
{
    failOnClientQmlWarnings();
    engine.addImportPath(QStringLiteral("qrc:/"));
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport QtQuick.Window\nimport Velmira.ShellCore\n"
                      "Window { width: 800; height: 600\n"
                      "  property alias navigator: navigator\n"
                      "  RootNavigator { id: navigator; anchors.fill: parent\n"
                      "    initialPage: Component { Item {} } } }",
                      QUrl(QStringLiteral("qrc:/tests/NavigatorWindow.qml")));
    if (!QTest::qWaitFor([&component] { return !component.isLoading(); }, 5000))
        qFatal("the navigator window did not load");
    std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow *>(component.create()));
    if (!window)
        qFatal("%s", qPrintable(component.errorString()));
    window->property("navigator").value<RootNavigator *>()->setKey(&key);
    return window;
}

} // namespace velmira::test
