/*
 * Checks the built-in calendar of one semester: which timetables it applies to, which weekday's
 * classes a date runs, when a meeting next takes place and which events it lists. Timetables here
 * carry only a semester id and name, which is what the calendar is recognised by. Most date checks
 * compare a term the calendar governs with one it doesn't, where a date simply runs as its own
 * weekday.
 */
#include "timetable/models/academic_calendar.h"
#include "timetable/models/timetable_data.h"

#include <QtTest>

using namespace velmira;

namespace {

TimetableData timetableOf(const QString &semesterId, const QString &semesterName)
{
    TimetableData data;
    data.selectedSemesterId = semesterId;
    data.selectedSemesterName = semesterName;
    return data;
}

// Both are first semesters, one year apart, so only the year tells them apart.
const TimetableData kThisTerm = timetableOf("2026-2027-1", "2026-2027 Semester 1");
const TimetableData kOtherTerm = timetableOf("2025-2026-1", "2025-2026 Semester 1");

// The numbers are the same times in minutes after midnight: 8 × 60 = 480 and 9 × 60 + 50 = 590.
// The weekday counts from 1 for Monday to 7 for Sunday, as QDate does.
TimetableMeeting meetingOn(int weekday)
{
    return {weekday, "", "8:00", "9:50", 480, 590, ""};
}

} // namespace

class TstAcademicCalendar : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void recognisesTheSemester_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("applies");
        QTest::newRow("MIS form") << "2026-2027-1" << "2026-2027 Semester 1" << true;
        // With an empty id, the name alone has to be enough.
        QTest::newRow("short academic year") << "" << "AY2026/27 S1" << true;
        QTest::newRow("blanks inside the range") << "" << "AY 2026 - 27 Sem 1" << true;
        QTest::newRow("roman numeral") << "" << "2026/2027 Semester I" << true;
        QTest::newRow("Chinese, no range") << "" << "2026学年第一学期" << true;
        QTest::newRow("Chinese digit with blanks") << "" << "2026 第 1 学期" << true;
        QTest::newRow("range before Chinese text") << "" << "2026/2027学年第一学期" << true;
        QTest::newRow("earlier year") << "2025-2026-1" << "2025-2026 Semester 1" << false;
        QTest::newRow("second semester") << "2026-2027-2" << "2026-2027 Semester 2" << false;
        QTest::newRow("empty") << "" << "" << false;
        // A written year range outweighs a single 2026 elsewhere in the name.
        QTest::newRow("other range beside 2026") << "" << "2025-26 Semester 1 (2026)" << false;
        // The semester number must match as a whole, not as the first digit of 11.
        QTest::newRow("semester 11") << "" << "2026-2027 Semester 11" << false;
        QTest::newRow("S1 glued to a letter") << "" << "2026-2027 S1A" << false;
        QTest::newRow("2026 inside a longer number") << "" << "20262027 Semester 1" << false;
        // The id fits, but a name without a semester still rules the timetable out.
        QTest::newRow("no semester word") << "2026-2027-1" << "Summer" << false;
    }
    void recognisesTheSemester()
    {
        QFETCH(QString, id);
        QFETCH(QString, name);
        QFETCH(bool, applies);
        QCOMPARE(ZuviAcademicCalendar::appliesTo(timetableOf(id, name)), applies);
    }

    void knowsEveryDayOfTheTerm()
    {
        // The term as the university published it, written as ranges.
        struct Span {
            QDate from, to;
            // Empty means no classes, and 1 to 7 means that the date runs that weekday's classes
            // instead of its own.
            std::optional<int> weekday; // 0: the date's own weekday
            std::optional<QString> label;
        };
        // The spans follow one another without a gap. Days outside the term and holidays both have
        // no classes, but only the holidays carry a label.
        const std::vector<Span> spans = {
            {{2026, 8, 20}, {2026, 8, 31}, std::nullopt, std::nullopt},
            {{2026, 9, 1}, {2026, 9, 19}, 0, std::nullopt},
            {{2026, 9, 20}, {2026, 9, 20}, 5, QStringLiteral("补周五课程")},
            {{2026, 9, 21}, {2026, 9, 24}, 0, std::nullopt},
            {{2026, 9, 25}, {2026, 9, 27}, std::nullopt, QStringLiteral("中秋假期")},
            {{2026, 9, 28}, {2026, 9, 30}, 0, std::nullopt},
            {{2026, 10, 1}, {2026, 10, 7}, std::nullopt, QStringLiteral("国庆假期")},
            {{2026, 10, 8}, {2026, 10, 9}, 0, std::nullopt},
            {{2026, 10, 10}, {2026, 10, 10}, 1, QStringLiteral("补周一课程")},
            {{2026, 10, 11}, {2026, 10, 24}, 0, std::nullopt},
            {{2026, 10, 25}, {2026, 10, 31}, std::nullopt, QStringLiteral("Reading Week 假期")},
            {{2026, 11, 1}, {2026, 12, 11}, 0, std::nullopt},
            {{2026, 12, 12}, {2027, 2, 10}, std::nullopt, std::nullopt},
        };
        int checked = 0;
        for (const Span &span : spans) {
            for (QDate d = span.from; d <= span.to; d = d.addDays(1)) {
                // Turns the 0 shorthand into the real weekday; an empty value or a make-up weekday
                // is kept as it is.
                const std::optional<int> weekday = span.weekday == 0 ? std::optional<int>(d.dayOfWeek()) : span.weekday;
                const ZuviClassDay day = ZuviAcademicCalendar::classDayFor(kThisTerm, d);
                // Fails with the date as its message, since the loop would otherwise not show
                // which day was wrong.
                if (day != ZuviClassDay{d, weekday, span.label})
                    QFAIL(qPrintable(d.toString(Qt::ISODate)));
                // Another semester's timetable runs every date as itself.
                QCOMPARE(ZuviAcademicCalendar::classDayFor(kOtherTerm, d), (ZuviClassDay{d, d.dayOfWeek(), std::nullopt}));
                ++checked;
            }
        }
        // 20 August to 10 February inclusive: 12 + 30 + 31 + 30 + 31 + 31 + 10 = 175 days. This
        // catches a span left out or counted twice.
        QCOMPARE(checked, 175);
    }

    void findsTheNextMeetingDate_data()
    {
        QTest::addColumn<bool>("thisTerm");
        QTest::addColumn<QDate>("from");
        QTest::addColumn<int>("weekday");
        QTest::addColumn<QDate>("expected"); // null: none
        // The next calendar Monday is 12 October, but Saturday the 10th runs Monday's classes and
        // comes first.
        QTest::newRow("make-up Saturday runs Monday") << true << QDate(2026, 10, 6) << 1 << QDate(2026, 10, 10);
        // 25 September and 2 October are both holidays and the make-up day on 20 September has
        // passed, which leaves 9 October.
        QTest::newRow("Fridays lost to holidays") << true << QDate(2026, 9, 24) << 5 << QDate(2026, 10, 9);
        QTest::newRow("make-up Sunday runs Friday") << true << QDate(2026, 9, 19) << 5 << QDate(2026, 9, 20);
        QTest::newRow("before the term") << true << QDate(2026, 8, 1) << 2 << QDate(2026, 9, 1);
        // The search includes its starting date.
        QTest::newRow("the day itself") << true << QDate(2026, 12, 11) << 5 << QDate(2026, 12, 11);
        QTest::newRow("ordinary Sunday") << true << QDate(2026, 9, 1) << 7 << QDate(2026, 9, 6);
        QTest::newRow("after the last class day") << true << QDate(2026, 12, 12) << 1 << QDate();
        // The search reaches 370 days ahead: 27 August 2025 plus 370 days is 1 September 2026, the
        // first Tuesday with classes. Starting one day earlier, as in the next row, puts it out of
        // reach.
        QTest::newRow("370 days ahead is still found") << true << QDate(2025, 8, 27) << 2 << QDate(2026, 9, 1);
        QTest::newRow("371 days ahead is not") << true << QDate(2025, 8, 26) << 2 << QDate();
        QTest::newRow("other term: within a week") << false << QDate(2026, 10, 6) << 1 << QDate(2026, 10, 12);
        QTest::newRow("other term: holidays ignored") << false << QDate(2026, 9, 24) << 5 << QDate(2026, 9, 25);
        QTest::newRow("other term: after the calendar") << false << QDate(2026, 12, 12) << 1 << QDate(2026, 12, 14);
        // No date has weekday 0, so the search must end without a result.
        QTest::newRow("weekday out of range") << false << QDate(2026, 12, 12) << 0 << QDate();
    }
    void findsTheNextMeetingDate()
    {
        QFETCH(bool, thisTerm);
        QFETCH(QDate, from);
        QFETCH(int, weekday);
        QFETCH(QDate, expected);
        const auto found = ZuviAcademicCalendar::nextMeetingDate(from, meetingOn(weekday), thisTerm ? kThisTerm : kOtherTerm);
        // A missing result becomes a null date, which is how the rows write "none".
        QCOMPARE(found.value_or(QDate()), expected);
    }

    void holdsTheBuiltInEvents()
    {
        const QList<ZuviCalendarEvent> &events = ZuviAcademicCalendar::events();
        QCOMPARE(events.size(), 21);
        QCOMPARE(ZuviAcademicCalendar::semesterStarts(), QDate(2026, 9, 1));
        QCOMPARE(ZuviAcademicCalendar::lastClassDay(), QDate(2026, 12, 11));
        // The trailing 5 is the weekday whose classes are made up: Sunday 20 September runs
        // Friday's.
        QCOMPARE(events.at(5), (ZuviCalendarEvent{ZuviCalendarEventKind::makeUpClass,
                                                  "Make-up for Friday\u2019s class / All Staff on Duty / 周五课程补课及全体教职员上班",
                                                  QDate(2026, 9, 20), QDate(2026, 9, 20), "按周五课表补课；全体教职员上班", 5}));
        QCOMPARE(events.at(20).name, QStringLiteral("Chinese New Year holidays (University closed) / 春节假期（大学关闭）"));
        QCOMPARE(events.at(20).end, QDate(2027, 1, 31));
        // These two events share a name, which is why 21 events give only 20 distinct names below.
        QCOMPARE(events.at(14).name, events.at(16).name);
        QSet<QString> names;
        for (const ZuviCalendarEvent &e : events) {
            QVERIFY(e.start <= e.end);
            // An event has to stay within one calendar month.
            QVERIFY(e.start.year() == e.end.year() && e.start.month() == e.end.month());
            names.insert(e.name);
        }
        QCOMPARE(names.size(), 20);
        QCOMPARE(zuviCalendarEventKindName(ZuviCalendarEventKind::makeUpClass), QStringLiteral("makeUpClass"));
        QCOMPARE(zuviCalendarEventKindName(ZuviCalendarEventKind::readingWeek), QStringLiteral("readingWeek"));
    }

    void givesTheAssistantItsContext()
    {
        // Without a timetable the context still holds the time zone and all the events; it only
        // reports that the calendar doesn't apply.
        const ZuviAcademicCalendarContext none = ZuviAcademicCalendar::contextFor(nullptr);
        QCOMPARE(none.timeZone, QStringLiteral("Asia/Shanghai"));
        QVERIFY(!none.applies);
        QCOMPARE(none.events.size(), 21);
        QVERIFY(ZuviAcademicCalendar::contextFor(&kThisTerm).applies);
        QVERIFY(!ZuviAcademicCalendar::contextFor(&kOtherTerm).applies);
        QCOMPARE(ZuviAcademicCalendar::contextFor(&kThisTerm).lastClassDay, QDate(2026, 12, 11));
    }
};

QTEST_GUILESS_MAIN(TstAcademicCalendar)
#include "tst_academic_calendar.moc"
