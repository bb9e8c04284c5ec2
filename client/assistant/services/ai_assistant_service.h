// The client of the maker's assistant gateway: enrolment, chat, planning and agent turns.
#pragma once

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include "core/clock.h"
#include "core/http_transport.h"
#include "core/json_value.h"
#include "core/lifetime.h"
#include "core/preference_store.h"
#include "assistant/models/assistant_context_payload.h"
#include "assistant/models/assistant_conversation.h"
#include "assistant/models/assistant_gateway_records.h"
#include "assistant/models/assistant_input_attachment.h"
#include "radar/models/mail_radar_models.h"
#include "assistant/services/ai_assistant_exceptions.h"
#include "services/network_retry.h"
#include "services/usage_sync_service.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace velmira {

template <typename T>
class SingleFlight;

// Whether the caller still wants the result; consulted before and after
// every request and wait.
using AssistantOperationActive = std::function<bool()>;
using AssistantProgressCallback = std::function<void(const AiAssistantRemoteProgress &)>;

// A new lower-case UUID version 4: every request and conversation id the
// gateway sees.
QString createAssistantClientRequestId();
// Case-sensitive: an upper-case id is refused.
bool isAssistantClientRequestId(const QString &id);

// The consent the user gives per school e-mail to send data to the assistant.
class AiAssistantConsentStore {
public:
    virtual ~AiAssistantConsentStore() = default;
    virtual bool isEnabled(const QString &email) const = 0;
    // The value stored, none when nothing was ever stored. A store that cannot
    // tell reports an off consent as never stored.
    virtual std::optional<bool> storedValue(const QString &email) const
    {
        return isEnabled(email) ? std::optional<bool>(true) : std::nullopt;
    }
    // False when the value could not be stored.
    virtual bool setEnabled(const QString &email, bool enabled) = 0;
};

// "zuvi.ai_assistant.enabled." + hex SHA-256 of the school e-mail; absent is off.
class SharedPreferencesAiAssistantConsentStore final : public AiAssistantConsentStore {
public:
    explicit SharedPreferencesAiAssistantConsentStore(PreferenceStore &preferences) : m_preferences(&preferences) {}
    static QString keyFor(const QString &email);
    static QString keyPrefix();
    bool isEnabled(const QString &email) const override;
    std::optional<bool> storedValue(const QString &email) const override;
    bool setEnabled(const QString &email, bool enabled) override;

private:
    PreferenceStore *m_preferences;
};

// The typed failure detail of a gateway error body
// {"detail": {"code", "stage", "retry_policy", "retry_after_ms"}}.
struct AssistantTypedError {
    int statusCode = 0;
    QString code;
    QString stage;
    QString retryPolicy;
    std::optional<std::chrono::milliseconds> retryAfter;
};

// The gateway's versioned copies of the conversations (at most 36) and the
// memories (at most 100); version 0 means nothing stored yet.
struct AssistantHistorySnapshot {
    qint64 version = 0;
    QList<AssistantConversation> conversations;
};
struct AssistantMemorySnapshot {
    qint64 version = 0;
    QList<AssistantMemoryEntry> entries;
};

// The gateway's versioned copy of a user's radar items (at most 1,000).
struct MailRadarSnapshot {
    qint64 version = 0;
    QList<MailRadarItem> items;
};

// A study document fetched from the gateway.
struct AssistantStudyDocumentCopy {
    QByteArray bytes;
    QString contentType;
};

namespace assistant_gateway {

// The four checks of a study document, in order; AiAssistantException with
// the first that fails.
void validateStudyDocument(const QString &key, const QString &contentType, const QByteArray &bytes);

// Helpers every operation shares; public so their tables can be tested alone.

// The JSON object of a body, or none (not JSON, not an object).
std::optional<JsonValue> tryDecodeObject(const QString &body);
// Throws "Pirra服务响应格式无效。" where tryDecodeObject gives none.
JsonValue decodeObject(const QString &body);
// None unless "detail" is an object whose code, stage and retry policy are
// strings; a malformed "retry_after_ms" throws "Pirra服务响应状态格式无效。".
std::optional<AssistantTypedError> typedErrorFromObject(int statusCode, const JsonValue &object);
std::optional<AssistantTypedError> typedErrorFromBody(int statusCode, const QString &body);
// Absent or null: none; a non-negative integer: milliseconds; else throws.
std::optional<std::chrono::milliseconds> retryAfterFromJson(const JsonValue &value);
// Throws the exception of a typed error, by the gateway's table.
[[noreturn]] void throwForTypedError(const AssistantTypedError &error, const QString &operationName);
// Throws unless `status` is the expected one.
void requireSuccess(int status, const QString &operationName, int expectedStatus = 200);
bool containsCredentialMarker(const QString &question);
// Throws the first rule an attachment breaks; more than `maxCount` is one.
void validateAttachments(const QList<AssistantInputAttachment> &attachments, int maxCount = 3);

// A study question carries up to eight page images and a prompt bounded by
// the study request's own budgets (12,000 characters of page text, the
// question, and a label and placeholder per page of a long document), not by
// the 4,000 characters and 3 attachments of every other chat.
inline constexpr int kStudyChatMaxAttachments = 8;
inline constexpr qsizetype kStudyChatMaxPromptLength = 131072;
// 502, "new_request" and a code beginning with "provider_".
bool canSafelyStartNewRequest(const AssistantTypedError &error);
// 408, 425, 502, 503 or 504, and a typed error (if any) that asks for a retry
// with one of the transient provider codes.
bool isRetryableAgentResponse(int status, const std::optional<AssistantTypedError> &error);
// The same policy and codes, for a failure shown in the compact network form.
bool isRetryableAgentTypedError(const QString &retryPolicy, const QString &code);
// The analysis of a 200 answer: "result" object, "tool_uses" and
// "memory_suggestions" arrays, else "邮件雷达响应格式无效。".
MailRadarRemoteAnalysis mailRadarAnalysisFromResponse(const JsonValue &object);
// "version" an integer of 0 or more and "items" a list, else
// "邮件雷达同步响应格式无效。"; unreadable items are skipped, 1,000 kept.
MailRadarSnapshot mailRadarSnapshotFromJson(const JsonValue &object);
AssistantHistorySnapshot historySnapshotFromJson(const JsonValue &object);
AssistantMemorySnapshot memorySnapshotFromJson(const JsonValue &object);
// The conversations a history save sends: the first 36, titles cut to 60,
// the last 40 messages of each, newest first, then the oldest messages of the
// least recently updated conversations dropped until the array's JSON is at
// most 491,520 bytes. Each conversation and message is encoded once.
QList<AssistantConversation> boundedHistoryPayload(const QList<AssistantConversation> &conversations);
// The JSON array of the first 1,000 items, less items from the end while it
// exceeds 1,945,600 bytes, logins of addresses removed (`mailRadarUpload`);
// each item is encoded once.
QByteArray boundedMailRadarItemsJson(const QList<MailRadarItem> &items);

// The outcome of one streamed agent attempt.
struct AgentStreamOutcome {
    std::optional<AssistantAgentTurnResult> result;
    int status = 200;
    QString body;
    bool terminalError = false;
};

// The reader of one agent turn's server-sent event stream. Fed decoded text
// in any pieces; answers the outcome once a result or error event ended.
class AgentTurnStreamParser {
public:
    AgentTurnStreamParser(QString clientRequestId, QString conversationId);

    // `utf8Bytes` is the piece's size on the wire, counted against the cap.
    std::optional<AgentStreamOutcome> feed(QStringView text, qint64 utf8Bytes);
    // The stream ended without an outcome: always throws (a network failure).
    [[noreturn]] void finish() const;

private:
    std::optional<AgentStreamOutcome> finishEvent();

    QString m_clientRequestId;
    QString m_conversationId;
    int m_events = 0;
    bool m_ready = false;
    qint64 m_lastHeartbeat = 0;
    std::optional<QString> m_pendingName;
    QStringList m_pendingData;
    QString m_buffer;
    qint64 m_bytes = 0;
};

} // namespace assistant_gateway

struct RemoteAiAssistantServiceOptions {
    // None: SYNC_SERVICE_BASE_URL; either way validated as an https base.
    std::optional<QString> baseUrl;
    // Every back-off wait; none waits on the clock.
    NetworkDelay delay;
    // The turn budget's stopwatch; none: the system clock.
    Clock *clock = nullptr;
    // None: a new client from createAppHttpClient.
    std::unique_ptr<HttpTransport> httpClient;
    std::chrono::milliseconds requestTimeout = std::chrono::seconds(35);
    std::chrono::milliseconds agentAttemptTimeout = std::chrono::seconds(58);
    // The consent store; none: the preferences' own.
    std::shared_ptr<AiAssistantConsentStore> consent;
};

// The client of the maker's assistant gateway: device enrolment and consent,
// chat and planning with durable request recovery, agent turns over their
// event stream. Every failure is an AiAssistantException (or a programming
// error); one instance per window.
class RemoteAiAssistantService : public QObject {
    Q_OBJECT
public:
    using Options = RemoteAiAssistantServiceOptions;


    // The device records live in `secureStore` (shared with the usage sync),
    // the consent flags in `preferences`.
    RemoteAiAssistantService(std::shared_ptr<SecureStore> secureStore, PreferenceStore &preferences,
                             AppPackageInfoReader versionReader, Options options = {}, QObject *parent = nullptr);
    ~RemoteAiAssistantService() override;

    const QString &baseUrl() const { return m_baseUrl; }

    // The consent of the account's school e-mail (UsageSyncException when no
    // e-mail can be formed from the name).
    QCoro::Task<bool> isEnabled(QString username);
    // True only when the consent was stored off, which only setEnabled(false)
    // does; a consent never given is not switched off.
    QCoro::Task<bool> isSwitchedOff(QString username);
    // On: enrols first (when needed), then stores the flag. Off: stores the
    // flag, waits for an enrolment in flight, and removes the remote identity
    // unless usage sharing still needs it.
    QCoro::Task<> setEnabled(QString username, bool enabled);

    struct ChatRequest {
        QString clientRequestId;
        AssistantContextPayload context;
        QList<AssistantConversationMessage> history;
        QString question;
        QString username;
        QList<AssistantInputAttachment> attachments;
        AssistantOperationActive isOperationActive;
        AssistantProgressCallback onProgress;
    };
    QCoro::Task<AssistantChatResult> chat(ChatRequest request);
    // A chat in study mode, without context.
    QCoro::Task<AssistantChatResult> studyChat(ChatRequest request);

    struct PlanRequest {
        QSet<AssistantActionType> offeredActions;
        AssistantContextSourceSet offeredSources;
        QString clientRequestId;
        QList<AssistantConversationMessage> history;
        QString question;
        QString username;
        AssistantOperationActive isOperationActive;
    };
    QCoro::Task<AssistantContextPlan> planContext(PlanRequest request);

    QCoro::Task<AssistantCapabilities> loadCapabilities(QString username);
    QCoro::Task<AssistantQuota> loadQuota(QString username);

    struct AgentTurnRequest {
        qint64 protocolVersion = 0;
        QString clientRequestId;
        QString conversationId;
        qint64 maxOutputTokens = 2000;
        AssistantThinkingMode thinkingMode = kDefaultAssistantThinkingMode;
        QString username;
        AssistantOperationActive isOperationActive;
        AssistantProgressCallback onProgress;
        // A first turn:
        QString message;
        QList<AssistantConversationMessage> history;
        AssistantContextSourceSet availableSources;
        QSet<AssistantActionType> availableActions;
        // A continuation turn:
        QString continuationToken;
        QList<AssistantAgentToolResult> toolResults;
    };
    QCoro::Task<AssistantAgentTurnResult> runAgentTurn(AgentTurnRequest request);

    // One mail analysed by the gateway; a lost answer is reconciled by the
    // request's id, never sent twice blindly.
    QCoro::Task<MailRadarRemoteAnalysis> analyzeMailRadar(AssistantOperationActive isOperationActive,
                                                          MailRadarRemoteRequest request, QString username);

    // The conversation history and the memories kept on the gateway; a save
    // answered 409 throws the conflict exception (fetch and merge).
    QCoro::Task<AssistantHistorySnapshot> loadHistory(QString owner);
    QCoro::Task<AssistantHistorySnapshot> saveHistory(QString owner, QList<AssistantConversation> conversations,
                                                      qint64 expectedVersion);
    QCoro::Task<AssistantMemorySnapshot> loadMemories(QString owner);
    QCoro::Task<AssistantMemorySnapshot> saveMemories(QString owner, QList<AssistantMemoryEntry> entries,
                                                      qint64 expectedVersion);

    // The radar snapshot shared by the user's devices; a save answered 409
    // throws AiAssistantMailRadarConflictException (reload and merge).
    QCoro::Task<MailRadarSnapshot> loadMailRadar(QString username);
    QCoro::Task<MailRadarSnapshot> saveMailRadar(QString username, qint64 expectedVersion,
                                                 QList<MailRadarItem> items);

    // A study document's bytes kept on the gateway under the hex SHA-256 of
    // its source URL, so another device's study window finds it.
    QCoro::Task<> uploadStudyDocument(QByteArray bytes, QString key, QString contentType, QString title,
                                      QString username);
    // None when the gateway holds no copy.
    QCoro::Task<std::optional<AssistantStudyDocumentCopy>> downloadStudyDocument(QString key, QString username);

    // Closes the HTTP client; nothing may be called afterwards.
    void dispose();
    bool isDisposed() const { return m_disposed; }

Q_SIGNALS:
    // The consent of some account changed in the preference store, from
    // this client or another window's; delivered from the event loop.
    void consentChanged();

private:
    struct Response {
        int status = 0;
        QString body;
    };
    using SendStep = std::function<QCoro::Task<Response>(QString token)>;
    class Unauthorized;
    struct DurableChatState;
    struct RecoveryBudget;
    struct ReconciliationOutcome;

    QCoro::Task<Response> request(QByteArray method, QString path, std::optional<QByteArray> jsonBody,
                                  bool retryableChatTransport, std::chrono::milliseconds timeout,
                                  std::optional<QString> token);
    QCoro::Task<Response> authorizedRequest(QString username, SendStep step, AssistantOperationActive active);
    template <typename T>
    QCoro::Task<T> authorizedChatOperation(QString username, std::function<QCoro::Task<T>(QString)> operation,
                                           AssistantOperationActive active);
    QCoro::Task<QString> ensureDeviceToken(QString email, AssistantOperationActive active);
    QCoro::Task<QString> enroll(QString email, AssistantOperationActive active);
    QCoro::Task<> clearDeviceToken(QString email, AssistantOperationActive active);
    QCoro::Task<> deleteRemoteIdentity(QString email);
    QByteArray enrolmentBody(const QString &email, const QString &installationId) const;

    void requireActive(const AssistantOperationActive &active) const;
    void requireEnabled(const QString &email, const AssistantOperationActive &active) const;
    QCoro::Task<> delayWithActiveCheck(std::chrono::milliseconds duration, AssistantOperationActive active);

    QCoro::Task<AssistantChatResult> runChat(ChatRequest request, QString mode);
    QCoro::Task<AssistantChatResult> chatWithDurableStatus(std::shared_ptr<DurableChatState> state,
                                                           QByteArray (*buildBody)(const DurableChatState &),
                                                           QString token);
    QCoro::Task<ReconciliationOutcome> reconcileChatStatus(const AssistantOperationActive &active,
                                                           const AssistantProgressCallback &progress,
                                                           RecoveryBudget &budget, QString clientRequestId,
                                                           QString token, std::optional<QString> lastNetworkMessage);
    QCoro::Task<> beginSafeNewRequest(DurableChatState &state, RecoveryBudget &budget);

    struct BinaryResponse {
        int status = 0;
        QByteArray body;
        HttpHeaders headers;
    };
    QCoro::Task<BinaryResponse> requestBytes(QByteArray method, QString path, QString token,
                                             std::optional<QByteArray> body, HttpHeaders headers);

    QCoro::Task<MailRadarRemoteAnalysis> mailRadarWithDurableStatus(std::shared_ptr<DurableChatState> state,
                                                                    QByteArray body, QString token);

    // `budgetEnd`: when the turn's time is up, also in the middle of a
    // stream that keeps trickling.
    QCoro::Task<assistant_gateway::AgentStreamOutcome> authorizedAgentStream(const AgentTurnRequest &turn,
                                                                            QByteArray body, bool resume,
                                                                            Instant budgetEnd);
    QCoro::Task<assistant_gateway::AgentStreamOutcome> requestAgentStream(const AgentTurnRequest &turn,
                                                                         QByteArray body, bool resume, QString token,
                                                                         Instant budgetEnd);
    struct AgentTurnAttempts;
    QCoro::Task<AgentTurnAttempts> attemptAgentTurn(const AgentTurnRequest &turn, QByteArray body);
    QCoro::Task<assistant_gateway::AgentStreamOutcome> sendAgentAttempt(const AgentTurnRequest &turn,
                                                                       QByteArray body, bool resume,
                                                                       Instant budgetEnd);
    AssistantAgentTurnResult agentTurnResult(AgentTurnAttempts &attempts,
                                             const AssistantOperationActive &active) const;

    std::shared_ptr<SecureStore> m_secureStore;
    SecureUsageSyncStore m_devices;
    PreferenceStore *m_preferences;
    std::shared_ptr<AiAssistantConsentStore> m_consent;
    PreferenceStore::KeyWatch m_consentWatch;
    AppPackageInfoReader m_versionReader;
    QString m_baseUrl;
    NetworkDelay m_delay;
    Clock *m_clock;
    std::unique_ptr<HttpTransport> m_http;
    std::chrono::milliseconds m_requestTimeout;
    std::chrono::milliseconds m_agentAttemptTimeout;
    // One enrolment in flight per school e-mail.
    QHash<QString, std::shared_ptr<SingleFlight<QString>>> m_enrolments;
    bool m_disposed = false;
    // Cleared when the client goes: a secure-storage read that ends later
    // must not carry a device enrolment on over a client that is gone.
    Lifetime m_lifetime;
    // Set once a history save succeeded only without the extended fields; the
    // gateway then gets that form for the life of this client.
    bool m_legacyHistory = false;
};

} // namespace velmira
