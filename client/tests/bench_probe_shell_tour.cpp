// The program over the course site and the other peers of the tests: it
// signs in, lets the signed-in shell idle for three seconds and prints
// "shell-idle-rss-kib=<VmRSS>" (the login screen's first frame is reported
// on the way, see FirstFrameProbe). With --tour it then goes on: visits
// every tab once and returns home ("tour-tabs-rss-kib"), then opens and
// closes, one after another, the pages a student opens in the embedded
// browser: a course-site page, the folder download page the folder page
// falls back to (which saves the folder's archive) and another page of the
// site ("tour-web-first-closed-rss-kib" after the first closed,
// "tour-web-open-rss-kib" while the last is shown, "tour-web-closed-rss-kib"
// half a minute after it closed, as a user looks again). Each figure is taken
// after the shell settled. After the tabs and after the last page closed it
// also gives the private part ("tour-tabs-anon-kib",
// "tour-web-closed-anon-kib"). A page the browser did not fetch, or an
// archive not saved, ends the tour with a failure.
#ifndef Q_MOC_RUN
#include "app/program_entry.h"
#include "course_site/pages/course_page_routes.h"
#include "platform/native_channels.h"
#include "support/shell_session_fixture.h"
#endif
#include "support/first_frame_probe.h"
#include "support/web_engine_trust.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QStandardPaths>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <memory>

#include "app/shell_qml_plugins.h"

using namespace velmira;
using velmira::test::findItem;

namespace {

// Made once the application exists; gone with it, after the windows that use
// them (their servers need the application to shut down).
std::unique_ptr<test::ShellSessionPeers> peers;

bool shows(QQuickWindow &window, const QString &name)
{
    QQuickItem *item = findItem(window.contentItem(), name);
    return item && item->isVisible();
}

void report(const char *name)
{
    std::printf("%s=%lld\n", name, static_cast<long long>(test::processMemoryKib("VmRSS")));
    std::fflush(stdout);
}

// The resident figure and, apart, the process's private (anonymous) part:
// the browser engine's code and data files stay mapped once it has run, and
// their pages count as resident although they are clean and shared.
void reportParts(const char *name)
{
    std::printf("%s-rss-kib=%lld %s-anon-kib=%lld\n", name, static_cast<long long>(test::processMemoryKib("VmRSS")),
                name, static_cast<long long>(test::processMemoryKib("RssAnon")));
    std::fflush(stdout);
}

// Runs the steps one after another, each `waitMs` after the one before.
void runSteps(std::shared_ptr<QList<std::function<void()>>> steps, int waitMs)
{
    if (steps->isEmpty())
        return;
    const std::function<void()> step = steps->takeFirst();
    step();
    QTimer::singleShot(waitMs, [steps, waitMs] { runSteps(steps, waitMs); });
}

constexpr qint64 kFolderModule = 42;
const QString kFolderArchive = QStringLiteral("课件.zip");

struct TourPage {
    QString title;
    QString path; // on the course site
    bool fileActions = false;
};

// Every tab once and back home; then the pages a student opens in the
// browser, each opened and closed.
void runTour(ZuviApp &app)
{
    QPointer<ZuviApp> guard(&app);
    auto steps = std::make_shared<QList<std::function<void()>>>();
    for (int tab : {1, 2, 3, 4, 0}) {
        steps->append([guard, tab] {
            if (guard)
                guard->shell()->selectIndex(tab);
        });
    }
    steps->append([] {});
    steps->append([] { reportParts("tour-tabs"); });
    const QList<TourPage> pages = {
        {QStringLiteral("课程"), QStringLiteral("/my/"), false},
        {QStringLiteral("下载文件夹"), QStringLiteral("/mod/folder/download_folder.php?id=%1").arg(kFolderModule), true},
        {QStringLiteral("课程"), QStringLiteral("/course/view.php?id=7"), true},
    };
    auto route = std::make_shared<QPointer<NavigatorRoute>>();
    for (qsizetype index = 0; index < pages.size(); ++index) {
        const TourPage page = pages[index];
        const bool last = index + 1 == pages.size();
        steps->append([guard, route, page] {
            RootNavigator *navigator = guard ? guard->navigatorKey()->navigator() : nullptr;
            if (!navigator)
                qFatal("the shell has no navigator");
            *route = course_page_routes::pushWebMirror(*navigator, guard->session(), page.title,
                                                       test::ShellSessionPeers::kSite + page.path, page.fileActions,
                                                       QString());
        });
        steps->append([] {});
        steps->append([page, last] {
            const QString url = test::ShellSessionPeers::kSite + page.path;
            if (peers->web.requestsTo(url.section(u'?', 0, 0)).isEmpty())
                qFatal("the browser did not fetch %s", qPrintable(url));
            if (last)
                report("tour-web-open-rss-kib");
        });
        steps->append([guard, route] {
            RootNavigator *navigator = guard ? guard->navigatorKey()->navigator() : nullptr;
            if (navigator && *route)
                navigator->removeRoute(*route);
        });
        steps->append([] {});
        steps->append([index] {
            if (index == 0)
                report("tour-web-first-closed-rss-kib");
        });
    }
    steps->append([] {
        const QString archive =
            QDir(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation)).filePath(kFolderArchive);
        if (!QFile::exists(archive))
            qFatal("the folder's archive was not saved as %s", qPrintable(archive));
    });
    // A user who closed the pages comes back to the shell a while later.
    for (int i = 0; i < 20; ++i)
        steps->append([] {});
    steps->append([] {
        reportParts("tour-web-closed");
        std::printf("tour-peak-kib=%lld\n", static_cast<long long>(test::processMemoryKib("VmHWM")));
        std::fflush(stdout);
        QCoreApplication::exit(0);
    });
    runSteps(steps, 1500);
}

} // namespace

int main(int argc, char *argv[])
{
    QElapsedTimer sinceStart;
    sinceStart.start();
    bool tour = false;
    for (int i = 1; i < argc; ++i)
        tour = tour || qstrcmp(argv[i], "--tour") == 0;

    AppSessionController *session = nullptr;
    ZuviApp *app = nullptr;
    std::unique_ptr<test::FirstFrameProbe> probe;
    QTimer ticker;
    QTimer poll;

    const auto signInAndIdle = [&](QQuickWindow &window) {
        QMetaObject::invokeMethod(session, [&] { session->login(test::ShellSessionPeers::kUser,
                                                               test::ShellSessionPeers::kPassword); });
        QObject::connect(&poll, &QTimer::timeout, [&window, &poll, &tour, &app] {
            if (!shows(window, QStringLiteral("rootShellPage")))
                return;
            poll.stop();
            QTimer::singleShot(3000, [&] {
                report("shell-idle-rss-kib");
                if (tour)
                    runTour(*app);
                else
                    QCoreApplication::exit(0);
            });
        });
        poll.start(50);
    };

    ProgramOptions options;
    options.extraOptions = {QCommandLineOption(QStringLiteral("tour"))};
    options.prepare = [&](ProgramContext &context) {
        peers = std::make_unique<test::ShellSessionPeers>();
        qAddPostRoutine([] { peers.reset(); });
        // The browser checks the peers' certificates against the home's own
        // trust store, as it does a user's.
        if (tour && !test::trustInWebEngineHome(peers->web.authority()))
            qFatal("the test authority could not be trusted in the browser's store");
        peers->site.addFolderArchive(kFolderModule, kFolderArchive, QByteArray("PK\x05\x06", 4) + QByteArray(18, '\0'));
        context.preferences = &peers->preferences;
        ZuviAppFactories factories = ZuviAppFactories::production();
        factories.session = [&](ZuviApp &made_for) {
            app = &made_for;
            std::unique_ptr<AppSessionController> made = peers->makeSession();
            session = made.get();
            return made;
        };
        context.appDependencies.factories = factories;
        // The session's retries wait on the peers' clock.
        QObject::connect(&ticker, &QTimer::timeout, [&] { peers->clock.advance(std::chrono::milliseconds(50)); });
        ticker.start(10);
        probe = std::make_unique<test::FirstFrameProbe>(
            sinceStart, [](QQuickWindow &window) { return shows(window, QStringLiteral("loginPage")); },
            signInAndIdle);
    };
    return runProgram(argc, argv, options);
}
