/*
 * Checks how a timetable is built from the web page and from its JSON cache, how exams are merged
 * into it, and how campus wall-clock time maps to UTC. Page and cache end in the same
 * TimetableData, so whole records are compared and a parsed page is also sent through the cache
 * form and back. The two inputs follow different rules: odd rows and lines on the page are
 * dropped, while a cache of the wrong structure throws a FormatError. Several tests share the page
 * literal, so a change to it reaches all of them.
 */
#include "core/format_error.h"
#include "core/html_document.h"
#include "timetable/models/campus_time.h"
#include "timetable/models/timetable_data.h"

#include <QJsonDocument>
#include <QtTest>

#include <climits>

using namespace velmira;

namespace {

// Shaped like the MIS timetable page: profile spans, the semester list and
// the course table with a header row, odd rows and line-broken cells.
const char kTimetablePage[] = R"(<!DOCTYPE html>
<html><head><title>My Timetable</title></head><body>
<div class="profile">
  <div class="studentid">Student ID: <span>2230026001</span></div>
  <div class="name">Name: <span> 张&nbsp;三 </span></div>
  <div class="programme">Programme: <span>Computer
      Science</span></div>
  <div class="year">Year: <span>3</span><span>ignored</span></div>
</div>
<form><select id="semesterList" name="semester">
  <option value="">-- 请选择 --</option>
  <option value="2025-2026-2">2025-2026 Semester 2</option>
  <option value=" 2026-2027-1 " selected="selected">2026-2027   Semester&nbsp;1</option>
  <option value="x">  &nbsp; </option>
</select></form>
<table class="tablestyle-2" width="100%">
  <tr><th>Section</th><th>Category</th><th>Course Code</th><th>Course Title</th><th>Teacher</th>
      <th>Time</th><th>Room</th><th>Units</th><th>Remark</th></tr>
  <tr><th>1001</th><td>Major Required</td><td>COMP3003</td><td>Data  Structures</td>
      <td>Dr. LI Ming<br>Dr. WANG Fang</td>
      <td>Mon 8:00-9:50<br/>Wed 10:00 - 11:50</td><td>T1-101</td><td>3</td><td>&nbsp;</td></tr>
  <tr><th>1002</th><td>only</td><td>seven</td><td>data</td><td>cells</td><td>Tue 8:00-9:50</td><td>R</td><td>3</td></tr>
  <tr><td>no</td><td>header</td><td>cell</td><td>x</td><td>y</td><td>Tue 8:00-9:50</td><td>R</td><td>3</td></tr>
  <tr><th>2001</th><td>GE</td><td>GEST1001</td><td>Chinese
      Culture</td><td>&nbsp; &nbsp;</td>
      <td>Monday 8:00-9:50<BR >Fri 14:00<br>Week 1-13<Br/>Thu 16:00-17:50</td>
      <td>T2-202<br />T2-203</td><td>2</td><td>Online</td><td>extra</td></tr>
</table>
<table class="other"><tr><th>9</th><td>1</td><td>2</td><td>3</td><td>4</td><td>Mon 8:00-9:00</td><td>6</td><td>7</td><td>8</td></tr></table>
</body></html>)";

// Text that is not a JSON object becomes an empty object here, so it would fail for its missing
// profile and not as unreadable JSON.
TimetableData fromJsonText(const QString &text)
{
    return TimetableData::fromJson(QJsonDocument::fromJson(text.toUtf8()).object());
}

// The seat stays empty and the name is derived from the code. Start and end are minutes since
// midnight, so 540 to 660 is 9:00 to 11:00.
ExamTimetableEntry exam(const QString &code, QDate date, int start, int end, const QString &remark = {})
{
    ExamTimetableEntry e;
    e.courseCode = code;
    e.courseName = code + QStringLiteral(" name");
    e.date = date;
    e.startMinutes = start;
    e.endMinutes = end;
    e.room = QStringLiteral("Hall");
    e.remark = remark;
    return e;
}

} // namespace

class TstTimetableData : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Each campus value is the UTC value plus eight hours: 16:30 + 8:00 = 24:30, which is 00:30 on
    // the next day.
    void campusClockIsFixedUtcPlusEight_data()
    {
        QTest::addColumn<QString>("utc");
        QTest::addColumn<QString>("campus");
        QTest::newRow("evening becomes next campus day") << "2026-01-01T16:30:00Z" << "2026-01-02T00:30:00.000";
        QTest::newRow("campus morning") << "2026-09-01T00:00:00Z" << "2026-09-01T08:00:00.000";
        // Half an hour after the clocks change in New York. The result must not depend on daylight
        // saving rules, the host's included.
        QTest::newRow("New York spring-forward night") << "2026-03-08T07:30:00Z" << "2026-03-08T15:30:00.000";
        // This instant is -28800001 ms, and adding eight hours gives -1 ms. The fields must be
        // rounded down to 23:59:59.999 of the day before, not towards zero.
        QTest::newRow("before the epoch") << "1969-12-31T15:59:59.999Z" << "1969-12-31T23:59:59.999";
    }
    void campusClockIsFixedUtcPlusEight()
    {
        QFETCH(QString, utc);
        QFETCH(QString, campus);
        const Instant instant = *Instant::parseIso8601(utc);
        const ZuviCampusDateTime wall = toZuviCampusClock(instant);
        QCOMPARE(wall.toString(), campus);
        QCOMPARE(zuviCampusClockToUtc(wall), instant);
    }

    void campusClockKeepsEveryField()
    {
        // Six decimals, because a QDateTime keeps milliseconds only: 123456 microseconds must
        // split into 123 and 456, and the way back must not lose the 456.
        const Instant instant = *Instant::parseIso8601(u"2026-01-01T16:30:05.123456Z");
        const ZuviCampusDateTime wall = toZuviCampusClock(instant);
        QCOMPARE(wall.date(), QDate(2026, 1, 2));
        QCOMPARE(QList<int>({wall.hour(), wall.minute(), wall.second(), wall.millisecond(), wall.microsecond()}),
                 QList<int>({0, 30, 5, 123, 456}));
        QCOMPARE(wall.minutesOfDay(), 30);
        QCOMPARE(zuviCampusClockToUtc(wall), instant);
        // Only the fields count, whatever zone the value carries.
        const Instant expected = *Instant::parseIso8601(u"2026-09-01T00:00:00Z");
        const QDate d(2026, 9, 1);
        const QTime t(8, 0);
        QCOMPARE(zuviCampusClockToUtc(QDateTime(d, t, Qt::LocalTime)), expected);
        // Taken as an instant this value would be 13:00 UTC. Its zone is ignored, though: the
        // fields say 8:00, which is 00:00 UTC for the campus.
        QCOMPARE(zuviCampusClockToUtc(QDateTime(d, t, Qt::OffsetFromUTC, -5 * 3600)), expected);
        QCOMPARE(zuviCampusClockToUtc(QDateTime(d, t, Qt::UTC)), expected);
        QCOMPARE(zuviCampusClockToUtc(ZuviCampusDateTime::atMinutes(d, 480)), expected);
        // The UTC mark on this value only carries the fields; it still reads 8:00, the campus
        // time, and not the 00:00 of the instant.
        QCOMPARE(toZuviCampusClock(expected).toFieldsDateTime(), QDateTime(d, t, Qt::UTC));
    }

    void parsesTheTimetablePage()
    {
        const TimetableData data = TimetableData::fromHtml(QString::fromUtf8(kTimetablePage));

        // Shows the text clean-up: the no-break space becomes a plain one, the line break inside
        // the programme collapses to one blank, and only the first span of the year is read.
        QCOMPARE(data.profile, (TimetableProfile{"2230026001", "张 三", "Computer Science", "3"}));
        // Two of the four options remain. One has an empty value and one has only blanks as its
        // text, and either is enough to drop an option.
        QCOMPARE(data.semesters.size(), 2);
        QCOMPARE(data.semesters.at(0), (TimetableSemester{"2025-2026-2", "2025-2026 Semester 2", false}));
        QCOMPARE(data.semesters.at(1), (TimetableSemester{"2026-2027-1", "2026-2027 Semester 1", true}));
        QCOMPARE(data.selectedSemesterId, QStringLiteral("2026-2027-1"));
        QCOMPARE(data.selectedSemesterName, QStringLiteral("2026-2027 Semester 1"));
        // A page carries no exams, and unavailable records that they are not known, which is kept
        // apart from a known empty list.
        QCOMPARE(data.examAvailability, ExamTimetableAvailability::unavailable);
        QVERIFY(data.exams.isEmpty());

        // The title row (no data cells), the 7-cell row and the row without a
        // header cell are skipped; the table of another class is not read.
        QCOMPARE(data.courses.size(), 2);
        const TimetableCourse &first = data.courses.at(0);
        QCOMPARE(first.section, QStringLiteral("1001"));
        QCOMPARE(first.category, QStringLiteral("Major Required"));
        QCOMPARE(first.code, QStringLiteral("COMP3003"));
        QCOMPARE(first.name, QStringLiteral("Data Structures"));
        // The lines of the teacher cell are joined with "; " into one text, while rooms and times
        // stay lists.
        QCOMPARE(first.teacher, QStringLiteral("Dr. LI Ming; Dr. WANG Fang"));
        QCOMPARE(first.rooms, QStringList{"T1-101"});
        QCOMPARE(first.units, QStringLiteral("3"));
        // A cell holding only a no-break space counts as empty.
        QCOMPARE(first.remark, QString());
        QCOMPARE(first.meetings.size(), 2);
        // 8:00 gives 8 * 60 = 480 and 9:50 gives 590. The room is the one on the same line of the
        // room cell.
        QCOMPARE(first.meetings.at(0), (TimetableMeeting{1, "Mon", "8:00", "9:50", 480, 590, "T1-101"}));
        // A second time line without a second room line gets an empty room.
        QCOMPARE(first.meetings.at(1), (TimetableMeeting{3, "Wed", "10:00", "11:50", 600, 710, ""}));
        QCOMPARE(first.meetings.at(0).timeLabel(), QStringLiteral("Mon 8:00-9:50"));

        const TimetableCourse &second = data.courses.at(1);
        QCOMPARE(second.name, QStringLiteral("Chinese Culture"));
        QCOMPARE(second.teacher, QString());
        QCOMPARE(second.rooms, (QStringList{"T2-202", "T2-203"}));
        QCOMPARE(second.remark, QStringLiteral("Online")); // the ninth cell is ignored
        // Unparsable time lines are dropped, but the room stays with its line.
        QCOMPARE(second.meetings.size(), 1);
        // Thursday is the fourth time line and there are two rooms, so it has none. If rooms were
        // paired after the bad lines had been dropped, Thursday would become the first line and
        // wrongly take T2-202.
        QCOMPARE(second.meetings.at(0), (TimetableMeeting{4, "Thu", "16:00", "17:50", 960, 1070, ""}));
        // The time cell is kept as written, for what shows a course whose
        // times did not read.
        QCOMPARE(second.timeLines, (QStringList{"Monday 8:00-9:50", "Fri 14:00", "Week 1-13", "Thu 16:00-17:50"}));
    }

    // Bidirectional controls in the systems' texts never reach a record,
    // from the page or from a cache written before they were dropped.
    void dropsBidiControls()
    {
        QString page = QString::fromUtf8(kTimetablePage);
        // The room text ends up in two places, the course's room list and the meeting, and both
        // are checked below.
        page.replace(QStringLiteral("T1-101"), QStringLiteral("T1\u202E-101"));
        page.replace(QStringLiteral("Data  Structures"), QStringLiteral("Data \u2067Structures\u2069"));
        const TimetableData parsed = TimetableData::fromHtml(page);
        QCOMPARE(parsed.courses.at(0).rooms, QStringList{"T1-101"});
        QCOMPARE(parsed.courses.at(0).meetings.at(0).room, QStringLiteral("T1-101"));
        QCOMPARE(parsed.courses.at(0).name, QStringLiteral("Data Structures"));
        const TimetableData cached = fromJsonText(QStringLiteral(
            R"({"profile":{},"semesters":[],"courses":[{"name":"A\u202Eb","meetings":[{"weekday":1,"startMinutes":480,)"
            R"("endMinutes":530,"room":"R\u200F1"}],"rooms":["R\u202D1"],"timeLines":["Fri\u2066 8:00"]}],)"
            R"("exams":[{"courseCode":"X","courseName":"Y","date":"2026-12-16","startMinutes":1,"endMinutes":2,)"
            R"("room":"H\u202Eall"}]})"));
        QCOMPARE(cached.courses.at(0).name, QStringLiteral("Ab"));
        QCOMPARE(cached.courses.at(0).meetings.at(0).room, QStringLiteral("R1"));
        QCOMPARE(cached.courses.at(0).rooms, QStringList{"R1"});
        QCOMPARE(cached.courses.at(0).timeLines, QStringList{"Fri 8:00"});
        QCOMPARE(cached.exams.at(0).room, QStringLiteral("Hall"));
    }

    // Weekdays run from 1 for Monday to 7 for Sunday, and times are minutes since midnight: 19:05
    // is 19 * 60 + 5 = 1145.
    void parsesMeetingLines_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("weekday"); // 0: no meeting
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("end");
        QTest::newRow("plain") << "Mon 8:00-9:50" << 1 << 480 << 590;
        QTest::newRow("blanks around the dash") << "Wed 10:00 - 11:50" << 3 << 600 << 710;
        QTest::newRow("Sunday") << "Sun 19:05-20:45" << 7 << 1145 << 1245;
        QTest::newRow("no-break space after the day") << "Fri\u00A014:00-15:50" << 5 << 840 << 950;
        // Neither range nor order is checked: 25 * 60 + 99 = 1599, and the end at 420 lies before
        // the start.
        QTest::newRow("times taken as written") << "Sat 25:99-7:00" << 6 << 1599 << 420;
        QTest::newRow("without an end") << "Mon 8:00" << 0 << 0 << 0;
        QTest::newRow("full day name") << "Monday 8:00-9:50" << 0 << 0 << 0;
        QTest::newRow("lower-case day") << "mon 8:00-9:50" << 0 << 0 << 0;
        QTest::newRow("week numbers only") << "Week 1-13" << 0 << 0 << 0;
        // The whole line has to match, so text after the end time rejects the meeting and is not
        // ignored.
        QTest::newRow("trailing text") << "Mon 8:00-9:50 (odd weeks)" << 0 << 0 << 0;
        QTest::newRow("three-digit hour") << "Mon 100:00-101:00" << 0 << 0 << 0;
    }
    void parsesMeetingLines()
    {
        QFETCH(QString, line);
        QFETCH(int, weekday);
        QFETCH(int, start);
        QFETCH(int, end);
        const auto meeting = TimetableMeeting::tryParse(line, QStringLiteral("R1"));
        // Weekday 0 in the table means that no meeting is expected; the start and end of such rows
        // are placeholders and are not compared.
        QCOMPARE(meeting.has_value(), weekday != 0);
        if (meeting) {
            QCOMPARE(meeting->weekday, weekday);
            QCOMPARE(meeting->startMinutes, start);
            QCOMPARE(meeting->endMinutes, end);
            QCOMPARE(meeting->room, QStringLiteral("R1"));
        }
    }

    void splitsCellLines_data()
    {
        QTest::addColumn<QString>("cell");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("every form of the break tag")
            << "a<br>b<br/>c<BR>d<br />e<BR   />f<Br  >g" << QStringList{"a", "b", "c", "d", "e", "f", "g"};
        // Line breaks in the text split a cell just as the tag does, and a blank line between them
        // leaves no empty entry.
        QTest::newRow("line breaks already in the text") << "a\n b \r\n\nc" << QStringList{"a", "b", "c"};
        QTest::newRow("blank and no-break lines dropped") << "&nbsp;<br> \u3000 <br>x&nbsp;&nbsp;y" << QStringList{"x y"};
        QTest::newRow("only blanks") << " &nbsp; &#160; " << QStringList{};
        // Inline tags do not split: the pieces before the break join to "Dr. Li Ming". A break
        // nested inside a span still ends the line.
        QTest::newRow("nested markup") << "<b>Dr.</b> <i>Li</i> <span>Ming<br></span><u>Dr.</u>&nbsp;Zhao"
                                       << QStringList{"Dr. Li Ming", "Dr. Zhao"};
    }
    void splitsCellLines()
    {
        QFETCH(QString, cell);
        QFETCH(QStringList, lines);
        // The cell is wrapped in a full table because an HTML parser drops a td that stands
        // outside one.
        const HtmlDocument doc = HtmlDocument::parse(QStringLiteral("<table><tr><td>") + cell
                                                     + QStringLiteral("</td></tr></table>"));
        QCOMPARE(TimetableData::extractCellLines(doc.selectFirst(u"td")), lines);
    }

    // Options are filtered first and the selection is looked for among those that remain. If none
    // of them is marked, the first one is taken.
    void picksTheSelectedSemester_data()
    {
        QTest::addColumn<QString>("options");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("selectedId");
        QTest::addColumn<QString>("selectedName");
        QTest::newRow("marked option")
            << "<option value=a>A</option><option value=b selected>B</option>" << 2 << "b" << "B";
        // The marked option has no value and is dropped together with its mark, so the selection
        // falls to "a".
        QTest::newRow("none marked: first remaining")
            << "<option selected>no value</option><option value=a>A</option><option value=b>B</option>" << 2
            << "a" << "A";
        QTest::newRow("marked but blank text is dropped")
            << "<option value=a>A</option><option value=b selected> </option>" << 1 << "a" << "A";
        QTest::newRow("nothing remains") << "<option value=''>x</option><option value=b></option>" << 0 << ""
                                         << "";
        QTest::newRow("no list") << "" << 0 << "" << "";
    }
    void picksTheSelectedSemester()
    {
        QFETCH(QString, options);
        QFETCH(int, count);
        QFETCH(QString, selectedId);
        QFETCH(QString, selectedName);
        // With no list at all the page still parses: semesters, courses and profile come out empty
        // and nothing is thrown.
        const TimetableData data = TimetableData::fromHtml(
            options.isEmpty() ? QStringLiteral("<p>nothing</p>")
                              : QStringLiteral("<select id=semesterList>") + options + QStringLiteral("</select>"));
        QCOMPARE(data.semesters.size(), count);
        QCOMPARE(data.selectedSemesterId, selectedId);
        QCOMPARE(data.selectedSemesterName, selectedName);
        QVERIFY(data.courses.isEmpty());
        QCOMPARE(data.profile, TimetableProfile{});
    }

    // Fixes the exact text of the cache form. QJsonObject would sort its keys by name, so building
    // the text through it would break this order, for instance by putting courses before profile.
    void writesTheCacheFormInKeyOrder()
    {
        TimetableData data;
        data.profile = {"1", "名", "P", "Y"};
        data.semesters = {{"s1", "S 1", true}};
        data.selectedSemesterId = "s1";
        data.selectedSemesterName = "S 1";
        data.courses = {{"1001", "C", "X1", "N", "T", {{2, "Tue", "8:00", "9:50", 480, 590, "R"}}, {"R"}, "3", "", {"Tue 8:00-9:50"}}};
        data = data.withExamTimetable({ExamTimetableAvailability::available,
                                       {exam("X1", QDate(2026, 12, 16), 540, 660, "带计算器")}});
        const QString expected = QStringLiteral(
            R"({"profile":{"studentId":"1","name":"名","programme":"P","year":"Y"},)"
            R"("semesters":[{"id":"s1","name":"S 1","isSelected":true}],"selectedSemesterId":"s1",)"
            R"("selectedSemesterName":"S 1","courses":[{"section":"1001","category":"C","code":"X1","name":"N",)"
            R"("teacher":"T","meetings":[{"weekday":2,"dayLabel":"Tue","startLabel":"8:00","endLabel":"9:50",)"
            R"("startMinutes":480,"endMinutes":590,"room":"R"}],"rooms":["R"],"units":"3","remark":"",)"
            R"("timeLines":["Tue 8:00-9:50"]}],)"
            R"("examAvailability":"available","exams":[{"courseCode":"X1","courseName":"X1 name",)"
            R"("date":"2026-12-16","startMinutes":540,"endMinutes":660,"room":"Hall","seat":"",)"
            R"("remark":"带计算器"}]})");
        QCOMPARE(data.toJsonText(), expected);
        // Reading the same text back must give the same value, so a field that is written but not
        // read, or the reverse, is noticed.
        QCOMPARE(fromJsonText(expected), data);
    }

    // The parsed page brings cases the small sample above lacks: a course with time lines that did
    // not parse, empty rooms and several semesters.
    void roundTripsAParsedPage()
    {
        const TimetableData parsed = TimetableData::fromHtml(QString::fromUtf8(kTimetablePage));
        QCOMPARE(fromJsonText(parsed.toJsonText()), parsed);
    }

    // The containers and the meeting numbers must have the right type, but a text or flag of the
    // wrong type falls back to its default and the cache stays usable.
    void readsTheCacheLeniently()
    {
        const TimetableData data = fromJsonText(QStringLiteral(
            R"({"profile":{"studentId":7,"name":null},"semesters":[{"id":"a","isSelected":"true"}],)"
            R"("selectedSemesterId":false,"courses":[{"code":"X","meetings":[)"
            R"({"weekday":3.0,"startMinutes":480.9,"endMinutes":-30.5,"room":5},)"
            R"({"weekday":1e300,"startMinutes":-1e300,"endMinutes":2147483648}],"rooms":[1,"A",null]}],)"
            R"("examAvailability":"maybe"})"));
        QCOMPARE(data.profile, TimetableProfile{});
        // The string "true" is not the boolean, so it reads as false, and the missing name becomes
        // empty.
        QCOMPARE(data.semesters, (QList<TimetableSemester>{{"a", "", false}}));
        QCOMPARE(data.selectedSemesterId, QString());
        // Entries of the wrong type become empty strings and are not removed, so the list keeps
        // its length and each room its place.
        QCOMPARE(data.courses.at(0).rooms, (QStringList{"", "A", ""}));
        // Fractions are cut towards zero: 480.9 becomes 480 and -30.5 becomes -30, where rounding
        // down would give -31.
        QCOMPARE(data.courses.at(0).meetings.at(0), (TimetableMeeting{3, "", "", "", 480, -30, ""}));
        // Numbers beyond the range of int saturate instead of wrapping.
        QCOMPARE(data.courses.at(0).meetings.at(1), (TimetableMeeting{INT_MAX, "", "", "", INT_MIN, INT_MAX, ""}));
        // An unknown availability is read as unavailable and does not make the cache invalid.
        QCOMPARE(data.examAvailability, ExamTimetableAvailability::unavailable);
        QVERIFY(data.exams.isEmpty());

        const TimetableData withNull = fromJsonText(QStringLiteral(
            R"({"profile":{},"semesters":[],"courses":[],"examAvailability":"empty","exams":null})"));
        // A null list means no exams and is accepted, while an object in its place is rejected as
        // the malformed rows show. The stored availability is kept as it is.
        QCOMPARE(withNull.examAvailability, ExamTimetableAvailability::empty);
        QVERIFY(withNull.exams.isEmpty());
    }

    // The two B entries agree in code, date and times and count as one exam, of which the later
    // one, with the remark, is kept. The result is ordered by date, so A comes first although it
    // was stored between them.
    void deduplicatesCachedExams()
    {
        const TimetableData data = fromJsonText(QStringLiteral(
            R"({"profile":{},"semesters":[],"courses":[],"examAvailability":"available","exams":[)"
            R"({"courseCode":"B","date":"2026-12-17","startMinutes":540,"endMinutes":600},)"
            R"({"courseCode":"A","date":"2026-12-16","startMinutes":600.7,"endMinutes":500},)"
            R"({"courseCode":"B","date":"2026-12-17","startMinutes":540,"endMinutes":600,"remark":"r"}]})"));
        QCOMPARE(data.exams.size(), 2);
        QCOMPARE(data.exams.at(0).courseCode, QStringLiteral("A"));
        QCOMPARE(data.exams.at(0).startMinutes, 600); // no order check on cached times
        QCOMPARE(data.exams.at(1).remark, QStringLiteral("r"));
    }

    // A missing field is treated like one of the wrong type. The message names the kind of value
    // that was expected, so "no profile" reports an object and "no courses" a list.
    void rejectsMalformedCaches_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("message");
        const QString object = QStringLiteral("Invalid timetable cache object.");
        const QString list = QStringLiteral("Invalid timetable cache list.");
        const QString number = QStringLiteral("Invalid timetable cache number.");
        QTest::newRow("no profile") << R"({"semesters":[],"courses":[]})" << object;
        QTest::newRow("profile a string") << R"({"profile":"x","semesters":[],"courses":[]})" << object;
        QTest::newRow("semesters an object") << R"({"profile":{},"semesters":{},"courses":[]})" << list;
        QTest::newRow("semester not an object") << R"({"profile":{},"semesters":[1],"courses":[]})" << object;
        QTest::newRow("no courses") << R"({"profile":{},"semesters":[]})" << list;
        // The required parts reach into each course: meetings and rooms must both be lists, even
        // when they are empty.
        QTest::newRow("course without rooms")
            << R"({"profile":{},"semesters":[],"courses":[{"meetings":[]}]})" << list;
        QTest::newRow("meeting not an object")
            << R"({"profile":{},"semesters":[],"courses":[{"meetings":["Mon"],"rooms":[]}]})" << object;
        // A number written as a string is refused, unlike a text field of the wrong type, which is
        // simply read as empty.
        QTest::newRow("weekday as a string")
            << R"({"profile":{},"semesters":[],"courses":[{"meetings":[{"weekday":"3","startMinutes":1,"endMinutes":2}],"rooms":[]}]})"
            << number;
        QTest::newRow("missing end")
            << R"({"profile":{},"semesters":[],"courses":[{"meetings":[{"weekday":3,"startMinutes":1}],"rooms":[]}]})"
            << number;
        QTest::newRow("exams an object") << R"({"profile":{},"semesters":[],"courses":[],"exams":{}})" << list;
        QTest::newRow("exam not an object") << R"({"profile":{},"semesters":[],"courses":[],"exams":[[]]})" << object;
        // The date has to be in the year-month-day form of the cache; an entry with an unreadable
        // one makes the whole cache fail and is not skipped.
        QTest::newRow("exam with a bad date")
            << R"({"profile":{},"semesters":[],"courses":[],"exams":[{"date":"16.12.2026","startMinutes":1,"endMinutes":2}]})"
            << "Invalid exam timetable cache entry.";
    }
    void rejectsMalformedCaches()
    {
        QFETCH(QString, json);
        QFETCH(QString, message);
        try {
            fromJsonText(json);
            // Reached only when nothing was thrown; QFAIL then ends this data row as failed. An
            // exception of another type is not caught here.
            QFAIL("no format error");
        } catch (const FormatError &error) {
            QCOMPARE(error.message(), message);
        }
    }

    void mergesExamsIntoACopy()
    {
        const TimetableData parsed = TimetableData::fromHtml(QString::fromUtf8(kTimetablePage));
        const ExamTimetableEntry late = exam("L", QDate(2026, 12, 20), 540, 660);
        const ExamTimetableEntry early = exam("E", QDate(2026, 12, 16), 840, 960);
        // The exams go in as late, early, late and come out as early, late: sorted by date, with
        // the repeated entry dropped.
        const TimetableData merged =
            parsed.withExamTimetable({ExamTimetableAvailability::available, {late, early, late}});
        QCOMPARE(merged.examAvailability, ExamTimetableAvailability::available);
        QCOMPARE(merged.exams, (QList<ExamTimetableEntry>{early, late}));
        QCOMPARE(merged.courses, parsed.courses);
        QCOMPARE(merged.semesters, parsed.semesters);
        // The merge returns a new value, so the timetable it was called on must still be without
        // exams.
        QCOMPARE(parsed.examAvailability, ExamTimetableAvailability::unavailable);
        QVERIFY(parsed.exams.isEmpty());
    }
};

// No window or font is needed, so a core application is enough and the test can run without a
// display.
QTEST_GUILESS_MAIN(TstTimetableData)
#include "tst_timetable_data.moc"
