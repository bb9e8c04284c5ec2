#pragma once

#include "radar/models/mail_radar_models.h"

#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

namespace velmira {

class PreferenceStore;

// The radar's settings of one account as read.
struct MailRadarPreferences {
    bool consented = false;
    bool enabled = false;
    int lookbackDays = 90;

    friend bool operator==(const MailRadarPreferences &, const MailRadarPreferences &) = default;
};

// The radar's items and settings per account in the preference store, under
// keys ending in the first 24 hex digits of the owner's key hash.
class SharedPreferencesMailRadarStore {
public:
    static constexpr QStringView kConsentVersion = u"2026-08-14-mail-radar-v2";
    using PreferencesSource = std::function<QCoro::Task<PreferenceStore *>()>;

    explicit SharedPreferencesMailRadarStore(PreferencesSource preferences) : m_preferences(std::move(preferences)) {}

    static QString ownerSuffix(const QString &loginId);
    static QString itemsKey(const QString &loginId);
    static QString enabledKey(const QString &loginId);
    static QString lookbackKey(const QString &loginId);
    static QString consentKey(const QString &loginId);
    static bool isAllowedLookback(qint64 days);

    // The stored list; an element that cannot be read is skipped (one bad
    // item must not cost the others at the next save). Nothing stored, or
    // text that is no JSON array, reads as empty.
    QCoro::Task<QList<MailRadarItem>> load(QString loginId);
    // Fails with std::runtime_error when the preference store refuses.
    QCoro::Task<> save(QString loginId, QList<MailRadarItem> items);
    QCoro::Task<MailRadarPreferences> loadPreferences(QString loginId);
    // std::logic_error "邮件雷达尚未取得当前版本同意。" without the current consent.
    QCoro::Task<> setEnabled(QString loginId, bool enabled);
    // std::invalid_argument for a range other than 7, 30, 90, 180 or 365.
    QCoro::Task<> setLookbackDays(QString loginId, int days);
    QCoro::Task<> grantConsent(QString loginId);
    QCoro::Task<> revokeConsent(QString loginId);

private:
    // Saves encode in the background; a save is written only when no later
    // save has been written meanwhile.
    struct SaveOrder {
        quint64 issued = 0;
        quint64 written = 0;
    };
    QCoro::Task<PreferenceStore *> store();
    PreferencesSource m_preferences;
    std::shared_ptr<SaveOrder> m_order = std::make_shared<SaveOrder>();
};

// The analysis request id of a mail: the same for an account, inbox
// UIDVALIDITY and UID on every device and in every run, shaped like a
// version 4 UUID so the gateway takes it like a random one.
QString createStableMailRadarClientRequestId(qint64 mailboxUidValidity, qint64 uid, const QString &loginId);

} // namespace velmira
