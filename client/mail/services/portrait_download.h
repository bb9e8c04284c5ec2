#pragma once

#include "services/network_retry.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QUrl>

#include <functional>
#include <optional>

namespace velmira {

class HttpTransport;

// Which addresses a portrait may be fetched from; every redirect target
// passes the same test.
using PortraitUrlTest = std::function<bool(const QUrl &)>;

// Any http(s) URL with a host and without user information: for portraits
// whose addresses come from a directory that names no fixed hosts.
bool isWebPortraitUrl(const QUrl &url);

// Portrait bytes fetched for a thumbnail: "Accept: image/*", up to three
// redirects followed by hand (each target tested again), each request retried
// through retryNetworkOperation with 12 s for the response head; the answer
// must be 200 with an image content type and at most 2,097,152 bytes, counted
// while reading so a larger body is cut off. Failures throw.
QCoro::Task<QByteArray> downloadPortrait(HttpTransport &http, QUrl url, PortraitUrlTest allowed, NetworkDelay delay);

// The thumbnail made on a worker thread, so decoding never blocks the UI.
QCoro::Task<std::optional<QByteArray>> compressThumbnailInBackground(QByteArray bytes);

} // namespace velmira
