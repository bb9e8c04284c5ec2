// Peak memory of a download from a server that sends as fast as loopback
// allows: an accepted 1 GiB file with a declared length, a 10 GB body
// without one that the 1 GiB cap refuses, and two compression bombs the cap
// refuses as well: 4 GiB of zeros in gzip (4 MB on the wire) and 4 GiB under
// "gzip, gzip" (a few KB). Each download runs in a child
// process of its own, which reports its resident-memory high-water mark
// (VmHWM) before and after and the time the download took; this process
// serves the bodies. The aim is less
// than 64 MiB of growth for either; the run fails above it.
//
//   bench_download_memory            both scenarios, figures on stdout
//   bench_download_memory --child URL FOLDER   one download (used internally)
#include "core/clock.h"
#include "core/platform_error.h"
#include "services/native_actions.h"
#include "support/async_test.h"
#include "support/fake_external_opener.h"
#include "support/fake_known_folders.h"
#include "support/fake_web.h"
#include "support/process_status.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QFile>
#include <QNetworkProxy>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <cstdio>
#include <optional>

using namespace velmira;

namespace {

constexpr qint64 kMiB = qint64(1) << 20;
constexpr qint64 kGrowthAim = 64 * kMiB;


int runChild(const QString &url, const QString &folder)
{
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    test::FakeExternalOpener opener;
    test::FakeKnownFolders folders(folder);
    NativeActions actions(opener, folders, SystemClock::instance());
    const qint64 before = velmira::test::processMemoryKib("VmHWM");
    QString outcome;
    QElapsedTimer elapsed;
    elapsed.start();
    try {
        const QString saved = test::awaitTask(actions.downloadFile(url, {}, {}, QStringLiteral("body.bin"), {}),
                                              600000);
        outcome = QStringLiteral("saved %1 bytes").arg(QFileInfo(saved).size());
        QFile::remove(saved);
    } catch (const PlatformError &error) {
        outcome = error.code();
    } catch (const std::exception &error) {
        outcome = QString::fromUtf8(error.what());
    }
    const qint64 after = velmira::test::processMemoryKib("VmHWM");
    std::printf("%lld %lld %s in %lld ms\n", before, after, qPrintable(outcome), elapsed.elapsed());
    return 0;
}

// Serves GET /declared (1 GiB with Content-Length) and GET /endless (10 GB,
// no length, closed at the end), keeping at most a few MiB queued per socket,
// and GET /bomb and /stacked-bomb, compressed whole.
class BodyServer : public QObject {
public:
    BodyServer()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                serve(socket);
        });
    }
    quint16 port() const { return m_server.serverPort(); }

private:
    void serve(QTcpSocket *socket)
    {
        auto request = std::make_shared<QByteArray>();
        auto left = std::make_shared<qint64>(-1);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, socket, [=] {
            if (*left >= 0)
                return;
            request->append(socket->readAll());
            if (!request->contains("\r\n\r\n"))
                return;
            for (const auto &[path, encoding, body] : {std::tuple{"GET /bomb ", "gzip", &m_bomb},
                                                       std::tuple{"GET /stacked-bomb ", "gzip, gzip", &m_stacked}}) {
                if (request->startsWith(path)) {
                    *left = 0;
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Encoding: "
                                  + QByteArray(encoding) + "\r\nContent-Length: " + QByteArray::number(body->size())
                                  + "\r\n\r\n" + *body);
                    return;
                }
            }
            const bool declared = request->startsWith("GET /declared ");
            *left = declared ? (qint64(1) << 30) : qint64(10'000'000'000);
            QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
            head += declared ? "Content-Length: " + QByteArray::number(*left) + "\r\n" : "Connection: close\r\n";
            socket->write(head + "\r\n");
            fill(socket, left);
        });
        connect(socket, &QTcpSocket::bytesWritten, socket, [=] { fill(socket, left); });
    }

    void fill(QTcpSocket *socket, const std::shared_ptr<qint64> &left)
    {
        while (*left > 0 && socket->bytesToWrite() < 4 * kMiB && socket->state() == QAbstractSocket::ConnectedState) {
            const qint64 n = std::min(*left, qint64(m_chunk.size()));
            socket->write(m_chunk.constData(), n);
            *left -= n;
        }
        if (*left == 0 && socket->bytesToWrite() == 0)
            socket->disconnectFromHost();
    }

    QTcpServer m_server;
    const QByteArray m_chunk = QByteArray(kMiB, 'v');
    const QByteArray m_bomb = test::gzipOfZeros(qint64(4) << 30);
    const QByteArray m_stacked = test::gzipOf(test::gzipOfZeros(qint64(4) << 30));
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 4 && args[1] == QLatin1String("--child"))
        return runChild(args[2], args[3]);

    BodyServer server;
    QTemporaryDir folder(QDir::current().filePath(QStringLiteral("bench-download-XXXXXX")));
    bool withinAim = true;
    const struct {
        const char *name;
        const char *path;
    } scenarios[] = {{"accepted 1 GiB, declared length", "/declared"},
                     {"refused 10 GB, no length", "/endless"},
                     {"refused gzip bomb, 4 GiB decoded", "/bomb"},
                     {"refused gzip, gzip bomb, 4 GiB decoded", "/stacked-bomb"}};
    for (const auto &scenario : scenarios) {
        QProcess child;
        child.start(app.applicationFilePath(),
                    {QStringLiteral("--child"),
                     QStringLiteral("http://127.0.0.1:%1%2").arg(server.port()).arg(QLatin1String(scenario.path)),
                     folder.path()});
        QEventLoop loop;
        QObject::connect(&child, &QProcess::finished, &loop, &QEventLoop::quit);
        loop.exec();
        const QList<QByteArray> report = child.readAllStandardOutput().trimmed().split(' ');
        if (report.size() < 3) {
            std::printf("%s: the child reported nothing (%s)\n", scenario.name, child.readAllStandardError().constData());
            withinAim = false;
            continue;
        }
        const qint64 growth = (report[1].toLongLong() - report[0].toLongLong()) * 1024;
        std::printf("%s: %s; peak resident growth %.1f MiB (aim < %lld MiB)\n", scenario.name,
                    report.mid(2).join(' ').constData(), double(growth) / double(kMiB), kGrowthAim / kMiB);
        withinAim = withinAim && growth < kGrowthAim;
    }
    return withinAim ? 0 : 1;
}
