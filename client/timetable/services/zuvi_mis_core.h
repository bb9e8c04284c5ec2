#pragma once

// The shared state of ZuviMisHttpClient and the steps its operations are built
// from: the session-operation queue, the request primitive with its redirect
// and trust rules, the cookie jar, JSON requests and the SSO, MIS and portal
// sessions. Only the client's own sources include this.

#include "core/clock.h"
#include "core/http_transport.h"
#include "core/json_value.h"
#include "core/serial_chain.h"
#include "models/official_web_target.h"
#include "services/web_cookie.h"
#include "timetable/services/zuvi_mis_client.h"
#include "timetable/services/zuvi_mis_http_client.h"

#include <QCoro/QCoroTask>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace velmira::zuvi_mis {

// Every message the client raises itself.
namespace message {
inline const QString kSessionChanged = QStringLiteral("登录状态已变化，请重新打开页面。");
inline const QString kTooManyRedirects = QStringLiteral("请求跳转过多，请稍后重试。");
inline const QString kUntrustedHop = QStringLiteral("请求跳转到了不受信任的学校地址。");
inline const QString kCertificate = QStringLiteral("学校系统安全证书链暂不可用，请更新客户端或联系学校。");
inline const QString kTooLarge = QStringLiteral("学校接口返回的数据超过安全大小限制。");
inline const QString kCrossOriginBody = QStringLiteral("为保护登录信息，已拒绝跨来源转发请求内容。");
inline const QString kBadFormat = QStringLiteral("接口返回格式异常。");
inline const QString kNoPublicKey = QStringLiteral("未获取到统一认证公钥。");
inline const QString kCaptcha = QStringLiteral("统一认证要求验证码，当前版本暂不支持。");
inline const QString kLoginFailed = QStringLiteral("统一认证登录失败。");
inline const QString kPortalSessionFailed = QStringLiteral("统一门户会话建立失败，请重新登录后重试。");
inline const QString kPortalEntryFailed = QStringLiteral("未能打开统一门户入口。");
inline const QString kMisSessionFailed = QStringLiteral("MIS 会话建立失败，请重新登录后重试。");
inline const QString kMisEntryFailed = QStringLiteral("未能打开 MIS 单点登录入口。");
inline const QString kMisLoginExpired = QStringLiteral("MIS 登录状态已失效，请稍后重试。");
inline const QString kTimetableUnreadable = QStringLiteral("MIS 课表解析失败，请稍后重试。");
inline const QString kExamLoginExpired = QStringLiteral("MIS 考试时间登录状态已失效，请稍后重试。");
inline const QString kNoPortalAccount = QStringLiteral("未获取到统一门户账号信息。");
inline const QString kPortalProfileFailed = QStringLiteral("统一门户用户信息加载失败。");
inline const QString kPhotoFormat = QStringLiteral("统一门户学生照片格式异常。");
inline const QString kOfficialSessionFailed = QStringLiteral("学校系统会话建立失败，请稍后重试。");
} // namespace message

// 408, 429 and every status from 500 up.
bool isRetryableStatus(int status);
// "<prefix>请求失败（HTTP <status>）。", retryable as above, asking for a rebuild
// on 401 and 403 when `rebuildOnAuth` is set.
ZuviMisException statusFailure(const QString &prefix, int status, bool rebuildOnAuth);

// The bodies every call accepts unless it names its own limit: far above any
// page or answer of these systems, small enough to keep a broken server from
// filling the memory.
inline constexpr qint64 kDefaultMaxResponseBytes = 8 * 1024 * 1024;

// The result of one request, after every redirect.
struct Response {
    QUrl uri;
    int statusCode = 0;
    QString body; // UTF-8, malformed sequences replaced
    QByteArray bodyBytes;
    std::optional<QString> mimeType; // "type/subtype", lower case
};

struct Core {
    QString ssoBaseUrl;
    QString misBaseUrl;
    QString portalBaseUrl;
    QUrl sso, mis, portal;
    QString cookieDomain;
    QString misServiceId;
    QString portalServiceId;
    Clock *clock = nullptr;
    std::unique_ptr<HttpTransport> http;
    std::chrono::milliseconds requestTimeout{20000};

    WebCookieJar jar;
    SerialChain chain;
    qint64 sessionGeneration = 0;
    std::optional<qint64> activeGeneration;
    std::optional<QString> ssoUsername;
    bool misSessionValid = false;
    bool portalSessionValid = false;
    bool closed = false;
};

using CorePtr = std::shared_ptr<Core>;

// The state of a new client; throws FormatError for bad settings.
CorePtr makeCore(const ZuviMisHttpClient::Options &options);

// ---- Queue and guards ----------------------------------------------------------

// Passes only while a session operation of the current generation runs.
void ensureActiveSession(const Core &core);
// Empties the jar, forgets the SSO user and both sessions.
void resetSessionState(Core &core);

template <typename T>
QCoro::Task<T> runGuarded(CorePtr core, qint64 generation, std::function<QCoro::Task<T>()> operation)
{
    if (core->closed || core->sessionGeneration != generation)
        throw ZuviMisException(message::kSessionChanged);
    core->activeGeneration = generation;
    struct ClearActive {
        Core &core;
        qint64 generation;
        ~ClearActive()
        {
            if (core.activeGeneration == generation)
                core.activeGeneration.reset();
        }
    } clearActive{*core, generation};
    if constexpr (std::is_void_v<T>) {
        co_await operation();
        ensureActiveSession(*core);
    } else {
        T result = co_await operation();
        ensureActiveSession(*core);
        co_return result;
    }
}

// Queues `operation` behind every earlier one; it fails with the changed
// message when the session was cleared or the client disposed before it ran,
// and its result is dropped the same way when that happens while it runs.
template <typename T>
QCoro::Task<T> serializeSessionOperation(CorePtr core, std::function<QCoro::Task<T>()> operation)
{
    const qint64 generation = core->sessionGeneration;
    auto step = [core, generation, operation]() { return runGuarded<T>(core, generation, operation); };
    co_return co_await core->chain.run(std::move(step));
}

// ---- Requests ------------------------------------------------------------------

// Sets a header, replacing every one of the same name (compared ignoring case).
void setHeader(HttpHeaders &headers, const QByteArray &name, const QByteArray &value);
void removeHeader(HttpHeaders &headers, QByteArrayView name);

struct Request {
    QByteArray method = QByteArrayLiteral("GET");
    QUrl uri;
    HttpHeaders headers;
    std::optional<QByteArray> body;
    qint64 maxResponseBytes = kDefaultMaxResponseBytes;
};

struct RedirectRequest {
    QByteArray method;
    std::optional<QByteArray> body;
    HttpHeaders headers;
};

bool isTrustedCookieOrigin(const Core &core, const QUrl &uri);
bool isTrustedRequestUri(const Core &core, const QUrl &uri);

// One request with manual redirects (at most 8), the trust rules, the jar's
// cookies and the generation checks around every wait.
QCoro::Task<Response> request(CorePtr core, Request request);
// The next hop of a redirect, or a ZuviMisException.
RedirectRequest prepareRedirect(const Core &core, const std::optional<QByteArray> &body, const QUrl &current,
                                const HttpHeaders &headers, const QByteArray &method, int status, const QUrl &next);
// A GET of an HTML page ("accept" set for pages).
QCoro::Task<Response> getHtml(CorePtr core, QUrl uri);
// A JSON request: the answer must be an object.
QCoro::Task<JsonValue> requestJson(CorePtr core, QByteArray method, QUrl uri, std::optional<JsonValue> body = {},
                                   HttpHeaders headers = {});

// The lenient readers of the university's JSON.
std::optional<bool> boolOf(const JsonValue &value);
QString stringOf(const JsonValue &value);
// An object as is, anything else as an empty object.
JsonValue mapOf(const JsonValue &value);

// ---- Sessions ------------------------------------------------------------------

QUrl targetEntryUri(const Core &core, OfficialWebTarget target);
QString targetHost(const Core &core, OfficialWebTarget target);
bool looksLikeMisUri(const Core &core, const QUrl &uri);
bool looksLikePortalUri(const Core &core, const QUrl &uri);

// Makes sure the target's session is open for `username`: reuses a confirmed
// one, reopens it from the SSO session, or logs in afresh.
QCoro::Task<> ensureSession(CorePtr core, OfficialWebTarget target, QString password, QString username,
                            bool forceRebuild = false);
QCoro::Task<> loginToSso(CorePtr core, QString password, QString username);
QCoro::Task<Response> followHtmlRedirectPages(CorePtr core, Response response);
std::optional<QString> extractHtmlRedirectPath(const QString &html);
// True when the response is not a signed-in MIS page.
bool timetableResponseNeedsSessionRebuild(const Core &core, const Response &response);
QCoro::Task<JsonValue> requestPortalAccountList(CorePtr core);
bool portalAccountResponseIsAuthenticated(const JsonValue &answer);
// Drops the cookies scoped exactly to the target's entry host and the
// target's validity flag; the SSO's and the university domain's stay.
void invalidateTargetSession(Core &core, OfficialWebTarget target);
// "0." and five digits, then the clock's microseconds in lower-case hex.
QString randomPayload(const Core &core);
// UTF-8 percent-encoding of a query component, a blank as "+".
QString encodeQueryComponent(const QString &text);

} // namespace velmira::zuvi_mis
