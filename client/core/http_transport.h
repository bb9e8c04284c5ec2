#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

class QIODevice;

namespace velmira {

class HttpMultipartBody;

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// Which of the transport's own deadlines ran out.
enum class HttpDeadline {
    Connect,    // from the start until the connection (and TLS) stood
    Head,       // from the start until the response head arrived
    Answer,     // from the request having been sent until the response head arrived
    Body,       // from the response head until the body's end
    Total,      // from the start until the body's end
    Inactivity, // silence between two pieces of the body
    Stall,      // no byte sent or received, at any point of the exchange
    Rate,       // the body came in more slowly than HttpLimits::minimumRate
};

// The slowest a body may come in: at least `bytes` within every `window`
// from the head on (while the caller reads; a body held unread does not
// count). A peer that trickles a few bytes a second never trips the
// inactivity deadline, so without this a download could run for days.
struct HttpMinimumRate {
    qint64 bytes = 0;
    std::chrono::milliseconds window{0};
};

// The floor of the program's file downloads (downloads, course archives,
// school documents): 4 KiB a second, over windows long enough that a
// connection that pauses for a moment is not given up. A peer trickling
// below it is given up within 16 seconds whatever the file's size.
inline constexpr HttpMinimumRate kFileDownloadMinimumRate{64 * 1024, std::chrono::seconds(16)};

// The limits of one exchange. An unset field takes the transport's default;
// an unset default means no limit.
struct HttpLimits {
    std::optional<std::chrono::milliseconds> connect;
    std::optional<std::chrono::milliseconds> head;
    // Counted from the moment the stack reports the request sent, so a slow
    // connection does not eat into the server's time to answer, and a server
    // that never answers (or trickles its head) is caught at this limit.
    std::optional<std::chrono::milliseconds> answer;
    std::optional<std::chrono::milliseconds> body;
    std::optional<std::chrono::milliseconds> total;
    std::optional<std::chrono::milliseconds> inactivity;
    // The longest silence in either direction from the start of the exchange
    // to the body's end: while the request goes out, while the head is
    // awaited and while the body comes in. A slow upload that keeps moving
    // never meets it; one whose peer stopped reading, or that sent everything
    // and hears nothing back, does.
    std::optional<std::chrono::milliseconds> stall;
    // The most body bytes accepted (as delivered, after any content decoding,
    // so a compressed bomb is cut off as soon as its decoded bytes pass the
    // cap). A larger declared length is refused at the head; a body that
    // grows past the cap is cut off at once.
    std::optional<qint64> maxBodyBytes;
    // Applies beside every deadline above (see HttpMinimumRate).
    std::optional<HttpMinimumRate> minimumRate;

    // Each unset field of this taken from `defaults`.
    HttpLimits over(const HttpLimits &defaults) const;
};

struct HttpRequest {
    QByteArray method = QByteArrayLiteral("GET");
    QUrl url;
    // Sent as given, in this order; a header of the same name as one of the
    // transport's default headers replaces it.
    HttpHeaders headers;
    QByteArray body;
    // Used instead of `body` when set; kept alive until the exchange ends.
    std::shared_ptr<HttpMultipartBody> multipart;
    HttpLimits limits;
};

class HttpResponse {
public:
    int status = 0;
    QByteArray reasonPhrase;
    QUrl url;
    // In arrival order. Repeated Set-Cookie headers stay separate; other
    // repeated headers arrive joined by ", " at the place of the first, but
    // Content-Length, which has one value or fails the call. When the
    // transport decoded a compressed body, Content-Length (which counted the
    // compressed bytes) is left out.
    HttpHeaders headers;
    QByteArray body;

    // The first value of the header, compared without regard to case.
    std::optional<QByteArray> header(QByteArrayView name) const;
    QList<QByteArray> headerValues(QByteArrayView name) const;
    // The declared Content-Length, when there is a valid one.
    std::optional<qint64> contentLength() const;
    // 301, 302, 303, 307 or 308.
    bool isRedirect() const;
};

// Every failure of the transport. `kind` drives retry rules and the
// user-facing messages that callers choose; `what()` is English detail.
class HttpTransportException : public std::runtime_error {
public:
    enum class Kind {
        Timeout,    // one of the deadlines ran out (see deadline()), or the stack's own time-out
        Tls,        // TLS handshake or certificate failure
        Socket,     // connection refused, reset or closed, host not found, proxy failures, and a
                    // body that broke off: a bad chunk, fewer bytes than declared, a successful
                    // TLS answer's body without a length whose connection closed without
                    // close_notify, a compressed
                    // body that is broken, cut off or in a coding the transport does not decode,
                    // and a transfer coding other than one final chunked
        Protocol,   // malformed response (Content-Length values that disagree or are no number
                    // among them, a folded Transfer-Encoding or Content-Length, a field name
                    // that is no token), unsupported scheme, redirect failures
        Aborted,    // cut off by the caller or by closing the transport
        HttpStatus, // a response whose status the caller refused (see status())
        TooLarge,   // the body passed HttpLimits::maxBodyBytes (status() is the response's),
                    // or the response head passed HttpTransport::kMaxHeadBytes (status() 0)
    };

    HttpTransportException(Kind kind, const QString &detail, std::optional<HttpDeadline> deadline = std::nullopt,
                           int status = 0);

    Kind kind() const { return m_kind; }
    std::optional<HttpDeadline> deadline() const { return m_deadline; }
    int status() const { return m_status; }
    QString detail() const { return QString::fromUtf8(what()); }

    // Thrown for a response whose status is not among the accepted ones.
    static HttpTransportException forStatus(const HttpResponse &response);

private:
    Kind m_kind;
    std::optional<HttpDeadline> m_deadline;
    int m_status;
};

const char *toString(HttpTransportException::Kind kind);

class HttpStack;

namespace detail {
class HttpCall;
}

// A response whose head has arrived and whose body has not been taken yet.
// The caller either reads the body (into memory or into a device) or refuses
// it with abort(), which cuts the connection instead of reading the rest.
// Until the caller starts reading, only the first megabyte or so is taken in
// and the connection waits. Destroying an unfinished exchange aborts it.
class HttpExchange {
public:
    explicit HttpExchange(std::shared_ptr<detail::HttpCall> call);
    HttpExchange(HttpExchange &&) noexcept;
    HttpExchange &operator=(HttpExchange &&) noexcept;
    ~HttpExchange();

    // Status, headers and URL; the body is empty.
    const HttpResponse &head() const;

    // The whole body, within the exchange's limits.
    QCoro::Task<QByteArray> readAll();
    // Streams the body into `sink` (open for writing) as it arrives; returns
    // the number of bytes written. A failing write aborts the exchange and
    // throws HttpSinkError.
    QCoro::Task<qint64> readInto(QIODevice &sink);
    // Hands the body to `onPiece` piece by piece as it arrives, within the
    // exchange's limits. `onPiece` answers false to stop: the rest is refused
    // (the connection is cut) and the read ends with false; true when the
    // body ended. `onPiece` must not throw.
    QCoro::Task<bool> readPieces(std::function<bool(const QByteArray &)> onPiece);
    // Refuses the rest of the body: the connection is cut, nothing is drained.
    void abort();

private:
    std::shared_ptr<detail::HttpCall> m_call;
};

// Writing a streamed body to its device failed (disk full, device closed).
class HttpSinkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The one HTTP/1.1 client of the program, on libcurl driven by this thread's
// event loop. Redirects are never followed: a 3xx response reaches the caller
// like any other. There is no cookie jar: callers set Cookie headers
// themselves and read Set-Cookie headers. Only http and https URLs are
// accepted. The application proxy is used, and TLS trusts the system's
// anchors plus those the process adds to the default QSslConfiguration.
// Broken framing (a bad chunk, a body shorter than declared, a TLS
// connection closed without close_notify before the end of a successful
// answer's body that has no other end) fails the call; it is never taken for the body's end. The head is
// read as the stack frames the body (see HttpHeadReader). So does a transfer coding other than
// one final chunked, which would reach the caller still encoded. A kept-alive connection that received
// bytes after its last answer's end (or was closed by the peer) is closed
// instead of carrying the next request, which goes out on a new one: such
// bytes are never read as the next answer. Bodies in gzip or deflate, also
// stacked, are decoded by the call a step at a time, so what one holds stays
// small however far a body inflates. A request other than GET, HEAD or
// OPTIONS goes out on a connection of its own that is never reused, so the
// stack never sends it a second time after a kept-alive connection died.
// Every status is a response; callers decide which ones are failures.
// libcurl is loaded by the first request of the process; when it cannot be,
// every request fails as Kind::Socket, naming the reason.
class HttpTransport : public QObject {
    Q_OBJECT
public:
    struct Options {
        HttpLimits defaults;
        HttpHeaders defaultHeaders;
        // How long an idle pooled connection is kept; the stack's default
        // when unset.
        std::optional<std::chrono::seconds> idleConnectionTimeout;
        // A body whose limits name no body or inactivity deadline and no
        // minimum rate is still given up (as a Rate time-out) when fewer
        // than `slowBodyBytes` arrive within `slowBodyWindow`, so a server
        // that trickles a byte a second cannot hold a call for ever (nor
        // until a whole-exchange deadline far off).
        std::chrono::milliseconds slowBodyWindow{15000};
        qint64 slowBodyBytes = 1024;
    };

    // The most bytes of a response head (status line, header lines and any
    // interim heads); a longer one fails at once as Kind::TooLarge.
    static constexpr qint64 kMaxHeadBytes = 256 * 1024;

    HttpTransport();
    explicit HttpTransport(Options options, QObject *parent = nullptr);
    ~HttpTransport() override;

    const Options &options() const { return m_options; }

    // The whole exchange, body read into memory.
    QCoro::Task<HttpResponse> send(HttpRequest request);
    // Returns once the response head has arrived; the body is read (or
    // refused) through the exchange.
    QCoro::Task<HttpExchange> open(HttpRequest request);

    // Cuts off every running exchange (their callers get Kind::Aborted) and
    // refuses later requests the same way. Idempotent.
    void close();
    bool isClosed() const { return m_closed; }

Q_SIGNALS:
    // Each exchange, by an id unique while it runs, when it starts and when
    // it ends (done, failed or cut off); for timing figures. Emitted from
    // the event loop, never from inside the network stack.
    void exchangeStarted(quintptr id);
    void exchangeEnded(quintptr id);

private:
    std::shared_ptr<detail::HttpCall> start(HttpRequest request);

    Options m_options;
    HttpStack *m_stack = nullptr; // made by the first request
    std::vector<std::weak_ptr<detail::HttpCall>> m_calls;
    bool m_closed = false;
};

} // namespace velmira
