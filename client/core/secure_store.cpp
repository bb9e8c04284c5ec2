#include "core/secure_store.h"

#include "core/async_outcome.h"
#include "core/logging.h"
#include "core/worker_job.h"

#include <qt6keychain/keychain.h>

#if defined(Q_OS_LINUX)
#include <QDBusConnection>
#include <QDBusMessage>
#include <QLibrary>
#endif

#include <memory>

namespace velmira {

namespace {

struct LaterDeleter {
    void operator()(QObject *object) const { object->deleteLater(); }
};

template <typename Job>
using JobPtr = std::unique_ptr<Job, LaterDeleter>;

template <typename Job>
JobPtr<Job> makeJob(const QString &service, const QString &key)
{
    JobPtr<Job> job(new Job(service));
    job->setAutoDelete(false);
    // Never store secrets in a plain file when no secure storage exists.
    job->setInsecureFallback(false);
    job->setKey(key);
    return job;
}

// Starts the job and completes when it has finished.
QCoro::Task<> run(QKeychain::Job &job)
{
    AsyncOutcome<void> finished;
    QObject::connect(&job, &QKeychain::Job::finished, &job, [finished](QKeychain::Job *) mutable {
        finished.setValue();
    });
    job.start();
    co_await finished;
}

[[noreturn]] void raise(const QKeychain::Job &job, const char *operation)
{
    using Kind = SecureStoreException::Kind;
    Kind kind = Kind::Failed;
    switch (job.error()) {
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
        kind = Kind::Unavailable;
        break;
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
        kind = Kind::AccessDenied;
        break;
    default:
        break;
    }
    throw SecureStoreException(kind, QStringLiteral("secure storage %1 of \"%2\" failed: %3")
                                         .arg(QLatin1String(operation), job.key(), job.errorString()));
}

} // namespace

KeychainSecureStore::KeychainSecureStore(QString service) : m_service(std::move(service)) {}

void KeychainSecureStore::startService()
{
#if defined(Q_OS_LINUX)
    // The keychain library speaks the freedesktop.org Secret Service, whose
    // daemon the session bus starts on the first call: that takes longer
    // than building the first screens, so a worker asks for it now. It uses
    // a connection of its own, as the program's default connection would
    // cost the UI thread a round trip to the bus.
    startOnWorker(
        [] {
            const QString name = QStringLiteral("velmira-keychain-start");
            {
                const QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
                if (bus.isConnected()) {
                    QDBusMessage start = QDBusMessage::createMethodCall(
                        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("StartServiceByName"));
                    start << QStringLiteral("org.freedesktop.secrets") << 0u;
                    bus.call(start, QDBus::Block, 5000);
                }
            }
            QDBusConnection::disconnectFromBus(name);
        },
        lcStorage, "starting the keychain service");
    // The keychain library opens the Secret Service's client library (and
    // GLib's D-Bus stack with it) on its first request, on the thread that
    // makes it; another worker opens it first.
    startOnWorker([] { QLibrary(QStringLiteral("secret-1"), 0).load(); }, lcStorage,
                  "opening the Secret Service library");
#endif
}

QCoro::Task<std::optional<QString>> KeychainSecureStore::read(QString key)
{
    const auto job = makeJob<QKeychain::ReadPasswordJob>(m_service, key);
    co_await run(*job);
    if (job->error() == QKeychain::EntryNotFound)
        co_return std::nullopt;
    if (job->error() != QKeychain::NoError)
        raise(*job, "read");
    co_return job->textData();
}

QCoro::Task<> KeychainSecureStore::write(QString key, QString value)
{
    const auto job = makeJob<QKeychain::WritePasswordJob>(m_service, key);
    job->setTextData(value);
    co_await run(*job);
    if (job->error() != QKeychain::NoError)
        raise(*job, "write");
}

QCoro::Task<> KeychainSecureStore::remove(QString key)
{
    const auto job = makeJob<QKeychain::DeletePasswordJob>(m_service, key);
    co_await run(*job);
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound)
        raise(*job, "delete");
}

} // namespace velmira
