/*
 * Scans an account's inbox, has new mails analysed and keeps the resulting items in step with the
 * local store and the gateway's snapshot. A pass synchronises if due, lists the inbox, stores
 * placeholders and lets up to four workers replace them with analyses. Item changes go through
 * `mutate`, which batches them on the `m_mutations` chain; a batch is saved locally first and then
 * pushed or left to a timer. `m_generation` outdates a running pass when the settings change, and
 * lifetime guards cover the waits. `initialize` has to finish before the stored items and settings
 * are in place.
 */
#include "radar/state/mail_radar_controller.h"
#include "core/worker_job.h"

#include "core/clock.h"
#include "core/detached_task.h"
#include "core/failure_log.h"
#include "core/format_error.h"
#include "core/logging.h"
#include "core/off_thread.h"
#include "platform/process_memory.h"
#include "assistant/services/ai_assistant_service.h"
#include "radar/services/mail_radar_analyzer.h"
#include "mail/services/mail_service.h"

#include <QDateTime>
#include <QSet>

#include <algorithm>
#include <vector>

namespace velmira {

using namespace std::chrono_literals;

namespace {

// How long a scan's results wait for more before they go to the snapshot
// together, and the longest any of them waits.
constexpr std::chrono::milliseconds kQuietPush = 4s;
constexpr std::chrono::milliseconds kLatestPush = 30s;
// The background coordinator's poll interval.
constexpr qint64 kInStepSeconds = 120;

const QString kTimeoutMessage = QStringLiteral("单封邮件分析超过安全时限，已释放该分析位置；刷新后会自动重试。");

// A mail's analysis that ran out of its time.
class MailRadarTimeout : public std::runtime_error {
public:
    MailRadarTimeout() : std::runtime_error(kTimeoutMessage.toStdString()) {}
};

// Handlers are tried in order, so the specific types stand before `std::exception`:
// `MailRadarTimeout` derives from it and would otherwise be caught there.
QString displayText(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const MailRadarTimeout &) {
        return kTimeoutMessage;
    } catch (const AiAssistantException &e) {
        return e.message();
    } catch (const MailServiceException &e) {
        return e.message();
    } catch (const FormatError &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("未知错误");
    }
}

// What the pass freed in the arenas' bins goes back to the system.
void returnFreedMemory()
{
    startOnWorker([] { releaseFreedMemory(); }, lcRadar, "returning freed memory");
}

// An IMAP UID is unique only together with its UIDVALIDITY, so both form the key: validity 17 and
// UID 204 give "17_204", and a missing validity gives "unknown_204".
QString keyOf(const MailMessageSummary &mail)
{
    return (mail.mailboxUidValidity ? QString::number(*mail.mailboxUidValidity) : QStringLiteral("unknown")) + u'_'
        + QString::number(mail.uid);
}

Instant dateOf(const MailMessageSummary &mail)
{
    return mail.date ? Instant::fromDateTime(*mail.date) : Instant();
}

// An item without a later change counts from its analysis; `merge` uses this time to find the
// newer of two copies.
Instant changeTime(const MailRadarItem &item)
{
    return item.updatedAt.value_or(item.analyzedAt);
}

// Gives -1 for an unknown key, which callers must test before indexing. Positions hold only for
// the list passed in, as a re-sort or merge moves items.
int indexOfKey(const QList<MailRadarItem> &items, const QString &key)
{
    for (int i = 0; i < items.size(); ++i) {
        if (items.at(i).key == key)
            return i;
    }
    return -1;
}

} // namespace

// One scan pass: its generation, candidates and shared worker state.
struct MailRadarController::Pass {
    int generation = 0;
    QList<MailMessageSummary> list;
    // Shared by the workers of a round as the index of the next mail to take.
    qsizetype next = 0;
    // Round 1 may send failed mails to `retry`; round 2 may not, which ends the pass after at most
    // two rounds.
    int round = 1;
    QList<MailMessageSummary> retry;
};

MailRadarController::MailRadarController(Dependencies dependencies, QObject *parent)
    : QObject(parent), m_deps(std::move(dependencies)), m_store(m_deps.preferences)
{
    // Refused here because the later code uses the analyser and the mail service without testing
    // them for null. The gateway may be null, and its uses are tested.
    if (!m_deps.analyzer || !m_deps.mailService || m_deps.loginId.trimmed().isEmpty())
        throw std::invalid_argument("MailRadarController needs an analyser, a mail service and an account");
    m_deps.loginId = m_deps.loginId.trimmed();
    if (!m_deps.clock)
        m_deps.clock = &SystemClock::instance();
    // By default the waits run on the same clock that `now()` reads, so time limits and timestamps
    // agree.
    if (!m_deps.delay)
        m_deps.delay = clockDelay(*m_deps.clock);
    keepLargeBlocksMapped();
    m_quietPush.setSingleShot(true);
    m_quietPush.setInterval(kQuietPush);
    m_latestPush.setSingleShot(true);
    m_latestPush.setInterval(kLatestPush);
    // Both timers lead to the same flush, and `pushOwed` stops them both, so one batch is not
    // flushed twice.
    const auto flush = [this] { startDetached(pushOwed(), lcRadar, "pushOwed"); };
    connect(&m_quietPush, &QTimer::timeout, this, flush);
    connect(&m_latestPush, &QTimer::timeout, this, flush);
}

MailRadarController::~MailRadarController()
{
    m_lifetime.end();
}

Instant MailRadarController::now() const
{
    return m_deps.clock->now();
}

void MailRadarController::notify()
{
    if (!m_disposed)
        Q_EMIT changed();
}

// A pass keeps the generation it began with. Changing the switch or the lookback, revoking consent
// and disposing raise the counter, so a pass from before then reads false here and stores no
// further analysis.
bool MailRadarController::isCurrent(int generation) const
{
    return !m_disposed && m_consented && m_enabled && m_generation == generation;
}

// The two belong together: the time holds back `scan`, and the flag stops the workers of the
// running pass.
void MailRadarController::clearBackoff()
{
    m_providerRetryAt.reset();
    m_providerBackoffActive = false;
}

QList<MailRadarItem> MailRadarController::visibleItems() const
{
    // With 90 days the cutoff lies 7,776,000 s back, and a mail received exactly then still shows.
    // Older items are hidden, not removed, so a longer lookback brings them back without a new
    // analysis.
    const Instant cutoff = now().plusSeconds(-qint64(m_lookbackDays) * 86400);
    QList<MailRadarItem> visible;
    for (const MailRadarItem &item : m_items) {
        if (!(item.receivedAt < cutoff))
            visible.append(item);
    }
    return visible;
}

int MailRadarController::analyzedCount() const
{
    const QList<MailRadarItem> visible = visibleItems();
    return int(std::count_if(visible.cbegin(), visible.cend(), [](const auto &i) { return !i.analysisPending; }));
}

int MailRadarController::pendingCount() const
{
    return int(visibleItems().size()) - analyzedCount();
}

// Several mails can be in work at once; the one begun first is shown until it is done.
std::optional<QString> MailRadarController::currentSubject() const
{
    if (m_active.isEmpty())
        return std::nullopt;
    return m_active.first().second;
}

// ---- List rules -------------------------------------------------------------------

void MailRadarController::sortInRadarOrder(QList<MailRadarItem> &items)
{
    // Open items come before completed ones, then lower priority values before higher, then newer
    // before older. The sort is stable, so items equal in all three keep their order.
    std::stable_sort(items.begin(), items.end(), [](const MailRadarItem &a, const MailRadarItem &b) {
        if (a.completed != b.completed)
            return !a.completed;
        if (a.priority != b.priority)
            return int(a.priority) < int(b.priority);
        return a.receivedAt > b.receivedAt;
    });
}

// Joins two lists into one with each key once. Keys keep the position of their first appearance,
// so callers sort afterwards. At equal change times the copy met first stays, which favours
// `first`.
QList<MailRadarItem> MailRadarController::merge(const QList<MailRadarItem> &first, const QList<MailRadarItem> &second)
{
    QList<MailRadarItem> kept;
    QHash<QString, int> index;
    for (const QList<MailRadarItem> *list : {&first, &second}) {
        for (const MailRadarItem &item : *list) {
            const auto found = index.constFind(item.key);
            if (found == index.cend()) {
                index.insert(item.key, int(kept.size()));
                kept.append(item);
                continue;
            }
            MailRadarItem &current = kept[*found];
            // An analysis beats a placeholder whatever their times: one from 11:00 replaces a
            // placeholder changed at 12:00. Times decide only between two copies in the same
            // state.
            if (current.analysisPending && !item.analysisPending)
                current = item;
            else if (current.analysisPending == item.analysisPending && changeTime(item) > changeTime(current))
                current = item;
        }
    }
    return kept;
}

// Order does not count, as the two sides may be sorted differently. Items are compared by their
// JSON text, so a difference in an encoded field makes the lists differ. It relies on keys being
// unique within a list, as `merge` leaves them.
bool MailRadarController::sameLists(const QList<MailRadarItem> &a, const QList<MailRadarItem> &b)
{
    if (a.size() != b.size())
        return false;
    QHash<QString, QString> texts;
    for (const MailRadarItem &item : a)
        texts.insert(item.key, item.toJson());
    for (const MailRadarItem &item : b) {
        const auto found = texts.constFind(item.key);
        if (found == texts.cend() || *found != item.toJson())
            return false;
    }
    return true;
}

// ---- Persisting and the snapshot ------------------------------------------------------

QCoro::Task<> MailRadarController::persist(QList<MailRadarItem> list, bool pushNow)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    // The store comes before the member: if saving fails, the exception leaves `m_items` as it
    // was, and memory does not run ahead of what is stored.
    co_await m_store.save(m_deps.loginId, list);
    if (!alive)
        co_return;
    m_items = list;
    if (m_consented && m_deps.gateway) {
        // The snapshot is the whole list. A pass's results go together
        // (`schedulePush`), and while further changes of the user wait on
        // the chain the last of them pushes this one along with its own.
        m_pushOwed = true;
        if (!pushNow)
            schedulePush();
        else if (m_queuedPushingNow == 0)
            co_await pushItems(list);
    }
    if (alive)
        notify();
}

// Sends the list from within a mutation step and keeps errors to itself: the local save has
// already succeeded, so the change that led here is not reported as failed.
QCoro::Task<> MailRadarController::pushItems(QList<MailRadarItem> list)
{
    m_pushOwed = false;
    m_quietPush.stop();
    m_latestPush.stop();
    try {
        co_await push(list, true);
    } catch (...) {
        logCurrentFailure(lcRadar, QStringLiteral("pushing the radar results"));
        // Forgetting the last sync makes the next pass synchronise, and its comparison with the
        // snapshot finds and sends what this push did not deliver.
        m_inStepAt.reset();
        m_errorMessage = QStringLiteral("雷达结果已保存在本机，远端同步稍后重试：") + displayText(std::current_exception());
    }
}

void MailRadarController::schedulePush()
{
    // Starting a running timer restarts it, so each result puts the quiet push off by 4 s. With a
    // result every 3 s it would never fire; the second timer, left running since the first result,
    // fires after 30 s.
    m_quietPush.start();
    if (!m_latestPush.isActive())
        m_latestPush.start();
}

// Sends what passes have left to the batch, as a step of its own on the mutation chain, so it sees
// the list after the changes already queued.
QCoro::Task<> MailRadarController::pushOwed()
{
    m_quietPush.stop();
    m_latestPush.stop();
    if (!m_pushOwed || m_disposed)
        co_return;
    auto step = [this, alive = m_lifetime.guard()]() -> QCoro::Task<> {
        // Tested again when the turn comes: a change ahead in the line may have pushed already, or
        // consent may have been withdrawn.
        if (!alive || !m_pushOwed || !m_consented || !m_deps.gateway)
            co_return;
        co_await pushItems(m_items);
        if (alive)
            notify();
    };
    // Changes made from now on come after this push.
    m_openBatch.reset();
    co_await m_mutations.run(std::move(step));
}

// `change` gets the list as it stands at its turn and returns the new list, or nothing when there
// is nothing to store. It may run well after this call, so it must own what it captures.
QCoro::Task<> MailRadarController::mutate(
    std::function<std::optional<QList<MailRadarItem>>(const QList<MailRadarItem> &)> change, bool pushNow)
{
    // Changes that arrive while their turn has not come join one batch:
    // applied one after another, they are persisted once, and every caller
    // gets the batch's outcome. Under a busy pass the list is saved once for
    // several mails rather than once for each.
    std::shared_ptr<ChangeBatch> batch = m_openBatch;
    const bool opened = !batch;
    if (opened) {
        batch = std::make_shared<ChangeBatch>();
        m_openBatch = batch;
    }
    batch->changes.append(std::move(change));
    if (pushNow) {
        ++batch->pushingNow;
        // Counts the immediate pushes waiting in unfinished turns, over the batches in line, so
        // that an earlier batch can leave its push to a later one.
        ++m_queuedPushingNow;
    }
    // A handle to the shared outcome; the opener waits on it like those who joined, so a failed
    // save reaches each of them.
    const AsyncOutcome<void> done = batch->done;
    if (opened) {
        // On an idle chain this runs at once.
        auto operation = [this, batch, alive = m_lifetime.guard()]() -> QCoro::Task<> {
            if (!alive) {
                // Settled even when the controller is gone, as those waiting on the batch would
                // otherwise never resume.
                batch->done.setException(std::make_exception_ptr(AiAssistantOperationCancelledException()));
                co_return;
            }
            // Closed as its turn begins: a change arriving from here on opens a new batch, because
            // this one's changes are about to be applied and saved.
            if (m_openBatch == batch)
                m_openBatch.reset();
            // Leaves the count of later batches. With 3 waiting and 2 of them in this batch 1
            // remains, so this batch leaves its push to the later one; at 0 it pushes itself.
            m_queuedPushingNow -= batch->pushingNow;
            co_await runBatch(batch);
        };
        startDetached(m_mutations.run(std::move(operation)), lcRadar, "run");
    }
    co_await done;
}

QCoro::Task<> MailRadarController::runBatch(std::shared_ptr<ChangeBatch> batch)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    std::exception_ptr failure;
    try {
        // Stays empty until a change returns a list. The next change then builds on that list, so
        // two edits of one batch both survive; if none returns one, nothing is saved.
        std::optional<QList<MailRadarItem>> next;
        for (const auto &change : std::as_const(batch->changes)) {
            if (std::optional<QList<MailRadarItem>> changed = change(next ? *next : m_items))
                next = std::move(changed);
        }
        if (next)
            co_await persist(*next, batch->pushingNow > 0);
    } catch (...) {
        // Kept rather than rethrown, so that the push owed from earlier batches still happens
        // before the waiters are told of the failure.
        failure = std::current_exception();
    }
    if (!alive) {
        batch->done.setException(std::make_exception_ptr(AiAssistantOperationCancelledException()));
        co_return;
    }
    // The last change of the user in line pushes what earlier ones left to
    // it, also when it changed nothing itself or could not be saved.
    if (batch->pushingNow > 0 && m_pushOwed && m_queuedPushingNow == 0 && m_consented && m_deps.gateway) {
        co_await pushItems(m_items);
        if (alive)
            notify();
    }
    if (failure)
        batch->done.setException(failure);
    else
        batch->done.setValue();
}

// Edits one item inside a mutation. `key` and `change` are copied into the closure because it may
// run after a wait in line, and the position is looked up at that time. An empty result from
// `change` leaves the list unsaved.
QCoro::Task<> MailRadarController::replaceItem(const QString &key,
                                               std::function<std::optional<MailRadarItem>(const MailRadarItem &)> change,
                                               bool resort, bool pushNow)
{
    std::function<std::optional<QList<MailRadarItem>>(const QList<MailRadarItem> &)> edit =
        [key, change, resort](const QList<MailRadarItem> &items) -> std::optional<QList<MailRadarItem>> {
        QList<MailRadarItem> list = items;
        const int at = indexOfKey(list, key);
        if (at >= 0) {
            const std::optional<MailRadarItem> replaced = change(list.at(at));
            if (!replaced)
                return std::nullopt;
            list[at] = *replaced;
            // Callers ask for this when a field used by the radar order may have changed; a new
            // request id or read state does not move an item.
            if (resort)
                sortInRadarOrder(list);
        }
        return list;
    };
    co_await mutate(std::move(edit), pushNow);
}

// Loads the snapshot, merges it into the local list and sends the result back if the snapshot
// lacks something. Unlike `pushItems` it lets errors through, so that a pass can stop and show
// them.
QCoro::Task<> MailRadarController::synchronize()
{
    if (!m_consented || !m_deps.gateway)
        co_return;
    const Lifetime::Guard alive = m_lifetime.guard();
    const MailRadarSnapshot snapshot = co_await m_deps.gateway->loadMailRadar(m_deps.loginId);
    if (!alive)
        throw AiAssistantOperationCancelledException();
    // The gateway checks this version at the next save; a stale one leads to the conflict handling
    // in `push`.
    m_remoteVersion = snapshot.version;
    // Merged and stored as a mutation: an item change made while the
    // snapshot was on its way is not overwritten.
    QList<MailRadarItem> remote = snapshot.items;
    QList<MailRadarItem> merged;
    bool differs = false;
    auto store = [this, alive, remote, &merged, &differs]() -> QCoro::Task<> {
        // The snapshot holds at most what one save sends: a longer list whose
        // first part it holds has nothing to send.
        const MergeOutcome outcome = co_await mergedInBackground(m_items, remote, remote, true);
        if (!alive)
            throw AiAssistantOperationCancelledException();
        merged = outcome.merged;
        differs = outcome.differs;
        co_await m_store.save(m_deps.loginId, merged);
        if (!alive)
            throw AiAssistantOperationCancelledException();
        m_items = merged;
        notify();
    };
    // Changes made from now on come after this merge.
    m_openBatch.reset();
    co_await m_mutations.run(std::move(store));
    if (!alive)
        co_return;
    if (differs && m_pushOwed && (m_quietPush.isActive() || m_latestPush.isActive())) {
        // A pass's results wait for their batch, which sends the list merged
        // here along with them: the snapshot is written once for both.
    } else if (differs) {
        // The merge step has left the chain by now, so this push runs off it and queues a step of
        // its own for each answer.
        co_await push(merged, false);
    }
    if (alive)
        m_inStepAt = now();
}

// The job owns copies of its lists, so the worker thread does not read `m_items`. Callers must
// stay on the mutation chain while they wait, or the merged list could replace a change made
// meanwhile.
QCoro::Task<MailRadarController::MergeOutcome> MailRadarController::mergedInBackground(
    QList<MailRadarItem> first, QList<MailRadarItem> second, QList<MailRadarItem> comparedWith, bool asUploaded)
{
    // A full radar holds a thousand items; merging, sorting and comparing
    // them (each item encoded twice) is kept off the UI thread.
    auto job = [first = std::move(first), second = std::move(second), comparedWith = std::move(comparedWith),
                asUploaded] {
        MergeOutcome outcome;
        outcome.merged = merge(first, second);
        sortInRadarOrder(outcome.merged);
        // With `asUploaded` the merged list is first cut to what an upload would carry; otherwise
        // the whole list is compared.
        outcome.differs = !sameLists(asUploaded ? mailRadarUpload(outcome.merged).items : outcome.merged, comparedWith);
        return outcome;
    };
    co_return co_await runOffThread(std::move(job));
}

// Merges a gateway answer into the items. It has to run on the mutation chain, since `m_items` is
// read before a wait and replaced after it. `always` stores the result even when nothing differs.
QCoro::Task<QList<MailRadarItem>> MailRadarController::adoptRemote(QList<MailRadarItem> remote, bool always)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    const MergeOutcome outcome = co_await mergedInBackground(m_items, std::move(remote), m_items);
    if (!alive)
        throw AiAssistantOperationCancelledException();
    if (always || outcome.differs) {
        co_await m_store.save(m_deps.loginId, outcome.merged);
        if (!alive)
            throw AiAssistantOperationCancelledException();
        m_items = outcome.merged;
        notify();
    }
    co_return outcome.merged;
}

// Sends `list` under the known version and takes over the answer. On a conflict it loads the
// latest snapshot, merges it and sends the merged list under the new version, three attempts in
// all.
QCoro::Task<> MailRadarController::push(QList<MailRadarItem> list, bool onChain)
{
    // Each answer is merged into the items as they are when it arrives: off
    // the chain (a sync's push) that is a mutation of its own, so a change
    // made while the request was out is neither overwritten nor stored over.
    const auto adopt = [this, onChain](QList<MailRadarItem> remote, bool always) -> QCoro::Task<QList<MailRadarItem>> {
        // Already inside a chain step, so the merge is called directly: queuing another step and
        // waiting for it here would wait for this step's own end.
        if (onChain)
            co_return co_await adoptRemote(std::move(remote), always);
        auto step = [this, remote = std::move(remote), always]() { return adoptRemote(remote, always); };
        m_openBatch.reset();
        co_return co_await m_mutations.run(std::move(step));
    };
    // The gateway answers after the window may have closed.
    const Lifetime::Guard alive = m_lifetime.guard();
    QList<MailRadarItem> working = list;
    for (int attempt = 0; attempt < 3; ++attempt) {
        try {
            const MailRadarSnapshot stored = co_await m_deps.gateway->saveMailRadar(m_deps.loginId, m_remoteVersion, working);
            if (!alive)
                throw AiAssistantOperationCancelledException();
            // Taken over before the merge, so the next save starts from the version the gateway
            // has just confirmed.
            m_remoteVersion = stored.version;
            co_await adopt(stored.items, false);
            co_return;
        } catch (const AiAssistantMailRadarConflictException &) {
        }
        // Reached only after a conflict, as success returns and other errors leave the function.
        // It stands outside the handler because C++ does not allow `co_await` in a catch block.
        const MailRadarSnapshot latest = co_await m_deps.gateway->loadMailRadar(m_deps.loginId);
        if (!alive)
            throw AiAssistantOperationCancelledException();
        m_remoteVersion = latest.version;
        // The next attempt sends the merged list, so it carries both the other device's changes
        // and the ones made here.
        working = co_await adopt(latest.items, true);
    }
    // After the third conflict the merged items are already stored locally; only their upload is
    // missing.
    throw AiAssistantException(QStringLiteral("邮件雷达多端同步冲突，请稍后刷新。"));
}

// ---- Lifecycle and settings -------------------------------------------------------------

QCoro::Task<> MailRadarController::initialize()
{
    // Reads the settings, then the items, then synchronises. `m_loading` stays true until the end,
    // and a failed sync still ends in a usable local list.
    const Lifetime::Guard alive = m_lifetime.guard();
    const MailRadarPreferences preferences = co_await m_store.loadPreferences(m_deps.loginId);
    if (!alive)
        co_return;
    m_consented = preferences.consented;
    m_enabled = preferences.enabled;
    m_lookbackDays = preferences.lookbackDays;
    QList<MailRadarItem> stored = co_await m_store.load(m_deps.loginId);
    if (!alive)
        co_return;
    // In place before the sync, which merges the snapshot into `m_items`; with that list still
    // empty the sync would save the snapshot alone over the stored items.
    m_items = std::move(stored);
    if (m_consented && m_deps.gateway) {
        try {
            co_await synchronize();
        } catch (...) {
            logCurrentFailure(lcRadar, QStringLiteral("syncing the radar results of other devices"));
            if (!alive)
                co_return;
            m_errorMessage = QStringLiteral("暂时无法同步其他设备的雷达结果：") + displayText(std::current_exception());
        }
        if (!alive)
            co_return;
    }
    // Needed for the paths on which no sync has sorted the list: no consent, no gateway or a
    // failed one.
    sortInRadarOrder(m_items);
    m_loading = false;
    notify();
}

// The scan for automatic callers. It respects the provider's waiting time, joins a pass that has
// not listed the inbox yet, and otherwise has `startScan` begin a scan or ask the running one for
// another pass.
QCoro::Task<> MailRadarController::scan()
{
    if (!m_consented || !m_enabled || m_disposed)
        co_return;
    // Within the waiting time the request is dropped without an error. `retryNow` goes past this
    // test, and a change of the switch or the lookback clears the time first.
    if (m_providerRetryAt && now() < *m_providerRetryAt)
        co_return;
    // A pass of an older generation is not joined: it is about to stop and would not cover the new
    // settings.
    if (m_runningScan && !m_passListingDone && m_passGeneration == m_generation) {
        // The running pass has yet to list the inbox: it finds what this
        // request was made for, with no pass cut short for it.
        const AsyncOutcome<void> running = *m_runningScan;
        co_await running;
        co_return;
    }
    co_await startScan();
}

void MailRadarController::scanWhenShown()
{
    if (!m_consented || !m_enabled || m_disposed || m_runningScan)
        return;
    // The coordinator's poll keeps the radar this fresh; showing it again
    // loads and sends nothing.
    if (!syncDue())
        return;
    startDetached([](MailRadarController *self) -> QCoro::Task<> {
        try {
            co_await self->scan();
        } catch (...) {
            // The controller shows its own scan errors.
            logCurrentFailure(lcRadar, QStringLiteral("scan"), QtDebugMsg);
        }
    }(this), lcRadar, "scanWhenShown");
}

QCoro::Task<> MailRadarController::scanAfterInboxRefresh(MailInboxMark seen)
{
    if (!m_consented || !m_enabled || m_disposed)
        co_return;
    if (m_runningScan) {
        // The pass lists the inbox after the tab did, or listed what the tab
        // saw: it brings in every mail the tab showed, with no pass cut short
        // for it (a cut pass leaves the mails it has not reached to the
        // next).
        if (m_passGeneration == m_generation && (!m_passListingDone || m_passListed == seen)) {
            const AsyncOutcome<void> running = *m_runningScan;
            co_await running;
            co_return;
        }
    } else if (m_settledInbox == seen && !syncDue()) {
        // Nothing came or went since the last pass settled the inbox: a pass
        // would find nothing to do, yet take the inbox watch out of IDLE.
        co_return;
    }
    // Left are an inbox that differs from the one last settled, a due sync, and a running pass
    // that cannot cover this refresh; `scan` still applies the waiting time.
    co_await scan();
}

QCoro::Task<> MailRadarController::retryNow()
{
    if (!m_consented || !m_enabled || m_disposed)
        co_return;
    // Asked for by the user: the next pass brings the snapshot in too.
    m_syncRequested = true;
    // Calls `startScan` directly, so a retry by the user does not wait for the provider's retry
    // time.
    co_await startScan();
}

bool MailRadarController::syncDue() const
{
    // After a sync at 10:00:00 the next is due from 10:02:00 on, and not yet at 10:01:59. Without
    // a recorded sync, or after a retry by the user, it is due at once.
    return m_syncRequested || !m_inStepAt || !(now() < m_inStepAt->plusSeconds(kInStepSeconds));
}

// Keeps to one scan at a time. A caller finding one running asks it for a further pass and waits
// for the whole scan, that pass included.
QCoro::Task<> MailRadarController::startScan()
{
    if (!m_consented || !m_enabled || m_disposed)
        co_return;
    if (m_runningScan) {
        // While the provider asks for a pause no further pass is requested; it would run into the
        // same refusal.
        if (!m_providerBackoffActive)
            m_rerunRequested = true;
        const AsyncOutcome<void> running = *m_runningScan;
        co_await running;
        co_return;
    }
    clearBackoff();
    AsyncOutcome<void> done;
    // Stored before the task starts, so a request made during the pass finds it. The task resets
    // it before settling `done`, so a resumed waiter can start a new scan.
    m_runningScan = done;
    startDetached([](MailRadarController *self, Lifetime::Guard alive, AsyncOutcome<void> done) -> QCoro::Task<> {
        try {
            co_await self->runScan();
            if (alive)
                self->m_runningScan.reset();
            done.setValue();
        } catch (...) {
            if (alive)
                self->m_runningScan.reset();
            done.setException(std::current_exception());
        }
    }(this, m_lifetime.guard(), done), lcRadar, "retryNow");
    co_await done;
}

QCoro::Task<> MailRadarController::runScan()
{
    const Lifetime::Guard alive = m_lifetime.guard();
    for (;;) {
        // Cleared before the pass, not after it, so that a request arriving during the pass is
        // still seen in the test below.
        m_rerunRequested = false;
        // Reads the generation anew each time: a pass cut short by a settings change is followed
        // by one for the new settings.
        co_await runPass(m_generation);
        if (!alive)
            co_return;
        // A further pass needs a request and an enabled radar, and no waiting time may have been
        // set by the provider.
        if (!(m_rerunRequested && !m_providerRetryAt && !m_disposed && m_consented && m_enabled)) {
            returnFreedMemory();
            co_return;
        }
    }
}

QCoro::Task<> MailRadarController::setEnabled(bool enabled)
{
    if (!m_consented || enabled == m_enabled)
        co_return;
    const Lifetime::Guard alive = m_lifetime.guard();
    // Stored before the members change, so a refused save leaves the running state as it was.
    co_await m_store.setEnabled(m_deps.loginId, enabled);
    if (!alive)
        co_return;
    m_enabled = enabled;
    // Outdates the running pass: its workers take no further mail, and an analysis still out is
    // not stored.
    ++m_generation;
    m_settledInbox.reset();
    // A request made under the old setting is dropped; with the radar on, the `scan` below asks
    // for a new pass itself.
    m_rerunRequested = false;
    clearBackoff();
    notify();
    if (enabled)
        co_await scan();
}

QCoro::Task<> MailRadarController::setLookbackDays(int days)
{
    // A range that is not offered, or the one already set, is ignored without an error and without
    // a new scan.
    if (!SharedPreferencesMailRadarStore::isAllowedLookback(days) || days == m_lookbackDays)
        co_return;
    const Lifetime::Guard alive = m_lifetime.guard();
    co_await m_store.setLookbackDays(m_deps.loginId, days);
    if (!alive)
        co_return;
    m_lookbackDays = days;
    ++m_generation;
    // The settled mark stands for the old range only: going from 30 to 90 days, the same inbox
    // holds mails that have not been listed.
    m_settledInbox.reset();
    m_rerunRequested = false;
    clearBackoff();
    notify();
    if (m_consented && m_enabled)
        co_await scan();
}

QCoro::Task<> MailRadarController::grantConsentAndScan()
{
    const Lifetime::Guard alive = m_lifetime.guard();
    co_await m_store.grantConsent(m_deps.loginId);
    if (!alive)
        co_return;
    // Set before the sync below, which returns at once without consent.
    m_consented = true;
    m_enabled = true;
    notify();
    if (m_deps.gateway)
        co_await synchronize();
    if (!alive)
        co_return;
    // The sync just made counts for this pass, so it normally does not load the snapshot a second
    // time.
    co_await scan();
}

QCoro::Task<> MailRadarController::revokeConsent()
{
    const Lifetime::Guard alive = m_lifetime.guard();
    co_await m_store.revokeConsent(m_deps.loginId);
    if (!alive)
        co_return;
    // Stops the running pass as a settings change does; the analyses under way learn of it through
    // `isActive`. The items already stored remain in memory.
    ++m_generation;
    m_settledInbox.reset();
    m_rerunRequested = false;
    clearBackoff();
    m_consented = false;
    m_enabled = false;
    m_scanning = false;
    m_active.clear();
    // What waited for the snapshot stays on this device only.
    m_pushOwed = false;
    m_quietPush.stop();
    m_latestPush.stop();
    notify();
}

// Stops passes, timers and signals but does not delete anything of the list: a caller still
// holding the controller can read its items.
void MailRadarController::dispose()
{
    m_disposed = true;
    ++m_generation;
    m_rerunRequested = false;
    clearBackoff();
    // Loads still running keep their own handle to the outcome, so those waiting on them are
    // resumed even with the cache emptied.
    m_details.clear();
    m_attachments.clear();
    m_inlineImages.clear();
    m_quietPush.stop();
    m_latestPush.stop();
}

// ---- The scan -------------------------------------------------------------------------

QCoro::Task<> MailRadarController::runPass(int generation)
{
    // A pass runs through sync, listing, placeholders, analysis rounds and a last push. It does
    // not throw its errors on: they go to `m_errorMessage`, so that the closing steps run and the
    // scanning state ends.
    const Lifetime::Guard alive = m_lifetime.guard();
    m_providerBackoffActive = false;
    m_scanning = true;
    m_settled = m_firstRoundChecked = m_candidateCount = m_failed = 0;
    m_errorMessage.reset();
    m_retryRound = false;
    m_passGeneration = generation;
    m_passListingDone = false;
    m_passListed.reset();
    // Forgotten at the start and set again only by a pass that ends without a failure, so an
    // interrupted pass leaves no mark that could suppress the next one.
    m_settledInbox.reset();
    notify();

    bool synced = true;
    // Within a poll interval of the last sync (a pass on an inbox change or
    // the mail tab's refresh) the snapshot is taken as it was then: its
    // results still go there, but nothing is loaded for it.
    const bool syncNow = syncDue();
    m_syncRequested = false;
    if (m_deps.gateway && syncNow) {
        try {
            co_await synchronize();
        } catch (...) {
            logCurrentFailure(lcRadar, QStringLiteral("radar pass"));
            if (!alive)
                co_return;
            m_errorMessage = displayText(std::current_exception());
            synced = false;
        }
    }
    if (!alive)
        co_return;
    bool settled = false;
    // A failed sync ends the pass before the listing: mails another device has already analysed
    // could otherwise be sent for analysis again.
    if (synced && isCurrent(generation)) {
        try {
            const QList<MailMessageSummary> mails = co_await loadInboxInRange(generation);
            if (!alive)
                co_return;
            // From here on a mail that arrives is not part of this pass, so a new `scan` request
            // asks for another one instead of joining.
            m_passListingDone = true;
            if (isCurrent(generation)) {
                m_inRange = int(mails.size());
                // Stored before the analysis, so the list shows the new mails at once, and those
                // not reached stay pending for a later pass.
                co_await addPlaceholders(mails);
                if (!alive)
                    co_return;
                QList<MailMessageSummary> candidates;
                for (const MailMessageSummary &mail : mails) {
                    // Without a UIDVALIDITY a mail has no lasting key or request id, so it is
                    // neither listed nor analysed.
                    if (!mail.mailboxUidValidity)
                        continue;
                    const int at = indexOfKey(m_items, keyOf(mail));
                    if (at < 0 || m_items.at(at).analysisPending)
                        candidates.append(mail);
                }
                // Decides only between mails of the same time: recall notices first, then mails
                // without attachments, then those with them.
                const auto rank = [](const MailMessageSummary &mail) {
                    return looksLikeMailRecallSubject(mail.subject) ? 0 : mail.hasAttachments ? 2 : 1;
                };
                std::stable_sort(candidates.begin(), candidates.end(), [&](const auto &a, const auto &b) {
                    if (dateOf(a) != dateOf(b))
                        return dateOf(a) > dateOf(b);
                    if (rank(a) != rank(b))
                        return rank(a) < rank(b);
                    return a.uid > b.uid;
                });
                m_candidateCount = int(candidates.size());
                notify();

                auto pass = std::make_shared<Pass>();
                pass->generation = generation;
                pass->list = candidates;
                // An inbox with nothing to analyse counts as settled without a round being run.
                settled = candidates.isEmpty();
                while (isCurrent(generation) && !pass->list.isEmpty()) {
                    if (pass->round > 1) {
                        m_retryRound = true;
                        notify();
                    }
                    pass->next = 0;
                    pass->retry.clear();
                    // At most four mails at a time: 10 candidates get four workers, 3 candidates
                    // get three.
                    const int workers = int(std::min<qsizetype>(pass->list.size(), 4));
                    std::vector<QCoro::Task<>> running;
                    // The workers are all started before the first is awaited, since a QCoro task
                    // begins to run when it is called. Awaiting each one here would analyse the
                    // mails one after another.
                    for (int i = 0; i < workers; ++i)
                        running.push_back(worker(pass, pass->round == 1));
                    for (QCoro::Task<> &task : running)
                        co_await task;
                    if (!alive)
                        co_return;
                    // Ends after this round when another pass is wanted, nothing is left to retry
                    // or the generation has changed. Round 2 allows no retries, so its list is
                    // empty and the loop stops here.
                    if (m_rerunRequested || pass->retry.isEmpty() || !isCurrent(generation)) {
                        settled = !m_rerunRequested && !m_providerBackoffActive && pass->retry.isEmpty()
                            && isCurrent(generation);
                        break;
                    }
                    // A short pause before the second round, so that a passing failure has time to
                    // clear.
                    co_await m_deps.delay(800ms);
                    if (!alive)
                        co_return;
                    pass->list = pass->retry;
                    ++pass->round;
                }
            }
        } catch (...) {
            logCurrentFailure(lcRadar, QStringLiteral("radar pass"));
            if (!alive)
                co_return;
            settled = false;
            m_errorMessage = displayText(std::current_exception());
        }
    }
    // Also set when the listing failed or was skipped, so that a later request is not attached to
    // a pass that will list nothing more.
    m_passListingDone = true;
    // Only a complete pass marks the inbox as settled; after a failed mail or an error the next
    // refresh must be free to scan the same inbox again.
    if (settled && m_failed == 0 && !m_errorMessage && isCurrent(generation))
        m_settledInbox = m_passListed;
    // The scan's results not yet in the snapshot go there before it ends. A
    // pass cut short for another leaves them to the batch: the next pass
    // adds to them.
    const bool rerunFollows = m_rerunRequested && !m_providerRetryAt && !m_disposed && m_consented && m_enabled;
    if (m_pushOwed && !rerunFollows) {
        co_await pushOwed();
        if (!alive)
            co_return;
    }
    // Clears what an interrupted worker round may have left, so no mail is shown as being analysed
    // after the pass.
    m_active.clear();
    m_retryRound = false;
    m_scanning = false;
    notify();
}

QCoro::Task<QList<MailMessageSummary>> MailRadarController::loadInboxInRange(int generation)
{
    // Lists the inbox page by page back to the lookback limit. If the generation changes midway it
    // returns what it has, so the caller must test the generation before using the result.
    const Instant cutoff = now().plusSeconds(-qint64(m_lookbackDays) * 86400);
    QList<QString> order;
    QHash<QString, MailMessageSummary> recorded;
    std::optional<qint64> validity;
    const Lifetime::Guard alive = m_lifetime.guard();
    for (qint64 page = 1; isCurrent(generation); ++page) {
        // Later pages pass on the UIDVALIDITY of page 1, so that they are read as part of the same
        // mailbox state.
        const MailFolderSnapshot snapshot = co_await m_deps.mailService->fetchFolder(
            m_deps.credentials, MailFolder::inbox, page, page == 1 ? std::nullopt : validity, 50);
        if (!alive)
            throw AiAssistantOperationCancelledException();
        if (page == 1) {
            validity = snapshot.mailboxUidValidity;
            // Taken from the first page, so it shows the inbox as it was when the listing began.
            m_passListed = MailInboxMark::of(snapshot);
        }
        m_inboxTotal = int(snapshot.total);
        bool any = false;
        for (const MailMessageSummary &mail : snapshot.messages) {
            // A mail without a date is kept, as its age cannot be judged.
            if (mail.date && Instant::fromDateTime(*mail.date) < cutoff)
                continue;
            any = true;
            const QString key = keyOf(mail);
            // Mail arriving during the listing can push one from page 1 to page 2. It is then met
            // twice but listed once, with the data read last.
            if (!recorded.contains(key))
                order.append(key);
            recorded.insert(key, mail);
        }
        // With 120 mails, page 3 is the last, as 3 × 50 reaches the total. An empty page also ends
        // the loop, and so does one entirely older than the cutoff, which spares reading the rest
        // of a large inbox.
        if (page * 50 >= snapshot.total || snapshot.messages.isEmpty() || !any)
            break;
    }
    QList<MailMessageSummary> mails;
    for (const QString &key : order)
        mails.append(recorded.value(key));
    std::stable_sort(mails.begin(), mails.end(), [](const auto &a, const auto &b) { return dateOf(a) > dateOf(b); });
    co_return mails;
}

QCoro::Task<> MailRadarController::addPlaceholders(QList<MailMessageSummary> mails)
{
    // Adds a pending item for each listed mail not yet in the radar. The closure copies what it
    // needs, since it may run later in a batch.
    const Instant stamp = now();
    const QString login = m_deps.loginId;
    std::function<std::optional<QList<MailRadarItem>>(const QList<MailRadarItem> &)> add =
        [mails, stamp, login](const QList<MailRadarItem> &items) -> std::optional<QList<MailRadarItem>> {
        QList<MailRadarItem> placeholders;
        QSet<QString> keys;
        // Compared with the list at the time of the change, not of the call, so an item that a
        // sync has just brought in is not added twice.
        for (const MailRadarItem &item : items)
            keys.insert(item.key);
        for (const MailMessageSummary &mail : mails) {
            if (!mail.mailboxUidValidity)
                continue;
            const QString key = keyOf(mail);
            if (keys.contains(key))
                continue;
            keys.insert(key);
            MailRadarItem item;
            item.key = key;
            item.uid = mail.uid;
            item.mailboxUidValidity = *mail.mailboxUidValidity;
            item.subject = mail.subject;
            item.sender = mail.sender;
            // An undated mail gets the time of listing, which puts it inside the lookback window
            // instead of hiding it.
            item.receivedAt = mail.date ? Instant::fromDateTime(*mail.date) : stamp;
            item.summaryZh = QStringLiteral("等待Pirra分析");
            item.analyzedAt = stamp;
            item.updatedAt = stamp;
            item.isUnread = true;
            item.analysisPending = true;
            // Derived from the mail and the account, so another device that lists the same mail
            // asks under the same id.
            item.analysisRequestId = createStableMailRadarClientRequestId(item.mailboxUidValidity, item.uid, login);
            placeholders.append(item);
        }
        // Nothing new means no save and no push, which is the usual case on an unchanged inbox.
        if (placeholders.isEmpty())
            return std::nullopt;
        QList<MailRadarItem> list = items + placeholders;
        sortInRadarOrder(list);
        return list;
    };
    co_await mutate(std::move(add), false);
}

QCoro::Task<> MailRadarController::worker(std::shared_ptr<Pass> pass, bool allowRetry)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    for (;;) {
        // Tested before each mail, so a worker stops between mails; one already in analysis is
        // finished or dropped by its own checks.
        if (!alive || !isCurrent(pass->generation) || m_rerunRequested || m_providerBackoffActive)
            co_return;
        if (pass->next >= pass->list.size())
            co_return;
        // Taking the mail and advancing the index happen without a wait in between, so two workers
        // do not get the same mail.
        const MailMessageSummary mail = pass->list.at(pass->next++);
        const bool retry = co_await processMail(pass, mail, allowRetry);
        if (!alive)
            co_return;
        // Collected apart from the list the workers are still reading; `runPass` makes it the next
        // round's list.
        if (retry)
            pass->retry.append(mail);
    }
}

// Analyses one mail and stores the result. True means the mail should come again in the next
// round; a failure that is final for this pass is counted and shown instead.
QCoro::Task<bool> MailRadarController::processMail(std::shared_ptr<Pass> pass, MailMessageSummary mail, bool allowRetry)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    const QString key = keyOf(mail);
    m_active.append({key, mail.subject});
    notify();
    bool retry = false;
    std::exception_ptr failure;
    try {
        MailRadarItem analysed = co_await analyseMail(pass->generation, mail);
        if (alive && isCurrent(pass->generation)) {
            const Instant stamp = now();
            std::function<std::optional<QList<MailRadarItem>>(const QList<MailRadarItem> &)> store =
                [analysed, stamp](const QList<MailRadarItem> &items) -> std::optional<QList<MailRadarItem>> {
                QList<MailRadarItem> list = items;
                const int at = indexOfKey(list, analysed.key);
                // Another device's analysis that arrived meanwhile stays.
                if (at >= 0 && !list.at(at).analysisPending)
                    return std::nullopt;
                MailRadarItem item = analysed;
                item.updatedAt = stamp;
                // The read state comes from the list at the time of storing: the user may have
                // opened the placeholder while the analysis was running.
                item.isUnread = at >= 0 ? list.at(at).isUnread : true;
                if (at >= 0)
                    list[at] = item;
                else
                    list.append(item);
                sortInRadarOrder(list);
                return list;
            };
            co_await mutate(std::move(store), false);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        co_return false;
    if (failure) {
        // The failure is sorted into flags first and acted on after the handlers, because renewing
        // the request needs a `co_await`, which a catch block does not allow.
        bool newRequest = false;
        bool final = false;
        try {
            std::rethrow_exception(failure);
        } catch (const AiAssistantMailRadarNewRequestRequiredException &) {
            newRequest = true;
        } catch (const AiAssistantQuotaExceededException &) {
            final = true;
        } catch (const AiAssistantConsentRequiredException &) {
            final = true;
        } catch (const AiAssistantOperationCancelledException &) {
            final = true;
        } catch (const MailRadarTimeout &) {
            // A mail that ran out of time is not tried again in this pass, where it would hold a
            // worker for another 90 s; it stays pending for a later one.
            final = true;
        } catch (...) {
            // Any other failure is retried like a passing one.
            final = false;
        }
        if (newRequest) {
            // The provider will not take this request id again. The flag stops the other workers
            // too, and no further pass follows until the waiting time is over.
            m_providerBackoffActive = true;
            m_rerunRequested = false;
            // Several workers may fail this way one after another; the first sets the time, so
            // later ones do not push it back.
            if (!m_providerRetryAt)
                m_providerRetryAt = now().plusSeconds(120);
            if (isCurrent(pass->generation)) {
                const QString fresh = createAssistantClientRequestId();
                const Instant stamp = now();
                std::function<std::optional<MailRadarItem>(const MailRadarItem &)> renew =
                    [fresh, stamp](const MailRadarItem &item) -> std::optional<MailRadarItem> {
                    // An item analysed meanwhile, for example through a sync, needs no new
                    // request.
                    if (!item.analysisPending)
                        return std::nullopt;
                    MailRadarItem::Changes changes;
                    changes.analysisRequestId = fresh;
                    return item.copyWith(stamp, changes);
                };
                try {
                    co_await replaceItem(key, std::move(renew), false, false);
                } catch (...) {
                    logCurrentFailure(lcRadar, QStringLiteral("renewing the analysis request of an item"), QtInfoMsg);
                }
            }
            ++m_failed;
            m_errorMessage = displayText(failure);
        } else {
            // A passing failure gets one more try, in round 2; there `allowRetry` is false and the
            // failure is counted.
            retry = allowRetry && !m_disposed && !final;
            if (!retry) {
                ++m_failed;
                m_errorMessage = displayText(failure);
            }
        }
    }
    if (!alive)
        co_return false;
    for (qsizetype i = 0; i < m_active.size(); ++i) {
        if (m_active.at(i).first == key) {
            m_active.removeAt(i);
            break;
        }
    }
    // With 10 candidates of which 3 fail in passing, round 1 ends with 10 checked and 7 settled;
    // round 2 brings the settled count to 10 and leaves the first one alone.
    if (allowRetry)
        ++m_firstRoundChecked;
    if (!retry)
        ++m_settled;
    notify();
    co_return retry;
}

QCoro::Task<MailRadarItem> MailRadarController::analyseMail(int generation, MailMessageSummary mail)
{
    // Reads the mail and has it analysed under its stored request id, within a time limit. It
    // throws on failure, timeout or cancellation, and `processMail` decides what follows.
    const Lifetime::Guard alive = m_lifetime.guard();
    const QString key = keyOf(mail);
    QString requestId;
    const int at = indexOfKey(m_items, key);
    if (at >= 0)
        requestId = m_items.at(at).analysisRequestId.trimmed();
    if (requestId.isEmpty()) {
        // An item without an id gets the derived one, stored before the request goes out, so that
        // a later attempt for this mail uses the same id.
        requestId = createStableMailRadarClientRequestId(*mail.mailboxUidValidity, mail.uid, m_deps.loginId);
        const Instant stamp = now();
        std::function<std::optional<MailRadarItem>(const MailRadarItem &)> write =
            [requestId, stamp](const MailRadarItem &item) -> std::optional<MailRadarItem> {
            // An id written while this change waited its turn is kept.
            if (!item.analysisRequestId.isEmpty())
                return std::nullopt;
            MailRadarItem::Changes changes;
            changes.analysisRequestId = requestId;
            return item.copyWith(stamp, changes);
        };
        co_await replaceItem(key, std::move(write), false, false);
        if (!alive)
            throw AiAssistantOperationCancelledException();
    }

    // The analysis races its time limit; whichever ends first settles the
    // outcome, and a late analysis finds itself inactive and is dropped.
    auto active = std::make_shared<bool>(true);
    AsyncOutcome<MailRadarItem> outcome;
    // Passed to the analyser so it can stop midway: it turns false once the time is up, the result
    // is in, the settings have changed or the controller is gone.
    AssistantOperationActive isActive = [this, alive, active, generation] {
        return alive && *active && isCurrent(generation);
    };
    startDetached([](MailRadarController *self, Lifetime::Guard alive, AsyncOutcome<MailRadarItem> outcome,
                   AssistantOperationActive isActive, QString requestId, MailMessageSummary mail) -> QCoro::Task<> {
        try {
            const MailMessageDetail detail = co_await self->m_deps.mailService->readMessage(
                self->m_deps.credentials, mail.mailboxUidValidity, MailFolder::inbox, mail.uid, false);
            // Reading the mail may have taken long; a pass that is over by now must not send an
            // analysis request.
            if (!alive || !isActive())
                throw AiAssistantOperationCancelledException();
            MailRadarItem item = co_await self->m_deps.analyzer->analyze(
                requestId, self->m_deps.credentials, detail, isActive, self->m_deps.mailService, mail,
                self->m_deps.loginId);
            // The time limit may have settled the outcome already, and it takes one result only.
            if (!outcome.isSettled())
                outcome.setValue(std::move(item));
        } catch (...) {
            if (!outcome.isSettled())
                outcome.setException(std::current_exception());
        }
    }(this, alive, outcome, isActive, requestId, mail), lcRadar, "analyseMail");
    startDetached([](NetworkDelay delay, AsyncOutcome<MailRadarItem> outcome, std::shared_ptr<bool> active) -> QCoro::Task<> {
        // Runs from the start of the read, so the 90 s cover fetching the mail and analysing it
        // together.
        co_await delay(90s);
        // The delay is not cancelled when the analysis wins; it then finds the outcome settled and
        // does nothing. It holds no reference to the controller, so it may outlast it.
        if (!outcome.isSettled()) {
            *active = false;
            outcome.setException(std::make_exception_ptr(MailRadarTimeout()));
        }
    }(m_deps.delay, outcome, active), lcRadar, "analyseMail");
    try {
        MailRadarItem item = co_await outcome;
        *active = false;
        co_return item;
    } catch (...) {
        *active = false;
        throw;
    }
}

// ---- Item operations ------------------------------------------------------------------

QCoro::Task<> MailRadarController::markOpened(MailRadarItem item)
{
    if (!item.isUnread)
        co_return;
    const Instant stamp = now();
    // Applied to the item as it stands in the list, not to the caller's copy, so an analysis or
    // correction that arrived since is not undone.
    std::function<std::optional<MailRadarItem>(const MailRadarItem &)> change =
        [stamp](const MailRadarItem &current) -> std::optional<MailRadarItem> {
        MailRadarItem::Changes changes;
        changes.isUnread = false;
        return current.copyWith(stamp, changes);
    };
    co_await replaceItem(item.key, std::move(change), false);
}

QCoro::Task<> MailRadarController::setCompleted(MailRadarItem item, bool completed)
{
    if (completed) {
        const Lifetime::Guard alive = m_lifetime.guard();
        // The server is told first: if it refuses, the error leaves the item open instead of
        // showing it as completed with its mail still unread.
        co_await m_deps.mailService->markMessagesSeen(m_deps.credentials, item.mailboxUidValidity, MailFolder::inbox,
                                                      {item.uid});
        if (!alive)
            co_return;
    }
    const Instant stamp = now();
    std::function<std::optional<MailRadarItem>(const MailRadarItem &)> change =
        [stamp, completed](const MailRadarItem &current) -> std::optional<MailRadarItem> {
        MailRadarItem::Changes changes;
        changes.completed = completed;
        // Completing also marks the item as read. Reopening sets only `completed` back and leaves
        // the read state and the mail on the server alone.
        if (completed)
            changes.isUnread = false;
        return current.copyWith(stamp, changes);
    };
    co_await replaceItem(item.key, std::move(change), true);
}

QCoro::Task<> MailRadarController::correctCategory(MailRadarItem item, MailRadarCategory category)
{
    const Instant stamp = now();
    std::function<std::optional<MailRadarItem>(const MailRadarItem &)> change =
        [stamp, category](const MailRadarItem &current) -> std::optional<MailRadarItem> {
        MailRadarItem::Changes changes;
        changes.category = category;
        // Stored with the item, so it stays visible that the category is the user's choice and not
        // the analysis result.
        changes.userCorrectedCategory = true;
        return current.copyWith(stamp, changes);
    };
    co_await replaceItem(item.key, std::move(change), true);
}

namespace {

// A pending suggestion equal to `wanted`: the same kind of memory with the
// same text.
bool sameMemorySuggestion(const AssistantMemorySuggestion &candidate, const AssistantMemorySuggestion &wanted)
{
    return candidate.status == AssistantMemorySuggestionStatus::pending && candidate.memoryType == wanted.memoryType
           && candidate.content == wanted.content;
}

} // namespace

QCoro::Task<> MailRadarController::resolveMemorySuggestion(MailRadarItem item, AssistantMemorySuggestion suggestion,
                                                           AssistantMemorySuggestionStatus status,
                                                           std::optional<QString> content)
{
    if (suggestion.status != AssistantMemorySuggestionStatus::pending)
        co_return;
    // The user may have edited the text before saving. An empty text resolves nothing, and the
    // suggestion stays pending.
    const QString text = content.value_or(suggestion.content).trimmed();
    if (text.isEmpty())
        co_return;
    Q_UNUSED(item) // the mail it was shown under is one of those settled below
    const Instant stamp = now();
    // The same suggestion made for several mails is one suggestion: saved
    // or dismissed once, it is settled in every mail that carries it, in
    // one change of the list.
    std::function<std::optional<QList<MailRadarItem>>(const QList<MailRadarItem> &)> edit =
        [stamp, suggestion, status, text](const QList<MailRadarItem> &items) -> std::optional<QList<MailRadarItem>> {
        QList<MailRadarItem> list = items;
        bool changed = false;
        for (MailRadarItem &current : list) {
            QList<AssistantMemorySuggestion> suggestions = current.memorySuggestions;
            bool found = false;
            for (AssistantMemorySuggestion &candidate : suggestions) {
                // Compared with the suggestion as it was shown, not with the edited text, since
                // the other mails still carry the original wording. One match per mail is settled.
                if (!found && sameMemorySuggestion(candidate, suggestion)) {
                    candidate = candidate.copyWith(text, status);
                    found = true;
                }
            }
            if (!found)
                continue;
            MailRadarItem::Changes changes;
            changes.memorySuggestions = suggestions;
            current = current.copyWith(stamp, changes);
            changed = true;
        }
        // If another change has settled the suggestion meanwhile, the list is neither saved nor
        // pushed.
        if (!changed)
            return std::nullopt;
        return list;
    };
    co_await mutate(std::move(edit));
}

QList<MailRadarPendingSuggestion> MailRadarController::pendingMemorySuggestions() const
{
    QList<MailRadarPendingSuggestion> pending;
    // Holds memory type and content joined by a separator character; without one, "ab" with "c"
    // and "a" with "bc" would give the same key.
    QSet<QString> listed;
    for (const MailRadarItem &item : visibleItems()) {
        for (const AssistantMemorySuggestion &suggestion : item.memorySuggestions) {
            if (suggestion.status != AssistantMemorySuggestionStatus::pending)
                continue;
            // Listed once, under the first mail that makes it.
            const QString key = suggestion.memoryType + QChar(0x1F) + suggestion.content;
            if (!listed.contains(key)) {
                listed.insert(key);
                pending.append({item, suggestion});
            }
        }
    }
    return pending;
}

QList<MailRadarItem> MailRadarController::relatedTo(const MailRadarItem &item) const
{
    const QString thread = item.relatedThreadKey.trimmed();
    // An empty thread key means the mail belongs to no known thread; comparing it would relate all
    // such mails to each other.
    if (item.analysisPending || thread.isEmpty())
        return {};
    QList<MailRadarItem> related;
    // Searches the full list, so related mails older than the lookback window are found too.
    for (const MailRadarItem &other : m_items) {
        if (other.key != item.key && other.relatedThreadKey == item.relatedThreadKey)
            related.append(other);
    }
    std::stable_sort(related.begin(), related.end(), [](const auto &a, const auto &b) { return a.receivedAt > b.receivedAt; });
    return related;
}

// Reads a mail's text once and keeps the outcome: callers arriving during the read wait for it,
// later ones get the stored detail. A failure is forgotten, so the next call reads again.
QCoro::Task<MailMessageDetail> MailRadarController::loadMessageDetail(MailRadarItem item)
{
    if (const auto found = m_details.constFind(item.key); found != m_details.cend()) {
        const AsyncOutcome<MailMessageDetail> pending = *found;
        co_return co_await pending;
    }
    AsyncOutcome<MailMessageDetail> pending;
    // Entered before the read begins, so that a second caller finds it.
    m_details.insert(item.key, pending);
    const Lifetime::Guard alive = m_lifetime.guard();
    try {
        MailMessageDetail detail = co_await m_deps.mailService->readMessage(
            m_deps.credentials, item.mailboxUidValidity, MailFolder::inbox, item.uid, false);
        pending.setValue(detail);
        co_return detail;
    } catch (...) {
        // Removed only if it is still this load's own entry; the cache may have been emptied and
        // filled again since.
        if (alive && m_details.contains(item.key) && m_details.value(item.key).sameAs(pending))
            m_details.remove(item.key);
        pending.setException(std::current_exception());
        throw;
    }
}

// The item supplies only a position; the address itself is taken from the mail as it reads now.
QCoro::Task<QUrl> MailRadarController::resolveActionLink(MailRadarItem item, MailRadarActionLink link)
{
    const MailMessageDetail detail = co_await loadMessageDetail(item);
    const QList<QUrl> links = extractMailRadarHttpLinks(detail);
    // Positions count from 1: with three links 1 to 3 are accepted, and 3 reads index 2. Anything
    // else is an error rather than a wrong link.
    if (link.sourceIndex < 1 || link.sourceIndex > links.size())
        throw FormatError(QStringLiteral("邮件中的外部链接已变化，请刷新后重试。"));
    co_return links.at(link.sourceIndex - 1);
}

QCoro::Task<QList<MailAttachment>> MailRadarController::loadDownloadableAttachments(MailRadarItem item)
{
    // A recall notice offers no attachments, and `downloadAttachment` refuses them for it as well.
    if (item.isRecallNotice)
        co_return QList<MailAttachment>();
    if (const auto found = m_attachments.constFind(item.key); found != m_attachments.cend()) {
        const AsyncOutcome<QList<MailAttachment>> pending = *found;
        co_return co_await pending;
    }
    AsyncOutcome<QList<MailAttachment>> pending;
    m_attachments.insert(item.key, pending);
    const Lifetime::Guard alive = m_lifetime.guard();
    try {
        const MailMessageDetail detail = co_await loadMessageDetail(item);
        QList<MailAttachment> attachments;
        for (const MailAttachment &attachment : detail.attachments) {
            // An attachment without a fetch id cannot be requested from the mail service, so it is
            // not offered.
            if (!attachment.fetchId.trimmed().isEmpty())
                attachments.append(attachment);
        }
        pending.setValue(attachments);
        co_return attachments;
    } catch (...) {
        // A failed load is forgotten like the others, so a passing hiccup
        // does not hide the attachments until the next sign-in.
        if (alive && m_attachments.contains(item.key) && m_attachments.value(item.key).sameAs(pending))
            m_attachments.remove(item.key);
        pending.setException(std::current_exception());
        throw;
    }
}

QCoro::Task<QByteArray> MailRadarController::downloadAttachment(MailRadarItem item, MailAttachment attachment)
{
    const QString fetchId = attachment.fetchId.trimmed();
    if (fetchId.isEmpty() || item.isRecallNotice)
        throw FormatError(QStringLiteral("附件参数无效。"));
    const MailMessageDetail detail = co_await loadMessageDetail(item);
    // The id and the name must both match exactly one attachment of the mail. None means it has
    // gone, and two would leave open which file is meant.
    const auto matches = std::count_if(detail.attachments.cbegin(), detail.attachments.cend(), [&](const MailAttachment &a) {
        return a.fetchId.trimmed() == fetchId && a.fileName.trimmed() == attachment.fileName.trimmed();
    });
    if (matches != 1)
        throw FormatError(QStringLiteral("附件已变化，请刷新邮件后重试。"));
    co_return co_await m_deps.mailService->downloadAttachment(m_deps.credentials, item.mailboxUidValidity,
                                                              MailFolder::inbox, fetchId, item.uid);
}

// Collects the images shown within a mail, cached like the details. The whole load fails only when
// the mail cannot be read or the controller goes away.
QCoro::Task<QList<MailRadarInlineImage>> MailRadarController::loadInlineImages(MailRadarItem item)
{
    if (!item.hasInlineImages || item.isRecallNotice)
        co_return QList<MailRadarInlineImage>();
    if (const auto found = m_inlineImages.constFind(item.key); found != m_inlineImages.cend()) {
        const AsyncOutcome<QList<MailRadarInlineImage>> pending = *found;
        co_return co_await pending;
    }
    AsyncOutcome<QList<MailRadarInlineImage>> pending;
    m_inlineImages.insert(item.key, pending);
    const Lifetime::Guard alive = m_lifetime.guard();
    try {
        const MailMessageDetail detail = co_await loadMessageDetail(item);
        QList<MailRadarInlineImage> images;
        for (const MailAttachment &attachment : detail.attachments) {
            const QString fetchId = attachment.fetchId.trimmed();
            // 20971520 bytes are 20 MiB. The size stated in the mail is tested first, which spares
            // the download of a larger file.
            if (!looksLikeInlineImageAttachment(attachment.fileName, attachment.contentType)
                || attachment.size > 20971520 || fetchId.isEmpty())
                continue;
            try {
                const QByteArray bytes = co_await m_deps.mailService->downloadAttachment(
                    m_deps.credentials, item.mailboxUidValidity, MailFolder::inbox, fetchId, item.uid);
                // Tested again on the bytes received, because the stated size need not match them.
                // An empty download is left out.
                if (!bytes.isEmpty() && bytes.size() <= 20971520)
                    images.append({attachment.fileName, bytes});
            } catch (...) {
                // One image that cannot be had leaves the others.
                logCurrentFailure(lcRadar, QStringLiteral("fetching an inline image for analysis"), QtInfoMsg);
            }
            // Thrown into the outer handler, which passes the cancellation on to others waiting
            // for the same images.
            if (!alive)
                throw AiAssistantOperationCancelledException();
        }
        pending.setValue(images);
        co_return images;
    } catch (...) {
        if (alive && m_inlineImages.contains(item.key) && m_inlineImages.value(item.key).sameAs(pending))
            m_inlineImages.remove(item.key);
        pending.setException(std::current_exception());
        throw;
    }
}

// Returns a copy, so the result stays usable when a merge or sort replaces the list.
std::optional<MailRadarItem> MailRadarController::item(const QString &key) const
{
    for (const MailRadarItem &item : m_items) {
        if (item.key == key)
            return item;
    }
    return std::nullopt;
}

} // namespace velmira
