/*
 * Runs the assistant's requests against its gateway for one account: consent is checked first,
 * then a device token is found or enrolled, then the HTTP request is sent and its answer becomes a
 * result or an exception with text for the user. Planning, capabilities and quota take the short
 * path through authorizedRequest, which renews the token once after a 401. Chat runs a longer loop
 * that shares a DurableChatState and a retry budget: when an answer is lost, the loop asks for the
 * outcome of the same request id before sending again. Coroutines here repeat their activity,
 * consent and lifetime checks after waits, because the user or the owner may have given up
 * meanwhile.
 */
#include "assistant/services/ai_assistant_service.h"

#include "config/app_config.h"
#include "core/async_outcome.h"
#include "core/detached_task.h"
#include "core/failure_log.h"
#include "core/format_error.h"
#include "core/json_writer.h"
#include "core/logging.h"
#include "core/saturating_cast.h"
#include "core/single_flight.h"
#include "assistant/services/ai_assistant_service_internal.h"
#include "services/installation_id.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QScopeGuard>
#include <QTimer>

#include <algorithm>

namespace velmira {

using namespace std::chrono_literals;

namespace {

// 2 MiB (2 * 1024 * 1024), the most that request() lets the transport read of an answer. Outgoing
// bodies are not bound by it: attachments alone may total 8 MiB.
constexpr qint64 kMaxBodyBytes = 2097152;
// Goes into the enrolment body. A new value does not re-enrol a device by itself, because
// ensureDeviceToken returns a stored token without comparing versions.
const QString kConsentVersion = QStringLiteral("2026-07-28-ai-history-sync-v1");

// Hashes the UTF-8 bytes and returns 64 lowercase hex digits. Consent keys are built from the
// result, so another encoding or digest would make stored choices unreachable.
QString sha256Hex(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Takes the place of an activity check the caller did not give, so that code calling the check
// directly, such as the poll in delayWithActiveCheck, has something to call.
bool alwaysActive()
{
    return true;
}

// The transport failure of a request as the user sees it.
[[noreturn]] void throwNetwork(bool chatTransport, const QString &message)
{
    // Chat requests get a type of their own because chatWithDurableStatus and reconcileChatStatus
    // catch it and start their recovery. Other operations end with the message.
    if (chatTransport)
        throw AiAssistantChatNetworkException(message);
    throw AiAssistantNetworkException(message);
}

// Sorts failures into those a chat can recover from, thrown by throwNetwork, and an oversized
// answer, which is a plain AiAssistantException and therefore ends a chat at once.
[[noreturn]] void throwForTransportFailure(const HttpTransportException &failure, bool chatTransport,
                                           const QString &tooLargeMessage)
{
    switch (failure.kind()) {
    case HttpTransportException::Kind::Timeout:
        throwNetwork(chatTransport, QStringLiteral("连接Pirra服务超时。"));
    case HttpTransportException::Kind::Socket:
        throwNetwork(chatTransport, QStringLiteral("网络连接出现波动。"));
    case HttpTransportException::Kind::TooLarge:
        throw AiAssistantException(tooLargeMessage);
    // Named one by one instead of under a default, so a compiler can warn when a new kind is
    // added. They share the general message below the switch.
    case HttpTransportException::Kind::Tls:
    case HttpTransportException::Kind::Protocol:
    case HttpTransportException::Kind::Aborted:
    case HttpTransportException::Kind::HttpStatus:
        break;
    }
    throwNetwork(chatTransport, QStringLiteral("网络传输出现波动。"));
}

// Returns nothing for malformed bytes, where QString::fromUtf8 would put replacement characters
// into the text. Stateless makes a sequence cut off at the end count as an error too.
std::optional<QString> decodeStrictUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    // decode() returns a lazy proxy; the conversion to QString does the work. With auto here,
    // hasError() would be asked before anything was decoded.
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// Keeps the newest ten messages in their order: of 13 messages, mid(3) returns the last ten. A
// shorter or empty history comes back unchanged.
QList<AssistantConversationMessage> lastTen(const QList<AssistantConversationMessage> &history)
{
    return history.size() <= 10 ? history : history.mid(history.size() - 10);
}

// Needs a writer inside an open object. An empty history still writes the key with an empty array.
void writeHistory(JsonWriter &writer, const QList<AssistantConversationMessage> &history)
{
    writer.key(u"history").beginArray();
    for (const AssistantConversationMessage &message : history)
        message.writeJson(writer);
    writer.endArray();
}

// Reports a retry, not a remote state, so the first field stays empty. The count is clamped to
// keep it within the total of ten; without a callback nothing happens.
void reportRecovery(const AssistantProgressCallback &progress, int used)
{
    if (progress)
        progress(AiAssistantRemoteProgress{std::nullopt, QStringLiteral("status_reconciliation"), std::min(used, 10),
                                           10});
}

const QString kGatewayUnavailable = QStringLiteral("Pirra服务网关暂时不可用。");

} // namespace

// ---- Ids and consent ----------------------------------------------------------------

QString createAssistantClientRequestId()
{
    // Drawn from the system generator because ids must not repeat: the gateway has an error code
    // of its own, client_request_id_conflict, for an id already used by a different request.
    quint8 bytes[16];
    QRandomGenerator::system()->generate(std::begin(bytes), std::end(bytes));
    // Sets the version nibble to 4 and the two variant bits to 10, as a random UUID needs: 0xAB in
    // byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF. Without this,
    // isAssistantClientRequestId would refuse most of the ids created here.
    bytes[6] = quint8((bytes[6] & 0x0F) | 0x40);
    bytes[8] = quint8((bytes[8] & 0x3F) | 0x80);
    const QString hex = QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(bytes), 16).toHex());
    // Cuts the 32 digits into 8-4-4-4-12. Byte 6 starts at digit 12 and byte 8 at digit 16, so the
    // version and the variant open the third and fourth groups.
    return hex.mid(0, 8) + u'-' + hex.mid(8, 4) + u'-' + hex.mid(12, 4) + u'-' + hex.mid(16, 4) + u'-'
        + hex.mid(20, 12);
}

// Accepts just the form created above: the whole string, lowercase, version 4, variant 8, 9, a or
// b. The same UUID in capitals fails. reconcileChatStatus appends the id to a URL path as it is,
// so callers have to pass this check first.
bool isAssistantClientRequestId(const QString &id)
{
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    return pattern.match(id).hasMatch();
}

// Used both to build keys and to watch them in the service's constructor, so the two stay in step.
// Choices stored under another prefix would read as never made.
QString SharedPreferencesAiAssistantConsentStore::keyPrefix()
{
    return QStringLiteral("zuvi.ai_assistant.enabled.");
}

// Puts a digest in the key instead of the address. The address is hashed exactly as given, so a
// difference in case leads to a different key; callers in the service pass the result of
// schoolEmailForUsername.
QString SharedPreferencesAiAssistantConsentStore::keyFor(const QString &email)
{
    return keyPrefix() + sha256Hex(email);
}

// A missing choice counts as no consent.
bool SharedPreferencesAiAssistantConsentStore::isEnabled(const QString &email) const
{
    return m_preferences->getBool(keyFor(email)).value_or(false);
}

// Keeps "never chosen" apart from "switched off", a difference isEnabled loses and isSwitchedOff
// needs.
std::optional<bool> SharedPreferencesAiAssistantConsentStore::storedValue(const QString &email) const
{
    return m_preferences->getBool(keyFor(email));
}

// Hands back the store's own result; the service's setEnabled turns false into an exception.
bool SharedPreferencesAiAssistantConsentStore::setEnabled(const QString &email, bool enabled)
{
    return m_preferences->setBool(keyFor(email), enabled);
}

// ---- Shared helpers -------------------------------------------------------------------

namespace assistant_gateway {

// Gives nothing for malformed JSON and also for valid JSON that is an array or a plain value. The
// chat code depends on this: a 502 without an object is handled like a lost connection.
std::optional<JsonValue> tryDecodeObject(const QString &body)
{
    std::optional<JsonValue> parsed = JsonValue::parse(QStringView(body));
    if (!parsed || !parsed->isObject())
        return std::nullopt;
    return parsed;
}

// The throwing form, for answers whose status already promises an object.
JsonValue decodeObject(const QString &body)
{
    std::optional<JsonValue> object = tryDecodeObject(body);
    if (!object)
        throw AiAssistantException(QStringLiteral("Pirra服务响应格式无效。"));
    return *object;
}

// An absent hint is fine, but a present one has to be a whole number of at least 0, otherwise this
// throws. A bad hint therefore fails the decoding of the entire error or status around it. Zero is
// accepted and leads to no wait.
std::optional<std::chrono::milliseconds> retryAfterFromJson(const JsonValue &value)
{
    if (value.isAbsent())
        return std::nullopt;
    const std::optional<qint64> millis = value.toInteger();
    if (!millis || *millis < 0)
        throw AiAssistantException(QStringLiteral("Pirra服务响应状态格式无效。"));
    return std::chrono::milliseconds(*millis);
}

// Expects the fields inside a "detail" object. If code, stage or retry_policy is missing or not a
// string, the answer counts as untyped and callers fall back on the bare HTTP status.
std::optional<AssistantTypedError> typedErrorFromObject(int statusCode, const JsonValue &object)
{
    const JsonValue &detail = object.value(u"detail");
    if (!detail.isObject())
        return std::nullopt;
    const JsonValue &code = detail.value(u"code");
    const JsonValue &stage = detail.value(u"stage");
    const JsonValue &policy = detail.value(u"retry_policy");
    if (!code.isString() || !stage.isString() || !policy.isString())
        return std::nullopt;
    return AssistantTypedError{statusCode, code.toString(), stage.toString(), policy.toString(),
                               retryAfterFromJson(detail.value(u"retry_after_ms"))};
}

// Can be called for any status: the chat loop runs it before looking for a 200, and an answer
// without "detail" simply gives nothing.
std::optional<AssistantTypedError> typedErrorFromBody(int statusCode, const QString &body)
{
    const std::optional<JsonValue> object = tryDecodeObject(body);
    if (!object)
        return std::nullopt;
    return typedErrorFromObject(statusCode, *object);
}

// Leaves by an exception on every path. The order of the tests decides the message: quota_exceeded
// wins even with a 503, and client_request_id_conflict is tested before the general 409 so that it
// keeps its more exact text.
void throwForTypedError(const AssistantTypedError &error, const QString &operationName)
{
    const int status = error.statusCode;
    const QString &code = error.code;
    // Carries the status, code, stage and policy beside the text, so a handler can tell failures
    // apart without reading the message.
    const auto remote = [&](const QString &message) {
        return AiAssistantRemoteStatusException(message, status, error.code, error.stage, error.retryPolicy);
    };
    if (status == 429 || code == u"quota_exceeded")
        throw AiAssistantQuotaExceededException();
    if (status == 422 || code == u"invalid_client_request_id")
        throw AiAssistantException(QStringLiteral("Pirra请求包含不支持或可能敏感的数据。"));
    if (code == u"client_request_id_conflict")
        throw remote(QStringLiteral("本次Pirra请求标识已被另一条不同请求使用，请不要重复发送同一请求。"));
    if (status == 409)
        throw remote(QStringLiteral("本次Pirra请求结果暂时无法确认，请不要重复发送同一请求。"));
    if (status == 410 || code == u"result_not_replayable")
        throw remote(QStringLiteral("本次Pirra回复已完成，但当前结果已无法安全重放。"));
    // The known provider codes get their own text; other codes on a 503 fall through to the
    // general one that names the operation.
    if (status == 503) {
        if (code == u"provider_not_configured")
            throw remote(QStringLiteral("Pirra暂未配置完成，请稍后再试。"));
        if (code == u"provider_auth_error")
            throw remote(QStringLiteral("Pirra服务配置暂时不可用，请联系管理员处理。"));
        if (code == u"provider_rate_limited")
            throw remote(QStringLiteral("Pirra服务暂时繁忙，请稍后再试。"));
        throw remote(operationName + QStringLiteral("暂时不可用，请稍后再试。"));
    }
    throw remote(operationName + QStringLiteral("失败（HTTP %1）。").arg(status));
}

// Compares with one exact status: enrolment expects 201 and would refuse a 200. It knows nothing
// of typed errors, so callers that want a message by code call throwForTypedError first.
void requireSuccess(int status, const QString &operationName, int expectedStatus)
{
    if (status == expectedStatus)
        return;
    if (status == 401)
        throw AiAssistantException(QStringLiteral("Pirra设备身份已失效，请重新启用Pirra。"));
    if (status == 503)
        throw AiAssistantException(QStringLiteral("Pirra暂未配置完成，请稍后再试。"));
    throw AiAssistantException(operationName + QStringLiteral("失败（HTTP %1）。").arg(status));
}

// Looks for fixed text in the lowercased question. A marker includes its colon or equals sign, so
// "Password: x" is refused while a question about passwords in general passes.
bool containsCredentialMarker(const QString &question)
{
    static const QStringList markers = {
        QStringLiteral("password:"), QStringLiteral("password="), QStringLiteral("cookie:"),
        QStringLiteral("cookie="),   QStringLiteral("authorization: bearer"), QStringLiteral("moodle_token:"),
        QStringLiteral("moodle_token="),
    };
    const QString lower = question.toLower();
    return std::any_of(markers.cbegin(), markers.cend(), [&](const QString &m) { return lower.contains(m); });
}

// Throws at the first rule broken: the count, then each attachment, then the total. An empty list
// passes.
void validateAttachments(const QList<AssistantInputAttachment> &attachments, int maxCount)
{
    static const QStringList types = {
        QStringLiteral("image/jpeg"), QStringLiteral("image/png"),        QStringLiteral("image/webp"),
        QStringLiteral("image/gif"),  QStringLiteral("text/plain"),       QStringLiteral("text/markdown"),
        QStringLiteral("text/csv"),   QStringLiteral("application/json"), QStringLiteral("application/xml"),
        QStringLiteral("text/xml"),   QStringLiteral("application/yaml"),
    };
    if (attachments.size() > maxCount)
        throw AiAssistantException(QStringLiteral("一次最多添加 %1 个附件。").arg(maxCount));
    qint64 total = 0;
    for (const AssistantInputAttachment &attachment : attachments) {
        // Length in UTF-16 units without outer spaces, so a name made of spaces counts as empty.
        // The attachment itself is not changed.
        const qsizetype nameLength = attachment.name.trimmed().size();
        if (nameLength < 1 || nameLength > 255)
            throw AiAssistantException(QStringLiteral("附件名称无效。"));
        // Normalised for the comparison alone: " IMAGE/PNG " is accepted, and the attachment keeps
        // its spelling.
        const QString type = attachment.mimeType.trimmed().toLower();
        if (!types.contains(type))
            throw AiAssistantException(QStringLiteral("Pirra目前只支持图片和常见文本文件。"));
        const qint64 size = attachment.bytes.size();
        // From 1 byte to 5 MiB (5 * 1024 * 1024); empty files are refused.
        if (size < 1 || size > 5242880)
            throw AiAssistantException(QStringLiteral("单个附件大小需在 5 MB 以内。"));
        // What is not an image has the tighter limit of 256 KiB, JSON, XML and YAML included. A
        // 300 KiB CSV passes the check above and fails here.
        if (!type.startsWith(u"image/") && size > 262144)
            throw AiAssistantException(QStringLiteral("单个文本附件不能超过 256 KB。"));
        total += size;
    }
    // 8 MiB over all attachments: two images of 4 MiB fit exactly, while two of 5 MiB each pass on
    // their own and fail together.
    if (total > 8388608)
        throw AiAssistantException(QStringLiteral("附件总大小不能超过 8 MB。"));
}

// All three conditions have to hold. A new id gives the gateway no way to match the question with
// the earlier attempt, so its explicit "new_request" is required. A 503 with the same code and
// policy is not enough.
bool canSafelyStartNewRequest(const AssistantTypedError &error)
{
    return error.statusCode == 502 && error.retryPolicy == u"new_request" && error.code.startsWith(u"provider_");
}

// Needs both a policy that allows another attempt and a code from the list, so an unknown code is
// not retried even if its policy would permit it.
bool isRetryableAgentTypedError(const QString &retryPolicy, const QString &code)
{
    static const QSet<QString> codes = {
        QStringLiteral("idempotency_capacity_exhausted"), QStringLiteral("provider_agent_error"),
        QStringLiteral("provider_connection_timeout"),    QStringLiteral("provider_destination_timeout"),
        QStringLiteral("provider_destination_unresolved"), QStringLiteral("provider_http_error"),
        QStringLiteral("provider_rate_limited"),          QStringLiteral("provider_server_error"),
        QStringLiteral("provider_timeout"),               QStringLiteral("provider_transport_error"),
        QStringLiteral("provider_unavailable"),
    };
    return (retryPolicy == u"new_request" || retryPolicy == u"retry_after") && codes.contains(code);
}

// The status is the first gate: a 429 or a 500 is not retried, whatever its body says. Behind the
// gate an untyped answer counts as retryable, while a typed one must also pass the check of its
// policy and code.
bool isRetryableAgentResponse(int status, const std::optional<AssistantTypedError> &error)
{
    if (status != 408 && status != 425 && status != 502 && status != 503 && status != 504)
        return false;
    return !error || isRetryableAgentTypedError(error->retryPolicy, error->code);
}

} // namespace assistant_gateway

using namespace assistant_gateway;

// ---- Construction ---------------------------------------------------------------------

RemoteAiAssistantService::RemoteAiAssistantService(std::shared_ptr<SecureStore> secureStore,
                                                   PreferenceStore &preferences,
                                                   AppPackageInfoReader versionReader, Options options,
                                                   QObject *parent)
    : QObject(parent), m_secureStore(std::move(secureStore)), m_devices(*m_secureStore, preferences),
      m_preferences(&preferences),
      m_consent(options.consent ? std::move(options.consent)
                                : std::make_shared<SharedPreferencesAiAssistantConsentStore>(preferences)),
      m_versionReader(std::move(versionReader)),
      m_baseUrl(options.baseUrl ? AppConfig::normalizedHttpsBaseUrl(*options.baseUrl, u"SYNC_SERVICE_BASE_URL")
                                : AppConfig::syncServiceBaseUrl()),
      m_clock(options.clock ? options.clock : &SystemClock::instance()),
      m_http(options.httpClient ? std::move(options.httpClient) : createAppHttpClient()),
      m_requestTimeout(options.requestTimeout), m_agentAttemptTimeout(options.agentAttemptTimeout)
{
    // Without a delay from the options, waits follow m_clock, the same clock that measures the
    // polling limit in reconcileChatStatus.
    m_delay = options.delay ? std::move(options.delay) : clockDelay(*m_clock);
    // Each window has a client of its own over the process's one store: a
    // switch made in one reaches the others.
    // The watch ends with this client, and the timer with its context.
    m_consentWatch = preferences.watchKeys(SharedPreferencesAiAssistantConsentStore::keyPrefix(), [this](const QString &) {
        // The signal leaves from the event loop and not from inside the watch callback. m_disposed
        // is read at that later moment, since dispose() may have come in between.
        QTimer::singleShot(0, this, [this] {
            if (!m_disposed)
                Q_EMIT consentChanged();
        });
    });
}

RemoteAiAssistantService::~RemoteAiAssistantService()
{
    // Runs before the members are destroyed. A coroutine resumed afterwards finds its guard dead
    // and throws the cancellation instead of touching them.
    m_lifetime.end();
}

// Silences consentChanged and closes the HTTP client but leaves m_lifetime running, so guards
// still count the object as alive until it is destroyed.
void RemoteAiAssistantService::dispose()
{
    m_disposed = true;
    m_http->close();
}

// ---- One request ----------------------------------------------------------------------

QCoro::Task<RemoteAiAssistantService::Response> RemoteAiAssistantService::request(
    QByteArray method, QString path, std::optional<QByteArray> jsonBody, bool retryableChatTransport,
    std::chrono::milliseconds timeout, std::optional<QString> token)
{
    // Any HTTP status comes back as an ordinary Response for the caller to judge; exceptions mean
    // a transport, size or encoding failure, or that the client is gone. The parameters are values
    // because the coroutine may outlive the caller's temporaries.
    HttpRequest request;
    request.method = method;
    request.url = QUrl(m_baseUrl + path);
    request.headers.append({QByteArrayLiteral("Accept"), QByteArrayLiteral("application/json")});
    if (token)
        request.headers.append({QByteArrayLiteral("Authorization"), "Bearer " + token->toUtf8()});
    if (jsonBody) {
        request.headers.append({QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")});
        request.body = *jsonBody;
    }
    // The timeout bounds the head and the inactivity separately, not the exchange as a whole, so a
    // steady answer may take longer than the timeout in total.
    request.limits.head = timeout;
    request.limits.inactivity = timeout;
    // An answer trickled below the floor is given up, however short its gaps.
    request.limits.minimumRate = kFileDownloadMinimumRate;
    request.limits.maxBodyBytes = kMaxBodyBytes;

    HttpResponse response;
    // Every operation goes through here: one that outlives its client ends
    // with the cancellation instead of resuming into it.
    const Lifetime::Guard alive = m_lifetime.guard();
    try {
        response = co_await m_http->send(std::move(request));
    } catch (const HttpTransportException &failure) {
        // Asked before the failure is translated. Otherwise a chat would take it for a lost
        // connection and start recovering through an object that no longer exists.
        if (!alive)
            throw AiAssistantOperationCancelledException();
        throwForTransportFailure(failure, retryableChatTransport, QStringLiteral("Pirra服务响应过大，已停止读取。"));
    } catch (const HttpSinkError &) {
        if (!alive)
            throw AiAssistantOperationCancelledException();
        throwNetwork(retryableChatTransport, QStringLiteral("网络传输出现波动。"));
    }
    if (!alive)
        throw AiAssistantOperationCancelledException();
    // Comes before any look at the status, so an error answer has to be valid UTF-8 as well. The
    // exception is not the network type, so a chat does not retry after it.
    std::optional<QString> text = decodeStrictUtf8(response.body);
    if (!text)
        throw AiAssistantException(QStringLiteral("Pirra服务响应编码无效。"));
    co_return Response{response.status, std::move(*text)};
}

// An empty check means the operation cannot be cancelled this way and counts as active.
void RemoteAiAssistantService::requireActive(const AssistantOperationActive &active) const
{
    if (active && !active())
        throw AiAssistantOperationCancelledException();
}

// Activity is asked first, so an operation that is both cancelled and without consent ends as
// cancelled.
void RemoteAiAssistantService::requireEnabled(const QString &email, const AssistantOperationActive &active) const
{
    requireActive(active);
    if (!m_consent->isEnabled(email))
        throw AiAssistantConsentRequiredException();
    requireActive(active);
}

QCoro::Task<> RemoteAiAssistantService::delayWithActiveCheck(std::chrono::milliseconds duration,
                                                             AssistantOperationActive active)
{
    requireActive(active);
    // A duration of zero, as a retry-after of 0 gives, creates neither a timer nor a wait.
    if (duration.count() > 0) {
        // A turn the user has given up (switched off, signed out) stops
        // waiting at once rather than when the wait ends: the activity check
        // is asked every 200 ms while the wait itself runs on to its end.
        AsyncOutcome<void> ended;
        // The wait and the outcome are parameters, not captures: the lambda object is gone after
        // this statement, while the coroutine frame keeps its parameters until it ends.
        startDetached([](QCoro::Task<> wait, AsyncOutcome<void> ended) -> QCoro::Task<> {
            try {
                co_await std::move(wait);
            } catch (...) {
                // Ending early or late, the turn checks whether it is still wanted.
                logCurrentFailure(lcAssistant, QStringLiteral("waiting before the next attempt"), QtDebugMsg);
            }
            ended.setValue();
        }(m_delay(duration), ended), lcAssistant, "wait");
        auto *poll = new QTimer;
        // The timer has no parent, so this guard is its owner on normal and exceptional exits
        // alike. deleteLater is used because the coroutine may resume from inside the timer's own
        // timeout handler, where a plain delete would destroy the running sender.
        const auto dropPoll = qScopeGuard([poll] {
            poll->stop();
            poll->deleteLater();
        });
        poll->setInterval(200);
        // Holds copies, since the handler lives in the timer. Both copies of ended stand for one
        // outcome, so either the finished wait or a failed activity check can wake the coroutine.
        QObject::connect(poll, &QTimer::timeout, [active, ended]() mutable {
            if (!active())
                ended.setValue();
        });
        poll->start();
        co_await ended;
    }
    // Both ways of waking lead here, and the outcome does not say which it was. This check turns
    // an early wake into the cancellation.
    requireActive(active);
}

// ---- Device identity ------------------------------------------------------------------

QCoro::Task<QString> RemoteAiAssistantService::ensureDeviceToken(QString email, AssistantOperationActive active)
{
    // Returns a usable stored token without any network traffic; otherwise it enrols, with
    // concurrent callers for one email sharing a single enrolment.
    requireActive(active);
    const Lifetime::Guard alive = m_lifetime.guard();
    const std::optional<UsageSyncDeviceRecord> record = co_await m_devices.loadDevice(email);
    if (!alive)
        throw AiAssistantOperationCancelledException();
    requireActive(active);
    // A stored token without the gateway's prefix counts as none and leads to a new enrolment.
    if (record && record->deviceToken && hasGatewayDeviceTokenPrefix(*record->deviceToken))
        co_return *record->deviceToken;

    // setEnabled looks in the same map to find an enrolment it must wait for before it removes the
    // identity.
    std::shared_ptr<SingleFlight<QString>> flight = m_enrolments.value(email);
    if (!flight) {
        flight = std::make_shared<SingleFlight<QString>>();
        m_enrolments.insert(email, flight);
    }
    if (!flight->isRunning())
        requireActive(active);
    // An enrolment in flight is joined, whoever started it; its own activity
    // check belongs to its starter.
    std::function<QCoro::Task<QString>()> start = [this, email, active]() { return enroll(email, active); };
    const QString token = co_await flight->run(std::move(start));
    // Each caller asks its own check after the shared result: one that gave up gets the
    // cancellation, while the others still receive the token.
    requireActive(active);
    co_return token;
}

QCoro::Task<QString> RemoteAiAssistantService::enroll(QString email, AssistantOperationActive active)
{
    // The order matters: local metadata first, so a failure there leaves the store untouched, then
    // the installation id, then the request, and the token last.
    requireActive(active);
    GatewayInstallationMetadata metadata;
    try {
        metadata = gatewayInstallationMetadata(m_versionReader);
    } catch (const UsageSyncException &failure) {
        // Rethrown as the assistant's own exception type, so callers need not know the usage sync
        // types.
        throw AiAssistantException(failure.message());
    }
    requireActive(active);
    const Lifetime::Guard alive = m_lifetime.guard();
    auto requireAlive = [&alive] {
        if (!alive)
            throw AiAssistantOperationCancelledException();
    };
    std::optional<UsageSyncDeviceRecord> stored = co_await m_devices.loadDevice(email);
    requireAlive();
    requireActive(active);
    // Carries the installation id without a token. The save below writes an existing record
    // unchanged, so its old token stays until a new one has arrived.
    const UsageSyncDeviceRecord record =
        stored ? UsageSyncDeviceRecord{stored->installationId, std::nullopt}
               : UsageSyncDeviceRecord{createInstallationId(), std::nullopt};
    // Stored first: a failed enrolment keeps the installation id for the next.
    co_await m_devices.saveDevice(email, stored ? *stored : record);
    requireAlive();
    requireActive(active);

    const QByteArray body = gatewayEnrolmentBody(email, record.installationId, metadata, kConsentVersion);
    const Response response = co_await request(QByteArrayLiteral("POST"), QStringLiteral("/v1/enrollment"), body,
                                               false, m_requestTimeout, std::nullopt);
    requireAlive();
    requireSuccess(response.status, QStringLiteral("启用Pirra"), 201);
    const JsonValue answer = decodeObject(response.body);
    const JsonValue &token = answer.value(u"device_token");
    // The same test ensureDeviceToken applies to a stored token. Without it, a token could be
    // saved here that the next call would refuse, causing an enrolment every time.
    if (!token.isString() || !hasGatewayDeviceTokenPrefix(token.toString()))
        throw AiAssistantException(QStringLiteral("服务端没有返回有效设备身份。"));
    // Saved before it is returned, so waiting callers do not receive a token the store lacks. The
    // installation id stays the one that was enrolled.
    co_await m_devices.saveDevice(email, UsageSyncDeviceRecord{record.installationId, token.toString()});
    co_return token.toString();
}

QCoro::Task<> RemoteAiAssistantService::clearDeviceToken(QString email, AssistantOperationActive active)
{
    // Drops the token but keeps the installation id, so the next enrolment is for the same
    // installation. Consent is checked around each step, because a user who has switched off must
    // not be enrolled again by a retry.
    requireEnabled(email, active);
    const std::optional<UsageSyncDeviceRecord> record = co_await m_devices.loadDevice(email);
    requireEnabled(email, active);
    if (record)
        co_await m_devices.saveDevice(email, UsageSyncDeviceRecord{record->installationId, std::nullopt});
    requireEnabled(email, active);
}

QCoro::Task<RemoteAiAssistantService::Response> RemoteAiAssistantService::authorizedRequest(
    QString username, SendStep step, AssistantOperationActive active)
{
    // Runs step once, and a second time with a new token after a 401. The second answer is
    // returned as it is, even another 401, so there is no loop. Step must therefore be callable
    // twice.
    const QString email = schoolEmailForUsername(username);
    requireEnabled(email, active);
    QString token = co_await ensureDeviceToken(email, active);
    requireActive(active);
    Response response = co_await step(token);
    requireActive(active);
    if (response.status != 401)
        co_return response;

    co_await clearDeviceToken(email, active);
    token = co_await ensureDeviceToken(email, active);
    // Enrolment may have taken a while, so consent is asked again just before the second send.
    requireEnabled(email, active);
    response = co_await step(token);
    requireActive(active);
    co_return response;
}

// ---- Consent --------------------------------------------------------------------------

QCoro::Task<bool> RemoteAiAssistantService::isEnabled(QString username)
{
    const QString email = schoolEmailForUsername(username);
    co_return m_consent->isEnabled(email);
}

QCoro::Task<bool> RemoteAiAssistantService::isSwitchedOff(QString username)
{
    const QString email = schoolEmailForUsername(username);
    // A choice never made is an empty optional, which does not equal false, so a new user is not
    // reported as switched off.
    co_return m_consent->storedValue(email) == std::optional<bool>(false);
}

QCoro::Task<> RemoteAiAssistantService::setEnabled(QString username, bool enabled)
{
    const QString email = schoolEmailForUsername(username);
    const auto store = [this, &email](bool value) {
        if (!m_consent->setEnabled(email, value))
            throw AiAssistantException(QStringLiteral("无法保存Pirra数据处理偏好。"));
    };
    // Switching on gets the token first and stores the choice second: if enrolment fails, the
    // stored choice stays as it was.
    if (enabled) {
        co_await ensureDeviceToken(email, AssistantOperationActive(alwaysActive));
        store(true);
        co_return;
    }
    // Switching off stores the choice first. From here on requireEnabled stops running operations,
    // even if the remote deletion below fails.
    store(false);
    // A running enrolment would save its token after the record had been deleted and so bring the
    // identity back. It is waited for, not cancelled.
    if (const std::shared_ptr<SingleFlight<QString>> flight = m_enrolments.value(email);
        flight && flight->isRunning()) {
        // run() wants a starter, but the flight is already running and is joined, so this one only
        // fills the parameter.
        std::function<QCoro::Task<QString>()> none = []() -> QCoro::Task<QString> { co_return QString(); };
        try {
            co_await flight->run(std::move(none));
        } catch (...) {
            // Its outcome does not matter: the identity is removed either way.
            logCurrentFailure(lcAssistant, QStringLiteral("enrolment of the removed identity"), QtDebugMsg);
        }
    }
    // The usage sync uses the same device record, so while sharing is on, the identity is kept
    // both remotely and locally.
    if (!co_await m_devices.isSharingEnabled(email))
        co_await deleteRemoteIdentity(email);
}

QCoro::Task<> RemoteAiAssistantService::deleteRemoteIdentity(QString email)
{
    // Remote first, local last: if the DELETE fails, the record with its token is still there for
    // another attempt. Without a token there is nothing to authorise a request with, and just the
    // local record goes.
    const std::optional<UsageSyncDeviceRecord> record = co_await m_devices.loadDevice(email);
    if (record && record->deviceToken) {
        const Response response = co_await request(QByteArrayLiteral("DELETE"), QStringLiteral("/v1/me"),
                                                   std::nullopt, false, m_requestTimeout, *record->deviceToken);
        // A 401 passes like a 204: the gateway no longer accepts this token, so keeping it would
        // not help a later attempt.
        if (response.status != 204 && response.status != 401)
            throw AiAssistantException(QStringLiteral("远端Pirra数据删除失败（HTTP %1）。").arg(response.status));
    }
    co_await m_devices.deleteDevice(email);
}

// ---- Chat and planning ----------------------------------------------------------------

namespace {

// A request status as the status endpoint reports it.
struct RequestStatus {
    QString status;
    QString code;
    QString stage;
    QString retryPolicy;
    std::optional<std::chrono::milliseconds> retryAfter;
    // Empty until the gateway delivers an answer. A completed status without a result is reported
    // by throwForStatus as no longer replayable.
    std::optional<AssistantChatResult> result;

    static RequestStatus fromJson(const JsonValue &object)
    {
        const auto invalid = [] { return AiAssistantException(QStringLiteral("Pirra服务响应状态格式无效。")); };
        // Missing, non-string and blank values all fail, so the comparisons on these fields later
        // on need not consider empty text. The value is returned untrimmed.
        const auto required = [&](QStringView key) {
            const JsonValue &value = object.value(key);
            if (!value.isString() || value.toString().trimmed().isEmpty())
                throw invalid();
            return value.toString();
        };
        RequestStatus status;
        status.status = required(u"status");
        status.code = required(u"code");
        status.stage = required(u"stage");
        status.retryPolicy = required(u"retry_policy");
        // Its type is checked but its value is not kept; whether a result is present decides.
        const JsonValue &replayable = object.value(u"result_replayable");
        if (!replayable.isUndefined() && !replayable.isBool())
            throw invalid();
        status.retryAfter = retryAfterFromJson(object.value(u"retry_after_ms"));
        const JsonValue &result = object.value(u"result");
        if (!result.isUndefined()) {
            if (!result.isObject())
                throw invalid();
            status.result = AssistantChatResult::fromJson(result);
        }
        return status;
    }
};

// Adds the request's own state to the test for typed errors: it has to have failed, not merely to
// carry a provider code. httpStatus is that of the status lookup, so the lookup too must have
// answered 502.
bool canSafelyStartNewRequestFromStatus(const RequestStatus &status, int httpStatus)
{
    return canSafelyStartNewRequest(AssistantTypedError{httpStatus, status.code, status.stage, status.retryPolicy, {}})
        && (status.status == u"failed_transient" || status.status == u"failed_permanent");
}

// The HTTP status of the lookup and the reported state count side by side, and the first match
// wins. A 200 reporting "completed" without a result gives the message that the answer can no
// longer be replayed, and "ambiguous" warns against sending again whatever the HTTP status.
[[noreturn]] void throwForStatus(const RequestStatus &status, int httpStatus)
{
    const auto remote = [&](const QString &message) {
        return AiAssistantRemoteStatusException(message, httpStatus, status.code, status.stage, status.retryPolicy);
    };
    if (httpStatus == 429 || status.code == u"quota_exceeded")
        throw AiAssistantQuotaExceededException();
    if (httpStatus == 422 || status.code == u"invalid_client_request_id")
        throw AiAssistantException(QStringLiteral("Pirra请求包含不支持或可能敏感的数据。"));
    if (httpStatus == 409 || status.status == u"ambiguous")
        throw remote(QStringLiteral("本次Pirra请求结果暂时无法确认，请不要重复发送同一请求。"));
    if (httpStatus == 410 || (status.status == u"completed" && !status.result))
        throw remote(QStringLiteral("本次Pirra回复已完成，但当前结果已无法安全重放。"));
    if (httpStatus == 503 || status.code == u"provider_not_configured") {
        throwForTypedError(
            AssistantTypedError{httpStatus, status.code, status.stage, status.retryPolicy, status.retryAfter},
            QStringLiteral("请求Pirra"));
    }
    throw remote(QStringLiteral("本次Pirra请求未能完成（HTTP %1）。").arg(httpStatus));
}

} // namespace

QCoro::Task<AssistantChatResult> RemoteAiAssistantService::chat(ChatRequest request)
{
    return runChat(std::move(request), QStringLiteral("assistant"));
}

QCoro::Task<AssistantChatResult> RemoteAiAssistantService::studyChat(ChatRequest request)
{
    // Study mode drops the context the caller supplied. The body still has the key, written from
    // an empty payload.
    request.context = AssistantContextPayload();
    return runChat(std::move(request), QStringLiteral("study"));
}

QCoro::Task<AssistantChatResult> RemoteAiAssistantService::runChat(ChatRequest chatRequest, QString mode)
{
    // The checks up to the request id are local, so a bad question or attachment ends the chat
    // before any enrolment or traffic.
    const AssistantOperationActive active =
        chatRequest.isOperationActive ? chatRequest.isOperationActive : AssistantOperationActive(alwaysActive);
    requireActive(active);
    const QString question = chatRequest.question.trimmed();
    const bool study = mode == u"study";
    // Counted in UTF-16 units after trimming, so an emoji outside the basic plane counts as two.
    const qsizetype maxLength = study ? kStudyChatMaxPromptLength : 4000;
    if (question.isEmpty() || question.size() > maxLength)
        throw AiAssistantException(QStringLiteral("问题需要包含 1 至 %1 个字符。").arg(maxLength));
    if (containsCredentialMarker(question))
        throw AiAssistantException(QStringLiteral("问题中疑似包含密码、Cookie 或令牌，请移除后重试。"));
    validateAttachments(chatRequest.attachments, study ? kStudyChatMaxAttachments : 3);
    const QString email = schoolEmailForUsername(chatRequest.username);
    if (!m_consent->isEnabled(email))
        throw AiAssistantConsentRequiredException();
    requireActive(active);
    if (!isAssistantClientRequestId(chatRequest.clientRequestId))
        throw AiAssistantException(QStringLiteral("Pirra请求标识无效。"));

    // Shared with the operation below so that it outlives a single run: a run with another token
    // after Unauthorized continues with the current request id and still knows that an outcome is
    // open.
    auto state = std::make_shared<DurableChatState>();
    state->clientRequestId = chatRequest.clientRequestId;
    state->mode = mode;
    state->question = question;
    state->history = lastTen(chatRequest.history);
    // The context and attachments are moved out; the username in chatRequest is still needed
    // further down.
    state->context = std::move(chatRequest.context);
    state->attachments = std::move(chatRequest.attachments);
    state->active = active;
    state->progress = chatRequest.onProgress;

    // Called for every send, because the request id may have changed since the last one. Nothing
    // else in the body changes between attempts.
    const auto buildBody = [](const DurableChatState &s) {
        JsonWriter writer;
        writer.beginObject()
            .member(u"client_request_id", s.clientRequestId)
            .member(u"mode", s.mode)
            .member(u"message", s.question);
        writeHistory(writer, s.history);
        writer.key(u"context");
        s.context.writeJson(writer);
        // Unlike history and context, this key is left out when there is nothing to send.
        if (!s.attachments.isEmpty()) {
            writer.key(u"attachments").beginArray();
            for (const AssistantInputAttachment &attachment : s.attachments)
                attachment.writeJson(writer);
            writer.endArray();
        }
        writer.member(u"max_output_tokens", 800).endObject();
        return writer.toUtf8();
    };
    // The conversion to a plain function pointer works because the lambda captures nothing; a
    // capture would stop this line from compiling.
    QByteArray (*bodyOf)(const DurableChatState &) = buildBody;
    std::function<QCoro::Task<AssistantChatResult>(QString)> operation = [this, state, bodyOf](QString token) {
        return chatWithDurableStatus(state, bodyOf, std::move(token));
    };
    co_return co_await authorizedChatOperation<AssistantChatResult>(chatRequest.username, std::move(operation),
                                                                    active);
}

QCoro::Task<AssistantChatResult> RemoteAiAssistantService::chatWithDurableStatus(
    std::shared_ptr<DurableChatState> state, QByteArray (*buildBody)(const DurableChatState &), QString token)
{
    // The budget belongs to one run, while the state lasts across runs, so a run with a new token
    // starts with all its attempts.
    RecoveryBudget budget;
    DurableChatState &s = *state;
    for (;;) {
        requireActive(s.active);
        // True on entry when an earlier run ended with a 401. The status is then asked with the
        // new token first; if the gateway does not know the id, the outcome is empty and the
        // question is sent again under the same id.
        if (s.needsReconciliation) {
            ReconciliationOutcome outcome =
                co_await reconcileChatStatus(s.active, s.progress, budget, s.clientRequestId, token, std::nullopt);
            if (outcome.result)
                co_return std::move(*outcome.result);
            if (outcome.startNewRequest) {
                co_await beginSafeNewRequest(s, budget);
                continue;
            }
            s.needsReconciliation = false;
        }

        std::optional<QString> lostMessage;
        Response response;
        try {
            response = co_await request(QByteArrayLiteral("POST"), QStringLiteral("/v1/assistant/chat"),
                                        buildBody(s), true, m_requestTimeout, token);
        } catch (const AiAssistantChatNetworkException &failure) {
            lostMessage = failure.message();
        }
        if (!lostMessage) {
            requireActive(s.active);
            if (response.status == 401) {
                // Set before the throw, because the state is all that the next run sees of this
                // one.
                s.needsReconciliation = true;
                throw Unauthorized();
            }
            // Without an object in the body, nothing tells whether the question was taken up, so
            // this is handled like a lost connection.
            if (response.status == 502 && !tryDecodeObject(response.body))
                lostMessage = kGatewayUnavailable;
        }
        if (lostMessage) {
            // The question may have reached the gateway: ask for its outcome
            // before anything is sent again.
            if (budget.spent())
                throw AiAssistantChatRecoveryExhaustedException(*lostMessage);
            s.needsReconciliation = true;
            budget.mark();
            reportRecovery(s.progress, budget.used);
            ReconciliationOutcome outcome =
                co_await reconcileChatStatus(s.active, s.progress, budget, s.clientRequestId, token, lostMessage);
            if (outcome.result)
                co_return std::move(*outcome.result);
            // A new id is used just where the gateway allowed a new request. Otherwise the same id
            // goes out again, so the gateway can recognise the question if the first copy did
            // arrive.
            if (outcome.startNewRequest)
                s.clientRequestId = createAssistantClientRequestId();
            s.needsReconciliation = false;
            // The lookup shares the budget by reference, so its failed attempts count towards this
            // delay as well.
            co_await delayWithActiveCheck(recoveryDelay(budget.used), s.active);
            continue;
        }

        const std::optional<AssistantTypedError> typed = typedErrorFromBody(response.status, response.body);
        // Tested before the general error handling, which would end the chat. With the budget
        // spent, the gateway's own error is shown instead of a message about retries.
        if (typed && canSafelyStartNewRequest(*typed)) {
            if (budget.spent())
                throwForTypedError(*typed, QStringLiteral("请求Pirra"));
            co_await beginSafeNewRequest(s, budget);
            continue;
        }

        if (response.status == 200)
            co_return AssistantChatResult::fromJson(decodeObject(response.body));
        if (response.status == 429)
            throw AiAssistantQuotaExceededException();
        if (response.status == 422)
            throw AiAssistantException(QStringLiteral("Pirra请求包含不支持或可能敏感的数据。"));
        // Follows the tests for 200, 429 and 422, so it serves the remaining statuses, where the
        // code chooses the text.
        if (typed)
            throwForTypedError(*typed, QStringLiteral("请求Pirra"));
        // A 200 has returned above, so this call throws for whatever is left; the line below marks
        // the end for the compiler.
        requireSuccess(response.status, QStringLiteral("请求Pirra"));
        throw std::logic_error("unreachable");
    }
}

QCoro::Task<> RemoteAiAssistantService::beginSafeNewRequest(DurableChatState &state, RecoveryBudget &budget)
{
    // The new id is in the state before the wait begins, and needsReconciliation is cleared
    // because there is nothing to ask about an id not yet sent. The delay depends on the attempts
    // used so far.
    if (budget.spent())
        throw AiAssistantChatRecoveryExhaustedException(QStringLiteral("Pirra服务已完成 10 次安全重试，但仍未恢复。"));
    budget.mark();
    reportRecovery(state.progress, budget.used);
    state.clientRequestId = createAssistantClientRequestId();
    state.needsReconciliation = false;
    co_await delayWithActiveCheck(recoveryDelay(budget.used), state.active);
}

QCoro::Task<RemoteAiAssistantService::ReconciliationOutcome> RemoteAiAssistantService::reconcileChatStatus(
    const AssistantOperationActive &active, const AssistantProgressCallback &progress, RecoveryBudget &budget,
    QString clientRequestId, QString token, std::optional<QString> lastNetworkMessage)
{
    // A request the gateway keeps reporting as running is given up after the
    // longest turn budget, so a stuck gateway cannot hold a turn forever.
    constexpr qint64 kPollingLimitMicros = 600LL * 1000 * 1000;
    // Asks about one request id until the caller knows how to go on: a result, leave to start a
    // new request, or an empty outcome when the id is unknown. Everything else ends in an
    // exception. The time limit starts with the first answer that says "running", not on entry;
    // failed lookups are limited by the budget.
    std::optional<Instant> pollingSince;
    for (;;) {
        requireActive(active);
        Response response;
        std::optional<QString> failed;
        try {
            response = co_await request(QByteArrayLiteral("GET"),
                                        QStringLiteral("/v1/assistant/requests/") + clientRequestId, std::nullopt,
                                        true, m_requestTimeout, token);
        } catch (const AiAssistantChatNetworkException &failure) {
            failed = failure.message();
        }
        if (failed) {
            // Asked on both sides of mark(): first for a budget that arrives already spent, then
            // so that the last attempt fails at once instead of after a wait that nothing could
            // follow.
            if (budget.spent())
                throw AiAssistantChatRecoveryExhaustedException(*failed);
            budget.mark();
            reportRecovery(progress, budget.used);
            if (budget.spent())
                throw AiAssistantChatRecoveryExhaustedException(*failed);
            co_await delayWithActiveCheck(recoveryDelay(budget.used), active);
            continue;
        }
        requireActive(active);
        // Passes through chatWithDurableStatus uncaught. needsReconciliation is true at both
        // places that call this, so a run with a new token starts with the lookup again.
        if (response.status == 401)
            throw Unauthorized();
        // The gateway has no record of the id. The empty outcome makes the caller send the
        // question again under that same id.
        if (response.status == 404)
            co_return ReconciliationOutcome{};
        const std::optional<JsonValue> object = tryDecodeObject(response.body);
        if (response.status == 502 && !object) {
            // The message of the original loss is preferred, since that is the failure the user
            // met; the general text serves when there was none.
            const QString message = lastNetworkMessage.value_or(kGatewayUnavailable);
            if (budget.spent())
                throw AiAssistantChatRecoveryExhaustedException(message);
            budget.mark();
            reportRecovery(progress, budget.used);
            if (budget.spent())
                throw AiAssistantChatRecoveryExhaustedException(message);
            co_await delayWithActiveCheck(recoveryDelay(budget.used), active);
            continue;
        }
        if (!object)
            throw AiAssistantException(QStringLiteral("Pirra服务响应格式无效。"));
        // A typed error sits in "detail" and concerns the lookup itself, while a status report has
        // its fields at the top level. Such an error ends the chat.
        if (const std::optional<AssistantTypedError> typed = typedErrorFromObject(response.status, *object))
            throwForTypedError(*typed, QStringLiteral("查询Pirra请求状态"));
        RequestStatus status = RequestStatus::fromJson(*object);
        if (progress)
            progress(AiAssistantRemoteProgress{status.status, status.stage, std::nullopt, std::nullopt});
        // A delivered result counts before the status text and the HTTP status.
        if (status.result)
            co_return ReconciliationOutcome{std::move(status.result), false};
        const bool running = status.status == u"received" || status.status == u"reserved"
            || status.status == u"provider_pending";
        // Either sign keeps the polling going: a 202 with any status text, or one of the three
        // running states with any HTTP status.
        if (response.status != 202 && !running) {
            if (canSafelyStartNewRequestFromStatus(status, response.status))
                co_return ReconciliationOutcome{std::nullopt, true};
            throwForStatus(status, response.status);
        }
        const Instant now = m_clock->now();
        // The first running answer starts the clock at zero elapsed; later ones give up once 600
        // seconds have passed.
        if (!pollingSince)
            pollingSince = now;
        else if (pollingSince->microsUntil(now) >= kPollingLimitMicros)
            throw AiAssistantChatRecoveryExhaustedException(QStringLiteral("连接Pirra服务超时。"));
        // A retry-after that would carry the polling past its limit ends it now.
        const std::chrono::milliseconds wait = status.retryAfter.value_or(1000ms);
        // Example in microseconds: 590 s elapsed and a retry-after of 15000 ms make 605000000,
        // above the limit of 600000000, so the chat ends now and not after a pointless wait. The
        // saturating helpers keep a huge retry-after from overflowing into a small or negative
        // sum.
        if (saturatingAdd(pollingSince->microsUntil(now), saturatingMultiply(qint64(wait.count()), 1000))
            > kPollingLimitMicros)
            throw AiAssistantChatRecoveryExhaustedException(QStringLiteral("连接Pirra服务超时。"));
        // Waiting on a running request does not use up the retry budget.
        co_await delayWithActiveCheck(wait, active);
    }
}

QCoro::Task<AssistantContextPlan> RemoteAiAssistantService::planContext(PlanRequest plan)
{
    // Planning has no recovery loop: apart from the one repeat after a 401, a failure goes
    // straight to the caller.
    const AssistantOperationActive active =
        plan.isOperationActive ? plan.isOperationActive : AssistantOperationActive(alwaysActive);
    requireActive(active);
    const QString question = plan.question.trimmed();
    if (question.isEmpty() || question.size() > 4000)
        throw AiAssistantException(QStringLiteral("问题需要包含 1 至 4000 个字符。"));
    if (containsCredentialMarker(question))
        throw AiAssistantException(QStringLiteral("问题中疑似包含密码、Cookie 或令牌，请移除后重试。"));
    const QString email = schoolEmailForUsername(plan.username);
    if (!m_consent->isEnabled(email))
        throw AiAssistantConsentRequiredException();
    requireActive(active);
    if (!isAssistantClientRequestId(plan.clientRequestId))
        throw AiAssistantException(QStringLiteral("Pirra规划请求标识无效。"));

    JsonWriter writer;
    writer.beginObject().member(u"client_request_id", plan.clientRequestId).member(u"message", question);
    writeHistory(writer, lastTen(plan.history));
    // Sorted, so the same offer gives the same body whatever order the sets iterate in.
    writer.member(u"available_context_sources", sortedSourceNames(plan.offeredSources))
        .member(u"available_actions", sortedActionNames(plan.offeredActions))
        .endObject();
    const QByteArray body = writer.toUtf8();
    // Holds its own copy of the body, because authorizedRequest may call it a second time with a
    // new token.
    SendStep step = [this, body](QString token) {
        return request(QByteArrayLiteral("POST"), QStringLiteral("/v1/assistant/plan"), body, false,
                       m_requestTimeout, std::move(token));
    };
    const Response response = co_await authorizedRequest(plan.username, std::move(step), active);
    const QString operation = QStringLiteral("规划Pirra上下文");
    if (response.status == 429)
        throw AiAssistantQuotaExceededException();
    if (response.status == 422)
        throw AiAssistantException(QStringLiteral("Pirra无法为这次问题规划安全的上下文。"));
    // Typed errors are looked for just outside a 200; untyped ones go on to requireSuccess.
    if (response.status != 200) {
        if (const std::optional<AssistantTypedError> typed = typedErrorFromBody(response.status, response.body))
            throwForTypedError(*typed, operation);
    }
    requireSuccess(response.status, operation);
    AssistantContextPlan result = AssistantContextPlan::fromJson(decodeObject(response.body));
    // A plan naming a source that was not offered is refused as a whole instead of having that
    // entry dropped, so the caller can rely on every source in the result.
    for (AssistantContextSource source : result.sources) {
        if (!plan.offeredSources.contains(source))
            throw AiAssistantException(QStringLiteral("Pirra请求了客户端未提供的上下文来源。"));
    }
    co_return result;
}

QCoro::Task<AssistantCapabilities> RemoteAiAssistantService::loadCapabilities(QString username)
{
    SendStep step = [this](QString token) {
        return request(QByteArrayLiteral("GET"), QStringLiteral("/v1/assistant/capabilities"), std::nullopt, false,
                       m_requestTimeout, std::move(token));
    };
    // The empty activity check means the load cannot be cancelled by its caller, but
    // authorizedRequest still demands consent.
    const Response response = co_await authorizedRequest(username, std::move(step), {});
    requireSuccess(response.status, QStringLiteral("读取Pirra能力"));
    co_return AssistantCapabilities::fromJson(decodeObject(response.body));
}

QCoro::Task<AssistantQuota> RemoteAiAssistantService::loadQuota(QString username)
{
    SendStep step = [this](QString token) {
        return request(QByteArrayLiteral("GET"), QStringLiteral("/v1/assistant/quota"), std::nullopt, false,
                       m_requestTimeout, std::move(token));
    };
    // Takes the same route as loadCapabilities: consent is required, there is no activity check,
    // and a 401 is answered with one new enrolment.
    const Response response = co_await authorizedRequest(username, std::move(step), {});
    requireSuccess(response.status, QStringLiteral("读取Pirra额度"));
    co_return AssistantQuota::fromJson(decodeObject(response.body));
}

// Returns the wire names in code unit order, independent of how the set iterates.
QStringList sortedSourceNames(const AssistantContextSourceSet &sources)
{
    QStringList names;
    for (AssistantContextSource source : sources)
        names.append(assistantContextSourceWireName(source));
    names.sort();
    return names;
}

// QSet has no fixed order, even from one run to the next, so the names are sorted after they are
// collected.
QStringList sortedActionNames(const QSet<AssistantActionType> &actions)
{
    QStringList names;
    for (AssistantActionType action : actions)
        names.append(assistantActionTypeWireName(action));
    names.sort();
    return names;
}

} // namespace velmira
