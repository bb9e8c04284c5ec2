#pragma once

#include "course_site/services/moodle_api_client.h"
#include "support/fake_clock.h"
#include "support/fake_course_site.h"
#include "support/fake_web.h"

#include <QString>

#include <chrono>
#include <memory>

namespace velmira::test {

// The course site on a fresh fake web for each test function, and course-site
// clients pointed at it whose waits and cookie times run on `m_clock`. A test
// class derives from it, calls startCourseSite() in init() and
// stopCourseSite() in cleanup().
class CourseSiteClientFixture {
protected:
    static inline const QString kSite = QStringLiteral("https://quorel.zuvi.test");

    void startCourseSite()
    {
        m_web = std::make_unique<FakeWeb>();
        m_site = std::make_unique<FakeCourseSite>(*m_web, kSite);
    }
    void stopCourseSite()
    {
        m_site.reset();
        m_web.reset();
    }

    std::unique_ptr<MoodleApiClient> makeClient(std::chrono::milliseconds timeout = std::chrono::seconds(20),
                                                std::chrono::milliseconds uploadStall = std::chrono::seconds(60))
    {
        MoodleApiClient::Options options;
        options.baseUrl = kSite;
        options.cookieDomain = QStringLiteral("quorel.zuvi.test");
        options.clock = &m_clock;
        options.requestTimeout = timeout;
        options.uploadStallTimeout = uploadStall;
        return std::make_unique<MoodleApiClient>(options);
    }

    std::unique_ptr<FakeWeb> m_web;
    std::unique_ptr<FakeCourseSite> m_site;
    FakeClock m_clock;
};

} // namespace velmira::test
