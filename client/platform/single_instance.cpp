#include "platform/single_instance.h"

#include "platform/private_folder.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

namespace velmira {

namespace {

constexpr QByteArrayView kRaise = "raise\n";
constexpr QByteArrayView kRaised = "ok\n";
// A start that finds the lock taken waits this long for the holder to
// answer: the holder may be between taking the lock and listening, or on its
// way out.
constexpr int kReachMilliseconds = 3000;
constexpr int kAnswerMilliseconds = 1000;

QString socketName(const QString &folder)
{
    const QByteArray digest = QCryptographicHash::hash(folder.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
#ifdef Q_OS_WIN
    // Pipe names are not paths; the folder (which names the user) keeps
    // users apart, and the server admits this user only.
    return QStringLiteral("velmira-") + QString::fromLatin1(digest);
#else
    // Beside the lock, in the user's own folder, where nobody else can reach
    // or replace it; a socket path has room for about 100 bytes, so a long
    // one goes to the user's runtime folder under a name made from it.
    const QString beside = QDir(folder).filePath(QStringLiteral("velmira.socket"));
    if (QFile::encodeName(beside).size() < 100)
        return beside;
    return QDir(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation))
        .filePath(QStringLiteral("velmira-") + QString::fromLatin1(digest) + QStringLiteral(".socket"));
#endif
}

} // namespace

SingleInstance::SingleInstance(QString folder, QObject *parent)
    : QObject(parent), m_folder(std::move(folder)), m_lock(QDir(m_folder).filePath(QStringLiteral("velmira.lock")))
{
    // A lock is stale only when its process is gone, however old it is.
    m_lock.setStaleLockTime(0);
}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::defaultFolder()
{
    // Beside the preferences it guards: one program per account, also where
    // several accounts share a machine or a home is shared between machines
    // (the lock names its host).
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
}

SingleInstance::Role SingleInstance::start()
{
    if (!ensurePrivateFolder(m_folder)) {
        m_problem = QStringLiteral("the folder %1 cannot be made").arg(m_folder);
        return Role::Unguarded;
    }
    const QDeadlineTimer deadline(kReachMilliseconds);
    for (;;) {
        if (m_lock.tryLock(0)) {
            if (!listen())
                return Role::Unguarded;
            return Role::Primary;
        }
        if (m_lock.error() != QLockFile::LockFailedError) {
            m_problem = QStringLiteral("the lock %1 cannot be written").arg(m_lock.fileName());
            return Role::Unguarded;
        }
        if (askPrimary())
            return Role::Forwarded;
        if (deadline.hasExpired()) {
            qint64 pid = 0;
            QString host;
            QString application;
            m_lock.getLockInfo(&pid, &host, &application);
            m_problem = QStringLiteral("process %1 holds %2 and does not answer").arg(pid).arg(m_lock.fileName());
            return Role::Unreachable;
        }
        QThread::msleep(100);
    }
}

bool SingleInstance::listen()
{
    const QString name = socketName(m_folder);
    // The lock is ours, so a socket left there belongs to a process that is gone.
    QLocalServer::removeServer(name);
    m_server = std::make_unique<QLocalServer>();
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(name)) {
        m_problem = QStringLiteral("cannot listen on %1: %2").arg(name, m_server->errorString());
        m_server.reset();
        return false;
    }
    connect(m_server.get(), &QLocalServer::newConnection, this, &SingleInstance::answer);
    return true;
}

void SingleInstance::answer()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine()) {
                // Nothing but the one short request is ever sent.
                if (socket->bytesAvailable() > 64)
                    socket->abort();
                return;
            }
            const QByteArray request = socket->readLine(64);
            if (request == kRaise) {
                socket->write(kRaised.data(), kRaised.size());
                socket->flush();
                Q_EMIT activationRequested();
            }
            socket->disconnectFromServer();
        });
    }
}

bool SingleInstance::askPrimary()
{
    QLocalSocket socket;
    socket.connectToServer(socketName(m_folder));
    if (!socket.waitForConnected(kAnswerMilliseconds))
        return false;
    socket.write(kRaise.data(), kRaise.size());
    if (!socket.waitForBytesWritten(kAnswerMilliseconds))
        return false;
    QByteArray reply;
    const QDeadlineTimer deadline(kAnswerMilliseconds);
    while (!reply.endsWith('\n') && !deadline.hasExpired()) {
        if (!socket.bytesAvailable() && !socket.waitForReadyRead(int(deadline.remainingTime())))
            break;
        reply += socket.read(16);
        if (reply.size() > 16)
            break;
    }
    return reply == kRaised;
}

} // namespace velmira
