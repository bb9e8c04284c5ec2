/*
 * Builds HTTP clients from one set of options and decides which failures and answers deserve
 * another attempt. sendWithRetry ties these together: it wraps a request as a repeatable operation
 * and hands it, with a delay function and the status test, to retryNetworkOperation. That template
 * asks isTransientNetworkFailure itself about exceptions.
 */
#include "services/network_retry.h"

namespace velmira {

HttpTransport::Options appHttpClientOptions()
{
    using namespace std::chrono_literals;
    HttpTransport::Options options;
    options.defaults.connect = 12s;
    options.idleConnectionTimeout = 15s;
    return options;
}

std::unique_ptr<HttpTransport> createAppHttpClient(QObject *parent)
{
    return std::make_unique<HttpTransport>(appHttpClientOptions(), parent);
}

std::unique_ptr<HttpTransport> createAppDartHttpClient(
    const std::function<void(HttpTransport::Options &)> &adjust, QObject *parent)
{
    HttpTransport::Options options = appHttpClientOptions();
    if (adjust)
        adjust(options);
    return std::make_unique<HttpTransport>(std::move(options), parent);
}

bool isTransientNetworkFailure(const std::exception_ptr &failure)
{
    // Rethrowing a null exception_ptr is undefined, so no failure counts as not transient.
    if (!failure)
        return false;
    try {
        std::rethrow_exception(failure);
    } catch (const HttpTransportException &error) {
        using Kind = HttpTransportException::Kind;
        switch (error.kind()) {
        case Kind::Timeout:
        case Kind::Socket:
        case Kind::Protocol:
        case Kind::Aborted:
            return true;
        case Kind::Tls:
        case Kind::HttpStatus:
        case Kind::TooLarge:
            return false;
        }
        return false;
    } catch (...) {
        return false;
    }
}

bool isRetryableHttpResponse(const HttpResponse &response)
{
    // 503 asks for another attempt, 404 is final.
    const int status = response.status;
    return status == 408 || status == 425 || status == 429 || status >= 500;
}

QCoro::Task<HttpResponse> sendWithRetry(HttpTransport &http, HttpRequest request, NetworkDelay delay)
{
    HttpTransport *transport = &http;
    // The request is captured by value so that a second or third attempt can send it again. The
    // transport is captured as a pointer and must outlive the whole sequence, waits included.
    std::function<QCoro::Task<HttpResponse>()> attempt = [transport, request]() { return transport->send(request); };
    std::function<bool(const HttpResponse &)> retryTest = isRetryableHttpResponse;
    co_return co_await retryNetworkOperation<HttpResponse>(std::move(attempt), std::move(delay), std::move(retryTest));
}

NetworkDelay clockDelay(Clock &clock)
{
    // Holds a reference: the clock must outlive the returned function.
    return [&clock](std::chrono::milliseconds duration) { return clock.delay(duration); };
}

} // namespace velmira
