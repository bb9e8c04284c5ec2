#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmira {

// The HTTP side of the acceptance bridge, in a library of its own that the
// bridge loads when it starts (the HTTP library brings OpenSSL and its
// configuration with it). It knows nothing of the assistant: the bridge hands
// it the routes and answers every request itself.

// One request, valid while a handler runs on one of the server's threads.
class AcceptanceHttpRequest {
public:
    virtual std::string remoteAddress() const = 0;
    // None when the request has no such header.
    virtual std::optional<std::string> header(const char *name) const = 0;
    // Hands the body to `sink` piece by piece until it ends or `sink` returns
    // false. Only POST routes read their body, and nothing of it is read
    // before they ask.
    virtual void readBody(const std::function<bool(const char *data, std::size_t length)> &sink) const = 0;

protected:
    ~AcceptanceHttpRequest() = default;
};

// A JSON answer. Every answer says "cache-control: no-store" and ends its
// connection.
struct AcceptanceHttpReply {
    int status = 500;
    std::string body;
};

struct AcceptanceHttpRoutes {
    using Handler = std::function<AcceptanceHttpReply(const AcceptanceHttpRequest &request)>;
    // Sees every request before it is routed; an answer ends it there.
    std::function<std::optional<AcceptanceHttpReply>(const AcceptanceHttpRequest &request)> screen;
    std::vector<std::pair<std::string, Handler>> get; // path → handler
    std::vector<std::pair<std::string, Handler>> post;
    // The answer to a request no route takes.
    AcceptanceHttpReply notFound;
};

class AcceptanceHttpServer {
public:
    virtual ~AcceptanceHttpServer() = default;
    // Binds a free port of 127.0.0.1 and serves from threads of its own, one
    // request per connection; the port, or 0 when none could be bound.
    virtual int listen() = 0;
    // Stops serving and waits for the server's threads; the handlers must
    // not hold a request up any more.
    virtual void stop() = 0;
};

} // namespace velmira

// The one symbol the server's library exports: a server over `routes`, not
// yet listening, owned by the caller.
extern "C" {
using VelmiraAcceptanceServerEntry = velmira::AcceptanceHttpServer *(*)(const velmira::AcceptanceHttpRoutes *routes);
}
