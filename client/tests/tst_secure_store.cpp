/*
 * Runs the secure store against a real keyring, a locked one and an unreachable one, and checks
 * the in-memory fake that stands in for it. Each keyring test is chosen by an environment variable
 * and skips itself when that is empty, while the two tests of the fake need no keyring. The
 * store's calls return tasks, and awaitTask waits for each to end, so the steps within a test run
 * strictly in order; only the hold and release test starts calls without waiting. Real items live
 * outside the process, so those tests use random keys and delete what they wrote.
 */
#include "core/secure_store.h"
#include "support/async_test.h"
#include "support/fake_secure_store.h"
#include "support/locked_keyring.h"

#include <QDir>
#include <QDirIterator>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

using velmira::KeychainSecureStore;
using velmira::SecureStoreException;
using velmira::test::awaitTask;
using velmira::test::FakeSecureStore;

namespace {

// Hidden files and subfolders are listed too, so a secret saved in a dotfile would be found.
// Folders themselves are left out of the result.
QStringList filesUnder(const QString &root)
{
    QStringList files;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    return files;
}

} // namespace

class TstSecureStore : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void keyringRoundTrip()
    {
        if (qEnvironmentVariableIsEmpty("VELMIRA_TEST_KEYRING"))
            QSKIP("needs an unlocked Secret Service keyring: scripts/test.sh runs this test inside "
                  "dbus-run-session with gnome-keyring (scripts/lib/keyring-session.sh)");
        KeychainSecureStore store(QStringLiteral("Velmira"));
        // A fresh key for each run, so the first read cannot meet an item left behind by an
        // earlier one.
        const QString key = QStringLiteral("velmira.test.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        // Quotes, non-ASCII characters and blanks at both ends of the password would expose a
        // store that trims, escapes or re-encodes what it keeps.
        const QString value = QStringLiteral(R"({"username":"s123","password":" 密码 with blanks "})");

        // An absent key gives an empty optional; it is neither an error nor an empty string.
        QCOMPARE(awaitTask(store.read(key)), std::optional<QString>());
        awaitTask(store.write(key, value));
        QCOMPARE(awaitTask(store.read(key)), std::optional<QString>(value));
        // Writing to a key that exists replaces its value, so no removal is needed first.
        awaitTask(store.write(key, QStringLiteral("true")));
        QCOMPARE(awaitTask(store.read(key)), std::optional<QString>(QStringLiteral("true")));
        awaitTask(store.remove(key));
        QCOMPARE(awaitTask(store.read(key)), std::optional<QString>());
        awaitTask(store.remove(key)); // removing what is gone succeeds
    }

    // One search answers which keys hold something; the search begun at
    // start answers once, and never after a write that may have outdated it.
    void searchTellsWhichKeysHoldSomething()
    {
        if (qEnvironmentVariableIsEmpty("VELMIRA_TEST_KEYRING"))
            QSKIP("needs an unlocked Secret Service keyring (scripts/lib/keyring-session.sh)");
        const QString prefix = QStringLiteral("velmira.test.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString a = prefix + QStringLiteral(".a");
        const QString b = prefix + QStringLiteral(".b");
        const QString c = prefix + QStringLiteral(".c");
        // The guard also runs when a failed QCOMPARE returns early. It opens a store with the
        // default service, so it clears what `store` wrote below; the items of `other` are removed
        // by the test itself. Keys that were not written do no harm, as removing an absent key
        // succeeds.
        const auto cleanUp = qScopeGuard([&] {
            KeychainSecureStore store;
            for (const QString &key : {a, b, c})
                awaitTask(store.remove(key));
        });

        // A service of its own: the search sees only what this test wrote.
        KeychainSecureStore other(QStringLiteral("velmira-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces));
        // An engaged optional holding an empty set means the search ran and found nothing. An
        // empty optional is kept for a search that could not tell.
        QCOMPARE(awaitTask(other.presentAmong({a, b, c})), std::optional<QSet<QString>>(QSet<QString>{}));
        awaitTask(other.write(a, QStringLiteral("1")));
        awaitTask(other.write(b, QStringLiteral("2")));
        QCOMPARE(awaitTask(other.presentAmong({a, b, c})), std::optional<QSet<QString>>({a, b}));
        // Two searches and two writes make four: asking about three keys costs one request, not
        // three.
        QCOMPARE(other.requests(), 4);
        awaitTask(other.remove(a));
        awaitTask(other.remove(b));
        QCOMPARE(awaitTask(other.presentAmong({a, b})), std::optional<QSet<QString>>(QSet<QString>{}));

        // The search begun at start answers the first question.
        KeychainSecureStore::startService();
        KeychainSecureStore store;
        QCOMPARE(awaitTask(store.presentAmong({a})), std::optional<QSet<QString>>(QSet<QString>{}));
        // The question cost one request in all, so no second search was made on top of the one
        // begun at start.
        QCOMPARE(store.requests(), 1);
        // Later questions search again.
        awaitTask(store.write(a, QStringLiteral("1")));
        // Reusing the first answer, an empty set, would miss a. Key b was written only under the
        // other service, so it stays out.
        QCOMPARE(awaitTask(store.presentAmong({a, b})), std::optional<QSet<QString>>({a}));

        // A write after the start-up search began outdates its answer.
        KeychainSecureStore::startService();
        awaitTask(store.write(c, QStringLiteral("3")));
        // Key a is still there from the write before, and c is the new one; an answer from before
        // the write would lack c.
        QCOMPARE(awaitTask(store.presentAmong({a, b, c})), std::optional<QSet<QString>>({a, c}));
        // So does a removal.
        KeychainSecureStore::startService();
        awaitTask(store.remove(a));
        // An answer from before the removal would still name a.
        QCOMPARE(awaitTask(store.presentAmong({a, b, c})), std::optional<QSet<QString>>({c}));
    }

    // A locked keyring whose unlock prompt is turned down reads as a refusal,
    // never as a key that holds nothing; the item stays for a later read.
    void aRefusedUnlockIsARefusalNotAnEmptyKey()
    {
        if (qEnvironmentVariableIsEmpty("VELMIRA_TEST_LOCKABLE_KEYRING"))
            QSKIP("locks the keyring: runs as its own ctest entry with a session bus and keyring of its own");
        KeychainSecureStore store;
        const QString key = QStringLiteral("velmira.test.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString absent = key + QStringLiteral(".absent");
        // Declared outside the block below, so it runs after `locked` has been destroyed, even
        // when a check inside the block returns early.
        const auto cleanUp = qScopeGuard([&] { awaitTask(store.remove(key)); });
        awaitTask(store.write(key, QStringLiteral("kept")));
        {
            // The lifetime of this object bounds the locked phase; the read after the block counts
            // on it being gone.
            velmira::test::LockedKeyring locked;
            QVERIFY(locked.isReady());
            // The two results together tell a refusal from an empty key: a read that quietly
            // returned nothing would leave `refused` empty and fail the second comparison.
            std::optional<SecureStoreException::Kind> refused;
            std::optional<QString> read;
            try {
                read = awaitTask(store.read(key), 30000);
            } catch (const SecureStoreException &e) {
                refused = e.kind();
            }
            QCOMPARE(read, std::nullopt);
            QCOMPARE(refused, std::optional(SecureStoreException::Kind::AccessDenied));
            // A key that holds nothing still reads as nothing.
            QCOMPARE(awaitTask(store.read(absent), 30000), std::nullopt);
        }
        QCOMPARE(awaitTask(store.read(key)), std::optional<QString>(QStringLiteral("kept")));
    }

    void noPlaintextFallbackWithoutSecureStorage()
    {
        if (qEnvironmentVariableIsEmpty("VELMIRA_TEST_NO_KEYRING"))
            QSKIP("runs as its own ctest entry whose session bus address leads nowhere");
        QTemporaryDir home;
        // Home, config and data folders move into the temporary folder before the store is first
        // used, so a file written to one of them lands where filesUnder looks.
        qputenv("HOME", home.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());
        qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8());
        KeychainSecureStore::startService();
        KeychainSecureStore store;
        // The search cannot tell, so callers read each key as before.
        QCOMPARE(awaitTask(store.presentAmong({QStringLiteral("zuvi.credentials.v1")})), std::nullopt);
        QVERIFY_THROWS_EXCEPTION(SecureStoreException,
                                 awaitTask(store.write(QStringLiteral("zuvi.credentials.v1"), QStringLiteral("secret"))));
        QVERIFY_THROWS_EXCEPTION(SecureStoreException, awaitTask(store.read(QStringLiteral("zuvi.credentials.v1"))));
        // Checked after the failed write and read, so both have had their chance to leave a file.
        QCOMPARE(filesUnder(home.path()), QStringList());
    }

    void fakeInjectsFaultsPerOperationAndKey()
    {
        FakeSecureStore store;
        // Entries put in directly bypass the log, which is why the list at the end starts with
        // "write b".
        store.entries().insert(QStringLiteral("a"), QStringLiteral("1"));
        // The next two writes to a fail and the third goes through. The count of -1 below does not
        // run out, so each read in the loop fails.
        store.failNext(FakeSecureStore::Operation::Write, 2, QStringLiteral("a"));
        store.failNext(FakeSecureStore::Operation::Read, -1, QStringLiteral("broken"),
                       SecureStoreException::Kind::AccessDenied);

        awaitTask(store.write(QStringLiteral("b"), QStringLiteral("2"))); // other key unaffected
        QVERIFY_THROWS_EXCEPTION(SecureStoreException, awaitTask(store.write(QStringLiteral("a"), QStringLiteral("x"))));
        QVERIFY_THROWS_EXCEPTION(SecureStoreException, awaitTask(store.write(QStringLiteral("a"), QStringLiteral("x"))));
        awaitTask(store.write(QStringLiteral("a"), QStringLiteral("3")));
        QCOMPARE(store.entries().value(QStringLiteral("a")), QStringLiteral("3"));
        for (int i = 0; i < 3; ++i) {
            try {
                awaitTask(store.read(QStringLiteral("broken")));
                QFAIL("read did not fail");
            } catch (const SecureStoreException &e) {
                QCOMPARE(e.kind(), SecureStoreException::Kind::AccessDenied);
            }
        }
        awaitTask(store.remove(QStringLiteral("missing")));
        // Failed calls are logged as well: three writes to a, of which two threw, and three reads
        // that all threw.
        QCOMPARE(store.log(), (QStringList{"write b", "write a", "write a", "write a", "read broken", "read broken",
                                           "read broken", "remove missing"}));
    }

    void fakeHoldsOperationsUntilReleased()
    {
        FakeSecureStore store;
        store.hold();
        // The tasks are kept instead of awaited, because neither can finish before release().
        auto write = store.write(QStringLiteral("k"), QStringLiteral("v"));
        auto read = store.read(QStringLiteral("k"));
        QCOMPARE(store.waiting(), 2);
        QVERIFY(store.entries().isEmpty());
        store.release();
        awaitTask(std::move(write));
        // The read finds v although the store was empty when it was asked, so held calls run on
        // release in the order they were made.
        QCOMPARE(awaitTask(std::move(read)), std::optional<QString>(QStringLiteral("v")));
    }
};

QTEST_GUILESS_MAIN(TstSecureStore)
#include "tst_secure_store.moc"
