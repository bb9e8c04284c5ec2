// The course site's browser-style session: a login through the site's own
// login form, kept in a cookie jar of the client's own and handed out as a
// WebSessionSnapshot to embedded pages and cookie downloads.

#include "core/failure_log.h"
#include "course_site/services/moodle_api_exception.h"
#include "course_site/services/moodle_client_core.h"

#include <QStringDecoder>

#include <algorithm>

namespace velmira::moodle {

namespace {

// The parts of an answer that the login steps look at. The location is kept as sent, possibly
// relative, and is resolved in followRedirects.
struct WebResponse {
    int statusCode = 0;
    QString body;
    std::optional<QString> location;

    bool isFollowableRedirect() const
    {
        return statusCode == 301 || statusCode == 302 || statusCode == 303;
    }
};

constexpr int kMaxRedirectHops = 8;

// Not marked retryable: the operation belongs to a session that has ended, so repeating it for
// that session cannot succeed.
MoodleApiException sessionChanged()
{
    return MoodleApiException(u"登录状态已变化，请重新打开页面。"_qs);
}

void ensureActive(const ClientCore &core, qint64 generation)
{
    // clearWebSession raises the generation, so work begun under 4 fails here once the core stands
    // at 5. This has to be called again after each await, since the session may end while the
    // coroutine is suspended.
    if (core.disposed || core.generation != generation)
        throw sessionChanged();
}

// Requests only happen inside a session operation, and only while it is current.
qint64 requireActive(const ClientCore &core)
{
    // The mark is set by runSessionOperation alone; without it the caller is outside a session
    // operation.
    if (!core.runningGeneration)
        throw sessionChanged();
    ensureActive(core, *core.runningGeneration);
    return *core.runningGeneration;
}

QList<StoredWebCookie> matchingCookies(ClientCore &core, const QUrl &url)
{
    // A redirect may lead to another origin. Such a request gets no cookies from the jar, so the
    // session stays with the site.
    if (!cookie_rules::hasSameOrigin(url, core.base))
        return {};
    const Instant now = core.clock->now();
    core.jar.removeExpired(now);
    QList<StoredWebCookie> cookies = core.jar.matching(url, now);
    // Longer paths go first, so a cookie for "/my/" precedes one for "/"; equal lengths keep the
    // jar's order.
    std::stable_sort(cookies.begin(), cookies.end(), [](const StoredWebCookie &a, const StoredWebCookie &b) {
        return a.path.size() > b.path.size();
    });
    return cookies;
}

void cacheCookies(ClientCore &core, const QList<SetCookie> &cookies, const QUrl &url, qint64 generation)
{
    // A late answer must not put cookies of an ended session into a jar that has since been
    // emptied for the next one. Unlike ensureActive this returns silently, so the caller checks
    // first if it needs an error.
    if (core.disposed || core.generation != generation || !cookie_rules::hasSameOrigin(url, core.base))
        return;
    core.jar.store(cookies, url, core.clock->now(), core.cookieDomain);
}

QString decodeStrictUtf8(const QByteArray &bytes)
{
    // Stateless makes a sequence cut off at the end of the body an error too, instead of leaving
    // it pending for a further call.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        throw std::runtime_error("course-site page is not valid UTF-8");
    return text;
}

struct WebRequest {
    QByteArray method;
    QUrl url;
    QByteArray body;
    QByteArray contentType;
};

WebRequest getRequest(const QUrl &url)
{
    return WebRequest{QByteArrayLiteral("GET"), url, {}, {}};
}

// Callers build the request as a named value before awaiting: GCC 12 mishandles
// temporaries and default arguments in a co_await expression.
QCoro::Task<WebResponse> sendWebRequest(CorePtr core, WebRequest webRequest)
{
    // Taken before the first suspension and compared afterwards, so an answer is tied to the
    // session that asked for it.
    const qint64 generation = requireActive(*core);
    const QUrl url = webRequest.url;
    const QByteArray body = webRequest.body;
    const QByteArray contentType = webRequest.contentType;
    HttpRequest request;
    request.method = webRequest.method;
    request.url = url;
    // The cookies are chosen anew for each request, so a redirect hop already carries what the
    // previous answer set.
    const QString cookieHeader = WebCookieJar::cookieHeader(matchingCookies(*core, url));
    if (!cookieHeader.isEmpty())
        request.headers.append({QByteArrayLiteral("cookie"), cookieHeader.toUtf8()});
    if (!contentType.isEmpty())
        request.headers.append({QByteArrayLiteral("content-type"), contentType});
    request.body = body;
    // Connection, answer (from the request having been sent to the response
    // head) and body each get the full limit; the head limit only bounds a
    // request whose sending itself stalls.
    request.limits.connect = core->requestTimeout;
    request.limits.answer = core->requestTimeout;
    // With the default limit of 20 s, the head may take 40 s in total, while connection, answer
    // and body have 20 s each.
    request.limits.head = 2 * core->requestTimeout;
    request.limits.body = core->requestTimeout;
    request.limits.maxBodyBytes = kWebPageMaxBytes;

    HttpResponse response;
    try {
        response = co_await core->web->send(std::move(request));
    } catch (const HttpTransportException &e) {
        // A request cut off because the session ended reports the session change.
        ensureActive(*core, generation);
        // Time-outs and broken connections may pass, so they are marked retryable; an oversized
        // page would be just as large again. The TLS and HTTP status kinds leave the switch and
        // are rethrown unchanged.
        switch (e.kind()) {
        case HttpTransportException::Kind::Timeout:
            throw MoodleApiException(u"网页登录请求超时，请稍后重试。"_qs, true);
        case HttpTransportException::Kind::Socket:
        case HttpTransportException::Kind::Protocol:
        case HttpTransportException::Kind::Aborted:
            throw MoodleApiException(u"网页登录网络连接失败，请稍后重试。"_qs, true);
        case HttpTransportException::Kind::TooLarge:
            throw MoodleApiException(u"官网返回的页面过大，无法读取。"_qs, false);
        case HttpTransportException::Kind::Tls:
        case HttpTransportException::Kind::HttpStatus:
            break;
        }
        throw;
    }
    WebResponse result;
    result.statusCode = response.status;
    result.body = decodeStrictUtf8(response.body);
    // The send suspended this coroutine, so the session is checked again before the answer's
    // cookies are stored.
    ensureActive(*core, generation);
    cacheCookies(*core, SetCookie::parseLines(response.headerValues("set-cookie")), url, generation);
    if (const auto location = response.header("location"))
        result.location = QString::fromUtf8(*location);
    // The status is passed on unjudged: an error page is returned like any other, and the callers
    // decide what it means.
    co_return result;
}

// Follows 301, 302 and 303 as GETs, at most 8 hops; 307 and 308 would resend
// the form with the password and are returned as they are.
QCoro::Task<WebResponse> followRedirects(CorePtr core, WebResponse response, QUrl url)
{
    for (int hop = 0; hop < kMaxRedirectHops; ++hop) {
        // A redirect without a usable target ends the chain and is returned as the final answer.
        if (!response.isFollowableRedirect() || !response.location || response.location->trimmed().isEmpty())
            break;
        // A relative target is resolved against the address of the current hop, not the first one:
        // from /login/index.php, "../my/" leads to /my/. The result is the base for the next hop.
        url = url.resolved(QUrl(*response.location));
        WebRequest next = getRequest(url);
        response = co_await sendWebRequest(core, std::move(next));
    }
    co_return response;
}

QCoro::Task<WebResponse> getFollowingRedirects(CorePtr core, QUrl url)
{
    WebRequest get = getRequest(url);
    WebResponse response = co_await sendWebRequest(core, std::move(get));
    if (response.isFollowableRedirect()) {
        WebResponse first = std::move(response);
        response = co_await followRedirects(core, std::move(first), url);
    }
    co_return response;
}

// The dashboard proves a signed-in session only when it finally answers 200
// with a page that is not the login form: an error status, or a redirect
// still pending after the last hop, proves nothing.
bool showsSignedInDashboard(const WebResponse &dashboard)
{
    return dashboard.statusCode == 200 && !looksLikeLoginPage(dashboard.body);
}

// Runs the form login from an empty jar: fetch the form, post it with its token, then ask for the
// dashboard. The order matters, because cookies set with the form must go back with the post.
QCoro::Task<> loginWebSession(CorePtr core, QString username, QString password)
{
    requireActive(*core);
    core->jar.clear();
    // Forgetting the user up front means that a login failing at any later step leaves no name
    // behind for ensureWebSession to reuse.
    core->webUsername.reset();

    const QUrl loginUrl(core->baseUrl + u"/login/index.php"_qs);
    WebRequest pageRequest = getRequest(loginUrl);
    const WebResponse loginPage = co_await sendWebRequest(core, std::move(pageRequest));
    const QString loginToken = extractLoginToken(loginPage.body);
    if (loginToken.isEmpty())
        throw MoodleApiException(u"未能获取官网登录令牌（logintoken）。"_qs);

    FormFields form;
    form.set(u"logintoken"_qs, loginToken);
    form.set(u"username"_qs, username);
    form.set(u"password"_qs, password);
    WebRequest postRequest{QByteArrayLiteral("POST"), loginUrl, form.encoded(),
                           QByteArrayLiteral("application/x-www-form-urlencoded")};
    WebResponse posted = co_await sendWebRequest(core, std::move(postRequest));
    // The final page of this chain is not examined. It is followed for the cookies that its
    // answers set; the dashboard request below decides whether the login worked.
    if (posted.isFollowableRedirect())
        co_await followRedirects(core, std::move(posted), loginUrl);

    const QUrl dashboardUrl(core->baseUrl + u"/my/"_qs);
    const WebResponse dashboard = co_await getFollowingRedirects(core, dashboardUrl);
    if (!showsSignedInDashboard(dashboard))
        throw MoodleApiException(u"官网会话建立失败，请检查账号密码后重试。"_qs);

    // The name is recorded last, only for a proven session that is still current.
    requireActive(*core);
    core->webUsername = username;
}

// Reuses the present session when it belongs to the same user, has cookies for the site and still
// opens the dashboard; otherwise logs in afresh. An unset webUsername equals no name, so the first
// call goes straight to the login.
QCoro::Task<> ensureWebSession(CorePtr core, QString username, QString password)
{
    requireActive(*core);
    if (core->webUsername == username && !matchingCookies(*core, core->base).isEmpty()) {
        // The result is carried out of the try block in a flag because C++ does not allow co_await
        // inside a catch handler, where the new login would otherwise have to start.
        bool signedIn = false;
        try {
            const QUrl dashboardUrl(core->baseUrl + u"/my/"_qs);
            const WebResponse probe = co_await getFollowingRedirects(core, dashboardUrl);
            signedIn = showsSignedInDashboard(probe);
        } catch (...) {
            // A failed probe only means logging in again.
            logCurrentFailure(lcCourse, QStringLiteral("probe of the course site dashboard"), QtDebugMsg);
        }
        if (signedIn)
            co_return;
        // The handler above also swallows the error for a changed session. This check raises it
        // again, so an ended session does not go on to send the password.
        requireActive(*core);
    }
    requireActive(*core);
    co_await loginWebSession(core, username, password);
}

QList<WebSessionCookie> exportCookies(ClientCore &core, const QUrl &url)
{
    const QString host = url.host(QUrl::FullyEncoded).toLower();
    QList<WebSessionCookie> out;
    for (const StoredWebCookie &kept : mostSpecificPerNameAndPath(matchingCookies(core, url), host)) {
        WebSessionCookie cookie;
        cookie.name = kept.name;
        cookie.value = kept.value;
        // Each cookie is exported under the site's own host, even when it was kept for a parent
        // domain.
        cookie.domain = host;
        cookie.path = kept.path;
        // False only for a domain cookie whose domain is exactly this host. One kept for a parent
        // domain becomes host-only here, since its domain has just been narrowed to the host.
        cookie.hostOnly = !(!kept.hostOnly && kept.domain == host);
        cookie.secure = kept.secure;
        cookie.httpOnly = kept.httpOnly;
        if (kept.sameSite)
            cookie.sameSite = cookieSameSiteName(*kept.sameSite);
        cookie.expiresAt = kept.expiresAt;
        out.append(std::move(cookie));
    }
    return out;
}

QCoro::Task<WebSessionSnapshotPtr> runSessionOperation(CorePtr core, qint64 generation, QString username,
                                                       QString password)
{
    // The operation may have waited in the chain while the session was cleared; it then fails
    // before any request is sent.
    ensureActive(*core, generation);
    core->runningGeneration = generation;
    // Removes the mark on return and on exception alike. The comparison leaves a mark of a
    // different generation alone, and the reference stays valid because the coroutine's own
    // CorePtr outlives this local.
    struct ClearMark {
        ClientCore &core;
        qint64 generation;
        ~ClearMark()
        {
            if (core.runningGeneration == generation)
                core.runningGeneration.reset();
        }
    } clearMark{*core, generation};

    co_await ensureWebSession(core, username, password);
    // Clearing the session empties the jar, so without this check a snapshot lacking the session's
    // cookies could be handed out as a success.
    ensureActive(*core, generation);
    co_return WebSessionSnapshot::create(core->baseUrl, exportCookies(*core, core->base));
}

} // namespace

QCoro::Task<WebSessionSnapshotPtr> prepareWebSession(CorePtr core, QString username, QString password)
{
    // Read before queueing, so that a clearWebSession during the wait invalidates this request
    // rather than letting it log in for the new generation.
    const qint64 generation = core->generation;
    // The captures are copies, and the shared pointer keeps the core alive until the operation has
    // run. There is a single runningGeneration mark, so session operations must go through the
    // chain and not be started directly.
    auto operation = [core, generation, username, password]() {
        return runSessionOperation(core, generation, username, password);
    };
    co_return co_await core->chain.run(std::move(operation));
}

void clearWebSession(ClientCore &core)
{
    // This does not wait for a running operation or stop its transfer. That operation fails at its
    // next check, and its own ClearMark removes runningGeneration.
    ++core.generation;
    core.jar.clear();
    core.webUsername.reset();
}

} // namespace velmira::moodle
