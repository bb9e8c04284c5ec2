// The assistant engine: conversations, branches, memories, turns and their synchronisation.
#pragma once

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#include "core/lifetime.h"
#include "core/serial_chain.h"
#include "core/single_flight.h"
#endif
#include "assistant/models/assistant_conversation.h"
#include "assistant/models/assistant_gateway_records.h"
#include "assistant/models/assistant_input_attachment.h"
#include "assistant/services/ai_assistant_service.h"
#include "assistant/services/assistant_tool_planner.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace velmira {

class AppSessionController;
class AssistantContextBuilder;
class AssistantContextCoordinator;
class AssistantContextToolExecutor;
class AssistantLocationService;
class Clock;
class PreferenceStore;
class SharedPreferencesAssistantHistoryStore;
class SharedPreferencesAssistantMemoryStore;
class SharedPreferencesAssistantThinkingModeStore;
class TaCourseController;

// The turn in flight of one conversation; replaced by a copy on every change.
struct AiAssistantPendingTurn {
    QString operationId;
    QString owner;
    QString conversationId;
    QString message;
    QList<AssistantActivity> activities; // at most 32
    int retryCount = 0;

    AiAssistantPendingTurn copyWith(QList<AssistantActivity> newActivities,
                                    std::optional<int> newRetryCount = std::nullopt) const;
};

// The named arguments of AiAssistantController::send.
struct AiAssistantSendOptions {
    QList<AssistantInputAttachment> attachments;
    // None: the current conversation.
    std::optional<QString> conversationId;
    // A failed reply of that conversation (its position) to replace.
    std::optional<int> replacingFailedMessageIndex;
    std::optional<AssistantStudyMessageContext> studyContext;
    // The text shown and stored for the user when it differs from the text sent.
    std::optional<QString> visibleMessage;
};

// What AiAssistantController is given besides its collaborators.
struct AiAssistantControllerOptions {
    using RandomBytes = std::function<QByteArray(int count)>;
    using Delay = std::function<QCoro::Task<>(std::chrono::milliseconds)>;

    // None: the system clock.
    Clock *clock = nullptr;
    // The waits between synchronisation retries; none: the clock's delay.
    Delay delay;
    // n bytes from a secure source; none: the system's generator.
    RandomBytes randomBytes;
    // None: the device's position service.
    std::shared_ptr<AssistantLocationService> location;
};

// Everything the assistant knows about the signed-in student: conversations
// (general and study) with their branches, the turns in flight, memories,
// thinking mode, the gateway's capabilities and quota, and one notice. State
// is per owner (the session's login name, trimmed and lower-cased): an owner
// change resets it and makes every late result of the old owner drop.
// Conversations and memories live on the device first and are mirrored to
// the gateway in the background.
//
// Operations never throw for gateway failures: a failed turn becomes an error
// message of its conversation, anything else becomes `errorMessage`. The
// memory operations pass a failing local save on to the caller, and the study
// document wrappers pass every failure on. QML reaches the asynchronous
// operations through reportingFailures, which routes failures to reportError.
class AiAssistantController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Created by the application object.")
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
    Q_PROPERTY(bool assistantLoading READ assistantLoading NOTIFY changed)
    Q_PROPERTY(bool assistantEnabled READ assistantEnabled NOTIFY changed)
    Q_PROPERTY(QString thinkingMode READ thinkingModeWireValue NOTIFY changed)
    Q_PROPERTY(bool sending READ sending NOTIFY changed)
    Q_PROPERTY(bool isSendingCurrentConversation READ isSendingCurrentConversation NOTIFY changed)
    Q_PROPERTY(QString currentConversationId READ currentConversationId NOTIFY changed)
    Q_PROPERTY(int currentBranchIndex READ currentBranchIndex NOTIFY changed)
    Q_PROPERTY(bool isSynchronizingMemories READ isSynchronizingMemories NOTIFY changed)
    Q_PROPERTY(int memorySyncFailures READ memorySyncFailures NOTIFY changed)

public:
    static constexpr int kMaxConversations = 36;
    static constexpr int kMaxLiveMemories = 50;
    static constexpr int kMaxMemoryTombstones = 50;
    static constexpr int kMaxMemoryContent = 1000;
    static constexpr int kMaxActivities = 32;

    using RandomBytes = AiAssistantControllerOptions::RandomBytes;
    using Delay = AiAssistantControllerOptions::Delay;
    using Options = AiAssistantControllerOptions;

    // The stores read and write `preferences`, which must outlive the controller.
    AiAssistantController(AssistantContextCoordinator &contextCoordinator, RemoteAiAssistantService &service,
                          AppSessionController &session, TaCourseController &taCourses,
                          PreferenceStore &preferences, Options options = {}, QObject *parent = nullptr);
    ~AiAssistantController() override;

    // ---- Getters ------------------------------------------------------------
    const std::optional<QString> &owner() const { return m_owner; }
    QList<AssistantConversation> conversations() const { return m_conversations; }
    // General conversations with messages, in list order.
    QList<AssistantConversation> conversationHistory() const;
    // Study conversations with messages, in list order.
    QList<AssistantConversation> studyConversationHistory() const;
    std::optional<AssistantConversation> currentConversation() const;
    QString currentConversationId() const { return m_currentConversationId.value_or(QString()); }
    std::optional<AssistantConversation> conversationById(const QString &id) const;
    // The current conversation's branch group, oldest created first.
    QList<AssistantConversation> currentConversationBranches() const;
    int currentBranchIndex() const;
    QList<AssistantSuggestion> currentSuggestions() const;
    std::optional<AiAssistantPendingTurn> pendingTurn() const;
    std::optional<AiAssistantPendingTurn> pendingTurnForConversation(const QString &conversationId) const;
    bool isConversationSending(const QString &conversationId) const;
    bool isSendingCurrentConversation() const;
    bool sending() const { return !m_pendingTurns.isEmpty(); }
    // The live entries, newest updated first.
    QList<AssistantMemoryEntry> memories() const;
    QString errorMessage() const { return m_errorMessage.value_or(QString()); }
    bool hasErrorMessage() const { return m_errorMessage.has_value(); }
    bool assistantLoading() const { return m_assistantLoading; }
    bool assistantEnabled() const { return m_assistantEnabled; }
    AssistantThinkingMode thinkingMode() const { return m_thinkingMode; }
    QString thinkingModeWireValue() const;
    const std::optional<AssistantCapabilities> &capabilities() const { return m_capabilities; }
    const std::optional<AssistantQuota> &quota() const { return m_quota; }
    bool isSynchronizingMemories() const;
    int memorySyncFailures() const { return m_memorySyncFailures; }
    bool isDisposed() const { return m_disposed; }

    // ---- Start-up -----------------------------------------------------------
    // The owner's start-up: local data, consent, synchronisation,
    // capabilities and quota; concurrent callers share one run. A start-up
    // not opened by the user leaves an account the user switched off as it is
    // (local data only); one opened by the user enables it again.
    QCoro::Task<> initialize(bool openedByUser = false);

    // ---- Turns ----------------------------------------------------------------
    // Runs one user turn; completes when it has ended, failed, gone stale or
    // was refused. Never throws.
    QCoro::Task<> send(QString message, AiAssistantSendOptions options = {});

    // The reply's actions stamped with the owner and an expiry 20 minutes
    // ahead, each bound to the identity of a target that `context` named and
    // the live data still holds; an action whose target is not proven is left
    // out. Upload actions carry `assignmentFiles`.
    QList<AssistantAction> actionsBoundToContext(const QList<AssistantAction> &actions,
                                                 const AssistantContextPayload &context,
                                                 const QList<AssistantInputAttachment> &assignmentFiles) const;

    // ---- Conversations ------------------------------------------------------
    QCoro::Task<> startNewConversation();
    Q_INVOKABLE void selectConversation(const QString &conversationId);
    QCoro::Task<> deleteConversation(QString conversationId);
    QCoro::Task<> clearHistory();
    QCoro::Task<std::optional<QString>> ensureStudyConversation(AssistantStudyDocument document);
    QCoro::Task<std::optional<QString>> createStudyConversation(AssistantStudyDocument document);
    Q_INVOKABLE void selectBranch(int index);
    // Messages are addressed by their position in the current conversation.
    QCoro::Task<> editUserMessage(int messageIndex, QString text);
    QCoro::Task<> regenerateAssistantMessage(int messageIndex);
    // In the current conversation, or in the one named.
    QCoro::Task<> retryFailedMessage(int messageIndex, std::optional<QString> conversationId = std::nullopt);
    QCoro::Task<> setMessageFeedback(int messageIndex, std::optional<AssistantMessageFeedback> feedback);

    // ---- Memories -------------------------------------------------------------
    // A failing local save is thrown to the caller.
    QCoro::Task<> addMemory(QString content, QString memoryType = QStringLiteral("persona"),
                            QString sourceId = QString());
    QCoro::Task<> updateMemory(QString id, QString content);
    QCoro::Task<> deleteMemory(QString id);
    QCoro::Task<> saveMemorySuggestion(int messageIndex, int suggestionIndex, QString content);
    QCoro::Task<> dismissMemorySuggestion(int messageIndex, int suggestionIndex);

    // ---- Settings -------------------------------------------------------------
    QCoro::Task<> setThinkingMode(AssistantThinkingMode mode);
    QCoro::Task<> disableAssistant();

    // ---- Study documents ------------------------------------------------------
    QCoro::Task<> uploadStudyDocument(AssistantStudyDocument document, QByteArray bytes, QString contentType);
    QCoro::Task<std::optional<AssistantStudyDocumentCopy>> downloadStudyDocument(AssistantStudyDocument document);

    // ---- Notices --------------------------------------------------------------
    // The text a failure shows: the message of the assistant's own failures,
    // else the error's text, else "Pirra暂时不可用。".
    static QString displayError(std::exception_ptr error);
    static QString displayError(const std::exception &error);
    void reportError(std::exception_ptr error);
    Q_INVOKABLE void reportError(const QString &message);
    Q_INVOKABLE void clearError();
    // Awaits an operation for a caller that cannot wait (QML), which starts
    // the result detached: its failure becomes the notice.
    QCoro::Task<> reportingFailures(QCoro::Task<> task);

    void dispose();

Q_SIGNALS:
    void changed();

private:
    struct TurnInputs;
    struct AgentLoopResult;
    using Conversations = QList<AssistantConversation>;

    // State helpers.
    void notify();
    bool isCurrent(const QString &owner, quint64 generation) const;
    bool isCurrentOwner(const QString &owner) const;
    bool isActiveTurn(const QString &operationId, const QString &owner, quint64 generation) const;
    std::optional<QString> sessionOwner() const;
    void handleSessionChanged();
    // The switched-off state shown (pending turns dropped, the start-up
    // forgotten, the notice set); nothing is stored.
    void showSwitchedOff();
    // Follows the stored switch after it changed, here or in another window.
    QCoro::Task<> followConsentSwitch();
    void resetForOwner(const std::optional<QString> &owner);
    QCoro::Task<> initializeOwner(QString owner, quint64 generation, bool openedByUser);
    // The steps of initializeOwner; each gives none (or false) once the
    // start-up is no longer wanted.
    struct StoredOwnerState;
    void showStartupLoading(bool openedByUser);
    QCoro::Task<std::optional<StoredOwnerState>>
    loadStoredOwnerState(QString owner, std::shared_ptr<SharedPreferencesAssistantHistoryStore> historyStore,
                         std::shared_ptr<SharedPreferencesAssistantThinkingModeStore> modeStore,
                         std::shared_ptr<SharedPreferencesAssistantMemoryStore> memoryStore,
                         const std::function<bool()> &current);
    Conversations showStoredOwnerState(const StoredOwnerState &stored);
    QCoro::Task<bool> settleStartupConsent(RemoteAiAssistantService *service, QString owner, quint64 generation,
                                           Lifetime::Guard alive, const std::function<bool()> &current);
    QCoro::Task<std::optional<bool>> syncHistoryAtStartup(QString owner, quint64 generation, Conversations kept,
                                                          const std::function<bool()> &current);
    QCoro::Task<bool> syncMemoriesAtStartup(QString owner, quint64 generation, QList<AssistantMemoryEntry> memories,
                                            const std::function<bool()> &current);
    QCoro::Task<bool> loadServiceLimits(RemoteAiAssistantService *service, QString owner,
                                        std::shared_ptr<SharedPreferencesAssistantThinkingModeStore> modeStore,
                                        const std::function<bool()> &current);
    void markOwnerReady(const QString &owner, bool historyFailed);
    void ensureCurrentGeneralConversation();
    AssistantConversation newConversation(AssistantConversationKind kind,
                                          std::optional<AssistantStudyDocument> document = std::nullopt);
    QString newUuid();
    void putInFront(const AssistantConversation &conversation);
    void trimConversationHistory();
    void replaceConversation(const AssistantConversation &conversation);
    int conversationIndex(const QString &id) const;
    Conversations persistableConversations() const;
    QCoro::Task<> persistHistory(QString owner);
    static Conversations withOthers(const Conversations &own, const Conversations &stored);
    void adoptOtherWindows(const QString &owner, const Conversations &saved, const Conversations &written);
    QCoro::Task<> branchFromUserMessage(AssistantConversation source, QString text, int index);
    QCoro::Task<> persistAndSyncMemories(QString owner);
    void boundMemories();
    QCoro::Task<> updateMemorySuggestion(QString owner, int messageIndex, int suggestionIndex, QString content,
                                         AssistantMemorySuggestionStatus status);
    QCoro::Task<std::optional<QString>> studyConversation(AssistantStudyDocument document, bool reuse);

    // Turn helpers.
    QList<AssistantActivity> completedActivities(const QString &operationId) const;
    void updateProgress(const QString &operationId, const QString &text);
    void removePendingTurn(const QString &operationId);
    std::optional<QString> pendingConversationOf(const QString &operationId) const;
    void handleRemoteProgress(const QString &operationId, const QString &owner, quint64 generation,
                              const AiAssistantRemoteProgress &progress);
    QCoro::Task<> runTurnRoutes(std::shared_ptr<TurnInputs> turn);
    QCoro::Task<> runPlanThenChat(std::shared_ptr<TurnInputs> turn, AssistantToolPlan localPlan,
                                  AssistantContextSourceSet available, QSet<AssistantActionType> actions);
    // The steps of runPlanThenChat; each gives none (or false) once the turn
    // is no longer wanted.
    QCoro::Task<std::optional<AssistantContextSourceSet>> planTurnSources(std::shared_ptr<TurnInputs> turn,
                                                                           AssistantToolPlan localPlan,
                                                                           AssistantContextSourceSet available,
                                                                           QSet<AssistantActionType> actions);
    QCoro::Task<bool> loadPlannedRecords(std::shared_ptr<TurnInputs> turn, AssistantContextSourceSet planned);
    QCoro::Task<std::optional<AssistantContextPayload>> loadTurnContext(std::shared_ptr<TurnInputs> turn,
                                                                        AssistantContextSourceSet toLoad);
    QCoro::Task<std::optional<AgentLoopResult>> runAgentLoop(std::shared_ptr<TurnInputs> turn,
                                                             AssistantToolPlan localPlan,
                                                             AssistantContextSourceSet available,
                                                             QSet<AssistantActionType> actions);
    // The steps of runAgentLoop.
    struct AgentLoopState;
    static RemoteAiAssistantService::AgentTurnRequest agentTurnTemplate(const TurnInputs &turn);
    QCoro::Task<std::optional<AssistantAgentTurnResult>>
    runAgentRound(AgentLoopState &loop, RemoteAiAssistantService::AgentTurnRequest request);
    QCoro::Task<std::optional<QList<AssistantAgentToolResult>>>
    runAgentToolCalls(AgentLoopState &loop, const QList<AssistantAgentToolCall> &calls, bool locationRequested);
    QCoro::Task<std::optional<AgentLoopResult>> finalizeAgentLoop(AgentLoopState &loop,
                                                                  std::shared_ptr<TurnInputs> turn);
    bool storeReply(const TurnInputs &turn, const AssistantStoredMessage &reply, const AssistantQuota &quota);

    // Synchronisation.
    QCoro::Task<> synchronizeHistory(QString owner, quint64 generation, Conversations local);
    QCoro::Task<> synchronizeMemories(QString owner, quint64 generation, QList<AssistantMemoryEntry> local);
    void enqueueHistorySync(const QString &owner, const Conversations &conversations);
    void enqueueMemorySync(const QString &owner, const QList<AssistantMemoryEntry> &entries);
    QCoro::Task<> drainHistorySync(QString owner, quint64 generation, quint64 runner);
    QCoro::Task<> drainMemorySync(QString owner, quint64 generation, quint64 runner);
    std::chrono::milliseconds retryWait(int failures) const;
    QCoro::Task<> saveSynchronizedHistory(QString owner, Conversations snapshot);
    QCoro::Task<> saveSynchronizedMemories(QString owner, QList<AssistantMemoryEntry> snapshot);
    Conversations withoutDeleted(const Conversations &conversations) const;
    void forgetDeletedAbsentFrom(const QString &owner, const Conversations &remote);
    void rememberDeleted(const QString &owner, const QStringList &ids);
    void adoptMergedConversations(const Conversations &merged);

    QPointer<AppSessionController> m_session;
    QPointer<TaCourseController> m_taCourses;
    QPointer<RemoteAiAssistantService> m_service;
    PreferenceStore *m_preferences;
    Clock *m_clock;
    Delay m_delay;
    RandomBytes m_randomBytes;
    std::shared_ptr<AssistantLocationService> m_location;
    // Shared with the operations in flight, which may outlive the controller.
    std::shared_ptr<AssistantContextBuilder> m_contextBuilder;
    std::shared_ptr<SharedPreferencesAssistantHistoryStore> m_historyStore;
    std::shared_ptr<SharedPreferencesAssistantMemoryStore> m_memoryStore;
    std::shared_ptr<SharedPreferencesAssistantThinkingModeStore> m_thinkingModeStore;

    std::optional<QString> m_owner;
    quint64 m_generation = 0;
    std::optional<QString> m_initializedOwner;
    std::unique_ptr<SingleFlight<void>> m_startup;
    bool m_startupOpenedByUser = false;
    // The last start-up ended early because the user had switched the
    // assistant off on this device.
    bool m_leftSwitchedOff = false;
    Conversations m_conversations;
    std::optional<QString> m_currentConversationId;
    QHash<QString, AiAssistantPendingTurn> m_pendingTurns;
    std::optional<AssistantCapabilities> m_capabilities;
    std::optional<AssistantQuota> m_quota;
    bool m_assistantLoading = false;
    bool m_assistantEnabled = true;
    AssistantThinkingMode m_thinkingMode = kDefaultAssistantThinkingMode;
    QList<AssistantMemoryEntry> m_memoryEntries;
    qint64 m_historyVersion = 0;
    qint64 m_memoryVersion = 0;
    quint64 m_historyRunner = 0; // the running drain's id, 0 when none
    std::optional<Conversations> m_pendingHistorySnapshot;
    int m_historySyncFailures = 0;
    quint64 m_memoryRunner = 0;
    quint64 m_lastRunnerId = 0;
    std::optional<QList<AssistantMemoryEntry>> m_pendingMemorySnapshot;
    int m_memorySyncFailures = 0;
    bool m_startupMemorySync = false;
    // Ids of conversations deleted here that the gateway may still hold.
    QSet<QString> m_deletedConversationIds;
    std::unique_ptr<SerialChain> m_historyChain;
    std::unique_ptr<SerialChain> m_preferenceChain;
    std::optional<QString> m_errorMessage;
    bool m_disposed = false;
    Lifetime m_lifetime;
};

} // namespace velmira
