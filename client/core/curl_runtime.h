#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace velmira {

// The network stack under the HTTP transport: connections, TLS, proxies and
// the wire format, on libcurl. libcurl and the TLS, LDAP, SSH and HTTP/2
// libraries it needs in turn would cost every start, also the login screen's,
// which sends nothing before it shows: the stack lives in a library of the
// program's own (velmira_curl_bridge), loaded on the transport's first
// request. The transport keeps its own rules (deadlines, caps, decoding,
// what a head means) and drives the stack through these classes.

// One request as the stack sends it.
struct HttpStackRequest {
    QByteArray url; // encoded
    QByteArray method; // upper case
    // In order; checked by the transport. An empty value of Expect or Accept
    // suppresses the stack's own header of that name.
    QList<QPair<QByteArray, QByteArray>> headers;
    // Whether a body goes out (its bytes come from HttpStackEvents::readBody).
    bool sendsBody = false;
    qint64 bodySize = 0;
    // Empty for a direct connection.
    QByteArray proxyUrl;
    QByteArray proxyUser;
    QByteArray proxyPassword;
    std::optional<std::chrono::seconds> idleConnectionTimeout;
    // On a connection of its own that is never used again.
    bool ownConnection = false;
    // DER certificates trusted beside the system's store.
    std::shared_ptr<const std::vector<QByteArray>> trustAnchors;
};

// How a transfer ended on the stack's side.
struct HttpStackResult {
    enum class Outcome {
        Done,        // the whole response came in
        Timeout,     // the stack's own time-out
        Tls,         // TLS handshake or certificate failure
        Socket,      // no connection, or a broken one
        Protocol,    // anything else the stack refused
        Aborted,     // an event handler refused to go on
        OutOfMemory, // the stack's own bound on a header line, or no memory left
    };
    Outcome outcome = Outcome::Done;
    QString detail;
    // The answer came over TLS, and whether its peer had said by then that
    // it closes the connection (close_notify). The stack takes a connection
    // closed without it for the end of a body that ends at the close.
    bool tls = false;
    bool tlsCloseNotify = false;
};

// What the stack tells about one transfer, on the thread that drives it.
// Called from inside the stack: none of them may throw.
class HttpStackEvents {
public:
    enum class Take { Taken, Pause, Refuse };

    // The request is about to go out on a connection (again, when the stack
    // sends it anew); false refuses it.
    virtual bool requestStarting() = 0;
    // Up to `room` bytes of the request body into `buffer`; how many, or -1
    // to give up.
    virtual qint64 readBody(char *buffer, qint64 room) = 0;
    // One line of a response head or of the trailers, line end included;
    // false ends the transfer.
    virtual bool headerLine(QByteArrayView line) = 0;
    // Body bytes as they came off the wire. Pause holds them (and the
    // connection) until HttpStack::resume; they come again then.
    virtual Take bodyPiece(QByteArrayView piece) = 0;
    // The transfer ended; outside any other call of the stack. The owner
    // releases the transfer here at the latest.
    virtual void finished(const HttpStackResult &result) = 0;

protected:
    ~HttpStackEvents() = default;
};

// One transfer of a stack, known only by its handle.
struct HttpStackTransfer;

// The stack of one transport, driven by this thread's event loop; its
// transfers end with it.
class HttpStack : public QObject {
public:
    using QObject::QObject;

    // Starts the transfer; `events` hears of it until release(). Throws
    // std::bad_alloc when the stack has no room, std::invalid_argument
    // (with the reason) when it refuses the request.
    virtual HttpStackTransfer *start(const HttpStackRequest &request, HttpStackEvents *events) = 0;
    // Lets a transfer that an event paused deliver again.
    virtual void resume(HttpStackTransfer *transfer) = 0;
    // Lets go of the transfer, closing its connection when it has not
    // finished; no event reaches its owner any more.
    virtual void release(HttpStackTransfer *transfer) = 0;
};

// The stack's library, loaded on the first call (from any thread).
class CurlRuntime {
public:
    // The library; nullptr when it cannot be loaded (libcurl or OpenSSL
    // missing), and loadFailure() says why.
    static CurlRuntime *load();
    static QString loadFailure();

    // A stack for one transport, child of `parent`; nullptr when the stack
    // cannot run, and `failure` says why.
    virtual HttpStack *newStack(QObject *parent, QString *failure) = 0;

protected:
    CurlRuntime() = default;
    virtual ~CurlRuntime() = default;
};

} // namespace velmira

// The one symbol the bridge exports: the runtime, made once.
extern "C" {
using VelmiraCurlRuntimeEntry = velmira::CurlRuntime *(*)();
}
