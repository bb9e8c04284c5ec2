/*
 * Enrols this installation with the gateway under the user's school address, sends heartbeats and
 * deletes the remote data on request. Calls that take a user name first turn it into an address,
 * whose hash names both the sharing switch in the preferences and the device record in the secure
 * store. The record holds the installation id and, once enrolled, the device token that heartbeat
 * and deletion send as a bearer token. synchronize obtains the token; heartbeat uses it and falls
 * back to synchronize when there is none or the gateway answers 401.
 */
#include "services/usage_sync_service.h"

#include "config/app_config.h"
#include "core/clock.h"
#include "core/format_error.h"
#include "core/json_value.h"
#include "core/json_writer.h"
#include "mail/models/mail_models.h"
#include "services/installation_id.h"

#include <QCryptographicHash>
#include <QRegularExpression>

#include <chrono>

namespace velmira {

namespace {

using namespace std::chrono_literals;

// Travels with the request, so each attempt of sendWithRetry has its own 12 seconds; three
// time-outs with the waits of 300 and 900 ms come to about 37 seconds.
constexpr auto kRequestTimeout = 12s;
// The gateway's answers here are a short JSON object or nothing at all.
constexpr qint64 kMaxAnswerBytes = 64 * 1024;
// Goes into the enrolment body; heartbeats do not carry it.
const QString kConsentVersion = QStringLiteral("2026-07-20");

QString networkMessage()
{
    return QStringLiteral("服务端网络连接不稳定，请稍后重试。");
}

// Keeps the plain address out of the storage keys. Spelling matters to a hash, so callers pass the
// lower-case address that schoolEmailForUsername returns; another spelling would find no record.
QString hashOf(const QString &email)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(email.toUtf8(), QCryptographicHash::Sha256).toHex());
}

} // namespace

QString schoolEmailForUsername(const QString &username)
{
    // One to 64 characters, the first a letter or digit. Matched after lower-casing, so capitals
    // in the input are accepted.
    static const QRegularExpression localPartPattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[a-z0-9][a-z0-9._-]{0,63}")));
    const QString trimmed = username.trimmed();
    const qsizetype at = trimmed.indexOf(u'@');
    const QString localPart = (at < 0 ? trimmed : trimmed.left(at)).toLower();
    // Anchored at the very end: a "$" would also accept a final line break.
    if (!localPartPattern.match(localPart).hasMatch())
        throw UsageSyncException(QStringLiteral("无法从当前账号生成有效的学校邮箱。"));
    return localPart + u'@' + zuviMailDomain();
}

bool hasGatewayDeviceTokenPrefix(const QString &token)
{
    return token.startsWith(kGatewayDeviceTokenPrefix);
}

QString UsageSyncDeviceRecord::toJson() const
{
    JsonWriter writer;
    writer.beginObject();
    writer.member(u"installation_id", installationId);
    writer.nullableMember(u"device_token", deviceToken);
    writer.endObject();
    return writer.toString();
}

// Anything unusable reads as no record instead of an error, and synchronize then starts over with
// a new installation id.
std::optional<UsageSyncDeviceRecord> UsageSyncDeviceRecord::fromJson(const QString &text)
{
    if (text.isEmpty())
        return std::nullopt;
    const std::optional<JsonValue> parsed = JsonValue::parse(QStringView(text));
    if (!parsed || !parsed->isObject())
        return std::nullopt;
    const JsonValue &installationId = parsed->value(u"installation_id");
    // An id shorter than 32 characters is discarded with its token, so ids given to saveDevice
    // must be at least that long to be read back.
    if (!installationId.isString() || installationId.toString().size() < 32)
        return std::nullopt;
    const JsonValue &token = parsed->value(u"device_token");
    // A token of the wrong type voids the whole record, not just the token.
    if (!token.isAbsent() && !token.isString())
        return std::nullopt;
    return UsageSyncDeviceRecord{installationId.toString(),
                                 token.isString() ? std::optional<QString>(token.toString()) : std::nullopt};
}

QString SecureUsageSyncStore::deviceKey(const QString &email)
{
    return QStringLiteral("zuvi.usage_sync.device.") + hashOf(email);
}

QString SecureUsageSyncStore::sharingKey(const QString &email)
{
    return QStringLiteral("zuvi.usage_sync.enabled.") + hashOf(email);
}

QCoro::Task<std::optional<UsageSyncDeviceRecord>> SecureUsageSyncStore::loadDevice(QString email)
{
    const QString key = deviceKey(email);
    const std::optional<QString> stored = co_await m_secureStore->read(key);
    if (!stored)
        co_return std::nullopt;
    co_return UsageSyncDeviceRecord::fromJson(*stored);
}

QCoro::Task<> SecureUsageSyncStore::saveDevice(QString email, UsageSyncDeviceRecord record)
{
    const QString key = deviceKey(email);
    const QString text = record.toJson();
    co_await m_secureStore->write(key, text);
}

QCoro::Task<> SecureUsageSyncStore::deleteDevice(QString email)
{
    const QString key = deviceKey(email);
    co_await m_secureStore->remove(key);
}

QCoro::Task<bool> SecureUsageSyncStore::isSharingEnabled(QString email)
{
    // Sharing counts as off until the user has switched it on.
    co_return m_preferences->getBool(sharingKey(email)).value_or(false);
}

QCoro::Task<> SecureUsageSyncStore::setSharingEnabled(QString email, bool enabled)
{
    // A refused write becomes an exception, so the caller does not show a switch position that was
    // not kept.
    if (!m_preferences->setBool(sharingKey(email), enabled))
        throw UsageSyncException(QStringLiteral("无法保存使用状态共享偏好。"));
    co_return;
}

GatewayInstallationMetadata gatewayInstallationMetadata(const AppPackageInfoReader &reader)
{
    const QString unreadable = QStringLiteral("无法读取当前 App 版本。");
    // A missing reader, a reader that throws and a blank version all end in the same exception
    // with the same message.
    AppPackageInfo package;
    try {
        if (!reader)
            throw UsageSyncException(unreadable);
        package = reader();
    } catch (...) {
        throw UsageSyncException(unreadable);
    }
    const QString version = package.version.trimmed();
    const QString build = package.buildNumber.trimmed();
    // A build number without a version is no version either.
    if (version.isEmpty())
        throw UsageSyncException(unreadable);
    // Version "1.2.0" with build "7" gives "1.2.0+7"; a blank build leaves "1.2.0".
    const QString appVersion = build.isEmpty() ? version : version + u'+' + build;
    return GatewayInstallationMetadata{QStringLiteral("windows"), appVersion, QStringLiteral("Windows device")};
}

QByteArray gatewayEnrolmentBody(const QString &email, const QString &installationId,
                                const GatewayInstallationMetadata &metadata, QStringView consentVersion)
{
    JsonWriter body;
    body.beginObject()
        .member(u"email", email)
        .member(u"device_installation_id", installationId)
        .member(u"device_label", metadata.deviceLabel)
        .member(u"platform", metadata.platform)
        .member(u"app_version", metadata.appVersion)
        .member(u"consent_version", consentVersion)
        .endObject();
    return body.toUtf8();
}

// Options left empty fall back to the configured base URL, the system clock and a client with the
// shared settings. A base URL given here goes through HTTPS normalization, so a bad one is
// reported on construction and not at the first request.
GatewayClientConnection::GatewayClientConnection(GatewayClientOptions options)
    : baseUrl(options.baseUrl ? AppConfig::normalizedHttpsBaseUrl(*options.baseUrl, u"SYNC_SERVICE_BASE_URL")
                              : AppConfig::syncServiceBaseUrl()),
      delay(options.delay ? std::move(options.delay) : clockDelay(SystemClock::instance())),
      http(options.httpClient ? std::move(options.httpClient) : createAppHttpClient())
{
}

RemoteUsageSyncService::RemoteUsageSyncService(SecureUsageSyncStore store, AppPackageInfoReader versionReader,
                                               Options options)
    : m_store(store),
      m_versionReader(std::move(versionReader)),
      m_gateway(std::move(options))
{
}

RemoteUsageSyncService::~RemoteUsageSyncService() = default;

void RemoteUsageSyncService::close()
{
    m_gateway.http->close();
}

namespace {

// Used in two ways: for a status heartbeat does not accept, and as the callback requestWithRetry
// calls when the answer is too large.
QString heartbeatFailure(int status)
{
    return QStringLiteral("活跃状态同步失败（HTTP %1）。").arg(status);
}

QString deletionFailure(int status)
{
    return QStringLiteral("远端数据删除失败（HTTP %1）。").arg(status);
}

} // namespace

QUrl RemoteUsageSyncService::urlFor(QStringView path) const
{
    // Joined as text, not resolved: resolving "/v1/me" against a base with a path of its own would
    // drop that path.
    return QUrl(m_gateway.baseUrl + path.toString());
}

// Turns transport failures into UsageSyncException with a message for the user; other exceptions
// pass through. The status is not judged here: a 503 that survives the third attempt is returned,
// and the caller has to check it.
QCoro::Task<HttpResponse> RemoteUsageSyncService::requestWithRetry(HttpRequest request,
                                                                   std::function<QString(int)> unreadable)
{
    request.limits.maxBodyBytes = kMaxAnswerBytes;
    std::optional<HttpResponse> response;
    try {
        response = co_await sendWithRetry(*m_gateway.http, std::move(request), m_gateway.delay);
    } catch (const HttpTransportException &error) {
        // TooLarge is not transient, so it arrives after the attempt that met it. The gateway did
        // answer, hence the caller's message with the status instead of the network one.
        if (error.kind() == HttpTransportException::Kind::TooLarge)
            throw UsageSyncException(unreadable(error.status()));
        throw UsageSyncException(networkMessage());
    }
    co_return std::move(*response);
}

QCoro::Task<bool> RemoteUsageSyncService::isSharingEnabled(QString username)
{
    const QString email = schoolEmailForUsername(username);
    co_return co_await m_store.isSharingEnabled(email);
}

QCoro::Task<> RemoteUsageSyncService::setSharingEnabled(QString username, bool enabled)
{
    const QString email = schoolEmailForUsername(username);
    co_await m_store.setSharingEnabled(email, enabled);
}

QCoro::Task<> RemoteUsageSyncService::synchronize(QString username)
{
    const QString email = schoolEmailForUsername(username);
    // With sharing off, no id is created and nothing is stored or sent.
    if (!co_await m_store.isSharingEnabled(email))
        co_return;
    // Read before the record is touched, so an unreadable app version leaves the store as it was.
    const GatewayInstallationMetadata metadata = gatewayInstallationMetadata(m_versionReader);

    std::optional<UsageSyncDeviceRecord> stored = co_await m_store.loadDevice(email);
    // An existing record is reused with its id, and with its token until a new one arrives, so
    // repeated enrolments name the same installation.
    const UsageSyncDeviceRecord record =
        stored ? *stored : UsageSyncDeviceRecord{createInstallationId(), std::nullopt};
    // Stored before anything is sent, so a failed enrolment keeps the id.
    co_await m_store.saveDevice(email, record);

    HttpRequest request;
    request.method = QByteArrayLiteral("POST");
    request.url = urlFor(u"/v1/enrollment");
    request.headers = {{QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")}};
    request.body = gatewayEnrolmentBody(email, record.installationId, metadata, kConsentVersion);
    request.limits.total = kRequestTimeout;

    const HttpResponse response = co_await requestWithRetry(std::move(request), [](int) {
        return QStringLiteral("服务端登记响应格式无效。");
    });
    // Exactly 201 counts as enrolled; even a 200 is refused.
    if (response.status != 201) {
        throw UsageSyncException(QStringLiteral("服务端登记失败（HTTP %1）。").arg(response.status));
    }
    QString parseError;
    const std::optional<JsonValue> answer = JsonValue::parse(response.body, &parseError);
    if (!answer)
        throw FormatError(QStringLiteral("enrolment answer is not JSON: %1").arg(parseError));
    if (!answer->isObject())
        throw UsageSyncException(QStringLiteral("服务端登记响应格式无效。"));
    const JsonValue &token = answer->value(u"device_token");
    // Checked before saving, so a malformed answer cannot replace the stored record.
    if (!token.isString() || !hasGatewayDeviceTokenPrefix(token.toString()))
        throw UsageSyncException(QStringLiteral("服务端没有返回有效设备令牌。"));

    const UsageSyncDeviceRecord enrolled{record.installationId, token.toString()};
    co_await m_store.saveDevice(email, enrolled);
}

QCoro::Task<> RemoteUsageSyncService::heartbeat(QString username)
{
    const QString email = schoolEmailForUsername(username);
    if (!co_await m_store.isSharingEnabled(email))
        co_return;

    const std::optional<UsageSyncDeviceRecord> record = co_await m_store.loadDevice(email);
    // Without a record or token there is nothing to authenticate with, and control drops to the
    // enrolment at the end.
    if (record && record->deviceToken) {
        const GatewayInstallationMetadata metadata = gatewayInstallationMetadata(m_versionReader);
        JsonWriter body;
        body.beginObject()
            .member(u"platform", metadata.platform)
            .member(u"app_version", metadata.appVersion)
            .endObject();

        HttpRequest request;
        request.method = QByteArrayLiteral("POST");
        request.url = urlFor(u"/v1/devices/current/heartbeat");
        request.headers = {{QByteArrayLiteral("Authorization"), "Bearer " + record->deviceToken->toUtf8()},
                           {QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")}};
        request.body = body.toUtf8();
        request.limits.total = kRequestTimeout;

        const HttpResponse response = co_await requestWithRetry(std::move(request), heartbeatFailure);
        // 204 ends the call; any status but 401 is an error and leaves the token in place for the
        // next heartbeat.
        if (response.status == 204)
            co_return;
        if (response.status != 401)
            throw UsageSyncException(heartbeatFailure(response.status));
        // The gateway no longer knows the token: enrol again under the same id.
        const UsageSyncDeviceRecord withoutToken{record->installationId, std::nullopt};
        // Cleared before enrolling: should that fail, the next heartbeat goes straight to
        // enrolment instead of sending the refused token again.
        co_await m_store.saveDevice(email, withoutToken);
    }
    // Checks the sharing switch and loads the record afresh, so it sees the record saved just
    // above.
    co_await synchronize(username);
}

// Does not look at the sharing switch, so data can still be deleted after sharing was turned off.
// The switch itself stays as it is.
QCoro::Task<> RemoteUsageSyncService::deleteRemoteData(QString username)
{
    const QString email = schoolEmailForUsername(username);
    const std::optional<UsageSyncDeviceRecord> record = co_await m_store.loadDevice(email);
    if (record && record->deviceToken) {
        HttpRequest request;
        request.method = QByteArrayLiteral("DELETE");
        request.url = urlFor(u"/v1/me");
        request.headers = {{QByteArrayLiteral("Authorization"), "Bearer " + record->deviceToken->toUtf8()}};
        request.limits.total = kRequestTimeout;
        // Set here because this request bypasses requestWithRetry, which sets the limit for the
        // others.
        request.limits.maxBodyBytes = kMaxAnswerBytes;

        HttpResponse response;
        try {
            // Sent once: a time-out or a 503 is reported to the user at once, not repeated.
            response = co_await m_gateway.http->send(std::move(request));
        } catch (const HttpTransportException &error) {
            if (error.kind() == HttpTransportException::Kind::TooLarge)
                throw UsageSyncException(deletionFailure(error.status()));
            throw UsageSyncException(QStringLiteral("远端数据删除网络连接不稳定，请稍后重试。"));
        }
        // 401: the token is void already, so nothing remains to delete remotely.
        if (response.status != 204 && response.status != 401)
            throw UsageSyncException(deletionFailure(response.status));
    }
    // Reached when the gateway confirmed, the token was void or there was none. After a failure
    // above the record stays, since its token is needed to ask again. Once it is gone, a later
    // enrolment creates a new installation id.
    co_await m_store.deleteDevice(email);
}

} // namespace velmira
