#pragma once

#include "core/http_transport.h"
#include "core/preference_store.h"
#include "core/secure_store.h"
#include "models/app_package_info.h"
#include "services/network_retry.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace velmira {

// A failure of the gateway usage sync, carrying one complete message for the
// user.
class UsageSyncException : public std::runtime_error {
public:
    explicit UsageSyncException(const QString &message)
        : std::runtime_error(message.toStdString()), m_message(message)
    {
    }
    QString message() const { return m_message; }

private:
    QString m_message;
};

// The school e-mail for an account name, the only account identifier the
// maker's gateway ever sees: the trimmed name up to its first "@",
// lower-cased, which must match ^[a-z0-9][a-z0-9._-]{0,63}$, then "@" and the
// university's mail domain. Throws UsageSyncException otherwise.
QString schoolEmailForUsername(const QString &username);

// Every device token the gateway hands out begins with this four-character
// prefix; an enrolment answer whose token lacks it is refused. Shared with the
// other clients that enrol at the same gateway.
inline constexpr QStringView kGatewayDeviceTokenPrefix = u"dev_";
bool hasGatewayDeviceTokenPrefix(const QString &token);

// This installation's identity towards the gateway for one school e-mail.
// Shared by every client of the gateway: whichever enrolled last left its
// token here.
struct UsageSyncDeviceRecord {
    // Made at the first enrolment and kept across re-enrolments.
    QString installationId;
    // None before the first enrolment and after the gateway rejected it.
    std::optional<QString> deviceToken;

    // {"installation_id":…,"device_token":… or null}, in that order.
    QString toJson() const;
    // None for anything but an object whose "installation_id" is a string of
    // at least 32 characters and whose "device_token" is absent, null or a
    // string.
    static std::optional<UsageSyncDeviceRecord> fromJson(const QString &text);

    friend bool operator==(const UsageSyncDeviceRecord &, const UsageSyncDeviceRecord &) = default;
};

// The device records (secure storage) and usage-sharing consent flags
// (preferences), one of each per school e-mail, keyed by the lower-case hex
// SHA-256 of the address.
class SecureUsageSyncStore {
public:
    SecureUsageSyncStore(SecureStore &secureStore, PreferenceStore &preferences)
        : m_secureStore(&secureStore), m_preferences(&preferences)
    {
    }

    static QString deviceKey(const QString &email);
    static QString sharingKey(const QString &email);

    // A damaged entry reads as none; errors of the secure storage itself
    // pass through.
    QCoro::Task<std::optional<UsageSyncDeviceRecord>> loadDevice(QString email);
    QCoro::Task<> saveDevice(QString email, UsageSyncDeviceRecord record);
    QCoro::Task<> deleteDevice(QString email);
    // False when absent.
    QCoro::Task<bool> isSharingEnabled(QString email);
    // Throws UsageSyncException when the preference could not be written.
    QCoro::Task<> setSharingEnabled(QString email, bool enabled);

private:
    SecureStore *m_secureStore;
    PreferenceStore *m_preferences;
};

// What an enrolment tells the gateway about this installation; every client
// that enrols at the gateway sends the same.
struct GatewayInstallationMetadata {
    QString platform;    // "windows"
    QString appVersion;  // the trimmed version, "+" and the trimmed build number when there is one
    QString deviceLabel; // "Windows device"
};
// Throws UsageSyncException "无法读取当前 App 版本。" when no version can be read.
GatewayInstallationMetadata gatewayInstallationMetadata(const AppPackageInfoReader &reader);
// POST /v1/enrollment's body: email, device_installation_id, device_label,
// platform, app_version, consent_version, in that order.
QByteArray gatewayEnrolmentBody(const QString &email, const QString &installationId,
                                const GatewayInstallationMetadata &metadata, QStringView consentVersion);

// What a client of the maker's gateway is built from; each may be left out.
struct GatewayClientOptions {
    // None: SYNC_SERVICE_BASE_URL (an invalid setting makes construction
    // throw its FormatError). Given: validated the same way.
    std::optional<QString> baseUrl;
    // The wait between attempts; none waits on the system clock.
    NetworkDelay delay;
    // None: a new client from createAppHttpClient.
    std::unique_ptr<HttpTransport> httpClient;
};

// The options with their defaults in place; the client is the owner's.
struct GatewayClientConnection {
    explicit GatewayClientConnection(GatewayClientOptions options);

    QString baseUrl;
    NetworkDelay delay;
    std::unique_ptr<HttpTransport> http;
};

// The gateway client of the usage-sharing feature: enrols the device, reports
// that the user was active, and asks the gateway to forget the user. Requests
// carry only the school e-mail, the installation id, the device token, a
// fixed device label, the platform, the application version and a consent
// version; never a password, a session token, a cookie or mail content.
class RemoteUsageSyncService {
public:
    using Options = GatewayClientOptions;

    RemoteUsageSyncService(SecureUsageSyncStore store, AppPackageInfoReader versionReader,
                           Options options = {});
    ~RemoteUsageSyncService();
    RemoteUsageSyncService(const RemoteUsageSyncService &) = delete;
    RemoteUsageSyncService &operator=(const RemoteUsageSyncService &) = delete;

    const QString &baseUrl() const { return m_gateway.baseUrl; }
    SecureUsageSyncStore &store() { return m_store; }
    const AppPackageInfoReader &versionReader() const { return m_versionReader; }

    // Every operation first derives the school e-mail, so each can throw the
    // e-mail message; all failures are exceptions (UsageSyncException, the
    // secure storage's own, or a FormatError for an enrolment answer that is
    // not JSON). None of them touches the consent flag except
    // setSharingEnabled.
    QCoro::Task<bool> isSharingEnabled(QString username);
    QCoro::Task<> setSharingEnabled(QString username, bool enabled);
    // Enrols when sharing is on (also when a token is held); else nothing.
    QCoro::Task<> synchronize(QString username);
    // Reports activity when sharing is on, enrolling first without a token
    // and again after the gateway rejected the token.
    QCoro::Task<> heartbeat(QString username);
    // Asks the gateway to delete the user's data (when a token is held), then
    // forgets the local device record. Not retried; a failure keeps the record.
    QCoro::Task<> deleteRemoteData(QString username);

    // Cuts off running requests and refuses later ones.
    void close();

private:
    QUrl urlFor(QStringView path) const;
    // `unreadable` gives the message for an answer past the byte cap, from
    // its status.
    QCoro::Task<HttpResponse> requestWithRetry(HttpRequest request, std::function<QString(int)> unreadable);

    SecureUsageSyncStore m_store;
    AppPackageInfoReader m_versionReader;
    GatewayClientConnection m_gateway;
};

} // namespace velmira
