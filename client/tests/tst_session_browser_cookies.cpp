// At logout and at a forced sign-out the session removes the user's
// course-site and university logins from the embedded browser.

#include "platform/browser_cookie_stores.h"
#include "support/async_test.h"
#include "support/session_services.h"
#include "support/shell_session_fixture.h"

#include <QTest>

using namespace velmira;
using namespace velmira::test;

namespace {

// Keeps cookie domains as a browser does, some with a leading dot. Of the nine, five belong to the
// course site or the university and four must survive.
struct FakeBrowserCookies final : BrowserCookieStores {
    QStringList domains{"quorel.zuvi.test", ".quorel.zuvi.test", "mis.uni.zuvi.test", ".uni.zuvi.test",
                        "uni.zuvi.test", "other.zuvi.test", "www.roriri.test", ".roriri.test", "evil-uni.zuvi.test"};
    void deleteCookies(const std::function<bool(const QString &domain)> &matches) override
    {
        // The dot is dropped only for the question, so ".uni.zuvi.test" is matched as
        // "uni.zuvi.test" while the list keeps its own spelling.
        domains.removeIf([&](const QString &domain) { return matches(domain.startsWith(u'.') ? domain.mid(1) : domain); });
    }
};

// "evil-uni.zuvi.test" ends in "uni.zuvi.test" without being a subdomain of it, so a plain suffix
// test would wrongly remove it.
const QStringList kKept{"other.zuvi.test", "www.roriri.test", ".roriri.test", "evil-uni.zuvi.test"};

} // namespace

class TestSessionBrowserCookies : public QObject {
    Q_OBJECT

    struct Fixture {
        // Declared before the session, so it is destroyed after the session built on top of it.
        ShellSessionPeers peers;
        std::shared_ptr<FakeBrowserCookies> browser = std::make_shared<FakeBrowserCookies>();
        std::unique_ptr<AppSessionController> session;

        Fixture()
        {
            AppSessionController::Services services = sessionServicesOver(
                {ShellSessionPeers::kSite, ShellSessionPeers::kGateway, peers.clock, peers.preferences, peers.secure,
                 peers.mis, *peers.notifications},
                AppPackageInfo{.version = QStringLiteral("1.0.0"), .buildNumber = QStringLiteral("1")});
            services.browserCookies = browser;
            // Upper case on purpose: the stored domains are lower case, so matching has to ignore
            // case.
            services.universityCookieDomain = QStringLiteral("UNI.zuvi.test");
            session = std::make_unique<AppSessionController>(AppSessionScope::app, std::move(services));
            awaitTask(session->login(ShellSessionPeers::kUser, ShellSessionPeers::kPassword));
        }
    };

private slots:
    void logoutLeavesOnlyOtherSitesCookies()
    {
        Fixture f;
        QVERIFY(f.session->isLoggedIn());
        // All nine are still there after login, so what is gone later was removed by the sign-out.
        QCOMPARE(f.browser->domains.size(), 9);
        awaitTask(f.session->logout());
        QCOMPARE(f.browser->domains, kKept);
    }

    void forcedSignOutLeavesOnlyOtherSitesCookies()
    {
        Fixture f;
        // The password was changed elsewhere: the token and the silent re-login both fail.
        f.peers.site.addUser(ShellSessionPeers::kUser,
                             {QStringLiteral("changed"), QStringLiteral("tok-9"), QStringLiteral("李雷"), 42});
        // Whether the load throws does not matter here; the test judges the state it leaves
        // behind.
        try {
            awaitTask(f.session->loadCourseContents(11));
        } catch (...) {
        }
        QVERIFY(!f.session->isLoggedIn());
        QCOMPARE(f.browser->domains, kKept);
    }
};

QTEST_GUILESS_MAIN(TestSessionBrowserCookies)
#include "tst_session_browser_cookies.moc"
