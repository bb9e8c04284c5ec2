/*
 * Loads the user's timetable, exams, portal profile and avatar from the university systems, and
 * prepares web sessions and mail access for them. The account comes from the credential keeper,
 * the requests go through the shared ZuviMisClient, and timetable and profile results are put in
 * the SessionCore and announced with notify(). Timetable loads of one generation are shared: the
 * first caller starts a detached driver and the others wait for its outcome. A load shows the
 * cached copy first, then the fetched one, and writes that back through a queue. Results that
 * arrive after the session changed are dropped.
 */
#include "state/session_university.h"

#include "core/failure_log.h"
#include "timetable/services/timetable_cache_store.h"
#include "timetable/services/zuvi_mis_client.h"
#include "state/session_credentials.h"

namespace velmira::session_detail {

namespace {

const QString kChangedReopen = QStringLiteral("登录状态已变化，请重新打开页面。");
const QString kLogoutRunningRetry = QStringLiteral("退出登录处理中，请稍后重试。");

// Trims, reduces runs of white space to one space and lowers the case, so "  Fall   2024 " and
// "fall 2024" compare equal.
QString collapsedLower(const QString &text)
{
    return text.simplified().toLower();
}

// Both id and name must agree, so a semester that shares only one of them with the other counts as
// different.
bool hasSameSelectedSemester(const TimetableData &a, const TimetableData &b)
{
    return collapsedLower(a.selectedSemesterId) == collapsedLower(b.selectedSemesterId)
        && collapsedLower(a.selectedSemesterName) == collapsedLower(b.selectedSemesterName);
}

} // namespace

// ---- Timetable ------------------------------------------------------------------

QCoro::Task<> UniversitySystemsData::loadTimetable(bool force)
{
    // A timetable that came from the cache counts too, so an unforced call does not fetch while
    // one is shown.
    if (!force && m_core.timetable)
        co_return;
    const qint64 generation = m_core.authGeneration;
    std::shared_ptr<PendingTimetableLoad> pending = m_pendingTimetableLoad;
    // A load of the same generation is joined, even by a forced call. One left from an earlier
    // session is replaced: with a load pending for 4 and the session now at 5, a new one starts.
    if (!pending || pending->generation != generation) {
        pending = std::make_shared<PendingTimetableLoad>();
        pending->generation = generation;
        // Must be stored before the driver starts. A QCoro task runs at once up to its first
        // suspension, and a driver that finished right away would otherwise be stored afterwards
        // as a load that is already over.
        m_pendingTimetableLoad = pending;
        startDetached(driveTimetableLoad(pending), lcSession, "driveTimetableLoad");
    }
    const AsyncOutcome<void> done = pending->done;
    co_await done;
}

// Runs one load and then releases its waiters. It holds its own reference to the pending entry, so
// the entry outlives a replacement or the end of this object.
QCoro::Task<> UniversitySystemsData::driveTimetableLoad(std::shared_ptr<PendingTimetableLoad> pending)
{
    const Lifetime::Guard life = m_core.lifetime.guard();
    co_await refreshTimetableOnce(pending->generation);
    // The guard is tested before the member is read. The comparison keeps an old driver from
    // removing the entry of a newer load, and the entry goes before the waiters wake, so one that
    // asks again gets a fresh load.
    if (life && m_pendingTimetableLoad == pending)
        m_pendingTimetableLoad.reset();
    pending->done.setValue();
}

// Gives back the exams now held, but only if they belong to the same semester as the fresh
// timetable and there are any. An empty list counts as nothing to keep.
std::optional<ExamTimetableData> UniversitySystemsData::cachedExamTimetableFor(const TimetableData &fresh) const
{
    if (!m_core.timetable || !hasSameSelectedSemester(*m_core.timetable, fresh) || m_core.timetable->exams.isEmpty())
        return std::nullopt;
    ExamTimetableData kept;
    kept.availability = ExamTimetableAvailability::available;
    kept.entries = m_core.timetable->exams;
    return kept;
}

// The fetch works on copies of the account and the client, so a repeated attempt needs nothing
// from this object.
QCoro::Task<TimetableData> UniversitySystemsData::fetchTimetableWithRetry(qint64 generation, QString username,
                                                                         QString password)
{
    std::shared_ptr<ZuviMisClient> mis = m_core.mis;
    std::function<QCoro::Task<TimetableData>()> fetch = [mis, username, password] {
        return mis->fetchTimetable(username, password);
    };
    co_return co_await m_core.withTransientRetry(generation, std::move(fetch), isRetryableMisFailure,
                                                 std::make_exception_ptr(ZuviMisException(kChangedReopen)));
}

// Runs in a fixed order: account, cached copy, timetable, exams, cache write. The guard and the
// generation are checked again between the steps, because each of them can suspend.
QCoro::Task<> UniversitySystemsData::refreshTimetableOnce(qint64 generation)
{
    const Lifetime::Guard life = m_core.lifetime.guard();
    const std::optional<Credentials> credentials = co_await m_credentials.current();
    if (!life)
        co_return;
    if (!credentials) {
        if (m_core.isCurrentAuthOperation(generation)) {
            // Shown only to the session that asked; an outdated load ends silently.
            m_core.timetableErrorMessage = QStringLiteral("请先登录后加载课表。");
            m_core.notify();
        }
        co_return;
    }
    if (!m_core.isCurrentAuthOperation(generation))
        co_return;
    m_core.isLoadingTimetable = true;
    m_core.timetableErrorMessage.reset();
    m_core.notify();

    // Every way out from here clears the flag, as long as the load still
    // belongs to the current session.
    struct FlagReset {
        SessionCore *core;
        Lifetime::Guard life;
        qint64 generation;
        ~FlagReset()
        {
            // The guard comes first because the core may already be gone when the coroutine frame
            // is destroyed. After a change of session the flag belongs to the newer load.
            if (life && core->authGeneration == generation) {
                core->isLoadingTimetable = false;
                core->notify();
            }
        }
    } flagReset{&m_core, life, generation};

    // The cache only fills an empty screen; a timetable already held is not replaced by an older
    // copy.
    if (!m_core.timetable) {
        try {
            std::shared_ptr<TimetableCacheStore> cache = m_core.timetableCache;
            const std::optional<TimetableData> cached = co_await cache->load(credentials->username);
            if (!life)
                co_return;
            if (cached && m_core.isCurrentAuthOperation(generation)) {
                m_core.timetable = *cached;
                m_core.notify();
            }
        } catch (...) {
            // The fetch below fills the timetable instead.
            logCurrentFailure(lcStorage, QStringLiteral("loading the cached timetable"), QtInfoMsg);
        }
        if (!life)
            co_return;
    }
    if (m_core.scope == AppSessionScope::studyWindow)
        co_return; // a study window shows only the cached copy

    std::optional<TimetableData> fresh;
    std::optional<QString> failure;
    try {
        fresh = co_await fetchTimetableWithRetry(generation, credentials->username, credentials->password);
    } catch (const ZuviMisException &error) {
        logCurrentFailure(lcTimetable, QStringLiteral("fetching the timetable"));
        failure = error.message();
    } catch (...) {
        logCurrentFailure(lcTimetable, QStringLiteral("fetching the timetable"));
        failure = QStringLiteral("课表加载失败，请稍后重试。");
    }
    // Tested before the failure is looked at, so an error caused by the change of session itself
    // is not shown in the new one.
    if (!life || !m_core.isCurrentAuthOperation(generation))
        co_return;
    if (!fresh) {
        // Only the message changes, so a cached or earlier timetable stays on screen beside the
        // error.
        m_core.timetableErrorMessage = failure;
        m_core.notify();
        co_return;
    }

    // Stays empty when the request throws, which differs from an answer that says the exams are
    // unavailable. Neither case costs the user the timetable just fetched.
    std::optional<ExamTimetableData> exams;
    try {
        std::shared_ptr<ZuviMisClient> mis = m_core.mis;
        exams = co_await mis->fetchExamTimetable(credentials->username, credentials->password);
    } catch (...) {
        // The exams last seen for the semester stand in.
        logCurrentFailure(lcTimetable, QStringLiteral("fetching the exam timetable"), QtInfoMsg);
    }
    if (!life || !m_core.isCurrentAuthOperation(generation))
        co_return;

    // A semester whose exam page became unreachable keeps the exams last seen
    // for it.
    const std::optional<ExamTimetableData> kept = cachedExamTimetableFor(*fresh);
    // An available answer wins, even over kept exams. If the answer is unavailable or the request
    // threw, the kept exams are used. With nothing kept, an unavailable answer is taken as it is,
    // and a throw leaves the fresh timetable without a change.
    TimetableData result;
    if (exams) {
        const bool keepOld = exams->availability == ExamTimetableAvailability::unavailable && kept;
        result = fresh->withExamTimetable(keepOld ? *kept : *exams);
    } else {
        result = kept ? fresh->withExamTimetable(*kept) : *fresh;
    }
    // The kept exams had to be read before this line, which replaces the timetable they come from.
    // The screen gets the result before the cache write is awaited.
    m_core.timetable = result;
    m_core.notify();
    co_await saveTimetableCache(generation, credentials->username, std::move(result));
}

QCoro::Task<> UniversitySystemsData::saveTimetableCache(qint64 generation, QString username, TimetableData timetable)
{
    const Lifetime::Guard life = m_core.lifetime.guard();
    std::shared_ptr<TimetableCacheStore> cache = m_core.timetableCache;
    try {
        SessionCore *core = &m_core;
        // Holds copies of all it needs, because its turn may come later. It is a plain function
        // that passes the copies on as parameters; were it a coroutine itself, its captures would
        // be lost with the lambda.
        auto save = [core, life, cache, generation, username, timetable]() -> QCoro::Task<> {
            return saveCacheIfCurrent(core, life, cache, generation, username, timetable);
        };
        co_await m_timetableCacheQueue.run(std::move(save));
    } catch (...) {
        // A cache that could not be written only costs the next start a fetch.
        logCurrentFailure(lcStorage, QStringLiteral("saving the timetable cache"), QtInfoMsg);
    }
}

QCoro::Task<> UniversitySystemsData::saveCacheIfCurrent(SessionCore *core, Lifetime::Guard life,
                                                        std::shared_ptr<TimetableCacheStore> cache, qint64 generation,
                                                        QString username, TimetableData timetable)
{
    // Checked when the turn comes, not when the write was queued. A write queued under 4 is
    // dropped if a logout has raised the number to 5, so it does not bring back data just removed.
    // The guard comes first because the core may be gone.
    if (!life || !core->isCurrentAuthOperation(generation))
        co_return;
    co_await cache->save(std::move(username), std::move(timetable));
}

// ---- Portal profile -------------------------------------------------------------

QCoro::Task<> UniversitySystemsData::refreshPortalProfile()
{
    // Other scopes do not load a profile at all.
    if (m_core.scope != AppSessionScope::app)
        co_return;
    const Lifetime::Guard life = m_core.lifetime.guard();
    const qint64 generation = m_core.authGeneration;
    const std::optional<Credentials> credentials = co_await m_credentials.current();
    // Checked before the missing account is acted on, so an outdated call does not wipe the
    // profile of a newer session.
    if (!life || !m_core.isCurrentAuthOperation(generation))
        co_return;
    if (!credentials) {
        m_core.portalProfile.reset();
        m_core.portalAvatarBytes.reset();
        m_core.notify();
        co_return;
    }
    m_core.isFetchingPortalProfile = true;
    m_core.isFetchingPortalAvatar = false;
    // The old picture goes at once, while the old profile stays until the new one arrives.
    m_core.portalAvatarBytes.reset();
    m_core.notify();

    std::shared_ptr<ZuviMisClient> mis = m_core.mis;
    try {
        const PortalAccountProfile profile =
            co_await mis->fetchPortalAccountProfile(credentials->username, credentials->password);
        if (!life)
            co_return;
        if (m_core.isCurrentAuthOperation(generation)) {
            // Shown before the avatar is requested, so a slow picture does not hold back the name
            // and the other details.
            m_core.portalProfile = profile;
            m_core.notify();
            const QString avatarUrl = profile.icon;
            if (!avatarUrl.isEmpty()) {
                m_core.isFetchingPortalAvatar = true;
                m_core.notify();
                std::optional<QByteArray> bytes;
                bool avatarFailed = false;
                // Has its own handler so that a failed picture is logged as such and its loading
                // flag is still lowered below.
                try {
                    bytes = co_await mis->fetchPortalAccountAvatar(avatarUrl, credentials->username,
                                                                   credentials->password);
                } catch (...) {
                    logCurrentFailure(lcSession, QStringLiteral("downloading the portal avatar"), QtInfoMsg);
                    avatarFailed = true;
                }
                if (!life)
                    co_return;
                if (m_core.isCurrentAuthOperation(generation)) {
                    if (!avatarFailed)
                        m_core.portalAvatarBytes = bytes;
                    m_core.isFetchingPortalAvatar = false;
                    m_core.notify();
                }
            }
        }
    } catch (...) {
        // A failed profile request keeps the profile shown before and says nothing.
        logCurrentFailure(lcSession, QStringLiteral("loading the portal profile"), QtInfoMsg);
    }
    if (!life)
        co_return;
    // After a change of session the flag may belong to a newer request, so this one leaves it
    // alone.
    if (m_core.authGeneration == generation) {
        m_core.isFetchingPortalProfile = false;
        m_core.notify();
    }
}

// ---- Official web sessions and mail -----------------------------------------------

QCoro::Task<WebSessionSnapshotPtr> UniversitySystemsData::prepareOfficialWebSession(OfficialWebTarget target)
{
    // Refusals are thrown, not returned as a null snapshot, so the caller gets a text it can show.
    if (m_core.scope == AppSessionScope::studyWindow)
        throw ZuviMisException(QStringLiteral("请返回Velmira主窗口打开 MIS 或统一门户。"));
    const Lifetime::Guard life = m_core.lifetime.guard();
    const qint64 generation = m_core.authGeneration;
    if (m_core.isLoggingOut)
        throw ZuviMisException(kLogoutRunningRetry);
    const std::optional<Credentials> credentials = co_await m_credentials.current();
    // A missing account and a session that changed while the account was read end the same way,
    // with a request to log in first.
    if (!life || !credentials || m_core.authGeneration != generation || m_core.isLoggingOut)
        throw ZuviMisException(QStringLiteral("请先登录后再加载学校官网页面。"));

    std::shared_ptr<ZuviMisClient> mis = m_core.mis;
    const QString username = credentials->username;
    const QString password = credentials->password;
    std::function<QCoro::Task<WebSessionSnapshotPtr>()> prepare = [mis, username, password, target] {
        return mis->prepareOfficialWebSession(username, password, target);
    };
    // The next attempt signs in afresh instead of reusing a session that just
    // failed.
    std::function<QCoro::Task<>()> forget = [mis, target] { return mis->invalidateOfficialWebSession(target); };
    const WebSessionSnapshotPtr snapshot =
        co_await m_core.withTransientRetry(generation, std::move(prepare), isRetryableMisFailure,
                                           std::make_exception_ptr(ZuviMisException(kChangedReopen)), std::move(forget));
    // The snapshot was made with the earlier account, so it is not handed out once the session has
    // changed or a logout has begun.
    if (!life || m_core.authGeneration != generation || m_core.isLoggingOut)
        throw ZuviMisException(kChangedReopen);
    co_return snapshot;
}

QCoro::Task<> UniversitySystemsData::reconcileOfficialWebSession(OfficialWebTarget target,
                                                                 QList<WebSessionCookie> cookies)
{
    // Needs a signed-in session and at least one cookie. An empty list is ignored, so it does not
    // reach the client's stored session.
    if (m_core.isLoggingOut || m_core.scope != AppSessionScope::app || !m_core.authSession || cookies.isEmpty())
        co_return;
    std::shared_ptr<ZuviMisClient> mis = m_core.mis;
    co_await mis->reconcileOfficialWebSession(std::move(cookies), target);
}

QCoro::Task<> UniversitySystemsData::resetOfficialWebSession(OfficialWebTarget target)
{
    // Works without a course-site session, unlike the reconcile above, since it only discards what
    // the client holds for the target.
    if (m_core.isLoggingOut || m_core.scope != AppSessionScope::app)
        co_return;
    std::shared_ptr<ZuviMisClient> mis = m_core.mis;
    co_await mis->invalidateOfficialWebSession(target);
}

QCoro::Task<std::optional<MailAccessCredentials>> UniversitySystemsData::loadMailAccessCredentials()
{
    if (m_core.scope == AppSessionScope::studyWindow)
        co_return std::nullopt;
    // Only the local copy is used after this await, so neither a guard nor a generation check
    // follows.
    const std::optional<Credentials> credentials = co_await m_credentials.current();
    if (!credentials)
        co_return std::nullopt;
    co_return MailAccessCredentials::fromUserId(credentials->username, credentials->password);
}

} // namespace velmira::session_detail
