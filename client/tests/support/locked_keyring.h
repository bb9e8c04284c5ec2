#pragma once

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QString>
#include <QVariant>

namespace velmira::test {

// The secret the keyring session of the test scripts unlocks the keyring with
// (scripts/lib/keyring-session.sh).
inline constexpr char kTestKeyringPassword[] = "velmira-test";

// The session's real keyring, locked while this lives (so only in a session
// bus and keyring of a test's own), with an unlock prompt that the user
// turns down: the prompter's bus name is held here and
// answers nothing, so the keyring's prompt for the password ends unanswered,
// as when the user cancels it. Unlocked again (with the session's password)
// when it goes, for the tests after it.
class LockedKeyring {
public:
    LockedKeyring()
    {
        m_ownsPrompter = m_bus.interface()
                             ->registerService(QString::fromLatin1(kPrompter), QDBusConnectionInterface::DontQueueService,
                                               QDBusConnectionInterface::DontAllowReplacement)
                             .value()
            == QDBusConnectionInterface::ServiceRegistered;
        QDBusMessage lock = QDBusMessage::createMethodCall(QString::fromLatin1(kSecrets), QString::fromLatin1(kService),
                                                           QStringLiteral("org.freedesktop.Secret.Service"),
                                                           QStringLiteral("Lock"));
        lock << QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(QString::fromLatin1(kLogin))});
        m_locked = m_bus.call(lock).type() == QDBusMessage::ReplyMessage;
    }

    ~LockedKeyring()
    {
        unlock();
        if (m_ownsPrompter)
            m_bus.interface()->unregisterService(QString::fromLatin1(kPrompter));
    }

    // Whether the keyring is locked and its prompts go unanswered.
    bool isReady() const { return m_locked && m_ownsPrompter; }

    // Unlocks it as the keyring's own start does, with no prompt.
    bool unlock()
    {
        QDBusMessage open = QDBusMessage::createMethodCall(QString::fromLatin1(kSecrets), QString::fromLatin1(kService),
                                                           QStringLiteral("org.freedesktop.Secret.Service"),
                                                           QStringLiteral("OpenSession"));
        open << QStringLiteral("plain") << QVariant::fromValue(QDBusVariant(QString()));
        const QDBusMessage opened = m_bus.call(open);
        if (opened.type() != QDBusMessage::ReplyMessage || opened.arguments().size() != 2)
            return false;
        const QDBusObjectPath session = qvariant_cast<QDBusObjectPath>(opened.arguments().at(1));
        QDBusMessage unlock = QDBusMessage::createMethodCall(
            QString::fromLatin1(kSecrets), QString::fromLatin1(kService),
            QStringLiteral("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"),
            QStringLiteral("UnlockWithMasterPassword"));
        QDBusArgument secret;
        secret.beginStructure();
        secret << session << QByteArray() << QByteArray(kTestKeyringPassword) << QStringLiteral("text/plain");
        secret.endStructure();
        unlock << QVariant::fromValue(QDBusObjectPath(QString::fromLatin1(kLogin))) << QVariant::fromValue(secret);
        const bool done = m_bus.call(unlock).type() == QDBusMessage::ReplyMessage;
        if (done)
            m_locked = false;
        return done;
    }

private:
    static constexpr char kSecrets[] = "org.freedesktop.secrets";
    static constexpr char kService[] = "/org/freedesktop/secrets";
    static constexpr char kLogin[] = "/org/freedesktop/secrets/collection/login";
    static constexpr char kPrompter[] = "org.gnome.keyring.SystemPrompter";

    QDBusConnection m_bus = QDBusConnection::sessionBus();
    bool m_ownsPrompter = false;
    bool m_locked = false;
};

} // namespace velmira::test
