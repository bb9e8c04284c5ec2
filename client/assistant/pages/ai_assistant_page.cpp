/*
 * Backs the assistant's chat page with a list model of the open conversation's messages and a
 * state object that turns page events into controller calls. The controller's changed signal leads
 * to handleAssistantChanged, which updates the model, asks for scrolling when needed, may open a
 * fresh mail draft, and then emits changed so the getters are read again. User actions run as
 * detached tasks, and those that touch the page after a wait take a lifetime guard first and test
 * it afterwards. Failures reported here go to the controller, whose error text errorMessage hands
 * back to the page.
 */
#include "assistant/pages/ai_assistant_page.h"

#include "core/detached_task.h"
#include "core/display_text.h"
#include "core/failure_log.h"
#include "core/format_error.h"
#include "core/logging.h"
#include "core/platform_error.h"
#include "assistant/pages/ai_assistant_page_rules.h"
#include "platform/file_pickers.h"
#include "assistant/services/assistant_tool_registry.h"
#include "services/native_actions.h"
#include "assistant/widgets/assistant_context_scope.h"
#include "assistant/widgets/assistant_resource_library_scope.h"
#include "assistant/widgets/confirm_dialog.h"
#include "assistant/widgets/safe_assistant_markdown.h"

#include <QClipboard>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QTimer>
#include <QVariantMap>

namespace velmira {

namespace {

// Bounds how far a read can overshoot its limit: readPickedFile checks the total after each chunk,
// so at most one chunk too many is held in memory.
constexpr qint64 kReadChunk = 64 * 1024;

// The label is stripped of bidirectional controls, which could otherwise reorder the text shown
// around it.
QVariantMap activityMap(const AssistantActivity &activity)
{
    return {{QStringLiteral("label"), withoutBidiControls(activity.label)},
            {QStringLiteral("completed"), activity.completed},
            {QStringLiteral("failed"), activity.failed}};
}

QVariantList activityList(const QList<AssistantActivity> &activities)
{
    QVariantList list;
    for (const AssistantActivity &activity : activities)
        list.append(activityMap(activity));
    return list;
}

// The per-kind icon of an action button; three pairs share one.
QString actionIconRole(AssistantActionType type)
{
    // The switch has no default, so a compiler that warns about unhandled enum values can point
    // out a newly added action type.
    switch (type) {
    case AssistantActionType::composeEmail:
    case AssistantActionType::submitQuizAttempt: return QStringLiteral("mail");
    case AssistantActionType::submitAssignment:
    case AssistantActionType::uploadAssignmentFile: return QStringLiteral("activity_assign");
    case AssistantActionType::openTaCourseManager:
    case AssistantActionType::updateTaCourse: return QStringLiteral("ta_course");
    case AssistantActionType::openPage: return QStringLiteral("arrow_forward");
    case AssistantActionType::openAssignment: return QStringLiteral("deadline");
    case AssistantActionType::openCourse: return QStringLiteral("quorel_course");
    case AssistantActionType::openMail: return QStringLiteral("visibility");
    case AssistantActionType::showCampusPlace: return QStringLiteral("place");
    case AssistantActionType::prepareCoursePack: return QStringLiteral("activity_folder");
    case AssistantActionType::downloadAttachment: return QStringLiteral("download");
    case AssistantActionType::batchDownloadCourseFiles: return QStringLiteral("activity_resource");
    case AssistantActionType::startQuizAttempt: return QStringLiteral("activity_quiz");
    case AssistantActionType::saveQuizAnswers: return QStringLiteral("edit");
    case AssistantActionType::deleteMail: return QStringLiteral("delete");
    case AssistantActionType::restoreMail: return QStringLiteral("refresh");
    case AssistantActionType::openAppTab: return QStringLiteral("today");
    case AssistantActionType::openOfficialSystem: return QStringLiteral("school");
    case AssistantActionType::addTaCourse: return QStringLiteral("add");
    case AssistantActionType::deleteTaCourse: return QStringLiteral("block");
    case AssistantActionType::scheduleNotification: return QStringLiteral("notifications");
    }
    // Reached only by a value that none of the cases names; it shares the arrow of openPage.
    return QStringLiteral("arrow_forward");
}

// Names a message by position, role and creation time, for example "2/user/" followed by the
// microseconds. Content, feedback and activities are left out on purpose of the comparison in
// update(): a message that changes only in those keeps its row and is refreshed in place.
QString messageIdentity(const AssistantStoredMessage &message, int index)
{
    return QString::number(index) + QLatin1Char('/') + message.role + QLatin1Char('/')
        + QString::number(message.createdAt.micros());
}

// Builds an attachment that carries its bytes in memory, unlike the path-only kind that
// pickedAttachment makes for local assignment files.
AssistantInputAttachment inlineAttachment(const QString &name, const QString &mimeType, QByteArray bytes)
{
    AssistantInputAttachment attachment;
    attachment.name = name;
    attachment.mimeType = mimeType;
    attachment.bytes = std::move(bytes);
    return attachment;
}

// Reads a picked file as a stream with a running total, so a file larger
// than it claims stops being read once it passes the limit.
AssistantInputAttachment readPickedFile(const QString &path, const QString &name, const QString &mimeType,
                                        qint64 limit, const QString &limitText)
{
    // A cheap check before anything is read. QFileInfo gives 0 for a file that does not exist, so
    // a vanished file is reported as empty here.
    const qint64 size = QFileInfo(path).size();
    if (size < 1)
        throw AiAssistantException(name + QStringLiteral(" 是空文件。"));
    if (size > limit)
        throw AiAssistantException(name + QStringLiteral(" 超过 ") + limitText + QStringLiteral("。"));
    QFile file(path);
    if (path.trimmed().isEmpty() || !file.open(QIODevice::ReadOnly))
        throw AiAssistantException(QStringLiteral("无法读取所选附件，请重新选择。"));
    QByteArray bytes;
    // The total is compared after each chunk. With a limit of 256 × 1024 bytes, four full chunks
    // fit exactly, and a fifth that holds even one byte is refused.
    while (!file.atEnd()) {
        const QByteArray chunk = file.read(kReadChunk);
        // A failed read also returns an empty array, and atEnd() may then stay false; without this
        // exit the loop could spin forever.
        if (chunk.isEmpty())
            break;
        bytes += chunk;
        if (bytes.size() > limit)
            throw AiAssistantException(name + QStringLiteral(" 超过允许的大小。"));
    }
    // The size check above saw at least one byte, but the file may have been emptied since, or its
    // first read may have failed.
    if (bytes.isEmpty())
        throw AiAssistantException(name + QStringLiteral(" 是空文件。"));
    return inlineAttachment(name, mimeType, bytes);
}

// Sorts a picked file into one of two forms. A local assignment file is recorded by path and size
// without being read; other accepted types are read into memory under the image or the text limit.
// A refusal is thrown as AiAssistantException with a text that can be shown to the user.
AssistantInputAttachment pickedAttachment(const QString &path)
{
    const QString name = QFileInfo(path).fileName();
    // The type is looked up from the file name alone; the content is not inspected here.
    const std::optional<QString> mimeType = assistantAttachmentMimeType(name);
    if (!mimeType)
        throw AiAssistantException(name + QStringLiteral(" 的格式暂不支持。"));
    if (isAssistantLocalAssignmentFile(name)) {
        // The same trimmed path is measured here and stored below, so the recorded size belongs to
        // the recorded path. A blank path counts as size 0 and is refused.
        const QString trimmed = path.trimmed();
        const qint64 size = trimmed.isEmpty() ? 0 : QFileInfo(trimmed).size();
        if (trimmed.isEmpty() || size < 1)
            throw AiAssistantException(name + QStringLiteral(" 无法作为本机作业文件读取。"));
        if (size > kAssistantLocalFileLimit)
            throw AiAssistantException(name + QStringLiteral(" 超过 100 MB。"));
        AssistantInputAttachment attachment;
        attachment.name = name;
        attachment.mimeType = *mimeType;
        // Only the path is kept and bytes stays empty, so the file has to remain in place until it
        // is used. The recorded size is the one at picking time.
        attachment.localFilePath = trimmed;
        attachment.localByteCount = size;
        return attachment;
    }
    // Picks both the limit and the text that names it, so the two have to be changed together.
    const bool image = mimeType->startsWith(QLatin1String("image/"));
    return readPickedFile(path, name, *mimeType, image ? kAssistantImageLimit : kAssistantTextFileLimit,
                          image ? QStringLiteral("5 MB") : QStringLiteral("256 KB"));
}

// Like pickedAttachment, but accepts images only. The type test repeats what the picker's filter
// suggests, because the name that comes back decides, not the filter.
AssistantInputAttachment pickedImage(const QString &path)
{
    const QString name = QFileInfo(path).fileName();
    const std::optional<QString> mimeType = assistantAttachmentMimeType(name);
    if (!mimeType || !mimeType->startsWith(QLatin1String("image/")))
        throw AiAssistantException(name + QStringLiteral(" 的图片格式暂不支持。"));
    const qint64 size = QFileInfo(path).size();
    if (size < 1)
        throw AiAssistantException(name + QStringLiteral(" 是空文件。"));
    if (size > kAssistantImageLimit)
        throw AiAssistantException(name + QStringLiteral(" 超过 5 MB。"));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw AiAssistantException(QStringLiteral("无法读取所选附件，请重新选择。"));
    // The read is capped one byte past the limit, so a file that has grown since the size check is
    // not pulled into memory whole.
    return inlineAttachment(name, *mimeType, file.read(kAssistantImageLimit + 1));
}

} // namespace

AssistantMessageListModel::AssistantMessageListModel(QObject *parent) : QAbstractListModel(parent) {}

// A flat list has no children, so a valid parent must yield 0; otherwise a view could take a
// message for a branch with the same rows below it.
int AssistantMessageListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_messages.size());
}

// These byte strings are the names under which delegates see the roles. Renaming one breaks the
// bindings that use it, without a compile error.
QHash<int, QByteArray> AssistantMessageListModel::roleNames() const
{
    return {{RoleRole, "role"},
            {ContentRole, "content"},
            {IsUserRole, "isUser"},
            {IsErrorRole, "isError"},
            {CompactErrorRole, "compactError"},
            {ActionsRole, "actions"},
            {ActionLinkIdsRole, "actionLinkIds"},
            {MemorySuggestionsRole, "memorySuggestions"},
            {FeedbackRole, "feedback"},
            {ActivitiesRole, "activities"},
            {CanRetryRole, "canRetry"},
            {IsLastRole, "isLast"}};
}

QVariant AssistantMessageListModel::data(const QModelIndex &index, int role) const
{
    // isValid() already rules out a negative row, so only the upper bound is left to test.
    if (!index.isValid() || index.row() >= m_messages.size())
        return {};
    const AssistantStoredMessage &message = m_messages.at(index.row());
    switch (role) {
    case RoleRole: return message.role;
    // The gateway's texts are shown without bidirectional controls.
    case ContentRole: return withoutBidiControls(message.content);
    case IsUserRole: return message.isUser();
    case IsErrorRole: return message.isError;
    case CompactErrorRole: return message.compactError;
    case ActionsRole: {
        // The index in each entry is the position in message.actions, the number runAction expects
        // back. The action itself does not travel to the view.
        QVariantList actions;
        for (int i = 0; i < message.actions.size(); ++i)
            actions.append(QVariantMap{{QStringLiteral("index"), i},
                                       {QStringLiteral("title"), withoutBidiControls(message.actions.at(i).title)},
                                       {QStringLiteral("iconRole"), actionIconRole(message.actions.at(i).type)}});
        return actions;
    }
    // These are the keys of the lookup that runActionLink uses, so an id offered here resolves
    // there to an action of the same message.
    case ActionLinkIdsRole: return QStringList(assistantActionLinkLookup(message.actions).keys());
    case MemorySuggestionsRole: {
        // Only undecided suggestions are listed, but each keeps its index in the full list. If the
        // first of two is already decided, the result has one entry with index 1, and that is the
        // number saveMemorySuggestion and dismissMemorySuggestion pass on.
        QVariantList pending;
        for (int i = 0; i < message.memorySuggestions.size(); ++i) {
            if (message.memorySuggestions.at(i).status == AssistantMemorySuggestionStatus::pending)
                pending.append(QVariantMap{{QStringLiteral("index"), i},
                                           {QStringLiteral("content"),
                                            withoutBidiControls(message.memorySuggestions.at(i).content)}});
        }
        return pending;
    }
    case FeedbackRole:
        // An empty string stands for a message without feedback.
        return message.feedback ? assistantMessageFeedbackWireValue(*message.feedback) : QString();
    case ActivitiesRole: return activityList(message.activities);
    case CanRetryRole: return message.canRetry();
    case IsLastRole: return index.row() == m_messages.size() - 1;
    default: return {};
    }
}

// Brings the rows in line with the given messages. Another conversation id resets the model; for
// the same conversation the common prefix stays, changed messages in it are updated, and the rest
// is removed and inserted. Keeping the prefix lets a view hold on to its delegates and position
// while a turn adds messages. m_lastTouched counts the rows affected by the call.
void AssistantMessageListModel::update(const QString &conversationId, const QList<AssistantStoredMessage> &messages)
{
    if (conversationId != m_conversationId) {
        beginResetModel();
        // Data is replaced between beginResetModel and endResetModel, as Qt requires, so that no
        // view reads rows from two conversations at once.
        m_conversationId = conversationId;
        m_messages = messages;
        endResetModel();
        m_lastTouched = int(messages.size());
        return;
    }
    m_lastTouched = 0;
    const int oldCount = int(m_messages.size());
    const int newCount = int(messages.size());
    // Rows keep their place while their identity holds; past the first row
    // whose identity differs, the tail is replaced.
    int same = 0;
    // Counts the leading messages whose identity matches. With identities A B C before and A B D E
    // after, same becomes 2: rows 0 and 1 stay, C is removed, and D and E are inserted.
    while (same < std::min(oldCount, newCount)
           && messageIdentity(m_messages.at(same), same) == messageIdentity(messages.at(same), same))
        ++same;
    // Writes a changed message into its existing row and announces it with dataChanged, so new
    // feedback, for example, does not rebuild the delegate.
    for (int i = 0; i < same; ++i) {
        const bool lastMoved = (i == oldCount - 1) != (i == newCount - 1);
        if (m_messages.at(i) == messages.at(i) && !lastMoved)
            continue;
        m_messages[i] = messages.at(i);
        ++m_lastTouched;
        Q_EMIT dataChanged(index(i), index(i));
    }
    // The old tail goes before the new one comes, so both steps can start at the same row. The end
    // row is inclusive: with 5 old rows and same at 3, rows 3 to 4 are removed.
    if (same < oldCount) {
        beginRemoveRows({}, same, oldCount - 1);
        m_messages.erase(m_messages.begin() + same, m_messages.end());
        endRemoveRows();
        m_lastTouched += oldCount - same;
    }
    // After the removal the list holds exactly same rows, so appending puts message i into row i,
    // as announced by beginInsertRows.
    if (same < newCount) {
        beginInsertRows({}, same, newCount - 1);
        for (int i = same; i < newCount; ++i)
            m_messages.append(messages.at(i));
        endInsertRows();
        m_lastTouched += newCount - same;
    }
}

AiAssistantPageState::AiAssistantPageState(QObject *parent) : QObject(parent) {}

// The lifetime ends first, so guards still held by suspended tasks read as dead before the rest is
// taken apart. Disconnecting then keeps a late signal from reaching a half-destroyed object, and
// the registration is withdrawn from its coordinator.
AiAssistantPageState::~AiAssistantPageState()
{
    m_lifetime.end();
    if (m_controller)
        disconnect(m_controller.data(), nullptr, this, nullptr);
    if (m_registration)
        m_registration->dispose();
}

void AiAssistantPageState::configure(AiAssistantPageInputs inputs)
{
    // Has to come before m_controller is overwritten; after that, the old controller could no
    // longer be reached and its signals would still arrive here. This is what makes a second call
    // to configure possible.
    if (m_controller)
        disconnect(m_controller.data(), nullptr, this, nullptr);
    m_inputs = std::move(inputs);
    m_controller = m_inputs.controller;
    if (m_controller) {
        // Connected before initialize() starts, so changes announced during the start are not
        // missed.
        connect(m_controller.data(), &AiAssistantController::changed, this,
                &AiAssistantPageState::handleAssistantChanged);
        startDetached(m_controller->reportingFailures(m_controller->initialize()), lcAssistant, "initialize");
    }
    Q_EMIT inputsChanged();
    // Called directly because the controller may already hold a conversation and need not emit
    // changed for it.
    handleAssistantChanged();
}

// Remembers the item from which the scopes are looked up and which the dialogs and file pickers
// are given. The pointer is set before refreshScopes, which reads it; setting the same item again
// does nothing.
void AiAssistantPageState::setPage(QQuickItem *page)
{
    if (m_page == page)
        return;
    m_page = page;
    Q_EMIT inputsChanged();
    refreshScopes();
}

// Looks up the coordinator and the resource library around the page and switches over only where
// the result differs. Repeated calls with unchanged scopes therefore neither register the page
// again nor initialise the library again. Without a page both count as absent.
void AiAssistantPageState::refreshScopes()
{
    AssistantContextCoordinator *coordinator = m_page ? AssistantContextScope::maybeOf(m_page) : nullptr;
    if (coordinator != m_coordinator) {
        // The old registration is withdrawn before a new one is made, so the page is not
        // registered with two coordinators at once.
        if (m_registration) {
            m_registration->dispose();
            m_registration.reset();
        }
        m_coordinator = coordinator;
        if (coordinator)
            m_registration = registerCurrentPage(*coordinator, this);
    }
    AssistantResourceLibraryController *library = m_page ? AssistantResourceLibraryScope::maybeOf(m_page) : nullptr;
    if (library != m_library) {
        if (m_library)
            disconnect(m_library.data(), nullptr, this, nullptr);
        m_library = library;
        if (library) {
            connect(library, &AssistantResourceLibraryController::changed, this, &AiAssistantPageState::changed);
            // After the next frame, and only for the controller still shown.
            QTimer::singleShot(0, this, [this, guard = QPointer<AssistantResourceLibraryController>(library)] {
                if (guard && guard == m_library)
                    startDetached(reportingFailures(guard->initialize()), lcAssistant, "initialize");
            });
        }
        // Also emitted when the library has gone, so the list, loading and error getters are read
        // again and show their empty values.
        Q_EMIT changed();
    }
}

// Built anew on each call, so it names the conversation that is open at that moment; the id is
// empty without a controller.
AssistantCurrentPageContext AiAssistantPageState::currentPageContext() const
{
    return {kPageType.toString(), QStringLiteral("Pirra"), m_controller ? m_controller->currentConversationId() : QString(),
            QStringLiteral("资源库、记忆、学业模式、对话历史、消息和输入区")};
}

// Compares the controller's state with what was seen last time. The message count and the pending
// operation decide about scrolling, and the end of a pending operation decides about opening a
// draft.
void AiAssistantPageState::handleAssistantChanged()
{
    if (!m_controller) {
        Q_EMIT changed();
        return;
    }
    const std::optional<AssistantConversation> current = m_controller->currentConversation();
    m_messages.update(current ? current->id : QString(), current ? current->messages : QList<AssistantStoredMessage>{});
    const int count = current ? int(current->messages.size()) : 0;
    // Filled only while the open conversation is sending, so a turn running in another
    // conversation leaves it empty.
    std::optional<QString> pending;
    if (m_controller->isSendingCurrentConversation()) {
        if (const auto turn = m_controller->pendingTurn())
            pending = turn->operationId;
    }
    // Copied before the block below overwrites the member; the comparison further down needs the
    // old value.
    const std::optional<QString> previous = m_lastPendingOperationId;
    // Scrolling is asked for when a message arrives or leaves, or when the pending operation
    // changes. A change that touches neither, such as new feedback, leaves the reader's position
    // alone.
    if (count != m_lastMessageCount || pending != m_lastPendingOperationId) {
        m_lastMessageCount = count;
        m_lastPendingOperationId = pending;
        Q_EMIT scrollToEndRequested();
    }
    // An operation was pending at the last change and none is now for the open conversation, so
    // its last message is checked for a mail draft.
    if (previous && !pending)
        scheduleFreshComposeAction();
    // Comes last, so readers that react to it find the model and the counters already updated.
    Q_EMIT changed();
}

// Opens the mail draft of the latest answer without a click, but only if it is the single draft
// there. An answer with two drafts opens neither, since nothing here could tell which one is
// meant; a user message or an error answer opens nothing.
void AiAssistantPageState::scheduleFreshComposeAction()
{
    const std::optional<AssistantConversation> current = m_controller->currentConversation();
    if (!current || current->messages.isEmpty())
        return;
    const AssistantStoredMessage &last = current->messages.last();
    if (last.isUser() || last.isError)
        return;
    QList<AssistantAction> drafts;
    for (const AssistantAction &action : last.actions) {
        if (action.type == AssistantActionType::composeEmail)
            drafts.append(action);
    }
    if (drafts.size() != 1)
        return;
    // The key joins the conversation, the answer's time and the draft. It is stored before the
    // preview is queued, so further changed signals for the same answer do not open the draft
    // again.
    const QString key = assistantComposePreviewKey(current->id, last.createdAt, drafts.first());
    if (m_previewedComposeKeys.contains(key))
        return;
    m_previewedComposeKeys.insert(key);
    // Deferred to the event loop so that the running change handler finishes first. With this as
    // context object, Qt drops the call if the page state is destroyed before then. The action is
    // captured by value because the conversation copy ends with this function.
    QTimer::singleShot(0, this, [this, action = drafts.first()] { startDetached(reportingFailures(previewAction(action)),
                                                                                lcAssistant, "previewAction"); });
}

// The common way to run an action, whether from a button, a link or a fresh draft. It tests the
// action against the tool registry, asks the user where the kind demands it, and then hands it to
// the executeAction callback. It takes the action by value because the dialog can outlast the
// message it came from.
QCoro::Task<> AiAssistantPageState::previewAction(AssistantAction action)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    try {
        const AssistantToolDefinition &definition = AssistantToolRegistry::definitionFor(action.type);
        // The registry decides which kinds need confirmation. An action that arrives without the
        // flag for such a kind is stopped with a message, not silently corrected.
        if (definition.requiresConfirmation && !action.requiresConfirmation) {
            reportError(QStringLiteral("Pirra返回了未声明确认要求的操作，已阻止执行。"));
            co_return;
        }
        if (definition.executionMode == AssistantToolExecutionMode::unsupported) {
            reportError(QString());
            co_return;
        }
        // Kinds that act at once (quiz steps, a reminder, opening a
        // stranger's attachment) are confirmed here, whatever started them:
        // a button, a link in the reply, or text the reply was steered by.
        if (const std::optional<AssistantActionConfirmation> asked = assistantActionConfirmation(action)) {
            const bool confirmed = co_await askConfirmation(
                m_page, {asked->title, asked->text, asked->confirmText, QStringLiteral("取消")});
            // The page state may have been destroyed while the dialog was open, so alive is tested
            // before any member is used again. Declining ends the action without an error.
            if (!alive || !confirmed)
                co_return;
        }
        // The callback comes with the inputs and may be empty; calling an empty std::function
        // would throw.
        if (!m_inputs.executeAction) {
            reportError(QStringLiteral("当前页面暂时无法执行该操作。"));
            co_return;
        }
        co_await m_inputs.executeAction(action, action.requiresConfirmation);
    } catch (...) {
        // The failure is logged even if the page has gone, but reported only while this object
        // still exists, as report() uses its members.
        logCurrentFailure(lcAssistant, QStringLiteral("previewing an action"));
        if (alive)
            report(std::current_exception());
    }
}

void AiAssistantPageState::report(std::exception_ptr error)
{
    if (m_controller)
        m_controller->reportError(error);
}

void AiAssistantPageState::reportError(const QString &message)
{
    if (m_controller)
        m_controller->reportError(message);
}

void AiAssistantPageState::clearError()
{
    if (m_controller)
        m_controller->clearError();
}

// Calls the free function of the same name; without the qualifier the lookup would stop at this
// member. The guard is handed along with the callback because the callback captures this and the
// task may finish after the page has closed.
QCoro::Task<> AiAssistantPageState::reportingFailures(QCoro::Task<> task)
{
    return velmira::reportingFailures(
        std::move(task), m_lifetime.guard(), [this](std::exception_ptr failure) { report(failure); }, lcAssistant,
        "an assistant page task");
}

// Returns a copy, so the caller's message stays intact when the model changes during a later step.
// Indexes come from the view and may be out of date, so one outside the list yields no value.
std::optional<AssistantStoredMessage> AiAssistantPageState::messageAt(int index) const
{
    const QList<AssistantStoredMessage> &messages = m_messages.messages();
    if (index < 0 || index >= messages.size())
        return std::nullopt;
    return messages.at(index);
}

bool AiAssistantPageState::loading() const
{
    return m_controller && m_controller->assistantLoading();
}

bool AiAssistantPageState::assistantEnabled() const
{
    return m_controller && m_controller->assistantEnabled();
}

// True while any condition for writing is missing: the controller, the enabled assistant, known
// capabilities, or their availability. Capabilities that have not arrived yet therefore block the
// composer as well.
bool AiAssistantPageState::composerBlocked() const
{
    return !m_controller || !m_controller->assistantEnabled() || !m_controller->capabilities()
        || !m_controller->capabilities()->available;
}

// Concerns the open conversation only, so a turn running in another one does not stop send() or
// selectSuggestion() here.
bool AiAssistantPageState::sendingCurrent() const
{
    return m_controller && m_controller->isSendingCurrentConversation();
}

bool AiAssistantPageState::anySending() const
{
    return m_controller && m_controller->sending();
}

QString AiAssistantPageState::errorMessage() const
{
    return m_controller && m_controller->hasErrorMessage() ? m_controller->errorMessage() : QString();
}

QString AiAssistantPageState::conversationTitle() const
{
    const std::optional<AssistantConversation> current =
        m_controller ? m_controller->currentConversation() : std::nullopt;
    return current ? withoutBidiControls(current->title) : QStringLiteral("新对话");
}

// A running turn counts as content, so the empty state gives way even before the first message has
// a row.
bool AiAssistantPageState::showEmptyState() const
{
    return m_messages.rowCount() == 0 && !sendingCurrent();
}

// Always yields at least one entry: when the turn is unknown or has no activities yet, a general
// "processing" line that is neither completed nor failed takes their place.
QVariantList AiAssistantPageState::pendingActivities() const
{
    std::optional<AiAssistantPendingTurn> turn;
    if (m_controller)
        turn = m_controller->pendingTurnForConversation(m_controller->currentConversationId());
    if (!turn || turn->activities.isEmpty())
        return {activityMap({QStringLiteral("Pirra正在处理"), false, false})};
    return activityList(turn->activities);
}

// Three outcomes: empty while no quota is known, the infinity sign for an unlimited one, otherwise
// the remaining tokens. A limited quota without a number is shown as 0.
QString AiAssistantPageState::quotaText() const
{
    if (!m_controller || !m_controller->quota())
        return QString();
    const AssistantQuota &quota = *m_controller->quota();
    if (quota.unlimited)
        return QStringLiteral("∞");
    return formatAssistantTokens(quota.remainingTokens.value_or(0));
}

int AiAssistantPageState::branchCount() const
{
    return m_controller ? int(m_controller->currentConversationBranches().size()) : 0;
}

int AiAssistantPageState::branchIndex() const
{
    return m_controller ? m_controller->currentBranchIndex() : 0;
}

QVariantList AiAssistantPageState::conversations() const
{
    QVariantList list;
    if (!m_controller)
        return list;
    const QString currentId = m_controller->currentConversationId();
    for (const AssistantConversation &conversation : m_controller->conversationHistory())
        list.append(QVariantMap{{QStringLiteral("id"), conversation.id},
                                {QStringLiteral("title"), withoutBidiControls(conversation.title)},
                                {QStringLiteral("selected"), conversation.id == currentId},
                                {QStringLiteral("sending"), m_controller->isConversationSending(conversation.id)}});
    return list;
}

// Keeps the order of currentSuggestions(), because selectSuggestion takes the position in that
// list. The free-form entry has its own accessible name, as its label alone would not say that
// typing follows.
QVariantList AiAssistantPageState::suggestions() const
{
    QVariantList list;
    if (!m_controller)
        return list;
    for (const AssistantSuggestion &suggestion : m_controller->currentSuggestions())
        list.append(QVariantMap{{QStringLiteral("label"), withoutBidiControls(suggestion.label)},
                                {QStringLiteral("isOther"), suggestion.isOther},
                                {QStringLiteral("accessibleName"),
                                 suggestion.isOther ? QStringLiteral("其他，自行输入")
                                                    : QStringLiteral("选择") + withoutBidiControls(suggestion.label)}});
    return list;
}

QString AiAssistantPageState::thinkingMode() const
{
    return m_controller ? m_controller->thinkingModeWireValue() : QStringLiteral("medium");
}

// Keeps the order of m_attachments, so a row's position is the index removeAttachment takes.
QVariantList AiAssistantPageState::attachments() const
{
    QVariantList list;
    for (const AssistantInputAttachment &attachment : m_attachments)
        list.append(QVariantMap{{QStringLiteral("name"), attachment.name},
                                {QStringLiteral("kind"), assistantAttachmentKindLabel(attachment)},
                                {QStringLiteral("sizeText"), formatAssistantAttachmentSize(assistantAttachmentSize(attachment))},
                                {QStringLiteral("isImage"), attachment.mimeType.startsWith(QLatin1String("image/"))},
                                {QStringLiteral("isResource"), attachment.isResourceReference()}});
    return list;
}

QVariantList AiAssistantPageState::memories() const
{
    QVariantList list;
    if (!m_controller)
        return list;
    for (const AssistantMemoryEntry &entry : m_controller->memories())
        list.append(QVariantMap{{QStringLiteral("id"), entry.id},
                                {QStringLiteral("content"), withoutBidiControls(entry.content)}});
    return list;
}

// Turns false as soon as the count reaches the limit, so the last free place can still be filled.
bool AiAssistantPageState::canAddMemory() const
{
    return m_controller && m_controller->memories().size() < AiAssistantController::kMaxLiveMemories;
}

// Failure outranks activity: with one failed sync and another attempt running, the state is
// "failing", not "syncing". Without a controller it is "synced".
QString AiAssistantPageState::memorySyncState() const
{
    if (m_controller && m_controller->memorySyncFailures() >= 1)
        return QStringLiteral("failing");
    if (m_controller && m_controller->isSynchronizingMemories())
        return QStringLiteral("syncing");
    return QStringLiteral("synced");
}

bool AiAssistantPageState::libraryLoading() const
{
    return m_library && m_library->isLoading();
}

QString AiAssistantPageState::libraryError() const
{
    return m_library ? m_library->errorText() : QString();
}

// Row positions match resources() at this moment; attachResource, deleteResource and openResource
// take them back as indexes and check them against the list as it is then.
QVariantList AiAssistantPageState::libraryItems() const
{
    QVariantList list;
    if (!m_library)
        return list;
    for (const AssistantResourceItem &item : m_library->resources())
        list.append(QVariantMap{{QStringLiteral("id"), item.id},
                                {QStringLiteral("fileName"), item.fileName},
                                {QStringLiteral("sourceTitle"), item.sourceTitle},
                                {QStringLiteral("sizeText"), formatAssistantAttachmentSize(item.byteCount)}});
    return list;
}

// Lists each study document once, although several conversations may refer to it. The first
// conversation with a key fixes the position, and a later one replaces the content. For the
// sequence A1, B1, A2 the result is A2, B1.
QVariantList AiAssistantPageState::studyDocuments() const
{
    QVariantList list;
    if (!m_controller)
        return list;
    // keys and documents grow in step, so an index found in one is valid in the other.
    QStringList keys;
    QList<AssistantStudyDocument> documents;
    for (const AssistantConversation &conversation : m_controller->studyConversationHistory()) {
        if (!conversation.studyDocument)
            continue;
        const qsizetype at = keys.indexOf(conversation.studyDocument->key);
        if (at >= 0) {
            documents[at] = *conversation.studyDocument;
        } else {
            keys.append(conversation.studyDocument->key);
            documents.append(*conversation.studyDocument);
        }
    }
    // Only key and title go to the view; openStudyDocument finds the full document again by its
    // key.
    for (const AssistantStudyDocument &document : documents)
        list.append(QVariantMap{{QStringLiteral("key"), document.key}, {QStringLiteral("title"), document.title}});
    return list;
}

int AiAssistantPageState::studyDocumentCount() const
{
    return int(studyDocuments().size());
}

// Asks for conversations, not documents: it can be true while studyDocumentCount() is 0, if none
// of the conversations carries a document.
bool AiAssistantPageState::hasStudyHistory() const
{
    return m_controller && !m_controller->studyConversationHistory().isEmpty();
}

// Returns true once the message has been handed to the controller, not when it has been answered.
// False means nothing was started: no controller, neither text nor attachments, or a turn already
// running in this conversation. Attachments alone are enough to send.
bool AiAssistantPageState::send(const QString &text)
{
    if (!m_controller)
        return false;
    const QString trimmed = trimAssistantText(text);
    if (trimmed.isEmpty() && m_attachments.isEmpty())
        return false;
    if (sendingCurrent())
        return false;
    AiAssistantSendOptions options;
    // Copied into the options before the list is cleared, so the composer is empty at once while
    // the send keeps its own attachments.
    options.attachments = m_attachments;
    m_attachments.clear();
    Q_EMIT attachmentsChanged();
    startDetached(m_controller->reportingFailures(m_controller->send(trimmed, options)), lcAssistant, "send");
    Q_EMIT scrollToEndRequested();
    return true;
}

// Handles a tap on a suggestion and tells the caller what is left to do: "none" for nothing,
// "focus" to let the user type, "fill:" plus a text to put into the composer, or "sent" when the
// message is on its way.
QString AiAssistantPageState::selectSuggestion(int index, const QString &composerText)
{
    const QList<AssistantSuggestion> list = m_controller ? m_controller->currentSuggestions() : QList<AssistantSuggestion>{};
    if (index < 0 || index >= list.size())
        return QStringLiteral("none");
    const AssistantSuggestion &suggestion = list.at(index);
    if (suggestion.isOther)
        return QStringLiteral("focus");
    if (sendingCurrent())
        return QStringLiteral("none");
    // Text already typed must not be overtaken by a suggestion, so the composer only gets the
    // focus.
    if (!composerText.trimmed().isEmpty())
        return QStringLiteral("focus");
    // Attachments are waiting, and sending the suggestion now would leave them behind. The text is
    // returned for the composer instead. It may contain colons itself, so only the leading "fill:"
    // should be cut off.
    if (!m_attachments.isEmpty())
        return QStringLiteral("fill:") + suggestion.message;
    startDetached(m_controller->reportingFailures(m_controller->send(suggestion.message)), lcAssistant, "send");
    Q_EMIT scrollToEndRequested();
    return QStringLiteral("sent");
}

// Takes the new attachments as a whole or not at all. The limit check sees the present ones
// together with the additions, and its text is shown when it refuses.
void AiAssistantPageState::addAttachments(const QList<AssistantInputAttachment> &added)
{
    if (added.isEmpty())
        return;
    if (const std::optional<QString> refusal = assistantAttachmentLimitError(m_attachments, added)) {
        reportError(*refusal);
        return;
    }
    m_attachments += added;
    Q_EMIT attachmentsChanged();
}

void AiAssistantPageState::removeAttachment(int index)
{
    if (index < 0 || index >= m_attachments.size())
        return;
    m_attachments.removeAt(index);
    Q_EMIT attachmentsChanged();
}

// Converts the paths first and adds them in one go, so one unreadable or unsupported file rejects
// the whole selection. It has no co_await, so the files are read before it returns, in the
// caller's thread.
QCoro::Task<> AiAssistantPageState::addPickedFiles(QStringList paths)
{
    QList<AssistantInputAttachment> picked;
    try {
        // Paths beyond the maximum are not read at all. Attachments already in the composer are
        // not counted here; addAttachments does that.
        for (const QString &path : paths.mid(0, kAssistantMaxAttachments))
            picked.append(pickedAttachment(path));
    } catch (...) {
        logCurrentFailure(lcAssistant, QStringLiteral("adding picked files"));
        report(std::current_exception());
        co_return;
    }
    addAttachments(picked);
}

void AiAssistantPageState::pickFiles()
{
    const Lifetime::Guard alive = m_lifetime.guard();
    // The lambda captures nothing and receives the object and the guard as parameters. Parameters
    // are copied into the coroutine frame, whereas captures would live in the temporary lambda
    // object and be gone after the first suspension.
    startDetached(reportingFailures([](AiAssistantPageState *self, Lifetime::Guard alive) -> QCoro::Task<> {
        FilePickers::OpenRequest request{QStringLiteral("添加文件"), assistantPickerExtensions(), true};
        const QStringList paths = co_await FilePickers::current().pickOpenFiles(self->m_page, request);
        // An empty list means nothing was chosen and ends quietly. The guard is tested first
        // because the picker can stay open longer than the page.
        if (!alive || paths.isEmpty())
            co_return;
        co_await self->addPickedFiles(paths);
    }(this, alive)), lcAssistant, "pickFiles");
}

void AiAssistantPageState::pickPhotos()
{
    startDetached(reportingFailures(runPickPhotos(false)), lcAssistant, "runPickPhotos");
}

void AiAssistantPageState::pickCamera()
{
    startDetached(reportingFailures(runPickPhotos(true)), lcAssistant, "runPickPhotos");
}

QCoro::Task<> AiAssistantPageState::runPickPhotos(bool camera)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    if (camera) {
        // A desktop computer has no camera the program can use.
        reportError(QStringLiteral("当前设备无法使用相机。"));
        co_return;
    }
    // The extensions only steer the dialog; pickedImage decides by the returned file name whether
    // an image is accepted.
    FilePickers::OpenRequest request{QStringLiteral("添加照片"), {"jpg", "jpeg", "png", "webp", "gif", "heic"}, true};
    const QStringList paths = co_await FilePickers::current().pickOpenFiles(m_page, request);
    if (!alive || paths.isEmpty())
        co_return;
    QList<AssistantInputAttachment> picked;
    // As with files, the first failure discards the whole selection, since addAttachments is
    // reached only after the loop.
    try {
        for (const QString &path : paths.mid(0, kAssistantMaxAttachments))
            picked.append(pickedImage(path));
    } catch (...) {
        logCurrentFailure(lcAssistant, QStringLiteral("picking photos"));
        report(std::current_exception());
        co_return;
    }
    addAttachments(picked);
}

void AiAssistantPageState::chooseThinkingMode(const QString &mode)
{
    if (!m_controller)
        return;
    // Any word other than "low" and "high" selects medium, so an unknown value from the view
    // cannot fail.
    const AssistantThinkingMode value = mode == QLatin1String("low")    ? AssistantThinkingMode::low
                                        : mode == QLatin1String("high") ? AssistantThinkingMode::high
                                                                        : AssistantThinkingMode::medium;
    startDetached(m_controller->reportingFailures(m_controller->setThinkingMode(value)),
                  lcAssistant, "setThinkingMode");
}

// Turns the two positions from the view back into an action and ignores them when either no longer
// exists. The action is copied into the task, so later model changes do not affect it.
void AiAssistantPageState::runAction(int messageIndex, int actionIndex)
{
    const std::optional<AssistantStoredMessage> message = messageAt(messageIndex);
    if (!message || actionIndex < 0 || actionIndex >= message->actions.size())
        return;
    startDetached(reportingFailures(previewAction(message->actions.at(actionIndex))), lcAssistant, "previewAction");
}

// Resolves a link id from the reply against the actions of that same message. An unknown id gives
// -1 and is ignored, so a link can only start an action the message really carries.
void AiAssistantPageState::runActionLink(int messageIndex, const QString &actionId)
{
    const std::optional<AssistantStoredMessage> message = messageAt(messageIndex);
    if (!message)
        return;
    const int index = assistantActionLinkLookup(message->actions).value(actionId, -1);
    if (index >= 0)
        startDetached(reportingFailures(previewAction(message->actions.at(index))), lcAssistant, "previewAction");
}

// Copies the text without bidirectional controls, so the clipboard holds what the message shows.
void AiAssistantPageState::copyMessage(int messageIndex)
{
    if (const std::optional<AssistantStoredMessage> message = messageAt(messageIndex)) {
        QGuiApplication::clipboard()->setText(withoutBidiControls(message->content));
        Q_EMIT toastRequested(QStringLiteral("已复制"));
    }
}

void AiAssistantPageState::editMessage(int messageIndex, const QString &text)
{
    if (!m_controller || text.trimmed().isEmpty())
        return;
    const Lifetime::Guard alive = m_lifetime.guard();
    // Coroutine parameters instead of captures, as in pickFiles. The edited text is taken by value
    // because the caller's string may be gone after the first wait.
    startDetached(reportingFailures([](AiAssistantPageState *self, Lifetime::Guard alive, int index, QString edited) -> QCoro::Task<> {
        co_await self->m_controller->editUserMessage(index, edited.trimmed());
        if (alive)
            Q_EMIT self->scrollToEndRequested();
    }(this, alive, messageIndex, text)), lcAssistant, "editMessage");
}

void AiAssistantPageState::regenerate(int messageIndex)
{
    if (m_controller)
        startDetached(m_controller->reportingFailures(m_controller->regenerateAssistantMessage(messageIndex)),
                      lcAssistant, "regenerateAssistantMessage");
}

void AiAssistantPageState::setFeedback(int messageIndex, const QString &feedback)
{
    if (!m_controller)
        return;
    // Stays empty for any word other than "up" and "down", and the controller is then given no
    // value instead of a vote.
    std::optional<AssistantMessageFeedback> value;
    if (feedback == QLatin1String("up"))
        value = AssistantMessageFeedback::up;
    else if (feedback == QLatin1String("down"))
        value = AssistantMessageFeedback::down;
    startDetached(m_controller->reportingFailures(m_controller->setMessageFeedback(messageIndex, value)),
                  lcAssistant, "setMessageFeedback");
}

void AiAssistantPageState::retry(int messageIndex)
{
    if (m_controller)
        startDetached(m_controller->reportingFailures(m_controller->retryFailedMessage(messageIndex)),
                      lcAssistant, "retryFailedMessage");
}

// The text comes from the caller, not from the stored suggestion, so a version the user has
// reworded is what gets saved. Blank text is ignored.
void AiAssistantPageState::saveMemorySuggestion(int messageIndex, int suggestionIndex, const QString &content)
{
    if (m_controller && !content.trimmed().isEmpty())
        startDetached(reportingFailures(m_controller->saveMemorySuggestion(messageIndex, suggestionIndex, content.trimmed())),
                      lcAssistant, "saveMemorySuggestion");
}

void AiAssistantPageState::dismissMemorySuggestion(int messageIndex, int suggestionIndex)
{
    if (m_controller)
        startDetached(reportingFailures(m_controller->dismissMemorySuggestion(messageIndex, suggestionIndex)),
                      lcAssistant, "dismissMemorySuggestion");
}

void AiAssistantPageState::startNewConversation()
{
    if (!m_controller)
        return;
    const Lifetime::Guard alive = m_lifetime.guard();
    // Drawer and scroll position change only after the controller has finished. If it throws, the
    // drawer stays as it is and the failure is reported.
    startDetached(reportingFailures([](AiAssistantPageState *self, Lifetime::Guard alive) -> QCoro::Task<> {
        co_await self->m_controller->startNewConversation();
        if (!alive)
            co_return;
        Q_EMIT self->drawerCloseRequested();
        Q_EMIT self->scrollToEndRequested();
    }(this, alive)), lcAssistant, "startNewConversation");
}

void AiAssistantPageState::selectConversation(const QString &id)
{
    if (!m_controller)
        return;
    m_controller->selectConversation(id);
    Q_EMIT drawerCloseRequested();
    Q_EMIT scrollToEndRequested();
}

void AiAssistantPageState::deleteConversation(const QString &id)
{
    if (m_controller)
        startDetached(reportingFailures(m_controller->deleteConversation(id)), lcAssistant, "deleteConversation");
}

void AiAssistantPageState::clearHistory()
{
    startDetached(reportingFailures(runConfirmedClear()), lcAssistant, "runConfirmedClear");
}

// Asks first, then clears. The controller is tested after the dialog because it may have gone
// while the question was open.
QCoro::Task<> AiAssistantPageState::runConfirmedClear()
{
    const Lifetime::Guard alive = m_lifetime.guard();
    const bool confirmed = co_await askConfirmation(
        m_page, {QStringLiteral("清空历史？"), QStringLiteral("本机保存的Pirra问答将被删除。"), QStringLiteral("清空"),
                 QStringLiteral("取消"), true});
    if (!confirmed || !alive || !m_controller)
        co_return;
    co_await m_controller->clearHistory();
    // Clearing is a second wait, so the guard is tested once more before the signal is emitted.
    if (alive)
        Q_EMIT drawerCloseRequested();
}

void AiAssistantPageState::selectBranch(int index)
{
    if (!m_controller)
        return;
    m_controller->selectBranch(index);
    Q_EMIT scrollToEndRequested();
}

// Takes a position in studyDocuments() and goes from there to the key, since the view's list holds
// no full documents. The key is then looked up in the conversation history, and the newest copy
// goes to the callback. For A1, B1, A2, index 0 opens A2.
void AiAssistantPageState::openStudyDocument(int index)
{
    if (!m_controller)
        return;
    const QVariantList documents = studyDocuments();
    if (index < 0 || index >= documents.size() || !m_inputs.openStudyDocument)
        return;
    const QString key = documents.at(index).toMap().value(QStringLiteral("key")).toString();
    for (const AssistantConversation &conversation : m_controller->studyConversationHistory()) {
        if (conversation.studyDocument && conversation.studyDocument->key == key) {
            // A copy, so the document stays valid after the loops, independent of the history it
            // was read from.
            AssistantStudyDocument document = *conversation.studyDocument;
            // The last conversation of a document holds its newest copy.
            for (const AssistantConversation &later : m_controller->studyConversationHistory()) {
                if (later.studyDocument && later.studyDocument->key == key)
                    document = *later.studyDocument;
            }
            Q_EMIT drawerCloseRequested();
            startDetached(reportingFailures(m_inputs.openStudyDocument(document)), lcAssistant, "openStudyDocument");
            return;
        }
    }
}

void AiAssistantPageState::addMemory(const QString &content)
{
    if (m_controller && !content.trimmed().isEmpty())
        startDetached(reportingFailures(m_controller->addMemory(content.trimmed())), lcAssistant, "addMemory");
}

// Blank text leaves the entry as it is; it is not taken as a request to delete it.
void AiAssistantPageState::updateMemory(const QString &id, const QString &content)
{
    if (m_controller && !content.trimmed().isEmpty())
        startDetached(reportingFailures(m_controller->updateMemory(id, content.trimmed())),
                      lcAssistant, "updateMemory");
}

void AiAssistantPageState::deleteMemory(const QString &id)
{
    startDetached(reportingFailures(runMemoryDelete(id)), lcAssistant, "runMemoryDelete");
}

// Takes the id by value, because the reference passed to deleteMemory need not outlive the
// confirmation dialog.
QCoro::Task<> AiAssistantPageState::runMemoryDelete(QString id)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    const bool confirmed = co_await askConfirmation(
        m_page, {QStringLiteral("删除记忆？"), QString(), QStringLiteral("删除"), QStringLiteral("取消"), true});
    if (confirmed && alive && m_controller)
        co_await m_controller->deleteMemory(id);
}

void AiAssistantPageState::attachResource(int index)
{
    if (!m_library) {
        reportError(QStringLiteral("Pirra资源库暂不可用。"));
        return;
    }
    if (index < 0 || index >= m_library->resources().size())
        return;
    try {
        // Creates the attachment from the resource's id and may throw, which the handler below
        // reports. A refused limit does not throw: addAttachments reports it itself, and the
        // drawer still closes.
        addAttachments({m_library->createReferenceAttachment(m_library->resources().at(index).id)});
        Q_EMIT drawerCloseRequested();
    } catch (...) {
        logCurrentFailure(lcAssistant, QStringLiteral("attaching a resource"));
        report(std::current_exception());
    }
}

void AiAssistantPageState::deleteResource(int index)
{
    if (!m_library || index < 0 || index >= m_library->resources().size())
        return;
    // The item is copied now, not looked up after the dialog. If the list changes while the
    // question is open, the resource named in it is still the one removed.
    startDetached(reportingFailures(runResourceDelete(m_library->resources().at(index))),
                  lcAssistant, "runResourceDelete");
}

QCoro::Task<> AiAssistantPageState::runResourceDelete(AssistantResourceItem item)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    const bool confirmed = co_await askConfirmation(
        m_page, {QStringLiteral("删除资源？"),
                 QStringLiteral("“") + item.fileName + QStringLiteral("”会从这台设备的Pirra资源库中删除。"),
                 QStringLiteral("删除"), QStringLiteral("取消"), true});
    if (confirmed && alive && m_library)
        co_await m_library->remove(item);
}

void AiAssistantPageState::openResource(int index)
{
    if (!m_library || index < 0 || index >= m_library->resources().size())
        return;
    startDetached(reportingFailures(runResourceOpen(m_library->resources().at(index))), lcAssistant, "runResourceOpen");
}

// Handles a PlatformError itself so that it can offer a fallback text; other exceptions go on to
// the reportingFailures wrapper around this task. Without native actions it does nothing.
QCoro::Task<> AiAssistantPageState::runResourceOpen(AssistantResourceItem item)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    if (!m_inputs.nativeActions)
        co_return;
    try {
        co_await m_inputs.nativeActions->openFile(item.path, item.mimeType);
    } catch (const PlatformError &error) {
        logCurrentFailure(lcPlatform, QStringLiteral("opening a resource"));
        // Uses the platform's own message when there is one and a general sentence when it is
        // empty, so the user does not face a blank error.
        if (alive)
            reportError(error.message().isEmpty() ? QStringLiteral("无法打开这个资源。") : error.message());
    }
}

} // namespace velmira
