#pragma once

#include "core/async_outcome.h"
#include "platform/app_lock_authenticator.h"

#include <QList>

#include <stdexcept>

namespace velmira::test {

// A biometric authenticator that answers as the test says. Each
// authentication takes the next scripted result (success once the script is
// used up); with `holdAuthentications` each waits until the test settles
// `release`.
class FakeBiometricAuthenticator final : public LocalBiometricAuthenticator {
public:
    DeviceBiometricType type = DeviceBiometricType::faceId;
    QList<BiometricAuthenticationResult> results;
    bool holdAuthentications = false;
    AsyncOutcome<void> release;
    bool throwOnTypeQuery = false;
    int typeQueries = 0;
    int authentications = 0;

    QCoro::Task<DeviceBiometricType> getAvailableType() override
    {
        ++typeQueries;
        if (throwOnTypeQuery)
            throw std::runtime_error("the authenticator did not answer");
        co_return type;
    }

    QCoro::Task<BiometricAuthenticationResult> authenticate() override
    {
        ++authentications;
        const BiometricAuthenticationResult result =
            results.isEmpty() ? BiometricAuthenticationResult::success : results.takeFirst();
        if (holdAuthentications) {
            const AsyncOutcome<void> wait = release;
            co_await wait;
        }
        co_return result;
    }
};

} // namespace velmira::test
