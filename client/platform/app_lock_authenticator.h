#pragma once

#include <QCoro/QCoroTask>
#include <QString>

namespace velmira {

// The kind of biometric authenticator the device offers.
enum class DeviceBiometricType { faceId, touchId, unavailable };
// How one authentication ended; `failed` covers every other failure.
enum class BiometricAuthenticationResult { success, cancelled, unavailable, failed };

// "faceId", "touchId", "unavailable".
QString deviceBiometricTypeName(DeviceBiometricType type);

// The platform's biometric authenticator (face or fingerprint recognition),
// which the app lock asks to confirm the user.
class LocalBiometricAuthenticator {
public:
    virtual ~LocalBiometricAuthenticator() = default;

    virtual QCoro::Task<DeviceBiometricType> getAvailableType() = 0;
    virtual QCoro::Task<BiometricAuthenticationResult> authenticate() = 0;
};

// Desktop platforms have no biometric authenticator the client can use:
// both questions answer "unavailable" at once, so the app lock can never be
// turned on.
class UnavailableBiometricAuthenticator final : public LocalBiometricAuthenticator {
public:
    QCoro::Task<DeviceBiometricType> getAvailableType() override;
    QCoro::Task<BiometricAuthenticationResult> authenticate() override;

    static UnavailableBiometricAuthenticator &instance();
};

} // namespace velmira
