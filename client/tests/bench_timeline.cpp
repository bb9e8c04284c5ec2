// Reads a full timeline (50 pages of 50 events) from canned JSON answers:
// decoding, record reading, de-duplication and sorting. The target is well
// under 50 ms for the 2,500 events.
#include "course_site/services/moodle_protocol.h"
#include "support/async_test.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

using namespace velmira;

class BenchTimeline : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // Events arrive in cursor order but with due times scattered, so the
        // sort has real work; every page repeats two events of the previous one.
        for (int p = 0; p < moodle::kTimelineMaxPages; ++p) {
            QJsonArray events;
            for (int i = 0; i < moodle::kTimelinePageSize; ++i) {
                const int id = p * 48 + i + 1;
                events.append(QJsonObject{
                    {u"id"_qs, id},
                    {u"name"_qs, u"作业 %1"_qs.arg(id)},
                    {u"activityname"_qs, u"Assignment %1"_qs.arg(id)},
                    {u"activitystr"_qs, u"Assignment is due"_qs},
                    {u"modulename"_qs, u"assign"_qs},
                    {u"eventtype"_qs, u"due"_qs},
                    {u"instance"_qs, id * 3},
                    {u"timesort"_qs, 1700000000 + (id * 7919) % 5000000},
                    {u"description"_qs, u"<p>Submit&nbsp;the <b>report</b> for week %1.</p>\n<p>Late work loses marks.</p>"_qs.arg(id)},
                    {u"course"_qs, QJsonObject{{u"id"_qs, id % 9}, {u"fullname"_qs, u"Course %1"_qs.arg(id % 9)}}},
                    {u"action"_qs, QJsonObject{{u"url"_qs, u"https://quorel.zuvi.test/mod/assign/view.php?id=%1"_qs.arg(id)}}},
                    {u"formattedtime"_qs, u"<span>08:00</span>"_qs},
                    {u"overdue"_qs, false},
                });
            }
            const QJsonObject page{{u"events"_qs, events}, {u"canloadmore"_qs, true},
                                   {u"lastid"_qs, p * 48 + moodle::kTimelinePageSize}};
            m_pages.insert(p == 0 ? 0 : (p - 1) * 48 + moodle::kTimelinePageSize,
                           QJsonDocument(page).toJson(QJsonDocument::Compact));
        }
    }

    void readFullTimeline()
    {
        std::size_t count = 0;
        QBENCHMARK {
            const auto items = test::awaitTask(moodle::collectTimeline([this](qint64 cursor) -> QCoro::Task<QJsonValue> {
                co_return QJsonDocument::fromJson(m_pages.value(cursor)).object();
            }));
            count = items.size();
        }
        QCOMPARE(count, std::size_t(50 * 48 + 2));
    }

private:
    QHash<qint64, QByteArray> m_pages;
};

QTEST_GUILESS_MAIN(BenchTimeline)
#include "bench_timeline.moc"
