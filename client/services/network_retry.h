#pragma once

#include "core/clock.h"
#include "core/http_transport.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

class QObject;

namespace velmira {

// The settings every network client of the program starts from: a 12-second
// connection limit and pooled connections dropped after 15 idle seconds (an
// expiry of the pool, never an abort of a silent exchange). Qt's own limit of
// six connections per host applies unchanged.
HttpTransport::Options appHttpClientOptions();

// A new HTTP client with the shared settings; its owner closes it (deleting
// it closes it too). No client is shared between services.
std::unique_ptr<HttpTransport> createAppHttpClient(QObject *parent = nullptr);
// The same client for the callers that adjust the settings before it is made
// (another connection limit, a user agent).
std::unique_ptr<HttpTransport> createAppDartHttpClient(
    const std::function<void(HttpTransport::Options &)> &adjust, QObject *parent = nullptr);

// A failure that another attempt of the same request may not meet again: a
// time-out, a socket error, a protocol or redirect error, an aborted request.
// TLS failures, refused statuses, size limits and every failure that is not
// the transport's (format errors, the operation's own checks) are final.
bool isTransientNetworkFailure(const std::exception_ptr &failure);

// The test that callers of retryNetworkOperation pass on responses: 408, 425,
// 429 and every status from 500 up ask for another attempt.
bool isRetryableHttpResponse(const HttpResponse &response);

using NetworkDelay = std::function<QCoro::Task<>(std::chrono::milliseconds)>;
// The timer wait of a clock, as a delay function.
NetworkDelay clockDelay(Clock &clock);

// Runs `operation` (one complete request) up to three times: after a
// transient failure or a result that `retryTest` rejects, waits 300 ms after
// the first attempt and 900 ms after the second. The third attempt's result
// is returned whatever the test says; its failure, and any failure that is not
// transient, reaches the caller unchanged.
template <typename T>
QCoro::Task<T> retryNetworkOperation(std::function<QCoro::Task<T>()> operation, NetworkDelay delay,
                                     std::function<bool(const T &)> retryTest)
{
    if (!operation || !delay || !retryTest)
        throw std::invalid_argument("retryNetworkOperation needs an operation, a delay and a retry test");
    using namespace std::chrono_literals;
    constexpr std::chrono::milliseconds delays[] = {300ms, 900ms};
    constexpr int attempts = 3;
    for (int attempt = 0;; ++attempt) {
        std::optional<T> result;
        std::exception_ptr failure;
        try {
            result.emplace(co_await operation());
        } catch (...) {
            failure = std::current_exception();
        }
        const bool last = attempt + 1 >= attempts;
        if (failure) {
            if (last || !isTransientNetworkFailure(failure))
                std::rethrow_exception(failure);
        } else if (last || !retryTest(*result)) {
            co_return std::move(*result);
        }
        co_await delay(delays[attempt]);
    }
}

// One request through retryNetworkOperation, repeated on the statuses
// isRetryableHttpResponse names; the transport's failures reach the caller.
QCoro::Task<HttpResponse> sendWithRetry(HttpTransport &http, HttpRequest request, NetworkDelay delay);

} // namespace velmira
