#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <optional>
#include <stdexcept>

namespace velmira {

// The platform's secure storage could not do what was asked. The message is
// English detail for logs; callers choose what the user sees.
class SecureStoreException : public std::runtime_error {
public:
    enum class Kind {
        Unavailable,  // no secure storage on this system
        AccessDenied, // the user or the system refused access
        Failed,       // anything else
    };
    SecureStoreException(Kind kind, const QString &detail)
        : std::runtime_error(detail.toStdString()), m_kind(kind)
    {
    }
    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};

// Secrets by key in the operating system's secure storage. There is no
// plaintext fallback: without secure storage every operation fails.
// Arguments are taken by value, so callers may pass temporaries to these
// asynchronous operations.
class SecureStore {
public:
    virtual ~SecureStore() = default;

    // The stored text, or none when the key holds nothing.
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    // Stores the text, replacing what the key held.
    virtual QCoro::Task<> write(QString key, QString value) = 0;
    // Deletes the key; deleting a key that holds nothing succeeds.
    virtual QCoro::Task<> remove(QString key) = 0;

    // Those of `keys` that hold something, learnt in one request, so that a
    // caller reads only those; none when the store cannot tell that way, and
    // the caller then reads each key. A key named here may still read as
    // nothing; a key left out holds nothing.
    virtual QCoro::Task<std::optional<QSet<QString>>> presentAmong(QStringList keys);
};

// The production store over QtKeychain: Windows Credential Manager, the
// Secret Service on Linux.
class KeychainSecureStore final : public SecureStore {
public:
    explicit KeychainSecureStore(QString service = defaultService());

    static QString defaultService() { return QStringLiteral("Velmira"); }
    const QString &service() const { return m_service; }

    // Asks the system to start its keychain service now, without waiting for
    // it, and already looks up which keys the default service holds, so that
    // the restore at start-up does not wait for the service to start and
    // then for one answer per key. Needs the application object.
    static void startService();

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;
    // On the freedesktop.org Secret Service: one search for the items of this
    // service. The first call for the default service takes the answer of the
    // search startService() began, unless a write or removal came between.
    QCoro::Task<std::optional<QSet<QString>>> presentAmong(QStringList keys) override;

    // Requests this store made of the system's keychain: each read, write,
    // removal and search.
    int requests() const { return m_requests; }

private:
    QString m_service;
    int m_requests = 0;
};

} // namespace velmira
