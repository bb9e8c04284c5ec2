// One radar pass over 2,000 mails with attachments in a Dovecot on loopback,
// the gateway answering at once. Prints the pass time with the mail server's,
// the attachment extraction's, the gateway's and persisting's share of it,
// the longest stall of the UI thread, peak memory, what was stored and
// pushed, and one persist of the whole list into the on-disk preference file.
#include "core/http_transport.h"
#include "core/preference_store.h"
#include "services/network_retry.h"
#include "services/mail_radar_attachment_processor.h"
#include "services/mail_radar_store.h"
#include "services/mail_service_io.h"
#include "support/test_images.h"
#include "support/mail_peers.h"
#include "support/mail_radar_fixture.h"

#include <QElapsedTimer>
#include <QImage>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <limits>

using namespace velmira;
using namespace velmira::test;

namespace {

QByteArray pngBytes()
{
    return velmira::test::filledPng(1600, 1200, QColor(40, 120, 200));
}

// Time with at least one operation outstanding (the union of the calls'
// spans, so calls queued behind each other count once), and the calls' own
// summed spans.
struct BusyClock {
    QElapsedTimer clock;
    int outstanding = 0;
    qint64 since = 0;
    qint64 unionMs = 0;
    qint64 summedMs = 0;

    BusyClock() { clock.start(); }
    qint64 begin()
    {
        if (outstanding++ == 0)
            since = clock.elapsed();
        return clock.elapsed();
    }
    void end(qint64 began)
    {
        summedMs += clock.elapsed() - began;
        if (--outstanding == 0)
            unionMs += clock.elapsed() - since;
    }
};

// The mail service with every operation timed on `busy`.
class TimedMailService final : public MailService {
public:
    TimedMailService(MailService &inner, BusyClock &busy) : m_inner(inner), m_busy(busy) {}

    template <typename T>
    QCoro::Task<T> timed(QCoro::Task<T> call)
    {
        const qint64 began = m_busy.begin();
        const auto done = qScopeGuard([this, began] { m_busy.end(began); });
        co_return co_await std::move(call);
    }
    QCoro::Task<> timed(QCoro::Task<> call)
    {
        const qint64 began = m_busy.begin();
        const auto done = qScopeGuard([this, began] { m_busy.end(began); });
        co_await std::move(call);
    }

    QCoro::Task<MailFolderSnapshot> fetchFolder(const MailAccessCredentials &c, MailFolder folder, qint64 page,
                                                std::optional<qint64> validity, qint64 pageSize,
                                                std::shared_ptr<MailCancellation> cancellation) override
    {
        return timed(m_inner.fetchFolder(c, folder, page, validity, pageSize, std::move(cancellation)));
    }
    QCoro::Task<QList<MailMessageSummary>> searchFolder(const MailAccessCredentials &c, MailFolder folder,
                                                        const QString &query, MailSearchScope scope) override
    {
        return timed(m_inner.searchFolder(c, folder, query, scope));
    }
    QCoro::Task<MailMessageDetail> readMessage(const MailAccessCredentials &c, std::optional<qint64> validity,
                                               MailFolder folder, qint64 uid, bool markAsSeen) override
    {
        return timed(m_inner.readMessage(c, validity, folder, uid, markAsSeen));
    }
    QCoro::Task<QByteArray> downloadAttachment(const MailAccessCredentials &c, std::optional<qint64> validity,
                                               MailFolder folder, const QString &fetchId, qint64 uid,
                                               std::shared_ptr<MailCancellation> cancellation) override
    {
        return timed(m_inner.downloadAttachment(c, validity, folder, fetchId, uid, std::move(cancellation)));
    }
    QCoro::Task<> markMessagesSeen(const MailAccessCredentials &c, std::optional<qint64> validity, MailFolder folder,
                                   const QList<qint64> &uids) override
    {
        return timed(m_inner.markMessagesSeen(c, validity, folder, uids));
    }
    QCoro::Task<> deleteMessages(const MailAccessCredentials &c, std::optional<qint64> validity, MailFolder folder,
                                 const QList<qint64> &uids) override
    {
        return timed(m_inner.deleteMessages(c, validity, folder, uids));
    }
    QCoro::Task<> restoreMessages(const MailAccessCredentials &c, std::optional<qint64> validity,
                                  const QList<qint64> &uids, const QString &userEmail) override
    {
        return timed(m_inner.restoreMessages(c, validity, uids, userEmail));
    }
    QCoro::Task<std::optional<MailDraftIdentity>> saveDraft(const MailComposeData &compose,
                                                            const MailAccessCredentials &c, std::optional<qint64> uid,
                                                            std::optional<qint64> validity) override
    {
        return timed(m_inner.saveDraft(compose, c, uid, validity));
    }
    QCoro::Task<MailSendOutcome> sendEmail(const MailComposeData &compose, const MailAccessCredentials &c) override
    {
        return timed(m_inner.sendEmail(compose, c));
    }
    QCoro::Task<> startInboxMonitoring(const MailAccessCredentials &c) override
    {
        return m_inner.startInboxMonitoring(c);
    }
    QCoro::Task<> stopInboxMonitoring() override { return m_inner.stopInboxMonitoring(); }
    MailInboxChanges &inboxChanges() override { return m_inner.inboxChanges(); }
    QCoro::Task<> close() override { return m_inner.close(); }

private:
    MailService &m_inner;
    BusyClock &m_busy;
};

// Times the gateway's requests: from the moment the transport starts an
// exchange until it reports it ended.
class GatewayTimer final : public QObject {
public:
    explicit GatewayTimer(HttpTransport *transport)
    {
        m_clock.start();
        connect(transport, &HttpTransport::exchangeStarted, this,
                [this](quintptr id) { m_began.insert(id, m_clock.elapsed()); });
        connect(transport, &HttpTransport::exchangeEnded, this, [this](quintptr id) {
            if (m_began.contains(id))
                m_spans.append({m_began.take(id), m_clock.elapsed()});
        });
    }
    void reset() { m_spans.clear(); }
    qint64 summedMs() const
    {
        qint64 sum = 0;
        for (const auto &[from, to] : m_spans)
            sum += to - from;
        return sum;
    }
    // Time with at least one request outstanding.
    qint64 unionMs() const
    {
        QList<QPair<qint64, qint64>> spans = m_spans;
        std::sort(spans.begin(), spans.end());
        qint64 total = 0;
        qint64 reached = std::numeric_limits<qint64>::min();
        for (const auto &[from, to] : spans) {
            const qint64 start = std::max(from, reached);
            if (to > start)
                total += to - start;
            reached = std::max(reached, to);
        }
        return total;
    }

protected:
private:
    QElapsedTimer m_clock;
    QHash<quintptr, qint64> m_began;
    QList<QPair<qint64, qint64>> m_spans;
};

// The radar's preference store in memory, timing each write from the moment
// the radar's store asked for it: a save encodes the list in between.
class TimedPreferences final : public PreferenceStore {
public:
    TimedPreferences() { m_clock.start(); }
    void asked() { m_askedAt = m_clock.elapsed(); }
    void reset() { summedMs = longestMs = writes = 0; }
    qint64 summedMs = 0;
    qint64 longestMs = 0;
    int writes = 0;

protected:
    bool persist(const QMap<QString, Value> &) override
    {
        if (m_askedAt) {
            const qint64 spent = m_clock.elapsed() - *m_askedAt;
            summedMs += spent;
            longestMs = std::max(longestMs, spent);
            ++writes;
            m_askedAt.reset();
        }
        return true;
    }

private:
    QElapsedTimer m_clock;
    std::optional<qint64> m_askedAt;
};

long peakKib()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

class BenchMailRadar : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void twoThousandMails()
    {
        const int count = qEnvironmentVariableIntValue("VELMIRA_BENCH_MAILS") > 0
            ? qEnvironmentVariableIntValue("VELMIRA_BENCH_MAILS") : 2000;
        RemoteAiAssistantService::Options options;
        options.httpClient = createAppHttpClient();
        GatewayTimer gateway(options.httpClient.get());
        Radar r(std::move(options));
        TimedPreferences radarPreferences;
        r.radarPreferences = [&radarPreferences]() -> QCoro::Task<PreferenceStore *> {
            radarPreferences.asked();
            co_return &radarPreferences;
        };
        DovecotPeer dovecot(trustedMailTestAuthority());
        const MailAccessCredentials alice = MailAccessCredentials::fromUserId(QStringLiteral("alice"),
                                                                             QStringLiteral("secret-1"));
        const QByteArray pdf = makeTestPdf({QStringLiteral("期中考试安排：11 月 3 日 上午 9:00")});
        const QByteArray png = pngBytes();
        const QDateTime base(QDate(2026, 9, 1), QTime(8, 0), Qt::UTC);
        dovecot.fillMaildir(alice.email, QStringLiteral("INBOX"), count, [&](int i) {
            const QByteArray date = base.addSecs(qint64(i) * 300).toString(Qt::RFC2822Date).toUtf8();
            const bool asPdf = i % 2 == 0;
            return radarTestMail(alice.email, QStringLiteral("课程通知 %1").arg(i), date,
                                 QStringLiteral("第 %1 号通知：请按时完成作业。").arg(i),
                                 asPdf ? QStringLiteral("notice.pdf") : QStringLiteral("photo.png"),
                                 asPdf ? "application/pdf" : "image/png", asPdf ? pdf : png);
        });

        MailServerSettings settings;
        settings.imapHost = DovecotPeer::host();
        settings.connectAddress = QStringLiteral("127.0.0.1");
        settings.imapConnectPort = dovecot.port();
        IoMailService service(settings);
        BusyClock server;
        TimedMailService timedService(service, server);
        r.useMailbox(&timedService, alice);
        // Extraction: each attachment's preparation without its own download.
        BusyClock extraction;
        r.analyzer = PirraMailRadarAnalyzer(
            r.service, [&extraction](MailAttachment attachment, MailAccessCredentials credentials,
                                     AssistantOperationActive active, MailService *mail,
                                     MailMessageDetail detail) -> QCoro::Task<MailRadarPreparedAttachment> {
                BusyClock download;
                TimedMailService own(*mail, download);
                const qint64 began = extraction.begin();
                const auto done = qScopeGuard([&] {
                    extraction.end(began);
                    extraction.summedMs -= download.summedMs;
                });
                const MailRadarAttachmentProcessor processor;
                co_return co_await processor.prepare(std::move(attachment), std::move(credentials), std::move(active),
                                                     own, std::move(detail));
            });
        r.clock.setNow(Instant::fromDateTime(base.addDays(12)));
        auto radar = r.make();

        // The UI thread's longest gap between two 5 ms heartbeats.
        QElapsedTimer beat;
        qint64 longestStall = 0;
        QTimer heartbeat;
        heartbeat.setInterval(5);
        QObject::connect(&heartbeat, &QTimer::timeout, [&] {
            longestStall = std::max(longestStall, beat.restart());
        });
        beat.start();
        heartbeat.start();
        gateway.reset();
        radarPreferences.reset();
        QElapsedTimer pass;
        pass.start();
        awaitTask(radar->scan(), 1800000);
        const qint64 passMs = pass.elapsed();
        heartbeat.stop();
        QVERIFY2(!radar->errorMessage(), qPrintable(radar->errorMessageText()));

        qint64 pushed = 0;
        for (const QByteArray &put : r.gateway.radarSnapshot().puts)
            pushed += put.size();
        qint64 stored = 0;
        for (const QString &key : radarPreferences.keys())
            stored += radarPreferences.getString(key).value_or(QString()).toUtf8().size();

        // One persist of every item into the file the client keeps.
        QTemporaryDir dir;
        JsonFilePreferenceStore file(dir.filePath(QStringLiteral("preferences.json")));
        SharedPreferencesMailRadarStore store([&file]() -> QCoro::Task<PreferenceStore *> { co_return &file; });
        const QList<MailRadarItem> items = radar->items();
        QElapsedTimer persist;
        persist.start();
        awaitTask(store.save(alice.userName, items));
        const qint64 persistMs = persist.elapsed();

        // The shares overlap: four mails are analysed at once.
        qInfo().noquote() << QStringLiteral(
                                 "pass %1 ms: mail server busy %2 ms (calls summed %3 ms); attachment extraction "
                                 "%4 ms summed over the workers, downloads left out; gateway requests outstanding "
                                 "%5 ms (requests summed %6 ms); persisting %7 ms in %8 saves (longest %9 ms)")
                                 .arg(passMs)
                                 .arg(server.unionMs)
                                 .arg(server.summedMs)
                                 .arg(extraction.summedMs)
                                 .arg(gateway.unionMs())
                                 .arg(gateway.summedMs())
                                 .arg(radarPreferences.summedMs)
                                 .arg(radarPreferences.writes)
                                 .arg(radarPreferences.longestMs);
        qInfo().noquote() << QStringLiteral(
                                 "mails %1, analysed %2, pass %3 ms (%4 ms per mail), longest UI stall %5 ms, peak RSS "
                                 "%6 MiB, stored %7 KiB, pushed %8 KiB in %9 snapshot writes, one persist of %10 items "
                                 "%11 ms")
                                 .arg(count)
                                 .arg(radar->analyzedCount())
                                 .arg(passMs)
                                 .arg(double(passMs) / count, 0, 'f', 1)
                                 .arg(longestStall)
                                 .arg(peakKib() / 1024)
                                 .arg(stored / 1024)
                                 .arg(pushed / 1024)
                                 .arg(r.gateway.radarSnapshot().puts.size())
                                 .arg(items.size())
                                 .arg(persistMs);
        awaitTask(service.close());
    }
};

// A pass over 2,000 mails outlasts Qt Test's default five minutes per test
// function; the value is read once, when the first function starts.
static const bool kLongFunctionsAllowed = qputenv("QTEST_FUNCTION_TIMEOUT", QByteArrayLiteral("3600000"));

QTEST_MAIN(BenchMailRadar)
#include "bench_mail_radar.moc"
