// The acceptance bridge's HTTP server over cpp-httplib: the only code that
// links it. Built as a library the bridge loads when it starts.

#include "assistant/services/acceptance_http_server.h"

#include <QtGlobal>

#include <httplib.h>

#include <chrono>
#include <thread>

namespace velmira {

namespace {

// Shows a cpp-httplib request through the bridge's own interface. It copies nothing and keeps a
// reference and a pointer to the library's objects, so it must not outlive the handler call it is
// made for.
class HttplibRequest final : public AcceptanceHttpRequest {
public:
    HttplibRequest(const httplib::Request &request, const httplib::ContentReader *reader)
        : m_request(request), m_reader(reader)
    {
    }

    std::string remoteAddress() const override { return m_request.remote_addr; }

    std::optional<std::string> header(const char *name) const override
    {
        // get_header_value gives empty text for a missing header, so presence is asked first to
        // keep a missing header apart from an empty one.
        if (!m_request.has_header(name))
            return std::nullopt;
        return m_request.get_header_value(name);
    }

    void readBody(const std::function<bool(const char *data, std::size_t length)> &sink) const override
    {
        // Without a reader, as for GET routes and the screen, the sink is simply never called. The
        // sink's false is passed on to the library, which then stops reading.
        if (m_reader)
            (*m_reader)([&sink](const char *data, size_t length) { return sink(data, length); });
    }

private:
    const httplib::Request &m_request;
    const httplib::ContentReader *m_reader;
};

void send(httplib::Response &res, const AcceptanceHttpReply &reply)
{
    res.status = reply.status;
    res.set_header("cache-control", "no-store");
    res.set_header("Connection", "close");
    res.set_content(reply.body, "application/json; charset=utf-8");
}

// Routes are registered in the constructor, listen() binds and starts the thread, and stop() or
// the destructor ends it. The handlers run on the library's threads while the routes are only
// read.
class HttplibServer final : public AcceptanceHttpServer {
public:
    explicit HttplibServer(AcceptanceHttpRoutes routes) : m_routes(std::move(routes)) { install(); }

    ~HttplibServer() override { stop(); }

    int listen() override
    {
        // Binding happens on the caller's thread, so the port is known and a failure can be
        // returned before any thread exists.
        const int port = m_http.bind_to_any_port("127.0.0.1");
        if (port <= 0)
            return 0;
        m_thread = std::thread([this] { m_http.listen_after_bind(); });
        // A stop before the loop runs would be lost and the join would hang.
        for (int waited = 0; !m_http.is_running() && waited < 5000; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return port;
    }

    void stop() override
    {
        // May be called more than once: after the first join the thread is no longer joinable. The
        // destructor relies on this, because destroying a std::thread that is still joinable ends
        // the program.
        m_http.stop();
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    void install()
    {
        // One request per connection: every answer ends with the connection.
        m_http.set_keep_alive_max_count(1);
        // The screen is optional, and calling an empty std::function would throw.
        if (m_routes.screen) {
            m_http.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
                // Made without a reader, so the screen can judge the address and headers but not
                // the body.
                const std::optional<AcceptanceHttpReply> answer = m_routes.screen(HttplibRequest(req, nullptr));
                if (!answer)
                    return httplib::Server::HandlerResponse::Unhandled;
                send(res, *answer);
                return httplib::Server::HandlerResponse::Handled;
            });
        }
        // The library rewrites every answer of 400 or more through this
        // handler; only an unrouted request arrives here without a body.
        m_http.set_error_handler(
            httplib::Server::HandlerWithResponse([this](const httplib::Request &, httplib::Response &res) {
                if (!res.body.empty())
                    return httplib::Server::HandlerResponse::Unhandled;
                send(res, m_routes.notFound);
                return httplib::Server::HandlerResponse::Handled;
            }));
        for (const auto &route : m_routes.get) {
            // The pointer stays valid because m_routes is const and lives in this object; its
            // vectors cannot grow and move their elements.
            const AcceptanceHttpRoutes::Handler *handler = &route.second;
            m_http.Get(route.first, [handler](const httplib::Request &req, httplib::Response &res) {
                send(res, (*handler)(HttplibRequest(req, nullptr)));
            });
        }
        for (const auto &route : m_routes.post) {
            const AcceptanceHttpRoutes::Handler *handler = &route.second;
            // The overload with a ContentReader leaves the body unread until the handler asks for
            // it, so a handler can refuse a request by its headers first.
            m_http.Post(route.first, [handler](const httplib::Request &req, httplib::Response &res,
                                               const httplib::ContentReader &reader) {
                send(res, (*handler)(HttplibRequest(req, &reader)));
            });
        }
    }

    // Declared before the server and the thread, so it is destroyed after them and the handler
    // pointers stay good to the end.
    const AcceptanceHttpRoutes m_routes;
    httplib::Server m_http;
    std::thread m_thread;
};

} // namespace

} // namespace velmira

// The C linkage keeps the symbol's name plain so it can be looked up at run time. The routes are
// copied into the server, so the caller's own may go afterwards; the pointer itself must not be
// null.
extern "C" Q_DECL_EXPORT velmira::AcceptanceHttpServer *velmira_acceptance_server(const velmira::AcceptanceHttpRoutes *routes)
{
    return new velmira::HttplibServer(*routes);
}
