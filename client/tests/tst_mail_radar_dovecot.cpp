// The mail radar over the real mail engine and a Dovecot on loopback: what it
// reads stays unread, what it sends leaves credential lines and inline images
// behind, every kind of attachment travels as text or an upright picture, and
// a mail that arrives while it runs is scanned on the next pass.
#include "mail/services/mail_service_io.h"
#include "support/async_test.h"
#include "support/mail_peers.h"
#include "support/mail_radar_fixture.h"
#include "support/test_zip.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace velmira;
using namespace velmira::test;

namespace {

// A 40 × 20 JPEG whose EXIF says "turn 90° clockwise to view": upright it
// is 20 × 40. The APP1 segment is written by hand right after SOI.
QByteArray sidewaysPhoto()
{
    QImage image(40, 20, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    // "Exif\0\0", a big-endian TIFF header, one IFD entry: Orientation
    // (0x0112), SHORT, 1 value, 6; no next IFD.
    const QByteArray exif = QByteArray("Exif\0\0", 6) + QByteArray("MM\0\x2a\0\0\0\x08", 8)
        + QByteArray("\0\x01" "\x01\x12" "\0\x03" "\0\0\0\x01" "\0\x06\0\0" "\0\0\0\0", 18);
    const quint16 length = quint16(exif.size() + 2);
    const QByteArray app1 = QByteArray("\xff\xe1", 2) + char(length >> 8) + char(length & 0xff) + exif;
    return jpeg.left(2) + app1 + jpeg.mid(2);
}

QByteArray bodyWithSubject(const QList<QByteArray> &bodies, const QString &subject)
{
    for (const QByteArray &body : bodies) {
        if (QJsonDocument::fromJson(body).object().value(QStringLiteral("subject")).toString() == subject)
            return body;
    }
    return {};
}

} // namespace


class MailRadarDovecotTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void scanLeavesMailUnreadAndSendsNoCredentials()
    {
        Radar r;
        DovecotPeer dovecot(trustedMailTestAuthority());
        const MailAccessCredentials alice = aliceMailCredentials();
        const QString inbox = QStringLiteral("INBOX");
        dovecot.save(alice.email, inbox,
                     radarTestMail(alice.email, QStringLiteral("作业提交通知"), "Tue, 8 Sep 2026 09:00:00 +0800",
                                   QStringLiteral("请周五前提交作业。\r\n验证码：834211\r\nPassword: hunter2\r\n")));
        const QByteArray photo = sidewaysPhoto();
        {
            // The fixture is sideways as taken: a reader that honours its
            // orientation sees it upright, as the radar's reader does.
            QBuffer buffer;
            buffer.setData(photo);
            QImageReader reader(&buffer);
            reader.setAutoTransform(true);
            QCOMPARE(reader.read().size(), QSize(20, 40));
        }
        const QByteArray docx = zipOf({{"word/document.xml",
                                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document xmlns:w=\"w\"><w:body><w:p>"
                                        "<w:r><w:t>\xe8\x80\x83\xe5\x9c\xba\xef\xbc\x9a\xe7\xac\xac\xe4\xb8\x80\xe6\x95\x99"
                                        "\xe5\xad\xa6\xe6\xa5\xbc 204</w:t></w:r></w:p></w:body></w:document>"},
                                       {"word/media/photo.jpg", photo}});
        dovecot.save(alice.email, inbox,
                     radarTestMail(alice.email, QStringLiteral("期中考试安排"), "Mon, 7 Sep 2026 10:00:00 +0800",
                                   QStringLiteral("请查看附件中的考试安排。"),
                                   {{QStringLiteral("exam.pdf"), "application/pdf",
                                     makeTestPdf({QStringLiteral("期中考试 11 月 3 日")})},
                                    {QStringLiteral("座位.docx"),
                                     "application/vnd.openxmlformats-officedocument.wordprocessingml.document", docx},
                                    {QStringLiteral("须知.txt"), "text/plain", QStringLiteral("请携带学生证。").toUtf8()}}));
        // The picture in the body is shown, never sent.
        dovecot.save(alice.email, inbox,
                     radarTestMail(alice.email, QStringLiteral("校园卡照片"), "Mon, 7 Sep 2026 11:00:00 +0800",
                                   QStringLiteral("<p>照片如下：</p><img src=\"cid:card@zuvi\">"),
                                   {{QStringLiteral("card.jpg"), "image/jpeg", photo, "card@zuvi"}}, true));
        dovecot.save(alice.email, inbox,
                     radarTestMail(alice.email, QStringLiteral("张老师撤回了一封邮件"), "Mon, 7 Sep 2026 12:00:00 +0800",
                                   QStringLiteral("张老师撤回了邮件“期中考试安排”。")));
        // Far outside the 90 days the radar looks back.
        dovecot.save(alice.email, inbox,
                     radarTestMail(alice.email, QStringLiteral("旧通知"), "Sun, 1 Mar 2026 08:00:00 +0800",
                                   QStringLiteral("很久以前的通知。")));

        MailServerSettings settings = imapSettingsFor(dovecot.port());
        IoMailService service(settings);

        r.useMailbox(&service, alice);
        auto radar = r.make();
        awaitTask(radar->scan());
        QVERIFY2(!radar->errorMessage(), qPrintable(radar->errorMessageText()));
        QCOMPARE(radar->items().size(), 4);
        for (const MailRadarItem &item : radar->items())
            QVERIFY2(!item.analysisPending, qPrintable(item.subject));
        const auto recall = std::find_if(radar->items().cbegin(), radar->items().cend(),
                                         [](const MailRadarItem &i) { return i.isRecallNotice; });
        QVERIFY(recall != radar->items().cend());
        QCOMPARE(recall->summaryZh, QStringLiteral("发件人已撤回"));

        // Read for analysis, yet unread on the server.
        for (const QString &line : dovecot.uidsAndFlags(alice.email, inbox))
            QVERIFY2(!line.contains(QStringLiteral("\\Seen")), qPrintable(line));
        // A recall is answered on the device; the other three went out.
        QCOMPARE(r.gateway.radarBodies().size(), 3);
        for (const QByteArray &body : r.gateway.radarBodies()) {
            QVERIFY(!body.contains("834211"));
            QVERIFY(!body.contains("hunter2"));
            QVERIFY(!body.contains("card.jpg"));
            QVERIFY(!body.contains(photo.toBase64().left(64)));
        }
        const QJsonObject inlineBody =
            QJsonDocument::fromJson(bodyWithSubject(r.gateway.radarBodies(), QStringLiteral("校园卡照片"))).object();
        QVERIFY(!inlineBody.isEmpty());
        QVERIFY(inlineBody.value(QStringLiteral("attachments")).toArray().isEmpty());

        // Every kind of attachment travels: the texts of the PDF, the Office
        // file and the plain text in one document, then the rendered page
        // and the Office file's photo, turned upright.
        const QByteArray examBody = bodyWithSubject(r.gateway.radarBodies(), QStringLiteral("期中考试安排"));
        const QJsonArray sent = QJsonDocument::fromJson(examBody).object().value(QStringLiteral("attachments")).toArray();
        QCOMPARE(sent.size(), 3);
        const auto bytesOf = [&](int i) {
            return QByteArray::fromBase64(sent.at(i).toObject().value(QStringLiteral("data_base64")).toString().toLatin1());
        };
        const QString texts = QString::fromUtf8(bytesOf(0));
        for (const QString &expected : {QStringLiteral("期中考试"), QStringLiteral("考场：第一教学楼 204"),
                                        QStringLiteral("请携带学生证。")})
            QVERIFY2(texts.contains(expected), qPrintable(expected));
        QCOMPARE(sent.at(1).toObject().value(QStringLiteral("name")).toString(), QStringLiteral("exam.pdf_page_1.jpg"));
        QCOMPARE(sent.at(2).toObject().value(QStringLiteral("name")).toString(), QStringLiteral("座位.docx_photo.jpg"));
        QCOMPARE(QImage::fromData(bytesOf(2)).size(), QSize(20, 40));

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
        QCOMPARE(radar->items().size(), 5);
        QCOMPARE(r.gateway.radarBodies().size(), 4);
        awaitTask(service.close());
    }

    // Logins written into links leave no field, as the field reads: a Cc
    // display name in encoded words of every form, and links that a
    // browser reads with a login whatever the scheme or the characters of
    // the password.
    void loginsLeaveNoFieldAsItReads()
    {
        Radar r;
        // The fake web of an earlier test put back the TLS settings it found.
        trustedMailTestAuthority().trustInThisProcess();
        DovecotPeer dovecot(trustedMailTestAuthority());
        const MailAccessCredentials alice = aliceMailCredentials();
        const auto b64 = [](const char *text) { return QByteArray(text).toBase64(); };
        const QByteArray cc = "Cc: =?UTF-8?B?" + b64("https://eve:S3cretA@lib.zuvi.test/a") + "?= <c1@zuvi.edu.cn>,\r\n"
            " \"=?utf-8?B?" + b64("ftp://eve:S3cretB@ftp.zuvi.test/") + "?=\" <c2@zuvi.edu.cn>,\r\n"
            " =?utf-8?Q?smb=3A//DOM\\eve=3AS3cretC=40files.zuvi.test/share?= <c3@zuvi.edu.cn>,\r\n"
            " =?utf-8?B?" + b64("https://eve:S3cr") + "?=\r\n =?utf-8?B?" + b64("etD@lib.zuvi.test/") + "?= <c4@zuvi.edu.cn>";
        dovecot.save(alice.email, QStringLiteral("INBOX"),
                     radarTestMail(alice.email + QStringLiteral("\r\n") + QString::fromLatin1(cc),
                                   QStringLiteral("资料共享"), "Tue, 8 Sep 2026 09:00:00 +0800",
                                   QStringLiteral("见 smb://DOM\\eve:S3cretE@files.zuvi.test/share 与 "
                                                  "sftp://eve:pa\\S3cretF@h.zuvi.test/x，ftp://eve:p'S3cretG@h.zuvi.test/ "
                                                  "和 https://eve:pw'S3cretH@h.zuvi.test/ 以及 https://://eve:S3cretI@h.zuvi.test/x")));
        r.gateway.plantSecrets({QStringLiteral("S3cretA"), QStringLiteral("S3cretB"), QStringLiteral("S3cretC"),
                                QStringLiteral("S3cretD"), QStringLiteral("S3cretE"), QStringLiteral("S3cretF"),
                                QStringLiteral("S3cretG"), QStringLiteral("S3cretH"), QStringLiteral("S3cretI")});
        IoMailService service(imapSettingsFor(dovecot.port()));
        r.useMailbox(&service, alice);
        auto radar = r.make();
        awaitTask(radar->scan());
        QVERIFY2(!radar->errorMessage(), qPrintable(radar->errorMessageText()));
        QCOMPARE(r.gateway.radarBodies().size(), 1);
        const QJsonObject sent = QJsonDocument::fromJson(r.gateway.radarBodies().first()).object();
        QVERIFY2(sent.value(QStringLiteral("cc")).toString().contains(QStringLiteral("https://lib.zuvi.test/a")),
                 qPrintable(sent.value(QStringLiteral("cc")).toString()));
        const QStringList leaks = r.gateway.leaks();
        QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join(QStringLiteral("; "))));
        awaitTask(service.close());
    }

    // A pass reads mail after mail on the watching connection: it leaves
    // IDLE for the pass and comes back once, not around every read.
    void aPassLeavesTheInboxWatchOnce()
    {
        Radar r;
        // The fake web of an earlier test put back the TLS settings it found.
        trustedMailTestAuthority().trustInThisProcess();
        DovecotPeer::Options options;
        options.rawlog = true;
        DovecotPeer dovecot(trustedMailTestAuthority(), options);
        const MailAccessCredentials alice = aliceMailCredentials();
        for (int i = 0; i < 12; ++i)
            dovecot.save(alice.email, QStringLiteral("INBOX"),
                         radarTestMail(alice.email, QStringLiteral("通知 %1").arg(i),
                                       "Mon, 7 Sep 2026 " + QByteArray::number(8 + i % 10) + ":00:00 +0800",
                                       QStringLiteral("第 %1 条通知的正文。").arg(i)));
        IoMailService service(imapSettingsFor(dovecot.port()));
        awaitTask(service.startInboxMonitoring(alice));
        QTRY_VERIFY_WITH_TIMEOUT(service.isWatching(), 5000);
        const auto idles = [&] {
            int count = 0;
            for (const QFileInfo &file : QDir(dovecot.rawlogDir()).entryInfoList({QStringLiteral("*.in")}, QDir::Files)) {
                QFile in(file.absoluteFilePath());
                if (!in.open(QIODevice::ReadOnly))
                    continue;
                for (const QByteArray &line : in.readAll().split('\n'))
                    count += line.trimmed().endsWith(" IDLE") ? 1 : 0;
            }
            return count;
        };
        QTest::qWait(300);
        const int before = idles();

        r.useMailbox(&service, alice);
        auto radar = r.make();
        awaitTask(radar->scan());
        QVERIFY2(!radar->errorMessage(), qPrintable(radar->errorMessageText()));
        QCOMPARE(radar->items().size(), 12);
        QTRY_VERIFY_WITH_TIMEOUT(service.isWatching(), 10000);
        QTest::qWait(300);
        QCOMPARE(idles() - before, 1);
        awaitTask(service.close());
    }

    // A file its mailer sent inline, without "attachment", is read as an
    // attached one is.
    void inlineFilesReachTheAnalysis()
    {
        Radar r;
        // The fake web of an earlier test put back the TLS settings it found,
        // from before the mail authority was trusted.
        trustedMailTestAuthority().trustInThisProcess();
        DovecotPeer dovecot(trustedMailTestAuthority());
        const MailAccessCredentials alice = aliceMailCredentials();
        QByteArray mail = radarTestMail(alice.email, QStringLiteral("补考通知"), "Tue, 8 Sep 2026 09:00:00 +0800",
                                        QStringLiteral("详见文件。"),
                                        {{QStringLiteral("补考.pdf"), "application/pdf",
                                          makeTestPdf({QStringLiteral("Room 204, 20 Sep")})}});
        QVERIFY(mail.contains("Content-Disposition: attachment;"));
        mail.replace("Content-Disposition: attachment;", "Content-Disposition: inline;");
        dovecot.save(alice.email, QStringLiteral("INBOX"), mail);
        MailServerSettings settings = imapSettingsFor(dovecot.port());
        IoMailService service(settings);
        r.useMailbox(&service, alice);
        auto radar = r.make();
        awaitTask(radar->scan());
        QVERIFY2(!radar->errorMessage(), qPrintable(radar->errorMessageText()));
        QCOMPARE(r.gateway.radarBodies().size(), 1);
        const QJsonArray sent = QJsonDocument::fromJson(r.gateway.radarBodies().first())
                                    .object()
                                    .value(QStringLiteral("attachments"))
                                    .toArray();
        QVERIFY(!sent.isEmpty());
        const QString texts = QString::fromUtf8(QByteArray::fromBase64(
            sent.at(0).toObject().value(QStringLiteral("data_base64")).toString().toLatin1()));
        QVERIFY2(texts.contains(QStringLiteral("Room 204, 20 Sep")), qPrintable(texts));
        awaitTask(service.close());
    }
};

QTEST_MAIN(MailRadarDovecotTest)
#include "tst_mail_radar_dovecot.moc"
