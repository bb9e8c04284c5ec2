/*
 * Keeps one user name and password as a single JSON record in secure storage, and moves
 * credentials from older places into it. Loading looks at the logout mark, the primary record, the
 * two legacy keys and the native channel in that order, and stops at the first that settles the
 * matter. Clearing sets the logout mark before it deletes anything, so an interrupted logout is
 * finished by the next load; saving removes the mark again. Deletions go on past a failure and
 * report it at the end, so one stubborn copy does not shield the others.
 */
#include "services/credential_store.h"

#include "core/failure_log.h"
#include "core/json_value.h"
#include "core/json_writer.h"
#include "core/platform_error.h"
#include "core/secure_store.h"
#include "platform/native_channels.h"

#include <QSet>
#include <QStringList>
#include <QVariantMap>

#include <exception>
#include <stdexcept>

namespace velmira {

namespace {

const QString kRecordCorrupt = QStringLiteral("credential_record_corrupt");
const QString kLegacyCorrupt = QStringLiteral("legacy_credential_record_corrupt");
const QString kLegacyClearFailed = QStringLiteral("legacy_clear_failed");
const QString kLegacyCleanupFailed = QStringLiteral("legacy_credential_cleanup_failed");
const QString kClearFailed = QStringLiteral("credential_clear_failed");

// The native handler is addressed by these exact method names.
const QString kReadLegacy = QStringLiteral("readLegacyCredentials");
const QString kClearLegacy = QStringLiteral("clearLegacyCredentials");

// A problem with the shape of the primary record, reported inside the
// "invalid" message.
struct RecordFormatProblem {
    QString message;
};

// Both members must be strings; the user name is trimmed and must then be
// non-empty, the password must be non-empty and stays as it is.
std::optional<StoredCredentials> credentialsFromFields(const std::optional<QString> &username,
                                                       const std::optional<QString> &password)
{
    // The result does not tell which field was at fault. A user name of "  u1 " becomes "u1",
    // while a password made of blanks is accepted as it is.
    if (!username || !password)
        return std::nullopt;
    const QString trimmed = username->trimmed();
    if (trimmed.isEmpty() || password->isEmpty())
        return std::nullopt;
    return StoredCredentials{trimmed, *password};
}

std::optional<QString> stringMember(const JsonValue &object, QStringView key)
{
    // A member of another type, such as the number 123, counts as absent and is not converted to
    // text.
    const JsonValue &value = object.value(key);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

std::optional<QString> stringEntry(const QVariantMap &map, const QString &key)
{
    const auto it = map.constFind(key);
    // The type is tested first because QVariant::toString would turn a number into text.
    if (it == map.cend() || it->typeId() != QMetaType::QString)
        return std::nullopt;
    return it->toString();
}

QString primaryMessage(const QString &detail)
{
    return QStringLiteral("The ") + QStringLiteral("primary") + QStringLiteral(" credential record ") + detail;
}

// Every key is tried even when the one before could not be removed; true
// when all are gone.
QCoro::Task<bool> removeKeysRemembering(SecureStore &store, QStringList keys)
{
    // The store is held by reference and must outlive the task; both callers await the call in the
    // same expression.
    bool failed = false;
    for (const QString &key : keys) {
        try {
            co_await store.remove(key);
        } catch (...) {
            failed = true;
        }
    }
    co_return !failed;
}

QStringList legacyKeys()
{
    return {SecureCredentialStore::kLegacyUsernameKey.toString(), SecureCredentialStore::kLegacyPasswordKey.toString()};
}

} // namespace

SecureCredentialStore::SecureCredentialStore()
    : SecureCredentialStore(std::make_shared<KeychainSecureStore>(), nativeMethodChannel(kCredentialStoreChannel))
{
}

SecureCredentialStore::SecureCredentialStore(std::shared_ptr<SecureStore> store,
                                             std::shared_ptr<NativeMethodChannel> legacyChannel)
    : m_store(std::move(store)), m_legacyChannel(std::move(legacyChannel))
{
    // Tests the members, as the parameters have been moved from. The other methods dereference
    // both pointers without a further test.
    if (!m_store || !m_legacyChannel)
        throw std::invalid_argument("SecureCredentialStore needs a secure store and a legacy channel");
}

SecureCredentialStore::~SecureCredentialStore() = default;

// The member names must stay those decodeCredentials reads, or records already saved would be
// rejected as incomplete.
QString SecureCredentialStore::encodeCredentials(const StoredCredentials &credentials)
{
    JsonWriter writer;
    writer.beginObject()
        .member(u"username", credentials.username)
        .member(u"password", credentials.password)
        .endObject();
    return writer.toString();
}

StoredCredentials SecureCredentialStore::decodeCredentials(const QString &text)
{
    if (text.trimmed().isEmpty())
        throw PlatformError(kRecordCorrupt, primaryMessage(QStringLiteral("is empty.")));
    // Each fault in the shape is thrown as a RecordFormatProblem and caught below, so all of them
    // leave with the same error code and differ only in the detail.
    try {
        QString parseError;
        const std::optional<JsonValue> document = JsonValue::parse(QStringView(text), &parseError);
        if (!document)
            throw RecordFormatProblem{parseError};
        if (!document->isObject())
            throw RecordFormatProblem{QStringLiteral("Credential record is not an object.")};
        const std::optional<StoredCredentials> credentials =
            credentialsFromFields(stringMember(*document, u"username"), stringMember(*document, u"password"));
        if (!credentials)
            throw RecordFormatProblem{QStringLiteral("Credential fields are incomplete.")};
        return *credentials;
    } catch (const RecordFormatProblem &problem) {
        throw PlatformError(kRecordCorrupt, primaryMessage(QStringLiteral("is invalid: ") + problem.message));
    }
}

QCoro::Task<std::optional<StoredCredentials>> SecureCredentialStore::load()
{
    // One request tells which of the keys hold something, where the storage
    // can: a start with nothing saved then reads nothing. Where it cannot,
    // every key is read.
    const QString tombstoneKey = kLogoutTombstoneKey.toString();
    const QString primaryKey = kPrimaryKey.toString();
    const QString usernameKey = kLegacyUsernameKey.toString();
    const QString passwordKey = kLegacyPasswordKey.toString();
    const std::optional<QSet<QString>> present =
        co_await m_store->presentAmong({tombstoneKey, primaryKey, usernameKey, passwordKey});
    // Without a set every key may hold something. With a set containing just the primary key, the
    // logout mark is not read at all.
    const auto mayHold = [&present](const QString &key) { return !present || present->contains(key); };

    // A logout that began must never be undone by a restart.
    if (mayHold(tombstoneKey) && co_await m_store->read(tombstoneKey)) {
        co_await deleteAllCredentialCopies();
        co_return std::nullopt;
    }

    std::optional<QString> primary;
    if (mayHold(primaryKey))
        primary = co_await m_store->read(primaryKey);
    // Once a primary record exists, the older places are no longer consulted: a corrupt one throws
    // from decodeCredentials instead of falling back to a legacy copy.
    if (primary) {
        const StoredCredentials credentials = decodeCredentials(*primary);
        try {
            co_await cleanupLegacyCopies(present);
        } catch (...) {
            // The primary record is the only source from now on; a legacy copy
            // that refuses to go is tried again on the next load.
            logCurrentFailure(lcStorage, QStringLiteral("removing the legacy credential copies"), QtInfoMsg);
        }
        co_return credentials;
    }

    // Both legacy keys are read together; either failure ends the load.
    std::optional<QCoro::Task<std::optional<QString>>> usernameRead;
    // A QCoro task starts running when it is created, so both reads are under way before the first
    // is awaited below.
    std::optional<QCoro::Task<std::optional<QString>>> passwordRead;
    if (mayHold(usernameKey))
        usernameRead.emplace(m_store->read(usernameKey));
    if (mayHold(passwordKey))
        passwordRead.emplace(m_store->read(passwordKey));
    std::exception_ptr readFailure;
    std::optional<QString> legacyUsername;
    std::optional<QString> legacyPassword;
    try {
        if (usernameRead)
            legacyUsername = co_await std::move(*usernameRead);
    } catch (...) {
        // Kept for later so that the second read is still awaited. If both fail, the user name's
        // error is the one thrown.
        readFailure = std::current_exception();
    }
    try {
        if (passwordRead)
            legacyPassword = co_await std::move(*passwordRead);
    } catch (...) {
        if (!readFailure)
            readFailure = std::current_exception();
    }
    if (readFailure)
        std::rethrow_exception(readFailure);

    std::optional<StoredCredentials> found;
    // One key with a value is enough to enter this branch, so half a pair is reported as corrupt
    // and the native channel is not asked.
    if (legacyUsername || legacyPassword) {
        found = credentialsFromFields(legacyUsername, legacyPassword);
        if (!found)
            throw PlatformError(kLegacyCorrupt, QStringLiteral("Legacy secure credential fields are incomplete."));
    } else {
        found = co_await readNativeLegacy();
    }
    if (!found)
        co_return std::nullopt;

    const QString record = encodeCredentials(*found);
    // The new record is written before any old copy is removed. If the write fails, the legacy
    // data is still there for the next load.
    co_await m_store->write(kPrimaryKey.toString(), record);
    // Unlike after a plain read, a migration must leave no legacy copy: this
    // failure reaches the caller, and the next load finds the primary record.
    co_await cleanupLegacyCopies(present);
    co_return found;
}

QCoro::Task<> SecureCredentialStore::save(StoredCredentials credentials)
{
    const QString username = credentials.username.trimmed();
    // Checked before the storage is touched, so refused input leaves the existing record as it
    // was.
    if (username.isEmpty() || credentials.password.isEmpty())
        throw std::invalid_argument("Username and password must not be empty.");
    const StoredCredentials trimmed{username, credentials.password};
    const QString record = encodeCredentials(trimmed);
    co_await m_store->write(kPrimaryKey.toString(), record);
    // Has to follow the write: if the write fails, a logout mark stays in force. If the mark
    // stayed after a successful write, the next load would delete the new record.
    co_await m_store->remove(kLogoutTombstoneKey.toString());
    // Called without a set, so both legacy keys are tried. A failure here reaches the caller
    // although the new record is already stored.
    co_await cleanupLegacyCopies();
}

// The mark goes in first, so that a stop halfway through still leaves the next load a reason to
// finish. If the mark cannot be written, the copies are deleted all the same, and the error
// follows afterwards.
QCoro::Task<> SecureCredentialStore::clear()
{
    bool failed = false;
    try {
        co_await m_store->write(kLogoutTombstoneKey.toString(), QStringLiteral("true"));
    } catch (...) {
        failed = true;
    }
    try {
        co_await deleteAllCredentialCopies();
    } catch (...) {
        failed = true;
    }
    if (failed)
        throw PlatformError(kClearFailed, QStringLiteral("One or more credential records could not be cleared."));
}

QCoro::Task<> SecureCredentialStore::deleteAllCredentialCopies()
{
    // C++ allows no co_await inside a catch block, so a failure is noted in this flag and the next
    // place is tried after the handler.
    bool failed = false;
    try {
        co_await m_store->remove(kPrimaryKey.toString());
    } catch (...) {
        failed = true;
    }
    const QStringList keys = legacyKeys();
    if (!co_await removeKeysRemembering(*m_store, keys))
        failed = true;
    if (!co_await clearNativeLegacy())
        failed = true;
    if (failed)
        throw PlatformError(kClearFailed, QStringLiteral("One or more credential records could not be cleared."));
}

QCoro::Task<> SecureCredentialStore::cleanupLegacyCopies(std::optional<QSet<QString>> present)
{
    // Removing a key known to hold nothing changes nothing.
    QStringList keys = legacyKeys();
    // The set describes only the secure store's keys, so the native copy below is cleared whether
    // or not a set was given.
    if (present)
        keys.removeIf([&present](const QString &key) { return !present->contains(key); });
    bool removed = co_await removeKeysRemembering(*m_store, keys);
    if (!co_await clearNativeLegacy())
        removed = false;
    if (!removed)
        throw PlatformError(kLegacyCleanupFailed, QStringLiteral("One or more legacy credential records remain."));
}

// Three outcomes are kept apart: no handler or an empty answer means nothing was saved, a complete
// pair is returned, and anything else is an error.
QCoro::Task<std::optional<StoredCredentials>> SecureCredentialStore::readNativeLegacy()
{
    QVariant answer;
    try {
        answer = co_await m_legacyChannel->invokeMethod(kReadLegacy);
    } catch (const NativeChannelMissingHandler &) {
        co_return std::nullopt;
    }
    if (!answer.isValid() || answer.isNull())
        co_return std::nullopt;
    // A hash is accepted beside a map because toMap converts it as well.
    if (answer.typeId() != QMetaType::QVariantMap && answer.typeId() != QMetaType::QVariantHash)
        throw PlatformError(kLegacyCorrupt, QStringLiteral("Legacy credential data has an invalid format."));
    const QVariantMap map = answer.toMap();
    const std::optional<StoredCredentials> credentials =
        credentialsFromFields(stringEntry(map, QStringLiteral("username")), stringEntry(map, QStringLiteral("password")));
    if (!credentials)
        throw PlatformError(kLegacyCorrupt, QStringLiteral("Legacy credential fields are incomplete."));
    co_return credentials;
}

// Reports failure by its result, not by an exception, so callers can finish their other deletions
// first. A platform without a handler has nothing to clear and counts as success.
QCoro::Task<bool> SecureCredentialStore::clearNativeLegacy()
{
    try {
        const QVariant answer = co_await m_legacyChannel->invokeMethod(kClearLegacy);
        // Only a real boolean true counts: an empty answer or the text "true" is a failure. The
        // exception thrown here is caught by the last handler below and becomes false.
        if (answer.typeId() != QMetaType::Bool || !answer.toBool())
            throw PlatformError(kLegacyClearFailed, QStringLiteral("Unable to durably clear legacy credentials."));
        co_return true;
    } catch (const NativeChannelMissingHandler &) {
        co_return true;
    } catch (...) {
        co_return false;
    }
}

} // namespace velmira
