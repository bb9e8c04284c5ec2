#include "config/app_config.h"
#include "core/format_error.h"
#include "core/preference_store.h"
#include "radar/services/mail_radar_analyzer.h"
#include "mail/services/mail_service.h"
#include "radar/state/mail_radar_controller.h"
#include "support/async_test.h"
#include "support/fake_clock.h"
#include "support/fake_gateway.h"
#include "support/fake_mail_service.h"
#include "support/fake_secure_store.h"
#include "support/mail_radar_fixture.h"

#include <QTest>

using namespace velmira;
using namespace std::chrono_literals;
using velmira::test::awaitTask;
using velmira::test::FakeClock;
using velmira::test::FakeGateway;
using velmira::test::FakeMailService;
using velmira::test::FakeSecureStore;
using velmira::test::FakeWeb;
using Step = FakeGateway::ChatStep;
using velmira::test::kRadarUser;
using velmira::test::Radar;

namespace {

MailRadarItem item(const QString &key, bool pending, qint64 changedSeconds)
{
    MailRadarItem i;
    i.key = key;
    i.uid = key.section(u'_', 1).toLongLong();
    i.mailboxUidValidity = 1;
    i.receivedAt = Instant::fromSeconds(1'800'000'000);
    i.analyzedAt = Instant::fromSeconds(changedSeconds);
    i.analysisPending = pending;
    return i;
}

} // namespace

class TestMailRadarController : public QObject {
    Q_OBJECT
private slots:
    void listRules()
    {
        // An analysed item beats a placeholder whatever the times; otherwise
        // the later change wins and equal times keep the first list's item.
        const auto merged = MailRadarController::merge(
            {item("1_1", true, 2000), item("1_2", false, 1000), item("1_3", false, 500), item("1_4", false, 1)},
            {item("1_1", false, 1), item("1_2", false, 900), item("1_3", false, 500), item("1_5", true, 1)});
        QCOMPARE(merged.size(), 5);
        QVERIFY(!merged.at(0).analysisPending);
        QCOMPARE(merged.at(1).analyzedAt, Instant::fromSeconds(1000));
        QCOMPARE(merged.at(4).key, QStringLiteral("1_5"));

        QList<MailRadarItem> list = {item("1_1", false, 1), item("1_2", false, 1), item("1_3", false, 1)};
        list[0].completed = true;
        list[1].priority = MailRadarPriority::low;
        list[2].priority = MailRadarPriority::urgent;
        MailRadarController::sortInRadarOrder(list);
        QCOMPARE(list.at(0).key, QStringLiteral("1_3"));
        QCOMPARE(list.at(2).key, QStringLiteral("1_1"));
        MailRadarItem withTime = list.at(0);
        withTime.updatedAt = withTime.analyzedAt;
        QList<MailRadarItem> copy = list;
        copy[0] = withTime;
        QVERIFY(MailRadarController::sameLists(list, copy));
    }

    void scanAnalysesNewMailAndReorders()
    {
        Radar r;
        r.addMail(QStringLiteral("旧通知"), 40);
        r.addMail(QStringLiteral("作业截止"), 2, true);
        r.addMail(QStringLiteral("讲座"), 1);
        auto radar = r.make();
        QCOMPARE(radar->isLoading(), false);
        awaitTask(radar->scan());
        QVERIFY2(!radar->errorMessage(), qPrintable(radar->errorMessageText()));
        QCOMPARE(radar->inRangeCount(), 3);
        QCOMPARE(radar->candidateCount(), 3);
        QCOMPARE(radar->settledCount(), 3);
        QCOMPARE(radar->items().size(), 3);
        for (const MailRadarItem &i : radar->items())
            QVERIFY2(!i.analysisPending, qPrintable(i.summaryZh));
        QVERIFY(!radar->isScanning());
        // Analysed mails stay unread on the server; the snapshot holds them.
        QVERIFY(r.mail.calls.filter(QStringLiteral("readMessage")).size() == 3);
        QCOMPARE(JsonValue::parse(r.gateway.radarSnapshot().items)->size(), 3);
        // Newest first for equal priorities; a 7-day range leaves the old one out.
        awaitTask(radar->setLookbackDays(7));
        QCOMPARE(radar->visibleItems().size(), 2);
    }

    void retryRoundAndFinalFailures()
    {
        Radar r;
        r.addMail(QStringLiteral("一"), 1);
        r.addMail(QStringLiteral("二"), 2);
        auto radar = r.make();
        const QByteArray busy = FakeGateway::typedError("provider_rate_limited", "provider_request", "retry_after");
        const QByteArray quota = FakeGateway::typedError("quota_exceeded", "reservation", "do_not_retry");
        // The first mail fails once (retried 800 ms later), the second runs
        // out of quota (never retried).
        r.gateway.scriptRadar({{Step::Kind::Status, 503, busy}, {Step::Kind::Status, 429, quota}});
        awaitTask(radar->scan());
        QVERIFY(r.waits.contains(800));
        QCOMPARE(radar->failedCount(), 1);
        QCOMPARE(radar->errorMessage(), std::optional<QString>(QStringLiteral("本月Pirra额度已用完。")));
        QCOMPARE(radar->pendingCount(), 1);
        QCOMPARE(radar->analyzedCount(), 1);
    }

    void providerBackoff()
    {
        Radar r;
        r.addMail(QStringLiteral("一"), 1);
        auto radar = r.make();
        const QString stable = createStableMailRadarClientRequestId(1, 1, kRadarUser);
        r.gateway.scriptRadar(
            {{Step::Kind::Status, 502, FakeGateway::typedError("provider_timeout", "provider_request", "new_request")}});
        awaitTask(radar->scan());
        QVERIFY(radar->providerRetryAt());
        QCOMPARE(*radar->providerRetryAt(), r.clock.now().plusSeconds(120));
        const MailRadarItem waiting = radar->items().first();
        QVERIFY(waiting.analysisPending);
        QVERIFY(waiting.analysisRequestId != stable);
        const int sent = int(r.gateway.radarBodies().size());
        awaitTask(radar->scan()); // within the pause: nothing
        QCOMPARE(r.gateway.radarBodies().size(), sent);
        awaitTask(radar->retryNow());
        QVERIFY2(!radar->items().first().analysisPending, qPrintable(radar->errorMessageText()));
        QCOMPARE(JsonValue::parse(r.gateway.radarBodies().last())->value(u"client_request_id").toString(),
                 waiting.analysisRequestId);
    }

    void analysisTimeLimit()
    {
        Radar r;
        r.addMail(QStringLiteral("一"), 1);
        auto radar = r.make();
        r.mail.holdOperations = {QStringLiteral("readMessage")};
        auto scanning = radar->scan();
        QTRY_COMPARE(r.mail.heldCount(), 1);
        QCOMPARE(r.timeoutGates.size(), 1);
        QCOMPARE(radar->activeAnalyses(), 1);
        r.timeoutGates.first().setValue();
        awaitTask(std::move(scanning));
        QCOMPARE(radar->failedCount(), 1);
        QCOMPARE(radar->errorMessage(),
                 std::optional<QString>(QStringLiteral("单封邮件分析超过安全时限，已释放该分析位置；刷新后会自动重试。")));
        QVERIFY(radar->items().first().analysisPending);
        r.mail.releaseAll(); // the late read is dropped
        QTest::qWait(20);
        QVERIFY(radar->items().first().analysisPending);
    }

    void fourAnalysesAtOnce()
    {
        Radar r;
        for (int i = 1; i <= 6; ++i)
            r.addMail(QStringLiteral("通知 %1").arg(i), 1);
        auto radar = r.make();
        int most = 0;
        connect(radar.get(), &MailRadarController::changed, this,
                [&] { most = std::max(most, radar->activeAnalyses()); });
        r.mail.holdOperations = {QStringLiteral("readMessage")};
        auto scanning = radar->scan();
        QTRY_COMPARE(r.mail.heldCount(), 4);
        QTest::qWait(50);
        QCOMPARE(r.mail.heldCount(), 4);
        QCOMPARE(radar->activeAnalyses(), 4);
        // A finished analysis frees its place for the next mail, never more.
        r.mail.releaseOldest();
        QTRY_COMPARE(r.mail.heldCount(), 4);
        r.mail.holdOperations.clear();
        r.mail.releaseAll();
        awaitTask(std::move(scanning));
        QCOMPARE(most, 4);
        QCOMPARE(radar->settledCount(), 6);
        QCOMPARE(r.gateway.radarBodies().size(), 6);
    }

    void scanAskedWhileRunningRunsOnceMoreAfterwards()
    {
        Radar r;
        r.addMail(QStringLiteral("一"), 1);
        auto radar = r.make();
        r.mail.holdOperations = {QStringLiteral("readMessage")};
        auto scanning = radar->scan();
        QTRY_COMPARE(r.mail.heldCount(), 1);
        auto second = radar->scan();
        auto third = radar->scan();
        QTest::qWait(20);
        QCOMPARE(r.passes(), 1);
        r.mail.holdOperations.clear();
        r.mail.releaseAll();
        awaitTask(std::move(scanning));
        awaitTask(std::move(second));
        awaitTask(std::move(third));
        QCOMPARE(r.passes(), 2);
        QVERIFY(!radar->isScanning());
        QCOMPARE(r.gateway.radarBodies().size(), 1);
    }

    // Asked for while the running pass has yet to list the inbox (as when
    // the radar is switched on and its coordinator starts a scan as well):
    // that listing finds what the request is for, and no pass is cut short.
    void scanAskedBeforeTheListingJoinsIt()
    {
        Radar r;
        r.addMail(QStringLiteral("一"), 1);
        r.addMail(QStringLiteral("二"), 2);
        auto radar = r.make();
        r.mail.holdOperations = {QStringLiteral("fetchFolder")};
        auto scanning = radar->scan();
        QTRY_COMPARE(r.mail.heldCount(), 1);
        auto second = radar->scan();
        r.mail.holdOperations.clear();
        r.mail.releaseAll();
        awaitTask(std::move(scanning));
        awaitTask(std::move(second));
        QCOMPARE(r.passes(), 1);
        QCOMPARE(r.gateway.radarBodies().size(), 2);
    }

    void settingChangedMidPass_data()
    {
        QTest::addColumn<bool>("switchOff");
        QTest::newRow("look-back 7 days") << false;
        QTest::newRow("switched off") << true;
    }

    void settingChangedMidPass()
    {
        QFETCH(bool, switchOff);
        Radar r;
        r.addMail(QStringLiteral("近期"), 2);
        r.addMail(QStringLiteral("三周前"), 20);
        auto radar = r.make();
        r.mail.holdOperations = {QStringLiteral("readMessage")};
        auto scanning = radar->scan();
        QTRY_COMPARE(r.mail.heldCount(), 2);
        auto change = switchOff ? radar->setEnabled(false) : radar->setLookbackDays(7);
        // The running pass is stale: what it still brings is dropped. A new
        // range is scanned afresh once it ends; switched off, nothing runs.
        r.mail.holdOperations.clear();
        r.mail.releaseAll();
        awaitTask(std::move(scanning));
        awaitTask(std::move(change));
        QVERIFY(!radar->isScanning());
        const auto pending = [&](const QString &subject) {
            for (const MailRadarItem &i : radar->items()) {
                if (i.subject == subject)
                    return i.analysisPending;
            }
            return false;
        };
        QCOMPARE(radar->items().size(), 2);
        QVERIFY(pending(QStringLiteral("三周前")));
        QCOMPARE(pending(QStringLiteral("近期")), switchOff);
        QCOMPARE(r.passes(), switchOff ? 1 : 2);
    }

    void itemOperations()
    {
        Radar r;
        const qint64 uid = r.addMail(QStringLiteral("一"), 1);
        auto radar = r.make();
        awaitTask(radar->scan());
        MailRadarItem first = radar->items().first();
        QVERIFY(first.isUnread);
        awaitTask(radar->markOpened(first));
        QVERIFY(!radar->items().first().isUnread);
        awaitTask(radar->setCompleted(radar->items().first(), true));
        QVERIFY(radar->items().first().completed);
        QVERIFY(r.mail.calls.filter(QStringLiteral("markMessagesSeen")).size() == 1);
        awaitTask(radar->correctCategory(radar->items().first(), MailRadarCategory::event));
        QCOMPARE(radar->items().first().category, MailRadarCategory::event);
        QVERIFY(radar->items().first().userCorrectedCategory);
        MailRadarActionLink link{QStringLiteral("打开"), 5};
        bool changed = false;
        try {
            awaitTask(radar->resolveActionLink(radar->items().first(), link));
        } catch (const FormatError &e) {
            changed = e.message() == QStringLiteral("邮件中的外部链接已变化，请刷新后重试。");
        }
        QVERIFY(changed);
        // A second detail load comes from the cache.
        const int reads = int(r.mail.calls.filter(QStringLiteral("readMessage")).size());
        awaitTask(radar->loadMessageDetail(radar->items().first()));
        QCOMPARE(r.mail.calls.filter(QStringLiteral("readMessage")).size(), reads);
        Q_UNUSED(uid);
    }

    void failedAttachmentListIsLoadedAgain()
    {
        Radar r;
        r.addMail(QStringLiteral("附件"), 1, true);
        auto radar = r.make();
        awaitTask(radar->scan());
        const MailRadarItem mail = radar->items().first();
        // A passing hiccup is not cached: the next call reads the mail again.
        r.mail.failNext(QStringLiteral("readMessage"), MailServiceException(QStringLiteral("连接中断")));
        QVERIFY_THROWS_EXCEPTION(MailServiceException, awaitTask(radar->loadDownloadableAttachments(mail)));
        const QList<MailAttachment> attachments = awaitTask(radar->loadDownloadableAttachments(mail));
        QCOMPARE(attachments.size(), 1);
        QCOMPARE(attachments.first().fileName, QStringLiteral("a.zip"));
        // A good answer is kept.
        const auto reads = r.mail.calls.filter(QStringLiteral("readMessage")).size();
        awaitTask(radar->loadDownloadableAttachments(mail));
        QCOMPARE(r.mail.calls.filter(QStringLiteral("readMessage")).size(), reads);
    }

    void itemChangeDuringSlowSyncSurvives()
    {
        Radar r;
        r.addMail(QStringLiteral("一"), 1);
        auto radar = r.make();
        awaitTask(radar->scan());
        const MailRadarItem mine = radar->items().first();
        QVERIFY(mine.isUnread);
        // Another device's list lacks this mail, so the next sync pushes the
        // merge; its answer is held.
        MailRadarItem theirs = mine;
        theirs.key = MailRadarItem::keyFor(1, 99);
        theirs.uid = 99;
        r.gateway.radarSnapshot().items = '[' + theirs.toJson().toUtf8() + ']';
        ++r.gateway.radarSnapshot().version;
        r.gateway.radarSnapshot().hold = true;
        // A poll interval later the pass syncs first.
        r.clock.setNow(r.clock.now().plusSeconds(120));
        auto scanning = radar->scan();
        QTRY_COMPARE(r.gateway.radarSnapshot().held.size(), 1);
        QCOMPARE(radar->items().size(), 2);
        // Opened meanwhile; its own push fails, so only this device has it.
        r.gateway.radarSnapshot().hold = false;
        r.gateway.radarSnapshot().failures = 1;
        awaitTask(radar->markOpened(mine));
        QVERIFY(radar->errorMessage());
        QVERIFY(!radar->items().at(0).isUnread);
        r.gateway.radarSnapshot().releaseHeld();
        awaitTask(std::move(scanning));
        QCOMPARE(radar->items().size(), 2);
        const int at = radar->items().at(0).key == mine.key ? 0 : 1;
        QVERIFY(!radar->items().at(at).isUnread);
        // The store holds it too: a restart keeps it.
        auto again = r.make(false);
        const QList<MailRadarItem> reloaded = again->items();
        QVERIFY(std::any_of(reloaded.cbegin(), reloaded.cend(),
                            [&](const MailRadarItem &i) { return i.key == mine.key && !i.isUnread; }));
    }

    // A pass's results reach the snapshot together: once the results pause
    // (a pass held up by the mail server) and once at its end, never once
    // for every mail; a change of the user goes at once.
    void aPassPushesItsResultsTogether()
    {
        Radar r;
        for (int i = 1; i <= 8; ++i)
            r.addMail(QStringLiteral("通知 %1").arg(i), 1);
        auto radar = r.make();
        r.mail.holdOperations = {QStringLiteral("readMessage")};
        auto scanning = radar->scan();
        QTRY_COMPARE(r.mail.heldCount(), 4);
        r.mail.releaseOldest();
        QTRY_COMPARE(r.gateway.radarBodies().size(), 1);
        // The placeholders and the first result, after the pause.
        QTRY_COMPARE_WITH_TIMEOUT(r.gateway.radarSnapshot().puts.size(), 1, 10000);
        QVERIFY(radar->isScanning());
        r.mail.holdOperations.clear();
        r.mail.releaseAll();
        awaitTask(std::move(scanning));
        QVERIFY2(!radar->errorMessage(), qPrintable(radar->errorMessageText()));
        QCOMPARE(radar->settledCount(), 8);
        QCOMPARE(r.gateway.radarBodies().size(), 8);
        const QList<QByteArray> puts = r.gateway.radarSnapshot().puts;
        QCOMPARE(puts.size(), 2);
        // The pass still ends with every result pushed and stored.
        const auto analysed = [](const QList<MailRadarItem> &items) {
            return items.size() == 8
                && std::none_of(items.cbegin(), items.cend(), [](const MailRadarItem &i) { return i.analysisPending; });
        };
        QVERIFY(analysed(radar->items()));
        const std::optional<JsonValue> last = JsonValue::parse(QString::fromUtf8(puts.last()));
        QList<MailRadarItem> pushed;
        for (const JsonValue &element : last->value(u"items").elements())
            pushed.append(MailRadarItem::fromJson(element));
        QVERIFY(analysed(pushed));
        QVERIFY(MailRadarController::sameLists(pushed, radar->items()));
        const QList<MailRadarItem> stored =
            awaitTask(SharedPreferencesMailRadarStore([&r]() -> QCoro::Task<PreferenceStore *> {
                          co_return &r.preferences;
                      }).load(r.credentials.userName));
        QVERIFY(MailRadarController::sameLists(stored, radar->items()));

        awaitTask(radar->markOpened(radar->items().first()));
        QCOMPARE(r.gateway.radarSnapshot().puts.size(), 3);
    }

    void aListLongerThanTheSnapshotInStepSendsNothing()
    {
        // More items than one upload carries, some with logins in their
        // links: the snapshot holds the first 1,000 as they were sent.
        Radar r;
        r.gateway.plantSecrets({QStringLiteral("SubjPw9"), QStringLiteral("NamePw7"), QStringLiteral("SubFtpPw4")});
        QList<MailRadarItem> stored;
        for (int i = 0; i < 1022; ++i) {
            MailRadarItem one = item(QStringLiteral("1_%1").arg(i + 1), false, 1'800'000'000 + i);
            one.receivedAt = Instant::fromSeconds(1'800'000'000 - qint64(i) * 600);
            one.subject = QStringLiteral("第 %1 号通知").arg(i);
            one.sender = QStringLiteral("教务处 <jwc@zuvi.test>");
            one.isUnread = true;
            stored.append(one);
        }
        stored[0].subject = QStringLiteral("Library https://eve:SubjPw9@lib.zuvi.edu.cn/renew 续借");
        stored[0].relatedThreadKey = QStringLiteral("library https://eve:subjpw9@lib.zuvi.edu.cn/renew 续借");
        stored[1].sender = QStringLiteral("https://sam:NamePw7@x.zuvi.edu.cn/");
        stored[2].subject = QStringLiteral("作业 ftp://sub:SubFtpPw4@ftp.zuvi.edu.cn/hw");
        SharedPreferencesMailRadarStore store([&r]() -> QCoro::Task<PreferenceStore *> { co_return &r.preferences; });
        awaitTask(store.save(r.credentials.userName, stored));

        auto radar = r.make();
        FakeGateway::VersionedList &snapshot = r.gateway.radarSnapshot();
        QCOMPARE(snapshot.puts.size(), 1);
        QCOMPARE(JsonValue::parse(snapshot.items)->size(), 1000);
        QCOMPARE(radar->items().size(), 1022);
        // A pass within a poll interval of the sync loads nothing; one the
        // user asks for does.
        awaitTask(radar->scan());
        QCOMPARE(snapshot.reads, 1);
        awaitTask(radar->retryNow());
        QCOMPARE(snapshot.reads, 2);
        // Every later sync, of this radar (a poll interval apart) or of the
        // next start, only reads.
        for (int poll = 0; poll < 2; ++poll) {
            r.clock.setNow(r.clock.now().plusSeconds(120));
            awaitTask(radar->scan());
        }
        radar->dispose();
        radar = r.make();
        r.clock.setNow(r.clock.now().plusSeconds(120));
        awaitTask(radar->scan());
        QVERIFY2(!radar->errorMessage(), qPrintable(radar->errorMessageText()));
        QCOMPARE(snapshot.reads, 6);
        QCOMPARE(snapshot.puts.size(), 1);
        // The logins stayed on the device, where the list shows them.
        QCOMPARE(r.gateway.leaks(), QStringList());
        QVERIFY(snapshot.items.contains("https://lib.zuvi.edu.cn/renew"));
        QVERIFY(snapshot.items.contains("ftp://ftp.zuvi.edu.cn/hw"));
        QCOMPARE(radar->item(QStringLiteral("1_1"))->subject, stored[0].subject);

        // A change is sent.
        awaitTask(radar->markOpened(radar->items().first()));
        QCOMPARE(snapshot.puts.size(), 2);
    }

    void aPassSendsNoLogin()
    {
        // Logins in links of every scheme, in the subject, the sender's name
        // and the body: neither the analysis nor the snapshot carries them.
        Radar r;
        r.gateway.plantSecrets({QStringLiteral("SubFtpPw4"), QStringLiteral("NamePw7"), QStringLiteral("SubjPw9"),
                                QStringLiteral("BodyPw1"), QStringLiteral("sam:")});
        MailMessageDetail detail;
        detail.subject = QStringLiteral("作业 ftp://sub:SubFtpPw4@ftp.zuvi.edu.cn/hw 与 https:\\\\eve:SubjPw9@lib.zuvi.edu.cn/");
        detail.sender = QStringLiteral("https://sam:NamePw7@x.zuvi.edu.cn/");
        detail.to = kRadarUser + u'@' + zuviMailDomain();
        detail.text = QStringLiteral("资料见 sftp://eve:BodyPw1@files.zuvi.edu.cn/a 。");
        detail.date = QDateTime(QDate(2026, 9, 9), QTime(8, 0), Qt::UTC);
        r.mail.add(MailFolder::inbox, detail);
        auto radar = r.make();
        awaitTask(radar->scan());
        QVERIFY2(!radar->errorMessage(), qPrintable(radar->errorMessageText()));
        QCOMPARE(r.gateway.radarBodies().size(), 1);
        QCOMPARE(r.gateway.leaks(), QStringList());
        const JsonValue body = *JsonValue::parse(QString::fromUtf8(r.gateway.radarBodies().first()));
        QCOMPARE(body.value(u"sender_email").toString(), QString());
        QVERIFY(body.value(u"subject").toString().contains(u"ftp://ftp.zuvi.edu.cn/hw"));
        QVERIFY(r.gateway.radarSnapshot().puts.size() >= 1);
    }

    void encodedOnceAndAfreshWhenChanged()
    {
        MailRadarItem a = item("1_1", false, 10);
        const QString text = a.toJson();
        // A copy shares the text; a field set on it afterwards is written.
        MailRadarItem b = a;
        QVERIFY(b.toJson().isSharedWith(text));
        b.isUnread = true;
        QVERIFY(b.toJson().contains(QStringLiteral("\"is_unread\":true")));
        QCOMPARE(a.toJson(), text);
        QVERIFY(!MailRadarController::sameLists({a}, {b}));
        b.isUnread = false;
        QVERIFY(MailRadarController::sameLists({a}, {b}));
        const MailRadarItem c = a.copyWith(Instant::fromSeconds(20), {});
        QVERIFY(c.toJson().contains(QStringLiteral("\"updated_at\":\"1970-01-01T00:00:20.000Z\"")));
        QCOMPARE(a.toJson(), text);
    }

    void threeConflictsGiveUp()
    {
        Radar r;
        r.addMail(QStringLiteral("一"), 1);
        auto radar = r.make();
        awaitTask(radar->scan());
        // Another device writes before each of the next three saves.
        r.gateway.radarSnapshot().conflicts = 3;
        awaitTask(radar->markOpened(radar->items().first()));
        QCOMPARE(radar->errorMessage(),
                 std::optional<QString>(QStringLiteral("雷达结果已保存在本机，远端同步稍后重试：邮件雷达多端同步冲突，请稍后刷新。")));
        QVERIFY(!radar->items().first().isUnread); // the local change stands
        // Two conflicts are merged away.
        r.gateway.radarSnapshot().conflicts = 2;
        awaitTask(radar->correctCategory(radar->items().first(), MailRadarCategory::event));
        const auto stored = JsonValue::parse(r.gateway.radarSnapshot().items);
        QCOMPARE(stored->at(0).value(u"category").toString(), QStringLiteral("event"));
    }
};

QTEST_GUILESS_MAIN(TestMailRadarController)
#include "tst_mail_radar_controller.moc"
