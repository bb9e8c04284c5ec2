#pragma once

#include "core/single_flight.h"
#include "state/session_core.h"

#include <QCoro/QCoroTask>

#include <functional>

namespace velmira::session_detail {

class SessionCredentialKeeper;

// Signing in and out: the manual login, the silent restore at start, the
// silent re-login when the token expired, and the logout. Each raises the
// generation so that work of the session before it drops its results.
class SessionSignIn {
public:
    SessionSignIn(SessionCore &core, SessionCredentialKeeper &credentials) : m_core(core), m_credentials(credentials)
    {
    }

    // Called once a login of `generation` holds, to load the user's data.
    std::function<void(qint64 generation, QString username)> signedIn;
    // The user's local data other than the saved account, removed at logout;
    // false when some of it stayed.
    std::function<QCoro::Task<bool>()> clearLocalUserData;

    QCoro::Task<> login(QString username, QString password);
    // Callers that come while a restore runs wait for the same one.
    QCoro::Task<> restoreSessionIfPossible();
    QCoro::Task<> logout();
    // Concurrent callers share one re-login; a null session when none could be had.
    QCoro::Task<AuthSessionPtr> refreshSessionFromSavedCredentials();

private:
    enum class LoginOutcome { succeeded, cancelled, transientFailure, permanentFailure };

    QCoro::Task<AuthSessionPtr> loginWithRetry(qint64 generation, QString username, QString password);
    QCoro::Task<LoginOutcome> performLogin(QString username, QString password, bool saveOnSuccess,
                                           bool clearSavedOnRejection);
    QCoro::Task<> performRestore();
    QCoro::Task<> performLogout();
    QCoro::Task<AuthSessionPtr> doRefreshSession();

    SessionCore &m_core;
    SessionCredentialKeeper &m_credentials;
    SingleFlight<AuthSessionPtr> m_sessionRefresh;
    SingleFlight<void> m_restore;
    SingleFlight<void> m_logout;
};

} // namespace velmira::session_detail
