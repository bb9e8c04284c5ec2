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

} // namespace velmira
