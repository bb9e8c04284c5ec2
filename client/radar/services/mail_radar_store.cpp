/*
 * Keeps the radar's results and settings in the preference store, under separate keys for each
 * login, and derives repeatable request ids for mails. Each operation first waits for the store
 * and throws if there is none; writes that report failure throw as well. Consent is stored as a
 * version text, and the enabled flag counts only while that text equals the current version. Saves
 * of results are encoded off the thread and ordered by tickets held in a shared object.
 */
#include "radar/services/mail_radar_store.h"

#include "core/json_value.h"
#include "core/json_writer.h"
#include "core/off_thread.h"
#include "core/owner_key.h"
#include "core/preference_store.h"

#include <QCryptographicHash>

#include <stdexcept>

namespace velmira {

namespace {

void requireWritten(bool written)
{
    if (!written)
        throw std::runtime_error("the mail radar's preferences could not be written");
}

} // namespace

// All keys of a login end in the same 24 leading characters of its hash. Changing that length
// would leave existing settings and results unreachable under their old keys.
QString SharedPreferencesMailRadarStore::ownerSuffix(const QString &loginId)
{
    return ownerKeyHash(loginId).left(24);
}

QString SharedPreferencesMailRadarStore::itemsKey(const QString &loginId)
{
    return QStringLiteral("mail_radar_items_") + ownerSuffix(loginId);
}

QString SharedPreferencesMailRadarStore::enabledKey(const QString &loginId)
{
    return QStringLiteral("mail_radar_enabled_") + ownerSuffix(loginId);
}

QString SharedPreferencesMailRadarStore::lookbackKey(const QString &loginId)
{
    return QStringLiteral("mail_radar_lookback_days_") + ownerSuffix(loginId);
}

QString SharedPreferencesMailRadarStore::consentKey(const QString &loginId)
{
    return QStringLiteral("mail_radar_consent_") + ownerSuffix(loginId);
}

// Used both when writing and when reading, so a stored value outside this set is never handed out.
bool SharedPreferencesMailRadarStore::isAllowedLookback(qint64 days)
{
    return days == 7 || days == 30 || days == 90 || days == 180 || days == 365;
}

QCoro::Task<PreferenceStore *> SharedPreferencesMailRadarStore::store()
{
    PreferenceStore *preferences = m_preferences ? co_await m_preferences() : nullptr;
    if (!preferences)
        throw std::runtime_error("the preference store is not available");
    co_return preferences;
}

// A missing, empty, unparsable or non-array value gives an empty list rather than an error.
QCoro::Task<QList<MailRadarItem>> SharedPreferencesMailRadarStore::load(QString loginId)
{
    PreferenceStore *preferences = co_await store();
    const std::optional<QString> stored = preferences->getString(itemsKey(loginId));
    QList<MailRadarItem> items;
    if (!stored || stored->isEmpty())
        co_return items;
    const std::optional<JsonValue> parsed = JsonValue::parse(QStringView(*stored));
    if (!parsed || !parsed->isArray())
        co_return items;
    for (const JsonValue &element : parsed->elements()) {
        if (!element.isObject())
            continue;
        try {
            items.append(MailRadarItem::fromJson(element));
        } catch (const std::exception &) {
            // Skipped alone: the next save would otherwise erase every other result.
        }
    }
    co_return items;
}

QCoro::Task<> SharedPreferencesMailRadarStore::save(QString loginId, QList<MailRadarItem> items)
{
    PreferenceStore *preferences = co_await store();
    // A full radar encodes to hundreds of kilobytes, once for every analysed
    // mail: that is done off the UI thread. The owner may be gone when the
    // text comes back, so only the shared order is used after the wait.
    const std::shared_ptr<SaveOrder> order = m_order;
    // Tickets follow the order in which saves reach this point, not the order in which encoding
    // ends. If saves 1 and 2 overlap and 2 is written first, save 1 finds 1 < 2 and leaves the
    // newer list in place.
    const quint64 ticket = ++order->issued;
    auto encode = [items = std::move(items)] {
        JsonWriter writer;
        writer.beginArray();
        for (const MailRadarItem &item : items)
            item.writeJson(writer);
        writer.endArray();
        return writer.toString();
    };
    const QString text = co_await runOffThread(std::move(encode));
    // A list saved after this one and already written stands.
    if (ticket < order->written)
        co_return;
    requireWritten(preferences->setString(itemsKey(loginId), text));
    // Recorded only after the write succeeded; a failed save throws above and so does not block an
    // older one still being encoded.
    order->written = ticket;
}

QCoro::Task<MailRadarPreferences> SharedPreferencesMailRadarStore::loadPreferences(QString loginId)
{
    PreferenceStore *preferences = co_await store();
    MailRadarPreferences result;
    // Compared for equality, so consent to a different version reads as no consent, and the radar
    // as disabled, whatever the enabled key holds.
    result.consented = preferences->getString(consentKey(loginId)) == kConsentVersion.toString();
    const std::optional<qint64> days = preferences->getInt(lookbackKey(loginId));
    // An absent or unsupported number, such as 45, reads as 90.
    result.lookbackDays = days && isAllowedLookback(*days) ? int(*days) : 90;
    // With valid consent and no stored flag, the radar counts as enabled.
    result.enabled = result.consented && preferences->getBool(enabledKey(loginId)).value_or(true);
    co_return result;
}

// Needs current consent for switching off as well as on, and throws before anything is written.
QCoro::Task<> SharedPreferencesMailRadarStore::setEnabled(QString loginId, bool enabled)
{
    PreferenceStore *preferences = co_await store();
    if (preferences->getString(consentKey(loginId)) != kConsentVersion.toString())
        throw std::logic_error("邮件雷达尚未取得当前版本同意。");
    requireWritten(preferences->setBool(enabledKey(loginId), enabled));
}

QCoro::Task<> SharedPreferencesMailRadarStore::setLookbackDays(QString loginId, int days)
{
    // Rejected before the store is awaited, so a bad value fails without touching the preferences.
    if (!isAllowedLookback(days))
        throw std::invalid_argument("days: 不支持的邮件雷达时间范围 " + std::to_string(days));
    PreferenceStore *preferences = co_await store();
    requireWritten(preferences->setInt(lookbackKey(loginId), days));
}

QCoro::Task<> SharedPreferencesMailRadarStore::grantConsent(QString loginId)
{
    PreferenceStore *preferences = co_await store();
    requireWritten(preferences->setString(consentKey(loginId), kConsentVersion.toString()));
    // Written explicitly because revokeConsent stores false here; without it, consenting again
    // would leave the radar off.
    requireWritten(preferences->setBool(enabledKey(loginId), true));
    const std::optional<qint64> days = preferences->getInt(lookbackKey(loginId));
    // A supported range chosen earlier survives renewed consent; only a missing or unsupported one
    // is set to 90.
    if (!days || !isAllowedLookback(*days))
        requireWritten(preferences->setInt(lookbackKey(loginId), 90));
}

QCoro::Task<> SharedPreferencesMailRadarStore::revokeConsent(QString loginId)
{
    PreferenceStore *preferences = co_await store();
    // Consent goes first: if the second write fails, loadPreferences still reports the radar as
    // disabled. Saved results and the lookback range are left alone.
    requireWritten(preferences->remove(consentKey(loginId)));
    requireWritten(preferences->setBool(enabledKey(loginId), false));
}

QString createStableMailRadarClientRequestId(qint64 mailboxUidValidity, qint64 uid, const QString &loginId)
{
    QString account = loginId.trimmed().toLower();
    const qsizetype at = account.indexOf(u'@');
    if (at >= 1)
        account = account.left(at);
    // The null separators keep neighbouring numbers apart: 1 and 23 would otherwise join to the
    // same digits as 12 and 3. Changing the closing label changes every id.
    const QString text = account + QChar(0) + QString::number(mailboxUidValidity) + QChar(0) + QString::number(uid)
        + QChar(0) + QStringLiteral("2026-08-14-mail-radar-v3");
    QByteArray bytes = QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).left(16);
    // Sets the version 4 and variant bits so the hash has the form of a UUID: 0xAB in byte 6
    // becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
    bytes[6] = char((quint8(bytes[6]) & 0x0F) | 0x40);
    bytes[8] = char((quint8(bytes[8]) & 0x3F) | 0x80);
    const QString hex = QString::fromLatin1(bytes.toHex());
    return hex.mid(0, 8) + u'-' + hex.mid(8, 4) + u'-' + hex.mid(12, 4) + u'-' + hex.mid(16, 4) + u'-' + hex.mid(20);
}

} // namespace velmira
