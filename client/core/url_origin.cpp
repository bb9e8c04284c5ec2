#include "core/url_origin.h"

#include <QRegularExpression>

#include <algorithm>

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

BrowserLink readLinkAsBrowser(const QString &link, const QUrl &base)
{
    QString text;
    text.reserve(link.size());
    for (const QChar c : link) {
        if (c != u'\t' && c != u'\n' && c != u'\r')
            text += c;
    }
    qsizetype from = 0;
    qsizetype to = text.size();
    while (from < to && text.at(from).unicode() <= 0x20)
        ++from;
    while (to > from && text.at(to - 1).unicode() <= 0x20)
        --to;
    text = text.mid(from, to - from);

    const auto isSlash = [](QChar c) { return c == u'/' || c == u'\\'; };
    const QString baseScheme = base.scheme().toLower();
    BrowserLink read;
    qsizetype at = 0;
    bool relative = true;
    static const QRegularExpression schemePattern(QStringLiteral("^([A-Za-z][A-Za-z0-9+.\\-]*):"));
    if (const QRegularExpressionMatch scheme = schemePattern.match(text); scheme.hasMatch()) {
        read.scheme = scheme.captured(1).toLower();
        if (read.scheme != u"http" && read.scheme != u"https")
            return read;
        at = scheme.capturedEnd();
        qsizetype slashes = 0;
        while (at + slashes < text.size() && isSlash(text.at(at + slashes)))
            ++slashes;
        // Under the base's own scheme fewer than two slashes stay on the
        // base; another scheme names a host after any number of them.
        relative = read.scheme == baseScheme && slashes < 2;
        if (!relative)
            at += slashes;
    } else {
        read.scheme = baseScheme;
        if (read.scheme != u"http" && read.scheme != u"https")
            return read;
        qsizetype slashes = 0;
        while (slashes < text.size() && isSlash(text.at(slashes)))
            ++slashes;
        relative = slashes < 2;
        if (!relative)
            at = slashes;
    }
    read.valid = true;
    read.hasAuthority = !relative;
    qsizetype restStart = at;
    if (read.hasAuthority) {
        while (restStart < text.size() && !isSlash(text.at(restStart)) && text.at(restStart) != u'?'
               && text.at(restStart) != u'#')
            ++restStart;
        read.authority = text.mid(at, restStart - at);
    }
    read.rest = text.mid(restStart);
    for (qsizetype i = 0; i < read.rest.size() && read.rest.at(i) != u'?' && read.rest.at(i) != u'#'; ++i) {
        if (read.rest.at(i) == u'\\')
            read.rest[i] = u'/';
    }
    return read;
}

bool linkStaysOnOrigin(const QString &link, const QUrl &site, QString *cleaned)
{
    const BrowserLink read = readLinkAsBrowser(link, site);
    if (!read.valid)
        return false;
    if (!read.hasAuthority) {
        if (cleaned) {
            // A path whose first segment holds a colon reads as a scheme of
            // its own when written alone ("https:https://evil.test/@x" is the
            // path "https://evil.test/@x" of the site); "./" keeps it a path.
            const qsizetype segmentEnd = read.rest.indexOf(QRegularExpression(QStringLiteral("[/?#]")));
            const bool colonFirst = QStringView(read.rest).left(segmentEnd < 0 ? read.rest.size() : segmentEnd).contains(u':');
            *cleaned = colonFirst ? QStringLiteral("./") + read.rest : read.rest;
        }
        return true;
    }
    const QString siteScheme = site.scheme().toLower();
    if (read.authority.contains(u'@') || read.scheme != siteScheme)
        return false;
    const qsizetype colon = read.authority.indexOf(u':');
    const QString host = colon < 0 ? read.authority : read.authority.left(colon);
    int port = siteScheme == u"http" ? 80 : 443;
    if (colon >= 0 && colon + 1 < read.authority.size()) {
        const QStringView digits = QStringView(read.authority).mid(colon + 1);
        if (digits.size() > 5 || !std::all_of(digits.cbegin(), digits.cend(), [](QChar c) { return c.isDigit() && c.unicode() < 128; }))
            return false;
        port = digits.toInt();
    }
    const int sitePort = effectivePort(site, siteScheme);
    // The very host written as the site's: anything a browser would decode
    // or map first (escapes, other scripts, a trailing dot) is not taken.
    if (host.toLower() != site.host(QUrl::FullyEncoded).toLower() || port != sitePort)
        return false;
    if (cleaned)
        *cleaned = read.scheme + QStringLiteral("://") + read.authority + read.rest;
    return true;
}

} // namespace velmira
