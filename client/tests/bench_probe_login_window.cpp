// The program as it starts, with nothing saved in its secure storage,
// reporting the first frame of its login screen (see FirstFrameProbe). With
// --shell-idle it runs over the course site and the other peers of the tests
// instead, signs in, lets the signed-in shell idle for three seconds and
// prints "shell-idle-rss-kib=<VmRSS>".
#ifndef Q_MOC_RUN
#include "app/program_entry.h"
#include "platform/native_channels.h"
#include "services/credential_store.h"
#include "services/usage_sync_service.h"
#include "support/shell_session_fixture.h"
#endif
#include "support/first_frame_probe.h"

#include <QGuiApplication>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <memory>

Q_IMPORT_QML_PLUGIN(Velmira_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AppServicesPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_ShellCorePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AssistantScopesPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_ShellPlugin)
#include "app/tab_qml_plugins.h"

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

} // namespace

int main(int argc, char *argv[])
{
    QElapsedTimer sinceStart;
    sinceStart.start();
    bool shellIdle = false;
    for (int i = 1; i < argc; ++i)
        shellIdle = shellIdle || qstrcmp(argv[i], "--shell-idle") == 0;

    AppSessionController *session = nullptr;
    std::unique_ptr<test::FirstFrameProbe> probe;
    QTimer ticker;
    QTimer poll;

    const auto signInAndIdle = [&](QQuickWindow &window) {
        QMetaObject::invokeMethod(session, [&] { session->login(test::ShellSessionPeers::kUser,
                                                               test::ShellSessionPeers::kPassword); });
        QObject::connect(&poll, &QTimer::timeout, [&window, &poll] {
            if (!shows(window, QStringLiteral("rootShellPage")))
                return;
            poll.stop();
            QTimer::singleShot(3000, [] {
                std::printf("shell-idle-rss-kib=%lld\n",
                            static_cast<long long>(test::processMemoryKib("VmRSS")));
                std::fflush(stdout);
                QCoreApplication::exit(0);
            });
        });
        poll.start(50);
    };

    ProgramOptions options;
    options.prepare = [&](ProgramContext &context) {
        if (!shellIdle) {
            // The program's own services, but no account saved: the secure
            // storage of the machine may hold one or be locked.
            ZuviAppFactories factories = ZuviAppFactories::production();
            factories.session = [](ZuviApp &app) {
                AppSessionController::Services services =
                    AppSessionController::productionServices(app.preferences(), &AppPackageInfo::current);
                services.credentials = std::make_shared<SecureCredentialStore>(
                    std::make_shared<test::FakeSecureStore>(), nativeMethodChannel(kCredentialStoreChannel));
                return std::make_unique<AppSessionController>(AppSessionScope::app, std::move(services));
            };
            context.appDependencies.factories = factories;
            probe = std::make_unique<test::FirstFrameProbe>(
                sinceStart, [](QQuickWindow &window) { return shows(window, QStringLiteral("loginPage")); });
            return;
        }
        peers = std::make_unique<test::ShellSessionPeers>();
        qAddPostRoutine([] { peers.reset(); });
        context.preferences = &peers->preferences;
        ZuviAppFactories factories = ZuviAppFactories::production();
        factories.session = [&](ZuviApp &) {
            std::unique_ptr<AppSessionController> made = peers->makeSession();
            session = made.get();
            return made;
        };
        context.appDependencies.factories = factories;
        // The session's retries wait on the peers' clock.
        QObject::connect(&ticker, &QTimer::timeout, [&] { peers->clock.advance(std::chrono::milliseconds(50)); });
        ticker.start(10);
        std::function<void(QQuickWindow &)> then;
        if (shellIdle)
            then = signInAndIdle;
        probe = std::make_unique<test::FirstFrameProbe>(
            sinceStart, [](QQuickWindow &window) { return shows(window, QStringLiteral("loginPage")); }, then);
    };
    return runProgram(argc, argv, options);
}
