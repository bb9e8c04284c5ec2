/*
 * Keeps an in-memory list of one account's stored resources in step with the login session and
 * with the file store behind it. A session change to another account empties the list and starts a
 * load, while imports and removals go through a serial queue and patch the list once the store has
 * finished. Work that suspends first records the owner and generation, and touches shared state on
 * resuming only if both still match. The list and error text therefore belong to the account in
 * m_owner.
 */
#include "assistant/state/assistant_resource_library_controller.h"

#include "core/clock.h"
#include "core/detached_task.h"
#include "core/failure_log.h"
#include "core/format_error.h"
#include "core/logging.h"
#include "platform/known_folders.h"
#include "state/app_session_controller.h"
#include "state/session_owner.h"

#include <algorithm>

namespace velmira {

namespace {

// The text a generic error display makes of a failure.
QString failureText(const std::exception_ptr &error)
{
    // An exception_ptr can only be inspected by rethrowing it. The handlers run from specific to
    // general, so the two types with their own message() are tried before what(), and a
    // non-standard exception gets the fixed text.
    try {
        std::rethrow_exception(error);
    } catch (const AssistantResourceLibraryException &e) {
        return e.message();
    } catch (const FormatError &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Pirra资源库暂时无法读取。");
    }
}

} // namespace

AssistantResourceLibraryController::AssistantResourceLibraryController(
    AppSessionController &session, std::shared_ptr<const FileSystemAssistantResourceLibraryStore> store,
    QObject *parent)
    : QObject(parent), m_session(&session), m_store(std::move(store))
{
    // Only records the owner and loads nothing. Since m_owner already matches the session, a later
    // change signal for the same account is ignored, so the first load needs a call to
    // initialize().
    m_owner = sessionOwner();
    m_sessionConnection = connect(&session, &AppSessionController::changed, this,
                                  &AssistantResourceLibraryController::onSessionChanged);
}

AssistantResourceLibraryController::AssistantResourceLibraryController(AppSessionController &session,
                                                                       QObject *parent)
    : AssistantResourceLibraryController(
          session,
          std::make_shared<FileSystemAssistantResourceLibraryStore>(SystemKnownFolders::instance(),
                                                                     SystemClock::instance()),
          parent)
{
}

AssistantResourceLibraryController::~AssistantResourceLibraryController()
{
    m_disposed = true;
}

std::optional<QString> AssistantResourceLibraryController::sessionOwner() const
{
    // m_session is a QPointer, so a destroyed session reads as signed out.
    if (!m_session || !m_session->isLoggedIn())
        return std::nullopt;
    return normalizedOwner(sessionUserName(*m_session));
}

void AssistantResourceLibraryController::notify()
{
    if (!m_disposed)
        Q_EMIT changed();
}

bool AssistantResourceLibraryController::isCurrent(const QString &owner, quint64 generation) const
{
    // The owner alone is not enough: if A loads at generation 0, signs out (1) and signs in again
    // (2), the old result still names A but its 0 no longer matches.
    return !m_disposed && m_owner == owner && m_generation == generation;
}

void AssistantResourceLibraryController::switchOwner(std::optional<QString> owner)
{
    // Raising the generation makes every pending result stale, so loading and in-flight state must
    // be reset here because the stale load will not do it.
    ++m_generation;
    m_owner = std::move(owner);
    m_resources.clear();
    m_loading = false;
    m_errorMessage.reset();
    m_loadInFlight.reset();
    notify();
}

void AssistantResourceLibraryController::onSessionChanged()
{
    if (m_disposed)
        return;
    const std::optional<QString> owner = sessionOwner();
    if (owner == m_owner)
        return;
    switchOwner(owner);
    if (m_owner)
        startDetached(initialize(), lcAssistant, "initialize");
}

QCoro::Task<> AssistantResourceLibraryController::initialize()
{
    // Listeners may dispose of the controller while handling this signal, hence the check after
    // it.
    Q_EMIT initializeRequested();
    if (m_disposed)
        co_return;
    const std::optional<QString> owner = sessionOwner();
    if (owner != m_owner)
        switchOwner(owner);
    if (!m_owner)
        co_return;
    // A second caller joins the running load instead of starting another. It awaits its own copy
    // because m_loadInFlight can be reset meanwhile.
    if (m_loadInFlight) {
        const AsyncOutcome<void> inFlight = *m_loadInFlight;
        co_await inFlight;
        co_return;
    }
    const AsyncOutcome<void> done;
    // Must be stored before runLoad starts. A load that finished at once would otherwise reset it
    // too early, leaving a completed outcome that makes later calls return without loading.
    m_loadInFlight = done;
    startDetached(runLoad(*m_owner, m_generation, done), lcAssistant, "runLoad");
    co_await done;
}

QCoro::Task<> AssistantResourceLibraryController::runLoad(QString owner, quint64 generation, AsyncOutcome<void> done)
{
    // The controller can be destroyed while the store is reading, so the guard is tested before
    // any member is used again, and the local store pointer keeps the store alive.
    QPointer<AssistantResourceLibraryController> guard(this);
    m_loading = true;
    m_errorMessage.reset();
    notify();
    const std::shared_ptr<const FileSystemAssistantResourceLibraryStore> store = m_store;
    std::exception_ptr failure;
    QList<AssistantResourceItem> items;
    try {
        items = co_await store->load(owner);
    } catch (...) {
        logCurrentFailure(lcAssistant, QStringLiteral("loading the resource library"));
        // Kept rather than handled here, so that success and failure pass the same staleness check
        // below.
        failure = std::current_exception();
    }
    if (guard && isCurrent(owner, generation)) {
        if (failure) {
            m_resources.clear();
            m_errorMessage = failureText(failure);
        } else {
            m_resources = items;
        }
        m_loading = false;
        m_loadInFlight.reset();
        notify();
    }
    // Runs for stale and failed loads too, since callers of initialize() are waiting on it. They
    // see completion, not the error, which goes to m_errorMessage.
    done.setValue();
}

QCoro::Task<AssistantResourceItem> AssistantResourceLibraryController::importCourseArchive(
    QString courseTitle, qint64 fileCount, QString archiveFileName, QStringList fileNames, QString archivePath,
    qint64 byteCount)
{
    if (!m_owner)
        throw AssistantResourceLibraryException(QStringLiteral("当前登录账号不可用。"));
    const QString owner = *m_owner;
    const quint64 generation = m_generation;
    const QString summary = courseArchiveSummary(fileCount, byteCount, fileNames);
    const std::shared_ptr<const FileSystemAssistantResourceLibraryStore> store = m_store;
    // Captures values and never the controller, so an import that waits in the queue still writes
    // to the account that requested it, even after a switch.
    auto operation = [store, owner, courseTitle, archiveFileName, archivePath,
                      summary]() -> QCoro::Task<AssistantResourceItem> {
        co_return co_await store->importFile(owner, archiveFileName, AssistantResourceKind::courseArchive,
                                             QStringLiteral("application/zip"), archivePath, courseTitle, summary);
    };
    QPointer<AssistantResourceLibraryController> guard(this);
    const AssistantResourceItem item = co_await m_queue.run(std::move(operation));
    if (guard && isCurrent(owner, generation)) {
        // Dropping an entry with the same id first keeps a repeated import from listing it twice;
        // the newest goes to the front.
        m_resources.erase(std::remove_if(m_resources.begin(), m_resources.end(),
                                         [&item](const AssistantResourceItem &i) { return i.id == item.id; }),
                          m_resources.end());
        m_resources.prepend(item);
        m_errorMessage.reset();
        notify();
    }
    // The caller gets the item even when the list was left alone because the account had changed.
    co_return item;
}

AssistantInputAttachment AssistantResourceLibraryController::createReferenceAttachment(const QString &id) const
{
    const auto matches = [&id](const AssistantResourceItem &item) { return item.id == id; };
    // Counting the whole list refuses duplicates as well as missing ids, and guarantees that the
    // find below hits an item.
    if (std::count_if(m_resources.cbegin(), m_resources.cend(), matches) != 1)
        throw AssistantResourceLibraryException(QStringLiteral("这个资源已不存在。"));
    return std::find_if(m_resources.cbegin(), m_resources.cend(), matches)->toReferenceAttachment();
}

QCoro::Task<> AssistantResourceLibraryController::remove(AssistantResourceItem item)
{
    if (!m_owner)
        co_return;
    const QString owner = *m_owner;
    const quint64 generation = m_generation;
    const std::shared_ptr<const FileSystemAssistantResourceLibraryStore> store = m_store;
    auto operation = [store, owner, item]() -> QCoro::Task<> { co_await store->remove(owner, item); };
    QPointer<AssistantResourceLibraryController> guard(this);
    // A failed removal throws from here, so the entry stays listed.
    co_await m_queue.run(std::move(operation));
    if (guard && isCurrent(owner, generation)) {
        m_resources.erase(std::remove_if(m_resources.begin(), m_resources.end(),
                                         [&item](const AssistantResourceItem &i) { return i.id == item.id; }),
                          m_resources.end());
        m_errorMessage.reset();
        notify();
    }
}

void AssistantResourceLibraryController::dispose()
{
    // Cancels nothing already running; the flag makes isCurrent() false and silences notify(), so
    // late results are dropped.
    m_disposed = true;
    disconnect(m_sessionConnection);
}

} // namespace velmira
