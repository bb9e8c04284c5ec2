/*
 * Exercises the store that keeps one timetable per owner in the preferences: the key it writes to,
 * what it reads back, and which unusable entries it removes. Each test makes its own in-memory
 * preferences, hands them to a store by reference and then looks into them directly to see what
 * the store left behind. Saving and loading are tasks, so each is awaited before anything is
 * compared.
 */
#include "core/preference_store.h"
#include "timetable/services/timetable_cache_store.h"
#include "support/async_test.h"

#include <QtTest>

using namespace velmira;
using velmira::test::awaitTask;

namespace {

// Fills nearly every part of a timetable, so a field lost between saving and loading makes the
// comparison fail. Times are minutes since midnight and must agree with their labels: 8:00 is 480
// and 9:50 is 9 * 60 + 50 = 590.
TimetableData sampleTimetable()
{
    TimetableData data;
    data.profile = {"2230026001", "张三", "CS", "3"};
    data.semesters = {{"2026-2027-1", "2026-2027 Semester 1", true}};
    data.selectedSemesterId = "2026-2027-1";
    data.selectedSemesterName = "2026-2027 Semester 1";
    data.courses = {{"1001", "Major", "COMP3003", "Data Structures", "Dr. Li",
                     {{1, "Mon", "8:00", "9:50", 480, 590, "T1-101"}}, {"T1-101"}, "3", "", {"Mon 8:00-9:50"}}};
    ExamTimetableEntry exam{"COMP3003", "Data Structures", QDate(2026, 12, 16), 540, 660, "Hall", "A1", ""};
    return data.withExamTimetable({ExamTimetableAvailability::available, {exam}});
}

// sha256("alice")
const QString kAliceKey =
    QStringLiteral("timetable.cache.v1.2bd806c97f0e00af1a1fc3328fa763a9269723c8db8fac4f93af71db186d6e90");

} // namespace

class TstTimetableCacheStore : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void savesUnderTheOwnersKeyAndLoadsBack()
    {
        InMemoryPreferenceStore preferences;
        SharedPreferencesTimetableCacheStore store(preferences);
        const TimetableData data = sampleTimetable();
        // The owner is trimmed and lower-cased before hashing, so "  Alice ", "ALICE" and "alice"
        // all lead to the one key above.
        awaitTask(store.save(QStringLiteral("  Alice "), data));

        QCOMPARE(preferences.keys(), QStringList{kAliceKey});
        QCOMPARE(preferences.getString(kAliceKey), std::optional<QString>(data.toJsonText()));
        QCOMPARE(awaitTask(store.load(QStringLiteral("ALICE"))), std::optional<TimetableData>(data));
        QCOMPARE(awaitTask(store.load(QStringLiteral("bob"))), std::nullopt);

        // A later save replaces the entry.
        TimetableData changed = data;
        changed.courses.clear();
        awaitTask(store.save(QStringLiteral("alice"), changed));
        QCOMPARE(awaitTask(store.load(QStringLiteral("alice"))), std::optional<TimetableData>(changed));
        QCOMPARE(preferences.keys().size(), 1);
    }

    // Every row loads as no timetable; kept says whether the raw entry is still there afterwards.
    // Broken JSON and objects of the wrong structure are removed.
    void handlesUnusableEntries_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("kept");
        QTest::newRow("not JSON") << "{\"profile\":" << false;
        QTest::newRow("two values") << "{} {}" << false;
        QTest::newRow("wrong structure") << R"({"profile":{},"semesters":{},"courses":[]})" << false;
        QTest::newRow("weekday as a string")
            << R"({"profile":{},"semesters":[],"courses":[{"meetings":[{"weekday":"3","startMinutes":1,"endMinutes":2}],"rooms":[]}]})"
            << false;
        QTest::newRow("unreadable exam")
            << R"({"profile":{},"semesters":[],"courses":[],"exams":[{"date":"","startMinutes":1,"endMinutes":2}]})"
            << false;
        // Valid JSON that is not an object is not a broken cache: left in place.
        QTest::newRow("an array") << "[1,2]" << true;
        QTest::newRow("a number") << "42" << true;
        QTest::newRow("a string") << "\"cache\"" << true;
        QTest::newRow("null") << "null" << true;
        QTest::newRow("empty text") << "" << true;
    }
    void handlesUnusableEntries()
    {
        QFETCH(QString, stored);
        QFETCH(bool, kept);
        InMemoryPreferenceStore preferences;
        preferences.setString(kAliceKey, stored);
        preferences.setString(QStringLiteral("other.key"), QStringLiteral("x"));
        SharedPreferencesTimetableCacheStore store(preferences);

        QCOMPARE(awaitTask(store.load(QStringLiteral("alice"))), std::nullopt);
        QCOMPARE(preferences.contains(kAliceKey), kept);
        // Removing a broken entry must touch the owner's key only.
        QVERIFY(preferences.contains(QStringLiteral("other.key")));
    }

    // A number under the key is not text to parse, so it reads as none and is not cleared away.
    void valueOfAnotherTypeReadsAsNone()
    {
        InMemoryPreferenceStore preferences;
        preferences.setInt(kAliceKey, 7);
        SharedPreferencesTimetableCacheStore store(preferences);
        QCOMPARE(awaitTask(store.load(QStringLiteral("alice"))), std::nullopt);
        QVERIFY(preferences.contains(kAliceKey));
    }

    void reportsAFailedSave()
    {
        InMemoryPreferenceStore preferences;
        preferences.setFailWrites(true);
        SharedPreferencesTimetableCacheStore store(preferences);
        // The failure surfaces when the task is awaited. Loading differs: it turns bad data into
        // no value and does not throw.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, awaitTask(store.save(QStringLiteral("alice"), sampleTimetable())));
    }
};

QTEST_GUILESS_MAIN(TstTimetableCacheStore)
#include "tst_timetable_cache_store.moc"
