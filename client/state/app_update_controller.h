// Update checks and the prompt state they leave.
#pragma once

#include "core/instant.h"
#include "core/lifetime.h"
#include "models/app_update.h"

#ifndef Q_MOC_RUN
#include "core/async_outcome.h"

#include <QCoro/QCoroQmlTask>
#include <QCoro/QCoroTask>
#endif
#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace QCoro {
struct QmlTask;
}

namespace velmira {

class AppVersionService;
class Clock;
class NativeActions;

// Runs update checks and opens the download page; holds the resulting state
// and emits changed() on every change of it.
class AppUpdateDriver : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual AppUpdateState::Ref state() const = 0;
    virtual QCoro::Task<> initialize() = 0;
    virtual QCoro::Task<AppUpdateCheckOutcome> check() = 0;
    virtual QCoro::Task<> openDownloadPage() = 0;
    virtual void dispose() = 0;

Q_SIGNALS:
    void changed();
};

// The desktop driver: checks the update website's manifest against the
// installed build and opens the release's download page in the system
// browser. Every failure becomes a failed state, never an exception.
class WebsiteAppUpdateDriver final : public AppUpdateDriver {
    Q_OBJECT
public:
    // The installed build number as the package states it; may throw.
    using BuildNumberSource = std::function<QString()>;

    // `actions` must outlive the driver. An empty source reads the build's
    // own package information.
    WebsiteAppUpdateDriver(std::shared_ptr<AppVersionService> service, const NativeActions &actions,
                           BuildNumberSource buildNumber = {},
                           AppUpdatePlatform platform = AppUpdatePlatform::windows, QObject *parent = nullptr);
    ~WebsiteAppUpdateDriver() override;

    AppUpdateState::Ref state() const override { return m_state; }
    // Nothing to prepare on the desktop.
    QCoro::Task<> initialize() override;
    QCoro::Task<AppUpdateCheckOutcome> check() override;
    QCoro::Task<> openDownloadPage() override;
    // Closes the service's HTTP client; later results change nothing.
    void dispose() override;

    const std::optional<AppUpdateRelease> &lastRelease() const { return m_lastRelease; }

private:
    void setState(AppUpdateState::Ref state);

    std::shared_ptr<AppVersionService> m_service;
    const NativeActions &m_actions;
    BuildNumberSource m_buildNumber;
    AppUpdatePlatform m_platform;
    AppUpdateState::Ref m_state;
    std::optional<AppUpdateRelease> m_lastRelease;
    Lifetime m_lifetime;
};

// The update feature as the rest of the client sees it: the start-up check,
// the automatic check on returning to the foreground, manual checks and the
// status label. Owned and disposed by the application object.
class AppUpdateController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Created by the application object.")
    Q_PROPERTY(QString statusLabel READ statusLabel NOTIFY changed)
    Q_PROPERTY(bool isBusy READ isBusy NOTIFY changed)
    Q_PROPERTY(QString stateKind READ stateKind NOTIFY changed)
    // "check" or "openWebsite" for a failed state, else "".
    Q_PROPERTY(QString retryAction READ retryActionName NOTIFY changed)
    // The state's release as a map (see AppUpdateRelease::toVariantMap), or null.
    Q_PROPERTY(QVariant release READ releaseVariant NOTIFY changed)
    Q_PROPERTY(bool lastCheckWasManual READ lastCheckWasManual NOTIFY changed)

public:
    using DriverFactory = std::function<std::shared_ptr<AppUpdateDriver>()>;

    // An automatic check runs only when the last automatic check that did
    // not fail is at least this old.
    static constexpr std::chrono::hours kAutomaticCheckInterval{6};

    // The default factory makes the website driver for Windows with the
    // build's manifest URL and the desktop's native actions. `clock` (the
    // system clock when none) times the automatic checks and must outlive
    // the controller.
    explicit AppUpdateController(DriverFactory driverFactory = {}, Clock *clock = nullptr, QObject *parent = nullptr);
    ~AppUpdateController() override;

    static DriverFactory defaultDriverFactory();

    AppUpdateState::Ref state() const { return m_state; }
    bool isBusy() const { return m_state->kind() == AppUpdateState::Kind::checking; }
    QString statusLabel() const { return m_state->statusLabel(); }
    QString stateKind() const { return m_state->kindName(); }
    QString retryActionName() const;
    QVariant releaseVariant() const;
    bool lastCheckWasManual() const { return m_lastCheckWasManual; }
    // Local clock, memory only.
    std::optional<Instant> lastAutomaticCheckAt() const { return m_lastAutomaticCheckAt; }

    // The first call starts the initialisation (making the driver and running
    // the start-up check); every call completes when it has finished.
    QCoro::Task<> initialize();
    QCoro::Task<AppUpdateCheckOutcome> checkForUpdates(bool manual = true);
    QCoro::Task<> checkAutomaticallyIfDue();
    // True unless the state afterwards is a failure.
    QCoro::Task<bool> openDownloadPage();

    // From QML: a manual check resolving to the outcome's name, and opening
    // the download page resolving to the boolean above.
    Q_INVOKABLE QCoro::QmlTask checkManually();
    Q_INVOKABLE QCoro::QmlTask openDownloadPageFromQml();

    // Stops listening to the driver, disposes it; later results change
    // nothing and notify no one. Idempotent.
    void dispose();
    bool isDisposed() const { return !m_lifetime.alive(); }

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<> runInitialization();
    void copyDriverState();
    void setState(AppUpdateState::Ref state);

    DriverFactory m_driverFactory;
    Clock &m_clock;
    std::shared_ptr<AppUpdateDriver> m_driver;
    AppUpdateState::Ref m_state;
    bool m_initializationStarted = false;
    AsyncOutcome<void> m_initialized;
    bool m_lastCheckWasManual = false;
    std::optional<Instant> m_lastAutomaticCheckAt;
    Lifetime m_lifetime;
};

} // namespace velmira
