#pragma once

#include "runtime/install_contracts.h"
#include "runtime/wire_channel.h"
#include "runtime/wire_messages.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vornel::runtime::internal {

class NativeInstallSessionError : public std::runtime_error {
public:
    explicit NativeInstallSessionError(const std::string &message) : std::runtime_error(message) {}
};

enum class NativeInstallSessionState : int {
    fresh = 0, // nothing done yet
    reserving = 1,
    reserved = 2,
    commitAccepted = 3,
    committing = 4,
    rollingBack = 5,
    rolledBack = 6, // also: nothing was ever prepared
    completed = 7,
    failed = 8, // a step failed and the session did not undo it
};

// Turns one install request into at most one committed replacement: reserve,
// then commit after the caller exits, or cancel. A prepared transaction is
// rolled back at most once, and never once its commit has started.
class NativeInstallSession {
public:
    using TokenGenerator = std::function<std::string()>;
    using DigestFunction = std::function<std::string(std::string_view)>;
    using Clock = std::function<std::int64_t()>;

    NativeInstallSession(NativeInstallRequestAuthorizerV1 &authorizer, TokenGenerator readyTokenGenerator,
                         DigestFunction digest, Clock clock, std::int64_t reservationBudgetMilliseconds);
    ~NativeInstallSession();
    NativeInstallSession(const NativeInstallSession &) = delete;
    NativeInstallSession &operator=(const NativeInstallSession &) = delete;

    NativeInstallReservation reserveInstall(std::string_view requestFrame);
    NativeInstallReservation acceptCommitAfterExit(std::string_view commandFrame);
    NativeInstallResult cancelReservationStep(std::string_view commandFrame);
    void commitInstall();
    NativeInstallResult rollbackFrom(NativeInstallSessionState expected);

    NativeInstallSessionState state() const noexcept { return m_state; }

private:
    void checkCommandBinding(const NativeInstallCommand &command, std::string_view operation) const;

    NativeInstallRequestAuthorizerV1 &m_authorizer;
    TokenGenerator m_readyTokenGenerator;
    DigestFunction m_digest;
    Clock m_clock;
    std::int64_t m_budget;
    NativeInstallSessionState m_state = NativeInstallSessionState::fresh;
    std::unique_ptr<NativeInstallPreparedTransactionV1> m_transaction;
    NativeInstallReservation m_reservation;
};

// The helper's side of a one-shot exchange, from the first frame on: ready,
// then either commit after the caller's exit or cancel. The first error
// passes on after the reservation has been rolled back where that applies;
// nothing is written after a failure.
void runOneShotSession(NativeInstallSession &session, NativeInstallCallerExitMonitorFactoryV1 &monitorFactory,
                       NativeInstallWireChannelV1 &channel, std::string_view firstFrame);

} // namespace vornel::runtime::internal
