/*
 * An in-memory secure store whose operations all pass through one gate before they touch the data.
 * The gate first waits while the store is held, then logs the operation, then throws if an
 * injected fault matches; read, write and remove reach the entries only after it returns, so a
 * failed operation leaves them unchanged.
 */
#include "support/fake_secure_store.h"

namespace velmira::test {

namespace {
const char *name(FakeSecureStore::Operation operation)
{
    switch (operation) {
    case FakeSecureStore::Operation::Read: return "read";
    case FakeSecureStore::Operation::Write: return "write";
    case FakeSecureStore::Operation::Remove: return "remove";
    }
    return "?";
}
} // namespace

void FakeSecureStore::failNext(Operation operation, int times, const QString &key, SecureStoreException::Kind kind)
{
    m_faults.append({operation, times, key, kind});
}

void FakeSecureStore::release()
{
    m_held = false;
    // The waiter list is emptied before any waiter is answered, so an operation that starts
    // waiting during the loop joins a new list, not the one being walked.
    const QList<AsyncOutcome<void>> waiters = std::exchange(m_waiters, {});
    for (AsyncOutcome<void> waiter : waiters)
        waiter.setValue();
}

QCoro::Task<> FakeSecureStore::enter(Operation operation, QString key)
{
    if (m_held) {
        AsyncOutcome<void> released;
        m_waiters.append(released);
        co_await released;
    }
    m_log.append(QStringLiteral("%1 %2").arg(QLatin1String(name(operation)), key));
    // Faults are tried in the order they were added, and the first match is the only one used up.
    for (qsizetype i = 0; i < m_faults.size(); ++i) {
        Fault &fault = m_faults[i];
        if (fault.operation != operation || (!fault.key.isEmpty() && fault.key != key))
            continue;
        // The kind is copied because removeAt() leaves the reference dangling. A negative count is
        // not decremented, so that fault stays.
        const SecureStoreException::Kind kind = fault.kind;
        if (fault.remaining > 0 && --fault.remaining == 0)
            m_faults.removeAt(i);
        throw SecureStoreException(kind, QStringLiteral("injected %1 failure for \"%2\"")
                                             .arg(QLatin1String(name(operation)), key));
    }
}

QCoro::Task<std::optional<QString>> FakeSecureStore::read(QString key)
{
    co_await enter(Operation::Read, key);
    const auto it = m_entries.constFind(key);
    if (it == m_entries.cend())
        co_return std::nullopt;
    co_return *it;
}

QCoro::Task<> FakeSecureStore::write(QString key, QString value)
{
    co_await enter(Operation::Write, key);
    m_entries.insert(key, value);
}

QCoro::Task<> FakeSecureStore::remove(QString key)
{
    co_await enter(Operation::Remove, key);
    m_entries.remove(key);
}

} // namespace velmira::test
