/*
 * Checks how a TA course entry is read from JSON, written back, compared, formatted for display
 * and matched against weeks. Most tests turn a literal into a JSON object, pass it to the entry's
 * reader and look at the resulting fields or the exception. Table-driven tests keep their rows in
 * a _data slot, with a marker in a column telling a row that must fail from one that must be read.
 * Nothing is shared between tests but constants, so they can run in any order.
 */
#include "core/format_error.h"
#include "timetable/models/ta_course_entry.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QtTest>

#include <climits>

using namespace velmira;

namespace {

// A typo in a literal aborts the whole run through qFatal, so it cannot pass for one of the
// failures a test expects. Valid JSON that is not an object would come back as an empty object.
QJsonObject object(const QString &json)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        qFatal("bad fixture: %s", qPrintable(json));
    return doc.object();
}

// The id an entry gets when its data names none and all other fields have their defaults. It is
// computed from the contents, so a change to a default or to the way the id is built shows up
// here.
const QString kEmptyId = QStringLiteral("91d01357-4268-558d-af16-3890e958edb6");

} // namespace

// Needs no fixture or setup, since the tests work on plain values.
class TstTaCourseEntry : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void readsAnEmptyObjectWithDefaults()
    {
        const TaCourseEntry e = TaCourseEntry::fromJson({});
        // The default times are minutes since midnight: 480 is 8 × 60, or 8:00, and 530 is 50
        // minutes later.
        QCOMPARE(e, (TaCourseEntry{kEmptyId, "", "", 1, 480, 530, TaCourseRepeatType::weekly, std::nullopt, 0}));
        QCOMPARE(e.timeRangeLabel(), QStringLiteral("8:00-8:50"));
        // The fallback text exists only for display; the title field itself stays empty, as the
        // comparison above shows.
        QCOMPARE(e.displayTitle(), QStringLiteral("TA课"));
        // Nulls count as absent.
        QCOMPARE(TaCourseEntry::fromJson(object(R"({"id":null,"title":null,"weekday":null,"startMinutes":null,)"
                                                R"("endMinutes":null,"repeatType":null,"weekStart":null,"revision":null})")),
                 e);
    }

    // Rows that must fail carry zeros for the numbers, which are never compared because the read
    // throws first.
    void readsNumbersAndChecksThem_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("failure"); // "type", a format message, or empty
        QTest::addColumn<int>("weekday");
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("end");
        QTest::addColumn<qint64>("revision");
        const QString weekdayRange = QStringLiteral("TA课 weekday 超出范围");
        const QString endOrder = QStringLiteral("TA课结束时间必须晚于开始时间");
        QTest::newRow("weekday 0") << R"({"weekday":0})" << weekdayRange << 0 << 0 << 0 << qint64(0);
        QTest::newRow("weekday 8") << R"({"weekday":8})" << weekdayRange << 0 << 0 << 0 << qint64(0);
        // The fraction is cut off before the range is checked, so 7.9 becomes 7 and passes.
        QTest::newRow("weekday 7.9 truncates") << R"({"weekday":7.9})" << "" << 7 << 480 << 530 << qint64(0);
        QTest::newRow("weekday as a string") << R"({"weekday":"3"})" << "type" << 0 << 0 << 0 << qint64(0);
        QTest::newRow("minutes as a boolean") << R"({"startMinutes":true})" << "type" << 0 << 0 << 0 << qint64(0);
        // Weekday 9 is out of range too, but the wrong type wins: every number is read before any
        // range is checked.
        QTest::newRow("type error before range") << R"({"weekday":9,"endMinutes":"x"})" << "type" << 0 << 0 << 0
                                                 << qint64(0);
        // The end must be strictly later, so a course of zero minutes is refused.
        QTest::newRow("empty span") << R"({"startMinutes":600,"endMinutes":600})" << endOrder << 0 << 0 << 0
                                    << qint64(0);
        // Only the order of the two times is checked, not whether they lie within a day. Here -30
        // is before 20, so both are kept as given.
        QTest::newRow("negative start accepted") << R"({"startMinutes":-30,"endMinutes":20})" << "" << 1 << -30 << 20
                                                 << qint64(0);
        QTest::newRow("huge end accepted") << R"({"endMinutes":100000000})" << "" << 1 << 480 << 100000000
                                           << qint64(0);
        // Values too large for an int stop at its limits instead of wrapping. INT_MIN is still
        // before INT_MAX, so the entry is accepted.
        QTest::newRow("ends beyond int saturate")
            << R"({"startMinutes":-1e300,"endMinutes":1e300})" << "" << 1 << INT_MIN << INT_MAX << qint64(0);
        // Both times end up at INT_MAX, which makes them equal, so the order check fails although
        // the written numbers were in order.
        QTest::newRow("both saturated: no span") << R"({"startMinutes":1e300,"endMinutes":2e300})" << endOrder << 0
                                                 << 0 << 0 << qint64(0);
        // A number this large must not wrap round into 1 to 7 and pass as a real weekday.
        QTest::newRow("huge weekday") << R"({"weekday":1e300})" << weekdayRange << 0 << 0 << 0 << qint64(0);
        QTest::newRow("huge negative weekday") << R"({"weekday":-9007199254740993})" << weekdayRange << 0 << 0 << 0
                                               << qint64(0);
        // A revision below zero is raised to 0 rather than refused.
        QTest::newRow("negative revision") << R"({"revision":-3})" << "" << 1 << 480 << 530 << qint64(0);
        QTest::newRow("fractional revision") << R"({"revision":2.9})" << "" << 1 << 480 << 530 << qint64(2);
        // This is 2^53 + 1, which a double cannot hold exactly; it survives only if the number is
        // read as an integer.
        QTest::newRow("large revision") << R"({"revision":9007199254740993})" << "" << 1 << 480 << 530
                                        << qint64(9007199254740993);
        QTest::newRow("revision beyond int64") << R"({"revision":1e300})" << "" << 1 << 480 << 530
                                               << std::numeric_limits<qint64>::max();
        QTest::newRow("revision as a string") << R"({"revision":"1"})" << "type" << 0 << 0 << 0 << qint64(0);
    }
    void readsNumbersAndChecksThem()
    {
        QFETCH(QString, json);
        QFETCH(QString, failure);
        QFETCH(int, weekday);
        QFETCH(int, start);
        QFETCH(int, end);
        QFETCH(qint64, revision);
        try {
            const TaCourseEntry e = TaCourseEntry::fromJson(object(json));
            // Catches a row that should have failed but was read. The opposite case, an unexpected
            // exception, ends in a catch block below, where the comparison with an empty failure
            // text fails.
            QVERIFY2(failure.isEmpty(), "read without the expected failure");
            QCOMPARE(e.weekday, weekday);
            QCOMPARE(e.startMinutes, start);
            QCOMPARE(e.endMinutes, end);
            QCOMPARE(e.revision, revision);
        } catch (const JsonTypeError &) {
            QCOMPARE(QStringLiteral("type"), failure);
        } catch (const FormatError &error) {
            QCOMPARE(error.message(), failure);
        }
    }

    // The stored minutes stay as read; only the values used for layout are confined to 0 to 1440,
    // which is 24 × 60.
    void capsMinutesToOneDayForLayout()
    {
        const TaCourseEntry huge = TaCourseEntry::fromJson(object(R"({"startMinutes":-1e300,"endMinutes":100000000})"));
        QCOMPARE(huge.dayStartMinutes(), 0);
        QCOMPARE(huge.dayEndMinutes(), 1440);
        // The label lifts a negative start to 0:00 but does not cap the end: 100000000 minutes are
        // 1666666 hours and 40 minutes.
        QCOMPARE(huge.timeRangeLabel(), QStringLiteral("0:00-1666666:40"));
        const TaCourseEntry normal = TaCourseEntry::fromJson(object(R"({"startMinutes":600,"endMinutes":650})"));
        QCOMPARE(normal.dayStartMinutes(), 600);
        QCOMPARE(normal.dayEndMinutes(), 650);
    }

    void readsIdsAndTexts_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("location");
        // Only the id is trimmed; the title keeps its surrounding blanks.
        QTest::newRow("trimmed id") << R"({"id":"  abc ","title":" T ","location":"B201"})" << "abc" << " T " << "B201";
        // After trimming nothing is left, so the id is computed as if the key were absent and
        // equals that of an empty object.
        QTest::newRow("blank id gets the stable id") << R"({"id":"   "})" << kEmptyId << "" << "";
        // Numbers are accepted where text is expected and turned into text, whereas a string given
        // for a weekday is a type error.
        QTest::newRow("numeric id and texts") << R"({"id":42,"title":2.5,"location":12})" << "42" << "2.5" << "12";
        QTest::newRow("example entry")
            << R"({"title":"TA Workshop","location":"B201","weekday":3,"startMinutes":600,"endMinutes":650})"
            << "a67e6468-9470-5a0c-a78c-4b4017805c49" << "TA Workshop" << "B201";
        // Texts go into the id unchanged: not trimmed, Chinese unescaped,
        // numbers truncated, the repeat type's odd capitals kept.
        QTest::newRow("id from raw fields")
            << "{\"title\":\"助教\\\"x\\n\",\"location\":12,\"weekday\":7.9,\"startMinutes\":-30.5,"
               "\"endMinutes\":20,\"repeatType\":\"SingleWeek\",\"weekStart\":\"2025-03-05\"}"
            << "b3f90b99-3233-556f-91e1-9f1b65299cb7" << "助教\"x\n" << "12";
    }
    void readsIdsAndTexts()
    {
        QFETCH(QString, json);
        QFETCH(QString, id);
        QFETCH(QString, title);
        QFETCH(QString, location);
        const TaCourseEntry e = TaCourseEntry::fromJson(object(json));
        QCOMPARE(e.id, id);
        QCOMPARE(e.title, title);
        QCOMPARE(e.location, location);
        // Reading the same data twice gives the same id.
        QCOMPARE(TaCourseEntry::fromJson(object(json)).id, id);
    }

    // An unknown spelling falls back to weekly, but the id is computed from the raw text, so it
    // differs from the default one. Writing "weekly" out gives the same id as leaving it out.
    void readsTheRepeatType()
    {
        const TaCourseEntry oddCase = TaCourseEntry::fromJson(object(R"({"repeatType":"SingleWeek"})"));
        QCOMPARE(oddCase.repeatType, TaCourseRepeatType::weekly);
        QVERIFY(oddCase.id != kEmptyId);
        QCOMPARE(TaCourseEntry::fromJson(object(R"({"repeatType":"weekly"})")).id, kEmptyId);
        QCOMPARE(TaCourseEntry::fromJson(object(R"({"repeatType":"singleWeek"})")).repeatType,
                 TaCourseRepeatType::singleWeek);
    }

    void normalisesWeekStarts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QDate>("monday"); // null: a format error
        QTest::newRow("Wednesday") << "2025-03-05" << QDate(2025, 3, 3);
        // Weeks begin on Monday, so Sunday 9 March belongs to the week of 3 March, not to the one
        // that follows.
        QTest::newRow("Sunday") << "2025-03-09" << QDate(2025, 3, 3);
        QTest::newRow("Monday") << "2025-03-03" << QDate(2025, 3, 3);
        QTest::newRow("written form") << "2025-03-03T00:00:00.000" << QDate(2025, 3, 3);
        // Without a zone the date counts as written, however late the hour.
        QTest::newRow("late evening, no zone") << "2025-03-09T23:30:00" << QDate(2025, 3, 3);
        // 20:00 at five hours behind UTC is 01:00 UTC on Monday 10 March, so the date moves to the
        // next week.
        QTest::newRow("zone: its UTC date counts") << "2025-03-09T20:00:00-05:00" << QDate(2025, 3, 10);
        // 07:00 at eight hours ahead is 23:00 UTC on Sunday 9 March, which falls back to the week
        // of 3 March.
        QTest::newRow("campus offset") << "2025-03-10T07:00:00+08:00" << QDate(2025, 3, 3);
        QTest::newRow("UTC") << "2025-03-10T00:00:00Z" << QDate(2025, 3, 10);
        QTest::newRow("not a date") << "next week" << QDate();
        // An impossible day is an error and is not rolled over into March.
        QTest::newRow("no such day") << "2025-02-30" << QDate();
        QTest::newRow("year beyond any calendar") << "+999999-01-01" << QDate();
    }
    void normalisesWeekStarts()
    {
        QFETCH(QString, text);
        QFETCH(QDate, monday);
        QJsonObject json{{"repeatType", "singleWeek"}, {"weekStart", text}};
        if (monday.isNull()) {
            // Returning right after this matters, since the lines below would read the same text
            // again outside the check.
            QVERIFY_THROWS_EXCEPTION(FormatError, TaCourseEntry::fromJson(json));
            return;
        }
        QCOMPARE(TaCourseEntry::fromJson(json).weekStart, std::optional<QDate>(monday));
        // A weekly entry keeps its week start too (and ignores it).
        json.insert(QStringLiteral("repeatType"), QStringLiteral("weekly"));
        QCOMPARE(TaCourseEntry::fromJson(json).weekStart, std::optional<QDate>(monday));
    }

    // An empty string means no week start, unlike other text that is not a date, which is a format
    // error.
    void emptyWeekStartIsNone()
    {
        QCOMPARE(TaCourseEntry::fromJson(object(R"({"weekStart":""})")).weekStart, std::nullopt);
    }

    void writesNineKeysInOrder()
    {
        // The fields are given by position, so reordering the members of TaCourseEntry would
        // silently mix up those of like type, such as title and location.
        const TaCourseEntry single{"id-1", "助教课", "B201", 3, 600, 650, TaCourseRepeatType::singleWeek,
                                   QDate(2025, 3, 3), 4};
        // Compared as text because the key order counts. A QJsonObject sorts its keys and would
        // put endMinutes first, so the order has to come from toJsonText() itself.
        QCOMPARE(single.toJsonText(),
                 QStringLiteral(R"({"id":"id-1","title":"助教课","location":"B201","weekday":3,"startMinutes":600,)"
                                R"("endMinutes":650,"repeatType":"singleWeek","weekStart":"2025-03-03T00:00:00.000",)"
                                R"("revision":4})"));
        const TaCourseEntry weekly{"id-2", "", "", 1, 480, 530, TaCourseRepeatType::weekly, std::nullopt, 0};
        // A missing week start is written as null, not left out, so the nine keys are there for
        // weekly entries too.
        QVERIFY(weekly.toJsonText().contains(QStringLiteral(R"("weekStart":null,"revision":0})")));
        // What is written must read back as an equal entry, with and without a week start.
        for (const TaCourseEntry &e : {single, weekly})
            QCOMPARE(TaCourseEntry::fromJson(object(e.toJsonText())), e);
    }

    void decidesWhichWeeksApply()
    {
        TaCourseEntry single{"a", "", "", 1, 480, 530, TaCourseRepeatType::singleWeek, QDate(2025, 3, 3), 0};
        // An entry for a single week covers Monday 3 to Sunday 9 March; the days just outside, 2
        // and 10 March, are refused.
        QVERIFY(single.appliesToWeek(QDate(2025, 3, 3)));
        QVERIFY(single.appliesToWeek(QDate(2025, 3, 9)));
        QVERIFY(!single.appliesToWeek(QDate(2025, 3, 10)));
        QVERIFY(!single.appliesToWeek(QDate(2025, 3, 2)));
        single.weekStart = QDate(2025, 3, 5); // built by hand, not on a Monday
        // Both dates are brought to their Monday before they are compared: 5 and 9 March each give
        // 3 March, so they match.
        QVERIFY(single.appliesToWeek(QDate(2025, 3, 9)));
        single.weekStart.reset();
        // A single-week entry without a week start applies to no week, rather than to all of them.
        QVERIFY(!single.appliesToWeek(QDate(2025, 3, 3)));
        const TaCourseEntry weekly{"b", "", "", 1, 480, 530, TaCourseRepeatType::weekly, QDate(2025, 3, 3), 0};
        QVERIFY(weekly.appliesToWeek(QDate(2030, 1, 1)));
        // 1 January 2025 is a Wednesday, so its Monday lies two days back, in the previous year.
        QCOMPARE(TaCourseEntry::normalizeWeekStart(QDate(2025, 1, 1)), QDate(2024, 12, 30));
    }

    void comparesCourseFields()
    {
        const TaCourseEntry a{"a", "T", "L", 2, 600, 650, TaCourseRepeatType::singleWeek, QDate(2025, 3, 3), 1};
        // copyWith() changes just the revision here. With the id replaced as well, the entries
        // still count as the same course, since neither field is part of the comparison.
        TaCourseEntry b = a.copyWith(9);
        b.id = QStringLiteral("b");
        QCOMPARE(b.revision, qint64(9));
        QVERIFY(a.hasSameCourseFields(b));
        b.weekStart.reset();
        QVERIFY(!a.hasSameCourseFields(b));
        // Checked in both directions because only one side now lacks a week start.
        QVERIFY(!b.hasSameCourseFields(a));
        TaCourseEntry c = a;
        c.location = QStringLiteral("L2");
        QVERIFY(!a.hasSameCourseFields(c));
        // Starts again from a, so that the repeat type is the only difference left.
        c = a;
        c.repeatType = TaCourseRepeatType::weekly;
        QVERIFY(!a.hasSameCourseFields(c));
    }

    void formatsMinutesAndTitles()
    {
        // Negative minutes are shown as midnight.
        QCOMPARE(TaCourseEntry::formatMinutes(-5), QStringLiteral("0:00"));
        // 545 is 9 × 60 + 5: the minutes are padded to two digits, the hour is not.
        QCOMPARE(TaCourseEntry::formatMinutes(545), QStringLiteral("9:05"));
        // The end of the day reads 24:00 and does not wrap to 0:00, which would put it before the
        // start.
        QCOMPARE(TaCourseEntry::formatMinutes(1440), QStringLiteral("24:00"));
        // The largest int, 2147483647, gives 35791394 hours with 7 minutes over, so the formatting
        // must not overflow on the way.
        QCOMPARE(TaCourseEntry::formatMinutes(INT_MAX), QStringLiteral("35791394:07"));
        TaCourseEntry e;
        e.title = QStringLiteral("  高数习题课 ");
        QCOMPARE(e.displayTitle(), QStringLiteral("高数习题课"));
        e.title = QStringLiteral(" \t ");
        // A title of blanks and tabs is empty once trimmed and gets the same fallback as no title.
        QCOMPARE(e.displayTitle(), QStringLiteral("TA课"));
    }

    void createsRandomVersion4Ids()
    {
        // The fixed 4 is the UUID version and the 8, 9, a or b after it marks the variant.
        // Capitals or surrounding braces would not match.
        static const QRegularExpression uuid4(
            QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
        QSet<QString> seen;
        for (int i = 0; i < 64; ++i) {
            const QString id = TaCourseEntry::createId();
            QVERIFY2(uuid4.match(id).hasMatch(), qPrintable(id));
            seen.insert(id);
        }
        // A set drops duplicates, so any repeated id would leave fewer than 64. New ids must
        // differ each time, unlike those computed from an entry's contents.
        QCOMPARE(seen.size(), 64);
    }
};

// Runs without a GUI application, as these tests need no window or display.
QTEST_GUILESS_MAIN(TstTaCourseEntry)
#include "tst_ta_course_entry.moc"
