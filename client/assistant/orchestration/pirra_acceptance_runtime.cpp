/*
 * Runs one assistant turn for the acceptance bridge and packs the outcome as JSON. A turn passes
 * through login and availability checks, an optional mode change and new conversation, an optional
 * opening of the page, the send, and a search for the answer among the messages that were added.
 * The controller is held through a QPointer and tested again after each wait, because it can be
 * destroyed while the coroutine is suspended. A stage that cannot go on throws a refusal with a
 * code; an exception from the controller passes through unchanged.
 */
#include "assistant/orchestration/pirra_acceptance_runtime.h"

#include "core/clock.h"
#include "core/failure_log.h"
#include "assistant/state/ai_assistant_controller.h"
#include "state/app_session_controller.h"

#include <QCoroTimer>
#include <QTimer>

namespace velmira {

namespace {

// Builds the exception but does not throw it, so the call sites keep a visible throw. The last
// argument is 409 for each refusal; only the code and the text tell them apart.
PirraAcceptanceException refusal(const QString &code, const QString &message)
{
    return PirraAcceptanceException(code, message, 409);
}

// Prefers the controller's own error text, which says more than the fixed sentence. The fallback
// is used when the controller is gone, has no error, or has an empty one.
QString noticeOr(const AiAssistantController *assistant, const QString &fallback)
{
    return assistant && assistant->hasErrorMessage() && !assistant->errorMessage().isEmpty()
        ? assistant->errorMessage()
        : fallback;
}

// Turns each item into JSON text and parses that text back. An item that does not parse becomes
// null instead of being skipped, so the list keeps its length and positions.
template <typename T>
JsonValue jsonList(const QList<T> &items)
{
    QList<JsonValue> values;
    values.reserve(items.size());
    for (const T &item : items)
        values.append(JsonValue::parse(QStringView(item.toJson())).value_or(JsonValue::null()));
    return JsonValue::array(std::move(values));
}

} // namespace

PirraAcceptanceRuntime::PirraAcceptanceRuntime(AiAssistantController &assistant, AppSessionController &session,
                                               OpenAssistant openAssistant, IsPresented isPresented)
    : m_assistant(&assistant), m_session(&session), m_openAssistant(std::move(openAssistant)),
      m_isPresented(std::move(isPresented))
{
}

JsonValue PirraAcceptanceRuntime::status() const
{
    const AiAssistantController *assistant = m_assistant.data();
    return JsonValue::object({
        {QStringLiteral("logged_in"), JsonValue(m_session && m_session->isLoggedIn())},
        {QStringLiteral("assistant_enabled"), JsonValue(assistant && assistant->assistantEnabled())},
        {QStringLiteral("assistant_loading"), JsonValue(assistant && assistant->assistantLoading())},
        {QStringLiteral("assistant_sending"), JsonValue(assistant && assistant->sending())},
        {QStringLiteral("assistant_presented"), JsonValue(m_isPresented && m_isPresented())},
        {QStringLiteral("thinking_mode"),
         JsonValue(assistant ? assistant->thinkingModeWireValue() : QStringLiteral("medium"))},
    });
}

QCoro::Task<JsonValue> PirraAcceptanceRuntime::runTurn(PirraAcceptanceTurnRequest request)
{
    QPointer<AiAssistantController> assistant = m_assistant;
    if (!m_session || !m_session->isLoggedIn() || m_session->userName().trimmed().isEmpty())
        throw refusal(QStringLiteral("not_logged_in"), QStringLiteral("请先在测试版Velmira中完成登录恢复。"));
    if (!assistant)
        throw refusal(QStringLiteral("assistant_unavailable"), QStringLiteral("Pirra当前不可用。"));
    co_await assistant->initialize(true);
    if (!assistant || !assistant->assistantEnabled() || !assistant->capabilities()
        || !assistant->capabilities()->available)
        throw refusal(QStringLiteral("assistant_unavailable"), noticeOr(assistant, QStringLiteral("Pirra当前不可用。")));
    if (request.thinkingMode) {
        co_await assistant->setThinkingMode(parseAssistantThinkingMode(*request.thinkingMode));
        if (!assistant)
            throw refusal(QStringLiteral("assistant_unavailable"), QStringLiteral("Pirra当前不可用。"));
    }
    if (request.newConversation) {
        co_await assistant->startNewConversation();
        if (!assistant)
            throw refusal(QStringLiteral("assistant_unavailable"), QStringLiteral("Pirra当前不可用。"));
    }
    const std::optional<AssistantConversation> conversation = assistant->currentConversation();
    if (!conversation)
        throw refusal(QStringLiteral("conversation_unavailable"), QStringLiteral("Pirra验收会话暂时不可用。"));
    const QString conversationId = conversation->id;
    // Taken after the optional new conversation, so the count belongs to the conversation that
    // receives the prompt. Messages from this index on count as the turn's own.
    const qsizetype before = conversation->messages.size();
    if (request.openUi && !(m_isPresented && m_isPresented()) && m_openAssistant) {
        // Not awaited: it completes only when the page closes.
        auto open = [](OpenAssistant opener) -> QCoro::Task<> {
            // Nobody awaits this coroutine, so a failure has to be caught and logged here. The
            // opener comes in as a parameter because the coroutine frame keeps its own copy of it.
            try {
                co_await opener();
            } catch (...) {
                logCurrentFailure(lcAssistant, QStringLiteral("opening the assistant page for an acceptance request"));
            }
        };
        open(m_openAssistant);
        // A zero timer gives the event loop a pass before the prompt goes out, so work queued by
        // the opening page can run first.
        QTimer tick;
        tick.setSingleShot(true);
        tick.start(0);
        co_await qCoro(tick).waitForTimeout();
        if (!assistant)
            throw refusal(QStringLiteral("assistant_unavailable"), QStringLiteral("Pirra当前不可用。"));
    }
    AiAssistantSendOptions options;
    options.conversationId = conversationId;
    co_await assistant->send(request.prompt, options);
    if (!assistant)
        throw refusal(QStringLiteral("assistant_unavailable"), QStringLiteral("Pirra当前不可用。"));
    // Looked up by id, since another conversation may have become the current one during the send.
    const std::optional<AssistantConversation> after = assistant->conversationById(conversationId);
    if (!after || after->messages.size() <= before)
        throw refusal(QStringLiteral("turn_not_started"),
                      noticeOr(assistant, QStringLiteral("Pirra没有开始处理这轮问题。")));
    std::optional<AssistantStoredMessage> answer;
    // The last assistant message wins. With 4 messages before and 6 after, indexes 4 and 5 are
    // searched, and an assistant message at 5 replaces one found at 4.
    for (qsizetype i = before; i < after->messages.size(); ++i) {
        if (after->messages.at(i).role == QLatin1String("assistant"))
            answer = after->messages.at(i);
    }
    // Reached when messages were added but none has the assistant role, for instance only the
    // prompt.
    if (!answer)
        throw refusal(QStringLiteral("turn_incomplete"), QStringLiteral("Pirra这轮问题没有产生终态回答。"));
    // An answer marked as an error is still returned as a result, with is_error set; it is not
    // turned into a refusal.
    co_return JsonValue::object({
        {QStringLiteral("conversation_id"), JsonValue(after->id)},
        {QStringLiteral("conversation_title"), JsonValue(after->title)},
        {QStringLiteral("thinking_mode"), JsonValue(assistant->thinkingModeWireValue())},
        {QStringLiteral("answer"), JsonValue(answer->content)},
        {QStringLiteral("is_error"), JsonValue(answer->isError)},
        {QStringLiteral("compact_error"), JsonValue(answer->compactError)},
        {QStringLiteral("activities"), jsonList(answer->activities)},
        {QStringLiteral("actions"), jsonList(answer->actions)},
        {QStringLiteral("suggestions"), jsonList(answer->suggestions)},
        {QStringLiteral("memory_suggestions"), jsonList(answer->memorySuggestions)},
        {QStringLiteral("created_at"), JsonValue(answer->createdAt.toIso8601Utc())},
    });
}

} // namespace velmira
