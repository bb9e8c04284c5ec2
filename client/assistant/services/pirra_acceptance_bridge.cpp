/*
 * Runs a token-protected local HTTP server that lets an outside process ask the assistant
 * questions and read its status. Worker threads screen and parse a request, queue the work on the
 * bridge's own thread, and block on a future until a reply is settled. Starting checks the
 * discovery path, listens, and then publishes the port and token in a file moved into place
 * complete. Closing first answers the waiting workers, then stops the HTTP server, and removes the
 * file if its token still matches. The pending list and the closing flag share one mutex, which
 * keeps a request from slipping in during the close.
 */
#include "assistant/services/pirra_acceptance_bridge.h"

#include "core/detached_task.h"
#include "core/instant.h"
#include "core/json_writer.h"
#include "core/logging.h"
#include "platform/known_folders.h"
#include "core/loadable_library.h"
#include "platform/private_folder.h"
#include "assistant/services/acceptance_http_server.h"
#include "services/installation_id.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QPointer>
#include <QStringDecoder>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

namespace velmira {

namespace {

// Counted in bytes and applied twice in turn(): to the declared Content-Length and to the bytes
// really received.
constexpr qsizetype kMaxTurnBody = 16384;
constexpr char kServerLibrary[] = "velmira_acceptance_server";
constexpr char kServerEntry[] = "velmira_acceptance_server";

using Reply = AcceptanceHttpReply;

std::string errorBody(const QString &code, const QString &message)
{
    JsonWriter writer;
    writer.beginObject().member(u"error", code).member(u"message", message).endObject();
    return writer.toUtf8().toStdString();
}

Reply refusal(const PirraAcceptanceException &e)
{
    return Reply{e.httpStatus(), errorBody(e.code(), e.message())};
}

// The fixed text stands in for unexpected exceptions and for requests cut off by closing, so
// internal details do not reach the client.
Reply bridgeFailure()
{
    return Reply{500, errorBody(QStringLiteral("bridge_failure"), QStringLiteral("Pirra验收桥执行失败。"))};
}

PirraAcceptanceException refused(const char *code, const QString &message, int status)
{
    return PirraAcceptanceException(QString::fromLatin1(code), message, status);
}

// "schema_version" 1 followed by the members of `object`, in their order.
std::string withSchemaVersion(const JsonValue &object)
{
    JsonWriter writer;
    writer.beginObject().member(u"schema_version", 1);
    for (const JsonValue::Member &member : object.members()) {
        writer.key(member.first);
        member.second.writeJson(writer);
    }
    writer.endObject();
    return writer.toUtf8().toStdString();
}

// A missing header and an empty one both come back as an empty array, so callers cannot tell them
// apart.
QByteArray headerValue(const AcceptanceHttpRequest &request, const char *name)
{
    return QByteArray::fromStdString(request.header(name).value_or(std::string()));
}

// Walks the longer text whatever the inputs, so the time taken tells nothing
// about where a guessed token went wrong.
bool constantTimeEquals(const QByteArray &a, const QByteArray &b)
{
    const qsizetype length = std::max(a.size(), b.size());
    // A length mismatch counts as a difference from the outset. Shorter input is padded with zeros
    // below, so without this "ab" would equal "ab" followed by a zero byte.
    unsigned difference = a.size() == b.size() ? 0u : 1u;
    for (qsizetype i = 0; i < length; ++i) {
        const unsigned x = i < a.size() ? quint8(a.at(i)) : 0u;
        const unsigned y = i < b.size() ? quint8(b.at(i)) : 0u;
        difference |= x ^ y;
    }
    return difference == 0;
}

// Drops parameters and case: "Application/JSON; charset=utf-8" becomes "application/json".
QString mimeTypeOf(const QByteArray &contentType)
{
    return QString::fromUtf8(contentType).section(u';', 0, 0).trimmed().toLower();
}

} // namespace

// Parses strictly, on the worker thread, before anything reaches the assistant. Unreadable UTF-8
// or JSON gives "invalid_json"; readable JSON of the wrong shape gives "invalid_request"; both
// carry status 400.
PirraAcceptanceTurnRequest PirraAcceptanceTurnRequest::fromJson(const QByteArray &body)
{
    // Stateless makes a sequence cut off at the end of the body an error instead of state kept for
    // a next chunk. The decoding happens on conversion to QString, so hasError() means something
    // only after the next statement.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    const QString text = decoder.decode(body);
    const auto invalidJson = [] {
        return refused("invalid_json", QStringLiteral("Pirra验收请求 JSON 无效。"), 400);
    };
    if (decoder.hasError())
        throw invalidJson();
    const std::optional<JsonValue> parsed = JsonValue::parse(QStringView(text));
    if (!parsed)
        throw invalidJson();
    if (!parsed->isObject())
        throw refused("invalid_request", QStringLiteral("Pirra验收请求必须是 JSON 对象。"), 400);
    const auto invalid = [] { return refused("invalid_request", QStringLiteral("Pirra验收请求格式无效。"), 400); };
    const JsonValue &prompt = parsed->value(u"prompt");
    // The limit counts UTF-16 units before trimming: 3999 letters and two trailing spaces make
    // 4001 and are refused, though the trimmed prompt would fit.
    if (!prompt.isString() || prompt.toString().size() > 4000 || prompt.toString().trimmed().isEmpty())
        throw invalid();
    // An omitted flag means true, matching the struct's defaults; a present value of another type,
    // such as 1 or "true", is refused rather than converted.
    const auto flag = [&](QStringView key) {
        const JsonValue &value = parsed->value(key);
        if (value.isAbsent())
            return true;
        if (!value.isBool())
            throw invalid();
        return value.toBool();
    };
    PirraAcceptanceTurnRequest request;
    request.prompt = prompt.toString().trimmed();
    request.newConversation = flag(u"new_conversation");
    request.openUi = flag(u"open_ui");
    const JsonValue &mode = parsed->value(u"thinking_mode");
    // Left out, the mode stays unset so that the receiver can tell "no choice" from a named one.
    // Names must match exactly, so "High" is refused.
    if (!mode.isAbsent()) {
        const QString name = mode.toString();
        if (!mode.isString() || (name != u"low" && name != u"medium" && name != u"high"))
            throw invalid();
        request.thinkingMode = name;
    }
    return request;
}

// The server side: the HTTP server's worker threads take requests and hand each
// to the user-interface thread, where the assistant lives, then wait for the
// answer. Closing answers every waiting request before the workers are joined,
// so a request can never hold the close up.
class PirraAcceptanceBridge::Server {
public:
    // One waiting request, shared by the worker, the queued work and the pending list, so it
    // outlives whichever lets go first.
    struct Pending {
        std::promise<Reply> promise;
        std::atomic<bool> settled{false};
        void settle(Reply reply)
        {
            // A promise may be set just once, and a second set_value() would throw. The running
            // work and stop() can both try to answer; the exchange lets the first win and drops
            // the later reply.
            if (!settled.exchange(true))
                promise.set_value(std::move(reply));
        }
    };

    Server(QObject *context, RunTurn runTurn, Status status, QString token)
        : m_context(context), m_runTurn(std::move(runTurn)), m_status(std::move(status)), m_token(std::move(token))
    {
    }

    const QString &token() const { return m_token; }
    int port() const { return m_port; }

    void listen(const QString &library)
    {
        QString failure;
        const auto entry = reinterpret_cast<VelmiraAcceptanceServerEntry>(
            resolveLoadableLibraryEntry(library, kServerEntry, &failure));
        if (!entry)
            throw std::runtime_error("the acceptance bridge cannot load its HTTP server: " + failure.toStdString());
        const AcceptanceHttpRoutes routes = this->routes();
        m_http.reset(entry(&routes));
        m_port = m_http->listen();
        if (m_port <= 0)
            throw std::runtime_error("the acceptance bridge cannot listen on 127.0.0.1");
    }

    // Sets the closing flag and takes the list in one locked step, so later requests are turned
    // away and earlier ones are found here. Settling and stopping happen outside the lock, because
    // a woken worker needs the mutex in onUiThread() before it can return.
    void stop()
    {
        std::vector<std::shared_ptr<Pending>> waiting;
        {
            std::lock_guard lock(m_mutex);
            m_closing = true;
            waiting.swap(m_pending);
        }
        // Must precede the HTTP stop: work queued on the thread that is closing cannot run
        // meanwhile, so its worker would wait forever while being joined.
        for (const std::shared_ptr<Pending> &pending : waiting)
            pending->settle(bridgeFailure());
        if (m_http)
            m_http->stop();
    }

private:
    AcceptanceHttpRoutes routes()
    {
        AcceptanceHttpRoutes routes;
        // Checks run from origin to credentials: a non-loopback address gives 403, then an Origin
        // header gives 403, then a wrong token gives 401. Returning nullopt means no refusal.
        routes.screen = [this](const AcceptanceHttpRequest &req) -> std::optional<Reply> {
            if (!QHostAddress(QString::fromStdString(req.remoteAddress())).isLoopback())
                return refusal(refused("loopback_required", QStringLiteral("Pirra验收桥只接受本机连接。"), 403));
            if (!headerValue(req, "Origin").isEmpty())
                return refusal(refused("browser_origin_rejected",
                                       QStringLiteral("Pirra验收桥不接受浏览器 Origin 请求。"), 403));
            const QByteArray expected = "Bearer " + m_token.toUtf8();
            if (!constantTimeEquals(headerValue(req, "Authorization"), expected))
                return refusal(refused("unauthorized", QStringLiteral("Pirra验收桥鉴权失败。"), 401));
            return std::nullopt;
        };
        routes.notFound = Reply{404, errorBody(QStringLiteral("not_found"), QStringLiteral("Pirra验收桥路径不存在。"))};
        routes.get.emplace_back("/v1/status", [this](const AcceptanceHttpRequest &) {
            return onUiThread([this](const std::shared_ptr<Pending> &pending) {
                // This runs from the event loop, where an escaping exception would have no handler
                // here and would leave the worker waiting, so failures are turned into a reply.
                try {
                    pending->settle(Reply{200, withSchemaVersion(m_status())});
                } catch (...) {
                    pending->settle(bridgeFailure());
                }
            });
        });
        routes.post.emplace_back("/v1/turns", [this](const AcceptanceHttpRequest &req) { return turn(req); });
        return routes;
    }

    // Cheap checks come first and the turn is claimed before the body is read, so a competing
    // request is refused without its body being collected.
    Reply turn(const AcceptanceHttpRequest &req)
    {
        const PirraAcceptanceException busy =
            refused("turn_in_progress", QStringLiteral("已有一轮Pirra验收问题正在执行。"), 409);
        // An early answer for the common busy case, which claims nothing; a request then refused
        // for its content type never blocks another turn.
        if (m_turnInProgress.load())
            return refusal(busy);
        if (mimeTypeOf(headerValue(req, "Content-Type")) != u"application/json")
            return refusal(refused("json_required", QStringLiteral("Pirra验收桥只接受 JSON 请求。"), 415));
        bool expected = false;
        // Two requests can both pass the earlier load; the compare-exchange lets exactly one
        // change false to true, and the other gets 409.
        if (!m_turnInProgress.compare_exchange_strong(expected, true))
            return refusal(busy);
        // Releases the turn on every way out below, early refusals and exceptions included.
        // Declared only after the claim succeeded, so a refused request cannot clear another's
        // flag.
        struct Clear {
            std::atomic<bool> &flag;
            ~Clear() { flag.store(false); }
        } clear{m_turnInProgress};

        const PirraAcceptanceException tooLarge =
            refused("request_too_large", QStringLiteral("Pirra验收请求过大。"), 413);
        // Refuses by the declared size before reading: 16384 passes, 16385 or a non-number gives
        // 413. The header may be absent, so the received bytes are counted as well.
        if (const std::optional<std::string> header = req.header("Content-Length")) {
            const QByteArray declared = QByteArray::fromStdString(*header);
            bool ok = false;
            const qint64 length = declared.trimmed().toLongLong(&ok);
            if (!ok || length > kMaxTurnBody)
                return refusal(tooLarge);
        }
        QByteArray body;
        bool overflow = false;
        req.readBody([&](const char *data, size_t length) {
            // Tested before appending, so the buffer never exceeds the limit: with 16000 bytes
            // held, a chunk of 400 would make 16400 and is dropped.
            if (body.size() + qsizetype(length) > kMaxTurnBody) {
                overflow = true;
                return false;
            }
            body.append(data, qsizetype(length));
            return true;
        });
        if (overflow)
            return refusal(tooLarge);
        PirraAcceptanceTurnRequest request;
        try {
            request = PirraAcceptanceTurnRequest::fromJson(body);
        } catch (const PirraAcceptanceException &e) {
            return refusal(e);
        }
        return onUiThread([this, request](const std::shared_ptr<Pending> &pending) {
            // The coroutine lambda captures nothing and takes its data as parameters, which are
            // copied into the coroutine frame. Captures would live in the temporary lambda object,
            // gone while the turn is still suspended.
            startDetached([](RunTurn run, PirraAcceptanceTurnRequest request,
                           std::shared_ptr<Pending> pending) -> QCoro::Task<> {
                try {
                    const JsonValue answer = co_await run(std::move(request));
                    pending->settle(Reply{200, withSchemaVersion(answer)});
                } catch (const PirraAcceptanceException &e) {
                    // A refusal raised by the turn keeps its own code and status; other exceptions
                    // become the general 500.
                    pending->settle(refusal(e));
                } catch (...) {
                    pending->settle(bridgeFailure());
                }
            }(m_runTurn, request, pending), lcAssistant, "fromJson");
        });
    }

    // Runs `work` on the user-interface thread and waits for what it settles.
    Reply onUiThread(std::function<void(const std::shared_ptr<Pending> &)> work)
    {
        auto pending = std::make_shared<Pending>();
        std::future<Reply> answer = pending->promise.get_future();
        {
            // Checking the flag and joining the list under one lock leaves no gap: either stop()
            // finds this request in the list, or this request sees the flag.
            std::lock_guard lock(m_mutex);
            if (m_closing)
                return bridgeFailure();
            m_pending.push_back(pending);
        }
        // The work is queued rather than called, since the caller is a worker thread. The lambda
        // holds its own share of the pending entry, which keeps it valid if the worker has already
        // been answered by stop().
        QPointer<QObject> context = m_context;
        const bool queued = context && QMetaObject::invokeMethod(
                                           context.data(), [work, pending] { work(pending); }, Qt::QueuedConnection);
        // With nothing queued, nobody else would settle the request and the wait below would not
        // end.
        if (!queued)
            pending->settle(bridgeFailure());
        Reply reply = answer.get();
        std::lock_guard lock(m_mutex);
        // Does nothing if stop() has already taken the list.
        std::erase(m_pending, pending);
        return reply;
    }

    QPointer<QObject> m_context;
    RunTurn m_runTurn;
    Status m_status;
    const QString m_token;
    std::unique_ptr<AcceptanceHttpServer> m_http;
    int m_port = 0;
    std::atomic<bool> m_turnInProgress{false};
    // Guards m_closing and m_pending together; the turn flag is atomic and needs no lock.
    std::mutex m_mutex;
    bool m_closing = false;
    std::vector<std::shared_ptr<Pending>> m_pending;
};

PirraAcceptanceBridge::PirraAcceptanceBridge(PirraAcceptanceBridgeConfig config, RunTurn runTurn, Status status,
                                             QString temporaryFolder, QObject *parent)
    : QObject(parent), m_config(std::move(config)), m_runTurn(std::move(runTurn)), m_status(std::move(status)),
      m_temporaryFolder(temporaryFolder.isEmpty() ? SystemKnownFolders::instance().privateTemporary()
                                                  : std::move(temporaryFolder)),
      m_serverLibrary(QString::fromLatin1(kServerLibrary))
{
}

// Takes effect at the next start(), which is where the name is read; a server already listening is
// unaffected.
void PirraAcceptanceBridge::setServerLibrary(QString name)
{
    m_serverLibrary = std::move(name);
}

// The bridge is also the context of the queued work, and Qt discards calls queued for a destroyed
// object. Stopping here answers their workers first. Removing the discovery file is left to
// close().
PirraAcceptanceBridge::~PirraAcceptanceBridge()
{
    if (const std::shared_ptr<Server> server = std::exchange(m_server, nullptr))
        server->stop();
}

std::optional<QString> PirraAcceptanceBridge::baseUrl() const
{
    if (!m_server)
        return std::nullopt;
    return QStringLiteral("http://127.0.0.1:%1").arg(m_server->port());
}

// Validates the path before opening a port and publishes the file last, so a reader finding it can
// already connect. A call while started returns at once.
QCoro::Task<> PirraAcceptanceBridge::start()
{
    if (m_server)
        co_return;
    const QString path = m_config.discoveryFilePath;
    const QFileInfo file(path);
    // exists() follows links and is false for a dangling one, hence the separate link test.
    if (file.exists() || file.isSymLink())
        throw refused("discovery_exists", QStringLiteral("Pirra验收桥发现文件已存在。"), 409);
    // The token in the file opens the assistant's context: the folder must be
    // one only this user can read. On a fresh home it does not exist yet, and
    // neither may the folders above it; they are made private before the
    // discovery file's folder is looked for.
    QString temporary = QDir::cleanPath(m_temporaryFolder);
    // The result is held back until the combined test below, so a missing discovery folder is
    // reported under its own code first.
    const bool privateFolder = ensurePrivateFolder(temporary);
    const QFileInfo parent(file.absolutePath());
    if (!parent.isDir())
        throw refused("discovery_parent_missing", QStringLiteral("Pirra验收桥发现目录不存在。"), 409);
    // Resolves links and ".." on both sides so that the prefix test compares real locations. A
    // path that does not exist resolves to an empty string.
    temporary = QFileInfo(temporary).canonicalFilePath();
    QString resolvedParent = parent.canonicalFilePath();
    // The closing slash makes the prefix end at a folder boundary: "/tmp/a" would match "/tmp/ab",
    // but "/tmp/a/" does not match "/tmp/ab/". The folder itself still passes.
    if (!temporary.endsWith(u'/'))
        temporary += u'/';
    if (!resolvedParent.endsWith(u'/'))
        resolvedParent += u'/';
    // An unresolved folder became "/" above, as would the root itself; the size test rejects both,
    // since that prefix would match every absolute path.
    if (!privateFolder || temporary.size() <= 1 || !resolvedParent.startsWith(temporary))
        throw refused("unsafe_discovery_path", QStringLiteral("Pirra验收桥发现文件必须位于系统临时目录。"), 409);

    // A new token is made per start. The server becomes a member only after listen() succeeds, so
    // a failure there leaves the bridge not started.
    auto server = std::make_shared<Server>(this, m_runTurn, m_status, createInstallationId());
    server->listen(m_serverLibrary);
    m_server = server;

    const qint64 pid = QCoreApplication::applicationPid();
    const Instant now = Instant::fromDateTime(QDateTime::currentDateTimeUtc());
    JsonWriter writer;
    writer.beginObject()
        .member(u"schema_version", 1)
        .member(u"base_url", QStringLiteral("http://127.0.0.1:%1").arg(server->port()))
        .member(u"token", server->token())
        .member(u"pid", pid)
        .member(u"started_at", now)
        .endObject();
    // Written beside the target so the rename stays in one folder and readers never meet a
    // half-written file; process id and microseconds keep the name distinct.
    const QString sibling = path + QStringLiteral(".tmp.%1.%2").arg(pid).arg(now.micros());
    bool written = false;
    {
        QFile out(sibling);
        // Created anew (never through a planted link), readable by this user only.
        if (out.open(QIODevice::WriteOnly | QIODevice::NewOnly)
            && out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
            const QByteArray bytes = writer.toUtf8();
            // Needs the full byte count and a successful flush; a failed open or permission change
            // also leaves the flag false.
            written = out.write(bytes) == bytes.size() && out.flush();
        }
    }
    // The rename refuses a file or link that appeared at the path meanwhile.
    if (!written || !QFile::rename(sibling, path)) {
        // Undoes the start: the temporary file goes, baseUrl() is empty again, and the local
        // pointer keeps the server alive while it stops.
        QFile::remove(sibling);
        m_server.reset();
        server->stop();
        throw std::runtime_error("the acceptance bridge cannot write its discovery file");
    }
}

QCoro::Task<> PirraAcceptanceBridge::close()
{
    // Taking the pointer first makes a repeated close() a no-op and baseUrl() empty at once.
    const std::shared_ptr<Server> server = std::exchange(m_server, nullptr);
    if (!server)
        co_return;
    server->stop();
    // Another run's file (another token) stays.
    QFile file(m_config.discoveryFilePath);
    if (!QFileInfo(file).isSymLink() && file.open(QIODevice::ReadOnly)) {
        // Reads at most 65536 bytes; a file that is cut off, unparsable or without the matching
        // token is left in place.
        const std::optional<JsonValue> stored = JsonValue::parse(file.read(65536));
        file.close();
        if (stored && stored->isObject() && stored->value(u"token").toString() == server->token())
            QFile::remove(m_config.discoveryFilePath);
    }
}

} // namespace velmira
