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
// is no valid URL becomes "[REDACTED URL]".
QString redactUrlsInText(const QString &text);

} // namespace velmira
