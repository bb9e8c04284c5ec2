/*
 * Checks the life of one saved account in a credential store: saving, loading, logging out, and
 * moving older records into the current one. The store keeps a primary record, a tombstone left by
 * logout and two legacy keys, and it also asks a native channel about a legacy copy. Loading gives
 * the tombstone precedence over the primary record, and the primary over the legacy sources. Most
 * tests use an in-memory store and a fake channel that can be told to fail at a chosen step. The
 * keychain tests use a real secure store and run only when an environment variable enables them.
 */
#include "core/platform_error.h"
#include "core/secure_store.h"
#include "services/credential_store.h"
#include "support/async_test.h"
#include "support/fake_native_channel.h"
#include "support/fake_secure_store.h"

#include <QUuid>
#include <QtTest>

using namespace velmira;
using namespace velmira::test;
using Op = FakeSecureStore::Operation;

namespace {

// These must match the keys the credential store uses, as the tests plant and inspect records
// under them directly. A changed key would also leave accounts that are already saved unreachable.
const QString kPrimary = QStringLiteral("zuvi.credentials.v1");
const QString kTombstone = QStringLiteral("zuvi.credentials.logout.v1");
const QString kLegacyUser = QStringLiteral("zuvi.credentials.username");
const QString kLegacyPassword = QStringLiteral("zuvi.credentials.password");

// Holds what the tests compare after the exception itself has gone out of scope.
struct Raised {
    QString code;
    QString message;
};

// Runs the task to its end and drops its result. Only PlatformError is turned into a value;
// another exception type, such as SecureStoreException, passes through and fails the test. An
// empty return means that nothing was thrown.
template <typename T>
std::optional<Raised> platformErrorOf(QCoro::Task<T> task)
{
    try {
        awaitTask(std::move(task));
    } catch (const PlatformError &e) {
        return Raised{e.code(), e.message()};
    }
    return std::nullopt;
}

} // namespace

class TstCredentialStore : public QObject {
    Q_OBJECT
private:
    // The store and channel are shared with the object under test, so a test can plant records or
    // failures and look at the effects afterwards.
    std::shared_ptr<FakeSecureStore> m_store;
    std::shared_ptr<FakeNativeChannel> m_channel;
    std::unique_ptr<SecureCredentialStore> m_credentials;

    // Gives direct access to the stored map. Changes made this way do not appear in the log, so
    // the log shows just what the credential store did.
    QMap<QString, QString> &entries() { return m_store->entries(); }
    std::optional<StoredCredentials> load() { return awaitTask(m_credentials->load()); }

private Q_SLOTS:
    // Qt Test runs init() before each test function and each data row, so records, planned
    // failures and channel answers do not carry over.
    void init()
    {
        m_store = std::make_shared<FakeSecureStore>();
        m_channel = std::make_shared<FakeNativeChannel>(QStringLiteral("quorel/credential_store"));
        m_credentials = std::make_unique<SecureCredentialStore>(m_store, m_channel);
    }

    void saveStoresTrimmedNameAndExactPassword()
    {
        // Starts from the state after a logout with old keys still around, to show that a save
        // clears these three.
        entries().insert(kTombstone, QStringLiteral("true"));
        entries().insert(kLegacyUser, QStringLiteral("old"));
        entries().insert(kLegacyPassword, QStringLiteral("old-pass"));

        // The name loses its outer blanks and tab. The password keeps its blanks, quote and
        // backslash, since changing one character would make it a different password.
        awaitTask(m_credentials->save({QStringLiteral("  2023001\t"), QStringLiteral(" p\"w\\ 密码 ")}));

        // The record is compared character by character, with username first. QJsonObject sorts
        // its keys and would write password first, so serialising through it would change this
        // text.
        QCOMPARE(entries().value(kPrimary),
                 QStringLiteral("{\"username\":\"2023001\",\"password\":\" p\\\"w\\\\ 密码 \"}"));
        QVERIFY(!entries().contains(kTombstone));
        QVERIFY(!entries().contains(kLegacyUser));
        QVERIFY(!entries().contains(kLegacyPassword));
        // The new record is written before anything is removed. Were the removals first, a failing
        // write could leave neither the old account nor the new one.
        QCOMPARE(m_store->log().first(), QStringLiteral("write ") + kPrimary);

        const auto loaded = load();
        QVERIFY(loaded);
        QCOMPARE(loaded->username, QStringLiteral("2023001"));
        QCOMPARE(loaded->password, QStringLiteral(" p\"w\\ 密码 "));
    }

    void saveRefusesBlankNameOrEmptyPassword_data()
    {
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("password");
        QTest::newRow("blank name") << QStringLiteral("   ") << QStringLiteral("pw");
        QTest::newRow("empty password") << QStringLiteral("2023001") << QString();
    }
    // An incomplete account is a caller's mistake and raises std::invalid_argument, not a
    // PlatformError. The check comes before any access to the store, so an existing account stays
    // untouched.
    void saveRefusesBlankNameOrEmptyPassword()
    {
        QFETCH(QString, username);
        QFETCH(QString, password);
        try {
            awaitTask(m_credentials->save({username, password}));
            QFAIL("save accepted an incomplete account");
        } catch (const std::invalid_argument &e) {
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Username and password must not be empty."));
        }
        QVERIFY(m_store->log().isEmpty());
    }

    // The tombstone is written before anything is deleted, so a logout whose
    // deletion failed still reports no account, and only a save lifts it.
    void tombstoneOutlivesAFailedDeletion()
    {
        awaitTask(m_credentials->save({QStringLiteral("2023001"), QStringLiteral("pw")}));
        // Fails one removal of the primary key and no more, so the next attempt to delete it
        // succeeds.
        m_store->failNext(Op::Remove, 1, kPrimary);

        const auto raised = platformErrorOf(m_credentials->clear());
        QVERIFY(raised);
        QCOMPARE(raised->code, QStringLiteral("credential_clear_failed"));
        QCOMPARE(raised->message, QStringLiteral("One or more credential records could not be cleared."));
        QCOMPARE(entries().value(kTombstone), QStringLiteral("true"));
        QVERIFY(entries().contains(kPrimary));
        // Both legacy keys were still tried after the primary failed.
        QVERIFY(m_store->log().contains(QStringLiteral("remove ") + kLegacyPassword));

        // The load sees the tombstone, reports no account and makes up for the failed deletion.
        // The tombstone itself stays until the save below.
        QVERIFY(!load());
        QVERIFY(!entries().contains(kPrimary));
        QVERIFY(entries().contains(kTombstone));

        awaitTask(m_credentials->save({QStringLiteral("2023002"), QStringLiteral("new")}));
        QCOMPARE(load(), (StoredCredentials{QStringLiteral("2023002"), QStringLiteral("new")}));
    }

    // A failed first step does not stop the logout: the primary record is still deleted. The error
    // is raised at the end even so, because no tombstone was left.
    void clearTriesEveryStepWhenTheTombstoneFails()
    {
        awaitTask(m_credentials->save({QStringLiteral("2023001"), QStringLiteral("pw")}));
        m_store->failNext(Op::Write, 1, kTombstone);
        const auto raised = platformErrorOf(m_credentials->clear());
        QVERIFY(raised);
        QCOMPARE(raised->code, QStringLiteral("credential_clear_failed"));
        QVERIFY(!entries().contains(kPrimary));
        QVERIFY(!entries().contains(kTombstone));
    }

    // A save writes the primary record and then lifts the tombstone. If lifting fails, the caller
    // gets the store's own exception and the new record is already there. The tombstone still
    // wins, so the next load reports no account and deletes that record.
    void saveFailingToLiftTheTombstoneLeavesNoAccount()
    {
        entries().insert(kTombstone, QStringLiteral("true"));
        m_store->failNext(Op::Remove, 1, kTombstone);
        QVERIFY_THROWS_EXCEPTION(SecureStoreException,
                                 awaitTask(m_credentials->save({QStringLiteral("2023001"), QStringLiteral("pw")})));
        QVERIFY(entries().contains(kPrimary));
        QVERIFY(!load());
        QVERIFY(!entries().contains(kPrimary));
    }

    void corruptPrimaryRecordIsReportedAndKept_data()
    {
        QTest::addColumn<QString>("record");
        QTest::addColumn<QString>("message"); // exact, or a prefix ending in ": "
        // The shared opening of the message for a record that has content but cannot be used; the
        // reason follows the colon.
        const QString invalid = QStringLiteral("The primary credential record is invalid: ");
        QTest::newRow("empty") << QString() << QStringLiteral("The primary credential record is empty.");
        QTest::newRow("blank") << QStringLiteral(" \n ") << QStringLiteral("The primary credential record is empty.");
        // Valid JSON is not enough: both fields must be non-empty strings, and the name must hold
        // more than blanks. A missing, mistyped or blank field gives this same message.
        QTest::newRow("empty object") << QStringLiteral("{}") << invalid + QStringLiteral("Credential fields are incomplete.");
        QTest::newRow("array") << QStringLiteral("[\"a\",\"b\"]") << invalid + QStringLiteral("Credential record is not an object.");
        QTest::newRow("string") << QStringLiteral("\"a\"") << invalid + QStringLiteral("Credential record is not an object.");
        QTest::newRow("number name") << QStringLiteral("{\"username\":7,\"password\":\"pw\"}")
                                     << invalid + QStringLiteral("Credential fields are incomplete.");
        QTest::newRow("blank name") << QStringLiteral("{\"username\":\"  \",\"password\":\"pw\"}")
                                    << invalid + QStringLiteral("Credential fields are incomplete.");
        QTest::newRow("empty password") << QStringLiteral("{\"username\":\"u\",\"password\":\"\"}")
                                        << invalid + QStringLiteral("Credential fields are incomplete.");
        // The rest of this message is not spelled out here, so the row gives the prefix and the
        // test asks for some text after it.
        QTest::newRow("not json") << QStringLiteral("{username") << invalid;
    }
    void corruptPrimaryRecordIsReportedAndKept()
    {
        QFETCH(QString, record);
        QFETCH(QString, message);
        entries().insert(kPrimary, record);
        // The second round shows that the first load did not delete or alter the record: the same
        // error comes back and the stored text is unchanged.
        for (int round = 0; round < 2; ++round) {
            const auto raised = platformErrorOf(m_credentials->load());
            QVERIFY(raised);
            QCOMPARE(raised->code, QStringLiteral("credential_record_corrupt"));
            if (message.endsWith(QStringLiteral(": "))) {
                QVERIFY2(raised->message.startsWith(message) && raised->message.size() > message.size(),
                         qPrintable(raised->message));
            } else {
                QCOMPARE(raised->message, message);
            }
        }
        QCOMPARE(entries().value(kPrimary), record);
    }

    // Once the primary record is readable, clearing old copies is a side task. Neither the failed
    // removal nor the refusal by the channel may keep the user from the account, and the second
    // legacy key is still removed after the first one failed.
    void primaryRecordIgnoresLegacyCleanupFailures()
    {
        entries().insert(kPrimary, QStringLiteral("{\"username\":\"2023001\",\"password\":\"pw\"}"));
        entries().insert(kLegacyUser, QStringLiteral("old"));
        entries().insert(kLegacyPassword, QStringLiteral("old-pass"));
        m_store->failNext(Op::Remove, 1, kLegacyUser);
        m_channel->answer(QStringLiteral("clearLegacyCredentials"), false);

        QCOMPARE(load(), (StoredCredentials{QStringLiteral("2023001"), QStringLiteral("pw")}));
        QVERIFY(entries().contains(kLegacyUser));
        QVERIFY(!entries().contains(kLegacyPassword));
    }

    // Migration follows the rules of a save: the name is trimmed, the password kept exactly. The
    // old keys and the native copy are then cleared.
    void legacyKeysMigrateIntoThePrimaryRecord()
    {
        entries().insert(kLegacyUser, QStringLiteral(" 2023001 "));
        entries().insert(kLegacyPassword, QStringLiteral(" pw "));
        QCOMPARE(load(), (StoredCredentials{QStringLiteral("2023001"), QStringLiteral(" pw ")}));
        QCOMPARE(entries().value(kPrimary), QStringLiteral("{\"username\":\"2023001\",\"password\":\" pw \"}"));
        QVERIFY(!entries().contains(kLegacyUser));
        QVERIFY(!entries().contains(kLegacyPassword));
        QVERIFY(m_channel->calls().contains(QStringLiteral("clearLegacyCredentials")));
        // The native legacy copy is only asked for when the keys hold nothing.
        QVERIFY(!m_channel->calls().contains(QStringLiteral("readLegacyCredentials")));
    }

    // The primary record is written before the old keys are removed, so a failing removal loses
    // nothing. The first load reports the leftover; the second finds the primary record, where
    // leftovers are no longer an error, and returns the account.
    void migrationFailsOnceWhenALegacyKeyStays()
    {
        entries().insert(kLegacyUser, QStringLiteral("2023001"));
        entries().insert(kLegacyPassword, QStringLiteral("pw"));
        m_store->failNext(Op::Remove, 1, kLegacyPassword);
        const auto raised = platformErrorOf(m_credentials->load());
        QVERIFY(raised);
        QCOMPARE(raised->code, QStringLiteral("legacy_credential_cleanup_failed"));
        QCOMPARE(raised->message, QStringLiteral("One or more legacy credential records remain."));
        QVERIFY(entries().contains(kPrimary));
        QCOMPARE(load(), (StoredCredentials{QStringLiteral("2023001"), QStringLiteral("pw")}));
    }

    // The columns are optional so that a missing key and a key holding an empty string can be told
    // apart in a row.
    void incompleteLegacyKeys_data()
    {
        QTest::addColumn<std::optional<QString>>("username");
        QTest::addColumn<std::optional<QString>>("password");
        QTest::newRow("name only") << std::optional<QString>(QStringLiteral("2023001")) << std::optional<QString>();
        QTest::newRow("password only") << std::optional<QString>() << std::optional<QString>(QStringLiteral("pw"));
        QTest::newRow("blank name") << std::optional<QString>(QStringLiteral(" ")) << std::optional<QString>(QStringLiteral("pw"));
        QTest::newRow("empty password") << std::optional<QString>(QStringLiteral("u")) << std::optional<QString>(QString());
    }
    void incompleteLegacyKeys()
    {
        QFETCH(std::optional<QString>, username);
        QFETCH(std::optional<QString>, password);
        // An absent value must leave the key out altogether; inserting an empty string would test
        // a different case.
        if (username)
            entries().insert(kLegacyUser, *username);
        if (password)
            entries().insert(kLegacyPassword, *password);
        const auto raised = platformErrorOf(m_credentials->load());
        QVERIFY(raised);
        // Half an account is reported as corrupt, not treated as nothing saved, and it is not
        // carried over into a primary record.
        QCOMPARE(raised->code, QStringLiteral("legacy_credential_record_corrupt"));
        QCOMPARE(raised->message, QStringLiteral("Legacy secure credential fields are incomplete."));
        QVERIFY(!entries().contains(kPrimary));
    }

    // What the native legacy copy answers, on a platform that has one.
    void nativeLegacyAnswers_data()
    {
        QTest::addColumn<QVariant>("answer");
        QTest::addColumn<QString>("error"); // empty: no error
        QTest::addColumn<bool>("found");
        QVariantMap complete{{QStringLiteral("username"), QStringLiteral(" 2023001 ")},
                             {QStringLiteral("password"), QStringLiteral("pw")}};
        // The password is the number 1234, not text. It is refused, not converted.
        QVariantMap numericPassword{{QStringLiteral("username"), QStringLiteral("2023001")},
                                    {QStringLiteral("password"), 1234}};
        QTest::newRow("map") << QVariant(complete) << QString() << true;
        // An invalid QVariant means that the platform holds no old account, which is a normal
        // outcome and not an error.
        QTest::newRow("nothing") << QVariant() << QString() << false;
        // A value of the wrong shape and a map with unusable fields give different messages under
        // the same error code.
        QTest::newRow("not a map") << QVariant(QStringLiteral("2023001:pw"))
                                   << QStringLiteral("Legacy credential data has an invalid format.") << false;
        QTest::newRow("mistyped field") << QVariant(numericPassword)
                                        << QStringLiteral("Legacy credential fields are incomplete.") << false;
        QTest::newRow("empty map") << QVariant(QVariantMap())
                                   << QStringLiteral("Legacy credential fields are incomplete.") << false;
    }
    void nativeLegacyAnswers()
    {
        QFETCH(QVariant, answer);
        QFETCH(QString, error);
        QFETCH(bool, found);
        m_channel->answer(QStringLiteral("readLegacyCredentials"), answer);
        // The clear has to answer true, or the row that migrates an account would end with a
        // cleanup error.
        m_channel->answer(QStringLiteral("clearLegacyCredentials"), true);
        if (!error.isEmpty()) {
            const auto raised = platformErrorOf(m_credentials->load());
            QVERIFY(raised);
            QCOMPARE(raised->code, QStringLiteral("legacy_credential_record_corrupt"));
            QCOMPARE(raised->message, error);
            return;
        }
        const auto loaded = load();
        QCOMPARE(bool(loaded), found);
        if (found) {
            QCOMPARE(loaded->username, QStringLiteral("2023001"));
            // The name arrives as ' 2023001 ' and is stored trimmed, as with the legacy keys.
            QCOMPARE(entries().value(kPrimary), QStringLiteral("{\"username\":\"2023001\",\"password\":\"pw\"}"));
        }
    }

    void nativeClearMustAnswerTrue()
    {
        // The text "true" is not the boolean true, so it counts as a failed clear.
        m_channel->answer(QStringLiteral("clearLegacyCredentials"), QStringLiteral("true"));
        auto raised = platformErrorOf(m_credentials->save({QStringLiteral("u"), QStringLiteral("p")}));
        QVERIFY(raised);
        QCOMPARE(raised->code, QStringLiteral("legacy_credential_cleanup_failed"));

        // The call now fails outright. The same cause gets a different code by operation: a save
        // reports the legacy cleanup, a logout reports the clear.
        m_channel->fail(QStringLiteral("clearLegacyCredentials"), QStringLiteral("io"));
        raised = platformErrorOf(m_credentials->clear());
        QVERIFY(raised);
        QCOMPARE(raised->code, QStringLiteral("credential_clear_failed"));
        // The primary record is gone even though the native step failed, so the account cannot be
        // loaded again.
        QVERIFY(!entries().contains(kPrimary));
    }

    // On the system's keychain: one search tells which keys to read, and the
    // load keeps the store's order of precedence for every mix of keys.
    void keychainLoadReadsOnlyTheKeysThatHoldSomething_data()
    {
        QTest::addColumn<QStringList>("stored"); // keys; the primary record holds "{}" when marked "corrupt"
        QTest::addColumn<QString>("outcome");    // "none", "user/password" or an error code
        // The keys expected to remain after the load, in no particular order, since both lists are
        // sorted before they are compared.
        QTest::addColumn<QStringList>("left");
        QTest::addColumn<int>("requests");

        // search, read tombstone, remove primary and both legacy keys
        QTest::newRow("tombstone") << QStringList{kTombstone} << "none" << QStringList{kTombstone} << 5;
        QTest::newRow("tombstone over primary")
            << QStringList{kTombstone, kPrimary} << "none" << QStringList{kTombstone} << 5;
        QTest::newRow("tombstone over legacy")
            << QStringList{kTombstone, kLegacyUser, kLegacyPassword} << "none" << QStringList{kTombstone} << 5;
        // search, read primary
        QTest::newRow("primary") << QStringList{kPrimary} << "s1/pw" << QStringList{kPrimary} << 2;
        // search, read primary, remove both legacy keys
        QTest::newRow("primary over legacy")
            << QStringList{kPrimary, kLegacyUser, kLegacyPassword} << "s1/pw" << QStringList{kPrimary} << 4;
        // A corrupt primary record does not fall back to the legacy pair. The load stops after the
        // search and one read, and the three keys stay in place.
        QTest::newRow("corrupt primary over legacy")
            << QStringList{QStringLiteral("corrupt"), kLegacyUser, kLegacyPassword} << "credential_record_corrupt"
            << QStringList{kPrimary, kLegacyUser, kLegacyPassword} << 2;
        // search, read both legacy keys, write primary, remove both legacy keys
        QTest::newRow("legacy pair migrates")
            << QStringList{kLegacyUser, kLegacyPassword} << "legacy/old" << QStringList{kPrimary} << 6;
        // The search has already shown that the password key is missing, so just the name is read,
        // which makes two requests in place of three.
        QTest::newRow("legacy user name alone")
            << QStringList{kLegacyUser} << "legacy_credential_record_corrupt" << QStringList{kLegacyUser} << 2;
        QTest::newRow("legacy password alone") << QStringList{kLegacyPassword}
                                               << "legacy_credential_record_corrupt" << QStringList{kLegacyPassword} << 2;
    }

    void keychainLoadReadsOnlyTheKeysThatHoldSomething()
    {
        if (qEnvironmentVariableIsEmpty("VELMIRA_TEST_KEYRING"))
            QSKIP("needs an unlocked Secret Service keyring (scripts/lib/keyring-session.sh)");
        QFETCH(QStringList, stored);
        QFETCH(QString, outcome);
        QFETCH(QStringList, left);
        QFETCH(int, requests);

        // A service of its own per row: the search sees only what the row wrote.
        const QString service = QStringLiteral("velmira-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        // A second store on the same service prepares and inspects the records. Requests are
        // counted per object, so its traffic does not affect the number under test.
        KeychainSecureStore arrange(service);
        // The entry "corrupt" is not a real key. It selects an unusable record, which the loop
        // below writes under the primary key.
        const QMap<QString, QString> values{
            {kTombstone, QStringLiteral("true")},
            {kPrimary, QStringLiteral("{\"username\":\"s1\",\"password\":\"pw\"}")},
            {QStringLiteral("corrupt"), QStringLiteral("{}")},
            {kLegacyUser, QStringLiteral("legacy")},
            {kLegacyPassword, QStringLiteral("old")},
        };
        for (const QString &key : stored)
            awaitTask(arrange.write(key == QStringLiteral("corrupt") ? kPrimary : key, values.value(key)));
        // QCOMPARE returns from the function when it fails, so the clean-up sits in a scope guard.
        // Without it a failing row would leave its entries in the keyring. The guard refers to
        // arrange, which is declared earlier and so outlives it.
        const auto cleanUp = qScopeGuard([&] {
            for (const QString &key : {kTombstone, kPrimary, kLegacyUser, kLegacyPassword})
                awaitTask(arrange.remove(key));
        });

        auto keychain = std::make_shared<KeychainSecureStore>(service);
        SecureCredentialStore credentials(keychain, nativeMethodChannel(u"quorel/credential_store"));
        // Reduces the three kinds of result to one string, so an account, an empty load and an
        // error can share the outcome column. The legacy pair, for example, gives "legacy/old".
        QString got;
        try {
            const std::optional<StoredCredentials> loaded = awaitTask(credentials.load());
            got = loaded ? loaded->username + u'/' + loaded->password : QStringLiteral("none");
        } catch (const PlatformError &e) {
            got = e.code();
        }
        QCOMPARE(got, outcome);
        // Extra requests would not change the outcome, so the count is checked separately to catch
        // a load that reads keys the search did not find.
        QCOMPARE(keychain->requests(), requests);

        QStringList found;
        // Reads the four keys back through the other store to see what the load really left
        // behind, not what it reported.
        for (const QString &key : {kTombstone, kPrimary, kLegacyUser, kLegacyPassword}) {
            if (awaitTask(arrange.read(key)))
                found << key;
        }
        std::sort(left.begin(), left.end());
        std::sort(found.begin(), found.end());
        QCOMPARE(found, left);
    }

    // A start with nothing saved asks the keychain once.
    void keychainLoadWithNothingSavedIsOneRequest()
    {
        if (qEnvironmentVariableIsEmpty("VELMIRA_TEST_KEYRING"))
            QSKIP("needs an unlocked Secret Service keyring (scripts/lib/keyring-session.sh)");
        auto keychain = std::make_shared<KeychainSecureStore>(QStringLiteral("velmira-test-") +
                                                              QUuid::createUuid().toString(QUuid::WithoutBraces));
        SecureCredentialStore credentials(keychain, nativeMethodChannel(u"quorel/credential_store"));
        QVERIFY(!awaitTask(credentials.load()));
        // The one request is the search; as it finds nothing, no key is read after it.
        QCOMPARE(keychain->requests(), 1);
    }

    // Without a Secret Service the load fails as a read of the first key
    // does, word for word.
    void keychainLoadWithoutSecureStorageFailsAsBefore()
    {
        if (qEnvironmentVariableIsEmpty("VELMIRA_TEST_NO_KEYRING"))
            QSKIP("runs as its own ctest entry whose session bus address leads nowhere");
        KeychainSecureStore::startService();
        // First records how a plain read of the tombstone key fails, so that the load can be
        // compared with it and no message has to be written out here.
        QString readFailure;
        SecureStoreException::Kind readKind{};
        try {
            KeychainSecureStore plain;
            awaitTask(plain.read(kTombstone));
        } catch (const SecureStoreException &e) {
            readKind = e.kind();
            readFailure = QString::fromStdString(e.what());
        }
        // Makes sure that the plain read did fail; otherwise there would be no failure to compare
        // the load with.
        QVERIFY(!readFailure.isEmpty());

        auto keychain = std::make_shared<KeychainSecureStore>();
        SecureCredentialStore credentials(keychain, nativeMethodChannel(u"quorel/credential_store"));
        try {
            awaitTask(credentials.load());
            QFAIL("the load succeeded without secure storage");
        } catch (const SecureStoreException &e) {
            // Both the kind and the text must match, so callers that tell failures apart by either
            // see no difference between a load and a plain read.
            QCOMPARE(e.kind(), readKind);
            QCOMPARE(QString::fromStdString(e.what()), readFailure);
        }
        // The search, then the read of the tombstone.
        QCOMPARE(keychain->requests(), 2);
    }

    // The desktop has no native side: reads are empty and clears succeed.
    void desktopChannelHasNoHandler()
    {
        // Combines the real channel lookup with the fake store, so entries() still shows what is
        // written.
        SecureCredentialStore store(m_store, nativeMethodChannel(u"quorel/credential_store"));
        QVERIFY(!awaitTask(store.load()));
        // A save demands a successful native clear, as the test of the channel's answer shows.
        // That it passes here means a missing handler counts as success.
        awaitTask(store.save({QStringLiteral("u"), QStringLiteral("p")}));
        awaitTask(store.clear());
        QVERIFY(!awaitTask(store.load()));
        // The logout leaves the tombstone as the one remaining key, and the load before this line
        // did not remove it.
        QCOMPARE(entries().keys(), QStringList{kTombstone});
    }
};

// Creates a QCoreApplication without a display. The generated moc file is included because the
// Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TstCredentialStore)
#include "tst_credential_store.moc"
