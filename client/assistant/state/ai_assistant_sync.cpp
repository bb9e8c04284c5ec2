// Conversations and memories mirrored to the gateway: the start-up
// synchronisation, the two background queues with their retries, and the
// repair of a version conflict.

#include "assistant/state/ai_assistant_controller.h"

#include "core/failure_log.h"
#include "core/url_redaction.h"
#include "assistant/services/assistant_local_stores.h"
#include "assistant/services/assistant_history_merge.h"

namespace velmira {

using namespace std::chrono_literals;

namespace {
const QString kHistoryRetryNotice = QStringLiteral("对话已保存在本机，跨设备同步暂时失败，将自动重试");
const QString kMemoryRetryNotice = QStringLiteral("记忆已保存在本机，跨设备同步暂时失败，将自动重试");

QString retryNotice(const QString &base, std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const AiAssistantException &e) {
        return base + QStringLiteral("：") + e.message();
    } catch (...) {
        return base;
    }
}
} // namespace

std::chrono::milliseconds AiAssistantController::retryWait(int failures) const
{
    switch (failures) {
    case 1:
        return 2s;
    case 2:
        return 5s;
    case 3:
        return 15s;
    case 4:
        return 60s;
    default:
        return 300s;
    }
}

QList<AssistantConversation> AiAssistantController::withoutDeleted(const Conversations &conversations) const
{
    if (m_deletedConversationIds.isEmpty())
        return conversations;
    Conversations kept;
    for (const AssistantConversation &conversation : conversations) {
        if (!m_deletedConversationIds.contains(conversation.id))
            kept.append(conversation);
    }
    return kept;
}

void AiAssistantController::rememberDeleted(const QString &owner, const QStringList &ids)
{
    if (ids.isEmpty() || !isCurrentOwner(owner))
        return;
    const QSet<QString> added(ids.cbegin(), ids.cend());
    assistant_merge::DeletedConversationStore store(*m_preferences);
    // A refused write only means a later start-up may not know of the deletion.
    store.add(owner, added);
    // With what the other windows deleted meanwhile.
    m_deletedConversationIds += store.load(owner) + added;
}

void AiAssistantController::forgetDeletedAbsentFrom(const QString &owner, const Conversations &remote)
{
    if (m_deletedConversationIds.isEmpty() || !isCurrentOwner(owner))
        return;
    QSet<QString> present;
    for (const AssistantConversation &conversation : remote)
        present.insert(conversation.id);
    QSet<QString> gone;
    for (const QString &id : std::as_const(m_deletedConversationIds)) {
        if (!present.contains(id))
            gone.insert(id);
    }
    if (gone.isEmpty())
        return;
    if (assistant_merge::DeletedConversationStore(*m_preferences).remove(owner, gone))
        m_deletedConversationIds -= gone;
}

void AiAssistantController::adoptMergedConversations(const Conversations &merged)
{
    m_conversations = merged;
    if (m_conversations.isEmpty())
        m_conversations.append(newConversation(AssistantConversationKind::general));
    ensureCurrentGeneralConversation();
}

QCoro::Task<> AiAssistantController::synchronizeHistory(QString owner, quint64 generation, Conversations localList)
{
    AiAssistantController *const self = this;
    const Lifetime::Guard alive = m_lifetime.guard();
    RemoteAiAssistantService *service = m_service.data();
    if (!service)
        throw AiAssistantException(QStringLiteral("Pirra暂时不可用。"));
    const AssistantHistorySnapshot snapshot = co_await service->loadHistory(owner);
    if (!alive || !self->isCurrent(owner, generation))
        co_return;
    const Conversations remoteAll = assistant_merge::withMessages(snapshot.conversations);
    const Conversations local = withoutDeleted(assistant_merge::withMessages(localList));
    const Conversations remote = withoutDeleted(remoteAll);
    const bool remoteHeldDeleted = remote.size() != remoteAll.size();
    forgetDeletedAbsentFrom(owner, remoteAll);

    if (snapshot.version != 0) {
        m_historyVersion = snapshot.version;
        // A branch the merge makes again under an id the user deleted stays deleted.
        const Conversations merged =
            local.isEmpty() ? remote : withoutDeleted(assistant_merge::mergeConversationSnapshots(local, remote));
        if ((!local.isEmpty() || remoteHeldDeleted)
            && !assistant_merge::sameConversationsAsSent(merged, remoteAll)) {
            const AssistantHistorySnapshot saved = co_await service->saveHistory(owner, merged, snapshot.version);
            if (!alive || !self->isCurrent(owner, generation))
                co_return;
            m_historyVersion = saved.version;
            forgetDeletedAbsentFrom(owner, merged);
        }
        adoptMergedConversations(merged);
        // The store already holds the device's list; rewriting the same text
        // would only cost time at every start-up.
        if (!assistant_merge::sameConversationsJson(merged, local)) {
            const std::shared_ptr<SharedPreferencesAssistantHistoryStore> store = m_historyStore;
            co_await store->save(owner, merged);
        }
        if (alive)
            notify();
        co_return;
    }

    const AssistantHistorySnapshot saved = co_await service->saveHistory(owner, local, 0);
    if (alive && self->isCurrent(owner, generation)) {
        m_historyVersion = saved.version;
        forgetDeletedAbsentFrom(owner, local);
    }
}

QCoro::Task<> AiAssistantController::synchronizeMemories(QString owner, quint64 generation,
                                                         QList<AssistantMemoryEntry> local)
{
    AiAssistantController *const self = this;
    const Lifetime::Guard alive = m_lifetime.guard();
    RemoteAiAssistantService *service = m_service.data();
    if (!service)
        throw AiAssistantException(QStringLiteral("Pirra暂时不可用。"));
    const AssistantMemorySnapshot snapshot = co_await service->loadMemories(owner);
    if (!alive || !self->isCurrent(owner, generation))
        co_return;
    m_memoryVersion = snapshot.version;
    const QList<AssistantMemoryEntry> merged = assistant_merge::mergeMemorySnapshots(local, snapshot.entries);
    if (snapshot.version == 0
        || withoutUrlLogins(assistant_merge::memoriesJson(merged))
            != assistant_merge::memoriesJson(assistant_merge::boundedMemories(snapshot.entries))) {
        const AssistantMemorySnapshot saved = co_await service->saveMemories(owner, merged, snapshot.version);
        if (!alive || !self->isCurrent(owner, generation))
            co_return;
        m_memoryVersion = saved.version;
    }
    m_memoryEntries = merged;
    const std::shared_ptr<SharedPreferencesAssistantMemoryStore> store = m_memoryStore;
    co_await store->save(owner, merged);
    if (alive)
        notify();
}

void AiAssistantController::enqueueHistorySync(const QString &owner, const Conversations &conversations)
{
    if (m_disposed || m_owner != owner)
        return;
    m_pendingHistorySnapshot = conversations;
    if (m_historyRunner)
        return;
    m_historyRunner = ++m_lastRunnerId;
    drainHistorySync(owner, m_generation, m_historyRunner);
}

void AiAssistantController::enqueueMemorySync(const QString &owner, const QList<AssistantMemoryEntry> &entries)
{
    if (m_disposed || m_owner != owner)
        return;
    m_pendingMemorySnapshot = entries;
    if (m_memoryRunner)
        return;
    m_memoryRunner = ++m_lastRunnerId;
    notify();
    drainMemorySync(owner, m_generation, m_memoryRunner);
}

QCoro::Task<> AiAssistantController::drainHistorySync(QString owner, quint64 generation, quint64 runner)
{
    AiAssistantController *const self = this;
    const Lifetime::Guard alive = m_lifetime.guard();
    const auto current = [&] { return alive && self->isCurrent(owner, generation); };
    while (current() && m_pendingHistorySnapshot) {
        Conversations snapshot = *m_pendingHistorySnapshot;
        m_pendingHistorySnapshot.reset();
        std::exception_ptr failure;
        try {
            co_await saveSynchronizedHistory(owner, snapshot);
        } catch (...) {
            logCurrentFailure(lcAssistant, QStringLiteral("history sync"), QtInfoMsg);
            failure = std::current_exception();
        }
        if (!current())
            co_return;
        if (!failure) {
            m_historySyncFailures = 0;
            if (m_errorMessage && m_errorMessage->startsWith(QStringLiteral("对话已保存在本机，跨设备同步"))) {
                m_errorMessage.reset();
                notify();
            }
            continue;
        }
        if (!m_pendingHistorySnapshot)
            m_pendingHistorySnapshot = snapshot;
        ++m_historySyncFailures;
        m_errorMessage = retryNotice(kHistoryRetryNotice, failure);
        notify();
        co_await m_delay(retryWait(m_historySyncFailures));
    }
    if (!alive)
        co_return;
    if (m_historyRunner == runner)
        m_historyRunner = 0;
    if (m_pendingHistorySnapshot && current())
        enqueueHistorySync(owner, *m_pendingHistorySnapshot);
}

QCoro::Task<> AiAssistantController::drainMemorySync(QString owner, quint64 generation, quint64 runner)
{
    AiAssistantController *const self = this;
    const Lifetime::Guard alive = m_lifetime.guard();
    const auto current = [&] { return alive && self->isCurrent(owner, generation); };
    while (current() && m_pendingMemorySnapshot) {
        QList<AssistantMemoryEntry> snapshot = *m_pendingMemorySnapshot;
        m_pendingMemorySnapshot.reset();
        std::exception_ptr failure;
        try {
            co_await saveSynchronizedMemories(owner, snapshot);
        } catch (...) {
            logCurrentFailure(lcAssistant, QStringLiteral("memory sync"), QtInfoMsg);
            failure = std::current_exception();
        }
        if (!current())
            co_return;
        if (!failure) {
            m_memorySyncFailures = 0;
            if (m_errorMessage && m_errorMessage->startsWith(QStringLiteral("记忆已保存在本机")))
                m_errorMessage.reset();
            notify();
            continue;
        }
        if (!m_pendingMemorySnapshot)
            m_pendingMemorySnapshot = snapshot;
        ++m_memorySyncFailures;
        m_errorMessage = retryNotice(kMemoryRetryNotice, failure);
        notify();
        co_await m_delay(retryWait(m_memorySyncFailures));
    }
    if (!alive)
        co_return;
    if (m_memoryRunner == runner)
        m_memoryRunner = 0;
    notify();
    if (m_pendingMemorySnapshot && current())
        enqueueMemorySync(owner, *m_pendingMemorySnapshot);
}

QCoro::Task<> AiAssistantController::saveSynchronizedHistory(QString owner, Conversations snapshot)
{
    AiAssistantController *const self = this;
    const Lifetime::Guard alive = m_lifetime.guard();
    QPointer<RemoteAiAssistantService> service = m_service;
    if (!service)
        throw AiAssistantException(QStringLiteral("Pirra暂时不可用。"));
    const Conversations sent = withoutDeleted(snapshot);
    try {
        const AssistantHistorySnapshot saved = co_await service->saveHistory(owner, sent, m_historyVersion);
        if (alive && self->isCurrentOwner(owner)) {
            m_historyVersion = saved.version;
            forgetDeletedAbsentFrom(owner, sent);
        }
        co_return;
    } catch (const AiAssistantHistoryConflictException &) {
    }
    if (!service)
        throw AiAssistantException(QStringLiteral("Pirra暂时不可用。"));
    const AssistantHistorySnapshot fetched = co_await service->loadHistory(owner);
    if (!alive || !service)
        co_return;
    const Conversations remoteAll = assistant_merge::withMessages(fetched.conversations);
    forgetDeletedAbsentFrom(owner, remoteAll);
    const Conversations merged =
        withoutDeleted(assistant_merge::mergeConversationSnapshots(withoutDeleted(sent), withoutDeleted(remoteAll)));
    const AssistantHistorySnapshot saved = co_await service->saveHistory(owner, merged, fetched.version);
    if (!alive)
        co_return;
    if (m_pendingHistorySnapshot && isCurrentOwner(owner)) {
        // The device changed its conversations while this repair ran: the
        // merge above knows nothing of those changes, and the queued snapshot
        // nothing of the other device's conversations. Both go on, merged.
        m_historyVersion = saved.version;
        forgetDeletedAbsentFrom(owner, merged);
        Conversations combined =
            withoutDeleted(assistant_merge::mergeConversationSnapshots(persistableConversations(), merged));
        QSet<QString> ids;
        for (const AssistantConversation &conversation : std::as_const(combined))
            ids.insert(conversation.id);
        // Unsaved new conversations and those awaiting a reply stay as well.
        for (const AssistantConversation &conversation : std::as_const(m_conversations)) {
            if (!ids.contains(conversation.id)
                && (conversation.messages.isEmpty() || m_pendingTurns.contains(conversation.id)))
                combined.append(conversation);
        }
        std::stable_sort(combined.begin(), combined.end(),
                         [](const AssistantConversation &a, const AssistantConversation &b) {
                             return a.updatedAt > b.updatedAt;
                         });
        m_conversations = combined;
        trimConversationHistory();
        ensureCurrentGeneralConversation();
        notify();
        co_await persistHistory(owner);
        co_return;
    }
    const std::shared_ptr<SharedPreferencesAssistantHistoryStore> store = m_historyStore;
    co_await store->save(owner, merged);
    if (!alive || !self->isCurrentOwner(owner))
        co_return;
    m_historyVersion = saved.version;
    forgetDeletedAbsentFrom(owner, merged);
    m_conversations = merged;
    if (m_conversations.isEmpty())
        m_conversations.append(newConversation(AssistantConversationKind::general));
    if (!m_currentConversationId || conversationIndex(*m_currentConversationId) < 0) {
        m_currentConversationId.reset();
        ensureCurrentGeneralConversation();
    }
    notify();
}

QCoro::Task<> AiAssistantController::saveSynchronizedMemories(QString owner, QList<AssistantMemoryEntry> snapshot)
{
    AiAssistantController *const self = this;
    const Lifetime::Guard alive = m_lifetime.guard();
    QPointer<RemoteAiAssistantService> service = m_service;
    if (!service)
        throw AiAssistantException(QStringLiteral("Pirra暂时不可用。"));
    try {
        const AssistantMemorySnapshot saved = co_await service->saveMemories(owner, snapshot, m_memoryVersion);
        if (alive && self->isCurrentOwner(owner))
            m_memoryVersion = saved.version;
        co_return;
    } catch (const AiAssistantMemoryConflictException &) {
    }
    if (!service)
        throw AiAssistantException(QStringLiteral("Pirra暂时不可用。"));
    const AssistantMemorySnapshot fetched = co_await service->loadMemories(owner);
    if (!alive || !service)
        co_return;
    const QList<AssistantMemoryEntry> merged = assistant_merge::mergeMemorySnapshots(snapshot, fetched.entries);
    const AssistantMemorySnapshot saved = co_await service->saveMemories(owner, merged, fetched.version);
    if (!alive)
        co_return;
    const std::shared_ptr<SharedPreferencesAssistantMemoryStore> store = m_memoryStore;
    co_await store->save(owner, merged);
    if (!alive || !self->isCurrentOwner(owner))
        co_return;
    m_memoryVersion = saved.version;
    m_memoryEntries = merged;
    notify();
}

} // namespace velmira
