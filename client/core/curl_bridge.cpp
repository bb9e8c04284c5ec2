// The library that holds the HTTP transport's network stack on libcurl
// (Debian's OpenSSL build, libcurl4) and OpenSSL; the program loads it on the
// transport's first request (see core/curl_runtime.h) and never links it.
#include "core/curl_runtime.h"

#include <QHostAddress>
#include <QSocketNotifier>
#include <QTimer>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <stdexcept>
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

class CurlStack;

// Whether the peer of one TLS connection has said that it closes
// (close_notify). libcurl takes a connection closed without it for a clean
// end, which only a body that declares its own end can tell from a cut.
struct TlsConnectionEnd {
    bool closeNotify = false;
};

// One transfer: its easy handle and what it needs while libcurl runs it.
struct HttpStackTransfer {
    CurlStack *stack = nullptr;
    HttpStackEvents *events = nullptr; // null once released
    CURL *easy = nullptr;
    curl_slist *headerList = nullptr;
    char errorText[CURL_ERROR_SIZE] = {};
    std::shared_ptr<const std::vector<QByteArray>> anchors;
    // The connection chosen for the request had bytes waiting; it runs again
    // on a new one, once.
    bool poisonedConnection = false;
    bool restarted = false;
    // What the TLS connection that carries the answer has heard of its end,
    // once the answer started; none for plain HTTP.
    std::shared_ptr<TlsConnectionEnd> tlsEnd;

    ~HttpStackTransfer()
    {
        if (easy)
            curl_easy_cleanup(easy);
        if (headerList)
            curl_slist_free_all(headerList);
    }
};

namespace {

using Outcome = HttpStackResult::Outcome;

// The TlsConnectionEnd of each TLS connection, kept with its SSL object and
// shared with the transfers it carries, so that a transfer still knows it
// after libcurl has closed the connection.
void freeTlsConnectionEnd(void *, void *record, CRYPTO_EX_DATA *, int, long, void *)
{
    delete static_cast<std::shared_ptr<TlsConnectionEnd> *>(record);
}

int tlsConnectionEndIndex()
{
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &freeTlsConnectionEnd);
    return index;
}

std::shared_ptr<TlsConnectionEnd> tlsConnectionEnd(SSL *ssl)
{
    const int index = tlsConnectionEndIndex();
    if (!ssl || index < 0)
        return nullptr;
    auto *record = static_cast<std::shared_ptr<TlsConnectionEnd> *>(SSL_get_ex_data(ssl, index));
    if (!record) {
        record = new std::shared_ptr<TlsConnectionEnd>(std::make_shared<TlsConnectionEnd>());
        if (SSL_set_ex_data(ssl, index, record) != 1) {
            delete record;
            return nullptr;
        }
    }
    return *record;
}

Outcome classify(CURLcode code)
{
    switch (code) {
    case CURLE_OK:
        return Outcome::Done;
    case CURLE_OPERATION_TIMEDOUT:
        return Outcome::Timeout;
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
        return Outcome::Tls;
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
        return Outcome::Socket;
    case CURLE_ABORTED_BY_CALLBACK:
        return Outcome::Aborted;
    case CURLE_OUT_OF_MEMORY:
        return Outcome::OutOfMemory;
    default:
        return Outcome::Protocol;
    }
}

void addTrustAnchors(SSL_CTX *context, const std::vector<QByteArray> &anchors)
{
    X509_STORE *store = SSL_CTX_get_cert_store(context);
    for (const QByteArray &der : anchors) {
        const auto *bytes = reinterpret_cast<const unsigned char *>(der.constData());
        if (X509 *certificate = d2i_X509(nullptr, &bytes, long(der.size()))) {
            X509_STORE_add_cert(store, certificate); // a duplicate of a system anchor is harmless
            X509_free(certificate);
        }
    }
}

// Whether `socket` is the connection between the two ends the stack names
// (a closed socket, or another one since given its number, is not).
bool isConnection(curl_socket_t socket, const char *peerAddress, int peerPort, const char *localAddress, int localPort)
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

} // namespace

// One libcurl multi handle driven by this thread's event loop: its sockets
// are watched with QSocketNotifiers and its time-outs run on a QTimer.
// Transfers are freed here; one released while libcurl runs a callback is
// freed as soon as libcurl has returned.
class CurlStack final : public HttpStack {
public:
    explicit CurlStack(QObject *parent, CURLM *multi) : HttpStack(parent), m_multi(multi)
    {
        curl_multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, &CurlStack::onSocket);
        curl_multi_setopt(m_multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, &CurlStack::onTimer);
        curl_multi_setopt(m_multi, CURLMOPT_TIMERDATA, this);
        curl_multi_setopt(m_multi, CURLMOPT_MAX_HOST_CONNECTIONS, 6L);
        m_timer.setSingleShot(true);
        m_timer.setTimerType(Qt::PreciseTimer);
        connect(&m_timer, &QTimer::timeout, this, [this] { act(CURL_SOCKET_TIMEOUT, 0); });
    }

    ~CurlStack() override
    {
        for (HttpStackTransfer *transfer : std::exchange(m_transfers, {})) {
            curl_multi_remove_handle(m_multi, transfer->easy);
            delete transfer;
        }
        curl_multi_cleanup(m_multi);
        for (auto &[socket, watch] : m_sockets) {
            delete watch.read;
            delete watch.write;
        }
    }

    HttpStackTransfer *start(const HttpStackRequest &request, HttpStackEvents *events) override
    {
        auto transfer = std::make_unique<HttpStackTransfer>();
        transfer->stack = this;
        transfer->events = events;
        transfer->easy = curl_easy_init();
        if (!transfer->easy)
            throw std::bad_alloc();
        configure(*transfer, request);
        if (curl_multi_add_handle(m_multi, transfer->easy) != CURLM_OK)
            throw std::bad_alloc();
        m_transfers.insert(transfer.get());
        return transfer.release();
    }

    void resume(HttpStackTransfer *transfer) override
    {
        if (!m_transfers.contains(transfer) || !transfer->events)
            return;
        ++m_depth;
        curl_easy_pause(transfer->easy, CURLPAUSE_CONT);
        --m_depth;
        afterCurl();
    }

    void release(HttpStackTransfer *transfer) override
    {
        if (!m_transfers.contains(transfer))
            return;
        transfer->events = nullptr;
        if (m_depth > 0) {
            if (std::find(m_pending.begin(), m_pending.end(), transfer) == m_pending.end())
                m_pending.push_back(transfer);
            return;
        }
        m_transfers.erase(transfer);
        curl_multi_remove_handle(m_multi, transfer->easy);
        delete transfer;
    }

private:
    struct Watch {
        QSocketNotifier *read = nullptr;
        QSocketNotifier *write = nullptr;
    };

    template <typename T>
    static void set(HttpStackTransfer &transfer, CURLoption option, T value)
    {
        if (curl_easy_setopt(transfer.easy, option, value) != CURLE_OK)
            throw std::invalid_argument("the HTTP stack refused option " + std::to_string(int(option)));
    }

    void configure(HttpStackTransfer &transfer, const HttpStackRequest &request)
    {
        set(transfer, CURLOPT_URL, request.url.constData());
        set(transfer, CURLOPT_PRIVATE, &transfer);
        set(transfer, CURLOPT_ERRORBUFFER, transfer.errorText);
        set(transfer, CURLOPT_NOSIGNAL, 1L);
        set(transfer, CURLOPT_PROTOCOLS_STR, "http,https");
        set(transfer, CURLOPT_PATH_AS_IS, 1L);
        set(transfer, CURLOPT_FOLLOWLOCATION, 0L);
        // HTTP/1.1 only: its connection and header behaviour is what the
        // transport's callers' rules are written against.
        set(transfer, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
        set(transfer, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
        set(transfer, CURLOPT_SSL_VERIFYPEER, 1L);
        set(transfer, CURLOPT_SSL_VERIFYHOST, 2L);
        // The system's anchors from the hashed directory, looked up as
        // needed: reading the whole bundle file would cost every new
        // connection tens of milliseconds on the event loop.
        set(transfer, CURLOPT_CAINFO, static_cast<const char *>(nullptr));
        transfer.anchors = request.trustAnchors;
        set(transfer, CURLOPT_SSL_CTX_FUNCTION, &CurlStack::onSslContext);
        set(transfer, CURLOPT_SSL_CTX_DATA, &transfer);
        // Half a megabyte a turn: copying it takes well under a millisecond,
        // so the event loop is not held, while smaller pieces cost a loopback
        // download of a gigabyte a third more time in wake-ups and writes.
        set(transfer, CURLOPT_BUFFERSIZE, 512L * 1024);
        set(transfer, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
        set(transfer, CURLOPT_HEADERFUNCTION, &CurlStack::onHeader);
        set(transfer, CURLOPT_HEADERDATA, &transfer);
        set(transfer, CURLOPT_WRITEFUNCTION, &CurlStack::onBody);
        set(transfer, CURLOPT_WRITEDATA, &transfer);
        set(transfer, CURLOPT_PREREQFUNCTION, &CurlStack::onPrerequest);
        set(transfer, CURLOPT_PREREQDATA, &transfer);
        set(transfer, CURLOPT_SOCKOPTFUNCTION, &CurlStack::onSocketMade);
        set(transfer, CURLOPT_SOCKOPTDATA, this);
        // Bodies are decoded by the transport, where what is held while the
        // caller does not read is bounded; the stack would inflate all of a
        // piece at once.
        set(transfer, CURLOPT_HTTP_CONTENT_DECODING, 0L);

        // Set even when empty: libcurl would otherwise read proxies from the
        // environment, which Qt's stack never did.
        set(transfer, CURLOPT_PROXY, request.proxyUrl.constData());
        set(transfer, CURLOPT_NOPROXY, "");
        set(transfer, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        if (!request.proxyUser.isEmpty()) {
            set(transfer, CURLOPT_PROXYUSERNAME, request.proxyUser.constData());
            set(transfer, CURLOPT_PROXYPASSWORD, request.proxyPassword.constData());
        }
        // libcurl drops a pooled connection once its idle whole seconds
        // exceed the value, so one less keeps a connection for exactly the
        // time out.
        if (request.idleConnectionTimeout)
            set(transfer, CURLOPT_MAXAGE_CONN, long(std::max<qint64>(request.idleConnectionTimeout->count() - 1, 0)));
        if (request.ownConnection) {
            // libcurl sends a request again, unasked, when a reused
            // connection turns out dead before any answer; on a connection of
            // its own that never happens, and nothing else ever reuses this one.
            set(transfer, CURLOPT_FRESH_CONNECT, 1L);
            set(transfer, CURLOPT_FORBID_REUSE, 1L);
        }

        for (const auto &[name, value] : request.headers) {
            const bool suppresses = value.isEmpty()
                && (name.compare("expect", Qt::CaseInsensitive) == 0
                    || name.compare("accept", Qt::CaseInsensitive) == 0);
            const QByteArray line = suppresses ? name + ":" : (value.isEmpty() ? name + ";" : name + ": " + value);
            curl_slist *next = curl_slist_append(transfer.headerList, line.constData());
            if (!next)
                throw std::bad_alloc();
            transfer.headerList = next;
        }
        set(transfer, CURLOPT_HTTPHEADER, transfer.headerList);

        const QByteArray &method = request.method;
        if (method == "HEAD") {
            set(transfer, CURLOPT_NOBODY, 1L);
        } else if (!request.sendsBody) {
            set(transfer, CURLOPT_HTTPGET, 1L);
            if (method != "GET")
                set(transfer, CURLOPT_CUSTOMREQUEST, method.constData());
        } else {
            set(transfer, CURLOPT_POST, 1L);
            if (method != "POST")
                set(transfer, CURLOPT_CUSTOMREQUEST, method.constData());
            set(transfer, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.bodySize));
            if (request.bodySize == 0) {
                set(transfer, CURLOPT_POSTFIELDS, "");
            } else {
                // No seek callback on purpose: a body libcurl cannot rewind
                // is one it cannot send a second time either.
                set(transfer, CURLOPT_READFUNCTION, &CurlStack::onRead);
                set(transfer, CURLOPT_READDATA, &transfer);
            }
        }
    }

    // Runs the transfer once more from the start, on a connection of its own.
    bool restart(HttpStackTransfer &transfer)
    {
        curl_multi_remove_handle(m_multi, transfer.easy);
        transfer.errorText[0] = 0;
        curl_easy_setopt(transfer.easy, CURLOPT_FRESH_CONNECT, 1L);
        return curl_multi_add_handle(m_multi, transfer.easy) == CURLM_OK;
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

    // ---- libcurl callbacks: they never throw, and a failure inside one
    // ends the transfer through the value they return.

    // Told of each socket the stack makes for a new connection.
    static int onSocketMade(void *self, curl_socket_t socket, curlsocktype)
    {
        static_cast<CurlStack *>(self)->m_served[socket] = false;
        return CURL_SOCKOPT_OK;
    }

    static int onPrerequest(void *self, char *peerAddress, char *localAddress, int peerPort, int localPort)
    {
        auto *transfer = static_cast<HttpStackTransfer *>(self);
        if (!transfer->events)
            return CURL_PREREQFUNC_ABORT;
        // A kept-alive connection with bytes after its last answer is never
        // used again: they would be taken for this request's answer.
        if (transfer->stack->isPoisoned(peerAddress, peerPort, localAddress, localPort)) {
            transfer->poisonedConnection = true;
            return CURL_PREREQFUNC_ABORT;
        }
        return transfer->events->requestStarting() ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
    }

    static size_t onRead(char *buffer, size_t size, size_t count, void *self)
    {
        auto *transfer = static_cast<HttpStackTransfer *>(self);
        if (!transfer->events)
            return CURL_READFUNC_ABORT;
        const qint64 n = transfer->events->readBody(buffer, qint64(size * count));
        return n < 0 ? CURL_READFUNC_ABORT : size_t(n);
    }

    static size_t onHeader(char *data, size_t size, size_t count, void *self)
    {
        auto *transfer = static_cast<HttpStackTransfer *>(self);
        const size_t length = size * count;
        if (!transfer->events)
            return 0;
        // The answer runs on this connection (a restarted request's too).
        curl_tlssessioninfo *tls = nullptr;
        if (curl_easy_getinfo(transfer->easy, CURLINFO_TLS_SSL_PTR, &tls) == CURLE_OK && tls
            && tls->backend == CURLSSLBACKEND_OPENSSL && tls->internals)
            transfer->tlsEnd = tlsConnectionEnd(static_cast<SSL *>(tls->internals));
        return transfer->events->headerLine(QByteArrayView(data, qsizetype(length))) ? length : 0;
    }

    static size_t onBody(char *data, size_t size, size_t count, void *self)
    {
        auto *transfer = static_cast<HttpStackTransfer *>(self);
        const size_t length = size * count;
        if (!transfer->events || length == 0)
            return 0;
        switch (transfer->events->bodyPiece(QByteArrayView(data, qsizetype(length)))) {
        case HttpStackEvents::Take::Taken:
            return length;
        case HttpStackEvents::Take::Pause:
            return CURL_WRITEFUNC_PAUSE;
        case HttpStackEvents::Take::Refuse:
            break;
        }
        return 0;
    }

    static CURLcode onSslContext(CURL *, void *context, void *self)
    {
        const auto *transfer = static_cast<HttpStackTransfer *>(self);
        // Notes each connection's close_notify (see TlsConnectionEnd).
        SSL_CTX_set_info_callback(static_cast<SSL_CTX *>(context), &CurlStack::onTlsInfo);
        if (transfer->anchors)
            addTrustAnchors(static_cast<SSL_CTX *>(context), *transfer->anchors);
        return CURLE_OK;
    }

    // Runs inside OpenSSL's reading of the connection.
    static void onTlsInfo(const SSL *ssl, int where, int value)
    {
        // An alert the peer sent (SSL_CB_READ_ALERT holds two bits, both set).
        if ((where & SSL_CB_READ_ALERT) == SSL_CB_READ_ALERT && (value & 0xff) == SSL3_AD_CLOSE_NOTIFY) {
            if (const std::shared_ptr<TlsConnectionEnd> end = tlsConnectionEnd(const_cast<SSL *>(ssl)))
                end->closeNotify = true;
        }
    }

    static int onSocket(CURL *, curl_socket_t socket, int what, void *self, void *)
    {
        static_cast<CurlStack *>(self)->watch(socket, what);
        return 0;
    }

    static int onTimer(CURLM *, long milliseconds, void *self)
    {
        QTimer &timer = static_cast<CurlStack *>(self)->m_timer;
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

    void act(curl_socket_t socket, int events)
    {
        int running = 0;
        ++m_depth;
        curl_multi_socket_action(m_multi, socket, events, &running);
        --m_depth;
        afterCurl();
    }

    // Tells the owners of the transfers libcurl reports done, and frees
    // those released while it ran, once no libcurl call is on the stack any
    // more.
    void afterCurl()
    {
        if (m_depth > 0)
            return;
        int left = 0;
        while (CURLMsg *message = curl_multi_info_read(m_multi, &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            HttpStackTransfer *transfer = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
            if (!transfer || !transfer->events)
                continue; // released; freed below
            const CURLcode code = message->data.result;
            HttpStackResult result;
            if (code == CURLE_ABORTED_BY_CALLBACK && transfer->poisonedConnection) {
                transfer->poisonedConnection = false;
                if (!transfer->restarted) {
                    // Nothing was sent on the connection that had bytes
                    // waiting; it is closed, and the request goes out on a
                    // new one.
                    transfer->restarted = true;
                    if (restart(*transfer))
                        continue;
                    result = {Outcome::Aborted, QStringLiteral("the request could not be started again")};
                } else {
                    result = {Outcome::Socket, QStringLiteral("the connection had bytes waiting before the request")};
                }
            } else {
                result.outcome = classify(code);
                if (transfer->tlsEnd) {
                    result.tls = true;
                    result.tlsCloseNotify = transfer->tlsEnd->closeNotify;
                }
                if (code != CURLE_OK)
                    result.detail = QString::fromUtf8(transfer->errorText[0] ? transfer->errorText
                                                                             : curl_easy_strerror(code));
            }
            // The owner releases it there at the latest.
            transfer->events->finished(result);
        }
        for (HttpStackTransfer *transfer : std::exchange(m_pending, {}))
            release(transfer);
    }

    CURLM *m_multi = nullptr;
    QTimer m_timer;
    std::unordered_map<curl_socket_t, Watch> m_sockets;
    std::unordered_set<HttpStackTransfer *> m_transfers;
    std::vector<HttpStackTransfer *> m_pending;
    // Every socket the stack made, by whether it has carried a request. A
    // closed socket's entry stays until its number is given to a new one.
    std::unordered_map<curl_socket_t, bool> m_served;
    int m_depth = 0;
};

namespace {

class CurlBridgeRuntime final : public CurlRuntime {
public:
    HttpStack *newStack(QObject *parent, QString *failure) override
    {
        static const QString initialised = initialise();
        if (!initialised.isEmpty()) {
            *failure = initialised;
            return nullptr;
        }
        CURLM *multi = curl_multi_init();
        if (!multi)
            throw std::bad_alloc();
        return new CurlStack(parent, multi);
    }

private:
    static QString initialise()
    {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            return QStringLiteral("libcurl could not be initialised");
        const curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
        if (!info || !info->ssl_version || !QByteArrayView(info->ssl_version).startsWith("OpenSSL/"))
            return QStringLiteral("libcurl is not built on OpenSSL");
        return {};
    }
};

} // namespace

} // namespace velmira

extern "C" Q_DECL_EXPORT velmira::CurlRuntime *velmira_curl_runtime()
{
    static velmira::CurlBridgeRuntime runtime;
    return &runtime;
}
