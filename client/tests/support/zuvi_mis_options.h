#pragma once

#include "timetable/services/zuvi_mis_http_client.h"
#include "support/fake_clock.h"
#include "support/fake_zuvi_university.h"

#include <chrono>

namespace velmira::test {

// A university-system client's settings for the fake SSO, MIS and portal,
// with cookie times on `clock` and short request limits.
inline ZuviMisHttpClient::Options zuviMisOptionsOver(FakeClock &clock)
{
    ZuviMisHttpClient::Options options;
    options.ssoBaseUrl = FakeZuviUniversity::kSso;
    options.misBaseUrl = FakeZuviUniversity::kMis;
    options.portalBaseUrl = FakeZuviUniversity::kPortal;
    options.cookieDomain = QStringLiteral("zuvi.test");
    options.misServiceId = FakeZuviUniversity::kMisServiceId;
    options.portalServiceId = FakeZuviUniversity::kPortalServiceId;
    options.clock = &clock;
    options.requestTimeout = std::chrono::seconds(5);
    return options;
}

} // namespace velmira::test
