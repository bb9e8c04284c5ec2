// The mail radar's analysis requests: sent once under a request id, and
// reconciled by that id whenever their fate is unknown.

#include "assistant/services/ai_assistant_service_internal.h"

#include "core/json_writer.h"
#include "core/off_thread.h"

namespace velmira {

using namespace assistant_gateway;

namespace assistant_gateway {

// Shared by the direct reply and by analysisFromChatResult, so both are held to the same shape and
// limits. The three members must be present with the right type, even if the arrays are empty. The
// result itself is passed on as raw JSON.
MailRadarRemoteAnalysis mailRadarAnalysisFromResponse(const JsonValue &object)
{
    const JsonValue &result = object.value(u"result");
    const JsonValue &toolUses = object.value(u"tool_uses");
    const JsonValue &memories = object.value(u"memory_suggestions");
    if (!result.isObject() || !toolUses.isArray() || !memories.isArray())
        throw AiAssistantException(QStringLiteral("邮件雷达响应格式无效。"));
    MailRadarRemoteAnalysis analysis;
    analysis.result = result;
    for (const JsonValue &element : toolUses.elements()) {
        // The limit counts uses that were kept. If the first of three lacks a status, the second
        // and third are both taken.
        if (!element.isObject() || analysis.toolUses.size() >= 2)
            continue;
        MailRadarToolUse use = MailRadarToolUse::fromJson(element);
        if (!use.name.isEmpty() && !use.status.isEmpty())
            analysis.toolUses.append(std::move(use));
    }
    for (const JsonValue &element : memories.elements()) {
        if (!element.isObject())
            continue;
        if (analysis.memorySuggestions.size() >= 3)
            break;
        analysis.memorySuggestions.append(AssistantMemorySuggestion::fromJson(element));
    }
    return analysis;
}

// A bad version or list throws, while a single unreadable item is skipped. The limit of 1000
// counts items that were read, so skipped ones take no room.
MailRadarSnapshot mailRadarSnapshotFromJson(const JsonValue &object)
{
    const std::optional<qint64> version = object.value(u"version").toInteger();
    const JsonValue &items = object.value(u"items");
    if (!version || *version < 0 || !items.isArray())
        throw AiAssistantException(QStringLiteral("邮件雷达同步响应格式无效。"));
    MailRadarSnapshot snapshot;
    snapshot.version = *version;
    for (const JsonValue &element : items.elements()) {
        if (snapshot.items.size() >= 1000)
            break;
        if (!element.isObject())
            continue;
        try {
            snapshot.items.append(MailRadarItem::fromJson(element));
        } catch (const std::exception &) {
            // Another device's item that this version cannot read is left out.
        }
    }
    return snapshot;
}

// Returns the text of the list alone; saveMailRadar puts the version around it.
QByteArray boundedMailRadarItemsJson(const QList<MailRadarItem> &items)
{
    return mailRadarUpload(items).json;
}

} // namespace assistant_gateway

namespace {

// A chat result kept for the request carries the analysis as its answer text,
// with the memory suggestions beside it.
MailRadarRemoteAnalysis analysisFromChatResult(const AssistantChatResult &chat)
{
    // The answer text must itself be a JSON object that holds the result and the tool uses. The
    // suggestions were parsed apart from it, so they are turned back into JSON and added as a
    // member, which lets the common reader check the whole.
    const JsonValue answer = decodeObject(chat.answer);
    QList<JsonValue> suggestions;
    for (const AssistantMemorySuggestion &suggestion : chat.memorySuggestions)
        suggestions.append(*JsonValue::parse(QStringView(suggestion.toJson())));
    QList<JsonValue::Member> members = answer.members();
    members.append({QStringLiteral("memory_suggestions"), JsonValue::array(suggestions)});
    return mailRadarAnalysisFromResponse(JsonValue::object(members));
}

// Writes the body that is posted for this request id. It is built once, so a repeated post carries
// the same id and the same content.
QByteArray analysisBody(const MailRadarRemoteRequest &request)
{
    JsonWriter writer;
    writer.beginObject()
        .member(u"client_request_id", request.analysisRequestId)
        .member(u"uid", request.uid)
        .member(u"mailbox_uid_validity", request.mailboxUidValidity)
        .member(u"sender_name", request.senderName)
        .member(u"sender_email", request.senderEmail)
        .member(u"subject", request.subject)
        .member(u"received_at", request.receivedAt)
        .member(u"body_excerpt", request.bodyExcerpt)
        .member(u"recipients", request.recipients)
        .member(u"cc", request.cc)
        .member(u"list_id", request.listId)
        .member(u"precedence", request.precedence)
        .member(u"reply_headers", request.replyHeaders)
        .member(u"attachment_context", request.attachmentContext);
    writer.key(u"source_links").beginArray();
    for (qsizetype i = 0; i < request.sourceLinks.size(); ++i) {
        // Links are numbered from 1 in list order, so the first entry of sourceLinks has
        // source_index 1.
        writer.beginObject()
            .member(u"source_index", qint64(i + 1))
            .member(u"display_url", request.sourceLinks.at(i))
            .endObject();
    }
    writer.endArray();
    if (!request.attachments.isEmpty()) {
        writer.key(u"attachments").beginArray();
        for (const AssistantInputAttachment &attachment : request.attachments)
            attachment.writeJson(writer);
        writer.endArray();
    }
    writer.member(u"max_output_tokens", 1200).endObject();
    return writer.toUtf8();
}

// Uses no member of the service, and its callers return the result at once, so no lifetime check
// is needed after the hop to the other thread.
QCoro::Task<MailRadarSnapshot> decodedMailRadarSnapshot(QString body)
{
    auto decode = [body = std::move(body)] { return mailRadarSnapshotFromJson(decodeObject(body)); };
    co_return co_await runOffThread(std::move(decode));
}

const QString kNewRequestRequired = QStringLiteral("Pirra上游暂时不可用，该邮件已保留在分析队列，稍后自动重试。");

} // namespace

// Checks activity, request id, attachments and consent in that order, before any mail content is
// encoded or sent. The recovery itself happens in mailRadarWithDurableStatus.
QCoro::Task<MailRadarRemoteAnalysis> RemoteAiAssistantService::analyzeMailRadar(
    AssistantOperationActive isOperationActive, MailRadarRemoteRequest request, QString username)
{
    // An empty callback means that the caller does not cancel, so it is replaced by one that is
    // always active and can be called without a test.
    const AssistantOperationActive active = isOperationActive ? isOperationActive : [] { return true; };
    requireActive(active);
    if (!isAssistantClientRequestId(request.analysisRequestId))
        throw AiAssistantException(QStringLiteral("邮件雷达请求标识无效。"));
    validateAttachments(request.attachments);
    if (!m_consent->isEnabled(schoolEmailForUsername(username)))
        throw AiAssistantConsentRequiredException();

    // Shared so that it outlives a single run of the operation: what one run learns about the
    // request's fate is there for a run with another token. The id must be copied here, before the
    // request is moved into the encoder.
    auto state = std::make_shared<DurableChatState>();
    state->clientRequestId = request.analysisRequestId;
    state->active = active;
    // The attachments' images are base64-encoded into the body: hundreds of
    // kilobytes for a mail with a PDF, encoded off the UI thread.
    const Lifetime::Guard alive = m_lifetime.guard();
    auto encode = [request = std::move(request)] { return analysisBody(request); };
    const QByteArray body = co_await runOffThread(std::move(encode));
    // The service may have been destroyed while the body was encoded, so this test must come
    // before any use of a member. The operation may also have been cancelled meanwhile, hence the
    // second activity check.
    if (!alive)
        throw AiAssistantOperationCancelledException();
    requireActive(active);
    std::function<QCoro::Task<MailRadarRemoteAnalysis>(QString)> operation = [this, state, body](QString token) {
        return mailRadarWithDurableStatus(state, body, std::move(token));
    };
    co_return co_await authorizedChatOperation<MailRadarRemoteAnalysis>(username, std::move(operation), active);
}

QCoro::Task<MailRadarSnapshot> RemoteAiAssistantService::loadMailRadar(QString username)
{
    SendStep step = [this](QString token) {
        return request(QByteArrayLiteral("GET"), QStringLiteral("/v1/assistant/mail-radar/snapshot"), std::nullopt,
                       false, m_requestTimeout, std::move(token));
    };
    const Response response = co_await authorizedRequest(username, std::move(step), {});
    requireSuccess(response.status, QStringLiteral("读取邮件雷达"));
    co_return co_await decodedMailRadarSnapshot(response.body);
}

QCoro::Task<MailRadarSnapshot> RemoteAiAssistantService::saveMailRadar(QString username, qint64 expectedVersion,
                                                                       QList<MailRadarItem> items)
{
    // Snapshots run to hundreds of kilobytes each way: encoded and decoded
    // off the UI thread.
    const Lifetime::Guard alive = m_lifetime.guard();
    // The items are moved into the job, which needs nothing from the service. Members are touched
    // again only after the guard has been tested.
    auto encode = [items = std::move(items)] { return boundedMailRadarItemsJson(items); };
    const QByteArray list = co_await runOffThread(std::move(encode));
    if (!alive)
        throw AiAssistantOperationCancelledException();
    // The list is already JSON text, so it is joined in as it is. Version 7 gives
    // {"expected_version":7,"items":[...]}.
    const QByteArray body = "{\"expected_version\":" + QByteArray::number(expectedVersion) + ",\"items\":" + list + '}';
    SendStep step = [this, body](QString token) {
        return request(QByteArrayLiteral("PUT"), QStringLiteral("/v1/assistant/mail-radar/snapshot"), body, false,
                       m_requestTimeout, std::move(token));
    };
    const Response response = co_await authorizedRequest(username, std::move(step), {});
    // Tested before requireSuccess, so that the caller can tell a version conflict from other
    // failures and merge.
    if (response.status == 409)
        throw AiAssistantMailRadarConflictException(QStringLiteral("邮件雷达已在另一台设备更新，正在合并最新结果。"));
    requireSuccess(response.status, QStringLiteral("同步邮件雷达"));
    co_return co_await decodedMailRadarSnapshot(response.body);
}

// Each turn of the loop first settles an open question about the request id, then posts the body.
// It ends with an analysis or an exception; only a lost reply or an unreadable 502 leads to
// another turn, and only while the budget lasts.
QCoro::Task<MailRadarRemoteAnalysis> RemoteAiAssistantService::mailRadarWithDurableStatus(
    std::shared_ptr<DurableChatState> state, QByteArray body, QString token)
{
    // Local to this run, unlike the shared state: a run with a new token starts with a fresh
    // budget but keeps needsReconciliation.
    RecoveryBudget budget;
    DurableChatState &s = *state;
    const AssistantProgressCallback noProgress;
    // Marks the failure first, because the delay is worked out from the budget used so far. It
    // captures by reference, which holds because it is awaited on the spot.
    const auto retryStep = [&]() -> QCoro::Task<> {
        budget.mark();
        co_await delayWithActiveCheck(recoveryDelay(budget.used), s.active);
    };
    for (;;) {
        requireActive(s.active);
        // An earlier post may have reached the gateway, so its status is asked for before anything
        // is posted again. The status queries are given the same budget as the posts.
        if (s.needsReconciliation) {
            ReconciliationOutcome outcome =
                co_await reconcileChatStatus(s.active, noProgress, budget, s.clientRequestId, token, std::nullopt);
            // A stored result ends the call without another post. If the id can no longer lead to
            // one, the caller is told to use a new request. With neither, the same body is posted
            // again under the same id.
            if (outcome.result)
                co_return analysisFromChatResult(*outcome.result);
            if (outcome.startNewRequest)
                throw AiAssistantMailRadarNewRequestRequiredException(kNewRequestRequired);
            s.needsReconciliation = false;
        }
        Response response;
        // C++ does not allow co_await inside a catch handler, so the message is carried out of it
        // and the waiting is done below. Other exception types pass through to the caller.
        std::optional<QString> lost;
        try {
            response = co_await request(QByteArrayLiteral("POST"), QStringLiteral("/v1/assistant/mail-radar/analyze"),
                                        body, true, m_agentAttemptTimeout, token);
        } catch (const AiAssistantChatNetworkException &failure) {
            lost = failure.message();
        }
        if (lost) {
            if (budget.spent())
                throw AiAssistantChatRecoveryExhaustedException(*lost);
            // A transport failure does not tell whether the gateway received the request, so the
            // next turn has to ask before it posts.
            s.needsReconciliation = true;
            co_await retryStep();
            continue;
        }
        requireActive(s.active);
        // The flag is set before the throw, and it lives in the shared state, so a further run
        // with another token begins with the status query instead of a second post.
        if (response.status == 401) {
            s.needsReconciliation = true;
            throw Unauthorized();
        }
        // A 502 without a JSON object says nothing about the request's fate and is treated like a
        // lost reply. One that carries an object goes on to the typed errors below.
        if (response.status == 502 && !tryDecodeObject(response.body)) {
            if (budget.spent())
                throw AiAssistantChatRecoveryExhaustedException(QStringLiteral("邮件雷达服务网关暂时不可用。"));
            s.needsReconciliation = true;
            co_await retryStep();
            continue;
        }
        // If the error allows a fresh start, the caller gets the type that asks for a new request
        // id. Other typed errors are raised with their own details, and requireSuccess handles
        // failures without a typed body.
        if (const std::optional<AssistantTypedError> typed = typedErrorFromBody(response.status, response.body)) {
            if (canSafelyStartNewRequest(*typed))
                throw AiAssistantMailRadarNewRequestRequiredException(kNewRequestRequired);
            throwForTypedError(*typed, QStringLiteral("分析邮件"));
        }
        requireSuccess(response.status, QStringLiteral("分析邮件"));
        co_return mailRadarAnalysisFromResponse(decodeObject(response.body));
    }
}

} // namespace velmira
