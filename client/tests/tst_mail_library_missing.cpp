// Runs with a libetpan.so.20 that has no mail functions ahead of the real one
// on the library path (see mail_engine.cmake).
#include "mail/services/mail_service_io.h"
#include "support/async_test.h"
#include "support/mail_peers.h"
#include "support/tcp_relay.h"

#include <QTest>

using namespace velmira;
using namespace velmira::test;

namespace {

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

class MailLibraryMissingTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Real peers that would accept every step: the only thing missing is
    // the library, and the service says what it says of an unreachable
    // server, without crashing and without a byte on the wire.
    void mailFailsAsAnUnreachableServer()
    {
        TestCertificateAuthority &authority = trustedMailTestAuthority();
        DovecotPeer dovecot(authority);
        SmtpPeer smtp(authority);
        TcpRelay imap(dovecot.port());
        TcpRelay submission(smtp.port());
        MailServerSettings settings;
        settings.imapHost = DovecotPeer::host();
        settings.smtpHost = SmtpPeer::host();
        settings.connectAddress = QStringLiteral("127.0.0.1");
        settings.imapConnectPort = imap.port();
        settings.smtpConnectPort = submission.port();
        IoMailService service(settings);
        const auto alice = MailAccessCredentials::fromUserId(QStringLiteral("alice"), QStringLiteral("secret-1"));
        MailComposeData compose;
        compose.to = QStringLiteral("bob@zuvi.edu.cn");
        compose.subject = QStringLiteral("周报");
        compose.text = QStringLiteral("本周进展");

        const QString unreachable = QStringLiteral("邮箱服务器连接失败，请检查网络后重试。");
        for (int attempt = 0; attempt < 2; ++attempt) {
            const MailServiceException listing = failureOf(service.fetchFolder(alice, MailFolder::inbox, 1));
            QCOMPARE(listing.message(), unreachable);
            QVERIFY(listing.retryable());
            QCOMPARE(failureOf(service.sendEmail(compose, alice)).message(), unreachable);
        }
        QCOMPARE(imap.connectionsAccepted(), 0);
        QCOMPARE(submission.connectionsAccepted(), 0);
        QVERIFY(smtp.deliveries().isEmpty());
        awaitTask(service.close());
    }
};

QTEST_GUILESS_MAIN(MailLibraryMissingTest)
#include "tst_mail_library_missing.moc"
