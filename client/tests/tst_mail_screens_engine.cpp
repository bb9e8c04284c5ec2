// The mail tab, the detail and the compose screen over the real mail engine,
// with Dovecot and the SMTP listener on loopback.
#include "pages/compose_mail_page.h"
#include "pages/mail_detail_page.h"
#include "pages/mail_page.h"
#include "services/assistant_action_runtime.h"
#include "services/mail_attachment_store.h"
#include "services/mail_service_io.h"
#include "support/async_test.h"
#include "support/mail_peers.h"

#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using namespace velmira;
using namespace velmira::test;

namespace {

TestCertificateAuthority &authority()
{
    return trustedMailTestAuthority();
}

MailAccessCredentials alice()
{
    return MailAccessCredentials::fromUserId(QStringLiteral("alice"), QStringLiteral("secret-1"));
}

// The hosts of the three screens in one: what they show is recorded, every
// question is answered yes.
class Screens final : public MailPageHost, public MailDetailHost, public ComposeMailHost {
public:
    QStringList toasts;
    QList<MailDetailRequest> details;
    QList<MailComposeRequest> composes;
    QString cacheDir;
    int pops = 0;

    void toast(const QString &text) override { toasts << text; }
    void toast(const QString &text, const QString &) override { toasts << text; }
    QCoro::Task<bool> confirm(MailConfirmation) override { co_return true; }
    QCoro::Task<> openCompose(MailComposeRequest request) override
    {
        composes << request;
        co_return;
    }
    QCoro::Task<> openDetail(MailDetailRequest request) override
    {
        details << request;
        co_return;
    }
    void afterFrame(std::function<void()>) override {}
    bool isCurrent() const override { return true; }
    void pop() override { ++pops; }
    QCoro::Task<QString> attachmentCacheDirectory() override
    {
        QString directory = cacheDir;
        co_return directory;
    }
    QCoro::Task<> openFile(QString, QString) override { co_return; }
    QCoro::Task<> openFolder(QString) override { co_return; }
    void openForward(QString, QString) override {}
    bool openAssistant() override { return false; }
    QCoro::Task<std::optional<ComposeExitChoice>> askExit() override { co_return std::nullopt; }
    QCoro::Task<std::optional<QList<mailcompose::PickedFile>>> pickFiles(bool) override { co_return std::nullopt; }
};

} // namespace

class MailScreensEngineTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void readReplyDeleteAndRestore()
    {
        SmtpPeer smtp(authority());
        DovecotPeer dovecot(authority());
        const QString email = alice().email;
        dovecot.save(email, QStringLiteral("INBOX"),
                     "From: =?UTF-8?B?546L6ICB5biI?= <wang@zuvi.edu.cn>\r\nTo: " + email.toUtf8()
                         + "\r\nSubject: Homework 3\r\nDate: Mon, 2 Mar 2026 09:00:00 +0800\r\n"
                           "Message-Id: <hw3@zuvi.edu.cn>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                           "Please hand in by Friday.\r\n");
        MailServerSettings settings;
        settings.imapHost = DovecotPeer::host();
        settings.smtpHost = SmtpPeer::host();
        settings.connectAddress = QStringLiteral("127.0.0.1");
        settings.imapConnectPort = dovecot.port();
        settings.smtpConnectPort = smtp.port();
        auto service = std::make_shared<IoMailService>(settings);

        Screens screens;
        QTemporaryDir cache;
        screens.cacheDir = cache.path();
        MailPageState::Dependencies deps;
        deps.credentials = []() -> QCoro::Task<std::optional<MailAccessCredentials>> { co_return alice(); };
        deps.serviceFactory = [service] { return std::static_pointer_cast<MailService>(service); };
        deps.mailIdentity = &AssistantActionRuntime::mailIdentity;
        MailPageState page(std::move(deps), screens);

        // Open the tab.
        awaitTask(page.refreshFolder());
        QCOMPARE(page.errorMessageText(), QString());
        QCOMPARE(page.visibleMessages().size(), 1);
        const MailMessageSummary row = page.visibleMessages().first();
        QVERIFY(!row.seen);

        // Read it in the detail screen.
        awaitTask(page.openMessage(row));
        QCOMPARE(screens.details.size(), 1);
        QVERIFY(page.visibleMessages().first().seen);
        MailDetailInputs inputs;
        inputs.summary = row;
        inputs.detailLoader = [service, row]() -> QCoro::Task<MailMessageDetail> {
            co_return co_await service->readMessage(alice(), row.mailboxUidValidity, row.folder, row.uid);
        };
        MailMessageDetail replied;
        inputs.onReplyToDetail = [&replied](const MailMessageDetail &detail) { replied = detail; };
        inputs.mailService = service;
        inputs.credentials = alice();
        inputs.attachmentStore = &IoMailAttachmentStore::instance();
        MailDetailPageState detail(std::move(inputs), screens);
        awaitTask(detail.loadDetail());
        QVERIFY(detail.loaded());
        QCOMPARE(detail.plainText().trimmed(), QStringLiteral("Please hand in by Friday."));
        QCOMPARE(detail.senderName(), QStringLiteral("王老师"));

        // Reply and send: the listener gets it.
        detail.reply();
        QCOMPARE(replied.messageId, QStringLiteral("<hw3@zuvi.edu.cn>"));
        ComposeMailInputs compose;
        compose.mailService = service;
        compose.credentials = alice();
        compose.replyTo = replied;
        compose.autoSaveDrafts = false;
        ComposeMailPageState reply(compose, screens);
        QCOMPARE(reply.to(), QStringLiteral("wang@zuvi.edu.cn"));
        reply.setBody(QStringLiteral("Done, thanks."));
        awaitTask(reply.sendEmail());
        QCOMPARE(screens.toasts.last(), QStringLiteral("邮件已发送"));
        QCOMPARE(screens.pops, 1);
        QTRY_COMPARE(smtp.deliveries().size(), 1);
        const QJsonObject delivered = smtp.deliveries().first();
        QCOMPARE(delivered.value(QStringLiteral("rcpt_tos")).toArray().first().toString(),
                 QStringLiteral("wang@zuvi.edu.cn"));
        const QString data = delivered.value(QStringLiteral("data")).toString();
        QVERIFY(data.contains(QStringLiteral("In-Reply-To: <hw3@zuvi.edu.cn>")));
        QVERIFY(data.contains(QStringLiteral("Re: Homework 3")));

        // Delete it from the list, then restore it from the trash.
        page.toggleSelectMessage(row.uid);
        awaitTask(page.deleteSelected());
        QVERIFY(page.visibleMessages().isEmpty());
        QCOMPARE(dovecot.uidsAndFlags(email, QStringLiteral("Deleted Messages")).size(), 1);
        page.selectFolder(int(MailFolder::trash));
        QTRY_VERIFY(page.snapshot() && page.snapshot()->folder == MailFolder::trash && !page.loading());
        QCOMPARE(page.visibleMessages().size(), 1);
        page.toggleSelectMessage(page.visibleMessages().first().uid);
        awaitTask(page.restoreSelected());
        QVERIFY(page.visibleMessages().isEmpty());
        QCOMPARE(dovecot.uidsAndFlags(email, QStringLiteral("INBOX")).size(), 1);
        QVERIFY(screens.toasts.filter(QStringLiteral("失败")).isEmpty());
        awaitTask(service->close());
    }
};

QTEST_GUILESS_MAIN(MailScreensEngineTest)
#include "tst_mail_screens_engine.moc"
