/*
 * Builds one fixed campus week for schedule tests and a session that serves it. The small builders
 * fill single meetings, courses, exams, deadline events and TA entries, and the larger ones
 * combine them into whole timetables or a timetable page in HTML. prepareSchedulePeers loads that
 * data and the matching "now" into the fake peers, and ScheduleSession does so before it makes its
 * session. Tests then log in, add TA entries if they need them and ask for a page state, which
 * reads from the same session, clock and store. Times of day are minutes after midnight, so 480 is
 * 08:00.
 */
#pragma once

#include "timetable/models/exam_timetable.h"
#include "timetable/models/ta_course_entry.h"
#include "timetable/models/timetable_data.h"
#include "timetable/pages/schedule_page.h"
#include "state/app_session_controller.h"
#include "timetable/state/ta_course_controller.h"
#include "support/async_test.h"
#include "support/fake_clock.h"
#include "support/fake_ta_course_store.h"
#include "support/shell_session_fixture.h"

#include <QJsonObject>
#include <QtTest>
#include <QTimeZone>
#include <memory>

namespace velmira::test {

// A first-semester 2026/27 timetable as the MIS shows it: Chinese and
// English course names, a course with two teachers and a teacher shared by
// two courses, a class before the first row, a class without room and one
// without category, units or section.
inline TimetableMeeting scheduleMeeting(int weekday, int start, int end, const QString &room)
{
    static const QStringList days{QStringLiteral("Mon"), QStringLiteral("Tue"), QStringLiteral("Wed"),
                                  QStringLiteral("Thu"), QStringLiteral("Fri"), QStringLiteral("Sat"),
                                  QStringLiteral("Sun")};
    TimetableMeeting meeting;
    meeting.weekday = weekday;
    // Weekdays run from 1 for Monday to 7 for Sunday. The list is indexed without a check, so 0 or
    // 8 would read outside it.
    meeting.dayLabel = days[weekday - 1];
    // The labels are derived from the same minutes that are stored below, so the text and the
    // numbers of a meeting cannot disagree.
    meeting.startLabel = TaCourseEntry::formatMinutes(start);
    meeting.endLabel = TaCourseEntry::formatMinutes(end);
    meeting.startMinutes = start;
    meeting.endMinutes = end;
    meeting.room = room;
    return meeting;
}

inline TimetableCourse scheduleCourse(const QString &code, const QString &name, const QString &teacher,
                                      QList<TimetableMeeting> meetings, const QString &category = QStringLiteral("必修"),
                                      const QString &units = QStringLiteral("3"),
                                      const QString &section = QStringLiteral("L1"), const QString &remark = {})
{
    TimetableCourse course;
    course.code = code;
    course.name = name;
    course.teacher = teacher;
    course.meetings = std::move(meetings);
    // The course's room list is gathered from its meetings in order of first appearance, without
    // blanks or repeats. Two meetings in A101 give one room, and a course whose only meeting has
    // no room ends with an empty list.
    for (const TimetableMeeting &meeting : course.meetings) {
        if (!meeting.room.isEmpty() && !course.rooms.contains(meeting.room))
            course.rooms.append(meeting.room);
    }
    course.category = category;
    course.units = units;
    course.section = section;
    course.remark = remark;
    return course;
}

inline ExamTimetableEntry scheduleExam(const QString &code, const QString &name, QDate date, int start, int end,
                                       const QString &room, const QString &seat, const QString &remark = {})
{
    ExamTimetableEntry exam;
    exam.courseCode = code;
    exam.courseName = name;
    exam.date = date;
    exam.startMinutes = start;
    exam.endMinutes = end;
    exam.room = room;
    exam.seat = seat;
    exam.remark = remark;
    return exam;
}

// Each call builds a fresh copy, so a caller may change its result without touching what other
// tests get. The teacher strings differ in their separators on purpose of coverage: a full-width
// semicolon, a slash with spaces and a bare slash. PE1001 names the same teacher twice, and MORN01
// runs from 420 to 470, which is 07:00 to 07:50.
inline TimetableData scheduleTimetable()
{
    TimetableData data;
    data.selectedSemesterId = QStringLiteral("2026-1");
    data.selectedSemesterName = QStringLiteral("2026/27 Semester 1");
    data.semesters.append(TimetableSemester{data.selectedSemesterId, data.selectedSemesterName, true});
    data.courses = {
        scheduleCourse(QStringLiteral("MATH1001"), QStringLiteral("线性代数"), QStringLiteral("王芳；李明"),
                       {scheduleMeeting(1, 480, 590, QStringLiteral("A101")),
                        scheduleMeeting(3, 600, 710, QStringLiteral("A101"))}),
        scheduleCourse(QStringLiteral("CS1001"), QStringLiteral("Introduction to Computer Science"),
                       QStringLiteral("John Smith / 王芳"),
                       {scheduleMeeting(2, 840, 950, QStringLiteral("B203")),
                        scheduleMeeting(5, 540, 650, QStringLiteral("B203"))},
                       QStringLiteral("专业核心"), QStringLiteral("4"), QStringLiteral("L2")),
        scheduleCourse(QStringLiteral("ENG1002"), QStringLiteral("大学英语"), QStringLiteral("陈静"),
                       {scheduleMeeting(4, 480, 530, QStringLiteral("C301")),
                        scheduleMeeting(5, 780, 890, QStringLiteral("C301"))},
                       QString(), QString(), QString(), QStringLiteral("第 10 周起隔周上课")),
        scheduleCourse(QStringLiteral("PE1001"), QStringLiteral("体育（羽毛球）"), QStringLiteral("赵强/赵强"),
                       {scheduleMeeting(5, 960, 1070, QString())}),
        scheduleCourse(QStringLiteral("MORN01"), QStringLiteral("晨读"), QStringLiteral("陈静"),
                       {scheduleMeeting(1, 420, 470, QStringLiteral("C101"))}),
    };
    data.examAvailability = ExamTimetableAvailability::available;
    // The first exam falls on the day of scheduleNow(), at 19:00 (1140), so it is still ahead at
    // 10:30; the others are in December. The CS1001 exam has neither name nor room, so a reader
    // has only its code to tie it to the course.
    data.exams = {
        scheduleExam(QStringLiteral("ENG1002"), QStringLiteral("大学英语"), QDate(2026, 9, 16), 1140, 1230,
                     QStringLiteral("C301"), QStringLiteral("5"), QStringLiteral("携带学生证")),
        scheduleExam(QStringLiteral("MATH1001"), QStringLiteral("线性代数"), QDate(2026, 12, 16), 540, 660,
                     QStringLiteral("体育馆"), QStringLiteral("12")),
        scheduleExam(QStringLiteral("CS1001"), QString(), QDate(2026, 12, 18), 840, 960, QString(),
                     QStringLiteral("8")),
    };
    return data;
}

// Busy terms: `count` courses of two meetings each (most 110 minutes, some
// 50) over the five weekdays, rooms and teachers of their own. The 120-course
// term holds 48 classes a day, never more than 7 at once; the 40-course term
// 16 a day, never more than 4 at once. Both days are one chain of overlaps
// from morning to night.
inline TimetableData busyTimetable(int count)
{
    // Starting from the normal timetable keeps its semester and its exam availability. With the
    // exams cleared, the result says that exams are available but lists none.
    TimetableData data = scheduleTimetable();
    data.courses.clear();
    data.exams.clear();
    const bool large = count > 60;
    for (int c = 0; c < count; ++c) {
        QList<TimetableMeeting> meetings;
        for (int m = 0; m < 2; ++m) {
            // The two meetings of a course are three weekdays apart modulo 5, so they never share
            // a day. In the large term course 1 meets on weekday 2 and on weekday 5, since (1 + 3)
            // % 5 + 1 is 5.
            const int weekday = large ? (c + m * 3) % 5 + 1 : (c * 2 + m * 3) % 5 + 1;
            // Starts fall on full hours from 08:00, over 13 hours in the large term and 12 in the
            // small one. Large course 1 starts at 480 + 5 * 60 = 780 (13:00) and at 480 + 12 * 60
            // = 1200 (20:00). Because 5 shares no factor with 13 or 12, the first meetings of the
            // courses reach each pair of weekday and hour once before repeating, after 65 or 60
            // courses. Changing a multiplier or modulus changes the overlap counts given above.
            const int start = 480 + (large ? (c * 5 + m * 7) % 13 : (c * 7 + m * 4) % 12) * 60;
            const int length = (large ? c % 3 == 0 : c % 4 == 0) ? 50 : 110;
            meetings.append(scheduleMeeting(weekday, start, start + length, QStringLiteral("R%1").arg(100 + c)));
        }
        // Both meetings use the course's one room, so its room list has a single entry. The
        // teacher names repeat every 17 courses: courses 0 and 17 have the same teacher.
        data.courses.append(scheduleCourse(QStringLiteral("B%1").arg(1000 + c),
                                           c % 2 ? QStringLiteral("Course %1 Seminar").arg(c)
                                                 : QStringLiteral("专业课%1").arg(c),
                                           QStringLiteral("教师%1").arg(c % 17), meetings));
    }
    return data;
}

// A timetable page as the MIS gives it, one row per course: section,
// category, code, name, teachers, time lines, room lines, units, remark (the
// lines of a cell joined by "\n").
inline QString misTimetablePage(const QList<QStringList> &rows)
{
    QString body;
    for (const QStringList &row : rows) {
        // The section is the row's header cell, and the other eight columns are ordinary cells.
        // value() yields an empty string for a column the row does not have, so a short row still
        // produces all nine cells.
        body += QStringLiteral("<tr><th>%1</th>").arg(row.value(0).toHtmlEscaped());
        for (int i = 1; i < 9; ++i) {
            QStringList lines;
            // The cell is split before its lines are escaped, and the break tags are added
            // afterwards. Escaping the joined text instead would turn the tags into visible
            // characters.
            for (const QString &line : row.value(i).split(u'\n'))
                lines.append(line.toHtmlEscaped());
            body += QStringLiteral("<td>%1</td>").arg(lines.join(QStringLiteral("<br>")));
        }
        body += QStringLiteral("</tr>");
    }
    return QStringLiteral("<html><body><select id=\"semesterList\"><option value=\"2026-1\" selected>2026/27 Semester 1"
                          "</option></select><table class=\"tablestyle-2\">%1</table></body></html>")
        .arg(body);
}

// The timetable above with the courses of such a page added, read by the
// MIS page parser.
inline TimetableData scheduleTimetableWithPage(const QList<QStringList> &rows)
{
    TimetableData data = scheduleTimetable();
    // Only the courses are taken from the parsed page; semester and exams stay those of the
    // fixture. They are appended without a check for duplicates, so a row with the code MATH1001
    // gives a second course of that code.
    data.courses += TimetableData::fromHtml(misTimetablePage(rows)).courses;
    return data;
}

// A campus wall-clock time as an instant.
inline Instant campusInstant(int year, int month, int day, int hour, int minute)
{
    return zuviCampusClockToUtc(ZuviCampusDateTime::fromFields(year, month, day, hour, minute));
}

// Wednesday 16 September 2026, 10:30 on campus: the week holding Sunday's
// Friday make-up day.
inline Instant scheduleNow()
{
    // 10:30 is minute 630, inside Wednesday's MATH1001 class from 600 to 710, and half an hour
    // after the three deadlines at 10:00. Moving this time changes which class is running and
    // which deadlines have passed.
    return campusInstant(2026, 9, 16, 10, 30);
}

inline QJsonObject scheduleEvent(qint64 id, const QString &name, Instant due, const QString &course,
                                 bool overdue = false, const QString &activity = QStringLiteral("作业截止"))
{
    // The overdue flag is what the caller says and is not worked out from the due time. Event 101
    // was due the evening before scheduleNow() and still carries false.
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("activitystr"), activity},
                       {QStringLiteral("description"), QStringLiteral("提交到课程网站。")},
                       {QStringLiteral("timesort"), due.seconds()},
                       {QStringLiteral("overdue"), overdue},
                       {QStringLiteral("course"), QJsonObject{{QStringLiteral("fullname"), course}}},
                       {QStringLiteral("url"), QStringLiteral("https://quorel.zuvi.test/mod/assign/view.php?id=%1").arg(id)}};
}

// Deadlines of the week of 14 September 2026 (campus times).
inline QList<QJsonObject> scheduleEvents()
{
    // Events 102 to 104 share one due time, and 104 has no course name. The list is not in order
    // of time: 105, due on Monday, comes after Wednesday's events.
    return {
        scheduleEvent(101, QStringLiteral("线性代数作业一"), campusInstant(2026, 9, 15, 23, 59), QStringLiteral("线性代数")),
        scheduleEvent(102, QStringLiteral("CS Lab 1"), campusInstant(2026, 9, 16, 10, 0),
                      QStringLiteral("Introduction to Computer Science")),
        scheduleEvent(103, QStringLiteral("阅读报告"), campusInstant(2026, 9, 16, 10, 0), QStringLiteral("大学英语")),
        scheduleEvent(104, QStringLiteral("小测验"), campusInstant(2026, 9, 16, 10, 0), QString(), false,
                      QStringLiteral("测验关闭")),
        scheduleEvent(105, QStringLiteral("实验报告（逾期）"), campusInstant(2026, 9, 14, 12, 0),
                      QStringLiteral("Introduction to Computer Science"), true),
        scheduleEvent(106, QStringLiteral("周末预习"), campusInstant(2026, 9, 19, 20, 0), QStringLiteral("线性代数")),
    };
}

inline TaCourseEntry scheduleTaEntry(const QString &id, const QString &title, int weekday, int start, int end,
                                     const QString &location, std::optional<QDate> singleWeek = std::nullopt)
{
    TaCourseEntry entry;
    entry.id = id;
    entry.title = title;
    entry.location = location;
    entry.weekday = weekday;
    entry.startMinutes = start;
    entry.endMinutes = end;
    // Without a week the entry keeps the repeat type and week start that TaCourseEntry gives by
    // default. A given date passes through the entry's own week normalisation before it is stored.
    if (singleWeek) {
        entry.repeatType = TaCourseRepeatType::singleWeek;
        entry.weekStart = TaCourseEntry::normalizeWeekStart(*singleWeek);
    }
    return entry;
}

// The course site and MIS of the peers answer with the deadlines and the
// timetable above (or fail the timetable); "now" is scheduleNow().
inline void prepareSchedulePeers(ShellSessionPeers &peers, bool withTimetable = true)
{
    peers.clock.setNow(scheduleNow());
    peers.site.setTimelineEvents(scheduleEvents());
    // Exams have an answer of their own besides the timetable's. Both are built from
    // scheduleTimetable(), so they list the same exams.
    ExamTimetableData exams;
    exams.availability = ExamTimetableAvailability::available;
    exams.entries = scheduleTimetable().exams;
    if (withTimetable) {
        peers.mis->timetable.setStanding(scheduleTimetable());
        peers.mis->exams.setStanding(exams);
    } else {
        // Only the timetable request is given a failure. The deadlines set above remain, and the
        // exams get no answer here.
        peers.mis->timetable.setStandingFailure(ZuviMisException(QStringLiteral("MIS 暂时无法访问，请稍后重试。")));
    }
}

// A signed-in main-window session over the shell's peers, holding the
// timetable above and the week's deadlines, with a TA course controller over
// an in-memory store.
struct ScheduleSession {
    // The order of the members matters, as they are destroyed from last to first: the TA
    // controller goes before the store and the session it was given, and the session before its
    // peers.
    ShellSessionPeers peers;
    std::unique_ptr<AppSessionController> session;
    std::unique_ptr<FakeTaCourseStore> taStore = std::make_unique<FakeTaCourseStore>();
    std::unique_ptr<TaCourseController> taCourses;

    explicit ScheduleSession(bool withTimetable = true)
    {
        // The peers get their clock time and answers before the session is made, so it cannot
        // start on another "now".
        prepareSchedulePeers(peers, withTimetable);
        session = peers.makeSession();
        taCourses = std::make_unique<TaCourseController>(
            *session, [store = taStore.get()]() -> QCoro::Task<TaCoursePreferencesStore *> { co_return store; });
    }

    void login(const QString &user = ShellSessionPeers::kUser, const QString &password = ShellSessionPeers::kPassword)
    {
        awaitTaskAdvancing(peers.clock, session->login(user, password));
        awaitTaskAdvancing(peers.clock, session->refreshTimetable());
        awaitTaskAdvancing(peers.clock, session->refreshTimeline());
        // A failed check returns from login() only, by default, so the TA courses are then not
        // loaded while the calling test goes on. The same holds for the check in addTa().
        QTRY_VERIFY_WITH_TIMEOUT(!session->isBusy() && !session->isLoadingTimetable(), 10000);
        awaitTask(taCourses->ensureLoaded());
    }

    void addTa(const TaCourseEntry &entry)
    {
        // The revision is read afresh for each call, so several entries can be added in a row,
        // each with the controller's current revision.
        QVERIFY(awaitTask(taCourses->addEntry(entry, taCourses->revision())).isSuccess());
    }

    // A page state over this session, started, on the fake clock.
    std::unique_ptr<SchedulePageState> makeState(SchedulePageState::PreferencesSource preferences = {})
    {
        // The caller owns the state, but it is handed plain pointers to the clock, preferences,
        // session and TA controller held here. It should therefore be destroyed before this
        // ScheduleSession.
        auto state = std::make_unique<SchedulePageState>();
        state->setClock(&peers.clock);
        PreferenceStore *store = &peers.preferences;
        // An empty source is replaced by one that gives the peers' preference store. The lambda
        // copies the store's address, so it does not refer to this function's local variable after
        // the return.
        state->setPreferencesSource(preferences ? std::move(preferences)
                                                : [store]() -> QCoro::Task<PreferenceStore *> { co_return store; });
        state->setSession(session.get());
        state->setTaCourses(taCourses.get());
        // No page item is made here to supply a width, so the board gets a fixed one. Like the
        // sources above, it is set before start().
        state->setBoardWidth(1000);
        state->start();
        return state;
    }
};

} // namespace velmira::test
