#include "app/program_entry.h"
#include "core/preference_store.h"
#include "platform/multi_window.h"
#include "theme/zuvi_icons.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QtQml/qqmlextensionplugin.h>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

Q_IMPORT_QML_PLUGIN(Velmira_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AppServicesPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_ShellCorePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_StandInsPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_ShellPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_WebPlugin)

int main(int argc, char *argv[])
{
    QtWebEngineQuick::initialize();
    QGuiApplication application(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Velmira"));
    QGuiApplication::setOrganizationName(QStringLiteral("Velmira"));
    // Closing the main window ends the program, also while study windows are
    // open; study windows alone never keep it running after that.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    velmira::ZuviFonts::install();

    const QString preferencesPath = velmira::programPreferencesPath();
    QDir().mkpath(QFileInfo(preferencesPath).absolutePath());
    velmira::JsonFilePreferenceStore preferences(preferencesPath);

    velmira::ProgramContext context;
    context.preferences = &preferences;

    velmira::MultiWindow &windows = velmira::MultiWindow::instance();
    windows.setEntry([&context](velmira::AppWindow &window, const QStringList &arguments) {
        if (window.isMainWindow())
            QObject::connect(&window, &velmira::AppWindow::closed, qApp, &QCoreApplication::quit);
        velmira::startWindow(window, arguments, context);
    });
    windows.startMainWindow(QGuiApplication::arguments());
    const int result = application.exec();
    // Closes every window while the application object still exists.
    for (qint64 id : windows.windowIds()) {
        if (velmira::AppWindow *window = windows.window(id))
            window->close();
    }
    return result;
}
