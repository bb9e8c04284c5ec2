#include "core/platform_error.h"
#include "services/credential_store.h"
#include "support/async_test.h"
#include "support/fake_native_channel.h"
#include "support/fake_secure_store.h"

#include <QtTest>

using namespace velmira;
using namespace velmira::test;
using Op = FakeSecureStore::Operation;

namespace {

const QString kPrimary = QStringLiteral("zuvi.credentials.v1");
const QString kTombstone = QStringLiteral("zuvi.credentials.logout.v1");
const QString kLegacyUser = QStringLiteral("zuvi.credentials.username");
const QString kLegacyPassword = QStringLiteral("zuvi.credentials.password");

struct Raised {
    QString code;
    QString message;
};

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
    std::shared_ptr<FakeSecureStore> m_store;
    std::shared_ptr<FakeNativeChannel> m_channel;
    std::unique_ptr<SecureCredentialStore> m_credentials;

    QMap<QString, QString> &entries() { return m_store->entries(); }
    std::optional<StoredCredentials> load() { return awaitTask(m_credentials->load()); }

private Q_SLOTS:
    void init()
    {
        m_store = std::make_shared<FakeSecureStore>();
        m_channel = std::make_shared<FakeNativeChannel>(QStringLiteral("quorel/credential_store"));
        m_credentials = std::make_unique<SecureCredentialStore>(m_store, m_channel);
    }

    void saveStoresTrimmedNameAndExactPassword()
    {
        entries().insert(kTombstone, QStringLiteral("true"));
        entries().insert(kLegacyUser, QStringLiteral("old"));
        entries().insert(kLegacyPassword, QStringLiteral("old-pass"));

        awaitTask(m_credentials->save({QStringLiteral("  2023001\t"), QStringLiteral(" p\"w\\ 密码 ")}));

        QCOMPARE(entries().value(kPrimary),
                 QStringLiteral("{\"username\":\"2023001\",\"password\":\" p\\\"w\\\\ 密码 \"}"));
        QVERIFY(!entries().contains(kTombstone));
        QVERIFY(!entries().contains(kLegacyUser));
        QVERIFY(!entries().contains(kLegacyPassword));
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
        m_store->failNext(Op::Remove, 1, kPrimary);

        const auto raised = platformErrorOf(m_credentials->clear());
        QVERIFY(raised);
        QCOMPARE(raised->code, QStringLiteral("credential_clear_failed"));
        QCOMPARE(raised->message, QStringLiteral("One or more credential records could not be cleared."));
        QCOMPARE(entries().value(kTombstone), QStringLiteral("true"));
        QVERIFY(entries().contains(kPrimary));
        // Both legacy keys were still tried after the primary failed.
        QVERIFY(m_store->log().contains(QStringLiteral("remove ") + kLegacyPassword));

        QVERIFY(!load());
        QVERIFY(!entries().contains(kPrimary));
        QVERIFY(entries().contains(kTombstone));

        awaitTask(m_credentials->save({QStringLiteral("2023002"), QStringLiteral("new")}));
        QCOMPARE(load(), (StoredCredentials{QStringLiteral("2023002"), QStringLiteral("new")}));
    }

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
        const QString invalid = QStringLiteral("The primary credential record is invalid: ");
        QTest::newRow("empty") << QString() << QStringLiteral("The primary credential record is empty.");
        QTest::newRow("blank") << QStringLiteral(" \n ") << QStringLiteral("The primary credential record is empty.");
        QTest::newRow("empty object") << QStringLiteral("{}") << invalid + QStringLiteral("Credential fields are incomplete.");
        QTest::newRow("array") << QStringLiteral("[\"a\",\"b\"]") << invalid + QStringLiteral("Credential record is not an object.");
        QTest::newRow("string") << QStringLiteral("\"a\"") << invalid + QStringLiteral("Credential record is not an object.");
        QTest::newRow("number name") << QStringLiteral("{\"username\":7,\"password\":\"pw\"}")
                                     << invalid + QStringLiteral("Credential fields are incomplete.");
        QTest::newRow("blank name") << QStringLiteral("{\"username\":\"  \",\"password\":\"pw\"}")
                                    << invalid + QStringLiteral("Credential fields are incomplete.");
        QTest::newRow("empty password") << QStringLiteral("{\"username\":\"u\",\"password\":\"\"}")
                                        << invalid + QStringLiteral("Credential fields are incomplete.");
        QTest::newRow("not json") << QStringLiteral("{username") << invalid;
    }
    void corruptPrimaryRecordIsReportedAndKept()
    {
        QFETCH(QString, record);
        QFETCH(QString, message);
        entries().insert(kPrimary, record);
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
        if (username)
            entries().insert(kLegacyUser, *username);
        if (password)
            entries().insert(kLegacyPassword, *password);
        const auto raised = platformErrorOf(m_credentials->load());
        QVERIFY(raised);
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
        QVariantMap numericPassword{{QStringLiteral("username"), QStringLiteral("2023001")},
                                    {QStringLiteral("password"), 1234}};
        QTest::newRow("map") << QVariant(complete) << QString() << true;
        QTest::newRow("nothing") << QVariant() << QString() << false;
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
            QCOMPARE(entries().value(kPrimary), QStringLiteral("{\"username\":\"2023001\",\"password\":\"pw\"}"));
        }
    }

    void nativeClearMustAnswerTrue()
    {
        m_channel->answer(QStringLiteral("clearLegacyCredentials"), QStringLiteral("true"));
        auto raised = platformErrorOf(m_credentials->save({QStringLiteral("u"), QStringLiteral("p")}));
        QVERIFY(raised);
        QCOMPARE(raised->code, QStringLiteral("legacy_credential_cleanup_failed"));

        m_channel->fail(QStringLiteral("clearLegacyCredentials"), QStringLiteral("io"));
        raised = platformErrorOf(m_credentials->clear());
        QVERIFY(raised);
        QCOMPARE(raised->code, QStringLiteral("credential_clear_failed"));
        QVERIFY(!entries().contains(kPrimary));
    }

    // The desktop has no native side: reads are empty and clears succeed.
    void desktopChannelHasNoHandler()
    {
        SecureCredentialStore store(m_store, nativeMethodChannel(u"quorel/credential_store"));
        QVERIFY(!awaitTask(store.load()));
        awaitTask(store.save({QStringLiteral("u"), QStringLiteral("p")}));
        awaitTask(store.clear());
        QVERIFY(!awaitTask(store.load()));
        QCOMPARE(entries().keys(), QStringList{kTombstone});
    }
};

QTEST_GUILESS_MAIN(TstCredentialStore)
#include "tst_credential_store.moc"
