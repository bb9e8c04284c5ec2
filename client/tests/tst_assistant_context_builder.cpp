// moc cannot parse the coroutine headers; it needs none of their types.
#ifndef Q_MOC_RUN
#include "support/async_test.h"
#include "support/fake_ta_course_store.h"
#include "support/shell_session_fixture.h"
#endif
#include "core/json_writer.h"
#include "course_site/models/quiz_attempt_data.h"
#include "timetable/models/timetable_data.h"
#include "core/loadable_library.h"
#include "assistant/services/assistant_context_coordinator.h"
#include "timetable/services/ta_course_repository.h"
#include "assistant/state/assistant_context_builder.h"
#include "assistant/state/assistant_context_tools.h"
#include "timetable/state/ta_course_controller.h"

#include <QJsonObject>
#include <QtTest>

using namespace velmira;
using velmira::test::awaitTask;
using velmira::test::FakeCourseSite;
using velmira::test::FakeTaCourseStore;
using velmira::test::ShellSessionPeers;
using Source = AssistantContextSource;

// Lets the fieldsPerQuestion column of the quiz table travel through QtTest's QVariant-based data.
// The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(QList<int>)

namespace {

// Wednesday 4 March 2026, 10:00 on the campus clock.
const Instant kNow = *Instant::parseIso8601(u"2026-03-04T02:00:00Z");

// The result is dereferenced unchecked, so the text must be a valid ISO time. Campus time is eight
// hours ahead of UTC: 01:40Z is 09:40 on campus.
Instant at(const char *iso)
{
    return *Instant::parseIso8601(QString::fromLatin1(iso));
}

// Start and end are minutes after midnight on the campus clock, and weekday 3 is Wednesday. For
// example 580 to 660 is 09:40 to 11:00.
TimetableMeeting meeting(int weekday, int start, int end, const QString &room)
{
    TimetableMeeting m;
    m.weekday = weekday;
    m.startMinutes = start;
    m.endMinutes = end;
    m.room = room;
    return m;
}

TimetableCourse course(const QString &code, const QString &name, const QString &teacher,
                       QList<TimetableMeeting> meetings)
{
    TimetableCourse c;
    c.code = code;
    c.name = name;
    c.teacher = teacher;
    c.meetings = std::move(meetings);
    return c;
}

// A semester the built-in calendar does not cover, so every date runs its
// own weekday.
TimetableData timetable()
{
    TimetableData data;
    data.selectedSemesterId = QStringLiteral("2025-2026-2");
    // The doubled space here and the blanks around CST below are input for the text clean-up; the
    // payload is expected to hold "2025/26 Semester 2" and "CST".
    data.selectedSemesterName = QStringLiteral("2025/26  Semester 2");
    data.profile.programme = QStringLiteral(" CST ");
    data.profile.year = QStringLiteral("Year 3");
    // Started 20 minutes ago and still running.
    data.courses << course(QStringLiteral("MATH1001"), QStringLiteral("线性代数"),
                           QStringLiteral("张老师; 李老师、王老师／赵老师"), {meeting(3, 580, 660, QStringLiteral("T1-101"))});
    // Ended a minute ago: its next meeting is a week on.
    data.courses << course(QStringLiteral("PHYS2002"), QStringLiteral("高等数学"), QStringLiteral("陈老师"),
                           {meeting(3, 480, 599, QStringLiteral("T2-202"))});
    return data;
}

// Builds one event as the course site would send it. It belongs to course 11, the id of the first
// course in enrolledCourses(), so a deadline can be traced to its course.
QJsonObject timelineEvent(qint64 id, std::optional<qint64> due, const QString &url = QString())
{
    QJsonObject json{{QStringLiteral("id"), id},
                     {QStringLiteral("name"), QStringLiteral("作业 %1").arg(id)},
                     {QStringLiteral("url"), url},
                     {QStringLiteral("course"), QJsonObject{{QStringLiteral("id"), 11},
                                                            {QStringLiteral("fullname"), QStringLiteral("线性代数")}}}};
    // Without a due time the member is left out altogether, not written as null or zero; the
    // builder leaves such an event out of the deadlines.
    if (due)
        json.insert(QStringLiteral("timesort"), *due);
    return json;
}

// A Wednesday class from 09:00 to 11:00, so it is running at kNow. weekStart matters for a
// single-week entry, and the untidy title should come out as "习题 课".
TaCourseEntry taEntry(const QString &id, TaCourseRepeatType repeat, std::optional<QDate> weekStart = std::nullopt)
{
    TaCourseEntry e;
    e.id = id;
    e.title = QStringLiteral("  习题  课 ");
    e.location = QStringLiteral("E3-101");
    e.weekday = 3;
    e.startMinutes = 540;
    e.endMinutes = 660;
    e.repeatType = repeat;
    e.weekStart = weekStart;
    return e;
}

// Member order matters: the controller and the builder are constructed from the members above them
// and keep using these, and destruction runs in reverse. The store lambda captures this, so a
// Fixture must stay where it was created.
struct Fixture {
    ShellSessionPeers peers;
    std::unique_ptr<AppSessionController> session = peers.makeSession();
    std::shared_ptr<FakeTaCourseStore> taStore = std::make_shared<FakeTaCourseStore>();
    // Hands out a plain pointer; the store stays owned by taStore, which outlives the controller
    // because it is declared before it.
    TaCourseController taCourses{*session, [this]() -> QCoro::Task<TaCoursePreferencesStore *> {
                                     co_return taStore.get();
                                 }};
    AssistantContextCoordinator coordinator;
    AssistantContextBuilder builder{*session, coordinator, taCourses, peers.clock};

    // Pins the clock before any test loads data, so "running", "ended" and "due" have fixed
    // answers.
    Fixture() { peers.clock.setNow(kNow); }

    // Fills the fake servers and the TA store first, then signs in and loads each part, so that a
    // later build() finds everything in the session. Passing no timetable also skips its refresh,
    // which leaves the session without one.
    void signIn(const std::optional<TimetableData> &data, const QList<QJsonObject> &events,
                const QJsonArray &enrolled, const QList<TaCourseEntry> &ta = {})
    {
        peers.site.setTimelineEvents(events);
        peers.site.onFunction(QStringLiteral("core_enrol_get_users_courses"),
                              [enrolled](const FakeCourseSite::RestCall &, const FakeCourseSite::User &) {
                                  return QJsonValue(enrolled);
                              });
        if (data)
            peers.mis->timetable.setStanding(*data);
        // Entries are stored per user, so the key must come from the same name that logs in below.
        taStore->values.insert(TaCourseRepository::storageKeyForUsername(ShellSessionPeers::kUser),
                               TaCourseRepository::encodePayload(1, ta));
        awaitTask(session->login(ShellSessionPeers::kUser, ShellSessionPeers::kPassword));
        awaitTask(session->refreshTimeline());
        awaitTask(session->refreshCourses());
        if (data)
            awaitTask(session->refreshTimetable());
        // On failure QVERIFY returns from this helper only; the failure is recorded and the
        // calling test goes on.
        QVERIFY(awaitTask(taCourses.ensureLoaded()).isSuccess());
    }
};

// Each enrolled course pairs with one course of timetable(): 11 through MATH-1001, which equals
// MATH1001 apart from the hyphen, and 12 because 数学 is part of 高等数学.
QJsonArray enrolledCourses()
{
    return QJsonArray{QJsonObject{{QStringLiteral("id"), 11}, {QStringLiteral("fullname"), QStringLiteral("MATH-1001 线性代数 (2025-26)")}},
                      QJsonObject{{QStringLiteral("id"), 12}, {QStringLiteral("fullname"), QStringLiteral("数学")}}};
}

// Names follow the iteration order of the set, and whole lists are compared, so a test checks
// order as well as membership.
QStringList names(const AssistantContextSourceSet &sources)
{
    QStringList out;
    for (Source s : sources)
        out << assistantContextSourceWireName(s);
    return out;
}

// A quiz of `questions` questions with `fields` fields of 3 options each.
QuizAttemptSnapshot quiz(int questions, int fields, const QString &prompt = QStringLiteral("题目"))
{
    QuizAttemptSnapshot snapshot;
    snapshot.itemId = QStringLiteral("9");
    snapshot.attemptId = 3;
    snapshot.state = QStringLiteral("inprogress");
    for (int q = 0; q < questions; ++q) {
        QuizQuestionData question;
        // Slots count from 1, while the field names below count questions and fields from 0: the
        // first field is "q0:f0" in slot 1.
        question.slot = q + 1;
        question.text = prompt;
        for (int f = 0; f < fields; ++f) {
            QuizAnswerField field;
            field.name = QStringLiteral("q%1:f%2").arg(q).arg(f);
            field.kind = QuizAnswerFieldKind::choice;
            field.options = {{"a", "A"}, {"b", "B"}, {"c", "C"}};
            question.fields.push_back(field);
        }
        snapshot.questions.push_back(question);
    }
    return snapshot;
}

// One module in the shape of the site's contents answer, with as many file entries as asked, to
// test the limit on files per module.
QJsonObject module(qint64 id, int files)
{
    QJsonArray contents;
    for (int i = 0; i < files; ++i)
        contents.append(QJsonObject{{QStringLiteral("type"), QStringLiteral("file")},
                                    {QStringLiteral("filename"), QStringLiteral("第%1讲.pdf").arg(i)},
                                    {QStringLiteral("filesize"), 100}});
    return QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("name"), QStringLiteral("课件 %1").arg(id)},
                       {QStringLiteral("modname"), QStringLiteral("resource")}, {QStringLiteral("contents"), contents}};
}

// Permission is granted throughout, so the service switch is what a test varies. The read counter
// shows whether a refused request touched the device position.
class FakeLocationSource final : public LocationSource {
public:
    bool enabled = true;
    int reads = 0;
    // The accuracy of -1 is not a usable radius; the location context is expected to report 0
    // instead.
    DevicePosition position{22.1, 113.5, -1, Instant::fromSeconds(1'772'000'000)};
    bool serviceEnabled() override { return enabled; }
    LocationPermission permission() override { return LocationPermission::granted; }
    LocationPermission requestPermission() override { return LocationPermission::granted; }
    QCoro::Task<DevicePosition> readPosition() override
    {
        ++reads;
        co_return position;
    }
};

// The arguments must be well-formed JSON, since the parse result is dereferenced. They may still
// break a tool's own rules, which is what the argument table relies on.
AssistantAgentToolCall toolCall(const QString &name, const QString &arguments = QStringLiteral("{}"))
{
    AssistantAgentToolCall call;
    call.callId = QStringLiteral("call-1");
    call.name = name;
    call.arguments = *JsonValue::parse(QStringView(arguments));
    return call;
}

} // namespace

// Checks the path from session data to the payload an assistant request carries: the static
// helpers first, then build(), the quiz and catalogue limits, and the tools that wrap the builder.
// A test that needs a session makes its own Fixture, so nothing loaded by one test is seen by
// another.
class TestAssistantContextBuilder : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void helpersCutSplitAndMatch()
    {
        // Whitespace runs are collapsed and the ends trimmed before the cut: the text becomes "a
        // b", and its first two characters keep the inner blank.
        QCOMPARE(AssistantContextBuilder::limit(u"  a \n\t b  ", 2), QStringLiteral("a "));
        // The ASCII semicolon, the enumeration comma and line breaks separate names, and an empty
        // line adds none. The full-width slash does not separate, so two teachers joined by it
        // stay one entry.
        QCOMPARE(AssistantContextBuilder::teacherNames(QStringLiteral("张老师; 李老师、王老师／赵老师\n\n钱老师")),
                 (QStringList{QStringLiteral("张老师"), QStringLiteral("李老师"), QStringLiteral("王老师／赵老师"),
                              QStringLiteral("钱老师")}));
        // Nine names go in; the list stops at eight.
        QCOMPARE(AssistantContextBuilder::teacherNames(QStringLiteral("a;b;c;d;e;f;g;h;i")).size(), 8);
        // The outer blanks are trimmed and the escaped blank in the id is decoded and dropped. An
        // id that is not entirely digits, such as 7a below, gives an empty string rather than its
        // leading digits.
        QCOMPARE(AssistantContextBuilder::courseModuleId(QStringLiteral(" https://q.test/mod/quiz/view.php?id=%2077 ")),
                 QStringLiteral("77"));
        QCOMPARE(AssistantContextBuilder::courseModuleId(QStringLiteral("https://q.test/view.php?x=1")), QString());
        QCOMPARE(AssistantContextBuilder::courseModuleId(QStringLiteral("https://q.test/view.php?id=7a")), QString());

        const TimetableCourse algebra = course(QStringLiteral("MATH1001"), QStringLiteral("代数"), QString(), {});
        // The names differ, so the match rests on the code, which is compared without regard to
        // case or hyphen.
        QVERIFY(AssistantContextBuilder::courseMatches(algebra, QStringLiteral("Math-1001 几何"), QString()));
        const TimetableCourse advanced = course(QStringLiteral("X9"), QStringLiteral("高等数学"), QString(), {});
        // Here the code does not help; the site's name is contained in the timetable's name, and
        // that is enough.
        QVERIFY(AssistantContextBuilder::courseMatches(advanced, QStringLiteral("数学"), QString()));
        QVERIFY(!AssistantContextBuilder::courseMatches(advanced, QStringLiteral("物理"), QStringLiteral("PHY")));
        // A course with neither code nor name must match nothing. An empty string is contained in
        // every text, so a bare containment test would match it to all of them.
        QVERIFY(!AssistantContextBuilder::courseMatches(course(QString(), QString(), QString(), {}),
                                                        QStringLiteral("数学"), QString()));
    }

    void buildsFromWhatTheSessionHolds()
    {
        Fixture f;
        // Event 1 was due 30 minutes ago and is kept, event 2 was due 61 minutes ago and is too
        // old, and event 3 has no due time.
        QList<QJsonObject> events = {timelineEvent(1, kNow.seconds() - 1800, QStringLiteral("https://q.test/mod/assign/view.php?id=77")),
                                     timelineEvent(2, kNow.seconds() - 3660), timelineEvent(3, std::nullopt)};
        // Later ids are due sooner: 148 in one minute, 100 in 49. Sorting must therefore reverse
        // the input order. With event 1 there are 50 candidates, of which 40 stay: event 1, then
        // 148 down to 110.
        for (int i = 0; i < 49; ++i)
            events << timelineEvent(100 + i, kNow.seconds() + 60 * (49 - i));
        f.signIn(timetable(), events, enrolledCourses(),
                 {taEntry(QStringLiteral("w"), TaCourseRepeatType::weekly),
                  taEntry(QStringLiteral("s"), TaCourseRepeatType::singleWeek, QDate(2026, 3, 11))});
        QVERIFY(f.session->timetable());

        // Collects each source by its number, which relies on the enumerators running from 0
        // without gaps.
        AssistantContextSourceSet all;
        for (int i = 0; i < kAssistantContextSourceCount; ++i)
            all.insert(Source(i));
        // build() is not awaited: it works from what signIn() has already loaded.
        const AssistantContextPayload payload = f.builder.build(all);

        // Deadlines: due no earlier than an hour ago, earliest first, at most 40.
        QCOMPARE(payload.deadlines.size(), 40);
        QCOMPARE(payload.deadlines.first().itemId, QStringLiteral("1"));
        // The id comes out of the event's link, not out of the event's own id.
        QCOMPARE(payload.deadlines.first().courseModuleId, QStringLiteral("77"));
        QCOMPARE(payload.deadlines.first().courseId, QStringLiteral("11"));
        QCOMPARE(payload.deadlines.at(1).itemId, QStringLiteral("148"));
        QCOMPARE(payload.deadlines.last().itemId, QStringLiteral("110"));

        // Courses: the enrolled ones, with the teachers of the timetable courses that match.
        QCOMPARE(payload.courses.size(), 2);
        QCOMPARE(assistantCourseBase(payload.courses.at(0)).teachers,
                 (QStringList{QStringLiteral("张老师"), QStringLiteral("李老师"), QStringLiteral("王老师／赵老师")}));
        QCOMPARE(assistantCourseBase(payload.courses.at(1)).teachers, QStringList{QStringLiteral("陈老师")});
        QCOMPARE(payload.term->label, QStringLiteral("2025/26 Semester 2"));
        // Term courses come from the timetable but carry the id of the enrolled course they match,
        // which ties them to the other parts of the payload.
        QCOMPARE(payload.termCourses.at(0).courseId, QStringLiteral("11"));
        // A running class still counts as the next one, with its start in the past: 580 minutes is
        // 09:40 on campus, or 01:40Z.
        QCOMPARE(payload.termCourses.at(0).nextStartsAt, at("2026-03-04T01:40:00Z"));
        QCOMPARE(payload.termCourses.at(1).courseId, QStringLiteral("12"));
        // The class ended at minute 599, which is 09:59, so at 10:00 its next start is 08:00 a
        // week later, or 00:00Z.
        QCOMPARE(payload.termCourses.at(1).nextStartsAt, at("2026-03-11T00:00:00Z"));
        QCOMPARE(payload.termCourses.at(1).nextRoom, QStringLiteral("T2-202"));
        QCOMPARE(payload.academicProfile->programmeCode, QStringLiteral("CST"));

        // Schedule: the running class, the next week's meeting of the ended
        // one, the weekly TA class today and next week, the single-week one
        // only in its own week.
        QStringList schedule;
        for (const AssistantScheduleContext &s : payload.schedule)
            schedule << s.courseId + u'@' + s.startsAt.toIso8601Utc();
        // Entries are sorted by start time. MATH1001 appears once, with its running meeting,
        // whereas the weekly TA class appears for both weeks. TA entries carry a "ta:" prefix,
        // which keeps their ids apart from course ids.
        QCOMPARE(schedule, (QStringList{QStringLiteral("ta:w@2026-03-04T01:00:00.000Z"),
                                        QStringLiteral("11@2026-03-04T01:40:00.000Z"),
                                        QStringLiteral("12@2026-03-11T00:00:00.000Z"),
                                        QStringLiteral("ta:w@2026-03-11T01:00:00.000Z"),
                                        QStringLiteral("ta:s@2026-03-11T01:00:00.000Z")}));
        QCOMPARE(payload.schedule.first().courseName, QStringLiteral("TA：习题 课"));
        QCOMPARE(payload.taCourses.size(), 2);
        // The entry was stored with Wednesday 11 March; the payload gives the start of that week,
        // Monday 9 March at 00:00 on campus, which is 16:00Z on the day before.
        QCOMPARE(payload.taCourses.at(1).weekStart, at("2026-03-08T16:00:00Z"));
        // The revision is the controller's own, so the payload states which version of the
        // collection it was built from.
        QCOMPARE(payload.taCourseCollectionRevision, std::optional<qint64>(f.taCourses.revision()));
        QCOMPARE(payload.examTimetable->semesterId, QStringLiteral("2025-2026-2"));

        // Only the asked sources are filled.
        const AssistantContextPayload narrow = f.builder.build({Source::deadlines});
        // The session still holds all of this data; it stays out because it was not asked for.
        QVERIFY(narrow.courses.isEmpty() && narrow.schedule.isEmpty() && !narrow.examTimetable);
        QCOMPARE(names(narrow.sources), QStringList{QStringLiteral("deadlines")});

        // Even with everything loaded, the current location and the quiz attempt are not listed
        // here, though planningSources() does offer them to a signed-in user.
        QCOMPARE(names(f.builder.availableSources()),
                 names({Source::academicProfile, Source::courses, Source::termCourses, Source::quorelCourseCatalog,
                        Source::quorelActivity, Source::deadlines, Source::schedule, Source::academicCalendar,
                        Source::examTimetable, Source::taCourses}));
    }

    void noTimetableStillOffersTheExamSource()
    {
        Fixture f;
        f.signIn(std::nullopt, {}, QJsonArray{});
        const AssistantContextPayload payload = f.builder.build({Source::examTimetable, Source::courses});
        // A missing timetable yields a filled-in exam context marked as unavailable rather than no
        // context at all, so the two cases stay distinct.
        QCOMPARE(payload.examTimetable->availability, QStringLiteral("unavailable"));
        QVERIFY(payload.examTimetable->semesterId.isEmpty() && payload.examTimetable->entries.isEmpty());
        QVERIFY(payload.courses.isEmpty());
        QVERIFY(f.builder.availableSources().contains(Source::examTimetable));
    }

    // The rows cover four separate limits: 20 fields in a question, 200 fields in an attempt, 40
    // questions, and the size of the written JSON. In the second row 20 questions of 10 fields use
    // up the 200, and the remaining five questions are kept without fields.
    void quizBudgetsAndTruncation_data()
    {
        QTest::addColumn<int>("questions");
        QTest::addColumn<int>("fields");
        QTest::addColumn<int>("promptLength");
        QTest::addColumn<int>("keptQuestions");
        QTest::addColumn<QList<int>>("fieldsPerQuestion"); // of the first questions; the rest keep none
        QTest::addColumn<bool>("truncated");
        QTest::newRow("small quiz") << 3 << 2 << 10 << 3 << QList<int>{2, 2, 2} << false;
        // The field budget runs out at question 21: what was left out marks
        // the attempt truncated, so no answer is given for an unseen field.
        QTest::newRow("25 questions of 10 fields") << 25 << 10 << 10 << 25 << QList<int>(20, 10) << true;
        // One field more than a single question may keep, although the budget for the whole
        // attempt is far from used up.
        QTest::newRow("21 fields in one question") << 1 << 21 << 10 << 1 << QList<int>{20} << true;
        QTest::newRow("too many questions") << 45 << 1 << 10 << 40 << QList<int>(40, 1) << true;
        // Uncut, 40 prompts of 4000 characters at 3 UTF-8 bytes each come to 480000 bytes, far
        // beyond the size limit. A kept count of 0 means that the row fixes no exact number.
        QTest::newRow("too large") << 40 << 1 << 4000 << 0 << QList<int>(40, 1) << true;
    }
    void quizBudgetsAndTruncation()
    {
        QFETCH(int, questions);
        QFETCH(int, fields);
        QFETCH(int, promptLength);
        QFETCH(int, keptQuestions);
        QFETCH(QList<int>, fieldsPerQuestion);
        QFETCH(bool, truncated);
        const AssistantQuorelQuizAttemptContext context =
            AssistantContextBuilder::quizContext(quiz(questions, fields, QString(promptLength, u'题')));
        if (keptQuestions > 0)
            QCOMPARE(context.questions.size(), keptQuestions);
        // Runs over the questions that were kept. A question past the end of the expected list
        // must have no fields, which value() expresses with its default of 0.
        for (qsizetype q = 0; q < context.questions.size(); ++q)
            QCOMPARE(int(context.questions.at(q).fields.size()), int(fieldsPerQuestion.value(q, 0)));
        QCOMPARE(context.truncated, truncated);
        // Writes the questions as JSON, because the limit applies to the encoded bytes and not to
        // the number of characters.
        JsonWriter writer;
        writer.beginObject().key(u"questions").beginArray();
        for (const AssistantQuizQuestionContext &question : context.questions)
            question.writeJson(writer);
        writer.endArray().endObject();
        QVERIFY(writer.toUtf8().size() <= 98304);
        // The size limit must drop some questions but not empty the attempt.
        if (promptLength == 4000)
            QVERIFY(context.questions.size() > 0 && context.questions.size() < 40);
    }

    void catalogueSelectsBoundsAndTimesOut()
    {
        Fixture f;
        const QJsonArray enrolled{
            QJsonObject{{QStringLiteral("id"), 21}, {QStringLiteral("fullname"), QStringLiteral("Data Structures")},
                        {QStringLiteral("shortname"), QStringLiteral("CS")}},
            QJsonObject{{QStringLiteral("id"), 22}, {QStringLiteral("fullname"), QStringLiteral("线性代数")},
                        {QStringLiteral("shortname"), QStringLiteral("MATH101")}}};
        f.signIn(std::nullopt, {}, enrolled);

        // Named by the initialism of a full name or by a 3-letter short name;
        // a 2-letter short name alone names nothing.
        QCOMPARE(f.builder.selectQuorelCourses(QStringLiteral("ds 的作业")).size(), 1u);
        QCOMPARE(f.builder.selectQuorelCourses(QStringLiteral("math101 呢")).front().id, 22);
        // When the question names no course, the selection falls back to all enrolled courses
        // instead of none.
        QCOMPARE(f.builder.selectQuorelCourses(QStringLiteral("cs 呢")).size(), 2u);

        // A question about which courses exist is answered from the list alone: the sections stay
        // empty and the answer still counts as complete.
        const AssistantQuorelCourseCatalogContext list =
            awaitTask(f.builder.loadQuorelCourseCatalog(QStringLiteral("我有哪些课")));
        QCOMPARE(list.courses.size(), 2);
        QVERIFY(list.complete && list.courses.first().sections.isEmpty());

        // Details: the first course has 11 sections and a module of 9
        // files; the second never answers and fails after 5 s.
        QJsonArray sections;
        // Eleven sections, the first with a module of nine files, each one more than is kept: the
        // checks below expect ten sections and eight files.
        for (int s = 0; s < 11; ++s)
            sections.append(QJsonObject{{QStringLiteral("id"), s}, {QStringLiteral("name"), QStringLiteral("第%1章").arg(s)},
                                        {QStringLiteral("modules"), QJsonArray{module(100 + s, s == 0 ? 9 : 1)}}});
        // Answers are handed out in call order, so the first request gets the sections and the
        // second stays silent.
        f.peers.site.scriptFunction(QStringLiteral("core_course_get_contents"),
                                    {FakeCourseSite::Scripted::json(sections), FakeCourseSite::Scripted::silence()});
        f.peers.site.onFunction(QStringLiteral("core_course_get_courses_by_field"),
                                [](const FakeCourseSite::RestCall &, const FakeCourseSite::User &) {
                                    return QJsonValue(QJsonObject{{QStringLiteral("courses"), QJsonArray{}}});
                                });
        // Kept as a task instead of being awaited at once, so that the test can move the clock
        // while the second request hangs.
        QCoro::Task<AssistantQuorelCourseCatalogContext> loading =
            f.builder.loadQuorelCourseCatalog(QStringLiteral("课件"));
        // Real time for the requests to go out and the first answer to arrive. The time limit has
        // to be running already when the clock jumps.
        QTest::qWait(200);
        // Six seconds pass the five-second limit without the test waiting for them.
        f.peers.clock.advance(std::chrono::seconds(6));
        const AssistantQuorelCourseCatalogContext catalog = awaitTask(std::move(loading));
        // One failed course does not fail the whole load: it is counted and left out, and the
        // catalogue is marked as incomplete.
        QCOMPARE(catalog.failedCourseCount, 1);
        QVERIFY(!catalog.complete);
        QCOMPARE(catalog.courses.size(), 1);
        const AssistantQuorelCourseContext &course = catalog.courses.first();
        QCOMPARE(course.sections.size(), 10);
        QCOMPARE(course.sections.first().modules.first().files.size(), 8);
        // Cutting one course's sections marks that course and also the whole catalogue, so a
        // reader of either level can tell that something is missing.
        QVERIFY(course.truncated && catalog.truncated);
    }

    // The message column holds the text of the expected exception; an empty one means that the
    // call must succeed.
    void toolArgumentsAreChecked_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("arguments");
        QTest::addColumn<QString>("message");
        QTest::newRow("unknown tool") << "get_weather" << "{}" << "Pirra请求了客户端不支持的工具。";
        QTest::newRow("arguments to a plain tool") << "get_deadlines" << "{\"x\":1}" << "Pirra工具参数无效。";
        QTest::newRow("query too long") << "search_quorel_course_catalog"
                                        << "{\"query\":\"" + QString(301, u'课') + "\"}" << "Pirra课程目录工具参数无效。";
        QTest::newRow("blank query") << "search_quorel_course_catalog" << "{\"query\":\"  \"}"
                                     << "Pirra课程目录工具参数无效。";
        // The flag has to be a JSON boolean; the text "true" is refused and not converted.
        QTest::newRow("details as text") << "search_quorel_course_catalog"
                                         << "{\"query\":\"课\",\"include_details\":\"true\"}"
                                         << "Pirra课程目录工具参数无效。";
        // The catalogue tool accepts a member it does not know, while the activity tool in the
        // next row refuses one.
        QTest::newRow("query and another member") << "search_quorel_course_catalog"
                                                  << "{\"query\":\"课\",\"note\":1}" << "";
        QTest::newRow("activity with another member") << "get_quorel_activity" << "{\"item_id\":\"7\",\"x\":1}"
                                                      << "Pirra活动详情工具参数无效。";
        // The arguments are valid here, but the session has no such activity, so the message asks
        // for the index to be read again.
        QTest::newRow("activity gone") << "get_quorel_activity" << "{\"item_id\":\"7\"}"
                                       << "该 Quorel 活动已变化，请重新读取活动索引。";
        QTest::newRow("quiz without id") << "get_quorel_quiz_attempt" << "{}" << "Pirra测验工具参数无效。";
        QTest::newRow("quiz gone") << "get_quorel_quiz_attempt" << "{\"item_id\":\"7\"}"
                                   << "该 Quiz 状态已变化，请重新读取活动索引。";
        QTest::newRow("location not asked") << "get_current_location" << "{}"
                                            << "这次问题没有明确请求当前位置，已拒绝定位工具。";
        // The profile is read from the timetable, and this test signs in without one.
        QTest::newRow("no profile") << "get_academic_profile" << "{}" << "课表中暂时没有可识别的专业信息。";
    }
    void toolArgumentsAreChecked()
    {
        QFETCH(QString, tool);
        QFETCH(QString, arguments);
        QFETCH(QString, message);
        Fixture f;
        f.signIn(std::nullopt, {}, QJsonArray{});
        FakeLocationSource source;
        // The real location service runs on the fake source, and the executor on both the service
        // and the builder, so they are declared in this order.
        GeolocatorAssistantLocationService location(source);
        AssistantContextToolExecutor tools(f.builder, *f.session, location);
        QStringList progress;
        QString failure;
        try {
            // The false says that the user did not ask for a location. An exception thrown inside
            // the task comes out of awaitTask().
            awaitTask(tools.execute(toolCall(tool, arguments), false, [&](const QString &t) { progress << t; }));
        } catch (const AiAssistantToolExecutionException &e) {
            failure = e.message();
        }
        QCOMPARE(failure, message);
        // Holds for each row: the refused location tool must stop before the position is read, not
        // merely discard it.
        QCOMPARE(source.reads, 0);
        // Only the name and the arguments of a plain tool are checked before
        // the progress text.
        const bool early = message == QStringLiteral("Pirra请求了客户端不支持的工具。")
            || message == QStringLiteral("Pirra工具参数无效。");
        // Checked in both directions: an early refusal reports no progress, and any other row,
        // including the successful one, must have reported some.
        QCOMPARE(progress.isEmpty(), early);
    }

    void toolsAnswerWithTheirOneSource()
    {
        Fixture f;
        f.signIn(std::nullopt, {}, enrolledCourses());
        FakeLocationSource source;
        GeolocatorAssistantLocationService location(source);
        AssistantContextToolExecutor tools(f.builder, *f.session, location);
        QStringList progress;
        const AssistantAgentToolResult courses =
            awaitTask(tools.execute(toolCall(QStringLiteral("get_courses")), false, [&](const QString &t) { progress << t; }));
        // The result repeats the id of the call, by which an answer is matched to its request.
        QCOMPARE(courses.callId, QStringLiteral("call-1"));
        QCOMPARE(names(courses.context.sources), QStringList{QStringLiteral("courses")});
        QCOMPARE(courses.context.courses.size(), 2);
        QCOMPARE(progress, QStringList{QStringLiteral("Pirra正在调用「课程概览」技能")});

        // The true permits the location tool, the same call that is refused with false in the
        // table above. The empty progress callback is accepted as well.
        const AssistantAgentToolResult here =
            awaitTask(tools.execute(toolCall(QStringLiteral("get_current_location")), true, {}));
        QCOMPARE(here.context.currentLocation->accuracyMeters, 0.0);
        QCOMPARE(here.context.currentLocation->latitude, 22.1);
        source.enabled = false;
        try {
            // The same call must now fail with advice to switch the service on; QFAIL covers the
            // case in which nothing is thrown.
            awaitTask(tools.execute(toolCall(QStringLiteral("get_current_location")), true, {}));
            QFAIL("an unavailable location passed");
        } catch (const AssistantLocationException &e) {
            QCOMPARE(e.message(), QStringLiteral("请先在系统设置中开启定位服务。"));
        }

        // The calendar needs no timetable: this session was signed in without one.
        const AssistantAgentToolResult calendar =
            awaitTask(tools.execute(toolCall(QStringLiteral("get_academic_calendar")), false, {}));
        QCOMPARE(calendar.context.academicCalendar->documents.size(), 2);

        // Merging keeps the first-seen order and the last payload's member.
        AssistantContextPayload first;
        first.sources = {Source::deadlines};
        first.deadlines = {AssistantDeadlineContext{.itemId = QStringLiteral("1")}};
        AssistantContextPayload second;
        second.sources = {Source::deadlines, Source::schedule};
        second.deadlines = {AssistantDeadlineContext{.itemId = QStringLiteral("2")}};
        // Both payloads carry deadlines. The source keeps the place it had in the first one, while
        // the content comes from the second, so item 2 replaces item 1 and the lists are not
        // joined.
        const AssistantContextPayload merged = AssistantContextToolExecutor::merge({first, second, courses.context});
        QCOMPARE(names(merged.sources), (QStringList{QStringLiteral("deadlines"), QStringLiteral("schedule"),
                                                     QStringLiteral("courses")}));
        QCOMPARE(merged.deadlines.first().itemId, QStringLiteral("2"));
        QCOMPARE(merged.courses.size(), 2);
        QVERIFY(AssistantContextToolExecutor::merge({}).sources.isEmpty());
    }

    // Qt Positioning is loaded on the first request. The program's library is
    // found where the tests run; without it the position is unavailable,
    // never a service the user should switch on.
    void devicePositionLibrary()
    {
        // Makes sure that the lookup works where the library exists; otherwise the failure below
        // would prove nothing about a missing one.
        QVERIFY(resolveLoadableLibraryEntry(QStringLiteral("velmira_location_bridge"), "velmira_position_provider"));
        QtLocationSource source(QStringLiteral("velmira_no_such_position_library"));
        GeolocatorAssistantLocationService location(source);
        QString failure;
        try {
            awaitTask(location.currentLocation());
        } catch (const AssistantLocationException &e) {
            failure = e.message();
        }
        // This is the general "try again later" text, not the one about switching on the location
        // service that a disabled service produces.
        QCOMPARE(failure, QStringLiteral("暂时无法读取当前位置，请稍后重试。"));
    }

    void planningSourcesWithAndWithoutAUser()
    {
        Fixture f;
        // Without a user the plan is limited to sources that need no login.
        QCOMPARE(names(f.builder.planningSources()),
                 names({Source::academicCalendar, Source::taCourses, Source::currentLocation}));
        f.signIn(std::nullopt, {}, QJsonArray{});
        // Planning goes by what may be asked for, not by what is loaded: schedule and term courses
        // are offered although this user has no timetable. Plain courses and deadlines are not on
        // the list.
        QCOMPARE(names(f.builder.planningSources()),
                 names({Source::academicCalendar, Source::examTimetable, Source::taCourses, Source::academicProfile,
                        Source::schedule, Source::termCourses, Source::quorelCourseCatalog, Source::quorelActivity,
                        Source::quorelQuizAttempt, Source::currentLocation}));
    }
};

// Supplies main(). The moc output is included below because the test class is declared in this
// source file and not in a header.
QTEST_MAIN(TestAssistantContextBuilder)
#include "tst_assistant_context_builder.moc"
