#pragma once

#include "support/test_ca.h"
#include "support/test_proxy.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QNetworkProxy>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSet>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QSslServer;
class QTcpSocket;

namespace velmira::test {

using FakeHeaders = QList<QPair<QByteArray, QByteArray>>;

// A gzip stream that decodes to at least `decodedBytes` zero bytes, made in
// milliseconds however large the decoded size.
QByteArray gzipOfZeros(qint64 decodedBytes);
// `bytes` compressed as one gzip stream.
QByteArray gzipOf(QByteArrayView bytes);

// A request as one of the fakes received it.
struct RecordedRequest {
    QByteArray method;
    QUrl url; // scheme, host and port as the client addressed them, path and query
    FakeHeaders headers;
    QByteArray body;

    QString path() const { return url.path(); }
    // First value of the header, compared without regard to case; empty when absent.
    QByteArray header(QByteArrayView name) const;
    bool hasHeader(QByteArrayView name) const;
};

// The answer side of one request. Handlers may answer at once or later, in
// pieces, slowly, or not at all, and may cut the connection.
class FakeExchange : public std::enable_shared_from_this<FakeExchange> {
public:
    FakeExchange(RecordedRequest request, QTcpSocket *socket);

    const RecordedRequest &request() const { return m_request; }

    // A complete answer with a Content-Length (unless the headers hold one).
    void respond(int status, const FakeHeaders &headers = {}, const QByteArray &body = {});
    // The status line and exactly these headers; the body follows with writeBody.
    void writeHead(int status, const FakeHeaders &headers);
    void writeBody(const QByteArray &bytes);
    // Ends a body whose length the head did not declare by closing the connection.
    void endByClosing();
    // Resets the connection at once, whatever was sent.
    void closeAbruptly();
    bool isConnected() const;
    // Runs `action` after `delay`, unless the connection is gone by then.
    void after(std::chrono::milliseconds delay, std::function<void()> action);

private:
    RecordedRequest m_request;
    QPointer<QTcpSocket> m_socket;
};

using FakeHandler = std::function<void(const std::shared_ptr<FakeExchange> &)>;

// Takes a request body piece by piece as it arrives, for bodies too large to
// hold. end() follows the last piece of a body of the declared length.
class FakeBodySink {
public:
    virtual ~FakeBodySink() = default;
    virtual void feed(QByteArrayView bytes) = 0;
    virtual void end() = 0;
};

// Gets the request's head (its recorded body stays empty) and the exchange to
// answer on; returns the sink for the body. The connection carries only this
// request: the answer should say "Connection: close".
using FakeStreamHandler = std::function<std::unique_ptr<FakeBodySink>(const std::shared_ptr<FakeExchange> &)>;

class FakeHttpServer;
class FakeTlsFront;
class FrontConnection;

// The web as a test sees it: HTTPS and plain-HTTP fakes for any host names,
// reached through the test proxy, which FakeWeb installs as the application
// proxy, and a test CA that this process trusts while FakeWeb lives. Handlers
// are registered by URL without query ("https://quorel.zuvi.test/my/"); a port
// other than the scheme's default is part of the URL
// ("https://gateway.zuvi.test:6538/v1/x"). Unregistered URLs answer 404.
class FakeWeb : public QObject {
    Q_OBJECT
public:
    // The HTTPS certificate covers "*.zuvi.test", "zuvi.test" and `extraHosts`.
    explicit FakeWeb(const QStringList &extraHosts = {}, QObject *parent = nullptr);
    ~FakeWeb() override;

    void on(const QString &url, FakeHandler handler);
    // Serves `url` with a handler that reads the body as it arrives. From then
    // on the HTTPS connections to the URL's host end in a front of FakeWeb's
    // own, which reads each request's head and passes every other request on
    // to the handlers of on(), one request per connection.
    void onStream(const QString &url, FakeStreamHandler handler);
    // Every URL below `urlPrefix` (which ends in "/") not registered exactly.
    void onPrefix(const QString &urlPrefix, FakeHandler handler);
    // After each answer to `url`, a moment later, `bytes` follow on the same
    // connection as a segment of their own: a server whose framing is off,
    // or one that smuggles an answer nobody asked for.
    void followAnswers(const QString &url, QByteArray bytes) { m_followers.insert(routeKey(QUrl(url)), std::move(bytes)); }
    // The HTTPS server of `host` presents a certificate that nobody trusts.
    void serveUntrustedTls(const QString &host);
    // Tunnels to `host` are accepted by the proxy but never opened.
    void stallConnections(const QString &host) { m_proxy->stallTunnels(host); }

    // The plain-HTTP fake's loopback port, for a client that talks to it
    // without the proxy ("http://127.0.0.1:<port>/…", the handlers registered
    // under that URL): its connections stay open from one request to the
    // next, which the proxy's forwarding never lets them do.
    quint16 directHttpPort() const;

    const QList<RecordedRequest> &requests() const { return m_requests; }
    QList<RecordedRequest> requestsTo(const QString &url) const;
    void clearRequests() { m_requests.clear(); }
    TestProxy &proxy() { return *m_proxy; }
    const TestCertificateAuthority &authority() const { return m_ca; }

    // Ready-made handlers.
    static FakeHandler reply(int status, const FakeHeaders &headers = {}, const QByteArray &body = {});
    static FakeHandler redirect(int status, const QByteArray &location, const FakeHeaders &extra = {});
    // Declares the full length, sends the body in pieces of `chunk` bytes
    // every `interval`.
    static FakeHandler trickle(const QByteArray &body, int chunk, std::chrono::milliseconds interval,
                               const FakeHeaders &headers = {});
    // Sends the head (declaring `declaredLength`) and `firstPart`, then nothing.
    static FakeHandler stallAfter(const QByteArray &firstPart, qint64 declaredLength, const FakeHeaders &headers = {},
                                  int status = 200);
    // Sends the head (declaring `declaredLength`) and `firstPart`, then resets the connection.
    static FakeHandler resetAfter(const QByteArray &firstPart, qint64 declaredLength);
    // A body without declared length that never ends: `chunk` every `interval`.
    static FakeHandler endless(const QByteArray &chunk, std::chrono::milliseconds interval,
                               const FakeHeaders &headers = {}, int status = 200);
    // Never answers.
    static FakeHandler silence();

    // Ways the framing of a body breaks after its first piece arrived whole.
    enum class BrokenFraming {
        BadChunkSize,           // the next chunk-size line is not hexadecimal; the connection stays open
        OverflowingChunkSize,   // the next chunk size has more digits than any length; stays open
        MissingChunkTerminator, // the chunk's data runs on past its size; stays open
        ClosedInsideChunk,      // the connection closes halfway through the first chunk
        ShorterThanDeclared,    // a declared Content-Length twice the body, then the connection closes
        // The head folds its framing ("Transfer-Encoding:" CRLF SP "chunked"), the
        // body is chunked and whole, then the connection closes properly.
        FoldedChunked,
        // No length and no chunks: the body ends at the close, and the connection
        // closes after the piece without TLS's close_notify (a cut, not an end).
        ClosedWithoutCloseNotify,
    };
    // A 200 answer with `headers` whose body, `firstPiece`, breaks as `how` says.
    static FakeHandler brokenBody(BrokenFraming how, const QByteArray &firstPiece, const FakeHeaders &headers = {});
    // A 200 answer with `headers` and a gzip-encoded body that decodes to at least
    // `decodedBytes` zero bytes: a compression bomb (2 GiB travel as 2 MB).
    // With `layers` above 1 the stream is gzipped again that many times over
    // and the answer says so ("gzip, gzip"): 2 GiB then travel as a few KB.
    static FakeHandler gzipBomb(qint64 decodedBytes, const FakeHeaders &headers = {}, int layers = 1);

private:
    friend class FakeHttpServer;
    friend class FakeTlsFront;
    friend class FrontConnection;
    void dispatch(const std::shared_ptr<FakeExchange> &exchange);
    static QString routeKey(const QUrl &url);

    TestCertificateAuthority m_ca;
    QStringList m_certificateNames;
    QSslConfiguration m_previousTls;
    QNetworkProxy m_previousProxy;
    std::unique_ptr<FakeHttpServer> m_https;
    std::unique_ptr<FakeHttpServer> m_http;
    std::unique_ptr<FakeHttpServer> m_untrusted;
    // Plain HTTP that records requests as HTTPS: what the front passes on to.
    std::unique_ptr<FakeHttpServer> m_behindFront;
    std::unique_ptr<FakeTlsFront> m_front;
    QSet<QString> m_frontHosts;
    QHash<QString, FakeStreamHandler> m_streamHandlers;
    std::unique_ptr<TestProxy> m_proxy;
    QSet<QString> m_untrustedHosts;
    QHash<QString, FakeHandler> m_handlers;
    QHash<QString, QByteArray> m_followers;
    QList<QPair<QString, FakeHandler>> m_prefixHandlers;
    QList<RecordedRequest> m_requests;
};

} // namespace velmira::test
