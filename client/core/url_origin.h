#pragma once

#include <QString>
#include <QUrl>

#include <optional>

namespace velmira {

// The trimmed text parsed leniently, when it is an http or https URL with a
// host; otherwise nothing.
std::optional<QUrl> parseHttpUrl(const QString &text);

// True when both are http(s) URLs with equal scheme, host (case-insensitive)
// and effective port (80 and 443 when none is written).
bool urlsHaveSameOrigin(const QString &a, const QString &b);

// `link` as a browser reads it on a page of the http(s) `base` (the WHATWG
// URL rules): tabs and line breaks dropped wherever they stand, controls and
// blanks around it trimmed, a backslash read as a slash, any run of slashes
// before a host skipped, and a link that begins with two slashes naming a
// host of its own.
struct BrowserLink {
    bool valid = false;        // an http or https link
    bool hasAuthority = false; // it names a host; else it is relative to `base`
    QString scheme;            // lower case; the base's for a relative link
    QString authority;         // exactly as the browser cuts it (may hold a login)
    QString rest;              // path (backslashes as slashes), query and fragment
};
BrowserLink readLinkAsBrowser(const QString &link, const QUrl &base);

// Whether a browser reading `link` (as above) on a page of `site` goes to
// `site`'s own origin: a relative link, or one naming the same scheme, the
// very host and the same effective port, without a login. When it does,
// `cleaned` holds the link in a form every URL parser reads alike.
bool linkStaysOnOrigin(const QString &link, const QUrl &site, QString *cleaned = nullptr);

} // namespace velmira
