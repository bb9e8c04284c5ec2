#include "core/url_origin.h"

namespace velmira {

std::optional<QUrl> parseHttpUrl(const QString &text)
{
    const QUrl url(text.trimmed(), QUrl::TolerantMode);
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if (scheme != u"http" && scheme != u"https")
        return std::nullopt;
    return url;
}

namespace {

int effectivePort(const QUrl &url, const QString &scheme)
{
    if (url.port() != -1)
        return url.port();
    if (scheme == u"http")
        return 80;
    if (scheme == u"https")
        return 443;
    return -1;
}

} // namespace

bool urlsHaveSameOrigin(const QString &a, const QString &b)
{
    const auto left = parseHttpUrl(a);
    const auto right = parseHttpUrl(b);
    if (!left || !right)
        return false;
    const QString leftScheme = left->scheme().toLower();
    const QString rightScheme = right->scheme().toLower();
    return leftScheme == rightScheme
           && left->host().toLower() == right->host().toLower()
           && effectivePort(*left, leftScheme) == effectivePort(*right, rightScheme);
}

} // namespace velmira
