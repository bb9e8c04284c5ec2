/*
 * Opens one exchange per hop and loops until a response is no redirect; that exchange goes to the
 * caller with its body still to be read. Each hop gets a new request with the same headers and
 * limits, so the time limits start afresh at every hop.
 */
#include "core/http_redirects.h"

#include "core/url_origin.h"

namespace velmira {

HttpRedirectError::HttpRedirectError(Kind kind, int status)
    : std::runtime_error("redirect not followed"), m_kind(kind), m_status(status)
{
}

QCoro::Task<HttpExchange> openFollowingRedirects(HttpTransport &transport, RedirectingRequest redirecting)
{
    // Judged by the first URL only: a chain that began on http may reach https and go back without
    // counting as a downgrade.
    const bool startedOnHttps = redirecting.url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    QUrl current = redirecting.url;
    int redirects = 0;
    for (;;) {
        HttpRequest request;
        request.url = current;
        request.headers = redirecting.headers;
        // Decided by the current hop alone, so a cookie withheld at a foreign origin is sent again
        // if the chain returns.
        if (!redirecting.cookieHeader.isEmpty() && urlsHaveSameOrigin(current.toString(), redirecting.cookieOrigin))
            request.headers.append({QByteArrayLiteral("Cookie"), redirecting.cookieHeader.toUtf8()});
        request.limits = redirecting.limits;
        HttpExchange exchange = co_await transport.open(std::move(request));
        const HttpResponse &head = exchange.head();
        if (!head.isRedirect())
            co_return exchange;
        // A redirect's body is cut off: a hostile server could keep it
        // streaming for ever.
        const int status = head.status;
        const QByteArray location = head.header("location").value_or(QByteArray()).trimmed();
        exchange.abort();
        if (location.isEmpty())
            throw HttpRedirectError(HttpRedirectError::Kind::MissingLocation, status);
        // Resolved against this hop, not the first URL: from the path /a/b, "c" leads to /a/c.
        const QUrl next = current.resolved(QUrl(QString::fromUtf8(location)));
        if (!next.isValid() || !parseHttpUrl(next.toString()) || !next.userInfo().isEmpty())
            throw HttpRedirectError(HttpRedirectError::Kind::UnsupportedTarget, status);
        if (redirecting.refuseDowngrade && startedOnHttps &&
            next.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0)
            throw HttpRedirectError(HttpRedirectError::Kind::Downgrade, status);
        // With a limit of 5, five redirects are followed and the sixth throws; with 0 the first
        // does. A bad target is reported as such even at the limit, as it is checked earlier.
        if (redirects >= redirecting.maxRedirects)
            throw HttpRedirectError(HttpRedirectError::Kind::TooMany, status);
        ++redirects;
        current = next;
    }
}

} // namespace velmira
