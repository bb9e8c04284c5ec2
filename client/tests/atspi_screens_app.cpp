// The main window over the tests' peers, for a screen reader outside the
// process: it shows the login screen and prints "login"; on the line
// "signin" from its input it signs in as a user does and prints "shell" once
// the signed-in shell has settled; on "quit" (or the end of its input) it
// ends. The accessibility tree is read over AT-SPI by the test that starts
// it (tests/atspi_walk.py).
#ifndef Q_MOC_RUN
#include "support/main_window_screen.h"
#include "support/shell_session_fixture.h"
#include "theme/zuvi_icons.h"
#endif

#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>
#include <memory>
#include <unistd.h>

#include "app/shell_qml_plugins.h"

using namespace velmira;

namespace {

void say(const char *line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// Waits, with the event loop running, until `done` holds.
bool waitFor(const std::function<bool()> &done, int milliseconds)
{
    QDeadlineTimer deadline(milliseconds);
    while (!done() && !deadline.hasExpired())
        QTest::qWait(50);
    return done();
}

void click(test::MainWindowScreen &screen, const QString &name)
{
    QQuickItem *target = screen.item(name);
    if (!target)
        return;
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(screen.frame, Qt::LeftButton, {}, centre.toPoint());
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication application(argc, argv);
    ZuviFonts::install();
    auto screen = std::make_unique<test::MainWindowScreen>();
    if (!waitFor([&] { return screen->shows(QStringLiteral("login-wide-layout")); }, 20000)) {
        std::fputs("the login screen did not show\n", stderr);
        return 1;
    }
    QTest::qWait(500);
    say("login");

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char line[64] = {};
        const ssize_t read = ::read(STDIN_FILENO, line, sizeof line - 1);
        const QByteArray command = QByteArray(line, read > 0 ? int(read) : 0).trimmed();
        if (read <= 0 || command == "quit") {
            input.setEnabled(false);
            QTimer::singleShot(0, &application, [&] {
                screen.reset();
                application.quit();
            });
            return;
        }
        if (command != "signin")
            return;
        screen->item(QStringLiteral("loginUserField"))->setProperty("text", test::ShellSessionPeers::kUser);
        screen->item(QStringLiteral("loginPasswordField"))->setProperty("text", test::ShellSessionPeers::kPassword);
        click(*screen, QStringLiteral("loginConsentBox"));
        click(*screen, QStringLiteral("loginSubmitButton"));
        if (!waitFor([&] { return screen->shows(QStringLiteral("rootShellPage")) && !screen->app->session()->isBusy(); },
                     20000)) {
            std::fputs("the shell did not show\n", stderr);
            application.exit(1);
            return;
        }
        QTest::qWait(800);
        say("shell");
    });
    return application.exec();
}
