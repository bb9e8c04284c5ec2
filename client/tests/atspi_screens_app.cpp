// The main window over the tests' peers, for a screen reader outside the
// process: it shows the login screen and prints "login"; then, for each line
// of its input, it does what a user does and prints the step's word once the
// screen has settled:
//   wrong   signs in with a wrong password            -> "wrong"
//   signin  signs in                                  -> "shell"
//   mail    the mail tab in the side bar              -> "mail"
//   open    opens the newest mail                     -> "open"
//   reply   the opened mail's 回复                     -> "reply"
//   escape  Escape                                    -> "escape"
// On "quit" (or the end of its input) it ends. The accessibility tree and
// its events are read over AT-SPI by the test that starts it
// (tests/atspi_walk.py, tests/atspi_flow.py).
#ifndef Q_MOC_RUN
#include "support/main_window_screen.h"
#include "support/shell_session_fixture.h"
#include "mail/models/mail_models.h"
#include "theme/zuvi_icons.h"
#endif

#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>
#include <functional>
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
    // Three mails in the inbox for the flow through the mail tab.
    auto screen = std::make_unique<test::MainWindowScreen>(
        std::nullopt, [](test::ShellSessionPeers &peers) { peers.mail->fill(MailFolder::inbox, 3); });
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
        // Answers `word` once `ready` holds and the screen has settled; fails
        // with `failure` when it does not hold in time.
        const auto answer = [&](const char *word, const std::function<bool()> &ready, const char *failure) {
            if (!waitFor(ready, 20000)) {
                std::fprintf(stderr, "%s\n", failure);
                application.exit(1);
                return;
            }
            QTest::qWait(800);
            say(word);
        };
        const auto signIn = [&](const QString &password) {
            screen->item(QStringLiteral("loginUserField"))->setProperty("text", test::ShellSessionPeers::kUser);
            screen->item(QStringLiteral("loginPasswordField"))->setProperty("text", password);
            if (!screen->item(QStringLiteral("loginConsentBox"))->property("checked").toBool())
                click(*screen, QStringLiteral("loginConsentBox"));
            click(*screen, QStringLiteral("loginSubmitButton"));
        };
        if (command == "wrong") {
            signIn(QStringLiteral("not-the-password"));
            answer("wrong", [&] { return screen->app->session()->errorMessage().has_value() && !screen->app->session()->isBusy(); },
                   "the wrong password was not refused");
        } else if (command == "signin") {
            signIn(test::ShellSessionPeers::kPassword);
            answer("shell", [&] { return screen->shows(QStringLiteral("rootShellPage")) && !screen->app->session()->isBusy(); },
                   "the shell did not show");
        } else if (command == "mail") {
            click(*screen, QStringLiteral("root-side-navigation-destination-邮箱"));
            answer("mail", [&] { return screen->item(QStringLiteral("mail-desktop-subject-3")) != nullptr; },
                   "the mail tab did not show its mails");
        } else if (command == "open") {
            click(*screen, QStringLiteral("mail-desktop-subject-3"));
            answer("open", [&] { return screen->shows(QStringLiteral("mail-detail-page")); }, "the mail did not open");
        } else if (command == "reply") {
            click(*screen, QStringLiteral("mail-detail-action-reply"));
            answer("reply", [&] { return screen->shows(QStringLiteral("compose-desktop-workspace")); },
                   "the reply did not open");
        } else if (command == "escape") {
            QTest::keyClick(screen->frame, Qt::Key_Escape);
            QTest::qWait(1200);
            say("escape");
        }
    });
    return application.exec();
}
