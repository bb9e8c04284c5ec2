/*
 * Sends one raw HTTP request to a loopback port from a worker thread and splits the reply into
 * status, head and JSON body. A test starts it with exchange() and hands the future to await(),
 * which keeps the caller's event loop turning until the reply is complete. Call await() once per
 * future, since it takes the result out.
 */
#pragma once

#include "core/json_value.h"

#include <QByteArray>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>

namespace velmira::test {

struct HttpAnswer {
    int status = 0;
    QByteArray head;
    JsonValue body;
};

// One raw HTTP exchange on a thread of its own (the bridge answers through
// this thread's event loop), read until the bridge closes the connection.
inline std::future<QByteArray> exchange(int port, QByteArray request)
{
    return std::async(std::launch::async, [port, request] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(quint16(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QByteArray answer;
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
            qsizetype sent = 0;
            while (sent < request.size()) {
                // With MSG_NOSIGNAL a peer that closed early makes send() fail instead of raising
                // SIGPIPE, which would end the test process.
                const ssize_t n = ::send(fd, request.constData() + sent, size_t(request.size() - sent), MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += n;
            }
            char buffer[4096];
            for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
                answer.append(buffer, n);
        }
        ::close(fd);
        return answer;
    });
}

inline HttpAnswer await(std::future<QByteArray> &future)
{
    [&] { QTRY_VERIFY_WITH_TIMEOUT(future.wait_for(std::chrono::seconds(0)) == std::future_status::ready, 20000); }();
    const QByteArray raw = future.get();
    const qsizetype split = raw.indexOf("\r\n\r\n");
    HttpAnswer answer;
    answer.head = raw.left(split);
    // In "HTTP/1.1 200 OK" the code starts at offset 9; an empty reply gives status 0.
    answer.status = raw.mid(9, 3).toInt();
    if (const auto body = JsonValue::parse(raw.mid(split + 4)))
        answer.body = *body;
    return answer;
}

} // namespace velmira::test
