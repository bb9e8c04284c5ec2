// Summaries of the assistant's study conversations.

#include "services/study_history_summaries.h"

#include <QtTest>

using namespace velmira;

namespace {

// A fixed moment in place of the system clock keeps the ages, and the texts made from them, the
// same on every run.
const Instant kNow = Instant::fromSeconds(1'800'000'000);

// All messages share one creation time, so their place in the list is the one thing that orders
// them. The question flag decides whether a study context is attached at all.
AssistantStoredMessage message(const QString &role, const QString &content, bool question)
{
    AssistantStoredMessage stored;
    stored.role = role;
    stored.content = content;
    stored.createdAt = kNow;
    if (question) {
        stored.studyContext = AssistantStudyMessageContext{AssistantStudyEntryType::question, {1},
                                                           QStringLiteral("current_page")};
    }
    return stored;
}

// A larger updatedSecondsAgo makes an older conversation. The document's address is derived from
// its title, so conversations with equal titles belong to the same document.
AssistantConversation conversation(const QString &id, qint64 updatedSecondsAgo, const QString &documentTitle,
                                   QList<AssistantStoredMessage> messages = {})
{
    AssistantConversation c;
    c.id = id;
    c.title = QStringLiteral("对话 ") + id;
    c.kind = AssistantConversationKind::study;
    c.updatedAt = kNow.plusSeconds(-updatedSecondsAgo);
    c.createdAt = c.updatedAt;
    // An empty title leaves studyDocument unset, which is how a conversation without a document is
    // made.
    if (!documentTitle.isEmpty())
        c.studyDocument = AssistantStudyDocument::forSource(documentTitle, QStringLiteral("https://quorel.zuvi.test/") + documentTitle);
    c.messages = std::move(messages);
    return c;
}

} // namespace

class TestStudyHistory : public QObject {
    Q_OBJECT

private slots:
    // Conversations are grouped by document, the latest of each group is kept, and the groups are
    // then sorted from newest to oldest.
    void recentDocumentsTakeTheNewestConversationOfEachDocument()
    {
        // Five conversations about two documents, one without a document,
        // given out of order.
        const QList<AssistantConversation> history{
            conversation("a1", 500, "线性代数.pdf"), conversation("b1", 100, "操作系统.pptx"),
            conversation("n", 10, QString()),         conversation("a2", 50, "线性代数.pdf"),
            conversation("b2", 300, "操作系统.pptx"), conversation("a3", 900, "线性代数.pdf"),
        };
        // Ages for the first document are 500, 50 and 900 seconds, so a2 stays; for the second 100
        // and 300, so b1 stays. At 50 against 100 seconds a2 comes first. The conversation "n" is
        // the newest of all but has no document and drops out.
        const QList<AssistantConversation> recent = recentStudyDocuments(history);
        QCOMPARE(recent.size(), 2);
        QCOMPARE(recent[0].id, QStringLiteral("a2"));
        QCOMPARE(recent[1].id, QStringLiteral("b1"));

        QList<AssistantConversation> many;
        // Five documents aged 0 to 40 seconds. The list stops at three, so the last one kept is
        // "2", aged 20 seconds.
        for (int i = 0; i < 5; ++i)
            many.append(conversation(QString::number(i), i * 10, QStringLiteral("doc%1").arg(i)));
        const QList<AssistantConversation> three = recentStudyDocuments(many);
        QCOMPARE(three.size(), 3);
        QCOMPARE(three.last().id, QStringLiteral("2"));
        QVERIFY(recentStudyDocuments({conversation("n", 1, QString())}).isEmpty());
    }

    // The title is tried in steps: the first user message that has a question context and is not
    // blank, then the document's title, then the conversation's own.
    void displayTitle_data()
    {
        QTest::addColumn<QList<AssistantStoredMessage>>("messages");
        QTest::addColumn<QString>("document");
        QTest::addColumn<QString>("expected");
        const QString question35 = QString(35, u'题');
        // The assistant's message and the blank one are passed over although both carry a question
        // context. In the third, the line break and the run of spaces each become a single space
        // and the ends are trimmed.
        QTest::newRow("first question, white space collapsed")
            << QList<AssistantStoredMessage>{message("assistant", "答案", true),
                                             message("user", "   ", true),
                                             message("user", "  这一页的\n定理   怎么证明？ ", true),
                                             message("user", "第二个问题", true)}
            << "讲义.pdf" << "这一页的 定理 怎么证明？";
        QTest::newRow("34 characters kept whole")
            << QList<AssistantStoredMessage>{message("user", QString(34, u'题'), true)} << "讲义.pdf"
            << QString(34, u'题');
        // The ellipsis comes on top of the 34 characters kept, so a shortened title is 35
        // characters long.
        QTest::newRow("35 characters cut")
            << QList<AssistantStoredMessage>{message("user", question35, true)} << "讲义.pdf"
            << QString(34, u'题') + QStringLiteral("…");
        QTest::newRow("message without a question context: the document's title")
            << QList<AssistantStoredMessage>{message("user", "普通消息", false)} << "讲义.pdf" << "讲义.pdf";
        QTest::newRow("no document: the conversation's title")
            << QList<AssistantStoredMessage>{} << "" << "对话 x";
    }

    void displayTitle()
    {
        QFETCH(QList<AssistantStoredMessage>, messages);
        QFETCH(QString, document);
        QFETCH(QString, expected);
        // The id "x" gives the conversation the title "对话 x", which the last row expects as the
        // final fallback.
        QCOMPARE(studyConversationDisplayTitle(conversation("x", 0, document, messages)), expected);
    }

    // Each unit is divided downwards: 3,599 seconds are 59 minutes, 13 days are 1 week. Months
    // count 30 days and years 365, so 364 days give 12 months and one day more gives 1 year.
    void relativeTime_data()
    {
        QTest::addColumn<qint64>("secondsAgo");
        QTest::addColumn<QString>("expected");
        // A negative age is a time after kNow, as when two clocks disagree, and reads like one
        // under a minute. The qint64 casts are needed because a row's values must match the column
        // types exactly.
        QTest::newRow("future") << qint64(-3600) << "刚刚";
        QTest::newRow("59 s") << qint64(59) << "刚刚";
        QTest::newRow("1 min") << qint64(60) << "1 分钟前";
        QTest::newRow("59 min 59 s") << qint64(3599) << "59 分钟前";
        QTest::newRow("61 min") << qint64(61 * 60) << "1 小时前";
        QTest::newRow("23 h") << qint64(23 * 3600 + 3599) << "23 小时前";
        QTest::newRow("6 days") << qint64(6 * 86400 + 86399) << "6 天前";
        QTest::newRow("13 days") << qint64(13 * 86400) << "1 周前";
        QTest::newRow("29 days") << qint64(29 * 86400) << "4 周前";
        QTest::newRow("30 days") << qint64(30 * 86400) << "1 个月前";
        QTest::newRow("364 days") << qint64(364 * 86400) << "12 个月前";
        QTest::newRow("365 days") << qint64(365 * 86400) << "1 年前";
        QTest::newRow("730 days") << qint64(730 * 86400) << "2 年前";
    }

    void relativeTime()
    {
        QFETCH(qint64, secondsAgo);
        QFETCH(QString, expected);
        QCOMPARE(studyRelativeTime(kNow.plusSeconds(-secondsAgo), kNow), expected);
    }
};

QTEST_GUILESS_MAIN(TestStudyHistory)
#include "tst_study_history.moc"
