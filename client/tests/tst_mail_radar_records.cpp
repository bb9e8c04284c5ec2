/*
 * Checks how mail radar records are read, normalised, stored and synced, with no user interface
 * involved. The helpers supply a record as JSON text and one in memory, so that a test spells out
 * just the members it is about. From there the tests go through the reading rules, the written
 * form, the deadline text, the preference store, the request ids and at last the gateway snapshot.
 * Stores and gateways are locals of the test that uses them, so no test depends on another having
 * run.
 */
#include "config/app_config.h"
#include "core/json_value.h"
#include "core/preference_store.h"
#include "mail/models/mail_models.h"
#include "radar/models/mail_radar_models.h"
#include "assistant/services/ai_assistant_service.h"
#include "radar/services/mail_radar_store.h"
#include "support/async_test.h"
#include "support/fake_gateway.h"
#include "support/fake_secure_store.h"

#include <QTest>

using namespace velmira;
using velmira::test::awaitTask;
using velmira::test::FakeGateway;
using velmira::test::FakeSecureStore;
using velmira::test::FakeWeb;
using velmira::assistant_gateway::boundedMailRadarItemsJson;

namespace {

// A stored item as the gateway or an older build may have written it; the
// test's own members replace or add to the base ones.
JsonValue itemJson(const QByteArray &members)
{
    // The test's members go behind these, so a member given again appears twice in the text and
    // the later one has to win: received_at is 08:00Z here, yet timesAreWrittenInUtc expects
    // 12:00Z from its own.
    QByteArray text = R"({"key":"7_42","uid":42,"mailbox_uid_validity":7,"received_at":"2026-09-01T08:00:00Z",)"
                      R"("analyzed_at":"2026-09-01T09:00:00Z")";
    if (!members.isEmpty())
        text += ',' + members;
    text += '}';
    // A text that does not parse becomes a default JsonValue, so a slip in a test's members is not
    // reported here.
    const std::optional<JsonValue> parsed = JsonValue::parse(text);
    return parsed ? *parsed : JsonValue();
}

// The items share the mailbox validity and both times, so the uid alone makes their keys differ.
MailRadarItem item(qint64 uid, const QString &summary = QStringLiteral("摘要"))
{
    MailRadarItem i;
    i.uid = uid;
    i.mailboxUidValidity = 7;
    i.key = MailRadarItem::keyFor(7, uid);
    i.subject = QStringLiteral("通知");
    i.summaryZh = summary;
    i.receivedAt = Instant::fromSeconds(1'800'000'000);
    i.analyzedAt = Instant::fromSeconds(1'800'000'100);
    return i;
}

} // namespace

// QTest pairs a slot ending in _data with the test of the same name and runs that test once for
// each row.
class TestMailRadarRecords : public QObject {
    Q_OBJECT
private slots:
    void readingRules();
    void timesAreWrittenInUtc_data();
    void timesAreWrittenInUtc();
    void deadlineNote_data();
    void deadlineNote();
    void storeKeysSettingsAndOneBadItem();
    void stableRequestIds();
    void snapshotOnTheGateway();
};

void TestMailRadarRecords::readingRules()
{
    // The record has no member saying that it is a recall, so the reader must work that out from
    // the rest, here the subject. It then replaces the summary and drops what the analysis added,
    // while the priority stays.
    const MailRadarItem recall = MailRadarItem::fromJson(itemJson(
        R"("subject":"Recall: 作业提交","summary_zh":"x","translation_zh":"t","action_zh":"a","priority":"high",)"
        R"("action_links":[{"label":"l","source_index":1}],"deadline_text":"明天","attachment_notes":["a.png：图"],)"
        R"("has_inline_images":true)"));
    QVERIFY(recall.isRecallNotice);
    QCOMPARE(recall.summaryZh, QStringLiteral("发件人已撤回"));
    QVERIFY(recall.translationZh.isEmpty() && recall.actionZh.isEmpty() && recall.actionLinks.isEmpty());
    QVERIFY(recall.deadlineText.isEmpty() && recall.attachmentNotes.isEmpty() && !recall.hasInlineImages);
    QCOMPARE(recall.priority, MailRadarPriority::high);

    // A broadcast promotion is brought down to normal and notice while being read, whatever the
    // record says.
    const MailRadarItem promotion =
        MailRadarItem::fromJson(itemJson(R"("subject":"【招聘】暑期实习","priority":"urgent","category":"deadline")"));
    QCOMPARE(promotion.priority, MailRadarPriority::normal);
    QCOMPARE(promotion.category, MailRadarCategory::notice);
    // The user's own correction keeps the category as stored, but the priority is still lowered.
    const MailRadarItem corrected = MailRadarItem::fromJson(
        itemJson(R"("subject":"【招聘】暑期实习","priority":"urgent","category":"deadline","user_corrected_category":true)"));
    QCOMPARE(corrected.category, MailRadarCategory::deadline);
    QCOMPARE(corrected.priority, MailRadarPriority::normal);
    // The bracketed tag marks a promotion; the same word without brackets does not.
    QVERIFY(looksLikeOptionalBroadcastPromotion(QStringLiteral("[Newsletter] campus news"), {}, {}));
    QVERIFY(!looksLikeOptionalBroadcastPromotion(QStringLiteral("Newsletter campus news"), QStringLiteral("a@b"), {}));

    // Names must match exactly: "URGENT" and "low_priority" fall back to normal and notice, while
    // "lowPriority" further down is accepted. Unusable list entries go one by one: a link needs a
    // label and a source index from 1 up, a tool use needs a status.
    const MailRadarItem names = MailRadarItem::fromJson(itemJson(
        R"("priority":"URGENT","category":"low_priority","sender_role":"teacher",)"
        R"("action_links":[{"label":"","source_index":1},{"label":"x","source_index":0},{"label":"ok","source_index":2}],)"
        R"("tool_uses":[{"name":"a","status":""},{"name":"b","status":"ok"}],"attachment_notes":["poster.PNG：活动海报","poster.pdf：活动海报",3],)"
        R"("updated_at":"yesterday","memory_suggestions":[{"content":"1"},{"content":"2"},{"content":"3"},{"content":"4"},{"content":"5"}])"));
    QCOMPARE(names.priority, MailRadarPriority::normal);
    QCOMPARE(names.category, MailRadarCategory::notice);
    QCOMPARE(names.senderRole, MailRadarSenderRole::teacher);
    QCOMPARE(names.actionLinks, (QList<MailRadarActionLink>{{QStringLiteral("ok"), 2}}));
    QCOMPARE(names.toolUses.size(), 1);
    // The PNG note is left out as an image, its extension matched in capitals too, and the number
    // 3 is no text. The image note is also what sets hasInlineImages, as the record has no such
    // member.
    QCOMPARE(names.attachmentNotes, QStringList{QStringLiteral("poster.pdf：活动海报")});
    QVERIFY(names.hasInlineImages);
    // A text that is no date just leaves updatedAt unset; a number there, or a bad received_at,
    // rejects the record below.
    QVERIFY(!names.updatedAt);
    // Of five suggestions the first pass keeps three at most.
    QCOMPARE(names.memorySuggestions.size(), 3);
    QCOMPARE(MailRadarItem::fromJson(itemJson(R"("category":"lowPriority")")).category, MailRadarCategory::lowPriority);

    // Wrong types reject the record.
    for (const QByteArray &bad : {QByteArray(R"("updated_at":5)"), QByteArray(R"("subject":1)"),
                                  QByteArray(R"("received_at":"not a date")"), QByteArray(R"("action_links":{})")}) {
        bool rejected = false;
        try {
            MailRadarItem::fromJson(itemJson(bad));
        } catch (const std::exception &) {
            rejected = true;
        }
        // Names the members that were accepted, as the four cases share this check.
        QVERIFY2(rejected, bad.constData());
    }

    MailRadarItem seen = item(1);
    seen.completed = true;
    seen.hasInlineImages = true;
    // Completed is enough to count as seen, and inline images count as attachments.
    const MailMessageSummary summary = seen.toSummary();
    QVERIFY(summary.seen && summary.hasAttachments);
    QCOMPARE(summary.folder, MailFolder::inbox);
}

void TestMailRadarRecords::timesAreWrittenInUtc_data()
{
    // Each form of one instant; the test runs in New York, so the
    // offset-less form is read in the reader's zone (EDT, UTC-4).
    QTest::addColumn<QByteArray>("stored");
    QTest::newRow("Z") << QByteArray("2026-09-01T12:00:00Z");
    // 20:00 less 8 hours is 12:00 UTC.
    QTest::newRow("explicit offset") << QByteArray("2026-09-01T20:00:00+08:00");
    // 07:00 plus 5 hours is 12:00 UTC, and the fraction must not disturb the reading.
    QTest::newRow("negative offset, fraction") << QByteArray("2026-09-01T07:00:00.000-05:00");
    // 08:00 plus 4 hours is 12:00 UTC; with a local zone at another offset this row fails.
    QTest::newRow("no offset") << QByteArray("2026-09-01T08:00:00");
}

void TestMailRadarRecords::timesAreWrittenInUtc()
{
    // Read back and written in UTC: another device compares the same instant.
    QFETCH(QByteArray, stored);
    const MailRadarItem read = MailRadarItem::fromJson(itemJson(R"("received_at":")" + stored + '"'));
    const JsonValue written = *JsonValue::parse(QStringView(read.toJson()));
    QCOMPARE(written.value(u"received_at").toString(), QStringLiteral("2026-09-01T12:00:00.000Z"));
    // The base record has no updated_at, so the writer fills in the time of analysis, and reading
    // it back gives a set value.
    QCOMPARE(written.value(u"updated_at").toString(), written.value(u"analyzed_at").toString());
    const MailRadarItem back = MailRadarItem::fromJson(written);
    QCOMPARE(back.receivedAt, read.receivedAt);
    QCOMPARE(back.updatedAt, std::optional<Instant>(read.analyzedAt));
    // Pins the written shape: a member added to or dropped from toJson changes this count.
    QCOMPARE(written.members().size(), 27);
}

void TestMailRadarRecords::deadlineNote_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("normalized");
    QTest::newRow("no zone") << "2026-09-01 23:59" << "2026-09-01 23:59（北京时间 UTC+8）";
    QTest::newRow("GMT+1") << "9月1日 18:00 GMT+1" << "9月1日 18:00 GMT+1";
    QTest::newRow("US eastern") << "9月1日 18:00 美国东部时间" << "9月1日 18:00 美国东部时间";
    QTest::newRow("offset") << "2026-09-01 23:59 +08:00" << "2026-09-01 23:59 +08:00";
    // Digits behind a hyphen look like an offset, so no zone is added although the text names
    // none.
    QTest::newRow("reads as offset") << "31-12-2026 23:59" << "31-12-2026 23:59";
    QTest::newRow("blank") << "   " << "";
    // A text that already carries the suffix must not gain a second one.
    QTest::newRow("idempotent") << "明天（北京时间 UTC+8）" << "明天（北京时间 UTC+8）";
    QTest::newRow("abbreviation") << "Friday 5pm pst" << "Friday 5pm pst";
}

void TestMailRadarRecords::deadlineNote()
{
    QFETCH(QString, text);
    QFETCH(QString, normalized);
    QCOMPARE(normalizeMailRadarDeadlineTimezone(text), normalized);
}

void TestMailRadarRecords::storeKeysSettingsAndOneBadItem()
{
    InMemoryPreferenceStore preferences;
    SharedPreferencesMailRadarStore store([&]() -> QCoro::Task<PreferenceStore *> { co_return &preferences; });
    // The suffix is pinned because items already stored are found through it; another derivation
    // would leave them unreachable. Case and outer spaces do not count, so both spellings here
    // give one key.
    QCOMPARE(SharedPreferencesMailRadarStore::ownerSuffix(QStringLiteral("Student01")),
             QStringLiteral("0be117d5582e282b966b2786"));
    QCOMPARE(SharedPreferencesMailRadarStore::itemsKey(QStringLiteral(" STUDENT01 ")),
             QStringLiteral("mail_radar_items_0be117d5582e282b966b2786"));

    const QString user = QStringLiteral("Student01");
    // Consent to an older version counts as none and holds back the enabled flag too, and 60 days
    // is no accepted period, so 90 is read instead.
    QVERIFY(preferences.setString(SharedPreferencesMailRadarStore::consentKey(user), QStringLiteral("2026-01-01-old")));
    QVERIFY(preferences.setBool(SharedPreferencesMailRadarStore::enabledKey(user), true));
    QVERIFY(preferences.setInt(SharedPreferencesMailRadarStore::lookbackKey(user), 60));
    QCOMPARE(awaitTask(store.loadPreferences(user)), (MailRadarPreferences{false, false, 90}));
    bool refused = false;
    try {
        awaitTask(store.setEnabled(user, true));
    } catch (const std::logic_error &e) {
        refused = QString::fromUtf8(e.what()) == QStringLiteral("邮件雷达尚未取得当前版本同意。");
    }
    QVERIFY(refused);
    awaitTask(store.grantConsent(user));
    QCOMPARE(awaitTask(store.loadPreferences(user)), (MailRadarPreferences{true, true, 90}));
    awaitTask(store.setLookbackDays(user, 30));
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, awaitTask(store.setLookbackDays(user, 60)));
    // Granting again must not reset the chosen 30 days to 90.
    awaitTask(store.grantConsent(user));
    QCOMPARE(awaitTask(store.loadPreferences(user)).lookbackDays, 30);

    awaitTask(store.save(user, {item(1), item(2)}));
    // One unreadable element among good ones costs only itself.
    QString stored = *preferences.getString(SharedPreferencesMailRadarStore::itemsKey(user));
    // Position 1 is just behind the opening bracket, so the array stays valid JSON and only the
    // new element, which has no uid or times, is unreadable.
    stored.insert(1, QStringLiteral(R"({"key":"broken"},)"));
    QVERIFY(preferences.setString(SharedPreferencesMailRadarStore::itemsKey(user), stored));
    QCOMPARE(awaitTask(store.load(user)).size(), 2);
    awaitTask(store.revokeConsent(user));
    // Revoking clears both flags; the period and the stored items stay.
    QCOMPARE(awaitTask(store.loadPreferences(user)), (MailRadarPreferences{false, false, 30}));
    QCOMPARE(awaitTask(store.load(user)).size(), 2);
}

void TestMailRadarRecords::stableRequestIds()
{
    // The id depends on nothing but the mailbox validity, the uid and the user name, which is
    // trimmed, lowercased and cut at the @.
    const QString expected = QStringLiteral("3186516d-4580-4474-a8bf-f4e6d98aa7ab");
    QCOMPARE(createStableMailRadarClientRequestId(7, 42, QStringLiteral("Student01")), expected);
    QCOMPARE(createStableMailRadarClientRequestId(7, 42, QStringLiteral("  STUDENT01 ")), expected);
    QCOMPARE(createStableMailRadarClientRequestId(7, 42, QStringLiteral("student01@any.example")), expected);
    // Nothing is left of this name before the @, and the id must still be well formed.
    QVERIFY(isAssistantClientRequestId(createStableMailRadarClientRequestId(1, 2, QStringLiteral("@x"))));
}

void TestMailRadarRecords::snapshotOnTheGateway()
{
    FakeWeb web{{QUrl(AppConfig::syncServiceBaseUrl()).host()}};
    FakeGateway gateway(web, AppConfig::syncServiceBaseUrl());
    InMemoryPreferenceStore preferences;
    RemoteAiAssistantService service(std::make_shared<FakeSecureStore>(), preferences,
                                     [] { return AppPackageInfo{.version = QStringLiteral("1.0.0")}; });
    const QString user = QStringLiteral("li.si");
    // Consent is kept under the full address, while the radar calls take the bare user name.
    QVERIFY(preferences.setBool(
        SharedPreferencesAiAssistantConsentStore::keyFor(QStringLiteral("li.si@") + zuviMailDomain()), true));

    // Version 0 stands for no snapshot yet; the save is accepted and raises it to 1, which makes
    // the second save with 0 stale.
    const MailRadarSnapshot saved = awaitTask(service.saveMailRadar(user, 0, {item(1), item(2)}));
    QCOMPARE(saved.version, 1);
    QCOMPARE(saved.items.size(), 2);
    // Another device wrote meanwhile: the stale version is refused.
    bool conflict = false;
    try {
        awaitTask(service.saveMailRadar(user, 0, {item(3)}));
    } catch (const AiAssistantMailRadarConflictException &e) {
        conflict = e.message() == QStringLiteral("邮件雷达已在另一台设备更新，正在合并最新结果。");
    }
    QVERIFY(conflict);
    // A malformed item among good ones is left out; a bad version fails.
    gateway.radarSnapshot().items.insert(1, R"({"key":1},)");
    // The snapshot now holds three elements, and the one whose key is a number is dropped.
    QCOMPARE(awaitTask(service.loadMailRadar(user)).items.size(), 2);
    gateway.radarSnapshot().version = -1;
    bool malformed = false;
    try {
        awaitTask(service.loadMailRadar(user));
    } catch (const AiAssistantException &e) {
        malformed = e.message() == QStringLiteral("邮件雷达同步响应格式无效。");
    }
    QVERIFY(malformed);

    // 1,200 items: the first 1,000 at most, fewer when their JSON passes the cap.
    QList<MailRadarItem> many;
    for (int i = 0; i < 1200; ++i)
        many.append(item(i));
    QCOMPARE(JsonValue::parse(boundedMailRadarItemsJson(many))->size(), 1000);
    QList<MailRadarItem> large;
    // 500 summaries of 4,000 one-byte characters make 2,000,000 bytes, already over the cap of
    // 1,945,600, so at most 486 items can fit.
    for (int i = 0; i < 500; ++i)
        large.append(item(i, QString(4000, u'x')));
    const QByteArray bounded = boundedMailRadarItemsJson(large);
    QVERIFY(bounded.size() <= 1945600);
    const qsizetype kept = JsonValue::parse(bounded)->size();
    QVERIFY(kept < 500 && kept > 400);
    // One item more than was kept must give the same bytes, which shows that the cut falls at the
    // last item that fits.
    QList<MailRadarItem> oneMore = large.mid(0, kept + 1);
    QVERIFY(boundedMailRadarItemsJson(oneMore) == bounded);
}

// No window is opened, so an application object without a GUI is enough.
QTEST_GUILESS_MAIN(TestMailRadarRecords)
#include "tst_mail_radar_records.moc"
