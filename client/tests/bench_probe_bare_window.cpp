// A bare Qt Quick window of the login screen's shape (a label, two fields and
// a button) that reports its first frame: the yardstick bench_startup holds
// the program's own first frame against.
#include "support/first_frame_probe.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>

int main(int argc, char *argv[])
{
    QElapsedTimer sinceStart;
    sinceStart.start();
    QGuiApplication application(argc, argv);
    QQmlApplicationEngine engine;
    velmira::test::FirstFrameProbe probe(sinceStart, [](QQuickWindow &window) {
        return velmira::test::findItem(window.contentItem(), QStringLiteral("bareSubmit")) != nullptr;
    });
    engine.loadData(R"QML(
import QtQuick
import QtQuick.Controls.Basic

Window {
    width: 1200
    height: 800
    visible: true
    Column {
        anchors.centerIn: parent
        width: 400
        spacing: 12
        Label { text: "连接你的校园生活" }
        TextField { width: parent.width; placeholderText: "User Id" }
        TextField { width: parent.width; placeholderText: "Password"; echoMode: TextInput.Password }
        Button { objectName: "bareSubmit"; width: parent.width; text: "Sign In" }
    }
}
)QML");
    return application.exec();
}
