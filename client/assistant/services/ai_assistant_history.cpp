// The conversation history and memories kept on the gateway, with the
// optimistic versions that let several devices share them.

#include "assistant/services/ai_assistant_service_internal.h"

#include "core/format_error.h"
#include "core/json_writer.h"
#include "core/url_redaction.h"

#include <algorithm>

namespace velmira {

using namespace assistant_gateway;

namespace {

// Counted in UTF-8 bytes over the JSON array of conversations alone. historyBody wraps that array
// in the expected_version envelope afterwards, so a full body is slightly larger than this.
constexpr qsizetype kMaxHistoryBytes = 491520;

// Counts bytes rather than QString's UTF-16 units: a common Chinese character is one unit but
// three UTF-8 bytes, so size() would let far too much through.
qsizetype utf8Size(const QString &text)
{
    return text.toUtf8().size();
}

// The object without the members the older gateway does not know.
JsonValue withoutMembers(const JsonValue &object, QStringView name)
{
    QList<JsonValue::Member> members;
    for (const JsonValue::Member &member : object.members()) {
        if (member.first != name)
            members.append(member);
    }
    return JsonValue::object(members);
}

// "compact_error" of the messages and "failed" of their activities removed.
JsonValue legacyConversation(const JsonValue &conversation)
{
    // Rebuilds the conversation member by member, so that what is not removed keeps its place and
    // order.
    QList<JsonValue::Member> members;
    for (const JsonValue::Member &member : conversation.members()) {
        if (member.first != u"messages") {
            members.append(member);
            continue;
        }
        QList<JsonValue> messages;
        for (const JsonValue &message : member.second.elements()) {
            QList<JsonValue::Member> fields;
            // Named: a range-for over a member of a temporary outlives it.
            const JsonValue stripped = withoutMembers(message, u"compact_error");
            for (const JsonValue::Member &field : stripped.members()) {
                if (field.first == u"activities") {
                    QList<JsonValue> activities;
                    for (const JsonValue &activity : field.second.elements())
                        activities.append(withoutMembers(activity, u"failed"));
                    fields.append({field.first, JsonValue::array(activities)});
                } else {
                    fields.append(field);
                }
            }
            messages.append(JsonValue::object(fields));
        }
        members.append({member.first, JsonValue::array(messages)});
    }
    return JsonValue::object(members);
}

// Tells saveHistory whether a 422 may come from the two newer members. Without such a message or
// activity, the refused save is not tried a second time.
bool usesExtendedPresentation(const QList<AssistantConversation> &conversations)
{
    for (const AssistantConversation &conversation : conversations) {
        for (const AssistantStoredMessage &message : conversation.messages) {
            if (message.compactError)
                return true;
            for (const AssistantActivity &activity : message.activities) {
                if (activity.failed)
                    return true;
            }
        }
    }
    return false;
}

// A body as it may leave the device: no login written into a link of any
// message, title or memory. A login never holds a quote or a backslash, so
// taking it out of the JSON text leaves every string whole.
QByteArray withoutLogins(QByteArray body)
{
    // A login in a link is followed by '@', so a body without that byte is returned as it stands,
    // sparing large histories the conversion to UTF-16 and back.
    if (!body.contains('@'))
        return body;
    return withoutUrlLogins(QString::fromUtf8(body)).toUtf8();
}

// Writes an object such as {"expected_version":7,"conversations":[...]}. Logins are taken out of
// the finished text, which covers titles and messages in one pass.
QByteArray historyBody(qint64 expectedVersion, const QList<JsonValue> &conversations)
{
    JsonWriter writer;
    writer.beginObject().member(u"expected_version", expectedVersion).key(u"conversations").beginArray();
    for (const JsonValue &conversation : conversations)
        conversation.writeJson(writer);
    writer.endArray().endObject();
    return withoutLogins(writer.toUtf8());
}

} // namespace

// Strict about the envelope, lenient about the list. A missing or negative version, or a list that
// is no array, throws, because the next save needs a version to build on. A conversation that
// cannot be read is merely skipped, so one bad element does not cost the user the others.
AssistantHistorySnapshot assistant_gateway::historySnapshotFromJson(const JsonValue &object)
{
    const std::optional<qint64> version = object.value(u"version").toInteger();
    const JsonValue &list = object.value(u"conversations");
    if (!version || *version < 0 || !list.isArray())
        throw AiAssistantException(QStringLiteral("Pirra对话同步响应格式无效。"));
    AssistantHistorySnapshot snapshot;
    snapshot.version = *version;
    for (const JsonValue &element : list.elements()) {
        if (!element.isObject())
            continue;
        try {
            snapshot.conversations.append(AssistantConversation::fromJson(element));
        } catch (const FormatError &) {
        } catch (const JsonTypeError &) {
        }
    }
    // Sorting newest first has to come before the cut to 36, so that the oldest are the ones cut
    // off. The stable sort keeps the gateway's order among equal times.
    std::stable_sort(snapshot.conversations.begin(), snapshot.conversations.end(),
                     [](const auto &a, const auto &b) { return a.updatedAt > b.updatedAt; });
    if (snapshot.conversations.size() > 36)
        snapshot.conversations.resize(36);
    return snapshot;
}

// Follows the rules of historySnapshotFromJson, except that entries stay in the gateway's order
// and are not sorted.
AssistantMemorySnapshot assistant_gateway::memorySnapshotFromJson(const JsonValue &object)
{
    const std::optional<qint64> version = object.value(u"version").toInteger();
    const JsonValue &list = object.value(u"entries");
    if (!version || *version < 0 || !list.isArray())
        throw AiAssistantException(QStringLiteral("Pirra记忆同步响应格式无效。"));
    AssistantMemorySnapshot snapshot;
    snapshot.version = *version;
    for (const JsonValue &element : list.elements()) {
        // Counts accepted entries, not elements seen: with 103 elements of which three are
        // unreadable, the result still holds 100.
        if (snapshot.entries.size() >= 100)
            break;
        if (!element.isObject())
            continue;
        try {
            snapshot.entries.append(AssistantMemoryEntry::fromJson(element));
        } catch (const FormatError &) {
        } catch (const JsonTypeError &) {
        }
    }
    return snapshot;
}

// Applies the fixed limits first (36 conversations, 60 units of title, 40 messages), then trims by
// bytes. The first 36 are taken in the caller's order; the sort below only arranges those that
// remain. The input list is left untouched.
QList<AssistantConversation> assistant_gateway::boundedHistoryPayload(const QList<AssistantConversation> &input)
{
    QList<AssistantConversation> conversations = input.mid(0, 36);
    for (AssistantConversation &conversation : conversations) {
        if (conversation.title.size() > 60)
            conversation.title.truncate(60);
        // Messages at the front are the first to go: of 45 messages, the first five are dropped
        // and the last 40 stay.
        if (conversation.messages.size() > 40)
            conversation.messages = conversation.messages.mid(conversation.messages.size() - 40);
    }
    std::stable_sort(conversations.begin(), conversations.end(),
                     [](const auto &a, const auto &b) { return a.updatedAt > b.updatedAt; });

    // Sizes measured once; every removal subtracts what it takes away, so the
    // trimming stays linear at the store's bounds (tens of MB).
    struct Measure {
        qsizetype size = 0;          // the conversation's whole JSON
        QList<qsizetype> messages;   // each message's JSON
        qsizetype firstKept = 0;     // messages before it are dropped
    };
    QList<Measure> measures;
    // Starts at two for the array's brackets. Each conversation after the first adds one more byte
    // for its comma.
    qsizetype total = 2;
    for (const AssistantConversation &conversation : conversations) {
        Measure m;
        // The conversation is measured with an empty message list, and its messages are added one
        // by one. With 200 bytes for the empty form and messages of 50 and 70 bytes, the size is
        // 200 + 50 + 70 + 1 comma = 321.
        m.size = utf8Size(conversation.copyWith({}).toJson());
        for (const AssistantStoredMessage &message : conversation.messages) {
            m.messages.append(utf8Size(message.toJson()));
            m.size += m.messages.last() + (m.messages.size() > 1 ? 1 : 0);
        }
        total += m.size + (measures.isEmpty() ? 0 : 1);
        measures.append(m);
    }
    // Each turn removes one message: the frontmost one left in the last, and so oldest,
    // conversation that still has any. Once that one is empty, the search moves up to the next
    // newer. Whole conversations go only when no messages are left anywhere, so titles outlast
    // messages.
    while (!measures.isEmpty() && total > kMaxHistoryBytes) {
        qsizetype index = measures.size() - 1;
        while (index >= 0 && measures[index].firstKept >= measures[index].messages.size())
            --index;
        // No conversation has a message left, so the oldest is dropped with the comma before it.
        // Both lists must shrink together, because the copy at the end pairs them by index.
        if (index < 0) {
            total -= measures.last().size + (measures.size() > 1 ? 1 : 0);
            measures.removeLast();
            conversations.removeLast();
            continue;
        }
        Measure &m = measures[index];
        const qsizetype remaining = m.messages.size() - m.firstKept;
        // A message that others follow takes one comma with it; the last one has none. For
        // messages of 50 and 70 bytes, the first removal takes 51 and the second 70, which
        // together match the 121 counted above.
        const qsizetype removed = m.messages.at(m.firstKept) + (remaining > 1 ? 1 : 0);
        // The conversation's own size must follow too, since it is what gets subtracted from the
        // total if the whole conversation is dropped later.
        m.size -= removed;
        total -= removed;
        ++m.firstKept;
    }
    // The messages are cut only here, with one copy for each trimmed conversation instead of one
    // for each removed message.
    for (qsizetype i = 0; i < conversations.size(); ++i) {
        if (measures[i].firstKept > 0)
            conversations[i] = conversations[i].copyWith(conversations[i].messages.mid(measures[i].firstKept));
    }
    return conversations;
}

QCoro::Task<AssistantHistorySnapshot> RemoteAiAssistantService::loadHistory(QString owner)
{
    SendStep step = [this](QString token) {
        return request(QByteArrayLiteral("GET"), QStringLiteral("/v1/assistant/history"), std::nullopt, false,
                       m_requestTimeout, std::move(token));
    };
    const Response response = co_await authorizedRequest(owner, std::move(step), {});
    requireSuccess(response.status, QStringLiteral("读取Pirra对话"));
    co_return historySnapshotFromJson(decodeObject(response.body));
}

// Returns the snapshot the gateway answers with, whose version the next save must pass as
// expectedVersion. The parameters are taken by value because the coroutine still needs them after
// it has been suspended.
QCoro::Task<AssistantHistorySnapshot> RemoteAiAssistantService::saveHistory(QString owner,
                                                                            QList<AssistantConversation> conversations,
                                                                            qint64 expectedVersion)
{
    const QList<AssistantConversation> bounded = boundedHistoryPayload(conversations);
    QList<JsonValue> full;
    QList<JsonValue> legacy;
    for (const AssistantConversation &conversation : bounded) {
        // Going through JSON text gives a value from which the legacy form is made by leaving
        // members out. The result of parse is dereferenced unchecked, which relies on toJson
        // writing valid JSON.
        full.append(*JsonValue::parse(QStringView(conversation.toJson())));
        legacy.append(legacyConversation(full.last()));
    }
    // The captures of a coroutine lambda live in the lambda object, not in the coroutine's frame.
    // It therefore has to stay a named local that outlives both awaits below; calling it as a
    // temporary would leave them dangling.
    const auto put = [this, owner](QByteArray body) -> QCoro::Task<Response> {
        SendStep step = [this, body](QString token) {
            return request(QByteArrayLiteral("PUT"), QStringLiteral("/v1/assistant/history"), body, false,
                           m_requestTimeout, std::move(token));
        };
        co_return co_await authorizedRequest(owner, std::move(step), {});
    };
    Response response = co_await put(historyBody(expectedVersion, m_legacyHistory ? legacy : full));
    // A 422 on a body with the newer members is answered by sending the legacy form under the same
    // expected version. Only a success proves that this was the cause, so only then do later saves
    // start with the legacy form. Otherwise the second response goes through the checks below like
    // a first one.
    if (!m_legacyHistory && response.status == 422 && usesExtendedPresentation(bounded)) {
        response = co_await put(historyBody(expectedVersion, legacy));
        if (response.status >= 200 && response.status < 300)
            m_legacyHistory = true;
    }
    // Has to come before requireSuccess, so that a version conflict reaches the caller as its own
    // type and can be answered by merging.
    if (response.status == 409)
        throw AiAssistantHistoryConflictException(QStringLiteral("Pirra对话已在另一台设备更新，正在合并最新内容。"));
    requireSuccess(response.status, QStringLiteral("同步Pirra对话"));
    co_return historySnapshotFromJson(decodeObject(response.body));
}

QCoro::Task<AssistantMemorySnapshot> RemoteAiAssistantService::loadMemories(QString owner)
{
    SendStep step = [this](QString token) {
        return request(QByteArrayLiteral("GET"), QStringLiteral("/v1/assistant/memories"), std::nullopt, false,
                       m_requestTimeout, std::move(token));
    };
    const Response response = co_await authorizedRequest(owner, std::move(step), {});
    requireSuccess(response.status, QStringLiteral("读取Pirra记忆"));
    co_return memorySnapshotFromJson(decodeObject(response.body));
}

// Sends the first 100 entries in the caller's order and leaves out the rest. Unlike the history,
// there is no trimming by bytes and no legacy form.
QCoro::Task<AssistantMemorySnapshot> RemoteAiAssistantService::saveMemories(QString owner,
                                                                            QList<AssistantMemoryEntry> entries,
                                                                            qint64 expectedVersion)
{
    JsonWriter writer;
    writer.beginObject().member(u"expected_version", expectedVersion).key(u"entries").beginArray();
    for (qsizetype i = 0; i < entries.size() && i < 100; ++i)
        entries.at(i).writeJson(writer);
    writer.endArray().endObject();
    // Built once and captured by value, so the step can be run again with another token and send
    // the same bytes.
    const QByteArray body = withoutLogins(writer.toUtf8());
    SendStep step = [this, body](QString token) {
        return request(QByteArrayLiteral("PUT"), QStringLiteral("/v1/assistant/memories"), body, false,
                       m_requestTimeout, std::move(token));
    };
    const Response response = co_await authorizedRequest(owner, std::move(step), {});
    if (response.status == 409)
        throw AiAssistantMemoryConflictException(QStringLiteral("Pirra记忆已在另一台设备更新，正在合并最新内容。"));
    requireSuccess(response.status, QStringLiteral("同步Pirra记忆"));
    co_return memorySnapshotFromJson(decodeObject(response.body));
}

} // namespace velmira
