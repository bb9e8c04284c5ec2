// Agent turns: the plain request of older gateways and the resumable event
// stream of newer ones, with the turn's time budget and bounded retries.

#include "assistant/services/ai_assistant_service.h"
#include "assistant/services/ai_assistant_service_internal.h"

#include "core/format_error.h"
#include "core/json_writer.h"
#include "core/saturating_cast.h"

#include <QStringDecoder>

#include <algorithm>

namespace velmira {

using namespace std::chrono_literals;
using namespace assistant_gateway;

namespace {

// 2 MiB. The limit is set twice, on the HTTP exchange and in the parser's own count of bytes.
constexpr qint64 kMaxStreamBytes = 2097152;
// Counts events of all kinds, heartbeats included; empty ones are left out.
constexpr int kMaxStreamEvents = 128;
constexpr int kMaxAgentAttempts = 4;
const QString kAgentOutOfTime = QStringLiteral("Pirra网络恢复已达到安全时限。");

// Throws the plain exception and not the network one, so a stream that breaks the protocol ends
// the turn: attemptAgentTurn retries only network failures and retryable answers.
[[noreturn]] void streamFailure(const QString &message)
{
    throw AiAssistantException(message);
}

// Both bounds are allowed. A missing value or one that is not an integer has no toInteger() and
// fails.
bool isIntegerIn(const JsonValue &value, qint64 low, qint64 high)
{
    const std::optional<qint64> number = value.toInteger();
    return number && *number >= low && *number <= high;
}

} // namespace

// ---- The event stream -------------------------------------------------------------

AgentTurnStreamParser::AgentTurnStreamParser(QString clientRequestId, QString conversationId)
    : m_clientRequestId(std::move(clientRequestId)), m_conversationId(std::move(conversationId))
{
}

// Takes text in pieces cut anywhere and works through the complete lines. It returns at the first
// result or error event and leaves what follows unread; none means it needs more text.
std::optional<AgentStreamOutcome> AgentTurnStreamParser::feed(QStringView text, qint64 utf8Bytes)
{
    // Counts the bytes as received, since the decoded text has a different length: a Chinese
    // character is one QChar here but three bytes on the wire.
    m_bytes += utf8Bytes;
    if (m_bytes > kMaxStreamBytes)
        streamFailure(QStringLiteral("Pirra流式响应过大，已停止读取。"));
    m_buffer.append(text);
    for (;;) {
        const qsizetype newline = m_buffer.indexOf(u'\n');
        // A line without its end stays in the buffer and is completed by the next piece.
        if (newline < 0)
            return std::nullopt;
        QString line = m_buffer.left(newline);
        m_buffer.remove(0, newline + 1);
        // Accepts lines ending in CR LF as well as in LF alone.
        if (line.endsWith(u'\r'))
            line.chop(1);
        // A blank line closes the event gathered so far. Ready and heartbeat events give no
        // outcome, so the reading goes on.
        if (line.isEmpty()) {
            if (std::optional<AgentStreamOutcome> outcome = finishEvent())
                return outcome;
            continue;
        }
        // A line starting with a colon is a comment in the event-stream format.
        if (line.startsWith(u':'))
            continue;
        // A line without a colon is a field name with an empty value.
        const qsizetype colon = line.indexOf(u':');
        const QString field = colon < 0 ? line : line.left(colon);
        QString value = colon < 0 ? QString() : line.mid(colon + 1);
        // Only one space after the colon belongs to the format; further ones are part of the
        // value.
        if (value.startsWith(u' '))
            value.remove(0, 1);
        if (field == u"event") {
            // The event name must come first and only once, before its data lines. This is
            // stricter than the event-stream format, which allows any order.
            if (m_pendingName || !m_pendingData.isEmpty())
                streamFailure(QStringLiteral("Pirra流式事件格式无效。"));
            if (value.size() > 32)
                streamFailure(QStringLiteral("Pirra流式事件类型过长。"));
            m_pendingName = value;
        } else if (field == u"data") {
            // Data may span several lines; finishEvent joins them with line feeds before decoding.
            m_pendingData.append(value);
        } else if (field != u"id" && field != u"retry") {
            streamFailure(QStringLiteral("Pirra流式事件字段无效。"));
        }
    }
}

// Called when the body has ended without an outcome, and always throws. Both cases are network
// failures, so attemptAgentTurn can resume the stream: the first was cut within an event, the
// second ended between events.
void AgentTurnStreamParser::finish() const
{
    if (!m_buffer.isEmpty() || m_pendingName || !m_pendingData.isEmpty())
        throw AiAssistantNetworkException(QStringLiteral("Pirra流式响应意外结束。"));
    throw AiAssistantNetworkException(QStringLiteral("Pirra流式响应未返回结果。"));
}

// Checks one complete event and gives an outcome for "result" and "error" only. A valid ready or
// heartbeat event changes the parser's state and returns none.
std::optional<AgentStreamOutcome> AgentTurnStreamParser::finishEvent()
{
    // Extra blank lines between events are no events and do not count towards the limit.
    if (!m_pendingName && m_pendingData.isEmpty())
        return std::nullopt;
    if (++m_events > kMaxStreamEvents)
        streamFailure(QStringLiteral("Pirra流式事件数量超出安全上限。"));
    // "message" is the format's default name. It is not among the names accepted below, so an
    // event without a name is refused.
    const QString name = m_pendingName.value_or(QStringLiteral("message"));
    const QString data = m_pendingData.join(u'\n');
    // Cleared before the checks, so the next event starts with nothing left over from this one.
    m_pendingName.reset();
    m_pendingData.clear();
    if (data.isEmpty())
        streamFailure(QStringLiteral("Pirra流式事件缺少数据。"));
    const JsonValue event = decodeObject(data);

    const JsonValue &requestId = event.value(u"request_id");
    // The name inside the JSON must repeat the event line's name, and the client request id must
    // be this turn's, so an answer to another request is not taken. The isString tests refuse a
    // value of another type even if its text form would compare equal.
    if (event.value(u"version").toInteger() != 1 || event.value(u"event").toString() != name
        || !event.value(u"event").isString() || !requestId.isString()
        || event.value(u"client_request_id").toString() != m_clientRequestId
        || !event.value(u"client_request_id").isString() || !isAssistantClientRequestId(requestId.toString()))
        streamFailure(QStringLiteral("Pirra流式事件身份无效。"));

    if (name == u"ready") {
        if (m_ready)
            streamFailure(QStringLiteral("Pirra流式响应包含重复就绪事件。"));
        m_ready = true;
        // The figures are only checked for their range and not kept; the attempt's time limits
        // come from m_agentAttemptTimeout and the turn's budget.
        if (!isIntegerIn(event.value(u"heartbeat_interval_ms"), 5000, 30000)
            || !isIntegerIn(event.value(u"execution_budget_seconds"), 60, 540))
            streamFailure(QStringLiteral("Pirra流式就绪事件格式无效。"));
        return std::nullopt;
    }
    if (name != u"heartbeat" && name != u"result" && name != u"error")
        streamFailure(QStringLiteral("Pirra流式事件类型无效。"));
    // The ready event has to come before any heartbeat, result or error.
    if (!m_ready)
        streamFailure(QStringLiteral("Pirra流式响应顺序无效。"));
    if (name == u"heartbeat") {
        const std::optional<qint64> sequence = event.value(u"sequence").toInteger();
        // Sequence numbers must rise but may skip: 3 after 1 is accepted, a repeated 3 is not.
        if (!sequence || *sequence <= m_lastHeartbeat)
            streamFailure(QStringLiteral("Pirra流式心跳事件格式无效。"));
        m_lastHeartbeat = *sequence;
        return std::nullopt;
    }
    if (name == u"result") {
        const JsonValue &response = event.value(u"response");
        if (!response.isObject())
            streamFailure(QStringLiteral("Pirra流式结果格式无效。"));
        AssistantAgentTurnResult result = AssistantAgentTurnResult::fromJson(response);
        // The result names its request and conversation again. Both must agree, the first with the
        // enclosing event and the second with the turn, before the result is handed on.
        if (result.requestId != requestId.toString())
            streamFailure(QStringLiteral("Pirra流式结果身份无效。"));
        if (result.conversationId != m_conversationId)
            streamFailure(QStringLiteral("Pirra流式结果会话无效。"));
        AgentStreamOutcome outcome;
        outcome.result = std::move(result);
        return outcome;
    }
    const JsonValue &statusCode = event.value(u"status_code");
    // The HTTP status of this stream was already 200, so the failure's real status has to come
    // from the event.
    if (!isIntegerIn(statusCode, 400, 599))
        streamFailure(QStringLiteral("Pirra流式错误状态无效。"));
    AgentStreamOutcome outcome;
    outcome.status = int(*statusCode.toInteger());
    // Kept as JSON text so that typedAgentError can decode it just like the body of an ordinary
    // HTTP error.
    outcome.body = event.toJsonText();
    // Marks the turn as finished on the gateway's side: attemptAgentTurn returns this answer even
    // if its status would otherwise be retried.
    outcome.terminalError = true;
    if (!typedErrorFromObject(outcome.status, event))
        streamFailure(QStringLiteral("Pirra流式错误格式无效。"));
    return outcome;
}

// ---- One streamed attempt ---------------------------------------------------------

QCoro::Task<AgentStreamOutcome> RemoteAiAssistantService::requestAgentStream(const AgentTurnRequest &turn,
                                                                            QByteArray body, bool resume,
                                                                            QString token, Instant budgetEnd)
{
    // The turn's budget holds inside the attempt: a stream that keeps
    // sending a little never meets the gap below, so what is left of the
    // budget bounds the whole exchange too, and the clock is asked at every
    // piece.
    const qint64 leftMicros = m_clock->now().microsUntil(budgetEnd);
    if (leftMicros <= 0)
        throw AiAssistantAgentRecoveryExhaustedException(kAgentOutOfTime);
    HttpRequest request;
    if (resume) {
        // Resuming asks for the stream of the same client request id with a GET and sends no body,
        // so the turn is not submitted a second time.
        request.method = QByteArrayLiteral("GET");
        request.url = QUrl(m_baseUrl + QStringLiteral("/v1/assistant/agent/turn/stream/") + turn.clientRequestId);
    } else {
        request.method = QByteArrayLiteral("POST");
        request.url = QUrl(m_baseUrl + QStringLiteral("/v1/assistant/agent/turn/stream"));
        request.body = body;
    }
    request.headers.append({QByteArrayLiteral("Accept"), QByteArrayLiteral("text/event-stream")});
    request.headers.append({QByteArrayLiteral("Authorization"), "Bearer " + token.toUtf8()});
    if (!resume)
        request.headers.append({QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")});
    // The attempt timeout bounds the wait for the head and each silence between pieces; only the
    // total limit is tied to the budget.
    request.limits.head = m_agentAttemptTimeout;
    request.limits.inactivity = m_agentAttemptTimeout;
    // The division rounds down, so 500 remaining microseconds would become 0; the maximum keeps
    // the limit at one millisecond or more.
    request.limits.total = std::chrono::milliseconds(std::max<qint64>(1, leftMicros / 1000));
    request.limits.maxBodyBytes = kMaxStreamBytes;

    const AssistantOperationActive &active = turn.isOperationActive;
    // The error body of a refused attempt is an ordinary answer; only the
    // event stream has its own size message.
    bool streaming = false;
    // Failures leave this block in two families. Network exceptions may be retried by
    // attemptAgentTurn, while a plain AiAssistantException ends the turn.
    try {
        HttpExchange exchange = co_await m_http->open(std::move(request));
        const HttpResponse &head = exchange.head();
        // Refused before any stream began. The status and body go back as an outcome, so
        // authorizedAgentStream can see a 401 and attemptAgentTurn can judge whether to ask again.
        if (head.status != 200) {
            const QByteArray bytes = co_await exchange.readAll();
            // The body is decoded in one call, so a character cut off at its end is an error and
            // not something to hold for later.
            QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
            QString text = decoder.decode(bytes);
            if (decoder.hasError())
                throw FormatError(QStringLiteral("agent stream error body is not UTF-8"));
            AgentStreamOutcome outcome;
            outcome.status = head.status;
            outcome.body = std::move(text);
            co_return outcome;
        }
        // Only the start is compared, so a parameter such as "; charset=utf-8" after the type is
        // accepted.
        if (!QString::fromLatin1(head.header("Content-Type").value_or(QByteArray())).toLower().startsWith(
                u"text/event-stream"))
            throw AiAssistantException(QStringLiteral("Pirra流式响应类型无效。"));

        streaming = true;
        AgentTurnStreamParser parser(turn.clientRequestId, turn.conversationId);
        // This decoder keeps its state between pieces, because a piece may end inside a character:
        // a three-byte character split into one and two bytes still decodes correctly.
        QStringDecoder decoder(QStringConverter::Utf8);
        std::optional<AgentStreamOutcome> outcome;
        std::exception_ptr failure;
        // The piece callback may not throw: it keeps the first failure and
        // stops the body there.
        std::function<bool(const QByteArray &)> onPiece = [&](const QByteArray &piece) {
            try {
                // Asked at each piece, so a cancelled operation stops in the middle of a stream
                // and not only at its end.
                requireActive(active);
                if (m_clock->now().microsUntil(budgetEnd) <= 0)
                    throw AiAssistantAgentRecoveryExhaustedException(kAgentOutOfTime);
                const QString text = decoder.decode(piece);
                if (decoder.hasError())
                    throw FormatError(QStringLiteral("agent stream is not UTF-8"));
                outcome = parser.feed(text, piece.size());
                // False stops the reading as soon as there is an outcome, so the gateway need not
                // close the stream first.
                return !outcome.has_value();
            } catch (...) {
                failure = std::current_exception();
                return false;
            }
        };
        co_await exchange.readPieces(std::move(onPiece));
        // Thrown again inside the try block, so that a FormatError kept by the callback still
        // reaches the handler below.
        if (failure)
            std::rethrow_exception(failure);
        if (outcome)
            co_return std::move(*outcome);
        // A body may have ended because the operation was cancelled. Asking here keeps finish()
        // from reporting that as a network failure and starting a retry.
        requireActive(active);
        parser.finish();
    } catch (const AiAssistantException &) {
        // Errors already in the service's own terms keep their type, on which the retry decision
        // rests.
        throw;
    } catch (const FormatError &) {
        // Text that cannot be decoded is final and is not tried again.
        throw AiAssistantException(QStringLiteral("Pirra流式响应编码无效。"));
    } catch (const HttpTransportException &failure) {
        switch (failure.kind()) {
        case HttpTransportException::Kind::Timeout:
            throw AiAssistantNetworkException(QStringLiteral("连接Pirra服务超时。"));
        case HttpTransportException::Kind::Socket:
            throw AiAssistantNetworkException(QStringLiteral("网络连接出现波动。"));
        case HttpTransportException::Kind::TooLarge:
            // Also final. The flag chooses the message, since the same limit covers both an
            // ordinary error body and the event stream.
            throw AiAssistantException(streaming ? QStringLiteral("Pirra流式响应过大，已停止读取。")
                                                 : QStringLiteral("Pirra服务响应过大，已停止读取。"));
        default:
            throw AiAssistantNetworkException(QStringLiteral("网络传输出现波动。"));
        }
    } catch (const HttpSinkError &) {
        throw AiAssistantNetworkException(QStringLiteral("网络传输出现波动。"));
    }
    // Not reached, because finish() always throws; it closes the path on which the coroutine would
    // end without a value.
    throw std::logic_error("unreachable");
}

// Sends one attempt with the device token and, on a 401, once more with a new token. A second 401
// is returned to the caller as it is, so this cannot loop.
QCoro::Task<AgentStreamOutcome> RemoteAiAssistantService::authorizedAgentStream(const AgentTurnRequest &turn,
                                                                               QByteArray body, bool resume,
                                                                               Instant budgetEnd)
{
    const AssistantOperationActive &active = turn.isOperationActive;
    const QString email = schoolEmailForUsername(turn.username);
    requireEnabled(email, active);
    QString token = co_await ensureDeviceToken(email, active);
    // The operation may have ended during any wait, so it is asked again after each co_await
    // before going on.
    requireActive(active);
    AgentStreamOutcome outcome = co_await requestAgentStream(turn, body, resume, token, budgetEnd);
    requireActive(active);
    if (outcome.status != 401)
        co_return outcome;
    // The refused token is dropped first, so that ensureDeviceToken does not offer it again.
    co_await clearDeviceToken(email, active);
    token = co_await ensureDeviceToken(email, active);
    // The user may have switched the assistant off while the token was being renewed.
    requireEnabled(email, active);
    // Uses the same budget end as the first try, so renewing the token does not lengthen the turn.
    outcome = co_await requestAgentStream(turn, body, resume, token, budgetEnd);
    requireActive(active);
    co_return outcome;
}

// ---- The turn -----------------------------------------------------------------------

namespace {

using AgentTurnRequest = RemoteAiAssistantService::AgentTurnRequest;

// Decides three things together: the endpoint, the length of the budget and whether a broken
// attempt can be resumed.
bool streamsAgentTurn(const AgentTurnRequest &turn)
{
    return turn.protocolVersion >= 3;
}

// A continuation carries tool results and nothing else; a first turn carries
// a question and no tool results.
void requireValidAgentTurn(const AgentTurnRequest &turn, const QString &message, bool continuation)
{
    if (!isAssistantClientRequestId(turn.clientRequestId) || !isAssistantClientRequestId(turn.conversationId))
        throw AiAssistantException(QStringLiteral("Pirra Agent 请求标识无效。"));
    if (continuation) {
        // A continuation that also carries a question, history, sources or actions is refused
        // here, because agentTurnBody would leave them out of the request without a word.
        if (!message.isEmpty() || !turn.history.isEmpty() || !turn.availableSources.isEmpty()
            || !turn.availableActions.isEmpty() || turn.toolResults.isEmpty())
            throw AiAssistantException(QStringLiteral("Pirra Agent 续接参数无效。"));
    } else {
        // The message arrives already trimmed, so one made of spaces counts as empty. The length
        // is measured in UTF-16 units.
        if (message.isEmpty() || message.size() > 4000 || !turn.toolResults.isEmpty())
            throw AiAssistantException(QStringLiteral("Pirra Agent 初始参数无效。"));
        // Checked before anything is sent, so a message that seems to hold a credential does not
        // leave the device through this turn.
        if (containsCredentialMarker(message))
            throw AiAssistantException(QStringLiteral("问题中疑似包含密码、Cookie 或令牌，请移除后重试。"));
    }
}

QByteArray agentTurnBody(const AgentTurnRequest &turn, const QString &message, bool continuation)
{
    JsonWriter writer;
    writer.beginObject()
        .member(u"client_request_id", turn.clientRequestId)
        .member(u"conversation_id", turn.conversationId);
    if (continuation) {
        // The token stands in for the question and history, which a continuation does not send
        // again.
        writer.member(u"continuation_token", turn.continuationToken).key(u"tool_results").beginArray();
        for (const AssistantAgentToolResult &result : turn.toolResults)
            result.writeJson(writer);
        writer.endArray();
    } else {
        writer.member(u"message", message).key(u"history").beginArray();
        // Only the last ten entries are sent: with 13 the loop starts at index 3, with ten or
        // fewer at 0.
        const qsizetype from = std::max<qsizetype>(0, turn.history.size() - 10);
        for (qsizetype i = from; i < turn.history.size(); ++i)
            turn.history[i].writeJson(writer);
        writer.endArray()
            .member(u"available_context_sources", sortedSourceNames(turn.availableSources))
            .member(u"available_actions", sortedActionNames(turn.availableActions));
    }
    // Protocols before 2 are sent only "deep" and "simple", so every mode other than high becomes
    // "simple".
    const QString thinking = turn.protocolVersion < 2
        ? (turn.thinkingMode == AssistantThinkingMode::high ? QStringLiteral("deep") : QStringLiteral("simple"))
        : assistantThinkingModeWireValue(turn.thinkingMode);
    writer.member(u"thinking_mode", thinking)
        .member(u"max_output_tokens", std::clamp<qint64>(turn.maxOutputTokens, 256, 4096))
        .endObject();
    return writer.toUtf8();
}

// The turn's time, counted from its start: a retry is made only where a
// whole attempt still fits after its wait.
class AgentTurnBudget {
public:
    // In microseconds: ten minutes for a streamed turn and three for a plain one. The budget
    // starts when this object is made and covers waits as well as attempts.
    AgentTurnBudget(Clock &clock, bool streams, std::chrono::milliseconds attemptTimeout)
        : m_clock(clock), m_budgetMicros((streams ? 600LL : 180LL) * 1000 * 1000), m_started(clock.now()),
          m_attemptMicros(qint64(attemptTimeout.count()) * 1000)
    {
    }

    bool spent() const { return m_budgetMicros - elapsed() <= 0; }
    // A fixed point in time, so each attempt can work out what is left without knowing about the
    // earlier ones.
    Instant end() const { return m_started.plusMicros(m_budgetMicros); }
    // The gateway's retry-after can be any 64-bit figure: the sums saturate.
    bool leavesAnAttempt(std::chrono::milliseconds wait) const
    {
        const qint64 waitMicros = saturatingMultiply(qint64(wait.count()), 1000);
        // With a budget of 180 s and attempts of 60 s, 100 s spent and a wait of 30 s come to 190
        // s, so no retry is made. Saturating keeps a huge wait at the top of the range, where a
        // plain sum could overflow and look small.
        return saturatingAdd(saturatingAdd(elapsed(), waitMicros), m_attemptMicros) <= m_budgetMicros;
    }

private:
    qint64 elapsed() const { return m_started.microsUntil(m_clock.now()); }

    Clock &m_clock;
    qint64 m_budgetMicros;
    Instant m_started;
    qint64 m_attemptMicros;
};

std::chrono::milliseconds agentBackoff(int attempt)
{
    // Doubles from 700 ms: 700, 1400, 2800, then 5600 from the fourth attempt on. The maximum
    // keeps the shift from being negative.
    return std::chrono::milliseconds(700LL << std::min(std::max(attempt - 1, 0), 3));
}

// Ends the turn where no retry is left after `wait`.
void requireAnotherAttempt(int attempt, std::chrono::milliseconds wait, const AgentTurnBudget &budget)
{
    // The attempt passed in is the one that has just failed. The fourth failure still allows
    // another try and the fifth does not, so the limit is four retries after the first request.
    if (attempt > kMaxAgentAttempts)
        throw AiAssistantAgentRecoveryExhaustedException(QStringLiteral("Pirra网络恢复尝试已达到安全上限。"));
    if (!budget.leavesAnAttempt(wait))
        throw AiAssistantAgentRecoveryExhaustedException(kAgentOutOfTime);
}

void reportAgentRetry(const AgentTurnRequest &turn, const QString &stage, int attempt)
{
    // Progress is optional; an empty callback must not be called.
    if (turn.onProgress)
        turn.onProgress(AiAssistantRemoteProgress{std::nullopt, stage, attempt, kMaxAgentAttempts});
}

std::optional<AssistantTypedError> typedAgentError(const AgentStreamOutcome &outcome)
{
    if (!outcome.result) {
        // The body of a failed answer need not be JSON. One that cannot be decoded gives no typed
        // error, and the status alone then decides.
        if (const std::optional<JsonValue> object = tryDecodeObject(outcome.body))
            return typedErrorFromObject(outcome.status, *object);
    }
    return std::nullopt;
}

// A retry-after past the budget ends the turn now, not after the wait.
std::chrono::milliseconds agentRetryWait(const std::optional<AssistantTypedError> &typed,
                                         std::chrono::milliseconds backoff)
{
    // The longer wait wins, so a short retry-after does not undercut the growing backoff.
    if (typed && typed->retryAfter && *typed->retryAfter > backoff)
        return *typed->retryAfter;
    return backoff;
}

} // namespace

// The last answer of a turn's attempts and the typed error it carried.
struct RemoteAiAssistantService::AgentTurnAttempts {
    AgentStreamOutcome last;
    // None when the last answer held a result or no recognised error.
    std::optional<AssistantTypedError> typed;
};

QCoro::Task<AssistantAgentTurnResult> RemoteAiAssistantService::runAgentTurn(AgentTurnRequest turn)
{
    // A caller that gives no check gets one that is always true, so the later steps can call it
    // without asking.
    if (!turn.isOperationActive)
        turn.isOperationActive = [] { return true; };
    // A turn outlives no client: once this one is gone, every later step
    // finds the operation inactive instead of touching it.
    const Lifetime::Guard alive = m_lifetime.guard();
    // The guard is tested first, so once the client is gone the caller's own check is not called.
    // The lambda holds copies and stays usable through every wait.
    const AssistantOperationActive active = [alive, inner = turn.isOperationActive] { return alive && inner(); };
    // Stored back into the turn, because the functions below take the check from there.
    turn.isOperationActive = active;
    requireActive(active);
    const QString message = turn.message.trimmed();
    // The token alone decides which kind of turn this is; requireValidAgentTurn then checks that
    // the other fields fit.
    const bool continuation = !turn.continuationToken.isEmpty();
    requireValidAgentTurn(turn, message, continuation);
    if (!m_consent->isEnabled(schoolEmailForUsername(turn.username)))
        throw AiAssistantConsentRequiredException();
    requireActive(active);

    // Built once, so a repeated POST carries the same bytes and the same client request id.
    const QByteArray body = agentTurnBody(turn, message, continuation);
    AgentTurnAttempts attempts = co_await attemptAgentTurn(turn, body);
    co_return agentTurnResult(attempts, active);
}

// Attempts the turn until an answer that is final: a network failure resumes
// the stream where one was open; a retryable refusal asks again after its wait.
QCoro::Task<RemoteAiAssistantService::AgentTurnAttempts>
RemoteAiAssistantService::attemptAgentTurn(const AgentTurnRequest &turn, QByteArray body)
{
    const AssistantOperationActive &active = turn.isOperationActive;
    const AgentTurnBudget budget(*m_clock, streamsAgentTurn(turn), m_agentAttemptTimeout);
    // Once set it stays set: after a network failure the later streamed attempts ask for the
    // running turn and do not post it again.
    bool resume = false;
    AgentTurnAttempts attempts;
    for (int attempt = 1;; ++attempt) {
        if (budget.spent())
            throw AiAssistantAgentRecoveryExhaustedException(kAgentOutOfTime);
        const std::chrono::milliseconds backoff = agentBackoff(attempt);

        std::optional<QString> networkFailure;
        try {
            attempts.last = co_await sendAgentAttempt(turn, body, resume, budget.end());
        } catch (const AiAssistantAgentRecoveryExhaustedException &) {
            throw;
        } catch (const AiAssistantNetworkException &failure) {
            // A stream cut because its client went away is no network
            // trouble: the recovery below would touch the client.
            if (!active())
                throw AiAssistantOperationCancelledException();
            // Only noted here, because C++ does not allow co_await inside a catch handler; the
            // wait follows below.
            networkFailure = failure.message();
        }
        if (networkFailure) {
            // Checked before the wait and before the progress report, so the user is not told of a
            // retry that will not happen.
            requireAnotherAttempt(attempt, backoff, budget);
            reportAgentRetry(turn, QStringLiteral("network"), attempt);
            co_await delayWithActiveCheck(backoff, active);
            // Plain turns have no stream to resume, so they send their request again.
            if (streamsAgentTurn(turn))
                resume = true;
            continue;
        }

        attempts.typed = typedAgentError(attempts.last);
        // A result, an error from within the stream and a refusal that cannot be retried are all
        // final. Whether they are good or bad is left to agentTurnResult.
        if (attempts.last.result || attempts.last.terminalError
            || !isRetryableAgentResponse(attempts.last.status, attempts.typed))
            co_return attempts;
        const std::chrono::milliseconds wait = agentRetryWait(attempts.typed, backoff);
        requireAnotherAttempt(attempt, wait, budget);
        // Without a typed error there is no stage to name, so the retry is reported as a network
        // one.
        reportAgentRetry(turn, attempts.typed ? attempts.typed->stage : QStringLiteral("network"), attempt);
        co_await delayWithActiveCheck(wait, active);
    }
}

// One attempt: the event stream of newer gateways, the plain request of older ones.
QCoro::Task<AgentStreamOutcome> RemoteAiAssistantService::sendAgentAttempt(const AgentTurnRequest &turn,
                                                                          QByteArray body, bool resume,
                                                                          Instant budgetEnd)
{
    const AssistantOperationActive &active = turn.isOperationActive;
    if (streamsAgentTurn(turn)) {
        AgentStreamOutcome outcome = co_await authorizedAgentStream(turn, body, resume, budgetEnd);
        requireActive(active);
        co_return outcome;
    }
    // Holds its own copy of the body and takes the token as an argument, so the same step can be
    // sent with a different token.
    SendStep step = [this, body](QString token) {
        return request(QByteArrayLiteral("POST"), QStringLiteral("/v1/assistant/agent/turn"), body, false,
                       m_agentAttemptTimeout, std::move(token));
    };
    const Response response = co_await authorizedRequest(turn.username, std::move(step), active);
    requireActive(active);
    // The body is passed on undecoded, with no result set; agentTurnResult reads it once the
    // status has been judged.
    co_return AgentStreamOutcome{std::nullopt, response.status, response.body, false};
}

// Turns the last answer into a result or the fitting exception. The order matters: a streamed
// result first, then the quota, then the typed error, then the bare status.
AssistantAgentTurnResult RemoteAiAssistantService::agentTurnResult(AgentTurnAttempts &attempts,
                                                                  const AssistantOperationActive &active) const
{
    AgentStreamOutcome &last = attempts.last;
    const QString operation = QStringLiteral("运行Pirra Agent");
    if (last.result) {
        requireActive(active);
        // Moved out of the attempts, so this may be called only once for them.
        return std::move(*last.result);
    }
    // Asked before the typed error, so a 429 is reported as a used-up quota whatever its body
    // says.
    if (last.status == 429)
        throw AiAssistantQuotaExceededException();
    if (attempts.typed)
        throwForTypedError(*attempts.typed, operation);
    // Only a plain answer that was successful gets past this line, so an error body is not decoded
    // as a result.
    requireSuccess(last.status, operation);
    requireActive(active);
    return AssistantAgentTurnResult::fromJson(decodeObject(last.body));
}

} // namespace velmira
