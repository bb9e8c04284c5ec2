// Lists and searches a Dovecot folder of 10,000 mails through the mail
// service and reports, for page 1, a deep page and a search, the whole
// operation against the bare envelope fetch on a raw connection (server,
// network and protocol parsing), so that the client's own work (decoding,
// sorting, summaries, cache) shows apart. Aim: client work under 300 ms.
// Each run lists on a connection that holds nothing of the folder yet, logged
// in before the timer starts; the same listing repeated on one connection,
// which holds the envelopes, is reported beside it.
#include "mail/services/mail_mime.h"
#include "mail/services/mail_protocol.h"
#include "mail/services/mail_service_io.h"
#include "support/async_test.h"
#include "support/mail_peers.h"

#include <QElapsedTimer>
#include <QtTest>

#include <malloc.h>

#include <algorithm>
#include <functional>
#include <vector>

using namespace velmira;
using namespace velmira::test;

namespace {

constexpr int kMails = 10000;
constexpr int kRuns = 5;

// Bytes in use on the heap, all threads' arenas together.
qint64 heapInUse()
{
    return qint64(mallinfo2().uordblks);
}

template <typename F>
qint64 medianMs(F run, const std::function<void()> &prepare = {})
{
    std::vector<qint64> times;
    for (int i = 0; i < kRuns; ++i) {
        if (prepare)
            prepare();
        QElapsedTimer timer;
        timer.start();
        run();
        times.push_back(timer.elapsed());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

class BenchMailService : public QObject {
    Q_OBJECT

    TestCertificateAuthority m_ca;
    std::unique_ptr<DovecotPeer> m_dovecot;
    MailServerSettings m_settings;
    MailAccessCredentials m_credentials =
        MailAccessCredentials::fromUserId(QStringLiteral("alice"), QStringLiteral("secret-1"));

private Q_SLOTS:
    void initTestCase()
    {
        m_ca.trustInThisProcess();
        m_dovecot = std::make_unique<DovecotPeer>(m_ca);
        m_dovecot->fillMaildir(m_credentials.email, QStringLiteral("INBOX"), kMails);
        m_settings.imapHost = DovecotPeer::host();
        m_settings.smtpHost = QStringLiteral("smtp.zuvi.test");
        m_settings.connectAddress = QStringLiteral("127.0.0.1");
        m_settings.imapConnectPort = m_dovecot->port();
    }

    void listAndSearch()
    {
        // The bare envelope fetches on a warm connection of their own:
        // server, network and protocol parsing.
        mail::ImapSession raw;
        mail::MailEndpoint endpoint;
        endpoint.host = m_settings.imapHost;
        endpoint.port = 993;
        endpoint.connectAddress = m_settings.connectAddress;
        endpoint.connectPort = m_settings.imapConnectPort;
        raw.connect(endpoint, m_credentials.email, m_credentials.password);
        const qint64 n = raw.select(QStringLiteral("INBOX")).exists;
        raw.fetchEnvelopes(1, 0); // the server indexes the folder once
        const qint64 deepPage = 300;
        // Each service operation selects the mailbox first, and so do these.
        const auto fetch = [&](qint64 first, qint64 last) {
            raw.select(QStringLiteral("INBOX"));
            raw.fetchEnvelopes(first, last);
        };
        const qint64 rawPage1 = medianMs([&] { fetch(n - 24, 0); });
        const qint64 rawDeep = medianMs([&] { fetch(n - deepPage * 25 + 1, n - (deepPage - 1) * 25); });
        const qint64 rawAll = medianMs([&] { fetch(1, 0); });
        raw.disconnect();

        IoMailService service(m_settings);
        const MailFolderSnapshot first = awaitTask(service.fetchFolder(m_credentials, MailFolder::inbox, 1));
        QCOMPARE(first.messages.size(), 25);
        // A connection that holds nothing: its login, then the operation.
        const auto fresh = [&] {
            awaitTask(service.close());
            awaitTask(service.fetchFolder(m_credentials, MailFolder::sent, 1));
        };
        const qint64 login = medianMs(fresh);
        const auto page1Run = [&] { awaitTask(service.fetchFolder(m_credentials, MailFolder::inbox, 1)); };
        const auto deepRun = [&] {
            awaitTask(service.fetchFolder(m_credentials, MailFolder::inbox, deepPage, first.mailboxUidValidity));
        };
        const auto searchRun = [&] {
            const auto found = awaitTask(service.searchFolder(m_credentials, MailFolder::inbox,
                                                              QStringLiteral("sender 42"), MailSearchScope::from));
            QVERIFY(!found.isEmpty());
        };
        const qint64 page1 = medianMs(page1Run, fresh);
        const qint64 page1Again = medianMs(page1Run);
        // The deep page continues a listing of page 1, as the mail tab's does.
        const qint64 deep = medianMs(deepRun, [&] {
            fresh();
            page1Run();
        });
        const qint64 search = medianMs(searchRun, fresh);
        const qint64 searchAgain = medianMs(searchRun);
        const qint64 withCache = heapInUse();
        awaitTask(service.close()); // drops the cache
        const qint64 withoutCache = heapInUse();

        qInfo("mails: %lld, median of %d runs; a login and an empty folder: %lld ms", n, kRuns, login);
        qInfo("page 1:   service %lld ms, server and protocol %lld ms, client work %lld ms", page1, rawPage1,
              page1 - rawPage1);
        qInfo("page %lld: service %lld ms, server and protocol %lld ms, client work %lld ms", deepPage, deep, rawDeep,
              deep - rawDeep);
        qInfo("search:   service %lld ms, server and protocol %lld ms, client work %lld ms", search, rawAll,
              search - rawAll);
        qInfo("repeated on one connection: page 1 %lld ms, search %lld ms", page1Again, searchAgain);
        qInfo("message cache of %lld envelopes: %lld KiB", n, (withCache - withoutCache) / 1024);
    }
};

QTEST_GUILESS_MAIN(BenchMailService)
#include "bench_mail_service.moc"
