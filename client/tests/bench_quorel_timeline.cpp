// Rebuilds the deadline list's entries from 2,500 items for every filter and
// sort, as the course-site tab does on each notification of the session.
#include "course_site/pages/quorel_timeline.h"

#include <QElapsedTimer>
#include <QtTest>

using namespace velmira;

// Times filtering, sorting and entry building as one unit over a fixed set of items. initTestCase
// fills m_items once, rebuild_data makes a row for each filter and sort pair, and rebuild runs
// once per row. The items are only read after the set-up, so the rows share them and can run in
// any order.
class BenchQuorelTimeline : public QObject {
    Q_OBJECT

    std::vector<TimelineItem> m_items;
    Instant m_now = Instant::fromSeconds(1772690400); // 2026-03-05T06:00:00Z

private slots:
    void initTestCase()
    {
        for (int i = 0; i < 2500; ++i) {
            TimelineItem item;
            item.id = i;
            item.name = QStringLiteral("作业 %1").arg(i);
            item.activityType = i % 3 ? QStringLiteral("assign") : QStringLiteral("quiz");
            item.moduleName = item.activityType;
            item.courseName = QStringLiteral("课程 %1").arg(i % 37);
            // Every fiftieth item keeps no due date. The others run from about 23 days before
            // m_now to 206 days after: i = 1 gives 7919 - 2000000 = -1992081 seconds, i = 2499
            // gives +17789581.
            if (i % 50 != 0)
                item.dueAt = m_now.plusSeconds(qint64((i * 7919) % 20000000) - 2000000);
            item.overdue = i % 97 == 0;
            m_items.push_back(item);
        }
    }

    void rebuild_data()
    {
        QTest::addColumn<int>("filter");
        QTest::addColumn<int>("mode");
        for (int f = 0; f < kTimelineDateFilterCount; ++f) {
            for (int m = 0; m < kTimelineSortModeCount; ++m) {
                const QByteArray name = (quorel::dateFilterName(TimelineDateFilter(f)) + u'/'
                                         + quorel::sortModeName(TimelineSortMode(m))).toUtf8();
                QTest::newRow(name.constData()) << f << m;
            }
        }
    }
    void rebuild()
    {
        QFETCH(int, filter);
        QFETCH(int, mode);
        // Qt Test repeats this block until the time is measurable, so the size check is timed too;
        // a filter that matches nothing passes it as 0 >= 0.
        QBENCHMARK {
            const auto sorted = quorel::filteredTimeline(m_items, TimelineDateFilter(filter), TimelineSortMode(mode), m_now);
            const auto entries = quorel::buildEntries(sorted, TimelineSortMode(mode));
            QVERIFY(entries.size() >= sorted.size());
        }
    }
};

QTEST_GUILESS_MAIN(BenchQuorelTimeline)
#include "bench_quorel_timeline.moc"
