#pragma once

#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

namespace velmira::test {

// A loopback listener that only counts connections: a page that must never
// fetch what a text names (an image, a link) points that text here.
struct CountingListener {
    QTcpServer server;
    int connections = 0;

    CountingListener()
    {
        server.listen(QHostAddress::LocalHost);
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                ++connections;
                socket->close();
            }
        });
    }
    QString url(const QString &path = QStringLiteral("/x.png")) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(server.serverPort()).arg(path);
    }
};

} // namespace velmira::test
