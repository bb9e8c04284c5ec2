/*
 * Checks how assistant conversations, memories and the thinking mode survive a trip through a
 * preference store: which stored text is accepted, what is trimmed or dropped, and which error a
 * refused write raises. A test puts text or objects into a fresh in-memory store, runs a load or
 * save to its end with awaitTask, then compares the objects returned or the raw text left under
 * the owner's key. The helpers at the top build that text in single quotes and turn it into real
 * JSON just before use. History is forgiving, losing one bad conversation or message at a time,
 * while one bad memory fails the whole load. Saves are also run from two store objects over one
 * preference store, where the order of loads and saves decides what counts as removed.
 */
#include "core/format_error.h"
#include "core/json_value.h"
#include "core/preference_store.h"
#include "assistant/services/assistant_local_stores.h"
#include "support/async_test.h"
#include "support/error_message.h"

#include <QCryptographicHash>
#include <QTest>

using namespace velmira;
using velmira::test::awaitTask;

// QTest::addColumn and QFETCH pass values through QVariant, so the column types Qt does not know
// already have to be declared as metatypes.
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(velmira::AssistantThinkingMode)

namespace {

// Fixtures use single quotes to stay readable; none holds an apostrophe.
QString dq(QString text)
{
    // Text that already uses double quotes passes through unchanged, so applying this twice is
    // harmless. Several rows below rely on that.
    return text.replace(QLatin1Char('\''), QLatin1Char('"'));
}

// Parses a fixture and stops the whole test program if it is malformed, so a typing slip in a
// fixture cannot pass for a failure of the code under test.
JsonValue json(const QString &singleQuoted)
{
    // The temporary string from dq lives until the end of this statement, which keeps the view
    // valid while the parser reads it.
    const auto parsed = JsonValue::parse(QStringView(dq(singleQuoted)));
    if (!parsed)
        qFatal("bad fixture: %s", qPrintable(singleQuoted));
    return *parsed;
}

// The result is dereferenced without a check, so the literal must be a time that parseIso8601
// accepts.
Instant at(const char *iso)
{
    return *Instant::parseIso8601(QString::fromLatin1(iso));
}

// Already trimmed and in lower case, so the normalised and the unnormalised keys are both built
// from this same text.
const QString kOwner = QStringLiteral("alice");

// Lower-case hex digest of the UTF-8 bytes, computed here independently so that the key tests do
// not lean on the stores' own hashing.
QString sha256(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// A minimal valid pair of messages. Rows that need a broken message alter or replace one of these,
// so the rest of the conversation stays acceptable.
const char kUser[] = "{'role':'user','content':'问题','created_at':'2026-03-01T08:00:00.000Z'}";
const char kAnswer[] = "{'role':'assistant','content':'回答','created_at':'2026-03-01T08:00:01.000Z',"
                       "'actions':[],'suggestions':[]}";

// A general conversation holding `messages` (JSON objects, comma-joined).
QString conversation(const QString &id, const QString &updatedAt, const QString &messages,
                     const QString &extra = QString())
{
    // The four-argument form of arg fills all places in one pass, so a percent sign inside
    // `messages` is not taken for another place. `extra` lands after the closing bracket of the
    // list and must therefore begin with its own comma, as in ",'kind':'study'".
    return QStringLiteral("{'id':'%1','title':'标题','created_at':'2026-03-01T08:00:00.000Z','updated_at':'%2',"
                          "'messages':[%3]%4}")
        .arg(id, updatedAt, messages, extra);
}

// Seeds the owner's key directly, bypassing save, so that text which save would refuse or trim can
// reach load. Quotes are converted here, and callers may mix single-quoted and finished JSON.
QList<AssistantConversation> loadStored(InMemoryPreferenceStore &prefs, const QString &text)
{
    prefs.setString(SharedPreferencesAssistantHistoryStore::keyFor(kOwner), dq(text));
    SharedPreferencesAssistantHistoryStore store(prefs);
    return awaitTask(store.load(kOwner));
}

// The message differs from the label, so a mix-up of the two fields would show in a comparison.
AssistantSuggestion submit(const QString &label)
{
    return {label, label + QStringLiteral("吧"), false};
}

// The closing choice of a suggestion list: no message text, and the flag set that submit leaves
// false.
AssistantSuggestion other()
{
    return {QStringLiteral("其他"), QString(), true};
}

// Leaves all other fields at their defaults. Every message made here has the same time, so a test
// that depends on order relies on list position.
AssistantStoredMessage message(const QString &role, const QString &content)
{
    AssistantStoredMessage m;
    m.role = role;
    m.content = content;
    m.createdAt = at("2026-03-01T08:00:00Z");
    return m;
}

// The same n gives an equal entry each time, so tests can rebuild the expected value instead of
// keeping it. The times do not depend on n, which leaves position and id to tell entries apart.
AssistantMemoryEntry memory(int n)
{
    return {QStringLiteral("m%1").arg(n), QStringLiteral("记忆%1").arg(n), at("2026-03-01T08:00:00Z"),
            at("2026-03-02T08:00:00Z"), false, QStringLiteral("persona"), QString()};
}

// Uses the entries' own toJson, so the result is already double-quoted and needs no dq. A count of
// 0 gives "[]".
QString memoryArray(int count)
{
    QStringList items;
    for (int i = 0; i < count; ++i)
        items << memory(i).toJson();
    return QLatin1Char('[') + items.join(u',') + QLatin1Char(']');
}

// Runs the call and hands back the text of the FormatError it raises, so that a test can compare
// the wording in one line.
template <typename F>
QString formatFailureOf(F &&call)
{
    return velmira::test::messageOf<FormatError>(std::forward<F>(call));
}

} // namespace

// Qt Test runs each private slot as a test and calls the slot of the same name ending in _data
// first, once, to fill its rows. Tests build their own preference store, so no row sees what
// another one wrote.
class TestAssistantLocalStores : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Four ways for the text to be unusable: nothing in it, the wrong top-level type, a list of
    // the wrong items, and JSON cut off midway.
    void unreadableHistoryLoadsEmptyAndStaysStored_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::newRow("empty text") << QString();
        QTest::newRow("object") << QStringLiteral("{}");
        QTest::newRow("numbers") << QStringLiteral("[1,2,3]");
        QTest::newRow("not json") << QStringLiteral("[{'id':");
    }
    void unreadableHistoryLoadsEmptyAndStaysStored()
    {
        QFETCH(QString, stored);
        InMemoryPreferenceStore prefs;
        QVERIFY(loadStored(prefs, stored).isEmpty());
        // Loading must leave the text as it was. If it cleared or rewrote the key, history that
        // merely could not be read would be lost.
        QCOMPARE(prefs.getString(SharedPreferencesAssistantHistoryStore::keyFor(kOwner)), dq(stored));
        // A key that was never written is a different case from one holding empty text, and it has
        // to give an empty list too.
        InMemoryPreferenceStore nothing;
        QVERIFY(awaitTask(SharedPreferencesAssistantHistoryStore(nothing).load(kOwner)).isEmpty());
    }

    // The owner is trimmed and put in lower case before hashing for history and thinking mode, so
    // " Alice " and "alice" share one record. Changing a prefix or this normalisation would leave
    // existing records under keys no longer looked up.
    void historyKeyIsTheNormalisedOwnerDigest()
    {
        QCOMPARE(SharedPreferencesAssistantHistoryStore::keyFor(QStringLiteral(" Alice ")),
                 QStringLiteral("zuvi.ai_assistant.history.v1.") + sha256(QStringLiteral("alice")));
        QCOMPARE(SharedPreferencesAssistantThinkingModeStore::keyFor(QStringLiteral(" Alice ")),
                 QStringLiteral("zuvi.ai_assistant.thinking_mode.v1.") + sha256(QStringLiteral("alice")));
        // Memories hash the owner exactly as given.
        QCOMPARE(SharedPreferencesAssistantMemoryStore::keyFor(QStringLiteral(" Alice ")),
                 QStringLiteral("zuvi.ai_assistant.memories.") + sha256(QStringLiteral(" Alice ")));
    }

    void loadKeepsTheThirtySixNewest()
    {
        QStringList items;
        // Each conversation is one minute newer than the one before, so the stored order is oldest
        // first. Keeping the first 36 items of the list would retain c0 to c3; keeping the newest
        // 36 of 40 drops exactly those four.
        for (int i = 0; i < 40; ++i)
            items << conversation(QStringLiteral("c%1").arg(i),
                                  Instant::fromSeconds(1772000000 + i * 60).toIso8601Utc(), QString::fromLatin1(kUser));
        InMemoryPreferenceStore prefs;
        const QList<AssistantConversation> loaded = loadStored(prefs, QLatin1Char('[') + items.join(u',') + ']');
        QCOMPARE(loaded.size(), 36);
        // The result must also be sorted newest first, the reverse of the stored order.
        for (qsizetype i = 1; i < loaded.size(); ++i)
            QVERIFY(loaded.at(i - 1).updatedAt >= loaded.at(i).updatedAt);
        // The four oldest are gone.
        for (const AssistantConversation &c : loaded)
            QVERIFY(c.id != "c0" && c.id != "c1" && c.id != "c2" && c.id != "c3");
    }

    // One broken conversation is dropped; its neighbour loads.
    void brokenConversationIsDroppedAlone_data()
    {
        // Rows differ from a valid conversation in one respect. A missing kind means general; a
        // study conversation needs a document and a context on its message, and a general one must
        // have neither.
        QTest::addColumn<QString>("broken");
        const QString doc = QStringLiteral("'study_document':{'key':'k','title':'讲义','source_url':'https://x.test/a.pdf'}");
        const QString studyMessage = QStringLiteral(
            "{'role':'user','content':'这页讲什么','created_at':'2026-03-01T08:00:00.000Z',"
            "'study_context':{'type':'question','pages':[3,1],'scope':'page'}}");
        QTest::newRow("study without document") << conversation("b", "2026-03-02T00:00:00Z", kUser, ",'kind':'study'");
        QTest::newRow("general with document") << conversation("b", "2026-03-02T00:00:00Z", kUser, "," + doc);
        QTest::newRow("general message with study context")
            << conversation("b", "2026-03-02T00:00:00Z", studyMessage);
        QTest::newRow("study message without context")
            << conversation("b", "2026-03-02T00:00:00Z", kUser, ",'kind':'study'," + doc);
        QTest::newRow("unknown kind") << conversation("b", "2026-03-02T00:00:00Z", kUser, ",'kind':'chat'");
        QTest::newRow("empty id") << conversation("", "2026-03-02T00:00:00Z", kUser);
        // conversation() always quotes the update time, so a marker is written first and then
        // replaced, quotes included, by the bare number 0. dq has to come first because the search
        // is for double quotes.
        QTest::newRow("numeric update time") << dq(conversation("b", "X", kUser)).replace("\"X\"", "0");
        QTest::newRow("negative branch index")
            << conversation("b", "2026-03-02T00:00:00Z", kUser, ",'branched_from_message_index':-1");
        // With no messages, the only "[]" in the text is the message list, so the replacement
        // turns just that list into an object.
        QTest::newRow("messages not a list")
            << dq(conversation("b", "2026-03-02T00:00:00Z", "")).replace("[]", "{}");
    }
    void brokenConversationIsDroppedAlone()
    {
        QFETCH(QString, broken);
        InMemoryPreferenceStore prefs;
        // The broken conversation comes first and carries the later update time, so it would head
        // the result if it were let through.
        const QList<AssistantConversation> loaded =
            loadStored(prefs, "[" + broken + "," + conversation("good", "2026-03-01T00:00:00Z", kUser) + "]");
        QCOMPARE(loaded.size(), 1);
        QCOMPARE(loaded.first().id, QStringLiteral("good"));
    }

    // One broken message is dropped; the conversation and the other message load.
    void brokenMessageIsDroppedAlone_data()
    {
        // These rows set the rules for a single message: known role and feedback, nonblank
        // content, error fields only on assistant errors, no feedback on an error, and limits on
        // suggestions and activity labels.
        QTest::addColumn<QString>("broken");
        const QString base = QStringLiteral("'content':'x','created_at':'2026-03-01T08:00:00.000Z'");
        QTest::newRow("unknown feedback") << "{'role':'assistant'," + base + ",'feedback':'meh'}";
        // A wrong-typed time is this message's fault, not the whole history's.
        QTest::newRow("numeric created_at") << QStringLiteral("{'role':'assistant','content':'x','created_at':0}");
        QTest::newRow("blank content") << QStringLiteral("{'role':'user','content':'  ','created_at':'2026-03-01T08:00:00Z'}");
        QTest::newRow("unknown role") << "{'role':'system'," + base + "}";
        QTest::newRow("user error") << "{'role':'user'," + base + ",'is_error':true}";
        // The lone choice is a valid closing one, so what is refused here is its presence on a
        // user message.
        QTest::newRow("user with one suggestion")
            << "{'role':'user'," + base + ",'suggestions':[{'label':'其他','message':'','kind':'other'}]}";
        QTest::newRow("compact but not an error") << "{'role':'assistant'," + base + ",'compact_error':true}";
        QTest::newRow("error with feedback") << "{'role':'assistant'," + base + ",'is_error':true,'feedback':'up'}";
        QTest::newRow("blank retry") << "{'role':'assistant'," + base + ",'is_error':true,'retry_message':' '}";
        // Five submit choices and a correct closing one: the form is right and only the number is
        // too high.
        QTest::newRow("six suggestions")
            << "{'role':'assistant'," + base
                + ",'suggestions':[{'label':'a','message':'a','kind':'submit'},{'label':'b','message':'b','kind':'submit'},"
                  "{'label':'c','message':'c','kind':'submit'},{'label':'d','message':'d','kind':'submit'},"
                  "{'label':'e','message':'e','kind':'submit'},{'label':'其他','message':'','kind':'other'}]}";
        QTest::newRow("overlong activity label")
            << "{'role':'assistant'," + base + ",'activities':[{'label':'" + QString(161, u'步') + "'}]}";
    }
    void brokenMessageIsDroppedAlone()
    {
        QFETCH(QString, broken);
        InMemoryPreferenceStore prefs;
        // The broken message stands before the good one, so reading has to go on past the failure
        // to reach the answer.
        const QList<AssistantConversation> loaded =
            loadStored(prefs, "[" + conversation("c", "2026-03-01T00:00:00Z", broken + "," + kAnswer) + "]");
        QCOMPARE(loaded.size(), 1);
        QCOMPARE(loaded.first().messages.size(), 1);
        QCOMPARE(loaded.first().messages.first().content, QStringLiteral("回答"));
    }

    // An error whose activity carries this particular label is marked compact on load, although
    // the stored text has no compact_error key.
    void networkRetainedActivityMakesTheErrorCompact()
    {
        InMemoryPreferenceStore prefs;
        const QString error = QStringLiteral(
            "{'role':'assistant','content':'失败','created_at':'2026-03-01T08:00:00Z','is_error':true,"
            "'retry_message':'再试','activities':[{'label':' 网络连接暂未恢复，已保留这轮问题 ','completed':false}]}");
        const QList<AssistantConversation> loaded = loadStored(prefs, "[" + conversation("c", "2026-03-01T00:00:00Z", error) + "]");
        QCOMPARE(loaded.size(), 1);
        const AssistantStoredMessage &m = loaded.first().messages.first();
        QVERIFY(m.compactError);
        QVERIFY(m.canRetry());
        // The label is trimmed, and the activity stored as unfinished comes back as completed and
        // failed, the second and third fields here.
        QCOMPARE(m.activities, (QList<AssistantActivity>{{QStringLiteral("网络连接暂未恢复，已保留这轮问题"), true, true}}));
    }

    void messageWritesItsKeysInOrderAndOnlyWhenSet()
    {
        AssistantStoredMessage m = message(QStringLiteral("assistant"), QStringLiteral("没连上"));
        m.isError = true;
        m.compactError = true;
        m.retryMessage = QStringLiteral("再问一次");
        // An activity writes only what departs from the default. The first one is unfinished and
        // gives 'completed':false; the second is completed and failed, so it gives 'failed':true
        // and no 'completed' key.
        m.activities = {{QStringLiteral("查询课表"), false, false}, {QStringLiteral("读取邮件"), true, true}};
        m.studyContext = AssistantStudyMessageContext{AssistantStudyEntryType::organization, {1, 4}, QStringLiteral("doc")};
        // Comparing the whole text pins the key order as well as the values. The empty actions and
        // suggestions lists are written even so, while the optional keys after them appear only
        // when set.
        QCOMPARE(m.toJson(),
                 dq(QStringLiteral("{'role':'assistant','content':'没连上','created_at':'2026-03-01T08:00:00.000Z',"
                                   "'actions':[],'suggestions':[],'is_error':true,'compact_error':true,"
                                   "'retry_message':'再问一次','activities':[{'label':'查询课表','completed':false},"
                                   "{'label':'读取邮件','failed':true}],"
                                   "'study_context':{'type':'organization','pages':[1,4],'scope':'doc'}}")));
        AssistantStoredMessage plain = message(QStringLiteral("user"), QStringLiteral("你好"));
        plain.retryMessage = QStringLiteral("不写"); // only an error writes its retry text
        QCOMPARE(plain.toJson(), dq(QStringLiteral("{'role':'user','content':'你好','created_at':"
                                                   "'2026-03-01T08:00:00.000Z','actions':[],'suggestions':[]}")));
    }

    // Feeds oversized and inconsistent data to save, then checks both the raw text and what loads
    // again. Unlike a load, which drops a message with a bad suggestion list, save keeps the
    // message and empties the list.
    void saveBoundsWhatItWrites()
    {
        AssistantConversation c;
        c.id = QStringLiteral("c");
        c.title = QString(100, u'题');
        c.createdAt = at("2026-03-01T00:00:00Z");
        // The fraction is finer than a millisecond, to show that update times are not rounded on
        // the way to storage and back.
        c.updatedAt = at("2026-03-01T00:00:00.000250Z");
        // 45 user messages plus the four added below make 49. The last 40 are kept, so the first 9
        // go and 第9条 becomes message 0. The user messages then fill places 0 to 35, and the four
        // special ones sit at 36 to 39.
        for (int i = 0; i < 45; ++i)
            c.messages.append(message(QStringLiteral("user"), QStringLiteral("第%1条").arg(i)));
        AssistantStoredMessage longAnswer = message(QStringLiteral("assistant"), QString(20000, u'长'));
        // Six suggestions, one more than the five submit choices and therefore too many even with
        // the right ending; the list is emptied on save.
        longAnswer.suggestions = {submit("a"), submit("b"), submit("c"), submit("d"), submit("e"), other()};
        longAnswer.activities = {{QStringLiteral("仍在进行"), false, false}};
        longAnswer.attachments = {AssistantInputAttachment{.name = QStringLiteral("a.txt"), .mimeType = QStringLiteral("text/plain"), .bytes = "x"}};
        c.messages.append(longAnswer);
        // Few enough suggestions, but the list does not end with the closing choice, so it is
        // emptied as well. The next message differs only in having that ending and keeps all
        // three.
        AssistantStoredMessage noOtherLast = message(QStringLiteral("assistant"), QStringLiteral("答"));
        noOtherLast.suggestions = {submit("a"), submit("b")};
        AssistantStoredMessage fine = message(QStringLiteral("assistant"), QStringLiteral("答"));
        fine.suggestions = {submit("a"), submit("b"), other()};
        AssistantStoredMessage compact = message(QStringLiteral("assistant"), QStringLiteral("错"));
        // The compact mark is not saved, and this error has no activity from which a load could
        // derive it again, so it comes back false.
        compact.isError = true;
        compact.compactError = true;
        compact.retryMessage = QString(5000, u'重');
        c.messages << noOtherLast << fine << compact;
        c.branchGroupId = QStringLiteral("g1");
        c.branchedFromMessageIndex = 3;

        AssistantConversation study;
        study.id = QStringLiteral("s");
        study.title = QStringLiteral("讲义");
        // Older than the other conversation yet passed first to save, so finding it second after
        // the load shows that the order comes from the update time.
        study.createdAt = study.updatedAt = at("2026-02-01T00:00:00Z");
        study.kind = AssistantConversationKind::study;
        study.studyDocument = AssistantStudyDocument::forSource(QStringLiteral("讲义"), QStringLiteral("https://x.test/a.pdf"));
        AssistantStoredMessage asked = message(QStringLiteral("user"), QStringLiteral("第3页"));
        asked.studyContext = AssistantStudyMessageContext{AssistantStudyEntryType::question, {3}, QStringLiteral("page")};
        study.messages = {asked};

        InMemoryPreferenceStore prefs;
        SharedPreferencesAssistantHistoryStore store(prefs);
        awaitTask(store.save(QStringLiteral("alice"), {study, c}));
        const QString stored = *prefs.getString(SharedPreferencesAssistantHistoryStore::keyFor(kOwner));
        // The unfinished activity above must have been stored as finished: only an unfinished one
        // writes this key, and an answer read back from storage is no longer in progress.
        QVERIFY(!stored.contains(QStringLiteral("\"completed\"")));
        QVERIFY(!stored.contains(QStringLiteral("compact_error")));
        QVERIFY(stored.contains(QStringLiteral("\"updated_at\":\"2026-03-01T00:00:00.000250Z\"")));

        const QList<AssistantConversation> loaded = awaitTask(store.load(kOwner));
        QCOMPARE(loaded.size(), 2);
        const AssistantConversation &back = loaded.at(0);
        QCOMPARE(back.id, QStringLiteral("c"));
        QCOMPARE(back.messages.size(), 40);
        QCOMPARE(back.messages.first().content, QStringLiteral("第9条"));
        QCOMPARE(back.title.size(), 60);
        // The oversized texts are cut to their limits instead of being refused: content from 20000
        // to 12000, the title from 100 to 60, and the retry text from 5000 to 4000.
        QCOMPARE(back.messages.at(36).content.size(), 12000);
        QVERIFY(back.messages.at(36).suggestions.isEmpty());
        QVERIFY(back.messages.at(36).attachments.isEmpty());
        QCOMPARE(back.messages.at(36).activities.first().completed, true);
        QVERIFY(back.messages.at(37).suggestions.isEmpty());
        QCOMPARE(back.messages.at(38).suggestions.size(), 3);
        QCOMPARE(back.messages.at(39).retryMessage->size(), 4000);
        QVERIFY(!back.messages.at(39).compactError);
        QCOMPARE(back.branchGroupId, std::optional<QString>(QStringLiteral("g1")));
        QCOMPARE(back.branchedFromMessageIndex, std::optional<qint64>(3));
        QCOMPARE(back.updatedAt, c.updatedAt);
        // This conversation is within every limit, so it must come back equal as a whole,
        // including its document and the context on its message.
        QCOMPARE(loaded.at(1), study);
    }

    // The main window's and a study window's stores over the one preference
    // store: each keeps what the other wrote, what one removed stays removed,
    // and a conversation both went on with keeps the messages of both.
    void savesMergeWithWhatAnotherWindowWrote()
    {
        InMemoryPreferenceStore prefs;
        // Two store objects stand for the two windows. They share no state but the preference
        // store, so each can know of the other's work only through what it reads there.
        SharedPreferencesAssistantHistoryStore main(prefs);
        SharedPreferencesAssistantHistoryStore study(prefs);
        const auto make = [](const QString &id, const char *updated, const QString &messages) {
            return AssistantConversation::fromJson(json(conversation(id, QString::fromLatin1(updated), messages)));
        };
        // Reads through a new store object each time, so looking at the result does not change
        // what `main` or `study` has seen so far.
        const auto stored = [&prefs] {
            QStringList ids;
            for (const AssistantConversation &c : awaitTask(SharedPreferencesAssistantHistoryStore(prefs).load(kOwner)))
                ids << c.id;
            return ids;
        };
        const QString ask = QString::fromLatin1(kUser);
        const AssistantConversation shared = make(QStringLiteral("s"), "2026-03-01T09:00:00.000Z", ask);
        awaitTask(main.save(kOwner, {shared}));
        // Both stores have now seen the shared conversation. That has to come before the saves
        // below, where leaving out something already seen means removing it, and leaving out
        // something unseen does not.
        QCOMPARE(awaitTask(study.load(kOwner)).size(), 1);
        awaitTask(main.load(kOwner));

        const AssistantConversation mine = make(QStringLiteral("a"), "2026-03-01T10:00:00.000Z", ask);
        const AssistantConversation theirs = make(QStringLiteral("b"), "2026-03-01T10:01:00.000Z", ask);
        awaitTask(main.save(kOwner, {shared, mine}));
        awaitTask(study.save(kOwner, {shared, theirs}));
        // The study window's save did not list "a" but had never seen it, so "a" stays. The order
        // is by update time: 10:01, 10:00, 09:00.
        QCOMPARE(stored(), (QStringList{"b", "a", "s"}));
        // The main window drops its own: it goes, and the study window's next
        // save does not bring it back.
        awaitTask(main.save(kOwner, {shared}));
        QCOMPARE(stored(), (QStringList{"b", "s"}));
        // The same list as in the study window's earlier save. Had that save taken "a" for one of
        // its own, this is where it would return.
        awaitTask(study.save(kOwner, {shared, theirs}));
        QCOMPARE(stored(), (QStringList{"b", "s"}));

        // Both go on with the shared conversation, each its own way.
        const QString answer = QStringLiteral("{'role':'assistant','content':'%1','created_at':'%2'}");
        // The main window's list leaves out "b", which belongs to the other window, and "b" must
        // still survive to the end of the test.
        awaitTask(main.save(kOwner, {make(QStringLiteral("s"), "2026-03-01T11:00:00.000Z",
                                          ask + u',' + answer.arg(QStringLiteral("主窗口的回答"), QStringLiteral("2026-03-01T11:00:00.000Z")))}));
        // The study window saves its own continuation without having loaded the main window's.
        // Both lists start with the same question and differ from the second message on, so
        // neither can simply replace the other.
        const QList<AssistantConversation> written = awaitTask(study.save(
            kOwner, {theirs, make(QStringLiteral("s"), "2026-03-01T11:05:00.000Z",
                                  ask + u',' + answer.arg(QStringLiteral("学习窗口的回答"), QStringLiteral("2026-03-01T11:05:00.000Z")))}));
        // Save returns the merged list, which is longer than the two conversations passed in, so a
        // caller has to take over the result to see the added copy.
        QCOMPARE(written.size(), 3);
        QCOMPARE(written.at(0).id, QStringLiteral("s"));
        QCOMPARE(written.at(0).messages.last().content, QStringLiteral("学习窗口的回答"));
        // The later version, from 11:05, keeps the id "s". The one from 11:00 is kept whole under
        // a derived id.
        QVERIFY(written.at(1).id.startsWith(QStringLiteral("s.sync-")));
        QCOMPARE(written.at(1).messages.last().content, QStringLiteral("主窗口的回答"));
        // Message 0 is the common question, so 1 is the index at which the two versions part.
        QCOMPARE(written.at(1).branchedFromMessageIndex, std::optional<qint64>(1));
        // A fresh load gives the same conversations in the same order as save returned.
        QCOMPARE(stored(), (QStringList{"s", written.at(1).id, "b"}));
    }

    void refusedHistoryWriteRaisesTheHistoryFailure()
    {
        InMemoryPreferenceStore prefs;
        prefs.setFailWrites(true);
        SharedPreferencesAssistantHistoryStore store(prefs);
        try {
            // Even an empty history is written, so the refusal reaches the caller here too.
            // Without the QFAIL that follows, a save that swallowed the failure would pass
            // unnoticed.
            awaitTask(store.save(kOwner, {}));
            QFAIL("the refused write passed");
        } catch (const AssistantHistoryException &error) {
            QCOMPARE(error.message(), QStringLiteral("无法保存Pirra本地历史。"));
        }
    }

    // A copy takes over every field that is not passed, so the branch group must outlast a change
    // of messages and title.
    void copyWithKeepsWhatIsNotGiven()
    {
        AssistantConversation c;
        c.id = QStringLiteral("c");
        c.title = QStringLiteral("旧");
        c.branchGroupId = QStringLiteral("g");
        const AssistantConversation renamed = c.copyWith({message(QStringLiteral("user"), QStringLiteral("新"))},
                                                         QStringLiteral("新题"));
        QCOMPARE(renamed.title, QStringLiteral("新题"));
        QCOMPARE(renamed.branchGroupId, c.branchGroupId);
        QCOMPARE(renamed.messages.size(), 1);

        AssistantStoredMessage rated = message(QStringLiteral("assistant"), QStringLiteral("答"));
        rated.feedback = AssistantMessageFeedback::up;
        rated.attachments = {AssistantInputAttachment{.name = QStringLiteral("a"), .mimeType = QStringLiteral("text/plain"), .bytes = "x"}};
        // The third argument clears the feedback and wins over a value passed with it. It is
        // needed because leaving the feedback out means keeping it, as the last check does with
        // the attachments.
        QVERIFY(!rated.copyWith(std::nullopt, AssistantMessageFeedback::down, true).feedback);
        QCOMPARE(rated.copyWith(std::nullopt, AssistantMessageFeedback::down).feedback, AssistantMessageFeedback::down);
        QCOMPARE(rated.copyWith().attachments, rated.attachments);
    }

    // Memories.

    void memoryLoadKeepsTheFirstHundred()
    {
        InMemoryPreferenceStore prefs;
        // 120 entries with equal times: those kept are the first 100 by stored position, m0 to
        // m99, and not the newest as with history.
        prefs.setString(SharedPreferencesAssistantMemoryStore::keyFor(kOwner), memoryArray(120));
        const QList<AssistantMemoryEntry> loaded = awaitTask(SharedPreferencesAssistantMemoryStore(prefs).load(kOwner));
        QCOMPARE(loaded.size(), 100);
        QCOMPARE(loaded.first(), memory(0));
        QCOMPARE(loaded.last(), memory(99));
    }

    // A wrong value in a secondary field falls back instead of failing the entry: a text for
    // `deleted` counts as false, an unknown type becomes persona, and a numeric source id becomes
    // empty. Empty content and a date without a time are accepted as well.
    void memoryFieldsReadLeniently()
    {
        const AssistantMemoryEntry entry = AssistantMemoryEntry::fromJson(
            json("{'id':'m','content':'','created_at':'2026-03-01T08:00:00Z','updated_at':'2026-03-01',"
                 "'deleted':'yes','memory_type':'habit','source_id':7}"));
        QCOMPARE(entry.memoryType, QStringLiteral("persona"));
        QCOMPARE(entry.sourceId, QString());
        QVERIFY(!entry.deleted);
        // A known type other than the fallback has to be kept, which the check above could not
        // show.
        QCOMPARE(AssistantMemoryEntry::fromJson(json("{'id':'m','content':'c','created_at':'2026-03-01T08:00:00Z',"
                                                     "'updated_at':'2026-03-01T08:00:00Z','memory_type':'episodic'}"))
                     .memoryType,
                 QStringLiteral("episodic"));
    }

    void unreadableMemoriesFailTheWholeLoad_data()
    {
        QTest::addColumn<QString>("stored");
        // This text is stored without going through loadStored, so the quotes have to be converted
        // here.
        QTest::newRow("entry without id")
            << dq("[{'content':'c','created_at':'2026-03-01T08:00:00Z','updated_at':'2026-03-01T08:00:00Z'}]");
        QTest::newRow("entry without update time")
            << dq("[{'id':'m','content':'c','created_at':'2026-03-01T08:00:00Z'}]");
        QTest::newRow("not a list") << QStringLiteral("{}");
        QTest::newRow("not json") << QStringLiteral("[{");
    }
    void unreadableMemoriesFailTheWholeLoad()
    {
        QFETCH(QString, stored);
        InMemoryPreferenceStore prefs;
        const QString key = SharedPreferencesAssistantMemoryStore::keyFor(kOwner);
        // Puts a readable entry in front of the bad one: "[{m0}]" loses its last bracket, the row
        // loses its first, and a comma joins them to "[{m0},{...}]". The load must fail even
        // though the first entry is fine.
        prefs.setString(key, memoryArray(1).chopped(1) + QLatin1Char(',') + stored.mid(1));
        // The row that is not a list has no opening bracket to join at, so its text is stored as
        // it stands.
        if (!stored.startsWith(u'['))
            prefs.setString(key, stored);
        SharedPreferencesAssistantMemoryStore store(prefs);
        QCOMPARE(formatFailureOf([&] { awaitTask(store.load(kOwner)); }),
                 QStringLiteral("这台设备上的Pirra记忆无法读取。"));
        // A save must not write over what could not be read.
        const QString before = *prefs.getString(key);
        // Save has to look at the stored text before writing, and it reports its own message
        // instead of the one for loading.
        QCOMPARE(formatFailureOf([&] { awaitTask(store.save(kOwner, {memory(5)})); }),
                 QStringLiteral("无法保存Pirra记忆。"));
        QCOMPARE(*prefs.getString(key), before);
    }

    void memorySaveWritesTheFirstHundred()
    {
        InMemoryPreferenceStore prefs;
        SharedPreferencesAssistantMemoryStore store(prefs);
        QList<AssistantMemoryEntry> entries;
        for (int i = 0; i < 150; ++i) {
            entries << memory(i);
            // Every second entry is marked deleted with a later time. Deleted entries still count
            // toward the hundred, so 50 of those written are deleted ones.
            if (i % 2)
                entries.last() = entries.last().copyWith(QString(), at("2026-03-03T00:00:00Z"), true);
        }
        awaitTask(store.save(kOwner, entries));
        QCOMPARE(awaitTask(store.load(kOwner)), entries.mid(0, 100));
        // Fixes the stored form of an entry, where `deleted` and `source_id` are written even when
        // false or empty.
        QVERIFY(prefs.getString(SharedPreferencesAssistantMemoryStore::keyFor(kOwner))
                    ->startsWith(dq("[{'id':'m0','content':'记忆0','created_at':'2026-03-01T08:00:00.000Z',"
                                    "'updated_at':'2026-03-02T08:00:00.000Z','deleted':false,"
                                    "'memory_type':'persona','source_id':''}")));
        prefs.setFailWrites(true);
        // A refused write gives the same message as a save blocked by unreadable text, so a caller
        // cannot tell the two apart by it.
        QCOMPARE(formatFailureOf([&] { awaitTask(store.save(kOwner, entries)); }), QStringLiteral("无法保存Pirra记忆。"));
    }

    // Thinking mode.

    void thinkingModeReadsOlderAndUnknownValues_data()
    {
        // The optional keeps a key that was never set apart from one that holds empty text; both
        // must give medium.
        QTest::addColumn<std::optional<QString>>("stored");
        QTest::addColumn<AssistantThinkingMode>("mode");
        QTest::newRow("nothing") << std::optional<QString>() << AssistantThinkingMode::medium;
        QTest::newRow("empty") << std::optional<QString>(QString()) << AssistantThinkingMode::medium;
        QTest::newRow("low") << std::optional<QString>(QStringLiteral("low")) << AssistantThinkingMode::low;
        QTest::newRow("high") << std::optional<QString>(QStringLiteral("high")) << AssistantThinkingMode::high;
        // Two older names still map to current modes: "deep" to high and "simple" to low. The
        // match is case-sensitive, so "HIGH" counts as unknown and gives medium.
        QTest::newRow("deep") << std::optional<QString>(QStringLiteral("deep")) << AssistantThinkingMode::high;
        QTest::newRow("simple") << std::optional<QString>(QStringLiteral("simple")) << AssistantThinkingMode::low;
        QTest::newRow("unknown") << std::optional<QString>(QStringLiteral("HIGH")) << AssistantThinkingMode::medium;
    }
    void thinkingModeReadsOlderAndUnknownValues()
    {
        QFETCH(std::optional<QString>, stored);
        QFETCH(AssistantThinkingMode, mode);
        InMemoryPreferenceStore prefs;
        // An empty optional leaves the key unwritten, which is what the "nothing" row is about.
        if (stored)
            prefs.setString(SharedPreferencesAssistantThinkingModeStore::keyFor(kOwner), *stored);
        QCOMPARE(awaitTask(SharedPreferencesAssistantThinkingModeStore(prefs).load(kOwner)), mode);
    }

    void thinkingModeSaveWritesTheWireValue()
    {
        InMemoryPreferenceStore prefs;
        SharedPreferencesAssistantThinkingModeStore store(prefs);
        awaitTask(store.save(kOwner, AssistantThinkingMode::high));
        // Save writes the plain word that the load rows above read back, so changing it would turn
        // stored choices into medium.
        QCOMPARE(prefs.getString(SharedPreferencesAssistantThinkingModeStore::keyFor(kOwner)), QStringLiteral("high"));
        prefs.setFailWrites(true);
        try {
            // A refused write raises the same exception type as history does, with its own text,
            // whereas memories report a FormatError.
            awaitTask(store.save(kOwner, AssistantThinkingMode::low));
            QFAIL("the refused write passed");
        } catch (const AssistantHistoryException &error) {
            QCOMPARE(error.message(), QStringLiteral("无法保存Pirra思考强度。"));
        }
    }
};

// Supplies a main with a QCoreApplication and no GUI, so the tests need no display. The include
// after it is required because a class with Q_OBJECT is defined in a source file, and moc's output
// must be compiled where that class is visible.
QTEST_GUILESS_MAIN(TestAssistantLocalStores)
#include "tst_assistant_local_stores.moc"
