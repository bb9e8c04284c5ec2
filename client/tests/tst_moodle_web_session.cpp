/*
 * Exercises the client's prepareWebSession() against a scripted Moodle site and checks three
 * things: the requests that reach the site, the cookies in the returned snapshot, and the message
 * and retry flag of a failure. A test sets the fake site up through m_site or m_web, builds a
 * client, runs the coroutine to its end with awaitTask(), and then reads the request log. That log
 * is shared state: takeRequests() empties it, so a check on headers or bodies of single requests
 * has to come before it. The client keeps a cookie jar between calls, which is why many tests sign
 * in once, drain the log and only then look at the second call.
 */
#include "course_site/services/moodle_api_client.h"
#include "support/async_test.h"
#include "support/course_site_client_fixture.h"

#include <QtTest>

using namespace velmira;
using namespace velmira::test;
using Scripted = FakeCourseSite::Scripted;

namespace {

// Runs the task to its end and turns a MoodleApiException into its message; nullopt means that the
// operation succeeded. An exception of another type is not caught here and fails the test. The
// retry flag is written only on failure, so callers start it at the opposite of what they expect.
std::optional<QString> failureMessage(QCoro::Task<WebSessionSnapshotPtr> task, bool *retryable = nullptr)
{
    try {
        awaitTask(std::move(task));
    } catch (const MoodleApiException &e) {
        if (retryable)
            *retryable = e.retryable();
        return e.message();
    }
    return std::nullopt;
}

// Matches the name exactly, case included, and ignores domain and path; the first hit wins. The
// result is nullptr when there is none, so check it before use unless the cookie is already known
// to be there.
const WebSessionCookie *findCookie(const WebSessionSnapshotPtr &snapshot, const QString &name)
{
    for (const WebSessionCookie &cookie : snapshot->cookies()) {
        if (cookie.name == name)
            return &cookie;
    }
    return nullptr;
}

// An absent cookie and one with an empty value both compare equal to an empty string. Use
// findCookie() where presence itself is the point.
QString cookieValue(const WebSessionSnapshotPtr &snapshot, const QString &name)
{
    const WebSessionCookie *cookie = findCookie(snapshot, name);
    return cookie ? cookie->value : QString();
}

} // namespace

// QObject has to stay the first base, as moc requires. The fixture is inherited privately and
// supplies the fake site, the web, the clock and makeClient().
class TstMoodleWebSession : public QObject, private CourseSiteClientFixture {
    Q_OBJECT
private:
    // Method and path of every request to the course site since the last call.
    QStringList takeRequests()
    {
        // The query string is left out, so two requests that differ only in their query look the
        // same here.
        QStringList out;
        for (const RecordedRequest &request : m_web->requests())
            out << QString::fromUtf8(request.method) + u' ' + request.url.path();
        // Emptying the log lets a test with several phases compare just the requests of its latest
        // phase.
        m_web->clearRequests();
        return out;
    }

    // The two GET /my/ entries are separate steps: the first is the followed redirect after the
    // form, the second the client's own check. Where the form's redirect is not followed, one of
    // them is missing, as in temporaryRedirectIsNotFollowed().
    const QStringList kLogin{u"GET /login/index.php"_qs, u"POST /login/index.php"_qs, u"GET /my/"_qs,
                             u"GET /my/"_qs};

private Q_SLOTS:
    // Qt Test calls this before each test function and each data row, so accounts, sessions and
    // the request log start afresh every time.
    void init()
    {
        startCourseSite();
        // The space in the password is deliberate input for the form encoding: it has to arrive as
        // "secret+1".
        m_site->addUser(u"2023001"_qs, {u"secret 1"_qs, u"tok-1"_qs, u"李雷"_qs, 42});
        m_site->addUser(u"2023002"_qs, {u"secret 2"_qs, u"tok-2"_qs, u"韩梅梅"_qs, 43});
    }
    // Runs after a failed check too, since QCOMPARE and QVERIFY merely return from the test
    // function.
    void cleanup() { stopCourseSite(); }

    void loginThenReuse()
    {
        auto client = makeClient();
        const WebSessionSnapshotPtr first = awaitTask(client->prepareWebSession(u"2023001"_qs, u"secret 1"_qs));
        // Login page, form POST answered 303 to /my/ (followed), then the check of /my/.
        QCOMPARE(takeRequests(), kLogin);
        // Counted by the site itself, so a second sign-in hidden behind the same list of paths
        // would show here.
        QCOMPARE(m_site->browserLogins(), 1);

        QCOMPARE(first->baseUrl(), kSite);
        QCOMPARE(first->allowedOrigins(), QStringList{kSite});
        QVERIFY(!first->useEphemeralSession());
        const WebSessionCookie *session = findCookie(first, u"MoodleSession"_qs);
        QVERIFY(session);
        // The cookie's value is resolved on the site's side, which proves that the session belongs
        // to this user and not just that some cookie came back.
        QCOMPARE(m_site->browserUser(session->value), std::optional<QString>(u"2023001"_qs));
        QCOMPARE(session->domain, QStringLiteral("quorel.zuvi.test"));
        QCOMPARE(session->path, QStringLiteral("/"));
        QVERIFY(session->hostOnly && session->secure && session->httpOnly);
        QCOMPARE(session->sameSite, std::optional<QString>(u"none"_qs));
        // A session cookie carries no expiry, while the remembered-user cookie below keeps the
        // absolute time the site gave it.
        QVERIFY(!session->expiresAt);
        const WebSessionCookie *remembered = findCookie(first, u"MOODLEID1_"_qs);
        QVERIFY(remembered);
        QCOMPARE(remembered->expiresAt, std::optional<Instant>(Instant::fromSeconds(4102444800LL)));

        // The same user again: only the dashboard probe.
        const WebSessionSnapshotPtr second = awaitTask(client->prepareWebSession(u"2023001"_qs, u"secret 1"_qs));
        QCOMPARE(takeRequests(), QStringList{u"GET /my/"_qs});
        QCOMPARE(cookieValue(second, u"MoodleSession"_qs), session->value);
        // The pointers differ although the session is the same: a reused session still yields a
        // new snapshot object.
        QVERIFY(second != first);
    }

    void loginFormIsPostedInOrderWithTheSessionCookie()
    {
        auto client = makeClient();
        awaitTask(client->prepareWebSession(u"2023001"_qs, u"secret 1"_qs));
        // The log keeps the order of sending, so index 0 is the GET of the login page and index 1
        // the POST of the form.
        const auto pages = m_web->requestsTo(kSite + u"/login/index.php"_qs);
        QCOMPARE(pages.size(), 2);
        // The jar is still empty at this point, so the header must be absent altogether.
        QVERIFY(!pages[0].hasHeader("cookie"));
        QVERIFY(pages[0].header("user-agent").contains("Chrome/123.0.0.0"));
        const RecordedRequest &post = pages[1];
        QCOMPARE(post.method, QByteArray("POST"));
        QCOMPARE(post.header("content-type"), QByteArray("application/x-www-form-urlencoded"));
        // The field order is fixed as logintoken, username, password. Only the two ends of the
        // body are compared, which leaves the token's own value open.
        QVERIFY(post.body.startsWith("logintoken="));
        QVERIFY(post.body.endsWith("&username=2023001&password=secret+1"));
        // The cookie handed out with the login page has to go back with the form.
        QVERIFY(post.header("cookie").startsWith("MoodleSession=sess"));
    }

    void anotherUserLogsInFromAnEmptyJar()
    {
        auto client = makeClient();
        const auto first = awaitTask(client->prepareWebSession(u"2023001"_qs, u"secret 1"_qs));
        // Drops the first user's requests, so that page[0] below is the login page fetched for the
        // second user.
        takeRequests();
        const auto second = awaitTask(client->prepareWebSession(u"2023002"_qs, u"secret 2"_qs));
        // Read before takeRequests() a few lines down, which clears the log. A cookie on this
        // request would mean that the first user's jar was carried over.
        const auto page = m_web->requestsTo(kSite + u"/login/index.php"_qs);
        QVERIFY(!page.isEmpty() && !page[0].hasHeader("cookie"));
        QCOMPARE(takeRequests(), kLogin);
        QCOMPARE(m_site->browserUser(cookieValue(second, u"MoodleSession"_qs)), std::optional<QString>(u"2023002"_qs));
        QVERIFY(cookieValue(second, u"MoodleSession"_qs) != cookieValue(first, u"MoodleSession"_qs));
    }

    void expiredSessionLogsInAgain()
    {
        auto client = makeClient();
        awaitTask(client->prepareWebSession(u"2023001"_qs, u"secret 1"_qs));
        takeRequests();
        // The sessions end on the site alone. The client still holds its cookie and can find out
        // only by probing /my/.
        m_site->expireBrowserSessions();
        const auto snapshot = awaitTask(client->prepareWebSession(u"2023001"_qs, u"secret 1"_qs));
        // The probe lands on the login page, then a full login follows.
        QCOMPARE(takeRequests(), (QStringList{u"GET /my/"_qs, u"GET /login/index.php"_qs} + kLogin));
        QCOMPARE(m_site->browserUser(cookieValue(snapshot, u"MoodleSession"_qs)), std::optional<QString>(u"2023001"_qs));
    }

    void operationsRunOneAfterAnother()
    {
        auto client = makeClient();
        // Both operations are started before either is awaited. Run side by side, the second would
        // find no session yet and sign in as well; queued, it needs just the probe, which gives 4
        // + 1 = 5 requests.
        auto first = client->prepareWebSession(u"2023001"_qs, u"secret 1"_qs);
        auto second = client->prepareWebSession(u"2023001"_qs, u"secret 1"_qs);
        const auto a = awaitTask(std::move(first));
        const auto b = awaitTask(std::move(second));
        QCOMPARE(takeRequests(), (kLogin + QStringList{u"GET /my/"_qs}));
        QCOMPARE(cookieValue(a, u"MoodleSession"_qs), cookieValue(b, u"MoodleSession"_qs));
    }

    void clearingTheSessionMidFlight_data()
    {
        QTest::addColumn<bool>("dispose");
        QTest::newRow("clear") << false;
        QTest::newRow("dispose") << true;
    }
    void clearingTheSessionMidFlight()
    {
        QFETCH(bool, dispose);
        auto client = makeClient();
        // Holding back the dashboard's answer stops the first operation at a known point, with its
        // sign-in half done.
        m_site->holdNextDashboard();
        auto pending = client->prepareWebSession(u"2023001"_qs, u"secret 1"_qs);
        // Queued behind the cleared operation, but started before the clear:
        // it belongs to the old session too.
        auto queued = client->prepareWebSession(u"2023001"_qs, u"secret 1"_qs);
        // Waits until the request has really reached the site, and runs the event loop meanwhile.
        // Without it the clear below could come before anything was in flight.
        QVERIFY(QTest::qWaitFor([&] { return m_site->hasHeldDashboard(); }));
        if (dispose)
            client->dispose();
        else
            client->clearWebSession();
        // Released after the clear, so the answer and its cookies arrive for a session that is
        // already gone.
        m_site->releaseHeldDashboard();
        const QString changed = QStringLiteral("登录状态已变化，请重新打开页面。");
        QCOMPARE(failureMessage(std::move(pending)), std::optional<QString>(changed));
        QCOMPARE(failureMessage(std::move(queued)), std::optional<QString>(changed));
        // Disposal is final: even a call made afterwards fails with the same message. After a mere
        // clear a new call works, as checked below.
        if (dispose) {
            QCOMPARE(failureMessage(client->prepareWebSession(u"2023001"_qs, u"secret 1"_qs)),
                     std::optional<QString>(changed));
            return;
        }
        // The late answer's cookies were not kept: the next operation logs in
        // from an empty jar.
        takeRequests();
        const auto snapshot = awaitTask(client->prepareWebSession(u"2023001"_qs, u"secret 1"_qs));
        QCOMPARE(takeRequests(), kLogin);
        QCOMPARE(m_site->browserUser(cookieValue(snapshot, u"MoodleSession"_qs)), std::optional<QString>(u"2023001"_qs));
    }

    void loginFailures_data()
    {
        // An empty message column marks a row in which the sign-in has to succeed.
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("markup");
        QTest::addColumn<QString>("message");
        const QString input = QStringLiteral("<input type=\"hidden\" name=\"logintoken\" value=\"%1\">");
        QTest::newRow("wrong password") << u"nope"_qs << input << u"官网会话建立失败，请检查账号密码后重试。"_qs;
        // The page does hold a hidden field, but under another name, so the client must stop
        // before it posts the password.
        QTest::newRow("no token on the page") << u"secret 1"_qs << u"<input type=\"hidden\" name=\"other\" value=\"%1\">"_qs
                                              << u"未能获取官网登录令牌（logintoken）。"_qs;
        // Single quotes, capitals and a double space are all valid HTML, so the token has to be
        // found here too.
        QTest::newRow("single quotes and capitals") << u"secret 1"_qs
                                                    << u"<INPUT TYPE='hidden' NAME='LoginToken'  VALUE='%1'>"_qs
                                                    << QString();
    }
    void loginFailures()
    {
        QFETCH(QString, password);
        QFETCH(QString, markup);
        QFETCH(QString, message);
        m_site->setLoginTokenMarkup(markup);
        auto client = makeClient();
        // Starts as true so that the check for false at the end passes only if the exception
        // really carried that value.
        bool retryable = true;
        const auto failure = failureMessage(client->prepareWebSession(u"2023001"_qs, password), &retryable);
        if (message.isEmpty()) {
            QVERIFY(!failure);
            return;
        }
        QCOMPARE(failure, std::optional<QString>(message));
        QVERIFY(!retryable);
    }

    void networkFailures_data()
    {
        QTest::addColumn<bool>("silence");
        QTest::addColumn<QString>("message");
        QTest::newRow("time-out") << true << u"网页登录请求超时，请稍后重试。"_qs;
        QTest::newRow("reset") << false << u"网页登录网络连接失败，请稍后重试。"_qs;
    }
    void networkFailures()
    {
        QFETCH(bool, silence);
        QFETCH(QString, message);
        // Replaces the login page itself, so the very first request of the operation fails.
        m_web->on(kSite + u"/login/index.php"_qs, silence ? FakeWeb::silence() : FakeHandler([](const std::shared_ptr<FakeExchange> &exchange) { exchange->closeAbruptly(); }));
        // The short limit of 300 ms lets the time-out row finish quickly.
        auto client = makeClient(std::chrono::milliseconds(300));
        bool retryable = false;
        QCOMPARE(failureMessage(client->prepareWebSession(u"2023001"_qs, u"secret 1"_qs), &retryable),
                 std::optional<QString>(message));
        QVERIFY(retryable);
    }

    // Nine 302s in a row: eight are followed, the ninth comes back as it is;
    // a dashboard still redirecting proves no session.
    void redirectHopsAreCapped()
    {
        m_site->setDashboardRedirects(9);
        auto client = makeClient();
        QCOMPARE(failureMessage(client->prepareWebSession(u"2023001"_qs, u"secret 1"_qs)),
                 std::optional(u"官网会话建立失败，请检查账号密码后重试。"_qs));
        // After the form's 303 the first hop is /my/ itself, so that chain ends
        // one hop earlier than the one that starts at /my/.
        QStringList expected = {u"GET /login/index.php"_qs, u"POST /login/index.php"_qs, u"GET /my/"_qs};
        // The form's 303 to /my/ uses up the first of the eight hops, so seven more follow:
        // /my/hop/1 to /my/hop/7.
        for (int hop = 1; hop <= 7; ++hop)
            expected << u"GET /my/hop/%1"_qs.arg(hop);
        expected << u"GET /my/"_qs;
        // The separate check starts at /my/ by itself, which is no hop, so all eight go to
        // /my/hop/1 to /my/hop/8. Together with the sign-in that makes 3 + 7 + 1 + 8 = 19
        // requests.
        for (int hop = 1; hop <= 8; ++hop)
            expected << u"GET /my/hop/%1"_qs.arg(hop);
        QCOMPARE(takeRequests(), expected);
    }

    // Only a final 200 that is not the login page counts as signed in, at
    // the login and at the reuse probe alike.
    void dashboardMustAnswer200_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("server error") << 500;
        QTest::newRow("not found") << 404;
        // 204 is a success status without being 200, so a test for "any 2xx" would wrongly let it
        // pass.
        QTest::newRow("no content") << 204;
    }
    void dashboardMustAnswer200()
    {
        QFETCH(int, status);
        auto client = makeClient();
        // Signs in while the dashboard still works. The next call therefore begins with the reuse
        // probe and meets the bad status there first.
        awaitTask(client->prepareWebSession(u"2023001"_qs, u"secret 1"_qs));
        takeRequests();

        m_site->setDashboardStatus(status);
        QCOMPARE(failureMessage(client->prepareWebSession(u"2023001"_qs, u"secret 1"_qs)),
                 std::optional(u"官网会话建立失败，请检查账号密码后重试。"_qs));
        // The failed probe led to a fresh login, which failed the same way.
        QCOMPARE(takeRequests(), QStringList{u"GET /my/"_qs} + kLogin);

        // A failed attempt must not leave the client stuck: once the dashboard answers again, the
        // same client signs in.
        m_site->setDashboardStatus(200);
        awaitTask(client->prepareWebSession(u"2023001"_qs, u"secret 1"_qs));
    }

    // The answer limit runs from the request having been sent: a page that
    // comes after that limit but within connection plus answer time fails.
    void answerDeadlineRunsFromTheSentRequest()
    {
        m_web->on(kSite + u"/login/index.php"_qs, [](const std::shared_ptr<FakeExchange> &exchange) {
            // With a limit of 500 ms, 800 ms is too late for the answer alone but still within 500
            // + 500 = 1000 ms for connection and answer together. The captured pointer keeps the
            // exchange alive until the timer fires.
            exchange->after(std::chrono::milliseconds(800), [exchange] {
                exchange->respond(200, {{"Content-Type", "text/html"}}, "<html></html>");
            });
        });
        auto client = makeClient(std::chrono::milliseconds(500));
        bool retryable = false;
        QCOMPARE(failureMessage(client->prepareWebSession(u"2023001"_qs, u"secret 1"_qs), &retryable),
                 std::optional(u"网页登录请求超时，请稍后重试。"_qs));
        QVERIFY(retryable);
    }

    // A page without end is cut off and reported unreadable, not retried.
    void endlessPageIsCutOff()
    {
        m_web->on(kSite + u"/login/index.php"_qs,
                  FakeWeb::endless(QByteArray(256 * 1024, 'x'), std::chrono::milliseconds(0),
                                   {{"Content-Type", "text/html"}}));
        auto client = makeClient();
        // Starts as true, because a page over the size limit must be reported as not worth
        // retrying.
        bool retryable = true;
        QCOMPARE(failureMessage(client->prepareWebSession(u"2023001"_qs, u"secret 1"_qs), &retryable),
                 std::optional(u"官网返回的页面过大，无法读取。"_qs));
        QVERIFY(!retryable);
    }

    void temporaryRedirectIsNotFollowed()
    {
        // A 307 asks for the same POST, body included, to be sent again to the new address. The
        // client leaves it alone and goes straight to its own check of /my/, hence three requests
        // instead of four.
        m_site->setLoginPostStatus(307);
        auto client = makeClient();
        awaitTask(client->prepareWebSession(u"2023001"_qs, u"secret 1"_qs));
        // The form (with the password) is never sent a second time.
        QCOMPARE(takeRequests(), (QStringList{u"GET /login/index.php"_qs, u"POST /login/index.php"_qs, u"GET /my/"_qs}));
    }

    // A login page that sets several cookies at once, each in its own header.
    void severalSetCookieHeaders()
    {
        // "short" carries both lifetimes and Max-Age wins, so it lasts 30 seconds and not until
        // 2100. "gone" is removed by its zero Max-Age and "stale" by its past date. "theme" names
        // no path and takes /login from the address of the page.
        m_site->setLoginPageExtraCookies({
            "lang=zh_cn; Path=/",
            "theme=dark", // host-only under /login: not part of the site-wide snapshot
            "wide=1; Domain=zuvi.test; Path=/", // beyond the course site: refused
            "shared=1; Domain=.QUOREL.zuvi.test; Path=/; Expires=Fri, 01 Jan 2100 00:00:00 GMT",
            "gone=1; Path=/; Max-Age=0",
            "short=1; Path=/; Max-Age=30; Expires=Fri, 01 Jan 2100 00:00:00 GMT",
            "stale=1; Path=/; Expires=Thu, 01 Jan 2015 00:00:00 GMT",
        });
        auto client = makeClient();
        const auto snapshot = awaitTask(client->prepareWebSession(u"2023001"_qs, u"secret 1"_qs));
        QStringList names;
        for (const WebSessionCookie &cookie : snapshot->cookies())
            names << cookie.name;
        // Sorting makes the check independent of the jar's order. The sort is case-sensitive, so
        // capitals come before small letters in the expected list.
        names.sort();
        QCOMPARE(names, (QStringList{u"MOODLEID1_"_qs, u"MoodleSession"_qs, u"lang"_qs, u"shared"_qs, u"short"_qs}));
        const WebSessionCookie *shared = findCookie(snapshot, u"shared"_qs);
        // The leading dot is dropped and the capitals are folded. Naming a Domain also makes the
        // cookie no longer host-only.
        QCOMPARE(shared->domain, QStringLiteral("quorel.zuvi.test"));
        QVERIFY(!shared->hostOnly);
        // Exact equality works only if the client takes its time from m_clock and that clock
        // stands still during the sign-in.
        QCOMPARE(findCookie(snapshot, u"short"_qs)->expiresAt, std::optional<Instant>(m_clock.now().plusSeconds(30)));

        // The login POST carried the cookies that match its path.
        const auto post = m_web->requestsTo(kSite + u"/login/index.php"_qs).at(1);
        const QByteArray cookie = post.header("cookie");
        QVERIFY(cookie.contains("theme=dark"));
        QVERIFY(cookie.contains("lang=zh_cn"));
        QVERIFY(!cookie.contains("wide="));
        QVERIFY(!cookie.contains("gone="));
        // Longest path first.
        QVERIFY(cookie.startsWith("theme=dark"));

        // Expiry follows the client's clock: once "short" has lapsed it is gone.
        m_clock.advance(std::chrono::seconds(31));
        const auto later = awaitTask(client->prepareWebSession(u"2023001"_qs, u"secret 1"_qs));
        QVERIFY(!findCookie(later, u"short"_qs));
        QVERIFY(findCookie(later, u"shared"_qs));
    }

    void cookiesOfOtherOriginsAreIgnored()
    {
        // The dashboard bounces through the single sign-on host, which sets a
        // cookie of its own.
        m_web->on(u"https://sso.zuvi.test/bounce"_qs,
                  FakeWeb::redirect(302, (kSite + u"/my/hop/1"_qs).toUtf8(),
                                    {{"Set-Cookie", "sso=1; Domain=zuvi.test; Path=/"},
                                     {"Set-Cookie", "MoodleSession=stolen; Path=/"}}));
        m_site->setDashboardRedirects(1);
        // Takes the place of the site's own dashboard: a signed-in browser is sent through the
        // other host, one without a session goes to the login page.
        m_web->on(kSite + u"/my/"_qs, [](const std::shared_ptr<FakeExchange> &exchange) {
            if (exchange->request().header("cookie").contains("MoodleSession=sess"))
                exchange->respond(302, {{"Location", "https://sso.zuvi.test/bounce"}}, "");
            else
                exchange->respond(303, {{"Location", (kSite + u"/login/index.php"_qs).toUtf8()}}, "");
        });
        auto client = makeClient();
        const auto snapshot = awaitTask(client->prepareWebSession(u"2023001"_qs, u"secret 1"_qs));
        QVERIFY(!findCookie(snapshot, u"sso"_qs));
        QVERIFY(cookieValue(snapshot, u"MoodleSession"_qs).startsWith(u"sess"));
        // The reverse direction: the course site's cookies must not travel to the other host
        // either.
        for (const RecordedRequest &request : m_web->requests()) {
            if (request.url.host() == u"sso.zuvi.test")
                QVERIFY(!request.hasHeader("cookie"));
        }
        QVERIFY(m_site->tokenLeaks(u"secret"_qs).isEmpty());
    }
};

// Provides an event loop without a GUI, which the coroutines and timers need. The .moc include
// below is required because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TstMoodleWebSession)
#include "tst_moodle_web_session.moc"
