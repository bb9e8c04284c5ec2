/*
 * Checks how exam entries are read out of HTML pages, merged when they repeat, and carried through
 * labels, keys and JSON. The page tests feed whole documents to fromHtml, while the time and date
 * tests call the parsers that its cells depend on, so a row missing from a page result can be
 * traced to a refused date or time. Expected values are built with one small helper, and times are
 * minutes after midnight throughout. The tests keep no state between them and can run in any
 * order.
 */
#include "core/format_error.h"
#include "core/json_writer.h"
#include "timetable/models/exam_timetable.h"

#include <QJsonDocument>
#include <QtTest>

using namespace velmira;

namespace {

// Several layouts the MIS exam page has been seen in: a title row above the
// headers, Chinese headers in another column order, bare Date/Time headers,
// a layout table without exam columns, and the same exam in two tables.
const char kExamPage[] = R"(<html><body>
<table class="layout"><tr><td>Exam Timetable</td><td>Date: 2026-12-01</td></tr><tr><td>x</td><td>y</td></tr></table>
<table border="1">
  <tr><td colspan="7"><b>Semester I Final Examinations</b></td></tr>
  <tr><th>Course Code</th><th>COURSE TITLE</th><th>Exam Date</th><th>Exam Time</th><th>Venue</th>
      <th>Seat No.</th><th>Remarks</th></tr>
  <tr><td>COMP3003</td><td>Data&nbsp;Structures</td><td>16 Dec 2026</td><td>9:00 AM - 11:00 AM</td>
      <td>T1-101</td><td>A12</td><td></td></tr>
  <tr><td colspan="7">Candidates must arrive 15 minutes early.</td></tr>
  <tr><td>MATH1001</td><td>Calculus I</td><td>Dec 18, 2026</td><td>12:30 PM &#8211; 2:30 PM</td>
      <td>Gym</td><td>B3</td><td>Calculator allowed</td><td>extra cell</td></tr>
  <tr><td>PHYS1001</td><td>Physics</td><td>2026-12-17 (Thu)</td><td>9:00-11:00</td><td>T2</td><td>1</td><td></td></tr>
  <tr><td>CHEM1001</td><td>Chemistry</td><td>2026-12-19</td><td>9:00-9:00</td><td>T2</td><td>1</td><td></td></tr>
  <tr><td></td><td></td><td>2026-12-19</td><td>9:00-10:00</td><td>T2</td><td>1</td><td></td></tr>
</table>
<table>
  <tr><td>考试日期</td><td>考试时间</td><td>课程名称</td><td>课程代码</td><td>考场</td><td>座位</td><td>备注</td></tr>
  <tr><td>2026/12/20</td><td>14:00—16:00</td><td>大学英语</td><td>ENG1001</td><td>礼堂</td><td>12</td><td>带身份证</td></tr>
  <tr><td>16 DEC 2026</td><td>9:00 am to 11:00 am</td><td>Data Structures</td><td> comp3003 </td><td>t1-101</td><td>a12</td><td>Bring ID</td></tr>
</table>
<table>
  <tr><th>Module Name</th><th>Date</th><th>Time</th><th>Room</th></tr>
  <tr><td>Ethics</td><td>21-12-2026</td><td>14:00-16:00</td><td>R9</td></tr>
</table>
</body></html>)";

// Start and end are minutes after midnight, so 9:00 is 9 * 60 = 540. Nothing is checked here,
// which lets tests build entries with an invalid date or a blank code.
ExamTimetableEntry entry(QString code, QString name, QDate date, int start, int end, QString room = {},
                         QString seat = {}, QString remark = {})
{
    // The values are matched by position. Room, seat and remark are all strings, so a swapped pair
    // would still compile.
    return {code, name, date, start, end, room, seat, remark};
}

} // namespace

// Qt Test runs each private slot as a test. A slot ending in _data is not a test itself: it fills
// the table whose rows the slot of the same name is run with, one run per row.
class TstExamTimetable : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Four exams survive from the whole page. PHYS1001 is dropped because the weekday after its
    // date makes the date unreadable, CHEM1001 because 9:00-9:00 spans no time, and the row after
    // it because it has neither code nor name. The note spanning seven columns is skipped without
    // ending the table.
    void readsEveryTableLayout()
    {
        // The page holds Chinese text and an em dash as UTF-8 bytes. The first COMP3003 row writes
        // its title with a non-breaking space entity, which has to count as a plain blank for the
        // two copies to match.
        const ExamTimetableData data = ExamTimetableData::fromHtml(QString::fromUtf8(kExamPage));
        QCOMPARE(data.availability, ExamTimetableAvailability::available);
        // The order is by date, not by table. Ethics has no code column, so its code is empty and
        // the name alone is enough to keep it. For MATH1001, 12:30 PM is 12 * 60 + 30 = 750 and
        // 2:30 PM is 14 * 60 + 30 = 870.
        const QList<ExamTimetableEntry> expected = {
            // The Chinese table's copy of this exam differs only by case and
            // blanks and adds a remark, so it replaces the first copy in place.
            entry("comp3003", "Data Structures", QDate(2026, 12, 16), 540, 660, "t1-101", "a12", "Bring ID"),
            entry("MATH1001", "Calculus I", QDate(2026, 12, 18), 750, 870, "Gym", "B3", "Calculator allowed"),
            entry("ENG1001", "大学英语", QDate(2026, 12, 20), 840, 960, "礼堂", "12", "带身份证"),
            entry("", "Ethics", QDate(2026, 12, 21), 840, 960, "R9"),
        };
        QCOMPARE(data.entries, expected);
    }

    // Each table is read with its own rows and cells: an exam table inside a
    // layout cell gives its exams once, and tables nested hundreds deep are
    // read in one pass over the page.
    void nestedTablesAreReadOnTheirOwn()
    {
        // The smallest table that gives an entry: a code, a date and a time, with no title, room
        // or seat.
        const QString exams = QStringLiteral(
            "<table><tr><th>Course Code</th><th>Exam Date</th><th>Exam Time</th></tr>"
            "<tr><td>COMP3003</td><td>16 Dec 2026</td><td>9:00-11:00</td></tr></table>");
        // The outer table has headers of its own, with the exam table sitting in its code cell.
        // Its date and time cells hold only "x" and "y", so the one exam found must come from the
        // inner table.
        const QString layout = QStringLiteral("<table><tr><td>Code</td><td>Date</td><td>Time</td></tr><tr><td>")
            + exams + QStringLiteral("</td><td>x</td><td>y</td></tr></table>");
        const ExamTimetableData inLayout = ExamTimetableData::fromHtml(layout);
        // A failed QCOMPARE returns from the test, so the index below is reached only with an
        // entry present.
        QCOMPARE(inLayout.entries.size(), 1);
        QCOMPARE(inLayout.entries[0].courseCode, QStringLiteral("COMP3003"));

        QString deep;
        // Each round opens a table and stops inside its first data cell, so the next table lands
        // in that cell. The second loop closes the cells and gives each outer row its date and
        // time.
        for (int i = 0; i < 2000; ++i)
            deep += QStringLiteral("<table><tr><th>Course Code</th><th>Exam Date</th><th>Exam Time</th></tr><tr><td>C");
        deep += exams;
        for (int i = 0; i < 2000; ++i)
            deep += QStringLiteral("</td><td>16 Dec 2026</td><td>9:00-11:00</td></tr></table>");
        const ExamTimetableData nested = ExamTimetableData::fromHtml(deep);
        // Only the presence of entries is checked, as the code text of the outer rows is left
        // open. The size of the page is the real test: reading that recurses per table or rescans
        // the inner ones could run out of stack or time.
        QVERIFY(!nested.entries.isEmpty());
    }

    // An exam table needs a date header, a time header and a code or name header, followed by at
    // least one row. Each row here takes one of these away.
    void pagesWithoutExamTables_data()
    {
        QTest::addColumn<QString>("html");
        QTest::newRow("no tables") << "<p>暂无考试安排</p>";
        QTest::newRow("no time header")
            << "<table><tr><th>Course Code</th><th>Exam Date</th></tr><tr><td>A</td><td>2026-12-16</td></tr></table>";
        QTest::newRow("no course header")
            << "<table><tr><th>Exam Date</th><th>Exam Time</th></tr><tr><td>2026-12-16</td><td>9:00-10:00</td></tr></table>";
        QTest::newRow("header row only")
            << "<table><tr><th>Course Code</th><th>Exam Date</th><th>Exam Time</th></tr></table>";
        QTest::newRow("header as the last row")
            << "<table><tr><td>x</td></tr><tr><th>Course Code</th><th>Exam Date</th><th>Exam Time</th></tr></table>";
        // No cell is closed and the only data row stops after its code. The page still has to end
        // in a plain empty result.
        QTest::newRow("unterminated markup") << "<table><tr><th>Course Code<th>Exam Date<th>Exam Time<tr><td>A";
    }
    void pagesWithoutExamTables()
    {
        QFETCH(QString, html);
        const ExamTimetableData data = ExamTimetableData::fromHtml(html);
        // These pages count as empty, not unavailable, even when the markup is broken.
        QCOMPARE(data.availability, ExamTimetableAvailability::empty);
        QVERIFY(data.entries.isEmpty());
    }

    // Headers and row are written as cells joined by "|". An empty expected code means that no
    // entry may come out at all.
    void findsColumnsByHeaderText_data()
    {
        QTest::addColumn<QString>("headers");
        QTest::addColumn<QString>("row");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("room");
        QTest::addColumn<QString>("seat");
        QTest::addColumn<QString>("remark");
        QTest::newRow("module code, notes") << "Module Code|Date|Time|Room|Seat|Notes" << "M1|2026-12-16|9:00-10:00|R|S|N"
                                            << "M1" << "R" << "S" << "N";
        // Both of the first two headers contain "Course Code". The leftmost column is taken, hence
        // NEW and not OLD.
        QTest::newRow("first matching header wins")
            << "Course Code|Course Code (old)|Exam Date|Exam Time" << "NEW|OLD|2026-12-16|9:00-10:00" << "NEW" << ""
            << "" << "";
        QTest::newRow("date and time not alone in their header") << "Course Code|Exam Date (Day)|Time slot"
                                                                << "A|2026-12-16|9:00-10:00" << "" << "" << "" << "";
        // The header names both a room and a seat, so the whole cell "R1 S2" goes into both fields
        // without being split.
        QTest::newRow("one header serves two kinds") << "Course Code|Exam Date|Exam Time|Room / Seat"
                                                     << "A|2026-12-16|9:00-10:00|R1 S2" << "A" << "R1 S2" << "R1 S2"
                                                     << "";
    }
    void findsColumnsByHeaderText()
    {
        QFETCH(QString, headers);
        QFETCH(QString, row);
        QFETCH(QString, code);
        QFETCH(QString, room);
        QFETCH(QString, seat);
        QFETCH(QString, remark);
        // The header row is built from td cells too, so headers have to be recognised by their
        // text and not by the th tag.
        auto cells = [](const QString &joined) {
            return QStringLiteral("<tr><td>") + joined.split(u'|').join(QStringLiteral("</td><td>"))
                + QStringLiteral("</td></tr>");
        };
        const ExamTimetableData data =
            ExamTimetableData::fromHtml(QStringLiteral("<table>") + cells(headers) + cells(row) + QStringLiteral("</table>"));
        QCOMPARE(data.entries.size(), code.isEmpty() ? 0 : 1);
        if (!code.isEmpty()) {
            QCOMPARE(data.entries.at(0).courseCode, code);
            QCOMPARE(data.entries.at(0).room, room);
            QCOMPARE(data.entries.at(0).seat, seat);
            QCOMPARE(data.entries.at(0).remark, remark);
        }
    }

    // A range is read only if the entire text is a range and its end is later than its start.
    // Equal or reversed times give nothing, so an exam cannot run past midnight.
    void parsesTimeRanges_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("start"); // -1: no range
        QTest::addColumn<int>("end");
        QTest::newRow("AM with a hyphen") << "9:00 AM - 11:00 AM" << 540 << 660;
        // 12 AM is hour 0, so the range is 0 to 60. A start of 0 is valid, which is why -1 marks
        // the refused rows.
        QTest::newRow("midnight hour") << "12:00 AM to 1:00 AM" << 0 << 60;
        QTest::newRow("noon hour, en dash") << "12:30 PM \u2013 2:30 PM" << 750 << 870;
        QTest::newRow("24-hour") << "14:00-16:00" << 840 << 960;
        QTest::newRow("em dash, lower case") << " 9:00am\u20142:00pm " << 540 << 840;
        QTest::newRow("TO in capitals") << "08:00 TO 10:00" << 480 << 600;
        // With AM or PM the hour must lie between 1 and 12, so both 13 PM here and 0 AM below are
        // refused.
        QTest::newRow("13 PM") << "13:00 PM - 14:00 PM" << -1 << -1;
        // 24:00 is not taken as the end of a day; the last minute that can be written is 23:59, or
        // 1439.
        QTest::newRow("hour 24") << "23:00-24:00" << -1 << -1;
        QTest::newRow("minute 60") << "9:60-10:00" << -1 << -1;
        QTest::newRow("0 AM") << "0:30 AM - 1:00 AM" << -1 << -1;
        QTest::newRow("empty span") << "9:00-9:00" << -1 << -1;
        QTest::newRow("backwards") << "11:00-9:00" << -1 << -1;
        QTest::newRow("single time") << "9:00" << -1 << -1;
        QTest::newRow("other separator") << "9:00~11:00" << -1 << -1;
        QTest::newRow("trailing text") << "9:00-11:00 (2h)" << -1 << -1;
    }
    void parsesTimeRanges()
    {
        QFETCH(QString, text);
        QFETCH(int, start);
        QFETCH(int, end);
        const auto range = ExamTimetableData::parseTimeRange(text);
        QCOMPARE(range.has_value(), start >= 0);
        // The range is only dereferenced when there is one; for the refused rows the check above
        // is the whole test.
        if (range)
            QCOMPARE(*range, std::make_pair(start, end));
    }

    // An invalid QDate stands for text that must be refused.
    void parsesDates_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QDate>("date");
        const QDate dec16(2026, 12, 16);
        QTest::newRow("yyyy-MM-dd") << "2026-12-16" << dec16;
        QTest::newRow("yyyy/MM/dd") << "2026/12/16" << dec16;
        QTest::newRow("dd/MM/yyyy") << "16/12/2026" << dec16;
        QTest::newRow("dd-MM-yyyy") << "16-12-2026" << dec16;
        QTest::newRow("d MMM yyyy") << "16 Dec 2026" << dec16;
        QTest::newRow("MMM d, yyyy") << "Dec 16, 2026" << dec16;
        QTest::newRow("single digits, blanks around") << "  2027-1-5 " << QDate(2027, 1, 5);
        // This row fixes the day-first reading. With 16/12 a month-first reader would fail
        // outright, but 05/01 is a real date both ways.
        QTest::newRow("day before month") << "05/01/2027" << QDate(2027, 1, 5);
        QTest::newRow("leap day") << "29 Feb 2028" << QDate(2028, 2, 29);
        // The date has to fill the whole text. This is the form that costs PHYS1001 its place in
        // the page test.
        QTest::newRow("weekday in brackets") << "2026-12-16 (Wed)" << QDate();
        // Days are checked against the calendar and are not rolled over into March.
        QTest::newRow("no such day") << "2026-02-30" << QDate();
        QTest::newRow("no such month") << "16/13/2026" << QDate();
        QTest::newRow("full month name") << "16 December 2026" << QDate();
        QTest::newRow("Chinese date") << "2026年12月16日" << QDate();
        QTest::newRow("two-digit year") << "16/12/26" << QDate();
        QTest::newRow("empty") << "" << QDate();
    }
    void parsesDates()
    {
        QFETCH(QString, text);
        QFETCH(QDate, date);
        QCOMPARE(ExamTimetableData::parseDate(text).value_or(QDate()), date);
    }

    // Two entries are the same exam when everything but the remark agrees, ignoring case and outer
    // blanks. A copy with a remark replaces one without; otherwise the earlier copy stays.
    void deduplicatesByIdentity()
    {
        const QDate d(2026, 12, 16);
        const ExamTimetableEntry a = entry("A", "Alg", d, 540, 660, "R", "1");
        const ExamTimetableEntry aWithRemark = entry(" a ", "ALG", d, 540, 660, "r ", "1", "Open book");
        const ExamTimetableEntry aOtherRemark = entry("A", "Alg", d, 540, 660, "R", "1", "Closed book");
        // B starts at the same minute as A. In the last ordering check B comes first in the input
        // and stays first, so entries with equal times keep their input order.
        const ExamTimetableEntry b = entry("B", "Bio", d, 540, 660, "R", "2");
        const ExamTimetableEntry early = entry("C", "Chem", d, 480, 520);

        // The filled-in copy takes the first copy's place, ahead of B.
        QCOMPARE(ExamTimetableData::deduplicateEntries({a, b, aWithRemark}),
                 (QList<ExamTimetableEntry>{aWithRemark, b}));
        // Two different remarks: the first one stays.
        QCOMPARE(ExamTimetableData::deduplicateEntries({aWithRemark, aOtherRemark, a}),
                 (QList<ExamTimetableEntry>{aWithRemark}));
        // Sorted by start, whatever the input order.
        QCOMPARE(ExamTimetableData::deduplicateEntries({b, a, early}), (QList<ExamTimetableEntry>{early, b, a}));
        QVERIFY(ExamTimetableData::deduplicateEntries({}).isEmpty());
    }

    void derivesLabelsAndKeys()
    {
        const ExamTimetableEntry e = entry(" COMP3003 ", "", QDate(2026, 12, 16), 540, 660, "T1 101", "A12", "r");
        QCOMPARE(e.timeLabel(), QStringLiteral("09:00-11:00"));
        // Hours and minutes are padded to two digits: 5 gives 00:05, and 1439 is 23 * 60 + 59.
        QCOMPARE(entry("X", "", QDate(2026, 12, 16), 5, 1439).timeLabel(), QStringLiteral("00:05-23:59"));
        // With an empty name the code is shown instead, and its blanks are kept. Only the identity
        // key trims them.
        QCOMPARE(e.displayName(), QStringLiteral(" COMP3003 "));
        QCOMPARE(entry("X", "Name", QDate(), 0, 1).displayName(), QStringLiteral("Name"));
        // Fields are trimmed, lowercased and joined by U+001F. The empty name still takes its
        // place between two separators, so fields cannot shift, and the remark "r" is left out.
        QCOMPARE(e.identityKey(),
                 QStringLiteral("comp3003\u001F\u001F2026-12-16\u001F540\u001F660\u001Ft1 101\u001Fa12"));
        QCOMPARE(e.startsAt().toString(), QStringLiteral("2026-12-16T09:00:00.000"));
        QCOMPARE(e.endsAt().toString(), QStringLiteral("2026-12-16T11:00:00.000"));
    }

    void roundTripsJson()
    {
        // The remark holds a real line break. The expected text is a raw literal, so its \n is a
        // backslash and a letter: the writer must escape the break but leave the Chinese as it is.
        const ExamTimetableEntry e = entry("C1", "名称", QDate(2026, 12, 16), 540, 660, "R", "S", "带\n计算器");
        JsonWriter writer;
        e.writeJson(writer);
        const QString text = writer.toString();
        QCOMPARE(text, QStringLiteral(R"({"courseCode":"C1","courseName":"名称","date":"2026-12-16",)"
                                      R"("startMinutes":540,"endMinutes":660,"room":"R","seat":"S","remark":"带\n计算器"})"));
        QCOMPARE(ExamTimetableEntry::fromJson(QJsonDocument::fromJson(text.toUtf8()).object()), e);
    }

    // A cached entry needs a readable date and two numeric minutes; anything else about it may be
    // missing or of the wrong type.
    void readsCachedEntries_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("end");
        QTest::addColumn<QString>("room");
        // Minutes are cut towards zero, so 540.9 gives 540 and -1.5 gives -1. The end is before
        // the start and is still accepted: fromJson does not check the range. A numeric room reads
        // as empty.
        QTest::newRow("fractions truncate, strings lenient")
            << R"({"date":"16 Dec 2026","startMinutes":540.9,"endMinutes":-1.5,"room":7})" << true << 540 << -1 << "";
        QTest::newRow("date not a string") << R"({"date":20261216,"startMinutes":1,"endMinutes":2})" << false << 0
                                           << 0 << "";
        QTest::newRow("unreadable date") << R"({"date":"soon","startMinutes":1,"endMinutes":2})" << false << 0 << 0
                                         << "";
        QTest::newRow("minutes as a string") << R"({"date":"2026-12-16","startMinutes":"540","endMinutes":2})"
                                             << false << 0 << 0 << "";
        QTest::newRow("missing end") << R"({"date":"2026-12-16","startMinutes":540})" << false << 0 << 0 << "";
    }
    void readsCachedEntries()
    {
        QFETCH(QString, json);
        QFETCH(bool, valid);
        QFETCH(int, start);
        QFETCH(int, end);
        QFETCH(QString, room);
        const QJsonObject object = QJsonDocument::fromJson(json.toUtf8()).object();
        if (!valid) {
            QVERIFY_THROWS_EXCEPTION(FormatError, ExamTimetableEntry::fromJson(object));
            // The macro above checks only the type of the exception, so the call is repeated to
            // read its message, which is the same for each cause.
            try {
                ExamTimetableEntry::fromJson(object);
            } catch (const FormatError &error) {
                QCOMPARE(error.message(), QStringLiteral("Invalid exam timetable cache entry."));
            }
            return;
        }
        const ExamTimetableEntry e = ExamTimetableEntry::fromJson(object);
        QCOMPARE(e.startMinutes, start);
        QCOMPARE(e.endMinutes, end);
        QCOMPARE(e.room, room);
        // None of the rows has a courseCode, and a missing string reads as empty instead of
        // failing.
        QCOMPARE(e.courseCode, QString());
    }

    void namesAvailability()
    {
        for (auto a : {ExamTimetableAvailability::available, ExamTimetableAvailability::empty,
                       ExamTimetableAvailability::unavailable})
            QCOMPARE(examTimetableAvailabilityFromName(examTimetableAvailabilityName(a)), a);
        // Names are matched by exact case, and an unknown one gives no value instead of a default.
        QCOMPARE(examTimetableAvailabilityFromName(u"Available"), std::nullopt);
    }
};

// Nothing here needs a window, so the test runs with a core application only. The moc output is
// included because the Q_OBJECT class lives in this source file.
QTEST_GUILESS_MAIN(TstExamTimetable)
#include "tst_exam_timetable.moc"
