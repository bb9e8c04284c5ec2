// The app lock's state and its engaging and unlocking.
#pragma once

#ifndef Q_MOC_RUN
#include "core/lifetime.h"
#include "platform/app_lock_authenticator.h"

#include <QCoro/QCoroQmlTask>
#include <QCoro/QCoroTask>
#endif
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace QCoro {
struct QmlTask;
}

namespace velmira {

class PreferenceStore;
#ifdef Q_MOC_RUN
class LocalBiometricAuthenticator;
enum class DeviceBiometricType;
enum class BiometricAuthenticationResult;
#endif

// The app lock: off unless the user turned it on; when on, it engages
// whenever the application leaves the foreground and asks the platform's
// biometric authenticator again on return. Failures never reach callers as
// exceptions: unlock failures become errorMessage, setting failures the
// message setEnabled returns.
class AppProtectionController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Created by the application object.")
    // "faceId", "touchId" or "unavailable".
    Q_PROPERTY(QString biometricType READ biometricTypeName NOTIFY changed)
    Q_PROPERTY(bool isEnabled READ isEnabled NOTIFY changed)
    Q_PROPERTY(bool isLocked READ isLocked NOTIFY changed)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY changed)
    Q_PROPERTY(bool isAuthenticating READ isAuthenticating NOTIFY changed)
    // Empty when there is none.
    Q_PROPERTY(QString errorMessage READ errorMessageText NOTIFY changed)
    // The user page's switch label and the lock screen's button text.
    Q_PROPERTY(QString switchLabel READ switchLabel NOTIFY changed)
    Q_PROPERTY(QString unlockLabel READ unlockLabel NOTIFY changed)

public:
    static const QString kEnabledKey;

    // Hands out the preferences store; may fail.
    using PreferencesSource = std::function<QCoro::Task<PreferenceStore *>()>;

    // `authenticator` must outlive the controller.
    AppProtectionController(PreferencesSource preferences, LocalBiometricAuthenticator &authenticator,
                            QObject *parent = nullptr);
    // A store that is already open and outlives the controller; the
    // platform's authenticator by default (none on the desktop).
    explicit AppProtectionController(PreferenceStore &store, LocalBiometricAuthenticator *authenticator = nullptr,
                                     QObject *parent = nullptr);
    ~AppProtectionController() override;

    DeviceBiometricType biometricType() const { return m_biometricType; }
    QString biometricTypeName() const;
    bool isEnabled() const { return m_isEnabled; }
    bool isLocked() const { return m_isLocked; }
    bool isLoading() const { return m_isLoading; }
    bool isAuthenticating() const { return m_isAuthenticating; }
    const std::optional<QString> &errorMessage() const { return m_errorMessage; }
    QString errorMessageText() const { return m_errorMessage.value_or(QString()); }
    QString switchLabel() const;
    QString unlockLabel() const;

    // Reads the setting and the authenticator's kind; unlocks at once when
    // the lock is on. When either cannot be read, loading ends with the lock
    // off, so the client still opens.
    QCoro::Task<> initialize();
    // For every lifecycle state but "resumed".
    void lockForBackground();
    // For "resumed": authenticates when the lock is on and engaged.
    QCoro::Task<> handleResumed();
    // One unlock attempt.
    QCoro::Task<> authenticate();
    // None on success or when nothing had to change, else the message for
    // the user (the setting is then unchanged).
    QCoro::Task<std::optional<QString>> setEnabled(bool value);

    // From QML: the unlock button, and the user page's switch (resolves to
    // the message, "" for none).
    Q_INVOKABLE void unlock();
    Q_INVOKABLE QCoro::QmlTask requestEnabled(bool value);

    // Later results no longer change fields or notify. Idempotent.
    void dispose();
    bool isDisposed() const { return !m_lifetime.alive(); }

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<BiometricAuthenticationResult> authenticateOnce();
    void notify();

    PreferencesSource m_preferences;
    LocalBiometricAuthenticator &m_authenticator;
    DeviceBiometricType m_biometricType;
    bool m_isEnabled = false;
    bool m_isLocked = true;
    bool m_isLoading = true;
    bool m_isAuthenticating = false;
    std::optional<QString> m_errorMessage;
    Lifetime m_lifetime;
};

} // namespace velmira
