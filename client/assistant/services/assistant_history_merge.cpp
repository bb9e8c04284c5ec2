/*
 * Folds two copies of an assistant history, the device's and the gateway's, into one list, and
 * does the same for memory entries. Conversations are matched by id and then message by message:
 * copies that line up are joined, while copies that diverge give the newer one plus a branch
 * holding the older. The merging and comparing functions work only on their arguments and return
 * new values. Where a list is limited, it is sorted by update time before it is cut, so the oldest
 * records fall off. The ids of deleted conversations are kept apart, in the preference store, and
 * the snapshot merge does not consult them.
 */
#include "assistant/services/assistant_history_merge.h"

#include "core/json_writer.h"
#include "core/owner_key.h"
#include "core/preference_store.h"
#include "core/url_redaction.h"

#include <QCryptographicHash>
#include <QHash>

#include <algorithm>

namespace velmira::assistant_merge {

namespace {

// Where the copy that lost its oldest messages lines up with the other: the
// position k in `full` at which `trimmed` starts, when every overlapping
// message is the same and the overlap is not empty.
std::optional<int> trimmedOffset(const QList<AssistantStoredMessage> &full,
                                 const QList<AssistantStoredMessage> &trimmed)
{
    // first() below needs at least one message to read.
    if (trimmed.isEmpty())
        return std::nullopt;
    // The search starts at 1 because mergeSameConversation has already tried both copies from
    // position 0. With full [a b c d] and trimmed [c d e], k = 2 gives an overlap of min(4 - 2, 3)
    // = 2; c and d match, so 2 is returned, and e simply extends the line. A mismatch inside the
    // overlap rejects only this k, and the smallest k that fits wins.
    for (int k = 1; k < full.size(); ++k) {
        if (!sameMessageCore(full.at(k), trimmed.first()))
            continue;
        const int overlap = std::min<int>(int(full.size()) - k, int(trimmed.size()));
        bool same = true;
        for (int i = 1; i < overlap && same; ++i)
            same = sameMessageCore(full.at(k + i), trimmed.at(i));
        if (same)
            return k;
    }
    return std::nullopt;
}

// The comparison is strict, so on equal times the remote copy counts as the newer one.
bool newerIsLocal(const AssistantConversation &remote, const AssistantConversation &local)
{
    return local.updatedAt > remote.updatedAt;
}

// Messages of both copies laid on one line: `remote` starts at
// `remoteOffset`, `local` at `localOffset`. Overlapping positions are the same
// by their core; the base (the longer copy, or the newer on a tie) supplies
// them, with the newer copy's feedback.
AssistantConversation alignedMerge(const AssistantConversation &remote, int remoteOffset,
                                   const AssistantConversation &local, int localOffset)
{
    const bool localNewer = newerIsLocal(remote, local);
    const AssistantConversation &newer = localNewer ? local : remote;
    const int newerOffset = localNewer ? localOffset : remoteOffset;
    const int remoteEnd = remoteOffset + int(remote.messages.size());
    const int localEnd = localOffset + int(local.messages.size());
    // Length and age are judged separately. If remote has 6 messages and was updated at 10, and
    // local has 4 and was updated at 12, remote is the base while local is the newer: the messages
    // come from remote, the feedback and the update time from local.
    const bool localBase = remote.messages.size() == local.messages.size() ? localNewer
                                                                           : local.messages.size() > remote.messages.size();
    const AssistantConversation &base = localBase ? local : remote;
    const int baseOffset = localBase ? localOffset : remoteOffset;
    const AssistantConversation &other = localBase ? remote : local;
    const int otherOffset = localBase ? remoteOffset : localOffset;

    // The callers place one copy at 0 and start the other inside it, or start both at 0, so each
    // position below length lies in at least one copy. The fallback to `other` below relies on
    // that; offsets that left a gap would index outside its list.
    const int length = std::max(remoteEnd, localEnd);
    QList<AssistantStoredMessage> messages;
    messages.reserve(length);
    for (int position = 0; position < length; ++position) {
        const int inBase = position - baseOffset;
        AssistantStoredMessage message = inBase >= 0 && inBase < base.messages.size()
            ? base.messages.at(inBase)
            : other.messages.at(position - otherOffset);
        const int inNewer = position - newerOffset;
        const int inOther = position - otherOffset;
        const bool overlaps = inBase >= 0 && inBase < base.messages.size() && inOther >= 0
            && inOther < other.messages.size();
        // `newer` is either the base or the other copy, so its index is in range wherever the two
        // overlap. A position held by one copy alone keeps that copy's feedback.
        if (overlaps && inNewer >= 0 && inNewer < newer.messages.size()) {
            const std::optional<AssistantMessageFeedback> feedback = newer.messages.at(inNewer).feedback;
            // Missing feedback in the newer copy goes through the third argument, so that feedback
            // taken back there does not survive from the base.
            message = feedback ? message.copyWith(std::nullopt, feedback) : message.copyWith(std::nullopt, std::nullopt, true);
        }
        messages.append(std::move(message));
    }
    return base.copyWith(std::move(messages), std::nullopt, newer.updatedAt);
}

} // namespace

// Feedback and the other fields take no part, so copies that differ only in those still line up.
// The stripped texts are computed only when the plain ones differ.
bool sameMessageCore(const AssistantStoredMessage &a, const AssistantStoredMessage &b)
{
    // The gateway holds a message without the logins of its links: the same
    // message still.
    return a.role == b.role && a.createdAt == b.createdAt
        && (a.content == b.content || withoutUrlLogins(a.content) == withoutUrlLogins(b.content));
}

// The id follows from the content: merging the same older copy again gives the same id, so the
// branch replaces itself instead of piling up. For id "c1" the result is "c1.sync-" and the first
// 12 hex digits of the digest.
QString syncBranchId(const AssistantConversation &older)
{
    const QByteArray digest = QCryptographicHash::hash(older.toJson().toUtf8(), QCryptographicHash::Sha256).toHex();
    return older.id + QStringLiteral(".sync-") + QString::fromLatin1(digest.left(12));
}

SameConversationMerge mergeSameConversation(const AssistantConversation &remote, const AssistantConversation &local)
{
    const qsizetype n = std::min(remote.messages.size(), local.messages.size());
    qsizetype p = 0;
    while (p < n && sameMessageCore(remote.messages.at(p), local.messages.at(p)))
        ++p;
    // p reaches n when the shorter copy is the beginning of the longer one, which includes an
    // empty copy. Both then start at 0 and the longer copy's extra messages are kept.
    if (p == n)
        return {alignedMerge(remote, 0, local, 0), std::nullopt};

    // A copy the gateway trimmed lacks its oldest messages: lined up where it
    // starts, the two do not diverge at all.
    if (const std::optional<int> k = trimmedOffset(local.messages, remote.messages))
        return {alignedMerge(remote, *k, local, 0), std::nullopt};
    // The same test with the roles swapped: here the local copy is the one that starts later.
    if (const std::optional<int> k = trimmedOffset(remote.messages, local.messages))
        return {alignedMerge(remote, 0, local, *k), std::nullopt};

    // A real divergence: remote [a b c] and local [a b d e] stop agreeing at p = 2, and neither
    // lines up further along. The newer copy is returned whole, and the older one, also whole,
    // becomes the branch with index 2.
    const bool localNewer = newerIsLocal(remote, local);
    const AssistantConversation &newer = localNewer ? local : remote;
    const AssistantConversation &older = localNewer ? remote : local;
    AssistantConversation branch = older;
    branch.id = syncBranchId(older);
    // A newer copy that is already in a group hands that group on; otherwise its own id names the
    // group.
    branch.branchGroupId = newer.branchGroupId.value_or(newer.id);
    branch.branchedFromMessageIndex = p;
    return {newer, branch};
}

QList<AssistantConversation> withMessages(const QList<AssistantConversation> &conversations)
{
    QList<AssistantConversation> kept;
    kept.reserve(conversations.size());
    for (const AssistantConversation &conversation : conversations) {
        if (!conversation.messages.isEmpty())
            kept.append(conversation);
    }
    return kept;
}

// Remote conversations go in first and local ones are merged onto them. For an id that occurs
// twice in `remote` the first copy counts, while a repeated local one is merged into the result so
// far.
QList<AssistantConversation> mergeConversationSnapshots(const QList<AssistantConversation> &local,
                                                        const QList<AssistantConversation> &remote)
{
    QList<AssistantConversation> indexed;
    QHash<QString, qsizetype> positions;
    // Overwriting in place under a known id keeps the stored positions valid, since entries are
    // neither moved nor removed before the sort.
    const auto put = [&](const AssistantConversation &conversation) {
        const auto it = positions.constFind(conversation.id);
        if (it != positions.constEnd()) {
            indexed[*it] = conversation;
            return;
        }
        positions.insert(conversation.id, indexed.size());
        indexed.append(conversation);
    };
    for (const AssistantConversation &conversation : remote) {
        if (!conversation.messages.isEmpty() && !positions.contains(conversation.id))
            put(conversation);
    }
    for (const AssistantConversation &conversation : local) {
        if (conversation.messages.isEmpty())
            continue;
        const auto it = positions.constFind(conversation.id);
        if (it == positions.constEnd()) {
            put(conversation);
            continue;
        }
        // `it` must not be used after put, because inserting the branch into `positions` can
        // invalidate it. That is why the merged copy is written back first.
        SameConversationMerge merge = mergeSameConversation(indexed.at(*it), conversation);
        indexed[*it] = std::move(merge.merged);
        if (merge.branch)
            put(*merge.branch);
    }
    // Sorting before the cut makes the least recently updated conversations the ones dropped. The
    // sort is stable, so equal times keep the order of insertion, and it runs last because it
    // makes `positions` out of date.
    std::stable_sort(indexed.begin(), indexed.end(), [](const AssistantConversation &a, const AssistantConversation &b) {
        return a.updatedAt > b.updatedAt;
    });
    if (indexed.size() > 36)
        indexed.resize(36);
    return indexed;
}

QList<AssistantMemoryEntry> boundedMemories(const QList<AssistantMemoryEntry> &entries)
{
    QList<AssistantMemoryEntry> sorted = entries;
    std::stable_sort(sorted.begin(), sorted.end(), [](const AssistantMemoryEntry &a, const AssistantMemoryEntry &b) {
        return a.updatedAt > b.updatedAt;
    });
    // Live entries and tombstones have separate limits, so many deletions cannot push out live
    // memories, nor the reverse. 70 live entries and 10 tombstones become 50 + 10 = 60.
    QList<AssistantMemoryEntry> live;
    QList<AssistantMemoryEntry> tombstones;
    for (const AssistantMemoryEntry &entry : std::as_const(sorted)) {
        if (!entry.deleted && live.size() < 50)
            live.append(entry);
        else if (entry.deleted && tombstones.size() < 50)
            tombstones.append(entry);
    }
    return live + tombstones;
}

// When both copies have the same time and the same deleted state, `kept` stays, so the copy
// considered first wins.
bool memoryReplaces(const AssistantMemoryEntry &candidate, const AssistantMemoryEntry &kept)
{
    return candidate.updatedAt > kept.updatedAt
        || (candidate.updatedAt == kept.updatedAt && candidate.deleted && !kept.deleted);
}

QList<AssistantMemoryEntry> mergeMemorySnapshots(const QList<AssistantMemoryEntry> &local,
                                                 const QList<AssistantMemoryEntry> &remote)
{
    QList<AssistantMemoryEntry> kept;
    QHash<QString, qsizetype> positions;
    const auto consider = [&](const AssistantMemoryEntry &entry) {
        const auto it = positions.constFind(entry.id);
        if (it == positions.constEnd()) {
            positions.insert(entry.id, kept.size());
            kept.append(entry);
            return;
        }
        if (memoryReplaces(entry, kept.at(*it)))
            kept[*it] = entry;
    };
    // Remote goes first and therefore wins an exact tie, unless the local copy is a deletion and
    // the remote one is live.
    for (const AssistantMemoryEntry &entry : remote)
        consider(entry);
    for (const AssistantMemoryEntry &entry : local)
        consider(entry);
    return boundedMemories(kept);
}

namespace {
// Works for any record type that has a writeJson taking the writer.
template <typename Record>
QString jsonArrayOf(const QList<Record> &records)
{
    JsonWriter writer;
    writer.beginArray();
    for (const Record &record : records)
        record.writeJson(writer);
    writer.endArray();
    return writer.toString();
}
} // namespace

QString conversationsJson(const QList<AssistantConversation> &conversations)
{
    return jsonArrayOf(conversations);
}

// The lists are compared position by position, so the same conversations in another order count as
// different.
bool sameConversationsJson(const QList<AssistantConversation> &a, const QList<AssistantConversation> &b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        // Equal records write equal text; unequal ones may still (a failed
        // turn's attachments live only in memory).
        if (!(a.at(i) == b.at(i)) && a.at(i).toJson() != b.at(i).toJson())
            return false;
    }
    return true;
}

bool sameConversationsAsSent(const QList<AssistantConversation> &a, const QList<AssistantConversation> &b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        // The cheap comparison comes first; encoding and stripping run only for pairs that are not
        // equal as records.
        if (!(a.at(i) == b.at(i)) && withoutUrlLogins(a.at(i).toJson()) != withoutUrlLogins(b.at(i).toJson()))
            return false;
    }
    return true;
}

QString memoriesJson(const QList<AssistantMemoryEntry> &entries)
{
    return jsonArrayOf(entries);
}

QString DeletedConversationStore::keyFor(const QString &owner)
{
    return QStringLiteral("zuvi.ai_assistant.history_deleted.v1.") + ownerKeyHash(owner);
}

QSet<QString> DeletedConversationStore::load(const QString &owner) const
{
    const QStringList ids = m_preferences->getStringList(keyFor(owner)).value_or(QStringList());
    return QSet<QString>(ids.cbegin(), ids.cend());
}

namespace {
bool storeIds(PreferenceStore &preferences, const QString &key, const QSet<QString> &ids)
{
    // An empty set is stored as no key at all, which load reads back as an empty set.
    if (ids.isEmpty())
        return preferences.remove(key);
    // A QSet has no fixed order; sorting makes the same ids always write the same list.
    QStringList sorted(ids.cbegin(), ids.cend());
    sorted.sort();
    return preferences.setStringList(key, sorted);
}
} // namespace

// The stored set is read afresh on each call, so ids written by others are kept. Nothing is
// written, and the result is true, when all the given ids are already there.
bool DeletedConversationStore::add(const QString &owner, const QSet<QString> &ids)
{
    const QSet<QString> stored = load(owner);
    return stored.contains(ids) || storeIds(*m_preferences, keyFor(owner), stored + ids);
}

// With {a, b} stored and {b, c} given, {a} is written. When none of the ids is stored the call
// succeeds without a write.
bool DeletedConversationStore::remove(const QString &owner, const QSet<QString> &ids)
{
    const QSet<QString> stored = load(owner);
    return !stored.intersects(ids) || storeIds(*m_preferences, keyFor(owner), stored - ids);
}

} // namespace velmira::assistant_merge
