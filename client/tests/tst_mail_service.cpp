#include "services/mail_service_io.h"
#include "support/async_test.h"
#include "support/mail_peers.h"
#include "support/tcp_relay.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTimeZone>
#include <QTest>

#include <memory>

using namespace velmira;
using namespace velmira::test;

namespace {

// The one test authority: trusted in this process, as a system store would.
TestCertificateAuthority &authority()
{
    static TestCertificateAuthority ca;
    static const bool trusted = (ca.trustInThisProcess(), true);
    Q_UNUSED(trusted);
    return ca;
}

MailAccessCredentials alice()
{
    return MailAccessCredentials::fromUserId(QStringLiteral("alice"), QStringLiteral("secret-1"));
}

QString aliceEmail()
{
    return QStringLiteral("alice@zuvi.edu.cn");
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
    std::unique_ptr<DovecotPeer> m_dovecot;
    std::shared_ptr<IoMailService> m_service;

    void startPeer(DovecotPeer::Options options = {})
    {
        m_service.reset();
        m_dovecot = std::make_unique<DovecotPeer>(authority(), options);
        m_service = std::make_shared<IoMailService>(settingsFor(m_dovecot->port()));
    }

private Q_SLOTS:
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
        const MailFolderSnapshot empty = awaitTask(m_service->fetchFolder(alice(), MailFolder::inbox, 1));
        QCOMPARE(empty.total, 0);
        QVERIFY(empty.messages.isEmpty());
        QVERIFY(empty.mailboxUidValidity.has_value());

        for (int i = 1; i <= 30; ++i)
            m_dovecot->save(aliceEmail(), QStringLiteral("INBOX"),
                            plainMail("Mail " + QByteArray::number(i), dateFor(i), "body"));
        const MailFolderSnapshot first = awaitTask(m_service->fetchFolder(alice(), MailFolder::inbox, 1));
        QCOMPARE(first.total, 30);
        QCOMPARE(first.messages.size(), 25);
        QCOMPARE(first.messages.first().subject, QStringLiteral("Mail 30"));
        QCOMPARE(first.messages.last().subject, QStringLiteral("Mail 6"));
        QCOMPARE(first.email, aliceEmail());
        QCOMPARE(first.incomingHost, DovecotPeer::host());

        const MailFolderSnapshot second =
            awaitTask(m_service->fetchFolder(alice(), MailFolder::inbox, 2, first.mailboxUidValidity));
        QCOMPARE(second.messages.size(), 5);
        QCOMPARE(second.messages.first().subject, QStringLiteral("Mail 5"));
        QCOMPARE(second.messages.last().uid, 1);

        QCOMPARE(failureOf(m_service->fetchFolder(alice(), MailFolder::inbox, 2)).message(),
                 QStringLiteral("收件箱身份不可用，请刷新后重试。"));
        m_dovecot->setUidValidity(aliceEmail(), QStringLiteral("INBOX"), quint32(*first.mailboxUidValidity + 7));
        // A fresh connection sees the new generation.
        awaitTask(m_service->close());
        const MailServiceException changed =
            failureOf(m_service->fetchFolder(alice(), MailFolder::inbox, 2, first.mailboxUidValidity));
        QCOMPARE(changed.message(), QStringLiteral("收件箱已更新，请刷新后重试。"));
        QVERIFY(!changed.retryable());
    }
};

QTEST_GUILESS_MAIN(MailServiceTest)
#include "tst_mail_service.moc"
