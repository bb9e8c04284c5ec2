// The mail radar over the real mail engine and a Dovecot on loopback: what it
// reads stays unread, what it sends leaves credential lines behind, and a mail
// that arrives while it runs is scanned on the next pass.
#include "services/mail_service_io.h"
#include "support/mail_peers.h"
#include "support/mail_radar_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace velmira;
using namespace velmira::test;


class MailRadarDovecotTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void scanLeavesMailUnreadAndSendsNoCredentials()
    {
        Radar r;
        DovecotPeer dovecot(trustedMailTestAuthority());
        const MailAccessCredentials alice = MailAccessCredentials::fromUserId(QStringLiteral("alice"),
                                                                             QStringLiteral("secret-1"));
        const QString inbox = QStringLiteral("INBOX");
        dovecot.save(alice.email, inbox,
                     radarTestMail(alice.email, QStringLiteral("作业提交通知"), "Tue, 8 Sep 2026 09:00:00 +0800",
                                   QStringLiteral("请周五前提交作业。\r\n验证码：834211\r\nPassword: hunter2\r\n")));
        dovecot.save(alice.email, inbox,
                     radarTestMail(alice.email, QStringLiteral("期中考试安排"), "Mon, 7 Sep 2026 10:00:00 +0800",
                                   QStringLiteral("请查看附件中的考试安排。"), QStringLiteral("exam.pdf"), "application/pdf",
                                   makeTestPdf({QStringLiteral("期中考试 11 月 3 日")})));
        // Far outside the 90 days the radar looks back.
        dovecot.save(alice.email, inbox,
                     radarTestMail(alice.email, QStringLiteral("旧通知"), "Sun, 1 Mar 2026 08:00:00 +0800",
                                   QStringLiteral("很久以前的通知。")));

        MailServerSettings settings;
        settings.imapHost = DovecotPeer::host();
        settings.connectAddress = QStringLiteral("127.0.0.1");
        settings.imapConnectPort = dovecot.port();
        IoMailService service(settings);

        r.useMailbox(&service, alice);
        auto radar = r.make();
        awaitTask(radar->scan());
        QVERIFY2(!radar->errorMessage(), qPrintable(radar->errorMessageText()));
        QCOMPARE(radar->items().size(), 2);
        for (const MailRadarItem &item : radar->items())
            QVERIFY2(!item.analysisPending, qPrintable(item.subject));

        // Read for analysis, yet unread on the server.
        for (const QString &line : dovecot.uidsAndFlags(alice.email, inbox))
            QVERIFY2(!line.contains(QStringLiteral("\\Seen")), qPrintable(line));
        QCOMPARE(r.gateway.radarBodies().size(), 2);
        for (const QByteArray &body : r.gateway.radarBodies()) {
            QVERIFY(!body.contains("834211"));
            QVERIFY(!body.contains("hunter2"));
        }
        // The PDF travels as its text and its rendered page.
        QByteArray pdfBody;
        for (const QByteArray &body : r.gateway.radarBodies()) {
            if (QJsonDocument::fromJson(body).object().value(QStringLiteral("subject")).toString() == QStringLiteral("期中考试安排"))
                pdfBody = body;
        }
        QVERIFY(pdfBody.contains("exam.pdf_page_1.jpg"));
        const QJsonArray sent = QJsonDocument::fromJson(pdfBody).object().value(QStringLiteral("attachments")).toArray();
        QVERIFY(!sent.isEmpty());
        QVERIFY(QString::fromUtf8(QByteArray::fromBase64(sent.first().toObject().value(QStringLiteral("data_base64")).toString().toLatin1()))
                    .contains(QStringLiteral("期中考试")));

        // "标记完成" marks the mail read on the server.
        const MailRadarItem first = radar->items().first();
        awaitTask(radar->setCompleted(first, true));
        QStringList seen = dovecot.uidsAndFlags(alice.email, inbox).filter(QStringLiteral("\\Seen"));
        QCOMPARE(seen.size(), 1);
        QVERIFY(seen.first().startsWith(QString::number(first.uid) + u' '));

        // A mail delivered while the radar runs is taken on the next pass.
        dovecot.save(alice.email, inbox,
                     radarTestMail(alice.email, QStringLiteral("讲座通知"), "Wed, 9 Sep 2026 15:00:00 +0800",
                                   QStringLiteral("周四下午有讲座。")));
        awaitTask(radar->scan());
        QCOMPARE(radar->items().size(), 3);
        QCOMPARE(r.gateway.radarBodies().size(), 3);
        awaitTask(service.close());
    }
};

QTEST_MAIN(MailRadarDovecotTest)
#include "tst_mail_radar_dovecot.moc"
