#include "core/secure_store.h"

#include "core/async_outcome.h"
#include "core/logging.h"
#include "core/off_thread.h"
#include "core/worker_job.h"

#include <qt6keychain/keychain.h>

#include <QCoro/QCoroFuture>

#if defined(Q_OS_LINUX)
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QFuture>
#include <QLibrary>
#include <QMutex>
#include <QPromise>
#endif

#include <atomic>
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

#if defined(Q_OS_LINUX)

const QString kSecretService = QStringLiteral("org.freedesktop.secrets");
constexpr int kSecretServiceTimeoutMs = 5000;

// The keychain library keeps its items in KDE's wallet on a KDE desktop and
// in the Secret Service elsewhere: only there does a search of the Secret
// Service speak for it.
bool keychainUsesSecretService()
{
    const auto names = [](const char *variable, QLatin1String word) {
        return QString::fromLocal8Bit(qgetenv(variable)).contains(word, Qt::CaseInsensitive);
    };
    return qEnvironmentVariableIsEmpty("KDE_FULL_SESSION") && qEnvironmentVariableIsEmpty("KDE_SESSION_VERSION") &&
           !names("XDG_CURRENT_DESKTOP", QLatin1String("kde")) && !names("DESKTOP_SESSION", QLatin1String("kde")) &&
           !names("DESKTOP_SESSION", QLatin1String("plasma"));
}

// The Secret Service's items whose attributes hold all of `attributes`, as
// it sorts them: unlocked and locked. None when it does not answer.
struct SecretItems {
    QList<QDBusObjectPath> unlocked;
    QList<QDBusObjectPath> locked;
};

std::optional<SecretItems> searchSecretItems(const QDBusConnection &bus, const QMap<QString, QString> &attributes)
{
    QDBusMessage search =
        QDBusMessage::createMethodCall(kSecretService, QStringLiteral("/org/freedesktop/secrets"),
                                       QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("SearchItems"));
    QDBusArgument argument;
    argument.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QString>());
    for (auto it = attributes.cbegin(); it != attributes.cend(); ++it) {
        argument.beginMapEntry();
        argument << it.key() << it.value();
        argument.endMapEntry();
    }
    argument.endMap();
    search << QVariant::fromValue(argument);
    const QDBusMessage found = bus.call(search, QDBus::Block, kSecretServiceTimeoutMs);
    if (found.type() != QDBusMessage::ReplyMessage || found.arguments().size() != 2)
        return std::nullopt;
    return SecretItems{qdbus_cast<QList<QDBusObjectPath>>(found.arguments().at(0)),
                       qdbus_cast<QList<QDBusObjectPath>>(found.arguments().at(1))};
}

// The keys the keychain library holds for `service`: it gives each item the
// attributes "server" (the service) and "user" (the key). None when the
// Secret Service does not answer, or when an item is locked, as only the
// library's own read asks the user to unlock it. Blocks: runs on a worker,
// over a connection of its own, as the program's default connection would
// cost the UI thread a round trip to the bus.
std::optional<QSet<QString>> secretServiceKeys(const QString &service)
{
    const QDBusConnection bus =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("velmira-keychain"));
    if (!bus.isConnected())
        return std::nullopt;
    // The session bus starts the service on this first call when it is not
    // running yet.
    const std::optional<SecretItems> found = searchSecretItems(bus, {{QStringLiteral("server"), service}});
    if (!found)
        return std::nullopt;
    const auto &[unlocked, locked] = *found;
    if (!locked.isEmpty())
        return std::nullopt;

    QList<QDBusPendingCall> calls;
    for (const QDBusObjectPath &item : unlocked) {
        QDBusMessage get =
            QDBusMessage::createMethodCall(kSecretService, item.path(), QStringLiteral("org.freedesktop.DBus.Properties"),
                                           QStringLiteral("Get"));
        get << QStringLiteral("org.freedesktop.Secret.Item") << QStringLiteral("Attributes");
        calls << bus.asyncCall(get, kSecretServiceTimeoutMs);
    }
    QSet<QString> keys;
    for (QDBusPendingCall &call : calls) {
        call.waitForFinished();
        const QDBusMessage reply = call.reply();
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1)
            return std::nullopt;
        const QVariant value = qvariant_cast<QDBusVariant>(reply.arguments().at(0)).variant();
        const auto itemAttributes = qdbus_cast<QMap<QString, QString>>(value);
        // An item without a key is not one the library wrote, nor one it finds.
        const auto key = itemAttributes.constFind(QStringLiteral("user"));
        if (key != itemAttributes.cend())
            keys.insert(*key);
    }
    return keys;
}

// Whether the Secret Service holds an item for `key` of `service` that is
// still locked: the keychain library reads such an item as one that does not
// exist once the user turned the unlock prompt down. Blocks: runs on a
// worker, over a connection of its own.
bool secretServiceItemLocked(const QString &service, const QString &key)
{
    const QDBusConnection bus =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("velmira-keychain-lock"));
    if (!bus.isConnected())
        return false;
    const std::optional<SecretItems> found =
        searchSecretItems(bus, {{QStringLiteral("server"), service}, {QStringLiteral("user"), key}});
    return found && !found->locked.isEmpty();
}

// The keychain library opens the Secret Service's client library (and GLib's
// D-Bus stack with it) on its first request, on the thread that makes it; a
// worker opens it first. Not at start when the search can answer the
// restore: nothing then needs it before the first screen is up, and loading
// it beside the screens' own libraries slows them.
void openSecretLibrary()
{
    static std::atomic_bool opened{false};
    if (opened.exchange(true))
        return;
    startOnWorker([] { QLibrary(QStringLiteral("secret-1"), 0).load(); }, lcStorage,
                  "opening the Secret Service library");
}

// A search that a worker makes; the answer is taken once it has finished.
class KeySearch {
public:
    explicit KeySearch(QString service) : m_service(std::move(service)) {}

    const QString &service() const { return m_service; }
    // Finishes also when the worker's job ends without an answer.
    QFuture<void> finished() const { return m_finished; }
    std::optional<QSet<QString>> answer() const
    {
        const QMutexLocker lock(&m_mutex);
        return m_answer;
    }

    static std::shared_ptr<KeySearch> start(QString service)
    {
        auto search = std::make_shared<KeySearch>(std::move(service));
        // Destroying an unfinished promise finishes it too.
        auto promise = std::make_shared<QPromise<void>>();
        search->m_finished = promise->future();
        promise->start();
        startOnWorker(
            [search, promise] {
                std::optional<QSet<QString>> keys = secretServiceKeys(search->m_service);
                {
                    const QMutexLocker lock(&search->m_mutex);
                    search->m_answer = keys;
                }
                promise->finish();
                // The keys found are read at once.
                if (!keys || !keys->isEmpty())
                    openSecretLibrary();
            },
            lcStorage, "searching the keychain");
        return search;
    }

private:
    QString m_service;
    QFuture<void> m_finished;
    mutable QMutex m_mutex;
    std::optional<QSet<QString>> m_answer;
};

// Writes and removals that began in this process; a search that started
// before one of them may be out of date.
std::atomic<quint64> g_keychainChanges{0};

struct EarlySearch {
    std::shared_ptr<KeySearch> search;
    quint64 changesAtStart = 0;
};

QMutex g_earlySearchMutex;
std::optional<EarlySearch> g_earlySearch;

// The search startService() began, once, while it can still speak for
// `service`.
std::shared_ptr<KeySearch> takeEarlySearch(const QString &service)
{
    const QMutexLocker lock(&g_earlySearchMutex);
    const std::optional<EarlySearch> early = std::exchange(g_earlySearch, std::nullopt);
    if (!early || early->search->service() != service || g_keychainChanges.load() != early->changesAtStart)
        return nullptr;
    return early->search;
}

#endif

void noteKeychainChange()
{
#if defined(Q_OS_LINUX)
    ++g_keychainChanges;
#endif
}

} // namespace

QCoro::Task<std::optional<QSet<QString>>> SecureStore::presentAmong(QStringList)
{
    co_return std::nullopt;
}

KeychainSecureStore::KeychainSecureStore(QString service) : m_service(std::move(service)) {}

void KeychainSecureStore::startService()
{
#if defined(Q_OS_LINUX)
    // The keychain library speaks the freedesktop.org Secret Service, whose
    // daemon the session bus starts on the first call: that takes longer
    // than building the first screens. The search for the saved keys starts
    // it, and the restore then waits for nothing else when nothing is saved.
    {
        const quint64 changes = g_keychainChanges.load();
        std::shared_ptr<KeySearch> search = KeySearch::start(defaultService());
        const QMutexLocker lock(&g_earlySearchMutex);
        g_earlySearch = EarlySearch{std::move(search), changes};
    }
    if (!keychainUsesSecretService())
        openSecretLibrary();
#endif
}

QCoro::Task<std::optional<QSet<QString>>> KeychainSecureStore::presentAmong(QStringList keys)
{
#if defined(Q_OS_LINUX)
    if (!keychainUsesSecretService())
        co_return std::nullopt;
    ++m_requests;
    std::shared_ptr<KeySearch> search = takeEarlySearch(m_service);
    if (!search)
        search = KeySearch::start(m_service);
    const QFuture<void> finished = search->finished();
    co_await finished;
    const std::optional<QSet<QString>> stored = search->answer();
    // Reads or a later sign-in need the library.
    openSecretLibrary();
    if (!stored) {
        qCDebug(lcStorage, "keychain search: no answer, reading each key");
        co_return std::nullopt;
    }
    QSet<QString> present;
    for (const QString &key : keys) {
        if (stored->contains(key))
            present.insert(key);
    }
    qCDebug(lcStorage, "keychain search: %lld of %lld keys hold something", qlonglong(present.size()),
            qlonglong(keys.size()));
    co_return present;
#else
    Q_UNUSED(keys);
    co_return std::nullopt;
#endif
}

QCoro::Task<std::optional<QString>> KeychainSecureStore::read(QString key)
{
    ++m_requests;
    const auto job = makeJob<QKeychain::ReadPasswordJob>(m_service, key);
    co_await run(*job);
    if (job->error() == QKeychain::EntryNotFound) {
#if defined(Q_OS_LINUX)
        // A refused unlock is no empty key: the saved record is there, and
        // reading it failed.
        if (keychainUsesSecretService()
            && co_await runOffThread([service = m_service, key] { return secretServiceItemLocked(service, key); }))
            throw SecureStoreException(SecureStoreException::Kind::AccessDenied,
                                       QStringLiteral("secure storage read of \"%1\" failed: the keyring stayed locked")
                                           .arg(key));
#endif
        co_return std::nullopt;
    }
    if (job->error() != QKeychain::NoError)
        raise(*job, "read");
    co_return job->textData();
}

QCoro::Task<> KeychainSecureStore::write(QString key, QString value)
{
    ++m_requests;
    noteKeychainChange();
    const auto job = makeJob<QKeychain::WritePasswordJob>(m_service, key);
    job->setTextData(value);
    co_await run(*job);
    if (job->error() != QKeychain::NoError)
        raise(*job, "write");
}

QCoro::Task<> KeychainSecureStore::remove(QString key)
{
    ++m_requests;
    noteKeychainChange();
    const auto job = makeJob<QKeychain::DeletePasswordJob>(m_service, key);
    co_await run(*job);
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound)
        raise(*job, "delete");
}

} // namespace velmira
