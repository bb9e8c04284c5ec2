#include "app/program_entry.h"

#include "app/study_window_app.h"
#include "app/window_start.h"
#include "platform/known_folders.h"
#include "platform/multi_window.h"
#include "platform/private_folder.h"
#include "platform/process_memory.h"
#include "platform/single_instance.h"
#include "platform/termination_signals.h"
#include "platform/toolkit_translations.h"
#include "platform/web_engine_runtime.h"
#include "models/app_package_info.h"
#include "assistant/models/assistant_action.h"
#include "mail/state/mail_assistant_intent_controller.h"
#include "radar/state/mail_radar_background_coordinator.h"

#include "core/logging.h"
#include "core/preference_store.h"
#include "core/secure_store.h"
#include "theme/app_theme.h"
#include "theme/zuvi_icons.h"
#include "mail/widgets/native_html_mail_view.h"
#include "user/widgets/student_avatar_stage.h"
#include "widgets/tinted_svg.h"

#include <QCoro/QCoroTimer>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPointer>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <cstdio>
#include <memory>
#include <optional>

namespace velmira {

namespace {

struct FirstScreenFont {
    double pixelSize;
    int weight;
    bool icons = false;
};

// What the login screen's text is drawn in: its text styles, the fields and
// the sign-in button (16), and the consent box's check mark.
QList<FirstScreenFont> firstScreenFonts()
{
    const ZuviTextTheme text = AppTheme::light().textTheme;
    return {{text.labelLarge.size, text.labelLarge.weight},
            {16, QFont::Normal},
            {16, text.labelLarge.weight},
            {text.bodyMedium.size, text.bodyMedium.weight},
            {text.bodyMedium.size, QFont::Bold},
            {text.bodySmall.size, text.bodySmall.weight},
            {text.headlineSmall.size, text.headlineSmall.weight},
            {16, QFont::Normal, true}};
}

} // namespace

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
    dependencies.loginScreenFirst = true;
    auto *app = new ZuviApp(start.bridge, std::move(dependencies));
    guard->adopt(app);
    app->start();
    // The screens are built once the loader thread has compiled them. Until
    // then this thread's event loop keeps running (a load that found them
    // still compiling would wait without it): the restore's keychain steps
    // run on it, and the Secret Service answers while the screens compile.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (!guard || guard->isClosed())
        co_return;
    // The fonts the login screen draws with load while its screens compile,
    // one a turn, so the keychain's steps are not held up; compiled screens
    // are built at once and load the rest themselves.
    for (const FirstScreenFont &font : firstScreenFonts()) {
        if (!guard->isPreloading())
            break;
        ZuviFonts::prepareFont(font.icons ? ZuviFonts::iconFamily() : ZuviFonts::textFamily(), font.pixelSize,
                               font.weight, font.icons ? QStringLiteral("check") : QStringLiteral("Ag 登录"));
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        if (!guard || guard->isClosed())
            co_return;
    }
    co_await guard->preloaded();
    if (!guard || guard->isClosed())
        co_return;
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
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation))
        .filePath(QStringLiteral("preferences.json"));
}

QString legacyProgramPreferencesPath()
{
    return QDir(SystemKnownFolders::instance().applicationSupport()).filePath(QStringLiteral("preferences.json"));
}

namespace {

// The desktop entry's name without ".desktop": the window's class on X11 and
// its app id on Wayland, so the desktop files the window under its entry.
constexpr auto kDesktopFileName = "cn.edu.zuvi.Velmira";

void describeApplication()
{
    QCoreApplication::setApplicationName(QStringLiteral("Velmira"));
    QCoreApplication::setOrganizationName(QStringLiteral("Velmira"));
    QCoreApplication::setApplicationVersion(AppPackageInfo::current().versionLabel());
    QGuiApplication::setDesktopFileName(QString::fromLatin1(kDesktopFileName));
}

void describeCommandLine(QCommandLineParser &parser, const ProgramOptions &options)
{
    parser.setApplicationDescription(QStringLiteral("Zuvi 大学的学生客户端：课程、课表与考试、邮箱、Pirra 学习助手。"));
    parser.addHelpOption();
    parser.addVersionOption();
    // Read by the window's start (see chooseWindowStart); named here so the
    // parser lets it through.
    parser.addOption(QCommandLineOption(QStringLiteral("pirra-acceptance-bridge"),
                                        QStringLiteral("Pirra 验收桥的发现文件（需同时设置验收环境变量）。"),
                                        QStringLiteral("file")));
    parser.addOptions(options.extraOptions);
}

// --help and --version answer without a display: the screen is only reached
// for by the window system's application object.
bool asksForInformation(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const QByteArrayView argument(argv[i]);
        if (argument == "-h" || argument == "--help" || argument == "--help-all" || argument == "-?"
            || argument == "-v" || argument == "--version")
            return true;
    }
    return false;
}

// Whether the program can create files in `folder`.
bool writable(const QString &folder)
{
    QTemporaryFile probe(QDir(folder).filePath(QStringLiteral(".write-check-XXXXXX")));
    return probe.open();
}

// The user's folders of the program, each this user's own; files written by
// versions that did not keep them private are narrowed once. Answers, for
// the user, what does not work because a folder cannot be used.
QStringList preparePrivateFolders()
{
    struct Folder {
        QStandardPaths::StandardLocation location;
        const char16_t *unusable; // %1: the folder
    };
    static constexpr Folder folders[] = {
        {QStandardPaths::AppConfigLocation,
         u"无法写入设置文件夹（%1）：本次的设置、Pirra 对话记录和邮件雷达结果在退出后不会保留。"},
        {QStandardPaths::AppDataLocation, u"无法写入数据文件夹（%1）：邮件发件人头像等本地数据不会保存。"},
        {QStandardPaths::CacheLocation, u"无法写入缓存文件夹（%1）：附件和学习资料的缓存不可用，需要时会重新下载。"},
    };
    QStringList problems;
    for (const Folder &folder : folders) {
        const QString path = QStandardPaths::writableLocation(folder.location);
        if (path.isEmpty())
            continue;
        // The organisation's folder above holds only the program's.
        const QString parent = QFileInfo(path).absolutePath();
        if (QFileInfo(parent).fileName() == QCoreApplication::organizationName() && QFileInfo::exists(parent))
            ensurePrivateFolder(parent);
        // A folder that is private already was narrowed before, and all
        // that was written into it since was private from the start.
        const QFileInfo info(path);
        const bool shared = info.exists()
            && (info.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
                                      | QFile::WriteOther | QFile::ExeOther));
        if (ensurePrivateFolder(path) && shared)
            narrowToOwner(path);
        if (!writable(path)) {
            qCWarning(lcApp, "the folder %s cannot be written", qUtf8Printable(path));
            problems << QString::fromUtf16(folder.unusable).arg(QDir::toNativeSeparators(path));
        }
    }
    return problems;
}


// What the process needs before the application object and its first thread.
void prepareProcess(int argc, char **argv)
{
    // A web view shares its OpenGL context with the windows; the attribute
    // must be set before the application object exists. Setting it here
    // instead of through the web engine's own set-up keeps the engine's
    // libraries unloaded until a page first shows a web view.
    if (windowsRenderWithOpenGL(argc, argv)) {
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    } else if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION")) {
        // Windows drawn in software need no OpenGL, but the browser engine
        // would still open the system's (on a machine without a GPU driver
        // the software rasteriser and its compiler, some 25 MB that stay
        // after the last page closed); without it the engine composites
        // pages in software, as it does for such windows anyway.
        qputenv("QT_XCB_GL_INTEGRATION", "none");
    }
    // Before the first thread: see limitAllocatorArenas.
    limitAllocatorArenas();
    // The HTML mail view serves its documents under a scheme of its own; the
    // engine, loaded when the first web view needs it, learns every declared
    // scheme before it makes its first object.
    registerMailDocumentScheme();
    registerAppLinkScheme();
    // Before the first file: nothing the program writes is for other users.
    keepNewFilesPrivate();
}

int answerInformation(int &argc, char **argv, const ProgramOptions &options)
{
    QCoreApplication information(argc, argv);
    describeApplication();
    QCommandLineParser parser;
    describeCommandLine(parser, options);
    parser.process(information); // prints and exits
    return 0;
}

void setUpApplication(QGuiApplication &application, const ProgramOptions &options)
{
    describeApplication();
    installToolkitTranslations(application);
    QCommandLineParser parser;
    describeCommandLine(parser, options);
    // Ends the program with a message for an option it does not know.
    parser.process(application);
}

// The fonts are read on a thread of their own and the main window's screens
// compiled on the QML loader thread while this one sets up the rest; the
// window waits for both before its first item. The screens take longest, so
// they start before anything else here.
MultiWindow &startPreloadingMainWindow()
{
    ZuviFonts::prepareInBackground();
    MultiWindow &windows = MultiWindow::instance();
    windows.preloadMainWindow(ZuviApp::kFrameUrl);
    return windows;
}

// Closes every window while the application object still exists.
void closeAllWindows(MultiWindow &windows)
{
    for (qint64 id : windows.windowIds()) {
        if (AppWindow *window = windows.window(id))
            window->close();
    }
}

// The exit code where another instance runs already, after closing the
// window preloaded meanwhile; none where this one goes on.
std::optional<int> exitForOtherInstance(SingleInstance &instance, MultiWindow &windows)
{
    switch (instance.start()) {
    case SingleInstance::Role::Forwarded:
        closeAllWindows(windows);
        std::fputs("Velmira 已在运行，已切换到它的窗口。\n", stderr);
        return 0;
    case SingleInstance::Role::Unreachable:
        closeAllWindows(windows);
        std::fprintf(stderr, "Velmira 已在运行，但没有响应（%s）。\n", qUtf8Printable(instance.problem()));
        return 1;
    case SingleInstance::Role::Unguarded:
        std::fprintf(stderr, "无法确认 Velmira 是否已在运行（%s），将照常启动。\n", qUtf8Printable(instance.problem()));
        break;
    case SingleInstance::Role::Primary:
        break;
    }
    return std::nullopt;
}

void prepareMainWindow()
{
    // Closing the main window ends the program, also while study windows are
    // open; study windows alone never keep it running after that.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    installBrandWindowIcon();
}

// The preferences file, moved first from where older versions kept it; where
// it cannot move, the old one serves this time.
std::unique_ptr<JsonFilePreferenceStore> openProgramPreferences()
{
    const QString preferencesPath = programPreferencesPath();
    QString problem;
    if (!JsonFilePreferenceStore::moveStore(legacyProgramPreferencesPath(), preferencesPath, &problem))
        std::fprintf(stderr, "偏好设置未能迁移（%s），本次沿用原位置。\n", qUtf8Printable(problem));
    return std::make_unique<JsonFilePreferenceStore>(problem.isEmpty() ? preferencesPath
                                                                       : legacyProgramPreferencesPath());
}

// A later start brings the main window forward; every window, the main one
// first, starts in `context`.
void connectWindows(SingleInstance &instance, MultiWindow &windows, ProgramContext &context)
{
    QObject::connect(&instance, &SingleInstance::activationRequested, &windows, [&windows] {
        qCDebug(lcApp, "a later start asked for the main window");
        if (AppWindow *main = windows.window(0))
            main->focus();
    });

    windows.setEntry([&context](AppWindow &window, const QStringList &arguments) {
        if (window.isMainWindow())
            QObject::connect(&window, &AppWindow::closed, qApp, &QCoreApplication::quit);
        startWindow(window, arguments, context);
    });
}

// Asked to end by the system: close as the user closing the main window
// does; asked again meanwhile (`closing`), stop waiting for it.
void closeOnTermination(MultiWindow &windows, bool &closing)
{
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
}

} // namespace

int runProgram(int &argc, char **argv, const ProgramOptions &options)
{
    prepareProcess(argc, argv);
    if (asksForInformation(argc, argv))
        return answerInformation(argc, argv, options);
    QGuiApplication application(argc, argv);
    setUpApplication(application, options);
    KeychainSecureStore::startService();
    const QStringList folderProblems = preparePrivateFolders();
    MultiWindow &windows = startPreloadingMainWindow();
    SingleInstance instance(SingleInstance::defaultFolder());
    if (const std::optional<int> exitCode = exitForOtherInstance(instance, windows))
        return *exitCode;
    prepareMainWindow();

    ProgramContext context;
    std::unique_ptr<JsonFilePreferenceStore> preferences;
    if (options.prepare)
        options.prepare(context);
    if (!context.preferences) {
        preferences = openProgramPreferences();
        context.preferences = preferences.get();
    }
    context.appDependencies.startupProblems << folderProblems;
    connectWindows(instance, windows, context);
    bool closing = false;
    closeOnTermination(windows, closing);
    windows.startMainWindow(QGuiApplication::arguments());
    const int result = application.exec();
    installTerminationHandler({});
    closeAllWindows(windows);
    // The preferences are written behind the screen: what is still on its
    // way, also what the windows stored as they closed, reaches the disk
    // before the program ends.
    if (preferences && !preferences->flush())
        std::fputs("部分偏好设置未能保存。\n", stderr);
    return result;
}

} // namespace velmira
