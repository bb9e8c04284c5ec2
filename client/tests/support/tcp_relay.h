#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <chrono>

namespace velmira::test {

// A TCP relay on loopback in front of a test peer, for broken and silent
// connections: it can cut the next connection that sends anything, and it
// can hold new connections open without ever answering. It only moves bytes
// (it cannot read TLS), and runs on the thread that created it.
class TcpRelay : public QObject {
    Q_OBJECT
public:
    explicit TcpRelay(quint16 targetPort, QObject *parent = nullptr);

    quint16 port() const { return m_server.serverPort(); }

    // The next bytes any client sends are dropped and both sides of that
    // connection are cut at once: a request that never gets its answer.
    void cutOnNextClientData() { m_cutArmed = true; }
    // Every connection open now is cut at once, both ways.
    void cutOpenConnections();
    // Every connection open now is cut once the server has sent `bytes`
    // more to the client: an answer broken off in its middle.
    void cutOpenConnectionsAfterServerBytes(qint64 bytes);
    // New connections are accepted and then left silent.
    void setStallNewConnections(bool stall) { m_stall = stall; }
    // Every connection open now goes silent for good, both ways, and stays
    // open: a peer that stopped answering. Later connections are relayed.
    void stallOpenConnections();
    // The server's bytes reach the client at most `bytes` per `interval`
    // (0 bytes: no limit), for open and later connections alike: a slow
    // transfer that keeps moving.
    void setThrottle(int bytes, std::chrono::milliseconds interval);
    int connectionsAccepted() const { return m_accepted; }

private:
    struct Link;
    void accept();
    void pump(Link *link);

    QTcpServer m_server;
    quint16 m_targetPort;
    bool m_cutArmed = false;
    bool m_stall = false;
    qint64 m_cutAfter = -1;
    int m_accepted = 0;
    int m_throttleBytes = 0;
    std::chrono::milliseconds m_throttleInterval{0};
    QList<Link *> m_links;
};

} // namespace velmira::test
