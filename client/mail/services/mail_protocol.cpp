/*
 * Passes the mail client's IMAP and SMTP calls on to an implementation obtained at run time from
 * mailProtocol(), and holds what needs no libetpan: turning a structure node into a MIME part, the
 * state a watch shares with the thread that stops it, and the SIGPIPE guard. A session gets its
 * connection object once, in its constructor. Without one, calls that must reach a server throw
 * MailSocketError, while state queries and closing calls behave as on an unconnected session.
 * WatchControl's flags are guarded by one mutex, which the watch loop takes as well. arm() has to
 * come before the watch, since it erases an earlier stop request.
 */
#include "mail/services/mail_protocol.h"

#include "mail/services/mail_libraries.h"

#include <QtGlobal>

#if defined(Q_OS_UNIX)
#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <time.h>
#endif

namespace velmira::mail {

namespace {

// "value; name="param"; …" with every parameter quoted.
QByteArray headerWithParams(const QString &value, const QMap<QString, QString> &params)
{
    QByteArray out = value.toUtf8();
    for (auto it = params.cbegin(); it != params.cend(); ++it) {
        QString quoted = it.value();
        // Backslashes are doubled before quotes are escaped; in the other order the backslash
        // added for a quote would be doubled too. The value a"b\c becomes a\"b\\c.
        quoted.replace(QLatin1Char('\\'), QLatin1String("\\\\")).replace(QLatin1Char('"'), QLatin1String("\\\""));
        out += "; " + it.key().toUtf8() + "=\"" + quoted.toUtf8() + "\"";
    }
    return out;
}

} // namespace

// Writes back just the headers that decoding depends on. An encoding or disposition the structure
// did not name adds no header, so the decoder sees it as absent. The body goes in as given, still
// in its transfer encoding if it was fetched that way.
MimePart BodyStructurePart::toMimePart(const QByteArray &body) const
{
    MimePart part;
    part.headers.append({"Content-Type", headerWithParams(mediaType, params)});
    if (!encoding.isEmpty())
        part.headers.append({"Content-Transfer-Encoding", encoding.toUtf8()});
    if (!disposition.isEmpty())
        part.headers.append({"Content-Disposition", headerWithParams(disposition, dispositionParams)});
    part.body = body;
    return part;
}

// ---------------------------------------------------------------------------
// Watch control

#if defined(Q_OS_UNIX)
PipeSignalGuard::PipeSignalGuard()
{
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t before;
    if (pthread_sigmask(SIG_BLOCK, &pipe, &before) == 0) {
        m_blocked = true;
        // Remembers the mask found here, so that guards can nest: an inner one sees SIGPIPE
        // already blocked, and its destructor leaves the mask to the outer one.
        m_wasBlocked = sigismember(&before, SIGPIPE) == 1;
    }
}

PipeSignalGuard::~PipeSignalGuard()
{
    // If blocking failed there is nothing to undo. If the signal was blocked before, a pending one
    // belongs to whoever blocked it and is not taken here.
    if (!m_blocked || m_wasBlocked)
        return;
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // A write that failed meanwhile left the signal pending on this thread:
    // it is taken here, so that unblocking does not deliver it.
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        // A zero time-out makes the wait a mere look: it returns at once with the signal or
        // without one. The loop repeats it only when another signal interrupted the call.
        const timespec now{0, 0};
        while (sigtimedwait(&pipe, nullptr, &now) == -1 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
}
#else
PipeSignalGuard::PipeSignalGuard() = default;
PipeSignalGuard::~PipeSignalGuard() = default;
#endif

// Clears the stop request and the memory of having waited. m_waiting and m_idleStream are left out
// because the watch's own teardown resets them.
void WatchControl::arm()
{
    std::lock_guard lock(m_mutex);
    m_stop = false;
    m_waited = false;
}

// m_waited survives the end of the watch, unlike m_waiting. It is also true during an undisturbed
// wait, so the answer means a loss only once watch() has returned. A watch that failed before its
// first wait gives false.
bool WatchControl::lostItsConnection()
{
    std::lock_guard lock(m_mutex);
    return m_waited && !m_stop;
}

// Serves both kinds of wait: the idle stream is interrupted, and a pause between two polls ends
// through the condition variable. m_stop is set first, so a watch that is not waiting yet finds it
// at its next check. Holding the mutex across the call keeps the watch from taking the stream down
// meanwhile.
void WatchControl::interrupt()
{
    std::lock_guard lock(m_mutex);
    m_stop = true;
    // Set only by a watch, which runs on the loaded bridge.
    if (m_idleStream)
        mailProtocol()->interruptIdle(m_idleStream);
    m_wake.notify_all();
}

bool WatchControl::stopRequested()
{
    std::lock_guard lock(m_mutex);
    return m_stop;
}

bool WatchControl::waiting()
{
    std::lock_guard lock(m_mutex);
    return m_waiting;
}

// ---------------------------------------------------------------------------
// IMAP session: the connection on libetpan is the bridge's, made when the
// session is.

namespace {

[[noreturn]] void throwLibraryMissing()
{
    throw MailSocketError(("the mail library could not be loaded: " + mailLibrariesError()).toStdString());
}

} // namespace

// Does not throw when the library is missing: d stays null for the session's life, and the first
// call that goes through connection() reports it.
ImapSession::ImapSession()
{
    if (const MailProtocol *protocol = mailProtocol())
        d = protocol->newImapConnection();
}

// Defined here because the header only forward-declares ImapConnection, and unique_ptr needs the
// complete type to delete it.
ImapSession::~ImapSession() = default;

// The gate for calls that need a server. It can return a mutable reference from a const method
// because the constness of a unique_ptr does not extend to what it points to.
ImapConnection &ImapSession::connection() const
{
    if (!d)
        throwLibraryMissing();
    return *d;
}

void ImapSession::connect(const MailEndpoint &endpoint, const QString &login, const QString &password)
{
    connection().connect(endpoint, login, password);
}

bool ImapSession::isConnected() const
{
    return d && d->isConnected();
}

bool ImapSession::peerClosed() const
{
    return d && d->peerClosed();
}

void ImapSession::disconnect()
{
    if (d)
        d->disconnect();
}

void ImapSession::abort()
{
    if (d)
        d->abort();
}

ImapSession::Selection ImapSession::select(const QString &path)
{
    return connection().select(path);
}

std::optional<ImapSession::Selection> ImapSession::selected(const QString &path) const
{
    return d ? d->selected(path) : std::nullopt;
}

QList<ImapMessage> ImapSession::fetchEnvelopes(qint64 first, qint64 last)
{
    return connection().fetchEnvelopes(first, last);
}

QList<ImapMessage> ImapSession::uidFetchEnvelopes(const QList<qint64> &uids)
{
    return connection().uidFetchEnvelopes(uids);
}

QList<ImapMessage> ImapSession::fetchFlags(qint64 first, qint64 last)
{
    return connection().fetchFlags(first, last);
}

QList<ImapMessage> ImapSession::uidFetchListing(const QList<qint64> &uids)
{
    return connection().uidFetchListing(uids);
}

QList<ImapMessage> ImapSession::uidFetchEnvelopeAndStructure(qint64 uid)
{
    return connection().uidFetchEnvelopeAndStructure(uid);
}

std::optional<std::pair<ImapMessage, QByteArray>> ImapSession::uidFetchStructureAndWhole(qint64 uid, bool peek)
{
    return connection().uidFetchStructureAndWhole(uid, peek);
}

QList<ImapMessage> ImapSession::uidFetchStructure(const QList<qint64> &uids)
{
    return connection().uidFetchStructure(uids);
}

QList<ImapMessage> ImapSession::fetchFlagsChangedSince(qint64 first, qint64 last, quint64 modSeq)
{
    return connection().fetchFlagsChangedSince(first, last, modSeq);
}

bool ImapSession::qresyncEnabled() const
{
    return d && d->qresyncEnabled();
}

ImapSession::FlagChanges ImapSession::uidFetchFlagChangesSince(qint64 firstUid, quint64 modSeq)
{
    return connection().uidFetchFlagChangesSince(firstUid, modSeq);
}

std::optional<QMap<QString, QByteArray>> ImapSession::uidFetchSections(qint64 uid, const QStringList &sections,
                                                                       bool peek)
{
    return connection().uidFetchSections(uid, sections, peek);
}

std::optional<QByteArray> ImapSession::uidFetchSection(qint64 uid, const QString &section, bool peek)
{
    return connection().uidFetchSection(uid, section, peek);
}

void ImapSession::uidStoreAddFlags(const QList<qint64> &uids, int flags)
{
    connection().uidStoreAddFlags(uids, flags);
}

void ImapSession::uidCopy(const QList<qint64> &uids, const QString &path)
{
    connection().uidCopy(uids, path);
}

void ImapSession::uidMove(const QList<qint64> &uids, const QString &path)
{
    connection().uidMove(uids, path);
}

void ImapSession::uidExpunge(const QList<qint64> &uids)
{
    connection().uidExpunge(uids);
}

void ImapSession::expunge()
{
    connection().expunge();
}

std::optional<std::pair<qint64, qint64>> ImapSession::append(const QString &path, int flags,
                                                             const QByteArray &message)
{
    return connection().append(path, flags, message);
}

bool ImapSession::hasCapability(const char *name) const
{
    return d && d->hasCapability(name);
}

void ImapSession::watch(WatchControl &control, const std::function<void()> &onChange,
                        std::chrono::seconds idleRenewal, std::chrono::seconds pollInterval)
{
    connection().watch(control, onChange, idleRenewal, pollInterval);
}

QStringList ImapSession::commandLog() const
{
    return d ? d->commandLog() : QStringList();
}

// Uses no session: the protocol is looked up on each call, and a library that cannot be loaded is
// reported before an address is checked or a connection opened.
void submitSmtp(const MailEndpoint &endpoint, const QString &login, const QString &password,
                const QString &clientDomain, const QString &from, const QStringList &recipients,
                const QByteArray &message)
{
    const MailProtocol *protocol = mailProtocol();
    if (!protocol)
        throwLibraryMissing();
    protocol->submitSmtp(endpoint, login, password, clientDomain, from, recipients, message);
}

} // namespace velmira::mail
