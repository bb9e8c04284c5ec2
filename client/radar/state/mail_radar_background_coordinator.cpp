/*
 * Ties a mail radar controller to whoever is signed in and keeps it fed with inbox changes and
 * poll ticks. A session change leads to `ensureReady`, which hands out the current controller,
 * joins a preparation under way or starts one; `initialize` then installs the controller and
 * activates monitoring. `m_generation` marks preparations made for an earlier session, and the
 * shared poll counter ends superseded polling loops. Coroutines that go on using the object after
 * a `co_await` take a lifetime guard first, because it may be gone when they resume.
 */
#include "radar/state/mail_radar_background_coordinator.h"

#include "core/clock.h"
#include "core/detached_task.h"
#include "core/failure_log.h"
#include "core/logging.h"
#include "assistant/services/ai_assistant_service.h"
#include "radar/services/mail_radar_analyzer.h"
#include "mail/services/mail_service.h"
#include "mail/services/mail_service_io.h"
#include "state/app_session_controller.h"

namespace velmira {

using namespace std::chrono_literals;

namespace {

// Used for comparing accounts, not for storing them: " User1 " and "user1" count as the same
// account, so a change of case or stray blanks does not restart the radar.
QString normalised(const QString &account)
{
    return account.trimmed().toLower();
}

} // namespace

MailRadarBackgroundCoordinator::MailRadarBackgroundCoordinator(RemoteAiAssistantService &service,
                                                               AppSessionController &session, Options options,
                                                               QObject *parent)
    : QObject(parent), m_service(&service), m_session(&session), m_options(std::move(options))
{
    // Filled in before anything is built from the options: the polling loop waits on this clock
    // and each controller receives the same pointer.
    if (!m_options.clock)
        m_options.clock = &SystemClock::instance();
    // One mail service serves the controllers of successive accounts. They hold it as a raw
    // pointer, and it is declared before `m_controller`, so it is destroyed after it.
    m_mailService = m_options.mailServiceFactory ? m_options.mailServiceFactory() : createPlatformMailService();
    m_analyzer = std::make_unique<PirraMailRadarAnalyzer>(*m_service);
}

MailRadarBackgroundCoordinator::~MailRadarBackgroundCoordinator()
{
    // Disposal comes first because it still works with the members. Ending the lifetime then makes
    // the guards of suspended coroutines read false, so they return instead of touching this
    // object.
    dispose();
    m_lifetime.end();
}

// False without a controller too, so a caller can use it as the one test for a controller that
// fits the session.
bool MailRadarBackgroundCoordinator::controllerMatchesSession() const
{
    return m_controller && normalised(m_controller->account()) == normalised(m_session->userName());
}

void MailRadarBackgroundCoordinator::start()
{
    // A second call does nothing, and neither does a call after disposal; otherwise the session
    // signal would be connected twice.
    if (m_started || m_disposed)
        return;
    m_started = true;
    // Connected before the first preparation begins, so a sign-out or account change during that
    // preparation is noticed.
    m_sessionConnection =
        connect(m_session, &AppSessionController::changed, this, &MailRadarBackgroundCoordinator::handleSessionChanged);
    Q_EMIT started();
    startDetached([](MailRadarBackgroundCoordinator *self) -> QCoro::Task<> {
        try {
            // A failure here is not final: the pending preparation is forgotten on failure, and
            // the next session change or scan request calls `ensureReady` again.
            co_await self->ensureReady();
        } catch (...) {
            logCurrentFailure(lcRadar, QStringLiteral("preparing the radar"), QtInfoMsg);
        }
    }(this), lcRadar, "start");
}

// Gives null when disposed or signed out. Otherwise it returns the controller that fits the
// session, waits for a preparation already running, or starts one, so callers arriving together
// share a single preparation. An error in the preparation is rethrown to each waiter.
QCoro::Task<MailRadarController *> MailRadarBackgroundCoordinator::ensureReady()
{
    if (m_disposed || !m_session->isLoggedIn())
        co_return nullptr;
    if (controllerMatchesSession())
        co_return m_controller.get();
    if (m_pendingInitialization) {
        // Waits on a copy, because the member is reset as soon as the preparation ends.
        const AsyncOutcome<MailRadarController *> pending = *m_pendingInitialization;
        co_return co_await pending;
    }
    AsyncOutcome<MailRadarController *> pending;
    // Stored before the task starts, so a call made while the preparation runs joins it instead of
    // starting a second.
    m_pendingInitialization = pending;
    const Lifetime::Guard alive = m_lifetime.guard();
    startDetached([](MailRadarBackgroundCoordinator *self, Lifetime::Guard alive, int generation,
                   AsyncOutcome<MailRadarController *> pending) -> QCoro::Task<> {
        try {
            MailRadarController *controller = co_await self->initialize(generation);
            // Cleared only while it is still this preparation's own outcome, and before the
            // waiters are resumed: one that calls `ensureReady` again must not find an outcome
            // that is already over.
            if (alive && self->m_pendingInitialization && self->m_pendingInitialization->sameAs(pending))
                self->m_pendingInitialization.reset();
            pending.setValue(controller);
        } catch (...) {
            if (alive && self->m_pendingInitialization && self->m_pendingInitialization->sameAs(pending))
                self->m_pendingInitialization.reset();
            pending.setException(std::current_exception());
        }
    }(this, alive, m_generation, pending), lcRadar, "ensureReady");
    co_return co_await pending;
}

// Builds and installs the controller for the session as it was when `generation` was current.
// After each long wait the generation is compared again, and a result for an earlier session is
// dropped as null.
QCoro::Task<MailRadarController *> MailRadarBackgroundCoordinator::initialize(int generation)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    // Read before the first wait; if the session changes while the credentials load, the
    // generation test below rejects the pair.
    const QString account = m_session->userName().trimmed();
    const std::optional<MailAccessCredentials> credentials = co_await m_session->loadMailAccessCredentials();
    if (!alive || m_disposed || generation != m_generation || account.isEmpty() || !credentials)
        co_return nullptr;
    MailRadarController::Dependencies dependencies;
    dependencies.analyzer = m_analyzer.get();
    dependencies.credentials = *credentials;
    dependencies.mailService = m_mailService.get();
    dependencies.gateway = m_service;
    dependencies.loginId = account;
    dependencies.preferences = m_options.preferences;
    dependencies.clock = m_options.clock;
    auto controller = std::make_unique<MailRadarController>(std::move(dependencies));
    co_await controller->initialize();
    // This controller was not installed, so nobody else will dispose of it; it has to be shut down
    // here before it is destroyed.
    if (!alive || m_disposed || generation != m_generation) {
        controller->dispose();
        co_return nullptr;
    }
    // Installed before activation below. The activation's scan calls `ensureReady`, which has to
    // find this controller; otherwise it would wait for the very preparation it is part of.
    m_controller = std::move(controller);
    m_radarConnection = connect(m_controller.get(), &MailRadarController::changed, this,
                                &MailRadarBackgroundCoordinator::handleRadarChanged);
    // The sender is the mail service, which outlasts the controller, so this connection does not
    // end with it. `resetRuntime` disconnects it; a leftover one would start two scans per inbox
    // change after an account change.
    m_inboxConnection = connect(&m_mailService->inboxChanges(), &MailInboxChanges::changed, this, [this] {
        startDetached([](MailRadarBackgroundCoordinator *self) -> QCoro::Task<> {
            try {
                co_await self->scanIfAllowed();
            } catch (...) {
                logCurrentFailure(lcRadar, QStringLiteral("scan after an inbox change"), QtInfoMsg);
            }
        }(this), lcRadar, "initialize");
    });
    // Announced before activation, so a view can show the stored items while the first scan is
    // still running.
    Q_EMIT changed();
    // With the radar on, this waits for the first scan as well, so callers joined to the
    // preparation resume after it. Callers arriving once the controller is installed get it at
    // once.
    co_await activateIfConsented();
    // Read from the member again rather than from a saved pointer: a reset during activation may
    // have removed the controller.
    co_return alive ? m_controller.get() : nullptr;
}

// Preparing the controller may already have activated it. `activateIfConsented` returns at once
// for an active radar, so calling it again starts no second polling loop.
QCoro::Task<> MailRadarBackgroundCoordinator::activateAfterConsent()
{
    MailRadarController *controller = co_await ensureReady();
    if (controller && controller->consented() && controller->enabled())
        co_await activateIfConsented();
}

QCoro::Task<> MailRadarBackgroundCoordinator::scanInBackground(std::optional<MailInboxMark> seen)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    try {
        MailRadarController *controller = co_await ensureReady();
        // Asks for consent only; whether the radar is switched on is checked by the two calls
        // below.
        if (!alive || !controller || !controller->consented())
            co_return;
        // A first activation scans by itself. The call after it passes `seen` on, so it can end
        // early when that scan has just settled the same inbox.
        co_await activateAfterConsent();
        if (alive)
            co_await scanIfAllowed(seen);
    } catch (...) {
        // A radar that cannot be built scans nothing; it says so in its view.
        logCurrentFailure(lcRadar, QStringLiteral("activating the radar after consent"), QtInfoMsg);
    }
}

QCoro::Task<bool> MailRadarBackgroundCoordinator::radarReady()
{
    co_return co_await ensureReady() != nullptr;
}

std::optional<MailMessageSummary> MailRadarBackgroundCoordinator::radarItemMail(const QString &key) const
{
    const std::optional<MailRadarItem> item = m_controller ? m_controller->item(key) : std::nullopt;
    if (!item)
        return std::nullopt;
    return item->toSummary();
}

QCoro::Task<std::optional<MailMessageDetail>> MailRadarBackgroundCoordinator::loadRadarItemMail(QString key)
{
    const QPointer<MailRadarController> owner = m_controller.get();
    const std::optional<MailRadarItem> item = owner ? owner->item(key) : std::nullopt;
    if (!item)
        co_return std::nullopt;
    co_return co_await owner->loadMessageDetail(*item);
}

// Prepares nothing: without a controller for the current account it does nothing. The controller
// decides whether a pass is due and runs it detached, so the view does not wait.
void MailRadarBackgroundCoordinator::scanIfConsented()
{
    MailRadarController *controller = m_controller.get();
    if (m_disposed || !controller || !controllerMatchesSession() || !controller->consented())
        return;
    controller->scanWhenShown();
}

void MailRadarBackgroundCoordinator::handleSessionChanged()
{
    if (m_disposed)
        return;
    if (!m_session->isLoggedIn() || (m_controller && !controllerMatchesSession())) {
        // Raised at once, not in the detached task, so that a preparation still running for the
        // previous session already fails its next generation test.
        ++m_generation;
        startDetached([](MailRadarBackgroundCoordinator *self) -> QCoro::Task<> {
            try {
                co_await self->restartForCurrentSession();
            } catch (...) {
                logCurrentFailure(lcRadar, QStringLiteral("restarting the radar for the current session"));
            }
        }(this), lcRadar, "handleSessionChanged");
        return;
    }
    // Reached when signed in with a fitting controller or none: the first case returns at once
    // from `ensureReady`, the second prepares one.
    startDetached([](MailRadarBackgroundCoordinator *self) -> QCoro::Task<> {
        try {
            co_await self->ensureReady();
        } catch (...) {
            logCurrentFailure(lcRadar, QStringLiteral("preparing the radar"), QtInfoMsg);
        }
    }(this), lcRadar, "handleSessionChanged");
}

// Tears the old runtime down, waits out an old preparation and only then prepares again. Without
// that wait `ensureReady` would join the outdated preparation and receive its null.
QCoro::Task<> MailRadarBackgroundCoordinator::restartForCurrentSession()
{
    const Lifetime::Guard alive = m_lifetime.guard();
    co_await resetRuntime();
    if (!alive)
        co_return;
    if (m_pendingInitialization) {
        const AsyncOutcome<MailRadarController *> pending = *m_pendingInitialization;
        try {
            co_await pending;
        } catch (...) {
            // A new preparation follows for the current session.
            logCurrentFailure(lcRadar, QStringLiteral("the previous preparation of the radar"), QtDebugMsg);
        }
    }
    // The session is read again because the user may have signed out during the waits above.
    if (alive && !m_disposed && m_session->isLoggedIn())
        co_await ensureReady();
}

QCoro::Task<> MailRadarBackgroundCoordinator::resetRuntime()
{
    // Ends the polling loop: it compares its own number with this counter before each refresh.
    ++*m_pollGeneration;
    m_active = false;
    m_inboxMonitoring = false;
    disconnect(m_inboxConnection);
    // A local owner keeps the service alive through the wait even if the coordinator is destroyed
    // meanwhile.
    std::shared_ptr<MailService> service = m_mailService;
    const Lifetime::Guard alive = m_lifetime.guard();
    co_await service->stopInboxMonitoring();
    if (!alive)
        co_return;
    // Moving the pointer out empties `m_controller` first, so nothing that runs during disposal is
    // handed the outgoing controller.
    if (std::unique_ptr<MailRadarController> controller = std::move(m_controller)) {
        disconnect(m_radarConnection);
        controller->dispose();
        // Scans still finishing hold no reference to it past their next check.
        controller.release()->deleteLater();
    }
    if (!m_disposed)
        Q_EMIT changed();
}

// The controller also signals scan progress here, so work starts only when the wanted state
// differs from `m_active`. Both coroutines set that flag before their first wait, so a burst of
// signals starts one change.
void MailRadarBackgroundCoordinator::handleRadarChanged()
{
    if (!m_controller || m_disposed)
        return;
    const bool on = m_controller->consented() && m_controller->enabled();
    if (on && !m_active) {
        startDetached([](MailRadarBackgroundCoordinator *self) -> QCoro::Task<> {
            try {
                co_await self->activateIfConsented();
            } catch (...) {
                logCurrentFailure(lcRadar, QStringLiteral("activating the radar"), QtInfoMsg);
            }
        }(this), lcRadar, "handleRadarChanged");
    } else if (!on && m_active) {
        startDetached([](MailRadarBackgroundCoordinator *self) -> QCoro::Task<> {
            try {
                co_await self->deactivateMonitoring();
            } catch (...) {
                logCurrentFailure(lcRadar, QStringLiteral("deactivating the radar monitoring"), QtInfoMsg);
            }
        }(this), lcRadar, "handleRadarChanged");
    }
}

QCoro::Task<> MailRadarBackgroundCoordinator::activateIfConsented()
{
    if (!m_controller || !m_controller->consented() || !m_controller->enabled() || m_disposed || m_active)
        co_return;
    // Set before the waits below, so a second call entering meanwhile returns instead of
    // activating again.
    m_active = true;
    // Started ahead of the inbox monitoring, so that a monitoring start that fails is tried again
    // at a later tick.
    startFallbackPolling();
    const Lifetime::Guard alive = m_lifetime.guard();
    co_await ensureInboxMonitoring();
    if (alive)
        co_await scanIfAllowed();
}

// Keeps the controller and the inbox connection, unlike `resetRuntime`. An inbox signal that still
// arrives scans nothing, since `scanIfAllowed` checks consent and the switch.
QCoro::Task<> MailRadarBackgroundCoordinator::deactivateMonitoring()
{
    ++*m_pollGeneration;
    m_active = false;
    m_inboxMonitoring = false;
    std::shared_ptr<MailService> service = m_mailService;
    co_await service->stopInboxMonitoring();
}

void MailRadarBackgroundCoordinator::startFallbackPolling()
{
    // Makes older loops outdated. With the counter at 4 this loop gets 5; a deactivation raises it
    // to 6, and the loop ends when its delay is over.
    const int generation = ++*m_pollGeneration;
    startDetached([](MailRadarBackgroundCoordinator *self, Lifetime::Guard alive, std::shared_ptr<int> current,
                   int generation, Clock *clock) -> QCoro::Task<> {
        for (;;) {
            // The wait comes first because activation already scans once; the first refresh
            // follows 120 s later.
            co_await clock->delay(120s);
            if (!alive || *current != generation)
                co_return;
            try {
                co_await self->refresh();
            } catch (...) {
                // Tried again at the next tick.
                logCurrentFailure(lcRadar, QStringLiteral("periodic radar refresh"), QtInfoMsg);
            }
            // Tested again after the refresh, during which the radar may have been switched off,
            // so an outdated loop does not wait another 120 s.
            if (!alive || *current != generation)
                co_return;
        }
    }(this, m_lifetime.guard(), m_pollGeneration, generation, m_options.clock), lcRadar, "startFallbackPolling");
}

// Monitoring comes first: a start that failed earlier is repeated here, and the scan then runs
// whether or not it succeeded.
QCoro::Task<> MailRadarBackgroundCoordinator::refresh()
{
    const Lifetime::Guard alive = m_lifetime.guard();
    co_await ensureInboxMonitoring();
    if (alive)
        co_await scanIfAllowed();
}

QCoro::Task<> MailRadarBackgroundCoordinator::ensureInboxMonitoring()
{
    if (m_inboxMonitoring || m_disposed || !m_controller || !m_controller->consented() || !m_controller->enabled())
        co_return;
    const Lifetime::Guard alive = m_lifetime.guard();
    std::shared_ptr<MailService> service = m_mailService;
    try {
        // The flag below is set only once this has succeeded, so a failure leaves it false and the
        // next refresh tries again.
        co_await service->startInboxMonitoring(m_controller->credentials());
        if (alive)
            m_inboxMonitoring = true;
    } catch (...) {
        // Tried again at the next tick.
        logCurrentFailure(lcRadar, QStringLiteral("starting the inbox monitoring"), QtInfoMsg);
    }
}

// Scans when the radar is consented and on and the assistant is enabled for the account. With
// `seen` the controller may find that nothing changed; without it an ordinary scan is requested.
// Errors of the scan end here.
QCoro::Task<> MailRadarBackgroundCoordinator::scanIfAllowed(std::optional<MailInboxMark> seen)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    MailRadarController *controller = co_await ensureReady();
    if (!alive || !controller || !controller->consented() || !controller->enabled())
        co_return;
    const QString account = controller->account().trimmed();
    if (account.isEmpty())
        co_return;
    try {
        if (!co_await m_service->isEnabled(account))
            co_return;
        // The controller may have been replaced during the question to the service, so the pointer
        // is compared with the installed one before it is used.
        if (alive && m_controller.get() == controller)
            co_await (seen ? controller->scanAfterInboxRefresh(*seen) : controller->scan());
    } catch (...) {
        // The controller shows its own scan errors.
        logCurrentFailure(lcRadar, QStringLiteral("scan"), QtDebugMsg);
    }
}

void MailRadarBackgroundCoordinator::dispose()
{
    // The destructor calls this again after an explicit disposal, so the second call must do
    // nothing.
    if (m_disposed)
        return;
    m_disposed = true;
    disconnect(m_sessionConnection);
    ++*m_pollGeneration;
    disconnect(m_inboxConnection);
    if (m_mailService) {
        // The detached task holds the service and not this object, because stopping and closing
        // may finish after the coordinator is destroyed.
        std::shared_ptr<MailService> service = m_mailService;
        startDetached([](std::shared_ptr<MailService> service) -> QCoro::Task<> {
            try {
                co_await service->stopInboxMonitoring();
                co_await service->close();
            } catch (...) {
                // The radar is gone; its service closes however it can.
                logCurrentFailure(lcRadar, QStringLiteral("stopping the inbox monitoring"), QtInfoMsg);
            }
        }(service), lcRadar, "dispose");
    }
    if (m_controller) {
        disconnect(m_radarConnection);
        // Disposed but still owned, so a pointer taken from `controller()` stays valid until the
        // coordinator itself is destroyed.
        m_controller->dispose();
    }
}

} // namespace velmira
