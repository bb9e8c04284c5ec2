// The embedded browser view's behaviour over a fake browser and cookie store,
// with time moved by hand.

#include "platform/browser_cookie_stores.h"
#include "support/async_test.h"
#include "support/fake_clock.h"
#include "widgets/native_mirror_webview.h"

#include <QTest>

using namespace velmira;
using namespace std::chrono_literals;
using velmira::test::awaitTask;
using velmira::test::FakeClock;

namespace {

// Calls are only recorded: setCookie does not add to held, so what cookies() answers is whatever a
// test put there by hand. A test that reads cookies back or clears extra domains must fill held
// first.
struct FakeStore final : BrowserCookieStore {
    QList<std::pair<QNetworkCookie, QUrl>> sets;
    QList<std::pair<QNetworkCookie, QUrl>> deletes;
    QList<QNetworkCookie> held;
    void setCookie(const QNetworkCookie &cookie, const QUrl &url) override { sets.append({cookie, url}); }
    void deleteCookie(const QNetworkCookie &cookie, const QUrl &url) override { deletes.append({cookie, url}); }
    QList<QNetworkCookie> cookies() const override { return held; }
};

// Counts what it is told to do. goBack counts even while history is false, so a count of zero
// shows that the caller asked canGoBack first.
struct FakeBrowser final : MirrorBrowser {
    int reloads = 0;
    int backs = 0;
    int cacheClears = 0;
    bool history = false;
    void reload() override { ++reloads; }
    bool canGoBack() const override { return history; }
    void goBack() override { ++backs; }
    // Answers with the length of the script instead of running it, so "1+1" gives 3. A result of 3
    // therefore proves that the text reached this browser.
    QCoro::Task<QVariant> evaluateJavascript(QString source) override { co_return QVariant(source.size()); }
    void clearCache() override { ++cacheClears; }
};

// Leaves sameSite and expiresAt unset, which stands for a session cookie without a policy; tests
// that need either set it afterwards.
WebSessionCookie sessionCookie(const QString &name, const QString &domain, bool hostOnly, bool secure = true)
{
    WebSessionCookie cookie;
    cookie.name = name;
    cookie.value = name + QStringLiteral("-value");
    cookie.domain = domain;
    cookie.path = QStringLiteral("/");
    cookie.hostOnly = hostOnly;
    cookie.secure = secure;
    return cookie;
}

// The domain is passed through as written, because its leading dot carries meaning: readBack takes
// ".zuvi.test" as a domain cookie and "mis.zuvi.test" as a host-only one. Without an expiration
// date the result is a session cookie.
QNetworkCookie browserCookie(const QByteArray &name, const QString &domain, const QString &path = QStringLiteral("/"))
{
    QNetworkCookie cookie(name, name + "-v");
    cookie.setDomain(domain);
    cookie.setPath(path);
    return cookie;
}

// Has no trailing slash, so that tests can append a path directly and can also pass it as the one
// allowed origin.
const QString kSite = QStringLiteral("https://quorel.zuvi.test");

} // namespace

class TestNativeMirrorWebView : public QObject {
    Q_OBJECT

    struct Fixture {
        // The clock, the stores and the browser are declared before logic, so they are constructed
        // before it and destroyed after it. Moving logic above them would hand its constructor
        // objects that do not exist yet.
        FakeClock clock;
        FakeStore lasting;
        FakeStore ephemeral;
        FakeBrowser browser;
        // The flag picks the store: true gives ephemeral, false gives lasting. With two separate
        // recorders a test can tell which one a session wrote to. The lambda holds this, so a
        // Fixture has to stay where it was built.
        NativeMirrorWebViewLogic logic{[this](bool e) -> BrowserCookieStore & { return e ? ephemeral : lasting; },
                                       clock};
        QStringList blocked;

        Fixture() { logic.navigationBlocked = [this](QString url) { blocked.append(url); }; }
        // Keeps the order of real use: show hands the cookies to the store first, and the browser
        // is announced afterwards. Tests that need the state in between call show themselves and
        // leave out browserCreated.
        void showBrowser(WebSessionSnapshotPtr snapshot, const QString &url = kSite + QStringLiteral("/my/"))
        {
            logic.show(url, std::move(snapshot));
            logic.browserCreated(&browser);
        }
    };

private slots:
    // Several addresses appear once with outside sites open and once with them closed, so that the
    // flag alone decides. The rows refused with the flag set are the ones no setting opens.
    void allowsMainFrameUrl_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("external");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("another path of the origin") << kSite + "/course/view.php?id=3" << false << true;
        // The port is part of the origin: 8443 differs from the default 443 of kSite, so the same
        // host counts as an outside address and depends on the flag.
        QTest::newRow("another port of the host") << "https://quorel.zuvi.test:8443/" << true << true;
        QTest::newRow("another port, closed list") << "https://quorel.zuvi.test:8443/" << false << false;
        // An address with a user part is refused although outside hosts are open; the file scheme
        // and the address without a host below fail in the same way.
        QTest::newRow("user information") << "https://me@other.example/" << true << false;
        QTest::newRow("plain http elsewhere, closed") << "http://other.example/" << false << false;
        QTest::newRow("plain http elsewhere, open") << "http://other.example/" << true << true;
        QTest::newRow("file scheme, open") << "file:///etc/passwd" << true << false;
        QTest::newRow("no host") << "https:///path" << true << false;
    }
    void allowsMainFrameUrl()
    {
        QFETCH(QString, url);
        QFETCH(bool, external);
        QFETCH(bool, allowed);
        QCOMPARE(NativeMirrorWebViewLogic::allowsMainFrameUrl(url, {kSite}, external), allowed);
    }

    // Each cookie becomes a pair of a browser cookie and the URL to set it for, in the order
    // given. The URL is built from the cookie's own fields: secure picks the scheme, domain gives
    // the host and path gives the path.
    void handOverBuildsUrlsAndAttributes()
    {
        WebSessionCookie hostOnly = sessionCookie("MoodleSession", "quorel.zuvi.test", true);
        hostOnly.path = QStringLiteral("/mod");
        hostOnly.sameSite = QStringLiteral("LAX");
        // Microseconds are cut down to milliseconds, not rounded: 1'800'000'000'123'999 becomes
        // 1'800'000'000'123, although the remainder of 999 is almost a whole millisecond.
        hostOnly.expiresAt = Instant::fromMicros(1'800'000'000'123'999);
        WebSessionCookie dotted = sessionCookie("SSO", ".zuvi.test", false);
        dotted.sameSite = QStringLiteral("Strict");
        WebSessionCookie plain = sessionCookie("PLAIN", "mis.zuvi.test", true, false);
        plain.sameSite = QStringLiteral("none");
        plain.httpOnly = true;
        WebSessionCookie odd = sessionCookie("ODD", "quorel.zuvi.test", true);
        // A word that is no known policy must come out as Default and must not drop the cookie.
        // The three known ones are written in different cases here, as case does not matter.
        odd.sameSite = QStringLiteral("relaxed");

        const auto handed = NativeMirrorWebViewLogic::handOverCookies({hostOnly, dotted, plain, odd});
        QCOMPARE(handed.size(), 4);
        QCOMPARE(handed[0].second, QUrl("https://quorel.zuvi.test/mod"));
        // A host-only cookie is handed over without a domain, so its host is known from the URL
        // alone. Setting the domain would lose the difference from a cookie meant for subdomains
        // too.
        QCOMPARE(handed[0].first.domain(), QString());
        QCOMPARE(handed[0].first.path(), QStringLiteral("/mod"));
        QCOMPARE(handed[0].first.expirationDate().toMSecsSinceEpoch(), 1'800'000'000'123LL);
        QCOMPARE(handed[0].first.sameSitePolicy(), QNetworkCookie::SameSite::Lax);
        QVERIFY(handed[0].first.isSecure());
        // The leading dot is taken off for the URL, since ".zuvi.test" is no host, but stays in
        // the cookie's domain, where it keeps the cookie valid for subdomains.
        QCOMPARE(handed[1].second, QUrl("https://zuvi.test/"));
        QCOMPARE(handed[1].first.domain(), QStringLiteral(".zuvi.test"));
        QCOMPARE(handed[1].first.sameSitePolicy(), QNetworkCookie::SameSite::Strict);
        // A cookie that is not secure gets an http URL; the other three get https.
        QCOMPARE(handed[2].second, QUrl("http://mis.zuvi.test/"));
        QCOMPARE(handed[2].first.sameSitePolicy(), QNetworkCookie::SameSite::None);
        QVERIFY(handed[2].first.isHttpOnly());
        // No expiresAt on the way in means no expiration date on the way out.
        QVERIFY(handed[2].first.isSessionCookie());
        QCOMPARE(handed[3].first.sameSitePolicy(), QNetworkCookie::SameSite::Default);
    }

    // Six cookies go in and two come out. The page is on mis.zuvi.test under /mis, and each of the
    // four left out breaks one condition: domain, host, path or lifetime.
    void readBackMapsDomainsAndFlags()
    {
        QNetworkCookie parent = browserCookie("SSO", ".zuvi.test");
        parent.setSecure(true);
        parent.setSameSitePolicy(QNetworkCookie::SameSite::Lax);
        QNetworkCookie host = browserCookie("MIS", "mis.zuvi.test", "/mis");
        host.setHttpOnly(true);
        host.setExpirationDate(QDateTime::fromMSecsSinceEpoch(1'900'000'000'000, Qt::UTC));
        const QNetworkCookie unrelated = browserCookie("X", ".other.test");
        // A sibling host under the same parent. Its domain has no leading dot, so it would have to
        // equal the page's host to match.
        const QNetworkCookie otherHost = browserCookie("Y", "portal.zuvi.test");
        // The host fits, but /admin is no prefix of /mis/index.do.
        const QNetworkCookie otherPath = browserCookie("Z", "mis.zuvi.test", "/admin");
        QNetworkCookie expired = browserCookie("OLD", "mis.zuvi.test");
        // One second after the epoch lies far before the moment passed to readBack, while the
        // 1'900'000'000'000 ms of the MIS cookie lie after it.
        expired.setExpirationDate(QDateTime::fromMSecsSinceEpoch(1'000, Qt::UTC));

        const QList<WebSessionCookie> read = NativeMirrorWebViewLogic::readBack(
            {parent, host, unrelated, otherHost, otherPath, expired}, QUrl("https://mis.zuvi.test/mis/index.do"),
            Instant::fromSeconds(1'700'000'000));
        QCOMPARE(read.size(), 2);
        QCOMPARE(read[0].name, QStringLiteral("SSO"));
        QCOMPARE(read[0].domain, QStringLiteral(".zuvi.test"));
        QVERIFY(!read[0].hostOnly);
        QVERIFY(read[0].secure);
        // The policy comes back as a lower-case word, and an unset one as no value at all, as the
        // check on the second cookie shows.
        QCOMPARE(read[0].sameSite, std::optional<QString>(QStringLiteral("lax")));
        QVERIFY(!read[0].expiresAt);
        QCOMPARE(read[1].domain, QStringLiteral("mis.zuvi.test"));
        // No leading dot in the browser's domain is read as host-only, the reverse of what
        // handOverCookies does with the flag.
        QVERIFY(read[1].hostOnly);
        QVERIFY(read[1].httpOnly);
        QCOMPARE(read[1].path, QStringLiteral("/mis"));
        QCOMPARE(read[1].expiresAt->millis(), 1'900'000'000'000LL);
        QVERIFY(!read[1].sameSite);
    }

    // Three loads stop but one list is published: the first stop has no listener, the second is at
    // an address that may not be opened, and the third meets both conditions.
    void readBackOnlyWhenAPageListensAndTheUrlIsAllowed()
    {
        Fixture f;
        f.lasting.held = {browserCookie("MoodleSession", "quorel.zuvi.test")};
        f.showBrowser(WebSessionSnapshot::create(kSite, {}));
        f.logic.loadStopped(kSite + "/my/"); // nobody listens: nothing read
        QList<QList<WebSessionCookie>> published;
        // Assigned after the first stop on purpose. The single entry at the end also shows that
        // the earlier stop was not saved up and delivered late.
        f.logic.cookiesPublished = [&](QList<WebSessionCookie> cookies) -> QCoro::Task<> {
            published.append(cookies);
            co_return;
        };
        // A subdomain of the same parent is still another origin, and the options used here do not
        // open outside sites.
        f.logic.loadStopped("https://elsewhere.zuvi.test/");
        QVERIFY(published.isEmpty());
        f.logic.loadStopped(kSite + "/my/");
        QCOMPARE(published.size(), 1);
        QCOMPARE(published[0][0].name, QStringLiteral("MoodleSession"));
    }

    // Whether to hand over again is decided by the identity of the snapshot object, not by its
    // contents. A new browserIdentity marks that the browser has to be rebuilt.
    void handsOverBeforeTheBrowserAndRebuildsOnANewSnapshot()
    {
        Fixture f;
        const WebSessionSnapshotPtr first =
            WebSessionSnapshot::create(kSite, {sessionCookie("MoodleSession", "quorel.zuvi.test", true)});
        f.logic.show(kSite + "/my/", first);
        QCOMPARE(f.logic.area(), NativeMirrorWebViewLogic::Area::browser);
        // browserCreated has not been called, so the cookie was in the store before any browser
        // could send a request without it.
        QCOMPARE(f.lasting.sets.size(), 1);
        const QString identity = f.logic.browserIdentity();
        f.logic.show(kSite + "/my/", first);
        QCOMPARE(f.logic.browserIdentity(), identity);
        // Showing the same snapshot object again must not write the cookie a second time, nor
        // throw away the page by changing the identity.
        QCOMPARE(f.lasting.sets.size(), 1);
        // An equal snapshot that is another object hands over again.
        f.logic.show(kSite + "/my/",
                     WebSessionSnapshot::create(kSite, {sessionCookie("MoodleSession", "quorel.zuvi.test", true)}));
        QVERIFY(f.logic.browserIdentity() != identity);
        QCOMPARE(f.lasting.sets.size(), 2);
        // An empty snapshot gives the browser at once.
        Fixture empty;
        empty.logic.show(kSite, WebSessionSnapshot::create(kSite, {}));
        QCOMPARE(empty.logic.area(), NativeMirrorWebViewLogic::Area::browser);
    }

    // Follows one view through its retry delays: a reload 350 ms after the first failure, another
    // 900 ms after the second, and the panel 500 ms after the third. Each delay is tested one
    // millisecond early and then on time.
    void failingLoadsRetryTwiceThenShowThePanel()
    {
        Fixture f;
        f.showBrowser(WebSessionSnapshot::create(kSite, {}));
        // One failing load as the browser reports it: start, a main-frame error that is no
        // cancellation, then stop. The stop comes even though the load failed, so it must not
        // count as success, or the retry count would go back to zero and the panel would never be
        // reached.
        const auto fail = [&] {
            f.logic.loadStarted();
            f.logic.errorReceived(true, false);
            f.logic.loadStopped(kSite + "/my/");
        };
        fail();
        f.clock.advance(349ms);
        QCOMPARE(f.browser.reloads, 0);
        f.clock.advance(1ms);
        QCOMPARE(f.browser.reloads, 1);
        fail();
        f.clock.advance(899ms);
        QCOMPARE(f.browser.reloads, 1);
        f.clock.advance(1ms);
        QCOMPARE(f.browser.reloads, 2);
        fail();
        f.clock.advance(499ms);
        QVERIFY(!f.logic.showError());
        // The load that stopped after the error was scheduled left it in force.
        QVERIFY(f.logic.errorScheduled());
        f.clock.advance(1ms);
        QVERIFY(f.logic.showError());
        QVERIFY(!f.logic.loading());
        QCOMPARE(f.browser.reloads, 2);

        // A reload from the panel keeps the count: the next failure shows the
        // panel again without reloading by itself.
        fail();
        // The panel is gone while the new load runs, and comes back 500 ms after its error.
        QVERIFY(!f.logic.showError());
        f.clock.advance(500ms);
        QVERIFY(f.logic.showError());
        QCOMPARE(f.browser.reloads, 2);
        // A completed load starts over.
        f.logic.loadStarted();
        f.logic.loadStopped(kSite + "/my/");
        QCOMPARE(f.logic.retryCount(), 0);
        QVERIFY(!f.logic.showError());
    }

    void cancelledAndSubFrameErrorsAreIgnored()
    {
        Fixture f;
        f.showBrowser(WebSessionSnapshot::create(kSite, {}));
        // The first flag tells the main frame, the second a cancelled load. Each call breaks one
        // of the two conditions for a failure.
        f.logic.errorReceived(true, true);
        f.logic.errorReceived(false, false);
        QVERIFY(!f.logic.errorScheduled());
        // Checks the clock as well as the flag: a retry timer left running would still reload the
        // page later.
        QCOMPARE(f.clock.pendingDelays(), 0);
    }

    // The view is shown but no browser is announced, so there is nothing to reload when the first
    // delay of 350 ms ends. The panel is up by then, without the further 900 ms and 500 ms.
    void noBrowserShowsTheErrorAtOnce()
    {
        Fixture f;
        f.logic.show(kSite, WebSessionSnapshot::create(kSite, {}));
        f.logic.errorReceived(true, false);
        f.clock.advance(350ms);
        QVERIFY(f.logic.showError());
    }

    void navigationDecisions()
    {
        Fixture f;
        const QString document = QStringLiteral("data:text/html;charset=utf-8,%3Cp%3Ehi%3C/p%3E");
        // The view is opened on a data: address, which belongs to no allowed origin. It passes as
        // the very document that was shown, while another data: address is refused further down.
        f.showBrowser(WebSessionSnapshot::create(kSite, {}), document);
        QVERIFY(f.logic.decideNavigation(document, true));
        QVERIFY(f.logic.decideNavigation(kSite + "/course/view.php?id=1", true));
        // The same kind of outside address would be refused in the main frame; for a sub-frame the
        // origin list does not apply.
        QVERIFY(f.logic.decideNavigation("https://ads.example/frame", false));
        QVERIFY(!f.logic.decideNavigation("https://quorel.zuvi.test:8443/", true));
        QVERIFY(!f.logic.decideNavigation("data:text/html,other", true));
        // Refused addresses are reported once each and in order; the three permitted ones leave no
        // entry.
        QCOMPARE(f.blocked, (QStringList{"https://quorel.zuvi.test:8443/", "data:text/html,other"}));
    }

    // The controller is connected before there is a browser, so its operations first have to
    // answer harmlessly, then reach the browser, and detach when the view goes.
    void controllerOperationsFollowTheBrowser()
    {
        Fixture f;
        NativeMirrorWebViewController controller;
        f.logic.setController(&controller);
        // Without a browser the answers are false and an empty value; the tasks still finish, so a
        // caller is not left waiting.
        QVERIFY(!awaitTask(controller.goBack()));
        QCOMPARE(awaitTask(controller.evaluateJavascript("1+1")), QVariant());

        WebSessionCookie sso = sessionCookie("SSO", ".zuvi.test", false);
        f.showBrowser(WebSessionSnapshot::create(kSite, {sso}));
        QVERIFY(controller.isAttached());
        // A browser without history also gives false, and the count of zero shows that goBack was
        // not called on it.
        QVERIFY(!awaitTask(controller.goBack()));
        QCOMPARE(f.browser.backs, 0);
        f.browser.history = true;
        QVERIFY(awaitTask(controller.goBack()));
        QCOMPARE(f.browser.backs, 1);
        QCOMPARE(awaitTask(controller.evaluateJavascript("1+1")), QVariant(3));
        awaitTask(controller.reload());
        QCOMPARE(f.browser.reloads, 1);

        // Clearing removes the cache, the snapshot's cookies and those of the
        // extra domains, but not another site's.
        f.lasting.held = {browserCookie("W", ".roriri.test"), browserCookie("V", "www.roriri.test"),
                          browserCookie("K", "quorel.zuvi.test")};
        f.logic.setSiteDataDomains({QStringLiteral("roriri.test")});
        awaitTask(controller.clearSiteData());
        QCOMPARE(f.browser.cacheClears, 1);
        QStringList deleted;
        for (const auto &[cookie, url] : f.lasting.deletes)
            deleted.append(QString::fromUtf8(cookie.name()));
        // SSO is not in held, so its deletion comes from the snapshot. It is deleted first,
        // followed by the matching cookies in the order the store lists them.
        QCOMPARE(deleted, (QStringList{"SSO", "W", "V"}));

        // The fake browser answers scripts with a number and not with a map, so neither flag may
        // be reported as true.
        const NativeLoginCodeActionResult result = awaitTask(controller.saveLoginCodeAndOpenWechat());
        QVERIFY(!result.saved && !result.openedWechat);

        f.logic.goAway();
        QVERIFY(!controller.isAttached());
        QCOMPARE(f.lasting.deletes.size(), 3); // a lasting session keeps its cookies
    }

    // Two things end with the view: the cookies of an ephemeral session are deleted, and a retry
    // that is already scheduled is dropped.
    void ephemeralSessionsForgetTheirCookiesWhenTheViewGoes()
    {
        Fixture f;
        f.showBrowser(WebSessionSnapshot::create(kSite, {sessionCookie("A", "quorel.zuvi.test", true)},
                                                 {.useEphemeralSession = true}));
        QCOMPARE(f.ephemeral.sets.size(), 1);
        QVERIFY(f.lasting.sets.isEmpty());
        f.logic.errorReceived(true, false);
        f.logic.goAway();
        // Well past the 350 ms after which the reload would have been due.
        f.clock.advance(1s);
        QCOMPARE(f.browser.reloads, 0);
        QCOMPARE(f.ephemeral.deletes.size(), 1);
        // The deletion uses the same URL that the hand-over builds for this cookie: https because
        // it is secure, then its host and its path.
        QCOMPARE(f.ephemeral.deletes[0].second, QUrl("https://quorel.zuvi.test/"));
    }

    void loginCodeAnswers_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<bool>("saved");
        QTest::addColumn<bool>("opened");
        QTest::newRow("both") << QVariant(QVariantMap{{"saved", true}, {"openedWechat", true}}) << true << true;
        // QVariant would convert both "true" and 1 to true, so this row shows that a real bool is
        // demanded and no conversion takes place.
        QTest::newRow("text true") << QVariant(QVariantMap{{"saved", "true"}, {"openedWechat", 1}}) << false << false;
        // A missing key reads as false and does not spoil the other one.
        QTest::newRow("saved only") << QVariant(QVariantMap{{"saved", true}}) << true << false;
        QTest::newRow("not a map") << QVariant(QStringLiteral("saved")) << false << false;
    }
    void loginCodeAnswers()
    {
        QFETCH(QVariant, value);
        QFETCH(bool, saved);
        QFETCH(bool, opened);
        const NativeLoginCodeActionResult result = NativeLoginCodeActionResult::tryParse(value);
        QCOMPARE(result.saved, saved);
        QCOMPARE(result.openedWechat, opened);
    }
};

QTEST_GUILESS_MAIN(TestNativeMirrorWebView)
#include "tst_native_mirror_webview.moc"
