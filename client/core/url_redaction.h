#pragma once

#include <QRegularExpression>
#include <QString>
#include <QUrl>

namespace velmira {

// An http(s) address written in text: up to the first blank, angle bracket
// or quote.
const QRegularExpression &webAddressPattern();

// A web address as it may be shown outside the device (to a gateway, in a
// log): no login, no fragment, the value of every parameter whose name looks
// secret (token, key, session, ...) replaced by "[REDACTED]", other values
// cut to 120 characters, a repeated parameter kept once with its last value.
// Ends in "#" so that the cut is visible.
QString redactedUrl(const QUrl &url);

// `text` with every http(s) address in it redacted as above; an address that
// is no valid URL becomes "[REDACTED URL]". Addresses of every other scheme
// lose their login as `withoutUrlLogins` removes it.
QString redactUrlsInText(const QString &text);

// `text` with the login ("user:password@") of every address in it removed,
// whatever the scheme and however a browser would still read the address
// ("https:\\eve:pw@host", "ftp://eve:pw@host", "smb://DOM\eve:pw@host",
// "ftp://eve:p'w@host"): a login runs up to the last "@" before a blank,
// "/", "?" or "#". Nothing else changes, so the result is the same when
// applied again.
QString withoutUrlLogins(const QString &text);

// Where the first mail address ([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+) written in
// `text` is, leaving out what is part of an address of another kind: the
// login or path of a URL ("https://sam:pw@host/", "https://host/a@b.cn").
// Length 0 when there is none.
struct TextSpan {
    qsizetype start = 0;
    qsizetype length = 0;
};
TextSpan firstMailAddress(QStringView text);

// Whether `text` reads as (part of) a link rather than a mail address: it
// holds a slash, a backslash or a colon, as no mail address does.
bool looksLikeLink(QStringView text);

} // namespace velmira
