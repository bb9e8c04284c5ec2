/*
 * Turns a mail sender into portrait bytes by trying ever slower sources. The sender is first
 * reduced to an official address, which keys everything after it: the memory cache, the table of
 * loads in flight, and the names of the files on disk. A request that neither memory nor a running
 * load can answer starts a detached load, which checks the disk and only then waits for a download
 * slot, looks up the photo, fetches it, shrinks it and publishes it. Loads may outlive the
 * service, so lifetime guards are checked before resumed code changes its members.
 */
#include "mail/services/mail_sender_avatar_service.h"

#include "core/clock.h"
#include "core/detached_task.h"
#include "core/failure_log.h"
#include "core/http_transport.h"
#include "core/instant.h"
#include "core/logging.h"
#include "platform/known_folders.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace velmira {

namespace {

// Replaced by rename only: a reader sees the old or the new whole file.
void publishBytes(const QString &path, const QByteArray &bytes)
{
    // Without a commit the destructor drops the temporary file, so a failed open or short write
    // leaves the earlier file at the path as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw std::runtime_error("portrait cache write failed");
}

// The client stays alive while a download runs, even past the service.
QCoro::Task<QByteArray> downloadHolding(std::shared_ptr<HttpTransport> http, QUrl url, PortraitUrlTest allowed,
                                        NetworkDelay delay)
{
    co_return co_await downloadPortrait(*http, std::move(url), std::move(allowed), std::move(delay));
}

} // namespace

IoMailSenderAvatarService::IoMailSenderAvatarService(Collaborators collaborators) : m_c(std::move(collaborators))
{
    // isFresh() dereferences the clock unchecked, so a missing one is replaced here.
    if (!m_c.clock)
        m_c.clock = &SystemClock::instance();
}

IoMailSenderAvatarService::~IoMailSenderAvatarService()
{
    // The lifetime ends before the client closes: a load that resumes because its connection went
    // away then finds its guard false and leaves the members alone.
    m_lifetime.end();
    dispose();
}

void IoMailSenderAvatarService::dispose()
{
    // The function is emptied before it is called, so the destructor after an explicit dispose()
    // does not close things twice.
    if (m_c.dispose)
        std::exchange(m_c.dispose, nullptr)();
}

std::unique_ptr<IoMailSenderAvatarService> IoMailSenderAvatarService::create(CampusDirectoryAccess directory,
                                                                             const KnownFolders &folders, Clock &clock)
{
    const teacherportrait::PortraitHosts hosts = teacherportrait::PortraitHosts::fromBuild();
    const PortraitUrlTest allowed = [hosts](const QUrl &url) { return teacherportrait::isAllowedPhotoUrl(url, hosts); };
    const std::shared_ptr<HttpTransport> http = createAppHttpClient();
    Collaborators c;
    const QString folder = folders.applicationSupport() + QStringLiteral("/mail_teacher_avatars_v1");
    c.cacheDirectory = [folder] { return folder; };
    c.findPhotoUrl = [directory, allowed](QString address) {
        return findTeacherPhotoUrl(directory, std::move(address), allowed);
    };
    const NetworkDelay delay = clockDelay(clock);
    c.downloadPhoto = [http, allowed, delay](QUrl url) { return downloadHolding(http, std::move(url), allowed, delay); };
    c.compress = compressThumbnailInBackground;
    // Kept as a plain pointer: the caller's clock must outlive the service.
    c.clock = &clock;
    c.domains = MailDomains::fromBuild();
    c.dispose = [http, directory] {
        http->close();
        if (directory.dispose)
            directory.dispose();
    };
    return std::make_unique<IoMailSenderAvatarService>(std::move(c));
}

QCoro::Task<IoMailSenderAvatarService::Lookup> findTeacherPhotoUrl(CampusDirectoryAccess directory, QString address,
                                                                  PortraitUrlTest allowed)
{
    // Only the profile's side is normalized, so the address must arrive trimmed and in lower case:
    // a profile's " Ab@X " matches "ab@x", but never "Ab@X". A matching profile without a usable
    // photo is passed over and the search goes on.
    const auto usable = [&](const OfficialTeacherProfile &profile) -> std::optional<QUrl> {
        if (profile.email.trimmed().toLower() != address || profile.photoUrl.trimmed().isEmpty())
            return std::nullopt;
        const QUrl url(profile.photoUrl.trimmed(), QUrl::StrictMode);
        if (!url.isValid() || !allowed(url))
            return std::nullopt;
        return url;
    };
    try {
        const QList<CampusDirectoryOrganization> organizations = co_await directory.loadOrganizations();
        for (const CampusDirectoryOrganization &organization : organizations) {
            for (const OfficialTeacherProfile &profile : organization.staff) {
                if (std::optional<QUrl> url = usable(profile))
                    co_return IoMailSenderAvatarService::Lookup{url, false};
            }
        }
    } catch (...) {
        // The offices are only the first place to look.
        logCurrentFailure(lcMail, QStringLiteral("loading the offices for a sender avatar"), QtInfoMsg);
    }
    QList<OfficialTeacherProfile> teachers;
    try {
        teachers = co_await directory.loadTeachers(address, 10);
    } catch (...) {
        // A directory outage leaves no marker: the next request asks again.
        co_return IoMailSenderAvatarService::Lookup{std::nullopt, false};
    }
    for (const OfficialTeacherProfile &profile : teachers) {
        if (std::optional<QUrl> url = usable(profile))
            co_return IoMailSenderAvatarService::Lookup{url, false};
    }
    // Reached also when the offices failed to load: the teacher search alone decides whether the
    // miss may be remembered.
    co_return IoMailSenderAvatarService::Lookup{std::nullopt, true};
}

QCoro::Task<std::optional<QByteArray>> IoMailSenderAvatarService::loadThumbnail(QString sender)
{
    const std::optional<QString> address = teacherportrait::officialEmailFromSender(sender, m_c.domains);
    if (!address)
        co_return std::nullopt;
    if (m_memory.contains(*address)) {
        // A hit moves the address to the newest end, so eviction takes the least recently used:
        // with order a, b, c, a hit on a gives b, c, a, and b goes first.
        m_memoryOrder.removeOne(*address);
        m_memoryOrder.append(*address);
        QByteArray bytes = m_memory.value(*address);
        co_return bytes;
    }
    if (m_inFlight.contains(*address)) {
        const AsyncOutcome<std::optional<QByteArray>> shared = m_inFlight.value(*address);
        co_return co_await shared;
    }
    AsyncOutcome<std::optional<QByteArray>> outcome;
    // Entered before the load starts, because a QCoro task runs at once up to its first
    // suspension: a load answered from disk may finish, and remove its entry, inside the call
    // below. Inserting afterwards would leave that settled entry behind.
    m_inFlight.insert(*address, outcome);
    const Lifetime::Guard alive = m_lifetime.guard();
    const QString key = *address;
    // The state is passed as parameters, not captured: parameters live in the coroutine's own
    // frame, while captures would go with this lambda object.
    auto run = [](IoMailSenderAvatarService *self, Lifetime::Guard alive, QString key,
                  AsyncOutcome<std::optional<QByteArray>> outcome) -> QCoro::Task<> {
        try {
            std::optional<QByteArray> result = co_await self->load(key);
            if (alive)
                self->m_inFlight.remove(key);
            outcome.setValue(std::move(result));
        } catch (...) {
            // A failed load gives up its entry too, so the next request tries again instead of
            // sharing the old error.
            if (alive)
                self->m_inFlight.remove(key);
            outcome.setException(std::current_exception());
        }
    };
    startDetached(run(this, alive, key, outcome), lcMail, "run");
    co_return co_await outcome;
}

bool IoMailSenderAvatarService::isFresh(const QString &path, qint64 maxAgeSeconds) const
{
    const QFileInfo info(path);
    if (!info.isFile())
        return false;
    // Whole seconds, with the fraction cut: a marker 7,200.9 seconds old has age 7,200 and still
    // counts under kMissSeconds.
    const qint64 age = (m_c.clock->now().micros() - Instant::fromDateTime(info.lastModified()).micros()) / 1'000'000;
    return age <= maxAgeSeconds;
}

std::optional<QByteArray> IoMailSenderAvatarService::readThumbnail(const QString &path,
                                                                   std::optional<qint64> maxAgeSeconds) const
{
    // No maximum age means any existing file will do, which is how download() gets its fallback
    // picture.
    if (maxAgeSeconds ? !isFresh(path, *maxAgeSeconds) : !QFileInfo(path).isFile())
        return std::nullopt;
    QFile file(path);
    if (file.size() < 1 || file.size() > teacherportrait::kMaxThumbnailBytes || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Asks for one byte more than allowed, so a file that grew after the size check is refused
    // instead of being cut short.
    QByteArray bytes = file.read(teacherportrait::kMaxThumbnailBytes + 1);
    if (bytes.isEmpty() || bytes.size() > teacherportrait::kMaxThumbnailBytes)
        return std::nullopt;
    return bytes;
}

void IoMailSenderAvatarService::remember(const QString &address, const QByteArray &bytes)
{
    // Removing first keeps each address in the order list once, in step with the hash; a 49th
    // address then pushes out the oldest.
    m_memoryOrder.removeOne(address);
    m_memoryOrder.append(address);
    m_memory.insert(address, bytes);
    while (m_memoryOrder.size() > kMemoryEntries)
        m_memory.remove(m_memoryOrder.takeFirst());
}

QCoro::Task<std::optional<QByteArray>> IoMailSenderAvatarService::load(QString address)
{
    const QString directory = m_c.cacheDirectory();
    if (!QDir().mkpath(directory))
        throw std::runtime_error("portrait cache folder unavailable");
    const QString stem = QDir(directory).filePath(teacherportrait::cacheStem(address));
    if (std::optional<QByteArray> fresh = readThumbnail(stem + QStringLiteral(".png"), kFreshSeconds)) {
        remember(address, *fresh);
        co_return fresh;
    }
    if (isFresh(stem + QStringLiteral(".missing"), kMissSeconds))
        co_return std::nullopt;
    // The slot is taken only after both disk checks, so cached answers never queue behind
    // downloads.
    const Lifetime::Guard alive = m_lifetime.guard();
    co_await acquireSlot();
    std::optional<QByteArray> result;
    try {
        result = co_await download(address, stem);
    } catch (...) {
        // Swallowed so that control reaches releaseSlot(); an escaping exception would cost a slot
        // for good.
        result.reset();
    }
    if (alive)
        releaseSlot();
    co_return result;
}

QCoro::Task<std::optional<QByteArray>> IoMailSenderAvatarService::download(QString address, QString stem)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    const QString thumbnailPath = stem + QStringLiteral(".png");
    const QString markerPath = stem + QStringLiteral(".missing");
    // The fallback for a failed refresh or a miss: the picture on disk whatever its age, put back
    // in memory while the service lives.
    const auto stale = [&]() -> std::optional<QByteArray> {
        std::optional<QByteArray> old = readThumbnail(thumbnailPath, std::nullopt);
        if (old && alive)
            remember(address, *old);
        return old;
    };
    try {
        const Lookup lookup = co_await m_c.findPhotoUrl(address);
        if (!alive)
            co_return std::nullopt;
        if (!lookup.photoUrl) {
            if (lookup.rememberMiss)
                publishBytes(markerPath, QByteArray());
            co_return stale();
        }
        const QByteArray photo = co_await m_c.downloadPhoto(*lookup.photoUrl);
        // The service may have gone during the download, and m_c with it, so the guard is checked
        // before compress is called.
        if (!alive)
            co_return std::nullopt;
        const std::optional<QByteArray> thumbnail = co_await m_c.compress(photo);
        // The same size limit as in readThumbnail(), so whatever is published can be read back.
        if (!thumbnail || thumbnail->isEmpty() || thumbnail->size() > teacherportrait::kMaxThumbnailBytes)
            co_return stale();
        publishBytes(thumbnailPath, *thumbnail);
        // The marker goes only once the picture is in place; if publishing throws, it stays.
        QFile::remove(markerPath);
        if (alive)
            remember(address, *thumbnail);
        QByteArray bytes = *thumbnail;
        co_return bytes;
    } catch (...) {
        logCurrentFailure(lcMail, QStringLiteral("refreshing a sender avatar"), QtInfoMsg);
        co_return stale();
    }
}

QCoro::Task<> IoMailSenderAvatarService::acquireSlot()
{
    if (m_running < kLoadSlots) {
        ++m_running;
        co_return;
    }
    // A waiter does not raise the count, since it inherits a slot already counted: with 4 running,
    // a fifth waits, and when one ends the fifth runs with m_running still 4.
    AsyncOutcome<void> turn;
    m_waiters.append(turn);
    co_await turn;
}

void IoMailSenderAvatarService::releaseSlot()
{
    if (!m_waiters.isEmpty()) {
        // The slot passes to the oldest waiter; the count stays.
        AsyncOutcome<void> next = m_waiters.takeFirst();
        // The waiter has already left the list, so whatever it does on resuming finds the queue up
        // to date.
        next.setValue();
        return;
    }
    --m_running;
}

} // namespace velmira
