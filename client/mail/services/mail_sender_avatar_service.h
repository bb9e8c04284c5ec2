#pragma once

#include "core/async_outcome.h"
#include "core/lifetime.h"
#include "mail/services/campus_directory_access.h"
#include "mail/models/mail_sender_avatar.h"
#include "mail/models/teacher_portrait_rules.h"
#include "mail/services/portrait_download.h"

#include <QCoro/QCoroTask>
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace velmira {

class Clock;
class KnownFolders;


// Where a sender avatar's picture comes from.
class MailSenderAvatarService {
public:
    virtual ~MailSenderAvatarService() = default;
    // A square portrait (PNG bytes) for the sender, or none.
    virtual QCoro::Task<std::optional<QByteArray>> loadThumbnail(QString sender) = 0;
    // Closes what the service holds open; loads still running end quietly.
    virtual void dispose() {}
};

// Teacher portraits for senders at the university: looked up, downloaded,
// thumbnailed, and kept on disk (30 days; a miss 2 hours) and in memory (48
// addresses). At most 4 downloads run at once; one address has one load in
// flight. The lookup and the download are handed in.
class IoMailSenderAvatarService final : public MailSenderAvatarService {
public:
    // A portrait address, and whether "none found" may be remembered.
    struct Lookup {
        std::optional<QUrl> photoUrl;
        bool rememberMiss = false;
    };
    struct Collaborators {
        std::function<QString()> cacheDirectory;
        std::function<QCoro::Task<Lookup>(QString address)> findPhotoUrl;
        std::function<QCoro::Task<QByteArray>(QUrl url)> downloadPhoto;
        std::function<QCoro::Task<std::optional<QByteArray>>(QByteArray bytes)> compress;
        Clock *clock = nullptr;
        MailDomains domains;
        // Closes what the collaborators hold open (HTTP clients).
        std::function<void()> dispose;
    };

    static constexpr qsizetype kMemoryEntries = 48;
    static constexpr int kLoadSlots = 4;
    static constexpr qint64 kFreshSeconds = 2'592'000;
    static constexpr qint64 kMissSeconds = 7'200;

    explicit IoMailSenderAvatarService(Collaborators collaborators);
    ~IoMailSenderAvatarService() override;

    // The program's service: portraits from the build's two hosts, found
    // through `directory`, fetched with a client of its own, thumbnailed on a
    // worker and kept under the application-support folder.
    static std::unique_ptr<IoMailSenderAvatarService> create(CampusDirectoryAccess directory,
                                                             const KnownFolders &folders, Clock &clock);

    QCoro::Task<std::optional<QByteArray>> loadThumbnail(QString sender) override;
    // Closes the HTTP clients; loads still running end in their stale answer.
    void dispose() override;

    // For tests: what memory holds, oldest first.
    QStringList memoryAddresses() const { return m_memoryOrder; }
    int runningLoads() const { return m_running; }

private:
    QCoro::Task<std::optional<QByteArray>> load(QString address);
    QCoro::Task<std::optional<QByteArray>> download(QString address, QString stem);
    QCoro::Task<> acquireSlot();
    void releaseSlot();
    void remember(const QString &address, const QByteArray &bytes);
    std::optional<QByteArray> readThumbnail(const QString &path, std::optional<qint64> maxAgeSeconds) const;
    bool isFresh(const QString &path, qint64 maxAgeSeconds) const;

    Collaborators m_c;
    QHash<QString, QByteArray> m_memory;
    QStringList m_memoryOrder;
    QHash<QString, AsyncOutcome<std::optional<QByteArray>>> m_inFlight;
    int m_running = 0;
    QList<AsyncOutcome<void>> m_waiters;
    Lifetime m_lifetime;
};

// The portrait of `address` in the directory: first the offices' staff in
// order, then a teacher search for the address (limit 10). A profile counts
// when its e-mail (trimmed, lower-cased) is the address and its photo URL
// passes `allowed`. A miss may be remembered unless the search failed.
QCoro::Task<IoMailSenderAvatarService::Lookup> findTeacherPhotoUrl(CampusDirectoryAccess directory, QString address,
                                                                  PortraitUrlTest allowed);

} // namespace velmira
