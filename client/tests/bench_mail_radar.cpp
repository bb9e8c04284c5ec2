// The radar as a student meets it, in a real window on an X server: the
// mail tab's body switching between the inbox and the real radar panel (the
// panel built afresh on each switch, as the mail page's loader does).
// 1. One radar pass over mails in a Dovecot on loopback, each with a PDF and
//    every second one with a DOCX as well, the gateway's fake answering at
//    once from a thread of its own, so that what the UI thread shows is the
//    client's own work. Prints the pass time with the mail server's and the
//    attachment extraction's share of it, the gateway traffic, the local
//    saves, the UI thread's stalls (longest and percentiles of a 5 ms
//    heartbeat), the tab switches to the radar (from the click's event
//    until the frame that shows the panel), and the resident memory before,
//    at its peak during, and 60 s after the pass, "before" being taken once
//    the radar has been shown (and left) once. Aims: switches p95 under
//    100 ms; memory after within 50 MB of before.
// 2. A radar of 1,000 and one of 1,500 stored items, idle, its snapshot on
//    the gateway: the snapshot traffic of its start, of thirty tab switches
//    to it (with their mean, p95, longest and the memory before and after
//    them) and of ten idle minutes of polls. Aims: an idle radar sends
//    nothing; switches p95 under 100 ms.
#include "core/preference_store.h"
#include "services/network_retry.h"
#include "radar/services/mail_radar_attachment_processor.h"
#include "radar/services/mail_radar_store.h"
#include "mail/services/mail_service_io.h"
#include "support/test_images.h"
#include "support/mail_peers.h"
#include "support/mail_radar_fixture.h"
#include "support/test_zip.h"
#include "support/qml_scene.h"
#include "radar/widgets/mail_radar_view_model.h"

#include <QElapsedTimer>
#include <QImage>
#include <QThread>
#include <QTemporaryDir>
#include <QTimer>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numeric>
#include <variant>

Q_IMPORT_QML_PLUGIN(Velmira_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_MotionPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_MailRadarPlugin)

using namespace velmira;
using namespace velmira::test;

namespace {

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
                                               MailFolder folder, qint64 uid, bool markAsSeen,
                                               std::shared_ptr<MailCancellation> cancellation) override
    {
        return timed(m_inner.readMessage(c, validity, folder, uid, markAsSeen, std::move(cancellation)));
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

// The radar's preferences in the client's own file store, the UI thread's
// share of each write timed; the store's own writes to the disk, behind the
// screen, are counted.
class TimedFilePreferences final : public PreferenceStore {
public:
    explicit TimedFilePreferences(const QString &path) : m_file(path)
    {
        m_file.setBeforeWriteForTests([this](const auto &) { ++diskWrites; });
    }
    void reset()
    {
        summedMs = longestMs = writes = 0;
        diskWrites = 0;
    }
    bool flush() { return m_file.flush(); }
    qint64 summedMs = 0;
    qint64 longestMs = 0;
    int writes = 0;
    std::atomic<int> diskWrites = 0;

protected:
    bool persist(const QMap<QString, Value> &values) override
    {
        QElapsedTimer spent;
        spent.start();
        bool stored = true;
        for (auto it = values.cbegin(); it != values.cend(); ++it) {
            if (m_last.contains(it.key()) && m_last.value(it.key()) == *it)
                continue;
            stored = stored && std::visit([&](const auto &value) { return write(it.key(), value); }, *it);
        }
        for (auto it = m_last.cbegin(); it != m_last.cend(); ++it) {
            if (!values.contains(it.key()))
                stored = stored && m_file.remove(it.key());
        }
        if (stored)
            m_last = values;
        summedMs += spent.elapsed();
        longestMs = std::max(longestMs, spent.elapsed());
        ++writes;
        return stored;
    }

private:
    bool write(const QString &key, bool value) { return m_file.setBool(key, value); }
    bool write(const QString &key, qint64 value) { return m_file.setInt(key, value); }
    bool write(const QString &key, double value) { return m_file.setDouble(key, value); }
    bool write(const QString &key, const QString &value) { return m_file.setString(key, value); }
    bool write(const QString &key, const QStringList &value) { return m_file.setStringList(key, value); }

    JsonFilePreferenceStore m_file;
    QMap<QString, Value> m_last;
};

// The gateway's fake on a thread of its own. What it keeps of each request is
// counted and dropped as the pass goes, so that the process's memory is the
// client's.
class GatewayHost {
public:
    GatewayHost()
    {
        m_thread.start();
        m_context.moveToThread(&m_thread);
        run([this] {
            m_web = std::make_unique<FakeWeb>(QStringList{QUrl(AppConfig::syncServiceBaseUrl()).host()});
            m_gateway = std::make_unique<FakeGateway>(*m_web, AppConfig::syncServiceBaseUrl());
            m_sweep = std::make_unique<QTimer>();
            QObject::connect(m_sweep.get(), &QTimer::timeout, [this] { sweep(); });
            m_sweep->start(200);
        });
    }
    ~GatewayHost()
    {
        run([this] {
            m_sweep.reset();
            m_gateway.reset();
            m_web.reset();
        });
        m_thread.quit();
        m_thread.wait();
    }

    // Runs `work` on the fake's thread and waits for it.
    template <typename Work>
    void run(Work work)
    {
        QMetaObject::invokeMethod(&m_context, std::move(work), Qt::BlockingQueuedConnection);
    }

    struct Traffic {
        qint64 requests = 0;
        qint64 analyses = 0;
        qint64 analysisBytes = 0;
        qint64 snapshotWrites = 0;
        qint64 snapshotBytes = 0;
        qint64 snapshotReads = 0;
        qint64 snapshotReadBytes = 0;
    };
    Traffic traffic()
    {
        Traffic copy;
        run([&] {
            sweep();
            copy = m_traffic;
        });
        return copy;
    }
    void resetTraffic()
    {
        run([this] {
            sweep();
            m_traffic = {};
        });
    }

private:
    void sweep()
    {
        m_traffic.requests += m_web->requests().size();
        m_web->clearRequests();
        for (const QByteArray &body : m_gateway->takeRadarBodies()) {
            ++m_traffic.analyses;
            m_traffic.analysisBytes += body.size();
        }
        FakeGateway::VersionedList &snapshot = m_gateway->radarSnapshot();
        m_traffic.snapshotReads += std::exchange(snapshot.reads, 0);
        m_traffic.snapshotReadBytes += std::exchange(snapshot.readBytes, 0);
        for (const QByteArray &put : std::exchange(snapshot.puts, {})) {
            ++m_traffic.snapshotWrites;
            m_traffic.snapshotBytes += put.size();
        }
    }

    QThread m_thread;
    QObject m_context;
    std::unique_ptr<FakeWeb> m_web;
    std::unique_ptr<FakeGateway> m_gateway;
    std::unique_ptr<QTimer> m_sweep;
    Traffic m_traffic;
};

long residentMib()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? long(fields.at(1).toLongLong() * sysconf(_SC_PAGESIZE) / (1024 * 1024)) : -1;
}

// Resident memory by kind: anonymous (the heap, stacks) and file-backed
// (libraries, fonts mapped by the PDF engine), with what the C heap holds in
// use and keeps free.
QString residentDetail()
{
    QFile rollup(QStringLiteral("/proc/self/smaps_rollup"));
    qint64 anonymous = -1;
    qint64 file = -1;
    if (rollup.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : rollup.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() < 2)
                continue;
            if (fields.at(0) == "Anonymous:")
                anonymous = fields.at(1).toLongLong() / 1024;
            else if (fields.at(0) == "Rss:")
                file = fields.at(1).toLongLong() / 1024;
        }
    }
    if (file >= 0 && anonymous >= 0)
        file -= anonymous;
    QString heap;
#if defined(__GLIBC__)
    const struct mallinfo2 info = mallinfo2();
    heap = QStringLiteral(", C heap in use %1 MiB, free in it %2 MiB")
               .arg(qint64((info.uordblks + info.hblkhd) / (1024 * 1024)))
               .arg(qint64(info.fordblks / (1024 * 1024)));
#endif
    return QStringLiteral("anonymous %1 MiB, file-backed %2 MiB").arg(anonymous).arg(file) + heap;
}

qint64 percentile(QList<qint64> values, double share)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    const qsizetype at = std::min<qsizetype>(values.size() - 1, qsizetype(std::ceil(share * values.size())) - 1);
    return values.at(std::max<qsizetype>(at, 0));
}

// The mail tab's body: the inbox list, or the radar panel built afresh.
const QByteArray kTabScene =
    "import QtQuick\nimport QtQuick.Window\nimport Velmira.MailRadar\n"
    "Window { id: window; width: 1280; height: 900\n"
    "  property bool radarShown: false\n"
    "  property var radarController: null\n"
    "  property Item radarView: body.item && body.item.objectName === 'bench-radar' ? body.item : null\n"
    "  Loader { id: body; anchors.fill: parent; sourceComponent: window.radarShown ? radar : inbox }\n"
    "  Component { id: inbox; ListView { model: 200; delegate: Text { height: 56; text: '课程通知 ' + index } } }\n"
    "  Component { id: radar; MailRadarView { objectName: 'bench-radar'; controller: window.radarController } }\n"
    "}";

// Tab switches between the inbox and the radar on `window`, one every
// `period`: each switch to the radar is timed from the click's event being
// posted until the first frame after the panel was built. A switch to the
// radar goes the way the mail tab's does: the panel, then the radar told it
// is shown (`radar`), as the tab's selection tells it through the background
// coordinator.
class TabSwitcher : public QObject {
public:
    TabSwitcher(QQuickWindow *window, int period, MailRadarController *radar) : m_window(window), m_radar(radar)
    {
        m_timer.setInterval(period);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] { click(); });
        QObject::connect(window, &QQuickWindow::frameSwapped, this, [this] {
            if (m_waiting) {
                m_waiting = false;
                times.append(m_posted.elapsed());
            }
        }, Qt::QueuedConnection);
    }
    void start() { m_timer.start(); }
    void stop()
    {
        m_timer.stop();
        m_waiting = false;
    }
    // One switch to the radar, waited for; false when no frame came.
    bool showRadarOnce(QQuickWindow *window)
    {
        window->setProperty("radarShown", false);
        QTest::qWait(50);
        const qsizetype before = times.size();
        click();
        QDeadlineTimer deadline(30000);
        while (times.size() == before && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return times.size() > before;
    }
    QList<qint64> times;

private:
    void click()
    {
        if (m_waiting)
            return;
        const bool toRadar = !m_window->property("radarShown").toBool();
        m_posted.start();
        QMetaObject::invokeMethod(this, [this, toRadar] {
            m_window->setProperty("radarShown", toRadar);
            m_waiting = toRadar;
            if (toRadar && m_radar)
                m_radar->scanWhenShown();
            m_window->update();
        }, Qt::QueuedConnection);
    }
    QQuickWindow *m_window;
    MailRadarController *m_radar;
    QTimer m_timer;
    QElapsedTimer m_posted;
    bool m_waiting = false;
};

QString spread(const QList<qint64> &values)
{
    const double mean = values.isEmpty()
        ? 0.0 : double(std::accumulate(values.cbegin(), values.cend(), qint64(0))) / values.size();
    return QStringLiteral("%1 switches, mean %2 ms, p95 %3 ms, longest %4 ms")
        .arg(values.size())
        .arg(mean, 0, 'f', 1)
        .arg(percentile(values, 0.95))
        .arg(percentile(values, 1.0));
}

QByteArray docxBytes(const QByteArray &photo)
{
    QByteArray body;
    for (int i = 0; i < 40; ++i)
        body += "<w:p><w:r><w:t>第 " + QByteArray::number(i + 1) + " 条：请按时提交实验报告，逾期不予受理。</w:t></w:r></w:p>";
    return zipOf({{QStringLiteral("word/document.xml"),
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document xmlns:w=\"w\"><w:body>" + body
                       + "</w:body></w:document>"},
                  {QStringLiteral("word/media/photo.png"), photo}});
}

} // namespace

class BenchMailRadar : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { useSoftwareRendering(); }

    void onePass()
    {
        const int count = qEnvironmentVariableIntValue("VELMIRA_BENCH_MAILS") > 0
            ? qEnvironmentVariableIntValue("VELMIRA_BENCH_MAILS") : 500;
        GatewayHost gateway;
        InMemoryPreferenceStore preferences;
        RemoteAiAssistantService service(std::make_shared<FakeSecureStore>(), preferences,
                                         [] { return AppPackageInfo{.version = QStringLiteral("1.0.0")}; });
        QTemporaryDir dir;
        TimedFilePreferences radarPreferences(dir.filePath(QStringLiteral("preferences.json")));
        SharedPreferencesMailRadarStore::PreferencesSource source =
            [&radarPreferences]() -> QCoro::Task<PreferenceStore *> { co_return &radarPreferences; };

        DovecotPeer dovecot(trustedMailTestAuthority());
        const MailAccessCredentials alice = MailAccessCredentials::fromUserId(QStringLiteral("alice"),
                                                                             QStringLiteral("secret-1"));
        QVERIFY(preferences.setBool(SharedPreferencesAiAssistantConsentStore::keyFor(alice.email), true));
        QStringList pages;
        for (int page = 1; page <= 4; ++page)
            pages << QStringLiteral("期中考试安排（第 %1 页）：11 月 3 日 上午 9:00，第一教学楼 204。").arg(page);
        const QByteArray pdf = makeTestPdf(pages);
        const QByteArray docx = docxBytes(velmira::test::filledPng(1600, 1200, QColor(40, 120, 200)));
        const QDateTime base(QDate(2026, 9, 1), QTime(8, 0), Qt::UTC);
        dovecot.fillMaildir(alice.email, QStringLiteral("INBOX"), count, [&](int i) {
            const QByteArray date = base.addSecs(qint64(i) * 300).toString(Qt::RFC2822Date).toUtf8();
            QList<RadarTestPart> parts{{QStringLiteral("notice.pdf"), "application/pdf", pdf}};
            if (i % 2 == 0) {
                parts.append({QStringLiteral("seats.docx"),
                              "application/vnd.openxmlformats-officedocument.wordprocessingml.document", docx});
            }
            return radarTestMail(alice.email, QStringLiteral("课程通知 %1").arg(i), date,
                                 QStringLiteral("第 %1 号通知：请按时完成作业。").arg(i), parts);
        });

        MailServerSettings settings = imapSettingsFor(dovecot.port());
        IoMailService mail(settings);
        BusyClock server;
        TimedMailService timedMail(mail, server);
        // Extraction: each attachment's preparation without its own download.
        BusyClock extraction;
        PirraMailRadarAnalyzer analyzer(
            service, [&extraction](MailAttachment attachment, MailAccessCredentials credentials,
                                   AssistantOperationActive active, MailService *mailService,
                                   MailMessageDetail detail) -> QCoro::Task<MailRadarPreparedAttachment> {
                BusyClock download;
                TimedMailService own(*mailService, download);
                const qint64 began = extraction.begin();
                const auto done = qScopeGuard([&] {
                    extraction.end(began);
                    extraction.summedMs -= download.summedMs;
                });
                const MailRadarAttachmentProcessor processor;
                co_return co_await processor.prepare(std::move(attachment), std::move(credentials), std::move(active),
                                                     own, std::move(detail));
            });
        FakeClock clock;
        clock.setNow(Instant::fromDateTime(base.addDays(12)));
        awaitTask(SharedPreferencesMailRadarStore(source).grantConsent(alice.userName));
        MailRadarController::Dependencies d;
        d.analyzer = &analyzer;
        d.credentials = alice;
        d.mailService = &timedMail;
        d.gateway = &service;
        d.loginId = alice.userName;
        d.preferences = source;
        d.clock = &clock;
        auto radar = std::make_unique<MailRadarController>(std::move(d));
        awaitTask(radar->initialize());
        QmlScene scene = makeQmlScene(kTabScene, {{QStringLiteral("radarController"), QVariant::fromValue(radar.get())}});
        QVERIFY(scene);
        TabSwitcher tabs(scene.window.get(), 500, radar.get());
        // The radar seen once, as in a client that has shown its screens:
        // what the first display loads for good (the controls' code, the
        // glyphs of its text) is not the pass's.
        QVERIFY(tabs.showRadarOnce(scene.window.get()));
        scene.window->setProperty("radarShown", false);
        tabs.times.clear();

        // Settle, then the figure before.
        QTest::qWait(1000);
        const long before = residentMib();
        const QString beforeDetail = residentDetail();

        // The UI thread's gaps between two 5 ms heartbeats.
        QList<qint64> gaps;
        QElapsedTimer beat;
        QTimer heartbeat;
        heartbeat.setInterval(5);
        QObject::connect(&heartbeat, &QTimer::timeout, [&] { gaps.append(beat.restart()); });
        long peak = before;
        QTimer sampler;
        sampler.setInterval(100);
        QObject::connect(&sampler, &QTimer::timeout, [&] { peak = std::max(peak, residentMib()); });

        gateway.resetTraffic();
        radarPreferences.reset();
        beat.start();
        heartbeat.start();
        tabs.start();
        sampler.start();
        QElapsedTimer pass;
        pass.start();
        awaitTask(radar->scan(), 1800000);
        const qint64 passMs = pass.elapsed();
        heartbeat.stop();
        tabs.stop();
        sampler.stop();
        QElapsedTimer settling;
        settling.start();
        QVERIFY(radarPreferences.flush());
        const qint64 settledMs = settling.elapsed();
        QVERIFY2(!radar->errorMessage(), qPrintable(radar->errorMessageText()));
        QCOMPARE(radar->pendingCount(), 0);
        QVERIFY(radar->analyzedCount() >= count);
        const GatewayHost::Traffic traffic = gateway.traffic();
        // What the client is left with a minute after the pass, the radar
        // shown.
        scene.window->setProperty("radarShown", true);
        QTest::qWait(60000);
        const long after = residentMib();
        const QString afterDetail = residentDetail();

        // The shares overlap: four mails are analysed at once.
        qInfo().noquote() << QStringLiteral(
                                 "pass %1 ms (%2 ms per mail): mail server busy %3 ms (calls summed %4 ms); attachment "
                                 "extraction %5 ms summed over the workers, downloads left out")
                                 .arg(passMs)
                                 .arg(double(passMs) / count, 0, 'f', 1)
                                 .arg(server.unionMs)
                                 .arg(server.summedMs)
                                 .arg(extraction.summedMs);
        qInfo().noquote() << QStringLiteral(
                                 "gateway (counted by its fake): %1 requests, %2 analyses of %3 KiB, %4 snapshot "
                                 "reads of %12 KiB, %5 snapshot writes of %6 KiB; local saves %7 taking %8 ms on the "
                                 "UI thread (longest %9 ms), written to the disk in %10 writes, the last %11 ms after "
                                 "the pass")
                                 .arg(traffic.requests)
                                 .arg(traffic.analyses)
                                 .arg(traffic.analysisBytes / 1024)
                                 .arg(traffic.snapshotReads)
                                 .arg(traffic.snapshotWrites)
                                 .arg(traffic.snapshotBytes / 1024)
                                 .arg(radarPreferences.writes)
                                 .arg(radarPreferences.summedMs)
                                 .arg(radarPreferences.longestMs)
                                 .arg(radarPreferences.diskWrites.load())
                                 .arg(settledMs)
                                 .arg(traffic.snapshotReadBytes / 1024);
        qInfo().noquote() << QStringLiteral(
                                 "UI thread during the pass: heartbeat gap longest %1 ms, p99 %2 ms, p95 %3 ms, "
                                 "%4 gaps over 100 ms; tab switches to the radar: %5")
                                 .arg(percentile(gaps, 1.0))
                                 .arg(percentile(gaps, 0.99))
                                 .arg(percentile(gaps, 0.95))
                                 .arg(std::count_if(gaps.cbegin(), gaps.cend(), [](qint64 g) { return g > 100; }))
                                 .arg(spread(tabs.times));
        qInfo().noquote() << QStringLiteral("resident memory: before %1 MiB, peak during the pass %2 MiB, 60 s after "
                                            "%3 MiB (%4 MiB more than before); %5 items")
                                 .arg(before)
                                 .arg(peak)
                                 .arg(after)
                                 .arg(after - before)
                                 .arg(radar->items().size());
        qInfo().noquote() << QStringLiteral("before: %1; after: %2").arg(beforeDetail, afterDetail);
        scene = {};
        radar->dispose();
        awaitTask(mail.close());
    }

    void idleWithAThousandItems() { idleRadar(1000); }
    void idleWithFifteenHundredItems() { idleRadar(1500); }

private:
    // A radar of `count` stored items that the gateway's snapshot holds as
    // this client last sent it, idle: its start (initialised, then the first
    // scan the coordinator starts), thirty tab switches to it, and ten idle
    // minutes (the coordinator's poll every 120 s), each with the snapshot
    // traffic the gateway's fake counted.
    void idleRadar(int count)
    {
        GatewayHost gateway;
        InMemoryPreferenceStore preferences;
        SharedPreferencesMailRadarStore::PreferencesSource source =
            [&preferences]() -> QCoro::Task<PreferenceStore *> { co_return &preferences; };
        const QString login = QStringLiteral("alice");
        const MailAccessCredentials alice = MailAccessCredentials::fromUserId(login, QStringLiteral("secret-1"));
        const Instant now = Instant::fromDateTime(QDateTime(QDate(2026, 9, 30), QTime(12, 0), Qt::UTC));
        QList<MailRadarItem> items;
        for (int i = 0; i < count; ++i) {
            MailRadarItem item;
            item.uid = 1000 + i;
            item.mailboxUidValidity = 7;
            item.key = MailRadarItem::keyFor(7, item.uid);
            item.subject = QStringLiteral("课程通知 %1：期中考试安排与实验报告提交").arg(i);
            item.sender = QStringLiteral("教务处 <jwc@zuvi.test>");
            item.receivedAt = now.plusSeconds(-qint64(i) * 3000);
            item.summaryZh = QStringLiteral("第 %1 号通知：期中考试 11 月 3 日上午 9:00 在第一教学楼 204 举行，请按时到场。").arg(i);
            item.priority = MailRadarPriority(i % 4);
            item.category = MailRadarCategory(i % 7);
            item.deadlineText = i % 3 == 0 ? normalizeMailRadarDeadlineTimezone(QStringLiteral("11-03 09:00")) : QString();
            item.attachmentNotes = {QStringLiteral("notice.pdf：考试安排")};
            item.analyzedAt = item.receivedAt.plusSeconds(60);
            item.completed = i % 9 == 0;
            item.isUnread = i % 2 == 0;
            item.isRecallNotice = i % 50 == 0;
            item.analysisRequestId = createStableMailRadarClientRequestId(7, item.uid, login);
            items.append(item);
        }
        SharedPreferencesMailRadarStore store(source);
        awaitTask(store.grantConsent(login));
        awaitTask(store.setLookbackDays(login, 180));
        awaitTask(store.save(login, items));
        FakeMailService mail;
        InMemoryPreferenceStore gatewayPreferences;
        QVERIFY(gatewayPreferences.setBool(SharedPreferencesAiAssistantConsentStore::keyFor(alice.email), true));
        RemoteAiAssistantService service(std::make_shared<FakeSecureStore>(), gatewayPreferences,
                                         [] { return AppPackageInfo{.version = QStringLiteral("1.0.0")}; });
        PirraMailRadarAnalyzer analyzer(service);
        FakeClock clock;
        clock.setNow(now);
        const auto makeRadar = [&] {
            MailRadarController::Dependencies d;
            d.analyzer = &analyzer;
            d.credentials = alice;
            d.mailService = &mail;
            d.gateway = &service;
            d.loginId = login;
            d.preferences = source;
            d.clock = &clock;
            return std::make_unique<MailRadarController>(std::move(d));
        };
        // An earlier run of the client put the list into the snapshot.
        {
            auto earlier = makeRadar();
            awaitTask(earlier->initialize());
            earlier->dispose();
        }
        const auto report = [&gateway](const QString &what) {
            const GatewayHost::Traffic t = gateway.traffic();
            qInfo().noquote() << QStringLiteral("idle radar of %1: %2 snapshot reads of %3 KiB, %4 snapshot writes of "
                                                "%5 KiB")
                                     .arg(what)
                                     .arg(t.snapshotReads)
                                     .arg(t.snapshotReadBytes / 1024)
                                     .arg(t.snapshotWrites)
                                     .arg(t.snapshotBytes / 1024);
            gateway.resetTraffic();
        };
        gateway.resetTraffic();
        auto radar = makeRadar();
        awaitTask(radar->initialize());
        QCOMPARE(radar->visibleItems().size(), count);
        awaitTask(radar->scan());
        report(QStringLiteral("%1 items, the start").arg(count));

        QmlScene scene = makeQmlScene(kTabScene, {{QStringLiteral("radarController"), QVariant::fromValue(radar.get())}});
        QVERIFY(scene);
        TabSwitcher tabs(scene.window.get(), 500, radar.get());
        QVERIFY(tabs.showRadarOnce(scene.window.get())); // the first, as after a start
        const qint64 first = tabs.times.first();
        tabs.times.clear();
        QTest::qWait(1000);
        gateway.resetTraffic();
        const long before = residentMib();
        QList<qint64> gaps;
        QElapsedTimer beat;
        QTimer heartbeat;
        heartbeat.setInterval(5);
        QObject::connect(&heartbeat, &QTimer::timeout, [&] { gaps.append(beat.restart()); });
        beat.start();
        heartbeat.start();
        for (int i = 0; i < 30; ++i) {
            QVERIFY(tabs.showRadarOnce(scene.window.get()));
            // What the switch started ends before the next one.
            QTRY_VERIFY_WITH_TIMEOUT(!radar->isScanning(), 30000);
        }
        heartbeat.stop();
        QTest::qWait(1000);
        const long after = residentMib();
        qInfo().noquote() << QStringLiteral("idle radar of %6 items: first switch %1 ms; then %2; UI thread's "
                                            "longest heartbeat gap %3 ms; resident memory %4 MiB before the thirty "
                                            "switches, %5 MiB after")
                                 .arg(first)
                                 .arg(spread(tabs.times))
                                 .arg(percentile(gaps, 1.0))
                                 .arg(before)
                                 .arg(after)
                                 .arg(count);
        report(QStringLiteral("%1 items, thirty tab switches").arg(count));

        // Ten minutes: the coordinator's poll every 120 s.
        for (int poll = 0; poll < 5; ++poll) {
            clock.advance(std::chrono::seconds(120));
            awaitTask(radar->scan());
        }
        QTest::qWait(500);
        report(QStringLiteral("%1 items, ten idle minutes (five polls)").arg(count));
        QVERIFY2(!radar->errorMessage(), qPrintable(radar->errorMessageText()));
        scene = {};
        radar->dispose();
    }
};

// A long pass outlasts Qt Test's default five minutes per test
// function; the value is read once, when the first function starts.
static const bool kLongFunctionsAllowed = qputenv("QTEST_FUNCTION_TIMEOUT", QByteArrayLiteral("3600000"));

QTEST_MAIN(BenchMailRadar)
#include "bench_mail_radar.moc"
