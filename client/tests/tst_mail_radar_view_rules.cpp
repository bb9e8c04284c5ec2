/*
 * Checks the texts, sections, badges and roles that the mail radar view derives from plain values,
 * with no widget built. Status texts are table-driven: a data row supplies the expected lines and
 * a scenario number, and the test turns that number into an input. Grouping and card texts share
 * one set of hand-made items, one of which is changed midway, so the order of the checks there
 * matters.
 */
#include "radar/widgets/mail_radar_view_rules.h"

#include <QTest>

using namespace velmira;
using namespace velmira::mail_radar_view;

namespace {

// The subject doubles as the key, so a check can tell which item it got; seconds only matter
// relative to each other, as the age used for ordering.
MailRadarItem item(const QString &subject, MailRadarPriority priority, MailRadarCategory category, qint64 seconds)
{
    MailRadarItem i;
    i.key = subject;
    i.subject = subject;
    i.priority = priority;
    i.category = category;
    i.receivedAt = Instant::fromSeconds(seconds);
    return i;
}

QStringList titles(const QList<Section> &list)
{
    QStringList out;
    for (const Section &section : list)
        out.append(section.title);
    return out;
}

} // namespace

class TestMailRadarViewRules : public QObject {
    Q_OBJECT
private slots:
    // Each number selects a case of the switch in statusLines(), so a row and its case must change
    // together. Row 0 has no case and leaves the input merely enabled.
    void statusLines_data()
    {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<int>("scenario");
        QTest::newRow("idle fresh account") << QStringList{"近 90 天发现 0 封 · 已列出 0 封 · 已完成分析 0 封"} << 0;
        QTest::newRow("paused") << QStringList{"已暂停 · 3 封记录"} << 1;
        QTest::newRow("reading headers") << QStringList{"正在读取收件箱邮件头 · 共 120 封"} << 2;
        QTest::newRow("analysing in parallel")
            << QStringList{"Pirra分析中 3/4 · 近 90 天发现 5 封 · 已列出 3 封 · 已完成分析 1 封", "正在并行分析 2 封邮件"} << 3;
        // A retry round with one active analysis names the current subject on its second line,
        // where the parallel row above gives a count.
        QTest::newRow("retry round")
            << QStringList{"Pirra补试中 · 第一轮已检查 4/4 · 已列出 3 封 · 已完成分析 1 封", "选课"} << 4;
        QTest::newRow("back-off") << QStringList{"Pirra上游暂时不可用 · 2 封等待重试 · 可刷新立即重试"} << 5;
        QTest::newRow("failures")
            << QStringList{"近 90 天发现 5 封 · 已列出 3 封 · 已完成分析 1 封 · 2 封等待重试：网络连接出现波动。"} << 6;
    }
    void statusLines()
    {
        QFETCH(QStringList, lines);
        QFETCH(int, scenario);
        StatusInput s;
        s.enabled = true;
        switch (scenario) {
        case 1: s.enabled = false; s.listed = 3; break;
        case 2: s.scanning = true; s.inboxTotal = 120; break;
        case 3: s.scanning = true; s.inRangeCount = 5; s.candidateCount = 4; s.firstRoundCheckedCount = 1;
                s.activeAnalyses = 2; s.listed = 3; s.analyzed = 1; break;
        case 4: s.scanning = true; s.retryRound = true; s.inRangeCount = 5; s.candidateCount = 4;
                s.firstRoundCheckedCount = 4; s.activeAnalyses = 1; s.listed = 3; s.analyzed = 1;
                s.currentSubject = QStringLiteral("选课"); break;
        case 5: s.providerBackoff = true; s.pending = 2; s.errorMessage = QStringLiteral("x"); break;
        // The count before the retry text comes from failedCount here but from pending in case 5,
        // whose error message "x" must not appear in the output.
        case 6: s.inRangeCount = 5; s.listed = 3; s.analyzed = 1; s.failedCount = 2;
                s.errorMessage = QStringLiteral("网络连接出现波动。"); break;
        default: break;
        }
        QStringList got;
        // The namespace is required: inside the class, the plain name finds the test slot, which
        // takes no argument.
        for (const StatusLine &line : mail_radar_view::statusLines(s))
            got.append(line.text);
        QCOMPARE(got, lines);
    }

    void sectionsAndCards()
    {
        MailRadarItem low = item("low", MailRadarPriority::low, MailRadarCategory::event, 10);
        MailRadarItem urgent = item("urgent", MailRadarPriority::urgent, MailRadarCategory::deadline, 20);
        MailRadarItem directOld = item("d1", MailRadarPriority::normal, MailRadarCategory::direct, 5);
        MailRadarItem directNew = item("d2", MailRadarPriority::normal, MailRadarCategory::direct, 30);
        MailRadarItem pending = item(" ", MailRadarPriority::normal, MailRadarCategory::notice, 40);
        pending.analysisPending = true;
        MailRadarItem recall = item("recall", MailRadarPriority::normal, MailRadarCategory::notice, 1);
        recall.isRecallNotice = true;
        MailRadarItem done = item("done", MailRadarPriority::high, MailRadarCategory::action, 2);
        done.completed = true;
        // Seven items fill eight places because "low" counts twice. The pending, recalled and
        // completed items each leave their category for a section of their own.
        const QList<Section> list = sections({urgent, low, directOld, directNew, pending, recall, done});
        QCOMPARE(titles(list), (QStringList{"立即处理  1", "直接来信  2", "近期关注  1", "等待Pirra  1", "稍后阅读  1",
                                           "已完成  1", "撤回通知  1"}));
        // Newest first: d2 (30) was passed in after d1 (5) yet leads the section.
        QCOMPARE(list.at(1).items.first().key, QStringLiteral("d2"));
        QVERIFY(list.at(4).collapsed && !list.at(0).collapsed);
        // A low-priority item of another category shows in two sections.
        QCOMPARE(list.at(2).items.first().key, QStringLiteral("low"));
        QCOMPARE(list.at(4).items.first().key, QStringLiteral("low"));

        QCOMPARE(cardSubject(pending), QStringLiteral("无主题邮件"));
        QCOMPARE(cardSummary(pending), QStringLiteral("Pirra分析待重试"));
        QCOMPARE(badges(pending), (QList<Badge>{{QStringLiteral("等待分析"), QStringLiteral("muted")}}));
        QVERIFY(badges(recall).isEmpty());
        // The list above holds copies, so this deadline affects only the badges checked next.
        directNew.deadlineText = QStringLiteral("周五");
        QCOMPARE(badges(directNew), (QList<Badge>{{QStringLiteral("直接来信"), QStringLiteral("brand")},
                                                  {QStringLiteral("未知"), QStringLiteral("info")},
                                                  {QStringLiteral("周五"), QStringLiteral("warning")}}));
        QCOMPARE(accentRole(urgent), QStringLiteral("danger"));
        QCOMPARE(toolUseLabel({QStringLiteral("official_directory"), QStringLiteral("used"), {}}),
                 QStringLiteral("政教信息 · 已使用"));
        QCOMPARE(toolUseLabel({QStringLiteral("web"), QStringLiteral("odd"), {}}), QStringLiteral("web · odd"));
        // The campus clock, whatever the machine's zone.
        QCOMPARE(formatReceivedAt(Instant::fromDateTime(QDateTime(QDate(2026, 9, 1), QTime(16, 5), Qt::UTC))),
                 QStringLiteral("09-02 00:05"));
    }
};

// Runs without a GUI application, so the rules tested here must not need one.
QTEST_GUILESS_MAIN(TestMailRadarViewRules)
#include "tst_mail_radar_view_rules.moc"
