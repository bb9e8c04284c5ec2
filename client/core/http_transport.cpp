#include "core/http_transport.h"

#include "core/async_outcome.h"

#include <QCoreApplication>
#include <QHttpMultiPart>
#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace velmira {

namespace {

// Cookies are the callers' business; the stack must neither store nor send
// any on its own.
class NoCookieJar final : public QNetworkCookieJar {
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    QList<QNetworkCookie> cookiesForUrl(const QUrl &) const override { return {}; }
    bool setCookiesFromUrl(const QList<QNetworkCookie> &, const QUrl &) override { return false; }
};

bool sameName(QByteArrayView a, QByteArrayView b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Errors the stack derives from a 4xx or 5xx status: those are responses,
// not failures.
bool isStatusError(QNetworkReply::NetworkError error, int status)
{
    if (status < 400)
        return false;
    switch (error) {
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
    case QNetworkReply::ContentAccessDenied:
    case QNetworkReply::ContentOperationNotPermittedError:
    case QNetworkReply::ContentNotFoundError:
    case QNetworkReply::AuthenticationRequiredError:
    case QNetworkReply::ContentConflictError:
    case QNetworkReply::ContentGoneError:
    case QNetworkReply::UnknownContentError:
    case QNetworkReply::InternalServerError:
    case QNetworkReply::OperationNotImplementedError:
    case QNetworkReply::ServiceUnavailableError:
    case QNetworkReply::UnknownServerError:
        return true;
    default:
        return false;
    }
}

HttpTransportException::Kind classify(QNetworkReply::NetworkError error, bool sawTlsErrors)
{
    using Kind = HttpTransportException::Kind;
    if (sawTlsErrors)
        return Kind::Tls;
    switch (error) {
    case QNetworkReply::TimeoutError:
    case QNetworkReply::ProxyTimeoutError:
        return Kind::Timeout;
    case QNetworkReply::SslHandshakeFailedError:
        return Kind::Tls;
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::BackgroundRequestNotAllowedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
    case QNetworkReply::UnknownProxyError:
        return Kind::Socket;
    case QNetworkReply::OperationCanceledError:
        return Kind::Aborted;
    default:
        return Kind::Protocol;
    }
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
    }
    return "?";
}

// Wakes the waiters from the event loop rather than from inside a signal of
// the network stack, so their code never runs within the stack's emission.
void settleLater(const AsyncOutcome<void> &outcome)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [o = outcome]() mutable { o.setValue(); }, Qt::QueuedConnection);
}

constexpr qint64 kReadBufferBytes = 1 << 20;

bool needsNoBody(const QByteArray &method)
{
    return method == "GET" || method == "HEAD" || method == "DELETE" || method == "OPTIONS";
}

} // namespace

namespace detail {

// One exchange: the reply, its deadlines and what has arrived so far.
class HttpCall final : public QObject {
public:
    explicit HttpCall(const HttpLimits &limits) : m_limits(limits)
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
                fail(std::make_exception_ptr(HttpTransportException(
                    HttpTransportException::Kind::Timeout,
                    QStringLiteral("the %1 deadline ran out").arg(QLatin1String(deadlineName(deadline))),
                    deadline)));
            });
        }
    }

    ~HttpCall() override
    {
        if (m_reply) {
            m_reply->disconnect(this);
            m_reply->abort();
            m_reply->deleteLater();
        }
    }

    void begin(QNetworkReply *reply, std::shared_ptr<QHttpMultiPart> multipart)
    {
        m_reply = reply;
        m_multipart = std::move(multipart);
        // The stack stops reading from the socket while this much waits
        // unread, so a body is only ever pulled as fast as it is consumed;
        // by default it buffers whatever the server sends.
        reply->setReadBufferSize(kReadBufferBytes);
        arm(m_connectTimer, m_limits.connect);
        arm(m_headTimer, m_limits.head);
        arm(m_totalTimer, m_limits.total);
        arm(m_stallTimer, m_limits.stall);

        connect(reply, &QNetworkReply::encrypted, this, &HttpCall::connected);
        connect(reply, &QNetworkReply::requestSent, this, [this]() {
            connected();
            // The stack may send the request again on a fresh connection;
            // the server's time runs from the last sending.
            if (!m_headReached)
                arm(m_answerTimer, m_limits.answer);
        });
        connect(reply, &QNetworkReply::uploadProgress, this, [this](qint64 sent, qint64) {
            if (sent > 0)
                connected();
            if (sent > m_sent) {
                m_sent = sent;
                arm(m_stallTimer, m_limits.stall);
            }
            if (m_headReached)
                arm(m_inactivityTimer, m_limits.inactivity);
        });
        connect(reply, &QNetworkReply::sslErrors, this, [this](const QList<QSslError> &) { m_sawTlsErrors = true; });
        connect(reply, &QNetworkReply::metaDataChanged, this, &HttpCall::onHead);
        connect(reply, &QNetworkReply::readyRead, this, &HttpCall::onData);
        connect(reply, &QNetworkReply::finished, this, &HttpCall::onFinished);
    }

    void fail(std::exception_ptr error)
    {
        if (m_finished || m_failure)
            return;
        m_failure = std::move(error);
        endCall(true);
    }

    // Lets go of the reply (aborting it when it has not finished) and of the
    // upload, and wakes whoever waits for the head or the end.
    void endCall(bool abortReply)
    {
        stopTimers();
        if (m_reply) {
            m_reply->disconnect(this);
            if (abortReply)
                m_reply->abort();
            m_reply->deleteLater();
            m_reply = nullptr;
        }
        m_multipart.reset();
        m_sink = nullptr;
        settleLater(m_headSignal);
        settleLater(m_doneSignal);
    }

    void failAborted(const QString &why)
    {
        fail(std::make_exception_ptr(HttpTransportException(HttpTransportException::Kind::Aborted, why)));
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

    // Sends what is buffered, then every later piece, to `sink`.
    void streamTo(QIODevice *sink)
    {
        m_sink = sink;
        const QByteArray pending = takeBuffer();
        if (!pending.isEmpty())
            writeToSink(pending);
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
        for (QTimer *timer :
             {&m_connectTimer, &m_headTimer, &m_answerTimer, &m_bodyTimer, &m_totalTimer, &m_inactivityTimer,
              &m_stallTimer})
            timer->stop();
    }

    void connected() { m_connectTimer.stop(); }

    void onHead()
    {
        if (m_headReached || isOver() || !m_reply)
            return;
        const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid())
            return;
        connected();
        m_headReached = true;
        m_headTimer.stop();
        m_answerTimer.stop();
        m_head.status = status.toInt();
        m_head.reasonPhrase = m_reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray();
        m_head.url = m_reply->url();
        for (const auto &[name, value] : m_reply->rawHeaderPairs()) {
            // The stack joins repeated Set-Cookie headers with line feeds.
            if (sameName(name, "set-cookie")) {
                for (const QByteArray &one : value.split('\n'))
                    m_head.headers.append({name, one});
            } else {
                m_head.headers.append({name, value});
            }
        }
        arm(m_bodyTimer, m_limits.body);
        arm(m_inactivityTimer, m_limits.inactivity);
        arm(m_stallTimer, m_limits.stall);
        const std::optional<qint64> declared = m_head.contentLength();
        if (m_limits.maxBodyBytes && declared && *declared > *m_limits.maxBodyBytes) {
            failTooLarge(QStringLiteral("declared body of %1 bytes exceeds the limit of %2")
                             .arg(*declared)
                             .arg(*m_limits.maxBodyBytes));
            return;
        }
        settleLater(m_headSignal);
    }

    // Runs inside the stack's signals: nothing may escape from here into
    // the event loop, so even running out of memory for a body without a cap
    // ends only this exchange.
    void onData()
    {
        if (isOver() || !m_reply)
            return;
        onHead();
        if (isOver())
            return;
        try {
            const QByteArray chunk = m_reply->readAll();
            if (chunk.isEmpty())
                return;
            arm(m_inactivityTimer, m_limits.inactivity);
            arm(m_stallTimer, m_limits.stall);
            m_received += chunk.size();
            if (m_limits.maxBodyBytes && m_received > *m_limits.maxBodyBytes) {
                failTooLarge(QStringLiteral("body exceeds the limit of %1 bytes").arg(*m_limits.maxBodyBytes));
                return;
            }
            if (m_sink)
                writeToSink(chunk);
            else
                m_buffer.append(chunk);
        } catch (const std::bad_alloc &) {
            m_buffer = QByteArray();
            failTooLarge(QStringLiteral("no memory left for a body of %1 bytes").arg(m_received));
        }
    }

    void failTooLarge(const QString &why)
    {
        fail(std::make_exception_ptr(
            HttpTransportException(HttpTransportException::Kind::TooLarge, why, std::nullopt, m_head.status)));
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

    void onFinished()
    {
        if (isOver() || !m_reply)
            return;
        const QNetworkReply::NetworkError error = m_reply->error();
        const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (status.isValid() && (error == QNetworkReply::NoError || isStatusError(error, status.toInt()))) {
            onData();
            if (isOver())
                return;
            m_finished = true;
            endCall(false);
            return;
        }
        fail(std::make_exception_ptr(HttpTransportException(classify(error, m_sawTlsErrors), m_reply->errorString())));
    }

    HttpLimits m_limits;
    QPointer<QNetworkReply> m_reply;
    std::shared_ptr<QHttpMultiPart> m_multipart;
    QTimer m_connectTimer, m_headTimer, m_answerTimer, m_bodyTimer, m_totalTimer, m_inactivityTimer, m_stallTimer;
    qint64 m_sent = 0;
    HttpResponse m_head;
    QByteArray m_buffer;
    QIODevice *m_sink = nullptr;
    qint64 m_received = 0;
    bool m_headReached = false;
    bool m_finished = false;
    bool m_sawTlsErrors = false;
    std::exception_ptr m_failure;
    AsyncOutcome<void> m_headSignal;
    AsyncOutcome<void> m_doneSignal;
};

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

HttpTransport::HttpTransport(Options options, QObject *parent)
    : QObject(parent), m_options(std::move(options)), m_manager(new QNetworkAccessManager(this))
{
    m_manager->setCookieJar(new NoCookieJar(m_manager));
    m_manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    m_manager->setAutoDeleteReplies(false);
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

    QNetworkRequest networkRequest(url);
    networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    networkRequest.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    networkRequest.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    networkRequest.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    networkRequest.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // HTTP/1.1 only: its connection and header behaviour is what the callers'
    // rules are written against.
    networkRequest.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    if (m_options.idleConnectionTimeout)
        networkRequest.setAttribute(QNetworkRequest::ConnectionCacheExpiryTimeoutSecondsAttribute,
                                    int(m_options.idleConnectionTimeout->count()));
    for (const auto &header : m_options.defaultHeaders) {
        const QByteArray &name = header.first;
        const bool overridden = std::any_of(request.headers.cbegin(), request.headers.cend(),
                                            [&](const auto &own) { return sameName(own.first, name); });
        if (!overridden)
            networkRequest.setRawHeader(name, header.second);
    }
    for (const auto &[name, value] : request.headers)
        networkRequest.setRawHeader(name, value);

    auto call = std::shared_ptr<detail::HttpCall>(new detail::HttpCall(request.limits.over(m_options.defaults)),
                                                  [](detail::HttpCall *c) { c->deleteLater(); });
    const QByteArray method = request.method.toUpper();
    QNetworkReply *reply = nullptr;
    if (request.multipart)
        reply = m_manager->sendCustomRequest(networkRequest, method, request.multipart.get());
    else if (request.body.isEmpty() && needsNoBody(method))
        reply = m_manager->sendCustomRequest(networkRequest, method);
    else
        reply = m_manager->sendCustomRequest(networkRequest, method, request.body);
    call->begin(reply, std::move(request.multipart));

    std::erase_if(m_calls, [](const std::weak_ptr<detail::HttpCall> &weak) { return weak.expired(); });
    m_calls.push_back(call);
    return call;
}

QCoro::Task<HttpResponse> HttpTransport::send(HttpRequest request)
{
    const std::shared_ptr<detail::HttpCall> call = start(std::move(request));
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
