/*
 * Checks the gateway's replies and turns them into records: chat results, agent turns, context
 * plans and capabilities, along with the suggestions, memory suggestions, usage and quota inside
 * them. Each fromJson pulls its members through the assistant_wire readers and then applies its
 * own limits, throwing FormatError at the first fault, so the order of the reads decides which
 * error is reported. A completed agent turn passes its own JSON object on to the chat result
 * reader. Several members are read only as a check and their values dropped, so a read whose
 * result goes unused still does work.
 */
#include "assistant/models/assistant_gateway_records.h"

#include "core/format_error.h"
#include "core/json_writer.h"
#include "assistant/models/assistant_wire_readers.h"

#include <QRegularExpression>
#include <QSet>

namespace velmira {

namespace {

using namespace assistant_wire;

[[noreturn]] void fail(const char16_t *message)
{
    throw FormatError(QString::fromUtf16(message));
}

const char16_t kBadSuggestion[] = u"Pirra建议选项格式无效。";
const char16_t kDuplicateSuggestion[] = u"Pirra建议选项包含重复内容。";
const char16_t kBadMemorySuggestion[] = u"Pirra记忆建议格式无效。";
const char16_t kBadToolCall[] = u"Pirra工具调用格式无效。";
const char16_t kBadRound[] = u"Pirra Agent 轮次无效。";
const char16_t kBadToolRequest[] = u"Pirra Agent 工具请求格式无效。";
const char16_t kBadCompletion[] = u"Pirra Agent 完成结果格式无效。";
const char16_t kBadStatus[] = u"Pirra Agent 状态无效。";
const char16_t kBadPlan[] = u"Pirra上下文规划结果格式无效。";
const char16_t kDuplicatePlanSource[] = u"Pirra上下文规划结果包含重复来源。";
const char16_t kBadCapabilityNumber[] = u"Pirra服务能力数字字段格式无效。";
const char16_t kBadCapabilityList[] = u"Pirra服务能力列表格式无效。";

// Reserved for the option of kind "other": that option must carry this label, and a "submit"
// option must not.
const QString kOtherLabel = QStringLiteral("其他");

template <typename T>
QString writeToString(const T &record)
{
    JsonWriter writer;
    record.writeJson(writer);
    return writer.toString();
}

// "usage" and "quota" of every reply that carries them, in that order.
AssistantQuota readUsageAndQuota(const JsonValue &json)
{
    // The usage is not kept, but parsing it makes a reply with a missing or malformed count fail.
    AssistantTokenUsage::fromJson(assistant_wire::object(json.value(u"usage")));
    return AssistantQuota::fromJson(assistant_wire::object(json.value(u"quota")));
}

// Mind the argument order: the maximum comes before the minimum. Both ends are allowed, and a
// value outside them fails and is not clamped. The fallback applies only to an absent member and
// is returned without a range check.
qint64 boundedCapabilityInt(const JsonValue &json, QStringView key, qint64 fallback, qint64 maximum,
                            qint64 minimum)
{
    const JsonValue &v = json.value(key);
    if (v.isAbsent())
        return fallback;
    const std::optional<qint64> n = v.toInteger();
    if (!n || *n < minimum || *n > maximum)
        fail(kBadCapabilityNumber);
    return *n;
}

QStringList stringSet(const JsonValue &value)
{
    // An absent member is not an array and fails here too, so a caller with an optional list has
    // to test for absence first.
    if (!value.isArray())
        fail(kBadCapabilityList);
    QStringList out;
    for (const JsonValue &element : value.elements()) {
        if (!element.isString())
            fail(kBadCapabilityList);
        // Repeats are dropped and the order of first appearance stays: a, b, a gives a, b.
        if (!out.contains(element.toString()))
            out.append(element.toString());
    }
    return out;
}

QList<AssistantThinkingMode> thinkingModesFromCapability(const JsonValue &value)
{
    const QList<AssistantThinkingMode> all = {AssistantThinkingMode::low, AssistantThinkingMode::medium,
                                              AssistantThinkingMode::high};
    // A missing or wrongly typed list does not fail the capabilities but offers every mode.
    if (!value.isArray())
        return all;
    // The whole list is searched for the older names before anything is parsed, because the parser
    // would accept them as low and high, and a lone "simple" would then offer only low. It also
    // means that an unknown name next to "deep" is never reported, while next to "low" it throws.
    for (const JsonValue &element : value.elements()) {
        // The older names map several ways; a gateway still using them is
        // offered every mode.
        if (element.isString()
            && (element.toString() == QLatin1String("simple") || element.toString() == QLatin1String("deep")))
            return all;
    }
    QList<AssistantThinkingMode> modes;
    for (const JsonValue &element : value.elements()) {
        const AssistantThinkingMode mode = parseAssistantThinkingMode(element);
        if (!modes.contains(mode))
            modes.append(mode);
    }
    // An empty array gives every mode as well, so the result always holds at least one.
    return modes.isEmpty() ? all : modes;
}

} // namespace

// Suggestions.

AssistantSuggestion AssistantSuggestion::fromJson(const JsonValue &json)
{
    AssistantSuggestion s;
    // Label and message are trimmed before they are measured, so the limits of 40 and 300 apply to
    // what is kept.
    s.label = requiredString(json, u"label").trimmed();
    s.message = optionalString(json, u"message").trimmed();
    const QString kind = requiredString(json, u"kind");
    if (s.label.size() > 40 || s.message.size() > 300
        || (kind != QLatin1String("submit") && kind != QLatin1String("other")))
        fail(kBadSuggestion);
    s.isOther = kind == QLatin1String("other");
    // The two kinds mirror each other. "other" needs the reserved label and no message, while
    // "submit" needs a different label and a message. So an "other" option that carries a message
    // fails, as does a "submit" option without one.
    if (s.isOther ? (s.label != kOtherLabel || !s.message.isEmpty())
                  : (s.label == kOtherLabel || s.message.isEmpty()))
        fail(kBadSuggestion);
    return s;
}

void AssistantSuggestion::writeJson(JsonWriter &w) const
{
    w.beginObject()
        .member(u"label", label)
        .member(u"message", message)
        .member(u"kind", isOther ? QStringLiteral("other") : QStringLiteral("submit"))
        .endObject();
}

QString AssistantSuggestion::toJson() const
{
    return writeToString(*this);
}

// An empty list passes. Otherwise there must be 2 to 5 options, with exactly one "other" and that
// one last, so at least one real choice comes before it.
void requireValidSuggestions(const QList<AssistantSuggestion> &suggestions)
{
    if (suggestions.isEmpty())
        return;
    if (suggestions.size() < 2 || suggestions.size() > 5 || !suggestions.last().isOther)
        fail(kBadSuggestion);
    QSet<QString> labels;
    QSet<QString> messages;
    // The kinds are checked in a loop of their own, so a misplaced "other" is reported as a format
    // error before any duplicate is. Both loops stop short of the last element, which was tested
    // above.
    for (qsizetype i = 0; i + 1 < suggestions.size(); ++i) {
        if (suggestions.at(i).isOther)
            fail(kBadSuggestion);
    }
    for (qsizetype i = 0; i + 1 < suggestions.size(); ++i) {
        // Lower-casing makes "Yes" and "yes" duplicates. Labels are compared only with labels and
        // messages only with messages, so a label equal to another option's message is allowed.
        const QString label = suggestions.at(i).label.toLower();
        const QString message = suggestions.at(i).message.toLower();
        if (labels.contains(label) || messages.contains(message))
            fail(kDuplicateSuggestion);
        labels.insert(label);
        messages.insert(message);
    }
}

// Memory suggestions.

QString assistantMemorySuggestionStatusName(AssistantMemorySuggestionStatus status)
{
    // There is no default branch, so a compiler can warn when a new enumerator is not handled. The
    // return after the switch covers values outside the enumeration.
    switch (status) {
    case AssistantMemorySuggestionStatus::pending: return QStringLiteral("pending");
    case AssistantMemorySuggestionStatus::saved: return QStringLiteral("saved");
    case AssistantMemorySuggestionStatus::dismissed: return QStringLiteral("dismissed");
    }
    return QString();
}

AssistantMemorySuggestion AssistantMemorySuggestion::fromJson(const JsonValue &json)
{
    AssistantMemorySuggestion m;
    m.content = requiredString(json, u"content").trimmed();
    const QString status = optionalString(json, u"status");
    // An empty status counts as pending, but an unknown one fails. The memory type below is more
    // lenient and falls back to "persona".
    if (status.isEmpty() || status == QLatin1String("pending"))
        m.status = AssistantMemorySuggestionStatus::pending;
    else if (status == QLatin1String("saved"))
        m.status = AssistantMemorySuggestionStatus::saved;
    else if (status == QLatin1String("dismissed"))
        m.status = AssistantMemorySuggestionStatus::dismissed;
    else
        fail(kBadMemorySuggestion);
    // Measured after trimming: 1 to 1000 characters pass.
    if (m.content.isEmpty() || m.content.size() > 1000)
        fail(kBadMemorySuggestion);
    const QString type = optionalString(json, u"memory_type");
    m.memoryType = (type == QLatin1String("episodic") || type == QLatin1String("instruction"))
        ? type
        : QStringLiteral("persona");
    m.sourceId = optionalString(json, u"source_id");
    return m;
}

void AssistantMemorySuggestion::writeJson(JsonWriter &w) const
{
    w.beginObject()
        .member(u"content", content)
        .member(u"status", assistantMemorySuggestionStatusName(status))
        .member(u"memory_type", memoryType)
        .member(u"source_id", sourceId)
        .endObject();
}

QString AssistantMemorySuggestion::toJson() const
{
    return writeToString(*this);
}

AssistantMemorySuggestion AssistantMemorySuggestion::copyWith(const QString &newContent,
                                                              AssistantMemorySuggestionStatus newStatus) const
{
    AssistantMemorySuggestion copy = *this;
    // Memory type and source id carry over unchanged. The new content is neither trimmed nor
    // measured here.
    copy.content = newContent;
    copy.status = newStatus;
    return copy;
}

// Usage and quota.

AssistantTokenUsage AssistantTokenUsage::fromJson(const JsonValue &json)
{
    AssistantTokenUsage usage;
    // The counts are taken as sent, and the total is not compared with the sum of the other two.
    usage.inputTokens = requiredInt(json, u"input_tokens");
    usage.outputTokens = requiredInt(json, u"output_tokens");
    usage.totalTokens = requiredInt(json, u"total_tokens");
    return usage;
}

AssistantQuota AssistantQuota::fromJson(const JsonValue &json)
{
    AssistantQuota quota;
    // Both ends of the period are required and must parse, but neither is kept. The same holds for
    // the token counts below, apart from the remaining tokens.
    requiredDateTime(json, u"period_start");
    requiredDateTime(json, u"period_end");
    if (!json.value(u"monthly_quota_tokens").isAbsent())
        requiredInt(json, u"monthly_quota_tokens");
    requiredInt(json, u"credit_balance_tokens");
    requiredInt(json, u"used_tokens");
    requiredInt(json, u"reserved_tokens");
    // The remaining amount may be absent, and the record then keeps its initial value. A value
    // that is present still has to be a valid number.
    if (!json.value(u"remaining_tokens").isAbsent())
        quota.remainingTokens = requiredInt(json, u"remaining_tokens");
    // Compared with the JSON value true, so a missing member reads as not unlimited and causes no
    // error.
    quota.unlimited = json.value(u"unlimited") == JsonValue(true);
    return quota;
}

// Chat result.

AssistantChatResult AssistantChatResult::fromJson(const JsonValue &json)
{
    AssistantChatResult result;

    const JsonValue &suggestions = json.value(u"suggestions");
    if (!suggestions.isAbsent()) {
        for (const JsonValue &element : objectList(suggestions))
            result.suggestions.append(AssistantSuggestion::fromJson(element));
    }
    // The list rule depends on the last element and on comparing the others, so it can run only
    // once all suggestions are read. Without suggestions the list is empty and passes.
    requireValidSuggestions(result.suggestions);

    const JsonValue &memories = json.value(u"memory_suggestions");
    if (!memories.isAbsent()) {
        const QList<JsonValue> &elements = objectList(memories);
        // Only the first three are parsed. A fourth is ignored even if broken, whereas a sixth
        // suggestion above fails the whole result.
        for (qsizetype i = 0; i < elements.size() && i < 3; ++i)
            result.memorySuggestions.append(AssistantMemorySuggestion::fromJson(elements.at(i)));
    }

    // Required, but not kept in this record. An agent turn reads the id again for itself.
    requiredString(json, u"request_id");
    result.answer = requiredString(json, u"answer");

    for (const JsonValue &element : objectList(json.value(u"actions")))
        result.actions.append(AssistantAction::fromJson(element));

    result.quota = readUsageAndQuota(json);
    return result;
}

// Agent turns.

AssistantAgentToolCall AssistantAgentToolCall::fromJson(const JsonValue &json)
{
    // Anchored at the very end: a plain "$" would also accept a name that
    // ends in a line break.
    static const QRegularExpression namePattern(QRegularExpression::anchoredPattern(u"[a-z][a-z0-9_]*"));
    AssistantAgentToolCall call;
    call.callId = requiredString(json, u"call_id");
    call.name = requiredString(json, u"name");
    // A name starts with a lower-case letter and continues with lower-case letters, digits or
    // underscores: "read_page2" passes, "Read" and "2read" fail.
    if (call.callId.size() > 200 || call.name.size() > 80 || !namePattern.match(call.name).hasMatch())
        fail(kBadToolCall);
    call.arguments = assistant_wire::object(json.value(u"arguments"));
    return call;
}

AssistantAgentTurnResult AssistantAgentTurnResult::fromJson(const JsonValue &json)
{
    AssistantAgentTurnResult turn;
    const QString status = requiredString(json, u"status");
    // Rounds count from 1. The number is only checked, not stored.
    if (requiredInt(json, u"round") < 1)
        fail(kBadRound);
    // Read before the status is examined, so a malformed call fails with its own error even in a
    // turn that should have none.
    for (const JsonValue &element : objectList(json.value(u"tool_calls")))
        turn.toolCalls.append(AssistantAgentToolCall::fromJson(element));
    turn.continuationToken = optionalString(json, u"continuation_token");
    turn.quota = readUsageAndQuota(json);

    // The status fixes the shape of the turn. Requesting tools needs one to four calls and a
    // continuation token, while a completed turn may have neither. The result is set only in the
    // completed case, so it must not be expected in the other.
    if (status == QLatin1String("requires_tools")) {
        if (turn.toolCalls.isEmpty() || turn.toolCalls.size() > 4 || turn.continuationToken.isEmpty())
            fail(kBadToolRequest);
    } else if (status == QLatin1String("completed")) {
        if (!turn.toolCalls.isEmpty() || !turn.continuationToken.isEmpty())
            fail(kBadCompletion);
        // The answer's members lie in the same object as the turn's, so the whole object is passed
        // on. Usage and quota are therefore read a second time, and the result holds its own quota
        // beside the turn's.
        turn.result = AssistantChatResult::fromJson(json);
    } else {
        fail(kBadStatus);
    }

    turn.requestId = requiredString(json, u"request_id");
    turn.conversationId = requiredString(json, u"conversation_id");
    return turn;
}

// Context plan.

AssistantContextPlan AssistantContextPlan::fromJson(const JsonValue &json)
{
    AssistantContextPlan plan;
    const JsonValue &sources = json.value(u"sources");
    if (!sources.isArray())
        fail(kBadPlan);
    for (const JsonValue &element : sources.elements())
        plan.sources.insert(parseAssistantContextSource(element));
    // The set swallows repeats, so holding fewer entries than the array has elements reveals a
    // duplicate: three elements with two distinct sources give 2 < 3. An empty array passes.
    if (plan.sources.size() < sources.size())
        fail(kDuplicatePlanSource);
    requiredString(json, u"request_id");
    plan.quota = readUsageAndQuota(json);
    return plan;
}

// Thinking modes.

QString assistantThinkingModeWireValue(AssistantThinkingMode mode)
{
    switch (mode) {
    case AssistantThinkingMode::low: return QStringLiteral("low");
    case AssistantThinkingMode::medium: return QStringLiteral("medium");
    case AssistantThinkingMode::high: return QStringLiteral("high");
    }
    return QString();
}

QString assistantThinkingModeLabel(AssistantThinkingMode mode)
{
    // For display only. The parser matches the lower-case wire values exactly, so "Low" cannot be
    // read back.
    switch (mode) {
    case AssistantThinkingMode::low: return QStringLiteral("Low");
    case AssistantThinkingMode::medium: return QStringLiteral("Medium");
    case AssistantThinkingMode::high: return QStringLiteral("High");
    }
    return QString();
}

AssistantThinkingMode parseAssistantThinkingMode(QStringView value)
{
    // The older names "simple" and "deep" are still accepted but do not survive a round trip:
    // "deep" becomes high and is written as "high".
    if (value == QLatin1String("simple") || value == QLatin1String("low"))
        return AssistantThinkingMode::low;
    if (value == QLatin1String("medium"))
        return AssistantThinkingMode::medium;
    if (value == QLatin1String("deep") || value == QLatin1String("high"))
        return AssistantThinkingMode::high;
    throw FormatError(QStringLiteral("不支持的Pirra思考强度：") + value.toString());
}

AssistantThinkingMode parseAssistantThinkingMode(const JsonValue &value)
{
    // The text behind the view needs to live only until the call ends, because the callee returns
    // an enumerator or copies the text into its exception.
    if (value.isString())
        return parseAssistantThinkingMode(QStringView(value.toString()));
    throw FormatError(QStringLiteral("不支持的Pirra思考强度：") + value.displayText());
}

// Capabilities.

AssistantCapabilities AssistantCapabilities::fromJson(const JsonValue &json)
{
    AssistantCapabilities caps;
    optionalString(json, u"context_version");
    caps.available = requiredBool(json, u"available");
    optionalString(json, u"model");
    // The absence test is needed because stringSet refuses a missing member. The two lists below
    // have no such test and are therefore required.
    if (!json.value(u"supported_context_versions").isAbsent())
        stringSet(json.value(u"supported_context_versions"));
    caps.contextSources = stringSet(json.value(u"context_sources"));
    caps.actions = stringSet(json.value(u"actions"));
    // Both flags must be in the reply, though neither value is kept.
    requiredBool(json, u"stores_conversation_content");
    requiredBool(json, u"purchase_api_available");
    if (!json.value(u"agent_protocol_version").isAbsent())
        caps.agentProtocolVersion = requiredInt(json, u"agent_protocol_version");
    // Reads as fallback 2000, maximum 4096, minimum 256: an absent member gives 2000, 4096 passes
    // and 4097 fails the whole read.
    caps.agentMaxOutputTokens = boundedCapabilityInt(json, u"agent_max_output_tokens", 2000, 4096, 256);
    caps.agentExecutionBudgetSeconds = boundedCapabilityInt(json, u"agent_execution_budget_seconds", 480, 540, 60);
    // The value is not stored, yet one outside 10000 to 500000 still fails the capabilities.
    boundedCapabilityInt(json, u"agent_total_token_budget", 120000, 500000, 10000);
    caps.thinkingModes = thinkingModesFromCapability(json.value(u"thinking_modes"));
    return caps;
}

// Conversation messages.

void AssistantConversationMessage::writeJson(JsonWriter &w) const
{
    // Role and content go out exactly as held, without trimming or a check of the role.
    w.beginObject().member(u"role", role).member(u"content", content).endObject();
}

QString AssistantConversationMessage::toJson() const
{
    return writeToString(*this);
}

} // namespace velmira
