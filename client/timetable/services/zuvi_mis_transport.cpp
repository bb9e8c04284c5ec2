// The request primitive of the university-system client: manual redirects
// under the trust rules, the cookie jar, JSON requests and their readers.

#include "timetable/services/zuvi_mis_core.h"

namespace velmira::zuvi_mis {

namespace {

// Redirects followed for one request() call. The first request has hop count 0, so up to nine
// requests go out, and a ninth redirect raises the count to 9 and throws.
constexpr int kMaxRedirects = 8;
const QByteArray kAcceptLanguage = QByteArrayLiteral("zh-CN,zh;q=0.9,en;q=0.8");
const QByteArray kAcceptHtml = QByteArrayLiteral("text/html,application/xhtml+xml,*/*");

// HTTP header names are case-insensitive, so "Cookie" and "cookie" must count as the same entry.
bool sameName(QByteArrayView a, QByteArrayView b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Drops parameters and normalises case, so "Text/HTML; charset=utf-8" yields "text/html". A
// missing or blank header yields nullopt.
std::optional<QString> mimeTypeOf(const HttpResponse &head)
{
    const std::optional<QByteArray> contentType = head.header("content-type");
    if (!contentType)
        return std::nullopt;
    const QString type = QString::fromLatin1(contentType->split(';').first()).trimmed().toLower();
    if (type.isEmpty())
        return std::nullopt;
    return type;
}

// A failure of the HTTP client inside a request: the user-facing ones become
// ZuviMisException; time-outs, socket and protocol failures pass on as they
// are, for the session controller's retry.
[[noreturn]] void rethrowTransportFailure(const Core &core, const HttpTransportException &error)
{
    // Closing the transport or clearing the session cut the request off.
    ensureActiveSession(core);
    switch (error.kind()) {
    case HttpTransportException::Kind::Tls:
        throw ZuviMisException(message::kCertificate);
    case HttpTransportException::Kind::TooLarge:
        throw ZuviMisException(message::kTooLarge);
    case HttpTransportException::Kind::Aborted:
        throw ZuviMisException(message::kSessionChanged);
    case HttpTransportException::Kind::Timeout:
    case HttpTransportException::Kind::Socket:
    case HttpTransportException::Kind::Protocol:
    case HttpTransportException::Kind::HttpStatus:
        // These kinds leave the switch and are thrown on with their type intact, so callers can
        // still tell them from a ZuviMisException.
        break;
    }
    throw error;
}

// Taking the CorePtr by value keeps the shared state in the coroutine frame, so the catch block
// can still read it after the suspension.
QCoro::Task<HttpExchange> openExchange(CorePtr core, HttpRequest httpRequest)
{
    try {
        co_return co_await core->http->open(std::move(httpRequest));
    } catch (const HttpTransportException &error) {
        rethrowTransportFailure(*core, error);
    }
}

// The exchange is held by reference, so it must outlive this coroutine. request() ensures that by
// keeping it as a local and awaiting the read at once.
QCoro::Task<QByteArray> readBody(CorePtr core, HttpExchange &exchange)
{
    try {
        co_return co_await exchange.readAll();
    } catch (const HttpTransportException &error) {
        rethrowTransportFailure(*core, error);
    }
}

void storeCookies(Core &core, const HttpResponse &head, const QUrl &uri)
{
    if (!isTrustedCookieOrigin(core, uri))
        return;
    core.jar.store(SetCookie::parseLines(head.headerValues("set-cookie")), uri, core.clock->now(),
                   core.cookieDomain);
}

// An untrusted origin gets an empty list, which makes request() leave out the cookie header
// altogether.
QList<StoredWebCookie> matchingCookies(const Core &core, const QUrl &uri)
{
    if (!isTrustedCookieOrigin(core, uri))
        return {};
    return core.jar.matching(uri, core.clock->now());
}

} // namespace

bool isRetryableStatus(int status)
{
    // Request timeout, too many requests and everything from 500 up count as temporary. Other 4xx
    // codes do not, because repeating the same request would not change the answer.
    return status == 408 || status == 429 || status >= 500;
}

// With rebuildOnAuth set, 503 gives a retryable failure without a rebuild, while 401 gives a
// failure that is not retryable but asks for a rebuild.
ZuviMisException statusFailure(const QString &prefix, int status, bool rebuildOnAuth)
{
    return ZuviMisException(prefix + QStringLiteral("请求失败（HTTP %1）。").arg(status), isRetryableStatus(status),
                            rebuildOnAuth && (status == 401 || status == 403));
}

void ensureActiveSession(const Core &core)
{
    // The session can be closed or replaced while a coroutine is suspended, so this has to run
    // again after each co_await and before shared state is touched.
    if (core.closed || !core.activeGeneration || *core.activeGeneration != core.sessionGeneration)
        throw ZuviMisException(message::kSessionChanged);
}

void resetSessionState(Core &core)
{
    core.jar.clear();
    core.ssoUsername.reset();
    core.misSessionValid = false;
    core.portalSessionValid = false;
}

void setHeader(HttpHeaders &headers, const QByteArray &name, const QByteArray &value)
{
    // Removing first leaves a single entry per name, whatever the letter case of the earlier one.
    // The new entry goes to the end of the list.
    removeHeader(headers, name);
    headers.append({name, value});
}

void removeHeader(HttpHeaders &headers, QByteArrayView name)
{
    headers.removeIf([&](const auto &header) { return sameName(header.first, name); });
}

bool isTrustedCookieOrigin(const Core &core, const QUrl &uri)
{
    for (const QUrl *origin : {&core.sso, &core.mis, &core.portal}) {
        if (cookie_rules::hasSameOrigin(uri, *origin))
            return true;
    }
    return false;
}

// Stricter than the cookie check: the address must also use https, name a host and carry no user
// name or password. request() applies it to the first address as well as to redirect targets.
bool isTrustedRequestUri(const Core &core, const QUrl &uri)
{
    return uri.scheme().compare(u"https", Qt::CaseInsensitive) == 0 && !uri.host().isEmpty()
        && uri.userInfo().isEmpty() && isTrustedCookieOrigin(core, uri);
}

RedirectRequest prepareRedirect(const Core &core, const std::optional<QByteArray> &body, const QUrl &current,
                                const HttpHeaders &headers, const QByteArray &method, int status, const QUrl &next)
{
    if (!isTrustedRequestUri(core, next))
        throw ZuviMisException(message::kUntrustedHop);
    RedirectRequest redirect{method.toUpper(), body, headers};
    // A 301 or 302 turns POST into a GET without a body, and 303 does so for any method. Other
    // statuses, such as 307, keep method and body.
    if (((status == 301 || status == 302) && redirect.method == "POST") || status == 303) {
        redirect.method = QByteArrayLiteral("GET");
        redirect.body.reset();
    }
    // This must follow the method rewrite. A POST answered with 302 towards another origin has
    // already lost its body and may go on, while the same POST answered with 307 still has one and
    // is refused.
    if (!cookie_rules::hasSameOrigin(next, current)) {
        if (redirect.body && !redirect.body->isEmpty())
            throw ZuviMisException(message::kCrossOriginBody);
        // Credentials and origin details given for one origin must not reach another. Cookies for
        // the new origin are chosen afresh from the jar on the next hop.
        for (QByteArrayView name : {"authorization", "cookie", "proxy-authorization", "referer", "www-authenticate",
                                    "origin"})
            removeHeader(redirect.headers, name);
    }
    // Without a body, headers describing one would be wrong, for example after a POST became a
    // GET.
    if (!redirect.body || redirect.body->isEmpty()) {
        removeHeader(redirect.headers, "content-type");
        removeHeader(redirect.headers, "content-length");
    }
    return redirect;
}

QCoro::Task<Response> request(CorePtr core, Request request)
{
    QByteArray method = request.method.toUpper();
    HttpHeaders headers = request.headers;
    std::optional<QByteArray> body = request.body;
    QUrl uri = request.uri;
    for (int hops = 0;; ++hops) {
        if (hops > kMaxRedirects)
            throw ZuviMisException(message::kTooManyRedirects);
        ensureActiveSession(*core);
        if (!isTrustedRequestUri(*core, uri))
            throw ZuviMisException(message::kUntrustedHop);

        HttpRequest hop;
        hop.method = method;
        hop.url = uri;
        // The default goes in first so that a caller's own accept-language replaces it through
        // setHeader().
        hop.headers = {{QByteArrayLiteral("accept-language"), kAcceptLanguage}};
        for (const auto &[name, value] : headers)
            setHeader(hop.headers, name, value);
        // Cookies are looked up anew for each hop, since the address changes and the previous
        // answer may have set some.
        const QString cookies = WebCookieJar::cookieHeader(matchingCookies(*core, uri));
        if (!cookies.isEmpty())
            hop.headers.append({QByteArrayLiteral("cookie"), cookies.toUtf8()});
        if (body)
            hop.body = *body;
        // The connection, the answer once the request is out, and the body
        // each get the full limit.
        hop.limits.connect = core->requestTimeout;
        hop.limits.answer = core->requestTimeout;
        hop.limits.body = core->requestTimeout;
        hop.limits.maxBodyBytes = request.maxResponseBytes;

        HttpExchange exchange = co_await openExchange(core, std::move(hop));
        // Checked before the cookies are stored, so that an answer belonging to an ended session
        // cannot write into the jar of its successor.
        ensureActiveSession(*core);
        const HttpResponse head = exchange.head();
        // Stored before the redirect is handled, because a login step often sets a cookie that the
        // next hop has to send.
        storeCookies(*core, head, uri);
        const QByteArray bytes = co_await readBody(core, exchange);
        ensureActiveSession(*core);

        const std::optional<QByteArray> location = head.header("location");
        // A redirect status with a missing or blank Location is not followed; it is returned to
        // the caller as an ordinary response.
        if (head.isRedirect() && location && !location->trimmed().isEmpty()) {
            // Two Location headers arrive as two entries or, folded by the
            // network stack, as one value joined by ", " (a URL holds no blank).
            if (head.headerValues("location").size() > 1 || location->contains(", "))
                throw HttpTransportException(HttpTransportException::Kind::Protocol,
                                             QStringLiteral("more than one Location header"));
            // Relative targets resolve against the current hop: "../c" from "/a/b" leads to "/c"
            // on the same host.
            const QUrl next = uri.resolved(QUrl(QString::fromUtf8(location->trimmed()), QUrl::TolerantMode));
            RedirectRequest redirect = prepareRedirect(*core, body, uri, headers, method, head.status, next);
            method = redirect.method;
            body = redirect.body;
            // The reduced header list replaces the old one for good. Headers stripped on a change
            // of origin stay away even if a later hop returns to the first origin.
            headers = redirect.headers;
            uri = next;
            continue;
        }
        // The address is that of the last hop, not the one asked for. The text is decoded as UTF-8
        // whatever charset the server declares, and the raw bytes go along with it.
        co_return Response{uri, head.status, QString::fromUtf8(bytes), bytes, mimeTypeOf(head)};
    }
}

// The status is not examined here, so an error page comes back like any other and the caller must
// check statusCode.
QCoro::Task<Response> getHtml(CorePtr core, QUrl uri)
{
    Request page;
    page.uri = uri;
    page.headers = {{QByteArrayLiteral("accept"), kAcceptHtml}};
    co_return co_await request(core, std::move(page));
}

QCoro::Task<JsonValue> requestJson(CorePtr core, QByteArray method, QUrl uri, std::optional<JsonValue> body,
                                   HttpHeaders headers)
{
    Request call;
    call.method = method;
    call.uri = uri;
    // Set even when there is no body. A caller's header of the same name replaces it.
    call.headers = {{QByteArrayLiteral("content-type"), QByteArrayLiteral("application/json")}};
    for (const auto &[name, value] : headers)
        setHeader(call.headers, name, value);
    if (body)
        call.body = body->toJsonText().toUtf8();
    const Response response = co_await request(core, std::move(call));
    // The false means that 401 or 403 does not ask for a session rebuild here.
    if (response.statusCode < 200 || response.statusCode > 299)
        throw statusFailure(QString(), response.statusCode, false);
    // The top level must be an object. Arrays, bare values and unparsable text, such as an HTML
    // page, raise a failure marked as retryable.
    const std::optional<JsonValue> decoded = JsonValue::parse(QStringView(response.body));
    if (!decoded || !decoded->isObject())
        throw ZuviMisException(message::kBadFormat, true);
    co_return *decoded;
}

// Accepts the loose forms a server may send: " TRUE " and the number 2 give true, "0" gives false.
// The string "2", null and other types give nullopt, which keeps "unknown" apart from false.
std::optional<bool> boolOf(const JsonValue &value)
{
    if (value.isBool())
        return value.toBool();
    if (value.isNumber())
        return value.toDouble() != 0.0;
    if (value.isString()) {
        const QString text = value.toString().trimmed().toLower();
        if (text == u"true" || text == u"1")
            return true;
        if (text == u"false" || text == u"0")
            return false;
    }
    return std::nullopt;
}

// Numbers are not converted: 5 yields an empty string, just as a missing text would.
QString stringOf(const JsonValue &value)
{
    return value.isString() ? value.toString().trimmed() : QString();
}

// Anything but an object becomes an empty object, so the result can be read as a map without a
// type check.
JsonValue mapOf(const JsonValue &value)
{
    return value.isObject() ? value : JsonValue::object({});
}

} // namespace velmira::zuvi_mis
