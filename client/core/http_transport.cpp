#include "core/http_transport.h"

#include "core/async_outcome.h"
#include "core/curl_runtime.h"
#include "core/failure_log.h"
#include "core/http_content_decoding.h"
#include "core/http_multipart.h"
#include "core/http_response_head.h"

#include <QCoreApplication>
#include <QHash>
#include <QIODevice>
#include <QMutex>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace velmira {

namespace {

bool sameName(QByteArrayView a, QByteArrayView b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

using Kind = HttpTransportException::Kind;

Kind kindOf(HttpStackResult::Outcome outcome)
{
    using Outcome = HttpStackResult::Outcome;
    switch (outcome) {
    case Outcome::Timeout: return Kind::Timeout;
    case Outcome::Tls: return Kind::Tls;
    case Outcome::Socket: return Kind::Socket;
    case Outcome::Aborted: return Kind::Aborted;
    case Outcome::OutOfMemory: return Kind::TooLarge;
    case Outcome::Done:
    case Outcome::Protocol:
        break;
    }
    return Kind::Protocol;
}

const char *deadlineName(HttpDeadline deadline)
{
    switch (deadline) {
    case HttpDeadline::Connect: return "connect";
    case HttpDeadline::Head: return "response head";
    case HttpDeadline::Answer: return "answer";
    case HttpDeadline::Body: return "response body";
    case HttpDeadline::Total: return "whole exchange";
    case HttpDeadline::Inactivity: return "inactivity";
    case HttpDeadline::Stall: return "stall";
    case HttpDeadline::Rate: return "minimum rate";
    }
    return "?";
}

// Wakes the waiters from the event loop rather than from inside a callback of
// the network stack, so their code never runs within the stack.
void settleLater(const AsyncOutcome<void> &outcome)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [o = outcome]() mutable { o.setValue(); }, Qt::QueuedConnection);
}

bool needsNoBody(const QByteArray &method)
{
    return method == "GET" || method == "HEAD" || method == "DELETE" || method == "OPTIONS";
}

// Requests the stack may send again on a fresh connection when a kept-alive
// one turns out dead before any answer. Everything else changes something on
// the server, so only its caller may decide to send it again.
bool isSafeToResend(const QByteArray &method)
{
    return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

// What an opened exchange takes in before its caller starts reading the body.
constexpr qint64 kHeldBodyBytes = 1 << 20;
// A compressed body is decoded this much at a time, and at most this much
// within one turn of the event loop: a small piece off the wire may inflate
// to gigabytes.
constexpr qsizetype kDecodeStep = 256 * 1024;
constexpr qint64 kDecodedBytesPerTurn = 4 << 20;

// The one length a Content-Length value declares, when every value of it
// (repeated headers arrive joined by ", ") is the same number; none for
// values that disagree or are no number, which leave the framing unknown.
std::optional<QByteArray> agreedLength(const QByteArray &joined)
{
    std::optional<QByteArray> agreed;
    for (const QByteArray &piece : joined.split(',')) {
        const QByteArray digits = piece.trimmed();
        if (digits.isEmpty() || digits.size() > 18
            || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        if (agreed && digits.toLongLong() != agreed->toLongLong())
            return std::nullopt;
        if (!agreed)
            agreed = digits;
    }
    return agreed;
}

bool isHeaderSafe(QByteArrayView bytes)
{
    return std::none_of(bytes.begin(), bytes.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// The stack for one transport, the stack's library loaded on the first
// request rather than at start-up. When it cannot be loaded, every request
// fails as a connection that could not be made, with the reason, and the
// program goes on.
HttpStack *newHttpStack(QObject *parent)
{
    QString failure;
    HttpStack *stack = nullptr;
    if (CurlRuntime *runtime = CurlRuntime::load())
        stack = runtime->newStack(parent, &failure);
    else
        failure = QStringLiteral("libcurl could not be loaded: %1").arg(CurlRuntime::loadFailure());
    if (!stack)
        throw HttpTransportException(Kind::Socket, QStringLiteral("the HTTP stack is unavailable: ") + failure);
    return stack;
}

// The anchors that the process added to the default TLS configuration (tests
// add their own authority that way), as DER, converted again only when the
// list changes. They are trusted beside the system's store.
std::shared_ptr<const std::vector<QByteArray>> processTrustAnchors()
{
    static QMutex mutex;
    static QList<QSslCertificate> known;
    static auto encoded = std::make_shared<const std::vector<QByteArray>>();
    const QList<QSslCertificate> now = QSslConfiguration::defaultConfiguration().caCertificates();
    QMutexLocker lock(&mutex);
    if (now != known) {
        auto fresh = std::make_shared<std::vector<QByteArray>>();
        for (const QSslCertificate &certificate : now)
            fresh->push_back(certificate.toDer());
        known = now;
        encoded = std::move(fresh);
    }
    return encoded;
}

// The proxy Qt's own stack would take for `url`, in libcurl's form: empty for
// a direct connection.
struct ProxyChoice {
    QByteArray url;
    QByteArray user;
    QByteArray password;
};

ProxyChoice proxyFor(const QUrl &url)
{
    QNetworkProxy proxy = QNetworkProxy::applicationProxy();
    if (proxy.type() == QNetworkProxy::DefaultProxy) {
        const QList<QNetworkProxy> proxies = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url));
        proxy = proxies.isEmpty() ? QNetworkProxy(QNetworkProxy::NoProxy) : proxies.first();
    }
    QString scheme;
    switch (proxy.type()) {
    case QNetworkProxy::HttpProxy:
        scheme = QStringLiteral("http");
        break;
    case QNetworkProxy::HttpCachingProxy:
        // Such a proxy cannot tunnel.
        if (url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0)
            scheme = QStringLiteral("http");
        break;
    case QNetworkProxy::Socks5Proxy:
        scheme = QStringLiteral("socks5h");
        break;
    default:
        break;
    }
    if (scheme.isEmpty())
        return {};
    QUrl address;
    address.setScheme(scheme);
    address.setHost(proxy.hostName());
    address.setPort(proxy.port());
    return {address.toEncoded(), proxy.user().toUtf8(), proxy.password().toUtf8()};
}

} // namespace

namespace detail {
// One exchange: the transfer, its deadlines and what has arrived so far.
class HttpCall final : public QObject, private HttpStackEvents {
public:
    HttpCall(const HttpLimits &limits, const HttpTransport::Options &options)
        : m_limits(limits), m_slowBodyWindow(options.slowBodyWindow), m_slowBodyBytes(options.slowBodyBytes)
    {
        const std::pair<QTimer *, HttpDeadline> timers[] = {
            {&m_connectTimer, HttpDeadline::Connect}, {&m_headTimer, HttpDeadline::Head},
            {&m_answerTimer, HttpDeadline::Answer},   {&m_bodyTimer, HttpDeadline::Body},
            {&m_totalTimer, HttpDeadline::Total},     {&m_inactivityTimer, HttpDeadline::Inactivity},
            {&m_stallTimer, HttpDeadline::Stall},
        };
        for (auto [timer, deadline] : timers) {
            timer->setSingleShot(true);
            timer->setTimerType(Qt::PreciseTimer);
            connect(timer, &QTimer::timeout, this, [this, deadline = deadline]() {
                failTimeout(deadline,
                            QStringLiteral("the %1 deadline ran out").arg(QLatin1String(deadlineName(deadline))));
            });
        }
        m_slowBodyTimer.setTimerType(Qt::PreciseTimer);
        connect(&m_slowBodyTimer, &QTimer::timeout, this, [this]() {
            const bool held = m_paused || (m_decodeBacklog && !m_consuming);
            if (!held && m_received - m_receivedAtWindow < m_slowBodyBytes) {
                failTimeout(HttpDeadline::Rate, QStringLiteral("the body arrived too slowly"));
                return;
            }
            m_receivedAtWindow = m_received;
        });
    }

    ~HttpCall() override
    {
        releaseTransfer();
    }

    void begin(HttpStack &stack, HttpRequest request, const HttpTransport::Options &options);

    void fail(std::exception_ptr error)
    {
        if (m_finished || m_failure)
            return;
        qCDebug(lcHttp).noquote() << "http:" << m_method << loggedTarget() << "failed:" << failureSummary(error);
        m_failure = std::move(error);
        endCall();
    }

    // Where a call went, for a log line: scheme, host, port and path; never
    // the query, fragment or login, which may carry secrets.
    QString loggedTarget() const
    {
        return m_url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
    }

    void failAborted(const QString &why)
    {
        fail(std::make_exception_ptr(HttpTransportException(Kind::Aborted, why)));
    }

    // The transfer ended (the stack's verdict), outside any call of the stack.
    void finished(const HttpStackResult &result) override
    {
        using Outcome = HttpStackResult::Outcome;
        if (isOver()) {
            releaseTransfer();
            return;
        }
        if (result.outcome == Outcome::Done && m_headReached && m_endsAtClose && result.tls && !result.tlsCloseNotify) {
            // Such a body ends only where the connection does; closed without
            // TLS's close_notify, it was cut (by the peer or on the way).
            fail(std::make_exception_ptr(HttpTransportException(
                Kind::Socket, QStringLiteral("the TLS connection closed without close_notify before the body's end"))));
            return;
        }
        if (result.outcome == Outcome::Done && m_headReached) {
            m_bodyEnded = true;
            // The connection is free for the next request; what the decoder
            // still holds is decoded as the caller reads.
            releaseTransfer();
            for (QTimer *timer : {&m_inactivityTimer, &m_stallTimer, &m_slowBodyTimer})
                timer->stop();
            if (!m_decodeBacklog)
                finishBody();
            return;
        }
        if (result.outcome == Outcome::Done) {
            fail(std::make_exception_ptr(
                HttpTransportException(Kind::Protocol, QStringLiteral("the response ended without a head"))));
            return;
        }
        // The stack's own bound on one header line.
        if (result.outcome == Outcome::OutOfMemory && !m_headReached) {
            fail(std::make_exception_ptr(HttpTransportException(
                Kind::TooLarge, QStringLiteral("the response head is too large: %1").arg(result.detail))));
            return;
        }
        if (result.outcome == Outcome::OutOfMemory) {
            failTooLarge(QStringLiteral("no memory left for the body: %1").arg(result.detail));
            return;
        }
        fail(std::make_exception_ptr(HttpTransportException(kindOf(result.outcome), result.detail)));
    }

    void rethrowFailure() const
    {
        if (m_failure)
            std::rethrow_exception(m_failure);
    }

    bool isOver() const { return m_finished || m_failure; }
    const HttpResponse &head() const { return m_head; }
    QByteArray takeBuffer() { return std::exchange(m_buffer, {}); }
    qint64 received() const { return m_received; }
    const AsyncOutcome<void> &headSignal() const { return m_headSignal; }
    const AsyncOutcome<void> &doneSignal() const { return m_doneSignal; }

    // The caller reads the body from now on: whatever arrives is taken.
    void consume()
    {
        m_consuming = true;
        if (m_decodeBacklog) {
            decode(); // goes on with the transfer once the backlog is gone
            return;
        }
        resumeTransfer();
    }

    // Sends what is buffered, then every later piece, to `sink`.
    void streamTo(QIODevice *sink)
    {
        m_sink = sink;
        const QByteArray pending = takeBuffer();
        if (!pending.isEmpty())
            writeToSink(pending);
        if (!isOver())
            consume();
    }
    void detachSink() { m_sink = nullptr; }

private:
    static void arm(QTimer &timer, const std::optional<std::chrono::milliseconds> &limit)
    {
        if (limit)
            timer.start(std::max(*limit, std::chrono::milliseconds(0)));
    }

    void stopTimers()
    {
        for (QTimer *timer : {&m_connectTimer, &m_headTimer, &m_answerTimer, &m_bodyTimer, &m_totalTimer,
                              &m_inactivityTimer, &m_stallTimer, &m_slowBodyTimer})
            timer->stop();
    }

    // Lets go of the transfer (closing its connection when it has not
    // finished) and of the upload, and wakes whoever waits for the head or
    // the end.
    void endCall()
    {
        stopTimers();
        releaseTransfer();
        m_sink = nullptr;
        // The request body is not needed any more; the stack reads it no more.
        m_body = QByteArray();
        m_multipart.reset();
        settleLater(m_headSignal);
        settleLater(m_doneSignal);
        if (m_owner) {
            QMetaObject::invokeMethod(
                m_owner.data(), [owner = m_owner, id = m_id]() {
                    if (owner)
                        Q_EMIT owner->exchangeEnded(id);
                },
                Qt::QueuedConnection);
        }
    }

public:
    // The transport told about the end of this exchange, and the id it knows it by.
    QPointer<HttpTransport> m_owner;
    quintptr m_id = 0;

private:

    void releaseTransfer()
    {
        if (!m_transfer)
            return;
        if (m_stack)
            m_stack->release(m_transfer);
        m_transfer = nullptr;
    }

    void failTimeout(HttpDeadline deadline, const QString &why)
    {
        fail(std::make_exception_ptr(HttpTransportException(Kind::Timeout, why, deadline)));
    }

    void failTooLarge(const QString &why)
    {
        fail(std::make_exception_ptr(HttpTransportException(Kind::TooLarge, why, std::nullopt, m_head.status)));
    }

    void connected() { m_connectTimer.stop(); }

    void resumeTransfer()
    {
        if (m_paused && m_transfer && m_stack) {
            m_paused = false;
            m_stack->resume(m_transfer);
        }
    }

    // The body ended on the wire and everything of it was taken.
    void finishBody()
    {
        if (m_decoder) {
            try {
                m_decoder->finish();
            } catch (const HttpDecodingError &error) {
                fail(std::make_exception_ptr(HttpTransportException(Kind::Socket, QString::fromUtf8(error.what()))));
                return;
            }
        }
        m_finished = true;
        endCall();
    }

    void requestSent()
    {
        connected();
        // The stack may send a safe request again on a fresh connection; the
        // server's time runs from the last sending.
        if (!m_headReached)
            arm(m_answerTimer, m_limits.answer);
    }

    // ---- The stack's events: they never throw, and a failure inside one
    // ends the transfer through the value they return.

    bool requestStarting() override
    {
        if (isOver())
            return false;
        connected();
        m_sentBytes = 0;
        if (m_bodySize == 0)
            requestSent();
        return true;
    }

    qint64 readBody(char *buffer, qint64 room) override { return readRequestBody(buffer, room); }

    qint64 readRequestBody(char *buffer, qint64 room)
    {
        if (isOver())
            return -1;
        qint64 n = 0;
        if (m_multipart) {
            n = m_multipart->read(buffer, room);
            if (n < 0) {
                fail(std::make_exception_ptr(
                    HttpTransportException(Kind::Protocol, QStringLiteral("a part of the request body could not be read"))));
                return -1;
            }
        } else {
            n = std::min(room, qint64(m_body.size()) - m_sentBytes);
            std::memcpy(buffer, m_body.constData() + m_sentBytes, size_t(n));
        }
        m_sentBytes += n;
        if (n > 0) {
            connected();
            arm(m_stallTimer, m_limits.stall);
            if (m_headReached)
                arm(m_inactivityTimer, m_limits.inactivity);
        }
        if (m_sentBytes >= m_bodySize)
            requestSent();
        return n;
    }

    bool headerLine(QByteArrayView line) override
    {
        if (isOver())
            return false;
        connected();
        arm(m_stallTimer, m_limits.stall);
        m_headBytes += line.size();
        if (m_headBytes > HttpTransport::kMaxHeadBytes) {
            fail(std::make_exception_ptr(HttpTransportException(
                Kind::TooLarge,
                QStringLiteral("the response head passed %1 bytes").arg(HttpTransport::kMaxHeadBytes))));
            return false;
        }
        // Trailers of a chunked body count against the same bound and are
        // otherwise ignored.
        if (m_headReached)
            return true;
        switch (m_headReader.read(line)) {
        case HttpHeadReader::Step::More:
            return true;
        case HttpHeadReader::Step::Refused:
            fail(std::make_exception_ptr(HttpTransportException(Kind::Protocol, m_headReader.refusal())));
            return false;
        case HttpHeadReader::Step::Head:
            m_head = std::exchange(m_headReader.head(), HttpResponse());
            return onHead();
        }
        return true;
    }

    bool onHead()
    {
        connected();
        m_headReached = true;
        m_headTimer.stop();
        m_answerTimer.stop();
        m_head.url = m_url;
        qCDebug(lcHttp).noquote() << "http:" << m_method << loggedTarget() << "status" << m_head.status;
        // The stack takes off a final chunked coding and nothing else: a body
        // in any other transfer coding would reach the caller still encoded,
        // as if it were the content.
        if (const std::optional<QByteArray> transfer = m_head.header("transfer-encoding");
            transfer && m_method != "HEAD" && m_head.status != 204 && m_head.status != 304) {
            if (const std::optional<QByteArray> refused = undecodedTransferCoding(*transfer)) {
                fail(std::make_exception_ptr(HttpTransportException(
                    Kind::Socket, QStringLiteral("the response uses a transfer coding that is not decoded: %1")
                                      .arg(QString::fromLatin1(*refused)))));
                return false;
            }
        }
        // Lengths that disagree, or one that is no number, leave where the
        // body ends (and where the next answer would start) unknown.
        if (!m_head.header("transfer-encoding")) {
            const auto length = std::find_if(m_head.headers.begin(), m_head.headers.end(),
                                             [](const auto &header) { return sameName(header.first, "content-length"); });
            if (length != m_head.headers.end()) {
                const std::optional<QByteArray> agreed = agreedLength(length->second);
                if (!agreed) {
                    fail(std::make_exception_ptr(HttpTransportException(
                        Kind::Protocol, QStringLiteral("the response declares no single body length"))));
                    return false;
                }
                length->second = *agreed;
            }
        }
        const std::optional<qint64> declared = m_head.contentLength();
        // Only a successful answer's body is content that callers keep; a
        // redirect or an error answer that ends so is still read as before.
        m_endsAtClose = m_method != "HEAD" && m_head.status >= 200 && m_head.status < 300 && m_head.status != 204
            && !m_head.header("transfer-encoding") && !declared;
        if (m_limits.maxBodyBytes && declared && *declared > *m_limits.maxBodyBytes) {
            failTooLarge(QStringLiteral("declared body of %1 bytes exceeds the limit of %2")
                             .arg(*declared)
                             .arg(*m_limits.maxBodyBytes));
            return false;
        }
        if (m_decodes) {
            try {
                m_decoder = HttpContentDecoder::forEncoding(m_head.header("content-encoding").value_or(QByteArray()));
            } catch (const HttpDecodingError &error) {
                fail(std::make_exception_ptr(HttpTransportException(Kind::Socket, QString::fromUtf8(error.what()))));
                return false;
            }
            if (m_decoder)
                m_head.headers.removeIf([](const auto &header) { return sameName(header.first, "content-length"); });
        }
        arm(m_bodyTimer, m_limits.body);
        arm(m_inactivityTimer, m_limits.inactivity);
        arm(m_stallTimer, m_limits.stall);
        if (m_limits.minimumRate && m_limits.minimumRate->window.count() > 0) {
            m_slowBodyWindow = m_limits.minimumRate->window;
            m_slowBodyBytes = m_limits.minimumRate->bytes;
            m_slowBodyTimer.start(m_slowBodyWindow);
        } else if (!m_limits.body && !m_limits.inactivity && m_slowBodyWindow.count() > 0) {
            m_slowBodyTimer.start(m_slowBodyWindow);
        }
        settleLater(m_headSignal);
        return true;
    }

    // Runs inside the stack: nothing may escape from here, so even running
    // out of memory for a body without a cap ends only this exchange.
    Take bodyPiece(QByteArrayView piece) override
    {
        if (isOver())
            return Take::Refuse;
        if (!m_headReached) {
            fail(std::make_exception_ptr(
                HttpTransportException(Kind::Protocol, QStringLiteral("a body arrived before the head"))));
            return Take::Refuse;
        }
        if (m_decoder) {
            // The piece before is decoded first; until then this one waits
            // with the stack, which reads nothing more meanwhile.
            if (m_decodeBacklog) {
                m_paused = true;
                return Take::Pause;
            }
            arm(m_inactivityTimer, m_limits.inactivity);
            arm(m_stallTimer, m_limits.stall);
            try {
                m_decoder->feed(piece);
            } catch (const std::bad_alloc &) {
                failTooLarge(QStringLiteral("no memory left for a compressed piece of %1 bytes").arg(piece.size()));
                return Take::Refuse;
            }
            m_decodeBacklog = true;
            decode();
            return isOver() ? Take::Refuse : Take::Taken;
        }
        // While the caller holds the head but reads nothing yet, only a
        // little is taken in: the connection waits instead of memory filling.
        if (!m_consuming && m_buffer.size() >= kHeldBodyBytes) {
            m_paused = true;
            return Take::Pause;
        }
        arm(m_inactivityTimer, m_limits.inactivity);
        arm(m_stallTimer, m_limits.stall);
        take(QByteArray::fromRawData(piece.data(), piece.size()));
        return isOver() ? Take::Refuse : Take::Taken;
    }

    // Body bytes as the caller gets them: counted against the cap, then
    // written to the sink or kept.
    void take(const QByteArray &bytes)
    {
        try {
            m_received += bytes.size();
            if (m_limits.maxBodyBytes && m_received > *m_limits.maxBodyBytes) {
                failTooLarge(QStringLiteral("body exceeds the limit of %1 bytes").arg(*m_limits.maxBodyBytes));
                return;
            }
            if (m_sink)
                writeToSink(bytes);
            else
                m_buffer.append(bytes);
        } catch (const std::bad_alloc &) {
            m_buffer = QByteArray();
            failTooLarge(QStringLiteral("no memory left for a body of %1 bytes").arg(m_received));
        }
    }

    // Decodes what was fed, a step at a time: while the caller does not read
    // yet up to what an opened exchange holds, else up to one turn's share,
    // the rest in later turns. Once all of it is out, the transfer goes on
    // (or, when the body had already ended on the wire, the call ends).
    void decode()
    {
        qint64 budget = kDecodedBytesPerTurn;
        try {
            while (!isOver()) {
                if (!m_consuming && m_buffer.size() >= kHeldBodyBytes)
                    return;
                if (budget <= 0) {
                    decodeLater();
                    return;
                }
                const QByteArray out = m_decoder->next(kDecodeStep);
                if (out.isEmpty())
                    break;
                budget -= out.size();
                take(out);
            }
        } catch (const HttpDecodingError &error) {
            fail(std::make_exception_ptr(HttpTransportException(Kind::Socket, QString::fromUtf8(error.what()))));
        } catch (const std::bad_alloc &) {
            failTooLarge(QStringLiteral("no memory left to decode the body"));
        }
        if (isOver())
            return;
        m_decodeBacklog = false;
        if (m_bodyEnded)
            finishBody();
        else
            resumeTransfer();
    }

    void decodeLater()
    {
        if (m_decodeScheduled)
            return;
        m_decodeScheduled = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_decodeScheduled = false;
                if (!isOver() && m_decodeBacklog)
                    decode();
            },
            Qt::QueuedConnection);
    }

    void writeToSink(const QByteArray &bytes)
    {
        qint64 done = 0;
        while (done < bytes.size()) {
            const qint64 n = m_sink->write(bytes.constData() + done, bytes.size() - done);
            if (n <= 0) {
                const QString why = m_sink->errorString();
                fail(std::make_exception_ptr(HttpSinkError("writing the response body failed: " + why.toStdString())));
                return;
            }
            done += n;
        }
    }

    HttpLimits m_limits;
    std::chrono::milliseconds m_slowBodyWindow;
    qint64 m_slowBodyBytes;
    QPointer<HttpStack> m_stack;
    HttpStackTransfer *m_transfer = nullptr;
    QUrl m_url;
    QByteArray m_method;
    QByteArray m_body;
    std::shared_ptr<HttpMultipartBody> m_multipart;
    qint64 m_bodySize = 0;
    qint64 m_sentBytes = 0;
    bool m_decodes = false;
    std::unique_ptr<HttpContentDecoder> m_decoder;
    // The decoder holds input it has not turned into body bytes yet.
    bool m_decodeBacklog = false;
    bool m_decodeScheduled = false;
    // The stack has delivered the whole body.
    bool m_bodyEnded = false;
    // A successful answer whose head declares no end of the body: it ends
    // where the connection does.
    bool m_endsAtClose = false;
    QTimer m_connectTimer, m_headTimer, m_answerTimer, m_bodyTimer, m_totalTimer, m_inactivityTimer, m_stallTimer;
    QTimer m_slowBodyTimer;
    qint64 m_receivedAtWindow = 0;
    qint64 m_headBytes = 0;
    HttpHeadReader m_headReader;
    HttpResponse m_head;
    QByteArray m_buffer;
    QIODevice *m_sink = nullptr;
    qint64 m_received = 0;
    bool m_headReached = false;
    bool m_consuming = false;
    bool m_paused = false;
    bool m_finished = false;
    std::exception_ptr m_failure;
    AsyncOutcome<void> m_headSignal;
    AsyncOutcome<void> m_doneSignal;
};


void HttpCall::begin(HttpStack &stack, HttpRequest request, const HttpTransport::Options &options)
{
    m_stack = &stack;
    m_url = request.url;
    HttpStackRequest wire;
    wire.url = request.url.toEncoded();
    wire.method = request.method.toUpper();
    m_method = wire.method;
    wire.trustAnchors = processTrustAnchors();
    const ProxyChoice proxy = proxyFor(request.url);
    wire.proxyUrl = proxy.url;
    wire.proxyUser = proxy.user;
    wire.proxyPassword = proxy.password;
    wire.idleConnectionTimeout = options.idleConnectionTimeout;
    // The stack sends a request again, unasked, when a reused connection
    // turns out dead before any answer; one that changes something on the
    // server goes out on a connection of its own, where that never happens.
    wire.ownConnection = !isSafeToResend(wire.method);

    HttpHeaders headers;
    for (const auto &header : options.defaultHeaders) {
        const bool overridden = std::any_of(request.headers.cbegin(), request.headers.cend(),
                                            [&](const auto &own) { return sameName(own.first, header.first); });
        if (!overridden)
            headers.append(header);
    }
    headers.append(request.headers);
    const auto has = [&headers](QByteArrayView name) {
        return std::any_of(headers.cbegin(), headers.cend(), [&](const auto &h) { return sameName(h.first, name); });
    };
    if (request.multipart && !has("content-type"))
        headers.append({QByteArrayLiteral("Content-Type"), request.multipart->contentType()});
    // No "Expect: 100-continue" pause before larger bodies, and no
    // "Accept: */*" that the caller did not ask for.
    if (!has("expect"))
        headers.append({QByteArrayLiteral("Expect"), {}});
    if (!has("accept"))
        headers.append({QByteArrayLiteral("Accept"), {}});
    if (!has("accept-encoding")) {
        // Decoded by the call; the byte cap counts the decoded bytes.
        headers.append({QByteArrayLiteral("Accept-Encoding"), QByteArrayLiteral("gzip, deflate")});
        m_decodes = true;
    }
    for (const auto &[name, value] : headers) {
        if (name.isEmpty() || !isHeaderSafe(name) || !isHeaderSafe(value) || name.contains(':'))
            throw HttpTransportException(Kind::Protocol, QStringLiteral("a request header is malformed"));
    }
    wire.headers = std::move(headers);

    wire.sendsBody = wire.method != "HEAD"
        && (request.multipart || !request.body.isEmpty() || !needsNoBody(wire.method));
    if (wire.sendsBody) {
        m_multipart = std::move(request.multipart);
        m_body = std::move(request.body);
        m_bodySize = m_multipart ? m_multipart->size() : m_body.size();
        wire.bodySize = m_bodySize;
    }

    try {
        m_transfer = stack.start(wire, this);
    } catch (const std::invalid_argument &refused) {
        throw HttpTransportException(Kind::Protocol, QString::fromUtf8(refused.what()));
    }
    arm(m_connectTimer, m_limits.connect);
    arm(m_headTimer, m_limits.head);
    arm(m_totalTimer, m_limits.total);
    arm(m_stallTimer, m_limits.stall);
}

} // namespace detail

HttpLimits HttpLimits::over(const HttpLimits &defaults) const
{
    HttpLimits merged = *this;
    if (!merged.connect)
        merged.connect = defaults.connect;
    if (!merged.head)
        merged.head = defaults.head;
    if (!merged.answer)
        merged.answer = defaults.answer;
    if (!merged.body)
        merged.body = defaults.body;
    if (!merged.total)
        merged.total = defaults.total;
    if (!merged.inactivity)
        merged.inactivity = defaults.inactivity;
    if (!merged.stall)
        merged.stall = defaults.stall;
    if (!merged.maxBodyBytes)
        merged.maxBodyBytes = defaults.maxBodyBytes;
    if (!merged.minimumRate)
        merged.minimumRate = defaults.minimumRate;
    return merged;
}

std::optional<QByteArray> HttpResponse::header(QByteArrayView name) const
{
    for (const auto &[key, value] : headers) {
        if (sameName(key, name))
            return value;
    }
    return std::nullopt;
}

QList<QByteArray> HttpResponse::headerValues(QByteArrayView name) const
{
    QList<QByteArray> values;
    for (const auto &[key, value] : headers) {
        if (sameName(key, name))
            values.append(value);
    }
    return values;
}

std::optional<qint64> HttpResponse::contentLength() const
{
    const std::optional<QByteArray> text = header("content-length");
    if (!text)
        return std::nullopt;
    const QByteArray digits = text->trimmed();
    if (digits.isEmpty() || digits.size() > 18)
        return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    return digits.toLongLong();
}

bool HttpResponse::isRedirect() const
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

HttpTransportException::HttpTransportException(Kind kind, const QString &detail, std::optional<HttpDeadline> deadline,
                                               int status)
    : std::runtime_error(QStringLiteral("%1: %2").arg(QLatin1String(toString(kind)), detail).toStdString()),
      m_kind(kind), m_deadline(deadline), m_status(status)
{
}

HttpTransportException HttpTransportException::forStatus(const HttpResponse &response)
{
    return HttpTransportException(Kind::HttpStatus, QStringLiteral("HTTP status %1").arg(response.status),
                                  std::nullopt, response.status);
}

const char *toString(HttpTransportException::Kind kind)
{
    using Kind = HttpTransportException::Kind;
    switch (kind) {
    case Kind::Timeout: return "timeout";
    case Kind::Tls: return "tls";
    case Kind::Socket: return "socket";
    case Kind::Protocol: return "protocol";
    case Kind::Aborted: return "aborted";
    case Kind::HttpStatus: return "http status";
    case Kind::TooLarge: return "too large";
    }
    return "?";
}

HttpExchange::HttpExchange(std::shared_ptr<detail::HttpCall> call) : m_call(std::move(call)) {}
HttpExchange::HttpExchange(HttpExchange &&) noexcept = default;

HttpExchange &HttpExchange::operator=(HttpExchange &&other) noexcept
{
    if (this != &other) {
        abort();
        m_call = std::move(other.m_call);
    }
    return *this;
}

HttpExchange::~HttpExchange()
{
    abort();
}

const HttpResponse &HttpExchange::head() const
{
    return m_call->head();
}

void HttpExchange::abort()
{
    if (m_call && !m_call->isOver())
        m_call->failAborted(QStringLiteral("the caller refused the response body"));
}

QCoro::Task<QByteArray> HttpExchange::readAll()
{
    const std::shared_ptr<detail::HttpCall> call = m_call;
    call->consume();
    co_await call->doneSignal();
    call->rethrowFailure();
    co_return call->takeBuffer();
}

QCoro::Task<qint64> HttpExchange::readInto(QIODevice &sink)
{
    const std::shared_ptr<detail::HttpCall> call = m_call;
    call->rethrowFailure();
    call->streamTo(&sink);
    co_await call->doneSignal();
    call->detachSink();
    call->rethrowFailure();
    co_return call->received();
}

namespace {

// A write-only device that passes every write on to a callback; a refused
// piece fails the write, which cuts the exchange off.
class PieceSink final : public QIODevice {
public:
    explicit PieceSink(std::function<bool(const QByteArray &)> onPiece) : m_onPiece(std::move(onPiece))
    {
        open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    }
    bool stopped() const { return m_stopped; }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 size) override
    {
        if (m_stopped || !m_onPiece(QByteArray(data, size))) {
            m_stopped = true;
            return -1;
        }
        return size;
    }

private:
    std::function<bool(const QByteArray &)> m_onPiece;
    bool m_stopped = false;
};

} // namespace

QCoro::Task<bool> HttpExchange::readPieces(std::function<bool(const QByteArray &)> onPiece)
{
    PieceSink sink(std::move(onPiece));
    try {
        co_await readInto(sink);
    } catch (const HttpSinkError &) {
        if (!sink.stopped())
            throw;
        co_return false;
    }
    co_return true;
}

HttpTransport::HttpTransport() : HttpTransport(Options()) {}

HttpTransport::HttpTransport(Options options, QObject *parent)
    : QObject(parent), m_options(std::move(options))
{
}

HttpTransport::~HttpTransport()
{
    close();
}

void HttpTransport::close()
{
    m_closed = true;
    const auto calls = std::exchange(m_calls, {});
    for (const std::weak_ptr<detail::HttpCall> &weak : calls) {
        if (const auto call = weak.lock())
            call->failAborted(QStringLiteral("the transport was closed"));
    }
}

std::shared_ptr<detail::HttpCall> HttpTransport::start(HttpRequest request)
{
    using Kind = HttpTransportException::Kind;
    if (m_closed)
        throw HttpTransportException(Kind::Aborted, QStringLiteral("the transport is closed"));
    const QUrl &url = request.url;
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        || url.host().isEmpty())
        throw HttpTransportException(Kind::Protocol,
                                     QStringLiteral("not an http or https URL: %1").arg(url.toDisplayString()));

    // The stack is loaded by the first request, never by a screen that only
    // holds a transport.
    if (!m_stack)
        m_stack = newHttpStack(this);
    auto call = std::shared_ptr<detail::HttpCall>(
        new detail::HttpCall(request.limits.over(m_options.defaults), m_options),
        [](detail::HttpCall *c) { c->deleteLater(); });
    call->begin(*m_stack, std::move(request), m_options);
    static quintptr lastId = 0;
    call->m_owner = this;
    call->m_id = ++lastId;
    Q_EMIT exchangeStarted(call->m_id);

    std::erase_if(m_calls, [](const std::weak_ptr<detail::HttpCall> &weak) { return weak.expired(); });
    m_calls.push_back(call);
    return call;
}

QCoro::Task<HttpResponse> HttpTransport::send(HttpRequest request)
{
    const std::shared_ptr<detail::HttpCall> call = start(std::move(request));
    call->consume();
    co_await call->doneSignal();
    call->rethrowFailure();
    HttpResponse response = call->head();
    response.body = call->takeBuffer();
    co_return response;
}

QCoro::Task<HttpExchange> HttpTransport::open(HttpRequest request)
{
    const std::shared_ptr<detail::HttpCall> call = start(std::move(request));
    co_await call->headSignal();
    call->rethrowFailure();
    co_return HttpExchange(call);
}

} // namespace velmira
