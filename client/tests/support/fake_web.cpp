#include "support/fake_web.h"

#include <QAbstractHttpServer>
#include <QHttpServerRequest>
#include <QMetaEnum>
#include <QTcpSocket>
#include <QTimer>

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

FakeHeaders withLength(FakeHeaders headers, qint64 length)
{
    if (!hasHeader(headers, "content-length"))
        headers.append(qMakePair(QByteArray("Content-Length"), QByteArray::number(length)));
    return headers;
}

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
        m_port = listen(QHostAddress::LocalHost, 0);
        if (m_port == 0)
            qFatal("fake web: cannot listen on loopback");
    }

    quint16 port() const { return m_port; }

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override
    {
        RecordedRequest recorded;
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
        url.setPath(target.path(QUrl::FullyEncoded), QUrl::TolerantMode);
        url.setQuery(target.query(QUrl::FullyEncoded), QUrl::TolerantMode);
        recorded.url = url;
        m_web->dispatch(std::make_shared<FakeExchange>(std::move(recorded), socket));
        return true;
    }

    void missingHandler(const QHttpServerRequest &, QTcpSocket *) override {}

private:
    FakeWeb *m_web;
    QString m_scheme;
    quint16 m_port = 0;
};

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
    m_https = std::make_unique<FakeHttpServer>(this, QStringLiteral("https"), m_ca.issue(names));
    m_http = std::make_unique<FakeHttpServer>(this, QStringLiteral("http"), std::nullopt);
    m_untrusted = std::make_unique<FakeHttpServer>(this, QStringLiteral("https"),
                                                   TestCertificateAuthority::selfSigned(names));
    m_previousTls = QSslConfiguration::defaultConfiguration();
    m_ca.trustInThisProcess();
    m_proxy = std::make_unique<TestProxy>([this](const QString &host, int, bool tunnel) -> std::optional<quint16> {
        if (!tunnel)
            return m_http->port();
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

void FakeWeb::on(const QString &url, FakeHandler handler)
{
    m_handlers.insert(routeKey(QUrl(url)), std::move(handler));
}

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

FakeHandler FakeWeb::trickle(const QByteArray &body, int chunk, std::chrono::milliseconds interval,
                             const FakeHeaders &headers)
{
    return [=](const std::shared_ptr<FakeExchange> &exchange) {
        exchange->writeHead(200, withLength(headers, body.size()));
        sendPieces(exchange, body, chunk, interval);
    };
}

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
        FakeHeaders all = headers;
        all.append(qMakePair(QByteArray("Connection"), QByteArray("close")));
        exchange->writeHead(status, all);
        sendForever(exchange, chunk, interval);
    };
}

FakeHandler FakeWeb::silence()
{
    return [](const std::shared_ptr<FakeExchange> &) {};
}

} // namespace velmira::test
