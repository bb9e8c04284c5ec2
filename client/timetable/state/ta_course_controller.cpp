/*
 * Keeps the signed-in user's TA courses in memory and passes loads and changes to a repository. A
 * session change sets the owner, raises a generation number and starts a load; concurrent callers
 * share that load. Each change first waits for a successful load, then runs its repository
 * operation and adopts the returned state. Owner and generation are captured before each wait and
 * compared afterwards, so results for an earlier session never replace the current entries.
 * Failures are returned as results and, if still current, kept for errorMessage().
 */
#include "timetable/state/ta_course_controller.h"

#include "core/detached_task.h"
#include "core/failure_log.h"
#include "core/logging.h"
#include "core/preference_store.h"
#include "state/app_session_controller.h"
#include "state/session_owner.h"

#include <stdexcept>

namespace velmira {

const QString TaCourseRefusal::kSignedOut = QStringLiteral("请先登录后管理 TA 课。");
const QString TaCourseRefusal::kSessionChanged = QStringLiteral("登录状态已变化，请重新操作。");

namespace {

// Carries the refusal as an exception pointer, the form that refusalMessage() and errorMessage()
// rethrow to get at its text.
TaCourseMutationResult sessionChanged()
{
    return TaCourseMutationResult::failure(
        std::make_exception_ptr(TaCourseRefusal(TaCourseRefusal::kSessionChanged)));
}

// The application's preferences, wrapped once they are handed out.
TaCourseRepository::StoreSource storeOver(TaCourseController::PreferencesSource preferences)
{
    struct Wrapped {
        PreferenceStore *preferences = nullptr;
        std::unique_ptr<SharedPreferencesTaCourseStore> store;
    };
    // Held through a shared pointer so that copies of the returned callable use one wrapper, and
    // so that the callable stays copyable although the wrapper owns a unique_ptr.
    auto wrapped = std::make_shared<Wrapped>();
    return [preferences = std::move(preferences), wrapped]() -> QCoro::Task<TaCoursePreferencesStore *> {
        PreferenceStore *store = co_await preferences();
        if (!store)
            throw std::runtime_error("no preference store");
        // The wrapper is built on first use and rebuilt only if a different preference store is
        // handed out. The returned pointer is owned here, and a rebuild invalidates the earlier
        // one.
        if (wrapped->preferences != store) {
            wrapped->preferences = store;
            wrapped->store = std::make_unique<SharedPreferencesTaCourseStore>(*store);
        }
        co_return wrapped->store.get();
    };
}

} // namespace

QString TaCourseMutationResult::refusalMessage() const
{
    if (!error)
        return {};
    // Rethrowing is the way to learn the type behind an exception_ptr. Success, conflicts without
    // an error and other exceptions give an empty string.
    try {
        std::rethrow_exception(error);
    } catch (const TaCourseRefusal &refusal) {
        return refusal.message();
    } catch (...) {
        return {}; // no refusal: the caller's general message
    }
}

TaCourseController::TaCourseController(AppSessionController &session, PreferencesSource preferences,
                                       QObject *parent)
    : TaCourseController(session, storeOver(std::move(preferences)), parent)
{
}

TaCourseController::TaCourseController(AppSessionController &session, TaCourseRepository::StoreSource store,
                                       QObject *parent)
    : QObject(parent), m_session(&session), m_repository(std::make_shared<TaCourseRepository>(std::move(store)))
{
    // The direct call after connecting covers a session that is already signed in, for which no
    // change signal might follow. It starts the first load from within the constructor.
    connect(&session, &AppSessionController::changed, this, &TaCourseController::syncOwnerWithSession);
    syncOwnerWithSession();
}

TaCourseController::~TaCourseController()
{
    // Coroutines may still be suspended in the repository. Ending the lifetime turns their guards
    // false, so they stop touching members of this object.
    m_lifetime.end();
}

std::optional<QString> TaCourseController::errorMessage() const
{
    // A conflict takes precedence over a general error, since it tells the user which step to take
    // next.
    if (m_conflict) {
        switch (m_conflict->type()) {
        case TaCourseConflictType::collectionRevisionMismatch:
            return QStringLiteral("TA 课配置已变化，请重新打开后再操作。");
        case TaCourseConflictType::entryRevisionMismatch:
            return QStringLiteral("这条 TA 课已被更新，请重新打开后再保存。");
        case TaCourseConflictType::missingEntry:
            return QStringLiteral("这条 TA 课已不存在，请刷新后再操作。");
        case TaCourseConflictType::duplicateEntry:
            return QStringLiteral("导入内容包含重复 TA 课，请检查文件后重试。");
        case TaCourseConflictType::importHasConflicts:
            return QStringLiteral("导入内容与当前 TA 课配置冲突，请先处理冲突。");
        }
    }
    if (!m_error)
        return std::nullopt;
    try {
        std::rethrow_exception(m_error);
    } catch (const TaCourseStorageException &storage) {
        return storage.message();
    } catch (const TaCourseRefusal &refusal) {
        return refusal.message();
    } catch (...) {
        // Other exception types get a general text; their details go to the log where runLoad() or
        // mutate() catches them.
        return QStringLiteral("TA 课配置保存失败，请稍后重试。");
    }
}

QVariantMap TaCourseController::entryToVariant(const TaCourseEntry &entry)
{
    // The dates and enums are turned into plain strings for the receiver. An entry without a week
    // start gets an empty string, so the key is present either way.
    return {
        {QStringLiteral("id"), entry.id},
        {QStringLiteral("title"), entry.title},
        {QStringLiteral("displayTitle"), entry.displayTitle()},
        {QStringLiteral("location"), entry.location},
        {QStringLiteral("weekday"), entry.weekday},
        {QStringLiteral("startMinutes"), entry.startMinutes},
        {QStringLiteral("endMinutes"), entry.endMinutes},
        {QStringLiteral("timeRangeLabel"), entry.timeRangeLabel()},
        {QStringLiteral("repeatType"), taCourseRepeatTypeName(entry.repeatType)},
        {QStringLiteral("weekStart"), entry.weekStart ? entry.weekStart->toString(Qt::ISODate) : QString()},
        {QStringLiteral("revision"), entry.revision},
    };
}

QVariantList TaCourseController::entriesVariant() const
{
    QVariantList list;
    for (const TaCourseEntry &entry : m_entries)
        list << entryToVariant(entry);
    return list;
}

void TaCourseController::notify()
{
    if (!m_disposed)
        Q_EMIT changed();
}

// The name alone is not enough. If user A signs out and back in, the owner matches again but the
// generation is two higher, so work begun in the first session is still recognised as stale.
bool TaCourseController::isCurrent(const QString &owner, qint64 generation) const
{
    return !m_disposed && m_owner == owner && m_ownerGeneration == generation;
}

// Resets data, flags and errors but leaves the owner and its generation alone; those are managed
// by syncOwnerWithSession().
void TaCourseController::clearForSignedOut()
{
    m_entries.clear();
    m_revision = 0;
    m_ownerHash.reset();
    m_loadedOwner.reset();
    m_pendingLoad.reset();
    m_isLoading = false;
    m_isMutating = false;
    m_error = nullptr;
    m_conflict.reset();
}

void TaCourseController::syncOwnerWithSession()
{
    if (m_disposed)
        return;
    std::optional<QString> owner;
    if (m_session && m_session->isLoggedIn())
        owner = normalizedOwner(m_session->userName());
    // The session's signal may fire for other reasons. With the owner unchanged, the loaded
    // entries and any running work stay valid.
    if (owner == m_owner)
        return;
    m_owner = owner;
    m_ownerHash = owner ? std::optional<QString>(TaCourseRepository::ownerHashForUsername(*owner)) : std::nullopt;
    // Raised on each owner change, sign-out included. From here on isCurrent() rejects all work
    // begun earlier.
    ++m_ownerGeneration;
    m_loadedOwner.reset();
    m_pendingLoad.reset();
    m_error = nullptr;
    m_conflict.reset();
    if (!owner) {
        clearForSignedOut();
        notify();
        return;
    }
    // Emptied before the signal goes out, so listeners do not see the previous owner's courses
    // under the new name.
    m_entries.clear();
    m_revision = 0;
    // Set before notify() so that listeners see an empty list that is loading, not one that is
    // finished. requestLoad() then finds the flag set and sends no second signal.
    m_isLoading = true;
    // A change still running belongs to the previous owner; its end will be
    // stale and would never clear this.
    m_isMutating = false;
    notify();
    // The lambda takes the controller as a parameter rather than capturing it. Parameters are
    // copied into the coroutine frame, while captures would vanish with the temporary lambda at
    // the first suspension.
    startDetached([](TaCourseController *self) -> QCoro::Task<> { co_await self->ensureLoaded(); }(this),
                  lcApp, "syncOwnerWithSession");
}

// Callers must have checked isCurrent() first. Recording owner and generation here is what lets
// requestLoad() answer later calls without reading the store again.
void TaCourseController::adopt(const TaCourseState &state, const QString &owner, qint64 generation)
{
    m_ownerHash = state.ownerHash;
    m_revision = state.revision;
    m_entries = state.entries;
    m_loadedOwner = owner;
    m_loadedGeneration = generation;
    m_error = nullptr;
    m_conflict.reset();
}

QCoro::Task<TaCourseMutationResult> TaCourseController::ensureLoaded()
{
    // Signed out counts as success with an empty list. mutate() therefore tests for an owner
    // itself before it calls this.
    if (!m_owner) {
        clearForSignedOut();
        notify();
        co_return TaCourseMutationResult::success();
    }
    co_return co_await requestLoad(*m_owner, m_ownerGeneration);
}

QCoro::Task<TaCourseMutationResult> TaCourseController::requestLoad(QString owner, qint64 generation)
{
    // Joins a load already running for the same owner and generation instead of starting another.
    // The outcome is copied because runLoad() resets m_pendingLoad when it ends.
    if (m_pendingLoad && m_pendingLoad->owner == owner && m_pendingLoad->generation == generation) {
        const AsyncOutcome<TaCourseMutationResult> shared = m_pendingLoad->outcome;
        co_return co_await shared;
    }
    // Only adopt() sets these fields, so after a failed load the next call tries again.
    if (m_loadedOwner == owner && m_loadedGeneration == generation)
        co_return TaCourseMutationResult::success();
    if (!m_isLoading) {
        m_isLoading = true;
        notify();
    }
    auto pending = std::make_shared<PendingLoad>();
    pending->owner = owner;
    pending->generation = generation;
    // Must be assigned before runLoad() starts. The load could finish without suspending, and its
    // clean-up looks for this very pointer; assigned later, the finished load would stay
    // registered.
    m_pendingLoad = pending;
    const AsyncOutcome<TaCourseMutationResult> outcome = pending->outcome;
    startDetached(runLoad(pending), lcApp, "runLoad");
    co_return co_await outcome;
}

QCoro::Task<> TaCourseController::runLoad(std::shared_ptr<PendingLoad> pending)
{
    // The guard and the repository copy live in the coroutine frame, so the load can finish even
    // if the controller is destroyed meanwhile. Members may be used after the wait only when the
    // guard holds.
    const Lifetime::Guard alive = m_lifetime.guard();
    const std::shared_ptr<TaCourseRepository> repository = m_repository;
    TaCourseMutationResult result;
    std::optional<TaCourseState> state;
    try {
        state = co_await repository->load(pending->owner);
    } catch (const TaCourseConflictException &conflict) {
        result = TaCourseMutationResult::conflicted(conflict);
    } catch (...) {
        logCurrentFailure(lcTimetable, QStringLiteral("loading the TA courses"));
        result = TaCourseMutationResult::failure(std::current_exception());
    }
    if (alive) {
        // A current load updates the members, whether it succeeded or failed. A stale success is
        // reported as a changed session, while a stale failure keeps its own error for the waiters
        // and leaves the members alone.
        const bool current = isCurrent(pending->owner, pending->generation);
        if (state && current) {
            adopt(*state, pending->owner, pending->generation);
            m_isLoading = false;
            notify();
        } else if (state) {
            result = sessionChanged();
        } else if (current) {
            m_isLoading = false;
            m_conflict = result.conflict;
            m_error = result.error;
            notify();
        }
        // After an owner change a newer load may be registered here, and it must not be removed by
        // the end of an older one.
        if (m_pendingLoad == pending)
            m_pendingLoad.reset();
    } else if (state) {
        result = sessionChanged();
    }
    // Reached on every path, even when the controller is gone, because callers in requestLoad()
    // wait on it. It comes last so that they resume with the members already updated.
    pending->outcome.setValue(result);
}

// Shared path of all changes: check the owner, wait for the load, run the operation, then adopt
// its state or record its failure. Exceptions from the operation come back inside the result.
QCoro::Task<TaCourseMutationResult> TaCourseController::mutate(Operation operation)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    if (!m_owner) {
        m_conflict.reset();
        m_error = std::make_exception_ptr(TaCourseRefusal(TaCourseRefusal::kSignedOut));
        notify();
        co_return TaCourseMutationResult::failure(m_error);
    }
    // Copied before the first wait, since m_owner may name someone else, or nobody, once the
    // coroutine resumes.
    const QString owner = *m_owner;
    const qint64 generation = m_ownerGeneration;
    const TaCourseMutationResult loaded = co_await ensureLoaded();
    if (!alive)
        co_return sessionChanged();
    if (!loaded.isSuccess())
        co_return loaded;
    // The user may have changed during the load. Stopping here keeps a change meant for one user
    // from being written for another.
    if (!isCurrent(owner, generation))
        co_return sessionChanged();

    m_isMutating = true;
    m_error = nullptr;
    m_conflict.reset();
    notify();

    const std::shared_ptr<TaCourseRepository> repository = m_repository;
    TaCourseMutationResult result;
    std::optional<TaCourseState> state;
    try {
        state = co_await operation(repository, owner);
    } catch (const TaCourseConflictException &conflict) {
        result = TaCourseMutationResult::conflicted(conflict);
    } catch (...) {
        logCurrentFailure(lcTimetable, QStringLiteral("changing the TA courses"));
        result = TaCourseMutationResult::failure(std::current_exception());
    }
    // If the controller is gone but the operation succeeded, the change has been carried out and
    // yet is reported as a changed session, because no state was adopted. A failure is returned as
    // it is.
    if (!alive)
        co_return state ? sessionChanged() : result;
    const bool current = isCurrent(owner, generation);
    if (state && current) {
        adopt(*state, owner, generation);
        notify();
    } else if (state) {
        result = sessionChanged();
    } else if (current) {
        m_conflict = result.conflict;
        m_error = result.error;
        notify();
    }
    // A stale change must leave the flag alone: syncOwnerWithSession() has already cleared it, and
    // a change by the new owner may have set it again.
    if (current) {
        m_isMutating = false;
        notify();
    }
    co_return result;
}

QCoro::Task<TaCourseMutationResult> TaCourseController::addEntry(TaCourseEntry entry, qint64 expectedCollectionRevision)
{
    // Arguments are captured by value because the operation runs only after the load. mutate()
    // holds the callable in its own frame, which keeps the captures alive while the repository
    // call is suspended.
    Operation operation = [entry, expectedCollectionRevision](std::shared_ptr<TaCourseRepository> repository,
                                QString owner) -> QCoro::Task<TaCourseState> {
        co_return co_await repository->addEntry(owner, entry, expectedCollectionRevision);
    };
    co_return co_await mutate(std::move(operation));
}

QCoro::Task<TaCourseMutationResult> TaCourseController::updateEntry(TaCourseEntry entry, qint64 expectedEntryRevision)
{
    // The expected revision here is that of the single entry, whereas addEntry() passes the
    // revision of the whole collection.
    Operation operation = [entry, expectedEntryRevision](std::shared_ptr<TaCourseRepository> repository,
                                QString owner) -> QCoro::Task<TaCourseState> {
        co_return co_await repository->updateEntry(owner, entry, expectedEntryRevision);
    };
    co_return co_await mutate(std::move(operation));
}

QCoro::Task<TaCourseMutationResult> TaCourseController::deleteEntry(QString entryId, qint64 expectedEntryRevision)
{
    Operation operation = [entryId, expectedEntryRevision](std::shared_ptr<TaCourseRepository> repository,
                                QString owner) -> QCoro::Task<TaCourseState> {
        co_return co_await repository->deleteEntry(owner, entryId, expectedEntryRevision);
    };
    co_return co_await mutate(std::move(operation));
}

QCoro::Task<TaCourseMutationResult> TaCourseController::applyImportDiff(TaCourseImportDiff diff)
{
    Operation operation = [diff](std::shared_ptr<TaCourseRepository> repository,
                                 QString owner) -> QCoro::Task<TaCourseState> {
        co_return co_await repository->applyImportDiff(owner, diff);
    };
    co_return co_await mutate(std::move(operation));
}

TaCourseImportDiff TaCourseController::previewImport(const QList<TaCourseEntry> &imported) const
{
    // Compares against the entries in memory and neither loads nor saves. Signed out, or before
    // the first load ends, that means an empty list at revision 0.
    return TaCourseRepository::previewImport(TaCourseState{m_ownerHash.value_or(QString()), m_revision, m_entries},
                                             imported);
}

void TaCourseController::clearErrors()
{
    // Returning early when there is nothing to clear spares listeners a needless signal.
    if (!m_error && !m_conflict)
        return;
    m_error = nullptr;
    m_conflict.reset();
    notify();
}

// Can be called repeatedly. Running work is not cancelled, but isCurrent() is false from now on,
// so its results are not adopted and notify() stays silent.
void TaCourseController::dispose()
{
    if (m_disposed)
        return;
    m_disposed = true;
    if (m_session)
        disconnect(m_session, nullptr, this, nullptr);
}

} // namespace velmira
