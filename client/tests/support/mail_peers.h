#pragma once

#include <functional>

#include "mail/models/mail_models.h"
#include "mail/services/mail_service_io.h"
#include "support/test_ca.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace velmira::test {

// One mail account of the test peers.
struct MailTestUser {
    QString email;
    QString password;
};

// The accounts both peers know: a plain one, and one whose password starts
// with a blank (it must reach the server unchanged).
QList<MailTestUser> mailTestUsers();

// The first of them as the client signs in with it (by user id), and its
// address.
MailAccessCredentials aliceMailCredentials();
QString aliceMailAddress();

// Settings that reach the IMAP server listening on loopback `port` (a
// DovecotPeer's, or a relay's in front of one) under the peer's host name.
MailServerSettings imapSettingsFor(quint16 port);

// A Dovecot IMAP server of its own on a free loopback port, with implicit TLS
// under a certificate of the given test CA for "imap.zuvi.test", PLAIN
// logins from a passwd-file, and a throw-away mail folder; stopped and
// removed on destruction.
class DovecotPeer {
public:
    enum class Marks {
        // "Drafts", "Sent Messages" and "Deleted Messages" carry the
        // special-use marks.
        fixedPaths,
        // The marks name "Drafts", "Sent" and "Trash" instead; the fixed
        // paths exist unmarked.
        otherMailboxes,
    };
    struct Options {
        Marks marks = Marks::fixedPaths;
        // The server offers neither MOVE nor UIDPLUS.
        bool withoutMoveAndUidplus = false;
        // A storage quota per account in KiB (0: none); appends and copies
        // beyond it are refused.
        int quotaKib = 0;
        // No "Deleted Messages" mailbox at all.
        bool withoutTrash = false;
        // Every byte of every logged-in IMAP session is written to rawlogDir().
        bool rawlog = false;
    };

    DovecotPeer(const TestCertificateAuthority &ca, Options options);
    explicit DovecotPeer(const TestCertificateAuthority &ca) : DovecotPeer(ca, Options{}) {}
    ~DovecotPeer();
    DovecotPeer(const DovecotPeer &) = delete;
    DovecotPeer &operator=(const DovecotPeer &) = delete;

    static QString host() { return QStringLiteral("imap.zuvi.test"); }
    quint16 port() const { return m_port; }
    // Dovecot's "<time>.<pid>.in" (client to server) and ".out" files, one
    // pair per session, from the login on.
    QString rawlogDir() const { return m_dir.path() + QStringLiteral("/rawlog"); }

    // Stores a message in a mailbox with the given flags ("\\Seen ...").
    void save(const QString &email, const QString &mailbox, const QByteArray &message,
              const QString &flags = QString());
    // Writes `count` small messages straight into a mailbox's folder, for
    // mailboxes too large to fill one save at a time.
    // `message`, when given, writes the i-th mail in place of the small one.
    void fillMaildir(const QString &email, const QString &mailbox, int count,
                     const std::function<QByteArray(int)> &message = {});
    void setUidValidity(const QString &email, const QString &mailbox, quint32 uidValidity);
    // UID and flags of every message of the mailbox, as "uid flags" lines.
    QStringList uidsAndFlags(const QString &email, const QString &mailbox);
    // The full text of one message.
    QByteArray messageText(const QString &email, const QString &mailbox, qint64 uid);
    // doveadm with the peer's configuration; stdout, or a failed QVERIFY-like
    // std::runtime_error when it exits non-zero.
    QByteArray doveadm(const QStringList &arguments, const QByteArray &input = {});

private:
    QString mailHome(const QString &email) const;
    QTemporaryDir m_dir;
    QString m_config;
    quint16 m_port = 0;
};

// An SMTP listener (aiosmtpd) with implicit TLS on a free loopback port for
// "smtp.zuvi.test", AUTH PLAIN against mailTestUsers(); it records every
// delivery and refuses the recipients it is told to.
class SmtpPeer {
public:
    SmtpPeer(const TestCertificateAuthority &ca, const QStringList &refusedRecipients = {});
    ~SmtpPeer();
    SmtpPeer(const SmtpPeer &) = delete;
    SmtpPeer &operator=(const SmtpPeer &) = delete;

    static QString host() { return QStringLiteral("smtp.zuvi.test"); }
    quint16 port() const { return m_port; }

    // One JSON object per accepted message: "ehlo", "login", "mail_from",
    // "rcpt_tos" and "data".
    QList<QJsonObject> deliveries() const;

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    quint16 m_port = 0;
};

// The one test authority of a mail test process, trusted in it as a system
// store would be.
TestCertificateAuthority &trustedMailTestAuthority();

// A loopback port nobody listens on yet.
quint16 freeLoopbackPort();

} // namespace velmira::test
