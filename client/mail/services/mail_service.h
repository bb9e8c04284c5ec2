#pragma once

#include "mail/models/mail_models.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace velmira {

// The only error that leaves a MailService operation. The message is a
// complete Chinese sentence that pages show unchanged.
class MailServiceException : public std::runtime_error {
public:
    explicit MailServiceException(const QString &message, bool retryable = false)
        : std::runtime_error(message.toStdString()), m_message(message), m_retryable(retryable)
    {
    }

    QString message() const { return m_message; }
    // Only connection failures are worth repeating; a caller that does so
    // calls close() first.
    bool retryable() const { return m_retryable; }

private:
    QString m_message;
    bool m_retryable;
};

// A caller's way to withdraw an operation it no longer waits for, so that it
// does not hold up the operations queued behind it: one that has not started
// is skipped, a running one is broken off and its connection dropped (the
// next operation opens a fresh one). A withdrawn operation fails with a
// MailServiceException that is not retryable. Cancelling is thread-safe and
// may come at any time, also after the operation ended.
//
// An operation may also be given a deadline (withDeadline): what the user
// waits for, queueing, connecting and the TLS handshake included, ends by
// then. One that is still waiting or running at its deadline fails there with
// the connection failure, and is skipped or broken off like a withdrawn one.
class MailCancellation {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    void cancel()
    {
        std::function<void()> abort;
        std::vector<std::weak_ptr<MailCancellation>> children;
        {
            std::lock_guard lock(m_mutex);
            if (m_cancelled)
                return;
            m_cancelled = true;
            abort = m_abort;
            children.swap(m_children);
        }
        if (abort)
            abort();
        for (const std::weak_ptr<MailCancellation> &child : children) {
            if (const std::shared_ptr<MailCancellation> alive = child.lock())
                alive->cancel();
        }
    }
    bool isCancelled() const
    {
        std::lock_guard lock(m_mutex);
        return m_cancelled || m_expired;
    }

    // A cancellation of its own for one operation that must be over by
    // `deadline`, and that this one withdraws too.
    static std::shared_ptr<MailCancellation> withDeadline(const std::shared_ptr<MailCancellation> &parent,
                                                          TimePoint deadline)
    {
        auto child = std::make_shared<MailCancellation>();
        child->m_deadline = deadline;
        if (parent) {
            std::lock_guard lock(parent->m_mutex);
            if (!parent->m_cancelled) {
                parent->m_children.erase(std::remove_if(parent->m_children.begin(), parent->m_children.end(),
                                                        [](const auto &c) { return c.expired(); }),
                                         parent->m_children.end());
                parent->m_children.push_back(child);
                return child;
            }
        }
        if (parent)
            child->m_cancelled = true;
        return child;
    }
    std::optional<TimePoint> deadline() const
    {
        std::lock_guard lock(m_mutex);
        return m_deadline;
    }
    // The deadline passed: the operation is broken off as a failed
    // connection.
    void expire()
    {
        std::function<void()> abort;
        {
            std::lock_guard lock(m_mutex);
            if (m_cancelled || m_expired)
                return;
            m_expired = true;
            abort = m_abort;
        }
        if (abort)
            abort();
    }
    bool isExpired() const
    {
        std::lock_guard lock(m_mutex);
        return m_expired;
    }

    // Set by the service while the operation runs; runs at once when the
    // operation was already withdrawn.
    void setAbort(std::function<void()> abort)
    {
        std::unique_lock lock(m_mutex);
        m_abort = std::move(abort);
        if ((m_cancelled || m_expired) && m_abort) {
            const std::function<void()> now = m_abort;
            lock.unlock();
            now();
        }
    }

private:
    mutable std::mutex m_mutex;
    bool m_cancelled = false;
    bool m_expired = false;
    std::optional<TimePoint> m_deadline;
    std::function<void()> m_abort;
    std::vector<std::weak_ptr<MailCancellation>> m_children;
};

// Broadcasts "the inbox may have changed; fetch it again". Carries no data,
// lives as long as its service and is never closed.
class MailInboxChanges : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

Q_SIGNALS:
    void changed();
};

// The university mailbox over IMAP and SMTP. A mail is identified by its
// folder, the folder's UIDVALIDITY when it was read, and its UID; every
// operation on existing mail takes the UIDVALIDITY the caller saw and refuses
// to act when the mailbox now reports another one.
//
// Operations run strictly one after another: each starts only when every
// earlier operation of the same service has finished, successfully or not, so
// one connection serves one command sequence at a time. Three calls finish at
// once without queueing: searchFolder with a blank query, and deleteMessages
// and restoreMessages with no UIDs. Every failure is a MailServiceException.
// Whoever creates a service closes it; close() leaves it usable (the next
// operation connects again).
class MailService {
public:
    virtual ~MailService() = default;

    // The newest-first page `page` (1 = newest) of `pageSize` messages. Page 1
    // may omit the expected UIDVALIDITY; later pages require a matching one,
    // so one listing never mixes two mailbox generations.
    virtual QCoro::Task<MailFolderSnapshot> fetchFolder(const MailAccessCredentials &credentials, MailFolder folder,
                                                        qint64 page,
                                                        std::optional<qint64> expectedMailboxUidValidity = std::nullopt,
                                                        qint64 pageSize = 25,
                                                        std::shared_ptr<MailCancellation> cancellation = {}) = 0;

    // Messages whose subject, sender or recipients (for allText also a body
    // already read on this connection) contain the query, without regard to
    // case; newest first. The query is trimmed and lower-cased first; a blank
    // one gives an empty list at once.
    virtual QCoro::Task<QList<MailMessageSummary>> searchFolder(const MailAccessCredentials &credentials,
                                                                MailFolder folder, const QString &query,
                                                                MailSearchScope scope) = 0;

    // The full mail; sets \Seen on the server unless `markAsSeen` is false.
    virtual QCoro::Task<MailMessageDetail> readMessage(const MailAccessCredentials &credentials,
                                                       std::optional<qint64> expectedMailboxUidValidity,
                                                       MailFolder folder, qint64 uid, bool markAsSeen = true,
                                                       std::shared_ptr<MailCancellation> cancellation = {}) = 0;

    // The decoded bytes of one attachment (empty when the part holds none).
    virtual QCoro::Task<QByteArray> downloadAttachment(const MailAccessCredentials &credentials,
                                                       std::optional<qint64> expectedMailboxUidValidity,
                                                       MailFolder folder, const QString &partFetchId,
                                                       qint64 uid,
                                                       std::shared_ptr<MailCancellation> cancellation = {}) = 0;

    // Sets \Seen on the UIDs; an empty list waits for its turn and does nothing.
    virtual QCoro::Task<> markMessagesSeen(const MailAccessCredentials &credentials,
                                           std::optional<qint64> expectedMailboxUidValidity, MailFolder folder,
                                           const QList<qint64> &uids) = 0;

    // Outside the trash the mails move to the trash; inside it they are
    // marked deleted.
    virtual QCoro::Task<> deleteMessages(const MailAccessCredentials &credentials,
                                         std::optional<qint64> expectedMailboxUidValidity, MailFolder folder,
                                         const QList<qint64> &uids) = 0;

    // Moves mails from the trash back to the folder each came from.
    // `expectedMailboxUidValidity` is the trash's.
    virtual QCoro::Task<> restoreMessages(const MailAccessCredentials &credentials,
                                          std::optional<qint64> expectedMailboxUidValidity,
                                          const QList<qint64> &uids, const QString &userEmail) = 0;

    // Appends the mail to the drafts with \Draft and \Seen, then removes the
    // earlier draft when one is named (which needs its UIDVALIDITY). When the
    // drafts mailbox has a new UIDVALIDITY since, the earlier draft is left
    // alone and the identity says the mail was saved as a new draft. None
    // when the server did not report the new UID.
    virtual QCoro::Task<std::optional<MailDraftIdentity>> saveDraft(
        const MailComposeData &compose, const MailAccessCredentials &credentials,
        std::optional<qint64> existingDraftUid = std::nullopt,
        std::optional<qint64> existingDraftUidValidity = std::nullopt) = 0;

    // Submits the mail over SMTP from the account's address. Once the server
    // accepted it the send succeeds; a copy (Bcc kept, \Seen) then goes to
    // "Sent Messages", and the outcome says whether it got there.
    virtual QCoro::Task<MailSendOutcome> sendEmail(const MailComposeData &compose, const MailAccessCredentials &credentials) = 0;

    // Watches the inbox on this service's connection and signals every change
    // on inboxChanges(); a failure ends the watch and reaches the caller.
    virtual QCoro::Task<> startInboxMonitoring(const MailAccessCredentials &credentials) = 0;
    // Never fails.
    virtual QCoro::Task<> stopInboxMonitoring() = 0;
    virtual MailInboxChanges &inboxChanges() = 0;

    // Ends monitoring and drops the connection and the message cache.
    virtual QCoro::Task<> close() = 0;
};

} // namespace velmira
