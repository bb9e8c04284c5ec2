// Start-up of the main window: from the moment the application object is
// made until the first frame of the login screen has been drawn (nothing
// saved, so the first restore attempt ends at once). The target is well under
// a second on a desktop machine; most of the time is the first load and
// compilation of the screens' QML.
//
// loginScreenAgainstABareWindow times whole processes instead: the program up
// to its login screen against a bare Qt Quick window of that screen's shape
// (the aim is at most 1.5 times the bare window), and signedInShellIdleMemory
// the signed-in shell's resident memory without OpenGL (aim: 150 MB), and
// signedInShellTourMemory the memory of a tour through every tab and the
// embedded browser.
#ifndef Q_MOC_RUN
#include "app/zuvi_app.h"
#include "platform/multi_window.h"
#include "support/first_frame_probe.h"
#include "support/shell_session_fixture.h"
#include "theme/zuvi_icons.h"
#endif

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QQuickItem>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

#include "app/shell_qml_plugins.h"

using namespace velmira;
using velmira::test::findItem;

namespace {

// One run of a probe process (see FirstFrameProbe): the milliseconds from
// starting the process until it reported, and what it reported.
struct ProbeRun {
    qint64 wallMs = -1;
    QMap<QString, qint64> reported;
};

ProbeRun runProbe(const QString &program, const QStringList &arguments = {}, int timeoutMs = 60000,
                  const QMap<QString, QString> &settings = {})
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    for (auto it = settings.cbegin(); it != settings.cend(); ++it)
        environment.insert(it.key(), it.value());
    // The tour's web pages run the browser engine, which refuses to start
    // its sandbox as root.
    environment.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    // The program's preferences go to a folder of their own; the font and
    // shader caches stay the machine's.
    static QTemporaryDir home;
    for (const char *name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME"})
        environment.insert(QString::fromLatin1(name), home.path() + u'/' + QString::fromLatin1(name).toLower());
    process.setProcessEnvironment(environment);
    // What a probe says on its error channel is passed on as it comes: unread,
    // it would fill the pipe and stop the probe.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    ProbeRun run;
    QElapsedTimer timer;
    QByteArray output;
    QObject::connect(&process, &QProcess::readyReadStandardOutput, [&] {
        output += process.readAllStandardOutput();
        if (run.wallMs < 0 && output.contains("first-frame-ms="))
            run.wallMs = timer.elapsed();
    });
    timer.start();
    process.start(QCoreApplication::applicationDirPath() + u'/' + program, arguments);
    if (!process.waitForStarted())
        qFatal("%s did not start", qPrintable(program));
    if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, timeoutMs)) {
        process.kill();
        process.waitForFinished();
    }
    output += process.readAllStandardOutput();
    static const QRegularExpression pair(QStringLiteral("([a-z-]+)=(\\d+)"));
    for (const QRegularExpressionMatch &match : pair.globalMatch(QString::fromUtf8(output)))
        run.reported.insert(match.captured(1), match.captured(2).toLongLong());
    if (run.wallMs < 0 || !run.reported.contains(QStringLiteral("first-frame-ms")))
        qFatal("%s reported no first frame: %s", qPrintable(program), output.constData());
    return run;
}

qint64 median(QList<qint64> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? -1 : values[values.size() / 2];
}

} // namespace

class BenchStartup : public QObject {
    Q_OBJECT

    // One start: the milliseconds until the login screen's first frame.
    static qint64 startOnce()
    {
        velmira::test::ShellSessionPeers peers;
        AppLifecycle lifecycle;
        MultiWindow windows;
        ZuviAppFactories factories = ZuviAppFactories::production();
        factories.session = [&peers](ZuviApp &) { return peers.makeSession(); };
        ZuviApp::Dependencies dependencies;
        dependencies.preferences = &peers.preferences;
        dependencies.lifecycle = &lifecycle;
        dependencies.clock = &peers.clock;
        dependencies.windows = &windows;
        dependencies.factories = factories;

        QElapsedTimer timer;
        timer.start();
        auto app = std::make_unique<ZuviApp>(std::nullopt, dependencies);
        AppWindow *window = windows.startMainWindow({});
        app->start();
        QQuickWindow *frame = app->build(*window);
        if (!frame)
            qFatal("the frame did not load");
        bool loginDrawn = false;
        QObject::connect(frame, &QQuickWindow::frameSwapped, frame, [&] {
            QQuickItem *login = findItem(frame->contentItem(), QStringLiteral("loginPage"));
            if (login && login->isVisible())
                loginDrawn = true;
        });
        frame->resize(1200, 800);
        frame->show();
        if (!QTest::qWaitFor([&] { return loginDrawn; }, 30000))
            qFatal("the login screen was never drawn");
        const qint64 elapsed = timer.elapsed();
        app.reset();
        window->close();
        return elapsed;
    }

private Q_SLOTS:
    void initTestCase() { ZuviFonts::install(); }

    void coldAndWarmStarts()
    {
        // The first start pays for loading the QML; later ones in the same
        // process find it compiled, as a second window would.
        const qint64 cold = startOnce();
        QList<qint64> warm;
        for (int i = 0; i < 5; ++i)
            warm.append(startOnce());
        std::sort(warm.begin(), warm.end());
        qInfo("start-up to the login screen's first frame: first %lld ms, then median %lld ms (min %lld, max %lld)",
              cold, warm[warm.size() / 2], warm.first(), warm.last());
    }

    // The whole program against a bare window of the login screen's shape,
    // each its own process, taking turns so that both see the same machine.
    void loginScreenAgainstABareWindow()
    {
        constexpr int kRuns = 10;
        QMap<QString, QList<qint64>> bare;
        QMap<QString, QList<qint64>> login;
        for (int i = 0; i < kRuns; ++i) {
            for (auto [program, into] : {std::pair{QStringLiteral("bench_probe_bare_window"), &bare},
                                         std::pair{QStringLiteral("bench_probe_login_window"), &login}}) {
                const ProbeRun run = runProbe(program);
                (*into)[QStringLiteral("wall")].append(run.wallMs);
                for (auto it = run.reported.begin(); it != run.reported.end(); ++it)
                    (*into)[it.key()].append(it.value());
            }
        }
        const auto line = [](const char *what, QMap<QString, QList<qint64>> &runs) {
            qInfo("%s: first frame %lld ms after the process started (%lld ms inside it), peak memory %lld MiB",
                  what, median(runs[QStringLiteral("wall")]), median(runs[QStringLiteral("first-frame-ms")]),
                  median(runs[QStringLiteral("peak-kib")]) / 1024);
        };
        line("bare window", bare);
        line("login screen", login);
        qInfo("login screen / bare window, medians of %d runs: %.2f (inside the process %.2f)", kRuns,
              double(median(login[QStringLiteral("wall")])) / double(median(bare[QStringLiteral("wall")])),
              double(median(login[QStringLiteral("first-frame-ms")]))
                  / double(median(bare[QStringLiteral("first-frame-ms")])));
    }

    // The program itself as a user starts it (process start to the first
    // frame showing the login page, in a fresh session bus without a
    // keyring) against a bare window, by the shared measuring script
    // (VELMIRA_USER_START_SCRIPT names it where a checkout sits elsewhere).
    void programAsAUserStartsIt()
    {
        const QString script =
            qEnvironmentVariable("VELMIRA_USER_START_SCRIPT", QStringLiteral(VELMIRA_USER_START_SCRIPT));
        if (!QFileInfo::exists(script))
            QSKIP(qPrintable(QStringLiteral("no start-up script at ") + script));
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        // The benchmarks run beside an unlocked keyring of their own; a
        // client started on a fresh bus with that keyring's control socket
        // still named would find its daemon and wait on it, which is not the
        // start a user meets.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const QString &name : {QStringLiteral("GNOME_KEYRING_CONTROL"), QStringLiteral("SSH_AUTH_SOCK"),
                                    QStringLiteral("VELMIRA_TEST_KEYRING")})
            environment.remove(name);
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral("bash"), {script, QCoreApplication::applicationDirPath(), QStringLiteral("9")});
        if (!process.waitForFinished(600000))
            qFatal("the start-up script did not finish");
        for (const QByteArray &line : process.readAll().split('\n')) {
            if (!line.trimmed().isEmpty())
                qInfo("as a user starts it: %s", line.constData());
        }
    }

    // The signed-in shell's resident memory after three idle seconds, drawn
    // offscreen without OpenGL.
    void signedInShellIdleMemory()
    {
        QList<qint64> rss;
        for (int i = 0; i < 3; ++i) {
            const ProbeRun run = runProbe(QStringLiteral("bench_probe_shell_tour"));
            if (!run.reported.contains(QStringLiteral("shell-idle-rss-kib")))
                qFatal("the shell never idled");
            rss.append(run.reported.value(QStringLiteral("shell-idle-rss-kib")));
        }
        qInfo("signed-in shell idle: %lld MB resident (median of 3)", median(rss) * 1024 / 1000000);
    }

    // The tour of bench_probe_shell_tour --tour: the signed-in shell idle,
    // after every tab was shown once, with a page open in the browser, and
    // after a course page, the folder download page and a site page were
    // opened and closed again.
    // Aims: 150 MB idle, 200 MB after the tabs, and the closed pages' figure
    // within 20 MB of the one before they opened (given resident and
    // private: the engine stays loaded, and its threads keep a few of its
    // file pages in use).
    void signedInShellTourMemory()
    {
        QMap<QString, QList<qint64>> runs;
        for (int i = 0; i < 3; ++i) {
            // As a student tours: a real window, drawn in software as on a
            // machine without a GPU driver.
            const ProbeRun run = runProbe(QStringLiteral("bench_probe_shell_tour"), {QStringLiteral("--tour")}, 240000,
                                          {{QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb")},
                                           {QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software")}});
            if (!run.reported.contains(QStringLiteral("tour-web-closed-rss-kib")))
                qFatal("the tour did not finish");
            for (auto it = run.reported.begin(); it != run.reported.end(); ++it)
                runs[it.key()].append(it.value());
        }
        const auto mb = [&](const char *key) { return median(runs[QString::fromLatin1(key)]) * 1024 / 1000000; };
        qInfo("tour, medians of 3 (MB resident): idle %lld, after every tab %lld, after the first web page "
              "closed %lld, with the third open %lld, half a minute after it closed %lld (%+lld against before the first "
              "opened, %+lld against after the first closed); peak %lld",
              mb("shell-idle-rss-kib"), mb("tour-tabs-rss-kib"), mb("tour-web-first-closed-rss-kib"),
              mb("tour-web-open-rss-kib"), mb("tour-web-closed-rss-kib"),
              mb("tour-web-closed-rss-kib") - mb("tour-tabs-rss-kib"),
              mb("tour-web-closed-rss-kib") - mb("tour-web-first-closed-rss-kib"), mb("tour-peak-kib"));
        qInfo("tour, private (anonymous) memory, medians of 3 (MB): after every tab %lld, after the web pages "
              "closed %lld (%+lld); the rest of the resident growth is the browser engine's file pages still in use",
              mb("tour-tabs-anon-kib"), mb("tour-web-closed-anon-kib"),
              mb("tour-web-closed-anon-kib") - mb("tour-tabs-anon-kib"));
    }

    void firstFrameOfTheLoginScreen()
    {
        QBENCHMARK {
            startOnce();
        }
    }
};

int main(int argc, char *argv[])
{
    // Three tours of several minutes each outlast Qt Test's five minutes a
    // function.
    if (!qEnvironmentVariableIsSet("QTEST_FUNCTION_TIMEOUT"))
        qputenv("QTEST_FUNCTION_TIMEOUT", "1200000");
    QGuiApplication app(argc, argv);
    BenchStartup bench;
    return QTest::qExec(&bench, argc, argv);
}

#include "bench_startup.moc"
