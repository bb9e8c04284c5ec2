#pragma once

#include "mail/services/mail_mime.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <stdexcept>

// The IMAP and SMTP client of the mail service: a small blocking layer over
// libetpan (its code sits in the mail bridge, loaded on first use), meant to
// run on one worker thread per service. Failures are one
// of three exception types below, so that the service can tell a server's
// answer from a broken or silent connection.
namespace velmira::mail {

class ImapConnection;

// A protocol or server failure; the message is the server's own answer text
// where it gave one.
class MailClientError : public std::runtime_error {
public:
    explicit MailClientError(const QString &message) : std::runtime_error(message.toStdString()), m_message(message) {}
    QString message() const { return m_message; }

private:
    QString m_message;
};

// The connection failed, broke, or the server's certificate was not trusted;
// also when the mail library (loaded on first use) cannot be loaded.
class MailSocketError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Connecting took longer than allowed.
class MailTimeoutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where a server is and how long to wait for it. The certificate must be
// valid for `host` (system trust store plus the process's default TLS
// configuration); `connectAddress`/`connectPort` only change where the TCP
// connection goes (loopback test peers), never which name is checked.
struct MailEndpoint {
    QString host;
    quint16 port = 0;
    QString connectAddress;
    quint16 connectPort = 0;
    std::chrono::seconds connectTimeout{20};
    std::chrono::seconds ioTimeout{60};
    // The whole user operation must be over by then: connecting and the TLS
    // handshake never wait past it.
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

// One node of a message's BODYSTRUCTURE.
struct BodyStructurePart {
    // "1", "1.2"; empty for the body of a single-part message and for the
    // top multipart.
    QString specifier;
    QString mediaType; // lower-case "type/subtype"
    QMap<QString, QString> params;
    QString encoding;
    QString disposition; // lower-case, empty when none
    QMap<QString, QString> dispositionParams;
    // The Content-ID without its angle brackets; empty when none.
    QString contentId;
    qint64 size = 0;
    // An attached message's Subject (message/rfc822), decoded.
    QString messageSubject;
    QList<BodyStructurePart> children;

    bool isMultipart() const { return mediaType.startsWith(QLatin1String("multipart/")); }
    // The part as MIME headers with the given body, so it decodes like a
    // fetched part that came with its own headers.
    MimePart toMimePart(const QByteArray &body) const;
};

// What the client knows about one message: its envelope, then maybe its
// structure, then maybe its contents.
struct ImapMessage {
    qint64 uid = 0;
    // The sequence number the answer gave, 0 when it came by UID only.
    qint64 sequence = 0;
    QStringList flags;
    std::optional<qint64> size;
    QString subject; // decoded
    bool hasSubject = false;
    std::optional<QDateTime> date;
    QList<MailAddress> from;
    QList<MailAddress> to;
    QList<MailAddress> cc;
    QList<MailAddress> bcc;
    std::optional<BodyStructurePart> structure;
    // The whole message, when it was fetched whole.
    std::optional<MimePart> whole;
    // The header of a message fetched part by part.
    std::optional<MimePart> header;
    // Parts fetched one by one, by specifier.
    QMap<QString, MimePart> fetchedParts;

    bool hasFlag(const QString &flag) const { return flags.contains(flag, Qt::CaseInsensitive); }
};

// Stops a running watch from another thread.
class WatchControl {
public:
    void arm();
    void interrupt();
    bool stopRequested();
    // The watch waits on the server (its IDLE was accepted, or it sleeps
    // between two polls); false before that and once it ended.
    bool waiting();
    // After the watch ended: it had waited on the server, and ended without
    // being asked to (the connection broke or went silent).
    bool lostItsConnection();

private:
    friend class EtpanImapConnection;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    bool m_waiting = false;
    bool m_waited = false;
    void *m_idleStream = nullptr;
};

// While it lives, a write on this thread to a socket whose peer closed it
// fails with EPIPE instead of ending the program: libetpan and OpenSSL write
// with plain write(), and a LOGOUT or TLS goodbye after the server left
// would raise SIGPIPE, whose default is to end the process. The signal is
// held back for this thread only and dropped when the guard ends; how the
// rest of the program handles SIGPIPE stays as it was.
class PipeSignalGuard {
public:
    PipeSignalGuard();
    ~PipeSignalGuard();
    PipeSignalGuard(const PipeSignalGuard &) = delete;
    PipeSignalGuard &operator=(const PipeSignalGuard &) = delete;

private:
    bool m_blocked = false;
    bool m_wasBlocked = false;
};

class ImapSession {
public:
    ImapSession();
    ~ImapSession();
    ImapSession(const ImapSession &) = delete;
    ImapSession &operator=(const ImapSession &) = delete;

    // Connects with implicit TLS, checks the certificate chain and host name
    // before anything is sent, then logs in with PLAIN.
    void connect(const MailEndpoint &endpoint, const QString &login, const QString &password);
    bool isConnected() const;
    // The server closed the connection, or it broke, while nothing was
    // asked of it (a look at the socket, nothing is sent).
    bool peerClosed() const;
    void disconnect();
    // Breaks off whatever the session is waiting for, from any thread: the
    // command in progress fails as a broken connection, and the session
    // stays broken.
    void abort();

    struct Selection {
        std::optional<qint64> uidValidity;
        qint64 exists = 0;
        // 0 when the server did not say.
        qint64 uidNext = 0;
        // Where the server offers CONDSTORE: any change of the mailbox's
        // messages (flags, arrivals, expunges) raises it.
        std::optional<quint64> highestModSeq;
    };
    // Selects the mailbox (asking for its modification sequence where the
    // server offers CONDSTORE).
    Selection select(const QString &path);
    // The mailbox selected on this connection, when it is `path`: what the
    // server said at selection, with the message count it reported since.
    std::optional<Selection> selected(const QString &path) const;

    // UID FLAGS RFC822.SIZE ENVELOPE of a sequence range (last 0 = "*").
    QList<ImapMessage> fetchEnvelopes(qint64 first, qint64 last);
    // UID FLAGS ENVELOPE by UID.
    QList<ImapMessage> uidFetchEnvelopes(const QList<qint64> &uids);
    // UID FLAGS of a sequence range (last 0 = "*"), with the sequence numbers.
    QList<ImapMessage> fetchFlags(qint64 first, qint64 last);
    // UID FLAGS of the messages of a sequence range (last 0 = "*") whose
    // flags changed after `modSeq` (CONDSTORE's CHANGEDSINCE).
    QList<ImapMessage> fetchFlagsChangedSince(qint64 first, qint64 last, quint64 modSeq);
    // Where QRESYNC is enabled on this connection (the server offered it and
    // agreed before the first selection): UID FLAGS of the messages from
    // `firstUid` on whose flags changed after `modSeq` (arrivals among
    // them), and the UIDs from `firstUid` on expunged since, as ranges
    // (UID FETCH ... (CHANGEDSINCE m VANISHED)).
    struct FlagChanges {
        QList<ImapMessage> changed;
        std::vector<std::pair<qint64, qint64>> vanished;
        // False when the answer mixed in expunges reported as they happened,
        // which a listing cannot place.
        bool whole = true;
    };
    bool qresyncEnabled() const;
    FlagChanges uidFetchFlagChangesSince(qint64 firstUid, quint64 modSeq);
    // UID FLAGS RFC822.SIZE ENVELOPE by UID, as a listing has them.
    QList<ImapMessage> uidFetchListing(const QList<qint64> &uids);
    // UID FLAGS RFC822.SIZE ENVELOPE BODYSTRUCTURE of one UID.
    QList<ImapMessage> uidFetchEnvelopeAndStructure(qint64 uid);
    // UID FLAGS RFC822.SIZE BODYSTRUCTURE and the whole message (BODY[] or
    // BODY.PEEK[]) of one UID in one command; none when the server returned
    // no such message.
    std::optional<std::pair<ImapMessage, QByteArray>> uidFetchStructureAndWhole(qint64 uid, bool peek);
    // UID FLAGS RFC822.SIZE BODYSTRUCTURE of one UID.
    QList<ImapMessage> uidFetchStructure(const QList<qint64> &uids);
    // BODY[section] of one UID ("" for the whole message, "HEADER", "1.2");
    // none when the server returned no such message.
    std::optional<QByteArray> uidFetchSection(qint64 uid, const QString &section, bool peek);
    // Several sections of one UID in one command, by name ("HEADER" is
    // always peeked); none when the server returned no such message or left
    // out one of them.
    std::optional<QMap<QString, QByteArray>> uidFetchSections(qint64 uid, const QStringList &sections, bool peek);

    enum Flag { seen = 1, deleted = 2, draft = 4 };
    void uidStoreAddFlags(const QList<qint64> &uids, int flags);
    void uidCopy(const QList<qint64> &uids, const QString &path);
    void uidMove(const QList<qint64> &uids, const QString &path);
    void uidExpunge(const QList<qint64> &uids);
    void expunge();
    // The APPENDUID answer (UIDVALIDITY, UID) when the server gave one.
    std::optional<std::pair<qint64, qint64>> append(const QString &path, int flags, const QByteArray &message);

    bool hasCapability(const char *name) const;

    // Watches the selected mailbox until interrupted or the connection
    // fails: IDLE renewed every `idleRenewal` where offered, else NOOP every
    // `pollInterval`. `onChange` runs (on this thread) when the mailbox's
    // message count changed.
    void watch(WatchControl &control, const std::function<void()> &onChange, std::chrono::seconds idleRenewal,
               std::chrono::seconds pollInterval);

    // Every command sent, as "UID COPY 1,2 Sent Messages", for tests.
    QStringList commandLog() const;

private:
    ImapConnection &connection() const;

    // Null when the mail library cannot be loaded.
    std::unique_ptr<ImapConnection> d;
};

// Submits one message over SMTP with implicit TLS and AUTH PLAIN, announcing
// `clientDomain`, to every recipient, then quits. A refused step throws a
// MailClientError with the server's answer.
void submitSmtp(const MailEndpoint &endpoint, const QString &login, const QString &password,
                const QString &clientDomain, const QString &from, const QStringList &recipients,
                const QByteArray &message);

} // namespace velmira::mail
