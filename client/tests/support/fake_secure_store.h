#pragma once

#include "core/async_outcome.h"
#include "core/secure_store.h"

#include <QList>
#include <QMap>
#include <QStringList>

namespace velmira::test {

// Secure storage in memory with fault injection. Operations complete at once
// unless held; injected faults make the matching operations throw
// SecureStoreException.
class FakeSecureStore final : public SecureStore {
public:
    enum class Operation { Read, Write, Remove };

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;

    // The next `times` operations of this kind (on `key`, or on any key when
    // it is empty) fail; times < 0 means every one from now on.
    void failNext(Operation operation, int times = 1, const QString &key = {},
                  SecureStoreException::Kind kind = SecureStoreException::Kind::Failed);
    void clearFaults() { m_faults.clear(); }

    // While held, operations wait (before touching the data) until release().
    void hold() { m_held = true; }
    void release();
    int waiting() const { return int(m_waiters.size()); }

    // Direct access for arranging and checking a test.
    QMap<QString, QString> &entries() { return m_entries; }
    // "read key", "write key", "remove key" for every operation, failed ones too.
    const QStringList &log() const { return m_log; }

private:
    struct Fault {
        Operation operation;
        int remaining;
        QString key;
        SecureStoreException::Kind kind;
    };
    QCoro::Task<> enter(Operation operation, QString key);

    QMap<QString, QString> m_entries;
    QList<Fault> m_faults;
    QStringList m_log;
    bool m_held = false;
    QList<AsyncOutcome<void>> m_waiters;
};

} // namespace velmira::test
