/*
 * Keeps the assistant's state for the signed-in user: conversations, memories, thinking mode,
 * consent and the turns in progress. The state belongs to m_owner, and m_generation goes up when
 * the owner changes, the assistant is switched off or the object is disposed, so that a coroutine
 * that resumes can tell its result is stale. A start-up shows what the local stores hold, then
 * settles the consent, synchronises history and memories and loads the service limits. Saved edits
 * change the lists in memory first, signal the change, write to the store and then queue a
 * synchronisation with what the store gave back.
 */
#include "assistant/state/ai_assistant_controller.h"

#include "core/clock.h"
#include "core/detached_task.h"
#include "core/failure_log.h"
#include "core/format_error.h"
#include "core/preference_store.h"
#include "assistant/services/assistant_local_stores.h"
#include "services/usage_sync_service.h"
#include "state/app_session_controller.h"
#include "assistant/state/assistant_context_builder.h"
#include "assistant/state/assistant_context_tools.h"
#include "assistant/services/assistant_history_merge.h"
#include "timetable/state/ta_course_controller.h"

#include <QRandomGenerator>

#include <algorithm>

namespace velmira {

namespace {

const QString kNewConversationTitle = QStringLiteral("新对话");
const QString kSwitchedOffNotice = QStringLiteral("Pirra已停用。重新打开Pirra可再次启用。");
// The limit of 50 is written into the text and not built from kMaxLiveMemories, so the two have to
// be changed together.
const QString kMemoryLimitNotice = QStringLiteral("Pirra最多保存 50 条记忆。");
const QString kHistorySyncStartupNotice = QStringLiteral("本机对话已保留，跨设备同步暂时不可用。");
const QString kMemorySyncStartupNotice = QStringLiteral("本机记忆已保留，跨设备同步暂时不可用。");

// The default source for ids when the options bring none. It draws from the operating system's
// generator, which needs no seeding.
QByteArray systemRandomBytes(int count)
{
    // Leaving the bytes uninitialised is fine because the loop below writes each of them.
    QByteArray bytes(count, Qt::Uninitialized);
    // The bound is exclusive, so the values run from 0 to 255 and the cast to char keeps all eight
    // bits.
    for (int i = 0; i < count; ++i)
        bytes[i] = char(QRandomGenerator::system()->bounded(256));
    return bytes;
}

// Built on the first call and then shared by the controllers that were given no location service
// of their own.
QtLocationSource &deviceLocationSource()
{
    static QtLocationSource source;
    return source;
}

} // namespace

// The activities are replaced in any case, even by an empty list, while the retry count changes
// only when one is given. A given 0 counts as a value and resets it.
AiAssistantPendingTurn AiAssistantPendingTurn::copyWith(QList<AssistantActivity> newActivities,
                                                        std::optional<int> newRetryCount) const
{
    AiAssistantPendingTurn copy = *this;
    copy.activities = std::move(newActivities);
    if (newRetryCount)
        copy.retryCount = *newRetryCount;
    return copy;
}

// Options left empty fall back to the system clock, that clock's delay, the system's random bytes
// and the device location. The constructor reads nothing but the ids of deleted conversations; the
// conversations, memories and consent wait for initialize().
AiAssistantController::AiAssistantController(AssistantContextCoordinator &contextCoordinator,
                                             RemoteAiAssistantService &service, AppSessionController &session,
                                             TaCourseController &taCourses, PreferenceStore &preferences,
                                             Options options, QObject *parent)
    : QObject(parent), m_session(&session), m_taCourses(&taCourses), m_service(&service),
      m_preferences(&preferences), m_clock(options.clock ? options.clock : &SystemClock::instance()),
      m_delay(std::move(options.delay)), m_randomBytes(std::move(options.randomBytes)),
      m_location(std::move(options.location)), m_startup(std::make_unique<SingleFlight<void>>()),
      m_historyChain(std::make_unique<SerialChain>()), m_preferenceChain(std::make_unique<SerialChain>())
{
    if (!m_delay) {
        // The lambda captures the clock and not this, so a delay can be asked for without reaching
        // into the controller. The clock has to outlive the copies of the function.
        Clock *clock = m_clock;
        m_delay = [clock](std::chrono::milliseconds duration) { return clock->delay(duration); };
    }
    if (!m_randomBytes)
        m_randomBytes = &systemRandomBytes;
    if (!m_location)
        m_location = std::make_shared<GeolocatorAssistantLocationService>(deviceLocationSource());
    m_contextBuilder = std::make_shared<AssistantContextBuilder>(session, contextCoordinator, taCourses, *m_clock);
    m_historyStore = std::make_shared<SharedPreferencesAssistantHistoryStore>(preferences);
    m_memoryStore = std::make_shared<SharedPreferencesAssistantMemoryStore>(preferences);
    m_thinkingModeStore = std::make_shared<SharedPreferencesAssistantThinkingModeStore>(preferences);
    // The first owner is taken here because handleSessionChanged() acts only on a difference from
    // m_owner. A user who is signed in already causes no reset, so the deleted ids are loaded here
    // as well.
    m_owner = sessionOwner();
    if (m_owner)
        m_deletedConversationIds = assistant_merge::DeletedConversationStore(preferences).load(*m_owner);
    connect(&session, &AppSessionController::changed, this, &AiAssistantController::handleSessionChanged);
    // Pirra has one switch for every window: one switched off or on in
    // another window is followed here.
    connect(&service, &RemoteAiAssistantService::consentChanged, this, [this] {
        startDetached(followConsentSwitch(), lcAssistant, "followConsentSwitch");
    });
}

// dispose() does nothing the second time, so a controller may be disposed explicitly before it is
// destroyed.
AiAssistantController::~AiAssistantController()
{
    dispose();
}

// ---- Getters -----------------------------------------------------------------------

QList<AssistantConversation> AiAssistantController::conversationHistory() const
{
    // Conversations without messages are left out, so a freshly started one appears in the history
    // only once something has been said in it. The order is that of m_conversations.
    QList<AssistantConversation> result;
    for (const AssistantConversation &conversation : m_conversations) {
        if (conversation.kind == AssistantConversationKind::general && !conversation.messages.isEmpty())
            result.append(conversation);
    }
    return result;
}

QList<AssistantConversation> AiAssistantController::studyConversationHistory() const
{
    QList<AssistantConversation> result;
    for (const AssistantConversation &conversation : m_conversations) {
        if (conversation.kind == AssistantConversationKind::study && !conversation.messages.isEmpty())
            result.append(conversation);
    }
    return result;
}

// Gives -1 for an unknown id. The index holds only until the list changes next:
// replaceConversation() sorts it and trimConversationHistory() removes entries, so look it up
// again after either, and after a co_await.
int AiAssistantController::conversationIndex(const QString &id) const
{
    for (qsizetype i = 0; i < m_conversations.size(); ++i) {
        if (m_conversations.at(i).id == id)
            return int(i);
    }
    return -1;
}

std::optional<AssistantConversation> AiAssistantController::conversationById(const QString &id) const
{
    const int index = conversationIndex(id);
    if (index < 0)
        return std::nullopt;
    return m_conversations.at(index);
}

// Gives a copy, so a change to it shows nowhere until replaceConversation() puts it back. An id
// whose conversation has left the list gives none, like no selection.
std::optional<AssistantConversation> AiAssistantController::currentConversation() const
{
    if (!m_currentConversationId)
        return std::nullopt;
    return conversationById(*m_currentConversationId);
}

namespace {
// The source of a branch carries no group id, so its own id names the group. If A is branched into
// B, B gets the group A; if B is branched into C, C gets A too. All three stay in one flat group
// instead of forming a chain.
QString branchGroupOf(const AssistantConversation &conversation)
{
    return conversation.branchGroupId.value_or(conversation.id);
}
} // namespace

QList<AssistantConversation> AiAssistantController::currentConversationBranches() const
{
    const std::optional<AssistantConversation> current = currentConversation();
    if (!current)
        return {};
    const QString group = branchGroupOf(*current);
    QList<AssistantConversation> branches;
    for (const AssistantConversation &conversation : m_conversations) {
        if (branchGroupOf(conversation) == group)
            branches.append(conversation);
    }
    // The order is by creation, not by last update, so the position of a branch stays the same
    // when it is written to. The sort is stable, which leaves two branches of the same instant in
    // list order.
    std::stable_sort(branches.begin(), branches.end(),
                     [](const AssistantConversation &a, const AssistantConversation &b) {
                         if (a.createdAt != b.createdAt)
                             return a.createdAt < b.createdAt;
                         // Made in the same instant: the source comes first.
                         return !a.branchGroupId && b.branchGroupId;
                     });
    return branches;
}

// The position within currentConversationBranches(), which is also what selectBranch() expects.
// Without a current conversation the list is empty and the result is -1.
int AiAssistantController::currentBranchIndex() const
{
    const QList<AssistantConversation> branches = currentConversationBranches();
    for (qsizetype i = 0; i < branches.size(); ++i) {
        if (branches.at(i).id == m_currentConversationId)
            return int(i);
    }
    return -1;
}

// Only the last message counts, and only if the assistant wrote it. As soon as a user message
// follows, the suggestions of the earlier answer are gone from here, although the message still
// holds them.
QList<AssistantSuggestion> AiAssistantController::currentSuggestions() const
{
    const std::optional<AssistantConversation> current = currentConversation();
    if (!current || current->messages.isEmpty() || current->messages.last().role != QLatin1String("assistant"))
        return {};
    return current->messages.last().suggestions;
}

std::optional<AiAssistantPendingTurn> AiAssistantController::pendingTurn() const
{
    if (!m_currentConversationId)
        return std::nullopt;
    return pendingTurnForConversation(*m_currentConversationId);
}

// Gives a snapshot of the turn; later progress is not seen through it, so it has to be fetched
// again after a change signal.
std::optional<AiAssistantPendingTurn> AiAssistantController::pendingTurnForConversation(const QString &id) const
{
    const auto it = m_pendingTurns.constFind(id);
    if (it == m_pendingTurns.constEnd())
        return std::nullopt;
    return *it;
}

bool AiAssistantController::isConversationSending(const QString &id) const
{
    return m_pendingTurns.contains(id);
}

bool AiAssistantController::isSendingCurrentConversation() const
{
    return m_currentConversationId && m_pendingTurns.contains(*m_currentConversationId);
}

// Deleted memories stay in m_memoryEntries as marked entries, since the stores and the
// synchronisation need them. This is the view without them, newest change first, and its size is
// what the memory limit is compared with.
QList<AssistantMemoryEntry> AiAssistantController::memories() const
{
    QList<AssistantMemoryEntry> live;
    for (const AssistantMemoryEntry &entry : m_memoryEntries) {
        if (!entry.deleted)
            live.append(entry);
    }
    std::stable_sort(live.begin(), live.end(), [](const AssistantMemoryEntry &a, const AssistantMemoryEntry &b) {
        return a.updatedAt > b.updatedAt;
    });
    return live;
}

QString AiAssistantController::thinkingModeWireValue() const
{
    return assistantThinkingModeWireValue(m_thinkingMode);
}

bool AiAssistantController::isSynchronizingMemories() const
{
    // Three phases count as one: the start-up's own synchronisation, a runner at work (0 means
    // none), and a snapshot still waiting for its turn.
    return m_startupMemorySync || m_memoryRunner != 0 || m_pendingMemorySnapshot.has_value();
}

// ---- Owner and notices -----------------------------------------------------------

void AiAssistantController::notify()
{
    // Coroutines may still come here after dispose(); nothing is emitted then.
    if (!m_disposed)
        Q_EMIT changed();
}

// An empty m_owner equals no name, so the answer is also false while nobody is signed in.
bool AiAssistantController::isCurrentOwner(const QString &owner) const
{
    return !m_disposed && m_owner == owner;
}

// The owner alone is not enough. If a user signs out and in again during a request, the name
// matches once more, but two resets have raised the generation, say from 5 to 7, and the old
// request is recognised as stale. A switch-off raises it without any change of owner.
bool AiAssistantController::isCurrent(const QString &owner, quint64 generation) const
{
    return isCurrentOwner(owner) && m_generation == generation;
}

// Trimmed and lower-cased, because the result serves as the key of the stores: " Alice " and
// "alice" are the same owner. A name of nothing but spaces counts as nobody signed in.
std::optional<QString> AiAssistantController::sessionOwner() const
{
    if (!m_session)
        return std::nullopt;
    const QString owner = m_session->userName().trimmed().toLower();
    if (owner.isEmpty())
        return std::nullopt;
    return owner;
}

// The session signals other changes too, so the state is thrown away only when the normalised
// owner differs.
void AiAssistantController::handleSessionChanged()
{
    if (m_disposed)
        return;
    const std::optional<QString> owner = sessionOwner();
    if (owner != m_owner)
        resetForOwner(owner);
}

// Drops all that belonged to the former owner, in memory only; the stores are left alone. A new
// member that depends on the user has to be reset here as well, or it will show under the next
// account.
void AiAssistantController::resetForOwner(const std::optional<QString> &owner)
{
    // Raised before anything else is replaced, so that coroutines still running for the former
    // owner fail isCurrent() when they resume.
    ++m_generation;
    m_owner = owner;
    m_initializedOwner.reset();
    // A fresh flight keeps the next initialize() from joining a start-up that still runs for the
    // former owner.
    m_startup = std::make_unique<SingleFlight<void>>();
    m_leftSwitchedOff = false;
    m_conversations.clear();
    m_currentConversationId.reset();
    m_capabilities.reset();
    m_quota.reset();
    m_pendingTurns.clear();
    m_memoryEntries.clear();
    m_historyVersion = 0;
    m_memoryVersion = 0;
    m_historyRunner = 0;
    m_pendingHistorySnapshot.reset();
    m_historySyncFailures = 0;
    m_memoryRunner = 0;
    m_pendingMemorySnapshot.reset();
    m_memorySyncFailures = 0;
    m_startupMemorySync = false;
    // Loaded at once and not during start-up, because showing the stored conversations already
    // depends on knowing which ones were deleted.
    m_deletedConversationIds = owner ? assistant_merge::DeletedConversationStore(*m_preferences).load(*owner)
                                     : QSet<QString>();
    m_assistantLoading = false;
    // Counts as on until a start-up finds a switch-off, so the page is not taken for switched off
    // right after a change of account.
    m_assistantEnabled = true;
    m_thinkingMode = kDefaultAssistantThinkingMode;
    m_errorMessage.reset();
    notify();
}

// The listed types carry their own text as a QString. Anything else gives what() read as UTF-8, or
// the general notice if that is empty. A new exception type with a text for the user needs a
// branch here.
QString AiAssistantController::displayError(const std::exception &error)
{
    if (const auto *e = dynamic_cast<const AiAssistantException *>(&error))
        return e->message();
    if (const auto *e = dynamic_cast<const AiAssistantToolExecutionException *>(&error))
        return e->message();
    if (const auto *e = dynamic_cast<const AssistantLocationException *>(&error))
        return e->message();
    if (const auto *e = dynamic_cast<const AssistantHistoryException *>(&error))
        return e->message();
    if (const auto *e = dynamic_cast<const FormatError *>(&error))
        return e->message();
    const QString text = QString::fromUtf8(error.what());
    return text.isEmpty() ? QStringLiteral("Pirra暂时不可用。") : text;
}

// Rethrows to get the type back, since an exception_ptr cannot be inspected. No exception at all,
// and one not derived from std::exception, both give the general notice.
QString AiAssistantController::displayError(std::exception_ptr error)
{
    const QString unavailable = QStringLiteral("Pirra暂时不可用。");
    if (!error)
        return unavailable;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return displayError(e);
    } catch (...) {
        return unavailable;
    }
}

void AiAssistantController::reportError(std::exception_ptr error)
{
    reportError(displayError(error));
}

// An empty message is replaced, so that a reported failure always leaves some text to show.
void AiAssistantController::reportError(const QString &message)
{
    if (m_disposed)
        return;
    m_errorMessage = message.isEmpty() ? QStringLiteral("Pirra暂时不可用。") : message;
    notify();
}

// Without an error there is nothing to signal, which spares the listeners a needless refresh.
void AiAssistantController::clearError()
{
    if (!m_errorMessage)
        return;
    m_errorMessage.reset();
    notify();
}

// For tasks nobody awaits: their failure becomes the error message shown. The lifetime guard goes
// along because the handler captures this.
QCoro::Task<> AiAssistantController::reportingFailures(QCoro::Task<> task)
{
    return velmira::reportingFailures(
        std::move(task), m_lifetime.guard(), [this](std::exception_ptr failure) { reportError(failure); },
        lcAssistant, "an assistant task");
}

// Sets the flag first, so that notify() is silent and a repeated call returns early. Raising the
// generation makes running coroutines give up at their next check, and the disconnects stop
// session and consent changes from starting new work.
void AiAssistantController::dispose()
{
    if (m_disposed)
        return;
    m_disposed = true;
    ++m_generation;
    m_pendingTurns.clear();
    if (m_session)
        disconnect(m_session, nullptr, this, nullptr);
    if (m_service)
        disconnect(m_service, nullptr, this, nullptr);
}

// ---- Start-up ----------------------------------------------------------------------

QCoro::Task<> AiAssistantController::initialize(bool openedByUser)
{
    const std::optional<QString> owner = sessionOwner();
    // Without an account no start-up can run; the loading flag is cleared here because no later
    // step would do it.
    if (!owner) {
        m_errorMessage = QStringLiteral("当前登录账号不可用。");
        m_assistantLoading = false;
        notify();
        co_return;
    }
    // The session may have moved on before its change signal was handled, so the state is brought
    // in line here too.
    if (owner != m_owner)
        resetForOwner(owner);
    // These copies live in the coroutine's frame. After a co_await the controller may be gone, so
    // the guard is asked before anything is reached through self.
    AiAssistantController *const self = this;
    const Lifetime::Guard alive = m_lifetime.guard();
    if (m_initializedOwner == owner) {
        // Switched off in another window since (each window has its own
        // controller): this window is off as well, unless the user opens
        // the assistant here, which starts it again and so turns it on.
        QPointer<RemoteAiAssistantService> service = m_service;
        if (!service || !co_await service->isSwitchedOff(*owner))
            co_return;
        // The owner may have changed, or another call may have begun a new start-up, while the
        // switch was being read.
        if (!alive || !self->isCurrentOwner(*owner) || self->m_initializedOwner != owner)
            co_return;
        if (!openedByUser) {
            showSwitchedOff();
            co_return;
        }
        // Forgets that the owner was ready, so that the code below runs a full start-up and the
        // check after it does not take the old readiness for a new one.
        m_initializedOwner.reset();
    }
    const bool joining = m_startup->isRunning();
    // Worked out before the next statement, which sets m_startupOpenedByUser and would hide that
    // the run joined was not begun by a user.
    const bool joinedWithoutUser = joining && !m_startupOpenedByUser;
    // A run in flight that has not asked about the consent yet enables the
    // assistant for the user who joined it.
    m_startupOpenedByUser = joining ? m_startupOpenedByUser || openedByUser : openedByUser;
    const QString ownerValue = *owner;
    const quint64 generation = m_generation;
    SingleFlight<void> *startup = m_startup.get();
    // Holds copies of the owner and the generation, so the run keeps to the account it was started
    // for even if another one signs in before it gets going.
    std::function<QCoro::Task<>()> run = [self, alive, ownerValue, generation, openedByUser]() -> QCoro::Task<> {
        if (alive)
            co_await self->initializeOwner(ownerValue, generation, openedByUser);
    };
    // A caller that joins waits for the run in flight and its own function is not the one that
    // counts. Its wish to open the assistant reaches that run only through m_startupOpenedByUser.
    co_await startup->run(std::move(run));
    // A start-up of the home page left a switched-off account off; the user
    // opening the assistant now runs one that enables it.
    if (openedByUser && joinedWithoutUser && alive && self->isCurrentOwner(ownerValue)
        && self->m_initializedOwner != ownerValue && self->m_leftSwitchedOff)
        co_await self->initialize(true);
}

// What the start-up read from this device's stores.
struct AiAssistantController::StoredOwnerState {
    Conversations conversations;
    AssistantThinkingMode mode = AssistantThinkingMode::medium;
    QList<AssistantMemoryEntry> memories;
};

// Runs the stages one after another; none or false from a stage ends the start-up. Such an early
// return also skips the last block, so a stage that stops a start-up which is still current has to
// clear the loading flag itself, as the consent stage does on a switch-off.
QCoro::Task<> AiAssistantController::initializeOwner(QString owner, quint64 generation, bool openedByUser)
{
    AiAssistantController *const self = this;
    const Lifetime::Guard alive = m_lifetime.guard();
    // Refers to locals of this coroutine. The stages may take it by reference because each of them
    // is awaited here, while the frame is alive.
    const std::function<bool()> current = [&] { return alive && self->isCurrent(owner, generation); };
    showStartupLoading(openedByUser);
    RemoteAiAssistantService *service = m_service.data();
    // Shared copies keep the stores alive across the awaits even if the controller is destroyed
    // meanwhile.
    const std::shared_ptr<SharedPreferencesAssistantHistoryStore> historyStore = m_historyStore;
    const std::shared_ptr<SharedPreferencesAssistantMemoryStore> memoryStore = m_memoryStore;
    const std::shared_ptr<SharedPreferencesAssistantThinkingModeStore> modeStore = m_thinkingModeStore;
    try {
        const std::optional<StoredOwnerState> stored =
            co_await loadStoredOwnerState(owner, historyStore, modeStore, memoryStore, current);
        if (!stored)
            co_return;
        // The local state is shown before the first request to the service, so the user sees the
        // stored conversations even when the service cannot be reached.
        const Conversations kept = showStoredOwnerState(*stored);
        if (!co_await settleStartupConsent(service, owner, generation, alive, current))
            co_return;
        const std::optional<bool> historyFailed = co_await syncHistoryAtStartup(owner, generation, kept, current);
        if (!historyFailed)
            co_return;
        if (!co_await syncMemoriesAtStartup(owner, generation, stored->memories, current))
            co_return;
        if (!co_await loadServiceLimits(service, owner, modeStore, current))
            co_return;
        // Comes last, so a failure in any stage before it leaves the owner not ready and the next
        // initialize() runs the whole start-up again.
        markOwnerReady(owner, *historyFailed);
    } catch (...) {
        logCurrentFailure(lcAssistant, QStringLiteral("preparing the assistant"));
        if (current())
            m_errorMessage = displayError(std::current_exception());
    }
    // Reached after success and after a caught failure. A stale run must leave the flags alone, as
    // they may belong to a newer start-up by then.
    if (current()) {
        m_startupMemorySync = false;
        m_assistantLoading = false;
        notify();
    }
}

void AiAssistantController::showStartupLoading(bool openedByUser)
{
    m_assistantLoading = true;
    m_errorMessage.reset();
    // Cleared for this run; the consent stage sets it again if it finds the switch off.
    m_leftSwitchedOff = false;
    // The user asked for the assistant: it counts as on from here, so the
    // page being opened is not closed as switched off meanwhile.
    if (openedByUser)
        m_assistantEnabled = true;
    notify();
}

QCoro::Task<std::optional<AiAssistantController::StoredOwnerState>> AiAssistantController::loadStoredOwnerState(
    QString owner, std::shared_ptr<SharedPreferencesAssistantHistoryStore> historyStore,
    std::shared_ptr<SharedPreferencesAssistantThinkingModeStore> modeStore,
    std::shared_ptr<SharedPreferencesAssistantMemoryStore> memoryStore, const std::function<bool()> &current)
{
    // Fills a local value and touches no member, so giving up between two reads leaves nothing to
    // undo. The check follows each read because the account may change during any of them.
    StoredOwnerState stored;
    stored.conversations = co_await historyStore->load(owner);
    if (!current())
        co_return std::nullopt;
    stored.mode = co_await modeStore->load(owner);
    if (!current())
        co_return std::nullopt;
    stored.memories = co_await memoryStore->load(owner);
    if (!current())
        co_return std::nullopt;
    co_return stored;
}

// Shows what this device keeps; gives the conversations kept, to be merged
// with the gateway's.
AiAssistantController::Conversations AiAssistantController::showStoredOwnerState(const StoredOwnerState &stored)
{
    // This list is what goes on to the synchronisation. The fresh conversation that may be added
    // below is not part of it, so an empty placeholder is never merged with the gateway's history.
    const Conversations kept = withoutDeleted(assistant_merge::withMessages(stored.conversations));
    m_thinkingMode = stored.mode;
    m_memoryEntries = stored.memories;
    m_conversations = kept;
    if (m_conversations.isEmpty())
        m_conversations.append(newConversation(AssistantConversationKind::general));
    // The stored conversations may all be study ones. In that case this adds a general
    // conversation in front, as only a general one can be current.
    ensureCurrentGeneralConversation();
    notify();
    return kept;
}

// Consent: a switch-off the user made on this device holds until the user
// opens the assistant again. False where the start-up ends here.
QCoro::Task<bool> AiAssistantController::settleStartupConsent(RemoteAiAssistantService *service, QString owner,
                                                              quint64 generation, Lifetime::Guard alive,
                                                              const std::function<bool()> &current)
{
    // The exception ends in initializeOwner(), which shows its message and clears the loading
    // flag.
    if (!service)
        throw AiAssistantException(QStringLiteral("Pirra暂时不可用。"));
    AiAssistantController *const self = this;
    bool switchedOff = false;
    // Runs on the same chain as the withdrawal in disableAssistant(), so that turning on and
    // turning off do not overlap. The reference to switchedOff is good for as long as the step
    // runs, because this coroutine awaits it.
    auto consent = [self, alive, service, owner, generation, &switchedOff]() -> QCoro::Task<> {
        // Read when the step gets its turn, not when the start-up began, so a user who joined in
        // between still counts. For a user's opening the stored switch-off is not even asked
        // about.
        const bool byUser = alive && self->m_startupOpenedByUser;
        if (!byUser && co_await service->isSwitchedOff(owner)) {
            switchedOff = true;
            co_return;
        }
        const bool enabled = co_await service->isEnabled(owner);
        // Checked again after the question to the service: the account may have changed, and the
        // consent must not be turned on for someone who has left.
        if (!enabled && alive && self->isCurrent(owner, generation))
            co_await service->setEnabled(owner, true);
    };
    co_await m_preferenceChain->run(std::move(consent));
    if (!current())
        co_return false;
    if (switchedOff) {
        m_assistantEnabled = false;
        // Tells an initialize() call that joined this run for the user that the assistant was left
        // off, so that it starts another run that turns it on.
        m_leftSwitchedOff = true;
        m_errorMessage = kSwitchedOffNotice;
        m_assistantLoading = false;
        notify();
        co_return false;
    }
    co_return true;
}

// Whether the history's first synchronisation failed (it is queued again
// then); none where the start-up ends here.
QCoro::Task<std::optional<bool>> AiAssistantController::syncHistoryAtStartup(QString owner, quint64 generation,
                                                                             Conversations kept,
                                                                             const std::function<bool()> &current)
{
    // A failed history synchronisation does not stop the start-up: the stored conversations are on
    // screen already, and the result only tells markOwnerReady() whether to keep the notice.
    bool historyFailed = false;
    try {
        co_await synchronizeHistory(owner, generation, kept);
    } catch (...) {
        logCurrentFailure(lcAssistant, QStringLiteral("loading the history"), QtInfoMsg);
        if (!current())
            co_return std::nullopt;
        historyFailed = true;
        // Makes sure that at least one failure is on record without lowering a higher count: 0
        // becomes 1, 3 stays 3. markOwnerReady() tests this count.
        m_historySyncFailures = std::max(m_historySyncFailures, 1);
        m_errorMessage = kHistorySyncStartupNotice;
        notify();
        enqueueHistorySync(owner, kept);
    }
    // Also needed after success, as the account may have changed during the request.
    if (!current())
        co_return std::nullopt;
    co_return historyFailed;
}

// A failed synchronisation of the memories is queued again; false where the
// start-up ends here.
QCoro::Task<bool> AiAssistantController::syncMemoriesAtStartup(QString owner, quint64 generation,
                                                               QList<AssistantMemoryEntry> memories,
                                                               const std::function<bool()> &current)
{
    // Makes isSynchronizingMemories() true for this stage, which runs before any queued runner
    // exists for it.
    m_startupMemorySync = true;
    notify();
    try {
        co_await synchronizeMemories(owner, generation, memories);
    } catch (...) {
        logCurrentFailure(lcAssistant, QStringLiteral("loading the memories"), QtInfoMsg);
        // A stale run only logs here; the check after the block then ends it.
        if (current()) {
            m_memorySyncFailures = std::max(m_memorySyncFailures, 1);
            m_errorMessage = kMemorySyncStartupNotice;
            notify();
            enqueueMemorySync(owner, memories);
        }
    }
    if (!current())
        co_return false;
    // Cleared only for a run that is still current. For a stale one, the reset for the new owner
    // has cleared it already or a newer start-up is using it.
    m_startupMemorySync = false;
    notify();
    co_return true;
}

// The gateway's capabilities and quota; a thinking mode it no longer offers
// falls back to the medium one. False where the start-up ends here.
QCoro::Task<bool> AiAssistantController::loadServiceLimits(
    RemoteAiAssistantService *service, QString owner,
    std::shared_ptr<SharedPreferencesAssistantThinkingModeStore> modeStore, const std::function<bool()> &current)
{
    AssistantCapabilities capabilities = co_await service->loadCapabilities(owner);
    if (!current())
        co_return false;
    // Both answers are fetched before either is stored, so new capabilities never appear beside an
    // old quota.
    AssistantQuota quota = co_await service->loadQuota(owner);
    if (!current())
        co_return false;
    m_capabilities = capabilities;
    m_quota = quota;
    if (!capabilities.thinkingModes.contains(m_thinkingMode)) {
        m_thinkingMode = AssistantThinkingMode::medium;
        // Saved as well, so that the next start-up does not load the withdrawn mode again.
        co_await modeStore->save(owner, AssistantThinkingMode::medium);
        if (!current())
            co_return false;
    }
    co_return true;
}

void AiAssistantController::markOwnerReady(const QString &owner, bool historyFailed)
{
    m_assistantEnabled = true;
    // The failure count is read again because a retry was queued in the meantime. If the count is
    // back at 0, the history notice is dropped instead of staying on a history that is up to date.
    if (historyFailed && m_historySyncFailures > 0) {
        if (!m_errorMessage)
            m_errorMessage = kHistorySyncStartupNotice;
    } else {
        m_errorMessage.reset();
    }
    // From here on initialize() returns early for this owner, unless the assistant was switched
    // off in the meantime.
    m_initializedOwner = owner;
}

// ---- Conversations -----------------------------------------------------------------

QString AiAssistantController::newUuid()
{
    // Builds a random UUID of version 4 from 16 bytes, of which six bits are fixed and the other
    // 122 stay random.
    QByteArray bytes = m_randomBytes(16);
    // The random source can be injected, so the length is forced: indexes 6 and 8 must exist and
    // the hex text must have 32 digits.
    bytes.resize(16);
    // The upper half of byte 6 becomes the version: 0xAB turns into 0x0B, then 0x4B. The top two
    // bits of byte 8 become the variant: 0xFF turns into 0x3F, then 0xBF.
    bytes[6] = char((quint8(bytes[6]) & 0x0F) | 0x40);
    bytes[8] = char((quint8(bytes[8]) & 0x3F) | 0x80);
    const QString hex = QString::fromLatin1(bytes.toHex());
    // Cuts the 32 digits into groups of 8, 4, 4, 4 and 12, which gives 36 characters with the
    // dashes.
    return hex.mid(0, 8) + u'-' + hex.mid(8, 4) + u'-' + hex.mid(12, 4) + u'-' + hex.mid(16, 4) + u'-'
        + hex.mid(20, 12);
}

// Only builds the value. The caller puts it into the list, makes it current if wanted and signals
// the change.
AssistantConversation AiAssistantController::newConversation(AssistantConversationKind kind,
                                                             std::optional<AssistantStudyDocument> document)
{
    const Instant now = m_clock->now();
    QByteArray suffix = m_randomBytes(6);
    suffix.resize(6);
    AssistantConversation conversation;
    // The time in microseconds plus 6 random bytes, which make 8 Base64 characters without
    // padding. The random part separates conversations made in the same microsecond. The URL-safe
    // alphabet contains a dash itself, so the id cannot be split reliably at its dashes.
    conversation.id = QStringLiteral("local-") + QString::number(now.micros()) + u'-'
        + QString::fromLatin1(suffix.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    // Has to read the document before it is moved into the conversation below.
    conversation.title = document ? document->title : kNewConversationTitle;
    conversation.createdAt = now;
    conversation.updatedAt = now;
    conversation.kind = kind;
    conversation.studyDocument = std::move(document);
    return conversation;
}

// Makes sure that a general conversation is current: it keeps the present one if that is in the
// list and general, else takes the first general one, else makes a new one. It signals nothing, so
// the caller has to call notify() afterwards.
void AiAssistantController::ensureCurrentGeneralConversation()
{
    if (m_currentConversationId) {
        const int index = conversationIndex(*m_currentConversationId);
        if (index >= 0 && m_conversations.at(index).kind == AssistantConversationKind::general)
            return;
    }
    for (const AssistantConversation &conversation : std::as_const(m_conversations)) {
        if (conversation.kind == AssistantConversationKind::general) {
            m_currentConversationId = conversation.id;
            return;
        }
    }
    const AssistantConversation fresh = newConversation(AssistantConversationKind::general);
    m_conversations.prepend(fresh);
    m_currentConversationId = fresh.id;
}

// The conversation in front is safe from the trimming that follows, which never removes the first
// entry.
void AiAssistantController::putInFront(const AssistantConversation &conversation)
{
    m_conversations.prepend(conversation);
    trimConversationHistory();
}

void AiAssistantController::trimConversationHistory()
{
    // Of several entries with the same id the first one stays, so a copy just put in front wins
    // over an older one further down.
    QSet<QString> seen;
    QList<AssistantConversation> unique;
    for (const AssistantConversation &conversation : std::as_const(m_conversations)) {
        if (seen.contains(conversation.id))
            continue;
        seen.insert(conversation.id);
        unique.append(conversation);
    }
    // Goes from the end to index 1 and skips conversations with a turn in progress, whose answer
    // still needs a place to go. With a limit of 2 and the list a, b, c, d, where c is sending, d
    // goes, c stays and b goes, leaving a and c. If too many are sending, the list stays longer
    // than the limit.
    for (qsizetype i = unique.size() - 1; i >= 1 && unique.size() > kMaxConversations; --i) {
        if (!m_pendingTurns.contains(unique.at(i).id))
            unique.removeAt(i);
    }
    m_conversations = unique;
}

// Replaces the entry with the same id and then sorts by last update, newest first, so indexes
// taken before the call no longer hold. A conversation that has left the list is not added again.
void AiAssistantController::replaceConversation(const AssistantConversation &conversation)
{
    const int index = conversationIndex(conversation.id);
    if (index >= 0)
        m_conversations[index] = conversation;
    std::stable_sort(m_conversations.begin(), m_conversations.end(),
                     [](const AssistantConversation &a, const AssistantConversation &b) {
                         return a.updatedAt > b.updatedAt;
                     });
}

QList<AssistantConversation> AiAssistantController::persistableConversations() const
{
    return assistant_merge::withMessages(m_conversations);
}

// What the store holds after a save (with the other windows' conversations,
// without what any window deleted), in this window's own copies where it has
// them: the store keeps fewer messages than a conversation may have.
QList<AssistantConversation> AiAssistantController::withOthers(const Conversations &own, const Conversations &stored)
{
    // Maps each id to its position in the window's own list, so the stored conversations can be
    // matched without a nested search.
    QHash<QString, qsizetype> ownAt;
    for (qsizetype i = 0; i < own.size(); ++i)
        ownAt.insert(own.at(i).id, i);
    Conversations all;
    all.reserve(stored.size());
    for (const AssistantConversation &conversation : stored) {
        // The stored copy is taken if this window does not have the conversation or has a strictly
        // older one; on equal times the window's own copy wins. Own 10:00 against stored 10:00
        // gives the own copy, against stored 10:05 the stored one. What the store did not keep is
        // left out, even if this window has it.
        const auto it = ownAt.constFind(conversation.id);
        all.append(it == ownAt.constEnd() || own.at(*it).updatedAt < conversation.updatedAt ? conversation
                                                                                             : own.at(*it));
    }
    return all;
}

// Takes in conversations that came back from the store but were unknown here. Ones known to both
// sides are not updated by this.
void AiAssistantController::adoptOtherWindows(const QString &owner, const Conversations &saved,
                                              const Conversations &written)
{
    if (m_disposed || !isCurrentOwner(owner))
        return;
    // Both the snapshot and the present list count as known. With a snapshot of a and b, where b
    // has been trimmed during the save, and a, b and c written, only c is added; without the
    // snapshot b would come back.
    QSet<QString> known;
    for (const AssistantConversation &conversation : saved)
        known.insert(conversation.id);
    for (const AssistantConversation &conversation : std::as_const(m_conversations))
        known.insert(conversation.id);
    bool added = false;
    for (const AssistantConversation &conversation : written) {
        // Only what another window wrote: what this one saved or removed
        // since stays as it is here.
        if (known.contains(conversation.id) || m_deletedConversationIds.contains(conversation.id))
            continue;
        m_conversations.append(conversation);
        added = true;
    }
    if (!added)
        return;
    std::stable_sort(m_conversations.begin(), m_conversations.end(),
                     [](const AssistantConversation &a, const AssistantConversation &b) {
                         return a.updatedAt > b.updatedAt;
                     });
    notify();
}

QCoro::Task<> AiAssistantController::persistHistory(QString owner)
{
    // The list belongs to whoever is signed in now: never write it under
    // another owner's key.
    if (!isCurrentOwner(owner))
        co_return;
    // Taken before the step is queued, so each call saves the state it was made for and later
    // edits bring a snapshot of their own.
    const QList<AssistantConversation> snapshot = persistableConversations();
    AiAssistantController *const self = this;
    const Lifetime::Guard alive = m_lifetime.guard();
    std::shared_ptr<SharedPreferencesAssistantHistoryStore> store = m_historyStore;
    // Owns the store and the snapshot, so the save can finish even if the controller is gone by
    // then. What follows the save asks the guard first.
    auto step = [self, alive, store, owner, snapshot]() -> QCoro::Task<> {
        QList<AssistantConversation> written;
        try {
            // A failure to save is shown to the user and not passed on: whoever awaits
            // persistHistory() resumes normally. Nothing is queued for the gateway in that case.
            written = co_await store->save(owner, snapshot);
        } catch (...) {
            logCurrentFailure(lcAssistant, QStringLiteral("saving the history"));
            if (alive && self->isCurrentOwner(owner)) {
                self->m_errorMessage = displayError(std::current_exception());
                self->notify();
            }
            co_return;
        }
        // What was written holds the other windows' conversations too: they
        // show here, and the gateway gets them from whichever window
        // reaches it first.
        if (alive) {
            self->adoptOtherWindows(owner, snapshot, written);
            // The snapshot is joined with the written list instead of sent alone, so that the
            // gateway also gets the other windows' conversations, and this window's own copies
            // where they are not older.
            self->enqueueHistorySync(owner, withOthers(snapshot, written));
        }
    };
    co_await m_historyChain->run(std::move(step));
}

QCoro::Task<> AiAssistantController::startNewConversation()
{
    if (!m_owner)
        co_return;
    const std::optional<AssistantConversation> current = currentConversation();
    // An empty conversation that is not sending is as good as a new one, so pressing the button
    // repeatedly does not pile up empty entries.
    if (current && current->messages.isEmpty() && !m_pendingTurns.contains(current->id)) {
        m_errorMessage.reset();
        notify();
        co_return;
    }
    const AssistantConversation fresh = newConversation(AssistantConversationKind::general);
    putInFront(fresh);
    m_currentConversationId = fresh.id;
    m_errorMessage.reset();
    notify();
    co_await persistHistory(*m_owner);
}

// Accepts only general conversations that are in the list; study ones are reached by their id
// instead and never become current here. The selection is not saved.
void AiAssistantController::selectConversation(const QString &conversationId)
{
    const int index = conversationIndex(conversationId);
    if (index < 0 || m_conversations.at(index).kind != AssistantConversationKind::general)
        return;
    m_currentConversationId = conversationId;
    m_errorMessage.reset();
    notify();
}

QCoro::Task<> AiAssistantController::deleteConversation(QString conversationId)
{
    // Refused while an answer is on its way, as it would have no conversation to go to.
    if (m_pendingTurns.contains(conversationId)) {
        m_errorMessage = QStringLiteral("Pirra仍在回复这段对话，请等待完成后再删除。");
        notify();
        co_return;
    }
    if (!m_owner)
        co_return;
    const int index = conversationIndex(conversationId);
    if (index < 0)
        co_return;
    // Read before the removal, after which the index points to another conversation or past the
    // end.
    const bool hadMessages = !m_conversations.at(index).messages.isEmpty();
    m_conversations.removeAt(index);
    // Recorded before the save, because the store may still hold other windows' copies:
    // adoptOtherWindows() skips the recorded ids, which keeps the conversation from returning. An
    // empty one needs no record.
    if (hadMessages)
        rememberDeleted(*m_owner, {conversationId});
    if (m_conversations.isEmpty())
        m_conversations.append(newConversation(AssistantConversationKind::general));
    // Deleting some other conversation leaves the selection alone.
    if (m_currentConversationId == conversationId) {
        m_currentConversationId.reset();
        ensureCurrentGeneralConversation();
    }
    notify();
    co_await persistHistory(*m_owner);
}

QCoro::Task<> AiAssistantController::clearHistory()
{
    // Any turn in progress blocks this, even one in a study conversation that would be kept.
    if (!m_pendingTurns.isEmpty()) {
        m_errorMessage = QStringLiteral("Pirra仍在回复，请等待完成后再清空历史。");
        notify();
        co_return;
    }
    if (!m_owner)
        co_return;
    QStringList removed;
    QList<AssistantConversation> kept;
    const AssistantConversation fresh = newConversation(AssistantConversationKind::general);
    // The fresh conversation stands first and becomes current. Study conversations are kept behind
    // it, and only general ones with messages are recorded as deleted.
    kept.append(fresh);
    for (const AssistantConversation &conversation : std::as_const(m_conversations)) {
        if (conversation.kind == AssistantConversationKind::study)
            kept.append(conversation);
        else if (!conversation.messages.isEmpty())
            removed.append(conversation.id);
    }
    m_conversations = kept;
    m_currentConversationId = fresh.id;
    rememberDeleted(*m_owner, removed);
    notify();
    co_await persistHistory(*m_owner);
}

QCoro::Task<std::optional<QString>> AiAssistantController::studyConversation(AssistantStudyDocument document,
                                                                             bool reuse)
{
    if (!m_owner)
        co_return std::nullopt;
    // With reuse, the first conversation about the same document is given back, matched by the
    // document's key and not by its title. It is returned as it is, without a signal.
    if (reuse) {
        for (const AssistantConversation &conversation : std::as_const(m_conversations)) {
            if (conversation.kind == AssistantConversationKind::study && conversation.studyDocument
                && conversation.studyDocument->key == document.key)
                co_return conversation.id;
        }
    }
    // The new conversation goes to the front of the list but does not become current; the caller
    // works with the returned id. It is not saved here, since it has no messages yet.
    const AssistantConversation fresh = newConversation(AssistantConversationKind::study, document);
    putInFront(fresh);
    m_errorMessage.reset();
    notify();
    co_return fresh.id;
}

QCoro::Task<std::optional<QString>> AiAssistantController::ensureStudyConversation(AssistantStudyDocument document)
{
    return studyConversation(std::move(document), true);
}

QCoro::Task<std::optional<QString>> AiAssistantController::createStudyConversation(AssistantStudyDocument document)
{
    return studyConversation(std::move(document), false);
}

void AiAssistantController::selectBranch(int index)
{
    const QList<AssistantConversation> branches = currentConversationBranches();
    // An index outside the group is ignored. It counts in the order of
    // currentConversationBranches(), the same as currentBranchIndex().
    if (index >= 0 && index < branches.size())
        selectConversation(branches.at(index).id);
}

// Leaves the source untouched and continues in a copy. The source is passed by value because
// putInFront() changes the list it came from.
QCoro::Task<> AiAssistantController::branchFromUserMessage(AssistantConversation source, QString text, int index)
{
    if (!m_owner || m_pendingTurns.contains(source.id))
        co_return;
    const QString owner = *m_owner;
    const Instant now = m_clock->now();
    AssistantConversation branch;
    branch.id = newUuid();
    branch.title = source.title;
    branch.createdAt = now;
    branch.updatedAt = now;
    // Takes the messages before the index and not the one at it. For index 2 the branch starts
    // with messages 0 and 1, and the text is then sent as its third message.
    branch.messages = source.messages.mid(0, index);
    // Uses the group of the source, not its id, so a branch of a branch joins the same group.
    branch.branchGroupId = branchGroupOf(source);
    branch.branchedFromMessageIndex = index;
    branch.kind = AssistantConversationKind::general;
    putInFront(branch);
    m_currentConversationId = branch.id;
    m_errorMessage.reset();
    notify();
    AiAssistantController *const self = this;
    const Lifetime::Guard alive = m_lifetime.guard();
    co_await persistHistory(owner);
    // The text must not be sent under another account that signed in during the save.
    if (!alive || !self->isCurrentOwner(owner))
        co_return;
    co_await send(text);
}

QCoro::Task<> AiAssistantController::editUserMessage(int messageIndex, QString text)
{
    const QString trimmed = text.trimmed();
    const std::optional<AssistantConversation> current = currentConversation();
    if (trimmed.isEmpty() || !current || m_pendingTurns.contains(current->id))
        co_return;
    // Only a message of the user can be edited. An edit with unchanged text is accepted too and
    // makes a branch like any other.
    if (messageIndex < 0 || messageIndex >= current->messages.size() || !current->messages.at(messageIndex).isUser())
        co_return;
    co_await branchFromUserMessage(*current, trimmed, messageIndex);
}

QCoro::Task<> AiAssistantController::regenerateAssistantMessage(int messageIndex)
{
    const std::optional<AssistantConversation> current = currentConversation();
    if (!current || m_pendingTurns.contains(current->id))
        co_return;
    // The question has to stand directly before the answer, hence the lower bound of 1.
    if (messageIndex < 1 || messageIndex >= current->messages.size()
        || current->messages.at(messageIndex).role != QLatin1String("assistant")
        || !current->messages.at(messageIndex - 1).isUser())
        co_return;
    // Asks the question again in a branch that ends just before it. For the answer at index 3 the
    // question is at 2, so the branch keeps messages 0 and 1 and sends the text of message 2 once
    // more.
    co_await branchFromUserMessage(*current, current->messages.at(messageIndex - 1).content, messageIndex - 1);
}

QCoro::Task<> AiAssistantController::retryFailedMessage(int messageIndex, std::optional<QString> conversationId)
{
    const std::optional<AssistantConversation> current =
        conversationId ? conversationById(*conversationId) : currentConversation();
    if (!current || m_pendingTurns.contains(current->id) || messageIndex < 0
        || messageIndex >= current->messages.size())
        co_return;
    // Refers into the local copy held by this coroutine, not into m_conversations, so changes to
    // the list cannot invalidate it.
    const AssistantStoredMessage &message = current->messages.at(messageIndex);
    if (!message.canRetry())
        co_return;
    AiAssistantSendOptions options;
    options.attachments = message.attachments;
    // Named explicitly because the failed message may be in a study conversation, which is not the
    // current one.
    options.conversationId = current->id;
    options.replacingFailedMessageIndex = messageIndex;
    // A study request sent again stays one: its answer belongs to the
    // same question or page.
    options.studyContext = message.studyContext;
    co_await send(*message.retryMessage, std::move(options));
}

QCoro::Task<> AiAssistantController::setMessageFeedback(int messageIndex,
                                                        std::optional<AssistantMessageFeedback> feedback)
{
    const std::optional<AssistantConversation> current = currentConversation();
    if (!m_owner || !current || messageIndex < 0 || messageIndex >= current->messages.size()
        || current->messages.at(messageIndex).role != QLatin1String("assistant"))
        co_return;
    QList<AssistantStoredMessage> messages = current->messages;
    // Without a feedback value the third argument asks for the old one to be cleared, because two
    // empty arguments alone would not express that.
    messages[messageIndex] = feedback ? messages.at(messageIndex).copyWith(std::nullopt, feedback)
                                      : messages.at(messageIndex).copyWith(std::nullopt, std::nullopt, true);
    // The new time makes this copy win over older ones in withOthers(). It also moves the
    // conversation to the front of the list.
    replaceConversation(current->copyWith(messages, std::nullopt, m_clock->now()));
    notify();
    co_await persistHistory(*m_owner);
}

// ---- Memories ----------------------------------------------------------------------

void AiAssistantController::boundMemories()
{
    m_memoryEntries = assistant_merge::boundedMemories(m_memoryEntries);
}

// Saves the memories, takes in what the store gave back and queues the synchronisation. Unlike
// persistHistory() it does not catch a failed save, so the exception reaches the caller.
QCoro::Task<> AiAssistantController::persistAndSyncMemories(QString owner)
{
    AiAssistantController *const self = this;
    const Lifetime::Guard alive = m_lifetime.guard();
    // The save works on this snapshot, while the merge afterwards uses m_memoryEntries as it is
    // then, so an edit made during the save is not lost.
    const QList<AssistantMemoryEntry> entries = m_memoryEntries;
    const std::shared_ptr<SharedPreferencesAssistantMemoryStore> store = m_memoryStore;
    const QList<AssistantMemoryEntry> written = co_await store->save(owner, entries);
    if (!alive || !self->isCurrentOwner(owner))
        co_return;
    // With what the other windows saved meanwhile.
    m_memoryEntries = assistant_merge::mergeMemorySnapshots(m_memoryEntries, written);
    m_errorMessage.reset();
    notify();
    enqueueMemorySync(owner, m_memoryEntries);
}

QCoro::Task<> AiAssistantController::addMemory(QString content, QString memoryType, QString sourceId)
{
    const QString trimmed = content.trimmed();
    if (!m_owner || trimmed.isEmpty())
        co_return;
    // Only live memories count towards the limit; deleted ones kept as marks do not use up a
    // place.
    if (memories().size() >= kMaxLiveMemories) {
        m_errorMessage = kMemoryLimitNotice;
        notify();
        co_return;
    }
    const Instant now = m_clock->now();
    AssistantMemoryEntry entry;
    entry.id = newUuid();
    // Cut to the limit silently, after the trimming, so spaces at the start do not use up room.
    entry.content = trimmed.left(kMaxMemoryContent);
    entry.createdAt = now;
    entry.updatedAt = now;
    entry.memoryType = memoryType;
    entry.sourceId = sourceId;
    m_memoryEntries.prepend(entry);
    boundMemories();
    co_await persistAndSyncMemories(*m_owner);
}

QCoro::Task<> AiAssistantController::updateMemory(QString id, QString content)
{
    const QString trimmed = content.trimmed();
    if (!m_owner || trimmed.isEmpty())
        co_return;
    bool changed = false;
    for (AssistantMemoryEntry &entry : m_memoryEntries) {
        // A deleted entry is not changed, so an edit from an outdated view cannot bring it back.
        if (entry.id == id && !entry.deleted) {
            entry = entry.copyWith(trimmed.left(kMaxMemoryContent), m_clock->now());
            changed = true;
        }
    }
    if (!changed)
        co_return;
    boundMemories();
    co_await persistAndSyncMemories(*m_owner);
}

QCoro::Task<> AiAssistantController::deleteMemory(QString id)
{
    if (!m_owner)
        co_return;
    bool changed = false;
    for (AssistantMemoryEntry &entry : m_memoryEntries) {
        if (entry.id == id) {
            // The entry stays in the list, emptied, marked as deleted and with a new time.
            // Removing it would leave nothing to tell the stores and the gateway of the deletion,
            // and a merge with their copies could restore it.
            entry = entry.copyWith(QString(), m_clock->now(), true);
            changed = true;
        }
    }
    if (!changed)
        co_return;
    boundMemories();
    co_await persistAndSyncMemories(*m_owner);
}

QCoro::Task<> AiAssistantController::saveMemorySuggestion(int messageIndex, int suggestionIndex, QString content)
{
    const QString trimmed = content.trimmed();
    const std::optional<AssistantConversation> current = currentConversation();
    if (!m_owner || trimmed.isEmpty() || !current || messageIndex < 0 || messageIndex >= current->messages.size())
        co_return;
    const QList<AssistantMemorySuggestion> &suggestions = current->messages.at(messageIndex).memorySuggestions;
    // Only a pending suggestion can be saved, so a second click on one already saved or dismissed
    // does nothing.
    if (suggestionIndex < 0 || suggestionIndex >= suggestions.size()
        || suggestions.at(suggestionIndex).status != AssistantMemorySuggestionStatus::pending)
        co_return;
    const AssistantMemorySuggestion suggestion = suggestions.at(suggestionIndex);
    const QString owner = *m_owner;
    bool exists = false;
    // Compares without regard to case and outer spaces: "Likes tea" and "likes TEA " are the same
    // memory. In that case no entry is added and the suggestion is just marked as saved.
    for (const AssistantMemoryEntry &entry : memories())
        exists = exists || entry.content.trimmed().toLower() == trimmed.toLower();
    AiAssistantController *const self = this;
    const Lifetime::Guard alive = m_lifetime.guard();
    if (!exists) {
        // Checked here although addMemory() checks it too: that method returns normally when the
        // limit is reached, and the suggestion would then be marked as saved without a memory
        // behind it.
        if (memories().size() >= kMaxLiveMemories) {
            m_errorMessage = kMemoryLimitNotice;
            notify();
            co_return;
        }
        co_await addMemory(trimmed, suggestion.memoryType, suggestion.sourceId);
        if (!alive || !self->isCurrentOwner(owner))
            co_return;
    }
    co_await updateMemorySuggestion(owner, messageIndex, suggestionIndex, trimmed,
                                    AssistantMemorySuggestionStatus::saved);
}

QCoro::Task<> AiAssistantController::dismissMemorySuggestion(int messageIndex, int suggestionIndex)
{
    const std::optional<AssistantConversation> current = currentConversation();
    if (!m_owner || !current || messageIndex < 0 || messageIndex >= current->messages.size())
        co_return;
    const QList<AssistantMemorySuggestion> &suggestions = current->messages.at(messageIndex).memorySuggestions;
    if (suggestionIndex < 0 || suggestionIndex >= suggestions.size()
        || suggestions.at(suggestionIndex).status != AssistantMemorySuggestionStatus::pending)
        co_return;
    const AssistantMemorySuggestion suggestion = suggestions.at(suggestionIndex);
    const QString owner = *m_owner;
    AiAssistantController *const self = this;
    const Lifetime::Guard alive = m_lifetime.guard();
    // A suggestion without a source id cannot be recognised again, so only its status changes.
    if (!suggestion.sourceId.isEmpty()) {
        bool known = false;
        // Goes through m_memoryEntries and not memories(), so deleted entries count as well and a
        // source gets no second mark.
        for (const AssistantMemoryEntry &entry : std::as_const(m_memoryEntries))
            known = known || entry.sourceId == suggestion.sourceId;
        if (!known) {
            const Instant now = m_clock->now();
            // An entry that is deleted from the start: it has no content, does not show in
            // memories() and does not count towards the limit, but it carries the source id of the
            // dismissed suggestion through the store and the synchronisation.
            AssistantMemoryEntry tombstone;
            tombstone.id = newUuid();
            tombstone.createdAt = now;
            tombstone.updatedAt = now;
            tombstone.deleted = true;
            tombstone.memoryType = suggestion.memoryType;
            tombstone.sourceId = suggestion.sourceId;
            m_memoryEntries.prepend(tombstone);
            boundMemories();
            co_await persistAndSyncMemories(owner);
            if (!alive || !self->isCurrentOwner(owner))
                co_return;
        }
    }
    co_await updateMemorySuggestion(owner, messageIndex, suggestionIndex, suggestion.content,
                                    AssistantMemorySuggestionStatus::dismissed);
}

QCoro::Task<> AiAssistantController::updateMemorySuggestion(QString owner, int messageIndex, int suggestionIndex,
                                                            QString content, AssistantMemorySuggestionStatus status)
{
    // Read afresh because the callers may have waited for a save. Writing back the copy they hold
    // would undo what changed in the conversation meanwhile, and for the same reason the indexes
    // are checked once more.
    const std::optional<AssistantConversation> current = currentConversation();
    if (!current || messageIndex < 0 || messageIndex >= current->messages.size())
        co_return;
    QList<AssistantStoredMessage> messages = current->messages;
    QList<AssistantMemorySuggestion> suggestions = messages.at(messageIndex).memorySuggestions;
    if (suggestionIndex < 0 || suggestionIndex >= suggestions.size())
        co_return;
    // The text is stored with the status, so a suggestion the user reworded before saving shows
    // the wording that was kept.
    suggestions[suggestionIndex] = suggestions.at(suggestionIndex).copyWith(content.left(kMaxMemoryContent), status);
    messages[messageIndex] = messages.at(messageIndex).copyWith(suggestions);
    replaceConversation(current->copyWith(messages, std::nullopt, m_clock->now()));
    notify();
    co_await persistHistory(owner);
}

// ---- Settings ----------------------------------------------------------------------

QCoro::Task<> AiAssistantController::setThinkingMode(AssistantThinkingMode mode)
{
    // The service decides which modes exist, so nothing can be chosen before its capabilities are
    // loaded. Choosing the present mode again writes nothing.
    if (!m_owner || !m_capabilities || !m_capabilities->thinkingModes.contains(mode) || mode == m_thinkingMode)
        co_return;
    const QString owner = *m_owner;
    const AssistantThinkingMode previous = m_thinkingMode;
    // Shown before it is saved, so the choice takes effect at once; a failed save puts the
    // previous mode back.
    m_thinkingMode = mode;
    m_errorMessage.reset();
    notify();
    AiAssistantController *const self = this;
    const Lifetime::Guard alive = m_lifetime.guard();
    const std::shared_ptr<SharedPreferencesAssistantThinkingModeStore> store = m_thinkingModeStore;
    try {
        co_await store->save(owner, mode);
    } catch (...) {
        logCurrentFailure(lcAssistant, QStringLiteral("changing the thinking mode"));
        if (alive && self->isCurrentOwner(owner)) {
            self->m_thinkingMode = previous;
            self->m_errorMessage = displayError(std::current_exception());
            self->notify();
        }
    }
}

// Changes only what this window shows and leaves the stored consent alone. The new generation
// stops a start-up in progress, and the fresh flight keeps a later initialize() from joining it.
// Conversations and memories stay in memory.
void AiAssistantController::showSwitchedOff()
{
    ++m_generation;
    m_initializedOwner.reset();
    m_startup = std::make_unique<SingleFlight<void>>();
    m_pendingTurns.clear();
    m_assistantLoading = false;
    m_assistantEnabled = false;
    m_errorMessage = kSwitchedOffNotice;
    notify();
}

QCoro::Task<> AiAssistantController::followConsentSwitch()
{
    if (m_disposed || !m_owner || !m_service)
        co_return;
    AiAssistantController *const self = this;
    const Lifetime::Guard alive = m_lifetime.guard();
    const QString owner = *m_owner;
    // A weak pointer, because the service may be destroyed while the answer is awaited; it is
    // tested again after that.
    QPointer<RemoteAiAssistantService> service = m_service;
    const bool switchedOff = co_await service->isSwitchedOff(owner);
    if (!alive || !self->isCurrentOwner(owner) || !service)
        co_return;
    if (switchedOff) {
        // Only what this window shows: the stored switch is off already. A
        // start-up the user asked for here is turning it on again.
        const bool userStarting = self->m_startup->isRunning() && self->m_startupOpenedByUser;
        // A window that is off already stays as it is. This also covers the window that made the
        // switch, since disableAssistant() shows the change before it is stored.
        if (!userStarting && (self->m_assistantEnabled || self->m_assistantLoading)) {
            // Set like after a start-up that found the switch off, so that an initialize() call of
            // the user waiting on the interrupted run starts a new one.
            self->m_leftSwitchedOff = true;
            self->showSwitchedOff();
        }
        co_return;
    }
    // Switched on in another window (by the user there): this window
    // starts again, without enabling anything itself.
    if (!self->m_assistantEnabled && co_await service->isEnabled(owner) && alive && self->isCurrentOwner(owner)
        && !self->m_assistantEnabled)
        co_await self->initialize(false);
}

QCoro::Task<> AiAssistantController::disableAssistant()
{
    if (!m_owner)
        co_return;
    const QString owner = *m_owner;
    // The window goes off at once, before the consent is withdrawn, so no pending turn or start-up
    // carries on while the service is being asked.
    showSwitchedOff();
    // Has to be read after showSwitchedOff(), which raises it. A value read before would not match
    // any more, and a failed withdrawal would not be shown.
    const quint64 generation = m_generation;
    AiAssistantController *const self = this;
    const Lifetime::Guard alive = m_lifetime.guard();
    QPointer<RemoteAiAssistantService> service = m_service;
    // Holds the service weakly and fails if it is gone, so that a withdrawal which was not made
    // does not pass for a success.
    auto withdraw = [service, owner]() -> QCoro::Task<> {
        if (!service)
            throw AiAssistantException(QStringLiteral("Pirra暂时不可用。"));
        co_await service->setEnabled(owner, false);
    };
    try {
        co_await m_preferenceChain->run(std::move(withdraw));
    } catch (...) {
        logCurrentFailure(lcAssistant, QStringLiteral("switching the assistant off"));
        // Shows the assistant as on again, since the switch could not be stored. If the user has
        // opened it again or the account has changed, the generation differs and the newer state
        // stays. The owner is still not ready, so the next initialize() runs a full start-up.
        if (alive && self->isCurrent(owner, generation)) {
            self->m_assistantEnabled = true;
            self->m_errorMessage = displayError(std::current_exception());
            self->notify();
        }
    }
}

// ---- Study documents -----------------------------------------------------------------

QCoro::Task<> AiAssistantController::uploadStudyDocument(AssistantStudyDocument document, QByteArray bytes,
                                                         QString contentType)
{
    // Throws instead of setting m_errorMessage, so the caller that handles the document decides
    // how a failure is shown.
    if (!m_owner || !m_service)
        throw AiAssistantException(QStringLiteral("学业文件同步服务暂时不可用。"));
    // The document is filed under its key for the owner, and the title only goes along.
    // Downloading uses the same key and owner.
    co_await m_service->uploadStudyDocument(std::move(bytes), document.key, std::move(contentType), document.title,
                                            *m_owner);
}

QCoro::Task<std::optional<AssistantStudyDocumentCopy>>
AiAssistantController::downloadStudyDocument(AssistantStudyDocument document)
{
    if (!m_owner || !m_service)
        throw AiAssistantException(QStringLiteral("学业文件同步服务暂时不可用。"));
    // An empty result is passed on as it is; only a missing account or service is turned into an
    // exception here.
    co_return co_await m_service->downloadStudyDocument(document.key, *m_owner);
}

} // namespace velmira
