/*
 * Reads the assistant's stored conversations, messages, study records and memories from JSON,
 * checks them, and writes them back. Reading goes from the outside in: a conversation settles its
 * own fields, then hands each message object to the message reader, which calls the readers of the
 * nested records, and faults travel up as FormatError. Writing follows the same nesting, with one
 * JsonWriter passed down through the writeJson methods. The copyWith methods return changed copies
 * and repeat none of the reader's checks, so code that builds or changes a record has to keep the
 * rules itself, or the record will not read back.
 */
#include "assistant/models/assistant_conversation.h"

#include "core/format_error.h"
#include "core/json_writer.h"

#include <QCryptographicHash>

#include <algorithm>

namespace velmira {

namespace {

// Because this never returns, a reader can use a value straight after the check that guards it,
// for example dereference an optional, without an else branch.
[[noreturn]] void fail(const char16_t *message)
{
    throw FormatError(QString::fromUtf16(message));
}

const char16_t kBadConversation[] = u"Pirra本地会话格式无效。";
const char16_t kBadBranch[] = u"Pirra本地分支格式无效。";
const char16_t kBadStudyMessages[] = u"Pirra学业会话消息格式无效。";
const char16_t kBadMessage[] = u"Pirra本地消息格式无效。";
const char16_t kBadMessageRules[] = u"Pirra本地建议选项格式无效。";
const char16_t kBadActivity[] = u"Pirra调用过程格式无效。";
const char16_t kBadStudyDocument[] = u"Pirra学业文件格式无效。";
const char16_t kBadStudyContext[] = u"Pirra学业页范围格式无效。";
const char16_t kBadMemory[] = u"Pirra记忆格式无效。";

// Going over these limits has different effects. Surplus memory suggestions and activities are cut
// off silently, while a sixth suggestion or a retry text of 4001 characters makes the whole
// message invalid.
constexpr qsizetype kMaxReadMemorySuggestions = 3;
constexpr qsizetype kMaxReadActivities = 32;
constexpr qsizetype kMaxSuggestions = 5;
constexpr qsizetype kMaxRetryMessage = 4000;

// Works for every record with a const writeJson(JsonWriter &), so a record's text form cannot
// drift from its nested form.
template <typename T>
QString writeToString(const T &record)
{
    JsonWriter writer;
    record.writeJson(writer);
    return writer.toString();
}

// A time member that must be a text that parses; anything else is `fault`.
Instant requiredTime(const JsonValue &object, QStringView key, const char16_t *fault)
{
    // The caller passes its own fault text, so a bad time is reported as an error of the record
    // that holds it.
    const JsonValue &v = object.value(key);
    if (!v.isString())
        fail(fault);
    const std::optional<Instant> instant = Instant::parseIso8601(v.toString());
    if (!instant)
        fail(fault);
    return *instant;
}

// Object elements of an array member, at most `limit` of them; a member
// that is not an array gives none.
QList<JsonValue> objectElements(const JsonValue &object, QStringView key, qsizetype limit = -1)
{
    QList<JsonValue> out;
    const JsonValue &v = object.value(key);
    if (!v.isArray())
        return out;
    for (const JsonValue &element : v.elements()) {
        // The limit counts the objects kept, not the positions passed. With a limit of 3, a number
        // followed by four objects gives the first three objects. A negative limit switches the
        // test off.
        if (limit >= 0 && out.size() >= limit)
            break;
        if (element.isObject())
            out.append(element);
    }
    return out;
}

// Matches the whole text, case included. A value that is not a text skips the table and ends in
// the same exception as an unknown word, with its display text after the prefix.
template <typename Enum>
Enum parseEnum(const JsonValue &value, const QList<std::pair<QString, Enum>> &members, const char16_t *prefix)
{
    if (value.isString()) {
        for (const auto &[wire, member] : members) {
            if (value.toString() == wire)
                return member;
        }
    }
    throw FormatError(QString::fromUtf16(prefix) + value.displayText());
}

} // namespace

// Everything that is not study is written as "general", so a new enumerator needs a branch here as
// well as an entry in the parser's table.
QString assistantConversationKindWireValue(AssistantConversationKind kind)
{
    return kind == AssistantConversationKind::study ? QStringLiteral("study") : QStringLiteral("general");
}

QString assistantMessageFeedbackWireValue(AssistantMessageFeedback feedback)
{
    return feedback == AssistantMessageFeedback::up ? QStringLiteral("up") : QStringLiteral("down");
}

QString assistantStudyEntryTypeWireValue(AssistantStudyEntryType type)
{
    return type == AssistantStudyEntryType::question ? QStringLiteral("question") : QStringLiteral("organization");
}

AssistantConversationKind parseAssistantConversationKind(const JsonValue &value)
{
    return parseEnum<AssistantConversationKind>(
        value,
        {{QStringLiteral("general"), AssistantConversationKind::general},
         {QStringLiteral("study"), AssistantConversationKind::study}},
        u"不支持的Pirra会话类型：");
}

std::optional<AssistantMessageFeedback> parseOptionalAssistantMessageFeedback(const JsonValue &value)
{
    // The empty text has to be caught before the table lookup, which would throw for it.
    if (value.isAbsent() || (value.isString() && value.toString().isEmpty()))
        return std::nullopt;
    return parseEnum<AssistantMessageFeedback>(
        value, {{QStringLiteral("up"), AssistantMessageFeedback::up}, {QStringLiteral("down"), AssistantMessageFeedback::down}},
        u"不支持的Pirra回复反馈：");
}

AssistantStudyEntryType parseAssistantStudyEntryType(const JsonValue &value)
{
    return parseEnum<AssistantStudyEntryType>(
        value,
        {{QStringLiteral("question"), AssistantStudyEntryType::question},
         {QStringLiteral("organization"), AssistantStudyEntryType::organization}},
        u"不支持的学业记录类型：");
}

bool assistantSuggestionsAreStorable(const QList<AssistantSuggestion> &suggestions)
{
    // The shared check accepts an empty list without complaint, so emptiness is tested separately
    // below. An empty list therefore gives false although it breaks no rule, and callers that
    // allow one must test for it first.
    try {
        requireValidSuggestions(suggestions);
    } catch (const FormatError &) {
        return false;
    }
    return !suggestions.isEmpty();
}

QString assistantNetworkRetainedActivityLabel()
{
    // This wording also serves as a marker: AssistantActivity::fromJson compares labels with it.
    // If it changes, lines stored with the old text are no longer recognised by their label.
    return QStringLiteral("网络连接暂未恢复，已保留这轮问题");
}

// Activities.

AssistantActivity AssistantActivity::fromJson(const JsonValue &json)
{
    const JsonValue &label = json.value(u"label");
    // The length is measured before trimming, so a label of 150 characters followed by 20 spaces
    // is refused although only 150 would be kept.
    if (!label.isString() || label.toString().trimmed().isEmpty() || label.toString().size() > 160)
        fail(kBadActivity);
    AssistantActivity activity;
    activity.label = label.toString().trimmed();
    // Only a JSON false makes a line unfinished. A missing member, a text or a number leaves it
    // completed.
    activity.completed = !(json.value(u"completed").isBool() && !json.value(u"completed").toBool());
    activity.failed = json.value(u"failed").toBool();
    // These two steps depend on their order. The retained-network label first forces failed, and
    // failed then forces completed, so such a line stored with completed false and no failed
    // member still reads as both failed and completed.
    if (activity.label == assistantNetworkRetainedActivityLabel())
        activity.failed = true;
    if (activity.failed)
        activity.completed = true;
    return activity;
}

void AssistantActivity::writeJson(JsonWriter &w) const
{
    w.beginObject().member(u"label", label);
    // Written only when false, because the reader takes a missing member as completed.
    if (!completed)
        w.member(u"completed", false);
    if (failed)
        w.member(u"failed", true);
    w.endObject();
}

QString AssistantActivity::toJson() const
{
    return writeToString(*this);
}

// Study documents and contexts.

AssistantStudyDocument AssistantStudyDocument::forSource(const QString &title, const QString &sourceUrl)
{
    // The URL is hashed exactly as given, so two spellings of one address get two keys. The result
    // is 64 hex characters, well inside the 128 that fromJson accepts.
    const QByteArray digest = QCryptographicHash::hash(sourceUrl.toUtf8(), QCryptographicHash::Sha256).toHex();
    return {QString::fromLatin1(digest), title, sourceUrl};
}

AssistantStudyDocument AssistantStudyDocument::fromJson(const JsonValue &json)
{
    const JsonValue &key = json.value(u"key");
    const JsonValue &title = json.value(u"title");
    const JsonValue &source = json.value(u"source_url");
    // The key is taken as stored, neither trimmed nor recomputed from the source. Title and source
    // are trimmed on return, but their limits apply to the untrimmed text.
    if (!key.isString() || key.toString().isEmpty() || key.toString().size() > 128)
        fail(kBadStudyDocument);
    if (!title.isString() || title.toString().trimmed().isEmpty() || title.toString().size() > 180)
        fail(kBadStudyDocument);
    if (!source.isString() || source.toString().trimmed().isEmpty() || source.toString().size() > 2048)
        fail(kBadStudyDocument);
    return {key.toString(), title.toString().trimmed(), source.toString().trimmed()};
}

void AssistantStudyDocument::writeJson(JsonWriter &w) const
{
    w.beginObject().member(u"key", key).member(u"title", title).member(u"source_url", sourceUrl).endObject();
}

QString AssistantStudyDocument::toJson() const
{
    return writeToString(*this);
}

AssistantStudyMessageContext AssistantStudyMessageContext::fromJson(const JsonValue &json)
{
    AssistantStudyMessageContext context;
    context.type = parseAssistantStudyEntryType(json.value(u"type"));
    const JsonValue &pages = json.value(u"pages");
    if (!pages.isArray() || pages.size() < 1 || pages.size() > 120)
        fail(kBadStudyContext);
    for (const JsonValue &page : pages.elements()) {
        const std::optional<qint64> n = page.toInteger();
        // The missing number is tested first, since the later tests dereference it. A repeated
        // page is an error and is not merged: 3, 1, 3 fails at its third element.
        if (!n || *n < 1 || context.pages.contains(*n))
            fail(kBadStudyContext);
        context.pages.append(*n);
    }
    // Sorting makes the order of arrival irrelevant to the default comparison: pages read as 7, 2
    // and as 2, 7 give equal contexts.
    std::sort(context.pages.begin(), context.pages.end());
    const JsonValue &scope = json.value(u"scope");
    if (!scope.isString() || scope.toString().isEmpty() || scope.toString().size() > 32)
        fail(kBadStudyContext);
    context.scope = scope.toString();
    return context;
}

void AssistantStudyMessageContext::writeJson(JsonWriter &w) const
{
    w.beginObject().member(u"type", assistantStudyEntryTypeWireValue(type)).key(u"pages").beginArray();
    for (qint64 page : pages)
        w.value(page);
    w.endArray().member(u"scope", scope).endObject();
}

QString AssistantStudyMessageContext::toJson() const
{
    return writeToString(*this);
}

// Messages.

AssistantStoredMessage AssistantStoredMessage::fromJson(const JsonValue &json)
{
    AssistantStoredMessage m;
    const JsonValue &role = json.value(u"role");
    if (!role.isString() || (role.toString() != QLatin1String("user") && role.toString() != QLatin1String("assistant")))
        fail(kBadMessage);
    m.role = role.toString();
    const JsonValue &content = json.value(u"content");
    if (!content.isString() || content.toString().trimmed().isEmpty())
        fail(kBadMessage);
    m.content = content.toString();
    m.createdAt = requiredTime(json, u"created_at", kBadMessage);

    // In these lists an element that is not an object is skipped, but an object its own reader
    // refuses throws and so costs the whole message.
    for (const JsonValue &element : objectElements(json, u"actions"))
        m.actions.append(AssistantAction::fromJson(element));
    for (const JsonValue &element : objectElements(json, u"suggestions"))
        m.suggestions.append(AssistantSuggestion::fromJson(element));
    // The limit applies before parsing, so a broken fourth object is never looked at and cannot
    // fail the message.
    for (const JsonValue &element : objectElements(json, u"memory_suggestions", kMaxReadMemorySuggestions))
        m.memorySuggestions.append(AssistantMemorySuggestion::fromJson(element));
    m.isError = json.value(u"is_error").toBool();
    const bool compactFlag = json.value(u"compact_error").toBool();
    const JsonValue &retry = json.value(u"retry_message");
    // A bad retry text is only noted here and judged with the other rules below, so a fault in the
    // feedback, activities or study context is reported first.
    bool retryValid = true;
    if (!retry.isAbsent()) {
        retryValid = retry.isString() && !retry.toString().trimmed().isEmpty()
            && retry.toString().size() <= kMaxRetryMessage;
        if (retryValid)
            m.retryMessage = retry.toString();
    }
    m.feedback = parseOptionalAssistantMessageFeedback(json.value(u"feedback"));
    for (const JsonValue &element : objectElements(json, u"activities", kMaxReadActivities))
        m.activities.append(AssistantActivity::fromJson(element));
    const JsonValue &study = json.value(u"study_context");
    if (!study.isAbsent()) {
        // Stricter than the study document of a conversation: a context that is present but not an
        // object is an error here, not treated as missing.
        if (!study.isObject())
            fail(kBadStudyContext);
        m.studyContext = AssistantStudyMessageContext::fromJson(study);
    }

    const bool anyFailedActivity =
        std::any_of(m.activities.cbegin(), m.activities.cend(), [](const AssistantActivity &a) { return a.failed; });
    // The flag can be derived. An error message with a failed activity, such as the
    // retained-network line, becomes compact even when compact_error was not stored. This has to
    // run after the activities are read.
    m.compactError = compactFlag || (m.isError && anyFailedActivity);

    const bool user = m.isUser();
    // A user message may carry actions, but no suggestions, memory suggestions, feedback,
    // activities or error. Compact needs an error, and an error excludes feedback, actions and
    // both kinds of suggestions. The emptiness test before the last call is needed because that
    // function returns false for an empty list. A single suggestion fails, as at least two are
    // required.
    const bool rulesHold = m.suggestions.size() <= kMaxSuggestions
        && !(user
             && (!m.suggestions.isEmpty() || !m.memorySuggestions.isEmpty() || m.feedback || !m.activities.isEmpty()
                 || m.isError))
        && !(m.compactError && !m.isError)
        && !(m.isError
             && (m.feedback || !m.actions.isEmpty() || !m.suggestions.isEmpty() || !m.memorySuggestions.isEmpty()))
        && retryValid && (m.suggestions.isEmpty() || assistantSuggestionsAreStorable(m.suggestions));
    if (!rulesHold)
        fail(kBadMessageRules);
    return m;
}

void AssistantStoredMessage::writeJson(JsonWriter &w) const
{
    w.beginObject().member(u"role", role).member(u"content", content).member(u"created_at", createdAt);
    // Actions and suggestions are written even when empty, while the lists further down are left
    // out when they have no elements.
    w.key(u"actions").beginArray();
    for (const AssistantAction &action : actions)
        action.writeJson(w);
    w.endArray().key(u"suggestions").beginArray();
    for (const AssistantSuggestion &suggestion : suggestions)
        suggestion.writeJson(w);
    w.endArray();
    if (!memorySuggestions.isEmpty()) {
        w.key(u"memory_suggestions").beginArray();
        for (const AssistantMemorySuggestion &suggestion : memorySuggestions)
            suggestion.writeJson(w);
        w.endArray();
    }
    if (isError)
        w.member(u"is_error", true);
    if (compactError)
        w.member(u"compact_error", true);
    // A retry text held by a message that is not an error is not written, so it is gone after a
    // round trip.
    if (isError && retryMessage)
        w.member(u"retry_message", *retryMessage);
    if (feedback)
        w.member(u"feedback", assistantMessageFeedbackWireValue(*feedback));
    if (!activities.isEmpty()) {
        w.key(u"activities").beginArray();
        for (const AssistantActivity &activity : activities)
            activity.writeJson(w);
        w.endArray();
    }
    if (studyContext) {
        w.key(u"study_context");
        studyContext->writeJson(w);
    }
    // Attachments are not among the members written, so a message that had some does not compare
    // equal to the one read back.
    w.endObject();
}

QString AssistantStoredMessage::toJson() const
{
    return writeToString(*this);
}

AssistantStoredMessage AssistantStoredMessage::copyWith(std::optional<QList<AssistantMemorySuggestion>> newMemorySuggestions,
                                                        std::optional<AssistantMessageFeedback> newFeedback,
                                                        bool clearFeedback) const
{
    AssistantStoredMessage copy = *this;
    // No value keeps the current list, while an empty list given here clears it.
    if (newMemorySuggestions)
        copy.memorySuggestions = std::move(*newMemorySuggestions);
    // A separate flag is needed because a missing feedback argument already means that the old one
    // stays.
    if (clearFeedback)
        copy.feedback.reset();
    else if (newFeedback)
        copy.feedback = newFeedback;
    return copy;
}

// Conversations.

AssistantConversation AssistantConversation::fromJson(const JsonValue &json)
{
    AssistantConversation c;
    const JsonValue &kind = json.value(u"kind");
    // A missing, null or empty kind leaves the default, general, in place. Any other unknown value
    // throws.
    if (!kind.isAbsent() && !(kind.isString() && kind.toString().isEmpty()))
        c.kind = parseAssistantConversationKind(kind);
    const JsonValue &document = json.value(u"study_document");
    // A document that is not an object is treated as missing. That does no harm to a general
    // conversation, but a study one then fails the pairing check below.
    if (document.isObject())
        c.studyDocument = AssistantStudyDocument::fromJson(document);

    const JsonValue &id = json.value(u"id");
    const JsonValue &title = json.value(u"title");
    // The title may be an empty text, the id may not.
    if (!id.isString() || id.toString().isEmpty() || !title.isString())
        fail(kBadConversation);
    c.id = id.toString();
    c.title = title.toString();
    c.createdAt = requiredTime(json, u"created_at", kBadConversation);
    c.updatedAt = requiredTime(json, u"updated_at", kBadConversation);
    const JsonValue &messages = json.value(u"messages");
    // Only the type is checked here. The messages are read after the conversation's other fields
    // have passed, so a fault in those fields ends the read before any message is parsed.
    if (!messages.isArray())
        fail(kBadConversation);

    const JsonValue &group = json.value(u"branch_group_id");
    if (!group.isAbsent()) {
        if (!group.isString() || group.toString().isEmpty())
            fail(kBadBranch);
        c.branchGroupId = group.toString();
    }
    const JsonValue &index = json.value(u"branched_from_message_index");
    if (!index.isAbsent()) {
        const std::optional<qint64> n = index.toInteger();
        // Index 0 is accepted. The upper end is not compared with the number of messages in this
        // conversation.
        if (!n || *n < 0)
            fail(kBadBranch);
        c.branchedFromMessageIndex = n;
    }
    // Comparing the two truth values with != catches both mismatches: a study conversation without
    // a document and a general one with a document.
    if ((c.kind == AssistantConversationKind::study) != c.studyDocument.has_value())
        fail(kBadBranch);

    for (const JsonValue &element : messages.elements()) {
        if (!element.isObject())
            continue;
        // The try sits inside the loop so that reading continues with the next message. Later
        // messages move up: if the second of three is broken, the third ends at index 1.
        try {
            c.messages.append(AssistantStoredMessage::fromJson(element));
        } catch (const FormatError &) {
            // One broken message costs only itself.
        }
    }
    const bool study = c.kind == AssistantConversationKind::study;
    // This pass stays outside the try, because a mismatch here must fail the conversation and not
    // drop a message. In a study conversation, a message with a broken context is already gone by
    // now, while a message with no context at all ends the whole read.
    for (const AssistantStoredMessage &message : std::as_const(c.messages)) {
        if (message.studyContext.has_value() != study)
            fail(kBadStudyMessages);
    }
    return c;
}

void AssistantConversation::writeJson(JsonWriter &w) const
{
    w.beginObject()
        .member(u"id", id)
        .member(u"title", title)
        .member(u"created_at", createdAt)
        .member(u"updated_at", updatedAt)
        .key(u"messages")
        .beginArray();
    for (const AssistantStoredMessage &message : messages)
        message.writeJson(w);
    w.endArray();
    w.optionalMember(u"branch_group_id", branchGroupId);
    w.optionalMember(u"branched_from_message_index", branchedFromMessageIndex);
    // General is never written, as the reader assumes it when the member is missing.
    if (kind == AssistantConversationKind::study)
        w.member(u"kind", assistantConversationKindWireValue(kind));
    // Written whenever a document is held, whatever the kind. A record that pairs a document with
    // the general kind is written without complaint and then refused on reading.
    if (studyDocument) {
        w.key(u"study_document");
        studyDocument->writeJson(w);
    }
    w.endObject();
}

QString AssistantConversation::toJson() const
{
    return writeToString(*this);
}

AssistantConversation AssistantConversation::copyWith(QList<AssistantStoredMessage> newMessages,
                                                      std::optional<QString> newTitle,
                                                      std::optional<Instant> newUpdatedAt,
                                                      std::optional<QString> newBranchGroupId,
                                                      std::optional<qint64> newBranchedFromMessageIndex) const
{
    AssistantConversation copy = *this;
    // The list arrives by value, so a caller that moves its list in pays for no copy of the
    // messages.
    copy.messages = std::move(newMessages);
    if (newTitle)
        copy.title = *newTitle;
    // The time does not advance by itself when messages are replaced. A caller that wants the
    // change dated has to pass it.
    if (newUpdatedAt)
        copy.updatedAt = *newUpdatedAt;
    if (newBranchGroupId)
        copy.branchGroupId = newBranchGroupId;
    if (newBranchedFromMessageIndex)
        copy.branchedFromMessageIndex = newBranchedFromMessageIndex;
    return copy;
}

// Memories.

AssistantMemoryEntry AssistantMemoryEntry::fromJson(const JsonValue &json)
{
    AssistantMemoryEntry entry;
    const JsonValue &id = json.value(u"id");
    const JsonValue &content = json.value(u"content");
    // Empty content is allowed, since the entry of a deleted memory has none.
    if (!id.isString() || id.toString().isEmpty() || !content.isString())
        fail(kBadMemory);
    entry.id = id.toString();
    entry.content = content.toString();
    // Times are read from the text form of whatever stands there, so an
    // absent or null member (text "null") never parses.
    const auto time = [&json](QStringView key) {
        const std::optional<Instant> instant = Instant::parseIso8601(json.value(key).displayText());
        if (!instant)
            fail(kBadMemory);
        return *instant;
    };
    entry.createdAt = time(u"created_at");
    entry.updatedAt = time(u"updated_at");
    entry.deleted = json.value(u"deleted").toBool();
    const QString type = json.value(u"memory_type").toString();
    // An unknown or missing type does not fail the entry but becomes "persona". The match is
    // exact, so "Episodic" ends there too.
    entry.memoryType = (type == QLatin1String("episodic") || type == QLatin1String("instruction"))
        ? type
        : QStringLiteral("persona");
    entry.sourceId = json.value(u"source_id").toString();
    return entry;
}

void AssistantMemoryEntry::writeJson(JsonWriter &w) const
{
    // Every member is written, defaults included, unlike the messages above, which leave out unset
    // ones.
    w.beginObject()
        .member(u"id", id)
        .member(u"content", content)
        .member(u"created_at", createdAt)
        .member(u"updated_at", updatedAt)
        .member(u"deleted", deleted)
        .member(u"memory_type", memoryType)
        .member(u"source_id", sourceId)
        .endObject();
}

QString AssistantMemoryEntry::toJson() const
{
    return writeToString(*this);
}

AssistantMemoryEntry AssistantMemoryEntry::copyWith(const QString &newContent, Instant newUpdatedAt,
                                                    std::optional<bool> newDeleted) const
{
    AssistantMemoryEntry copy = *this;
    // Content and time must be given with each change. Marking an entry deleted does not clear its
    // text, so the caller passes an empty content for that.
    copy.content = newContent;
    copy.updatedAt = newUpdatedAt;
    // Passing false brings a deleted entry back, while passing nothing leaves the mark as it is.
    if (newDeleted)
        copy.deleted = *newDeleted;
    return copy;
}

} // namespace velmira
