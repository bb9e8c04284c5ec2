/*
 * Reads, saves and clears the stored account and supplies the current one to operations that need
 * a password. Store calls run as steps of one queue, so time may pass between a request and its
 * turn. Saving, and clearing with an expected generation, therefore compare generations inside the
 * step, when the turn comes. The current account is taken from memory first and from the store
 * only when memory lacks it.
 */
#include "state/session_credentials.h"

#include "core/failure_log.h"
#include "services/credential_store.h"

#include <stdexcept>

namespace velmira::session_detail {

using namespace std::chrono_literals;

QCoro::Task<std::optional<Credentials>> SessionCredentialKeeper::loadSaved()
{
    std::shared_ptr<SecureCredentialStore> store = m_core.credentials;
    auto load = [store]() -> QCoro::Task<std::optional<StoredCredentials>> { return store->load(); };
    const std::optional<StoredCredentials> stored = co_await m_queue.run(std::move(load));
    if (!stored)
        co_return std::nullopt;
    co_return Credentials{stored->username, stored->password};
}

// Only an exception leads to the second read; finding no saved account is a normal answer and
// returns at once. A second failure goes to the caller.
QCoro::Task<std::optional<Credentials>> SessionCredentialKeeper::loadSavedWithRetry()
{
    const Lifetime::Guard life = m_core.lifetime.guard();
    try {
        co_return co_await loadSaved();
    } catch (...) {
        // One more try after a short wait: the keyring may still be starting.
        logCurrentFailure(lcStorage, QStringLiteral("reading the saved credentials"), QtInfoMsg);
    }
    Clock *clock = m_core.clock;
    co_await clock->delay(250ms);
    // Throws instead of returning none, which would read as "no account is saved".
    if (!life)
        throw std::runtime_error("session controller destroyed");
    co_return co_await loadSaved();
}

// True means that the step ended without an exception. That includes a turn skipped because the
// generation had moved on, so it does not prove that this account was written.
QCoro::Task<bool> SessionCredentialKeeper::save(qint64 generation, QString username, QString password)
{
    const Lifetime::Guard life = m_core.lifetime.guard();
    std::shared_ptr<SecureCredentialStore> store = m_core.credentials;
    // The step gets a plain pointer and the guard instead of this, and may use the pointer only
    // while the guard holds.
    SessionCore *core = &m_core;
    try {
        auto step = [core, life, store, generation, username, password]() -> QCoro::Task<> {
            return saveIfCurrent(core, life, store, generation, username, password);
        };
        co_await m_queue.run(std::move(step));
        co_return true;
    } catch (...) {
        logCurrentFailure(lcStorage, QStringLiteral("saving the credentials"));
        co_return false;
    }
}

QCoro::Task<bool> SessionCredentialKeeper::clear(std::optional<qint64> expectedGeneration)
{
    const Lifetime::Guard life = m_core.lifetime.guard();
    std::shared_ptr<SecureCredentialStore> store = m_core.credentials;
    SessionCore *core = &m_core;
    try {
        auto step = [core, life, store, expectedGeneration]() -> QCoro::Task<> {
            return clearIfCurrent(core, life, store, expectedGeneration);
        };
        co_await m_queue.run(std::move(step));
        co_return true;
    } catch (...) {
        logCurrentFailure(lcStorage, QStringLiteral("clearing the saved credentials"));
        co_return false;
    }
}

QCoro::Task<> SessionCredentialKeeper::saveIfCurrent(SessionCore *core, Lifetime::Guard life,
                                                     std::shared_ptr<SecureCredentialStore> store, qint64 generation,
                                                     QString username, QString password)
{
    // The turn may come after a newer login or a logout: the account of an
    // outdated login must not be written over theirs.
    if (!life || core->authGeneration != generation)
        co_return;
    StoredCredentials credentials{std::move(username), std::move(password)};
    co_await store->save(std::move(credentials));
}

QCoro::Task<> SessionCredentialKeeper::clearIfCurrent(SessionCore *core, Lifetime::Guard life,
                                                      std::shared_ptr<SecureCredentialStore> store,
                                                      std::optional<qint64> expectedGeneration)
{
    // Without an expected generation the store is cleared unconditionally, and the core is not
    // read. With one, a stale request does nothing: expecting 4 when the generation is already 5
    // leaves the newer login's account in place.
    if (expectedGeneration && (!life || core->authGeneration != *expectedGeneration))
        co_return;
    co_await store->clear();
}

QCoro::Task<std::optional<Credentials>> SessionCredentialKeeper::current()
{
    if (m_core.isLoggingOut)
        co_return std::nullopt;
    // The name is trimmed but the password is not, as spaces may be part of it.
    const QString username = m_core.sessionUsername.trimmed();
    if (!username.isEmpty() && !m_core.sessionPassword.isEmpty())
        co_return Credentials{username, m_core.sessionPassword};
    const Lifetime::Guard life = m_core.lifetime.guard();
    const qint64 generation = m_core.authGeneration;
    std::optional<Credentials> saved;
    try {
        saved = co_await loadSaved();
    } catch (...) {
        logCurrentFailure(lcStorage, QStringLiteral("reading the saved credentials"), QtInfoMsg);
        co_return std::nullopt;
    }
    // The read may have waited behind other steps, so its result counts only if the same login
    // still holds; otherwise an old account would be put into a newer session.
    if (!life || !saved || m_core.authGeneration != generation || m_core.isLoggingOut)
        co_return std::nullopt;
    // Kept in memory so that the next call can answer without the store.
    m_core.sessionUsername = saved->username;
    m_core.sessionPassword = saved->password;
    co_return saved;
}

} // namespace velmira::session_detail
