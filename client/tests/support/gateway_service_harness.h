#pragma once

#include "config/app_config.h"
#include "core/preference_store.h"
#include "models/app_package_info.h"
#include "services/usage_sync_service.h"
#include "support/fake_gateway.h"
#include "support/fake_secure_store.h"

#include <QUrl>

#include <optional>

namespace velmira::test {

// A gateway client built like the usage sync, over the fake gateway at its
// configured address and in-memory stores; waits between attempts only
// record their length. `email` is the account whose device record the test
// plants or reads.
template <typename Service>
struct GatewayServiceHarness {
    explicit GatewayServiceHarness(QString email)
        : gateway(web, AppConfig::syncServiceBaseUrl()),
          service(SecureUsageSyncStore(secure, preferences), [this] { return version; }, options()),
          m_email(std::move(email))
    {
    }

    GatewayClientOptions options()
    {
        GatewayClientOptions o;
        o.delay = [this](std::chrono::milliseconds d) -> QCoro::Task<> {
            delays.append(int(d.count()));
            co_return;
        };
        return o;
    }

    void storeRecord(const QString &installationId, std::optional<QString> token)
    {
        secure.entries()[SecureUsageSyncStore::deviceKey(m_email)] =
            UsageSyncDeviceRecord{installationId, std::move(token)}.toJson();
    }
    std::optional<UsageSyncDeviceRecord> record()
    {
        return UsageSyncDeviceRecord::fromJson(secure.entries().value(SecureUsageSyncStore::deviceKey(m_email)));
    }

    FakeWeb web{{QUrl(AppConfig::syncServiceBaseUrl()).host()}};
    FakeGateway gateway;
    FakeSecureStore secure;
    InMemoryPreferenceStore preferences;
    AppPackageInfo version{.version = QStringLiteral(" 1.4.0 "), .buildNumber = QStringLiteral(" 27 ")};
    QList<int> delays;
    Service service;

private:
    QString m_email;
};

} // namespace velmira::test
