/*
 * Checks which context sources the planner picks for a question, and in what order. A table pairs
 * questions in Chinese and English with the expected sources, planned with all sources allowed; a
 * second test narrows the allowed set. Sources are turned into their wire names before comparing,
 * so a failure prints readable text.
 */
#include "assistant/services/assistant_tool_planner.h"

#include <QTest>

using namespace velmira;
using Source = AssistantContextSource;

// Lets the test table carry lists of sources in a column. The macro has to stand at global scope,
// outside any namespace, and before the first use of the type.
Q_DECLARE_METATYPE(QList<velmira::AssistantContextSource>)

namespace {

// Builds the set by casting each number from 0 up to the count, so it relies on the enum running
// from 0 without gaps.
AssistantContextSourceSet everySource()
{
    AssistantContextSourceSet all;
    for (int i = 0; i < kAssistantContextSourceCount; ++i)
        all.insert(Source(i));
    return all;
}

// Keeps the order of the list, so comparing two results checks the order of the sources as well as
// their presence.
QStringList names(const QList<Source> &sources)
{
    QStringList out;
    for (Source source : sources)
        out << assistantContextSourceWireName(source);
    return out;
}

} // namespace

// A plan depends only on the question and the allowed set passed in, so each row can be read on
// its own; neighbouring rows often differ by one word to show what that word changes.
class TestAssistantToolPlanner : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void questionsPlanTheirSources_data()
    {
        QTest::addColumn<QString>("question");
        QTest::addColumn<QList<Source>>("sources");
        QTest::newRow("blank") << QStringLiteral("   ") << QList<Source>{};
        QTest::newRow("tomorrow's classes") << QStringLiteral("明天有什么课")
                                            << QList<Source>{Source::schedule, Source::deadlines,
                                                             Source::academicCalendar, Source::examTimetable};
        QTest::newRow("site overview") << QStringLiteral("Quorel 课程列表") << QList<Source>{Source::courses};
        // Naming the homework as well widens the plan from one source to five. The site's name is
        // in lower case here and capitalised in the row above, and both are recognised.
        QTest::newRow("site overview with work")
            << QStringLiteral("quorel 课程列表和作业")
            << QList<Source>{Source::courses, Source::termCourses, Source::deadlines, Source::schedule,
                             Source::quorelActivity};
        // The same question with 只列出 added falls back from five sources to the course list alone.
        QTest::newRow("site overview, restricted")
            << QStringLiteral("quorel 课程列表和作业，只列出") << QList<Source>{Source::courses};
        QTest::newRow("site deadlines tomorrow")
            << QStringLiteral("quorel ddl 明天")
            << QList<Source>{Source::deadlines, Source::schedule, Source::academicCalendar, Source::examTimetable};
        QTest::newRow("move a TA class") << QStringLiteral("帮我把 TA 课移到周三") << QList<Source>{Source::taCourses};
        QTest::newRow("add a tutorial") << QStringLiteral("add a tutorial on friday") << QList<Source>{Source::taCourses};
        // The word tutorial leads to the TA courses in the row above, but a question about the
        // user's own timetable must plan the schedule instead.
        QTest::newRow("own schedule clash") << QStringLiteral("我的课表和 tutorial 冲突吗")
                                            << QList<Source>{Source::schedule, Source::deadlines};
        QTest::newRow("last term's teachers")
            << QStringLiteral("上学期的老师") << QList<Source>{Source::courses, Source::quorelCourseCatalog};
        // A year in the question has the same effect as 上学期 in the row above: both give the same
        // two sources.
        QTest::newRow("year counts as past")
            << QStringLiteral("2025年的老师") << QList<Source>{Source::courses, Source::quorelCourseCatalog};
        QTest::newRow("calendar pdf link") << QStringLiteral("校历 pdf 链接") << QList<Source>{Source::academicCalendar};
        QTest::newRow("this course's slides")
            << QStringLiteral("这门课的课件")
            << QList<Source>{Source::currentPage, Source::courses, Source::termCourses, Source::quorelCourseCatalog,
                             Source::schedule, Source::deadlines};
        QTest::newRow("toolkit page phrase") << QStringLiteral("当前 QML 页面") << QList<Source>{Source::currentPage};
        QTest::newRow("submit quiz answers")
            << QStringLiteral("测验答案帮我提交")
            << QList<Source>{Source::deadlines, Source::quorelActivity, Source::quorelQuizAttempt};
        // Keywords match inside longer words: reschedule contains schedule and is planned as a
        // schedule question.
        QTest::newRow("substring match") << QStringLiteral("reschedule")
                                         << QList<Source>{Source::schedule, Source::deadlines,
                                                          Source::academicCalendar, Source::examTimetable};
        QTest::newRow("mail") << QStringLiteral("看看收件箱")
                              << QList<Source>{Source::selectedMail, Source::mailSummaries, Source::courses,
                                               Source::termCourses};
        QTest::newRow("campus events") << QStringLiteral("最近有什么讲座") << QList<Source>{Source::schoolActivities};
        QTest::newRow("major profile") << QStringLiteral("结合我的专业推荐课程")
                                       << QList<Source>{Source::academicProfile};
        QTest::newRow("location") << QStringLiteral("我在哪") << QList<Source>{Source::currentLocation};
    }
    void questionsPlanTheirSources()
    {
        QFETCH(QString, question);
        QFETCH(QList<Source>, sources);
        const AssistantToolPlan plan = AssistantToolPlanner::plan(question, everySource());
        QCOMPARE(names(plan.sources.values()), names(sources));
        // The location flag must agree with the list: set exactly when the current location is
        // among the expected sources.
        QCOMPARE(plan.locationRequested, sources.contains(Source::currentLocation));
    }

    void onlyAllowedSourcesButAlwaysTheLocation()
    {
        const AssistantContextSourceSet allowed{Source::deadlines};
        // The question asks for classes and for the place. Of the class sources only the deadlines
        // are allowed, so the others drop out, while the location is planned although the allowed
        // set lacks it.
        const AssistantToolPlan plan = AssistantToolPlanner::plan(u"明天有什么课，我在哪", allowed);
        QCOMPARE(names(plan.sources.values()), names({Source::deadlines, Source::currentLocation}));
        QVERIFY(plan.locationRequested);
        // With an empty allowed set a question that would otherwise plan two sources plans none.
        QVERIFY(AssistantToolPlanner::plan(u"上学期的老师", {}).sources.isEmpty());
    }
};

// Nothing here needs a window, so the test runs on a core application without a GUI.
QTEST_GUILESS_MAIN(TestAssistantToolPlanner)
#include "tst_assistant_tool_planner.moc"
