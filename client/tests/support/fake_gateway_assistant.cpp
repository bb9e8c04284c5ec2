// The assistant endpoints of the fake gateway: capabilities, quota, plan,
// durable chat with its status endpoint, and agent turns plain and streamed.

#include "support/fake_gateway.h"

#include "core/json_value.h"

namespace velmira::test {

namespace {

// Registers the assistant routes and answers them from scripted steps and in-memory state. Chat,
// radar, status and agent requests each take a step from the front of their own queue, and an
// empty queue gives a default-constructed step. Chat and radar put finished results into
// m_chatResults under the client's request id, and the status handler reads them back, so a client
// that lost its answer can still fetch it. Those four handlers record the request before checking
// the token, so refused requests show up in the records too.
const FakeHeaders kJson{{"Content-Type", "application/json"}};

// Puts a backslash before a quote or a backslash, so a"b comes out as "a\"b". That lets
// chatResultJson carry a whole JSON document as its answer string.
QByteArray quoted(const QString &text)
{
    QByteArray out = "\"";
    for (const QChar c : text) {
        if (c == u'"' || c == u'\\')
            out += '\\';
        out += QString(c).toUtf8();
    }
    return out + '"';
}

// Two members without surrounding braces, spliced into an object after a comma. The quota member
// has to stay last, because the quota route takes everything behind its key as the value. Used 30
// matches the total of 10 + 20.
const QByteArray kUsageAndQuota =
    R"("usage":{"input_tokens":10,"output_tokens":20,"total_tokens":30},)"
    R"("quota":{"period_start":"2026-12-01T00:00:00Z","period_end":"2027-01-01T00:00:00Z",)"
    R"("credit_balance_tokens":0,"used_tokens":30,"reserved_tokens":0,"remaining_tokens":99970})";

// A body that does not parse gives an empty id instead of an error, so the calling handler carries
// on with that.
QString requestIdOf(const QByteArray &body)
{
    const std::optional<JsonValue> parsed = JsonValue::parse(body);
    return parsed ? parsed->value(u"client_request_id").toString() : QString();
}

} // namespace

// Used both for the direct answer and for the copy the status endpoint replays. request_id must
// stay the first member, since the cut step in assistantChat sends exactly this opening as its
// partial body.
QByteArray FakeGateway::chatResultJson(const QString &answer, const QString &requestId)
{
    return "{\"request_id\":" + quoted(requestId) + ",\"answer\":" + quoted(answer) + ",\"actions\":[],"
        + kUsageAndQuota + "}";
}

// The object has to open with the result member, because the cut step in assistantRadar sends that
// opening as its partial body.
QByteArray FakeGateway::radarAnalysisJson(const QString &summary)
{
    return "{\"result\":{\"summary_zh\":" + quoted(summary)
        + "},\"tool_uses\":[{\"name\":\"search\",\"status\":\"ok\",\"query\":\"q\"}],\"memory_suggestions\":[]}";
}

QByteArray FakeGateway::turnResultJson(const QString &requestId, const QString &conversationId,
                                       const QString &answer)
{
    return "{\"status\":\"completed\",\"round\":1,\"request_id\":" + quoted(requestId)
        + ",\"conversation_id\":" + quoted(conversationId) + ",\"answer\":" + quoted(answer)
        + ",\"tool_calls\":[],\"actions\":[]," + kUsageAndQuota + "}";
}

// Without retryAfterMs the member is left out altogether, not sent as null or 0.
QByteArray FakeGateway::typedError(const QString &code, const QString &stage, const QString &policy,
                                   std::optional<qint64> retryAfterMs)
{
    QByteArray detail = "{\"code\":" + quoted(code) + ",\"stage\":" + quoted(stage)
        + ",\"retry_policy\":" + quoted(policy);
    if (retryAfterMs)
        detail += ",\"retry_after_ms\":" + QByteArray::number(*retryAfterMs);
    // The first brace closes the detail object left open above, the second closes the outer one.
    return "{\"detail\":" + detail + "}}";
}

// The blank line ends the event. The data must be a single line, as an event stream needs a data:
// prefix on each further one.
QByteArray FakeGateway::sseEvent(const QString &name, const QByteArray &data)
{
    return "event: " + name.toUtf8() + "\ndata: " + data + "\n\n";
}

// The extra text goes in unchanged right after a member, so it must be empty or start with a
// comma, as in ,"response":{}.
QByteArray FakeGateway::envelope(const QString &event, const QString &requestId, const QString &clientRequestId,
                                 const QByteArray &extra)
{
    return "{\"version\":1,\"event\":" + quoted(event) + ",\"request_id\":" + quoted(requestId)
        + ",\"client_request_id\":" + quoted(clientRequestId) + extra + "}";
}

// Builds the routes from m_origin, which must be set by then. The handlers read the members when a
// request arrives, so a test can change them after this call; a value put into m_capabilities
// before it is overwritten.
void FakeGateway::installAssistant()
{
    m_capabilities = R"({"available":true,"context_sources":["deadlines","schedule"],"actions":["open_page"],)"
                     R"("stores_conversation_content":true,"purchase_api_available":false,)"
                     R"("thinking_modes":["low","medium","high"],"agent_protocol_version":3})";
    const QString base = m_origin + QStringLiteral("/v1/assistant");
    m_web.on(base + QStringLiteral("/capabilities"), [this](const std::shared_ptr<FakeExchange> &exchange) {
        if (authorize(exchange))
            exchange->respond(200, kJson, m_capabilities);
    });
    m_web.on(base + QStringLiteral("/quota"), [this](const std::shared_ptr<FakeExchange> &exchange) {
        // The key with its quotes and colon is 8 characters long, so this starts at the opening
        // brace of the quota value and runs to the end of the constant.
        if (authorize(exchange))
            exchange->respond(200, kJson, kUsageAndQuota.mid(kUsageAndQuota.indexOf("\"quota\":") + 8));
    });
    m_web.on(base + QStringLiteral("/plan"), [this](const std::shared_ptr<FakeExchange> &exchange) {
        if (!authorize(exchange))
            return;
        QByteArray sources;
        // The comma goes before each source except the first; an empty list gives [].
        for (const QString &source : m_planSources)
            sources += (sources.isEmpty() ? "" : ",") + quoted(source);
        exchange->respond(200, kJson,
                          "{\"sources\":[" + sources + "],\"request_id\":\"plan-1\"," + kUsageAndQuota + "}");
    });
    m_web.on(base + QStringLiteral("/chat"),
             [this](const std::shared_ptr<FakeExchange> &exchange) { assistantChat(exchange); });
    // History, memories and the radar snapshot share one handler and differ only in the list they
    // keep and the name of its array member.
    m_web.on(base + QStringLiteral("/history"), [this](const std::shared_ptr<FakeExchange> &exchange) {
        assistantVersioned(exchange, m_history, u"conversations");
    });
    m_web.on(base + QStringLiteral("/memories"), [this](const std::shared_ptr<FakeExchange> &exchange) {
        assistantVersioned(exchange, m_memories, u"entries");
    });
    m_web.on(base + QStringLiteral("/mail-radar/snapshot"), [this](const std::shared_ptr<FakeExchange> &exchange) {
        assistantVersioned(exchange, m_radarSnapshot, u"items");
    });
    m_web.on(base + QStringLiteral("/mail-radar/analyze"),
             [this](const std::shared_ptr<FakeExchange> &exchange) { assistantRadar(exchange); });
    m_web.onPrefix(base + QStringLiteral("/study/documents/"),
                   [this](const std::shared_ptr<FakeExchange> &exchange) { assistantStudyDocument(exchange); });
    m_web.onPrefix(base + QStringLiteral("/requests/"),
                   [this](const std::shared_ptr<FakeExchange> &exchange) { assistantStatus(exchange); });
    m_web.on(base + QStringLiteral("/agent/turn"),
             [this](const std::shared_ptr<FakeExchange> &exchange) { assistantAgent(exchange, false); });
    m_web.on(base + QStringLiteral("/agent/turn/stream"),
             [this](const std::shared_ptr<FakeExchange> &exchange) { assistantAgent(exchange, true); });
    // A GET under this prefix names the turn in its last path segment, where assistantAgent picks
    // it up.
    m_web.onPrefix(base + QStringLiteral("/agent/turn/stream/"),
                   [this](const std::shared_ptr<FakeExchange> &exchange) { assistantAgent(exchange, true); });
}

// On false the 401 has already been sent, so the caller must return without answering again.
bool FakeGateway::authorize(const std::shared_ptr<FakeExchange> &exchange)
{
    if (m_tokens.contains(bearerToken(exchange->request())))
        return true;
    exchange->respond(401, kJson, typedError(QStringLiteral("invalid_device_token"), QStringLiteral("received"),
                                             QStringLiteral("do_not_retry")));
    return false;
}

void FakeGateway::assistantChat(const std::shared_ptr<FakeExchange> &exchange)
{
    const RecordedRequest &request = exchange->request();
    m_chatBodies.append(request.body);
    if (!authorize(exchange))
        return;
    const QString id = requestIdOf(request.body);
    // Taken after the token check, so a refused request uses up no step. A resend counts as a new
    // request and gets the next step, which is how a test scripts a failure followed by success.
    const ChatStep step = m_chatSteps.isEmpty() ? ChatStep{} : m_chatSteps.takeFirst();
    switch (step.kind) {
    case ChatStep::Kind::Answer: {
        const QByteArray result = chatResultJson(QStringLiteral("回答：") + id, id);
        // Stored before the reply goes out, so a status request for this id finds it whatever
        // becomes of the connection.
        m_chatResults.insert(id, result);
        exchange->respond(200, kJson, result);
        return;
    }
    case ChatStep::Kind::CutAfterReceiving:
        // Cut inside the answer: an HTTP stack quietly resends a request whose
        // connection dropped before any answer, but never after one began.
        m_chatResults.insert(id, chatResultJson(QStringLiteral("回答：") + id, id));
        FakeWeb::resetAfter("{\"request_id\"", 400)(exchange);
        return;
    // Nothing is stored here, so a status request for a new id gets the 404 of the Kept step.
    case ChatStep::Kind::CutBeforeAnswer:
        exchange->closeAbruptly();
        return;
    // An HTML body with no typed error in it, which leaves the client nothing but the status code
    // to go by.
    case ChatStep::Kind::Bare502:
        exchange->respond(502, {{"Content-Type", "text/html"}}, "<html>bad gateway</html>");
        return;
    case ChatStep::Kind::Status:
        exchange->respond(step.status, kJson, step.body);
        return;
    }
}

void FakeGateway::assistantRadar(const std::shared_ptr<FakeExchange> &exchange)
{
    const RecordedRequest &request = exchange->request();
    m_radarBodies.append(request.body);
    if (!authorize(exchange))
        return;
    const QString id = requestIdOf(request.body);
    const QByteArray analysis = radarAnalysisJson(QStringLiteral("分析：") + id);
    // Kept as the status endpoint reports it: a chat result carrying the
    // analysis as its answer text.
    const QByteArray kept = chatResultJson(QString::fromUtf8(analysis), id);
    // Radar has its own queue, so chat steps scripted in the same test are not used up here.
    const ChatStep step = m_radarSteps.isEmpty() ? ChatStep{} : m_radarSteps.takeFirst();
    switch (step.kind) {
    case ChatStep::Kind::Answer:
        m_chatResults.insert(id, kept);
        // The direct reply is the analysis object itself, while the stored copy holds it as an
        // escaped string in answer. A client has to unpack the two differently.
        exchange->respond(200, kJson, analysis);
        return;
    case ChatStep::Kind::CutAfterReceiving:
        m_chatResults.insert(id, kept);
        FakeWeb::resetAfter("{\"result\"", 400)(exchange);
        return;
    case ChatStep::Kind::CutBeforeAnswer:
        exchange->closeAbruptly();
        return;
    case ChatStep::Kind::Bare502:
        exchange->respond(502, {{"Content-Type", "text/html"}}, "<html>bad gateway</html>");
        return;
    case ChatStep::Kind::Status:
        exchange->respond(step.status, kJson, step.body);
        return;
    }
}

void FakeGateway::assistantStudyDocument(const std::shared_ptr<FakeExchange> &exchange)
{
    if (!authorize(exchange))
        return;
    const RecordedRequest &request = exchange->request();
    // The last path segment is the key: a path ending in /study/documents/abc gives abc.
    const QString key = request.path().section(u'/', -1);
    if (request.method == "PUT") {
        // The limit is inclusive: a body of exactly m_studyLimit bytes is stored.
        if (request.body.size() > m_studyLimit) {
            exchange->respond(413, kJson, R"({"detail":"too large"})");
            return;
        }
        // A second PUT under the same key replaces the bytes, the content type and the title
        // together.
        m_studyDocuments.insert(key, {request.body, request.header("content-type"),
                                      request.header("x-study-document-title")});
        exchange->respond(204);
        return;
    }
    // Any method other than PUT ends up here and is treated as a read.
    if (!m_studyDocuments.contains(key)) {
        exchange->respond(404, kJson, R"({"detail":"no copy"})");
        return;
    }
    const StudyDocument &document = m_studyDocuments.value(key);
    exchange->respond(200, {{"Content-Type", document.contentType}}, document.bytes);
}

// Keeps a list under optimistic locking. At version 4, a PUT expecting 4 is stored and answered
// with version 5; another one still expecting 4 gets a 409 with current_version 5 and changes
// nothing.
void FakeGateway::assistantVersioned(const std::shared_ptr<FakeExchange> &exchange, VersionedList &list,
                                     QStringView member)
{
    if (!authorize(exchange))
        return;
    const RecordedRequest &request = exchange->request();
    const QByteArray name = member.toUtf8();
    // A held PUT is parked before it is recorded and later runs through the whole handler again.
    // hold must be cleared before that, or the request is parked once more. The closure refers to
    // the list and to the member's text, so both must outlive it.
    if (request.method == "PUT" && list.hold) {
        list.held.append([this, exchange, &list, member] { assistantVersioned(exchange, list, member); });
        return;
    }
    if (request.method == "PUT") {
        list.puts.append(request.body);
        // The body is already recorded, but the list stays as it was. With failures at 2, two PUTs
        // get a 503 and the third goes on to the checks below.
        if (list.failures > 0) {
            --list.failures;
            exchange->respond(503, kJson, R"({"detail":"unavailable"})");
            return;
        }
        const std::optional<JsonValue> body = JsonValue::parse(request.body);
        if (!body || !body->isObject() || !body->value(member).isArray()) {
            exchange->respond(422, kJson, R"({"detail":"bad body"})");
            return;
        }
        // Applies to the history list alone, recognised by its address. The raw body is searched
        // for the quoted words, so they count as values as well as keys.
        if (&list == &m_history && m_legacyHistory
            && (request.body.contains("\"compact_error\"") || request.body.contains("\"failed\""))) {
            exchange->respond(422, kJson, R"({"detail":"unknown fields"})");
            return;
        }
        // Acts as if another client had written in between. At version 4 the bump makes it 5, so a
        // PUT expecting 4 meets the 409 below and can succeed when resent with 5, once conflicts
        // is used up.
        if (list.conflicts > 0) {
            --list.conflicts;
            ++list.version;
        }
        if (body->value(u"expected_version").toInteger() != list.version) {
            exchange->respond(409, kJson, "{\"detail\":{\"current_version\":" + QByteArray::number(list.version) + "}}");
            return;
        }
        ++list.version;
        // Kept as JSON text, which is spliced unchanged into the answer below.
        list.items = body->value(member).toJsonText().toUtf8();
    }
    const QByteArray answer = "{\"version\":" + QByteArray::number(list.version) + ",\"" + name + "\":" + list.items + "}";
    // A stored PUT gets the same full answer but does not count as a read. readBytes adds up body
    // bytes without headers.
    if (request.method == "GET") {
        ++list.reads;
        list.readBytes += answer.size();
    }
    exchange->respond(200, kJson, answer);
}

void FakeGateway::assistantStatus(const std::shared_ptr<FakeExchange> &exchange)
{
    ++m_statusRequests;
    if (!authorize(exchange))
        return;
    const QString id = exchange->request().path().section(u'/', -1);
    const StatusStep step = m_statusSteps.isEmpty() ? StatusStep{} : m_statusSteps.takeFirst();
    switch (step.kind) {
    case StatusStep::Kind::Kept:
        // Only ids stored by a chat or radar step are known, including those whose answer was cut
        // off.
        if (!m_chatResults.contains(id)) {
            exchange->respond(404, kJson, R"({"detail":"unknown request"})");
            return;
        }
        // The stored result is embedded as an object, not as a string. For a radar request its
        // answer member holds the analysis text.
        exchange->respond(200, kJson,
                          R"({"status":"completed","code":"completed","stage":"completed",)"
                          R"("retry_policy":"do_not_retry","result_replayable":true,"result":)"
                              + m_chatResults.value(id) + "}");
        return;
    case StatusStep::Kind::Bare502:
        exchange->respond(502, {{"Content-Type", "text/html"}}, "<html>bad gateway</html>");
        return;
    case StatusStep::Kind::Status:
        exchange->respond(step.status, kJson, step.body);
        return;
    }
}

void FakeGateway::assistantAgent(const std::shared_ptr<FakeExchange> &exchange, bool streamed)
{
    const RecordedRequest &request = exchange->request();
    m_agentAttempts.append(QString::fromLatin1(request.method) + u' ' + request.path());
    m_agentBodies.append(request.body);
    if (!authorize(exchange))
        return;
    QString clientRequestId = requestIdOf(request.body);
    QString conversationId;
    if (const auto parsed = JsonValue::parse(request.body))
        conversationId = parsed->value(u"conversation_id").toString();
    // A GET brings its id in the path, and the conversation is looked up from the earlier request
    // with that id; an unknown id gives an empty conversation.
    if (request.method == "GET") {
        clientRequestId = request.path().section(u'/', -1);
        conversationId = m_agentConversations.value(clientRequestId);
    } else {
        // Remembered before the step is chosen, so a turn that then fails or is cut can still be
        // followed up with a GET.
        m_agentConversations.insert(clientRequestId, conversationId);
    }
    const AgentStep step = m_agentSteps.isEmpty() ? AgentStep{} : m_agentSteps.takeFirst();
    // The same for each turn, so tests can tell the gateway's own id from the client's, which the
    // envelope carries separately.
    const QString requestId = QStringLiteral("6f1c2d3e-4a5b-4c6d-8e7f-001122334455");
    switch (step.kind) {
    case AgentStep::Kind::Status:
        exchange->respond(step.status, kJson, step.body);
        return;
    case AgentStep::Kind::Result: {
        const QByteArray result = turnResultJson(requestId, conversationId, QStringLiteral("完成"));
        if (!streamed) {
            exchange->respond(200, kJson, result);
            return;
        }
        // The streamed form sends ready, then result, then closes. The result event wraps the same
        // object the plain form returns as its body.
        exchange->writeHead(200, {{"Content-Type", "text/event-stream"}});
        exchange->writeBody(sseEvent(QStringLiteral("ready"),
                                     envelope(QStringLiteral("ready"), requestId, clientRequestId,
                                              ",\"heartbeat_interval_ms\":15000,\"execution_budget_seconds\":480")));
        exchange->writeBody(sseEvent(QStringLiteral("result"),
                                     envelope(QStringLiteral("result"), requestId, clientRequestId,
                                              ",\"response\":" + result)));
        exchange->endByClosing();
        return;
    }
    case AgentStep::Kind::Events: {
        // The head goes out at once, before any delay, and this step streams whichever route was
        // called.
        exchange->writeHead(200, {{"Content-Type", step.contentType}});
        // Captures by value because it may run after the handler has returned and step is gone. An
        // end that is neither Close nor Reset leaves the connection open.
        const auto end = [exchange, how = step.end] {
            if (how == AgentStep::End::Close)
                exchange->endByClosing();
            else if (how == AgentStep::End::Reset)
                exchange->closeAbruptly();
        };
        if (step.interval.count() == 0) {
            for (const QByteArray &event : step.events)
                exchange->writeBody(event);
            end();
            return;
        }
        qsizetype i = 0;
        // Delays are multiples counted from now: three events at 100 ms go out at 0, 100 and 200
        // ms, and the end follows at 300 ms. Each closure copies its event and holds the exchange,
        // since both are needed after this call returns.
        for (; i < step.events.size(); ++i)
            exchange->after(step.interval * i, [exchange, event = step.events.at(i)] { exchange->writeBody(event); });
        exchange->after(step.interval * i, end);
        return;
    }
    }
}

} // namespace velmira::test
