#pragma once

#include "assistant/models/assistant_conversation.h"

#include <QList>
#include <QSet>
#include <QString>

#include <optional>

namespace velmira {
class PreferenceStore;
}

namespace velmira::assistant_merge {

// How the device's and the gateway's copies of the conversations and the
// memories become one. Pure functions: the controller decides when to run
// them and what to do with the result.

struct SameConversationMerge {
    AssistantConversation merged;
    // The older copy kept under its own id when the two diverged.
    std::optional<AssistantConversation> branch;
};

// Same role, same content, same creation instant.
bool sameMessageCore(const AssistantStoredMessage &a, const AssistantStoredMessage &b);
// `remote` and `local` are two copies of one conversation.
SameConversationMerge mergeSameConversation(const AssistantConversation &remote, const AssistantConversation &local);
// Newest updated first, at most 36; only conversations with messages.
QList<AssistantConversation> mergeConversationSnapshots(const QList<AssistantConversation> &local,
                                                        const QList<AssistantConversation> &remote);
// The id of the branch that keeps `older` after a divergence.
QString syncBranchId(const AssistantConversation &older);

// Newest updated first; 50 live entries, then 50 tombstones.
QList<AssistantMemoryEntry> boundedMemories(const QList<AssistantMemoryEntry> &entries);
// Whether `candidate` wins over `kept`, another copy of the same entry: a
// later change, or a deletion made at the same instant.
bool memoryReplaces(const AssistantMemoryEntry &candidate, const AssistantMemoryEntry &kept);
QList<AssistantMemoryEntry> mergeMemorySnapshots(const QList<AssistantMemoryEntry> &local,
                                                 const QList<AssistantMemoryEntry> &remote);

// The compact JSON text of a list, as compared and stored.
QString conversationsJson(const QList<AssistantConversation> &conversations);
QString memoriesJson(const QList<AssistantMemoryEntry> &entries);
// conversationsJson(a) == conversationsJson(b), without encoding equal
// conversations and stopping at the first difference.
bool sameConversationsJson(const QList<AssistantConversation> &a, const QList<AssistantConversation> &b);
// The same, in the form a save sends (the logins of links removed): a list
// whose form the gateway holds needs no save.
bool sameConversationsAsSent(const QList<AssistantConversation> &a, const QList<AssistantConversation> &b);

// Only the conversations that have messages.
QList<AssistantConversation> withMessages(const QList<AssistantConversation> &conversations);

// The ids of conversations deleted on this device that the gateway may still
// hold, per owner beside the history; a refused write keeps the old value.
// Every window of the program writes here: a change adds or takes out the
// ids it names and keeps what the others wrote.
class DeletedConversationStore {
public:
    explicit DeletedConversationStore(PreferenceStore &preferences) : m_preferences(&preferences) {}
    static QString keyFor(const QString &owner);
    QSet<QString> load(const QString &owner) const;
    bool add(const QString &owner, const QSet<QString> &ids);
    bool remove(const QString &owner, const QSet<QString> &ids);

private:
    PreferenceStore *m_preferences;
};

} // namespace velmira::assistant_merge
