/*
 * Fetches an image over HTTP, following redirects by hand, and separately shrinks image bytes on a
 * pool thread. downloadPortrait tests the URL, opens each hop through openWithRetry, and checks
 * status, content type and declared size before reading the body. It returns the bytes undecoded.
 */
#include "mail/services/portrait_download.h"

#include "core/format_error.h"
#include "core/http_transport.h"
#include "mail/models/teacher_portrait_rules.h"

#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

#include <chrono>

namespace velmira {

namespace {

constexpr int kMaxRedirects = 3;

QCoro::Task<HttpExchange> openWithRetry(HttpTransport &http, QUrl url, NetworkDelay delay)
{
    // The closure is kept and called once per attempt, so the transport must outlive the whole
    // awaited operation.
    HttpTransport *transport = &http;
    std::function<QCoro::Task<HttpExchange>()> attempt = [transport, url]() {
        HttpRequest request;
        request.url = url;
        request.headers = {{"Accept", "image/*"}};
        request.limits.head = std::chrono::seconds(12);
        // A portrait is small: the whole exchange has a deadline, so a peer
        // that trickles it cannot hold the sender's avatar for minutes.
        request.limits.total = std::chrono::seconds(30);
        return transport->open(std::move(request));
    };
    // Judged by the head alone: a body that fails later, in readPieces, is not fetched again.
    std::function<bool(const HttpExchange &)> retryTest = [](const HttpExchange &exchange) {
        return isRetryableHttpResponse(exchange.head());
    };
    co_return co_await retryNetworkOperation<HttpExchange>(std::move(attempt), std::move(delay), std::move(retryTest));
}

} // namespace

bool isWebPortraitUrl(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("https") || scheme == QLatin1String("http"))
        && !url.host().isEmpty() && url.userInfo().isEmpty();
}

QCoro::Task<QByteArray> downloadPortrait(HttpTransport &http, QUrl url, PortraitUrlTest allowed, NetworkDelay delay)
{
    // An empty test is refused like a failed one, since calling an empty std::function would throw
    // std::bad_function_call.
    if (!allowed || !allowed(url))
        throw FormatError(QStringLiteral("Unsupported teacher portrait URL"));
    for (int redirects = 0;; ++redirects) {
        HttpExchange exchange = co_await openWithRetry(http, url, delay);
        const HttpResponse &head = exchange.head();
        if (head.isRedirect()) {
            const std::optional<QByteArray> location = head.header("location");
            // Redirect bodies are tiny; cutting the connection drains nothing
            // a slow server could hold us on.
            exchange.abort();
            // Counting starts at 0, so three redirects are followed and a fourth, met at 3,
            // throws.
            if (!location || location->trimmed().isEmpty() || redirects >= kMaxRedirects)
                throw std::runtime_error("Invalid teacher portrait redirect");
            // A relative Location such as /b.png is resolved against the current URL first, so the
            // test sees the full address to be requested.
            const QUrl next = url.resolved(QUrl(QString::fromUtf8(location->trimmed())));
            if (!allowed(next))
                throw std::runtime_error("Unsupported teacher portrait redirect");
            url = next;
            continue;
        }
        if (head.status != 200) {
            exchange.abort();
            throw std::runtime_error("Teacher portrait returned HTTP " + std::to_string(head.status));
        }
        // A missing content type becomes an empty string and is refused too.
        if (!head.header("content-type").value_or(QByteArray()).trimmed().toLower().startsWith("image/")) {
            exchange.abort();
            throw FormatError(QStringLiteral("Teacher portrait is not an image"));
        }
        // A response that declares no length passes here and is held to the limit by the count
        // below.
        if (head.contentLength() && *head.contentLength() > teacherportrait::kMaxPhotoBytes) {
            exchange.abort();
            throw std::runtime_error("Teacher portrait is too large");
        }
        QByteArray body;
        bool tooLarge = false;
        co_await exchange.readPieces([&body, &tooLarge](const QByteArray &piece) {
            // Checked before appending, so body never exceeds the limit, while exactly
            // kMaxPhotoBytes still passes. The flag tells this stop from a normal end.
            if (body.size() + piece.size() > teacherportrait::kMaxPhotoBytes) {
                tooLarge = true;
                return false;
            }
            body += piece;
            return true;
        });
        if (tooLarge)
            throw std::runtime_error("Teacher portrait is too large");
        co_return body;
    }
}

QCoro::Task<std::optional<QByteArray>> compressThumbnailInBackground(QByteArray bytes)
{
    // The job holds its own implicitly shared copy of the bytes, so it does not depend on the
    // coroutine's frame.
    std::function<std::optional<QByteArray>()> job = [bytes] {
        return teacherportrait::compressMailAvatarThumbnail(bytes);
    };
    QFuture<std::optional<QByteArray>> future = QtConcurrent::run(std::move(job));
    co_return co_await future;
}

} // namespace velmira
