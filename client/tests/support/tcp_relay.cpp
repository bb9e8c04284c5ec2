#include "support/tcp_relay.h"

#include <stdexcept>

namespace velmira::test {

TcpRelay::TcpRelay(quint16 targetPort, QObject *parent) : QObject(parent), m_targetPort(targetPort)
{
    if (!m_server.listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("the relay cannot listen");
    connect(&m_server, &QTcpServer::newConnection, this, &TcpRelay::accept);
}

void TcpRelay::accept()
{
    while (QTcpSocket *client = m_server.nextPendingConnection()) {
        ++m_accepted;
        client->setParent(this);
        if (m_stall)
            continue; // kept open, never answered
        auto *upstream = new QTcpSocket(this);
        QPointer<QTcpSocket> down(client);
        QPointer<QTcpSocket> up(upstream);
        auto cut = [down, up] {
            if (down)
                down->abort();
            if (up)
                up->abort();
        };
        connect(client, &QTcpSocket::readyRead, this, [this, down, up, cut] {
            if (!down)
                return;
            if (m_cutArmed) {
                m_cutArmed = false;
                down->readAll();
                cut();
                return;
            }
            if (up && up->state() == QAbstractSocket::ConnectedState)
                up->write(down->readAll());
        });
        connect(upstream, &QTcpSocket::connected, this, [down, up] {
            if (down && up && down->bytesAvailable())
                up->write(down->readAll());
        });
        connect(upstream, &QTcpSocket::readyRead, this, [down, up] {
            if (down && up)
                down->write(up->readAll());
        });
        connect(client, &QTcpSocket::disconnected, this, cut);
        connect(upstream, &QTcpSocket::disconnected, this, cut);
        upstream->connectToHost(QHostAddress::LocalHost, m_targetPort);
    }
}

} // namespace velmira::test
