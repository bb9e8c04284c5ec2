/*
 * Decides which entry screen shows, from the state of the session. start() connects to the session
 * and the app's lifecycle, tries to restore the saved session and begins a repeating heartbeat;
 * later session and lifecycle changes arrive through the handlers. Two generation counters, one
 * for restores and one for heartbeats, let a suspended coroutine see that a newer run has taken
 * its place. The last owner is remembered so that a change of account can be told from other
 * session changes.
 */
#include "pages/app_entry_page.h"

#include "core/clock.h"
#include "core/detached_task.h"
#include "core/failure_log.h"
#include "core/logging.h"
#include "state/session_owner.h"

#include <utility>

namespace velmira {

AppEntryPageState::AppEntryPageState(QObject *parent) : QObject(parent) {}

AppEntryPageState::~AppEntryPageState()
{
    cancelHeartbeat();
}

void AppEntryPageState::setShellController(RootShellController *shell)
{
    if (m_shell == shell)
        return;
    m_shell = shell;
    Q_EMIT shellControllerChanged();
}

void AppEntryPageState::setEnvironment(ShellEnvironment *environment)
{
    if (m_environment == environment)
        return;
    m_environment = environment;
    Q_EMIT environmentChanged();
}

// No value means nobody is signed in. Account changes are found by comparing these normalized
// names.
std::optional<QString> AppEntryPageState::loggedInOwner() const
{
    if (!m_session || !m_session->isLoggedIn())
        return std::nullopt;
    return normalizedOwner(sessionUserName(*m_session));
}

QString AppEntryPageState::screen() const
{
    if (!m_initialRestoreDone)
        return QStringLiteral("restore");
    if (m_session && m_session->isLoggedIn())
        return QStringLiteral("shell");
    return QStringLiteral("login");
}

void AppEntryPageState::listenTo(AppSessionController *session)
{
    if (session)
        connect(session, &AppSessionController::changed, this, &AppEntryPageState::handleSessionChanged);
}

void AppEntryPageState::start()
{
    // A second run would connect the handlers twice.
    if (m_started)
        return;
    m_started = true;
    m_lastOwner = loggedInOwner();
    m_lifecycle = &ShellEnvironment::orSystem(m_environment).lifecycle();
    connect(m_lifecycle, &AppLifecycle::stateChanged, this, &AppEntryPageState::handleLifecycle);
    listenTo(m_session);
    runInitialRestore();
    startHeartbeat();
}

void AppEntryPageState::setSession(AppSessionController *session)
{
    if (m_session == session)
        return;
    if (m_session)
        disconnect(m_session, nullptr, this, nullptr);
    m_session = session;
    Q_EMIT sessionChanged();
    // Before start() the session is only stored; start() then connects and restores it.
    if (!m_started)
        return;
    listenTo(session);
    // Stores the new session's account and yields the old one, which tells below whether anybody
    // was signed in before.
    const std::optional<QString> previous = std::exchange(m_lastOwner, loggedInOwner());
    if (m_shell)
        m_shell->reset();
    m_initialRestoreDone = false;
    if (previous)
        Q_EMIT accountLeft();
    Q_EMIT changed();
    runInitialRestore();
}

QCoro::Task<> AppEntryPageState::runInitialRestore()
{
    // Counted before the null check, so that setting the session to null also retires a restore
    // still running.
    const quint64 generation = ++m_restoreGeneration;
    const Lifetime::Guard alive = m_lifetime.guard();
    QPointer<AppSessionController> session = m_session;
    if (!session)
        co_return;
    try {
        co_await session->restoreSessionIfPossible();
    } catch (...) {
        // The login page shows instead.
        logCurrentFailure(lcSession, QStringLiteral("restoring the session"), QtInfoMsg);
    }
    // A restore of a session object the page no longer shows must not end
    // the restore screen of the new one.
    if (!alive || generation != m_restoreGeneration || m_session != session || !session)
        co_return;
    m_initialRestoreDone = true;
    Q_EMIT changed();
}

// A return to the foreground restores the session without going back to the restore screen,
// because m_initialRestoreDone is left alone.
void AppEntryPageState::handleLifecycle(AppLifecycleState state)
{
    if (state == AppLifecycleState::resumed) {
        if (m_session)
            startDetached(m_session->restoreSessionIfPossible(), lcApp, "restoreSessionIfPossible");
        startHeartbeat();
    } else {
        cancelHeartbeat();
    }
}

void AppEntryPageState::handleSessionChanged()
{
    const std::optional<QString> owner = loggedInOwner();
    // The shell keeps its place only while the same account stays signed in.
    if (!(owner && owner == m_lastOwner) && m_shell)
        m_shell->reset();
    // Going from A to B or from A to nobody counts as leaving; from nobody to A does not.
    const bool left = m_lastOwner && owner != m_lastOwner;
    m_lastOwner = owner;
    if (left)
        Q_EMIT accountLeft();
    Q_EMIT changed();
}

void AppEntryPageState::startHeartbeat()
{
    // Raises the generation, so an older loop that still waits will end instead of running beside
    // the new one.
    cancelHeartbeat();
    m_heartbeatRunning = true;
    runHeartbeat(m_heartbeatGeneration);
}

void AppEntryPageState::cancelHeartbeat()
{
    ++m_heartbeatGeneration;
    m_heartbeatRunning = false;
}

QCoro::Task<> AppEntryPageState::runHeartbeat(quint64 generation)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    Clock *clock = &ShellEnvironment::orSystem(m_environment).clock();
    for (;;) {
        if (m_session)
            startDetached(m_session->sendUsageHeartbeat(), lcApp, "sendUsageHeartbeat");
        // A cancelled loop is not woken: it ends when its current delay is over, up to 120 seconds
        // later, and sends nothing more.
        co_await clock->delay(kHeartbeatInterval);
        if (!alive || generation != m_heartbeatGeneration)
            co_return;
    }
}

} // namespace velmira
