/*
 * Runs the session controller against fakes: one fake web carries the course site, the gateway and
 * the university servers, while the clock, stores and notifications are fakes too. QtTest calls
 * init() before each test, which builds a fresh set and logs in, so a test starts from an
 * authenticated session whose portal refresh has ended. The tests then check the controller's
 * state together with what the fakes recorded, such as login attempts and request counts.
 * Controller tasks go through drive(), which advances the shared clock while it waits.
 */
#include "core/preference_store.h"
#include "timetable/services/timetable_cache_store.h"
#include "timetable/services/zuvi_mis_http_client.h"
#include "state/app_session_controller.h"
#include "support/async_test.h"
#include "support/fake_clock.h"
#include "support/fake_course_site.h"
#include "support/fake_gateway.h"
#include "support/fake_local_notifications.h"
#include "support/fake_secure_store.h"
#include "support/fake_web.h"
#include "support/fake_zuvi_university.h"
#include "support/session_services.h"
#include "support/zuvi_mis_options.h"

#include <QtTest>

using namespace velmira;
using namespace velmira::test;
using namespace std::chrono_literals;
using U = FakeZuviUniversity;

namespace {

const QString kSite = QStringLiteral("https://quorel.zuvi.test");
const QString kGateway = QStringLiteral("https://gateway.zuvi.test:6538");
const QString kUser = QStringLiteral("2023001");
// Holds non-ASCII characters and a space, so the login test also proves that the password reaches
// the SSO fake unaltered by encoding.
const QString kPassword = QStringLiteral("校园 pass");

} // namespace

// The session hub with the real university-system client over the fake SSO,
// MIS and portal.
class TstZuviMisSession : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<FakeWeb> m_web;
    std::unique_ptr<FakeCourseSite> m_site;
    std::unique_ptr<FakeGateway> m_gateway;
    std::unique_ptr<FakeZuviUniversity> m_uni;
    std::unique_ptr<FakeClock> m_clock;
    std::unique_ptr<InMemoryPreferenceStore> m_preferences;
    std::shared_ptr<FakeSecureStore> m_secure;
    std::shared_ptr<FakeLocalNotifications> m_notifications;
    std::unique_ptr<AppSessionController> m_session;

    // Awaits a controller task while moving m_clock forward, because the session and the MIS
    // client are both built over that clock and real time does not move it.
    template <typename T>
    T drive(QCoro::Task<T> task)
    {
        return awaitTaskAdvancing(*m_clock, std::move(task));
    }

private Q_SLOTS:
    void init()
    {
        m_web = std::make_unique<FakeWeb>();
        m_site = std::make_unique<FakeCourseSite>(*m_web, kSite);
        m_site->addUser(kUser, {kPassword, QStringLiteral("tok-1"), QStringLiteral("李雷"), 42});
        m_gateway = std::make_unique<FakeGateway>(*m_web, kGateway);
        m_uni = std::make_unique<FakeZuviUniversity>(*m_web);
        m_uni->addUser(kUser, kPassword);
        m_uni->setResourceCard(QByteArray(R"({"data":[{"label":"所属学院","displayValue":"理工科技学部"}]})"));
        m_clock = std::make_unique<FakeClock>();
        m_preferences = std::make_unique<InMemoryPreferenceStore>();
        m_secure = std::make_shared<FakeSecureStore>();
        m_notifications = std::make_shared<FakeLocalNotifications>();

        const auto mis = std::make_shared<ZuviMisHttpClient>(zuviMisOptionsOver(*m_clock));
        AppSessionController::Services services =
            sessionServicesOver({kSite, kGateway, *m_clock, *m_preferences, m_secure, mis, *m_notifications},
                                AppPackageInfo{.version = QStringLiteral("1.4.0"), .buildNumber = QStringLiteral("27")}, 5s);
        m_session = std::make_unique<AppSessionController>(AppSessionScope::app, std::move(services));
        drive(m_session->login(kUser, kPassword));
        QVERIFY(m_session->authSession());
        // The portal refresh can outlast the login task, so this spins the event loop until it
        // ends. Without the wait a test could start in the middle of a refresh.
        QTRY_VERIFY(!m_session->isBusy() && !m_session->isLoadingPortalProfile());
    }

    void cleanup()
    {
        // The session goes first because its services refer to the fakes, and m_web goes last
        // because the site, gateway and university fakes were built on it.
        m_session.reset();
        m_uni.reset();
        m_gateway.reset();
        m_site.reset();
        m_web.reset();
    }

    // The login's portal refresh holds the account merged with the resource
    // card, and the photo.
    void loginHoldsThePortalProfileAndPhoto()
    {
        QVERIFY(m_session->portalProfile());
        QCOMPARE(m_session->portalProfile()->username, QStringLiteral("张三"));
        // The college comes from the resource card set in init(), so this value shows that the
        // merge took place.
        QCOMPARE(m_session->portalProfile()->college, QStringLiteral("理工科技学部"));
        QTRY_VERIFY(m_session->portalAvatarBytes());
        QCOMPARE(*m_session->portalAvatarBytes(), QByteArray("\x89PNG fake photo", 14));
        QCOMPARE(m_uni->loginAttempts().size(), 1);
        QCOMPARE(m_uni->loginAttempts().first().password, std::optional<QString>(kPassword));
    }

    void timetableRefreshHoldsExamsAndSavesTheCache()
    {
        drive(m_session->refreshTimetable());
        QVERIFY(m_session->timetable());
        QCOMPARE(m_session->timetable()->courses.size(), 1);
        QCOMPARE(m_session->timetable()->exams.size(), 1);
        QCOMPARE(m_session->timetableErrorMessage(), std::optional<QString>());
        // A second store over the same preferences reads the entry back, so the check covers what
        // was saved and not the controller's own copy.
        SharedPreferencesTimetableCacheStore cache(*m_preferences);
        const std::optional<TimetableData> saved = awaitTask(cache.load(kUser));
        QVERIFY(saved);
        QCOMPARE(saved->exams.size(), 1);
        // The portal's SSO session served the MIS too.
        QCOMPARE(m_uni->loginAttempts().size(), 1);
    }

    void timetableFailureShowsTheClientsMessage()
    {
        // A page without a timetable makes parsing fail although the request itself succeeds.
        m_uni->setTimetablePage(QStringLiteral("<html><body>ZUVI MIS</body></html>"));
        drive(m_session->refreshTimetable());
        QCOMPARE(m_session->timetableErrorMessage(), std::optional<QString>(u"MIS 课表解析失败，请稍后重试。"_qs));
        // Retryable: three attempts.
        QCOMPARE(m_web->requestsTo(U::kMis + U::kTimetablePath).size(), 3);
    }

    void officialWebSessionHandsOverHostCookies()
    {
        const WebSessionSnapshotPtr snapshot = drive(m_session->prepareOfficialWebSession(OfficialWebTarget::mis));
        QVERIFY(snapshot->useEphemeralSession());
        QCOMPARE(snapshot->baseUrl(), U::kMis);
        // The loop below would check nothing on an empty list, so emptiness is ruled out first.
        QVERIFY(!snapshot->cookies().isEmpty());
        bool sawMisSession = false;
        for (const WebSessionCookie &cookie : snapshot->cookies()) {
            QCOMPARE(cookie.domain, QStringLiteral("mis.zuvi.test"));
            QVERIFY(cookie.hostOnly);
            // Accumulates with ||, so a later cookie with another name cannot clear the flag.
            sawMisSession = sawMisSession || cookie.name == u"JSESSIONID";
        }
        QVERIFY(sawMisSession);
    }
};

// No GUI application is needed. The moc include that follows is required because the Q_OBJECT
// class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TstZuviMisSession)
#include "tst_zuvi_mis_session.moc"
