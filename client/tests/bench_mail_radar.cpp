// The radar as a student meets it, in a real window on an X server: the
// real mail tab of a signed-in session, its radar kept by the background
// coordinator as the main window has it, and every switch between 收件箱 and
// 邮件雷达 a mouse click on the tab's own folder tile. A switch is timed from
// the click until the first frame drawn after the tab's body changed.
// 1. One radar pass over mails in a Dovecot on loopback, each with a PDF and
//    every second one with a DOCX as well, the gateway's fake answering at
//    once from a thread of its own, so that what the UI thread shows is the
//    client's own work; forty clicks between the two tiles meanwhile. Prints
//    the pass time with the mail server's share of it, the gateway traffic
//    (the snapshot's reads and writes above all), the local saves, the UI
//    thread's stalls (longest and percentiles of a 5 ms heartbeat), the
//    switches both ways, the radar connection's IMAP commands, and the
//    resident memory before, at its peak during, and 60 s after the pass.
//    Aims: the snapshot written no more often than without the clicks;
//    switches p95 under 100 ms; memory after within 50 MB of before.
// 2. A radar of 1,000 and one of 1,500 stored items over an inbox of as many
//    mails, idle, its snapshot on the gateway: the snapshot traffic of its
//    start, of thirty round trips between the tiles (with the switches'
//    mean, p95 and longest each way, and the radar connection's IMAP
//    commands) and of ten idle minutes of polls. Aims: an idle radar sends
//    nothing and its inbox watch stays in IDLE; switches p95 under 100 ms.
#ifndef Q_MOC_RUN
#include "core/detached_task.h"
#include "core/logging.h"
#include "core/preference_store.h"
#include "services/network_retry.h"
#include "assistant/services/ai_assistant_service.h"
#include "radar/services/mail_radar_store.h"
#include "radar/state/mail_radar_background_coordinator.h"
#include "mail/pages/mail_page.h"
#include "mail/services/mail_service_io.h"
#include "services/usage_sync_service.h"
#include "state/app_session_controller.h"
#include "support/dovecot_rawlog.h"
#include "support/fake_course_site.h"
#include "support/mail_screen_scene.h"
#include "support/session_services.h"
#include "support/test_images.h"
#include "support/mail_peers.h"
#include "support/mail_radar_fixture.h"
#include "support/test_zip.h"
#include "support/qml_scene.h"
#endif

#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonArray>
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
Q_IMPORT_QML_PLUGIN(Velmira_ShellCorePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AssistantScopesPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_MailPlugin)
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
        if (page == 1)
            ++listings;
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

    // Listings of a folder begun (first pages fetched).
    int listings = 0;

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
// The signed-in student: the course site's account, whose mail account is
// the Dovecot's alice.
const QString kSite = QStringLiteral("https://quorel.zuvi.test");
const QString kUser = QStringLiteral("alice");

class GatewayHost {
public:
    GatewayHost()
    {
        m_thread.start();
        m_context.moveToThread(&m_thread);
        run([this] {
            m_web = std::make_unique<FakeWeb>(QStringList{QUrl(AppConfig::syncServiceBaseUrl()).host()});
            m_gateway = std::make_unique<FakeGateway>(*m_web, AppConfig::syncServiceBaseUrl());
            // The course site the session signs in with.
            m_site = std::make_unique<FakeCourseSite>(*m_web, kSite);
            m_site->addUser(kUser, {mailTestUsers().first().password, QStringLiteral("tok-1"),
                                    QStringLiteral("李雷"), 42});
            const auto emptyList = [](const FakeCourseSite::RestCall &, const FakeCourseSite::User &) {
                return QJsonValue(QJsonArray{});
            };
            m_site->onFunction(QStringLiteral("core_enrol_get_users_courses"), emptyList);
            m_site->onFunction(QStringLiteral("core_course_get_recent_courses"), emptyList);
            m_sweep = std::make_unique<QTimer>();
            QObject::connect(m_sweep.get(), &QTimer::timeout, [this] { sweep(); });
            m_sweep->start(200);
        });
    }
    ~GatewayHost()
    {
        run([this] {
            m_sweep.reset();
            m_site.reset();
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
    std::unique_ptr<FakeCourseSite> m_site;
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

// A signed-in session of the main window over the course site of
// `GatewayHost`, and the background coordinator of its radar over the
// gateway's fake, as the application object makes them; the mail tab and the
// radar each read the Dovecot through a mail engine of their own.
struct SignedInRadar {
    SignedInRadar(quint16 imapPort, FakeClock &clock, SharedPreferencesMailRadarStore::PreferencesSource radarPreferences,
                  MailService *radarMail = nullptr)
        : clock(clock), secure(std::make_shared<FakeSecureStore>()), mis(std::make_shared<FakeZuviMisClient>()),
          tabMail(std::make_shared<IoMailService>(imapSettingsFor(imapPort))),
          radarEngine(std::make_shared<IoMailService>(imapSettingsFor(imapPort))),
          mailbox(tabMail, aliceMailCredentials())
    {
        session = std::make_unique<AppSessionController>(
            AppSessionScope::app,
            sessionServicesOver({kSite, AppConfig::syncServiceBaseUrl(), clock, preferences, secure, mis, notifications},
                                AppPackageInfo{.version = QStringLiteral("1.0.0"), .buildNumber = QStringLiteral("1")}));
        // The assistant is on for the account.
        preferences.setBool(SharedPreferencesAiAssistantConsentStore::keyFor(schoolEmailForUsername(kUser)), true);
        service = std::make_unique<RemoteAiAssistantService>(
            secure, preferences, [] { return AppPackageInfo{.version = QStringLiteral("1.0.0")}; });
        MailRadarBackgroundCoordinator::Options o;
        MailService *radarService = radarMail ? radarMail : radarEngine.get();
        std::shared_ptr<MailService> engine = radarEngine;
        o.mailServiceFactory = [radarService, engine] {
            // The coordinator closes it; the engine lives on with the test.
            return std::shared_ptr<MailService>(engine, radarService);
        };
        o.clock = &clock;
        o.preferences = std::move(radarPreferences);
        coordinator = std::make_unique<MailRadarBackgroundCoordinator>(*service, *session, std::move(o));
    }
    ~SignedInRadar()
    {
        coordinator->dispose();
        coordinator.reset();
        awaitTask(radarEngine->close());
        awaitTask(tabMail->close());
    }
    bool login()
    {
        awaitTask(session->login(kUser, mailTestUsers().first().password), 30000);
        return session->isLoggedIn();
    }

    FakeClock &clock;
    InMemoryPreferenceStore preferences;
    std::shared_ptr<FakeSecureStore> secure;
    std::shared_ptr<FakeZuviMisClient> mis;
    FakeLocalNotifications notifications;
    std::shared_ptr<IoMailService> tabMail;
    std::shared_ptr<IoMailService> radarEngine;
    FakeMailboxForScreens mailbox;
    std::unique_ptr<AppSessionController> session;
    std::unique_ptr<RemoteAiAssistantService> service;
    std::unique_ptr<MailRadarBackgroundCoordinator> coordinator;
};

// Clicks on the mail tab's folder tiles, each timed from the press until the
// first frame drawn after the tab's body changed: 邮件雷达 ("mail-folder-radar")
// shows the radar panel, 收件箱 ("mail-folder-0") the inbox's list.
class TabClicker : public QObject {
public:
    TabClicker(const QmlScene &scene, MailPageState *state) : m_scene(scene), m_state(state)
    {
        m_radarTile = scene.visibleItem(QStringLiteral("mail-folder-radar"));
        m_inboxTile = scene.visibleItem(QStringLiteral("mail-folder-0"));
        QObject::connect(scene.window.get(), &QQuickWindow::frameSwapped, this, [this] {
            if (m_waiting && m_state->radarSelected() == m_toRadar) {
                m_waiting = false;
                (m_toRadar ? toRadar : toInbox).append(m_clicked.elapsed());
            }
        }, Qt::DirectConnection);
        m_timer.setSingleShot(false);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] {
            if (m_waiting || m_left <= 0)
                return;
            --m_left;
            click(!m_state->radarSelected());
        });
    }
    bool ready() const { return m_radarTile && m_inboxTile; }
    // A click, not waited for.
    void click(bool radar)
    {
        QQuickItem *tile = radar ? m_radarTile : m_inboxTile;
        m_toRadar = radar;
        m_waiting = true;
        m_clicked.start();
        if (radar)
            ++radarClicks;
        else
            ++inboxClicks;
        const QPointF centre = tile->mapToScene(QPointF(tile->width() / 2, tile->height() / 2));
        QTest::mouseClick(m_scene.window.get(), Qt::LeftButton, {}, centre.toPoint());
        m_scene.window->update();
    }
    // A click and its frame, waited for; false when no frame came.
    bool switchTo(bool radar)
    {
        click(radar);
        QDeadlineTimer deadline(30000);
        while (m_waiting && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return !m_waiting;
    }
    // `count` clicks, one every `period` ms, alternating, while the event
    // loop runs.
    void startClicking(int count, int period)
    {
        m_left = count;
        m_timer.start(period);
    }
    bool clicking() const { return m_left > 0 || m_waiting; }
    void stop()
    {
        m_timer.stop();
        m_left = 0;
    }
    void clearTimes()
    {
        toRadar.clear();
        toInbox.clear();
        radarClicks = inboxClicks = 0;
    }
    QList<qint64> toRadar;
    QList<qint64> toInbox;
    int radarClicks = 0;
    int inboxClicks = 0;

private:
    const QmlScene &m_scene;
    MailPageState *m_state;
    QQuickItem *m_radarTile = nullptr;
    QQuickItem *m_inboxTile = nullptr;
    QTimer m_timer;
    QElapsedTimer m_clicked;
    bool m_waiting = false;
    bool m_toRadar = false;
    int m_left = 0;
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

QString switches(const TabClicker &tabs)
{
    return QStringLiteral("to the radar: %1; to the inbox: %2; both: %3")
        .arg(spread(tabs.toRadar), spread(tabs.toInbox), spread(tabs.toRadar + tabs.toInbox));
}

// The radar connection's IDLE rounds so far: the client's lines "DONE" (each
// ends a watch), SELECT/EXAMINE commands and IDLE commands, from the rawlog
// of the sessions that have watched the inbox (the mail tab's never does).
struct IdleRounds {
    int done = 0;
    int selects = 0;
    int idles = 0;
};
IdleRounds idleRoundsSoFar(const QString &dir)
{
    IdleRounds rounds;
    for (const QFileInfo &file : QDir(dir).entryInfoList({QStringLiteral("*.in")}, QDir::Files)) {
        QFile in(file.absoluteFilePath());
        if (!in.open(QIODevice::ReadOnly))
            continue;
        IdleRounds session;
        while (!in.atEnd()) {
            // Without Dovecot's time stamp: "DONE", or a tag and a command.
            static const QRegularExpression stamp(QStringLiteral("^\\d+\\.\\d+ "));
            QString line = QString::fromLatin1(in.readLine().left(80)).trimmed();
            line.remove(stamp);
            const QStringList words = line.toUpper().split(u' ');
            if (words.first() == QLatin1String("DONE"))
                ++session.done;
            else if (words.size() > 1 && (words.at(1) == QLatin1String("SELECT") || words.at(1) == QLatin1String("EXAMINE")))
                ++session.selects;
            else if (words.size() > 1 && words.at(1) == QLatin1String("IDLE"))
                ++session.idles;
        }
        // Only the radar's connection watches the inbox.
        if (session.idles > 0) {
            rounds.done += session.done;
            rounds.selects += session.selects;
            rounds.idles += session.idles;
        }
    }
    return rounds;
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
    void initTestCase()
    {
        useSoftwareRendering();
        // Trusted before any fake web: each one gives back, when it goes, the
        // trust it found, and the next function's Dovecot needs this one.
        trustedMailTestAuthority();
    }

    void onePass()
    {
        const int count = qEnvironmentVariableIntValue("VELMIRA_BENCH_MAILS") > 0
            ? qEnvironmentVariableIntValue("VELMIRA_BENCH_MAILS") : 500;
        // VELMIRA_BENCH_CLICKS=0: the same pass without clicks.
        const int clicks = qEnvironmentVariableIsSet("VELMIRA_BENCH_CLICKS")
            ? qEnvironmentVariableIntValue("VELMIRA_BENCH_CLICKS") : 40;
        GatewayHost gateway;
        QTemporaryDir dir;
        TimedFilePreferences radarPreferences(dir.filePath(QStringLiteral("preferences.json")));
        SharedPreferencesMailRadarStore::PreferencesSource source =
            [&radarPreferences]() -> QCoro::Task<PreferenceStore *> { co_return &radarPreferences; };

        DovecotPeer dovecot(trustedMailTestAuthority(), DovecotPeer::Options{.rawlog = true});
        const MailAccessCredentials alice = aliceMailCredentials();
        QStringList pages;
        for (int page = 1; page <= 4; ++page)
            pages << QStringLiteral("期中考试安排（第 %1 页）：11 月 3 日 上午 9:00，第一教学楼 204。").arg(page);
        const QByteArray pdf = makeTestPdf(pages);
        const QByteArray docx = docxBytes(velmira::test::filledPng(1600, 1200, QColor(40, 120, 200)));
        const QDateTime base = QDateTime::currentDateTimeUtc().addDays(-12);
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

        IoMailService engine(imapSettingsFor(dovecot.port()));
        BusyClock server;
        TimedMailService timedMail(engine, server);
        FakeClock clock;
        clock.setNow(Instant::fromDateTime(QDateTime::currentDateTimeUtc()));
        // The radar is consented but paused: the pass begins when the student
        // switches it on, with the tab shown.
        SharedPreferencesMailRadarStore radarStore(source);
        awaitTask(radarStore.grantConsent(kUser));
        awaitTask(radarStore.setEnabled(kUser, false));
        SignedInRadar radarSession(dovecot.port(), clock, source, &timedMail);
        QVERIFY(radarSession.login());
        radarSession.coordinator->start();

        QmlScene scene = makeMailTabWithRadar(radarSession.coordinator.get());
        QVERIFY(scene);
        auto *state = scene.item(QStringLiteral("mailPage"))->property("st").value<MailPageState *>();
        QTRY_VERIFY2_WITH_TIMEOUT(state && state->hasSnapshot(), qPrintable(state ? state->errorMessageText() : QString()),
                                  120000);
        QTRY_VERIFY_WITH_TIMEOUT(radarSession.coordinator->controller()
                                     && !radarSession.coordinator->controller()->isLoading(), 30000);
        MailRadarController *radar = radarSession.coordinator->controller();
        TabClicker tabs(scene, state);
        QVERIFY(tabs.ready());
        // The radar seen once, as in a client that has shown its screens:
        // what the first display loads for good (the controls' code, the
        // glyphs of its text) is not the pass's.
        QVERIFY(tabs.switchTo(true));
        QVERIFY(tabs.switchTo(false));
        tabs.clearTimes();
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
        const IdleRounds roundsBefore = idleRoundsSoFar(dovecot.rawlogDir());
        const int listingsBefore = timedMail.listings;
        beat.start();
        heartbeat.start();
        sampler.start();
        QElapsedTimer pass;
        pass.start();
        startDetached(radar->setEnabled(true), lcRadar, "bench");
        tabs.startClicking(clicks, 500);
        QTRY_VERIFY_WITH_TIMEOUT(radar->isScanning(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!radar->isScanning() && radar->pendingCount() == 0, 1800000);
        const qint64 passMs = pass.elapsed();
        heartbeat.stop();
        sampler.stop();
        QTRY_VERIFY_WITH_TIMEOUT(!tabs.clicking(), 60000);
        tabs.stop();
        QElapsedTimer settling;
        settling.start();
        QVERIFY(radarPreferences.flush());
        const qint64 settledMs = settling.elapsed();
        QVERIFY2(!radar->errorMessage(), qPrintable(radar->errorMessageText()));
        QVERIFY(radar->analyzedCount() >= count);
        // Whatever the clicks left to be sent has gone by now.
        QTest::qWait(5000);
        const GatewayHost::Traffic traffic = gateway.traffic();
        const IdleRounds rounds = idleRoundsSoFar(dovecot.rawlogDir());
        const QString switched = switches(tabs);
        const int radarClicks = tabs.radarClicks;
        const int inboxClicks = tabs.inboxClicks;
        // What the client is left with a minute after the pass, the radar
        // shown.
        if (!state->radarSelected())
            QVERIFY(tabs.switchTo(true));
        QTest::qWait(60000);
        const long after = residentMib();
        const QString afterDetail = residentDetail();

        qInfo().noquote() << QStringLiteral("pass of %1 mails %2 ms (%3 ms per mail) with %4 clicks (%5 on 邮件雷达, "
                                            "%6 on 收件箱); radar's mail server busy %7 ms (calls summed %8 ms)")
                                 .arg(count)
                                 .arg(passMs)
                                 .arg(double(passMs) / count, 0, 'f', 1)
                                 .arg(radarClicks + inboxClicks)
                                 .arg(radarClicks)
                                 .arg(inboxClicks)
                                 .arg(server.unionMs)
                                 .arg(server.summedMs);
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
        qInfo().noquote() << QStringLiteral("the radar listed the inbox %4 times; its connection sent %1 DONE, %2 "
                                            "SELECT, %3 IDLE")
                                 .arg(rounds.done - roundsBefore.done)
                                 .arg(rounds.selects - roundsBefore.selects)
                                 .arg(rounds.idles - roundsBefore.idles)
                                 .arg(timedMail.listings - listingsBefore);
        qInfo().noquote() << QStringLiteral(
                                 "UI thread during the pass: heartbeat gap longest %1 ms, p99 %2 ms, p95 %3 ms, "
                                 "%4 gaps over 100 ms; tab switches by click %5")
                                 .arg(percentile(gaps, 1.0))
                                 .arg(percentile(gaps, 0.99))
                                 .arg(percentile(gaps, 0.95))
                                 .arg(std::count_if(gaps.cbegin(), gaps.cend(), [](qint64 g) { return g > 100; }))
                                 .arg(switched);
        qInfo().noquote() << QStringLiteral("resident memory: before %1 MiB, peak during the pass %2 MiB, 60 s after "
                                            "%3 MiB (%4 MiB more than before); %5 items")
                                 .arg(before)
                                 .arg(peak)
                                 .arg(after)
                                 .arg(after - before)
                                 .arg(radar->items().size());
        qInfo().noquote() << QStringLiteral("before: %1; after: %2").arg(beforeDetail, afterDetail);
        scene = {};
    }

    void idleWithAThousandItems() { idleRadar(1000); }
    void idleWithFifteenHundredItems() { idleRadar(1500); }

private:
    // A radar of `count` stored items, one for each mail of the inbox, that
    // the gateway's snapshot holds as this client last sent it, idle: its
    // start (initialised, then the first scan the coordinator starts), thirty
    // round trips between the tiles, and ten idle minutes (the coordinator's
    // poll every 120 s), each with the snapshot traffic the gateway's fake
    // counted.
    void idleRadar(int count)
    {
        GatewayHost gateway;
        InMemoryPreferenceStore radarPreferences;
        SharedPreferencesMailRadarStore::PreferencesSource source =
            [&radarPreferences]() -> QCoro::Task<PreferenceStore *> { co_return &radarPreferences; };
        DovecotPeer dovecot(trustedMailTestAuthority(), DovecotPeer::Options{.rawlog = true});
        const MailAccessCredentials alice = aliceMailCredentials();
        const QDateTime nowTime = QDateTime::currentDateTimeUtc();
        const Instant now = Instant::fromDateTime(nowTime);
        // Dovecot's seed mail, which makes the inbox, is the first of them.
        dovecot.fillMaildir(alice.email, QStringLiteral("INBOX"), count - 1, [&](int i) {
            const QByteArray date = nowTime.addSecs(-qint64(count - 1 - i) * 3000).toString(Qt::RFC2822Date).toUtf8();
            return radarTestMail(alice.email, QStringLiteral("课程通知 %1：期中考试安排与实验报告提交").arg(i), date,
                                 QStringLiteral("第 %1 号通知：请按时完成作业。").arg(i));
        });
        dovecot.setUidValidity(alice.email, QStringLiteral("INBOX"), 7);
        QList<qint64> uids;
        for (const QString &line : dovecot.uidsAndFlags(alice.email, QStringLiteral("INBOX"))) {
            if (!line.trimmed().isEmpty())
                uids.append(line.trimmed().section(u' ', 0, 0).toLongLong());
        }
        QCOMPARE(uids.size(), count);
        QList<MailRadarItem> items;
        for (int i = 0; i < count; ++i) {
            MailRadarItem item;
            item.uid = uids.at(i);
            item.mailboxUidValidity = 7;
            item.key = MailRadarItem::keyFor(7, item.uid);
            item.subject = QStringLiteral("课程通知 %1：期中考试安排与实验报告提交").arg(i);
            item.sender = QStringLiteral("教务处 <jwc@zuvi.test>");
            item.receivedAt = now.plusSeconds(-qint64(count - 1 - i) * 3000);
            item.summaryZh = QStringLiteral("第 %1 号通知：期中考试 11 月 3 日上午 9:00 在第一教学楼 204 举行，请按时到场。").arg(i);
            item.priority = MailRadarPriority(i % 4);
            item.category = MailRadarCategory(i % 7);
            item.deadlineText = i % 3 == 0 ? normalizeMailRadarDeadlineTimezone(QStringLiteral("11-03 09:00")) : QString();
            item.attachmentNotes = {QStringLiteral("notice.pdf：考试安排")};
            item.analyzedAt = item.receivedAt.plusSeconds(60);
            item.completed = i % 9 == 0;
            item.isUnread = i % 2 == 0;
            item.isRecallNotice = i % 50 == 0;
            item.analysisRequestId = createStableMailRadarClientRequestId(7, item.uid, kUser);
            items.append(item);
        }
        SharedPreferencesMailRadarStore store(source);
        awaitTask(store.grantConsent(kUser));
        awaitTask(store.setLookbackDays(kUser, 180));
        awaitTask(store.save(kUser, items));
        FakeClock clock;
        clock.setNow(now);
        IoMailService engine(imapSettingsFor(dovecot.port()));
        BusyClock server;
        TimedMailService radarMail(engine, server);
        SignedInRadar radarSession(dovecot.port(), clock, source, &radarMail);
        QVERIFY(radarSession.login());
        // An earlier run of the client put the list into the snapshot.
        {
            PirraMailRadarAnalyzer analyzer(*radarSession.service);
            FakeMailService mail;
            MailRadarController::Dependencies d;
            d.analyzer = &analyzer;
            d.credentials = alice;
            d.mailService = &mail;
            d.gateway = radarSession.service.get();
            d.loginId = kUser;
            d.preferences = source;
            d.clock = &clock;
            MailRadarController earlier(std::move(d));
            awaitTask(earlier.initialize());
            earlier.dispose();
        }
        const auto report = [&gateway](const QString &what) {
            const GatewayHost::Traffic t = gateway.traffic();
            qInfo().noquote() << QStringLiteral("idle radar of %1: %2 snapshot reads of %3 KiB, %4 snapshot writes of "
                                                "%5 KiB, %6 analyses")
                                     .arg(what)
                                     .arg(t.snapshotReads)
                                     .arg(t.snapshotReadBytes / 1024)
                                     .arg(t.snapshotWrites)
                                     .arg(t.snapshotBytes / 1024)
                                     .arg(t.analyses);
            gateway.resetTraffic();
        };
        gateway.resetTraffic();

        QmlScene scene = makeMailTabWithRadar(radarSession.coordinator.get());
        QVERIFY(scene);
        auto *state = scene.item(QStringLiteral("mailPage"))->property("st").value<MailPageState *>();
        QTRY_VERIFY2_WITH_TIMEOUT(state && state->hasSnapshot(), qPrintable(state ? state->errorMessageText() : QString()),
                                  120000);
        radarSession.coordinator->start();
        QTRY_VERIFY_WITH_TIMEOUT(radarSession.coordinator->controller()
                                     && !radarSession.coordinator->controller()->isLoading(), 30000);
        MailRadarController *radar = radarSession.coordinator->controller();
        QTRY_VERIFY_WITH_TIMEOUT(!radar->isScanning(), 60000);
        QCOMPARE(radar->visibleItems().size(), count);
        QCOMPARE(radar->pendingCount(), 0);
        QTest::qWait(1000);
        report(QStringLiteral("%1 items, the start").arg(count));

        TabClicker tabs(scene, state);
        QVERIFY(tabs.ready());
        // The first visit, as after a start.
        QVERIFY(tabs.switchTo(true));
        const qint64 first = tabs.toRadar.first();
        QVERIFY(tabs.switchTo(false));
        QTRY_VERIFY_WITH_TIMEOUT(state->hasSnapshot() && !radar->isScanning(), 30000);
        tabs.clearTimes();
        QTest::qWait(1000);
        gateway.resetTraffic();
        const IdleRounds roundsBefore = idleRoundsSoFar(dovecot.rawlogDir());
        const int listingsBefore = radarMail.listings;
        const long before = residentMib();
        QList<qint64> gaps;
        QElapsedTimer beat;
        QTimer heartbeat;
        heartbeat.setInterval(5);
        QObject::connect(&heartbeat, &QTimer::timeout, [&] { gaps.append(beat.restart()); });
        beat.start();
        heartbeat.start();
        for (int i = 0; i < 30; ++i) {
            QVERIFY(tabs.switchTo(true));
            QTest::qWait(250);
            QVERIFY(tabs.switchTo(false));
            // What the switch started ends before the next one.
            QTest::qWait(250);
            QTRY_VERIFY_WITH_TIMEOUT(state->hasSnapshot() && !radar->isScanning(), 30000);
        }
        heartbeat.stop();
        QTest::qWait(1000);
        const long after = residentMib();
        const IdleRounds rounds = idleRoundsSoFar(dovecot.rawlogDir());
        qInfo().noquote() << QStringLiteral("idle radar of %1 items: first switch to the radar %2 ms; then %3; UI "
                                            "thread's longest heartbeat gap %4 ms; the radar listed the inbox %10 times, "
                                            "its connection sent %5 DONE, %6 SELECT, %7 IDLE; resident memory %8 MiB "
                                            "before the thirty round trips, %9 MiB after")
                                 .arg(count)
                                 .arg(first)
                                 .arg(switches(tabs))
                                 .arg(percentile(gaps, 1.0))
                                 .arg(rounds.done - roundsBefore.done)
                                 .arg(rounds.selects - roundsBefore.selects)
                                 .arg(rounds.idles - roundsBefore.idles)
                                 .arg(before)
                                 .arg(after)
                                 .arg(radarMail.listings - listingsBefore);
        report(QStringLiteral("%1 items, thirty round trips").arg(count));

        // Ten minutes: the coordinator's poll every 120 s.
        for (int poll = 0; poll < 5; ++poll) {
            clock.advance(std::chrono::seconds(120));
            QTest::qWait(200);
            QTRY_VERIFY_WITH_TIMEOUT(!radar->isScanning(), 60000);
        }
        QTest::qWait(500);
        report(QStringLiteral("%1 items, ten idle minutes (five polls)").arg(count));
        QVERIFY2(!radar->errorMessage(), qPrintable(radar->errorMessageText()));
        scene = {};
    }
};

// A long pass outlasts Qt Test's default five minutes per test
// function; the value is read once, when the first function starts.
static const bool kLongFunctionsAllowed = qputenv("QTEST_FUNCTION_TIMEOUT", QByteArrayLiteral("3600000"));

QTEST_MAIN(BenchMailRadar)
#include "bench_mail_radar.moc"
