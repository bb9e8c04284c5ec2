/*
 * Checks how the TA course repository stores, migrates and guards one user's course list, using a
 * fake key-value store that can count changes, refuse writes or removals, and throw. A typical
 * test seeds raw JSON under a literal key, runs a repository operation to its end, then compares
 * both the returned state and the stored text. Two revision numbers matter throughout: the
 * collection's, checked by adds and imports, and each entry's own, checked by updates and deletes.
 * Refused operations surface as exceptions, which two helpers turn into plain values for
 * comparison.
 */
#include "timetable/services/ta_course_repository.h"
#include "support/async_test.h"
#include "support/fake_ta_course_store.h"

#include <QtTest>

#include <functional>
#include <memory>

using namespace velmira;
using velmira::test::awaitTask;
using velmira::test::FakeTaCourseStore;

namespace {

// Already in normalised form, so tests can pass variants such as "Alice " and still expect the
// keys below.
const QString kAlice = QStringLiteral("alice");
// Keys are spelled out here and not asked from the repository: a changed key scheme would leave
// saved courses unreachable, and a computed expectation would change along with it and hide that.
const QString kKey = QStringLiteral("zuvi.ta_courses.v1.2bd806c97f0e00af1a1fc3328fa763a9269723c8db8fac4f93af71db186d6e90");
const QString kLegacyKey = QStringLiteral("schedule.ta_courses.v2.YWxpY2U=");
// Ends in the same owner suffix as kKey, so one user's backup cannot overwrite another's.
const QString kBackupKey = QStringLiteral(
    "zuvi.ta_courses.undecodable_backup.v1.2bd806c97f0e00af1a1fc3328fa763a9269723c8db8fac4f93af71db186d6e90");

// Builds a 50-minute course, by default on weekday 1 from minute 480 to 530. The title is derived
// from the id, so entries with different ids differ in title too.
TaCourseEntry entry(const QString &id, int weekday = 1, int start = 480, qint64 revision = 0)
{
    TaCourseEntry e;
    e.id = id;
    e.title = QStringLiteral("TA ") + id;
    e.weekday = weekday;
    e.startMinutes = start;
    e.endMinutes = start + 50;
    e.revision = revision;
    return e;
}

// Goes through the entry's own serialiser, so field order and spelling in the seeded text match
// what toJsonText yields.
QString entryJson(const QString &id, qint64 revision, int weekday = 1)
{
    return entry(id, weekday, 480, revision).toJsonText();
}

// Mirrors the stored layout character for character, because tests compare it with the raw store
// value. The revision is filled in first and the entries last, so a percent sign inside entry text
// is not taken for a placeholder.
QString payload(qint64 revision, const QStringList &entries)
{
    return QStringLiteral(R"({"version":1,"revision":%1,"entries":[%2]})").arg(revision).arg(entries.join(u','));
}

// Keeps the list's order, so comparing the result checks sorting as well as membership.
QStringList ids(const QList<TaCourseEntry> &entries)
{
    QStringList out;
    for (const TaCourseEntry &e : entries)
        out << e.id;
    return out;
}

// The store must stay declared above the repository: members are initialised in declaration order,
// and the repository's initialiser reads the store. Sharing the pointer lets a test seed and
// inspect what the repository works on.
struct Fixture {
    std::shared_ptr<FakeTaCourseStore> store = std::make_shared<FakeTaCourseStore>();
    TaCourseRepository repository{store};
};

// Runs the task and hands back the conflict it throws, so a test can check its fields. A task that
// finishes normally ends the whole test program through qFatal, since there is no conflict to
// return; other exception types pass through.
template <typename T>
TaCourseConflictException conflictOf(QCoro::Task<T> task)
{
    try {
        awaitTask(std::move(task));
    } catch (const TaCourseConflictException &conflict) {
        return conflict;
    }
    qFatal("no conflict");
}

// Unlike conflictOf, a task that succeeds yields a marker text, so the caller's QCOMPARE fails
// with a readable mismatch and the remaining tests still run.
template <typename T>
QString storageErrorOf(QCoro::Task<T> task)
{
    try {
        awaitTask(std::move(task));
    } catch (const TaCourseStorageException &error) {
        return error.message();
    }
    return QStringLiteral("<no storage error>");
}

} // namespace

// Qt Test calls the private slots one after another, and a slot named like a test plus "_data"
// supplies the rows for that test, which then runs once per row. Tests that need storage build
// their own Fixture, so no stored value carries over between tests or rows.
class TestTaCourseRepository : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Case and surrounding blanks must not matter for either key layout; otherwise the same person
    // typing the name differently would see an empty list.
    void keysFollowTheNormalisedOwner()
    {
        QCOMPARE(TaCourseRepository::storageKeyForUsername(QStringLiteral(" Alice")), kKey);
        QCOMPARE(TaCourseRepository::storageKeyForUsername(kAlice), kKey);
        QCOMPARE(TaCourseRepository::legacyV2KeyForUsername(QStringLiteral("ALICE ")), kLegacyKey);
        QCOMPARE(TaCourseRepository::ownerHashForUsername(kAlice).size(), 64);
    }

    // An add names the collection revision the caller last saw. It succeeds with 0 on an empty
    // store and moves the revision to 1, so a second add that still says 0 is refused.
    void addsAndChecksTheCollectionRevision()
    {
        Fixture f;
        const TaCourseState empty = awaitTask(f.repository.load(kAlice));
        QCOMPARE(empty.revision, 0);
        QVERIFY(empty.entries.isEmpty());
        QCOMPARE(empty.ownerHash, TaCourseRepository::ownerHashForUsername(kAlice));
        // Loading an empty store must not create a payload.
        QCOMPARE(f.store->changes, 0);

        const TaCourseState added = awaitTask(f.repository.addEntry(QStringLiteral("Alice "), entry("a"), 0));
        QCOMPARE(added.revision, 1);
        QCOMPARE(added.entries.constFirst().revision, 1);
        QCOMPARE(f.store->values.value(kKey), payload(1, {entryJson("a", 1)}));

        const TaCourseConflictException stale = conflictOf(f.repository.addEntry(kAlice, entry("b"), 0));
        QCOMPARE(stale.toString(), QStringLiteral("TaCourseConflictException(TaCourseConflictType."
                                                  "collectionRevisionMismatch, entryId: null, expectedRevision: 0, "
                                                  "actualRevision: 1)"));
        // Passes the current revision 1, so the revision check is satisfied and the repeated id is
        // what gets refused.
        const TaCourseConflictException duplicate = conflictOf(f.repository.addEntry(kAlice, entry("a"), 1));
        QCOMPARE(duplicate.type(), TaCourseConflictType::duplicateEntry);
        QCOMPARE(duplicate.entryId(), QStringLiteral("a"));
        // One change in total: the successful add. Neither refused add touched the store.
        QCOMPARE(f.store->changes, 1);
    }

    // A change raises the collection revision by one and stamps that number on the entry it
    // touched, while the others keep theirs. Starting at 5, the add gives 6, the move 7 and the
    // delete 8.
    void changesGiveTouchedEntriesTheNewRevision()
    {
        Fixture f;
        f.store->values.insert(kKey, payload(5, {entryJson("a", 2), entryJson("b", 5, 2)}));
        const TaCourseState added = awaitTask(f.repository.addEntry(kAlice, entry("c", 3), 5));
        QCOMPARE(added.revision, 6);
        QCOMPARE(ids(added.entries), (QStringList{"a", "b", "c"}));
        QCOMPARE(added.entries[0].revision, 2);
        QCOMPARE(added.entries[1].revision, 5);
        QCOMPARE(added.entries[2].revision, 6);

        // Unchanged course fields: nothing written, same revision.
        const int changes = f.store->changes;
        // Resubmits the stored entry as it is. If this counted as a change, a save without edits
        // would make other copies of the list stale.
        TaCourseEntry same = added.entries[0];
        same.revision = 2;
        QCOMPARE(awaitTask(f.repository.updateEntry(kAlice, same, 2)).revision, 6);
        QCOMPARE(f.store->changes, changes);

        TaCourseEntry moved = same;
        // Moving the course from weekday 1 to 7 also moves it behind b (weekday 2) and c (weekday
        // 3), so the returned list is sorted again after an update.
        moved.weekday = 7;
        const TaCourseState updated = awaitTask(f.repository.updateEntry(kAlice, moved, 2));
        QCOMPARE(updated.revision, 7);
        QCOMPARE(ids(updated.entries), (QStringList{"b", "c", "a"}));
        QCOMPARE(updated.entries[2].revision, 7);

        // The 5 is b's own revision. The collection is already at 7, which shows that a delete is
        // checked against the entry and not the collection.
        const TaCourseState deleted = awaitTask(f.repository.deleteEntry(kAlice, QStringLiteral("b"), 5));
        QCOMPARE(deleted.revision, 8);
        QCOMPARE(ids(deleted.entries), (QStringList{"c", "a"}));
    }

    // The expected text covers the conflict type and both revisions at once. A missing entry has
    // no revision to report, so its actualRevision reads null, even when the caller expected 0.
    void entryConflicts_data()
    {
        QTest::addColumn<bool>("isDelete");
        QTest::addColumn<QString>("id");
        QTest::addColumn<qint64>("expected");
        QTest::addColumn<QString>("text");
        QTest::newRow("update of a newer entry")
            << false << "a" << qint64(3)
            << "TaCourseConflictException(TaCourseConflictType.entryRevisionMismatch, entryId: a, "
               "expectedRevision: 3, actualRevision: 4)";
        QTest::newRow("update of a missing entry")
            << false << "x" << qint64(3)
            << "TaCourseConflictException(TaCourseConflictType.missingEntry, entryId: x, expectedRevision: 3, "
               "actualRevision: null)";
        QTest::newRow("delete of a newer entry")
            << true << "a" << qint64(1)
            << "TaCourseConflictException(TaCourseConflictType.entryRevisionMismatch, entryId: a, "
               "expectedRevision: 1, actualRevision: 4)";
        QTest::newRow("delete of an unknown id")
            << true << "x" << qint64(0)
            << "TaCourseConflictException(TaCourseConflictType.missingEntry, entryId: x, expectedRevision: 0, "
               "actualRevision: null)";
    }
    void entryConflicts()
    {
        QFETCH(bool, isDelete);
        QFETCH(QString, id);
        QFETCH(qint64, expected);
        QFETCH(QString, text);
        Fixture f;
        // The collection revision does not matter to entry checks.
        f.store->values.insert(kKey, payload(4, {entryJson("a", 4)}));
        // Weekday 5 differs from the stored 1, so the update is a real edit. The entry's own
        // revision is 0 here, yet the conflict reports the number passed as argument.
        TaCourseEntry changed = entry(id, 5);
        const TaCourseConflictException conflict =
            isDelete ? conflictOf(f.repository.deleteEntry(kAlice, id, expected))
                     : conflictOf(f.repository.updateEntry(kAlice, changed, expected));
        QCOMPARE(conflict.toString(), text);
        QCOMPARE(f.store->changes, 0);
    }

    // Separates two kinds of bad data. A single unusable element is skipped and the rest survives,
    // whereas a wrongly typed field makes the whole payload undecodable, which reads as an empty
    // list at revision 0.
    void decodesStoredPayloads_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<qint64>("revision");
        QTest::addColumn<QStringList>("ids");
        // The collection revision is raised to the highest entry revision, max(2, 7) = 7, so an
        // entry is not newer than its collection.
        QTest::newRow("entry revisions above the stored one")
            << payload(2, {entryJson("a", 7)}) << qint64(7) << QStringList{"a"};
        // The bare 1 and the entry with weekday 9 are dropped, and the two "d" entries collapse
        // into one. The stored revision 3 stands, being above the entries' 1 and 2.
        QTest::newRow("skips non-objects, format errors and repeated ids")
            << payload(3, {"1", R"({"id":"bad","weekday":9})", entryJson("d", 1, 2), entryJson("d", 2, 5)})
            << qint64(3) << QStringList{"d"};
        // Here weekday is a string, not merely out of range. The well-formed "a" beside it is not
        // returned either.
        QTest::newRow("an entry with a typed field is no payload")
            << payload(3, {entryJson("a", 1), R"({"id":"b","weekday":"3"})"}) << qint64(0) << QStringList{};
        QTest::newRow("not JSON") << "{oops" << qint64(0) << QStringList{};
        QTest::newRow("a revision that is no number") << R"({"revision":"2","entries":[]})" << qint64(0)
                                                      << QStringList{};
        QTest::newRow("no entries array") << R"({"revision":2})" << qint64(0) << QStringList{};
    }
    void decodesStoredPayloads()
    {
        QFETCH(QString, stored);
        QFETCH(qint64, revision);
        QFETCH(QStringList, ids);
        Fixture f;
        f.store->values.insert(kKey, stored);
        const TaCourseState state = awaitTask(f.repository.load(kAlice));
        QCOMPARE(state.revision, revision);
        // The fetched column is a local variable that hides the helper of the same name, hence the
        // leading colons.
        QCOMPARE(::ids(state.entries), ids);
        // Loading must leave the text as it was, even when it could not be decoded in full or at
        // all.
        QCOMPARE(f.store->values.value(kKey), stored);
    }

    // Entries with the default repeat type come first, by weekday and then start time; single-week
    // ones follow, earlier week first. So s1 and s2 end up behind w3 although their weekday is
    // lower. The input is in reverse order, so returning it unsorted would fail.
    void storeOrder()
    {
        auto single = [](const QString &id, QDate week) {
            TaCourseEntry e = entry(id, 1);
            e.repeatType = TaCourseRepeatType::singleWeek;
            e.weekStart = week;
            return e;
        };
        // w1b and w1a share weekday and start time, which checks that such ties have a fixed order
        // and do not depend on the input.
        const QList<TaCourseEntry> sorted = TaCourseRepository::sortedEntries(
            {single("s2", QDate(2025, 3, 10)), single("s1", QDate(2025, 3, 3)), entry("w3", 2, 480),
             entry("w2", 1, 600), entry("w1b", 1, 480), entry("w1a", 1, 480)});
        QCOMPARE(ids(sorted), (QStringList{"w1a", "w1b", "w2", "w3", "s1", "s2"}));
    }

    // The older layout is a bare array without a collection revision, so migration takes the
    // highest entry revision: max(3, 1) = 3. The load itself rewrites the data under the new key
    // and removes the older one.
    void migratesTheOlderPerUserLayout()
    {
        Fixture f;
        f.store->values.insert(kLegacyKey, QStringLiteral("[%1,%2]").arg(entryJson("a", 3), entryJson("b", 1, 2)));
        const TaCourseState state = awaitTask(f.repository.load(kAlice));
        QCOMPARE(state.revision, 3);
        QCOMPARE(ids(state.entries), (QStringList{"a", "b"}));
        QVERIFY(!f.store->values.contains(kLegacyKey));
        QCOMPARE(f.store->values.value(kKey), payload(3, {entryJson("a", 3), entryJson("b", 1, 2)}));

        // Once the new key holds data, a reappearing older key is dropped.
        f.store->values.insert(kLegacyKey, QString());
        awaitTask(f.repository.load(kAlice));
        QVERIFY(!f.store->values.contains(kLegacyKey));
    }

    // The string weekday makes the older array undecodable. The load then reports an empty list
    // but leaves the text in place, since migrating it would replace the user's data with nothing.
    void anUndecodableOlderPayloadIsNeitherMigratedNorLost()
    {
        Fixture f;
        const QString broken = QStringLiteral(R"([{"id":"a","weekday":"3"}])");
        f.store->values.insert(kLegacyKey, broken);
        const TaCourseState state = awaitTask(f.repository.load(kAlice));
        QCOMPARE(state.revision, 0);
        QVERIFY(state.entries.isEmpty());
        QCOMPARE(f.store->changes, 0);
        QCOMPARE(f.store->values.value(kLegacyKey), broken);

        // Once the new key holds a payload, the next read removes the older
        // key, but only after copying what it held.
        awaitTask(f.repository.addEntry(kAlice, entry("n"), 0));
        // The add leaves the older key alone, because the new key was still empty when it read the
        // store.
        QCOMPARE(f.store->values.value(kLegacyKey), broken);
        QCOMPARE(awaitTask(f.repository.load(kAlice)).revision, 1);
        QVERIFY(!f.store->values.contains(kLegacyKey));
        QCOMPARE(f.store->values.value(kBackupKey), broken);
    }

    // Undecodable text reads as revision 0, so an add expecting 0 is accepted and will overwrite
    // it. The backup has to be written before that, or the original text would be gone.
    void anUndecodablePayloadIsBackedUpBeforeItIsReplaced()
    {
        Fixture f;
        const QString broken = QStringLiteral("{not json");
        f.store->values.insert(kKey, broken);
        QCOMPARE(awaitTask(f.repository.load(kAlice)).revision, 0);
        const TaCourseState added = awaitTask(f.repository.addEntry(kAlice, entry("a"), 0));
        QCOMPARE(added.revision, 1);
        QCOMPARE(f.store->values.value(kBackupKey), broken);

        // An existing backup is kept.
        Fixture g;
        g.store->values.insert(kKey, broken);
        g.store->values.insert(kBackupKey, QStringLiteral("older"));
        awaitTask(g.repository.addEntry(kAlice, entry("a"), 0));
        QCOMPARE(g.store->values.value(kBackupKey), QStringLiteral("older"));

        // A refused backup refuses the whole change.
        Fixture h;
        h.store->values.insert(kKey, broken);
        h.store->refuseWrites.insert(kBackupKey);
        QCOMPARE(storageErrorOf(h.repository.addEntry(kAlice, entry("a"), 0)), QStringLiteral("无法保存 TA 课配置。"));
        // The order matters here: had the payload been written before the backup was attempted,
        // the original text would already be lost.
        QCOMPARE(h.store->values.value(kKey), broken);
        QCOMPARE(h.store->changes, 0);
    }

    // The unscoped list does not say whose it is, so it must not appear in the list of whoever
    // loads first. Its text is moved unchanged to a backup key, and a backup that already exists
    // wins over the newer text.
    void quarantinesTheUnscopedList()
    {
        const QString unscoped = QStringLiteral("[{\"id\":\"shared\"}]");
        Fixture f;
        f.store->values.insert(TaCourseRepository::kLegacyUnscopedKey, unscoped);
        QVERIFY(awaitTask(f.repository.load(kAlice)).entries.isEmpty());
        QVERIFY(!f.store->values.contains(TaCourseRepository::kLegacyUnscopedKey));
        QCOMPARE(f.store->values.value(TaCourseRepository::kUnscopedBackupKey), unscoped);

        Fixture g;
        g.store->values.insert(TaCourseRepository::kLegacyUnscopedKey, unscoped);
        g.store->values.insert(TaCourseRepository::kUnscopedBackupKey, QStringLiteral("kept"));
        awaitTask(g.repository.load(kAlice));
        QVERIFY(!g.store->values.contains(TaCourseRepository::kLegacyUnscopedKey));
        QCOMPARE(g.store->values.value(TaCourseRepository::kUnscopedBackupKey), QStringLiteral("kept"));
    }

    // The refusal column packs the kind of operation and the key into one string, divided at the
    // first colon. Each row blocks a different step of one and the same add.
    void refusedStorageFailsTheOperation_data()
    {
        QTest::addColumn<QString>("refusal");
        QTest::addColumn<QString>("message");
        QTest::newRow("payload") << "write:" + kKey << "无法保存 TA 课配置。";
        QTest::newRow("unscoped backup") << "write:" + TaCourseRepository::kUnscopedBackupKey
                                         << "无法保存旧版 TA 课配置迁移备份。";
        QTest::newRow("unscoped removal") << "remove:" + TaCourseRepository::kLegacyUnscopedKey
                                          << "无法清理旧版 TA 课配置。";
        QTest::newRow("older key removal") << "remove:" + kLegacyKey << "无法清理旧版 TA 课配置。";
    }
    // Both older layouts are present, so the add must first set aside the unscoped list and
    // migrate the per-user one before it can store "b". A refusal at one of these steps has to
    // fail the whole add.
    void refusedStorageFailsTheOperation()
    {
        QFETCH(QString, refusal);
        QFETCH(QString, message);
        Fixture f;
        // Even an empty list is backed up before removal, which is why the "unscoped backup" row
        // fails here.
        f.store->values.insert(TaCourseRepository::kLegacyUnscopedKey, QStringLiteral("[]"));
        f.store->values.insert(kLegacyKey, QStringLiteral("[%1]").arg(entryJson("a", 2)));
        const QString key = refusal.section(u':', 1);
        (refusal.startsWith(u"write") ? f.store->refuseWrites : f.store->refuseRemovals).insert(key);
        // Expects 2 because migrating "a" at revision 2 gives the collection that revision.
        QCOMPARE(storageErrorOf(f.repository.addEntry(kAlice, entry("b"), 2)), message);
        // Nothing the user entered was stored or lost.
        QVERIFY(!f.store->values.value(kKey).contains(u"\"b\""));
        // Either place will do: depending on which step was refused, "a" is still under the older
        // key, already under the new one, or under both.
        QVERIFY(f.store->values.value(kLegacyKey).contains(u"\"a\"") || f.store->values.value(kKey).contains(u"\"a\""));
    }

    // An exception thrown by the store itself reaches the caller as a std::runtime_error.
    void storeFailuresPassThrough()
    {
        Fixture f;
        f.store->throwOn.insert(kKey);
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, awaitTask(f.repository.load(kAlice)));
        // The chain goes on after a failure.
        f.store->throwOn.clear();
        QCOMPARE(awaitTask(f.repository.load(kAlice)).revision, 0);
    }

    // Both adds are started before either is awaited, and the second expects revision 1, which
    // exists once the first has been stored. Awaiting them in reverse shows that call order
    // counts, not await order, and that each task returns the state from its own turn.
    void operationsRunInCallOrder()
    {
        Fixture f;
        QCoro::Task<TaCourseState> first = f.repository.addEntry(kAlice, entry("a"), 0);
        QCoro::Task<TaCourseState> second = f.repository.addEntry(kAlice, entry("b"), 1);
        QCOMPARE(awaitTask(std::move(second)).revision, 2);
        QCOMPARE(awaitTask(std::move(first)).revision, 1);
    }

    // The state being compared holds a at revision 2 and b at 3. An imported entry with other
    // fields is an update if its revision equals the stored one, and a conflict if it does not:
    // aStale carries 1 against 2. Stored entries absent from the import become deletes.
    void previewsImports_data()
    {
        QTest::addColumn<QList<TaCourseEntry>>("imported");
        QTest::addColumn<QStringList>("summary"); // adds | updates | conflicts | deletes
        const TaCourseEntry a = entry("a", 1, 480, 2);
        const TaCourseEntry b = entry("b", 2, 480, 3);
        TaCourseEntry aEdited = a;
        aEdited.title = QStringLiteral("改过");
        TaCourseEntry aStale = aEdited;
        aStale.revision = 1;
        QTest::newRow("unchanged") << QList<TaCourseEntry>{a, b} << QStringList{"", "", "", ""};
        QTest::newRow("one edited") << QList<TaCourseEntry>{aEdited, b} << QStringList{"", "a", "", ""};
        QTest::newRow("one removed") << QList<TaCourseEntry>{b} << QStringList{"", "", "", "a"};
        QTest::newRow("one new") << QList<TaCourseEntry>{a, b, entry("c")} << QStringList{"c", "", "", ""};
        // A repeated id is a conflict, since nothing tells which copy is meant.
        QTest::newRow("repeated id") << QList<TaCourseEntry>{a, b, b} << QStringList{"", "", "b", ""};
        QTest::newRow("stored entry moved on") << QList<TaCourseEntry>{aStale, b} << QStringList{"", "", "a", ""};
    }
    void previewsImports()
    {
        QFETCH(QList<TaCourseEntry>, imported);
        QFETCH(QStringList, summary);
        const TaCourseState state{QStringLiteral("hash"), 3, {entry("a", 1, 480, 2), entry("b", 2, 480, 3)}};
        const TaCourseImportDiff diff = TaCourseRepository::previewImport(state, imported);
        QStringList updates, conflicts, deletes;
        for (const auto &u : diff.updates)
            updates << u.entry.id + QLatin1Char('@') + QString::number(u.expectedRevision);
        for (const auto &c : diff.conflicts)
            conflicts << c.id;
        for (const auto &d : diff.deletes)
            deletes << d.entry.id;
        QCOMPARE(ids(diff.adds).join(u','), summary[0]);
        // Cuts the text at the first "@", which leaves the id; a row expects one update at the
        // utmost.
        QCOMPARE(updates.join(u',').section(u'@', 0, 0), summary[1]);
        QCOMPARE(conflicts.join(u','), summary[2]);
        QCOMPARE(deletes.join(u','), summary[3]);
        // Conflicts are left out on purpose: an import that holds conflicts and nothing else has
        // no changes to apply.
        QCOMPARE(diff.hasChanges(), !(summary[0] + summary[1] + summary[3]).isEmpty());
        QCOMPARE(diff.baseRevision, 3);
    }

    // A diff remembers the revision it was made from and is refused once the store has moved on;
    // otherwise it could delete or overwrite entries its author never saw.
    void appliesImportsOnlyAgainstTheSameState()
    {
        Fixture f;
        f.store->values.insert(kKey, payload(4, {entryJson("a", 2), entryJson("b", 4, 2)}));
        const TaCourseState seen = awaitTask(f.repository.load(kAlice));
        TaCourseEntry aEdited = seen.entries[0];
        aEdited.title = QStringLiteral("新名字");
        // Gives an update of a, an add of c and a delete of b, all based on revision 4.
        const TaCourseImportDiff diff = TaCourseRepository::previewImport(seen, {aEdited, entry("c", 5)});

        // Another owner's diff, and one made before the store moved on.
        const TaCourseConflictException otherOwner = conflictOf(f.repository.applyImportDiff(QStringLiteral("bob"), diff));
        QCOMPARE(otherOwner.type(), TaCourseConflictType::collectionRevisionMismatch);
        // Raises the collection to 5 behind the diff's back.
        awaitTask(f.repository.addEntry(kAlice, entry("z", 7), 4));
        const QString before = f.store->values.value(kKey);
        const TaCourseConflictException stale = conflictOf(f.repository.applyImportDiff(kAlice, diff));
        QCOMPARE(stale.toString(), QStringLiteral("TaCourseConflictException(TaCourseConflictType."
                                                  "collectionRevisionMismatch, entryId: null, expectedRevision: 4, "
                                                  "actualRevision: 5)"));
        QCOMPARE(f.store->values.value(kKey), before);

        // This diff is also out of date, yet the conflict inside it is what gets reported, so that
        // check comes before the revision check.
        TaCourseImportDiff withConflict = diff;
        withConflict.conflicts.append({QStringLiteral("q")});
        QCOMPARE(conflictOf(f.repository.applyImportDiff(kAlice, withConflict)).toString(),
                 QStringLiteral("TaCourseConflictException(TaCourseConflictType.importHasConflicts, entryId: q, "
                                "expectedRevision: null, actualRevision: null)"));

        // A current diff replaces the list with the file's content.
        const TaCourseState current = awaitTask(f.repository.load(kAlice));
        const TaCourseImportDiff fresh = TaCourseRepository::previewImport(current, {aEdited, entry("c", 5)});
        const TaCourseState applied = awaitTask(f.repository.applyImportDiff(kAlice, fresh));
        // Four changes, namely a updated, c added, b and z deleted, are stored as one step from 5
        // to 6.
        QCOMPARE(applied.revision, 6);
        QCOMPARE(ids(applied.entries), (QStringList{"a", "c"}));
        QCOMPARE(applied.entries[0].title, QStringLiteral("新名字"));
        QCOMPARE(applied.entries[0].revision, 6);

        // A diff without changes writes nothing.
        const int changes = f.store->changes;
        const TaCourseImportDiff none = TaCourseRepository::previewImport(applied, applied.entries);
        QCOMPARE(awaitTask(f.repository.applyImportDiff(kAlice, none)).revision, 6);
        QCOMPARE(f.store->changes, changes);
    }
};

// The test class is declared in a .cpp file, so the moc output has to be included below it, or its
// meta-object code would be missing at link time.
QTEST_MAIN(TestTaCourseRepository)
#include "tst_ta_course_repository.moc"
