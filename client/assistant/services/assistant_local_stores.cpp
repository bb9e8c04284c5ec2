/*
 * Keeps one owner's conversations, memories and thinking mode as text in the preference store,
 * under keys derived from the owner. Saving the history or the memories reads what is stored,
 * merges it with the given list, bounds the result and writes it back, so that several writers can
 * share one key. The history store also remembers per owner what it last read or wrote, and uses
 * that to tell a removal here from an addition elsewhere. History is parsed and encoded on a
 * worker, while preferences and the remembered state are touched only on the calling side, after a
 * check that the store still exists.
 */
#include "assistant/services/assistant_local_stores.h"

#include "assistant/services/assistant_history_merge.h"

#include "core/format_error.h"
#include "core/json_writer.h"
#include "core/owner_key.h"
#include "core/preference_store.h"

#include <QCoro/QCoroFuture>
#include <QCryptographicHash>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

namespace velmira {

namespace {

// These prefixes are part of the stored keys: after a change to one, values saved under the old
// key are no longer found.
const QString kHistoryPrefix = QStringLiteral("zuvi.ai_assistant.history.v1.");
const QString kMemoryPrefix = QStringLiteral("zuvi.ai_assistant.memories.");
const QString kThinkingModePrefix = QStringLiteral("zuvi.ai_assistant.thinking_mode.v1.");

// The length counts UTF-16 units, as QString does, not visible characters.
QString cut(const QString &text, qsizetype length)
{
    return text.size() > length ? text.left(length) : text;
}

void sortByUpdateNewestFirst(QList<AssistantConversation> &conversations)
{
    std::stable_sort(conversations.begin(), conversations.end(),
                     [](const AssistantConversation &a, const AssistantConversation &b) {
                         return a.updatedAt > b.updatedAt;
                     });
}

AssistantStoredMessage boundedMessage(const AssistantStoredMessage &message)
{
    using Store = SharedPreferencesAssistantHistoryStore;
    AssistantStoredMessage m = message;
    const bool assistant = !m.isUser();
    m.content = cut(m.content, Store::kMaxContent);
    m.actions = m.actions.mid(0, Store::kMaxActions);
    // Suggestions are kept or dropped as a whole, never shortened, and only an assistant message
    // may have them.
    if (!assistant || !assistantSuggestionsAreStorable(m.suggestions))
        m.suggestions.clear();
    m.memorySuggestions = assistant ? m.memorySuggestions.mid(0, Store::kMaxMemorySuggestions)
                                    : QList<AssistantMemorySuggestion>();
    m.compactError = false;
    if (m.retryMessage)
        m.retryMessage = cut(*m.retryMessage, Store::kMaxRetryMessage);
    // Attachments are not written, so a message read back after a save has none.
    m.attachments.clear();
    m.activities = m.activities.mid(0, Store::kMaxActivities);
    // Activities are written as completed, so a history read back shows none still running.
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
    // Keeps the newest messages: of 55, mid(15) drops the 15 oldest and leaves 40, and with 40 or
    // fewer the start stays 0. A copy shortened at this end is what the merge can line up again by
    // its offset.
    c.messages = c.messages.mid(std::max<qsizetype>(0, c.messages.size() - kMaxMessages));
    for (AssistantStoredMessage &message : c.messages)
        message = boundedMessage(message);
    c.title = cut(c.title, kMaxTitle);
    return c;
}

// Does not apply the limit of 36; load and save cut the list themselves. Elements that are not
// objects are skipped.
QList<AssistantConversation> SharedPreferencesAssistantHistoryStore::decode(const QString &text)
{
    QList<AssistantConversation> conversations;
    if (text.isEmpty())
        return conversations;
    const std::optional<JsonValue> json = JsonValue::parse(text);
    if (!json || !json->isArray())
        return conversations;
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
    return conversations;
}

namespace {

using Seen = SharedPreferencesAssistantHistoryStore::Seen;

// The pointer test settles strings that share one buffer without walking through the text, which
// can be very long.
bool sameText(const QString &a, const QString &b)
{
    return a.size() == b.size() && (a.constData() == b.constData() || a == b);
}

// `stored` and `held` are kept apart on purpose: the first is what the text contains, the second
// what the writer has in hand, uncut by bounded and without other writers' conversations.
Seen seenOf(const QString &text, QList<AssistantConversation> stored, const QList<AssistantConversation> &held)
{
    Seen seen{qHash(text), text.size(), std::move(stored), {}};
    for (const AssistantConversation &conversation : held)
        seen.held.insert(conversation.id, conversation);
    return seen;
}

// What is stored now: what this store last saw when the text is the same.
QList<AssistantConversation> storedNow(const QString &text, const Seen &seen)
{
    // A match in size and hash saves parsing the text again. An owner not seen before has textSize
    // -1, which no text can match, so its text is decoded.
    if (text.size() == seen.textSize && qHash(text) == seen.textDigest)
        return seen.stored;
    return SharedPreferencesAssistantHistoryStore::decode(text);
}

} // namespace

QCoro::Task<QList<AssistantConversation>> SharedPreferencesAssistantHistoryStore::load(QString owner)
{
    struct Loaded {
        QList<AssistantConversation> conversations;
        Seen seen;
    };
    // The text is read here and captured by value, so the worker needs neither the store nor the
    // preferences.
    const QString text = m_preferences->getString(keyFor(owner)).value_or(QString());
    QFuture<Loaded> reading = QtConcurrent::run([text]() {
        QList<AssistantConversation> all = decode(text);
        // Only the first 36 count as held. With 40 stored, the other 4 were not given to the
        // caller, so a later save must not take their absence for a removal.
        const QList<AssistantConversation> loaded = all.mid(0, kMaxConversations);
        return Loaded{loaded, seenOf(text, std::move(all), loaded)};
    });
    const Lifetime::Guard alive = m_lifetime.guard();
    Loaded loaded = co_await reading;
    // The store may have been destroyed during the wait; m_seen is touched only if it still
    // exists, while the caller gets its list either way.
    if (alive)
        m_seen.insert(owner, std::move(loaded.seen));
    co_return loaded.conversations;
}

// Decides per id by comparing three states: what is stored now, what was stored when last seen,
// and what the writer held then. Say A and B were loaded, and this writer then dropped B while
// another added C: A is kept, B is held and unchanged in the store and so goes, and C was not held
// and so stays.
QList<AssistantConversation> SharedPreferencesAssistantHistoryStore::reconcile(const QList<AssistantConversation> &stored,
                                                                                const Seen &seen,
                                                                                const QList<AssistantConversation> &mine,
                                                                                const QSet<QString> &deleted)
{
    QHash<QString, qsizetype> storedAt;
    for (qsizetype i = 0; i < stored.size(); ++i)
        storedAt.insert(stored.at(i).id, i);
    QHash<QString, qsizetype> before;
    for (qsizetype i = 0; i < seen.stored.size(); ++i)
        before.insert(seen.stored.at(i).id, i);
    // As stored when the history was last seen.
    const auto storedUnchanged = [&](const AssistantConversation &other) {
        const auto it = before.constFind(other.id);
        return it != before.constEnd() && seen.stored.at(*it) == other;
    };
    QList<AssistantConversation> merged;
    QSet<QString> ids;
    // The first copy put under an id wins and deleted ids never get in, so the writer's own list
    // has to be handled before the rest of the stored one.
    const auto put = [&](const AssistantConversation &conversation) {
        if (!ids.contains(conversation.id) && !deleted.contains(conversation.id)) {
            ids.insert(conversation.id);
            merged.append(conversation);
        }
    };

    QSet<QString> mineIds;
    for (const AssistantConversation &own : mine) {
        // Skipped before its id is noted in mineIds, so a conversation without messages is treated
        // below as one the writer left out.
        if (own.messages.isEmpty())
            continue;
        mineIds.insert(own.id);
        // The writer's copy as it was when the history was last seen.
        const auto held = seen.held.constFind(own.id);
        // Compared with the writer's own earlier copy, not the stored one: bounded may have
        // shortened what was stored, and an untouched conversation would then look changed.
        const bool ownUnchanged = held != seen.held.constEnd() && *held == own;
        const auto at = storedAt.constFind(own.id);
        if (at == storedAt.constEnd()) {
            // Another writer removed it since; this one has not changed it.
            if (!ownUnchanged)
                put(own);
            continue;
        }
        const AssistantConversation &other = stored.at(*at);
        // This side has nothing new, so the stored copy is taken whether or not another writer
        // changed it.
        if (ownUnchanged) {
            put(other);
        } else if (storedUnchanged(other)) {
            put(own);
        } else {
            // Both went on: message by message, nothing of either lost.
            assistant_merge::SameConversationMerge both = assistant_merge::mergeSameConversation(other, own);
            put(both.merged);
            if (both.branch)
                put(*both.branch);
        }
    }
    for (const AssistantConversation &other : stored) {
        if (mineIds.contains(other.id))
            continue;
        // The writer held it as it is stored and has left it out since.
        if (seen.held.contains(other.id) && storedUnchanged(other))
            continue;
        put(other);
    }
    // Own conversations were put first, so the list is out of order by now, and save's cut to 36
    // relies on the newest being in front.
    sortByUpdateNewestFirst(merged);
    return merged;
}

QCoro::Task<QList<AssistantConversation>> SharedPreferencesAssistantHistoryStore::save(QString owner,
                                                                                      QList<AssistantConversation> conversations)
{
    struct Written {
        QString text;
        Seen seen;
    };
    // A full history is tens of MB of JSON: read, merge, bound and encode it
    // on a worker so the screen keeps moving; the records are plain values.
    const auto prepare = [](QString storedText, Seen seen, QList<AssistantConversation> mine, QSet<QString> deleted) {
        QList<AssistantConversation> kept = reconcile(storedNow(storedText, seen), seen, mine, deleted);
        for (AssistantConversation &conversation : kept)
            conversation = bounded(conversation);
        kept = kept.mid(0, kMaxConversations);
        JsonWriter writer;
        writer.beginArray();
        for (const AssistantConversation &conversation : std::as_const(kept))
            conversation.writeJson(writer);
        writer.endArray();
        const QString text = writer.toString();
        // `mine` becomes the held set, not `kept`. Conversations merged in from other writers are
        // therefore not counted as held, and their absence from the next save does not remove
        // them.
        return Written{text, seenOf(text, std::move(kept), mine)};
    };
    const Lifetime::Guard alive = m_lifetime.guard();
    const QString key = keyFor(owner);
    // Another window may write while the worker runs: then the merge is made
    // again over what it wrote. The last attempt runs here, where nothing
    // can come between the read and the write.
    constexpr int kAttempts = 4;
    // Attempts 1 to 3 run on the worker and may be overtaken; the fourth runs without a wait and
    // ends the loop by writing or throwing.
    for (int attempt = 1;; ++attempt) {
        const QString storedText = m_preferences->getString(key).value_or(QString());
        // Read again on each attempt, since a load or another save may have updated the remembered
        // state during the wait.
        const Seen seen = m_seen.value(owner);
        const QSet<QString> deleted = assistant_merge::DeletedConversationStore(*m_preferences).load(owner);
        Written written;
        if (attempt < kAttempts) {
            QFuture<Written> prepared = QtConcurrent::run(prepare, storedText, seen, conversations, deleted);
            written = co_await prepared;
            // This check has to come before the members are used again. A store that is gone
            // writes nothing and the caller gets an empty list.
            if (!alive)
                co_return {};
            // If the text changed during the wait, writing now would erase the other writer's
            // change, so the prepared result is dropped and the loop starts over.
            if (!sameText(m_preferences->getString(key).value_or(QString()), storedText))
                continue;
        } else {
            written = prepare(storedText, seen, conversations, deleted);
        }
        // The remembered state is replaced only after a successful write; after a refused one the
        // next save still compares with what was really seen.
        if (!m_preferences->setString(key, written.text))
            throw AssistantHistoryException(QStringLiteral("无法保存Pirra本地历史。"));
        const QList<AssistantConversation> stored = written.seen.stored;
        m_seen.insert(owner, std::move(written.seen));
        co_return stored;
    }
}

// Memories.

QString SharedPreferencesAssistantMemoryStore::keyFor(const QString &owner)
{
    return kMemoryPrefix
        + QString::fromLatin1(QCryptographicHash::hash(owner.toUtf8(), QCryptographicHash::Sha256).toHex());
}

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
            // The limit is tested before an element is parsed, so elements after the hundredth
            // entry are not looked at.
            if (entries.size() >= kMaxEntries)
                break;
            if (element.isObject())
                entries.append(AssistantMemoryEntry::fromJson(element));
        }
    } catch (const FormatError &) {
        // Entries read so far are given up as well, so a caller never takes part of the list for
        // the whole.
        throw FormatError(QStringLiteral("这台设备上的Pirra记忆无法读取。"));
    }
    return entries;
}

QCoro::Task<QList<AssistantMemoryEntry>> SharedPreferencesAssistantMemoryStore::load(QString owner)
{
    co_return read(owner);
}

QCoro::Task<QList<AssistantMemoryEntry>> SharedPreferencesAssistantMemoryStore::save(QString owner,
                                                                                    QList<AssistantMemoryEntry> entries)
{
    const QString refused = QStringLiteral("无法保存Pirra记忆。");
    QList<AssistantMemoryEntry> stored;
    try {
        // There is no co_await from this read to the write, so nothing else on this thread can
        // change the stored entries in between.
        stored = read(owner);
    } catch (const FormatError &) {
        throw FormatError(refused);
    }
    // Deletions are kept as tombstones, so what another window added or
    // changed merges in by id without bringing back what this one deleted.
    // The given entries keep their order, the other window's follow.
    QList<AssistantMemoryEntry> merged = entries;
    QHash<QString, qsizetype> positions;
    for (qsizetype i = 0; i < merged.size(); ++i)
        positions.insert(merged.at(i).id, i);
    // If a at time 5 is given and the store has a deleted at time 5 and b at time 3, the tombstone
    // replaces a in its place and b is added at the end.
    for (const AssistantMemoryEntry &entry : std::as_const(stored)) {
        const auto it = positions.constFind(entry.id);
        if (it == positions.constEnd())
            merged.append(entry);
        else if (assistant_merge::memoryReplaces(entry, merged.at(*it)))
            merged[*it] = entry;
    }
    // This cut reorders the list, so it is used only when stored entries were added and the total
    // exceeds 100. 80 live entries and 30 tombstones become 50 + 30 = 80, newest first within each
    // kind. Otherwise the given order stands and the line below drops the tail.
    if (merged.size() > entries.size() && merged.size() > kMaxEntries)
        merged = assistant_merge::boundedMemories(merged);
    merged = merged.mid(0, kMaxEntries);
    JsonWriter writer;
    writer.beginArray();
    for (const AssistantMemoryEntry &entry : merged)
        entry.writeJson(writer);
    writer.endArray();
    if (!m_preferences->setString(keyFor(owner), writer.toString()))
        throw FormatError(refused);
    co_return merged;
}

// Thinking mode.

QString SharedPreferencesAssistantThinkingModeStore::keyFor(const QString &owner)
{
    return kThinkingModePrefix + ownerKeyHash(owner);
}

QCoro::Task<AssistantThinkingMode> SharedPreferencesAssistantThinkingModeStore::load(QString owner)
{
    const std::optional<QString> text = m_preferences->getString(keyFor(owner));
    if (!text || text->isEmpty())
        co_return kDefaultAssistantThinkingMode;
    try {
        co_return parseAssistantThinkingMode(QStringView(*text));
    } catch (const FormatError &) {
        // A stored value that does not parse reads like a missing one, so it does not keep the
        // assistant from starting with a usable mode.
        co_return kDefaultAssistantThinkingMode;
    }
}

QCoro::Task<> SharedPreferencesAssistantThinkingModeStore::save(QString owner, AssistantThinkingMode mode)
{
    if (!m_preferences->setString(keyFor(owner), assistantThinkingModeWireValue(mode)))
        throw AssistantHistoryException(QStringLiteral("无法保存Pirra思考强度。"));
    // With no co_await in the body, this statement is what makes the function a coroutine; without
    // it the returned task would not be created.
    co_return;
}

} // namespace velmira
