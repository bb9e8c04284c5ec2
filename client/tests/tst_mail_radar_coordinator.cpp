#include "mail/models/mail_models.h"
#include "assistant/services/ai_assistant_service.h"
#include "state/app_session_controller.h"
#include "mail/state/mail_radar_access.h"
#include "radar/state/mail_radar_background_coordinator.h"
#include "support/async_test.h"
#include "support/fake_mail_service.h"
#include "support/shell_session_fixture.h"

#include <QTest>

using namespace velmira;
using namespace std::chrono_literals;
using velmira::test::awaitTask;
using velmira::test::FakeMailService;
using velmira::test::ShellSessionPeers;

namespace {

// A signed-in main window's session, the gateway client over the fake
// gateway, a mailbox in memory and a coordinator over them.
struct Background {
    Background()
        : session(peers.makeSession()),
          service(peers.secure, peers.preferences, [] { return AppPackageInfo{.version = QStringLiteral("1.0.0")}; },
                  options())
    {
        mail = std::make_shared<FakeMailService>();
        MailMessageDetail detail;
        detail.subject = QStringLiteral("选课提醒");
        detail.sender = QStringLiteral("教务处 <jwc@zuvi.test>");
        detail.date = QDateTime::currentDateTimeUtc().addDays(-1);
        mail->add(MailFolder::inbox, detail);
        MailRadarBackgroundCoordinator::Options o;
        o.mailServiceFactory = [this] { return std::static_pointer_cast<MailService>(mail); };
        o.clock = &peers.clock;
        o.preferences = [this]() -> QCoro::Task<PreferenceStore *> { co_return &peers.preferences; };
        coordinator = std::make_unique<MailRadarBackgroundCoordinator>(service, *session, std::move(o));
    }

    static RemoteAiAssistantService::Options options()
    {
        RemoteAiAssistantService::Options o;
        o.baseUrl = ShellSessionPeers::kGateway;
        return o;
    }

    void consent(const QString &user, bool radar, bool assistant)
    {
        SharedPreferencesMailRadarStore store([this]() -> QCoro::Task<PreferenceStore *> { co_return &peers.preferences; });
        if (radar)
            awaitTask(store.grantConsent(user));
        QVERIFY(peers.preferences.setBool(SharedPreferencesAiAssistantConsentStore::keyFor(schoolEmailForUsername(user)),
                                          assistant));
    }

    int count(const QString &call) const { return int(mail->calls.filter(call).size()); }

    ShellSessionPeers peers;
    std::unique_ptr<AppSessionController> session;
    RemoteAiAssistantService service;
    std::shared_ptr<FakeMailService> mail;
    std::unique_ptr<MailRadarBackgroundCoordinator> coordinator;
};

} // namespace

class TestMailRadarCoordinator : public QObject {
    Q_OBJECT
private slots:
    void followsTheOwner()
    {
        Background b;
        b.coordinator->start();
        b.coordinator->start();
        QVERIFY(!b.coordinator->controller());
        awaitTask(b.session->login(ShellSessionPeers::kUser, ShellSessionPeers::kPassword));
        MailRadarController *first = awaitTask(b.coordinator->ensureReady());
        QVERIFY(first);
        QCOMPARE(first->account(), ShellSessionPeers::kUser);
        // Without consent nothing watches or scans.
        QCOMPARE(b.count(QStringLiteral("startInboxMonitoring")), 0);
        QCOMPARE(b.count(QStringLiteral("fetchFolder")), 0);
        awaitTask(b.session->logout());
        QTRY_VERIFY(!b.coordinator->controller());
        awaitTask(b.session->login(ShellSessionPeers::kOtherUser, ShellSessionPeers::kOtherPassword));
        QTRY_VERIFY(b.coordinator->controller());
        QCOMPARE(b.coordinator->controller()->account(), ShellSessionPeers::kOtherUser);
        b.coordinator->dispose();
        b.coordinator->dispose();
        QVERIFY(b.coordinator->isDisposed());
    }

    void ownerChangeWhileInitialising()
    {
        Background b;
        b.consent(ShellSessionPeers::kUser, true, true);
        // The first owner's list, so far on this device only: building its
        // radar pushes it, and that push waits at the gateway.
        MailRadarItem mine;
        mine.key = MailRadarItem::keyFor(1, 7);
        mine.uid = 7;
        mine.mailboxUidValidity = 1;
        mine.subject = QStringLiteral("第一位用户的通知");
        mine.receivedAt = Instant::fromSeconds(1'800'000'000);
        mine.analyzedAt = mine.receivedAt;
        const auto store = [&b] {
            return SharedPreferencesMailRadarStore([&b]() -> QCoro::Task<PreferenceStore *> { co_return &b.peers.preferences; });
        };
        awaitTask(store().save(ShellSessionPeers::kUser, {mine}));
        b.peers.gateway.radarSnapshot().hold = true;
        b.coordinator->start();
        awaitTask(b.session->login(ShellSessionPeers::kUser, ShellSessionPeers::kPassword));
        QTRY_COMPARE(b.peers.gateway.radarSnapshot().held.size(), 1);
        QVERIFY(!b.coordinator->controller());

        awaitTask(b.session->logout());
        awaitTask(b.session->login(ShellSessionPeers::kOtherUser, ShellSessionPeers::kOtherPassword));
        b.peers.gateway.radarSnapshot().releaseHeld();
        QTRY_VERIFY(b.coordinator->controller()
                    && b.coordinator->controller()->account() == ShellSessionPeers::kOtherUser);
        MailRadarController *other = b.coordinator->controller();
        QTRY_VERIFY(!other->isLoading());
        QTest::qWait(20);
        // Nothing of the first owner's build reached the new owner.
        QVERIFY(other->items().isEmpty());
        QCOMPARE(b.peers.preferences.getString(SharedPreferencesMailRadarStore::itemsKey(ShellSessionPeers::kOtherUser)),
                 std::nullopt);
        // The first owner keeps its list.
        QCOMPARE(awaitTask(store().load(ShellSessionPeers::kUser)).size(), 1);
        QCOMPARE(awaitTask(b.coordinator->ensureReady()), other);
    }

    void consentedRadarWatchesPollsAndScans()
    {
        Background b;
        b.consent(ShellSessionPeers::kUser, true, true);
        awaitTask(b.session->login(ShellSessionPeers::kUser, ShellSessionPeers::kPassword));
        b.coordinator->start();
        QTRY_VERIFY(b.coordinator->controller() && !b.coordinator->controller()->isScanning()
                    && b.count(QStringLiteral("fetchFolder")) == 1);
        MailRadarController *radar = b.coordinator->controller();
        QCOMPARE(b.count(QStringLiteral("startInboxMonitoring")), 1);
        QTRY_COMPARE(radar->analyzedCount(), 1);
        // The fallback poll every 120 s.
        b.peers.clock.advance(120s);
        QTRY_COMPARE(b.count(QStringLiteral("fetchFolder")), 2);
        // An inbox change scans too.
        Q_EMIT b.mail->inboxChanges().changed();
        QTRY_COMPARE(b.count(QStringLiteral("fetchFolder")), 3);
        // Switched off: monitoring stops and ticks scan nothing.
        awaitTask(radar->setEnabled(false));
        QTRY_COMPARE(b.count(QStringLiteral("stopInboxMonitoring")), 1);
        b.peers.clock.advance(240s);
        QTest::qWait(20);
        QCOMPARE(b.count(QStringLiteral("fetchFolder")), 3);
        // On again: it activates and scans at once.
        awaitTask(radar->setEnabled(true));
        QTRY_VERIFY(b.count(QStringLiteral("startInboxMonitoring")) == 2);
    }

    void destroyedWhileARestartWaitsForTheMailbox()
    {
        Background b;
        b.consent(ShellSessionPeers::kUser, true, true);
        awaitTask(b.session->login(ShellSessionPeers::kUser, ShellSessionPeers::kPassword));
        b.coordinator->start();
        QTRY_VERIFY(b.coordinator->controller() && b.count(QStringLiteral("startInboxMonitoring")) == 1);
        // Signing out restarts the radar, which first waits for the mailbox
        // to stop watching; the window closes meanwhile.
        b.mail->holdOperations << QStringLiteral("stopInboxMonitoring");
        awaitTask(b.session->logout());
        QTRY_VERIFY(b.mail->heldCount() >= 1);
        QTest::qWait(20);
        const int waiting = b.mail->heldCount();
        b.coordinator.reset();
        // The restart resumes with its owner gone and leaves it alone
        // (a memory checker sees it otherwise); the closing still runs.
        b.mail->releaseAll();
        QTRY_COMPARE(b.mail->closeCount, 1);
        QTest::qWait(20);
        QCOMPARE(b.count(QStringLiteral("stopInboxMonitoring")), waiting + 1);
    }

    void assistantOffMeansNoScan()
    {
        Background b;
        b.consent(ShellSessionPeers::kUser, true, false);
        awaitTask(b.session->login(ShellSessionPeers::kUser, ShellSessionPeers::kPassword));
        b.coordinator->start();
        QTRY_VERIFY(b.count(QStringLiteral("startInboxMonitoring")) == 1);
        b.peers.clock.advance(120s);
        QTest::qWait(20);
        QCOMPARE(b.count(QStringLiteral("fetchFolder")), 0);
    }

    // The mail tab knows the radar only as the access it is handed: an
    // item's inbox mail by the item's key, and the whole mail read without
    // marking it seen; nothing for a key the radar does not hold or once
    // the session is gone.
    void mailTabReachesItemsByKey()
    {
        Background b;
        b.consent(ShellSessionPeers::kUser, true, true);
        awaitTask(b.session->login(ShellSessionPeers::kUser, ShellSessionPeers::kPassword));
        b.coordinator->start();
        QTRY_VERIFY(b.coordinator->controller() && !b.coordinator->controller()->isScanning()
                    && !b.coordinator->controller()->items().isEmpty());
        const MailRadarItem item = b.coordinator->controller()->items().first();
        QObject *handedToTheMailTab = b.coordinator.get();
        auto *access = qobject_cast<MailRadarAccess *>(handedToTheMailTab);
        QVERIFY(access);
        QVERIFY(awaitTask(access->radarReady()));

        const std::optional<MailMessageSummary> summary = access->radarItemMail(item.key);
        QVERIFY(summary);
        QCOMPARE(summary->key(), item.toSummary().key());
        QCOMPARE(summary->subject, QStringLiteral("选课提醒"));
        QVERIFY(!access->radarItemMail(QStringLiteral("no-such-item")));

        const std::optional<MailMessageDetail> detail = awaitTask(access->loadRadarItemMail(item.key));
        QVERIFY(detail);
        QCOMPARE(detail->subject, QStringLiteral("选课提醒"));
        QVERIFY(!awaitTask(access->loadRadarItemMail(QStringLiteral("no-such-item"))));
        const MailFolderSnapshot inbox = awaitTask(
            b.mail->fetchFolder(MailAccessCredentials::fromUserId(ShellSessionPeers::kUser, QStringLiteral("x")),
                                MailFolder::inbox, 1, std::nullopt, 25, {}));
        QCOMPARE(inbox.messages.size(), 1);
        QVERIFY(!inbox.messages.first().seen);

        awaitTask(b.session->logout());
        QTRY_VERIFY(!b.coordinator->controller());
        QVERIFY(!access->radarItemMail(item.key));
        QVERIFY(!awaitTask(access->loadRadarItemMail(item.key)));
        QVERIFY(!awaitTask(access->radarReady()));
    }

    // The mail tab's two scans: in the background only with both consents,
    // on entering the radar view with the radar's consent alone.
    void mailTabScans_data()
    {
        QTest::addColumn<bool>("radar");
        QTest::addColumn<bool>("assistant");
        QTest::addColumn<int>("backgroundScans");
        QTest::addColumn<int>("entryScans");
        QTest::addColumn<int>("laterEntryScans");
        // Entering the radar right after a sync reads what is stored; once
        // the poll interval has passed since, or while the snapshot could
        // not be reached, it scans.
        QTest::newRow("both consents") << true << true << 1 << 0 << 1;
        QTest::newRow("assistant off") << true << false << 0 << 1 << 1;
        QTest::newRow("radar not consented") << false << true << 0 << 0 << 0;
    }
    void mailTabScans()
    {
        QFETCH(bool, radar);
        QFETCH(bool, assistant);
        QFETCH(int, backgroundScans);
        QFETCH(int, entryScans);
        QFETCH(int, laterEntryScans);
        Background b;
        b.consent(ShellSessionPeers::kUser, radar, assistant);
        awaitTask(b.session->login(ShellSessionPeers::kUser, ShellSessionPeers::kPassword));
        b.coordinator->start();
        // The coordinator's own first scan is over before the tab asks.
        const int own = radar && assistant ? 1 : 0;
        QTRY_VERIFY(b.coordinator->controller() && !b.coordinator->controller()->isScanning()
                    && b.count(QStringLiteral("fetchFolder")) == own);
        MailRadarController *controller = b.coordinator->controller();
        // Scans that start, whatever they then manage to read.
        int scans = 0;
        bool scanning = false;
        QObject::connect(controller, &MailRadarController::changed, controller, [&] {
            if (controller->isScanning() && !scanning)
                ++scans;
            scanning = controller->isScanning();
        });
        awaitTask(b.coordinator->scanInBackground());
        QTest::qWait(20);
        QTRY_VERIFY(!controller->isScanning());
        QCOMPARE(scans, backgroundScans);
        b.coordinator->scanIfConsented();
        QTest::qWait(20);
        QTRY_VERIFY(!controller->isScanning());
        QCOMPARE(scans, backgroundScans + entryScans);
        b.peers.clock.setNow(b.peers.clock.now().plusSeconds(121));
        b.coordinator->scanIfConsented();
        QTest::qWait(20);
        QTRY_VERIFY(!controller->isScanning());
        QCOMPARE(scans, backgroundScans + entryScans + laterEntryScans);
        // Gone with the session: nothing left to scan.
        awaitTask(b.session->logout());
        QTRY_VERIFY(!b.coordinator->controller());
        awaitTask(b.coordinator->scanInBackground());
        b.coordinator->scanIfConsented();
        QTest::qWait(20);
        QCOMPARE(scans, backgroundScans + entryScans + laterEntryScans);
    }
};

QTEST_GUILESS_MAIN(TestMailRadarCoordinator)
#include "tst_mail_radar_coordinator.moc"
