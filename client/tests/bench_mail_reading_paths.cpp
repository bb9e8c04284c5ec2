// Large and oddly shaped mails as a user meets them: stored in Dovecot,
// listed in the real mail tab and opened in the real detail screen. For a
// 20 MB plain-text mail and a mail of 9,700 small text parts: the time
// until the body shows, the peak memory above what the tab held before,
// what stays taken 30 s after leaving, and the round trips of the open
// (Dovecot's rawlog), and for the latter what the tab's listing cost before
// it. Then, on 475 loaded rows, the bytes of a refresh after the client's own
// \Seen and of a search after 50 opens. The 20 MB mail is also forwarded:
// the compose screen's time to show and to draw a key.
#include "assistant/services/assistant_action_runtime.h"
#include "mail/pages/mail_detail_page.h"
#include "mail/pages/mail_page.h"
#include "mail/services/mail_service_io.h"
#include "platform/process_memory.h"
#include "support/dovecot_rawlog.h"
#include "support/reading_mail_page_host.h"
#include "support/async_test.h"
#include "support/large_mails.h"
#include "support/mail_peers.h"
#include "support/mail_screen_scene.h"
#include "support/process_status.h"
#include "support/qml_scene.h"
#include "widgets/root_navigator.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

using namespace velmira;
using namespace velmira::test;

namespace {


void resetPeakMemory()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
}

qint64 mib(qint64 kib)
{
    return (kib + 512) / 1024;
}

struct Tab {
    MailAccessCredentials alice = MailAccessCredentials::fromUserId(QStringLiteral("alice"), QStringLiteral("secret-1"));
    DovecotPeer dovecot;
    std::shared_ptr<IoMailService> service;
    std::unique_ptr<FakeMailboxForScreens> mailbox;
    QmlScene scene;

    Tab() : dovecot(trustedMailTestAuthority(), [] {
        DovecotPeer::Options options;
        options.rawlog = true;
        return options;
    }())
    {
        MailServerSettings settings = imapSettingsFor(dovecot.port());
        service = std::make_shared<IoMailService>(settings);
        mailbox = std::make_unique<FakeMailboxForScreens>(service, alice);
    }
    ~Tab() { scene = {}; }

    MailPageState *state() const
    {
        return scene.item(QStringLiteral("mailPage"))->property("st").value<MailPageState *>();
    }
    RootNavigator *navigator() const { return qobject_cast<RootNavigator *>(scene.item(QStringLiteral("navigator"))); }
    MailDetailPageState *detail() const
    {
        QQuickItem *page = scene.item(QStringLiteral("mail-detail-page"));
        return page ? page->property("st").value<MailDetailPageState *>() : nullptr;
    }
};

// 转发 on the open mail: the time until the compose screen shows, what a key
// in its editor takes until it is drawn, and the peak; the screen is closed
// again without keeping anything.
void forwardAndClose(Tab &tab, qint64 baseKib)
{
    resetPeakMemory();
    QElapsedTimer shown;
    shown.start();
    tab.scene.click(tab.scene.visibleItem(QStringLiteral("mail-detail-action-forward")));
    QQuickItem *body = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((body = tab.scene.visibleItem(QStringLiteral("compose-body"))), 60000);
    QSignalSpy frame(tab.scene.window.get(), &QQuickWindow::frameSwapped);
    tab.scene.window->update();
    frame.wait(5000);
    const qint64 showMs = shown.elapsed();
    body->forceActiveFocus();
    QElapsedTimer typing;
    typing.start();
    const int keys = 20;
    for (int i = 0; i < keys; ++i) {
        frame.clear();
        QTest::keyClick(tab.scene.window.get(), 'a');
        frame.wait(5000);
    }
    const qint64 perKeyMs = typing.elapsed() / keys;
    qInfo("%-28s shown after %6lld ms, a key drawn after %lld ms, peak +%5lld MiB, editor holds %lld characters",
          "forward", showMs, perKeyMs, mib(processMemoryKib("VmHWM") - baseKib),
          qint64(body->property("length").toInt()));
    tab.scene.click(tab.scene.visibleItem(QStringLiteral("compose-close")));
    QQuickItem *discard = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((discard = tab.scene.visibleItem(QStringLiteral("compose-exit-discard"))), 10000);
    tab.scene.click(discard);
    QTRY_COMPARE_WITH_TIMEOUT(tab.navigator()->depth(), 2, 10000);
}

// Opens the first row in the detail screen and reports what it cost; the
// page is left again and memory looked at 30 s later. With `forward`, 转发
// is measured too before leaving.
void openAndLeave(Tab &tab, const char *name, qint64 baseKib, bool forward = false)
{
    const qint64 uid = tab.state()->visibleMessages().first().uid;
    const Wire before = wireSoFar(tab.dovecot.rawlogDir());
    resetPeakMemory();
    QElapsedTimer shown;
    shown.start();
    tab.state()->tapRow(uid);
    QDeadlineTimer limit(180000);
    while (!limit.hasExpired()) {
        MailDetailPageState *detail = tab.detail();
        if (detail && !detail->loading()
            && (!detail->errorText().isEmpty()
                || (detail->loaded() && tab.scene.visibleItem(QStringLiteral("mail-detail-plain-scroll")))))
            break;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    // What the user sees is the next frame.
    QSignalSpy frame(tab.scene.window.get(), &QQuickWindow::frameSwapped);
    tab.scene.window->update();
    frame.wait(5000);
    const qint64 showMs = shown.elapsed();
    const qint64 peakKib = processMemoryKib("VmHWM") - baseKib;
    QTest::qWait(300);
    const Wire after = wireSoFar(tab.dovecot.rawlogDir());
    MailDetailPageState *detail = tab.detail();
    const QString error = detail ? detail->errorText() : QStringLiteral("no detail page");
    qInfo("%-28s shown after %6lld ms, peak +%5lld MiB, %3d round trips, %8lld B received%s%s", name, showMs,
          mib(peakKib), after.commands - before.commands, after.received - before.received,
          error.isEmpty() ? "" : ", error: ", qPrintable(error));
    if (forward)
        forwardAndClose(tab, baseKib);
    tab.scene.click(tab.scene.visibleItem(QStringLiteral("mail-detail-back")));
    QTRY_COMPARE_WITH_TIMEOUT(tab.navigator()->depth(), 1, 10000);
    QTest::qWait(30000);
    qInfo("%-28s 30 s after leaving: +%5lld MiB", name, mib(processMemoryKib("VmRSS") - baseKib));
}

} // namespace

class BenchMailReadingPaths : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The scene graph renders as in the program (OpenGL on the X server),
    // where laying out and drawing text costs what it costs a user.
    void initTestCase() { failOnClientQmlWarnings(); }

    void longPlainTextMail()
    {
        Tab tab;
        tab.dovecot.save(tab.alice.email, QStringLiteral("INBOX"), velmira::test::longPlainTextMail(20 << 20));
        tab.scene = makeQmlScene(kMailTabScene);
        QVERIFY(tab.scene);
        QTRY_VERIFY_WITH_TIMEOUT(tab.state() && tab.state()->hasSnapshot(), 30000);
        QTest::qWait(500);
        const qint64 base = processMemoryKib("VmRSS");
        qInfo("20 MB text/plain mail (one base64 line), tab at %lld MiB:", mib(base));
        openAndLeave(tab, "first open", base);
        openAndLeave(tab, "second open", base);
        openAndLeave(tab, "third open, forwarded", base, true);
    }

    void manyTextParts()
    {
        Tab tab;
        const QByteArray mail = velmira::test::manyTextPartsMail();
        tab.dovecot.save(tab.alice.email, QStringLiteral("INBOX"), mail);
        tab.scene = makeQmlScene(kMailTabScene);
        QVERIFY(tab.scene);
        QTRY_VERIFY_WITH_TIMEOUT(tab.state() && tab.state()->hasSnapshot(), 30000);
        QTest::qWait(500);
        const qint64 base = processMemoryKib("VmRSS");
        qInfo("%lld KB mail of 9,700 text parts, 50 deep, tab at %lld MiB:", qint64(mail.size() / 1000), mib(base));
        // What the open no longer asks for, the listing may have read ahead.
        const Wire listed = wireSoFar(tab.dovecot.rawlogDir());
        qInfo("%-28s %3d round trips, %8lld B received (login, listing and what it read ahead)", "before the open",
              listed.commands, listed.received);
        openAndLeave(tab, "open", base);
    }

    void refreshAfterOwnSeen()
    {
        DovecotPeer::Options options;
        options.rawlog = true;
        DovecotPeer dovecot(trustedMailTestAuthority(), options);
        const MailAccessCredentials alice =
            MailAccessCredentials::fromUserId(QStringLiteral("alice"), QStringLiteral("secret-1"));
        dovecot.fillMaildir(alice.email, QStringLiteral("INBOX"), 520);
        dovecot.doveadm({QStringLiteral("index"), QStringLiteral("-u"), alice.email, QStringLiteral("INBOX")});
        auto service = std::make_shared<IoMailService>(imapSettingsFor(dovecot.port()));

        ReadingMailPageHost host;
        MailPageState::Dependencies deps;
        deps.credentials = [alice]() -> QCoro::Task<std::optional<MailAccessCredentials>> { co_return alice; };
        deps.serviceFactory = [service] { return std::static_pointer_cast<MailService>(service); };
        deps.mailIdentity = &AssistantActionRuntime::mailIdentity;
        MailPageState page(std::move(deps), host);
        awaitTask(page.refreshFolder(), 60000);
        while (page.visibleMessages().size() < 475)
            awaitTask(page.loadMore(), 60000);
        QCOMPARE(page.visibleMessages().size(), 475);
        awaitTask(page.refreshFolder(), 60000);

        Wire last = wireSoFar(dovecot.rawlogDir());
        const auto step = [&](const char *name, const std::function<void()> &run) {
            run();
            QVERIFY2(page.errorMessageText().isEmpty(), qPrintable(page.errorMessageText()));
            QTest::qWait(300);
            const Wire now = wireSoFar(dovecot.rawlogDir());
            qInfo("%-34s %3d round trips, %7lld B sent, %8lld B received", name, now.commands - last.commands,
                  now.sent - last.sent, now.received - last.received);
            last = now;
        };
        qInfo("475 rows loaded of an INBOX of 520:");
        step("open an unread mail", [&] { awaitTask(page.openMessage(page.visibleMessages().at(3)), 60000); });
        step("refresh after its \\Seen", [&] { awaitTask(page.refreshFolder(), 60000); });
        step("refresh with nothing new", [&] { awaitTask(page.refreshFolder(), 60000); });
        for (int i = 0; i < 50; ++i)
            awaitTask(page.openMessage(page.visibleMessages().at(10 + i)), 60000);
        last = wireSoFar(dovecot.rawlogDir());
        step("search after 50 opens", [&] {
            page.onSearchChanged(QStringLiteral("通知 1"));
            QTRY_VERIFY_WITH_TIMEOUT(page.searchResults().has_value() && !page.searching(), 60000);
        });
        awaitTask(service->close());
    }
};

int main(int argc, char **argv)
{
    // As the program starts: the allocator's arenas and thresholds, set
    // before any thread exists, decide how much of a mail's memory goes back
    // after it. BENCH_DEFAULT_ALLOCATOR=1 measures with the C library's own.
    if (!qEnvironmentVariableIsSet("BENCH_DEFAULT_ALLOCATOR"))
        limitAllocatorArenas();
    QGuiApplication app(argc, argv);
    BenchMailReadingPaths bench;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&bench, argc, argv);
}
#include "bench_mail_reading_paths.moc"
