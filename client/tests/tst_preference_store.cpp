/*
 * Exercises the preference stores as a black box: values go in through the typed setters, and a
 * second store opened on the same path shows what reached the disk. Writes run behind the caller,
 * so a test calls flush() or lets the store go out of scope before it looks at files or reopens
 * them. To make timing and failures repeatable, the tests hold writes back with a hook, put a
 * folder in the file's place, take away read permission or kill a writing child process. The tests
 * share no state; those that touch the disk work in temporary folders of their own.
 */
#include "core/preference_store.h"

#include <QDir>
#include <QFile>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <limits>
#include <stdexcept>

#include <sys/wait.h>
#include <unistd.h>

using velmira::InMemoryPreferenceStore;
using velmira::JsonFilePreferenceStore;
using velmira::PreferenceStore;

namespace {

// Which getters see a value: a bit per type, in the order bool, int, double,
// string, string list.
int visibleTypes(const PreferenceStore &store, const QString &key)
{
    // Each optional contributes its bit only when it holds a value, so an int key gives 2. A
    // getter that converted between types would show up as an extra bit, for example 6 if the int
    // were also readable as a double.
    return (store.getBool(key) ? 1 : 0) | (store.getInt(key) ? 2 : 0) | (store.getDouble(key) ? 4 : 0)
        | (store.getString(key) ? 8 : 0) | (store.getStringList(key) ? 16 : 0);
}

// Replaces whatever the file held, as WriteOnly truncates it. The bytes are on disk once the QFile
// goes out of scope, so a store can be opened right after the call. A failed QVERIFY returns only
// from this helper; the test is marked failed but its caller runs on.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

} // namespace

class TstPreferenceStore : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The kind column uses the bit values of visibleTypes(), so one number both picks the setter
    // and states which getter alone may answer.
    void valuesKeepTheirTypeAcrossRestarts_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QVariant>("value");
        QTest::newRow("bool false") << 1 << QVariant(false);
        QTest::newRow("int max") << 2 << QVariant(std::numeric_limits<qint64>::max());
        QTest::newRow("int min") << 2 << QVariant(std::numeric_limits<qint64>::min());
        // This is 2^53 + 1, which a double cannot hold: a trip through a JSON number read as
        // double would give back 9007199254740992.
        QTest::newRow("int beyond 2^53") << 2 << QVariant(qint64(9007199254740993));
        // A whole number must still come back as a double. Written as plain 10 it could be taken
        // for an int on the next load.
        QTest::newRow("whole double") << 4 << QVariant(10.0);
        QTest::newRow("fraction") << 4 << QVariant(0.1);
        QTest::newRow("negative") << 4 << QVariant(-1.5e-300);
        QTest::newRow("string with controls") << 8 << QVariant(QStringLiteral("a\"\\\n\u0001汉字😀"));
        QTest::newRow("string that looks like true") << 8 << QVariant(QStringLiteral("true"));
        QTest::newRow("empty string") << 8 << QVariant(QString());
        QTest::newRow("string list") << 16 << QVariant(QStringList{"", "x", "汉"});
        // An empty list is a stored value, not an absent one: the string list getter must still
        // answer, giving 16 and not 0.
        QTest::newRow("empty list") << 16 << QVariant(QStringList{});
    }
    void valuesKeepTheirTypeAcrossRestarts()
    {
        QFETCH(int, kind);
        QFETCH(QVariant, value);
        QTemporaryDir dir;
        // The folder "nested" does not exist yet, so the store has to create it for the write to
        // succeed.
        const QString path = dir.filePath(QStringLiteral("nested/prefs.json"));
        {
            // No flush() here: the end of this scope destroys the store, and its destructor must
            // finish the pending write before the file is opened again below.
            JsonFilePreferenceStore store(path);
            bool ok = false;
            switch (kind) {
            case 1: ok = store.setBool(QStringLiteral("k"), value.toBool()); break;
            case 2: ok = store.setInt(QStringLiteral("k"), value.toLongLong()); break;
            case 4: ok = store.setDouble(QStringLiteral("k"), value.toDouble()); break;
            case 8: ok = store.setString(QStringLiteral("k"), value.toString()); break;
            case 16: ok = store.setStringList(QStringLiteral("k"), value.toStringList()); break;
            }
            QVERIFY(ok);
            QCOMPARE(visibleTypes(store, QStringLiteral("k")), kind);
        }
        JsonFilePreferenceStore reopened(path);
        QVERIFY(reopened.loadProblem().isEmpty());
        // Must come before the dereferences below. On a mismatch QCOMPARE leaves the test, so an
        // empty optional is not dereferenced.
        QCOMPARE(visibleTypes(reopened, QStringLiteral("k")), kind);
        switch (kind) {
        case 1: QCOMPARE(*reopened.getBool(QStringLiteral("k")), value.toBool()); break;
        case 2: QCOMPARE(*reopened.getInt(QStringLiteral("k")), value.toLongLong()); break;
        case 4: QCOMPARE(*reopened.getDouble(QStringLiteral("k")), value.toDouble()); break;
        case 8: QCOMPARE(*reopened.getString(QStringLiteral("k")), value.toString()); break;
        case 16: QCOMPARE(*reopened.getStringList(QStringLiteral("k")), value.toStringList()); break;
        }
    }

    void overwritingChangesTheTypeAndRemoveForgets()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("prefs.json"));
        JsonFilePreferenceStore store(path);
        QVERIFY(store.setInt(QStringLiteral("a"), 3));
        QVERIFY(store.setString(QStringLiteral("a"), QStringLiteral("3")));
        // The string "3" has replaced the int 3 under the same key, and getInt() does not parse
        // it.
        QVERIFY(!store.getInt(QStringLiteral("a")));
        QVERIFY(store.setBool(QStringLiteral("b"), true));
        QVERIFY(store.remove(QStringLiteral("b")));
        // Removing an absent key counts as success, since the key is gone either way.
        QVERIFY(store.remove(QStringLiteral("never there")));
        QCOMPARE(store.keys(), QStringList{"a"});
        QVERIFY(store.flush());
        JsonFilePreferenceStore reopened(path);
        QCOMPARE(reopened.keys(), QStringList{"a"});
        QCOMPARE(reopened.getString(QStringLiteral("a")), QStringLiteral("3"));
    }

    // A change is in memory at once; its write runs behind it, on a disk as
    // slow as the test likes, and what arrives meanwhile is written once, as
    // the newest state.
    void aChangeReturnsBeforeItsWriteAndLaterOnesCollapse()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("prefs.json"));
        JsonFilePreferenceStore store(path);
        // The two semaphores make the timing exact: the hook releases "writing" when a write
        // begins, then waits on "mayWrite" until the test lets it go on.
        QSemaphore writing;
        QSemaphore mayWrite;
        QList<qint64> written; // read only once the writes are over
        // The hook gets the values about to be written, so the list records which state of "n"
        // each write carried.
        store.setBeforeWriteForTests([&](const QMap<QString, PreferenceStore::Value> &values) {
            written.append(std::get<qint64>(values.value(QStringLiteral("n"))));
            writing.release();
            // The time limit keeps a test that failed early from blocking the writer for good.
            mayWrite.tryAcquire(1, 30000);
        });
        QVERIFY(store.setInt(QStringLiteral("n"), 1));
        // Waiting until the first write has taken its values pins n = 1 to it. Without this, the 1
        // could be overtaken by the later changes and the list would hold just 5.
        QVERIFY(writing.tryAcquire(1, 10000));
        for (qint64 n = 2; n <= 5; ++n)
            QVERIFY(store.setInt(QStringLiteral("n"), n));
        QVERIFY(store.setString(QStringLiteral("s"), QStringLiteral("x")));
        QCOMPARE(store.getInt(QStringLiteral("n")), std::optional<qint64>(5));
        // The first write is still held in the hook, so nothing has reached the disk although the
        // setters have returned true and getInt() already gives 5.
        QVERIFY(!QFileInfo::exists(path));

        // One permit for the held write of 1 and one for the write that gathers the later changes.
        // Both are given before flush(), because flush() blocks this thread until the writes are
        // done.
        mayWrite.release(2);
        QVERIFY(store.flush());
        // Six changes to two keys led to two writes: 2, 3 and 4 were replaced in memory while the
        // first write was held. After flush() no write is running, so the list can be read from
        // this thread.
        QCOMPARE(written, (QList<qint64>{1, 5}));
        JsonFilePreferenceStore reopened(path);
        QCOMPARE(reopened.getInt(QStringLiteral("n")), std::optional<qint64>(5));
        QCOMPARE(reopened.getString(QStringLiteral("s")), QStringLiteral("x"));
    }

    void theStoreWaitsForItsWritesWhenItGoes()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("prefs.json"));
        const QString big(JsonFilePreferenceStore::kSideFileThreshold, u'史');
        {
            JsonFilePreferenceStore store(path);
            // The delay makes it near certain that writes are still pending when the scope ends,
            // so the destructor has something to wait for.
            store.setBeforeWriteForTests([](const auto &) { QThread::msleep(100); });
            QVERIFY(store.setString(QStringLiteral("history"), big));
            QVERIFY(store.setInt(QStringLiteral("n"), 1));
            QVERIFY(store.setInt(QStringLiteral("n"), 2));
        }
        JsonFilePreferenceStore reopened(path);
        QCOMPARE(reopened.getInt(QStringLiteral("n")), std::optional<qint64>(2));
        QCOMPARE(reopened.getString(QStringLiteral("history")), big);
    }

    // A write that fails in the background shows in writeFailed() and
    // flush(); the next change waits for its own write and, failing too,
    // leaves the store as it was, so its caller can say so.
    void aFailedWriteIsReported()
    {
        QTemporaryDir dir;
        const QString blocked = dir.filePath(QStringLiteral("blocked.json"));
        // Opened while the path is still free, so loading finds no file at all. The obstacle comes
        // afterwards and affects only the writes.
        JsonFilePreferenceStore store(blocked);
        QVERIFY(QDir().mkpath(blocked)); // a folder where the file must go
        // Accepted, because no write has failed yet; the failure comes later in the background.
        // The value therefore stays in memory even though flush() returns false.
        QVERIFY(store.setString(QStringLiteral("first"), QStringLiteral("a")));
        QVERIFY(!store.flush());
        QVERIFY(store.writeFailed());
        QCOMPARE(store.getString(QStringLiteral("first")), QStringLiteral("a"));
        // With a failure on record, the setter waits for its own write and returns that result.
        // The value is taken back out, so a false return means the store is unchanged; remove()
        // below follows the same rule.
        QVERIFY(!store.setString(QStringLiteral("second"), QStringLiteral("b")));
        QVERIFY(!store.contains(QStringLiteral("second")));
        QVERIFY(!store.remove(QStringLiteral("first")));
        QVERIFY(store.contains(QStringLiteral("first")));

        // Once the disk takes writes again, the next one stores everything
        // accepted so far and the writes go back behind the screen.
        QVERIFY(QDir(blocked).removeRecursively());
        // No flush() is needed before writeFailed() is checked, as this call still waits for its
        // write. That write carries the whole state, so "first", accepted earlier but not stored,
        // reaches the disk with it.
        QVERIFY(store.setString(QStringLiteral("second"), QStringLiteral("b")));
        QVERIFY(!store.writeFailed());
        QVERIFY(store.setString(QStringLiteral("third"), QStringLiteral("c")));
        QVERIFY(store.flush());
        JsonFilePreferenceStore reopened(blocked);
        QCOMPARE(reopened.keys(), (QStringList{"first", "second", "third"}));

        // The in-memory store keeps the same promise: a refused set or remove returns false and
        // leaves the old value, here true, in place.
        InMemoryPreferenceStore memory;
        QVERIFY(memory.setBool(QStringLiteral("k"), true));
        memory.setFailWrites(true);
        QVERIFY(!memory.setBool(QStringLiteral("k"), false));
        QVERIFY(!memory.remove(QStringLiteral("k")));
        QCOMPARE(memory.getBool(QStringLiteral("k")), std::optional<bool>(true));
        // NaN is a caller's mistake and not a failed write, so it throws instead of returning
        // false, even while writes are set to fail. JSON has no number for NaN.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                                 memory.setDouble(QStringLiteral("d"), std::numeric_limits<double>::quiet_NaN()));
    }

    // A process killed at any moment of its writes leaves a whole document
    // whose long texts are all there: a side file is on disk before the
    // document naming it, and stays while a document on disk names it.
    void aKilledWriterLeavesAWholeStore()
    {
        // The tail alone reaches the side file length, so the text with its number in front is
        // long enough in each pass.
        const QString tail(JsonFilePreferenceStore::kSideFileThreshold, u'x');
        for (int round = 0; round < 8; ++round) {
            QTemporaryDir dir;
            const QString path = dir.filePath(QStringLiteral("prefs.json"));
            // The child sends one byte through this pipe once its first pass is on disk, so the
            // kill cannot come before there is a document to check.
            int ready[2];
            QCOMPARE(::pipe(ready), 0);
            const pid_t child = ::fork();
            QVERIFY(child >= 0);
            if (child == 0) {
                // The store is built after the fork, in the process that uses it, because a fork
                // carries over only the calling thread and not a background writer.
                JsonFilePreferenceStore store(path);
                // The loop has no exit: the child ends by SIGKILL and so never returns into the
                // test framework it shares with the parent.
                for (qint64 i = 1;; ++i) {
                    // The text is set before the count, and both carry i. A document can therefore
                    // hold a text one step ahead of its count, but not behind it.
                    store.setString(QStringLiteral("history"), QString::number(i) + u':' + tail);
                    store.setInt(QStringLiteral("count"), i);
                    if (i == 1) {
                        const char stored = store.flush() ? '1' : '0';
                        [[maybe_unused]] const ssize_t sent = ::write(ready[1], &stored, 1);
                    }
                }
            }
            ::close(ready[1]);
            char byte = 0;
            // The parent has closed its own writing end, so if the child dies early, read()
            // returns 0 instead of waiting for ever.
            const bool started = ::read(ready[0], &byte, 1) == 1 && byte == '1';
            ::close(ready[0]);
            // Moves the kill from 0 to 21 ms after the signal in steps of 3 ms, to hit different
            // points of the child's writes.
            QThread::usleep(round * 3000);
            ::kill(child, SIGKILL);
            // The child must be gone before its files are opened. The result in "started" is
            // checked only after this, because a QVERIFY that returned earlier would leave the
            // child running.
            QCOMPARE(::waitpid(child, nullptr, 0), child);
            QVERIFY(started);

            JsonFilePreferenceStore reopened(path);
            QVERIFY2(reopened.loadProblem().isEmpty(), qPrintable(reopened.loadProblem()));
            const std::optional<qint64> count = reopened.getInt(QStringLiteral("count"));
            const std::optional<QString> history = reopened.getString(QStringLiteral("history"));
            QVERIFY(count && history);
            QVERIFY(history->endsWith(tail));
            const qint64 stamp = history->section(u':', 0, 0).toLongLong();
            // Killed between the two setters of pass 8, the child may leave text 8 with count 7,
            // which is 7 + 1 and allowed. Text 7 with count 8, or text 9 with count 7, would mean
            // a mix of two states.
            QVERIFY2(stamp == *count || stamp == *count + 1, qPrintable(QStringLiteral("%1 / %2").arg(stamp).arg(*count)));
        }
    }

    void unreadableFilesAreEmptyAndMalformedEntriesSkipped_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("readable");
        QTest::addColumn<QStringList>("keys");
        QTest::newRow("not json") << QByteArray("{oops") << false << QStringList{};
        QTest::newRow("array") << QByteArray("[]") << false << QStringList{};
        // A document of another version is unreadable as a whole, even when its shape is familiar;
        // its values are not read in part.
        QTest::newRow("other version") << QByteArray(R"({"version":2,"values":{}})") << false << QStringList{};
        // Here the document itself is sound, so loadProblem() stays empty and only the faulty
        // entries drop out. An int must be a string of digits, which rules out both the number 5
        // and "5x"; one wrong element discards a whole list.
        QTest::newRow("bad entries skipped")
            << QByteArray(R"({"version":1,"values":{)"
                          R"("ok":{"type":"bool","value":true},)"
                          R"("intAsNumber":{"type":"int","value":5},)"
                          R"("intNotNumeric":{"type":"int","value":"5x"},)"
                          R"("listWithNumber":{"type":"stringList","value":["a",1]},)"
                          R"("unknownType":{"type":"date","value":"2024"},)"
                          R"("notAnObject":true}})")
            << true << QStringList{"ok"};
    }
    void unreadableFilesAreEmptyAndMalformedEntriesSkipped()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, readable);
        QFETCH(QStringList, keys);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("prefs.json"));
        writeFile(path, text);
        JsonFilePreferenceStore store(path);
        QCOMPARE(store.loadProblem().isEmpty(), readable);
        QCOMPARE(store.keys(), keys);
        // The next write replaces the unreadable file with a good one, after
        // moving it aside unchanged.
        QVERIFY(store.setInt(QStringLiteral("n"), 1));
        QVERIFY(store.flush());
        JsonFilePreferenceStore reopened(path);
        QVERIFY(reopened.loadProblem().isEmpty());
        QCOMPARE(reopened.getInt(QStringLiteral("n")), std::optional<qint64>(1));
        // The name of a file set aside has a varying end, so it is looked up by pattern. A
        // readable file must leave no such copy, even if some of its entries were skipped.
        const QStringList siblings = QDir(dir.path()).entryList({QStringLiteral("prefs.json.unreadable-*")});
        if (readable) {
            QVERIFY(siblings.isEmpty());
            return;
        }
        QCOMPARE(siblings.size(), 1);
        QCOMPARE(dir.filePath(siblings.first()), store.setAsidePath());
        QFile aside(store.setAsidePath());
        QVERIFY(aside.open(QIODevice::ReadOnly));
        // Compared byte for byte: the old content has to survive as it was, not parsed and written
        // out again.
        QCOMPARE(aside.readAll(), text);
    }

    // Plays three starts in a row on the same path, each finding a damaged file. The store of one
    // pass is gone before the next writeFile(), so it cannot write over the new text.
    void setAsideNeverOverwritesAnEarlierOne()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("prefs.json"));
        QStringList asides;
        for (const QByteArray &text : {QByteArray("first {"), QByteArray("second {"), QByteArray("third {")}) {
            writeFile(path, text);
            JsonFilePreferenceStore store(path);
            QVERIFY(store.setBool(QStringLiteral("b"), true));
            QVERIFY(store.flush());
            // Asked for after flush(), since the file is moved aside as part of the first write
            // and not on loading.
            asides.append(store.setAsidePath());
        }
        // A set drops duplicates, so size 3 proves three different paths; the loop below then
        // proves that none of the files was overwritten.
        QCOMPARE(QSet<QString>(asides.begin(), asides.end()).size(), 3);
        for (int i = 0; i < 3; ++i) {
            QFile aside(asides[i]);
            QVERIFY(aside.open(QIODevice::ReadOnly));
            QCOMPARE(aside.readAll(), (QList<QByteArray>{"first {", "second {", "third {"}[i]));
        }
    }

    // A file that is there but cannot be read (here: its owner may write it
    // but not read it) must survive: the writes fail instead.
    void aFileThatCannotBeReadIsNeverReplaced()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("prefs.json"));
        {
            // Lets a store write the file, so the content is valid and only the permissions stand
            // in the way later.
            JsonFilePreferenceStore store(path);
            QVERIFY(store.setString(QStringLiteral("kept"), QStringLiteral("old")));
        }
        QFile original(path);
        QVERIFY(original.open(QIODevice::ReadOnly));
        const QByteArray before = original.readAll();
        original.close();
        QVERIFY(QFile::setPermissions(path, QFileDevice::WriteOwner));

        // Try as someone the permissions apply to; root reads everything.
        const auto tryToWrite = [&]() -> int {
            // The result doubles as the child's exit code: 0 means the write was refused as it
            // should be, 1 that it was accepted, 2 that loading reported no problem. The child
            // adds 3 if it cannot change its user.
            JsonFilePreferenceStore store(path);
            if (store.loadProblem().isEmpty())
                return 2; // it could read after all
            // The setter itself has to return false here. A true followed by a failing flush()
            // would count as a wrong result.
            return store.setString(QStringLiteral("new"), QStringLiteral("x")) ? 1 : 0;
        };
        int result = -1;
        if (::geteuid() != 0) {
            result = tryToWrite();
        } else {
            constexpr uid_t kNobody = 65534;
            // The folder goes to the new user as well as the file. Otherwise a write could fail
            // merely because the folder is closed to that user, and the test would prove nothing.
            for (const QString &owned : {dir.path(), path})
                QVERIFY(::chown(QFile::encodeName(owned).constData(), kNobody, kNobody) == 0);
            const pid_t child = ::fork();
            QVERIFY(child >= 0);
            if (child == 0) {
                // The group has to change first: after setuid() the process no longer has the
                // right to change it. Leaving by _exit() skips the exit handlers and buffers
                // inherited from the parent.
                if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
                    ::_exit(3);
                ::_exit(tryToWrite());
            }
            int status = 0;
            QCOMPARE(::waitpid(child, &status, 0), child);
            // Tells a child that crashed from one that returned a code; WEXITSTATUS has a meaning
            // only after a normal exit.
            QVERIFY(WIFEXITED(status));
            result = WEXITSTATUS(status);
        }
        QCOMPARE(result, 0);
        QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        QVERIFY(original.open(QIODevice::ReadOnly));
        QCOMPARE(original.readAll(), before);
        // The folder must hold nothing else: no copy set aside and no temporary file left by the
        // refused write. Hidden files are included in the listing for that reason.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("prefs.json")});
    }

    void longTextsLiveInFilesOfTheirOwn()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("prefs.json"));
        const QString side = path + QStringLiteral(".values");
        const QString big(JsonFilePreferenceStore::kSideFileThreshold, u'史');
        // Lists the folder anew on each call. A folder that does not exist gives an empty list, so
        // the checks hold whether or not the store keeps the empty folder.
        const auto sideFiles = [&side] { return QDir(side).entryList(QDir::Files | QDir::Hidden); };
        {
            JsonFilePreferenceStore store(path);
            QVERIFY(store.setString(QStringLiteral("history"), big));
            QVERIFY(store.setString(QStringLiteral("short"), QStringLiteral("x")));
            QVERIFY(store.flush());
            QCOMPARE(sideFiles().size(), 1);
            // The document carries only a reference to the long text; a size near that of the text
            // would mean it was written into both places.
            QVERIFY(QFileInfo(path).size() < 1000);
            // A small write leaves the long text's file as it is.
            const QStringList before = sideFiles();
            QVERIFY(store.setBool(QStringLiteral("flag"), true));
            QVERIFY(store.flush());
            QCOMPARE(sideFiles(), before);
        }
        JsonFilePreferenceStore reopened(path);
        QCOMPARE(reopened.getString(QStringLiteral("history")), big);
        QCOMPARE(reopened.getString(QStringLiteral("short")), QStringLiteral("x"));

        // A changed text gets a new file and the old one goes; a text that
        // becomes short, or a removed key, leaves no file behind.
        const QStringList first = sideFiles();
        QVERIFY(reopened.setString(QStringLiteral("history"), big + u'!'));
        QVERIFY(reopened.flush());
        QCOMPARE(sideFiles().size(), 1);
        // The new text may not reuse the old name: until the new document is in place, the one on
        // disk still names the old file and needs its content.
        QVERIFY(sideFiles() != first);
        QCOMPARE(JsonFilePreferenceStore(path).getString(QStringLiteral("history")), big + u'!');
        QVERIFY(reopened.setString(QStringLiteral("history"), QStringLiteral("short now")));
        QVERIFY(reopened.flush());
        QVERIFY(sideFiles().isEmpty());
        QVERIFY(reopened.setString(QStringLiteral("other"), big));
        // Whether the long text was written before the removal or the two changes fell into one
        // write depends on timing. In both cases no file may remain after flush().
        QVERIFY(reopened.remove(QStringLiteral("other")));
        QVERIFY(reopened.flush());
        QVERIFY(sideFiles().isEmpty());

        // A side file that went missing leaves only its key absent.
        QVERIFY(reopened.setString(QStringLiteral("history"), big));
        QVERIFY(reopened.flush());
        QVERIFY(QFile::remove(side + u'/' + sideFiles().first()));
        JsonFilePreferenceStore damaged(path);
        // The missing text reads as absent, not as an empty or shortened string, and the rest of
        // the document still loads.
        QVERIFY(!damaged.getString(QStringLiteral("history")));
        QCOMPARE(damaged.getString(QStringLiteral("short")), QStringLiteral("x"));
    }

    void fileFormatIsStable()
    {
        // Pins the exact bytes, since files already stored must stay readable. Keys come out
        // sorted, "a" before "b" although "b" goes in first. The double keeps its ".0", and the
        // int is a string, which preserves all 64 bits where a JSON number read as double would
        // not.
        QMap<QString, PreferenceStore::Value> values;
        values.insert(QStringLiteral("b"), PreferenceStore::Value(qint64(12)));
        values.insert(QStringLiteral("a"), PreferenceStore::Value(10.0));
        QCOMPARE(JsonFilePreferenceStore::encode(values),
                 QByteArray(R"({"version":1,"values":{"a":{"type":"double","value":10.0},)"
                            R"("b":{"type":"int","value":"12"}}})"));
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included below
// because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TstPreferenceStore)
#include "tst_preference_store.moc"
