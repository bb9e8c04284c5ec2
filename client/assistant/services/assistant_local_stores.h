// The assistant's per-owner local stores: history, memories and the thinking mode.
#pragma once

#include <memory>
#include <optional>

#include "core/lifetime.h"
#include "assistant/models/assistant_conversation.h"
#include "assistant/models/assistant_gateway_records.h"

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

namespace velmira {

class PreferenceStore;

// The assistant's per-owner stores in the preference store: conversation
// history, memories and the thinking mode. None orders writes; the assistant
// engine serialises one owner's writes. Owners are passed trimmed and
// lower-cased. A history save encodes on a worker thread; the preference
// write itself stays on the caller's thread.
//
// The main window and every study window run an engine of their own over the
// one preference store, each holding its own copy of the list. A save
// therefore merges with what is stored instead of replacing it: what another
// window wrote stays, and only what this store's owner removed goes.

class SharedPreferencesAssistantHistoryStore {
public:
    static constexpr qsizetype kMaxConversations = 36;
    static constexpr qsizetype kMaxMessages = 40;
    static constexpr qsizetype kMaxTitle = 60;
    static constexpr qsizetype kMaxContent = 12000;
    static constexpr qsizetype kMaxActions = 8;
    static constexpr qsizetype kMaxMemorySuggestions = 3;
    static constexpr qsizetype kMaxRetryMessage = 4000;
    static constexpr qsizetype kMaxActivities = 32;

    explicit SharedPreferencesAssistantHistoryStore(PreferenceStore &preferences) : m_preferences(&preferences) {}
    ~SharedPreferencesAssistantHistoryStore() { m_lifetime.end(); }
    SharedPreferencesAssistantHistoryStore(const SharedPreferencesAssistantHistoryStore &) = delete;
    SharedPreferencesAssistantHistoryStore &operator=(const SharedPreferencesAssistantHistoryStore &) = delete;

    static QString keyFor(const QString &owner);

    // The owner's conversations, most recently updated first, at most 36.
    // Unreadable text reads as no history and stays stored as it is; a broken
    // conversation or message is left out and the rest load. Read on a
    // worker; the preference itself is taken on the caller's thread.
    QCoro::Task<QList<AssistantConversation>> load(QString owner);
    // Merges the conversations into the owner's stored history and returns
    // the bounded list as written. Against what this store last read or
    // wrote: a conversation only one side changed takes that side's copy;
    // one both changed is merged message by message (the newer copy wins, a
    // diverged older copy stays as a branch); one that is missing here goes
    // when it was stored unchanged before, and stays when another writer
    // changed it since; one stored that is missing from the list likewise.
    // A conversation deleted in any window (the deleted ids beside the
    // history) goes.
    // AssistantHistoryException "无法保存Pirra本地历史。" when the write is refused.
    QCoro::Task<QList<AssistantConversation>> save(QString owner, QList<AssistantConversation> conversations);

    // The owner's history as this store last read or wrote it: a digest of
    // the stored text, its conversations, and the copies the writer held
    // then (none of another window's conversations). The copies share their
    // data with the engine's own.
    struct Seen {
        size_t textDigest = 0;
        qsizetype textSize = -1;
        QList<AssistantConversation> stored;
        QHash<QString, AssistantConversation> held;
    };
    // `deleted`: the ids of conversations deleted in any window, which go
    // whoever holds them.
    static QList<AssistantConversation> reconcile(const QList<AssistantConversation> &stored, const Seen &seen,
                                                  const QList<AssistantConversation> &mine,
                                                  const QSet<QString> &deleted = {});

    // The conversations of a stored text, newest first, as load reads them.
    static QList<AssistantConversation> decode(const QString &text);
    // What save writes for one conversation.
    static AssistantConversation bounded(const AssistantConversation &conversation);

private:

    PreferenceStore *m_preferences;
    // Per owner: what this store last read or wrote.
    QHash<QString, Seen> m_seen;
    // The encoding runs on a worker; a store gone meanwhile writes nothing.
    Lifetime m_lifetime;
};

class SharedPreferencesAssistantMemoryStore {
public:
    static constexpr qsizetype kMaxEntries = 100;

    explicit SharedPreferencesAssistantMemoryStore(PreferenceStore &preferences) : m_preferences(&preferences) {}

    // Hashed from the owner exactly as given.
    static QString keyFor(const QString &owner);

    // The stored entries in stored order, at most 100. Text that does not
    // read, or any broken entry, fails the whole load with FormatError
    // "这台设备上的Pirra记忆无法读取。" and changes nothing.
    QCoro::Task<QList<AssistantMemoryEntry>> load(QString owner);
    // Merges the entries with the stored ones (per id the later change wins,
    // a deletion on a tie) and writes the bounded result, which it returns.
    // Fails with FormatError "无法保存Pirra记忆。" when the write is refused,
    // and also when what is stored does not read: a damaged payload is kept
    // rather than overwritten by whatever subset the engine happens to hold.
    QCoro::Task<QList<AssistantMemoryEntry>> save(QString owner, QList<AssistantMemoryEntry> entries);

private:
    QList<AssistantMemoryEntry> read(const QString &owner) const;

    PreferenceStore *m_preferences;
};

class SharedPreferencesAssistantThinkingModeStore {
public:
    explicit SharedPreferencesAssistantThinkingModeStore(PreferenceStore &preferences)
        : m_preferences(&preferences)
    {
    }

    static QString keyFor(const QString &owner);

    // Medium when nothing usable is stored; the older "simple" and "deep" read
    // as low and high.
    QCoro::Task<AssistantThinkingMode> load(QString owner);
    // AssistantHistoryException "无法保存Pirra思考强度。" when the write is refused.
    QCoro::Task<> save(QString owner, AssistantThinkingMode mode);

private:
    PreferenceStore *m_preferences;
};

} // namespace velmira
