/*
 * Times the two HTML table readers on generated pages, one of course rows and one of exam rows.
 * Each test builds its page first, checks once that every row is read, and only then repeats the
 * parse under QBENCHMARK, so page building stays out of the figure.
 */
#include "timetable/models/exam_timetable.h"
#include "timetable/models/timetable_data.h"

#include <QtTest>

using namespace velmira;

namespace {

QString timetablePage(int courses)
{
    QString html = QStringLiteral(
        "<html><body><div class=studentid>ID <span>2230026001</span></div><div class=name><span>张三</span></div>"
        "<select id=semesterList><option value=2026-2027-1 selected>2026-2027 Semester 1</option>"
        "<option value=2025-2026-2>2025-2026 Semester 2</option></select>"
        "<table class=tablestyle-2><tr><th>Section</th><th>Category</th><th>Code</th><th>Title</th><th>Teacher</th>"
        "<th>Time</th><th>Room</th><th>Units</th><th>Remark</th></tr>");
    static const char *days[] = {"Mon", "Tue", "Wed", "Thu", "Fri"};
    for (int i = 0; i < courses; ++i) {
        // The first arg() fills every %1 with the same number, so code, title, teachers and rooms
        // belong together and differ from row to row. The two days are two places apart and wrap:
        // row 3 meets on Thu and, as (3 + 2) % 5 is 0, on Mon.
        html += QStringLiteral("<tr><th>%1</th><td>Major&nbsp;Required</td><td>COMP%1</td><td>Course %1 名称</td>"
                               "<td>Dr. A %1<br>Dr. B %1</td><td>%2 8:00-9:50<br/>%3 14:00 - 15:50</td>"
                               "<td>T1-%1<br />T2-%1</td><td>3</td><td>&nbsp;</td></tr>")
                    .arg(1000 + i)
                    .arg(QLatin1String(days[i % 5]), QLatin1String(days[(i + 2) % 5]));
    }
    return html + QStringLiteral("</table></body></html>");
}

QString examPage(int rows)
{
    QString html = QStringLiteral("<html><body><table><tr><td colspan=7>Final Examinations</td></tr>"
                                  "<tr><th>Course Code</th><th>Course Title</th><th>Exam Date</th><th>Exam Time</th>"
                                  "<th>Venue</th><th>Seat No.</th><th>Remarks</th></tr>");
    for (int i = 0; i < rows; ++i) {
        // Dates run from 10 to 27 December and then repeat. Row 20 becomes COMP1020 on 12 December
        // in Hall 6 with an empty remark, as only every third row carries one.
        html += QStringLiteral("<tr><td>COMP%1</td><td>Course %1</td><td>%2 Dec 2026</td><td>9:00 AM - 11:00 AM</td>"
                               "<td>Hall %3</td><td>A%1</td><td>%4</td></tr>")
                    .arg(1000 + i)
                    .arg(10 + i % 18)
                    .arg(i % 7)
                    .arg(i % 3 == 0 ? QStringLiteral("Calculator allowed") : QString());
    }
    return html + QStringLiteral("</table></body></html>");
}

} // namespace

class BenchTimetableParsers : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void timetablePageOf200Courses()
    {
        const QString html = timetablePage(200);
        // Guards the figure: a reader that dropped rows would look fast.
        QCOMPARE(TimetableData::fromHtml(html).courses.size(), 200);
        QBENCHMARK {
            TimetableData::fromHtml(html);
        }
    }

    void examTableOf300Rows()
    {
        const QString html = examPage(300);
        // The title and heading rows must not count as entries, so the total equals the generated
        // rows exactly.
        QCOMPARE(ExamTimetableData::fromHtml(html).entries.size(), 300);
        QBENCHMARK {
            ExamTimetableData::fromHtml(html);
        }
    }
};

QTEST_GUILESS_MAIN(BenchTimetableParsers)
#include "bench_timetable_parsers.moc"
