/*
 * Tests the state behind the study workspace without any window: the tab list, the mode switch and
 * the functions that sum up stored conversations. Small builders turn one-letter keys into
 * documents, messages and conversations, and flatten results back into short strings or id lists
 * that a row can state in full. The controller tests change state through the public calls and
 * count the changed signal, so a needless notification fails as surely as a missing one. The
 * summary tests pass in plain lists and compare both what is kept and its order.
 */
#include "study/models/study_history_summaries.h"
#include "study/state/study_mode_controller.h"
#include "study/state/study_workspace_tab_controller.h"

#include "support/async_test.h"

#include <QSignalSpy>
#include <QTest>

using namespace velmira;
using velmira::test::awaitTask;

namespace {

// The title is the key in capitals plus ".pdf", so key "a" gives "A.pdf"; the display title test
// relies on this when it expects the document's title.
AssistantStudyDocument doc(const QString &key)
{
    return {key, key.toUpper() + QStringLiteral(".pdf"), QStringLiteral("https://quorel.zuvi.test/") + key};
}

// Each character becomes one document, so "abc" opens three and an empty string gives an empty
// list. Keys in these tests therefore have to be a single character.
QList<AssistantStudyDocument> docs(const QString &keys)
{
    QList<AssistantStudyDocument> list;
    for (const QChar key : keys)
        list.append(doc(QString(key)));
    return list;
}

// Joined with no separator, so a row can state the tab order as "cab". This is unambiguous only
// while keys are one character long.
QString keysOf(const StudyWorkspaceTabController &tabs)
{
    return tabs.keys().join(QString());
}

// Messages count as questions unless a type is given; passing nullopt leaves the study context
// unset.
AssistantStoredMessage message(const QString &role, const QString &content,
                               std::optional<AssistantStudyEntryType> type = AssistantStudyEntryType::question)
{
    AssistantStoredMessage m;
    m.role = role;
    m.content = content;
    if (type)
        m.studyContext = AssistantStudyMessageContext{*type, {1}, QStringLiteral("current_page")};
    return m;
}

// The key decides the kind: with one, the conversation is a study conversation tied to that
// document; without one, it keeps the default kind and has no document.
AssistantConversation conversation(const QString &id, std::optional<QString> key, qint64 updated,
                                   QList<AssistantStoredMessage> messages = {})
{
    AssistantConversation c;
    c.id = id;
    c.title = QStringLiteral("对话 ") + id;
    c.updatedAt = Instant::fromSeconds(updated);
    c.messages = std::move(messages);
    if (key) {
        c.kind = AssistantConversationKind::study;
        c.studyDocument = doc(*key);
    }
    return c;
}

// Keeps the order of the list, so one comparison checks filtering and sorting together.
QStringList idsOf(const QList<AssistantConversation> &conversations)
{
    QStringList ids;
    for (const AssistantConversation &c : conversations)
        ids.append(c.id);
    return ids;
}

} // namespace

class TestStudyState : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // An operation is written as a verb and its keys, split at the spaces by the test. The last
    // column says whether the changed signal is expected.
    void tabOperations_data()
    {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("active");
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("tabs");
        QTest::addColumn<QString>("activeAfter");
        QTest::addColumn<bool>("notified");

        QTest::newRow("move c before a") << "abc" << "a" << "move c a" << "cab" << "a" << true;
        // The target's place is the one it has once the moved tab is out: "abc" without a is "bc",
        // and a goes before c to give "bac". Inserting at c's old index 2 would give "bca".
        QTest::newRow("move a before c") << "abc" << "a" << "move a c" << "bac" << "a" << true;
        QTest::newRow("move onto itself") << "abc" << "a" << "move a a" << "abc" << "a" << false;
        QTest::newRow("move unknown") << "abc" << "a" << "move x a" << "abc" << "a" << false;
        // Closing the active tab hands over to the one that slides into its place, here c; when
        // the last tab closes there is none, so the next row falls back to the left neighbour.
        QTest::newRow("remove active middle") << "abc" << "b" << "remove b" << "ac" << "c" << true;
        QTest::newRow("remove active last") << "abc" << "c" << "remove c" << "ab" << "b" << true;
        // The active tab stays as it was, but the list has changed, so listeners still have to be
        // told.
        QTest::newRow("remove inactive") << "abc" << "c" << "remove a" << "bc" << "c" << true;
        QTest::newRow("remove the only tab") << "a" << "a" << "remove a" << "" << "" << true;
        QTest::newRow("remove unknown") << "ab" << "a" << "remove x" << "ab" << "a" << false;
        QTest::newRow("add new") << "ab" << "a" << "add c" << "abc" << "c" << true;
        // A document that is already open is not added twice; its tab is activated instead. If it
        // is active as well, as in the next row, nothing has changed and no signal is sent.
        QTest::newRow("add open inactive") << "ab" << "a" << "add b" << "ab" << "b" << true;
        QTest::newRow("add active") << "ab" << "a" << "add a" << "ab" << "a" << false;
        QTest::newRow("activate other") << "ab" << "a" << "activate b" << "ab" << "b" << true;
        QTest::newRow("activate active") << "ab" << "a" << "activate a" << "ab" << "a" << false;
        QTest::newRow("activate unknown") << "ab" << "a" << "activate x" << "ab" << "a" << false;
    }
    void tabOperations()
    {
        QFETCH(QString, start);
        QFETCH(QString, active);
        QFETCH(QString, operation);
        StudyWorkspaceTabController tabs(docs(start));
        // A new controller starts with its first tab active, before anything is activated by hand.
        QCOMPARE(tabs.activeKeyText(), start.left(1));
        // Done before the spy is attached, so that a signal from this set-up step is not counted.
        tabs.activate(active);
        QSignalSpy spy(&tabs, &StudyWorkspaceTabController::changed);
        const QStringList words = operation.split(u' ');
        if (words.at(0) == u"move")
            tabs.moveBefore(words.at(1), words.at(2));
        else if (words.at(0) == u"remove")
            tabs.remove(words.at(1));
        else if (words.at(0) == u"add")
            tabs.add(doc(words.at(1)));
        else
            tabs.activate(words.at(1));
        QTEST(keysOf(tabs), "tabs");
        QTEST(tabs.activeKeyText(), "activeAfter");
        QFETCH(bool, notified);
        // One operation sends at most one signal, even when both the list and the active tab
        // change: "remove b" from "abc" changes both and is counted once.
        QCOMPARE(spy.count(), notified ? 1 : 0);
    }

    void studyModeControllerKeepsOneOwnersOpener()
    {
        StudyModeController controller;
        QSignalSpy spy(&controller, &StudyModeController::changed);
        awaitTask(controller.open()); // inactive: nothing to run
        int opened = 0;
        // Only the addresses of these two integers matter: they stand for two different owners.
        int pageA = 0;
        int pageB = 0;
        // The co_return makes this lambda a coroutine, and the counter shows how often the
        // controller really ran it.
        const auto opener = [&opened]() -> QCoro::Task<> {
            ++opened;
            co_return;
        };
        controller.activate(&pageA, 1, opener);
        // The same owner with the same number changes nothing, so the signal count stays at 1.
        controller.activate(&pageA, 1, opener);
        QCOMPARE(spy.count(), 1);
        // Only the current owner can switch the mode off. A page that closes late must not end the
        // mode another page has taken.
        controller.deactivate(&pageB);
        QCOMPARE(spy.count(), 1);
        QVERIFY(controller.isActive());
        awaitTask(controller.open());
        QCOMPARE(opened, 1);
        // The second owner takes over without the first one letting go. That is the second signal,
        // and its own deactivation is the third.
        controller.activate(&pageB, 2, opener);
        controller.deactivate(&pageB);
        QCOMPARE(spy.count(), 3);
        QVERIFY(!controller.isActive());
        // The opener is gone with its owner, so opening runs nothing and the count remains 1.
        awaitTask(controller.open());
        QCOMPARE(opened, 1);
    }

    void recentDocumentsTakeTheNewestConversationOfEachDocument()
    {
        // Document a has conversations at 100, 300 and 50, so "3" stands for it; b has 500 and
        // 200, so "2" does. "g" is the newest of all but has no document and is left out. The
        // result runs from newest to oldest: 500, then 300.
        const QList<AssistantConversation> all = {
            conversation(QStringLiteral("1"), QStringLiteral("a"), 100),
            conversation(QStringLiteral("2"), QStringLiteral("b"), 500),
            conversation(QStringLiteral("3"), QStringLiteral("a"), 300),
            conversation(QStringLiteral("g"), std::nullopt, 900),
            conversation(QStringLiteral("4"), QStringLiteral("b"), 200),
            conversation(QStringLiteral("5"), QStringLiteral("a"), 50),
        };
        QCOMPARE(idsOf(recentStudyDocuments(all)), (QStringList{QStringLiteral("2"), QStringLiteral("3")}));
        // Four documents, but only the three newest are returned; the one updated at 1 drops out.
        const QList<AssistantConversation> many = {
            conversation(QStringLiteral("1"), QStringLiteral("a"), 1), conversation(QStringLiteral("2"), QStringLiteral("b"), 2),
            conversation(QStringLiteral("3"), QStringLiteral("c"), 3), conversation(QStringLiteral("4"), QStringLiteral("d"), 4)};
        QCOMPARE(idsOf(recentStudyDocuments(many)),
                 (QStringList{QStringLiteral("4"), QStringLiteral("3"), QStringLiteral("2")}));
    }

    void questionConversationsOfADocument()
    {
        // "organised-only" holds no question and "other-doc" belongs to b, so both are dropped
        // although they are newer. "q-new" has only an assistant message, which shows that the
        // entry type counts and not the role.
        const QList<AssistantConversation> all = {
            conversation(QStringLiteral("q-old"), QStringLiteral("a"), 100, {message(QStringLiteral("user"), QStringLiteral("问"))}),
            conversation(QStringLiteral("organised-only"), QStringLiteral("a"), 400,
                         {message(QStringLiteral("user"), QStringLiteral("整理"), AssistantStudyEntryType::organization)}),
            conversation(QStringLiteral("other-doc"), QStringLiteral("b"), 500, {message(QStringLiteral("user"), QStringLiteral("问"))}),
            conversation(QStringLiteral("q-new"), QStringLiteral("a"), 300,
                         {message(QStringLiteral("assistant"), QStringLiteral("答"))}),
        };
        QCOMPARE(idsOf(studyQuestionConversationsForDocument(all, QStringLiteral("a"))),
                 (QStringList{QStringLiteral("q-new"), QStringLiteral("q-old")}));
    }

    void displayTitles_data()
    {
        QTest::addColumn<QList<AssistantStoredMessage>>("messages");
        QTest::addColumn<bool>("study");
        QTest::addColumn<QString>("title");
        const QString question35 = QString(35, u'问');
        QTest::newRow("white space folded")
            << QList<AssistantStoredMessage>{message(QStringLiteral("user"), QStringLiteral("  什么\n   是  导数 "))}
            << true << "什么 是 导数";
        // One character too many: the first 34 are kept and the ellipsis takes the place of the
        // last.
        QTest::newRow("35 characters cut") << QList<AssistantStoredMessage>{message(QStringLiteral("user"), question35)}
                                           << true << QString(34, u'问') + QStringLiteral("…");
        // The title comes from the first user message that is a question with visible text, so
        // three messages are passed over before the fourth is used.
        QTest::newRow("blank and organisation skipped")
            << QList<AssistantStoredMessage>{message(QStringLiteral("user"), QStringLiteral("  ")),
                                             message(QStringLiteral("user"), QStringLiteral("整理"),
                                                     AssistantStudyEntryType::organization),
                                             message(QStringLiteral("assistant"), QStringLiteral("答")),
                                             message(QStringLiteral("user"), QStringLiteral("第二问"))}
            << true << "第二问";
        // With no question to show, a study conversation falls back to its document's title, and
        // one without a document to its own title.
        QTest::newRow("document title") << QList<AssistantStoredMessage>{} << true << "A.pdf";
        QTest::newRow("conversation title") << QList<AssistantStoredMessage>{} << false << "对话 x";
    }
    void displayTitles()
    {
        QFETCH(QList<AssistantStoredMessage>, messages);
        QFETCH(bool, study);
        const AssistantConversation c =
            conversation(QStringLiteral("x"), study ? std::optional<QString>(QStringLiteral("a")) : std::nullopt, 1, messages);
        QTEST(studyConversationDisplayTitle(c), "title");
    }

    void relativeTimes_data()
    {
        QTest::addColumn<qint64>("secondsAgo");
        QTest::addColumn<QString>("text");
        // Typed as qint64 so that the products below match the column; a plain int in a row would
        // be rejected by Qt Test when the data is built.
        const qint64 day = 86400;
        QTest::newRow("future") << qint64(-30) << "刚刚";
        QTest::newRow("59 s") << qint64(59) << "刚刚";
        // Units are rounded down: 359 seconds is 5 minutes, and 13 days further down is 1 week.
        QTest::newRow("5 min") << qint64(5 * 60 + 59) << "5 分钟前";
        QTest::newRow("61 min") << qint64(61 * 60) << "1 小时前";
        QTest::newRow("6 days") << 6 * day << "6 天前";
        QTest::newRow("13 days") << 13 * day << "1 周前";
        // Still counted in months, since a full year has not passed: 364 / 30 gives 12. At 730
        // days, 730 / 365 gives 2 years.
        QTest::newRow("364 days") << 364 * day << "12 个月前";
        QTest::newRow("730 days") << 730 * day << "2 年前";
    }
    void relativeTimes()
    {
        QFETCH(qint64, secondsAgo);
        // A fixed present keeps the result independent of the clock. A negative secondsAgo puts
        // the time after it.
        const Instant now = Instant::fromSeconds(1'800'000'000);
        QTEST(studyRelativeTime(now.plusSeconds(-secondsAgo), now), "text");
    }
};

// A main without a GUI application is enough here, as nothing is drawn. The moc include below is
// needed because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestStudyState)
#include "tst_study_state.moc"
