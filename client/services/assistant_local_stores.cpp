/*
 * Stores the assistant's conversations, memories and thinking mode in the preferences, under keys
 * made of a fixed prefix and a hash of the owner. Each save replaces the owner's whole value. The
 * stores differ on unreadable data: history skips what it cannot read, memories refuse both
 * loading and saving, and the thinking mode falls back to its default. Only the history save moves
 * work to another thread, so it alone has to allow for the store being gone when it resumes.
 */
#include "services/assistant_local_stores.h"

#include "core/format_error.h"
#include "core/json_writer.h"
#include "core/owner_key.h"
#include "core/preference_store.h"

#include <QCoro/QCoroFuture>
#include <QCryptographicHash>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

namespace velmira {

namespace {

// These prefixes are part of the stored keys: after a change to one, the records saved under the
// old prefix are no longer found.
const QString kHistoryPrefix = QStringLiteral("zuvi.ai_assistant.history.v1.");
const QString kMemoryPrefix = QStringLiteral("zuvi.ai_assistant.memories.");
const QString kThinkingModePrefix = QStringLiteral("zuvi.ai_assistant.thinking_mode.v1.");

// The length counts UTF-16 code units, as QString does, not visible characters.
QString cut(const QString &text, qsizetype length)
{
    return text.size() > length ? text.left(length) : text;
}

// Both load and save sort before they cut the list to kMaxConversations, so the conversations
// updated longest ago are the ones dropped. Equal times keep their order.
void sortByUpdateNewestFirst(QList<AssistantConversation> &conversations)
{
    std::stable_sort(conversations.begin(), conversations.end(),
                     [](const AssistantConversation &a, const AssistantConversation &b) {
                         return a.updatedAt > b.updatedAt;
                     });
}

// Works on a copy, so the message on screen keeps its attachments and full text while the stored
// one is reduced.
AssistantStoredMessage boundedMessage(const AssistantStoredMessage &message)
{
    using Store = SharedPreferencesAssistantHistoryStore;
    AssistantStoredMessage m = message;
    // Whatever is not a user message counts as the assistant's.
    const bool assistant = !m.isUser();
    m.content = cut(m.content, Store::kMaxContent);
    m.actions = m.actions.mid(0, Store::kMaxActions);
    // Suggestions are kept whole or not at all: a list that fails the check is cleared, not
    // shortened. The memory suggestions below are cut to their limit instead.
    if (!assistant || !assistantSuggestionsAreStorable(m.suggestions))
        m.suggestions.clear();
    m.memorySuggestions = assistant ? m.memorySuggestions.mid(0, Store::kMaxMemorySuggestions)
                                    : QList<AssistantMemorySuggestion>();
    m.compactError = false;
    if (m.retryMessage)
        m.retryMessage = cut(*m.retryMessage, Store::kMaxRetryMessage);
    m.attachments.clear();
    m.activities = m.activities.mid(0, Store::kMaxActivities);
    // Nothing is still running when a stored message is loaded again, so an activity saved midway
    // must not come back as unfinished.
    for (AssistantActivity &activity : m.activities)
        activity.completed = true;
    return m;
}

} // namespace

// History.

QString SharedPreferencesAssistantHistoryStore::keyFor(const QString &owner)
{
    return kHistoryPrefix + ownerKeyHash(owner);
}

AssistantConversation SharedPreferencesAssistantHistoryStore::bounded(const AssistantConversation &conversation)
{
    AssistantConversation c = conversation;
    // Keeps the end of the list: with five messages more than kMaxMessages, mid(5) drops the first
    // five. A shorter list starts at 0 and stays whole.
    c.messages = c.messages.mid(std::max<qsizetype>(0, c.messages.size() - kMaxMessages));
    for (AssistantStoredMessage &message : c.messages)
        message = boundedMessage(message);
    c.title = cut(c.title, kMaxTitle);
    return c;
}

// A missing, empty or malformed value, or one that is not an array, gives an empty list and no
// error. Elements that are not objects are passed over.
QCoro::Task<QList<AssistantConversation>> SharedPreferencesAssistantHistoryStore::load(QString owner)
{
    QList<AssistantConversation> conversations;
    const std::optional<QString> text = m_preferences->getString(keyFor(owner));
    if (!text || text->isEmpty())
        co_return conversations;
    const std::optional<JsonValue> json = JsonValue::parse(*text);
    if (!json || !json->isArray())
        co_return conversations;
    for (const JsonValue &element : json->elements()) {
        if (!element.isObject())
            continue;
        try {
            conversations.append(AssistantConversation::fromJson(element));
        } catch (const FormatError &) {
            // A broken conversation costs only itself.
        }
    }
    sortByUpdateNewestFirst(conversations);
    co_return conversations.mid(0, kMaxConversations);
}

// Owner and conversations are taken by value because the coroutine goes on after its first
// suspension, when the caller's own variables may be gone.
QCoro::Task<> SharedPreferencesAssistantHistoryStore::save(QString owner, QList<AssistantConversation> conversations)
{
    // A full history is tens of MB of JSON: bound and encode it on a worker
    // so the screen keeps moving; the records are plain values.
    auto encode = [conversations = std::move(conversations)]() {
        QList<AssistantConversation> kept;
        kept.reserve(conversations.size());
        for (const AssistantConversation &conversation : conversations)
            kept.append(bounded(conversation));
        sortByUpdateNewestFirst(kept);
        kept = kept.mid(0, kMaxConversations);
        JsonWriter writer;
        writer.beginArray();
        for (const AssistantConversation &conversation : std::as_const(kept))
            conversation.writeJson(writer);
        writer.endArray();
        return writer.toString();
    };
    QFuture<QString> encoded = QtConcurrent::run(std::move(encode));
    // Copied before the suspension, because the store may be destroyed while the worker encodes.
    // After resuming, this local copy is consulted before any member is touched; a false flag ends
    // the save without writing and without an error.
    const std::shared_ptr<bool> alive = m_alive;
    const QString text = co_await encoded;
    if (!*alive)
        co_return;
    if (!m_preferences->setString(keyFor(owner), text))
        throw AssistantHistoryException(QStringLiteral("无法保存Pirra本地历史。"));
    co_return;
}

// Memories.

QString SharedPreferencesAssistantMemoryStore::keyFor(const QString &owner)
{
    // The hash is written as 64 lower-case hex digits. Another hash or spelling would make the
    // saved memories unreachable.
    return kMemoryPrefix
        + QString::fromLatin1(QCryptographicHash::hash(owner.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Stricter than the history: a single broken entry fails the whole read, so a caller never
// mistakes a partial list for the full one.
QList<AssistantMemoryEntry> SharedPreferencesAssistantMemoryStore::read(const QString &owner) const
{
    QList<AssistantMemoryEntry> entries;
    const std::optional<QString> text = m_preferences->getString(keyFor(owner));
    if (!text || text->isEmpty())
        return entries;
    const std::optional<JsonValue> json = JsonValue::parse(*text);
    if (!json || !json->isArray())
        throw FormatError(QStringLiteral("这台设备上的Pirra记忆无法读取。"));
    try {
        for (const JsonValue &element : json->elements()) {
            // Tested before each element, so a broken entry beyond the limit is not parsed and
            // cannot fail the read. Skipped non-objects do not count towards the limit.
            if (entries.size() >= kMaxEntries)
                break;
            if (element.isObject())
                entries.append(AssistantMemoryEntry::fromJson(element));
        }
    } catch (const FormatError &) {
        throw FormatError(QStringLiteral("这台设备上的Pirra记忆无法读取。"));
    }
    return entries;
}

QCoro::Task<QList<AssistantMemoryEntry>> SharedPreferencesAssistantMemoryStore::load(QString owner)
{
    co_return read(owner);
}

QCoro::Task<> SharedPreferencesAssistantMemoryStore::save(QString owner, QList<AssistantMemoryEntry> entries)
{
    const QString refused = QStringLiteral("无法保存Pirra记忆。");
    try {
        // The result is dropped; the call is made for its exception. A value that cannot be read
        // is thereby left in place, not overwritten by the new list.
        read(owner);
    } catch (const FormatError &) {
        throw FormatError(refused);
    }
    JsonWriter writer;
    writer.beginArray();
    // Entries past kMaxEntries are left out, so the caller's order decides which ones survive.
    for (qsizetype i = 0; i < entries.size() && i < kMaxEntries; ++i)
        entries.at(i).writeJson(writer);
    writer.endArray();
    if (!m_preferences->setString(keyFor(owner), writer.toString()))
        throw FormatError(refused);
    co_return;
}

// Thinking mode.

QString SharedPreferencesAssistantThinkingModeStore::keyFor(const QString &owner)
{
    return kThinkingModePrefix + ownerKeyHash(owner);
}

// An absent value and an unknown one both give the default, so loading does not fail over a mode
// this build cannot parse.
QCoro::Task<AssistantThinkingMode> SharedPreferencesAssistantThinkingModeStore::load(QString owner)
{
    const std::optional<QString> text = m_preferences->getString(keyFor(owner));
    if (!text || text->isEmpty())
        co_return kDefaultAssistantThinkingMode;
    try {
        co_return parseAssistantThinkingMode(QStringView(*text));
    } catch (const FormatError &) {
        co_return kDefaultAssistantThinkingMode;
    }
}

QCoro::Task<> SharedPreferencesAssistantThinkingModeStore::save(QString owner, AssistantThinkingMode mode)
{
    // Stores the wire value, the text form that load hands to the parser. A refused write is
    // reported with the history store's exception type.
    if (!m_preferences->setString(keyFor(owner), assistantThinkingModeWireValue(mode)))
        throw AssistantHistoryException(QStringLiteral("无法保存Pirra思考强度。"));
    co_return;
}

} // namespace velmira
