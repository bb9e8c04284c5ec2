// What the mail tab costs on the wire, as Dovecot's rawlog records it: the
// commands (each one round trip) and the bytes both ways of the first page,
// opening a mail, the next page, a refresh, and a refresh with 450 rows
// loaded, in a 10,000-mail INBOX. Every step is the mail tab's own (its
// refresh reloads as many rows as it shows); opening reads the mail as the
// detail screen does.
#include "mail/pages/mail_page.h"
#include "assistant/services/assistant_action_runtime.h"
#include "mail/services/mail_service_io.h"
#include "support/dovecot_rawlog.h"
#include "support/reading_mail_page_host.h"
#include "support/async_test.h"
#include "support/mail_peers.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

using namespace velmira;
using namespace velmira::test;

namespace {

constexpr int kMails = 10000;



} // namespace

class BenchMailEconomy : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void theMailTabOnTheWire()
    {
        DovecotPeer::Options options;
        options.rawlog = true;
        DovecotPeer dovecot(trustedMailTestAuthority(), options);
        const MailAccessCredentials alice =
            MailAccessCredentials::fromUserId(QStringLiteral("alice"), QStringLiteral("secret-1"));
        dovecot.fillMaildir(alice.email, QStringLiteral("INBOX"), kMails);
        // The server indexes the mailbox once, outside the figures.
        dovecot.doveadm({QStringLiteral("index"), QStringLiteral("-u"), alice.email, QStringLiteral("INBOX")});

        MailServerSettings settings = imapSettingsFor(dovecot.port());
        auto service = std::make_shared<IoMailService>(settings);
        MailPageState::Dependencies deps;
        deps.credentials = [alice]() -> QCoro::Task<std::optional<MailAccessCredentials>> { co_return alice; };
        deps.serviceFactory = [service] { return std::static_pointer_cast<MailService>(service); };
        deps.mailIdentity = &AssistantActionRuntime::mailIdentity;
        ReadingMailPageHost host;
        MailPageState page(std::move(deps), host);

        Wire last;
        const auto step = [&](const char *name, const std::function<void()> &run) {
            run();
            QVERIFY2(page.errorMessageText().isEmpty(), qPrintable(page.errorMessageText()));
            // The rawlog is written as the session goes; a moment lets it land.
            QTest::qWait(300);
            const Wire now = wireSoFar(dovecot.rawlogDir());
            qInfo("%-24s %3d round trips, %8lld B sent, %9lld B received", name, now.commands - last.commands,
                  now.sent - last.sent, now.received - last.received);
            last = now;
        };

        qInfo("INBOX of %d mails, after the login:", kMails);
        step("first page", [&] { awaitTask(page.refreshFolder(), 60000); });
        QCOMPARE(page.visibleMessages().size(), 25);
        step("open a mail", [&] { awaitTask(page.openMessage(page.visibleMessages().first()), 60000); });
        step("next page", [&] { awaitTask(page.loadMore(), 60000); });
        QCOMPARE(page.visibleMessages().size(), 50);
        step("refresh (50 rows)", [&] { awaitTask(page.refreshFolder(), 60000); });
        step("refresh again", [&] { awaitTask(page.refreshFolder(), 60000); });
        while (page.visibleMessages().size() < 450)
            awaitTask(page.loadMore(), 60000);
        last = wireSoFar(dovecot.rawlogDir());
        step("refresh (450 rows)", [&] { awaitTask(page.refreshFolder(), 60000); });
        QCOMPARE(page.visibleMessages().size(), 450);
        awaitTask(service->close());
    }
};

QTEST_GUILESS_MAIN(BenchMailEconomy)
#include "bench_mail_economy.moc"
