#include "mail/services/mail_mime.h"
#include "mail/services/mail_protocol.h"
#include "mail/services/mail_service_io.h"
#include "support/async_test.h"
#include "support/dovecot_rawlog.h"
#include "support/large_mails.h"
#include "support/mail_peers.h"
#include "support/tcp_relay.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTimeZone>
#include <QRandomGenerator>
#include <QStringEncoder>
#include <QTest>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>
#include <memory>

using namespace velmira;
using namespace velmira::test;
using namespace std::chrono_literals;

namespace {

// The one test authority: trusted in this process, as a system store would.
TestCertificateAuthority &authority()
{
    return trustedMailTestAuthority();
}

MailServerSettings settingsFor(quint16 imapPort, quint16 smtpPort = 0)
{
    MailServerSettings settings;
    settings.imapHost = DovecotPeer::host();
    settings.smtpHost = SmtpPeer::host();
    settings.connectAddress = QStringLiteral("127.0.0.1");
    settings.imapConnectPort = imapPort;
    settings.smtpConnectPort = smtpPort;
    settings.ioTimeout = std::chrono::seconds(10);
    settings.connectTimeout = std::chrono::seconds(5);
    return settings;
}

// A plain mail; `extraHeaders` end with CRLF.
QByteArray plainMail(const QByteArray &subject, const QByteArray &date, const QByteArray &body,
                     const QByteArray &extraHeaders = {}, const QByteArray &from = "Teacher <t@zuvi.edu.cn>")
{
    return "From: " + from + "\r\nTo: alice@zuvi.edu.cn\r\nSubject: " + subject + "\r\n"
        + (date.isEmpty() ? QByteArray() : "Date: " + date + "\r\n") + extraHeaders
        + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n";
}

QByteArray dateFor(int minute)
{
    return QDateTime(QDate(2026, 3, 1), QTime(8, 0), QTimeZone(8 * 3600))
        .addSecs(qint64(minute) * 60)
        .toString(Qt::RFC2822Date)
        .toUtf8();
}

QByteArray encodedWord(const char *charset, const QString &text)
{
    QStringEncoder encoder(charset);
    const QByteArray bytes = encoder.encode(text);
    return QByteArray("=?") + charset + "?B?" + bytes.toBase64() + "?=";
}

QByteArray base64Lines(const QByteArray &bytes)
{
    const QByteArray encoded = bytes.toBase64();
    QByteArray out;
    for (qsizetype i = 0; i < encoded.size(); i += 76)
        out += encoded.mid(i, 76) + "\r\n";
    return out;
}

// A mail under the whole-fetch limit: GBK subject and sender, GBK text,
// HTML with a style sheet and active content, a Big5-named and an RFC 2231
// named attachment.
QByteArray smallMixedMail()
{
    QStringEncoder gbk("GB18030");
    return "From: " + encodedWord("GBK", QStringLiteral("王老师")) + " <t@zuvi.edu.cn>\r\n"
        "To: alice@zuvi.edu.cn\r\n"
        "Cc: \"Li\" <li@zuvi.edu.cn>, Zhang <zhang@zuvi.edu.cn>\r\n"
        "Subject: " + encodedWord("GB2312", QStringLiteral("期末通知")) + "\r\n"
        "Date: " + dateFor(1) + "\r\n"
        "Message-Id: <notice-1@zuvi.edu.cn>\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
        "--b1\r\n"
        "Content-Type: multipart/alternative; boundary=\"b2\"\r\n\r\n"
        "--b2\r\n"
        "Content-Type: text/plain; charset=gbk\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n"
        + base64Lines(gbk.encode(QStringLiteral("请查收附件"))) +
        "--b2\r\n"
        "Content-Type: text/html; charset=utf-8\r\n\r\n"
        "<html><head><style>p{color:red}</style><script>alert(1)</script></head><body><p>A</p>"
        "<iframe src=\"https://x.test/\"></iframe><meta http-equiv=\"Refresh\" content=\"0;url=https://x.test/\">"
        "<p>B</p></body></html>\r\n"
        "--b2--\r\n"
        "--b1\r\n"
        "Content-Type: application/pdf; name=\"" + encodedWord("Big5", QStringLiteral("課表.pdf")) + "\"\r\n"
        "Content-Disposition: attachment; filename=\"" + encodedWord("Big5", QStringLiteral("課表.pdf")) + "\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n"
        + base64Lines("PDF-BYTES") +
        "--b1\r\n"
        "Content-Type: application/octet-stream\r\n"
        "Content-Disposition: attachment; filename*0*=UTF-8''%E6%88%90; filename*1*=%E7%BB%A9.xlsx\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n"
        + base64Lines("XLSX-BYTES") +
        "--b1--\r\n";
}

QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

// Over the whole-fetch limit: text and a large attachment.
QByteArray largeMixedMail(const QByteArray &attachment)
{
    return "From: t@zuvi.edu.cn\r\nTo: alice@zuvi.edu.cn\r\nSubject: Large\r\nDate: " + dateFor(2)
        + "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"L\"\r\n\r\n"
          "--L\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nLarge body\r\n"
          "--L\r\nContent-Type: application/zip; name=\"data.zip\"\r\n"
          "Content-Disposition: attachment; filename=\"data.zip\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
        + base64Lines(attachment) + "--L--\r\n";
}

// Over the limit, and the whole body is the attachment.
QByteArray largeSinglePartAttachment(const QByteArray &attachment)
{
    return "From: t@zuvi.edu.cn\r\nTo: alice@zuvi.edu.cn\r\nSubject: Single\r\nDate: " + dateFor(3)
        + "\r\nMIME-Version: 1.0\r\nContent-Type: application/octet-stream\r\n"
          "Content-Disposition: attachment; filename=\"big.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
        + base64Lines(attachment);
}

// A multipart whose closing delimiter never came: the attachment is its
// last part, running to the end of the message.
QByteArray mailCutBeforeItsEnd(const QByteArray &text, const QByteArray &attachment)
{
    return "From: t@zuvi.edu.cn\r\nTo: alice@zuvi.edu.cn\r\nSubject: Cut\r\nDate: " + dateFor(4)
        + "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"cut\"\r\n\r\n"
          "--cut\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + text + "\r\n"
          "--cut\r\nContent-Type: application/octet-stream; name=\"cut.bin\"\r\n"
          "Content-Disposition: attachment; filename=\"cut.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
        + base64Lines(attachment);
}

bool logHas(const QStringList &log, const QString &fragment)
{
    for (const QString &line : log) {
        if (line.contains(fragment))
            return true;
    }
    return false;
}

QStringList uidsOnly(const QStringList &uidsAndFlags)
{
    QStringList out;
    for (const QString &line : uidsAndFlags)
        out.append(line.section(QLatin1Char(' '), 0, 0));
    return out;
}

MailComposeData composeTo(const QString &to)
{
    MailComposeData compose;
    compose.to = to;
    compose.subject = QStringLiteral("周报");
    compose.text = QStringLiteral("本周进展");
    return compose;
}

template <typename T>
MailServiceException failureOf(QCoro::Task<T> task)
{
    try {
        awaitTask(std::move(task));
    } catch (const MailServiceException &e) {
        return e;
    }
    throw std::runtime_error("the operation did not fail");
}

} // namespace

class MailServiceTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<SmtpPeer> m_smtp;
    std::unique_ptr<DovecotPeer> m_dovecot;
    std::shared_ptr<IoMailService> m_service;

    void startPeer(DovecotPeer::Options options = {})
    {
        m_service.reset();
        m_dovecot = std::make_unique<DovecotPeer>(authority(), options);
        m_service = std::make_shared<IoMailService>(settingsFor(m_dovecot->port(), m_smtp->port()));
    }

private Q_SLOTS:
    void initTestCase() { m_smtp = std::make_unique<SmtpPeer>(authority(), QStringList{"nobody@zuvi.edu.cn"}); }
    void cleanupTestCase() { m_smtp.reset(); }
    void init() { startPeer(); }

    void cleanup()
    {
        if (m_service)
            awaitTask(m_service->close());
        m_service.reset();
        m_dovecot.reset();
    }

    void pagesFollowTheMailboxGeneration()
    {
        const MailFolderSnapshot empty = awaitTask(m_service->fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1));
        QCOMPARE(empty.total, 0);
        QVERIFY(empty.messages.isEmpty());
        QVERIFY(empty.mailboxUidValidity.has_value());

        for (int i = 1; i <= 30; ++i)
            m_dovecot->save(aliceMailAddress(), QStringLiteral("INBOX"),
                            plainMail("Mail " + QByteArray::number(i), dateFor(i), "body"));
        const MailFolderSnapshot first = awaitTask(m_service->fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1));
        QCOMPARE(first.total, 30);
        QCOMPARE(first.messages.size(), 25);
        QCOMPARE(first.messages.first().subject, QStringLiteral("Mail 30"));
        QCOMPARE(first.messages.last().subject, QStringLiteral("Mail 6"));
        QCOMPARE(first.email, aliceMailAddress());
        QCOMPARE(first.incomingHost, DovecotPeer::host());

        const MailFolderSnapshot second =
            awaitTask(m_service->fetchFolder(aliceMailCredentials(), MailFolder::inbox, 2, first.mailboxUidValidity));
        QCOMPARE(second.messages.size(), 5);
        QCOMPARE(second.messages.first().subject, QStringLiteral("Mail 5"));
        QCOMPARE(second.messages.last().uid, 1);

        QCOMPARE(failureOf(m_service->fetchFolder(aliceMailCredentials(), MailFolder::inbox, 2)).message(),
                 QStringLiteral("收件箱身份不可用，请刷新后重试。"));
        m_dovecot->setUidValidity(aliceMailAddress(), QStringLiteral("INBOX"), quint32(*first.mailboxUidValidity + 7));
        // A fresh connection sees the new generation.
        awaitTask(m_service->close());
        const MailServiceException changed =
            failureOf(m_service->fetchFolder(aliceMailCredentials(), MailFolder::inbox, 2, first.mailboxUidValidity));
        QCOMPARE(changed.message(), QStringLiteral("收件箱已更新，请刷新后重试。"));
        QVERIFY(!changed.retryable());
    }

    // What goes over the wire: a mailbox stays selected while it holds, the
    // login's answer stands for CAPABILITY, a small mail comes with its
    // structure in one command, and a refresh fetches only what changed.
    void theConnectionSpendsNoCommandItCanSpare_data()
    {
        QTest::addColumn<bool>("condstore");
        QTest::newRow("CONDSTORE") << true;
        QTest::newRow("flags check") << false;
    }

    void theConnectionSpendsNoCommandItCanSpare()
    {
        QFETCH(bool, condstore);
        if (!condstore)
            startPeer({DovecotPeer::Marks::fixedPaths, /*withoutMoveAndUidplus=*/true, 0});
        for (int i = 1; i <= 30; ++i)
            m_dovecot->save(aliceMailAddress(), QStringLiteral("INBOX"),
                            plainMail("Mail " + QByteArray::number(i), dateFor(i), "body " + QByteArray::number(i)));
        const QString select = condstore ? QStringLiteral("SELECT INBOX (CONDSTORE)") : QStringLiteral("SELECT INBOX");
        qsizetype mark = 0;
        const auto since = [&] {
            const QStringList log = m_service->commandLog();
            const QStringList out = log.mid(mark);
            mark = log.size();
            return out;
        };

        const MailFolderSnapshot first = awaitTask(m_service->fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1));
        QCOMPARE(first.messages.size(), 25);
        const QStringList login = since();
        QVERIFY2(!login.contains(QStringLiteral("CAPABILITY")), qPrintable(login.join(" | ")));
        QCOMPARE(login.mid(login.indexOf(select)), (QStringList{select, "FETCH 6:* (UID FLAGS RFC822.SIZE ENVELOPE)"}));

        const MailMessageDetail read = awaitTask(m_service->readMessage(aliceMailCredentials(), first.mailboxUidValidity,
                                                                        MailFolder::inbox, 30));
        QCOMPARE(read.text, QStringLiteral("body 30"));
        QCOMPARE(since(), QStringList{"UID FETCH 30 (UID FLAGS RFC822.SIZE BODYSTRUCTURE BODY[])"});
        QVERIFY(m_dovecot->uidsAndFlags(aliceMailAddress(), QStringLiteral("INBOX")).last().contains("Seen"));

        const MailFolderSnapshot second =
            awaitTask(m_service->fetchFolder(aliceMailCredentials(), MailFolder::inbox, 2, first.mailboxUidValidity));
        QCOMPARE(second.messages.size(), 5);
        QCOMPARE(since(), QStringList{"FETCH 1:5 (UID FLAGS RFC822.SIZE ENVELOPE)"});

        // Nothing changed but the mail read here: with CONDSTORE the flags of
        // the rows are checked once, after that the selection says it all.
        const auto refresh = [&] { return awaitTask(m_service->fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1, std::nullopt, 50)); };
        MailFolderSnapshot again = refresh();
        QCOMPARE(again.messages.size(), 30);
        // With CONDSTORE only the flags that changed since come (the
        // client's own \Seen): a few bytes whatever the rows.
        const QStringList afterRead = since();
        QCOMPARE(afterRead.size(), 2);
        QCOMPARE(afterRead.first(), select);
        QVERIFY2(condstore ? afterRead.last().startsWith(QStringLiteral("FETCH 1:* (UID FLAGS) (CHANGEDSINCE "))
                           : afterRead.last() == QStringLiteral("FETCH 1:* (UID FLAGS)"),
                 qPrintable(afterRead.last()));
        QVERIFY(again.messages.first().seen);
        QCOMPARE(again.messages.first().preview, QString()); // a row is its envelope
        again = refresh();
        const QStringList unchanged = condstore ? QStringList{select} : QStringList{select, "FETCH 1:* (UID FLAGS)"};
        QCOMPARE(since(), unchanged);
        QCOMPARE(again.messages.size(), 30);

        // Another client marks the mail unread again: the change arrives.
        m_dovecot->doveadm({"flags", "remove", "-u", aliceMailAddress(), "\\Seen", "mailbox", "INBOX", "uid", "30"});
        again = refresh();
        QVERIFY(!again.messages.first().seen);
        if (condstore)
            QVERIFY(since().last().startsWith(QStringLiteral("FETCH 1:* (UID FLAGS) (CHANGEDSINCE ")));
        else
            QCOMPARE(since(), unchanged);
        m_dovecot->doveadm({"flags", "add", "-u", aliceMailAddress(), "\\Seen", "mailbox", "INBOX", "uid", "30"});
        refresh();
        since();

        // Another client: a new mail and a flag.
        m_dovecot->save(aliceMailAddress(), QStringLiteral("INBOX"), plainMail("Mail 31", dateFor(31), "new"));
        m_dovecot->doveadm({"flags", "add", "-u", aliceMailAddress(), "\\Seen", "mailbox", "INBOX", "uid", "3"});
        again = refresh();
        // With QRESYNC the changes since come by UID, the arrival's envelope
        // after them.
        const auto resync = [](const QString &command) {
            return command.startsWith(QStringLiteral("UID FETCH 1:* (UID FLAGS) (CHANGEDSINCE "))
                && command.endsWith(QStringLiteral(" VANISHED)"));
        };
        const QStringList arrival = since();
        if (condstore) {
            QCOMPARE(arrival.size(), 3);
            QCOMPARE(arrival.first(), select);
            QVERIFY2(resync(arrival[1]), qPrintable(arrival[1]));
            QCOMPARE(arrival.last(), QStringLiteral("FETCH 31:31 (UID FLAGS RFC822.SIZE ENVELOPE)"));
        } else {
            QCOMPARE(arrival, (QStringList{select, "FETCH 1:* (UID FLAGS)", "UID FETCH 31 (UID FLAGS RFC822.SIZE ENVELOPE)"}));
        }
        QCOMPARE(again.total, 31);
        QCOMPARE(again.messages.first().subject, QStringLiteral("Mail 31"));
        QCOMPARE(again.messages.size(), 31);
        QVERIFY(again.messages.last().uid == 1 && !again.messages.last().seen);
        QVERIFY(again.messages[again.messages.size() - 3].uid == 3 && again.messages[again.messages.size() - 3].seen);

        // An expunge elsewhere drops the row.
        m_dovecot->doveadm({"expunge", "-u", aliceMailAddress(), "mailbox", "INBOX", "uid", "30"});
        again = refresh();
        const QStringList expunged = since();
        if (condstore) {
            QCOMPARE(expunged.size(), 2);
            QVERIFY2(resync(expunged.last()), qPrintable(expunged.last()));
        } else {
            QCOMPARE(expunged, (QStringList{select, "FETCH 1:* (UID FLAGS)"}));
        }
        QCOMPARE(again.total, 30);
        QVERIFY(std::none_of(again.messages.cbegin(), again.messages.cend(),
                             [](const MailMessageSummary &row) { return row.uid == 30; }));

        // The search scans every envelope, none twice on one connection.
        const auto found = awaitTask(m_service->searchFolder(aliceMailCredentials(), MailFolder::inbox, QStringLiteral("mail 2"),
                                                             MailSearchScope::subject));
        QCOMPARE(found.size(), 11); // 2 and 20 to 29
        QCOMPARE(since(), unchanged);
    }

    // Another client expunges mail, and this one deletes some: each refresh
    // drops the rows that went, with the bytes of what changed and not a flag
    // line for every loaded row; rows and counts match the server's and
    // those a fresh connection lists.
    void expungesElsewhereDropRowsWithoutReadingEveryRow()
    {
        DovecotPeer::Options options;
        options.rawlog = true;
        startPeer(options);
        constexpr int count = 150;
        for (int i = 1; i <= count; ++i)
            m_dovecot->save(aliceMailAddress(), QStringLiteral("INBOX"),
                            plainMail("Mail " + QByteArray::number(i), dateFor(i), "body"));
        const auto refresh = [&] {
            return awaitTask(m_service->fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1, std::nullopt, 200));
        };
        const auto rowUids = [](const MailFolderSnapshot &snapshot) {
            QStringList uids;
            for (const MailMessageSummary &row : snapshot.messages)
                uids.append(QString::number(row.uid));
            std::sort(uids.begin(), uids.end(), [](const QString &a, const QString &b) { return a.toLongLong() < b.toLongLong(); });
            return uids;
        };
        const auto serverUids = [&] { return uidsOnly(m_dovecot->uidsAndFlags(aliceMailAddress(), QStringLiteral("INBOX"))); };
        const auto expungeElsewhere = [&](const QString &uids) {
            m_dovecot->doveadm({"expunge", "-u", aliceMailAddress(), "mailbox", "INBOX", "uid", uids});
        };
        const auto matchesServer = [&](const MailFolderSnapshot &snapshot) {
            const QStringList server = serverUids();
            QCOMPARE(rowUids(snapshot), server);
            QCOMPARE(snapshot.total, server.size());
        };

        const MailFolderSnapshot first = refresh();
        QCOMPARE(first.messages.size(), count);
        const Wire before = wireSoFar(m_dovecot->rawlogDir());
        expungeElsewhere(QStringLiteral("75"));
        MailFolderSnapshot now = refresh();
        const Wire after = wireSoFar(m_dovecot->rawlogDir());
        matchesServer(now);
        QCOMPARE(now.messages.size(), count - 1);
        // A flag line is about 40 bytes: reading every row's again is 6 KB.
        const qint64 received = after.received - before.received;
        qInfo("refresh after an expunge elsewhere: %d commands, %lld bytes sent, %lld received",
              after.commands - before.commands, after.sent - before.sent, received);
        QVERIFY2(received < 1000, qPrintable(QString::number(received)));

        // Several at once, the newest and the oldest among them, a mail
        // arriving and a flag changing in between.
        expungeElsewhere(QStringLiteral("1:3"));
        expungeElsewhere(QStringLiteral("150"));
        m_dovecot->save(aliceMailAddress(), QStringLiteral("INBOX"), plainMail("Late", dateFor(200), "late"));
        expungeElsewhere(QStringLiteral("40:49"));
        m_dovecot->doveadm({"flags", "add", "-u", aliceMailAddress(), "\\Seen", "mailbox", "INBOX", "uid", "100"});
        now = refresh();
        matchesServer(now);
        QCOMPARE(now.messages.first().subject, QStringLiteral("Late"));
        const auto row100 = std::find_if(now.messages.cbegin(), now.messages.cend(),
                                         [](const MailMessageSummary &row) { return row.uid == 100; });
        QVERIFY(row100 != now.messages.cend() && row100->seen);

        // The client's own deletes, then one more elsewhere.
        awaitTask(m_service->deleteMessages(aliceMailCredentials(), now.mailboxUidValidity, MailFolder::inbox, {151, 60, 4}));
        now = refresh();
        matchesServer(now);
        expungeElsewhere(QStringLiteral("149"));
        now = refresh();
        matchesServer(now);
        now = refresh();
        matchesServer(now);

        awaitTask(m_service->close());
        const MailFolderSnapshot fresh = refresh();
        QCOMPARE(rowUids(fresh), rowUids(now));
    }

    // A mass mailing: one Date for all; the newest UID comes first, in the
    // listing and in a search alike.
    void mailsOfOneMomentListNewestUidFirst()
    {
        for (int i = 1; i <= 3; ++i)
            m_dovecot->save(aliceMailAddress(), QStringLiteral("INBOX"), plainMail("Notice", dateFor(5), "x"));
        m_dovecot->save(aliceMailAddress(), QStringLiteral("INBOX"), plainMail("Notice", dateFor(1), "x"));
        const auto uidsOf = [](const QList<MailMessageSummary> &rows) {
            QList<qint64> uids;
            for (const MailMessageSummary &row : rows)
                uids.append(row.uid);
            return uids;
        };
        QCOMPARE(uidsOf(awaitTask(m_service->fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1)).messages),
                 (QList<qint64>{3, 2, 1, 4}));
        QCOMPARE(uidsOf(awaitTask(m_service->searchFolder(aliceMailCredentials(), MailFolder::inbox, QStringLiteral("notice"),
                                                          MailSearchScope::subject))),
                 (QList<qint64>{3, 2, 1, 4}));
    }

    void searchesEnvelopesAndBodiesReadOnThisConnection()
    {
        QVERIFY(awaitTask(m_service->searchFolder(aliceMailCredentials(), MailFolder::inbox, QStringLiteral("   "),
                                                  MailSearchScope::allText))
                    .isEmpty());
        QVERIFY(m_service->commandLog().isEmpty()); // a blank query connects nowhere

        m_dovecot->save(aliceMailAddress(), QStringLiteral("INBOX"), plainMail("Alpha", dateFor(1), "zebra crossing"));
        m_dovecot->save(aliceMailAddress(), QStringLiteral("INBOX"),
                        plainMail("Beta", dateFor(2), "nothing", "Cc: Zed Person <z@other.cn>\r\n"));
        const auto search = [&](const QString &query, MailSearchScope scope) {
            QStringList subjects;
            for (const MailMessageSummary &row : awaitTask(m_service->searchFolder(aliceMailCredentials(), MailFolder::inbox, query, scope)))
                subjects.append(row.subject);
            return subjects;
        };
        QCOMPARE(search(QStringLiteral("ZED person"), MailSearchScope::to), QStringList{QStringLiteral("Beta")});
        QCOMPARE(search(QStringLiteral("zebra"), MailSearchScope::allText), QStringList());
        const MailFolderSnapshot page = awaitTask(m_service->fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1));
        awaitTask(m_service->readMessage(aliceMailCredentials(), page.mailboxUidValidity, MailFolder::inbox, 1));
        QCOMPARE(search(QStringLiteral("zebra"), MailSearchScope::allText), QStringList{QStringLiteral("Alpha")});
        QCOMPARE(search(QStringLiteral("zebra"), MailSearchScope::subject), QStringList());
        awaitTask(m_service->close());
        QCOMPARE(search(QStringLiteral("zebra"), MailSearchScope::allText), QStringList());
    }

    void readsSmallMailWholeWithPositionIds()
    {
        m_dovecot->save(aliceMailAddress(), QStringLiteral("INBOX"), smallMixedMail());
        const auto v = awaitTask(m_service->fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1)).mailboxUidValidity;

        const MailMessageDetail detail =
            awaitTask(m_service->readMessage(aliceMailCredentials(), v, MailFolder::inbox, 1, /*markAsSeen=*/false));
        QCOMPARE(detail.subject, QStringLiteral("期末通知"));
        QCOMPARE(detail.sender, QStringLiteral("王老师 <t@zuvi.edu.cn>"));
        QCOMPARE(detail.to, QStringLiteral("alice@zuvi.edu.cn"));
        QCOMPARE(detail.cc, QStringLiteral("Li <li@zuvi.edu.cn>，Zhang <zhang@zuvi.edu.cn>"));
        QCOMPARE(detail.text, QStringLiteral("请查收附件"));
        QCOMPARE(detail.messageId, QStringLiteral("<notice-1@zuvi.edu.cn>"));
        QVERIFY(detail.html.has_value());
        QVERIFY(detail.html->contains(QStringLiteral("Content-Security-Policy")));
        QVERIFY(detail.html->indexOf(QStringLiteral("<style>p{color:red}</style>"))
                > detail.html->indexOf(QStringLiteral("Content-Security-Policy")));
        for (const char *gone : {"<script", "<iframe", "Refresh"})
            QVERIFY2(!detail.html->contains(QLatin1String(gone)), gone);
        QCOMPARE(detail.attachments.size(), 2);
        QCOMPARE(detail.attachments[0].fileName, QStringLiteral("課表.pdf"));
        QVERIFY(detail.attachments[0].contentType.startsWith(QStringLiteral("application/pdf")));
        QCOMPARE(detail.attachments[1].fileName, QStringLiteral("成绩.xlsx"));
        QVERIFY(!m_dovecot->uidsAndFlags(aliceMailAddress(), QStringLiteral("INBOX")).first().contains("Seen"));

        // The ids readMessage gave out download the right parts, also after a
        // reconnect that has lost the whole message from the cache.
        QCOMPARE(awaitTask(m_service->downloadAttachment(aliceMailCredentials(), v, MailFolder::inbox,
                                                         detail.attachments[0].fetchId, 1)),
                 QByteArray("PDF-BYTES"));
        awaitTask(m_service->close());
        QCOMPARE(awaitTask(m_service->downloadAttachment(aliceMailCredentials(), v, MailFolder::inbox,
                                                         detail.attachments[1].fetchId, 1)),
                 QByteArray("XLSX-BYTES"));
        QCOMPARE(failureOf(m_service->downloadAttachment(aliceMailCredentials(), v, MailFolder::inbox, QStringLiteral("-1"), 1))
                     .message(),
                 QStringLiteral("附件参数错误。"));
        QCOMPARE(failureOf(m_service->downloadAttachment(aliceMailCredentials(), v, MailFolder::inbox, QStringLiteral("99"), 1))
                     .message(),
                 QStringLiteral("未找到该附件。"));
        QCOMPARE(failureOf(m_service->readMessage(aliceMailCredentials(), v, MailFolder::inbox, 42)).message(),
                 QStringLiteral("未找到这封邮件，请先刷新后重试。"));

        // A second read comes from the cache, ids unchanged; only \Seen goes out.
        const MailMessageDetail again = awaitTask(m_service->readMessage(aliceMailCredentials(), v, MailFolder::inbox, 1));
        QCOMPARE(again.attachments, detail.attachments);
        QCOMPARE(m_service->commandLog().last(), QStringLiteral("UID STORE 1 +FLAGS.SILENT (\\Seen)"));
        QVERIFY(m_dovecot->uidsAndFlags(aliceMailAddress(), QStringLiteral("INBOX")).first().contains("Seen"));
    }

    void readsLargeMailPartByPart()
    {
        const QByteArray zip = randomBytes(70000);
        const QByteArray single = randomBytes(70000);
        m_dovecot->save(aliceMailAddress(), QStringLiteral("INBOX"), largeMixedMail(zip));
        m_dovecot->save(aliceMailAddress(), QStringLiteral("INBOX"), largeSinglePartAttachment(single));
        const auto v = awaitTask(m_service->fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1)).mailboxUidValidity;

        const MailMessageDetail large = awaitTask(m_service->readMessage(aliceMailCredentials(), v, MailFolder::inbox, 1, false));
        QVERIFY(!m_dovecot->uidsAndFlags(aliceMailAddress(), QStringLiteral("INBOX")).first().contains("Seen"));
        QCOMPARE(large.text, QStringLiteral("Large body"));
        QCOMPARE(large.attachments.size(), 1);
        QCOMPARE(large.attachments[0].fileName, QStringLiteral("data.zip"));
        QCOMPARE(large.attachments[0].fetchId, QStringLiteral("2"));
        QCOMPARE(awaitTask(m_service->downloadAttachment(aliceMailCredentials(), v, MailFolder::inbox, QStringLiteral("2"), 1)), zip);

        const MailMessageDetail whole = awaitTask(m_service->readMessage(aliceMailCredentials(), v, MailFolder::inbox, 2, false));
        QCOMPARE(whole.attachments.size(), 1);
        QCOMPARE(whole.attachments[0].fetchId, QStringLiteral("1"));
        QCOMPARE(whole.attachments[0].fileName, QStringLiteral("big.bin"));
        QCOMPARE(awaitTask(m_service->downloadAttachment(aliceMailCredentials(), v, MailFolder::inbox, QStringLiteral("1"), 2)),
                 single);
        // Neither was ever fetched whole.
        QVERIFY(!logHas(m_service->commandLog(), QStringLiteral("BODY[]")));
        QVERIFY(!logHas(m_service->commandLog(), QStringLiteral("BODY.PEEK[]")));
    }

    // A listing reads the structures of its larger mails once it has
    // answered, so that opening one is a single command: its header and
    // text parts with their own headers (and those of the multiparts
    // holding them), or, for thousands of small text parts, the mail itself
    // (naming them all would not fit a command).
    void aLargeMailsContentsComeInOneCommand_data()
    {
        QTest::addColumn<QByteArray>("mail");
        QTest::addColumn<QString>("contents");
        QTest::addColumn<QString>("text");
        QTest::newRow("text and a large attachment")
            << largeMixedMail(randomBytes(70000)) << QStringLiteral("UID FETCH 1 (UID BODY.PEEK[HEADER] BODY.PEEK[1.MIME] BODY[1])")
            << QStringLiteral("Large body");
        // The first 200 of them, named in the command.
        QTest::newRow("9,700 small text parts, 50 deep")
            << manyTextPartsMail() << QStringLiteral("UID FETCH 1 (UID BODY.PEEK[HEADER] BODY.PEEK[195.MIME] BODY.PEEK[1.MIME] BODY[1] BODY.PEEK[2.MIME] BODY[2] ")
            << QStringLiteral("text 0.0 FIRST-PART-TEXT");
        QTest::newRow("600 text parts that are most of the mail")
            << manyTextPartsMail(3, 200, 400) << QStringLiteral("UID FETCH 1 (UID BODY[])")
            << QStringLiteral("text 0.0 FIRST-PART-TEXT");
        // Too many holders of its parts to name in one command line.
        QTest::newRow("150 text parts, each 30 deep in a branch of its own")
            << deepBranchesMail() << QStringLiteral("UID FETCH 1 (UID BODY[])") << QStringLiteral("text 0 FIRST-PART-TEXT");
    }

    void aLargeMailsContentsComeInOneCommand()
    {
        QFETCH(QByteArray, mail);
        QFETCH(QString, contents);
        QFETCH(QString, text);
        m_dovecot->save(aliceMailAddress(), QStringLiteral("INBOX"), mail);
        const auto v = awaitTask(m_service->fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1)).mailboxUidValidity;
        QTRY_VERIFY(m_service->commandLog().endsWith(QStringLiteral("UID FETCH 1 (UID FLAGS RFC822.SIZE BODYSTRUCTURE)")));
        const qsizetype mark = m_service->commandLog().size();
        const MailMessageDetail read =
            awaitTask(m_service->readMessage(aliceMailCredentials(), v, MailFolder::inbox, 1, true), 20000);
        const QStringList commands = m_service->commandLog().mid(mark);
        QCOMPARE(commands.size(), 1);
        QVERIFY2(contents.endsWith(QLatin1Char(' ')) ? commands.last().startsWith(contents) : commands.last() == contents,
                 qPrintable(commands.last().left(200)));
        QVERIFY(commands.last().count(QStringLiteral("BODY[")) <= 201);
        QVERIFY2(read.text.startsWith(text), qPrintable(read.text.left(80)));
        QVERIFY(m_dovecot->uidsAndFlags(aliceMailAddress(), QStringLiteral("INBOX")).first().contains("Seen"));
        if (text == QLatin1String("Large body")) {
            QCOMPARE(read.attachments.size(), 1);
            QCOMPARE(read.attachments.first().fetchId, QStringLiteral("2"));
        }
    }

    void deletesIntoTheTrashAndRestoresWhereMailCameFrom()
    {
        for (int i = 1; i <= 2; ++i)
            m_dovecot->save(aliceMailAddress(), QStringLiteral("INBOX"), plainMail("In " + QByteArray::number(i), dateFor(i), "x"));
        const auto inbox = awaitTask(m_service->fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1)).mailboxUidValidity;
        awaitTask(m_service->deleteMessages(aliceMailCredentials(), inbox, MailFolder::inbox, {1}));
        QCOMPARE(uidsOnly(m_dovecot->uidsAndFlags(aliceMailAddress(), QStringLiteral("INBOX"))), QStringList{"2"});
        QCOMPARE(m_dovecot->uidsAndFlags(aliceMailAddress(), QStringLiteral("Deleted Messages")).size(), 1);

        // Trash: 1 = the deleted mail, 2 = own mail in another letter case,
        // 3 = own draft, 4 = someone else's.
        m_dovecot->save(aliceMailAddress(), QStringLiteral("Deleted Messages"),
                        plainMail("Mine", dateFor(5), "x", {}, ("ALICE@" + zuviMailDomain().toUpper()).toUtf8()));
        m_dovecot->save(aliceMailAddress(), QStringLiteral("Deleted Messages"),
                        plainMail("Draft", dateFor(6), "x", {}, aliceMailAddress().toUtf8()), QStringLiteral("\\Draft"));
        m_dovecot->save(aliceMailAddress(), QStringLiteral("Deleted Messages"), plainMail("Other", dateFor(7), "x"));
        const auto trash = awaitTask(m_service->fetchFolder(aliceMailCredentials(), MailFolder::trash, 1)).mailboxUidValidity;
        const qsizetype before = m_service->commandLog().size();
        awaitTask(m_service->restoreMessages(aliceMailCredentials(), trash, {4, 2, 3, 99}, aliceMailAddress()));
        const QStringList log = m_service->commandLog().mid(before);
        const QStringList expected = {
            QStringLiteral("SELECT Deleted Messages (CONDSTORE)"),
            QStringLiteral("UID FETCH 4,2,3,99 (UID FLAGS ENVELOPE)"),
            QStringLiteral("UID COPY 2 Sent Messages"),
            QStringLiteral("UID COPY 3 Drafts"),
            QStringLiteral("UID COPY 4,99 INBOX"),
            QStringLiteral("UID STORE 4,2,3,99 +FLAGS.SILENT (\\Deleted)"),
            QStringLiteral("UID EXPUNGE 4,2,3,99"),
        };
        QCOMPARE(log, expected);
        QCOMPARE(m_dovecot->uidsAndFlags(aliceMailAddress(), QStringLiteral("INBOX")).size(), 2);
        QCOMPARE(m_dovecot->uidsAndFlags(aliceMailAddress(), QStringLiteral("Sent Messages")).size(), 1);
        QCOMPARE(m_dovecot->uidsAndFlags(aliceMailAddress(), QStringLiteral("Drafts")).size(), 1);
        QCOMPARE(uidsOnly(m_dovecot->uidsAndFlags(aliceMailAddress(), QStringLiteral("Deleted Messages"))), QStringList{"1"});

        // In the trash a delete only flags.
        awaitTask(m_service->deleteMessages(aliceMailCredentials(), trash, MailFolder::trash, {1}));
        QVERIFY(m_dovecot->uidsAndFlags(aliceMailAddress(), QStringLiteral("Deleted Messages")).first().contains("Deleted"));

        QCOMPARE(failureOf(m_service->deleteMessages(aliceMailCredentials(), std::nullopt, MailFolder::inbox, {2})).message(),
                 QStringLiteral("收件箱身份不可用，请刷新后重试。"));
        awaitTask(m_service->markMessagesSeen(aliceMailCredentials(), inbox, MailFolder::inbox, {2}));
        QVERIFY(m_dovecot->uidsAndFlags(aliceMailAddress(), QStringLiteral("INBOX")).first().contains("Seen"));
    }

    void savingADraftAppendsBeforeRemovingTheOldOne()
    {
        MailComposeData compose = composeTo(QString());
        const auto first = awaitTask(m_service->saveDraft(compose, aliceMailCredentials()));
        QVERIFY(first.has_value());
        QCOMPARE(first->uid, 1);
        const QByteArray draft = m_dovecot->messageText(aliceMailAddress(), QStringLiteral("Drafts"), 1);
        QVERIFY(!draft.contains("\nTo:"));
        QVERIFY(m_dovecot->uidsAndFlags(aliceMailAddress(), QStringLiteral("Drafts")).first().contains("Draft"));

        QCOMPARE(failureOf(m_service->saveDraft(compose, aliceMailCredentials(), first->uid, std::nullopt)).message(),
                 QStringLiteral("草稿箱身份不可用，请刷新草稿箱后重试。"));
        QCOMPARE(uidsOnly(m_dovecot->uidsAndFlags(aliceMailAddress(), QStringLiteral("Drafts"))), QStringList{"1"});

        compose.to = QStringLiteral("bob@zuvi.edu.cn");
        const auto second = awaitTask(m_service->saveDraft(compose, aliceMailCredentials(), first->uid, first->mailboxUidValidity));
        QVERIFY(second.has_value());
        QCOMPARE(second->uid, 2);
        QVERIFY(!second->savedAsNew);
        QCOMPARE(uidsOnly(m_dovecot->uidsAndFlags(aliceMailAddress(), QStringLiteral("Drafts"))), QStringList{"2"});
        const QStringList log = m_service->commandLog();
        QVERIFY(log.indexOf(QStringLiteral("UID EXPUNGE 1")) > log.lastIndexOf(QRegularExpression("^APPEND Drafts")));
    }

    // Another client makes the drafts mailbox anew while a draft is open,
    // and UID 2 now names one of its mails: the text is kept as a new draft
    // and that mail is left alone.
    void aDraftOfAnEarlierDraftsGenerationIsSavedAsANewOne()
    {
        const auto first = awaitTask(m_service->saveDraft(composeTo(QString()), aliceMailCredentials()));
        const auto open = awaitTask(m_service->saveDraft(composeTo(QString()), aliceMailCredentials(), first->uid,
                                                         first->mailboxUidValidity));
        QCOMPARE(open->uid, 2);
        m_dovecot->doveadm({"mailbox", "delete", "-u", aliceMailAddress(), "Drafts"});
        m_dovecot->doveadm({"mailbox", "create", "-u", aliceMailAddress(), "Drafts"});
        m_dovecot->save(aliceMailAddress(), QStringLiteral("Drafts"), plainMail("Other", dateFor(1), "other"));
        m_dovecot->save(aliceMailAddress(), QStringLiteral("Drafts"), plainMail("Also other", dateFor(2), "other"));
        QCOMPARE(uidsOnly(m_dovecot->uidsAndFlags(aliceMailAddress(), QStringLiteral("Drafts"))), (QStringList{"1", "2"}));

        MailComposeData edited = composeTo(QStringLiteral("bob@zuvi.edu.cn"));
        edited.text = QStringLiteral("改过的正文");
        const auto saved = awaitTask(m_service->saveDraft(edited, aliceMailCredentials(), open->uid, open->mailboxUidValidity));
        QVERIFY(saved.has_value());
        QVERIFY(saved->savedAsNew);
        QVERIFY(saved->mailboxUidValidity != open->mailboxUidValidity);
        QCOMPARE(uidsOnly(m_dovecot->uidsAndFlags(aliceMailAddress(), QStringLiteral("Drafts"))),
                 (QStringList{"1", "2", QString::number(saved->uid)}));
        for (const QString &other : m_dovecot->uidsAndFlags(aliceMailAddress(), QStringLiteral("Drafts")).mid(0, 2))
            QVERIFY2(!other.contains(QStringLiteral("Deleted")), qPrintable(other));
        const mail::MimePart stored =
            mail::parseMime(m_dovecot->messageText(aliceMailAddress(), QStringLiteral("Drafts"), saved->uid));
        const mail::MimePart *text = mail::firstBodyOfType(stored, QStringLiteral("text/plain"));
        QVERIFY(text && text->decodedText().contains(QStringLiteral("改过的正文")));

        // The next save replaces the new draft as usual.
        const auto again = awaitTask(m_service->saveDraft(edited, aliceMailCredentials(), saved->uid, saved->mailboxUidValidity));
        QVERIFY(!again->savedAsNew);
        QCOMPARE(uidsOnly(m_dovecot->uidsAndFlags(aliceMailAddress(), QStringLiteral("Drafts"))),
                 (QStringList{"1", "2", QString::number(again->uid)}));
    }

    void sendsOnceAndKeepsACopyWithBcc()
    {
        MailComposeData compose = composeTo(QStringLiteral("bob@zuvi.edu.cn"));
        compose.cc = QStringLiteral("Carol <carol@zuvi.edu.cn>");
        compose.bcc = QStringLiteral("dave@zuvi.edu.cn");
        compose.subject = QStringLiteral("周报\r\nBcc: evil@zuvi.edu.cn");
        compose.attachments = {{QStringLiteral("report.PDF"), "%PDF-1"}};
        const qsizetype delivered = m_smtp->deliveries().size();
        // A fresh service that has listed nothing still keeps the copy.
        const MailSendOutcome outcome = awaitTask(m_service->sendEmail(compose, aliceMailCredentials()));
        QVERIFY(outcome.sentCopyStored);
        const QList<QJsonObject> deliveries = m_smtp->deliveries();
        QCOMPARE(deliveries.size(), delivered + 1);
        const QJsonObject sent = deliveries.last();
        QCOMPARE(sent.value("ehlo").toString(), zuviMailDomain());
        QCOMPARE(sent.value("login").toString(), aliceMailAddress());
        QCOMPARE(sent.value("mail_from").toString(), aliceMailAddress());
        QCOMPARE(sent.value("rcpt_tos").toVariant().toStringList(),
                 (QStringList{"bob@zuvi.edu.cn", "carol@zuvi.edu.cn", "dave@zuvi.edu.cn"}));
        const QString data = sent.value("data").toString();
        QVERIFY(!data.contains(QStringLiteral("dave@")));
        QVERIFY(!data.contains(QStringLiteral("\nBcc:")));
        QVERIFY(data.contains(QStringLiteral("application/pdf")));

        const QStringList copies = m_dovecot->uidsAndFlags(aliceMailAddress(), QStringLiteral("Sent Messages"));
        QCOMPARE(copies.size(), 1);
        QVERIFY(copies.first().contains("Seen"));
        QVERIFY(m_dovecot->messageText(aliceMailAddress(), QStringLiteral("Sent Messages"), 1)
                    .contains("Bcc: dave@zuvi.edu.cn"));

        const MailServiceException refused =
            failureOf(m_service->sendEmail(composeTo(QStringLiteral("nobody@zuvi.edu.cn")), aliceMailCredentials()));
        QVERIFY2(refused.message().startsWith(QStringLiteral("邮箱服务返回错误：")), qPrintable(refused.message()));
        QVERIFY(refused.message().contains(QStringLiteral("rejected")));
        QVERIFY(failureOf(m_service->sendEmail(composeTo(QString()), aliceMailCredentials()))
                    .message()
                    .startsWith(QStringLiteral("邮箱服务返回错误：")));
        QCOMPARE(m_dovecot->uidsAndFlags(aliceMailAddress(), QStringLiteral("Sent Messages")).size(), 1);
        QCOMPARE(m_smtp->deliveries().size(), delivered + 1);
    }

    void attachmentsOfAMultipartWithoutItsEndAreListed_data()
    {
        QTest::addColumn<int>("textSize");
        QTest::newRow("read whole") << 10;
        QTest::newRow("read part by part") << 80000;
    }

    void attachmentsOfAMultipartWithoutItsEndAreListed()
    {
        QFETCH(int, textSize);
        const QByteArray bytes = randomBytes(3000);
        m_dovecot->save(aliceMailAddress(), QStringLiteral("INBOX"), mailCutBeforeItsEnd(QByteArray(textSize, 'x'), bytes));
        const auto v = awaitTask(m_service->fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1)).mailboxUidValidity;
        const MailMessageDetail detail = awaitTask(m_service->readMessage(aliceMailCredentials(), v, MailFolder::inbox, 1));
        QCOMPARE(detail.text, QString(textSize, u'x'));
        QCOMPARE(detail.attachments.size(), 1);
        QCOMPARE(detail.attachments.first().fileName, QStringLiteral("cut.bin"));
        QCOMPARE(awaitTask(m_service->downloadAttachment(aliceMailCredentials(), v, MailFolder::inbox,
                                                         detail.attachments.first().fetchId, 1)),
                 bytes);
        // Also from a fresh connection, where nothing of the mail is cached.
        awaitTask(m_service->close());
        QCOMPARE(awaitTask(m_service->downloadAttachment(aliceMailCredentials(), v, MailFolder::inbox,
                                                         detail.attachments.first().fetchId, 1)),
                 bytes);

        // A listed part the server no longer gives fails when it is opened
        // (a mail read whole has it at hand).
        if (textSize < 65536)
            return;
        awaitTask(m_service->close());
        const MailMessageDetail again = awaitTask(m_service->readMessage(aliceMailCredentials(), v, MailFolder::inbox, 1));
        m_dovecot->doveadm({"expunge", "-u", aliceMailAddress(), "mailbox", "INBOX", "all"});
        // Until the connection hears of the expunge the server may still
        // give the mail; a refresh of the list is where it hears.
        QCOMPARE(awaitTask(m_service->fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1)).total, 0);
        QCOMPARE(failureOf(m_service->downloadAttachment(aliceMailCredentials(), v, MailFolder::inbox,
                                                         again.attachments.first().fetchId, 1))
                     .message(),
                 QStringLiteral("未找到该附件。"));
    }

    void sentMailIsFoldedAndItsTextHasCrlfLineEnds()
    {
        MailComposeData compose = composeTo(QStringLiteral(
            "bob@zuvi.edu.cn, carol@zuvi.edu.cn, dave@zuvi.edu.cn, erin@zuvi.edu.cn, frank@zuvi.edu.cn"));
        compose.subject = QStringLiteral("Week 12 project report for the course on distributed systems, with the "
                                         "measurements of all three clusters, the open questions and the plan for "
                                         "the next two weeks");
        QVERIFY(compose.subject.size() > 150);
        compose.text = QStringLiteral("first line\nsecond line\n\nlast line, 中文");
        const QString longAscii = QStringLiteral("final-report-of-the-distributed-systems-course-with-all-the-"
                                                 "measurements-and-appendices.pdf");
        const QString longChinese = QStringLiteral("分布式系统课程期末报告及全部测量数据与附录的最终版本说明文件.docx");
        compose.attachments = {{longAscii, "A"}, {longChinese, "B"}};
        awaitTask(m_service->sendEmail(compose, aliceMailCredentials()));
        const QByteArray raw = m_smtp->deliveries().last().value("data").toString().toUtf8();

        // The wire form: CRLF lines of at most 78 characters.
        QVERIFY(!raw.contains("\r\n\n") && raw.count('\n') == raw.count("\r\n"));
        for (const QByteArray &line : raw.split('\n'))
            QVERIFY2(line.size() <= 79, line.constData()); // 78 and the CR
        const mail::MimePart parsed = mail::parseMime(raw);
        QCOMPARE(parsed.header("Subject"), compose.subject);
        QCOMPARE(parsed.header("To"), compose.to);
        const mail::MimePart *text = mail::firstBodyOfType(parsed, QStringLiteral("text/plain"));
        QVERIFY(text);
        QCOMPARE(text->decodedBytes(), QStringLiteral("first line\r\nsecond line\r\n\r\nlast line, 中文").toUtf8());
        QList<const mail::MimePart *> parts;
        mail::appendFlattened(parsed, parts);
        QStringList names;
        for (const mail::MimePart *part : parts) {
            if (!part->fileName().isEmpty())
                names << part->fileName();
        }
        QCOMPARE(names, (QStringList{longAscii, longChinese}));

        // The server reads the kept copy the same way.
        const MailFolderSnapshot sent = awaitTask(m_service->fetchFolder(aliceMailCredentials(), MailFolder::sent, 1));
        QCOMPARE(sent.messages.first().subject, compose.subject);
        const MailMessageDetail copy =
            awaitTask(m_service->readMessage(aliceMailCredentials(), sent.mailboxUidValidity, MailFolder::sent, 1));
        QCOMPARE(copy.text, QStringLiteral("first line\nsecond line\n\nlast line, 中文"));
        QCOMPARE(copy.attachments.size(), 2);
        QCOMPARE(copy.attachments[0].fileName, longAscii);
        QCOMPARE(copy.attachments[1].fileName, longChinese);
    }

    void connectionFailuresMapToTheirMessages()
    {
        // A password that starts with a blank arrives unchanged.
        awaitTask(m_service->fetchFolder(
            MailAccessCredentials::fromUserId(QStringLiteral("bob"), QStringLiteral(" blank first")), MailFolder::inbox, 1));

        // A mailbox the server does not have is the server's answer.
        startPeer({DovecotPeer::Marks::fixedPaths, false, 0, /*withoutTrash=*/true});
        const MailServiceException unknown = failureOf(m_service->fetchFolder(aliceMailCredentials(), MailFolder::trash, 1));
        QVERIFY2(unknown.message().startsWith(QStringLiteral("邮箱服务返回错误：")), qPrintable(unknown.message()));
        QVERIFY(!unknown.retryable());

        // Last: the server slows down later logins after a failed one.
        const MailServiceException wrong = failureOf(m_service->fetchFolder(
            MailAccessCredentials::fromUserId(QStringLiteral("alice"), QStringLiteral("wrong")), MailFolder::inbox, 1));
        QCOMPARE(wrong.message(), QStringLiteral("邮箱登录失败，请确认当前账号已开通邮箱，且邮箱密码与登录密码一致。"));
        QVERIFY(!wrong.retryable());
    }

    void brokenAndSilentConnectionsAreRetryable()
    {
        TcpRelay relay(m_dovecot->port());
        MailServerSettings settings = settingsFor(relay.port());
        settings.connectTimeout = std::chrono::seconds(1);
        IoMailService service(settings);
        awaitTask(service.fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1));
        relay.cutOnNextClientData();
        const MailServiceException cut = failureOf(service.fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1));
        QCOMPARE(cut.message(), QStringLiteral("邮箱服务器连接失败，请检查网络后重试。"));
        QVERIFY(cut.retryable());
        awaitTask(service.fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1));
        QCOMPARE(relay.connectionsAccepted(), 2);

        // The server ending the session is an answer, yet the connection is
        // gone all the same: the next call starts a new one. Whether the
        // call finds the connection closed before it sends (and logs in
        // afresh at once) or only learns it from the answer (and fails as
        // retryable) depends on when the server's goodbye arrives.
        m_dovecot->doveadm({"kick", aliceMailAddress()});
        // The kick reaches the session by a signal: once it is gone, the
        // next call cannot run on it any more.
        QTRY_VERIFY_WITH_TIMEOUT(!m_dovecot->doveadm({"who"}).contains(aliceMailAddress().toUtf8()), 10000);
        try {
            awaitTask(service.fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1));
        } catch (const MailServiceException &e) {
            QVERIFY(e.retryable());
            awaitTask(service.fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1));
        }
        QCOMPARE(relay.connectionsAccepted(), 3);

        awaitTask(service.close());
        relay.setStallNewConnections(true);
        QElapsedTimer timer;
        timer.start();
        const MailServiceException stalled = failureOf(service.fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1));
        QCOMPARE(stalled.message(), QStringLiteral("邮箱服务器连接失败，请检查网络后重试。"));
        QVERIFY(stalled.retryable());
        QVERIFY(timer.elapsed() < 5000);
    }

    // An answer broken off anywhere in its middle, while the inbox is
    // watched as the radar does: the connection is gone, and the next
    // operation logs in afresh instead of failing on what is left of it.
    void aConnectionCutInAnAnswerIsDroppedAtOnce_data()
    {
        QTest::addColumn<int>("bytes");
        QTest::newRow("while idle") << 0;
        for (int bytes : {40, 700, 3000, 9000, 20000})
            QTest::addRow("after %d bytes", bytes) << bytes;
    }

    void aConnectionCutInAnAnswerIsDroppedAtOnce()
    {
        QFETCH(int, bytes);
        m_dovecot->fillMaildir(aliceMailAddress(), QStringLiteral("INBOX"), 200);
        TcpRelay relay(m_dovecot->port());
        IoMailService service(settingsFor(relay.port()));
        awaitTask(service.startInboxMonitoring(aliceMailCredentials()));
        QTRY_VERIFY_WITH_TIMEOUT(service.isWatching(), 5000);
        const auto v = awaitTask(service.fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1, std::nullopt, 50)).mailboxUidValidity;
        QTRY_VERIFY_WITH_TIMEOUT(service.isWatching(), 5000);

        if (bytes == 0) {
            // No watch to notice it: the connection just lies there, closed.
            awaitTask(service.stopInboxMonitoring());
            relay.cutOpenConnections();
            QTest::qWait(100);
        }
        else
            relay.cutOpenConnectionsAfterServerBytes(bytes);
        const int accepted = relay.connectionsAccepted();
        QElapsedTimer timer;
        timer.start();
        // The cut may meet the watch as it ends, or the listing itself; a
        // connection that was cut before is not tried at all.
        try {
            awaitTask(service.fetchFolder(aliceMailCredentials(), MailFolder::inbox, 2, v, 100));
        } catch (const MailServiceException &cut) {
            QVERIFY2(bytes > 0, qPrintable(cut.message()));
            QVERIFY2(cut.retryable(), qPrintable(cut.message()));
        }
        const MailFolderSnapshot next = awaitTask(service.fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1, std::nullopt, 50));
        QCOMPARE(next.messages.size(), 50);
        QCOMPARE(relay.connectionsAccepted(), accepted + 1);
        qInfo("%lld ms", timer.elapsed());
        QVERIFY(timer.elapsed() < 3000);
        awaitTask(service.close());
    }

    void silentConnectionsFailWithinTheLimitAndMovingOnesDoNot()
    {
        const QByteArray zip = randomBytes(70000);
        m_dovecot->save(aliceMailAddress(), QStringLiteral("INBOX"), largeMixedMail(zip));
        TcpRelay relay(m_dovecot->port());
        MailServerSettings settings = settingsFor(relay.port());
        settings.ioTimeout = std::chrono::seconds(1);
        IoMailService service(settings);
        const auto v = awaitTask(service.fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1)).mailboxUidValidity;
        const QString part = awaitTask(service.readMessage(aliceMailCredentials(), v, MailFolder::inbox, 1, false)).attachments.first().fetchId;

        // Slow but moving: several times the limit in all, never silent that long.
        relay.setThrottle(4096, std::chrono::milliseconds(200));
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(awaitTask(service.downloadAttachment(aliceMailCredentials(), v, MailFolder::inbox, part, 1)), zip);
        QVERIFY2(timer.elapsed() > 3000, qPrintable(QString::number(timer.elapsed())));
        relay.setThrottle(0, std::chrono::milliseconds(0));

        // Silent: the network message, and the stuck connection is gone.
        relay.stallOpenConnections();
        timer.restart();
        const MailServiceException silent = failureOf(service.fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1));
        // Within the limit, once: closing the broken connection does not
        // wait out another silence.
        QVERIFY2(timer.elapsed() < 1800, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(silent.message(), QStringLiteral("邮箱服务器连接失败，请检查网络后重试。"));
        QVERIFY(silent.retryable());
        const int accepted = relay.connectionsAccepted();
        awaitTask(service.fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1));
        QCOMPARE(relay.connectionsAccepted(), accepted + 1);

        // A silent submission server ends the send the same way.
        TcpRelay smtpRelay(m_smtp->port());
        MailServerSettings sending = settingsFor(m_dovecot->port(), smtpRelay.port());
        sending.ioTimeout = std::chrono::seconds(1);
        sending.connectTimeout = std::chrono::seconds(1);
        IoMailService sender(sending);
        smtpRelay.setStallNewConnections(true);
        const qsizetype delivered = m_smtp->deliveries().size();
        const MailServiceException unsent =
            failureOf(sender.sendEmail(composeTo(QStringLiteral("bob@zuvi.edu.cn")), aliceMailCredentials()));
        QCOMPARE(unsent.message(), QStringLiteral("邮箱服务器连接失败，请检查网络后重试。"));
        QVERIFY(unsent.retryable());
        QCOMPARE(m_smtp->deliveries().size(), delivered);
    }

    // A deadline bounds all the user waits for: a silent connection, a new
    // one stuck in its TLS handshake, and the queue behind another operation.
    void anOperationEndsAtItsDeadlineWhateverItWaitsOn()
    {
        m_dovecot->save(aliceMailAddress(), QStringLiteral("INBOX"), plainMail("Mail", dateFor(1), "x"));
        TcpRelay relay(m_dovecot->port());
        MailServerSettings settings = settingsFor(relay.port());
        settings.ioTimeout = std::chrono::seconds(20);
        settings.connectTimeout = std::chrono::seconds(20);
        IoMailService service(settings);
        const auto v = awaitTask(service.fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1)).mailboxUidValidity;
        const auto within = [](std::chrono::milliseconds wait) {
            return MailCancellation::withDeadline(nullptr, std::chrono::steady_clock::now() + wait);
        };
        const auto expectOutOfTime = [](MailServiceException failure) {
            QCOMPARE(failure.message(), QStringLiteral("邮箱服务器连接失败，请检查网络后重试。"));
            QVERIFY(failure.retryable());
        };

        relay.stallOpenConnections();
        relay.setStallNewConnections(true);
        QElapsedTimer timer;
        timer.start();
        expectOutOfTime(failureOf(service.readMessage(aliceMailCredentials(), v, MailFolder::inbox, 1, false, within(1500ms))));
        QVERIFY2(timer.elapsed() >= 1400 && timer.elapsed() < 4000, qPrintable(QString::number(timer.elapsed())));

        // A fresh connection whose handshake never ends.
        timer.restart();
        expectOutOfTime(failureOf(service.fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1, std::nullopt, 25, within(1500ms))));
        QVERIFY2(timer.elapsed() < 4000, qPrintable(QString::number(timer.elapsed())));
        QVERIFY(relay.connectionsAccepted() >= 2);

        // Queued behind an operation that still waits: the caller hears at
        // its own deadline.
        timer.restart();
        QCoro::Task<MailFolderSnapshot> ahead =
            service.fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1, std::nullopt, 25, within(4000ms));
        expectOutOfTime(failureOf(service.readMessage(aliceMailCredentials(), v, MailFolder::inbox, 1, false, within(1500ms))));
        QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
        expectOutOfTime(failureOf(std::move(ahead)));
        QVERIFY2(timer.elapsed() < 6500, qPrintable(QString::number(timer.elapsed())));

        // Once the network is back, the next operation works.
        relay.setStallNewConnections(false);
        QCOMPARE(awaitTask(service.fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1, std::nullopt, 25, within(5000ms))).total, 1);
    }

    void aWatchOnASilentServerDoesNotHoldTheNextOperation()
    {
        TcpRelay relay(m_dovecot->port());
        MailServerSettings settings = settingsFor(relay.port());
        settings.ioTimeout = std::chrono::seconds(30);
        settings.watchStopTimeout = std::chrono::seconds(1);
        IoMailService service(settings);
        awaitTask(service.startInboxMonitoring(aliceMailCredentials()));
        QTRY_VERIFY_WITH_TIMEOUT(service.isWatching(), 5000);
        relay.stallOpenConnections();
        // Ending the watch gives up on the silent connection; the listing
        // runs on a fresh one, far within the inactivity limit.
        awaitTask(service.fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1), 15000);
        QCOMPARE(relay.connectionsAccepted(), 2);
        QTRY_VERIFY_WITH_TIMEOUT(service.isWatching(), 5000);
        awaitTask(service.close());
    }

    void withdrawnOperationsDoNotHoldTheQueue()
    {
        const QByteArray zip = randomBytes(70000);
        m_dovecot->save(aliceMailAddress(), QStringLiteral("INBOX"), largeMixedMail(zip));
        TcpRelay relay(m_dovecot->port());
        MailServerSettings settings = settingsFor(relay.port());
        IoMailService service(settings);
        const auto v = awaitTask(service.fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1)).mailboxUidValidity;
        const QString part = awaitTask(service.readMessage(aliceMailCredentials(), v, MailFolder::inbox, 1, false)).attachments.first().fetchId;

        // Withdrawn before its turn: skipped, nothing sent.
        auto early = std::make_shared<MailCancellation>();
        early->cancel();
        const qsizetype logged = service.commandLog().size();
        QVERIFY(!failureOf(service.downloadAttachment(aliceMailCredentials(), v, MailFolder::inbox, part, 1, early)).retryable());
        QCOMPARE(service.commandLog().size(), logged);

        // Withdrawn while it crawls (about 20 s at this pace): the listing
        // queued behind it does not wait for it.
        relay.setThrottle(1024, std::chrono::milliseconds(200));
        auto withdrawn = std::make_shared<MailCancellation>();
        QCoro::Task<QByteArray> download =
            service.downloadAttachment(aliceMailCredentials(), v, MailFolder::inbox, part, 1, withdrawn);
        QTimer::singleShot(1000, [withdrawn] { withdrawn->cancel(); });
        QElapsedTimer timer;
        timer.start();
        const MailFolderSnapshot listed = awaitTask(service.fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1), 10000);
        QCOMPARE(listed.total, 1);
        const MailServiceException failure = failureOf(std::move(download));
        QVERIFY(!failure.retryable());
        QVERIFY(timer.elapsed() < 10000);
    }

    // Another client moved the mail away after it was listed here: the
    // server still answers the open, with an empty placeholder and
    // EXPUNGEISSUED, which is no mail at all.
    void aMailMovedAwayElsewhereIsNotFound_data()
    {
        QTest::addColumn<bool>("large");
        QTest::newRow("read whole") << false;
        QTest::newRow("read part by part") << true;
    }

    void aMailMovedAwayElsewhereIsNotFound()
    {
        QFETCH(bool, large);
        m_dovecot->save(aliceMailAddress(), QStringLiteral("INBOX"),
                        large ? largeMixedMail(randomBytes(70000)) : plainMail("Mail", dateFor(1), "body"));
        const auto v = awaitTask(m_service->fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1)).mailboxUidValidity;
        m_dovecot->doveadm({"move", "-u", aliceMailAddress(), "Deleted Messages", "mailbox", "INBOX", "uid", "1"});
        const MailServiceException gone =
            failureOf(m_service->readMessage(aliceMailCredentials(), v, MailFolder::inbox, 1, false));
        QCOMPARE(gone.message(), QStringLiteral("未找到这封邮件，请先刷新后重试。"));
        QVERIFY(!gone.retryable());
    }

    // The watching connection stays out of IDLE while reads wait for it, as
    // the radar queues them during a pass, and goes back once they are done.
    void theWatchWaitsOutQueuedReads()
    {
        DovecotPeer::Options options;
        options.rawlog = true;
        startPeer(options);
        for (int i = 1; i <= 12; ++i)
            m_dovecot->save(aliceMailAddress(), QStringLiteral("INBOX"),
                            plainMail("Mail " + QByteArray::number(i), dateFor(i), "body"));
        MailServerSettings settings = settingsFor(m_dovecot->port());
        settings.watchResumeDelay = 500ms;
        m_service = std::make_shared<IoMailService>(settings);
        awaitTask(m_service->startInboxMonitoring(aliceMailCredentials()));
        QTRY_VERIFY_WITH_TIMEOUT(m_service->isWatching(), 5000);
        const auto v = awaitTask(m_service->fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1)).mailboxUidValidity;
        const auto idles = [&] {
            int count = 0;
            for (const QFileInfo &file : QDir(m_dovecot->rawlogDir()).entryInfoList({QStringLiteral("*.in")}, QDir::Files)) {
                QFile in(file.absoluteFilePath());
                if (!in.open(QIODevice::ReadOnly))
                    continue;
                for (const QByteArray &line : in.readAll().split('\n')) {
                    if (line.trimmed().endsWith(" IDLE"))
                        ++count;
                }
            }
            return count;
        };
        QTRY_VERIFY_WITH_TIMEOUT(m_service->isWatching(), 5000);
        QTest::qWait(300);
        const int before = idles();

        // Eight reads queued at once, then four one after another.
        std::vector<QCoro::Task<MailMessageDetail>> queued;
        for (qint64 uid = 1; uid <= 8; ++uid)
            queued.push_back(m_service->readMessage(aliceMailCredentials(), v, MailFolder::inbox, uid, false));
        for (QCoro::Task<MailMessageDetail> &read : queued)
            awaitTask(std::move(read));
        for (qint64 uid = 9; uid <= 12; ++uid) {
            awaitTask(m_service->readMessage(aliceMailCredentials(), v, MailFolder::inbox, uid, false));
            QTest::qWait(50);
        }
        QTRY_VERIFY_WITH_TIMEOUT(m_service->isWatching(), 5000);
        QTest::qWait(300);
        QCOMPARE(idles() - before, 1);

        // The watch still reports new mail.
        QSignalSpy changes(&m_service->inboxChanges(), &MailInboxChanges::changed);
        m_dovecot->save(aliceMailAddress(), QStringLiteral("INBOX"), plainMail("New", dateFor(20), "x"));
        QVERIFY(changes.wait(10000));
    }

    // The watched connection breaks: the owner hears at once, and after its
    // next look at the inbox the watch is back on a fresh connection.
    void aWatchThatLostItsConnectionSaysSo()
    {
        TcpRelay relay(m_dovecot->port());
        MailServerSettings settings = settingsFor(relay.port());
        settings.watchResumeDelay = 200ms;
        IoMailService service(settings);
        QSignalSpy changes(&service.inboxChanges(), &MailInboxChanges::changed);
        awaitTask(service.startInboxMonitoring(aliceMailCredentials()));
        QTRY_VERIFY_WITH_TIMEOUT(service.isWatching(), 5000);
        relay.cutOpenConnections();
        QVERIFY(changes.wait(5000));
        QVERIFY(!service.isWatching());
        awaitTask(service.fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1));
        QTRY_VERIFY_WITH_TIMEOUT(service.isWatching(), 5000);
        QCOMPARE(relay.connectionsAccepted(), 2);
        awaitTask(service.close());
    }

    // A goodbye written after the server closed its end must not end the
    // program (SIGPIPE).
    void aLogoutToAClosedServerEndsNothing()
    {
        TcpRelay relay(m_dovecot->port());
        // As in a program that never opened a socket of Qt's own (which
        // would ignore the signal for the whole process).
        const auto before = std::signal(SIGPIPE, SIG_DFL);
        const auto restore = qScopeGuard([before] { std::signal(SIGPIPE, before); });
        IoMailService service(settingsFor(relay.port()));
        awaitTask(service.fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1));
        relay.cutOpenConnections();
        QTest::qWait(200);
        awaitTask(service.close());
        awaitTask(service.fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1));
        relay.cutOpenConnections();
        QTest::qWait(200);
        awaitTask(service.close());
        // The server ends the session by itself.
        awaitTask(service.fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1));
        m_dovecot->doveadm({"kick", aliceMailAddress()});
        QTest::qWait(300);
        awaitTask(service.close());
        // Also when the service itself goes with the connection still open.
        {
            IoMailService last(settingsFor(relay.port()));
            awaitTask(last.fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1));
            relay.cutOpenConnections();
            QTest::qWait(200);
        }
        // What the engine's writes meet on a socket whose peer is gone: the
        // write fails, and the signal it raised is not delivered later.
        int ends[2];
        QCOMPARE(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        ::close(ends[1]);
        {
            const mail::PipeSignalGuard guard;
            QCOMPARE(::write(ends[0], "A1 LOGOUT\r\n", 11), ssize_t(-1));
            QCOMPARE(errno, EPIPE);
        }
        ::close(ends[0]);
        sigset_t pending;
        sigpending(&pending);
        QVERIFY(!sigismember(&pending, SIGPIPE));
    }

    // Opening a mail on a connection that went silent: within its budget
    // the open is tried once more on a fresh connection. A large mail's
    // structure, read ahead after the listing, may be what meets the
    // silence: the open then starts on a fresh connection.
    void anOpenOnAStalledConnectionTriesAFreshOne_data()
    {
        QTest::addColumn<QByteArray>("mail");
        QTest::addColumn<QString>("text");
        QTest::newRow("small") << plainMail("Mail", dateFor(1), "body") << QStringLiteral("body");
        QTest::newRow("large, its structure read ahead") << largeMixedMail(randomBytes(70000))
                                                         << QStringLiteral("Large body");
    }

    void anOpenOnAStalledConnectionTriesAFreshOne()
    {
        QFETCH(QByteArray, mail);
        QFETCH(QString, text);
        m_dovecot->save(aliceMailAddress(), QStringLiteral("INBOX"), mail);
        m_dovecot->save(aliceMailAddress(), QStringLiteral("INBOX"), plainMail("Other", dateFor(2), "other"));
        TcpRelay relay(m_dovecot->port());
        MailServerSettings settings = settingsFor(relay.port());
        settings.ioTimeout = std::chrono::seconds(3);
        IoMailService service(settings);
        const auto v = awaitTask(service.fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1)).mailboxUidValidity;
        relay.stallOpenConnections();
        const auto budget = MailCancellation::withDeadline(nullptr, std::chrono::steady_clock::now() + 12s);
        QElapsedTimer timer;
        timer.start();
        const MailMessageDetail read =
            awaitTask(service.readMessage(aliceMailCredentials(), v, MailFolder::inbox, 1, false, budget), 15000);
        QCOMPARE(read.text, text);
        QCOMPARE(relay.connectionsAccepted(), 2);
        QVERIFY2(timer.elapsed() < 8000, qPrintable(QString::number(timer.elapsed())));

        // Without the time for a second try, the open fails as before.
        relay.stallOpenConnections();
        const auto short_ = MailCancellation::withDeadline(nullptr, std::chrono::steady_clock::now() + 4s);
        const MailServiceException failure =
            failureOf(service.readMessage(aliceMailCredentials(), v, MailFolder::inbox, 2, false, short_));
        QCOMPARE(failure.message(), QStringLiteral("邮箱服务器连接失败，请检查网络后重试。"));
    }

    void untrustedCertificatesEndTheConnectBeforeLogin_data()
    {
        QTest::addColumn<bool>("foreignAuthority");
        QTest::addColumn<QString>("host");
        QTest::newRow("untrusted authority") << true << DovecotPeer::host();
        QTest::newRow("other host name") << false << QStringLiteral("mail.elsewhere.test");
    }

    void untrustedCertificatesEndTheConnectBeforeLogin()
    {
        QFETCH(bool, foreignAuthority);
        QFETCH(QString, host);
        TestCertificateAuthority foreign(QStringLiteral("Untrusted Test CA"));
        std::unique_ptr<DovecotPeer> peer;
        if (foreignAuthority)
            peer = std::make_unique<DovecotPeer>(foreign);
        MailServerSettings settings = settingsFor(peer ? peer->port() : m_dovecot->port());
        settings.imapHost = host;
        IoMailService service(settings);
        const MailServiceException failure = failureOf(service.fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1));
        QCOMPARE(failure.message(), QStringLiteral("邮箱服务器连接失败，请检查网络后重试。"));
        QVERIFY(!logHas(service.commandLog(), QStringLiteral("AUTHENTICATE")));
    }

    void watchSignalsNewMailAndFollowsTheSelectedMailbox()
    {
        QSignalSpy changes(&m_service->inboxChanges(), &MailInboxChanges::changed);
        awaitTask(m_service->startInboxMonitoring(aliceMailCredentials()));
        QTRY_VERIFY_WITH_TIMEOUT(m_service->isWatching(), 5000);
        m_dovecot->save(aliceMailAddress(), QStringLiteral("INBOX"), plainMail("New", dateFor(1), "x"));
        QVERIFY(changes.wait(10000));
        // An expunge elsewhere is a change too, however the server words it.
        changes.clear();
        m_dovecot->doveadm({"expunge", "-u", aliceMailAddress(), "mailbox", "INBOX", "uid", "1"});
        QVERIFY(changes.wait(10000));

        awaitTask(m_service->fetchFolder(aliceMailCredentials(), MailFolder::sent, 1));
        QTRY_VERIFY_WITH_TIMEOUT(m_service->isWatching(), 5000);
        QVERIFY(m_service->commandLog().filter(QStringLiteral("SELECT")).last().startsWith(QStringLiteral("SELECT Sent Messages")));
        changes.clear();
        m_dovecot->save(aliceMailAddress(), QStringLiteral("Sent Messages"), plainMail("Copy", dateFor(2), "x"));
        QVERIFY(changes.wait(10000));

        awaitTask(m_service->stopInboxMonitoring());
        QVERIFY(!m_service->isWatching());
    }

    void fixedPathsHoldWhateverTheServerMarks()
    {
        startPeer({DovecotPeer::Marks::otherMailboxes, false, 0});
        m_dovecot->save(aliceMailAddress(), QStringLiteral("INBOX"), plainMail("In", dateFor(1), "x"));
        const auto inbox = awaitTask(m_service->fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1)).mailboxUidValidity;
        awaitTask(m_service->deleteMessages(aliceMailCredentials(), inbox, MailFolder::inbox, {1}));
        QCOMPARE(m_dovecot->uidsAndFlags(aliceMailAddress(), QStringLiteral("Deleted Messages")).size(), 1);
        QVERIFY(m_dovecot->uidsAndFlags(aliceMailAddress(), QStringLiteral("Trash")).isEmpty());
        const auto trash = awaitTask(m_service->fetchFolder(aliceMailCredentials(), MailFolder::trash, 1)).mailboxUidValidity;
        awaitTask(m_service->restoreMessages(aliceMailCredentials(), trash, {1}, aliceMailAddress()));
        QCOMPARE(m_dovecot->uidsAndFlags(aliceMailAddress(), QStringLiteral("INBOX")).size(), 1);

        const auto draft = awaitTask(m_service->saveDraft(composeTo(QString()), aliceMailCredentials()));
        QVERIFY(draft.has_value());
        const auto drafts = awaitTask(m_service->fetchFolder(aliceMailCredentials(), MailFolder::drafts, 1));
        QCOMPARE(drafts.mailboxUidValidity, draft->mailboxUidValidity);
        QCOMPARE(drafts.messages.size(), 1);

        QVERIFY(awaitTask(m_service->sendEmail(composeTo(QStringLiteral("bob@zuvi.edu.cn")), aliceMailCredentials())).sentCopyStored);
        QCOMPARE(m_dovecot->uidsAndFlags(aliceMailAddress(), QStringLiteral("Sent Messages")).size(), 1);
        QVERIFY(m_dovecot->uidsAndFlags(aliceMailAddress(), QStringLiteral("Sent")).isEmpty());
    }

    void deleteWithoutMoveCopiesFlagsAndExpunges()
    {
        startPeer({DovecotPeer::Marks::fixedPaths, true, 0});
        for (int i = 1; i <= 2; ++i)
            m_dovecot->save(aliceMailAddress(), QStringLiteral("INBOX"), plainMail("In", dateFor(i), "x"));
        const auto inbox = awaitTask(m_service->fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1)).mailboxUidValidity;
        const qsizetype before = m_service->commandLog().size();
        awaitTask(m_service->deleteMessages(aliceMailCredentials(), inbox, MailFolder::inbox, {2}));
        QCOMPARE(m_service->commandLog().mid(before),
                 (QStringList{"SELECT INBOX", "UID COPY 2 Deleted Messages", "UID STORE 2 +FLAGS.SILENT (\\Deleted)",
                              "EXPUNGE"}));
        QCOMPARE(uidsOnly(m_dovecot->uidsAndFlags(aliceMailAddress(), QStringLiteral("INBOX"))), QStringList{"1"});
        QCOMPARE(m_dovecot->uidsAndFlags(aliceMailAddress(), QStringLiteral("Deleted Messages")).size(), 1);
    }

    void refusedWritesKeepWhatWasThere()
    {
        // 20 KiB per account: a 12 KiB mail cannot be copied, a 30 KiB draft
        // or sent copy cannot be appended.
        startPeer({DovecotPeer::Marks::fixedPaths, true, 20});
        m_dovecot->save(aliceMailAddress(), QStringLiteral("INBOX"),
                        plainMail("Big", dateFor(1), QByteArray(12 * 1024, 'a')));
        const auto inbox = awaitTask(m_service->fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1)).mailboxUidValidity;
        const MailServiceException copy = failureOf(m_service->deleteMessages(aliceMailCredentials(), inbox, MailFolder::inbox, {1}));
        QVERIFY2(copy.message().startsWith(QStringLiteral("邮箱服务返回错误：")), qPrintable(copy.message()));
        QCOMPARE(m_dovecot->uidsAndFlags(aliceMailAddress(), QStringLiteral("INBOX")), QStringList{"1"});

        const auto draft = awaitTask(m_service->saveDraft(composeTo(QString()), aliceMailCredentials()));
        QVERIFY(draft.has_value());
        MailComposeData big = composeTo(QStringLiteral("bob@zuvi.edu.cn"));
        big.attachments = {{QStringLiteral("big.bin"), randomBytes(30 * 1024)}};
        QVERIFY(failureOf(m_service->saveDraft(big, aliceMailCredentials(), draft->uid, draft->mailboxUidValidity))
                    .message()
                    .startsWith(QStringLiteral("邮箱服务返回错误：")));
        QCOMPARE(uidsOnly(m_dovecot->uidsAndFlags(aliceMailAddress(), QStringLiteral("Drafts"))), QStringList{"1"});

        const qsizetype delivered = m_smtp->deliveries().size();
        const MailSendOutcome outcome = awaitTask(m_service->sendEmail(big, aliceMailCredentials()));
        QVERIFY(!outcome.sentCopyStored);
        QCOMPARE(m_smtp->deliveries().size(), delivered + 1);
    }
};

QTEST_GUILESS_MAIN(MailServiceTest)
#include "tst_mail_service.moc"
