/*
 * Checks for app updates through a driver and publishes the result as a state that listeners read
 * again on changed(). The controller builds its driver on first use, runs one automatic check as
 * part of initialization, and copies the driver's state after its signals and awaited calls. The
 * website driver passes the installed build number to a version service and opens a found
 * release's download page. Both classes end a lifetime in dispose(), and their coroutines test a
 * guard after an await before they touch members, because the object may be gone by then.
 */
#include "state/app_update_controller.h"

#include "core/clock.h"
#include "services/app_version_service.h"
#include "services/native_actions.h"

#include <QCoro/QCoroQml>

#include <stdexcept>

namespace velmira {

namespace {

// Built on first use and kept until the program exits, so a driver may refer to it for as long as
// it lives.
const NativeActions &desktopActions()
{
    static const NativeActions actions;
    return actions;
}

// In microseconds to match microsUntil(). An interval of one hour, for instance, would be
// 3,600,000,000, too large for 32 bits.
constexpr qint64 kAutomaticCheckIntervalMicros =
    std::chrono::duration_cast<std::chrono::microseconds>(AppUpdateController::kAutomaticCheckInterval).count();

} // namespace

WebsiteAppUpdateDriver::WebsiteAppUpdateDriver(std::shared_ptr<AppVersionService> service,
                                               const NativeActions &actions, BuildNumberSource buildNumber,
                                               AppUpdatePlatform platform, QObject *parent)
    : AppUpdateDriver(parent),
      m_service(std::move(service)),
      m_actions(actions),
      m_buildNumber(std::move(buildNumber)),
      m_platform(platform),
      m_state(AppUpdateState::idle())
{
    // Checked once here because check() and dispose() use the service without testing it.
    if (!m_service)
        throw std::invalid_argument("WebsiteAppUpdateDriver needs a version service");
}

WebsiteAppUpdateDriver::~WebsiteAppUpdateDriver()
{
    dispose();
}

// Nothing to prepare; it completes without suspending, and the controller goes straight on to its
// first check.
QCoro::Task<> WebsiteAppUpdateDriver::initialize()
{
    co_return;
}

void WebsiteAppUpdateDriver::setState(AppUpdateState::Ref state)
{
    if (!m_lifetime.alive() || state == m_state)
        return;
    m_state = std::move(state);
    Q_EMIT changed();
}

QCoro::Task<AppUpdateCheckOutcome> WebsiteAppUpdateDriver::check()
{
    const Lifetime::Guard alive = m_lifetime.guard();
    // Keeps the service (and its HTTP client) alive while the check runs,
    // even if the driver goes away meanwhile.
    const std::shared_ptr<AppVersionService> service = m_service;
    setState(AppUpdateState::checking());
    try {
        // An injected source takes precedence over the package's own number. "42" parses to 42,
        // while "1.2" or an empty text leaves isInteger false and ends in the unsupported state
        // without asking the service.
        const QString text = (m_buildNumber ? m_buildNumber() : AppPackageInfo::current().buildNumber).trimmed();
        bool isInteger = false;
        const qint64 installed = text.toLongLong(&isInteger);
        if (!isInteger) {
            setState(AppUpdateState::unsupported());
            co_return AppUpdateCheckOutcome::unsupported;
        }
        std::optional<AppUpdateRelease> release = co_await service->check(installed, m_platform);
        // Only locals are used up to this return, since the members may already be destroyed.
        if (!alive)
            co_return AppUpdateCheckOutcome::failed;
        if (!release) {
            // Forgetting the release makes a later openDownloadPage() do nothing.
            m_lastRelease.reset();
            setState(AppUpdateState::upToDate());
            co_return AppUpdateCheckOutcome::upToDate;
        }
        // Copied before the move below. It also outlasts the state: a later check that fails
        // replaces the state but keeps this release, so its page can still be opened.
        m_lastRelease = *release;
        setState(AppUpdateState::available(std::move(*release)));
        co_return AppUpdateCheckOutcome::available;
    } catch (const std::exception &) {
        // The reason is not kept: the state is all the client shows.
    }
    // The exception may have arrived after dispose(), so the guard is tested here as well.
    if (alive)
        setState(AppUpdateState::failed(std::nullopt, AppUpdateRetryAction::check));
    co_return AppUpdateCheckOutcome::failed;
}

QCoro::Task<> WebsiteAppUpdateDriver::openDownloadPage()
{
    if (!m_lastRelease || !m_lifetime.alive())
        co_return;
    const Lifetime::Guard alive = m_lifetime.guard();
    // A copy, because a check that runs during the await can reset or replace m_lastRelease.
    const AppUpdateRelease release = *m_lastRelease;
    bool opened = false;
    try {
        // Refuses anything but http(s) and reports a browser that could not
        // be started as a failure.
        co_await m_actions.openExternalUrl(release.downloadUrl.toString(QUrl::FullyEncoded));
        opened = true;
    } catch (const std::exception &) {
    }
    if (!alive)
        co_return;
    // Success returns to available, which also clears an earlier failure. A failure keeps the
    // release, so the retry can open the same page.
    setState(opened ? AppUpdateState::available(release)
                    : AppUpdateState::failed(release, AppUpdateRetryAction::openWebsite));
}

// The lifetime ends before the service is closed, so a check that close() interrupts finds its
// guard dead and emits nothing. A second call, such as the destructor's after an explicit one,
// returns at once.
void WebsiteAppUpdateDriver::dispose()
{
    if (!m_lifetime.alive())
        return;
    m_lifetime.end();
    m_service->close();
}

AppUpdateController::AppUpdateController(DriverFactory driverFactory, Clock *clock, QObject *parent)
    : QObject(parent),
      m_driverFactory(driverFactory ? std::move(driverFactory) : defaultDriverFactory()),
      m_clock(clock ? *clock : SystemClock::instance()),
      m_state(AppUpdateState::idle())
{
    QCoro::Qml::registerTypes();
}

AppUpdateController::~AppUpdateController()
{
    dispose();
}

AppUpdateController::DriverFactory AppUpdateController::defaultDriverFactory()
{
    return []() -> std::shared_ptr<AppUpdateDriver> {
        return std::make_shared<WebsiteAppUpdateDriver>(std::make_shared<AppVersionService>(), desktopActions());
    };
}

QString AppUpdateController::retryActionName() const
{
    if (m_state->kind() != AppUpdateState::Kind::failed)
        return QString();
    return m_state->retryAction() == AppUpdateRetryAction::openWebsite ? QStringLiteral("openWebsite")
                                                                      : QStringLiteral("check");
}

// Without a release the invalid QVariant reaches QML as undefined.
QVariant AppUpdateController::releaseVariant() const
{
    const std::optional<AppUpdateRelease> &release = m_state->release();
    return release ? QVariant(release->toVariantMap()) : QVariant();
}

void AppUpdateController::setState(AppUpdateState::Ref state)
{
    if (!m_lifetime.alive() || state == m_state)
        return;
    m_state = std::move(state);
    Q_EMIT changed();
}

// Serves both as the slot for the driver's signal and as a direct call after an await; the repeat
// is harmless because setState() ignores a state it already holds.
void AppUpdateController::copyDriverState()
{
    if (m_driver)
        setState(m_driver->state());
}

QCoro::Task<> AppUpdateController::initialize()
{
    // A local copy, so the await does not depend on the controller's member.
    const AsyncOutcome<void> initialized = m_initialized;
    if (!m_initializationStarted) {
        // Set before the call because the coroutine starts running inside it. The flag is not
        // cleared, so later callers share the one outcome, even after a failure.
        m_initializationStarted = true;
        runInitialization(); // runs on by itself; `initialized` reports its end
    }
    co_await initialized;
}

QCoro::Task<> AppUpdateController::runInitialization()
{
    const Lifetime::Guard alive = m_lifetime.guard();
    AsyncOutcome<void> initialized = m_initialized;
    try {
        std::shared_ptr<AppUpdateDriver> driver = m_driverFactory();
        if (!driver)
            throw std::runtime_error("the update driver factory made no driver");
        if (alive) {
            m_driver = driver;
            connect(driver.get(), &AppUpdateDriver::changed, this, &AppUpdateController::copyDriverState);
            co_await driver->initialize();
            if (alive) {
                copyDriverState();
                // m_driver must be set by now. Otherwise checkForUpdates() would await
                // initialize(), whose outcome is only set at the end of this function, and neither
                // would finish.
                co_await checkForUpdates(false);
            }
        } else {
            driver->dispose();
        }
    } catch (const std::exception &) {
        if (alive)
            setState(AppUpdateState::failed(std::nullopt, AppUpdateRetryAction::check));
    }
    // Reached after success and after a caught failure alike; without it everyone awaiting
    // initialize() would hang.
    initialized.setValue();
}

QCoro::Task<AppUpdateCheckOutcome> AppUpdateController::checkForUpdates(bool manual)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    if (!m_driver) {
        // This includes an automatic check, so the requested one runs after it. The manual flag is
        // recorded below for the same reason: set earlier, it would be overwritten with false.
        co_await initialize();
        if (!alive || !m_driver)
            co_return AppUpdateCheckOutcome::failed;
    }
    // Recorded silently: the driver's next state carries it to listeners.
    // Notifying here would show the prompt listener the previous check's
    // release as if this automatic check had just found it.
    m_lastCheckWasManual = manual;
    // Holds the driver for the whole check, even if the controller is destroyed meanwhile.
    const std::shared_ptr<AppUpdateDriver> driver = m_driver;
    const AppUpdateCheckOutcome outcome = co_await driver->check();
    if (!alive)
        co_return outcome;
    // A failed automatic check leaves the time alone and so stays due; a manual check does not
    // postpone the next automatic one.
    if (!manual && outcome != AppUpdateCheckOutcome::failed)
        m_lastAutomaticCheckAt = m_clock.now();
    copyDriverState();
    co_return outcome;
}

QCoro::Task<> AppUpdateController::checkAutomaticallyIfDue()
{
    const Lifetime::Guard alive = m_lifetime.guard();
    // On the first call this runs the initial check. If that got an answer, the time is fresh and
    // the test below returns; if it failed, no time is recorded and a new check may follow.
    co_await initialize();
    if (!alive)
        co_return;
    // Strictly less: with a one-hour interval and a check at 10:00, a call at 10:59 returns and
    // one at 11:00 goes on.
    if (m_lastAutomaticCheckAt
        && m_lastAutomaticCheckAt->microsUntil(m_clock.now()) < kAutomaticCheckIntervalMicros)
        co_return;
    if (isBusy())
        co_return;
    co_await checkForUpdates(false);
}

QCoro::Task<bool> AppUpdateController::openDownloadPage()
{
    if (!m_driver || !m_lifetime.alive())
        co_return false;
    const Lifetime::Guard alive = m_lifetime.guard();
    const std::shared_ptr<AppUpdateDriver> driver = m_driver;
    co_await driver->openDownloadPage();
    if (alive)
        copyDriverState();
    // Reads the local driver, not m_state, because the controller may be gone after the await.
    co_return driver->state()->kind() != AppUpdateState::Kind::failed;
}

QCoro::QmlTask AppUpdateController::checkManually()
{
    // The lambda captures nothing and takes the controller as a parameter: parameters are copied
    // into the coroutine frame, while captures would die with the temporary closure at the end of
    // this statement.
    return [](AppUpdateController *self) -> QCoro::Task<QVariant> {
        co_return appUpdateCheckOutcomeName(co_await self->checkForUpdates(true));
    }(this);
}

QCoro::QmlTask AppUpdateController::openDownloadPageFromQml()
{
    return [](AppUpdateController *self) -> QCoro::Task<QVariant> {
        co_return QVariant(co_await self->openDownloadPage());
    }(this);
}

void AppUpdateController::dispose()
{
    if (!m_lifetime.alive())
        return;
    m_lifetime.end();
    if (m_driver) {
        // Disconnected first, so nothing the driver emits while shutting down reaches this object.
        disconnect(m_driver.get(), nullptr, this, nullptr);
        m_driver->dispose();
    }
}

} // namespace velmira
