/*
 * Answers the process's web requests from handlers that a test registers by URL. Constructing
 * FakeWeb installs a proxy for the application, which sends each connection by host and kind to
 * one of several loopback servers. A server turns the parsed request into an exchange and hands it
 * to dispatch(), which records it and picks the handler; the handler writes its answer through the
 * exchange, at once or on timers. Hosts with a streaming handler go through a TLS front instead,
 * which either feeds the body to a sink as it arrives or relays the request to a plain server
 * behind it. The proxy and TLS settings are process-wide, and the destructor puts the earlier ones
 * back.
 */
#include "support/fake_web.h"

#include <QAbstractHttpServer>
#include <QHttpServerRequest>
#include <QMetaEnum>
#include <QPointer>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <zlib.h>

namespace velmira::test {

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 425: return "Too Early";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

bool sameName(QByteArrayView a, QByteArrayView b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

bool hasHeader(const FakeHeaders &headers, QByteArrayView name)
{
    return std::any_of(headers.cbegin(), headers.cend(), [&](const auto &h) { return sameName(h.first, name); });
}

// A Content-Length that the caller already supplied wins, whatever its case, so a handler can
// declare a length that differs from the body it sends.
FakeHeaders withLength(FakeHeaders headers, qint64 length)
{
    if (!hasHeader(headers, "content-length"))
        headers.append(qMakePair(QByteArray("Content-Length"), QByteArray::number(length)));
    return headers;
}

// Writes the first piece now and schedules itself for the rest: a body of 10 bytes with a chunk of
// 4 goes out as 4, 4 and 2. The chunk must be above zero, since with 0 the rest would never get
// shorter. The chain ends early when the connection closes, because after() then drops the next
// step.
void sendPieces(const std::shared_ptr<FakeExchange> &exchange, const QByteArray &rest, int chunk,
                std::chrono::milliseconds interval)
{
    if (rest.isEmpty())
        return;
    exchange->writeBody(rest.left(chunk));
    const QByteArray remaining = rest.mid(chunk);
    if (!remaining.isEmpty()) {
        exchange->after(interval, [exchange, remaining, chunk, interval]() {
            sendPieces(exchange, remaining, chunk, interval);
        });
    }
}

// Has no end of its own: each step schedules the next, and the chain stops only when after() finds
// the connection closed or the socket gone.
void sendForever(const std::shared_ptr<FakeExchange> &exchange, const QByteArray &chunk,
                 std::chrono::milliseconds interval)
{
    exchange->writeBody(chunk);
    exchange->after(interval, [exchange, chunk, interval]() { sendForever(exchange, chunk, interval); });
}

} // namespace

// One listening fake on loopback; QHttpServer parses the requests, FakeWeb
// decides the answers.
class FakeHttpServer final : public QAbstractHttpServer {
public:
    // With an identity the server speaks TLS, without one plain HTTP. The scheme is passed
    // separately because it only labels the recorded URLs: the server behind the TLS front is
    // plain but records https.
    FakeHttpServer(FakeWeb *web, QString scheme, const std::optional<TlsIdentity> &identity)
        : m_web(web), m_scheme(std::move(scheme))
    {
        if (identity) {
            QSslConfiguration config = QSslConfiguration::defaultConfiguration();
            config.setLocalCertificateChain(identity->chain);
            config.setPrivateKey(identity->privateKey);
            config.setPeerVerifyMode(QSslSocket::VerifyNone);
            sslSetup(config);
        }
        // Port 0 lets the system choose a free port; listen() returns 0 on failure.
        m_port = listen(QHostAddress::LocalHost, 0);
        if (m_port == 0)
            qFatal("fake web: cannot listen on loopback");
    }

    quint16 port() const { return m_port; }

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override
    {
        RecordedRequest recorded;
        // The enum's keys are spelled like "Get", hence the upper-casing to "GET". valueToKey()
        // returns null for a value that has no single key, which is recorded as "UNKNOWN".
        const char *method = QMetaEnum::fromType<QHttpServerRequest::Method>().valueToKey(int(request.method()));
        recorded.method = QByteArray(method ? method : "UNKNOWN").toUpper();
        recorded.headers = request.headers();
        recorded.body = request.body();
        // The client addressed the host through the proxy: its Host header,
        // not the loopback port, names the site.
        const QUrl target = request.url();
        QUrl url;
        url.setScheme(m_scheme);
        url.setAuthority(QString::fromLatin1(request.value("host")));
        // Path and query are taken over in encoded form, so escapes in the request survive into
        // the recorded URL and into the route key made from it.
        url.setPath(target.path(QUrl::FullyEncoded), QUrl::TolerantMode);
        url.setQuery(target.query(QUrl::FullyEncoded), QUrl::TolerantMode);
        recorded.url = url;
        // The exchange is shared because handlers may keep it in timers long after this call has
        // returned.
        m_web->dispatch(std::make_shared<FakeExchange>(std::move(recorded), socket));
        return true;
    }

    void missingHandler(const QHttpServerRequest &, QTcpSocket *) override {}

private:
    FakeWeb *m_web;
    QString m_scheme;
    quint16 m_port = 0;
};

namespace {
// Upper bound for the bytes collected while the end of a request head has not been seen; beyond it
// the connection is aborted.
constexpr qsizetype kMaxFrontHead = 64 * 1024;
}

// One TLS connection to the front: its request's head decides whether a
// streaming handler reads the body or the request goes on, as plain HTTP, to
// the server behind the front, whose answer comes back marked to close.
class FrontConnection : public QObject {
public:
    // The connection object is a child of its client socket, so deleting the socket in
    // onClientGone() deletes this object and its upstream socket too.
    FrontConnection(FakeWeb *web, quint16 behindPort, QSslSocket *client)
        : QObject(client), m_web(web), m_behindPort(behindPort), m_client(client)
    {
        connect(client, &QTcpSocket::readyRead, this, &FrontConnection::onClientData);
        connect(client, &QTcpSocket::disconnected, this, &FrontConnection::onClientGone);
        // Bytes that arrived before readyRead was connected may not be announced again. The queued
        // call picks them up once the constructor has finished.
        if (client->bytesAvailable() > 0)
            QMetaObject::invokeMethod(this, &FrontConnection::onClientData, Qt::QueuedConnection);
    }

private:
    enum class State { ReadingHead, Streaming, Relaying, Done };

    void onClientData()
    {
        QByteArray bytes = m_client->readAll();
        switch (m_state) {
        case State::ReadingHead: {
            m_head += bytes;
            // The head may arrive over several reads, so the search runs on everything collected
            // so far. Whatever follows the blank line already belongs to the body and is passed on
            // as the rest.
            const qsizetype end = m_head.indexOf("\r\n\r\n");
            if (end < 0) {
                if (m_head.size() > kMaxFrontHead)
                    m_client->abort();
                return;
            }
            const QByteArray rest = m_head.mid(end + 4);
            m_head.truncate(end);
            startRequest(rest);
            return;
        }
        case State::Streaming:
            feed(bytes);
            return;
        case State::Relaying:
            // Until the upstream connection is up, body bytes queue behind the head in m_pending,
            // which the connected handler writes in one go. This keeps them in order.
            if (m_upstream && m_upstream->state() == QAbstractSocket::ConnectedState)
                m_upstream->write(bytes);
            else
                m_pending += bytes;
            return;
        case State::Done:
            return;
        }
    }

    // Parses the head and decides the connection's mode once. Only this first request is parsed;
    // later bytes are treated as its body or relayed as they are.
    void startRequest(const QByteArray &rest)
    {
        // Splitting at the line feed leaves a carriage return on each line, which trimmed()
        // removes.
        const QList<QByteArray> lines = m_head.split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        if (requestLine.size() != 3) {
            m_client->abort();
            return;
        }
        RecordedRequest request;
        request.method = requestLine[0];
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            // Requiring the colon after position 0 skips lines without a colon and lines with an
            // empty name.
            if (colon > 0)
                request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }
        const QByteArray target = requestLine[1];
        const qsizetype question = target.indexOf('?');
        QUrl url;
        url.setScheme(QStringLiteral("https"));
        url.setAuthority(QString::fromLatin1(request.header("host")));
        url.setPath(QString::fromLatin1(question < 0 ? target : target.left(question)), QUrl::TolerantMode);
        if (question >= 0)
            url.setQuery(QString::fromLatin1(target.mid(question + 1)), QUrl::TolerantMode);
        request.url = url;

        // The front serves every path of its hosts, so a URL without a streaming handler is normal
        // here and goes to the server behind.
        const FakeStreamHandler handler = m_web->m_streamHandlers.value(FakeWeb::routeKey(url));
        if (!handler) {
            relay(requestLine, lines, rest);
            return;
        }
        // A streamed request never reaches dispatch(), so it is recorded here. A relayed one is
        // recorded by dispatch() instead, and recording it here as well would count it twice.
        m_web->m_requests.append(request);
        // A missing or unreadable length converts to 0, which counts as an empty body: the sink is
        // ended at once and feed() ignores anything that follows.
        m_remaining = request.header("content-length").trimmed().toLongLong();
        m_sink = handler(std::make_shared<FakeExchange>(request, m_client));
        m_state = State::Streaming;
        if (m_remaining == 0 && m_sink)
            m_sink->end();
        feed(rest);
    }

    // Passes on no more than the declared length and ends the sink exactly when that is reached.
    // With 10 bytes remaining and 12 arriving, the sink gets 10, then end(), and the last 2 are
    // dropped. A handler that returned no sink makes this do nothing.
    void feed(QByteArrayView bytes)
    {
        if (!m_sink || m_remaining <= 0 || bytes.isEmpty())
            return;
        const QByteArrayView piece = bytes.first(std::min<qint64>(bytes.size(), m_remaining));
        m_remaining -= piece.size();
        m_sink->feed(piece);
        if (m_remaining == 0)
            m_sink->end();
    }

    void relay(const QList<QByteArray> &requestLine, const QList<QByteArray> &lines, const QByteArray &rest)
    {
        const QByteArray forwarded = closingRequestHead(requestLine.join(' '), lines.mid(1));
        // The body bytes that came in together with the head must follow it directly, before any
        // that onClientData() adds while connecting.
        m_pending = forwarded + rest;
        m_state = State::Relaying;
        m_upstream = new QTcpSocket(this);
        connect(m_upstream, &QTcpSocket::connected, this,
                [this]() { m_upstream->write(std::exchange(m_pending, {})); });
        connect(m_upstream, &QTcpSocket::readyRead, this, &FrontConnection::onUpstreamData);
        connect(m_upstream, &QTcpSocket::disconnected, this, &FrontConnection::onUpstreamGone);
        connect(m_upstream, &QTcpSocket::errorOccurred, this, &FrontConnection::onUpstreamGone);
        m_upstream->connectToHost(QHostAddress::LocalHost, m_behindPort);
    }

    void onUpstreamData()
    {
        m_client->write(m_answer.pass(m_upstream->readAll()));
    }

    // Connected to both disconnected and errorOccurred, which can both fire for one closing; the
    // Done state lets only the first through. Bytes still unread are forwarded before the client
    // is disconnected, or the end of the answer would be lost.
    void onUpstreamGone()
    {
        if (m_state == State::Done)
            return;
        if (m_upstream->bytesAvailable() > 0)
            onUpstreamData();
        m_state = State::Done;
        // What the server behind sent goes out first; an answer cut short
        // there arrives cut short.
        m_client->disconnectFromHost();
    }

    void onClientGone()
    {
        // Done is set before the upstream is aborted, because abort() can emit disconnected and so
        // call onUpstreamGone(), which must then leave the client alone. Dropping the sink without
        // end() is how it learns of a body cut short.
        m_state = State::Done;
        m_sink.reset();
        if (m_upstream)
            m_upstream->abort();
        m_client->deleteLater();
    }

    FakeWeb *m_web;
    quint16 m_behindPort;
    QSslSocket *m_client;
    QPointer<QTcpSocket> m_upstream;
    State m_state = State::ReadingHead;
    QByteArray m_head;
    QByteArray m_pending;
    ClosingAnswer m_answer;
    std::unique_ptr<FakeBodySink> m_sink;
    qint64 m_remaining = 0;
};

// Accepts TLS connections on a loopback port and gives each its own FrontConnection, which decides
// between streaming and relaying.
class FakeTlsFront {
public:
    FakeTlsFront(FakeWeb *web, quint16 behindPort, const TlsIdentity &identity)
    {
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setLocalCertificateChain(identity.chain);
        config.setPrivateKey(identity.privateKey);
        config.setPeerVerifyMode(QSslSocket::VerifyNone);
        m_server.setSslConfiguration(config);
        QObject::connect(&m_server, &QTcpServer::pendingConnectionAvailable, &m_server, [this, web, behindPort]() {
            // One signal may stand for several waiting connections, so the queue is drained. The
            // cast holds because QSslServer hands out QSslSocket objects. The new object is owned
            // by its socket.
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                new FrontConnection(web, behindPort, static_cast<QSslSocket *>(socket));
        });
        if (!m_server.listen(QHostAddress::LocalHost, 0))
            qFatal("fake web: the TLS front cannot listen on loopback");
    }

    quint16 port() const { return m_server.serverPort(); }

private:
    QSslServer m_server;
};

// Names compare without regard to case and the first match wins. A missing header and an empty one
// both give an empty result; hasHeader() tells them apart.
QByteArray RecordedRequest::header(QByteArrayView name) const
{
    for (const auto &[key, value] : headers) {
        if (sameName(key, name))
            return value;
    }
    return {};
}

bool RecordedRequest::hasHeader(QByteArrayView name) const
{
    return test::hasHeader(headers, name);
}

FakeExchange::FakeExchange(RecordedRequest request, QTcpSocket *socket)
    : m_request(std::move(request)), m_socket(socket)
{
}

void FakeExchange::respond(int status, const FakeHeaders &headers, const QByteArray &body)
{
    writeHead(status, withLength(headers, body.size()));
    writeBody(body);
}

// Writes the headers exactly as given and adds none, so the caller decides how the body is framed.
// If the socket is already gone, this and the other writing methods do nothing.
void FakeExchange::writeHead(int status, const FakeHeaders &headers)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    for (const auto &[name, value] : headers)
        head += name + ": " + value + "\r\n";
    head += "\r\n";
    if (m_socket)
        m_socket->write(head);
}

void FakeExchange::writeBody(const QByteArray &bytes)
{
    if (m_socket && !bytes.isEmpty())
        m_socket->write(bytes);
}

void FakeExchange::endByClosing()
{
    if (m_socket)
        m_socket->disconnectFromHost();
}

void FakeExchange::closeAbruptly()
{
    if (m_socket) {
        // What was written still goes out; then the connection ends without a
        // proper end of the answer.
        m_socket->flush();
        m_socket->abort();
    }
}

bool FakeExchange::isConnected() const
{
    return m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

// The socket is the timer's context, so the action is dropped if the socket is destroyed first,
// and it is skipped if the connection has closed by then. The captured self keeps the exchange
// alive until the timer fires.
void FakeExchange::after(std::chrono::milliseconds delay, std::function<void()> action)
{
    if (!m_socket)
        return;
    QTimer::singleShot(delay, m_socket.data(), [self = shared_from_this(), action = std::move(action)]() {
        if (self->isConnected())
            action();
    });
}

FakeWeb::FakeWeb(const QStringList &extraHosts, QObject *parent) : QObject(parent)
{
    const QStringList names = QStringList{QStringLiteral("*.zuvi.test"), QStringLiteral("zuvi.test")} + extraHosts;
    m_certificateNames = names;
    m_https = std::make_unique<FakeHttpServer>(this, QStringLiteral("https"), m_ca.issue(names));
    m_http = std::make_unique<FakeHttpServer>(this, QStringLiteral("http"), std::nullopt);
    m_untrusted = std::make_unique<FakeHttpServer>(this, QStringLiteral("https"),
                                                   TestCertificateAuthority::selfSigned(names));
    // The default configuration is saved before the test authority is trusted, so the destructor
    // can restore the state without it.
    m_previousTls = QSslConfiguration::defaultConfiguration();
    m_ca.trustInThisProcess();
    // Chooses the server for each connection. Requests that do not tunnel are plain HTTP. For
    // tunnels the front comes first, so a host with a streaming handler goes there even if it is
    // also listed as untrusted. The front is looked up at call time because it may be created
    // later.
    m_proxy = std::make_unique<TestProxy>([this](const QString &host, int, bool tunnel) -> std::optional<quint16> {
        if (!tunnel)
            return m_http->port();
        if (m_front && m_frontHosts.contains(host))
            return m_front->port();
        return m_untrustedHosts.contains(host) ? m_untrusted->port() : m_https->port();
    });
    m_previousProxy = QNetworkProxy::applicationProxy();
    QNetworkProxy::setApplicationProxy(m_proxy->networkProxy());
}

FakeWeb::~FakeWeb()
{
    QNetworkProxy::setApplicationProxy(m_previousProxy);
    QSslConfiguration::setDefaultConfiguration(m_previousTls);
}

quint16 FakeWeb::directHttpPort() const
{
    return m_http->port();
}

void FakeWeb::on(const QString &url, FakeHandler handler)
{
    m_handlers.insert(routeKey(QUrl(url)), std::move(handler));
}

// The front and the server behind it are created with the first streaming handler. From then on
// new tunnels to that host go through the front, and its ordinary handlers still work because the
// request is relayed and dispatched as https.
void FakeWeb::onStream(const QString &url, FakeStreamHandler handler)
{
    if (!m_front) {
        m_behindFront = std::make_unique<FakeHttpServer>(this, QStringLiteral("https"), std::nullopt);
        m_front = std::make_unique<FakeTlsFront>(this, m_behindFront->port(), m_ca.issue(m_certificateNames));
    }
    const QUrl parsed(url);
    m_frontHosts.insert(parsed.host().toLower());
    m_streamHandlers.insert(routeKey(parsed), std::move(handler));
}

// The prefix is turned into a route key as well, so it carries the port, and any query in it is
// ignored. One without a path gets "/" and matches every path on that scheme, host and port.
void FakeWeb::onPrefix(const QString &urlPrefix, FakeHandler handler)
{
    m_prefixHandlers.append({routeKey(QUrl(urlPrefix)), std::move(handler)});
}

void FakeWeb::serveUntrustedTls(const QString &host)
{
    m_untrustedHosts.insert(host.toLower());
}

QList<RecordedRequest> FakeWeb::requestsTo(const QString &url) const
{
    const QString key = routeKey(QUrl(url));
    QList<RecordedRequest> matching;
    for (const RecordedRequest &request : m_requests) {
        if (routeKey(request.url) == key)
            matching.append(request);
    }
    return matching;
}

QString FakeWeb::routeKey(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    const int port = url.port(scheme == QLatin1String("https") ? 443 : 80);
    const QString path = url.path(QUrl::FullyEncoded);
    return QStringLiteral("%1://%2:%3%4").arg(scheme, url.host().toLower()).arg(port).arg(path.isEmpty() ? QStringLiteral("/") : path);
}

// An exact route beats any prefix, and among prefixes the first one registered wins, not the
// longest. The request is recorded before its handler runs, so it is counted even when no handler
// exists and the answer is 404.
void FakeWeb::dispatch(const std::shared_ptr<FakeExchange> &exchange)
{
    m_requests.append(exchange->request());
    const QString key = routeKey(exchange->request().url);
    FakeHandler handler = m_handlers.value(key);
    for (qsizetype i = 0; !handler && i < m_prefixHandlers.size(); ++i) {
        if (key.startsWith(m_prefixHandlers.at(i).first))
            handler = m_prefixHandlers.at(i).second;
    }
    if (handler)
        handler(exchange);
    else
        exchange->respond(404, {{"Content-Type", "text/plain"}}, "no fake handles this URL");
    // Follower bytes go out on the same connection 20 ms after the handler returned, apart from
    // the answer itself, provided the client is still connected.
    if (const auto follower = m_followers.constFind(key); follower != m_followers.cend())
        exchange->after(std::chrono::milliseconds(20), [exchange, bytes = *follower] { exchange->writeBody(bytes); });
}

FakeHandler FakeWeb::reply(int status, const FakeHeaders &headers, const QByteArray &body)
{
    return [=](const std::shared_ptr<FakeExchange> &exchange) { exchange->respond(status, headers, body); };
}

FakeHandler FakeWeb::redirect(int status, const QByteArray &location, const FakeHeaders &extra)
{
    FakeHeaders headers{{"Location", location}};
    headers += extra;
    return reply(status, headers);
}

// The full length is declared at the start, so the client knows how much is still to come while
// the pieces arrive one interval apart.
FakeHandler FakeWeb::trickle(const QByteArray &body, int chunk, std::chrono::milliseconds interval,
                             const FakeHeaders &headers)
{
    return [=](const std::shared_ptr<FakeExchange> &exchange) {
        exchange->writeHead(200, withLength(headers, body.size()));
        sendPieces(exchange, body, chunk, interval);
    };
}

// With a declared length above the size of the first part, the client keeps waiting: nothing more
// is sent and the connection stays open.
FakeHandler FakeWeb::stallAfter(const QByteArray &firstPart, qint64 declaredLength, const FakeHeaders &headers,
                                int status)
{
    return [=](const std::shared_ptr<FakeExchange> &exchange) {
        exchange->writeHead(status, withLength(headers, declaredLength));
        exchange->writeBody(firstPart);
    };
}

FakeHandler FakeWeb::resetAfter(const QByteArray &firstPart, qint64 declaredLength)
{
    return [=](const std::shared_ptr<FakeExchange> &exchange) {
        exchange->writeHead(200, withLength({}, declaredLength));
        exchange->writeBody(firstPart);
        exchange->closeAbruptly();
    };
}

FakeHandler FakeWeb::endless(const QByteArray &chunk, std::chrono::milliseconds interval, const FakeHeaders &headers,
                             int status)
{
    return [=](const std::shared_ptr<FakeExchange> &exchange) {
        // Without a declared length, "Connection: close" tells the client that the body runs until
        // the connection ends.
        FakeHeaders all = headers;
        all.append(qMakePair(QByteArray("Connection"), QByteArray("close")));
        exchange->writeHead(status, all);
        sendForever(exchange, chunk, interval);
    };
}

// The request is recorded by dispatch(), but nothing is written and the connection is left open.
FakeHandler FakeWeb::silence()
{
    return [](const std::shared_ptr<FakeExchange> &) {};
}

FakeHandler FakeWeb::brokenBody(BrokenFraming how, const QByteArray &firstPiece, const FakeHeaders &headers)
{
    return [=](const std::shared_ptr<FakeExchange> &exchange) {
        FakeHeaders all = headers;
        // A first piece of 5 bytes is declared as 10, so the connection ends with half the body
        // outstanding.
        if (how == BrokenFraming::ShorterThanDeclared) {
            exchange->writeHead(200, withLength(all, 2 * firstPiece.size()));
            exchange->writeBody(firstPiece);
            exchange->closeAbruptly();
            return;
        }
        // No length and no chunking is declared, so only the end of the connection marks the end
        // of the body. Here it is aborted rather than closed in order.
        if (how == BrokenFraming::ClosedWithoutCloseNotify) {
            exchange->writeHead(200, all);
            exchange->writeBody(firstPiece);
            exchange->closeAbruptly();
            return;
        }
        // The header's value starts on a continuation line, after a line break and a space. The
        // chunked body itself is well formed, so only a reader that misses the folded value gets
        // the framing wrong.
        if (how == BrokenFraming::FoldedChunked) {
            all.append(qMakePair(QByteArray("Transfer-Encoding"), QByteArray("\r\n chunked")));
            exchange->writeHead(200, all);
            exchange->writeBody(QByteArray::number(firstPiece.size(), 16) + "\r\n" + firstPiece + "\r\n0\r\n\r\n");
            exchange->endByClosing();
            return;
        }
        all.append(qMakePair(QByteArray("Transfer-Encoding"), QByteArray("chunked")));
        exchange->writeHead(200, all);
        // Chunk sizes are hexadecimal, so a piece of 26 bytes starts with "1a". The cases that use
        // this send one good chunk first, and the fault follows it.
        const QByteArray size = QByteArray::number(firstPiece.size(), 16) + "\r\n";
        switch (how) {
        case BrokenFraming::BadChunkSize:
            exchange->writeBody(size + firstPiece + "\r\nzz\r\n");
            break;
        // The second size has more hexadecimal digits than a 64-bit number can hold.
        case BrokenFraming::OverflowingChunkSize:
            exchange->writeBody(size + firstPiece + "\r\nfffffffffffffffffffffff0\r\n");
            break;
        // "XY" stands where the line break after the chunk's data belongs; a normal chunk follows.
        case BrokenFraming::MissingChunkTerminator:
            exchange->writeBody(size + firstPiece + "XY" + "3\r\nabc\r\n");
            break;
        // The chunk announces twice the bytes it delivers, and the connection ends inside it.
        case BrokenFraming::ClosedInsideChunk:
            exchange->writeBody(QByteArray::number(2 * firstPiece.size(), 16) + "\r\n" + firstPiece);
            exchange->closeAbruptly();
            break;
        // These kinds returned above and are listed only so that the switch names every value.
        case BrokenFraming::ShorterThanDeclared:
        case BrokenFraming::FoldedChunked:
        case BrokenFraming::ClosedWithoutCloseNotify:
            break;
        }
    };
}

// Compressing gigabytes would take the test seconds; after a full flush the
// compressor starts afresh, so every later megabyte of zeros compresses to
// the same bytes, and the stream is assembled from them with its trailer.
QByteArray gzipOfZeros(qint64 decodedBytes)
{
    constexpr qint64 kBlock = 1 << 20;
    // Rounds up to whole blocks of 1 MiB, with at least one: 1 MiB plus 1 byte gives 2 blocks, so
    // the decoded size can exceed the requested one.
    const qint64 blocks = std::max<qint64>(1, (decodedBytes + kBlock - 1) / kBlock);
    const QByteArray zeros(kBlock, '\0');
    z_stream stream{};
    // Adding 16 to the 15 window bits makes zlib write a gzip header instead of its own.
    deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    const auto block = [&]() {
        QByteArray out;
        char buffer[1 << 16];
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.constData()));
        stream.avail_in = uInt(kBlock);
        // A completely filled buffer means there may be more output, so deflate() is called again
        // until it leaves room.
        do {
            stream.next_out = reinterpret_cast<Bytef *>(buffer);
            stream.avail_out = sizeof buffer;
            deflate(&stream, Z_FULL_FLUSH);
            out.append(buffer, qsizetype(sizeof buffer - stream.avail_out));
        } while (stream.avail_out == 0);
        return out;
    };
    QByteArray out = block(); // with the gzip header
    // The second block has no gzip header, so it can be repeated; the first cannot.
    const QByteArray repeated = block();
    deflateEnd(&stream);
    const uLong blockCrc = crc32(0, reinterpret_cast<const Bytef *>(zeros.constData()), uInt(kBlock));
    uLong crc = blockCrc;
    for (qint64 i = 1; i < blocks; ++i) {
        out += repeated;
        // Extends the checksum by one block of zeros without reading the data again, so the cost
        // does not grow with the block size.
        crc = crc32_combine(crc, blockCrc, kBlock);
    }
    out += QByteArray("\x03\x00", 2); // an empty final block
    // The gzip trailer holds the size modulo 2^32, so 4 GiB of zeros is stored as 0. The checksum
    // precedes it, and both are written lowest byte first.
    const quint32 size = quint32(blocks * kBlock);
    for (const quint32 word : {quint32(crc), size})
        for (int shift = 0; shift < 32; shift += 8)
            out += char((word >> shift) & 0xff);
    return out;
}

// Z_FINISH is repeated with a fresh buffer until zlib reports the end of the stream, which also
// writes the trailer. The input's size must fit in uInt.
QByteArray gzipOf(QByteArrayView bytes)
{
    z_stream stream{};
    deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
    stream.avail_in = uInt(bytes.size());
    QByteArray out;
    char buffer[1 << 16];
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        stream.next_out = reinterpret_cast<Bytef *>(buffer);
        stream.avail_out = sizeof buffer;
        rc = deflate(&stream, Z_FINISH);
        out.append(buffer, qsizetype(sizeof buffer - stream.avail_out));
    }
    deflateEnd(&stream);
    return out;
}

// The body is compressed once, when the handler is made, and shared by all its answers. Each
// further layer compresses the previous result and adds to the header: 3 layers give "gzip, gzip,
// gzip". A count below 1 still gives one layer.
FakeHandler FakeWeb::gzipBomb(qint64 decodedBytes, const FakeHeaders &headers, int layers)
{
    QByteArray body = gzipOfZeros(decodedBytes);
    QByteArray encoding = "gzip";
    for (int i = 1; i < layers; ++i) {
        body = gzipOf(body);
        encoding += ", gzip";
    }
    return [=](const std::shared_ptr<FakeExchange> &exchange) {
        FakeHeaders all = headers;
        all.append(qMakePair(QByteArray("Content-Encoding"), encoding));
        exchange->respond(200, all, body);
    };
}

} // namespace velmira::test
