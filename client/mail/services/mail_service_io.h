#pragma once

#include "mail/services/mail_service.h"

#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace velmira {

// Where the service finds its servers. Production uses the configured hosts
// on 993 and 465; tests point the TCP connection at loopback peers (the
// certificate is still checked against the configured host name) and shorten
// the waits.
struct MailServerSettings {
    // Empty: the build settings ZUVI_MAIL_IMAP_HOST and ZUVI_MAIL_SMTP_HOST,
    // read on first use.
    QString imapHost;
    QString smtpHost;
    QString connectAddress;
    quint16 imapConnectPort = 0;
    quint16 smtpConnectPort = 0;
    // For the TCP connection, and again for the TLS handshake.
    std::chrono::seconds connectTimeout{10};
    // How long a connection may stay silent while the client waits for it:
    // a slow transfer that keeps moving never meets it, a silent server
    // fails the operation within it (with the connection dropped), early
    // enough that a second attempt on a fresh connection fits in the wait a
    // user accepts.
    std::chrono::seconds ioTimeout{15};
    // How long ending the inbox watch may wait for the server before its
    // connection is dropped.
    std::chrono::seconds watchStopTimeout{5};
    // How long the queue must stay empty before the watch goes back to
    // the server after operations took it away.
    std::chrono::milliseconds watchResumeDelay{1500};
    std::chrono::seconds idleRenewal{300};
    std::chrono::seconds pollInterval{120};
};

// A new service, idle and without a connection, over the university's IMAP
// and SMTP servers. Whoever creates it closes it.
std::shared_ptr<MailService> createPlatformMailService();
// The factory the assistant's hand-offs are given.
std::shared_ptr<MailService> createMailService();

// The IMAP/SMTP implementation of MailService. Every operation runs on one
// worker thread of its own, one at a time in call order; the caller's thread
// only queues and awaits.
class IoMailService final : public MailService {
public:
    explicit IoMailService(MailServerSettings settings = {});
    ~IoMailService() override;

    QCoro::Task<MailFolderSnapshot> fetchFolder(const MailAccessCredentials &credentials, MailFolder folder,
                                                qint64 page, std::optional<qint64> expectedMailboxUidValidity = std::nullopt,
                                                qint64 pageSize = 25,
                                                std::shared_ptr<MailCancellation> cancellation = {}) override;
    QCoro::Task<QList<MailMessageSummary>> searchFolder(const MailAccessCredentials &credentials, MailFolder folder,
                                                        const QString &query, MailSearchScope scope) override;
    QCoro::Task<MailMessageDetail> readMessage(const MailAccessCredentials &credentials,
                                               std::optional<qint64> expectedMailboxUidValidity, MailFolder folder,
                                               qint64 uid, bool markAsSeen = true,
                                               std::shared_ptr<MailCancellation> cancellation = {}) override;
    QCoro::Task<QByteArray> downloadAttachment(const MailAccessCredentials &credentials,
                                               std::optional<qint64> expectedMailboxUidValidity, MailFolder folder,
                                               const QString &partFetchId, qint64 uid,
                                               std::shared_ptr<MailCancellation> cancellation = {}) override;
    QCoro::Task<> markMessagesSeen(const MailAccessCredentials &credentials,
                                   std::optional<qint64> expectedMailboxUidValidity, MailFolder folder,
                                   const QList<qint64> &uids) override;
    QCoro::Task<> deleteMessages(const MailAccessCredentials &credentials,
                                 std::optional<qint64> expectedMailboxUidValidity, MailFolder folder,
                                 const QList<qint64> &uids) override;
    QCoro::Task<> restoreMessages(const MailAccessCredentials &credentials,
                                  std::optional<qint64> expectedMailboxUidValidity, const QList<qint64> &uids,
                                  const QString &userEmail) override;
    QCoro::Task<std::optional<MailDraftIdentity>> saveDraft(
        const MailComposeData &compose, const MailAccessCredentials &credentials,
        std::optional<qint64> existingDraftUid = std::nullopt,
        std::optional<qint64> existingDraftUidValidity = std::nullopt) override;
    QCoro::Task<MailSendOutcome> sendEmail(const MailComposeData &compose,
                                           const MailAccessCredentials &credentials) override;
    QCoro::Task<> startInboxMonitoring(const MailAccessCredentials &credentials) override;
    QCoro::Task<> stopInboxMonitoring() override;
    MailInboxChanges &inboxChanges() override;
    QCoro::Task<> close() override;

    // Every IMAP command of the current and earlier connections, in order.
    QStringList commandLog() const;
    // True while the inbox watch waits on the server for news.
    bool isWatching() const;

    struct Worker;

private:
    template <typename T, typename Body>
    QCoro::Task<T> serialize(Body body, std::shared_ptr<MailCancellation> cancellation = {});
    template <typename T, typename Body>
    QCoro::Task<T> onWorker(Body body, std::shared_ptr<MailCancellation> cancellation = {});
    template <typename T>
    static QCoro::Task<T> withinDeadline(QCoro::Task<T> queued, std::shared_ptr<MailCancellation> cancellation,
                                         MailCancellation::TimePoint deadline);
    QCoro::Task<> pauseWatch();
    void startWatch();
    void resumeWatchWhenQuiet();

    std::shared_ptr<Worker> m_worker;
    struct State;
    std::unique_ptr<State> m_state;
    MailInboxChanges m_changes;
};

} // namespace velmira
