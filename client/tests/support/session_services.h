#pragma once

#include "core/preference_store.h"
#include "platform/native_channels.h"
#include "services/credential_store.h"
#include "services/deadline_reminder_service.h"
#include "course_site/services/moodle_api_client.h"
#include "services/network_retry.h"
#include "timetable/services/timetable_cache_store.h"
#include "services/usage_sync_service.h"
#include "state/app_session_controller.h"
#include "support/fake_clock.h"
#include "support/fake_local_notifications.h"
#include "support/fake_secure_store.h"
#include "support/fake_zuvi_mis_client.h"

#include <QString>

#include <chrono>
#include <memory>

namespace velmira::test {

// The fakes a session's services run over; the referenced ones must outlive
// the session.
struct SessionServicePeers {
    QString site;    // the course site's base URL
    QString gateway; // the maker's gateway base URL
    FakeClock &clock;
    InMemoryPreferenceStore &preferences;
    std::shared_ptr<FakeSecureStore> secure;
    std::shared_ptr<ZuviMisClient> mis;
    FakeLocalNotifications &notifications;
};

// The services the running program would build, over the fakes instead of
// the real sites and stores; the gateway hears `version` as the program's.
inline AppSessionController::Services sessionServicesOver(const SessionServicePeers &peers,
                                                          AppPackageInfo version,
                                                          std::chrono::milliseconds requestTimeout =
                                                              std::chrono::seconds(20))
{
    AppSessionController::Services services;
    MoodleApiClient::Options moodle;
    moodle.baseUrl = peers.site;
    moodle.cookieDomain = QStringLiteral("quorel.zuvi.test");
    moodle.clock = &peers.clock;
    moodle.requestTimeout = requestTimeout;
    services.moodle = std::make_shared<MoodleApiClient>(std::move(moodle));
    services.mis = peers.mis;
    services.credentials =
        std::make_shared<SecureCredentialStore>(peers.secure, nativeMethodChannel(kCredentialStoreChannel));
    services.reminders =
        std::make_shared<DeadlineReminderService>(peers.preferences, peers.notifications, peers.clock);
    services.timetableCache = std::make_shared<SharedPreferencesTimetableCacheStore>(peers.preferences);
    RemoteUsageSyncService::Options usage;
    usage.baseUrl = peers.gateway;
    usage.delay = clockDelay(peers.clock);
    services.usageSync = std::make_shared<RemoteUsageSyncService>(
        SecureUsageSyncStore(*peers.secure, peers.preferences), [version] { return version; }, std::move(usage));
    services.secureStore = peers.secure;
    services.clock = &peers.clock;
    return services;
}

} // namespace velmira::test
