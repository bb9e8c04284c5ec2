// One user turn: the checks, the stored user message, the pending turn with
// its progress lines, the three routes to the gateway (study chat,
// plan-then-chat, agent loop), the binding of the reply's actions and the
// error message of a failed turn.

#include "assistant/state/ai_assistant_controller.h"

#include "core/clock.h"
#include "core/ecma_regex.h"
#include "core/failure_log.h"
#include "mail/models/mail_models.h"
#include "timetable/models/ta_course_entry.h"
#include "assistant/services/assistant_action_runtime.h"
#include "assistant/services/assistant_tool_planner.h"
#include "assistant/services/assistant_tool_registry.h"
#include "state/app_session_controller.h"
#include "assistant/state/assistant_context_builder.h"
#include "assistant/state/assistant_context_tools.h"
#include "timetable/state/ta_course_controller.h"

#include <QHash>

namespace velmira {

namespace {

const QString kFirstActivity = QStringLiteral("Pirra正在分析需要哪些技能");
const QString kCompactFailureText = QStringLiteral("网络暂时没有恢复，这轮问题已经保留。");

const QStringList kLocalPlanningFallbackCodes = {
    QStringLiteral("provider_connection_timeout"),     QStringLiteral("provider_timeout"),
    QStringLiteral("provider_destination_timeout"),    QStringLiteral("provider_destination_unresolved"),
    QStringLiteral("provider_transport_error"),        QStringLiteral("provider_unavailable"),
};


// A turn that fails here carries its own text to the error message.
class TurnFailure : public AiAssistantException {
public:
    using AiAssistantException::AiAssistantException;
};

template <typename E>
const E *errorAs(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const E &e) {
        return &e; // the exception object outlives the handler while `error` holds it
    } catch (...) {
        return nullptr;
    }
}

bool usesCompactNetworkFailure(std::exception_ptr error)
{
    if (errorAs<AiAssistantNetworkException>(error))
        return true;
    if (const auto *remote = errorAs<AiAssistantRemoteStatusException>(error))
        return assistant_gateway::isRetryableAgentTypedError(remote->retryPolicy(), remote->code());
    return false;
}

// A failure whose advice tells the user to press the button below it
// ("可以点击下方按钮再次尝试": every policy without advice of its own, such as
// "retry") gets the button; only the two policies that advise against
// sending the same request again do not.
bool canRetryFailedTurn(std::exception_ptr error)
{
    if (const auto *remote = errorAs<AiAssistantRemoteStatusException>(error))
        return remote->retryPolicy() != QLatin1String("contact_admin")
               && remote->retryPolicy() != QLatin1String("do_not_retry");
    return true;
}

QString failureKey(std::exception_ptr error)
{
    if (const auto *remote = errorAs<AiAssistantRemoteStatusException>(error))
        return remote->code() + QStringLiteral(" · ") + remote->stage();
    if (errorAs<AiAssistantAgentRecoveryExhaustedException>(error))
        return QStringLiteral("agent_network_recovery_exhausted · network");
    if (errorAs<AiAssistantChatRecoveryExhaustedException>(error))
        return QStringLiteral("network_recovery_exhausted · network");
    return QStringLiteral("network_request_failed · network");
}

QString requestErrorMessage(std::exception_ptr error)
{
    const QString display = AiAssistantController::displayError(error);
    const QString head = QStringLiteral("**这轮请求没有完成**\n\n") + display + QStringLiteral("\n\n");
    const auto *remote = errorAs<AiAssistantRemoteStatusException>(error);
    if (!remote)
        return head + QStringLiteral("你可以点击下方按钮重新发送这轮请求。");
    QString advice;
    const QString &policy = remote->retryPolicy();
    if (policy == QLatin1String("new_request"))
        advice = QStringLiteral("可以安全重试，将创建新的请求");
    else if (policy == QLatin1String("retry_after"))
        advice = QStringLiteral("服务繁忙，稍后可以重试");
    else if (policy == QLatin1String("contact_admin"))
        advice = QStringLiteral("需要管理员检查服务配置");
    else if (policy == QLatin1String("do_not_retry"))
        advice = QStringLiteral("请不要直接重复提交");
    else
        advice = QStringLiteral("可以点击下方按钮再次尝试");
    return head + QStringLiteral("详细信息：\n- HTTP 状态：`") + QString::number(remote->statusCode())
        + QStringLiteral("`\n- 错误代码：`") + remote->code() + QStringLiteral("`\n- 发生阶段：`") + remote->stage()
        + QStringLiteral("`\n- 处理建议：") + advice;
}

// Retry counts tell how a running turn is doing; once it has ended they say
// nothing about its reply, so they are shown but never stored.
const QString &retryProgressPrefix()
{
    static const QString prefix = QStringLiteral("重试中…");
    return prefix;
}

QString progressTextForRemoteStatus(const AiAssistantRemoteProgress &report)
{
    if (report.attempt)
        return retryProgressPrefix() + QString::number(*report.attempt) + u'/'
            + QString::number(report.maxAttempts.value_or(10));
    const auto line = [](const QString &value) -> std::optional<QString> {
        if (value == QLatin1String("received"))
            return QStringLiteral("Pirra已接收请求，正在排队处理");
        if (value == QLatin1String("reserved") || value == QLatin1String("reservation"))
            return QStringLiteral("已预留本次额度，正在准备请求");
        if (value == QLatin1String("provider_pending") || value == QLatin1String("provider_request"))
            return QStringLiteral("Pirra正在生成回复");
        if (value == QLatin1String("completed"))
            return QStringLiteral("Pirra已完成回复，正在读取结果");
        return std::nullopt;
    };
    if (report.status) {
        const QString &status = *report.status;
        if (status == QLatin1String("received") || status == QLatin1String("reserved")
            || status == QLatin1String("provider_pending") || status == QLatin1String("completed"))
            return *line(status);
        if (status == QLatin1String("failed_transient") || status == QLatin1String("failed_permanent")
            || status == QLatin1String("ambiguous"))
            return QStringLiteral("Pirra请求已结束，正在整理结果");
        if (status == QLatin1String("reservation") || status == QLatin1String("provider_request"))
            return QStringLiteral("正在核对Pirra请求状态");
    }
    if (report.stage == QLatin1String("received") || report.stage == QLatin1String("reservation")
        || report.stage == QLatin1String("provider_request") || report.stage == QLatin1String("completed"))
        return *line(report.stage);
    return QStringLiteral("正在核对Pirra请求状态");
}

QString ecmaTrimmed(const QString &text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && isEcmaWhiteSpace(text.at(start)))
        ++start;
    while (end > start && isEcmaWhiteSpace(text.at(end - 1)))
        --end;
    return text.mid(start, end - start);
}

QString conversationTitle(const QString &text)
{
    QString collapsed;
    bool inSpace = false;
    for (const QChar c : ecmaTrimmed(text)) {
        if (isEcmaWhiteSpace(c)) {
            if (!inSpace)
                collapsed += u' ';
            inSpace = true;
            continue;
        }
        inSpace = false;
        collapsed += c;
    }
    if (collapsed.size() > 24)
        return collapsed.left(24) + QStringLiteral("…");
    return collapsed;
}

qint64 attachmentByteCount(const AssistantInputAttachment &attachment)
{
    if (attachment.localByteCount)
        return *attachment.localByteCount;
    if (attachment.resourceByteCount)
        return *attachment.resourceByteCount;
    return attachment.bytes.size();
}

QList<AssistantActivity> nextActivities(QList<AssistantActivity> activities, const QString &text)
{
    const QString label = text.trimmed();
    if (label.isEmpty() || (!activities.isEmpty() && activities.last().label == label))
        return activities;
    for (AssistantActivity &activity : activities)
        activity.completed = true;
    activities.append(AssistantActivity{label, false, false});
    while (activities.size() > AiAssistantController::kMaxActivities)
        activities.removeFirst();
    return activities;
}

std::optional<MailFolder> uniqueMailFolder(const QString &text)
{
    std::optional<MailFolder> found;
    int matches = 0;
    for (MailFolder folder : {MailFolder::inbox, MailFolder::sent, MailFolder::drafts, MailFolder::trash}) {
        if (mailFolderName(folder) == text) {
            found = folder;
            ++matches;
        }
    }
    return matches == 1 ? found : std::nullopt;
}

} // namespace

struct AiAssistantController::TurnInputs {
    QString operationId;
    QString owner;
    quint64 generation = 0;
    AssistantCapabilities capabilities;
    QString conversationId;
    QString text;
    QString agentMessage;
    QList<AssistantInputAttachment> attachments;
    QList<AssistantInputAttachment> assignmentFiles;
    QList<AssistantInputAttachment> readable;
    std::optional<AssistantStudyMessageContext> studyContext;
    QList<AssistantConversationMessage> history;
    AssistantThinkingMode thinkingMode = kDefaultAssistantThinkingMode;
    // The turn's own checks and reports, bound to it once.
    AssistantOperationActive isActive;
    AssistantProgressCallback onRemoteProgress;
    std::function<void(const QString &)> progress;

    // The files to submit travel apart from those the assistant reads.
    void takeAttachments(const QList<AssistantInputAttachment> &all)
    {
        attachments = all;
        for (const AssistantInputAttachment &attachment : all) {
            if (attachment.isLocalFileReference())
                assignmentFiles.append(attachment);
            else
                readable.append(attachment);
        }
    }

    // The text the agent gets: the user's, and the files to submit by name
    // and size only.
    QString agentText() const
    {
        if (assignmentFiles.isEmpty())
            return text;
        QStringList references;
        for (const AssistantInputAttachment &file : assignmentFiles)
            references.append(file.name + QStringLiteral("（") + QString::number(attachmentByteCount(file))
                              + QStringLiteral(" 字节）"));
        return text + QStringLiteral("\n\n本机已选择待提交作业文件：") + references.join(QStringLiteral("、"))
            + QStringLiteral("。这些文件仅作为本机提交引用，请定位唯一作业后生成 upload_assignment_file 动作；"
                             "不要声称已读取文件内容，也不要声称已完成提交。");
    }

    // The turn's checks and reports, bound to this operation of `self`.
    void bindTo(AiAssistantController *self, Lifetime::Guard alive)
    {
        const QString operation = operationId;
        const QString turnOwner = owner;
        const quint64 turnGeneration = generation;
        isActive = [self, alive, operation, turnOwner, turnGeneration] {
            return alive && self->isActiveTurn(operation, turnOwner, turnGeneration);
        };
        onRemoteProgress = [self, alive, operation, turnOwner, turnGeneration](const AiAssistantRemoteProgress &report) {
            if (alive)
                self->handleRemoteProgress(operation, turnOwner, turnGeneration, report);
        };
        progress = [self, alive, operation](const QString &text) {
            if (alive)
                self->updateProgress(operation, text);
        };
    }

    // The error reply stored in place of the answer a failed turn never got.
    AssistantStoredMessage failureReply(std::exception_ptr failure, bool compact, QList<AssistantActivity> activities,
                                        Instant now) const
    {
        AssistantStoredMessage error;
        error.role = QStringLiteral("assistant");
        error.content = compact ? kCompactFailureText : requestErrorMessage(failure);
        error.createdAt = now;
        error.isError = true;
        error.compactError = compact;
        if (canRetryFailedTurn(failure))
            error.retryMessage = text;
        error.attachments = attachments;
        error.activities = std::move(activities);
        error.studyContext = studyContext;
        return error;
    }

    // A chat request of this turn, without context or attachments.
    RemoteAiAssistantService::ChatRequest chatRequest(const QString &clientRequestId, const QString &question) const
    {
        RemoteAiAssistantService::ChatRequest request;
        request.clientRequestId = clientRequestId;
        request.history = history;
        request.question = question;
        request.username = owner;
        request.isOperationActive = isActive;
        request.onProgress = onRemoteProgress;
        return request;
    }
};

struct AiAssistantController::AgentLoopResult {
    AssistantContextPayload context;
    AssistantChatResult chat;
};

// ---- Pending-turn helpers ---------------------------------------------------------

bool AiAssistantController::isActiveTurn(const QString &operationId, const QString &owner, quint64 generation) const
{
    return isCurrent(owner, generation) && pendingConversationOf(operationId).has_value();
}

std::optional<QString> AiAssistantController::pendingConversationOf(const QString &operationId) const
{
    for (auto it = m_pendingTurns.cbegin(); it != m_pendingTurns.cend(); ++it) {
        if (it->operationId == operationId)
            return it.key();
    }
    return std::nullopt;
}

QList<AssistantActivity> AiAssistantController::completedActivities(const QString &operationId) const
{
    const std::optional<QString> conversation = pendingConversationOf(operationId);
    if (!conversation)
        return {};
    QList<AssistantActivity> activities;
    for (AssistantActivity activity : m_pendingTurns.value(*conversation).activities) {
        if (activity.label.startsWith(retryProgressPrefix()))
            continue;
        activity.completed = true;
        activities.append(activity);
    }
    return activities;
}

void AiAssistantController::updateProgress(const QString &operationId, const QString &text)
{
    const std::optional<QString> conversation = pendingConversationOf(operationId);
    if (!conversation)
        return;
    AiAssistantPendingTurn &turn = m_pendingTurns[*conversation];
    turn = turn.copyWith(nextActivities(turn.activities, text));
    notify();
}

void AiAssistantController::removePendingTurn(const QString &operationId)
{
    if (const std::optional<QString> conversation = pendingConversationOf(operationId))
        m_pendingTurns.remove(*conversation);
}

void AiAssistantController::handleRemoteProgress(const QString &operationId, const QString &owner,
                                                 quint64 generation, const AiAssistantRemoteProgress &progress)
{
    if (!isActiveTurn(operationId, owner, generation))
        return;
    const QString conversation = *pendingConversationOf(operationId);
    AiAssistantPendingTurn &turn = m_pendingTurns[conversation];
    turn = turn.copyWith(nextActivities(turn.activities, progressTextForRemoteStatus(progress)),
                         progress.attempt ? *progress.attempt : turn.retryCount);
    notify();
}

namespace {

// Why a turn may not be sent as it stands; none when it may.
std::optional<QString> sendRefusal(const AssistantCapabilities &capabilities, bool submitsFiles, bool readsFiles,
                                   bool study)
{
    if (!capabilities.available)
        return QStringLiteral("Pirra暂未配置完成。");
    if (!submitsFiles)
        return std::nullopt;
    if (readsFiles)
        return QStringLiteral("作业提交文件需要单独发送，不能与供Pirra阅读的附件混合。");
    if (study)
        return QStringLiteral("请在普通对话中发送待提交的作业文件。");
    if (capabilities.agentProtocolVersion != 1)
        return QStringLiteral("当前Pirra服务暂不支持从对话准备作业文件提交。");
    return std::nullopt;
}

// A conversation's messages with the user's turn in, and those before it.
struct MessagesWithTurn {
    QList<AssistantStoredMessage> messages;
    QList<AssistantStoredMessage> before;
};

// None when the failed reply to replace is not the conversation's last
// error after a user message.
std::optional<MessagesWithTurn> messagesWithTurn(const AssistantConversation &conversation,
                                                 const AiAssistantSendOptions &options, const QString &visible,
                                                 const QList<AssistantInputAttachment> &attachments, Instant now)
{
    MessagesWithTurn result{conversation.messages, {}};
    QList<AssistantStoredMessage> &messages = result.messages;
    if (options.replacingFailedMessageIndex) {
        const int index = *options.replacingFailedMessageIndex;
        if (index < 1 || index != messages.size() - 1 || messages.at(index).role != QLatin1String("assistant")
            || !messages.at(index).isError || !messages.at(index - 1).isUser())
            return std::nullopt;
        messages.removeAt(index);
        result.before = messages.mid(0, index - 1);
        return result;
    }
    result.before = messages;
    AssistantStoredMessage user;
    user.role = QStringLiteral("user");
    user.content = visible;
    if (!attachments.isEmpty() && !options.studyContext) {
        QStringList names;
        for (const AssistantInputAttachment &attachment : attachments)
            names.append(attachment.name);
        user.content += QStringLiteral("\n\n附件：") + names.join(QStringLiteral("、"));
    }
    user.createdAt = now;
    user.studyContext = options.studyContext;
    messages.append(user);
    return result;
}

// The title a conversation takes from its first message; none once it has one.
std::optional<QString> firstMessageTitle(const AssistantConversation &conversation, const QString &visible)
{
    if (!conversation.messages.isEmpty())
        return std::nullopt;
    if (conversation.kind == AssistantConversationKind::study)
        return conversation.studyDocument ? conversation.studyDocument->title : conversation.title;
    return conversationTitle(visible);
}

// What the gateway is told of the conversation so far: no errors, and in a
// study turn only the messages about the same kind of study request.
QList<AssistantConversationMessage> turnHistory(const QList<AssistantStoredMessage> &before,
                                                const std::optional<AssistantStudyMessageContext> &study)
{
    QList<AssistantConversationMessage> history;
    for (const AssistantStoredMessage &earlier : before) {
        if (earlier.isError)
            continue;
        if (study && (!earlier.studyContext || earlier.studyContext->type != study->type))
            continue;
        history.append(AssistantConversationMessage{earlier.role, earlier.content});
    }
    return history;
}

} // namespace

// ---- send ----------------------------------------------------------------------------

QCoro::Task<> AiAssistantController::send(QString message, AiAssistantSendOptions options)
{
    auto turn = std::make_shared<TurnInputs>();
    turn->takeAttachments(options.attachments);
    QString text = message.trimmed();
    if (text.isEmpty() && !turn->attachments.isEmpty())
        text = turn->assignmentFiles.isEmpty() ? QStringLiteral("请查看我附上的文件。")
                                               : QStringLiteral("请帮我提交已选择的作业文件。");
    const QString visibleTrimmed = options.visibleMessage.value_or(QString()).trimmed();
    const QString visible = visibleTrimmed.isEmpty() ? text : visibleTrimmed;
    const std::optional<AssistantConversation> conversation =
        options.conversationId ? conversationById(*options.conversationId) : currentConversation();

    if (text.isEmpty() || !m_owner || !conversation || !m_capabilities || !m_assistantEnabled
        || m_pendingTurns.contains(conversation->id))
        co_return;
    if (const std::optional<QString> refusal =
            sendRefusal(*m_capabilities, !turn->assignmentFiles.isEmpty(), !turn->readable.isEmpty(),
                        options.studyContext.has_value())) {
        m_errorMessage = *refusal;
        notify();
        co_return;
    }

    turn->owner = *m_owner;
    turn->generation = m_generation;
    turn->capabilities = *m_capabilities;
    turn->conversationId = conversation->id;
    turn->text = text;
    turn->studyContext = options.studyContext;
    turn->thinkingMode = m_thinkingMode;
    turn->agentMessage = turn->agentText();

    turn->operationId = createAssistantClientRequestId();
    const Instant now = m_clock->now();
    const std::optional<MessagesWithTurn> messages =
        messagesWithTurn(*conversation, options, visible, turn->attachments, now);
    if (!messages)
        co_return;
    replaceConversation(conversation->copyWith(messages->messages, firstMessageTitle(*conversation, visible), now));
    turn->history = turnHistory(messages->before, options.studyContext);

    AiAssistantController *const self = this;
    const Lifetime::Guard alive = m_lifetime.guard();
    turn->bindTo(self, alive);

    AiAssistantPendingTurn pending;
    pending.operationId = turn->operationId;
    pending.owner = turn->owner;
    pending.conversationId = turn->conversationId;
    pending.message = text;
    pending.activities = {AssistantActivity{kFirstActivity, false, false}};
    m_pendingTurns.insert(turn->conversationId, pending);
    m_errorMessage.reset();
    notify();
    co_await persistHistory(turn->owner);
    if (!alive || !self->isActiveTurn(turn->operationId, turn->owner, turn->generation))
        co_return;

    std::exception_ptr failure;
    try {
        co_await runTurnRoutes(turn);
    } catch (...) {
        logCurrentFailure(lcAssistant, QStringLiteral("sending a message"));
        failure = std::current_exception();
    }
    if (!failure || !alive || !self->isActiveTurn(turn->operationId, turn->owner, turn->generation))
        co_return;

    const bool compact = usesCompactNetworkFailure(failure);
    QList<AssistantActivity> activities = completedActivities(turn->operationId);
    if (compact) {
        activities.append(AssistantActivity{QStringLiteral("网络恢复结束 · ") + failureKey(failure), true, false});
        activities.append(AssistantActivity{assistantNetworkRetainedActivityLabel(), true, true});
    }
    removePendingTurn(turn->operationId);
    if (const std::optional<AssistantConversation> target = conversationById(turn->conversationId)) {
        QList<AssistantStoredMessage> updated = target->messages;
        updated.append(turn->failureReply(failure, compact, activities, m_clock->now()));
        replaceConversation(target->copyWith(updated, std::nullopt, m_clock->now()));
    }
    m_errorMessage.reset();
    notify();
    co_await persistHistory(turn->owner);
}

bool AiAssistantController::storeReply(const TurnInputs &turn, const AssistantStoredMessage &reply,
                                       const AssistantQuota &quota)
{
    if (!isActiveTurn(turn.operationId, turn.owner, turn.generation))
        return false;
    const std::optional<AssistantConversation> target = conversationById(turn.conversationId);
    if (!target) {
        removePendingTurn(turn.operationId);
        notify();
        return false;
    }
    AssistantStoredMessage stored = reply;
    stored.activities = completedActivities(turn.operationId);
    stored.studyContext = turn.studyContext;
    stored.createdAt = m_clock->now();
    QList<AssistantStoredMessage> messages = target->messages;
    messages.append(stored);
    replaceConversation(target->copyWith(messages, std::nullopt, m_clock->now()));
    m_quota = quota;
    removePendingTurn(turn.operationId);
    notify();
    return true;
}

QCoro::Task<> AiAssistantController::runTurnRoutes(std::shared_ptr<TurnInputs> turn)
{
    QPointer<RemoteAiAssistantService> service = m_service;
    const QString operationId = turn->operationId;
    const QString owner = turn->owner;
    const AssistantOperationActive active = turn->isActive;
    const std::function<void(const QString &)> progress = turn->progress;
    if (!service)
        throw AiAssistantException(QStringLiteral("Pirra暂时不可用。"));

    if (turn->studyContext) {
        progress(turn->studyContext->type == AssistantStudyEntryType::organization
                     ? QStringLiteral("Pirra正在调用学业整理技能")
                     : QStringLiteral("Pirra正在调用课件问答技能"));
        RemoteAiAssistantService::ChatRequest request = turn->chatRequest(operationId, turn->text);
        request.attachments = turn->attachments;
        const AssistantChatResult result = co_await service->studyChat(std::move(request));
        if (!active())
            co_return;
        AssistantStoredMessage reply;
        reply.role = QStringLiteral("assistant");
        reply.content = result.answer;
        if (storeReply(*turn, reply, result.quota))
            co_await persistHistory(owner);
        co_return;
    }

    AssistantContextSourceSet available;
    const AssistantContextSourceSet planning = m_contextBuilder->planningSources();
    for (int i = 0; i < kAssistantContextSourceCount; ++i) {
        const auto source = AssistantContextSource(i);
        if (turn->capabilities.contextSources.contains(assistantContextSourceWireName(source))
            && planning.contains(source))
            available.insert(source);
    }
    QSet<AssistantActionType> actions;
    for (int i = 0; i < kAssistantActionTypeCount; ++i) {
        const auto type = AssistantActionType(i);
        if (turn->capabilities.actions.contains(assistantActionTypeWireName(type)))
            actions.insert(type);
    }
    const AssistantToolPlan localPlan = AssistantToolPlanner::plan(turn->text, available);

    if (!turn->readable.isEmpty() || turn->capabilities.agentProtocolVersion <= 0) {
        co_await runPlanThenChat(turn, localPlan, available, actions);
        co_return;
    }

    const std::optional<AgentLoopResult> result = co_await runAgentLoop(turn, localPlan, available, actions);
    if (!result || !active())
        co_return;
    AssistantStoredMessage reply;
    reply.role = QStringLiteral("assistant");
    reply.content = result->chat.answer;
    reply.actions = actionsBoundToContext(result->chat.actions, result->context, turn->assignmentFiles);
    reply.suggestions = result->chat.suggestions;
    reply.memorySuggestions = result->chat.memorySuggestions;
    if (storeReply(*turn, reply, result->chat.quota))
        co_await persistHistory(owner);
}

} // namespace velmira

namespace velmira {

// ---- Plan, load, chat ----------------------------------------------------------------

namespace {

// The planner's sources and the local plan's, of those on offer.
AssistantContextSourceSet offeredOf(const AssistantContextSourceSet &remote,
                                    const AssistantContextSourceSet &local, const AssistantContextSourceSet &available)
{
    AssistantContextSourceSet planned;
    for (AssistantContextSource source : remote) {
        if (available.contains(source))
            planned.insert(source);
    }
    for (AssistantContextSource source : local) {
        if (available.contains(source))
            planned.insert(source);
    }
    return planned;
}

// A planned source the timetable should have given and did not fails the turn.
void requireTimetableSources(const AssistantContextSourceSet &planned, const AssistantContextSourceSet &present,
                             const QString &sessionError)
{
    const auto require = [&](AssistantContextSource source, const QString &fallback) {
        if (planned.contains(source) && !present.contains(source))
            throw TurnFailure(sessionError.isEmpty() ? fallback : sessionError);
    };
    require(AssistantContextSource::academicProfile, QStringLiteral("课表中暂时没有可识别的专业信息。"));
    require(AssistantContextSource::schedule, QStringLiteral("课表中暂时没有可识别的课程时间。"));
    require(AssistantContextSource::termCourses, QStringLiteral("当前学期暂时没有可识别的课程。"));
}

// What of the plan is loaded: what is there, and the position only when the
// user asked where they are.
AssistantContextSourceSet sourcesToLoad(const AssistantContextSourceSet &planned,
                                        const AssistantContextSourceSet &present, bool locationRequested)
{
    AssistantContextSourceSet toLoad;
    for (AssistantContextSource source : planned) {
        if (source == AssistantContextSource::currentLocation) {
            if (locationRequested)
                toLoad.insert(source);
        } else if (present.contains(source)) {
            toLoad.insert(source);
        }
    }
    return toLoad;
}

} // namespace

QCoro::Task<std::optional<AssistantContextSourceSet>>
AiAssistantController::planTurnSources(std::shared_ptr<TurnInputs> turn, AssistantToolPlan localPlan,
                                       AssistantContextSourceSet available, QSet<AssistantActionType> actions)
{
    QPointer<RemoteAiAssistantService> service = m_service;
    QPointer<AppSessionController> session = m_session;
    const AssistantOperationActive active = turn->isActive;
    const auto alive = [&] { return active() && service && session; };

    turn->progress(QStringLiteral("正在让Pirra选择所需信息"));
    AssistantContextSourceSet planned;
    bool localFallback = false;
    try {
        RemoteAiAssistantService::PlanRequest request;
        request.offeredActions = actions;
        request.offeredSources = available;
        request.clientRequestId = createAssistantClientRequestId();
        request.history = turn->history;
        request.question = turn->text;
        request.username = turn->owner;
        request.isOperationActive = active;
        const AssistantContextPlan plan = co_await service->planContext(std::move(request));
        if (!alive())
            co_return std::nullopt;
        planned = offeredOf(plan.sources, localPlan.sources, available);
        m_quota = plan.quota;
        notify();
    } catch (const AiAssistantNetworkException &) {
        localFallback = true;
    } catch (const AiAssistantRemoteStatusException &error) {
        if (!kLocalPlanningFallbackCodes.contains(error.code()))
            throw;
        localFallback = true;
    }
    if (!alive())
        co_return std::nullopt;
    if (localFallback) {
        planned = localPlan.sources;
        turn->progress(QStringLiteral("规划服务暂时不可用，正在使用本机安全规划"));
    }
    co_return planned;
}

QCoro::Task<bool> AiAssistantController::loadPlannedRecords(std::shared_ptr<TurnInputs> turn,
                                                            AssistantContextSourceSet planned)
{
    QPointer<RemoteAiAssistantService> service = m_service;
    QPointer<AppSessionController> session = m_session;
    const std::shared_ptr<AssistantContextBuilder> builder = m_contextBuilder;
    const AssistantOperationActive active = turn->isActive;
    const auto alive = [&] { return active() && service && session; };

    if (planned.contains(AssistantContextSource::schedule) || planned.contains(AssistantContextSource::taCourses)) {
        turn->progress(QStringLiteral("正在读取 TA 课程"));
        const TaCourseMutationResult loaded = co_await builder->ensureTaCoursesLoaded();
        if (!alive())
            co_return false;
        if (loaded.conflict || loaded.error)
            throw TurnFailure(QStringLiteral("本机 TA 课程暂时无法读取，请稍后重试。"));
    }
    if (planned.contains(AssistantContextSource::academicProfile) || planned.contains(AssistantContextSource::schedule)
        || planned.contains(AssistantContextSource::termCourses)
        || planned.contains(AssistantContextSource::examTimetable)) {
        turn->progress(QStringLiteral("正在读取课表"));
        co_await session->ensureTimetableLoaded();
        if (!alive())
            co_return false;
        requireTimetableSources(planned, builder->availableSources(),
                                session->timetableErrorMessage().value_or(QString()));
    }
    co_return true;
}

QCoro::Task<std::optional<AssistantContextPayload>>
AiAssistantController::loadTurnContext(std::shared_ptr<TurnInputs> turn, AssistantContextSourceSet toLoad)
{
    QPointer<RemoteAiAssistantService> service = m_service;
    QPointer<AppSessionController> session = m_session;
    const std::shared_ptr<AssistantContextBuilder> builder = m_contextBuilder;
    const AssistantOperationActive active = turn->isActive;
    const std::function<void(const QString &)> progress = turn->progress;
    const auto alive = [&] { return active() && service && session; };

    AssistantContextInputs inputs;
    QString finalLine = QStringLiteral("正在向Pirra发送请求");
    if (toLoad.contains(AssistantContextSource::quorelCourseCatalog)) {
        progress(QStringLiteral("正在读取 Quorel 课程、教师与课件目录"));
        inputs.quorelCourseCatalog = co_await builder->loadQuorelCourseCatalog(turn->text);
        if (!alive())
            co_return std::nullopt;
        finalLine = inputs.quorelCourseCatalog->complete ? QStringLiteral("已读取 Quorel 课程目录，正在向Pirra发送请求")
                                                        : QStringLiteral("已读取部分 Quorel 课程目录，正在向Pirra发送请求");
    } else if (toLoad.contains(AssistantContextSource::mailSummaries)
               || toLoad.contains(AssistantContextSource::selectedMail)) {
        progress(QStringLiteral("正在整理邮件信息"));
        finalLine = QStringLiteral("已整理邮件信息，正在向Pirra发送请求");
    } else if (toLoad.contains(AssistantContextSource::schedule)) {
        progress(QStringLiteral("正在整理课表信息"));
        finalLine = QStringLiteral("已读取课表，正在向Pirra发送请求");
    } else if (toLoad.contains(AssistantContextSource::taCourses)) {
        progress(QStringLiteral("正在整理 TA 课信息"));
        finalLine = QStringLiteral("已整理 TA 课，正在向Pirra发送请求");
    } else if (toLoad.contains(AssistantContextSource::deadlines) || toLoad.contains(AssistantContextSource::courses)) {
        progress(QStringLiteral("正在整理课程与 DDL"));
        finalLine = QStringLiteral("已整理课程与 DDL，正在向Pirra发送请求");
    }
    if (toLoad.contains(AssistantContextSource::academicCalendar)) {
        progress(QStringLiteral("正在读取官方校历日期"));
        inputs.academicCalendar = co_await builder->loadAcademicCalendar();
        if (!alive())
            co_return std::nullopt;
        finalLine = QStringLiteral("已读取官方校历日期，正在向Pirra发送请求");
    }
    if (toLoad.contains(AssistantContextSource::currentLocation)) {
        if (!turn->capabilities.contextSources.contains(QStringLiteral("current_location")))
            throw TurnFailure(QStringLiteral("当前位置工具暂时不可用。"));
        progress(QStringLiteral("正在读取本次当前位置"));
        std::shared_ptr<AssistantLocationService> location = m_location;
        inputs.currentLocation = co_await location->currentLocation();
        if (!alive())
            co_return std::nullopt;
        finalLine = QStringLiteral("已读取本次当前位置，正在向Pirra发送请求");
    }
    const AssistantContextPayload payload = builder->build(toLoad, inputs);
    progress(finalLine);
    if (!alive())
        co_return std::nullopt;
    co_return payload;
}

QCoro::Task<> AiAssistantController::runPlanThenChat(std::shared_ptr<TurnInputs> turn, AssistantToolPlan localPlan,
                                                     AssistantContextSourceSet available,
                                                     QSet<AssistantActionType> actions)
{
    QPointer<RemoteAiAssistantService> service = m_service;
    const std::shared_ptr<AssistantContextBuilder> builder = m_contextBuilder;
    const QString owner = turn->owner;
    const AssistantOperationActive active = turn->isActive;

    const bool locationRequested = localPlan.locationRequested;
    const std::optional<AssistantContextSourceSet> planned =
        co_await planTurnSources(turn, std::move(localPlan), std::move(available), std::move(actions));
    if (!planned)
        co_return;
    if (!co_await loadPlannedRecords(turn, *planned))
        co_return;
    const std::optional<AssistantContextPayload> payload =
        co_await loadTurnContext(turn, sourcesToLoad(*planned, builder->availableSources(), locationRequested));
    if (!payload)
        co_return;

    RemoteAiAssistantService::ChatRequest request = turn->chatRequest(turn->operationId, turn->text);
    request.context = *payload;
    request.attachments = turn->readable;
    const AssistantChatResult result = co_await service->chat(std::move(request));
    if (!active())
        co_return;
    AssistantStoredMessage reply;
    reply.role = QStringLiteral("assistant");
    reply.content = result.answer;
    reply.actions = actionsBoundToContext(result.actions, *payload, turn->assignmentFiles);
    reply.suggestions = result.suggestions;
    reply.memorySuggestions = result.memorySuggestions;
    if (storeReply(*turn, reply, result.quota))
        co_await persistHistory(owner);
}

// ---- The agent loop ------------------------------------------------------------------

namespace {
bool shouldFinalizeFromLoadedEvidence(const AiAssistantRemoteStatusException &error)
{
    return error.code() == QLatin1String("agent_step_limit") || error.code() == QLatin1String("agent_round_limit")
        || error.code() == QLatin1String("agent_state_too_large");
}
} // namespace

// What the rounds of one agent loop share: the peers it checks after every
// wait, the tools it runs and the evidence they brought.
struct AiAssistantController::AgentLoopState {
    AgentLoopState(QPointer<RemoteAiAssistantService> service, QPointer<AppSessionController> session,
                   AssistantOperationActive active, std::function<void(const QString &)> toolProgress,
                   AssistantContextSourceSet available, std::shared_ptr<AssistantLocationService> location,
                   std::shared_ptr<AssistantContextBuilder> builder, Clock *clock)
        : service(std::move(service)), session(std::move(session)), active(std::move(active)),
          toolProgress(std::move(toolProgress)), available(std::move(available)), location(std::move(location)),
          builder(std::move(builder)), executor(*this->builder, *this->session, *this->location), clock(clock)
    {
    }

    bool alive() const { return active() && service && session; }

    QPointer<RemoteAiAssistantService> service;
    QPointer<AppSessionController> session;
    AssistantOperationActive active;
    std::function<void(const QString &)> toolProgress;
    AssistantContextSourceSet available;
    std::shared_ptr<AssistantLocationService> location;
    const std::shared_ptr<AssistantContextBuilder> builder;
    AssistantContextToolExecutor executor;
    QList<AssistantContextPayload> evidence;
    Clock *clock;
};

QCoro::Task<std::optional<AiAssistantController::AgentLoopResult>>
AiAssistantController::runAgentLoop(std::shared_ptr<TurnInputs> turn, AssistantToolPlan localPlan,
                                    AssistantContextSourceSet, QSet<AssistantActionType> actions)
{
    QPointer<RemoteAiAssistantService> service = m_service;
    QPointer<AppSessionController> session = m_session;
    const AssistantOperationActive active = turn->isActive;
    if (!(active() && service && session))
        co_return std::nullopt;
    AgentLoopState loop(service, session, active, turn->progress, localPlan.sources, m_location, m_contextBuilder,
                        m_clock);
    const Instant started = loop.clock->now();
    const qint64 limitSeconds = turn->capabilities.agentProtocolVersion == 1
        ? 480
        : turn->capabilities.agentExecutionBudgetSeconds + 60;
    loop.toolProgress(QStringLiteral("Pirra正在选择所需技能"));
    const RemoteAiAssistantService::AgentTurnRequest first = agentTurnTemplate(*turn);

    RemoteAiAssistantService::AgentTurnRequest opening = first;
    opening.message = turn->agentMessage;
    opening.history = turn->history;
    opening.availableSources = loop.available;
    opening.availableActions = actions;
    std::optional<AssistantAgentTurnResult> next = co_await runAgentRound(loop, std::move(opening));
    if (!next)
        co_return co_await finalizeAgentLoop(loop, turn);
    AssistantAgentTurnResult current = std::move(*next);

    while (loop.alive()) {
        m_quota = current.quota;
        notify();
        if (current.result)
            co_return AgentLoopResult{AssistantContextToolExecutor::merge(loop.evidence), *current.result};
        const std::optional<QList<AssistantAgentToolResult>> roundResults =
            co_await runAgentToolCalls(loop, current.toolCalls, localPlan.locationRequested);
        if (!roundResults)
            co_return std::nullopt;
        loop.toolProgress(QStringLiteral("Pirra正在整合技能结果"));
        if (started.microsUntil(loop.clock->now()) >= limitSeconds * 1000000)
            co_return co_await finalizeAgentLoop(loop, turn);
        RemoteAiAssistantService::AgentTurnRequest continuation = first;
        continuation.continuationToken = current.continuationToken;
        continuation.toolResults = *roundResults;
        next = co_await runAgentRound(loop, std::move(continuation));
        if (!next)
            co_return co_await finalizeAgentLoop(loop, turn);
        current = std::move(*next);
    }
    co_return std::nullopt;
}

// What every round of the turn asks with.
RemoteAiAssistantService::AgentTurnRequest AiAssistantController::agentTurnTemplate(const TurnInputs &turn)
{
    RemoteAiAssistantService::AgentTurnRequest first;
    first.protocolVersion = turn.capabilities.agentProtocolVersion;
    first.conversationId = turn.operationId;
    first.maxOutputTokens = turn.capabilities.agentMaxOutputTokens;
    first.thinkingMode = turn.thinkingMode;
    first.username = turn.owner;
    first.isOperationActive = turn.isActive;
    first.onProgress = turn.onRemoteProgress;
    return first;
}

// One round; none when the gateway's own limits ended the rounds.
QCoro::Task<std::optional<AssistantAgentTurnResult>>
AiAssistantController::runAgentRound(AgentLoopState &loop, RemoteAiAssistantService::AgentTurnRequest request)
{
    request.clientRequestId = createAssistantClientRequestId();
    try {
        co_return co_await loop.service->runAgentTurn(std::move(request));
    } catch (const AiAssistantRemoteStatusException &error) {
        if (!shouldFinalizeFromLoadedEvidence(error))
            throw;
    }
    co_return std::nullopt;
}

// Runs the client tools a round asked for, each only among the offered
// sources; none once the turn is no longer wanted.
QCoro::Task<std::optional<QList<AssistantAgentToolResult>>>
AiAssistantController::runAgentToolCalls(AgentLoopState &loop, const QList<AssistantAgentToolCall> &calls,
                                         bool locationRequested)
{
    if (calls.isEmpty())
        throw TurnFailure(QStringLiteral("Pirra Provider 返回了不完整的 Agent 响应，请重试。"));
    if (calls.size() > 4)
        throw TurnFailure(QStringLiteral("Pirra 单次请求了过多技能，请缩小问题范围后重试。"));
    QList<AssistantAgentToolResult> roundResults;
    for (const AssistantAgentToolCall &call : calls) {
        const std::optional<AssistantContextTool> tool = assistantContextToolNamed(call.name);
        if (!tool || !loop.available.contains(tool->source))
            throw TurnFailure(QStringLiteral("Pirra请求了当前不可用的客户端工具。"));
        const AssistantAgentToolResult result = co_await loop.executor.execute(call, locationRequested, loop.toolProgress);
        if (!loop.alive())
            co_return std::nullopt;
        roundResults.append(result);
        loop.evidence.append(result.context);
    }
    co_return roundResults;
}

// Asks for an answer from what the rounds so far brought.
QCoro::Task<std::optional<AiAssistantController::AgentLoopResult>>
AiAssistantController::finalizeAgentLoop(AgentLoopState &loop, std::shared_ptr<TurnInputs> turn)
{
    if (!loop.alive())
        co_return std::nullopt;
    AssistantContextPayload merged = AssistantContextToolExecutor::merge(loop.evidence);
    if (loop.available.contains(AssistantContextSource::academicProfile)
        && !merged.sources.contains(AssistantContextSource::academicProfile)) {
        AssistantAgentToolCall call;
        call.callId = QStringLiteral("fallback-") + createAssistantClientRequestId();
        call.name = QStringLiteral("get_academic_profile");
        call.arguments = JsonValue::object({});
        const AssistantAgentToolResult result = co_await loop.executor.execute(call, false, loop.toolProgress);
        if (!loop.alive())
            co_return std::nullopt;
        loop.evidence.append(result.context);
        merged = AssistantContextToolExecutor::merge(loop.evidence);
    }
    if (!loop.alive())
        co_return std::nullopt;
    loop.toolProgress(QStringLiteral("Pirra正在整理已有结果"));
    RemoteAiAssistantService::ChatRequest request =
        turn->chatRequest(createAssistantClientRequestId(), turn->agentMessage);
    request.context = merged;
    AssistantChatResult answer = co_await loop.service->chat(std::move(request));
    co_return AgentLoopResult{merged, std::move(answer)};
}

// ---- Action binding ------------------------------------------------------------------

namespace {

// A mail's identity as the context showed it; none unless it names one mail.
std::optional<QString> contextMailIdentity(qint64 uid, const QString &folderText, std::optional<qint64> uidValidity)
{
    const std::optional<MailFolder> folder = uniqueMailFolder(folderText);
    if (uid < 1 || !uidValidity || *uidValidity < 1 || !folder)
        return std::nullopt;
    return AssistantActionRuntime::mailIdentity(*folder, uid, *uidValidity);
}

// What the context showed the model that an action may point at, each by
// the identity it has now.
struct BindableTargets {
    // Course id → identity.
    QHash<QString, QString> courses;
    // Timeline item id → identity.
    QHash<QString, QString> timeline;
    QHash<QString, AssistantTaCourseContext> taCourses;
    QSet<QString> mails;
    // Attachment identity → its name.
    QHash<QString, QString> attachments;
};

QHash<QString, QString> contextCourseIdentities(const AssistantContextPayload &context,
                                                const AppSessionController &session)
{
    QSet<QString> contextCourseIds;
    for (const AssistantCourseListEntry &entry : context.courses)
        contextCourseIds.insert(assistantCourseBase(entry).courseId);
    for (const AssistantScheduleContext &entry : context.schedule)
        contextCourseIds.insert(entry.courseId);
    if (context.quorelCourseCatalog) {
        for (const AssistantQuorelCourseContext &course : context.quorelCourseCatalog->courses)
            contextCourseIds.insert(course.courseId);
    }
    contextCourseIds.remove(QString());
    QSet<QString> blank;
    for (const QString &id : std::as_const(contextCourseIds)) {
        if (id.trimmed().isEmpty())
            blank.insert(id);
    }
    contextCourseIds.subtract(blank);
    QHash<QString, QString> courseIdentities;
    for (const CourseSummary &course : session.courses()) {
        const QString id = QString::number(course.id);
        if (contextCourseIds.contains(id))
            courseIdentities.insert(id, AssistantActionRuntime::courseIdentity(course));
    }
    return courseIdentities;
}

QHash<QString, QString> contextTimelineIdentities(const AssistantContextPayload &context,
                                                  const AppSessionController &session)
{
    QSet<QString> contextTimelineIds;
    for (const AssistantDeadlineContext &deadline : context.deadlines) {
        if (!deadline.itemId.trimmed().isEmpty())
            contextTimelineIds.insert(deadline.itemId);
    }
    if (context.quorelActivity && !context.quorelActivity->itemId.trimmed().isEmpty())
        contextTimelineIds.insert(context.quorelActivity->itemId.trimmed());
    if (context.quorelQuizAttempt && !context.quorelQuizAttempt->itemId.trimmed().isEmpty())
        contextTimelineIds.insert(context.quorelQuizAttempt->itemId.trimmed());
    QHash<QString, QString> timelineIdentities;
    for (const TimelineItem &item : session.timeline()) {
        const QString id = QString::number(item.id);
        if (contextTimelineIds.contains(id))
            timelineIdentities.insert(id, AssistantActionRuntime::timelineIdentity(item));
    }
    return timelineIdentities;
}

void collectContextMails(const AssistantContextPayload &context, BindableTargets &targets)
{
    for (const AssistantMailSummaryContext &mail : context.mailSummaries) {
        if (const auto identity = contextMailIdentity(mail.uid, mail.folder, mail.mailboxUidValidity))
            targets.mails.insert(*identity);
    }
    if (context.selectedMail) {
        const AssistantSelectedMailContext &mail = *context.selectedMail;
        if (const auto identity = contextMailIdentity(mail.uid, mail.folder, mail.mailboxUidValidity)) {
            targets.mails.insert(*identity);
            const MailFolder folder = *uniqueMailFolder(mail.folder);
            for (const AssistantMailAttachmentContext &attachment : mail.attachments) {
                const QString partId = attachment.partId.trimmed();
                if (partId.isEmpty())
                    continue;
                targets.attachments.insert(AssistantActionRuntime::mailAttachmentIdentity(
                                               folder, mail.uid, *mail.mailboxUidValidity, partId),
                                           attachment.name);
            }
        }
    }
}

BindableTargets bindableTargets(const AssistantContextPayload &context, const AppSessionController &session)
{
    BindableTargets targets;
    targets.courses = contextCourseIdentities(context, session);
    targets.timeline = contextTimelineIdentities(context, session);
    for (const AssistantTaCourseContext &entry : context.taCourses)
        targets.taCourses.insert(entry.id, entry);
    collectContextMails(context, targets);
    return targets;
}

bool bindMailAttachment(const AssistantAction &action, const BindableTargets &targets, AssistantActionChanges &target)
{
    const QString partId = action.mailPartId.trimmed();
    const std::optional<MailFolder> folder = uniqueMailFolder(action.mailFolder);
    if (!action.mailUid || !action.mailboxUidValidity || partId.isEmpty() || !folder)
        return false;
    const QString identity = AssistantActionRuntime::mailAttachmentIdentity(
        *folder, *action.mailUid, *action.mailboxUidValidity, partId);
    if (!targets.attachments.contains(identity)
        || targets.attachments.value(identity).trimmed() != action.attachmentName.trimmed())
        return false;
    target.targetIdentity = identity;
    return true;
}

bool bindTaCourseEntry(const AssistantAction &action, const AssistantContextPayload &context,
                       const BindableTargets &targets, const TaCourseController *taCourses,
                       AssistantActionChanges &target)
{
    if (!taCourses || !targets.taCourses.contains(action.targetId) || !action.taExpectedEntryRevision
        || !action.taExpectedCollectionRevision || !context.taCourseCollectionRevision)
        return false;
    const AssistantTaCourseContext contextEntry = targets.taCourses.value(action.targetId);
    const TaCourseEntry *live = nullptr;
    int matches = 0;
    for (const TaCourseEntry &entry : taCourses->entries()) {
        if (entry.id == action.targetId) {
            live = &entry;
            ++matches;
        }
    }
    if (matches != 1 || contextEntry.entryRevision != *action.taExpectedEntryRevision
        || *context.taCourseCollectionRevision != *action.taExpectedCollectionRevision
        || live->revision != contextEntry.entryRevision
        || *context.taCourseCollectionRevision != taCourses->revision())
        return false;
    target.targetIdentity = AssistantActionRuntime::taCourseEntryIdentity(taCourses->revision(), *live);
    target.taExpectedEntryRevision = live->revision;
    target.taExpectedCollectionRevision = taCourses->revision();
    return true;
}

// Whether `action` still points at something the context showed; `target`
// gets the identity it is bound to.
bool bindTarget(const AssistantAction &action, const AssistantContextPayload &context,
                const BindableTargets &targets, const TaCourseController *taCourses, AssistantActionChanges &target)
{
    switch (AssistantToolRegistry::definitionFor(action.type).targetBinding) {
    case AssistantActionTargetBinding::none:
    case AssistantActionTargetBinding::zuviHttpsUrl:
    case AssistantActionTargetBinding::campusQuery:
        return true;
    case AssistantActionTargetBinding::timelineItem:
        if (!targets.timeline.contains(action.targetId))
            return false;
        target.targetIdentity = targets.timeline.value(action.targetId);
        return true;
    case AssistantActionTargetBinding::course:
        if (!targets.courses.contains(action.targetId))
            return false;
        target.targetIdentity = targets.courses.value(action.targetId);
        return true;
    case AssistantActionTargetBinding::mailStableIdentity: {
        if (!action.mailUid || !action.mailboxUidValidity)
            return false;
        const auto identity = contextMailIdentity(*action.mailUid, action.mailFolder, action.mailboxUidValidity);
        if (!identity || !targets.mails.contains(*identity))
            return false;
        target.targetIdentity = *identity;
        return true;
    }
    case AssistantActionTargetBinding::mailAttachmentIdentity:
        return bindMailAttachment(action, targets, target);
    case AssistantActionTargetBinding::appTab:
        return QStringList{QStringLiteral("home"), QStringLiteral("mail"), QStringLiteral("quorel"),
                           QStringLiteral("schedule"), QStringLiteral("user")}
            .contains(action.targetId);
    case AssistantActionTargetBinding::officialSystem:
        return action.targetId == QLatin1String("portal") || action.targetId == QLatin1String("mis");
    case AssistantActionTargetBinding::taCourseCollection:
        if (!taCourses || !context.taCourseCollectionRevision || context.taCourses.size() > 24
            || !action.taExpectedCollectionRevision
            || *action.taExpectedCollectionRevision != *context.taCourseCollectionRevision
            || *action.taExpectedCollectionRevision != taCourses->revision())
            return false;
        target.targetId = QString();
        target.targetIdentity = AssistantActionRuntime::taCourseCollectionIdentity(taCourses->revision());
        target.taExpectedCollectionRevision = taCourses->revision();
        return true;
    case AssistantActionTargetBinding::taCourseEntry:
        return bindTaCourseEntry(action, context, targets, taCourses, target);
    }
    return false;
}

} // namespace

QList<AssistantAction> AiAssistantController::actionsBoundToContext(
    const QList<AssistantAction> &actions, const AssistantContextPayload &context,
    const QList<AssistantInputAttachment> &assignmentFiles) const
{
    if (!m_owner || !m_session)
        return {};
    const Instant expiry = m_clock->now().plusSeconds(1200);
    const BindableTargets targets = bindableTargets(context, *m_session);

    QList<AssistantAction> bound;
    for (const AssistantAction &action : actions) {
        AssistantActionChanges changes;
        changes.sessionOwner = *m_owner;
        changes.expiresAt = expiry;
        changes.localAttachments = action.type == AssistantActionType::uploadAssignmentFile
            ? assignmentFiles
            : QList<AssistantInputAttachment>();
        AssistantAction copy = action.copyWith(changes);
        AssistantActionChanges target;
        if (bindTarget(action, context, targets, m_taCourses.data(), target))
            bound.append(copy.copyWith(target));
    }
    return bound;
}

} // namespace velmira
