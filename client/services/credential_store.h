#pragma once

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>

namespace velmira {

class NativeMethodChannel;
class SecureStore;

// The one saved university account. The user name is trimmed and never
// empty; the password is never empty and kept exactly as typed.
struct StoredCredentials {
    QString username;
    QString password;

    friend bool operator==(const StoredCredentials &, const StoredCredentials &) = default;
};

// The saved account in the platform's secure storage, with the logout
// tombstone and the migration of the records older versions left behind.
//
// Failures are PlatformError with one of the codes "credential_record_corrupt",
// "legacy_credential_record_corrupt", "legacy_credential_cleanup_failed" and
// "credential_clear_failed"; errors of the secure storage itself pass through.
// The store has no lock: its one caller runs its operations one at a time.
class SecureCredentialStore {
public:
    static constexpr QStringView kPrimaryKey = u"zuvi.credentials.v1";
    static constexpr QStringView kLogoutTombstoneKey = u"zuvi.credentials.logout.v1";
    static constexpr QStringView kLegacyUsernameKey = u"zuvi.credentials.username";
    static constexpr QStringView kLegacyPasswordKey = u"zuvi.credentials.password";

    // The system's secure storage and the platform's credential channel.
    SecureCredentialStore();
    SecureCredentialStore(std::shared_ptr<SecureStore> store, std::shared_ptr<NativeMethodChannel> legacyChannel);
    ~SecureCredentialStore();

    // None while the logout tombstone exists (whatever copy is left is then
    // deleted) or when nothing is saved. Migrates a legacy record into the
    // primary one.
    QCoro::Task<std::optional<StoredCredentials>> load();
    // Completes when the record is stored, the tombstone is gone and no older
    // copy remains. std::invalid_argument for a blank user name or an empty
    // password, before anything is written.
    QCoro::Task<> save(StoredCredentials credentials);
    // Writes the tombstone first, then deletes every copy; tries every step
    // before it fails with "credential_clear_failed".
    QCoro::Task<> clear();

    // The stored form: {"username":…,"password":…}, compact, in that order.
    static QString encodeCredentials(const StoredCredentials &credentials);
    // The primary record's text; PlatformError "credential_record_corrupt".
    static StoredCredentials decodeCredentials(const QString &text);

private:
    QCoro::Task<> deleteAllCredentialCopies();
    // Leaves out the keys `present` (when known) does not name.
    QCoro::Task<> cleanupLegacyCopies(std::optional<QSet<QString>> present = std::nullopt);
    QCoro::Task<std::optional<StoredCredentials>> readNativeLegacy();
    // True when the native legacy copy is gone (or there is no native side).
    QCoro::Task<bool> clearNativeLegacy();

    std::shared_ptr<SecureStore> m_store;
    std::shared_ptr<NativeMethodChannel> m_legacyChannel;
};

} // namespace velmira
