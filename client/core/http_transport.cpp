#include "core/http_transport.h"

#include "core/async_outcome.h"
#include "core/curl_runtime.h"
#include "core/failure_log.h"
#include "core/http_content_decoding.h"
#include "core/http_multipart.h"

#include <QCoreApplication>
#include <QHash>
#include <QHostAddress>
#include <QIODevice>
#include <QMutex>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#ifdef Q_OS_WIN
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace velmira {

namespace {

bool sameName(QByteArrayView a, QByteArrayView b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

using Kind = HttpTransportException::Kind;

Kind classify(CURLcode code)
{
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return Kind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
        return Kind::Tls;
    // A connection that could not be made, or that broke: reset, closed
    // before the declared end, a chunk that is no chunk, a compressed stream
    // that breaks off. Each is a network failure the callers may retry,
    // never the end of a body.
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_PROXY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_SEND_FAIL_REWIND:
    case CURLE_INTERFACE_FAILED:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return Kind::Socket;
    case CURLE_ABORTED_BY_CALLBACK:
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

// libcurl's functions; reached only once initialiseCurlOnce() succeeded.
const CurlFunctions &curl()
{
    return *libcurl();
}

// Loads libcurl (with OpenSSL) on the first request rather than at start-up.
// When it cannot be loaded, every request fails as a connection that could
// not be made, with the reason, and the program goes on.
void initialiseCurlOnce()
{
    static const QString failure = []() -> QString {
        const CurlFunctions *functions = libcurl();
        if (!functions)
            return QStringLiteral("libcurl could not be loaded: %1").arg(libcurlError());
        if (functions->curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            return QStringLiteral("libcurl could not be initialised");
        const curl_version_info_data *info = functions->curl_version_info(CURLVERSION_NOW);
        if (!info || !info->ssl_version || !QByteArrayView(info->ssl_version).startsWith("OpenSSL/"))
            return QStringLiteral("libcurl is not built on OpenSSL");
        return {};
    }();
    if (!failure.isEmpty())
        throw HttpTransportException(Kind::Socket, QStringLiteral("the HTTP stack is unavailable: ") + failure);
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

// One libcurl multi handle driven by this thread's event loop: its sockets
// are watched with QSocketNotifiers and its time-outs run on a QTimer.
// Transfers are freed here; one freed while libcurl runs a callback is freed
// as soon as libcurl has returned.
class CurlMulti final : public QObject {
public:
    explicit CurlMulti(QObject *parent) : QObject(parent)
    {
        initialiseCurlOnce();
        m_multi = curl().curl_multi_init();
        if (!m_multi)
            throw std::bad_alloc();
        curl().curl_multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, &CurlMulti::onSocket);
        curl().curl_multi_setopt(m_multi, CURLMOPT_SOCKETDATA, this);
        curl().curl_multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, &CurlMulti::onTimer);
        curl().curl_multi_setopt(m_multi, CURLMOPT_TIMERDATA, this);
        curl().curl_multi_setopt(m_multi, CURLMOPT_MAX_HOST_CONNECTIONS, 6L);
        m_timer.setSingleShot(true);
        m_timer.setTimerType(Qt::PreciseTimer);
        connect(&m_timer, &QTimer::timeout, this, [this] { act(CURL_SOCKET_TIMEOUT, 0); });
    }

    ~CurlMulti() override
    {
        for (CURL *easy : std::exchange(m_transfers, {})) {
            curl().curl_multi_remove_handle(m_multi, easy);
            curl().curl_easy_cleanup(easy);
        }
        curl().curl_multi_cleanup(m_multi);
        for (auto &[socket, watch] : m_sockets) {
            delete watch.read;
            delete watch.write;
        }
    }

    void add(CURL *easy)
    {
        if (curl().curl_multi_add_handle(m_multi, easy) != CURLM_OK)
            throw std::bad_alloc();
        m_transfers.insert(easy);
    }

    // Runs the transfer once more from the start, on a connection of its own.
    void restart(CURL *easy)
    {
        curl().curl_multi_remove_handle(m_multi, easy);
        curl().curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
        if (curl().curl_multi_add_handle(m_multi, easy) != CURLM_OK)
            throw std::bad_alloc();
    }

    // Told of each socket the stack makes for a new connection.
    static int onSocketMade(void *self, curl_socket_t socket, curlsocktype)
    {
        static_cast<CurlMulti *>(self)->m_served[socket] = false;
        return CURL_SOCKOPT_OK;
    }

    // Whether the connection that is about to carry a request has carried
    // one before and has, since its last answer ended, received bytes that
    // nobody asked for (or was closed by the peer). Such bytes would be read
    // as the next answer. Marks the connection as having carried a request.
    bool isPoisoned(const char *peerAddress, int peerPort, const char *localAddress, int localPort)
    {
        const auto found = std::find_if(m_served.begin(), m_served.end(), [&](const auto &entry) {
            return isConnection(entry.first, peerAddress, peerPort, localAddress, localPort);
        });
        if (found == m_served.end())
            return false;
        const curl_socket_t socket = found->first;
        const bool reused = std::exchange(found->second, true);
        if (!reused)
            return false;
        char byte = 0;
        const auto n = ::recv(socket, &byte, 1, MSG_PEEK);
        return n >= 0; // bytes waiting, or the peer's end; an empty socket fails with "would block"
    }

    // Lets a transfer that a callback paused deliver again.
    void resume(CURL *easy)
    {
        if (!m_transfers.contains(easy))
            return;
        ++m_depth;
        curl().curl_easy_pause(easy, CURLPAUSE_CONT);
        --m_depth;
        afterCurl();
    }

    // Takes the transfer out of the multi handle and frees it; a transfer
    // still running has its connection closed.
    void release(CURL *easy)
    {
        if (!m_transfers.contains(easy))
            return;
        if (m_depth > 0) {
            if (std::find(m_pending.begin(), m_pending.end(), easy) == m_pending.end())
                m_pending.push_back(easy);
            return;
        }
        m_transfers.erase(easy);
        curl().curl_multi_remove_handle(m_multi, easy);
        curl().curl_easy_cleanup(easy);
    }

private:
    struct Watch {
        QSocketNotifier *read = nullptr;
        QSocketNotifier *write = nullptr;
    };

    // Whether `socket` is the connection between the two ends the stack
    // names (a closed socket, or another one since given its number, is not).
    static bool isConnection(curl_socket_t socket, const char *peerAddress, int peerPort, const char *localAddress,
                             int localPort)
    {
        sockaddr_storage local{};
        sockaddr_storage peer{};
        socklen_t localSize = sizeof local;
        socklen_t peerSize = sizeof peer;
        if (::getsockname(socket, reinterpret_cast<sockaddr *>(&local), &localSize) != 0
            || ::getpeername(socket, reinterpret_cast<sockaddr *>(&peer), &peerSize) != 0)
            return false;
        const QHostAddress localHost(reinterpret_cast<const sockaddr *>(&local));
        const QHostAddress peerHost(reinterpret_cast<const sockaddr *>(&peer));
        const auto port = [](const sockaddr_storage &address) -> int {
            if (address.ss_family == AF_INET)
                return ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
            if (address.ss_family == AF_INET6)
                return ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port);
            return -1;
        };
        return port(local) == localPort && port(peer) == peerPort
               && localHost.isEqual(QHostAddress(QString::fromLatin1(localAddress)), QHostAddress::TolerantConversion)
               && peerHost.isEqual(QHostAddress(QString::fromLatin1(peerAddress)), QHostAddress::TolerantConversion);
    }

    static int onSocket(CURL *, curl_socket_t socket, int what, void *self, void *)
    {
        static_cast<CurlMulti *>(self)->watch(socket, what);
        return 0;
    }

    static int onTimer(CURLM *, long milliseconds, void *self)
    {
        QTimer &timer = static_cast<CurlMulti *>(self)->m_timer;
        if (milliseconds < 0)
            timer.stop();
        else
            timer.start(int(std::min<long>(milliseconds, INT_MAX)));
        return 0;
    }

    // A notifier of a socket that libcurl let go of may still have an event
    // queued; it must never reach libcurl for a new socket of the same number.
    static void retire(QSocketNotifier *notifier)
    {
        if (!notifier)
            return;
        notifier->setEnabled(false);
        notifier->disconnect();
        notifier->deleteLater();
    }

    void watch(curl_socket_t socket, int what)
    {
        if (what == CURL_POLL_REMOVE) {
            const auto found = m_sockets.find(socket);
            if (found != m_sockets.end()) {
                retire(found->second.read);
                retire(found->second.write);
                m_sockets.erase(found);
            }
            return;
        }
        Watch &watch = m_sockets[socket];
        if (!watch.read) {
            watch.read = new QSocketNotifier(qintptr(socket), QSocketNotifier::Read, this);
            connect(watch.read, &QSocketNotifier::activated, this, [this, socket] { act(socket, CURL_CSELECT_IN); });
            watch.write = new QSocketNotifier(qintptr(socket), QSocketNotifier::Write, this);
            connect(watch.write, &QSocketNotifier::activated, this,
                    [this, socket] { act(socket, CURL_CSELECT_OUT); });
        }
        watch.read->setEnabled(what == CURL_POLL_IN || what == CURL_POLL_INOUT);
        watch.write->setEnabled(what == CURL_POLL_OUT || what == CURL_POLL_INOUT);
    }

    void act(curl_socket_t socket, int events);
    void afterCurl();

    CURLM *m_multi = nullptr;
    QTimer m_timer;
    std::unordered_map<curl_socket_t, Watch> m_sockets;
    std::unordered_set<CURL *> m_transfers;
    std::vector<CURL *> m_pending;
    // Every socket the stack made, by whether it has carried a request. A
    // closed socket's entry stays until its number is given to a new one.
    std::unordered_map<curl_socket_t, bool> m_served;
    int m_depth = 0;
};

// One exchange: the transfer, its deadlines and what has arrived so far.
class HttpCall final : public QObject {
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
                failTimeout(HttpDeadline::Inactivity, QStringLiteral("the body arrived too slowly"));
                return;
            }
            m_receivedAtWindow = m_received;
        });
    }

    ~HttpCall() override
    {
        releaseTransfer();
        if (m_headerList)
            curl().curl_slist_free_all(m_headerList);
    }

    void begin(CurlMulti &multi, HttpRequest request, const HttpTransport::Options &options);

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

    // The transfer ended (libcurl's verdict), outside any libcurl callback.
    // True when it was started again instead.
    bool onDone(CURLcode result)
    {
        if (isOver()) {
            releaseTransfer();
            return false;
        }
        if (result == CURLE_ABORTED_BY_CALLBACK && m_poisonedConnection && !m_restarted && m_multi && m_easy) {
            // Nothing was sent on the connection that had bytes waiting; it is
            // closed, and the request goes out on a new one.
            m_poisonedConnection = false;
            m_restarted = true;
            m_errorText[0] = 0;
            try {
                m_multi->restart(m_easy);
                return true;
            } catch (const std::bad_alloc &) {
                failAborted(QStringLiteral("the request could not be started again"));
                return false;
            }
        }
        if (result == CURLE_OK && m_headReached) {
            m_bodyEnded = true;
            // The connection is free for the next request; what the decoder
            // still holds is decoded as the caller reads.
            releaseTransfer();
            for (QTimer *timer : {&m_inactivityTimer, &m_stallTimer, &m_slowBodyTimer})
                timer->stop();
            if (!m_decodeBacklog)
                finishBody();
            return false;
        }
        if (result == CURLE_OK) {
            fail(std::make_exception_ptr(
                HttpTransportException(Kind::Protocol, QStringLiteral("the response ended without a head"))));
            return false;
        }
        const QString detail = QString::fromUtf8(m_errorText[0] ? m_errorText : curl().curl_easy_strerror(result));
        // libcurl's own bound on one header line.
        if (result == CURLE_OUT_OF_MEMORY && !m_headReached) {
            fail(std::make_exception_ptr(HttpTransportException(
                Kind::TooLarge, QStringLiteral("the response head is too large: %1").arg(detail))));
            return false;
        }
        if (result == CURLE_OUT_OF_MEMORY) {
            failTooLarge(QStringLiteral("no memory left for the body: %1").arg(detail));
            return false;
        }
        fail(std::make_exception_ptr(HttpTransportException(classify(result), detail)));
        return false;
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
    template <typename T>
    void set(CURLoption option, T value)
    {
        if (curl().curl_easy_setopt(m_easy, option, value) != CURLE_OK)
            throw HttpTransportException(Kind::Protocol,
                                         QStringLiteral("the HTTP stack refused option %1").arg(int(option)));
    }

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
        // The request body is not needed any more; libcurl reads it no more.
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
        if (!m_easy)
            return;
        if (!m_added)
            curl().curl_easy_cleanup(m_easy);
        else if (m_multi)
            m_multi->release(m_easy);
        m_easy = nullptr;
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
        if (m_paused && m_easy && m_multi) {
            m_paused = false;
            m_multi->resume(m_easy);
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

    // ---- libcurl callbacks: they never throw, and a failure inside one
    // ends the transfer through the value they return.

    static int onPrerequest(void *self, char *peerAddress, char *localAddress, int peerPort, int localPort)
    {
        auto *call = static_cast<HttpCall *>(self);
        if (call->isOver())
            return CURL_PREREQFUNC_ABORT;
        // A kept-alive connection with bytes after its last answer is never
        // used again: they would be taken for this request's answer.
        if (call->m_multi && call->m_multi->isPoisoned(peerAddress, peerPort, localAddress, localPort)) {
            if (call->m_restarted) {
                call->fail(std::make_exception_ptr(HttpTransportException(
                    Kind::Socket, QStringLiteral("the connection had bytes waiting before the request"))));
            } else {
                call->m_poisonedConnection = true;
            }
            return CURL_PREREQFUNC_ABORT;
        }
        call->connected();
        call->m_sentBytes = 0;
        if (call->m_bodySize == 0)
            call->requestSent();
        return CURL_PREREQFUNC_OK;
    }

    static size_t onRead(char *buffer, size_t size, size_t count, void *self)
    {
        return static_cast<HttpCall *>(self)->readRequestBody(buffer, qint64(size * count));
    }

    size_t readRequestBody(char *buffer, qint64 room)
    {
        if (isOver())
            return CURL_READFUNC_ABORT;
        qint64 n = 0;
        if (m_multipart) {
            n = m_multipart->read(buffer, room);
            if (n < 0) {
                fail(std::make_exception_ptr(
                    HttpTransportException(Kind::Protocol, QStringLiteral("a part of the request body could not be read"))));
                return CURL_READFUNC_ABORT;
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
        return size_t(n);
    }

    static size_t onHeader(char *data, size_t size, size_t count, void *self)
    {
        const size_t length = size * count;
        return static_cast<HttpCall *>(self)->readHeaderLine(QByteArrayView(data, qsizetype(length))) ? length : 0;
    }

    bool readHeaderLine(QByteArrayView line)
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
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        if (line.startsWith("HTTP/")) {
            // A status line: the head starts (again, after an interim 1xx head).
            m_head = HttpResponse();
            m_headerIndex.clear();
            const qsizetype space = line.indexOf(' ');
            const QByteArrayView rest = space < 0 ? QByteArrayView() : line.sliced(space + 1);
            m_head.status = rest.first(std::min<qsizetype>(3, rest.size())).toInt();
            m_head.reasonPhrase = rest.size() > 4 ? rest.sliced(4).toByteArray().trimmed() : QByteArray();
            return true;
        }
        if (line.isEmpty()) {
            if (m_head.status >= 200)
                return onHead();
            return true;
        }
        if ((line.front() == ' ' || line.front() == '\t') && !m_head.headers.isEmpty()) {
            // An obsolete folded continuation of the previous header.
            QByteArray &value = m_head.headers.last().second;
            value += ' ' + line.toByteArray().trimmed();
            return true;
        }
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            return true;
        const QByteArray name = line.first(colon).toByteArray().trimmed();
        const QByteArray value = line.sliced(colon + 1).toByteArray().trimmed();
        const QByteArray key = name.toLower();
        if (key != "set-cookie") {
            const auto found = m_headerIndex.constFind(key);
            if (found != m_headerIndex.constEnd()) {
                QByteArray &joined = m_head.headers[*found].second;
                joined += ", " + value;
                return true;
            }
            m_headerIndex.insert(key, m_head.headers.size());
        }
        m_head.headers.append({name, value});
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
        if (!m_limits.body && !m_limits.total && !m_limits.inactivity && m_slowBodyWindow.count() > 0)
            m_slowBodyTimer.start(m_slowBodyWindow);
        settleLater(m_headSignal);
        return true;
    }

    static size_t onBody(char *data, size_t size, size_t count, void *self)
    {
        return static_cast<HttpCall *>(self)->readBodyPiece(data, qint64(size * count));
    }

    // Runs inside libcurl: nothing may escape from here, so even running out
    // of memory for a body without a cap ends only this exchange.
    size_t readBodyPiece(const char *data, qint64 length)
    {
        if (isOver())
            return 0;
        if (!m_headReached) {
            fail(std::make_exception_ptr(
                HttpTransportException(Kind::Protocol, QStringLiteral("a body arrived before the head"))));
            return 0;
        }
        if (length == 0)
            return 0;
        if (m_decoder) {
            // The piece before is decoded first; until then this one waits
            // with the stack, which reads nothing more meanwhile.
            if (m_decodeBacklog) {
                m_paused = true;
                return CURL_WRITEFUNC_PAUSE;
            }
            arm(m_inactivityTimer, m_limits.inactivity);
            arm(m_stallTimer, m_limits.stall);
            try {
                m_decoder->feed(QByteArrayView(data, qsizetype(length)));
            } catch (const std::bad_alloc &) {
                failTooLarge(QStringLiteral("no memory left for a compressed piece of %1 bytes").arg(length));
                return 0;
            }
            m_decodeBacklog = true;
            decode();
            return isOver() ? 0 : size_t(length);
        }
        // While the caller holds the head but reads nothing yet, only a
        // little is taken in: the connection waits instead of memory filling.
        if (!m_consuming && m_buffer.size() >= kHeldBodyBytes) {
            m_paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        arm(m_inactivityTimer, m_limits.inactivity);
        arm(m_stallTimer, m_limits.stall);
        take(QByteArray::fromRawData(data, qsizetype(length)));
        return isOver() ? 0 : size_t(length);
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

    static CURLcode onSslContext(CURL *, void *context, void *self)
    {
        curl().add_trust_anchors(context, *static_cast<HttpCall *>(self)->m_anchors);
        return CURLE_OK;
    }

    HttpLimits m_limits;
    std::chrono::milliseconds m_slowBodyWindow;
    qint64 m_slowBodyBytes;
    QPointer<CurlMulti> m_multi;
    CURL *m_easy = nullptr;
    bool m_added = false;
    curl_slist *m_headerList = nullptr;
    char m_errorText[CURL_ERROR_SIZE] = {};
    std::shared_ptr<const std::vector<QByteArray>> m_anchors;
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
    // The connection chosen for the request had bytes waiting; it runs again
    // on a new one, once.
    bool m_poisonedConnection = false;
    bool m_restarted = false;
    QTimer m_connectTimer, m_headTimer, m_answerTimer, m_bodyTimer, m_totalTimer, m_inactivityTimer, m_stallTimer;
    QTimer m_slowBodyTimer;
    qint64 m_receivedAtWindow = 0;
    qint64 m_headBytes = 0;
    QHash<QByteArray, qsizetype> m_headerIndex;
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

void CurlMulti::act(curl_socket_t socket, int events)
{
    int running = 0;
    ++m_depth;
    curl().curl_multi_socket_action(m_multi, socket, events, &running);
    --m_depth;
    afterCurl();
}

// Ends the transfers libcurl reports done and frees those released while it
// ran, once no libcurl call is on the stack any more.
void CurlMulti::afterCurl()
{
    if (m_depth > 0)
        return;
    int left = 0;
    while (CURLMsg *message = curl().curl_multi_info_read(m_multi, &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        CURL *easy = message->easy_handle;
        const CURLcode result = message->data.result;
        HttpCall *call = nullptr;
        curl().curl_easy_getinfo(easy, CURLINFO_PRIVATE, &call);
        if (call && call->onDone(result))
            continue; // the transfer runs again
        release(easy);
    }
    for (CURL *easy : std::exchange(m_pending, {}))
        release(easy);
}

void HttpCall::begin(CurlMulti &multi, HttpRequest request, const HttpTransport::Options &options)
{
    m_multi = &multi;
    m_easy = curl().curl_easy_init();
    if (!m_easy)
        throw std::bad_alloc();
    m_url = request.url;
    const QByteArray method = request.method.toUpper();
    m_method = method;

    set(CURLOPT_URL, request.url.toEncoded().constData());
    set(CURLOPT_PRIVATE, this);
    set(CURLOPT_ERRORBUFFER, m_errorText);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_PATH_AS_IS, 1L);
    set(CURLOPT_FOLLOWLOCATION, 0L);
    // HTTP/1.1 only: its connection and header behaviour is what the callers'
    // rules are written against.
    set(CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // The system's anchors from the hashed directory, looked up as needed:
    // reading the whole bundle file would cost every new connection tens of
    // milliseconds on the event loop.
    set(CURLOPT_CAINFO, static_cast<const char *>(nullptr));
    m_anchors = processTrustAnchors();
    set(CURLOPT_SSL_CTX_FUNCTION, &HttpCall::onSslContext);
    set(CURLOPT_SSL_CTX_DATA, this);
    // Half a megabyte a turn: copying it takes well under a millisecond, so
    // the event loop is not held, while smaller pieces cost a loopback
    // download of a gigabyte a third more time in wake-ups and writes.
    set(CURLOPT_BUFFERSIZE, 512L * 1024);
    set(CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
    set(CURLOPT_HEADERFUNCTION, &HttpCall::onHeader);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &HttpCall::onBody);
    set(CURLOPT_WRITEDATA, this);
    set(CURLOPT_PREREQFUNCTION, &HttpCall::onPrerequest);
    set(CURLOPT_PREREQDATA, this);
    set(CURLOPT_SOCKOPTFUNCTION, &CurlMulti::onSocketMade);
    set(CURLOPT_SOCKOPTDATA, &multi);
    // Bodies are decoded here, where what is held while the caller does not
    // read is bounded; the stack would inflate all of a piece at once.
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);

    const ProxyChoice proxy = proxyFor(request.url);
    // Set even when empty: libcurl would otherwise read proxies from the
    // environment, which Qt's stack never did.
    set(CURLOPT_PROXY, proxy.url.constData());
    set(CURLOPT_NOPROXY, "");
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!proxy.user.isEmpty()) {
        set(CURLOPT_PROXYUSERNAME, proxy.user.constData());
        set(CURLOPT_PROXYPASSWORD, proxy.password.constData());
    }
    // libcurl drops a pooled connection once its idle whole seconds exceed
    // the value, so one less keeps a connection for exactly the time out.
    if (options.idleConnectionTimeout)
        set(CURLOPT_MAXAGE_CONN, long(std::max<qint64>(options.idleConnectionTimeout->count() - 1, 0)));
    if (!isSafeToResend(method)) {
        // libcurl sends a request again, unasked, when a reused connection
        // turns out dead before any answer; on a connection of its own that
        // never happens, and nothing else ever reuses this one.
        set(CURLOPT_FRESH_CONNECT, 1L);
        set(CURLOPT_FORBID_REUSE, 1L);
    }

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
        const QByteArray line = value.isEmpty() && (sameName(name, "expect") || sameName(name, "accept"))
            ? name + ":"
            : (value.isEmpty() ? name + ";" : name + ": " + value);
        curl_slist *next = curl().curl_slist_append(m_headerList, line.constData());
        if (!next)
            throw std::bad_alloc();
        m_headerList = next;
    }
    set(CURLOPT_HTTPHEADER, m_headerList);

    const bool hasBody = request.multipart || !request.body.isEmpty() || !needsNoBody(method);
    if (method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else if (!hasBody) {
        set(CURLOPT_HTTPGET, 1L);
        if (method != "GET")
            set(CURLOPT_CUSTOMREQUEST, method.constData());
    } else {
        set(CURLOPT_POST, 1L);
        if (method != "POST")
            set(CURLOPT_CUSTOMREQUEST, method.constData());
        m_multipart = std::move(request.multipart);
        m_body = std::move(request.body);
        m_bodySize = m_multipart ? m_multipart->size() : m_body.size();
        set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(m_bodySize));
        if (m_bodySize == 0) {
            set(CURLOPT_POSTFIELDS, "");
        } else {
            // No seek callback on purpose: a body libcurl cannot rewind is
            // one it cannot send a second time either.
            set(CURLOPT_READFUNCTION, &HttpCall::onRead);
            set(CURLOPT_READDATA, this);
        }
    }

    multi.add(m_easy);
    m_added = true;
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
    if (!m_multi)
        m_multi = new detail::CurlMulti(this);
    auto call = std::shared_ptr<detail::HttpCall>(
        new detail::HttpCall(request.limits.over(m_options.defaults), m_options),
        [](detail::HttpCall *c) { c->deleteLater(); });
    call->begin(*m_multi, std::move(request), m_options);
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
