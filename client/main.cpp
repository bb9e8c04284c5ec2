#include <QGuiApplication>
#include <QQuickWindow>
#include <QQmlApplicationEngine>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

int main(int argc, char *argv[])
{
    QtWebEngineQuick::initialize();
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Velmira"));
    QQuickWindow window;
    window.setTitle(QStringLiteral("Velmira"));
    window.resize(1200, 800);
    window.show();
    return app.exec();
}
