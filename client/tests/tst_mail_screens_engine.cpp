// The mail tab, the detail and the compose screen over the real mail engine,
// with Dovecot and the SMTP listener on loopback.
#include "mail/pages/compose_mail_page.h"
#include "mail/pages/mail_detail_page.h"
#include "mail/pages/mail_page.h"
#include "assistant/services/assistant_action_runtime.h"
#include "mail/services/mail_attachment_store.h"
#include "mail/services/mail_mime.h"
#include "mail/services/mail_service_io.h"
#include "support/async_test.h"
#include "support/mail_peers.h"
#include "support/tcp_relay.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

using namespace velmira;
using namespace velmira::test;

namespace {

TestCertificateAuthority &authority()
{
    return trustedMailTestAuthority();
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
    void copyToClipboard(const QString &) override {}
    bool openAssistant() override { return false; }
    QCoro::Task<std::optional<ComposeExitChoice>> askExit() override { co_return std::nullopt; }
    QCoro::Task<std::optional<QList<mailcompose::PickedFile>>> pickFiles(bool) override { co_return std::nullopt; }
};

QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

// Every attachment of a message in wire form: file name and decoded bytes.
QList<MailComposeAttachment> attachmentsIn(const QByteArray &raw)
{
    const mail::MimePart message = mail::parseMime(raw);
    QList<const mail::MimePart *> parts;
    mail::appendFlattened(message, parts);
    QList<MailComposeAttachment> out;
    for (const mail::MimePart *part : parts) {
        if (part->rawHeader("Content-Disposition").value_or(QByteArray()).startsWith("attachment"))
            out.append({part->fileName(), part->decodedBytes()});
    }
    return out;
}

// The mail tab's dependencies: Alice's account over `service`.
MailPageState::Dependencies pageOver(std::shared_ptr<IoMailService> service)
{
    MailPageState::Dependencies deps;
    deps.credentials = []() -> QCoro::Task<std::optional<MailAccessCredentials>> { co_return aliceMailCredentials(); };
    deps.serviceFactory = [service] { return std::static_pointer_cast<MailService>(service); };
    deps.mailIdentity = &AssistantActionRuntime::mailIdentity;
    return deps;
}

// The mail engine's settings for the loopback Dovecot and SMTP listener.
MailServerSettings settingsFor(const DovecotPeer &dovecot, const SmtpPeer &smtp)
{
    MailServerSettings settings;
    settings.imapHost = DovecotPeer::host();
    settings.smtpHost = SmtpPeer::host();
    settings.connectAddress = QStringLiteral("127.0.0.1");
    settings.imapConnectPort = dovecot.port();
    settings.smtpConnectPort = smtp.port();
    return settings;
}

} // namespace

class MailScreensEngineTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A draft with a 5 MB attachment and a Bcc, continued from the drafts
    // folder, saved, continued again and sent: nothing the user stored is
    // lost on the way, at the listener and in the kept copy.
    void continuedDraftKeepsItsAttachmentsAndBcc()
    {
        SmtpPeer smtp(authority());
        DovecotPeer dovecot(authority());
        const QString email = aliceMailCredentials().email;
        const MailServerSettings settings = settingsFor(dovecot, smtp);
        auto service = std::make_shared<IoMailService>(settings);

        const QList<MailComposeAttachment> stored = {{QStringLiteral("数据.zip"), randomBytes(5 * 1024 * 1024)},
                                                     {QStringLiteral("notes.txt"), "line 1\r\nline 2"}};
        MailComposeData first;
        first.to = QStringLiteral("bob@zuvi.edu.cn");
        first.bcc = QStringLiteral("dean@zuvi.edu.cn");
        first.subject = QStringLiteral("实验数据");
        first.text = QStringLiteral("附上数据。");
        first.attachments = stored;
        QVERIFY(awaitTask(service->saveDraft(first, aliceMailCredentials())).has_value());

        Screens screens;
        MailPageState page(pageOver(service), screens);
        page.selectFolder(int(MailFolder::drafts));
        const auto draftsListed = [&] {
            return page.snapshot() && page.snapshot()->folder == MailFolder::drafts && !page.loading()
                && page.visibleMessages().size() == 1;
        };
        // Opens the one draft from the list, as a tap on its row does.
        const auto continueDraft = [&]() {
            awaitTask(page.openMessage(page.visibleMessages().first()));
            ComposeMailInputs inputs;
            inputs.mailService = service;
            inputs.credentials = aliceMailCredentials();
            inputs.draft = screens.composes.last().draft;
            inputs.autoSaveDrafts = false;
            auto compose = std::make_unique<ComposeMailPageState>(inputs, screens);
            awaitTask(compose->waitForDraftAttachments(), 60000);
            return compose;
        };

        QTRY_VERIFY(draftsListed());
        std::unique_ptr<ComposeMailPageState> continued = continueDraft();
        QCOMPARE(screens.composes.size(), 1);
        QCOMPARE(continued->bcc(), QStringLiteral("dean@zuvi.edu.cn"));
        QVERIFY(continued->showCcBcc());
        QCOMPARE(continued->attachments(), stored);
        QCOMPARE(continued->attachmentCountLabel(), QStringLiteral("2 个附件"));
        QVERIFY(!continued->hasChanges());

        continued->setBody(QStringLiteral("附上数据，第二版。"));
        awaitTask(continued->saveDraftManually(), 60000);
        QCOMPARE(screens.toasts.last(), QStringLiteral("草稿已保存"));
        const QStringList drafts = dovecot.uidsAndFlags(email, QStringLiteral("Drafts"));
        QCOMPARE(drafts.size(), 1);
        const QByteArray saved =
            dovecot.messageText(email, QStringLiteral("Drafts"), drafts.first().section(u' ', 0, 0).toLongLong());
        QVERIFY(saved.contains("Bcc: dean@zuvi.edu.cn"));
        QCOMPARE(attachmentsIn(saved), stored);
        continued.reset();

        page.selectFolder(int(MailFolder::inbox));
        page.selectFolder(int(MailFolder::drafts));
        QTRY_VERIFY(draftsListed());
        continued = continueDraft();
        QCOMPARE(screens.composes.size(), 2);
        QCOMPARE(continued->bcc(), QStringLiteral("dean@zuvi.edu.cn"));
        QCOMPARE(continued->body(), QStringLiteral("附上数据，第二版。"));
        QCOMPARE(continued->attachments(), stored);
        awaitTask(continued->sendEmail(), 60000);
        QCOMPARE(screens.toasts.last(), QStringLiteral("邮件已发送"));

        QTRY_COMPARE(smtp.deliveries().size(), 1);
        const QJsonObject delivered = smtp.deliveries().first();
        QCOMPARE(delivered.value(QStringLiteral("rcpt_tos")).toVariant().toStringList(),
                 (QStringList{"bob@zuvi.edu.cn", "dean@zuvi.edu.cn"}));
        const QByteArray data = delivered.value(QStringLiteral("data")).toString().toUtf8();
        QVERIFY(!data.contains("dean@"));
        QCOMPARE(attachmentsIn(data), stored);
        const QByteArray copy = dovecot.messageText(email, QStringLiteral("Sent Messages"), 1);
        QVERIFY(copy.contains("Bcc: dean@zuvi.edu.cn"));
        QCOMPARE(attachmentsIn(copy), stored);
        QVERIFY(dovecot.uidsAndFlags(email, QStringLiteral("Drafts")).isEmpty());
        awaitTask(service->close());
    }

    // The user leaves a folder whose listing hangs on a silent connection:
    // the next folder lists at once on a fresh connection instead of
    // waiting for the silent one to time out.
    void aListingTheUserLeftDoesNotHoldTheNextOne()
    {
        DovecotPeer dovecot(authority());
        TcpRelay relay(dovecot.port());
        MailServerSettings settings = imapSettingsFor(relay.port());
        settings.ioTimeout = std::chrono::seconds(60);
        auto service = std::make_shared<IoMailService>(settings);
        Screens screens;
        MailPageState page(pageOver(service), screens);
        awaitTask(page.refreshFolder());
        QCOMPARE(page.errorMessageText(), QString());

        relay.stallOpenConnections();
        page.selectFolder(int(MailFolder::sent));
        QTest::qWait(300);
        page.selectFolder(int(MailFolder::drafts));
        QTRY_VERIFY_WITH_TIMEOUT(page.snapshot() && page.snapshot()->folder == MailFolder::drafts && !page.loading(),
                                 15000);
        QCOMPARE(page.errorMessageText(), QString());
        QCOMPARE(relay.connectionsAccepted(), 2);
    }

    // The server stops answering on the open connection, and maybe on every
    // new one too (stuck in its TLS handshake): the refresh, its retry on a
    // fresh connection included, ends within the user's wait, with the
    // network message when nothing answers.
    void aStalledServerSurfacesWithinTheWait_data()
    {
        QTest::addColumn<bool>("newConnectionsStall");
        QTest::newRow("every connection") << true;
        QTest::newRow("the open connection") << false;
    }

    void aStalledServerSurfacesWithinTheWait()
    {
        QFETCH(bool, newConnectionsStall);
        DovecotPeer dovecot(authority());
        dovecot.save(aliceMailCredentials().email, QStringLiteral("INBOX"),
                     "From: t@zuvi.edu.cn\r\nSubject: Hello\r\nDate: Mon, 2 Mar 2026 09:00:00 +0800\r\n\r\nHi\r\n");
        TcpRelay relay(dovecot.port());
        MailServerSettings settings = imapSettingsFor(relay.port()); // the shipped waits
        auto service = std::make_shared<IoMailService>(settings);
        Screens screens;
        MailPageState page(pageOver(service), screens);
        awaitTask(page.refreshFolder());
        QCOMPARE(page.visibleMessages().size(), 1);

        relay.stallOpenConnections();
        relay.setStallNewConnections(newConnectionsStall);
        QElapsedTimer timer;
        timer.start();
        awaitTask(page.refreshFolder(), 60000);
        const qint64 waited = timer.elapsed();
        qInfo("the refresh ended after %lld ms", waited);
        QVERIFY(!page.loading());
        QVERIFY2(waited <= 31000, qPrintable(QString::number(waited)));
        if (newConnectionsStall) {
            QCOMPARE(page.errorMessageText(), QStringLiteral("邮箱服务器连接失败，请检查网络后重试。"));
        } else {
            QCOMPARE(page.errorMessageText(), QString());
            QCOMPARE(page.visibleMessages().size(), 1);
        }
        relay.setStallNewConnections(false);
        awaitTask(service->close());
    }

    void readReplyDeleteAndRestore()
    {
        SmtpPeer smtp(authority());
        DovecotPeer dovecot(authority());
        const QString email = aliceMailCredentials().email;
        dovecot.save(email, QStringLiteral("INBOX"),
                     "From: =?UTF-8?B?546L6ICB5biI?= <wang@zuvi.edu.cn>\r\nTo: " + email.toUtf8()
                         + "\r\nSubject: Homework 3\r\nDate: Mon, 2 Mar 2026 09:00:00 +0800\r\n"
                           "Message-Id: <hw3@zuvi.edu.cn>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                           "Please hand in by Friday.\r\n");
        const MailServerSettings settings = settingsFor(dovecot, smtp);
        auto service = std::make_shared<IoMailService>(settings);

        Screens screens;
        QTemporaryDir cache;
        screens.cacheDir = cache.path();
        MailPageState page(pageOver(service), screens);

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
            co_return co_await service->readMessage(aliceMailCredentials(), row.mailboxUidValidity, row.folder, row.uid);
        };
        MailMessageDetail replied;
        inputs.onReplyToDetail = [&replied](const MailMessageDetail &detail) { replied = detail; };
        inputs.mailService = service;
        inputs.credentials = aliceMailCredentials();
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
        compose.credentials = aliceMailCredentials();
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
