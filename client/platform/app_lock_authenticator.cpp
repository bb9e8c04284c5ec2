/*
 * Supplies the names of the biometric types and the authenticator that reports biometrics as
 * unavailable without asking the system.
 */
#include "platform/app_lock_authenticator.h"

namespace velmira {

QString deviceBiometricTypeName(DeviceBiometricType type)
{
    switch (type) {
    case DeviceBiometricType::faceId:
        return QStringLiteral("faceId");
    case DeviceBiometricType::touchId:
        return QStringLiteral("touchId");
    case DeviceBiometricType::unavailable:
        break;
    }
    return QStringLiteral("unavailable");
}

QCoro::Task<DeviceBiometricType> UnavailableBiometricAuthenticator::getAvailableType()
{
    // Nothing is awaited, so the answer is ready without a trip through the event loop.
    co_return DeviceBiometricType::unavailable;
}

QCoro::Task<BiometricAuthenticationResult> UnavailableBiometricAuthenticator::authenticate()
{
    co_return BiometricAuthenticationResult::unavailable;
}

UnavailableBiometricAuthenticator &UnavailableBiometricAuthenticator::instance()
{
    // Stateless, so one instance can serve every caller.
    static UnavailableBiometricAuthenticator authenticator;
    return authenticator;
}

} // namespace velmira
