// Mails as real mailers send them, stored in a Dovecot on loopback and read
// through the mail service: small ones whole, large ones part by part, each
// with the attachments the user can open.
#include "mail/services/mail_service_io.h"
#include "support/async_test.h"
#include "support/mail_peers.h"
#include "support/test_images.h"

#include <QStringEncoder>
#include <QTest>

#include <memory>

using namespace velmira;
using namespace velmira::test;

namespace {

QByteArray base64Lines(const QByteArray &bytes)
{
    const QByteArray encoded = bytes.toBase64();
    QByteArray out;
    for (qsizetype i = 0; i < encoded.size(); i += 76)
        out += encoded.mid(i, 76) + "\r\n";
    return out;
}

QByteArray gbk(const QString &text)
{
    QStringEncoder encoder("GB18030");
    return encoder.encode(text);
}

QByteArray head(const QByteArray &subject, const QByteArray &contentType)
{
    return "From: Teacher <t@zuvi.edu.cn>\r\nTo: alice@zuvi.edu.cn\r\nSubject: " + subject
        + "\r\nDate: Mon, 7 Sep 2026 10:00:00 +0800\r\nMIME-Version: 1.0\r\nContent-Type: " + contentType + "\r\n\r\n";
}

// Markup that puts a mail over the whole-fetch limit, so that it is read
// part by part from the server's structure; neither shown nor read.
QByteArray padding(bool large)
{
    return "<script>" + QByteArray(large ? 70000 : 1, 'x') + "</script>";
}

} // namespace

class MailReadingTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<DovecotPeer> m_dovecot;
    std::unique_ptr<IoMailService> m_service;
    std::optional<qint64> m_uidValidity;

    // Stores the mail as the only one of the inbox and reads it.
    MailMessageDetail storeAndRead(const QByteArray &mail)
    {
        m_dovecot->save(aliceMailAddress(), QStringLiteral("INBOX"), mail);
        m_uidValidity = awaitTask(m_service->fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1)).mailboxUidValidity;
        return awaitTask(m_service->readMessage(aliceMailCredentials(), m_uidValidity, MailFolder::inbox, 1, false));
    }

    QList<QByteArray> download(const MailMessageDetail &detail)
    {
        QList<QByteArray> out;
        for (const MailAttachment &attachment : detail.attachments)
            out.append(awaitTask(m_service->downloadAttachment(aliceMailCredentials(), m_uidValidity, MailFolder::inbox,
                                                               attachment.fetchId, 1)));
        return out;
    }

    // Every attachment downloads as expected, also from a fresh connection
    // where nothing of the mail is cached.
    void checkDownloads(const MailMessageDetail &detail, const QList<QByteArray> &expected)
    {
        QCOMPARE(download(detail), expected);
        awaitTask(m_service->close());
        QCOMPARE(download(detail), expected);
    }

    static QStringList namesOf(const MailMessageDetail &detail)
    {
        QStringList names;
        for (const MailAttachment &attachment : detail.attachments)
            names.append(attachment.fileName);
        return names;
    }

    static void addSizes()
    {
        QTest::addColumn<bool>("large");
        QTest::newRow("read whole") << false;
        QTest::newRow("read part by part") << true;
    }

private Q_SLOTS:
    void init()
    {
        m_dovecot = std::make_unique<DovecotPeer>(trustedMailTestAuthority());
        MailServerSettings settings = imapSettingsFor(m_dovecot->port());
        m_service = std::make_unique<IoMailService>(settings);
    }

    void cleanup()
    {
        awaitTask(m_service->close());
        m_service.reset();
        m_dovecot.reset();
    }

    // A boundary that starts with another one ("…==_" and "…==_.REL", as a
    // desktop mailer sends them) ends no part of the shorter one.
    void boundariesThatArePrefixesSplitOnlyAtTheirOwnLines_data() { addSizes(); }
    void boundariesThatArePrefixesSplitOnlyAtTheirOwnLines()
    {
        QFETCH(bool, large);
        const QByteArray outer = "----=_NextPart_000_0012==_";
        const QByteArray related = outer + ".REL";
        const QByteArray pdf = "%PDF-1.4 plan";
        const QByteArray image = filledPng(4, 4, Qt::red);
        const QByteArray mail = head("Plan", "multipart/mixed; boundary=\"" + outer + "\"")
            + "--" + outer + "\r\nContent-Type: multipart/related; boundary=\"" + related + "\"\r\n\r\n"
            + "--" + related + "\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
            + "<p>see the plan</p><img src=\"cid:plan@zuvi\">" + padding(large) + "\r\n"
            + "--" + related + "\r\nContent-Type: image/png\r\nContent-ID: <plan@zuvi>\r\n"
            + "Content-Transfer-Encoding: base64\r\n\r\n" + base64Lines(image)
            + "--" + related + "--\r\n"
            + "--" + outer + "\r\nContent-Type: application/pdf; name=\"plan.pdf\"\r\n"
            + "Content-Disposition: attachment; filename=\"plan.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
            + base64Lines(pdf) + "--" + outer + "--\r\n";
        const MailMessageDetail detail = storeAndRead(mail);
        QCOMPARE(namesOf(detail), QStringList{QStringLiteral("plan.pdf")});
        checkDownloads(detail, {pdf});
        QCOMPARE(detail.text, QStringLiteral("see the plan"));
        QVERIFY(detail.html);
        QVERIFY(detail.html->contains(QStringLiteral("data:image/png;base64,") + QString::fromLatin1(image.toBase64())));
    }

    // Boundaries b0, b1, … b59 nested, each a prefix of later ones: one
    // leaf, read at once.
    void deepPrefixNestingGivesItsOneBody()
    {
        QByteArray mail = head("Deep", "multipart/mixed; boundary=\"b0\"");
        const int depth = 60;
        for (int i = 1; i < depth; ++i)
            mail += "--b" + QByteArray::number(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=\"b"
                + QByteArray::number(i) + "\"\r\n\r\n";
        mail += "--b" + QByteArray::number(depth - 1) + "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
            + QStringLiteral("最深处的正文").toUtf8() + "\r\n";
        for (int i = depth - 1; i >= 0; --i)
            mail += "--b" + QByteArray::number(i) + "--\r\n";
        const MailMessageDetail detail = storeAndRead(mail);
        QCOMPARE(detail.text, QStringLiteral("最深处的正文"));
        QVERIFY(detail.attachments.isEmpty());
    }

    // Files sent inline are files all the same: an inline PDF, a photo
    // named only by its type, a part of unknown type without a name. The
    // image the HTML shows by its Content-ID renders from its own part and
    // is not listed again; control characters never hide a name's end.
    void everyFileOfAMailIsListed_data() { addSizes(); }
    void everyFileOfAMailIsListed()
    {
        QFETCH(bool, large);
        const QByteArray pdf = "%PDF-1.4 report";
        const QByteArray photo = "\xff\xd8\xff\xe0 jpeg";
        const QByteArray blob = "\x01\x02\x03";
        const QByteArray exe = "MZ";
        const QByteArray logo = filledPng(4, 4, Qt::blue);
        const QByteArray mail = head("Files", "multipart/mixed; boundary=\"m\"")
            + "--m\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nplease see " + padding(large) + "\r\n"
            + "--m\r\nContent-Type: application/pdf\r\nContent-Disposition: inline; filename=\"report.pdf\"\r\n"
            + "Content-Transfer-Encoding: base64\r\n\r\n" + base64Lines(pdf)
            + "--m\r\nContent-Type: image/jpeg; name=\"photo.jpg\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
            + base64Lines(photo)
            + "--m\r\nContent-Type: multipart/related; boundary=\"r\"\r\n\r\n"
            + "--r\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>logo: <img src=cid:logo%40zuvi></p>\r\n"
            + "--r\r\nContent-Type: image/png\r\nContent-Disposition: inline; filename=\"logo.png\"\r\n"
            + "Content-ID: <logo@zuvi>\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64Lines(logo)
            + "--r--\r\n"
            + "--m\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n"
            + base64Lines(blob)
            + "--m\r\nContent-Type: application/pdf\r\n"
            + "Content-Disposition: attachment; filename*=UTF-8''invoice.pdf%0D%0A.exe\r\n"
            + "Content-Transfer-Encoding: base64\r\n\r\n" + base64Lines(exe)
            + "--m--\r\n";
        const MailMessageDetail detail = storeAndRead(mail);
        QCOMPARE(namesOf(detail), (QStringList{QStringLiteral("report.pdf"), QStringLiteral("photo.jpg"),
                                               QStringLiteral("未命名附件"), QStringLiteral("invoice.pdf__.exe")}));
        QVERIFY(detail.attachments[0].contentType.startsWith(QStringLiteral("application/pdf")));
        QVERIFY(detail.attachments[1].contentType.startsWith(QStringLiteral("image/jpeg")));
        checkDownloads(detail, {pdf, photo, blob, exe});
        QVERIFY(detail.text.startsWith(QStringLiteral("please see")));
        QVERIFY(detail.html);
        QVERIFY(detail.html->contains(QStringLiteral("<img src=\"data:image/png;base64,")
                                      + QString::fromLatin1(logo.toBase64()) + u'"'));
        QVERIFY(!detail.html->contains(QStringLiteral("cid:logo")));
    }

    // A mail whose only body is an inline PDF: one file, no text.
    void aSinglePartFileIsListed()
    {
        const QByteArray pdf = "%PDF-1.4 only";
        const MailMessageDetail detail = storeAndRead(
            head("Scan", "application/pdf; name=\"scan.pdf\"").replace("\r\n\r\n", "\r\nContent-Transfer-Encoding: base64\r\n\r\n")
            + base64Lines(pdf));
        QCOMPARE(namesOf(detail), QStringList{QStringLiteral("scan.pdf")});
        checkDownloads(detail, {pdf});
        QCOMPARE(detail.text, QString());
    }

    // What older mailers send: raw GBK and Latin-1 header bytes, an encoded
    // word cut inside a character, an HTML body whose charset only its
    // <meta> names, a uuencoded file, and a digest whose part names no type
    // (a mail, not text).
    void legacyEncodingsReadAsTheirSenderMeantThem_data() { addSizes(); }
    void legacyEncodingsReadAsTheirSenderMeantThem()
    {
        QFETCH(bool, large);
        const QByteArray html = "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb2312\">"
                                "</head><body><p>" + gbk(QStringLiteral("考场安排在第一教学楼")) + "</p>"
            + padding(large) + "</body></html>";
        // "成绩" is E6 88 90 E7 BB A9: the first word ends inside its first
        // character.
        const QByteArray splitName = "=?UTF-8?B?" + QByteArray("\xe6\x88").toBase64() + "?= =?UTF-8?B?"
            + QByteArray("\x90\xe7\xbb\xa9.txt").toBase64() + "?=";
        const QByteArray mail = "From: Zo\xeb Martin <zoe@zuvi.edu.cn>\r\nTo: alice@zuvi.edu.cn\r\nSubject: "
            + gbk(QStringLiteral("期末考试")) + "\r\nDate: Mon, 7 Sep 2026 10:00:00 +0800\r\nMIME-Version: 1.0\r\n"
            + "Content-Type: multipart/mixed; boundary=\"m\"\r\n\r\n"
            + "--m\r\nContent-Type: text/html\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64Lines(html)
            + "--m\r\nContent-Type: text/plain; name=\"" + splitName + "\"\r\n"
            + "Content-Disposition: attachment\r\nContent-Transfer-Encoding: x-uuencode\r\n\r\n"
            + "begin 644 grades.txt\r\n#86)C\r\n`\r\nend\r\n"
            + "--m\r\nContent-Type: application/pdf; name=\"" + gbk(QStringLiteral("课表.pdf")) + "\"\r\n\r\n%PDF\r\n"
            + "--m\r\nContent-Type: multipart/digest; boundary=\"d\"\r\n\r\n"
            + "--d\r\n\r\nFrom: office@zuvi.edu.cn\r\nSubject: inner\r\n\r\ninner body\r\n--d--\r\n"
            + "--m--\r\n";
        const MailMessageDetail detail = storeAndRead(mail);
        QCOMPARE(detail.subject, QStringLiteral("期末考试"));
        QCOMPARE(detail.sender, QStringLiteral("Zoë Martin <zoe@zuvi.edu.cn>"));
        QCOMPARE(detail.text, QStringLiteral("考场安排在第一教学楼"));
        QVERIFY(detail.html && detail.html->contains(QStringLiteral("考场安排在第一教学楼")));
        QCOMPARE(namesOf(detail), (QStringList{QStringLiteral("成绩.txt"), QStringLiteral("课表.pdf"),
                                               QStringLiteral("inner.eml")}));
        QVERIFY(detail.attachments[2].contentType.startsWith(QStringLiteral("message/rfc822")));
        const QList<QByteArray> bytes = download(detail);
        QCOMPARE(bytes[0], QByteArray("abc"));
        QCOMPARE(bytes[1], QByteArray("%PDF"));
        // The digest's mail as it was sent, CRLF line ends included.
        QCOMPARE(bytes[2], QByteArray("From: office@zuvi.edu.cn\r\nSubject: inner\r\n\r\ninner body"));
    }

    // A mail that names its type twice is split by the second field, as
    // the MIME library reads it: its text is there to read, also where the
    // server's structure (which follows the first field) would have it read
    // part by part.
    void aSecondContentTypeIsTheOneRead_data() { addSizes(); }
    void aSecondContentTypeIsTheOneRead()
    {
        QFETCH(bool, large);
        const QByteArray mail = head("Twice", "text/plain; charset=us-ascii")
                                    .replace("\r\n\r\n", "\r\nContent-Type: multipart/alternative; boundary=\"a\"\r\n\r\n")
            + "--a\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + QStringLiteral("第二个类型的正文").toUtf8()
            + "\r\n--a\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>html</p>" + padding(large)
            + "\r\n--a--\r\n";
        const MailMessageDetail detail = storeAndRead(mail);
        QCOMPARE(detail.text, QStringLiteral("第二个类型的正文"));
        QVERIFY(detail.html && detail.html->contains(QLatin1String("<p>html</p>")));
    }

    // A part that names its type twice is read by the second field in a
    // large mail too, though the server's structure follows the first: the
    // large mail reads as the same mail does when it is small.
    void aPartNamingItsTypeTwiceReadsAsInASmallMail_data()
    {
        QTest::addColumn<QByteArray>("types");
        QTest::addColumn<QString>("text");
        QTest::newRow("a text part that is a multipart")
            << QByteArray("text/plain; charset=us-ascii\r\nContent-Type: multipart/alternative; boundary=\"a\"")
            << QStringLiteral("第二个类型的正文");
        QTest::newRow("a multipart that is a text part")
            << QByteArray("multipart/alternative; boundary=\"a\"\r\nContent-Type: text/plain; charset=utf-8")
            << QStringLiteral("--a");
    }
    void aPartNamingItsTypeTwiceReadsAsInASmallMail()
    {
        QFETCH(QByteArray, types);
        QFETCH(QString, text);
        const auto mail = [&](bool large) {
            return head("Twice inside", "multipart/mixed; boundary=\"m\"") + "--m\r\nContent-Type: " + types
                + "\r\n\r\n--a\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                + QStringLiteral("第二个类型的正文").toUtf8()
                + "\r\n--a\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>html</p>\r\n--a--\r\n"
                + "--m\r\nContent-Type: application/pdf; name=\"plan.pdf\"\r\n"
                + "Content-Disposition: attachment; filename=\"plan.pdf\"\r\n\r\n%PDF-1.4 "
                + QByteArray(large ? 70000 : 1, 'x') + "\r\n--m--\r\n";
        };
        m_dovecot->save(aliceMailAddress(), QStringLiteral("INBOX"), mail(false));
        m_dovecot->save(aliceMailAddress(), QStringLiteral("INBOX"), mail(true));
        m_uidValidity = awaitTask(m_service->fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1)).mailboxUidValidity;
        const MailMessageDetail small =
            awaitTask(m_service->readMessage(aliceMailCredentials(), m_uidValidity, MailFolder::inbox, 1, false));
        const MailMessageDetail large =
            awaitTask(m_service->readMessage(aliceMailCredentials(), m_uidValidity, MailFolder::inbox, 2, false));
        QVERIFY2(small.text.startsWith(text), qPrintable(small.text));
        QCOMPARE(large.text, small.text);
        QCOMPARE(large.html.has_value(), small.html.has_value());
        QCOMPARE(namesOf(large), QStringList{QStringLiteral("plan.pdf")});
        QCOMPARE(namesOf(small), namesOf(large));
        const QByteArray pdf = awaitTask(m_service->downloadAttachment(aliceMailCredentials(), m_uidValidity,
                                                                       MailFolder::inbox, large.attachments[0].fetchId, 2));
        QCOMPARE(pdf.size(), 70009);
    }

    // Past the size up to which such a mail is read whole, the open says
    // it cannot read the mail rather than show the server's raw reading.
    void aVeryLargeMailNamingItsTypeTwiceSaysSo()
    {
        const QByteArray mail = head("Twice", "text/plain; charset=us-ascii")
                                    .replace("\r\n\r\n", "\r\nContent-Type: multipart/mixed; boundary=\"a\"\r\n\r\n")
            + "--a\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nsee the file\r\n"
            + "--a\r\nContent-Type: application/octet-stream; name=\"big.bin\"\r\n"
            + "Content-Disposition: attachment; filename=\"big.bin\"\r\n\r\n" + QByteArray(33 << 20, 'x')
            + "\r\n--a--\r\n";
        m_dovecot->save(aliceMailAddress(), QStringLiteral("INBOX"), mail);
        m_uidValidity = awaitTask(m_service->fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1)).mailboxUidValidity;
        try {
            awaitTask(m_service->readMessage(aliceMailCredentials(), m_uidValidity, MailFolder::inbox, 1, false));
            QFAIL("the mail opened");
        } catch (const MailServiceException &e) {
            QCOMPARE(e.message(), QStringLiteral("无法读取邮件结构，请稍后重试。"));
            QVERIFY(!e.retryable());
        }
    }

    // Encoded words whose text is raw 8-bit bytes, as corpus mails from
    // older mailers carry them, read by the charset each word declares; raw
    // bytes outside a word still read as the header's own text. The list
    // and the opened mail agree.
    void rawBytesInsideEncodedWordsReadByTheirCharset()
    {
        struct Case {
            const char *field;
            QByteArray raw;
            QString shown;
        };
        const QString sender = QStringLiteral("Teacher <t@zuvi.edu.cn>");
        const QList<Case> cases = {
            {"Subject", "=?iso-8859-1?Q?Fr\xf6sche?=", QStringLiteral("Frösche")},
            {"From", "=?iso-8859-1?Q?Heinz_M\xfcller?= <heinz@example.de>", QStringLiteral("Heinz Müller <heinz@example.de>")},
            {"Subject", "=?ISO-8859-1?Q?Caf\xe9_cr\xe8me?=", QStringLiteral("Café crème")},
            {"Subject", "=?iso-8859-15?Q?Preis_10_\xa4?=", QStringLiteral("Preis 10 €")},
            {"Subject", "=?windows-1252?Q?\x93Zitat\x94?=", QStringLiteral("“Zitat”")},
            {"Subject", "=?iso-8859-2?Q?Pozdrowienia_z_\xa3odzi?=", QStringLiteral("Pozdrowienia z Łodzi")},
            {"Subject", "=?koi8-r?Q?\xf0\xd2\xc9\xd7\xc5\xd4?=", QStringLiteral("Привет")},
            {"Subject", "=?gb2312?Q?\xd6\xd0\xce\xc4?=", QStringLiteral("中文")},
            {"Subject", "=?big5?Q?\xa4\xa4\xa4\xe5?=", QStringLiteral("中文")},
            {"Subject", "=?shift_jis?Q?\x93\xfa\x96{?=", QStringLiteral("日本")},
            {"Subject", "=?euc-kr?Q?\xc7\xd1\xb1\xb9?=", QStringLiteral("한국")},
            {"Subject", "Re: =?iso-8859-1?Q?Gr\xfc=DFe?= \xd6\xd0\xce\xc4", QStringLiteral("Re: Grüße 中文")},
            {"From", "=?iso-8859-1?Q?M\xfc?= =?iso-8859-1?Q?ller?= <m@example.de>", QStringLiteral("Müller <m@example.de>")},
            {"Subject", "=?iso-8859-1?q?J\xe9r\xf4me_Dupont?=", QStringLiteral("Jérôme Dupont")},
            {"Subject", "=?iso-8859-1?Q?Stra=DFe_Nr.\xb0_5?=", QStringLiteral("Straße Nr.° 5")},
            {"Subject", "=?utf-8?B?5Lit5paH?= =?iso-8859-1?Q?\xe0_bient\xf4t?=", QStringLiteral("中文à bientôt")},
            {"From", "\"=?iso-8859-1?Q?Fran\xe7ois?=\" <f@example.fr>", QStringLiteral("François <f@example.fr>")},
            {"Subject", "=?ISO-8859-1?Q?=A1Hola_se\xf1or!?=", QStringLiteral("¡Hola señor!")},
            {"From", "=?windows-1251?Q?\xcf\xf0\xe8\xe2\xe5\xf2?= <p@example.ru>", QStringLiteral("Привет <p@example.ru>")},
            {"Subject", "=?iso-8859-7?Q?\xc5\xeb\xeb\xe7\xed\xe9\xea\xdc?=", QStringLiteral("Ελληνικά")},
        };
        for (qsizetype i = 0; i < cases.size(); ++i) {
            const bool from = qstrcmp(cases[i].field, "From") == 0;
            m_dovecot->save(aliceMailAddress(), QStringLiteral("INBOX"),
                            "From: " + (from ? cases[i].raw : QByteArray("Teacher <t@zuvi.edu.cn>"))
                                + "\r\nTo: alice@zuvi.edu.cn\r\nSubject: "
                                + (from ? "sender " + QByteArray::number(i) : cases[i].raw)
                                + "\r\nDate: Mon, 7 Sep 2026 10:00:00 +0800\r\nMIME-Version: 1.0\r\n"
                                  "Content-Type: text/plain; charset=utf-8\r\n\r\nbody\r\n");
        }
        const MailFolderSnapshot listed =
            awaitTask(m_service->fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1));
        QCOMPARE(listed.messages.size(), cases.size());
        for (qsizetype i = 0; i < cases.size(); ++i) {
            const qint64 uid = i + 1;
            const bool from = qstrcmp(cases[i].field, "From") == 0;
            const MailMessageDetail detail = awaitTask(m_service->readMessage(
                aliceMailCredentials(), listed.mailboxUidValidity, MailFolder::inbox, uid, false));
            const QString got = from ? detail.sender : detail.subject;
            QCOMPARE(QString::number(i) + u' ' + got, QString::number(i) + u' ' + cases[i].shown);
            for (const MailMessageSummary &row : listed.messages) {
                if (row.uid == uid)
                    QCOMPARE(from ? row.sender : row.subject, cases[i].shown);
            }
        }
    }

    // A raw GBK subject is one text: "原始" is D4 AD CA BC, which alone
    // would also read as UTF-8. The list and the opened mail agree.
    void aRawGbkSubjectReadsAsOneText()
    {
        const QString subject = QStringLiteral("邮件测试 GBK原始");
        const MailMessageDetail detail = storeAndRead(head(gbk(subject), "text/plain; charset=utf-8") + "body\r\n");
        QCOMPARE(detail.subject, subject);
        const MailFolderSnapshot listed = awaitTask(m_service->fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1));
        QCOMPARE(listed.messages.value(0).subject, subject);
    }

    // A boundary line written twice opens an empty part where the server
    // may count none: each file is still listed once and opens.
    void aBoundaryWrittenTwiceListsEachFileOnce_data() { addSizes(); }
    void aBoundaryWrittenTwiceListsEachFileOnce()
    {
        QFETCH(bool, large);
        const QByteArray pdf = "%PDF-1.4 twice";
        const QByteArray mail = head("Twice", "multipart/mixed; boundary=\"m\"") + "--m\r\n--m\r\n"
            + "Content-Type: text/html; charset=utf-8\r\n\r\nsee the file " + padding(large) + "\r\n"
            + "--m\r\nContent-Type: application/pdf; name=\"a.pdf\"\r\n"
            + "Content-Disposition: attachment; filename=\"a.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
            + base64Lines(pdf) + "--m--\r\n";
        const MailMessageDetail detail = storeAndRead(mail);
        QCOMPARE(namesOf(detail), QStringList{QStringLiteral("a.pdf")});
        checkDownloads(detail, {pdf});
    }

    // An HTML body past what the view shows (2.5 Mi characters of text)
    // is shown from its start and marked as cut; its readable text is all
    // of it. One within the bound is not marked.
    void aBodyTooLongToShowIsMarkedAndReadWhole()
    {
        const QByteArray paragraph = "<p>" + QByteArray(1000, 'a') + "</p>\r\n";
        const MailMessageDetail detail = storeAndRead(
            head("Long", "text/html; charset=utf-8") + "<p>开头</p>" + paragraph.repeated(2600) + "<p>结尾。</p>\r\n");
        QVERIFY(detail.htmlCut);
        QVERIFY(detail.html && detail.html->contains(QStringLiteral("开头")));
        QVERIFY(!detail.html->contains(QStringLiteral("结尾")));
        QVERIFY(detail.text.startsWith(QStringLiteral("开头")));
        QVERIFY(detail.text.endsWith(QStringLiteral("结尾。")));
        QCOMPARE(detail.text.count(QString(1000, u'a')), 2600);
        m_dovecot->save(aliceMailAddress(), QStringLiteral("INBOX"),
                        head("Short", "text/html; charset=utf-8") + "<p>开头</p>" + paragraph + "\r\n");
        awaitTask(m_service->fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1));
        const MailMessageDetail shorter = awaitTask(
            m_service->readMessage(aliceMailCredentials(), m_uidValidity, MailFolder::inbox, 2, false));
        QVERIFY(shorter.html);
        QVERIFY(!shorter.htmlCut);
    }

    // Files whose Content-Type is malformed or blank, or whose name has
    // blanks but no quotes, as corpus mails carry them: each is listed once,
    // by the name its header gives, with a media type, and opens.
    void malformedTypesAndBareNamesListEachFileOnce_data() { addSizes(); }
    void malformedTypesAndBareNamesListEachFileOnce()
    {
        QFETCH(bool, large);
        const QByteArray one = "%PDF-1.4 one";
        const QByteArray two = "%PDF-1.4 two";
        const QByteArray three = "%PDF-1.4 three";
        const QByteArray mail = head("Odd files", "multipart/mixed; boundary=\"m\"")
            + "--m\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nsee the files " + padding(large) + "\r\n"
            + "--m\r\nContent-Type: application/pdf/; name=\"bad type.pdf\"\r\n"
            + "Content-Disposition: attachment; filename=\"bad type.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
            + base64Lines(one)
            + "--m\r\nContent-Type: ; name=\"blank type.pdf\"\r\n"
            + "Content-Disposition: attachment; filename=\"blank type.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
            + base64Lines(two)
            + "--m\r\nContent-Type: application/pdf; name=This is the plan.pdf\r\n"
            + "Content-Disposition: attachment; filename=This is the plan.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n"
            + base64Lines(three) + "--m--\r\n";
        const MailMessageDetail detail = storeAndRead(mail);
        // Part by part, only the server's structure names the files, and it
        // cuts the bare name at its first blank.
        QCOMPARE(namesOf(detail), (QStringList{QStringLiteral("bad type.pdf"), QStringLiteral("blank type.pdf"),
                                               large ? QStringLiteral("This") : QStringLiteral("This is the plan.pdf")}));
        for (const MailAttachment &attachment : detail.attachments)
            QVERIFY2(attachment.contentType.contains(u'/') && !attachment.contentType.startsWith(u'/'),
                     qPrintable(attachment.contentType));
        checkDownloads(detail, {one, two, three});
    }

    // Sender and recipients as the mail's own header gives them, where the
    // server's envelope differs: a name holding an "@", a local-only
    // address, a group's members.
    void addressesAreThoseOfTheMailsOwnHeader_data() { addSizes(); }
    void addressesAreThoseOfTheMailsOwnHeader()
    {
        QFETCH(bool, large);
        const QByteArray mail = "From: jang.abcdef@xyzlinu <jang.abcdef@xyzlinux12345678.it>\r\n"
                                "To: =?UTF-8?B?" + QStringLiteral("张三").toUtf8().toBase64()
            + "?= <zhang@zuvi.edu.cn>, localonly\r\nCc: team: a@x.org, b@y.org;, c@z.org, localonly\r\n"
              "Subject: addresses\r\nDate: Mon, 7 Sep 2026 10:00:00 +0800\r\nMIME-Version: 1.0\r\n"
              "Content-Type: text/html; charset=utf-8\r\n\r\n<p>hi</p>" + padding(large) + "\r\n";
        const MailMessageDetail detail = storeAndRead(mail);
        QCOMPARE(detail.sender, QStringLiteral("jang.abcdef@xyzlinu <jang.abcdef@xyzlinux12345678.it>"));
        QCOMPARE(detail.to, QStringLiteral("张三 <zhang@zuvi.edu.cn>，localonly"));
        QCOMPARE(detail.cc.value_or(QString()), QStringLiteral("a@x.org，b@y.org，c@z.org，localonly"));
    }

    // Address groups nested 100,000 deep, in a header of 200 KB: the mail
    // opens, with its sender, on the service's worker thread.
    void groupsNestedWithoutEndOpen()
    {
        const QByteArray mail = "From: Teacher <t@zuvi.edu.cn>\r\nTo: " + QByteArray("g:").repeated(100000)
            + "\r\nSubject: deep\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nbody\r\n";
        const MailMessageDetail detail = storeAndRead(mail);
        QCOMPARE(detail.sender, QStringLiteral("Teacher <t@zuvi.edu.cn>"));
        QCOMPARE(detail.text, QStringLiteral("body"));
    }

    // A mail that is only an invitation offers it as its .ics file.
    void aLoneInvitationIsOfferedAsItsFile_data() { addSizes(); }
    void aLoneInvitationIsOfferedAsItsFile()
    {
        QFETCH(bool, large);
        const QByteArray ics = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:Exam\r\nEND:VEVENT\r\nX-PAD:"
            + QByteArray(large ? 70000 : 1, 'x') + "\r\nEND:VCALENDAR\r\n";
        const MailMessageDetail detail = storeAndRead(head("Invite", "text/calendar; method=REQUEST; charset=utf-8") + ics);
        QCOMPARE(namesOf(detail), QStringList{QStringLiteral("日历邀请.ics")});
        QVERIFY(detail.attachments[0].contentType.startsWith(QStringLiteral("text/calendar")));
        checkDownloads(detail, {ics});
    }

    // What follows an attachment: the text a desktop mailer puts after it
    // is shown; a digest's mails are named by their subjects; a NUL in a
    // name does not cut the name's end.
    void partsAfterAnAttachmentAreShownOrOffered_data() { addSizes(); }
    void partsAfterAnAttachmentAreShownOrOffered()
    {
        QFETCH(bool, large);
        const QByteArray photo = "\xff\xd8\xff\xe0 jpeg" + QByteArray(large ? 70000 : 1, 'x');
        const QByteArray mail = head("Apple", "multipart/mixed; boundary=\"m\"")
            + "--m\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + QStringLiteral("照片在下面").toUtf8() + "\r\n"
            + "--m\r\nContent-Type: image/jpeg; name=\"photo.jpg\"\r\nContent-Disposition: inline; filename=\"photo.jpg\"\r\n"
            + "Content-Transfer-Encoding: base64\r\n\r\n" + base64Lines(photo)
            + "--m\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + QStringLiteral("祝好").toUtf8()
            + "\r\n--m\r\nContent-Type: multipart/digest; boundary=\"d\"\r\n\r\n"
            + "--d\r\n\r\nFrom: office@zuvi.edu.cn\r\nSubject: " + QStringLiteral("第一周通知").toUtf8()
            + "\r\n\r\ninner body\r\n--d\r\n\r\nFrom: office@zuvi.edu.cn\r\n\r\nno subject\r\n--d--\r\n"
            + "--m\r\nContent-Type: application/pdf\r\n"
            + "Content-Disposition: attachment; filename*=UTF-8''report%00.pdf\r\n"
            + "Content-Transfer-Encoding: base64\r\n\r\n" + base64Lines("%PDF") + "--m--\r\n";
        const MailMessageDetail detail = storeAndRead(mail);
        QCOMPARE(detail.text, QStringLiteral("照片在下面\n\n祝好"));
        QCOMPARE(namesOf(detail), (QStringList{QStringLiteral("photo.jpg"), QStringLiteral("第一周通知.eml"),
                                               QStringLiteral("未命名附件"), QStringLiteral("report_.pdf")}));
        const QList<QByteArray> bytes = download(detail);
        QCOMPARE(bytes.value(1), QByteArray("From: office@zuvi.edu.cn\r\nSubject: ") + QStringLiteral("第一周通知").toUtf8()
                                     + "\r\n\r\ninner body");
        QCOMPARE(bytes.value(3), QByteArray("%PDF"));
    }
};

QTEST_GUILESS_MAIN(MailReadingTest)
#include "tst_mail_reading.moc"
