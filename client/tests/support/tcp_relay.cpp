/*
 * Relays bytes between loopback clients and a target port, and breaks or slows connections on
 * request. accept() pairs a client with its own upstream socket in a Link; client bytes go
 * straight across, while server bytes collect in `pending` and leave through pump(), which applies
 * silence, a scheduled cut or the throttle. Forwarding is driven by socket and timer signals, so
 * the relay's thread needs a running event loop.
 */
#include "support/tcp_relay.h"

#include <algorithm>
#include <stdexcept>

namespace velmira::test {

// One relayed connection.
struct TcpRelay::Link : QObject {
    QPointer<QTcpSocket> down;
    QPointer<QTcpSocket> up;
    QByteArray pending; // server bytes not yet passed on (throttled)
    QTimer timer;
    bool silent = false;
    // Server bytes still to pass before the link is cut; -1: no cut.
    qint64 cutAfter = -1;
};

TcpRelay::TcpRelay(quint16 targetPort, QObject *parent) : QObject(parent), m_targetPort(targetPort)
{
    // Port 0 lets the system pick a free port, which port() then reports.
    if (!m_server.listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("the relay cannot listen");
    connect(&m_server, &QTcpServer::newConnection, this, &TcpRelay::accept);
}

void TcpRelay::stallOpenConnections()
{
    for (Link *link : std::as_const(m_links))
        link->silent = true;
}

void TcpRelay::cutOpenConnections()
{
    for (Link *link : std::as_const(m_links)) {
        if (link->down)
            link->down->abort();
        if (link->up)
            link->up->abort();
    }
}

void TcpRelay::cutOpenConnectionsAfterServerBytes(qint64 bytes)
{
    for (Link *link : std::as_const(m_links))
        link->cutAfter = bytes;
}

void TcpRelay::setThrottle(int bytes, std::chrono::milliseconds interval)
{
    m_throttleBytes = bytes;
    m_throttleInterval = interval;
    for (Link *link : std::as_const(m_links))
        pump(link);
}

void TcpRelay::pump(Link *link)
{
    if (link->silent || !link->down || link->pending.isEmpty())
        return;
    // A scheduled cut takes precedence over the throttle. With cutAfter at 10, a first 6 bytes
    // pass and leave 4; of the next 6 only 4 pass, then both sides are aborted.
    if (link->cutAfter >= 0) {
        const qint64 passed = std::min<qint64>(link->cutAfter, link->pending.size());
        link->down->write(link->pending.left(passed));
        link->pending.remove(0, passed);
        link->cutAfter -= passed;
        if (link->cutAfter == 0) {
            // abort() discards unsent data, so the last allowed bytes are flushed to the socket
            // first.
            link->down->flush();
            link->down->abort();
            if (link->up)
                link->up->abort();
            link->pending.clear();
        }
        return;
    }
    if (m_throttleBytes <= 0) {
        link->down->write(link->pending);
        link->pending.clear();
        return;
    }
    link->down->write(link->pending.left(m_throttleBytes));
    link->pending.remove(0, m_throttleBytes);
    // With 2500 bytes pending and a limit of 1000, 1000 leave now, then 1000 and 500 on the next
    // two timeouts.
    if (!link->pending.isEmpty() && !link->timer.isActive())
        link->timer.start(m_throttleInterval);
}

void TcpRelay::accept()
{
    while (QTcpSocket *client = m_server.nextPendingConnection()) {
        ++m_accepted;
        client->setParent(this);
        // No Link is made here, so the methods that act on open connections do not reach this
        // client.
        if (m_stall)
            continue; // kept open, never answered
        auto *upstream = new QTcpSocket(this);
        auto *link = new Link;
        link->setParent(this);
        link->down = client;
        link->up = upstream;
        link->timer.setSingleShot(true);
        m_links.append(link);
        connect(&link->timer, &QTimer::timeout, this, [this, link] { pump(link); });
        QPointer<QTcpSocket> down(client);
        QPointer<QTcpSocket> up(upstream);
        auto cut = [down, up] {
            if (down)
                down->abort();
            if (up)
                up->abort();
        };
        connect(client, &QTcpSocket::readyRead, this, [this, link, down, up, cut] {
            if (!down || link->silent)
                return;
            // The armed cut is spent on the first link, not silent, whose client sends something.
            if (m_cutArmed) {
                m_cutArmed = false;
                down->readAll();
                cut();
                return;
            }
            // Until the upstream is connected, the bytes stay in the client's read buffer; the
            // connected handler forwards them.
            if (up && up->state() == QAbstractSocket::ConnectedState)
                up->write(down->readAll());
        });
        connect(upstream, &QTcpSocket::connected, this, [link, down, up] {
            if (down && up && !link->silent && down->bytesAvailable())
                up->write(down->readAll());
        });
        connect(upstream, &QTcpSocket::readyRead, this, [this, link, up] {
            if (!up || link->silent)
                return;
            link->pending += up->readAll();
            // While the timer runs, new bytes only queue, so arriving data does not shorten the
            // throttle interval.
            if (!link->timer.isActive())
                pump(link);
        });
        // A silent link keeps the client's side open whatever the server does.
        connect(client, &QTcpSocket::disconnected, this, cut);
        connect(upstream, &QTcpSocket::disconnected, this, [link, cut] {
            if (!link->silent && link->pending.isEmpty())
                cut();
        });
        upstream->connectToHost(QHostAddress::LocalHost, m_targetPort);
    }
}

} // namespace velmira::test
