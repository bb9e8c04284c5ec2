/*
 * Relays client connections on loopback to in-process ports, either as a raw byte tunnel after
 * CONNECT or as a single rewritten http request. Every accepted socket gets its own
 * ProxyConnection, which collects the request head, asks the resolver for a port, connects to it
 * and then pipes both ways. Its state goes from ReadingHead through Connecting to Piping, with
 * Stalled as a side branch, and ends in Done, which is final. The log, the stalled hosts and the
 * byte limits live in the TestProxy, which is also the parent of its connections.
 */
#include "support/test_proxy.h"

#include <QPointer>
#include <QTcpSocket>
#include <QUrl>

namespace velmira::test {

namespace {
// Compared only while the end of the head is still missing, so a longer head that arrives complete
// is accepted.
constexpr qsizetype kMaxHead = 64 * 1024;

bool isConnectionHeader(const QByteArray &line)
{
    const QByteArray name = line.left(line.indexOf(':')).trimmed().toLower();
    return name == "connection" || name == "proxy-connection";
}
} // namespace

// Trimming also takes off the "\r" that a split at "\n" leaves on a line. Blank lines are dropped
// because one of them in the middle would end the head early.
QByteArray closingRequestHead(const QByteArray &requestLine, const QList<QByteArray> &headerLines)
{
    QByteArray head = requestLine + "\r\n";
    for (const QByteArray &line : headerLines) {
        const QByteArray trimmed = line.trimmed();
        if (!trimmed.isEmpty() && !isConnectionHeader(trimmed))
            head += trimmed + "\r\n";
    }
    return head + "Connection: close\r\n\r\n";
}

// The end of the head may be split between two calls, so the search runs over all bytes gathered
// so far. For example, "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\nab" comes out as
// "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nab".
QByteArray ClosingAnswer::pass(const QByteArray &bytes)
{
    if (m_headDone)
        return bytes;
    m_head += bytes;
    const qsizetype end = m_head.indexOf("\r\n\r\n");
    if (end < 0)
        return {};
    QByteArray start;
    for (const QByteArray &line : m_head.left(end).split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (!trimmed.isEmpty() && !isConnectionHeader(trimmed))
            start += trimmed + "\r\n";
    }
    // Bytes after the blank line already belong to the body and must go out with the head, since
    // m_head is cleared next.
    start += "Connection: close\r\n\r\n" + m_head.mid(end + 4);
    m_head.clear();
    m_headDone = true;
    return start;
}

// One client connection: first its request head, then either a byte tunnel
// or one forwarded request whose answer closes the connection.
class ProxyConnection : public QObject {
public:
    ProxyConnection(TestProxy *proxy, QTcpSocket *client) : QObject(proxy), m_proxy(proxy), m_client(client)
    {
        // As a child of this object, the client socket is deleted together with the connection.
        client->setParent(this);
        connect(client, &QTcpSocket::readyRead, this, &ProxyConnection::onClientData);
        connect(client, &QTcpSocket::disconnected, this, &ProxyConnection::onClientGone);
        connect(client, &QTcpSocket::errorOccurred, this, &ProxyConnection::onClientGone);
    }

private:
    enum class State { ReadingHead, Connecting, Piping, Stalled, Done };

    // What client bytes mean depends on the state: head while reading it, payload while piping,
    // and otherwise something to hold back.
    void onClientData()
    {
        if (m_state == State::Piping) {
            if (!m_clientByteLimit) {
                m_upstream->write(m_client->readAll());
                return;
            }
            // Reads no more than the limit still allows: with a limit of 10 and 8 bytes forwarded,
            // at most 2. Once the limit is reached this is 0 and nothing more is taken.
            const QByteArray bytes = m_client->read(std::max<qint64>(*m_clientByteLimit - m_forwarded, 0));
            m_forwarded += bytes.size();
            m_upstream->write(bytes);
            // Unread bytes stay with the socket, which stops reading from the
            // system once this much waits.
            if (m_forwarded >= *m_clientByteLimit)
                m_client->setReadBufferSize(16 * 1024);
            return;
        }
        // While connecting, these bytes wait in m_pending until the upstream is ready. A stalled
        // connection gathers them without ever answering.
        if (m_state != State::ReadingHead) {
            m_pending += m_client->readAll();
            return;
        }
        m_pending += m_client->readAll();
        const qsizetype end = m_pending.indexOf("\r\n\r\n");
        if (end < 0) {
            if (m_pending.size() > kMaxHead)
                finish();
            return;
        }
        const QByteArray head = m_pending.left(end + 4);
        // What follows the head, such as a request body, stays in m_pending and is sent once the
        // upstream is connected.
        m_pending.remove(0, end + 4);
        handleHead(head);
    }

    void handleHead(const QByteArray &head)
    {
        QList<QByteArray> lines = head.left(head.size() - 4).split('\n');
        for (QByteArray &line : lines)
            line = line.trimmed();
        const QList<QByteArray> request = lines.value(0).split(' ');
        if (request.size() != 3) {
            replyAndClose("400 Bad Request");
            return;
        }
        const QByteArray method = request[0];
        if (method == "CONNECT") {
            const QByteArray target = request[1];
            // The last colon separates the port: "quorel.zuvi.test:6538" gives that host and 6538.
            const qsizetype colon = target.lastIndexOf(':');
            const QString host = QString::fromLatin1(target.left(colon)).toLower();
            const int port = colon < 0 ? 443 : target.mid(colon + 1).toInt();
            // Logged before the stall check and the resolver, so a stalled or refused host shows
            // up in the log too.
            m_proxy->m_log.append(QStringLiteral("CONNECT %1:%2").arg(host).arg(port));
            if (m_proxy->m_stalled.contains(host)) {
                m_state = State::Stalled;
                return;
            }
            const std::optional<quint16> upstream = m_proxy->m_resolver(host, port, true);
            if (!upstream) {
                replyAndClose("502 Bad Gateway");
                return;
            }
            m_tunnel = true;
            if (const auto limit = m_proxy->m_clientByteLimits.constFind(host); limit != m_proxy->m_clientByteLimits.cend())
                m_clientByteLimit = *limit;
            openUpstream(*upstream, {});
            return;
        }

        const QUrl url(QString::fromLatin1(request[1]));
        if (url.scheme() != QLatin1String("http") || url.host().isEmpty()) {
            replyAndClose("400 Bad Request");
            return;
        }
        const QString host = url.host().toLower();
        m_proxy->m_log.append(QStringLiteral("%1 %2").arg(QString::fromLatin1(method), url.toString()));
        const std::optional<quint16> upstream = m_proxy->m_resolver(host, url.port(80), false);
        if (!upstream) {
            replyAndClose("502 Bad Gateway");
            return;
        }
        // Origin-form for the fake, and one request per connection: the answer
        // is marked to close, so the client never sends a second request here
        // that might be meant for another host.
        QByteArray target = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
        if (!target.startsWith('/'))
            target.prepend('/');
        const QByteArray forwarded = closingRequestHead(method + ' ' + target + ' ' + request[2], lines.mid(1));
        m_tunnel = false;
        openUpstream(*upstream, forwarded);
    }

    // The caller sets m_tunnel first, because the handlers here choose by it. `firstBytes` is the
    // rewritten head of a forwarded request and is not used for a tunnel.
    void openUpstream(quint16 port, const QByteArray &firstBytes)
    {
        m_state = State::Connecting;
        m_upstream = new QTcpSocket(this);
        connect(m_upstream, &QTcpSocket::connected, this, [this, firstBytes]() {
            if (m_tunnel)
                m_client->write("HTTP/1.1 200 Connection established\r\n\r\n");
            else
                m_upstream->write(firstBytes);
            m_state = State::Piping;
            // Held-back bytes go out after the request head has been written, so a body cannot
            // overtake its own head.
            if (!m_pending.isEmpty())
                m_upstream->write(std::exchange(m_pending, {}));
        });
        connect(m_upstream, &QTcpSocket::readyRead, this, &ProxyConnection::onUpstreamData);
        connect(m_upstream, &QTcpSocket::disconnected, this, &ProxyConnection::onUpstreamGone);
        connect(m_upstream, &QTcpSocket::errorOccurred, this, &ProxyConnection::onUpstreamGone);
        m_upstream->connectToHost(QHostAddress::LocalHost, port);
    }

    void onUpstreamData()
    {
        const QByteArray bytes = m_upstream->readAll();
        // A tunnel's bytes pass unchanged. For a forwarded request the result is empty until the
        // answer's head is complete.
        m_client->write(m_tunnel ? bytes : m_answer.pass(bytes));
    }

    void onUpstreamGone()
    {
        if (m_state == State::Done)
            return;
        // finish() aborts the upstream socket, which would discard bytes not yet read.
        if (m_state == State::Piping && m_upstream->bytesAvailable() > 0)
            onUpstreamData();
        // A tunnel's client is still waiting for its CONNECT answer here, so it gets a status. A
        // forwarded request just sees its connection close.
        if (m_state == State::Connecting && m_tunnel) {
            replyAndClose("502 Bad Gateway");
            return;
        }
        // What the fake sent is passed on before the client's side closes; an
        // answer cut short upstream therefore arrives cut short.
        finish();
    }

    void onClientGone()
    {
        if (m_state != State::Done) {
            // Set before abort(), whose disconnected signal leads back into onUpstreamGone; that
            // returns at once when the state is Done.
            m_state = State::Done;
            if (m_upstream)
                m_upstream->abort();
        }
        deleteLater();
    }

    void replyAndClose(const QByteArray &status)
    {
        m_client->write("HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        finish();
    }

    void finish()
    {
        if (m_state == State::Done)
            return;
        m_state = State::Done;
        if (m_upstream)
            m_upstream->abort();
        // Deleted once the client side has closed (onClientGone), so bytes
        // still queued for the client are delivered first.
        m_client->disconnectFromHost();
        // A client that is already unconnected sends no further signal, so deletion is scheduled
        // here. Scheduling it twice does no harm.
        if (m_client->state() == QAbstractSocket::UnconnectedState)
            deleteLater();
    }

    TestProxy *m_proxy;
    QTcpSocket *m_client;
    // Null until openUpstream runs, which is why finish() and onClientGone() test it.
    QPointer<QTcpSocket> m_upstream;
    State m_state = State::ReadingHead;
    bool m_tunnel = false;
    // Empty means that the client's data is passed on without a limit.
    std::optional<qint64> m_clientByteLimit;
    qint64 m_forwarded = 0;
    QByteArray m_pending;
    ClosingAnswer m_answer;
};

TestProxy::TestProxy(Resolver resolver, QObject *parent) : QObject(parent), m_resolver(std::move(resolver))
{
    connect(&m_server, &QTcpServer::newConnection, this, [this]() {
        // Takes every waiting connection, as several may be queued by the time this runs.
        while (QTcpSocket *client = m_server.nextPendingConnection())
            new ProxyConnection(this, client);
    });
    // Port 0 lets the system pick a free port, which port() then reports, so proxies running side
    // by side don't collide.
    if (!m_server.listen(QHostAddress::LocalHost, 0))
        qFatal("test proxy: cannot listen on loopback");
}

TestProxy::~TestProxy() = default;

QNetworkProxy TestProxy::networkProxy() const
{
    return QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), port());
}

} // namespace velmira::test
