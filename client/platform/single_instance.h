#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;

namespace velmira {

// One running program per user. The first start holds a lock file and
// listens on a local socket beside it; a later start finds the lock taken,
// asks the first one through the socket to come forward and leaves. Every
// window of the program (study windows included) lives in the first process,
// so one preference file has one writer.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Role {
        // This process is the program; activationRequested() says when a
        // later start asked for it.
        Primary,
        // Another process is the program and was asked to come forward.
        Forwarded,
        // Another process holds the lock but did not answer.
        Unreachable,
        // The lock could not be made (e.g. the folder is not writable); the
        // program runs without the guard.
        Unguarded,
    };

    // `folder` holds the lock and the socket; it must be this user's own
    // (see ensurePrivateFolder).
    explicit SingleInstance(QString folder, QObject *parent = nullptr);
    ~SingleInstance() override;

    // Takes the lock or reaches the process that holds it.
    Role start();
    // Why start() answered Unreachable or Unguarded.
    QString problem() const { return m_problem; }

    // The default folder: the application's configuration folder.
    static QString defaultFolder();

Q_SIGNALS:
    void activationRequested();

private:
    bool listen();
    bool askPrimary();
    void answer();

    QString m_folder;
    QLockFile m_lock;
    std::unique_ptr<QLocalServer> m_server;
    QString m_problem;
};

} // namespace velmira
