// The program as it starts, with nothing saved in its secure storage,
// reporting the first frame of its login screen (see FirstFrameProbe). It is
// linked as the program is, so that it loads what the program loads.
//
// With --footprint it is the test that the login screen comes up without
// what it does not show: it fails, naming them, when libraries the program
// loads on first use (the mail, TLS and HTTP stacks, PDF, positioning, the
// browser engine) or image-format plugins are mapped at the first frame, or
// when the program has connected to the session bus by then (a round trip to
// the bus daemon).
#ifndef Q_MOC_RUN
#include "app/program_entry.h"
#include "platform/native_channels.h"
#include "services/credential_store.h"
#include "support/fake_secure_store.h"
#endif
#include "support/first_frame_probe.h"

#include <QDBusConnection>
#include <QFile>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QtQml/qqmlextensionplugin.h>

#include <memory>

#include "app/shell_qml_plugins.h"

using namespace velmira;

namespace {

// The mapped files of this process that the login screen has no use for.
QStringList unwantedLibraries()
{
    static const QRegularExpression unwanted(QStringLiteral(
        R"(/(libcurl[^/]*|libssl\.so[^/]*|libgnutls[^/]*|libetpan[^/]*|libcpp-httplib[^/]*)"
        R"(|libQt6Pdf[^/]*|libQt6Positioning[^/]*|libQt6WebEngine[^/]*|libgmime[^/]*)"
        R"(|libvelmira_[^/]*|imageformats/[^/]+)$)"));
    QFile maps(QStringLiteral("/proc/self/maps"));
    QStringList found;
    if (!maps.open(QIODevice::ReadOnly))
        return {QStringLiteral("(cannot read /proc/self/maps)")};
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const qsizetype slash = line.indexOf('/');
        if (slash < 0)
            continue;
        const QString path = QString::fromLocal8Bit(line.mid(slash));
        if (unwanted.match(path).hasMatch() && !found.contains(path))
            found << path;
    }
    return found;
}

// Names the session bus when the program's default connection to it exists
// (asking by name makes none).
QStringList busConnections()
{
    if (QDBusConnection(QStringLiteral("qt_default_session_bus")).isConnected())
        return {QStringLiteral("the session bus")};
    return {};
}

} // namespace

int main(int argc, char *argv[])
{
    QElapsedTimer sinceStart;
    sinceStart.start();
    bool footprint = false;
    for (int i = 1; i < argc; ++i)
        footprint = footprint || qstrcmp(argv[i], "--footprint") == 0;

    std::unique_ptr<test::FirstFrameProbe> probe;
    ProgramOptions options;
    options.extraOptions = {QCommandLineOption(QStringLiteral("footprint"))};
    options.prepare = [&](ProgramContext &context) {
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
        std::function<void(QQuickWindow &)> then;
        if (footprint) {
            then = [](QQuickWindow &) {
                const QStringList unwanted = unwantedLibraries() + busConnections();
                for (const QString &path : unwanted)
                    std::fprintf(stderr, "in use before the login screen's first frame: %s\n", qPrintable(path));
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(), [failed = !unwanted.isEmpty()] { QCoreApplication::exit(failed); },
                    Qt::QueuedConnection);
            };
        }
        probe = std::make_unique<test::FirstFrameProbe>(
            sinceStart,
            [](QQuickWindow &window) {
                QQuickItem *login = test::findItem(window.contentItem(), QStringLiteral("loginPage"));
                return login && login->isVisible();
            },
            then);
    };
    return runProgram(argc, argv, options);
}
