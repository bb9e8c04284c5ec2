/*
 * Stores one avatar profile per owner as JSON text, in a preference store obtained through an
 * async source function. The owner is turned into a hashed key before anything is queued, so the
 * key is fixed at the time of the call. Saves go through one serial chain, and a load waits until
 * that chain is idle before it reads.
 */
#include "user/services/student_avatar_store.h"

#include "core/format_error.h"
#include "core/owner_key.h"
#include "core/preference_store.h"

#include <stdexcept>

namespace velmira {

const QString SharedPreferencesStudentAvatarStore::kKeyPrefix = QStringLiteral("zuvi.student_avatar.v1.");

SharedPreferencesStudentAvatarStore::SharedPreferencesStudentAvatarStore(PreferencesSource preferences)
    : m_preferences(std::move(preferences))
{
}

QString SharedPreferencesStudentAvatarStore::normalizedOwner(const QString &owner)
{
    // "  Ann " and "ann" end up with the same key. The length is checked after trimming, so a name
    // made only of spaces is refused as empty.
    const QString normalized = owner.trimmed().toLower();
    if (normalized.isEmpty() || normalized.size() > 320)
        throw std::invalid_argument("Invalid avatar owner");
    return normalized;
}

QString SharedPreferencesStudentAvatarStore::keyFor(const QString &owner)
{
    return kKeyPrefix + ownerKeyHash(normalizedOwner(owner));
}

QCoro::Task<std::optional<StudentAvatarProfile>> SharedPreferencesStudentAvatarStore::load(QString owner)
{
    // Normalising before the coroutine starts makes a bad owner fail at once.
    return loadAfterWrites(this, keyFor(owner));
}

QCoro::Task<std::optional<StudentAvatarProfile>> SharedPreferencesStudentAvatarStore::loadAfterWrites(
    SharedPreferencesStudentAvatarStore *self, QString key)
{
    co_await self->m_pendingWrites.whenIdle();
    PreferenceStore *store = co_await self->m_preferences();
    const std::optional<QString> text = store->getString(key);
    if (!text || text->isEmpty())
        co_return std::nullopt;
    const std::optional<JsonValue> json = JsonValue::parse(QStringView(*text));
    if (!json || !json->isObject())
        co_return std::nullopt;
    // Only a format error counts as no profile; other exceptions travel on to whoever awaits the
    // load.
    try {
        co_return StudentAvatarProfile::fromJson(*json);
    } catch (const FormatError &) {
        co_return std::nullopt;
    }
}

QCoro::Task<> SharedPreferencesStudentAvatarStore::save(QString owner, StudentAvatarProfile profile)
{
    const QString key = keyFor(owner);
    PreferencesSource source = m_preferences;
    // The JSON text is built now, so the queued write stores the profile as it was at the call,
    // however long it waits for its turn.
    auto write = [source, key, text = profile.toJsonText()]() -> QCoro::Task<> {
        PreferenceStore *store = co_await source();
        if (!store->setString(key, text))
            throw std::logic_error("Unable to persist student avatar");
    };
    return m_pendingWrites.run(std::move(write));
}

} // namespace velmira
