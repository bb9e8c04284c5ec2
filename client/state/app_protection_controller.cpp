/*
 * Keeps the client locked behind a biometric check while the stored setting is on. Until
 * initialize() has settled the state it stays loading and locked, and locking, unlocking and
 * switching do nothing. Unlocking and changing the setting both go through authenticateOnce(),
 * which allows one prompt at a time. Coroutines that touch members after a wait take a lifetime
 * guard first and test it when they resume.
 */
#include "state/app_protection_controller.h"

#include "core/logging.h"
#include "core/preference_store.h"

#include <QCoro/QCoroQml>

namespace velmira {

// The setting is stored under this exact string; with another one, a lock that was turned on would
// read as off.
const QString AppProtectionController::kEnabledKey = QStringLiteral("ios_biometric_app_protection_enabled");

AppProtectionController::AppProtectionController(PreferencesSource preferences,
                                                 LocalBiometricAuthenticator &authenticator, QObject *parent)
    : QObject(parent),
      m_preferences(std::move(preferences)),
      m_authenticator(authenticator),
      m_biometricType(DeviceBiometricType::unavailable)
{
    // QML cannot use the task that requestEnabled() returns until QCoro has registered its type.
    QCoro::Qml::registerTypes();
}

AppProtectionController::AppProtectionController(PreferenceStore &store, LocalBiometricAuthenticator *authenticator,
                                                 QObject *parent)
    : AppProtectionController(
          [&store]() -> QCoro::Task<PreferenceStore *> { co_return &store; },
          authenticator ? *authenticator : UnavailableBiometricAuthenticator::instance(), parent)
{
}

AppProtectionController::~AppProtectionController()
{
    // Ends the lifetime while the members still exist, so coroutines still waiting find their
    // guard dead when they resume.
    dispose();
}

QString AppProtectionController::biometricTypeName() const
{
    return deviceBiometricTypeName(m_biometricType);
}

QString AppProtectionController::switchLabel() const
{
    switch (m_biometricType) {
    case DeviceBiometricType::faceId:
        return QStringLiteral("Face ID 保护");
    case DeviceBiometricType::touchId:
        return QStringLiteral("Touch ID 保护");
    case DeviceBiometricType::unavailable:
        break;
    }
    return QStringLiteral("生物识别保护");
}

QString AppProtectionController::unlockLabel() const
{
    switch (m_biometricType) {
    case DeviceBiometricType::faceId:
        return QStringLiteral("使用 Face ID 解锁");
    case DeviceBiometricType::touchId:
        return QStringLiteral("使用 Touch ID 解锁");
    case DeviceBiometricType::unavailable:
        break;
    }
    return QStringLiteral("验证身份");
}

void AppProtectionController::notify()
{
    if (m_lifetime.alive())
        Q_EMIT changed();
}

QCoro::Task<> AppProtectionController::initialize()
{
    const Lifetime::Guard alive = m_lifetime.guard();
    std::optional<DeviceBiometricType> type;
    std::optional<bool> stored;
    try {
        // Both questions are asked at once.
        QCoro::Task<PreferenceStore *> store = m_preferences();
        QCoro::Task<DeviceBiometricType> kind = m_authenticator.getAvailableType();
        PreferenceStore *preferences = co_await std::move(store);
        type = co_await std::move(kind);
        stored = preferences->getBool(kEnabledKey).value_or(false);
    } catch (const std::exception &error) {
        qCWarning(lcPlatform, "velmira: the app lock could not read its setting: %s", error.what());
    }
    if (!alive)
        co_return;
    // Both answers are needed. If the kind was read as faceId but the store threw, stored is
    // empty: the lock goes off and the kind stays unavailable, so setEnabled() asks for it again.
    if (type && stored) {
        m_biometricType = *type;
        m_isEnabled = *stored;
    } else {
        // Nothing says the lock is on: open the client rather than keep it
        // behind a lock screen that can never be lifted.
        m_isEnabled = false;
    }
    m_isLocked = m_isEnabled;
    m_isLoading = false;
    m_errorMessage.reset();
    notify();
    // authenticate() refuses while loading or unlocked, so the fields above must be settled before
    // this call.
    if (m_isEnabled)
        co_await authenticate();
}

void AppProtectionController::lockForBackground()
{
    // An engaged lock returns here too, which keeps the message of a failed unlock attempt.
    if (m_isLoading || !m_isEnabled || m_isLocked || !m_lifetime.alive())
        return;
    m_isLocked = true;
    m_errorMessage.reset();
    notify();
}

QCoro::Task<> AppProtectionController::handleResumed()
{
    if (m_isLoading || !m_isEnabled || !m_isLocked)
        co_return;
    co_await authenticate();
}

// Runs one biometric prompt for unlocking or for the settings switch. A call during a running
// prompt shows no second one and counts as cancelled; an exception leaves the result at failed.
QCoro::Task<BiometricAuthenticationResult> AppProtectionController::authenticateOnce()
{
    if (m_isAuthenticating)
        co_return BiometricAuthenticationResult::cancelled;
    const Lifetime::Guard alive = m_lifetime.guard();
    m_isAuthenticating = true;
    m_errorMessage.reset();
    notify();
    BiometricAuthenticationResult result = BiometricAuthenticationResult::failed;
    try {
        result = co_await m_authenticator.authenticate();
    } catch (const std::exception &error) {
        qCWarning(lcPlatform, "velmira: biometric authentication failed: %s", error.what());
    }
    if (alive) {
        m_isAuthenticating = false;
        notify();
    }
    co_return result;
}

QCoro::Task<> AppProtectionController::authenticate()
{
    if (m_isLoading || !m_isEnabled || !m_isLocked || m_isAuthenticating || !m_lifetime.alive())
        co_return;
    const Lifetime::Guard alive = m_lifetime.guard();
    const BiometricAuthenticationResult result = co_await authenticateOnce();
    if (!alive)
        co_return;
    switch (result) {
    case BiometricAuthenticationResult::success:
        m_isLocked = false;
        m_errorMessage.reset();
        break;
    case BiometricAuthenticationResult::cancelled:
        m_errorMessage = QStringLiteral("未完成身份验证。");
        break;
    case BiometricAuthenticationResult::unavailable:
        m_errorMessage = QStringLiteral("Face ID 或 Touch ID 当前不可用。");
        break;
    case BiometricAuthenticationResult::failed:
        m_errorMessage = QStringLiteral("身份验证失败，请重试。");
        break;
    }
    // authenticateOnce() has already announced the end of the prompt; this second signal carries
    // the lock state and message set above.
    notify();
}

QCoro::Task<std::optional<QString>> AppProtectionController::setEnabled(bool value)
{
    if (m_isLoading || value == m_isEnabled)
        co_return std::nullopt;
    const Lifetime::Guard alive = m_lifetime.guard();
    // Copied into the coroutine so that the store can still be opened after the controller and its
    // member are gone.
    const PreferencesSource preferences = m_preferences;

    // Biometrics may have been set up since start-up, or the first question may have failed, so
    // the device is asked again before refusing.
    if (m_biometricType == DeviceBiometricType::unavailable) {
        DeviceBiometricType type = DeviceBiometricType::unavailable;
        try {
            type = co_await m_authenticator.getAvailableType();
        } catch (const std::exception &error) {
            qCWarning(lcPlatform, "velmira: the biometric authenticator could not be asked: %s", error.what());
        }
        if (!alive)
            co_return QStringLiteral("身份验证未完成，设置未更改。");
        m_biometricType = type;
        notify();
        if (type == DeviceBiometricType::unavailable)
            co_return QStringLiteral("此设备尚未设置 Face ID 或 Touch ID。");
    }

    // Turning the lock off needs the owner's confirmation too.
    switch (co_await authenticateOnce()) {
    case BiometricAuthenticationResult::success:
        break;
    // Also reached when another prompt, such as an unlock, was already running.
    case BiometricAuthenticationResult::cancelled:
        co_return QStringLiteral("未完成身份验证，设置未更改。");
    case BiometricAuthenticationResult::unavailable:
        co_return QStringLiteral("Face ID 或 Touch ID 当前不可用，设置未更改。");
    case BiometricAuthenticationResult::failed:
        co_return QStringLiteral("身份验证失败，请重试，设置未更改。");
    }

    // Written even when the controller went away meanwhile: the owner
    // confirmed the change.
    try {
        PreferenceStore *store = co_await preferences();
        store->setBool(kEnabledKey, value);
    } catch (const std::exception &error) {
        qCWarning(lcPlatform, "velmira: the app lock setting could not be written: %s", error.what());
    }
    if (alive) {
        m_isEnabled = value;
        // Covers a lock that engaged while the prompt was showing: after switching off,
        // authenticate() refuses to run, so nothing else would lift it.
        m_isLocked = false;
        m_errorMessage.reset();
        notify();
    }
    co_return std::nullopt;
}

void AppProtectionController::unlock()
{
    // The dropped task keeps running; its outcome shows only through changed().
    authenticate();
}

QCoro::QmlTask AppProtectionController::requestEnabled(bool value)
{
    // The controller and the value are parameters, not captures: parameters are copied into the
    // coroutine, while this temporary lambda is gone once the call returns.
    return [](AppProtectionController *self, bool wanted) -> QCoro::Task<QVariant> {
        const std::optional<QString> message = co_await self->setEnabled(wanted);
        co_return message.value_or(QString());
    }(this, value);
}

void AppProtectionController::dispose()
{
    m_lifetime.end();
}

} // namespace velmira
