#include "app/program_entry.h"

#include "app/study_window_app.h"
#include "app/window_start.h"
#include "platform/known_folders.h"
#include "platform/multi_window.h"
#include "platform/process_memory.h"
#include "platform/termination_signals.h"
#include "platform/web_engine_runtime.h"
#include "models/assistant_action.h"
#include "state/mail_assistant_intent_controller.h"
#include "state/mail_radar_background_coordinator.h"

#include "core/preference_store.h"
#include "theme/zuvi_icons.h"
#include "widgets/native_html_mail_view.h"
#include "widgets/student_avatar_stage.h"
#include "widgets/tinted_svg.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPointer>

#include <memory>

namespace velmira {

QCoro::Task<> startWindow(AppWindow &window, QStringList arguments, ProgramContext context)
{
    const WindowStart start =
        chooseWindowStart(arguments, window.arguments(), context.environment, context.temporaryFolder);
    if (start.studyDocuments) {
        StudyWindowApp::Dependencies dependencies;
        dependencies.preferences = context.preferences;
        dependencies.windows = context.appDependencies.windows;
        dependencies.clock = context.appDependencies.clock;
        auto *app = new StudyWindowApp(window, *start.studyDocuments, std::move(dependencies));
        window.adopt(app);
        app->start();
        co_return;
    }
    QPointer<AppWindow> guard(&window);
    co_await StudentAvatarRiveRuntime::initialize();
    if (!guard || guard->isClosed())
        co_return;
    ZuviApp::Dependencies dependencies = context.appDependencies;
    if (!dependencies.preferences)
        dependencies.preferences = context.preferences;
    dependencies.updateCheckAfterFirstFrame = true;
    auto *app = new ZuviApp(start.bridge, std::move(dependencies));
    guard->adopt(app);
    app->start();
    if (app->build(*guard))
        guard->show();
}

bool windowsRenderWithOpenGL(int argc, char **argv)
{
    // The attribute makes the application create the shared context at once,
    // which loads the OpenGL driver (with a software rasteriser, a compiler)
    // before the first frame. Windows drawn without OpenGL have no context to
    // share, and the web engine makes its own when it first loads.
    if (qEnvironmentVariable("QT_QUICK_BACKEND") == u"software" || qEnvironmentVariable("QT_QUICK_BACKEND") == u"sw")
        return false;
    QString platform = qEnvironmentVariable("QT_QPA_PLATFORM");
    for (int i = 1; i + 1 < argc; ++i) {
        if (qstrcmp(argv[i], "-platform") == 0)
            platform = QString::fromLocal8Bit(argv[i + 1]);
    }
    platform = platform.section(u':', 0, 0);
    return platform != u"offscreen" && platform != u"minimal";
}

QString programPreferencesPath()
{
    return QDir(SystemKnownFolders::instance().applicationSupport()).filePath(QStringLiteral("preferences.json"));
}

int runProgram(int &argc, char **argv, const ProgramOptions &options)
{
    // A web view shares its OpenGL context with the windows; the attribute
    // must be set before the application object exists. Setting it here
    // instead of through the web engine's own set-up keeps the engine's
    // libraries unloaded until a page first shows a web view.
    if (windowsRenderWithOpenGL(argc, argv))
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // Before the first thread: see limitAllocatorArenas.
    limitAllocatorArenas();
    // The HTML mail view serves its documents under a scheme of its own; the
    // engine, loaded when the first web view needs it, learns every declared
    // scheme before it makes its first object.
    registerMailDocumentScheme();
    registerAppLinkScheme();
    QGuiApplication application(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Velmira"));
    QGuiApplication::setOrganizationName(QStringLiteral("Velmira"));
    // Closing the main window ends the program, also while study windows are
    // open; study windows alone never keep it running after that.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    // The fonts are read on a thread of their own and the main window's
    // screens compiled on the QML loader thread while this one sets up the
    // application object; the window waits for both before its first item.
    ZuviFonts::prepareInBackground();
    MultiWindow &windows = MultiWindow::instance();
    windows.preloadMainWindow(ZuviApp::kFrameUrl);
    installBrandWindowIcon();

    ProgramContext context;
    std::unique_ptr<JsonFilePreferenceStore> preferences;
    if (options.prepare)
        options.prepare(context);
    if (!context.preferences) {
        const QString preferencesPath = programPreferencesPath();
        QDir().mkpath(QFileInfo(preferencesPath).absolutePath());
        preferences = std::make_unique<JsonFilePreferenceStore>(preferencesPath);
        context.preferences = preferences.get();
    }

    windows.setEntry([&context](AppWindow &window, const QStringList &arguments) {
        if (window.isMainWindow())
            QObject::connect(&window, &AppWindow::closed, qApp, &QCoreApplication::quit);
        startWindow(window, arguments, context);
    });
    // Asked to end by the system: close as the user closing the main window
    // does; asked again meanwhile, stop waiting for it.
    bool closing = false;
    installTerminationHandler([&windows, &closing] {
        AppWindow *main = nullptr;
        for (qint64 id : windows.windowIds()) {
            if (AppWindow *window = windows.window(id); window && window->isMainWindow() && !window->isClosed())
                main = window;
        }
        if (closing || !main) {
            QCoreApplication::quit();
            return;
        }
        closing = true;
        main->close();
    });
    windows.startMainWindow(QGuiApplication::arguments());
    const int result = application.exec();
    installTerminationHandler({});
    // Closes every window while the application object still exists.
    for (qint64 id : windows.windowIds()) {
        if (AppWindow *window = windows.window(id))
            window->close();
    }
    return result;
}

} // namespace velmira
