#pragma once

#include "mail/services/mail_mime.h"
#include "mail/services/mail_protocol.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

// The mail engine's code that calls its system libraries. libetpan (with
// GnuTLS, SASL and the rest it needs), GMime (with GLib's object system and
// GPGME) and OpenSSL would cost every start, also the login screen's: that
// code lives in a library of the program's own (velmira_mail_bridge) which
// links them, loaded the first time mail is used, and the engine reaches it
// through the classes here. The project's own rules for reading mail
// (charsets, names, fallbacks) stay with the engine.
namespace velmira::mail {

// Reading mail with GMime: the parts of the MIME reader that call it. Safe
// to use from any thread.
class MimeCodec {
public:
    // `text` with its RFC 2047 encoded words decoded: UTF-8, except where
    // GMime passed raw bytes through.
    virtual QByteArray decodeHeaderWords(const QByteArray &text) const = 0;
    // `body` with the transfer encoding `encoding` undone; none for an
    // encoding other than base64, quoted-printable and uuencode.
    virtual std::optional<QByteArray> decodeTransfer(const QByteArray &body, const QByteArray &encoding) const = 0;
    // The parameters of a list such as "; name=value; b*0*=...": RFC 2231
    // pieces joined and decoded, encoded words in quoted values decoded; as
    // GMime hands them out (UTF-8, except raw bytes passed through).
    virtual QList<QPair<QByteArray, QByteArray>> parameters(const QByteArray &text) const = 0;
    // The mailboxes of an address list (a group's members in its place) as
    // (display name, address), as GMime parses them: names decoded (UTF-8,
    // except raw bytes passed through), addresses as written.
    virtual QList<QPair<QByteArray, QByteArray>> addresses(const QByteArray &text) const = 0;
    // A message split into its parts (see parseMime); the whole text as the
    // body when it has no header at all.
    virtual MimePart parse(const QByteArray &raw) const = 0;

protected:
    ~MimeCodec() = default;
};

// What the IMAP client takes from the engine's MIME reader to read
// envelopes and structures (see mail/services/mail_mime.h).
class MailHeaderDecoding {
public:
    virtual QString decodeCharset(const QByteArray &bytes, const QString &charset) const = 0;
    virtual QString decodeHeaderText(const QByteArray &raw) const = 0;
    virtual QMap<QString, QString> decodeHeaderParams(const QList<QPair<QString, QString>> &rawParams) const = 0;
    virtual std::optional<QDateTime> parseDateHeader(const QByteArray &raw) const = 0;

protected:
    ~MailHeaderDecoding() = default;
};

// One IMAP connection on libetpan; ImapSession says what each call does.
class ImapConnection {
public:
    virtual ~ImapConnection() = default;

    virtual void connect(const MailEndpoint &endpoint, const QString &login, const QString &password) = 0;
    virtual bool isConnected() const = 0;
    virtual bool peerClosed() const = 0;
    virtual void disconnect() = 0;
    virtual void abort() = 0;
    virtual ImapSession::Selection select(const QString &path) = 0;
    virtual std::optional<ImapSession::Selection> selected(const QString &path) const = 0;
    virtual QList<ImapMessage> fetchEnvelopes(qint64 first, qint64 last) = 0;
    virtual QList<ImapMessage> uidFetchEnvelopes(const QList<qint64> &uids) = 0;
    virtual QList<ImapMessage> fetchFlags(qint64 first, qint64 last) = 0;
    virtual QList<ImapMessage> fetchFlagsChangedSince(qint64 first, qint64 last, quint64 modSeq) = 0;
    virtual bool qresyncEnabled() const = 0;
    virtual ImapSession::FlagChanges uidFetchFlagChangesSince(qint64 firstUid, quint64 modSeq) = 0;
    virtual QList<ImapMessage> uidFetchListing(const QList<qint64> &uids) = 0;
    virtual QList<ImapMessage> uidFetchEnvelopeAndStructure(qint64 uid) = 0;
    virtual std::optional<std::pair<ImapMessage, QByteArray>> uidFetchStructureAndWhole(qint64 uid, bool peek) = 0;
    virtual QList<ImapMessage> uidFetchStructure(const QList<qint64> &uids) = 0;
    virtual std::optional<QByteArray> uidFetchSection(qint64 uid, const QString &section, bool peek) = 0;
    virtual std::optional<QMap<QString, QByteArray>> uidFetchSections(qint64 uid, const QStringList &sections,
                                                                      bool peek) = 0;
    virtual void uidStoreAddFlags(const QList<qint64> &uids, int flags) = 0;
    virtual void uidCopy(const QList<qint64> &uids, const QString &path) = 0;
    virtual void uidMove(const QList<qint64> &uids, const QString &path) = 0;
    virtual void uidExpunge(const QList<qint64> &uids) = 0;
    virtual void expunge() = 0;
    virtual std::optional<std::pair<qint64, qint64>> append(const QString &path, int flags,
                                                            const QByteArray &message) = 0;
    virtual bool hasCapability(const char *name) const = 0;
    virtual void watch(WatchControl &control, const std::function<void()> &onChange,
                       std::chrono::seconds idleRenewal, std::chrono::seconds pollInterval) = 0;
    virtual QStringList commandLog() const = 0;
};

// IMAP and SMTP on libetpan, with the certificate checks on OpenSSL.
class MailProtocol {
public:
    // Handed over once, before anything else is asked.
    virtual void setHeaderDecoding(const MailHeaderDecoding *decoding) = 0;
    virtual std::unique_ptr<ImapConnection> newImapConnection() const = 0;
    // Breaks off the IDLE a watch waits in on `idleStream` (see WatchControl).
    virtual void interruptIdle(void *idleStream) const = 0;
    virtual void submitSmtp(const MailEndpoint &endpoint, const QString &login, const QString &password,
                            const QString &clientDomain, const QString &from, const QStringList &recipients,
                            const QByteArray &message) const = 0;

protected:
    ~MailProtocol() = default;
};

// The bridge's parts, the bridge loaded on the first call from any thread;
// nullptr when it cannot be, and mailLibrariesError() says why.
const MimeCodec *mimeCodec();
MailProtocol *mailProtocol();
QString mailLibrariesError();

} // namespace velmira::mail
