#pragma once

#include "core/serial_chain.h"
#include "state/session_core.h"

#include <QCoro/QCoroTask>

#include <optional>

namespace velmira::session_detail {

// The saved account in secure storage and the session's copy in memory.
// Reads, writes and removals of the saved account run one at a time in call
// order, so an older login's write can never land after a newer one's.
class SessionCredentialKeeper {
public:
    explicit SessionCredentialKeeper(SessionCore &core) : m_core(core) {}

    QCoro::Task<std::optional<Credentials>> loadSaved();
    // Tries once more after a short wait: secure storage that is still locked
    // or busy right after start often answers a moment later.
    QCoro::Task<std::optional<Credentials>> loadSavedWithRetry();
    // Writes only while `generation` is still current when its turn comes.
    // False when the store failed.
    QCoro::Task<bool> save(qint64 generation, QString username, QString password);
    // Without a generation, always clears.
    QCoro::Task<bool> clear(std::optional<qint64> expectedGeneration);
    // The session's account, else the saved one (kept for the session); none
    // during a logout or once the session changed while reading.
    QCoro::Task<std::optional<Credentials>> current();

private:
    // The queued steps; they may run after the controller is gone, so they
    // look at `life` before anything else.
    static QCoro::Task<> saveIfCurrent(SessionCore *core, Lifetime::Guard life, std::shared_ptr<SecureCredentialStore> store,
                                       qint64 generation, QString username, QString password);
    static QCoro::Task<> clearIfCurrent(SessionCore *core, Lifetime::Guard life, std::shared_ptr<SecureCredentialStore> store,
                                        std::optional<qint64> expectedGeneration);

    SessionCore &m_core;
    SerialChain m_queue;
};

} // namespace velmira::session_detail
