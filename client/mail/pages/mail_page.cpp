/*
 * Holds the state of the mail list: the chosen folder's snapshot, an optional search result over
 * it, the selection and the assistant's requests. Changes to what the list shows end in notify(),
 * which hands the visible rows to MailRowsModel and emits changed(). Reads run as detached
 * coroutines; counters for refresh, search and debounce let a newer request outdate an older one,
 * and a lifetime guard protects members after each wait. Snapshots are replaced as a whole, and
 * after a local removal the next page load reads the list again from the top.
 */
#include "mail/pages/mail_page.h"

#include "core/clock.h"
#include "core/detached_task.h"
#include "core/failure_log.h"
#include "core/instant.h"
#include "core/logging.h"
#include "mail/models/mail_view_rules.h"
#include "platform/app_lifecycle.h"
#include "mail/state/mail_assistant_intent_controller.h"

#include <QSet>

#include <algorithm>

namespace velmira {

namespace {

// How long typing must pause before a search is sent.
constexpr auto kSearchDebounce = std::chrono::milliseconds(500);
// The pause between a failed read and its second attempt.
constexpr auto kReadRetryWait = std::chrono::milliseconds(350);
const QString kNoCredentials = QStringLiteral("请先登录后再读取邮箱。");
const QString kMailboxChanged = QStringLiteral("邮箱内容已更新，请刷新后重试。");
const QString kIntentInvalid = QStringLiteral("邮件操作引用无效，请重新询问Pirra。");
const QString kIntentMailboxChanged = QStringLiteral("邮箱内容已更新，请重新询问Pirra。");


// What a failed folder read leaves above the list or in its error panel.
QString readFailureText(std::exception_ptr error)
{
    // Rethrown to sort it by type: a MailServiceException brings its own message for the user,
    // anything else gets a general sentence.
    try {
        std::rethrow_exception(error);
    } catch (const MailServiceException &e) {
        return e.message();
    } catch (...) {
        return QStringLiteral("邮箱加载失败，请稍后重试。");
    }
}

Instant instantOf(const QDateTime &time)
{
    return Instant::fromDateTime(time);
}

} // namespace

namespace {

std::function<std::shared_ptr<MailService>()> &serviceFactoryOverride()
{
    // A local static is created on first use, so the setter works no matter in which order globals
    // are initialised. Setter and getter share it through the returned reference.
    static std::function<std::shared_ptr<MailService>()> factory;
    return factory;
}

} // namespace

// Unlike readFailureText(), this passes on the text of other standard exceptions too. Something
// not derived from std::exception gives an empty string, which a caller can test for.
QString mailFailureMessage(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const MailServiceException &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return {};
    }
}

void setMailServiceFactoryForTesting(std::function<std::shared_ptr<MailService>()> factory)
{
    serviceFactoryOverride() = std::move(factory);
}

const std::function<std::shared_ptr<MailService>()> &mailServiceFactoryForTesting()
{
    return serviceFactoryOverride();
}

// ---- rows model ----

int MailRowsModel::rowCount(const QModelIndex &parent) const
{
    // A flat list: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant MailRowsModel::data(const QModelIndex &index, int role) const
{
    // isValid() already rules out negative rows, so the upper end is what remains to check.
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const MailMessageSummary &row = m_rows[index.row()];
    switch (role) {
    case UidRole:
        return row.uid;
    case SenderRole:
        return mailview::shownText(row.sender);
    case SubjectRole:
        return mailview::shownSubject(row.subject);
    case DisplaySubjectRole:
        return mailview::displaySubject(mailview::shownSubject(row.subject));
    case PreviewRole:
        return mailview::shownText(row.preview);
    case HasHtmlRole:
        return row.hasHtml;
    case SeenRole:
        return row.seen;
    case HasAttachmentsRole:
        return row.hasAttachments;
    case TimeRole:
        // Formatted against the time stored by the last reset that took effect, so the labels of
        // one list agree with each other.
        return mailview::formatMessageTime(row.date, m_now);
    case SelectedRole:
        return m_selected.contains(row.uid);
    case OpeningRole:
        return m_opening == row.uid;
    }
    return {};
}

QHash<int, QByteArray> MailRowsModel::roleNames() const
{
    return {{UidRole, "uid"},         {SenderRole, "sender"},   {SubjectRole, "subject"},
            {DisplaySubjectRole, "displaySubject"}, {PreviewRole, "preview"}, {HasHtmlRole, "hasHtml"},
            {SeenRole, "seen"},       {HasAttachmentsRole, "hasAttachments"}, {TimeRole, "timeLabel"},
            {SelectedRole, "selected"}, {OpeningRole, "opening"}};
}

// Brings the model to the given rows with the least disturbance. Equal input does nothing, a list
// that moveTowards() can reach is edited in place, and a new list or a reordered one resets the
// model, which makes views rebuild their items.
void MailRowsModel::reset(QList<MailMessageSummary> rows, QList<qint64> selected, std::optional<qint64> opening,
                          QDateTime now, bool newList)
{
    // A new list passes this test even with equal rows, so that switching folder or search still
    // resets the view.
    if (!newList && rows == m_rows && selected == m_selected && opening == m_opening)
        return;
    // moveTowards() alters m_rows only after its checks have passed; when it returns false the old
    // rows are still intact for the reset.
    if (newList || !moveTowards(rows)) {
        beginResetModel();
        m_rows = std::move(rows);
        m_selected = std::move(selected);
        m_opening = opening;
        m_now = std::move(now);
        endResetModel();
        return;
    }
    // The same uids in the same order now: the rest is a change of roles.
    m_rows = std::move(rows);
    m_selected = std::move(selected);
    m_opening = opening;
    m_now = std::move(now);
    // An empty model has no first and last index to report.
    if (!m_rows.isEmpty())
        Q_EMIT dataChanged(index(0), index(int(m_rows.size()) - 1));
}

// Turns m_rows into the wanted uids by removals and insertions, or returns false with nothing
// changed. Going from 5,4,3,2 to 6,5,3,2 keeps 5, 3 and 2, removes row 1 (uid 4) and inserts uid 6
// at row 0. The kept rows still hold their old contents afterwards; reset() replaces those.
bool MailRowsModel::moveTowards(const QList<MailMessageSummary> &rows)
{
    QHash<qint64, qsizetype> wanted;
    wanted.reserve(rows.size());
    for (qsizetype i = 0; i < rows.size(); ++i) {
        // A uid that occurs twice has no single target position.
        if (wanted.contains(rows[i].uid))
            return false;
        wanted.insert(rows[i].uid, i);
    }
    // The rows that stay must keep their order, else a reset is simpler.
    QSet<qint64> kept;
    // Target position of the kept row before this one; below zero, so a first match at 0 is
    // accepted.
    qsizetype last = -1;
    for (const MailMessageSummary &row : std::as_const(m_rows)) {
        const auto at = wanted.constFind(row.uid);
        if (at == wanted.cend())
            continue;
        // Positions of kept rows must rise. From 5,4 to 4,5 the uid 5 has target 1 and the uid 4
        // has target 0, so this is a reordering and the model is reset.
        if (*at <= last || kept.contains(row.uid))
            return false;
        last = *at;
        kept.insert(row.uid);
    }
    // Removals from the end, a run at a time.
    for (qsizetype end = m_rows.size(); end > 0;) {
        // Working backwards leaves the indexes of the rows still to be examined unchanged by a
        // removal.
        if (kept.contains(m_rows[end - 1].uid)) {
            --end;
            continue;
        }
        qsizetype begin = end - 1;
        while (begin > 0 && !kept.contains(m_rows[begin - 1].uid))
            --begin;
        // Qt expects the last row inclusively, while [begin, end) excludes its end; with begin 1
        // and end 3, rows 1 and 2 are announced.
        beginRemoveRows({}, int(begin), int(end - 1));
        m_rows.remove(begin, end - begin);
        endRemoveRows();
        end = begin;
    }
    // Insertions from the top, a run at a time; m_rows[0, i) matches rows.
    for (qsizetype i = 0; i < rows.size();) {
        if (kept.contains(rows[i].uid)) {
            ++i;
            continue;
        }
        qsizetype end = i + 1;
        while (end < rows.size() && !kept.contains(rows[end].uid))
            ++end;
        beginInsertRows({}, int(i), int(end - 1));
        // Blank summaries make the room and are filled before endInsertRows(), so a view does not
        // get to read them.
        m_rows.insert(i, end - i, MailMessageSummary());
        std::copy(rows.cbegin() + i, rows.cbegin() + end, m_rows.begin() + i);
        endInsertRows();
        i = end;
    }
    return true;
}

// ---- page state ----

MailPageState::MailPageState(Dependencies dependencies, MailPageHost &host, QObject *parent)
    : QObject(parent), m_deps(std::move(dependencies)), m_host(host)
{
    // Filled in once here, so the rest of the code uses clock and now without testing them.
    // Optional parts such as intents and lifecycle stay null and are tested where they are used.
    if (!m_deps.clock)
        m_deps.clock = &SystemClock::instance();
    if (!m_deps.now)
        m_deps.now = [] { return QDateTime::currentDateTime(); };
}

MailPageState::~MailPageState()
{
    // Comes first, so that whatever the cancel and the disconnects set off already finds the guard
    // false.
    m_lifetime.end();
    m_pageLoads->cancel();
    // Done here because QObject would drop the connection only in its own destructor, after this
    // class's members are gone.
    if (m_deps.intents)
        QObject::disconnect(m_deps.intents, nullptr, this, nullptr);
    m_contextRegistration.dispose();
    if (m_service) {
        // Closed, not awaited: the detached task keeps the service alive
        // until its connection is down.
        startDetached([](std::shared_ptr<MailService> service) -> QCoro::Task<> {
            // The service is a parameter and not a capture: a coroutine keeps its parameters in
            // its frame, while captures would vanish with the temporary lambda.
            co_await service->close();
        }(m_service), lcMail, "~MailPageState");
    }
}

// Connects the signals before the first load, so that a change arriving during it is not lost.
void MailPageState::start()
{
    if (m_deps.intents)
        connect(m_deps.intents, &MailAssistantIntentController::changed, this,
                [this] { scheduleAssistantIntent(); });
    if (m_deps.lifecycle)
        connect(m_deps.lifecycle, &AppLifecycle::stateChanged, this, [this](AppLifecycleState state) {
            // The page itself does not reload here; only the radar catches up.
            if (state == AppLifecycleState::resumed)
                startDetached(scanRadarInBackground(), lcMail, "scanRadarInBackground");
        });
    startDetached(refreshFolder(), lcMail, "refreshFolder");
    // An intent may have been waiting since before the connection above, and no signal would
    // announce it again.
    scheduleAssistantIntent();
}

QString MailPageState::listIdentity() const
{
    // Names the list on screen: folder value 1 with results for scope value 2 and the text exam
    // gives 1/search/2/exam. The unread filter is left out, so switching it edits the rows in
    // place instead of resetting the view.
    return QString::number(int(m_selectedFolder))
        + (m_searchResults ? QStringLiteral("/search/") + m_searchResultsFor : QString());
}

void MailPageState::notify()
{
    // Compared with the identity of the previous call; a difference makes the model reset,
    // whatever the rows are.
    const QString shown = listIdentity();
    const bool newList = shown != m_shownList;
    m_shownList = shown;
    m_rows.reset(visibleMessages(), m_selectedUids, m_openingDraftUid, m_deps.now(), newList);
    Q_EMIT changed();
}

std::shared_ptr<MailService> MailPageState::service()
{
    // Created on first need and then shared by the reads and changes of this page until the
    // destructor closes it.
    if (!m_service)
        m_service = m_deps.serviceFactory();
    return m_service;
}

// Returns the cached credentials or asks for them. An empty answer is not cached, so the next call
// asks again.
QCoro::Task<std::optional<MailAccessCredentials>> MailPageState::getCredentials()
{
    if (m_credentials) {
        // A copy: co_return moves from what it is given.
        std::optional<MailAccessCredentials> cached = m_credentials;
        co_return cached;
    }
    const Lifetime::Guard alive = m_lifetime.guard();
    std::optional<MailAccessCredentials> loaded =
        m_deps.credentials ? co_await m_deps.credentials() : std::optional<MailAccessCredentials>();
    // The caller still gets the answer, but the cache belongs to a page that is gone.
    if (!alive)
        co_return loaded;
    // Two callers can wait here together; the first to return fills the cache and the second
    // leaves it as it is.
    if (loaded && !m_credentials) {
        m_credentials = loaded;
        notify();
    }
    co_return loaded;
}

// Runs a read and, after a retryable failure, runs it once more. Both attempts share one deadline,
// so the retry does not extend the total wait. The operation receives a fresh cancellation for
// each attempt, derived from the owner, and a failure of the second attempt goes to the caller.
template <typename T>
QCoro::Task<T> MailPageState::withMailReadRetry(
    std::shared_ptr<MailCancellation> owner, std::function<QCoro::Task<T>(std::shared_ptr<MailCancellation>)> operation)
{
    // Service and clock are fetched before the first await; nothing after it reads a member, so
    // the page may close during the read.
    std::shared_ptr<MailService> mail = service();
    Clock *clock = m_deps.clock;
    const MailCancellation::TimePoint deadline = std::chrono::steady_clock::now() + kMailWaitLimit;
    try {
        co_return co_await operation(MailCancellation::withDeadline(owner, deadline));
    } catch (const MailServiceException &error) {
        if (!error.retryable())
            throw;
        // No time left for a second attempt: the first one's answer stands.
        if (std::chrono::steady_clock::now() + kReadRetryWait >= deadline)
            throw;
    }
    // A handler cannot await, so the retry stands after it. This point is reached only after a
    // retryable failure, because a success has returned already.
    co_await mail->close();
    co_await clock->delay(kReadRetryWait);
    co_return co_await operation(MailCancellation::withDeadline(owner, deadline));
}

bool MailPageState::hasMore() const
{
    // With 50 rows per page, page 2 of 120 mails covers 100 and more remain; page 3 reaches 150
    // and ends the list. Search results have no further pages.
    return !m_searching && !m_searchResults && m_snapshot
        && m_snapshot->currentPage * m_snapshot->pageSize < m_snapshot->total;
}

QList<MailMessageSummary> MailPageState::visibleMessages() const
{
    // Search results stand in for the folder's rows while they exist. The unread filter works on a
    // copy, so switching it off needs no new read.
    QList<MailMessageSummary> rows =
        m_searchResults ? *m_searchResults : (m_snapshot ? m_snapshot->messages : QList<MailMessageSummary>());
    if (m_unreadOnly)
        rows.removeIf([](const MailMessageSummary &row) { return row.seen; });
    return rows;
}

std::optional<MailMessageSummary> MailPageState::visibleRow(qint64 uid) const
{
    // Looks at visible rows, so a mail hidden by the filter or absent from the search result is
    // not found.
    for (const MailMessageSummary &row : visibleMessages()) {
        if (row.uid == uid)
            return row;
    }
    return std::nullopt;
}

bool MailPageState::showScopeArea() const
{
    // Stays visible for a sender or recipient scope even with an empty query, since those scopes
    // have their own inputs.
    return !m_searchQuery.isEmpty() || m_searchScope == MailSearchScope::from || m_searchScope == MailSearchScope::to;
}

int MailPageState::selectAllState() const
{
    // 0 means nothing selected, 1 a part, 2 that the visible rows are all selected. A selection
    // kept while no row is visible gives 1.
    const QList<MailMessageSummary> rows = visibleMessages();
    if (m_selectedUids.isEmpty())
        return 0;
    const bool all = !rows.isEmpty() && std::all_of(rows.begin(), rows.end(), [this](const MailMessageSummary &row) {
        return m_selectedUids.contains(row.uid);
    });
    return all ? 2 : 1;
}

int MailPageState::totalShown() const
{
    // Before the first snapshot there is no total from the server, so the visible rows are
    // counted.
    return m_snapshot ? int(m_snapshot->total) : visibleCount();
}

int MailPageState::unreadLoaded() const
{
    return m_snapshot ? int(m_snapshot->unreadCount()) : 0;
}

QString MailPageState::fetchedAtLabel() const
{
    return m_snapshot ? QStringLiteral("更新于 ") + m_snapshot->fetchedAt.toString(QStringLiteral("HH:mm")) : QString();
}

QString MailPageState::emptySubtitle() const
{
    // The query is tested before the filter: with both in effect the hint speaks of the keyword.
    if (!m_searchQuery.isEmpty())
        return QStringLiteral("换个关键词试试。");
    if (m_unreadOnly)
        return QStringLiteral("当前没有未读邮件。");
    return QStringLiteral("该文件夹没有邮件。");
}

// ---- loading ----

QCoro::Task<> MailPageState::refreshFolder()
{
    const Lifetime::Guard alive = m_lifetime.guard();
    const MailFolder folder = m_selectedFolder;
    const quint64 generation = ++m_refreshGeneration;
    // Outdates a running search and a pending debounce, which could otherwise lay their results
    // over the refreshed folder.
    ++m_searchGeneration;
    cancelDebounce();
    // A cancelled object stays cancelled, so the new load gets one of its own.
    m_pageLoads->cancel();
    m_pageLoads = std::make_shared<MailCancellation>();
    const std::shared_ptr<MailCancellation> cancellation = m_pageLoads;
    m_senderText.clear();
    m_recipientText.clear();
    m_loading = true;
    m_loadingMore = false;
    m_errorMessage.reset();
    // Rows of another folder must not be shown under the new one; rows of the same folder may stay
    // during the reload.
    if (m_snapshot && m_snapshot->folder != folder)
        m_snapshot.reset();
    m_searchResults.reset();
    m_searching = false;
    m_searchScope = MailSearchScope::allText;
    m_multiSelect = false;
    m_selectedUids.clear();
    notify();

    // The guard has to be tested first, because the other two conditions read members.
    const auto current = [&] { return alive && m_refreshGeneration == generation && m_selectedFolder == folder; };
    try {
        const std::optional<MailAccessCredentials> credentials = co_await getCredentials();
        // Thrown into the handler below, so a missing login appears as an ordinary load error.
        if (!credentials)
            throw MailServiceException(kNoCredentials);
        if (!alive)
            co_return;
        std::shared_ptr<MailService> mail = service();
        // A reload reads as many pages as are shown, in one go, so that the
        // rows the user scrolled to are still there afterwards.
        const qint64 shownRows = m_snapshot ? qint64(m_snapshot->messages.size()) : 0;
        // Rounds up to whole pages: at 50 rows a page, 51 shown rows give (51 + 49) / 50 = 2. An
        // empty list gives 0, which is raised to 1.
        const qint64 pages = std::max<qint64>(1, (shownRows + kPageSize - 1) / kPageSize);
        MailFolderSnapshot result = co_await withMailReadRetry<MailFolderSnapshot>(
            cancellation, [mail, credentials, folder, pages](std::shared_ptr<MailCancellation> attempt) {
                // Asked for as page 1 with an enlarged size, so several pages take one request.
                return mail->fetchFolder(*credentials, folder, 1, std::nullopt, pages * kPageSize, std::move(attempt));
            });
        // The answer counts as one large page and is described anew in ordinary pages: 2 pages of
        // 50 become currentPage 2 with pageSize 50, and loadMore() goes on with page 3.
        if (pages > 1) {
            result.currentPage = pages;
            result.pageSize = kPageSize;
        }
        if (current()) {
            m_snapshot = std::move(result);
            // The rows come from the server again and line up with its page counters.
            m_rowsRemovedLocally = false;
            // The radar catches up with the inbox, unless it listed it as it
            // is now.
            if (folder == MailFolder::inbox)
                startDetached(scanRadarInBackground(MailInboxMark::of(*m_snapshot)), lcMail, "scanRadarInBackground");
        }
    } catch (...) {
        logCurrentFailure(lcMail, QStringLiteral("refresh of folder ") + mailboxPath(folder));
        if (current())
            m_errorMessage = readFailureText(std::current_exception());
    }
    // When a newer refresh has started, m_loading belongs to that one and stays set.
    if (alive && m_refreshGeneration == generation) {
        m_loading = false;
        notify();
    }
}

QCoro::Task<> MailPageState::loadMore()
{
    // Scrolling calls this many times; a load under way, a snapshot of another folder or a list
    // already complete ends the call here.
    if (!m_snapshot || m_loadingMore || m_loading || m_snapshot->folder != m_selectedFolder
        || m_snapshot->currentPage * m_snapshot->pageSize >= m_snapshot->total)
        co_return;
    const Lifetime::Guard alive = m_lifetime.guard();
    const MailFolder folder = m_selectedFolder;
    const MailFolderSnapshot shown = *m_snapshot;
    // Read and not raised: a refresh outdates this load, but this load must not outdate a refresh.
    const quint64 generation = m_refreshGeneration;
    // After a local removal the next page number would skip mails. With 3 of 50 rows removed, the
    // server's row 51 has become row 48, and page 2 would begin behind it.
    if (m_rowsRemovedLocally) {
        co_await reloadAfterRemoval(shown, generation);
        co_return;
    }
    m_loadingMore = true;
    notify();
    const auto current = [&] { return alive && m_refreshGeneration == generation && m_selectedFolder == folder; };
    try {
        const std::optional<MailAccessCredentials> credentials = co_await getCredentials();
        if (!credentials) {
            // Without credentials the rows stay as they are and no error is shown; just the
            // loading flag is taken back.
            if (alive && m_refreshGeneration == generation) {
                m_loadingMore = false;
                notify();
            }
            co_return;
        }
        std::shared_ptr<MailService> mail = service();
        const qint64 nextPage = shown.currentPage + 1;
        const std::optional<qint64> validity = shown.mailboxUidValidity;
        const qint64 pageSize = shown.pageSize;
        // The same object refreshFolder() cancels, so a refresh also stops this request.
        const std::shared_ptr<MailCancellation> cancellation = m_pageLoads;
        MailFolderSnapshot page = co_await withMailReadRetry<MailFolderSnapshot>(
            cancellation, [mail, credentials, folder, nextPage, validity, pageSize](std::shared_ptr<MailCancellation> attempt) {
                return mail->fetchFolder(*credentials, folder, nextPage, validity, pageSize, std::move(attempt));
            });
        if (current() && m_snapshot) {
            // Under another validity the uids may stand for different mails, so the pages must not
            // be joined. The rows already shown remain, with the message set as the error.
            if (page.folder != folder || page.mailboxUidValidity != shown.mailboxUidValidity)
                throw MailServiceException(kMailboxChanged);
            // New mail shifts the pages: rows already listed may come again.
            QSet<qint64> listed;
            for (const MailMessageSummary &row : m_snapshot->messages)
                listed.insert(row.uid);
            QList<MailMessageSummary> rows = m_snapshot->messages;
            // With 3 rows a page and 9,8,7 listed, a new mail 10 pushes 7 onto page 2. That page
            // arrives as 7,6,5, and 6 and 5 are appended.
            for (const MailMessageSummary &row : page.messages) {
                if (!listed.contains(row.uid)) {
                    listed.insert(row.uid);
                    rows.append(row);
                }
            }
            // The page number goes along even when the page brought nothing new; otherwise the
            // next call would ask for the same page again.
            m_snapshot = m_snapshot->copyWith(std::move(rows), nextPage);
        }
    } catch (...) {
        logCurrentFailure(lcMail, QStringLiteral("fetch of more mails of folder ") + mailboxPath(folder));
        if (current())
            m_errorMessage = readFailureText(std::current_exception());
    }
    if (alive && m_refreshGeneration == generation) {
        m_loadingMore = false;
        notify();
    }
}

// After a local delete or restore the shown rows no longer line up with the
// server's page counters; the next page is therefore the first page again,
// large enough to hold the rows shown plus one more page, and it replaces
// the rows. Later pages keep that size so they continue where it ended.
QCoro::Task<> MailPageState::reloadAfterRemoval(MailFolderSnapshot shown, quint64 generation)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    const MailFolder folder = shown.folder;
    m_loadingMore = true;
    notify();
    const auto current = [&] { return alive && m_refreshGeneration == generation && m_selectedFolder == folder; };
    try {
        const std::optional<MailAccessCredentials> credentials = co_await getCredentials();
        // Without credentials nothing is read and m_rowsRemovedLocally stays set, so the next
        // attempt comes back here.
        if (credentials) {
            std::shared_ptr<MailService> mail = service();
            // With a page size of 50 and 47 rows left after a removal, page 1 is asked for with 97
            // rows.
            const qint64 size = qint64(shown.messages.size()) + kPageSize;
            const std::optional<qint64> validity = shown.mailboxUidValidity;
            const std::shared_ptr<MailCancellation> cancellation = m_pageLoads;
            MailFolderSnapshot page = co_await withMailReadRetry<MailFolderSnapshot>(
                cancellation, [mail, credentials, folder, validity, size](std::shared_ptr<MailCancellation> attempt) {
                    return mail->fetchFolder(*credentials, folder, 1, validity, size, std::move(attempt));
                });
            if (current()) {
                if (page.folder != folder || page.mailboxUidValidity != shown.mailboxUidValidity)
                    throw MailServiceException(kMailboxChanged);
                m_snapshot = std::move(page);
                // Cleared on success alone; after a failure the counters still do not match the
                // rows.
                m_rowsRemovedLocally = false;
            }
        }
    } catch (...) {
        logCurrentFailure(lcMail, QStringLiteral("reload after a removal of folder ") + mailboxPath(folder));
        if (current())
            m_errorMessage = readFailureText(std::current_exception());
    }
    if (alive && m_refreshGeneration == generation) {
        m_loadingMore = false;
        notify();
    }
}

void MailPageState::onScroll(qreal offset, qreal maxExtent)
{
    // Starts 200 before the end: with an extent of 1000, from offset 800 on. A list with an extent
    // below 200 qualifies at once. Repeated calls are harmless, as loadMore() drops those it
    // cannot use.
    if (offset >= maxExtent - 200)
        startDetached(loadMore(), lcMail, "loadMore");
}

void MailPageState::requestLoadMore()
{
    startDetached(loadMore(), lcMail, "loadMore");
}

void MailPageState::refresh()
{
    startDetached(refreshFolder(), lcMail, "refreshFolder");
}

void MailPageState::selectFolder(int index)
{
    // The index is the numeric value of MailFolder; values beyond trash are refused before the
    // cast.
    if (index < 0 || index > int(MailFolder::trash))
        return;
    const auto folder = MailFolder(index);
    // With the radar on screen, the folder selected earlier can be chosen again, as that leads
    // back to its list.
    if (!m_radarSelected && folder == m_selectedFolder)
        return;
    m_radarSelected = false;
    m_selectedFolder = folder;
    // Emptied before notify(), so old results do not appear under the new folder's name.
    m_searchResults.reset();
    m_searchQuery.clear();
    m_selectedUids.clear();
    m_multiSelect = false;
    notify();
    startDetached(refreshFolder(), lcMail, "refreshFolder");
}

void MailPageState::toggleUnreadOnly()
{
    m_unreadOnly = !m_unreadOnly;
    notify();
}

// ---- search ----

void MailPageState::cancelDebounce()
{
    // There is no timer to stop: a waiting debounceSearch() wakes as usual, finds another token
    // and does nothing.
    ++m_debounceToken;
}

QCoro::Task<> MailPageState::debounceSearch(quint64 token)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    // If a is typed with token 1 and b 100 ms later with token 2, the first wait ends at 500 ms
    // and sees token 2. The search for ab runs at 600 ms.
    co_await m_deps.clock->delay(kSearchDebounce);
    if (alive && m_debounceToken == token)
        co_await runSearch();
}

void MailPageState::onSearchChanged(const QString &text)
{
    cancelDebounce();
    // Outdates a search still running for the former text. That search will then not clear
    // m_searching itself, so it is cleared below.
    ++m_searchGeneration;
    m_searchQuery = text;
    m_searching = false;
    // Under a sender or recipient scope this input is not what is searched, so emptying it keeps
    // the results and typing in it starts no search.
    const bool addressScope = m_searchScope == MailSearchScope::from || m_searchScope == MailSearchScope::to;
    if (text.isEmpty() && !addressScope)
        m_searchResults.reset();
    notify();
    if (!addressScope && !text.trimmed().isEmpty())
        startDetached(debounceSearch(m_debounceToken), lcMail, "debounceSearch");
}

void MailPageState::onSenderChanged(const QString &text)
{
    // Stored apart from the main query; runSearch() picks the text that belongs to the scope.
    m_senderText = text;
    onAddressChanged(text);
}

void MailPageState::onRecipientChanged(const QString &text)
{
    m_recipientText = text;
    onAddressChanged(text);
}

// The sender and recipient inputs search alike: 500 ms after the last
// keystroke, and an emptied input brings the folder's rows back.
void MailPageState::onAddressChanged(const QString &text)
{
    cancelDebounce();
    // A result for the former address must not arrive after the new text, or after the input was
    // emptied.
    ++m_searchGeneration;
    m_searching = false;
    if (text.trimmed().isEmpty())
        m_searchResults.reset();
    notify();
    if (!text.trimmed().isEmpty())
        startDetached(debounceSearch(m_debounceToken), lcMail, "debounceSearch");
}

void MailPageState::onScopeChanged(int index)
{
    // The index is the numeric value of MailSearchScope; values beyond to are refused before the
    // cast.
    if (index < 0 || index > int(MailSearchScope::to))
        return;
    const auto scope = MailSearchScope(index);
    cancelDebounce();
    ++m_searchGeneration;
    m_searchResults.reset();
    m_searching = false;
    bool searchNow = false;
    // Choosing the active scope again switches it off and returns to searching the whole text, at
    // once if there is a query.
    if (scope == m_searchScope) {
        m_searchScope = MailSearchScope::allText;
        searchNow = !m_searchQuery.trimmed().isEmpty();
    } else {
        m_searchScope = scope;
        // A subject search can reuse the main query. The sender and recipient scopes wait for text
        // in their own inputs.
        searchNow = scope == MailSearchScope::subject && !m_searchQuery.trimmed().isEmpty();
    }
    notify();
    if (searchNow)
        startDetached(runSearch(), lcMail, "runSearch");
}

// Searches the selected folder with the text of the current scope. Folder, scope and generation
// are noted at the start, and an answer that no longer fits them is discarded.
QCoro::Task<> MailPageState::runSearch()
{
    const Lifetime::Guard alive = m_lifetime.guard();
    const MailFolder folder = m_selectedFolder;
    const MailSearchScope scope = m_searchScope;
    const QString text = (scope == MailSearchScope::from ? m_senderText
                          : scope == MailSearchScope::to ? m_recipientText
                                                          : m_searchQuery)
                             .trimmed();
    // Raised before the test for empty text, so an empty search outdates a running one as well.
    const quint64 generation = ++m_searchGeneration;
    if (text.isEmpty()) {
        m_searchResults.reset();
        m_searching = false;
        notify();
        co_return;
    }
    const std::optional<MailAccessCredentials> credentials = co_await getCredentials();
    // m_searching is not yet set at this point, so leaving early has nothing to undo.
    if (!credentials || !alive || m_searchGeneration != generation)
        co_return;
    m_searching = true;
    notify();
    const auto current = [&] {
        return alive && m_searchGeneration == generation && m_selectedFolder == folder && m_searchScope == scope;
    };
    try {
        QList<MailMessageSummary> results = co_await service()->searchFolder(*credentials, folder, text, scope);
        if (current()) {
            m_searchResults = std::move(results);
            // The scope goes in with the text: the same word searched as subject and as sender
            // makes two different lists for listIdentity().
            m_searchResultsFor = QString::number(int(scope)) + QLatin1Char('/') + text;
        }
    } catch (const MailServiceException &error) {
        logCurrentFailure(lcMail, QStringLiteral("mail search"));
        if (current())
            m_host.toast(QStringLiteral("搜索失败：") + error.message());
    }
    // A newer search or a change of the input has taken over m_searching if the generation
    // differs.
    if (alive && m_searchGeneration == generation) {
        m_searching = false;
        notify();
    }
}

// ---- selection ----

void MailPageState::toggleMultiSelect()
{
    m_multiSelect = !m_multiSelect;
    // Leaving the mode drops the selection, so that nothing stays selected without being visible
    // as such.
    if (!m_multiSelect)
        m_selectedUids.clear();
    notify();
}

void MailPageState::toggleSelectMessage(qint64 uid)
{
    // removeOne() tells whether the uid was there, which makes this one search for both
    // directions.
    if (!m_selectedUids.removeOne(uid))
        m_selectedUids.append(uid);
    notify();
}

void MailPageState::toggleSelectAll()
{
    const QList<MailMessageSummary> rows = visibleMessages();
    // If the visible rows are all selected this clears the selection, otherwise it selects them.
    // Either way the list is rebuilt from visible rows, so a selected mail hidden by the filter
    // drops out.
    const bool all = !rows.isEmpty() && std::all_of(rows.begin(), rows.end(), [this](const MailMessageSummary &row) {
        return m_selectedUids.contains(row.uid);
    });
    m_selectedUids.clear();
    if (!all) {
        for (const MailMessageSummary &row : rows)
            m_selectedUids.append(row.uid);
    }
    notify();
}

void MailPageState::longPress(qint64 uid)
{
    // Inside the mode a tap does the toggling; the long press only enters it, with the pressed row
    // selected.
    if (m_multiSelect)
        return;
    m_multiSelect = true;
    if (!m_selectedUids.contains(uid))
        m_selectedUids.append(uid);
    notify();
}

void MailPageState::tapRow(qint64 uid)
{
    // A draft that is being opened ignores further taps until openMessage() has finished with it.
    if (m_openingDraftUid == uid)
        return;
    if (m_multiSelect) {
        toggleSelectMessage(uid);
        return;
    }
    // Looked up afresh, because the row may have left the list since it was drawn.
    if (const std::optional<MailMessageSummary> row = visibleRow(uid))
        startDetached(openMessage(*row), lcMail, "openMessage");
}

void MailPageState::requestDelete()
{
    startDetached(deleteSelected(), lcMail, "deleteSelected");
}

void MailPageState::requestRestore()
{
    startDetached(restoreSelected(), lcMail, "restoreSelected");
}

QCoro::Task<> MailPageState::deleteSelected()
{
    co_await removeSelected(false);
}

QCoro::Task<> MailPageState::restoreSelected()
{
    co_await removeSelected(true);
}

// Shared course of delete and restore: check, ask, send, then take the rows out of the local lists
// without a reload. Restoring is possible from the trash alone.
QCoro::Task<> MailPageState::removeSelected(bool restore)
{
    if (m_selectedUids.isEmpty() || !m_snapshot || (restore && m_snapshot->folder != MailFolder::trash))
        co_return;
    const Lifetime::Guard alive = m_lifetime.guard();
    const std::optional<MailAccessCredentials> credentials = co_await getCredentials();
    // The snapshot is tested a second time, as a refresh during the wait may have reset it.
    if (!credentials || !alive || !m_snapshot)
        co_return;
    const MailFolder folder = m_snapshot->folder;
    const std::optional<qint64> validity = m_snapshot->mailboxUidValidity;
    // Fixed before the question is asked: the number in the dialog and the mails acted on stay the
    // same, whatever happens to the selection meanwhile.
    const QList<qint64> uids = m_selectedUids;
    const QString count = QString::number(uids.size());
    const bool confirmed = co_await m_host.confirm(
        restore ? MailConfirmation{QStringLiteral("确认恢复"),
                                   QStringLiteral("将已选 ") + count + QStringLiteral(" 封邮件恢复到原文件夹？"),
                                   QStringLiteral("取消"), QStringLiteral("恢复"), false}
                : MailConfirmation{QStringLiteral("确认删除"),
                                   QStringLiteral("删除已选中的 ") + count + QStringLiteral(" 封邮件？"),
                                   QStringLiteral("取消"), QStringLiteral("删除"), true});
    // Uids have meaning within one folder and one validity. After the dialog, and again after the
    // request, this decides whether they still fit the list on screen.
    const auto sameMailbox = [&] {
        return alive && m_selectedFolder == folder && m_snapshot && m_snapshot->mailboxUidValidity == validity;
    };
    if (!confirmed || !sameMailbox() || (restore && m_selectedFolder != MailFolder::trash))
        co_return;
    // Set after the confirmation, so a cancelled dialog leaves the page as it was.
    m_batchBusy = true;
    notify();
    try {
        if (restore)
            co_await service()->restoreMessages(*credentials, validity, uids, credentials->email);
        else
            co_await service()->deleteMessages(*credentials, validity, folder, uids);
        // If the user has moved to another folder meanwhile, its rows are left alone even where a
        // uid is equal.
        if (sameMailbox()) {
            const QSet<qint64> removed(uids.begin(), uids.end());
            const auto gone = [&removed](const MailMessageSummary &row) { return removed.contains(row.uid); };
            QList<MailMessageSummary> rows = m_snapshot->messages;
            rows.removeIf(gone);
            m_snapshot = m_snapshot->copyWith(std::move(rows));
            // The search result is a list of its own and would go on showing the removed mails.
            if (m_searchResults)
                m_searchResults->removeIf(gone);
            // Makes the next loadMore() go through reloadAfterRemoval().
            m_rowsRemovedLocally = true;
            m_multiSelect = false;
            m_selectedUids.clear();
        }
    } catch (const MailServiceException &error) {
        logCurrentFailure(lcMail, QStringLiteral("deleting or restoring mails"));
        if (alive)
            m_host.toast((restore ? QStringLiteral("恢复失败：") : QStringLiteral("删除失败：")) + error.message());
    }
    if (alive) {
        m_batchBusy = false;
        notify();
    }
}

// ---- opening ----

void MailPageState::markMessageAsSeen(const MailMessageSummary &summary)
{
    // A mail of another folder or validity can carry the same uid number, so it must not change a
    // row here.
    if (!m_snapshot || m_snapshot->folder != summary.folder
        || m_snapshot->mailboxUidValidity != summary.mailboxUidValidity)
        return;
    QList<MailMessageSummary> rows = m_snapshot->messages;
    for (MailMessageSummary &row : rows) {
        if (row.uid == summary.uid)
            row = row.copyWith();
    }
    m_snapshot = m_snapshot->copyWith(std::move(rows));
    notify();
}

// Opens a tapped mail. Drafts are read in full and go to the editor; mails of other folders go to
// the detail screen, which loads the text itself.
QCoro::Task<> MailPageState::openMessage(MailMessageSummary summary)
{
    // While one draft is being opened no other mail is opened, so two editors do not come up in a
    // row.
    if (m_openingDraftUid)
        co_return;
    // Uses the credentials already cached and does not wait for a login.
    if (!m_credentials) {
        m_host.toast(kNoCredentials);
        co_return;
    }
    const MailAccessCredentials credentials = *m_credentials;
    const Lifetime::Guard alive = m_lifetime.guard();
    if (summary.folder != MailFolder::drafts) {
        // Done before the detail opens, so the list is up to date behind it.
        markMessageAsSeen(summary);
        co_await pushMessageDetail(summary, credentials);
        co_return;
    }
    // Set across the whole opening: it marks the row through OpeningRole and blocks further opens.
    m_openingDraftUid = summary.uid;
    notify();
    try {
        std::shared_ptr<MailService> mail = service();
        // The cancellation has no owner, so a folder refresh does not stop this read; the time
        // limit still does.
        MailMessageDetail draft = co_await mail->readMessage(
            credentials, summary.mailboxUidValidity, summary.folder, summary.uid, true,
            MailCancellation::withDeadline(nullptr, std::chrono::steady_clock::now() + kMailWaitLimit));
        if (alive) {
            co_await m_host.openCompose(MailComposeRequest{std::nullopt, std::move(draft), mail, credentials});
            // The refresh is left out when the user has switched to another folder in the
            // meantime.
            if (alive && m_selectedFolder == summary.folder)
                startDetached(refreshFolder(), lcMail, "refreshFolder");
        }
    } catch (const MailServiceException &error) {
        logCurrentFailure(lcMail, QStringLiteral("opening a mail"));
        if (alive)
            m_host.toast(error.message());
    }
    if (alive) {
        m_openingDraftUid.reset();
        notify();
    }
}

QCoro::Task<> MailPageState::pushMessageDetail(MailMessageSummary summary, MailAccessCredentials credentials)
{
    MailDetailRequest request{summary, visibleMessages(), service(), credentials, {}};
    // The detail screen gets a way to fetch further rows only when the folder has some; for search
    // results the function stays empty.
    if (hasMore()) {
        // Held weakly, because the request may outlive this page.
        QPointer<MailPageState> page(this);
        request.loadMoreRows = [page] { return loadMoreRows(page); };
    }
    co_await m_host.openDetail(std::move(request));
}

// Takes the page as a parameter instead of relying on this, so a call after the page has closed
// returns an empty list. Otherwise the answer is the complete visible list after loading, not just
// the added rows.
QCoro::Task<QList<MailMessageSummary>> MailPageState::loadMoreRows(QPointer<MailPageState> page)
{
    if (!page)
        co_return {};
    const Lifetime::Guard alive = page->m_lifetime.guard();
    co_await page->loadMore();
    // The page may have closed while its loadMore() was waiting.
    if (!alive || !page)
        co_return {};
    co_return page->visibleMessages();
}

void MailPageState::openCompose()
{
    if (!canCompose())
        return;
    startDetached(m_host.openCompose(MailComposeRequest{std::nullopt, std::nullopt, service(), *m_credentials}),
                  lcMail, "openCompose");
}

// ---- radar ----

QCoro::Task<> MailPageState::openRadarMail(MailMessageSummary summary)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    const std::optional<MailAccessCredentials> credentials = co_await getCredentials();
    if (!credentials || !alive)
        co_return;
    // The visible rows go along as neighbours if the mail is among them. The radar can name a mail
    // of another folder, and then the list is emptied, as its rows would not surround that mail.
    QList<MailMessageSummary> around = visibleMessages();
    const bool listed = std::any_of(around.cbegin(), around.cend(), [&](const MailMessageSummary &row) {
        return row.key() == summary.key();
    });
    if (!listed)
        around.clear();
    co_await m_host.openDetail(MailDetailRequest{summary, around, service(), *credentials, {}});
}

QCoro::Task<> MailPageState::replyToRadarMail(MailMessageDetail mail)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    const std::optional<MailAccessCredentials> credentials = co_await getCredentials();
    if (!credentials || !alive)
        co_return;
    co_await m_host.openCompose(MailComposeRequest{std::move(mail), std::nullopt, service(), *credentials});
}

QCoro::Task<> MailPageState::selectRadar()
{
    if (m_radarSelected)
        co_return;
    const Lifetime::Guard alive = m_lifetime.guard();
    // Without a readiness check the radar counts as unavailable.
    const bool ready = m_deps.radarReady ? co_await m_deps.radarReady() : false;
    if (!alive)
        co_return;
    if (!ready) {
        m_host.toast(QStringLiteral("当前版本无法连接Pirra邮件分析服务。"));
        co_return;
    }
    // Set after the check, so a radar that cannot be reached leaves the folder list and its
    // selection untouched.
    m_radarSelected = true;
    m_multiSelect = false;
    m_selectedUids.clear();
    notify();
    if (m_deps.scanRadar)
        m_deps.scanRadar();
}

QCoro::Task<> MailPageState::scanRadarInBackground(std::optional<MailInboxMark> seen)
{
    // The radar is optional; without the callback the resume and refresh hooks come to nothing.
    if (!m_deps.scanRadarInBackground)
        co_return;
    try {
        co_await m_deps.scanRadarInBackground(seen);
    } catch (...) {
        // A scan the radar cannot start is no concern of the mail list.
        logCurrentFailure(lcRadar, QStringLiteral("background radar scan from the mail list"), QtInfoMsg);
    }
}

void MailPageState::requestRadar()
{
    startDetached(selectRadar(), lcMail, "selectRadar");
}

// ---- assistant ----

AssistantMailSummaryContext MailPageState::summaryContext(const MailMessageSummary &summary,
                                                          const QDateTime &fallback) const
{
    // Texts are cut to fixed lengths, and a mail without a date takes the fallback, so a context
    // entry has a time in either case.
    const MailSenderParts parts = assistantSenderParts(summary.sender);
    return {summary.uid,
            mailFolderName(summary.folder),
            summary.mailboxUidValidity,
            limitAssistantText(parts.displayName, 160),
            limitAssistantText(parts.email, 254),
            limitAssistantText(summary.subject, 300),
            instantOf(summary.date.value_or(fallback)),
            limitAssistantText(summary.preview, 320)};
}

QList<AssistantMailSummaryContext> MailPageState::assistantMailSummaries() const
{
    // Undated mails take the time the list was fetched; without a snapshot, the present.
    const QDateTime fallback = m_snapshot ? m_snapshot->fetchedAt : m_deps.now();
    QList<AssistantMailSummaryContext> rows;
    // mid() copes with shorter lists, so fewer than 24 rows need no special case.
    for (const MailMessageSummary &summary : visibleMessages().mid(0, 24))
        rows.append(summaryContext(summary, fallback));
    return rows;
}

// Puts drafts in front of what is on screen, so the assistant also knows them while another folder
// is open. If they cannot be read, the rows on screen are the answer.
QCoro::Task<QList<AssistantMailSummaryContext>> MailPageState::loadAssistantMailSummaries()
{
    // Taken before the first await; the fallbacks below return this list.
    const QList<AssistantMailSummaryContext> onScreen = assistantMailSummaries();
    // The drafts are already the rows on screen, so there is nothing to fetch.
    if (m_selectedFolder == MailFolder::drafts && m_snapshot && m_snapshot->folder == MailFolder::drafts)
        co_return onScreen;
    const Lifetime::Guard alive = m_lifetime.guard();
    try {
        const std::optional<MailAccessCredentials> credentials = co_await getCredentials();
        if (!credentials || !alive)
            co_return onScreen;
        std::shared_ptr<MailService> mail = service();
        // No owner is given, so switching the folder does not cancel this read.
        const MailFolderSnapshot drafts = co_await withMailReadRetry<MailFolderSnapshot>(
            nullptr, [mail, credentials](std::shared_ptr<MailCancellation> attempt) {
                return mail->fetchFolder(*credentials, MailFolder::drafts, 1, std::nullopt, 12, std::move(attempt));
            });
        QList<AssistantMailSummaryContext> rows;
        for (const MailMessageSummary &summary : drafts.messages.mid(0, 12))
            rows.append(summaryContext(summary, drafts.fetchedAt));
        rows += onScreen;
        // Drafts come first and are kept: 12 drafts and 20 rows make 32 entries, of which the last
        // 8 rows are cut.
        co_return rows.mid(0, 24);
    } catch (...) {
        logCurrentFailure(lcMail, QStringLiteral("loading the mail summaries for the assistant"), QtInfoMsg);
        co_return onScreen;
    }
}

void MailPageState::setContextCoordinator(AssistantContextCoordinator *coordinator)
{
    // Null is ignored, and the same coordinator is not registered with twice.
    if (!coordinator || coordinator == m_contextCoordinator)
        return;
    m_contextRegistration.dispose();
    m_contextCoordinator = coordinator;
    AssistantContextContribution contribution;
    MailPageState *const self = this;
    const Lifetime::Guard alive = m_lifetime.guard();
    // The coordinator can call these after the page has closed, so the guard is tested before self
    // is used.
    contribution.mailSummaries = [self, alive]() {
        return alive ? self->assistantMailSummaries() : QList<AssistantMailSummaryContext>();
    };
    contribution.loadMailSummaries = [self, alive]() -> QCoro::Task<QList<AssistantMailSummaryContext>> {
        if (!alive)
            co_return {};
        co_return co_await self->loadAssistantMailSummaries();
    };
    m_contextRegistration = coordinator->registerContribution(std::move(contribution));
}

void MailPageState::scheduleAssistantIntent()
{
    const Lifetime::Guard alive = m_lifetime.guard();
    // Waits for a frame, so that the page is drawn before a dialog opens over it.
    m_host.afterFrame([this, alive] {
        if (alive)
            startDetached(consumeAssistantIntent(), lcMail, "consumeAssistantIntent");
    });
}

// Carries out one delete or restore asked for by the assistant: check the reference, refresh the
// folder, read the mail, ask the user, act, refresh again. A mismatch at one of the checks ends it
// with a message and without touching the mail.
QCoro::Task<> MailPageState::consumeAssistantIntent()
{
    // One at a time. An intent arriving meanwhile is not taken here; the call scheduled at the end
    // of the running one picks it up.
    if (m_consumingIntent || !m_deps.intents)
        co_return;
    const std::optional<AssistantMailIntent> taken = m_deps.intents->takePendingIntent();
    if (!taken)
        co_return;
    const AssistantMailIntent intent = *taken;
    const Lifetime::Guard alive = m_lifetime.guard();
    m_consumingIntent = true;
    const bool restore = intent.kind == AssistantMailIntentKind::restore;
    try {
        const QString identity = m_deps.mailIdentity
            ? m_deps.mailIdentity(intent.folder, intent.uid, intent.mailboxUidValidity)
            : QString();
        // The identity is computed anew from folder, uid and validity and has to equal the one the
        // intent carries. A restore must start in the trash and a deletion outside it. Without the
        // identity function the computed value is empty.
        if (identity != intent.targetIdentity || (restore && intent.folder != MailFolder::trash)
            || (!restore && intent.folder == MailFolder::trash))
            throw MailServiceException(kIntentInvalid);
        if (intent.folder != m_selectedFolder) {
            m_selectedFolder = intent.folder;
            notify();
        }
        co_await refreshFolder();
        if (!alive)
            co_return;
        // refreshFolder() handles its own failures and throws none of them here, so success has to
        // be read from the snapshot.
        if (!m_snapshot || m_snapshot->folder != intent.folder
            || m_snapshot->mailboxUidValidity != intent.mailboxUidValidity)
            throw MailServiceException(kIntentMailboxChanged);
        const std::optional<MailAccessCredentials> credentials = co_await getCredentials();
        if (!alive)
            co_return;
        if (!credentials)
            throw MailServiceException(QStringLiteral("请先登录后再操作邮箱。"));
        std::shared_ptr<MailService> mail = service();
        // Read before asking, so that the question names the subject of the mail as it is on the
        // server.
        const MailMessageDetail mailRead =
            co_await mail->readMessage(*credentials, intent.mailboxUidValidity, intent.folder, intent.uid);
        if (!alive)
            co_return;
        if (mailRead.uid != intent.uid || mailRead.folder != intent.folder
            || mailRead.mailboxUidValidity != intent.mailboxUidValidity)
            throw MailServiceException(QStringLiteral("邮件引用已失效，请刷新邮箱后重试。"));
        const QString shownSubject = mailview::shownSubject(mailRead.subject).trimmed();
        // A subject of blanks would leave empty quotation marks in the question, so a substitute
        // is used.
        const QString subject = shownSubject.isEmpty() ? QStringLiteral("无主题邮件") : shownSubject;
        const QString verb = restore ? QStringLiteral("恢复") : QStringLiteral("删除");
        const bool confirmed = co_await m_host.confirm(
            {restore ? QStringLiteral("确认恢复邮件") : QStringLiteral("确认删除邮件"),
             verb + QStringLiteral("“") + subject + QStringLiteral("”？"), QStringLiteral("取消"), verb, !restore});
        // A refusal passes on to the end of the method, where the flag is cleared as after a
        // completed action.
        if (alive && confirmed) {
            if (restore)
                co_await mail->restoreMessages(*credentials, intent.mailboxUidValidity, {intent.uid},
                                               credentials->email);
            else
                co_await mail->deleteMessages(*credentials, intent.mailboxUidValidity, intent.folder, {intent.uid});
            if (alive) {
                m_host.toast(restore ? QStringLiteral("邮件已恢复。") : QStringLiteral("邮件已删除。"));
                // The list is read again instead of having the row taken out locally, as
                // removeSelected() does.
                co_await refreshFolder();
            }
        }
    } catch (const MailServiceException &error) {
        logCurrentFailure(lcMail, QStringLiteral("opening a mail for the assistant"));
        if (alive)
            m_host.toast(error.message());
    } catch (const std::exception &) {
        logCurrentFailure(lcMail, QStringLiteral("opening a mail for the assistant"));
        if (alive)
            m_host.toast(QStringLiteral("邮箱加载失败，请稍后重试。"));
    }
    if (!alive)
        co_return;
    // Cleared before the next run is scheduled, or that run would return at once. The chain ends
    // when no intent is pending, since that path schedules nothing.
    m_consumingIntent = false;
    scheduleAssistantIntent();
}

} // namespace velmira
