#pragma once

#include "core/http_transport.h"

#include <QString>
#include <QUrl>

#include <stdexcept>

namespace velmira {

// A redirect that was not followed. `status` is the redirect's own status.
class HttpRedirectError : public std::runtime_error {
public:
    enum class Kind {
        MissingLocation,   // no Location, or a blank one
        UnsupportedTarget, // not an http(s) URL with a host, or one with user information
        Downgrade,         // https to http where that is refused
        TooMany,           // one redirect more than allowed
    };
    HttpRedirectError(Kind kind, int status);
    Kind kind() const { return m_kind; }
    int status() const { return m_status; }

private:
    Kind m_kind;
    int m_status;
};

// A GET followed through redirects by hand, so that a cookie goes only to
// its own origin at every hop.
struct RedirectingRequest {
    QUrl url;
    HttpHeaders headers;
    // Sent as "Cookie" on each hop whose URL has the same origin as
    // `cookieOrigin`; never elsewhere.
    QString cookieHeader;
    QString cookieOrigin;
    HttpLimits limits;
    int maxRedirects = 5;
    bool refuseDowngrade = true;
};

// The exchange of the first response that is not a redirect. The body of
// every redirect is cut off unread. Throws HttpRedirectError for a redirect
// it does not follow and the transport's failures as they come.
QCoro::Task<HttpExchange> openFollowingRedirects(HttpTransport &transport, RedirectingRequest request);

} // namespace velmira
