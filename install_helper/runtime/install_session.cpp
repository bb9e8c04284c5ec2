/*
 * Drives one install transaction from request to final state, with a state value guarding each
 * step. reserveInstall obtains a transaction from the authorizer, prepares it and issues a
 * reservation; a later command frame must repeat that reservation's values before it can commit or
 * cancel. The session expects reserve, accept, commit, or else reserve, cancel, and throws on a
 * call out of turn. Rollback and commit leave their starting state before they call the
 * transaction, so neither can be entered twice. runOneShotSession runs these steps over a channel
 * and keeps a phase number that decides which rollback, if any, follows an error.
 */
#include "runtime/install_session.h"

#include <limits>

namespace vornel::runtime::internal {

namespace {

constexpr const char *kInvalidState = "invalid one-shot session state";

} // namespace

NativeInstallSession::NativeInstallSession(NativeInstallRequestAuthorizerV1 &authorizer,
                                           TokenGenerator readyTokenGenerator, DigestFunction digest, Clock clock,
                                           std::int64_t reservationBudgetMilliseconds)
    : m_authorizer(authorizer),
      m_readyTokenGenerator(std::move(readyTokenGenerator)),
      m_digest(std::move(digest)),
      m_clock(std::move(clock)),
      m_budget(reservationBudgetMilliseconds)
{
    // An empty std::function would throw only when called, which could be after the transaction
    // was prepared. A budget of at least 1 also keeps the subtraction in the expiry check of
    // reserveInstall from overflowing.
    if (!m_readyTokenGenerator || !m_digest || !m_clock || m_budget < 1)
        throw NativeInstallSessionError("invalid one-shot session dependencies");
}

NativeInstallSession::~NativeInstallSession()
{
    // In the other states nothing was successfully prepared, a rollback was already tried, or a
    // commit has begun, so the destructor must leave the transaction alone.
    if (m_transaction
        && (m_state == NativeInstallSessionState::reserved || m_state == NativeInstallSessionState::commitAccepted)) {
        // Destructors are noexcept by default, so an exception leaving this one would terminate
        // the process.
        try {
            m_transaction->rollback();
        } catch (...) {
            // The transaction's journal and recovery take over.
        }
    }
}

NativeInstallReservation NativeInstallSession::reserveInstall(std::string_view requestFrame)
{
    if (m_state != NativeInstallSessionState::fresh)
        throw NativeInstallSessionError(kInvalidState);
    // Leaving fresh before parsing means that even a malformed frame uses up the session; a second
    // call is refused.
    m_state = NativeInstallSessionState::reserving;
    bool prepared = false;
    try {
        const NativeInstallRequest request = NativeInstallRequest::parse(requestFrame);
        m_transaction = m_authorizer.authorize(request);
        // The id is compared before prepare, so a transaction for another request is never
        // prepared here.
        if (!m_transaction || m_transaction->transactionId() != request.transactionId)
            throw NativeInstallSessionError("authorized transaction binding mismatch");
        const std::string journal = m_transaction->prepare();
        prepared = true;
        const std::string journalSha256 = m_digest(journal);

        const std::int64_t now = m_clock();
        // The test subtracts because now + m_budget could itself overflow. With a budget of 1000
        // the latest accepted clock value is max - 1000, which gives an expiry of exactly max.
        if (now < 0 || now > std::numeric_limits<std::int64_t>::max() - m_budget)
            throw NativeInstallSessionError("reservation expiry overflow");

        NativeInstallReservation reservation;
        reservation.protocolVersion = 1;
        reservation.transactionId = request.transactionId;
        reservation.readyToken = m_readyTokenGenerator();
        reservation.journalSha256 = journalSha256;
        reservation.helperEndpointIdentitySha256 = m_authorizer.helperEndpointIdentitySha256();
        reservation.expiresAtUnixMilliseconds = now + m_budget;
        m_reservation = reservation;
        (void)m_reservation.serialize(); // a malformed value fails here, not on the pipe
        m_state = NativeInstallSessionState::reserved;
        return m_reservation;
    } catch (...) {
        // A prepared transaction is undone here and ends as rolledBack, or as failed if the undo
        // throws. Without a completed prepare no rollback is tried: having no transaction at all
        // counts as rolledBack, while one that was obtained but mismatched or failed to prepare
        // counts as failed.
        if (prepared) {
            try {
                m_transaction->rollback();
                m_state = NativeInstallSessionState::rolledBack;
            } catch (...) {
                m_state = NativeInstallSessionState::failed;
            }
        } else {
            m_state = m_transaction ? NativeInstallSessionState::failed : NativeInstallSessionState::rolledBack;
        }
        throw;
    }
}

void NativeInstallSession::checkCommandBinding(const NativeInstallCommand &command, std::string_view operation) const
{
    // The expiry is not compared here; acceptCommitAfterExit tests it against the clock instead. A
    // mismatch throws without touching m_state, so the reservation stays open and can still be
    // rolled back.
    if (command.operation != operation || command.protocolVersion != m_reservation.protocolVersion
        || command.transactionId != m_reservation.transactionId || command.readyToken != m_reservation.readyToken
        || command.journalSha256 != m_reservation.journalSha256
        || command.helperEndpointIdentitySha256 != m_reservation.helperEndpointIdentitySha256)
        throw NativeInstallSessionError("reservation binding mismatch");
}

NativeInstallReservation NativeInstallSession::acceptCommitAfterExit(std::string_view commandFrame)
{
    if (m_state != NativeInstallSessionState::reserved)
        throw NativeInstallSessionError(kInvalidState);
    const NativeInstallCommand command = NativeInstallCommand::parse(commandFrame);
    checkCommandBinding(command, kCommitAfterExit);
    // The expiry millisecond itself is still in time: reserved at 5000 with a budget of 1000, a
    // commit at 6000 is accepted and one at 6001 is rolled back.
    if (m_clock() > m_reservation.expiresAtUnixMilliseconds) {
        rollbackFrom(NativeInstallSessionState::reserved);
        throw NativeInstallSessionError("reservation expired before commit");
    }
    // The state changes only after this call returns. If it throws, the session is still reserved
    // and rollbackFrom(reserved) still applies.
    m_transaction->acceptCommit();
    m_state = NativeInstallSessionState::commitAccepted;
    return m_reservation;
}

NativeInstallResult NativeInstallSession::cancelReservationStep(std::string_view commandFrame)
{
    if (m_state != NativeInstallSessionState::reserved)
        throw NativeInstallSessionError(kInvalidState);
    const NativeInstallCommand command = NativeInstallCommand::parse(commandFrame);
    checkCommandBinding(command, kCancelReservation);
    return rollbackFrom(NativeInstallSessionState::reserved);
}

NativeInstallResult NativeInstallSession::rollbackFrom(NativeInstallSessionState expected)
{
    if (m_state != expected || !m_transaction)
        throw NativeInstallSessionError(kInvalidState);
    // Set before the call, so that neither a second rollbackFrom nor the destructor repeats a
    // rollback that throws.
    m_state = NativeInstallSessionState::rollingBack;
    try {
        m_transaction->rollback();
    } catch (...) {
        m_state = NativeInstallSessionState::failed;
        throw;
    }
    m_state = NativeInstallSessionState::rolledBack;
    NativeInstallResult result;
    result.protocolVersion = 1;
    result.transactionId = m_reservation.transactionId;
    result.resultCode = std::string(wireName(NativeInstallResultCode::rolledBack));
    result.verifiedOutcome = std::string(wireName(NativeInstallVerifiedOutcome::oldTarget));
    result.journalSha256 = m_reservation.journalSha256;
    return result;
}

void NativeInstallSession::commitInstall()
{
    if (m_state != NativeInstallSessionState::commitAccepted)
        throw NativeInstallSessionError(kInvalidState);
    // From here on both rollbackFrom and the destructor refuse to undo, even when commit throws
    // halfway.
    m_state = NativeInstallSessionState::committing;
    try {
        m_transaction->commit();
    } catch (...) {
        m_state = NativeInstallSessionState::failed;
        throw;
    }
    m_state = NativeInstallSessionState::completed;
}

void runOneShotSession(NativeInstallSession &session, NativeInstallCallerExitMonitorFactoryV1 &monitorFactory,
                       NativeInstallWireChannelV1 &channel, std::string_view firstFrame)
{
    // Tells the handler below what is left to undo: 0 nothing, 1 an open reservation, 2 an
    // accepted commit, 3 a commit under way, 4 finished. Phases 0, 3 and 4 lead to no rollback.
    int phase = 0;
    try {
        const NativeInstallRequest request = NativeInstallRequest::parse(firstFrame);
        // The caller is bound to the pipe's server before anything is authorized.
        const std::unique_ptr<NativeInstallCallerExitMonitorV1> monitor = monitorFactory.createMonitor(request.caller);
        if (!monitor)
            throw NativeInstallSessionError("caller exit monitor is unavailable");

        // If this throws, phase is still 0, because reserveInstall has already done its own
        // cleanup.
        const NativeInstallReservation reservation = session.reserveInstall(firstFrame);
        phase = 1;
        channel.writeFrame(reservation.serialize());

        const std::string commandFrame = channel.readFrame(reservation.expiresAtUnixMilliseconds);
        const NativeInstallCommand command = NativeInstallCommand::parse(commandFrame);
        if (command.operation == kCommitAfterExit) {
            const NativeInstallReservation acknowledged = session.acceptCommitAfterExit(commandFrame);
            // Raised before the write, so that a failed acknowledgement or an exception from the
            // wait rolls back from commitAccepted.
            phase = 2;
            channel.writeFrame(acknowledged.serialize());
            monitor->waitForExit(reservation.expiresAtUnixMilliseconds);
            phase = 3;
            session.commitInstall();
            phase = 4;
            // The caller has gone; the outcome is read later through the
            // persistent transaction status.
        } else if (command.operation == kCancelReservation) {
            const NativeInstallResult result = session.cancelReservationStep(commandFrame);
            // The rollback is already done, so a failure to send its result must not start
            // another.
            phase = 4;
            channel.writeFrame(result.serialize());
        } else {
            throw NativeInstallWireError("unsupportedOperation");
        }
    } catch (...) {
        try {
            // The session may already have moved on, as after an expired commit. rollbackFrom then
            // throws on the state check, and that error is dropped in favour of the first.
            if (phase == 1)
                session.rollbackFrom(NativeInstallSessionState::reserved);
            else if (phase == 2)
                session.rollbackFrom(NativeInstallSessionState::commitAccepted);
        } catch (...) {
            // The first error is the one the caller learns about.
        }
        throw;
    }
}

} // namespace vornel::runtime::internal
