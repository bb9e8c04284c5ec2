/*
 * Runs real mail servers for tests: a Dovecot process for IMAP and a Python listener for SMTP,
 * each with its files in a temporary folder and a certificate from the given test authority. Both
 * constructors write certificate and accounts, start the server on a free port and return once it
 * is ready, or throw std::runtime_error. Tests then work on Dovecot's mailboxes through doveadm
 * with the same configuration file or, in bulk, by writing Maildir files directly. SMTP deliveries
 * are read back from the record file whose path the listener was given.
 */
#include "support/mail_peers.h"

#include "mail/models/mail_models.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <pwd.h>
#include <unistd.h>

#include <stdexcept>

namespace velmira::test {

namespace {

// Replaces an existing file whole, which lets the Dovecot constructor rewrite its configuration
// for each port it tries. A short write throws just as a failed open does.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        throw std::runtime_error(("cannot write " + path).toStdString());
}

// Gives back the program's standard output. A failed start, a crash or a non-zero exit throws; for
// the last two the message carries the standard error, which the DovecotPeer constructor searches
// to tell a taken port from other failures.
QByteArray run(const QString &program, const QStringList &arguments, const QByteArray &input = {})
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(10000))
        throw std::runtime_error(("cannot start " + program).toStdString());
    if (!input.isEmpty())
        process.write(input);
    // Closing the input gives the program its end of file; one that reads until then, as doveadm
    // save does, would otherwise keep waiting.
    process.closeWriteChannel();
    process.waitForFinished(30000);
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        throw std::runtime_error((program + " " + arguments.join(' ') + " failed: "
                                  + QString::fromUtf8(process.readAllStandardError()))
                                     .toStdString());
    return process.readAllStandardOutput();
}

bool waitForListener(quint16 port)
{
    // Each failed probe is followed by a 50 ms pause, so refused connections use up the 100
    // attempts in about 5 seconds; if each probe also takes its full 100 ms, it is about 15. A
    // probe is a plain TCP connect with no TLS handshake.
    for (int attempt = 0; attempt < 100; ++attempt) {
        QTcpSocket probe;
        probe.connectToHost(QStringLiteral("127.0.0.1"), port);
        if (probe.waitForConnected(100))
            return true;
        QThread::msleep(50);
    }
    return false;
}

// Dovecot refuses to serve mail as root; as root the accounts run as nobody.
struct MailOwner {
    uid_t uid;
    gid_t gid;
    QString name;
};

MailOwner mailOwner()
{
    // Without root the owner is the current user, so the chown calls in this file then name the
    // user who already owns the files.
    const passwd *entry = geteuid() == 0 ? getpwnam("nobody") : getpwuid(geteuid());
    if (!entry)
        throw std::runtime_error("no user to own the test mail");
    return {entry->pw_uid, entry->pw_gid, QString::fromLocal8Bit(entry->pw_name)};
}

void writePem(const QString &dir, const TlsIdentity &identity)
{
    // A TLS server takes the first certificate in the file as its own and the others as issuers,
    // so the order of identity.chain has to be kept.
    QByteArray chain;
    for (const QSslCertificate &certificate : identity.chain)
        chain += certificate.toPem();
    writeFile(dir + QStringLiteral("/cert.pem"), chain);
    writeFile(dir + QStringLiteral("/key.pem"), identity.privateKey.toPem());
    QFile::setPermissions(dir + QStringLiteral("/key.pem"), QFile::ReadOwner | QFile::WriteOwner);
}

} // namespace

QList<MailTestUser> mailTestUsers()
{
    // Logins are the accounts' addresses at the build's mail domain.
    return {{QStringLiteral("alice@") + zuviMailDomain(), QStringLiteral("secret-1")},
            {QStringLiteral("bob@") + zuviMailDomain(), QStringLiteral(" blank first")}};
}

MailAccessCredentials aliceMailCredentials()
{
    return MailAccessCredentials::fromUserId(QStringLiteral("alice"), mailTestUsers().first().password);
}

QString aliceMailAddress()
{
    return mailTestUsers().first().email;
}

MailServerSettings imapSettingsFor(quint16 port)
{
    MailServerSettings settings;
    // The host name is the one DovecotPeer's certificate is issued for, while the address and port
    // to connect to are set apart from it, so the name needs no DNS entry.
    settings.imapHost = DovecotPeer::host();
    settings.connectAddress = QStringLiteral("127.0.0.1");
    settings.imapConnectPort = port;
    return settings;
}

TestCertificateAuthority &trustedMailTestAuthority()
{
    // A name of its own: two trusted anchors with one subject make chain
    // building pick either, so a test with the fake web as well fails.
    static TestCertificateAuthority ca(QStringLiteral("Velmira Mail Test CA"));
    // The comma expression runs trustInThisProcess() as part of initializing a static, so the
    // authority is added on the first call and not again on later ones.
    static const bool trusted = (ca.trustInThisProcess(), true);
    Q_UNUSED(trusted);
    return ca;
}

quint16 freeLoopbackPort()
{
    // Port 0 lets the system choose. The port is released when `server` goes out of scope, so the
    // caller holds no claim to it and must cope with losing it.
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("no free loopback port");
    return server.serverPort();
}

// ---------------------------------------------------------------------------
// Dovecot

DovecotPeer::DovecotPeer(const TestCertificateAuthority &ca, Options options)
{
    if (!m_dir.isValid())
        throw std::runtime_error("no temporary folder");
    const QString root = m_dir.path();
    // The mail processes run as the mail owner and must reach their homes.
    QFile::setPermissions(root, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                    | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    for (const char *sub : {"base", "state", "log", "mail"})
        QDir(root).mkdir(QString::fromLatin1(sub));
    writePem(root, ca.issue({host()}));
    const MailOwner owner = mailOwner();
    // The accounts' homes are made below this folder by processes that run as the mail owner, so
    // the folder itself must belong to that user.
    if (chown(QFile::encodeName(root + QStringLiteral("/mail")).constData(), owner.uid, owner.gid) != 0)
        throw std::runtime_error("cannot hand the mail folder to its owner");

    // One line per account: address, password, uid, gid, an empty field, home. The first reads
    // "<address>:{PLAIN}secret-1:<uid>:<gid>::<home>". The password goes in as it is, so a leading
    // blank survives, but a colon in it would end the field. The passdb and the userdb below both
    // read this file.
    QByteArray passwd;
    for (const MailTestUser &user : mailTestUsers()) {
        passwd += user.email.toUtf8() + ":{PLAIN}" + user.password.toUtf8() + ":" + QByteArray::number(owner.uid)
            + ":" + QByteArray::number(owner.gid) + "::" + mailHome(user.email).toUtf8() + "\n";
    }
    writeFile(root + QStringLiteral("/passwd"), passwd);

    const bool fixed = options.marks == Marks::fixedPaths;
    QByteArray mailboxes;
    // An empty mark leaves out the special_use line: the mailbox is created, but the server does
    // not tell clients what it is for.
    auto mailbox = [&](const char *name, const char *mark) {
        mailboxes += QByteArray("  mailbox \"") + name + "\" {\n    auto = create\n";
        if (mark && *mark)
            mailboxes += QByteArray("    special_use = ") + mark + "\n";
        mailboxes += "  }\n";
    };
    mailbox("Drafts", "\\Drafts");
    mailbox("Sent Messages", fixed ? "\\Sent" : "");
    // Leaves out only this mailbox; with Marks::otherMailboxes the marked "Trash" below is still
    // created.
    if (!options.withoutTrash)
        mailbox("Deleted Messages", fixed ? "\\Trash" : "");
    if (!fixed) {
        mailbox("Sent", "\\Sent");
        mailbox("Trash", "\\Trash");
    }
    const QByteArray r = root.toUtf8();
    // @PORT@ stays in the text until a port is picked for a start attempt. Changing user and
    // chroot both need root, so the chroot settings are emptied and, without root, Dovecot's
    // internal users become the current user. Port 0 turns the plain IMAP listener off, which
    // leaves the one with implicit TLS. The failure delay of 0 has a wrong password answered
    // without a wait.
    QByteArray config = "base_dir = " + r + "/base\n"
        "state_dir = " + r + "/state\n"
        "log_path = " + r + "/log/dovecot.log\n"
        "protocols = imap\n"
        "listen = 127.0.0.1\n"
        "ssl = required\n"
        "ssl_cert = <" + r + "/cert.pem\n"
        "ssl_key = <" + r + "/key.pem\n"
        "auth_mechanisms = plain\n"
        "auth_failure_delay = 0\n"
        "disable_plaintext_auth = no\n"
        "mail_location = maildir:~/Maildir\n"
        "first_valid_uid = 1\n"
        "default_internal_user = " + (geteuid() == 0 ? QByteArray("dovecot") : owner.name.toUtf8()) + "\n"
        "default_login_user = " + (geteuid() == 0 ? QByteArray("dovenull") : owner.name.toUtf8()) + "\n"
        "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " + r + "/passwd\n}\n"
        "userdb {\n  driver = passwd-file\n  args = username_format=%u " + r + "/passwd\n}\n"
        "service imap-login {\n  chroot =\n  inet_listener imap {\n    port = 0\n  }\n"
        "  inet_listener imaps {\n    port = @PORT@\n    ssl = yes\n  }\n}\n"
        "service anvil {\n  chroot =\n}\n"
        "namespace inbox {\n  inbox = yes\n  separator = /\n" + mailboxes + "}\n";
    // With quotaKib = 100 the rule reads "*:storage=100K" and holds for each account by itself;
    // with 0 the plugin is not loaded.
    if (options.quotaKib > 0) {
        config += "mail_plugins = $mail_plugins quota\n"
                  "plugin {\n  quota = count:User quota\n  quota_vsizes = yes\n  quota_rule = *:storage="
            + QByteArray::number(options.quotaKib) + "K\n}\n";
    }
    // Dovecot writes these logs only into a folder that already exists, and does so as the mail
    // owner, so the folder is made and handed over before the server starts.
    if (options.rawlog) {
        QDir(root).mkdir(QStringLiteral("rawlog"));
        if (chown(QFile::encodeName(rawlogDir()).constData(), owner.uid, owner.gid) != 0)
            throw std::runtime_error("cannot hand the rawlog folder to the mail owner");
        config += "protocol imap {\n  rawlog_dir = " + rawlogDir().toUtf8() + "\n}\n";
    }
    // This list replaces Dovecot's own instead of taking entries away from it, so a capability
    // that is not named here is not advertised either.
    if (options.withoutMoveAndUidplus)
        config += "imap_capability = IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE LITERAL+ AUTH=PLAIN\n";
    m_config = root + QStringLiteral("/dovecot.conf");
    // The port was free when asked for, but a test running beside this one
    // may take it before Dovecot listens: then another is tried.
    for (int attempt = 1;; ++attempt) {
        m_port = freeLoopbackPort();
        // The replacement works on a copy, so m_config's template text keeps its placeholder for
        // the next attempt. The path stays the same, and doveadm() later reads the file of the
        // attempt that succeeded.
        writeFile(m_config, QByteArray(config).replace("@PORT@", QByteArray::number(m_port)));
        try {
            // Dovecot puts itself in the background, so the command returns while the server runs
            // on. Only a port already in use leads to another try, and a fifth such failure is
            // thrown on to the caller.
            run(QStringLiteral("/usr/sbin/dovecot"), {QStringLiteral("-c"), m_config});
            break;
        } catch (const std::runtime_error &failure) {
            if (attempt == 5 || !QByteArray(failure.what()).toLower().contains("address already in use"))
                throw;
        }
    }
    if (!waitForListener(m_port))
        throw std::runtime_error("dovecot did not start listening");
}

DovecotPeer::~DovecotPeer()
{
    // Dovecot's master takes seconds to wind down; tests need not wait for
    // it. A detached shell removes the folder once the master is gone.
    QFile pidFile(m_dir.path() + QStringLiteral("/base/master.pid"));
    // Without a readable pid file there is no process to stop, and QTemporaryDir removes the
    // folder itself.
    if (!pidFile.open(QIODevice::ReadOnly))
        return;
    const QString pid = QString::fromLatin1(pidFile.readAll().trimmed());
    bool ok = false;
    // The text becomes part of a shell command below, so it has to parse as a number first.
    pid.toLongLong(&ok);
    if (!ok)
        return;
    // From here the shell has charge of the folder. Left on, automatic removal would delete it
    // while Dovecot is still using it.
    m_dir.setAutoRemove(false);
    // kill -0 sends no signal and only tests whether the process exists, so the loop checks every
    // 0.2 seconds and ends when the master is gone.
    QProcess::startDetached(QStringLiteral("/bin/sh"),
                            {QStringLiteral("-c"),
                             QStringLiteral("kill -TERM %1; while kill -0 %1 2>/dev/null; do sleep 0.2; done; "
                                            "rm -rf '%2'")
                                 .arg(pid, m_dir.path())});
}

QString DovecotPeer::mailHome(const QString &email) const
{
    return m_dir.path() + QStringLiteral("/mail/") + email;
}

QByteArray DovecotPeer::doveadm(const QStringList &arguments, const QByteArray &input)
{
    // The -c option belongs to doveadm itself and so has to stand before the subcommand that opens
    // `arguments`.
    return run(QStringLiteral("/usr/bin/doveadm"), QStringList{QStringLiteral("-c"), m_config} + arguments, input);
}

void DovecotPeer::save(const QString &email, const QString &mailbox, const QByteArray &message, const QString &flags)
{
    doveadm({QStringLiteral("save"), QStringLiteral("-u"), email, QStringLiteral("-m"), mailbox}, message);
    if (!flags.isEmpty()) {
        // The newest message of the mailbox is the one just saved.
        const QStringList lines = uidsAndFlags(email, mailbox);
        // The lines come in ascending UID order and start with the UID: after "1 \Seen" and "2"
        // the new message is 2. Nothing else may add to the mailbox between the save and this
        // lookup, or the flags go to another message.
        const QString uid = lines.last().section(QLatin1Char(' '), 0, 0);
        doveadm({QStringLiteral("flags"), QStringLiteral("add"), QStringLiteral("-u"), email, flags,
                 QStringLiteral("mailbox"), mailbox, QStringLiteral("uid"), uid});
    }
}

void DovecotPeer::fillMaildir(const QString &email, const QString &mailbox, int count,
                              const std::function<QByteArray(int)> &make)
{
    // Make the mailbox exist through Dovecot, then drop files into new/.
    save(email, mailbox, "Subject: seed\r\n\r\nseed\r\n");
    // In the Maildir layout INBOX is the top folder itself and another mailbox is a subfolder with
    // a leading dot: "Sent" is Maildir/.Sent.
    const QString folder = mailbox == QLatin1String("INBOX")
        ? mailHome(email) + QStringLiteral("/Maildir")
        : mailHome(email) + QStringLiteral("/Maildir/.") + mailbox;
    const MailOwner owner = mailOwner();
    const QDateTime base = QDateTime::fromString(QStringLiteral("2026-01-01T08:00:00+08:00"), Qt::ISODate);
    for (int i = 0; i < count; ++i) {
        // The senders repeat after 97, so mail 97 is again from "Sender 0", while subjects, dates
        // and Message-Ids differ. Dates are a minute apart: mail 60 is dated 09:00 where mail 0 is
        // dated 08:00.
        const QByteArray message = make ? make(i) : QByteArray("From: Sender " + QByteArray::number(i % 97) + " <s" + QByteArray::number(i % 97)
            + "@zuvi.edu.cn>\r\nTo: " + email.toUtf8() + "\r\nSubject: =?UTF-8?B?"
            + QStringLiteral("通知 %1").arg(i).toUtf8().toBase64() + "?=\r\nDate: "
            + base.addSecs(qint64(i) * 60).toString(Qt::RFC2822Date).toUtf8()
            + "\r\nMessage-Id: <m" + QByteArray::number(i) + "@zuvi.edu.cn>\r\n\r\nBody " + QByteArray::number(i)
            + "\r\n");
        // Maildir needs a different name for each file, so the index goes into both parts: i = 5
        // gives "1767225605.M5P1.test".
        const QString path = folder + QStringLiteral("/new/%1.M%2P1.test").arg(1767225600 + i).arg(i);
        writeFile(path, message);
        if (chown(QFile::encodeName(path).constData(), owner.uid, owner.gid) != 0)
            throw std::runtime_error("cannot hand a mail file to its owner");
    }
}

void DovecotPeer::setUidValidity(const QString &email, const QString &mailbox, quint32 uidValidity)
{
    // A changed UIDVALIDITY tells an IMAP client that the UIDs it remembers for this mailbox no
    // longer hold.
    doveadm({QStringLiteral("mailbox"), QStringLiteral("update"), QStringLiteral("-u"), email,
             QStringLiteral("--uid-validity"), QString::number(uidValidity), mailbox});
}

QStringList DovecotPeer::uidsAndFlags(const QString &email, const QString &mailbox)
{
    const QByteArray out = doveadm({QStringLiteral("-f"), QStringLiteral("flow"), QStringLiteral("fetch"),
                                    QStringLiteral("-u"), email, QStringLiteral("uid flags"),
                                    QStringLiteral("mailbox"), mailbox});
    QStringList lines;
    for (const QByteArray &line : out.split('\n')) {
        // "uid=3 flags=\Seen \Deleted"
        if (!line.startsWith("uid="))
            continue;
        // The offsets skip "uid=" (4) and "flags=" (6), so the sample line becomes "3 \Seen
        // \Deleted". A message with no flags gives just "3", because the trailing blank is
        // trimmed.
        const QString text = QString::fromUtf8(line);
        const QString uid = text.section(QLatin1Char(' '), 0, 0).mid(4);
        const qsizetype flagsAt = text.indexOf(QLatin1String("flags="));
        lines.append((uid + QLatin1Char(' ') + (flagsAt >= 0 ? text.mid(flagsAt + 6) : QString())).trimmed());
    }
    return lines;
}

QByteArray DovecotPeer::messageText(const QString &email, const QString &mailbox, qint64 uid)
{
    return doveadm({QStringLiteral("fetch"), QStringLiteral("-u"), email, QStringLiteral("text"),
                    QStringLiteral("mailbox"), mailbox, QStringLiteral("uid"), QString::number(uid)});
}

// ---------------------------------------------------------------------------
// SMTP

SmtpPeer::SmtpPeer(const TestCertificateAuthority &ca, const QStringList &refusedRecipients)
{
    if (!m_dir.isValid())
        throw std::runtime_error("no temporary folder");
    const QString root = m_dir.path();
    writePem(root, ca.issue({host()}));
    QJsonObject users;
    for (const MailTestUser &user : mailTestUsers())
        users.insert(user.email, user.password);
    writeFile(root + QStringLiteral("/users.json"), QJsonDocument(users).toJson());
    writeFile(root + QStringLiteral("/deliveries.jsonl"), {});
    // As with Dovecot, a test beside this one may take the free port first:
    // then another is tried.
    for (int attempt = 1;; ++attempt) {
        m_port = freeLoopbackPort();
        // Debian's interpreter by full path: it has Debian's aiosmtpd.
        m_process.start(QStringLiteral("/usr/bin/python3"),
                        {QStringLiteral(VELMIRA_SMTP_PEER_SCRIPT), QStringLiteral("--port"), QString::number(m_port),
                         QStringLiteral("--cert"), root + QStringLiteral("/cert.pem"), QStringLiteral("--key"),
                         root + QStringLiteral("/key.pem"), QStringLiteral("--users"),
                         root + QStringLiteral("/users.json"), QStringLiteral("--record"),
                         root + QStringLiteral("/deliveries.jsonl"), QStringLiteral("--refuse"),
                         refusedRecipients.join(QLatin1Char(','))});
        if (!m_process.waitForStarted(10000))
            throw std::runtime_error("cannot start the SMTP listener");
        // A first line on standard output is taken as the sign that the listener is ready; it is
        // left unread. The wait ends early when the process does, and otherwise after 15 seconds
        // without output.
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(15000))
                break;
        }
        if (m_process.canReadLine())
            return;
        // Waiting for the end lets the error output arrive in full before it is searched, and the
        // QProcess has to be idle before the loop can start it again.
        m_process.waitForFinished(5000);
        const QByteArray errors = m_process.readAllStandardError();
        if (attempt == 5 || !errors.toLower().contains("address already in use"))
            throw std::runtime_error(("the SMTP listener did not start: " + QString::fromUtf8(errors)).toStdString());
    }
}

SmtpPeer::~SmtpPeer()
{
    // The listener gets an end of file on its input and five seconds to stop by itself before it
    // is killed. This happens before m_dir is destroyed, so its files are still there while it
    // winds down.
    m_process.closeWriteChannel();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(2000);
    }
}

QList<QJsonObject> SmtpPeer::deliveries() const
{
    QFile file(m_dir.path() + QStringLiteral("/deliveries.jsonl"));
    QList<QJsonObject> out;
    if (!file.open(QIODevice::ReadOnly))
        return out;
    // The file is read anew on each call, so a test sees what has been recorded so far. The empty
    // piece after the last newline is skipped, as it would add an empty object.
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (!line.trimmed().isEmpty())
            out.append(QJsonDocument::fromJson(line).object());
    }
    return out;
}

} // namespace velmira::test
