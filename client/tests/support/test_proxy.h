#pragma once

#include <QHash>
#include <QNetworkProxy>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTcpServer>

#include <functional>
#include <optional>

namespace velmira::test {

// Relays in tests carry one request per connection, so they need not know
// where one request or answer ends and the next begins.

// A request head passed on: the request line, the header lines but the
// connection-scoped ones, and "Connection: close".
QByteArray closingRequestHead(const QByteArray &requestLine, const QList<QByteArray> &headerLines);

// An answer passed on with "Connection: close" in place of any Connection
// header of its head.
class ClosingAnswer {
public:
    // What to pass on of `bytes` now: nothing until the head is complete,
    // then the rewritten head with the bytes after it, then bytes as they are.
    QByteArray pass(const QByteArray &bytes);

private:
    QByteArray m_head;
    bool m_headDone = false;
};

// A forward proxy on loopback for tests. It tunnels CONNECT to any host and
// port, and forwards absolute-form plain-http requests, always to an
// in-process fake chosen by host name: no name is ever resolved and nothing
// leaves the machine. Installed as the application proxy, it lets client code
// use its real URLs (https://quorel.zuvi.test/…, a gateway on port 6538)
// unchanged.
class TestProxy : public QObject {
    Q_OBJECT
public:
    // The loopback port that serves `host`, or none to refuse it: a tunnel
    // gets "502 Bad Gateway", a forwarded request a 502 response.
    using Resolver = std::function<std::optional<quint16>(const QString &host, int port, bool tunnel)>;

    explicit TestProxy(Resolver resolver, QObject *parent = nullptr);
    ~TestProxy() override;

    quint16 port() const { return m_server.serverPort(); }
    QNetworkProxy networkProxy() const;

    // CONNECT requests for this host are read and then never answered.
    void stallTunnels(const QString &host) { m_stalled.insert(host.toLower()); }
    // Tunnels to this host opened from now on pass `bytes` of the client's
    // data on and then stop reading from the client, so its sending stalls
    // once the socket buffers are full.
    void stallTunnelsAfter(const QString &host, qint64 bytes) { m_clientByteLimits.insert(host.toLower(), bytes); }

    // Every CONNECT target and forwarded URL, in arrival order.
    const QStringList &log() const { return m_log; }

private:
    friend class ProxyConnection;
    QTcpServer m_server;
    Resolver m_resolver;
    QSet<QString> m_stalled;
    QHash<QString, qint64> m_clientByteLimits;
    QStringList m_log;
};

} // namespace velmira::test
