/*
 * Runs an HTTP transport end to end against an in-process fake web and checks what callers see:
 * the decoded response, or an exception with a kind, a deadline and a status. A test typically
 * registers a handler per URL on the fake, sends a request through a transport, and compares both
 * the answer and what the fake recorded. Failure tests turn a finished task into its exception or
 * the name of its kind, so one table can hold bodies and failures side by side. The process-wide
 * application proxy decides where connections go, so tests that change it affect what follows
 * them. One test calls the head reader directly, and one starts this program again as a child
 * process.
 */
#include "core/http_multipart.h"
#include "core/http_response_head.h"
#include "core/http_transport.h"
#include "support/async_test.h"
#include "support/fake_web.h"
#include "support/process_status.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QNetworkProxy>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <zlib.h>

using namespace std::chrono_literals;
using velmira::HttpDeadline;
using velmira::HttpExchange;
using velmira::HttpLimits;
using velmira::HttpRequest;
using velmira::HttpResponse;
using velmira::HttpTransport;
using velmira::HttpTransportException;
using velmira::test::awaitTask;
using velmira::test::FakeExchange;
using velmira::test::FakeHeaders;
using velmira::test::FakeWeb;
using Kind = HttpTransportException::Kind;

// Declared before any test table uses them: a later declaration is a
// specialisation after instantiation, which optimised builds reject.
Q_DECLARE_METATYPE(HttpLimits)
Q_DECLARE_METATYPE(HttpDeadline)
Q_DECLARE_METATYPE(HttpTransportException::Kind)
Q_DECLARE_METATYPE(std::optional<HttpDeadline>)
Q_DECLARE_METATYPE(FakeWeb::BrokenFraming)
Q_DECLARE_METATYPE(FakeHeaders)

namespace {

// Leaves the method and body as the struct sets them, which the first test sees arrive as a GET.
// Limits left at their default name no deadline of the request's own, so the transport's defaults
// then decide.
HttpRequest get(const QString &url, HttpLimits limits = {})
{
    HttpRequest request;
    request.url = QUrl(url);
    request.limits = limits;
    return request;
}

// Turns an expected failure into a value that the test can inspect. Just the transport's exception
// is caught: another type passes through and fails the test by itself, and a task that succeeds
// ends in the runtime_error below, so a missing failure cannot go unnoticed.
template <typename T>
HttpTransportException failureOf(QCoro::Task<T> task)
{
    try {
        // The task is move-only, so it has to be handed on with std::move. Its result is dropped,
        // because reaching the next statement already means the wrong outcome.
        awaitTask(std::move(task));
    } catch (const HttpTransportException &e) {
        return e;
    }
    throw std::runtime_error("the exchange did not fail");
}

// Why a task that should have failed did not: as the test's failure text.
template <typename T>
QString kindOf(QCoro::Task<T> task)
{
    // The three outcomes become distinct texts, so a failed comparison shows what happened
    // instead: the bare name of a kind such as "socket", "other: " with the message of a different
    // exception, or "success". The handler for the transport's exception stands first so that the
    // general one cannot take it.
    try {
        awaitTask(std::move(task));
    } catch (const HttpTransportException &e) {
        return QLatin1String(velmira::toString(e.kind()));
    } catch (const std::exception &e) {
        return QStringLiteral("other: ") + QString::fromUtf8(e.what());
    }
    return QStringLiteral("success");
}

// `bytes` as a bare deflate stream, without the zlib wrapping.
QByteArray rawDeflate(const QByteArray &bytes)
{
    // Zeroed so that zlib falls back to its own allocator, which it does when the allocation
    // fields are null.
    z_stream stream{};
    // Negative window bits ask zlib for a stream with neither header nor checksum; 15 is the
    // window size as a power of two. With a positive 15 this would give the zlib format, the one
    // that the neighbouring row gets from qCompress.
    deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the largest size the output can reach, so the single deflate call with
    // Z_FINISH below has room to complete and needs no loop. The surplus is cut off afterwards by
    // total_out.
    QByteArray out(int(deflateBound(&stream, uLong(bytes.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.constData()));
    stream.avail_in = uInt(bytes.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    out.truncate(qsizetype(stream.total_out));
    deflateEnd(&stream);
    return out;
}

// Fills the body with the alphabet over and over: byte 0 is 'a', byte 25 is 'z', byte 26 is 'a'
// again. Unlike a body of one repeated letter, it shows when pieces arrive in the wrong order.
QByteArray bodyOf(int size)
{
    QByteArray body(size, 'x');
    for (int i = 0; i < size; ++i)
        body[i] = char('a' + i % 26);
    return body;
}

} // namespace

// QtTest runs each private slot as a test and calls the slot with the same name plus "_data" first
// to fill its table; the test then runs once per row. Where a test has both a fake web and a
// transport, the fake is declared first, so the transport is destroyed while its server still
// exists.
class TstHttpTransport : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void responseCarriesStatusHeadersAndBody()
    {
        FakeWeb web;
        // The route is registered without a query, yet it serves the request for "?x=1" below; the
        // query is checked on the recorded request instead.
        web.on(QStringLiteral("https://quorel.zuvi.test/my/"),
               FakeWeb::reply(200,
                              {{"Content-Type", "text/html; charset=utf-8"},
                               {"Set-Cookie", "MoodleSession=abc; path=/; HttpOnly"},
                               {"Set-Cookie", "MOODLEID1_=x%2C1; path=/; expires=Thu, 01 Jan 2099 00:00:00 GMT"},
                               {"X-Many", "1"},
                               {"X-Many", "2"}},
                              "<p>你好</p>"));
        HttpTransport transport({.defaultHeaders = {{"User-Agent", "velmira-test"}, {"Accept", "*/*"}}});
        HttpRequest request = get(QStringLiteral("https://quorel.zuvi.test/my/?x=1"));
        request.headers = {{"Accept", "text/html"}, {"Cookie", "a=1; b=2"}};
        const HttpResponse response = awaitTask(transport.send(request));

        QCOMPARE(response.status, 200);
        QCOMPARE(response.reasonPhrase, QByteArray("OK"));
        QCOMPARE(response.body, QByteArray("<p>你好</p>"));
        QCOMPARE(response.header("content-type"), std::optional<QByteArray>("text/html; charset=utf-8"));
        // Set-Cookie values must stay separate. The second one holds a comma in its date ("Thu, 01
        // Jan"), so a list joined with commas could not be split into cookies again.
        QCOMPARE(response.headerValues("SET-COOKIE"),
                 (QList<QByteArray>{"MoodleSession=abc; path=/; HttpOnly",
                                    "MOODLEID1_=x%2C1; path=/; expires=Thu, 01 Jan 2099 00:00:00 GMT"}));
        // Other repeated fields are joined into one value with ", ", in the order they came, so a
        // caller finds a single entry "1, 2" and not two.
        QCOMPARE(response.headerValues("x-many"), QList<QByteArray>{"1, 2"});
        // The length counts bytes, not characters: three for the opening tag, six for the two
        // Chinese characters in UTF-8 and four for the closing tag make 13.
        QCOMPARE(response.contentLength(), std::optional<qint64>(QByteArray("<p>你好</p>").size()));

        QCOMPARE(web.requests().size(), 1);
        const auto &sent = web.requests().first();
        QCOMPARE(sent.method, QByteArray("GET"));
        QCOMPARE(sent.url.query(), QStringLiteral("x=1"));
        QCOMPARE(sent.header("user-agent"), QByteArray("velmira-test"));
        QCOMPARE(sent.header("accept"), QByteArray("text/html")); // the request's own header wins
        QCOMPARE(sent.header("cookie"), QByteArray("a=1; b=2"));
    }

    void everyStatusIsAResponseAndRedirectsAreNotFollowed_data()
    {
        QTest::addColumn<int>("status");
        // The list includes 408, 425, 429 and 503, which invite a retry, and 401, which invites a
        // login. Each has to come back as a plain response, not as an exception.
        for (int status : {201, 301, 302, 303, 307, 308, 400, 401, 403, 404, 408, 425, 429, 500, 503})
            QTest::addRow("%d", status) << status;
    }
    void everyStatusIsAResponseAndRedirectsAreNotFollowed()
    {
        QFETCH(int, status);
        FakeWeb web;
        // The status is part of the body, so each row proves that the body of this very answer was
        // delivered, even for errors and redirects.
        web.on(QStringLiteral("https://quorel.zuvi.test/a"),
               FakeWeb::reply(status, {{"Location", "https://quorel.zuvi.test/b"}}, "body " + QByteArray::number(status)));
        web.on(QStringLiteral("https://quorel.zuvi.test/b"), FakeWeb::reply(200, {}, "followed"));
        HttpTransport transport;
        const HttpResponse response = awaitTask(transport.send(get(QStringLiteral("https://quorel.zuvi.test/a"))));
        QCOMPARE(response.status, status);
        QCOMPARE(response.body, "body " + QByteArray::number(status));
        // Of the rows, 301, 302, 303, 307 and 308 count as redirects, while 201 and those from 400
        // on do not. The range is written with 304 taken out, since "Not Modified" sends the
        // client nowhere else.
        QCOMPARE(response.isRedirect(), status >= 301 && status <= 308 && status != 304);
        QCOMPARE(response.header("location"), std::optional<QByteArray>("https://quorel.zuvi.test/b"));
        // The target would answer 200, so a followed redirect would show up as a request here as
        // well as in the status. Following it is left to the caller, who reads Location from the
        // response.
        QVERIFY(web.requestsTo(QStringLiteral("https://quorel.zuvi.test/b")).isEmpty());
    }

    void cookiesAreNeverKeptOrAddedByTheStack()
    {
        FakeWeb web;
        web.on(QStringLiteral("https://quorel.zuvi.test/login"),
               FakeWeb::reply(200, {{"Set-Cookie", "MoodleSession=abc; path=/"}}));
        web.on(QStringLiteral("https://quorel.zuvi.test/my/"), FakeWeb::reply(200));
        HttpTransport transport;
        // The cookie is set for the whole host and both requests share one transport, so a stack
        // with a cookie store of its own would send it with the second request. Cookies travel
        // only when the caller puts them into the request's headers.
        awaitTask(transport.send(get(QStringLiteral("https://quorel.zuvi.test/login"))));
        awaitTask(transport.send(get(QStringLiteral("https://quorel.zuvi.test/my/"))));
        QVERIFY(!web.requestsTo(QStringLiteral("https://quorel.zuvi.test/my/")).first().hasHeader("cookie"));
    }

    void bodiesAndHostsOnEveryRoute_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("body");
        // The rows differ in scheme, port, method and body. The password is percent-encoded UTF-8
        // and the plain hop carries an encoded slash in its query, so decoding or encoding either
        // again on the way would show in the echoed body or the recorded URL.
        QTest::newRow("https form post") << QStringLiteral("https://quorel.zuvi.test/login/token.php")
                                         << QByteArray("POST") << QByteArray("username=a&password=%E4%BD%A0");
        QTest::newRow("gateway port") << QStringLiteral("https://gateway.zuvi.test:6538/v1/heartbeat")
                                      << QByteArray("POST") << QByteArray(R"({"a":1})");
        QTest::newRow("plain http hop") << QStringLiteral("http://portal.zuvi.test/sso?next=%2Fhome")
                                        << QByteArray("GET") << QByteArray();
        QTest::newRow("plain http post") << QStringLiteral("http://portal.zuvi.test:8080/form")
                                         << QByteArray("POST") << QByteArray("k=v");
        QTest::newRow("empty post") << QStringLiteral("https://quorel.zuvi.test/empty") << QByteArray("POST")
                                    << QByteArray();
        QTest::newRow("delete") << QStringLiteral("https://gateway.zuvi.test:6538/v1/data") << QByteArray("DELETE")
                                << QByteArray();
    }
    void bodiesAndHostsOnEveryRoute()
    {
        QFETCH(QString, url);
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, body);
        FakeWeb web;
        // Echoing the request's body lets one response check both directions: what was uploaded
        // and what came back.
        web.on(url, [](const std::shared_ptr<FakeExchange> &exchange) {
            exchange->respond(200, {}, "echo:" + exchange->request().body);
        });
        HttpTransport transport;
        HttpRequest request = get(url);
        request.method = method;
        request.body = body;
        // The JSON row gets the form type too. That does no harm here, because the fake echoes the
        // raw bytes and does not interpret them.
        if (!body.isEmpty())
            request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
        const HttpResponse response = awaitTask(transport.send(request));
        QCOMPARE(response.status, 200);
        QCOMPARE(response.body, "echo:" + body);
        QCOMPARE(web.requests().size(), 1);
        QCOMPARE(web.requests().first().method, method);
        QCOMPARE(web.requests().first().url, QUrl(url));
        // An empty POST has to announce a length of 0 as well, so that the server knows there is
        // no body to wait for. GET and DELETE are left out of the check because their rows send no
        // body.
        if (method == "POST")
            QCOMPARE(web.requests().first().header("content-length"), QByteArray::number(body.size()));
    }

    void multipartBodiesAreSent()
    {
        FakeWeb web;
        web.on(QStringLiteral("https://quorel.zuvi.test/webservice/upload.php"), FakeWeb::reply(200, {}, "[]"));
        auto multipart = std::make_shared<velmira::HttpMultipartBody>();
        multipart->append({{"Content-Disposition", "form-data; name=\"token\""}}, "t0k");
        // The second part is read from a device. Ownership of the buffer moves into the multipart
        // body, so the device lives as long as that body does; it has to be open for reading
        // before it is handed over.
        auto file = std::make_unique<QBuffer>();
        file->setData("file contents");
        file->open(QIODevice::ReadOnly);
        multipart->append({{"Content-Disposition", "form-data; name=\"file_1\"; filename=\"a.txt\""},
                           {"Content-Type", "text/plain"}},
                          std::move(file));
        // Taken before the pointer is given up below. The body received must later have exactly
        // this many bytes, boundaries and part headers included, or the length computed for the
        // upload would not match what is sent.
        const qint64 size = multipart->size();
        HttpTransport transport;
        HttpRequest request = get(QStringLiteral("https://quorel.zuvi.test/webservice/upload.php"));
        request.method = "POST";
        request.multipart = multipart;
        multipart.reset(); // the transport keeps it alive while it sends
        QCOMPARE(awaitTask(transport.send(request)).status, 200);
        const auto &sent = web.requests().first();
        // The test sets no Content-Type itself. The transport has to take it from the multipart
        // body, since the receiver can split the parts only with the boundary named there.
        QVERIFY(sent.header("content-type").startsWith("multipart/form-data; boundary="));
        QVERIFY(sent.body.contains("name=\"token\"\r\n\r\nt0k\r\n"));
        QVERIFY(sent.body.contains("filename=\"a.txt\""));
        QVERIFY(sent.body.contains("\r\n\r\nfile contents\r\n"));
        QCOMPARE(sent.body.size(), size);
        // A multipart body ends with its boundary followed by two more dashes; the receiver would
        // otherwise go on waiting for another part.
        QVERIFY(sent.body.endsWith("--\r\n"));
    }

    void idleConnectionsAreReusedThenDropped()
    {
        FakeWeb web;
        web.on(QStringLiteral("https://quorel.zuvi.test/x"), FakeWeb::reply(200));
        HttpTransport::Options options;
        options.idleConnectionTimeout = 1s; // the stack counts it in whole seconds
        HttpTransport transport(options);
        const HttpRequest request = get(QStringLiteral("https://quorel.zuvi.test/x"));
        awaitTask(transport.send(request));
        awaitTask(transport.send(request));
        // The proxy's log grows by one entry per connection opened, not per request, so one entry
        // after two requests means that the second went over the first one's connection.
        QCOMPARE(web.proxy().log().size(), 1);
        // Half a second longer than the idle timeout of one second, so the kept connection has
        // expired when the third request starts and a second entry must appear in the log.
        QTest::qWait(1500);
        awaitTask(transport.send(request));
        QCOMPARE(web.proxy().log().size(), 2);
    }

    void eachDeadlineIsATimeout_data()
    {
        // The number picks how the server misbehaves, in the switch of the test itself: 0 never
        // opens the tunnel, 1 stays silent, 2 stops within the body, 3 sends the body slowly. The
        // same behaviour appears under several limits, so the limits alone decide which deadline
        // is reported.
        QTest::addColumn<int>("scenario");
        QTest::addColumn<HttpLimits>("limits");
        QTest::addColumn<HttpDeadline>("deadline");
        const auto ms = [](int n) { return std::optional<std::chrono::milliseconds>(std::chrono::milliseconds(n)); };
        HttpLimits connect;
        connect.connect = ms(100);
        QTest::newRow("tunnel never opens") << 0 << connect << HttpDeadline::Connect;
        HttpLimits head;
        // The limits that could also end a row are set to 5000 ms, far above the short one under
        // test. Two short limits would race, and the reported deadline would depend on timing.
        head.connect = ms(5000);
        head.head = ms(100);
        QTest::newRow("no answer") << 1 << head << HttpDeadline::Head;
        HttpLimits answer;
        answer.connect = ms(5000);
        answer.head = ms(5000);
        // The server is as silent as in the row before. With the head limit now at 5000 ms, the
        // 100 ms for the answer must fire first and be reported under its own name.
        answer.answer = ms(100);
        QTest::newRow("sent, never answered") << 1 << answer << HttpDeadline::Answer;
        HttpLimits inactivity;
        inactivity.inactivity = ms(100);
        QTest::newRow("body stalls") << 2 << inactivity << HttpDeadline::Inactivity;
        HttpLimits body;
        // The slow body is 400 bytes in pieces of 10 every 20 ms, about 800 ms in all. Gaps of 20
        // ms stay far below the 5000 ms of inactivity, so the limit of 150 ms on the whole body
        // ends it.
        body.inactivity = ms(5000);
        body.body = ms(150);
        QTest::newRow("body too slow") << 3 << body << HttpDeadline::Body;
        HttpLimits total;
        total.inactivity = ms(5000);
        total.total = ms(150);
        QTest::newRow("exchange too slow") << 3 << total << HttpDeadline::Total;
        HttpLimits stall;
        // One stall limit covers both phases: the two rows below use the same limits, once with no
        // head at all and once with a body that stops, and both must report Stall.
        stall.stall = ms(100);
        QTest::newRow("silence before the head") << 1 << stall << HttpDeadline::Stall;
        QTest::newRow("silence within the body") << 2 << stall << HttpDeadline::Stall;
    }

    void aMovingExchangeNeverStalls()
    {
        // 400 bytes in pieces of 10 every 20 ms: far longer than the stall
        // limit as a whole, never silent for as long.
        FakeWeb web;
        const QString url = QStringLiteral("https://quorel.zuvi.test/file");
        web.on(url, FakeWeb::trickle(bodyOf(400), 10, 20ms));
        HttpLimits limits;
        // The 40 pieces take about 800 ms, four times this limit, while the gaps of 20 ms are a
        // tenth of it. The test passes only if each piece starts the clock again.
        limits.stall = std::chrono::milliseconds(200);
        HttpTransport transport;
        QCOMPARE(awaitTask(transport.send(get(url, limits))).body, bodyOf(400));
    }
    void eachDeadlineIsATimeout()
    {
        QFETCH(int, scenario);
        QFETCH(HttpLimits, limits);
        QFETCH(HttpDeadline, deadline);
        FakeWeb web;
        const QString url = QStringLiteral("https://quorel.zuvi.test/file");
        // The first case registers no handler, because the connection stops before a request could
        // reach one. The third sends the seven bytes of "partial" and then nothing, although 100
        // are declared.
        switch (scenario) {
        case 0: web.stallConnections(QStringLiteral("quorel.zuvi.test")); break;
        case 1: web.on(url, FakeWeb::silence()); break;
        case 2: web.on(url, FakeWeb::stallAfter("partial", 100)); break;
        case 3: web.on(url, FakeWeb::trickle(bodyOf(400), 10, 20ms)); break;
        }
        HttpTransport transport;
        const HttpTransportException e = failureOf(transport.send(get(url, limits)));
        // The kind is the same for all rows. Callers tell the deadlines apart by the second value,
        // which is why both are compared.
        QCOMPARE(e.kind(), Kind::Timeout);
        QCOMPARE(e.deadline(), std::optional<HttpDeadline>(deadline));
    }

    void transportDefaultsApplyUnlessTheRequestSetsItsOwn()
    {
        FakeWeb web;
        web.on(QStringLiteral("https://quorel.zuvi.test/slow"), FakeWeb::silence());
        HttpTransport::Options options;
        // The request below names no limits, so this 80 ms on the head has to come from the
        // transport.
        options.defaults.head = 80ms;
        HttpTransport transport(options);
        HttpTransportException e = failureOf(transport.send(get(QStringLiteral("https://quorel.zuvi.test/slow"))));
        QCOMPARE(e.deadline(), std::optional<HttpDeadline>(HttpDeadline::Head));
        HttpLimits own;
        // Ten seconds replace the transport's 80 ms for the head. If the default still applied, it
        // would compete with the total limit of 80 ms and the failure could come back as Head
        // instead of Total.
        own.head = 10s;
        own.total = 80ms;
        e = failureOf(transport.send(get(QStringLiteral("https://quorel.zuvi.test/slow"), own)));
        QCOMPARE(e.deadline(), std::optional<HttpDeadline>(HttpDeadline::Total));
    }

    void byteCapCutsTheBodyOff_data()
    {
        QTest::addColumn<bool>("declared");
        QTest::newRow("declared length above the cap") << true;
        QTest::newRow("endless body without length") << false;
    }
    void byteCapCutsTheBodyOff()
    {
        QFETCH(bool, declared);
        FakeWeb web;
        // Keeps the server's side of the exchange beyond the handler, so the test can watch its
        // connection after the client has failed.
        std::shared_ptr<FakeExchange> served;
        const auto endless = FakeWeb::endless(bodyOf(1000), 5ms);
        web.on(QStringLiteral("https://quorel.zuvi.test/big"), [&](const std::shared_ptr<FakeExchange> &exchange) {
            // With a declared length the server sends 100 bytes, announces 1,000,000 and stops.
            // The cap of 50,000 is never reached by received bytes, so the failure has to come
            // from the announced length. Without one, pieces of 1000 bytes arrive and the cap is
            // passed with the 51st.
            served = exchange;
            if (declared)
                FakeWeb::stallAfter(bodyOf(100), 1'000'000)(exchange);
            else
                endless(exchange);
        });
        HttpTransport transport;
        HttpLimits limits;
        limits.maxBodyBytes = 50'000;
        const HttpTransportException e =
            failureOf(transport.send(get(QStringLiteral("https://quorel.zuvi.test/big"), limits)));
        QCOMPARE(e.kind(), Kind::TooLarge);
        // The head was complete before the body was cut off, so the failure still carries its
        // status.
        QCOMPARE(e.status(), 200);
        // The connection was cut, not drained.
        QTRY_VERIFY(!served->isConnected());
    }

    void aRefusedBodyIsCutNotDrained()
    {
        FakeWeb web;
        std::shared_ptr<FakeExchange> served;
        const auto endless = FakeWeb::endless("<html>login</html>", 5ms, {{"Content-Type", "text/html"}});
        web.on(QStringLiteral("https://quorel.zuvi.test/page"), [&](const std::shared_ptr<FakeExchange> &exchange) {
            served = exchange;
            endless(exchange);
        });
        HttpTransport transport;
        // open() returns once the head is there, so a caller can look at status and type and
        // decide against the body before reading it. Here the body would never end, so waiting for
        // it would hang.
        HttpExchange exchange = awaitTask(transport.open(get(QStringLiteral("https://quorel.zuvi.test/page"))));
        QCOMPARE(exchange.head().status, 200);
        QCOMPARE(exchange.head().header("content-type"), std::optional<QByteArray>("text/html"));
        exchange.abort();
        QTRY_VERIFY(!served->isConnected());
        // Reading after abort() must fail. Returning the bytes that had already arrived would make
        // a cut body look like a short but complete one.
        QCOMPARE(failureOf(exchange.readAll()).kind(), Kind::Aborted);
    }

    void bodyStreamsIntoADevice()
    {
        FakeWeb web;
        const QByteArray body = bodyOf(5000);
        // 5000 bytes in pieces of 700 are seven full ones and a last one of 100, so the device is
        // written to in several steps and the short end is covered.
        web.on(QStringLiteral("https://quorel.zuvi.test/file.pdf"), FakeWeb::trickle(body, 700, 5ms));
        HttpTransport transport;
        HttpLimits limits;
        limits.maxBodyBytes = 5000; // exactly the cap is allowed
        HttpExchange exchange = awaitTask(transport.open(get(QStringLiteral("https://quorel.zuvi.test/file.pdf"), limits)));
        QBuffer sink;
        sink.open(QIODevice::WriteOnly);
        // The result is the number of bytes written to the device. The body itself is found only
        // in the sink, which is compared next.
        QCOMPARE(awaitTask(exchange.readInto(sink)), qint64(5000));
        QCOMPARE(sink.data(), body);
    }

    void aFailingSinkAbortsTheExchange()
    {
        FakeWeb web;
        web.on(QStringLiteral("https://quorel.zuvi.test/file"), FakeWeb::trickle(bodyOf(3000), 1000, 5ms));
        HttpTransport transport;
        HttpExchange exchange = awaitTask(transport.open(get(QStringLiteral("https://quorel.zuvi.test/file"))));
        QBuffer readOnly;
        // A buffer opened for reading refuses writes, which stands in for a full disk or a closed
        // file. The error has a type of its own, so a caller can tell a failing target from a
        // failing network.
        readOnly.open(QIODevice::ReadOnly);
        QVERIFY_THROWS_EXCEPTION(velmira::HttpSinkError, awaitTask(exchange.readInto(readOnly)));
    }

    void connectionFailuresAreClassified_data()
    {
        QTest::addColumn<int>("scenario");
        QTest::addColumn<HttpTransportException::Kind>("kind");
        // Certificate trouble is kept apart as Tls. A connection cut mid-body and a refused tunnel
        // are both Socket; the proxy's own 502 must not reach the caller as if the requested
        // server had answered it.
        QTest::newRow("untrusted certificate") << 0 << Kind::Tls;
        QTest::newRow("certificate for other names") << 1 << Kind::Tls;
        QTest::newRow("connection reset mid-body") << 2 << Kind::Socket;
        QTest::newRow("proxy refuses the tunnel") << 3 << Kind::Socket;
    }
    void connectionFailuresAreClassified()
    {
        QFETCH(int, scenario);
        QFETCH(HttpTransportException::Kind, kind);
        FakeWeb web;
        QString url = QStringLiteral("https://quorel.zuvi.test/x");
        web.on(url, FakeWeb::reply(200, {}, "never seen"));
        switch (scenario) {
        case 0: web.serveUntrustedTls(QStringLiteral("quorel.zuvi.test")); break;
        // This host name is not among those on the fake's certificate, so the handshake fails and
        // it does not matter that no handler is registered for the new URL.
        case 1: url = QStringLiteral("https://quorel.elsewhere.test/x"); break;
        // Replaces the handler set above: three bytes of a declared 100 arrive, then the
        // connection is reset.
        case 2: web.on(url, FakeWeb::resetAfter("par", 100)); break;
        }
        // A proxy that answers 502 to every tunnel, for the last row.
        velmira::test::TestProxy refusing(
            [](const QString &, int, bool) -> std::optional<quint16> { return std::nullopt; });
        // The application proxy belongs to the whole process. It is swapped after the fake was set
        // up and before the request is sent, and for the last row alone.
        if (scenario == 3)
            QNetworkProxy::setApplicationProxy(refusing.networkProxy());
        HttpTransport transport;
        const HttpTransportException e = failureOf(transport.send(get(url)));
        // Put back before the comparison, because QCOMPARE leaves the function when it fails and
        // the refusing proxy would then stay in place for later tests.
        QNetworkProxy::setApplicationProxy(web.proxy().networkProxy());
        QCOMPARE(e.kind(), kind);
    }

    void connectionRefusedIsASocketFailure()
    {
        // Listening on port 0 makes the system pick a free port. Closing the socket again leaves a
        // port on which nothing listens, so connecting to it is refused at once.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const quint16 port = probe.serverPort();
        probe.close();
        const QNetworkProxy previous = QNetworkProxy::applicationProxy();
        // The connection has to go straight to the closed port. Through a proxy it would reach the
        // proxy first, and the test would see the proxy's answer instead of a refused connection.
        QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
        HttpTransport transport;
        const HttpTransportException e =
            failureOf(transport.send(get(QStringLiteral("http://127.0.0.1:%1/").arg(port))));
        QNetworkProxy::setApplicationProxy(previous);
        QCOMPARE(e.kind(), Kind::Socket);
    }

    void closingCutsOffRunningExchangesAndRefusesNewOnes()
    {
        FakeWeb web;
        web.on(QStringLiteral("https://quorel.zuvi.test/wait"), FakeWeb::silence());
        HttpTransport transport;
        // The task starts on the call and is not awaited yet, so the test can close the transport
        // while the exchange is still under way.
        auto running = transport.send(get(QStringLiteral("https://quorel.zuvi.test/wait")));
        // Waits until the fake has received the request, so that close() meets an exchange already
        // running and not one still being set up.
        QTRY_COMPARE(web.requests().size(), 1);
        transport.close();
        QCOMPARE(failureOf(std::move(running)).kind(), Kind::Aborted);
        QCOMPARE(failureOf(transport.send(get(QStringLiteral("https://quorel.zuvi.test/wait")))).kind(), Kind::Aborted);
        // The count is still one: the request made after close() failed without reaching the
        // server.
        QCOMPARE(web.requests().size(), 1);
    }

    void brokenFramingIsASocketFailure_data()
    {
        // The expected kind is text, to match what kindOf returns. All rows but the folded one are
        // broken transfers and count as socket failures; that one is refused as a protocol error.
        QTest::addColumn<FakeWeb::BrokenFraming>("how");
        QTest::addColumn<QString>("kind");
        QTest::newRow("chunk size not hexadecimal") << FakeWeb::BrokenFraming::BadChunkSize << "socket";
        QTest::newRow("chunk size overflows") << FakeWeb::BrokenFraming::OverflowingChunkSize << "socket";
        QTest::newRow("chunk runs past its size") << FakeWeb::BrokenFraming::MissingChunkTerminator << "socket";
        QTest::newRow("closed inside a chunk") << FakeWeb::BrokenFraming::ClosedInsideChunk << "socket";
        QTest::newRow("shorter than declared") << FakeWeb::BrokenFraming::ShorterThanDeclared << "socket";
        // The stack would take the chunk framing for the body.
        QTest::newRow("folded chunked coding") << FakeWeb::BrokenFraming::FoldedChunked << "protocol";
        QTest::newRow("TLS closed without close_notify")
            << FakeWeb::BrokenFraming::ClosedWithoutCloseNotify << "socket";
    }
    void brokenFramingIsASocketFailure()
    {
        // Never the end of the body: neither read into memory nor streamed.
        QFETCH(FakeWeb::BrokenFraming, how);
        QFETCH(QString, kind);
        FakeWeb web;
        const QString url = QStringLiteral("https://quorel.zuvi.test/report.pdf");
        web.on(url, FakeWeb::brokenBody(how, bodyOf(10'000)));
        HttpTransport transport;
        // First read into memory, then streamed into a device below. Both ways of reading have to
        // report the broken end, since a truncated file that looks complete is the worst result.
        QCOMPARE(kindOf(transport.send(get(url))), kind);
        QBuffer sink;
        sink.open(QIODevice::WriteOnly);
        // The coroutine uses the lambda's captures after it first suspends, and those live in the
        // lambda object. It is therefore a named variable that outlives the awaited task; calling
        // a temporary lambda would leave the captures dangling.
        const auto stream = [&]() -> QCoro::Task<qint64> {
            HttpExchange exchange = co_await transport.open(get(url));
            co_return co_await exchange.readInto(sink);
        };
        QCOMPARE(kindOf(stream()), kind);
    }

    // A body without a length that ends with TLS's close_notify is whole; a
    // redirect that ends without it is still followed.
    void aBodyEndedByAProperCloseIsWhole()
    {
        FakeWeb web;
        const QString url = QStringLiteral("https://quorel.zuvi.test/whole");
        // Neither a length nor chunks mark the end of this body, so the close itself is the only
        // sign of it. endByClosing() gives the proper close, in contrast to closeAbruptly() in the
        // handler below.
        web.on(url, [](const std::shared_ptr<FakeExchange> &exchange) {
            exchange->writeHead(200, {{"Content-Type", "application/pdf"}});
            exchange->writeBody(bodyOf(20'000));
            exchange->endByClosing();
        });
        const QString moved = QStringLiteral("https://quorel.zuvi.test/moved");
        web.on(moved, [](const std::shared_ptr<FakeExchange> &exchange) {
            exchange->writeHead(302, {{"Location", "/whole"}});
            exchange->closeAbruptly();
        });
        HttpTransport transport;
        QCOMPARE(awaitTask(transport.send(get(url))).body, bodyOf(20'000));
        // Status and Location were complete before the connection broke, and the caller needs
        // nothing more for a redirect, so this ending is tolerated here.
        const HttpResponse redirect = awaitTask(transport.send(get(moved)));
        QCOMPARE(redirect.status, 302);
        QCOMPARE(redirect.header("location"), std::optional<QByteArray>("/whole"));
    }

    // The head as the stack frames the body: what it reads from a framing
    // field's first line alone is never unfolded differently.
    void headLinesAreReadAsTheStackFramesTheBody_data()
    {
        QTest::addColumn<QList<QByteArray>>("lines");
        QTest::addColumn<QString>("refusal"); // empty: the head is read
        QTest::addColumn<FakeHeaders>("headers");
        using Lines = QList<QByteArray>;
        // Each continuation line loses the blanks around it and is joined with a single space:
        // "a", " \tb " and "\tc" become "a b c".
        QTest::newRow("folded field") << Lines{"X-Note: a", " \tb ", "\tc"} << QString()
                                      << FakeHeaders{{"X-Note", "a b c"}};
        // The repeated field is merged into its first entry, and the fold must follow it there: "
        // more" belongs to the second X-A, giving "1, 3 more" ahead of X-B, although X-B was the
        // last new name.
        QTest::newRow("fold after a repeated field continues that field")
            << Lines{"X-A: 1", "X-B: 2", "X-A: 3", " more"} << QString()
            << FakeHeaders{{"X-A", "1, 3 more"}, {"X-B", "2"}};
        // Content-Encoding says how the content is coded, not where the body ends, so folding it
        // is accepted, unlike the two framing fields that follow.
        QTest::newRow("folded content coding") << Lines{"Content-Encoding:", " gzip"} << QString()
                                               << FakeHeaders{{"Content-Encoding", "gzip"}};
        QTest::newRow("folded transfer coding") << Lines{"Transfer-Encoding: ", " chunked"} << "folds" << FakeHeaders{};
        // The first line alone reads as a length of 1, while unfolding would add the 0 from the
        // next line. The two readings differ, so the head is refused.
        QTest::newRow("folded length") << Lines{"Content-Length: 1", "  0"} << "folds" << FakeHeaders{};
        QTest::newRow("fold continuing nothing") << Lines{" Transfer-Encoding: chunked"} << "folded line"
                                                 << FakeHeaders{};
        // With the blank before the colon, one reader may see Transfer-Encoding and another an
        // unknown field. Refusing the name avoids two views of where the body ends.
        QTest::newRow("blank before the colon") << Lines{"Transfer-Encoding : chunked"} << "field name"
                                                << FakeHeaders{};
        QTest::newRow("line without a colon is no field") << Lines{"garbage", "X-A: 1"} << QString()
                                                          << FakeHeaders{{"X-A", "1"}};
    }
    void headLinesAreReadAsTheStackFramesTheBody()
    {
        QFETCH(QList<QByteArray>, lines);
        QFETCH(QString, refusal);
        QFETCH(FakeHeaders, headers);
        // The reader is fed line by line without a network. It answers More while the head goes
        // on, Head at the empty line, and Refused as soon as a line cannot be accepted.
        velmira::HttpHeadReader reader;
        QCOMPARE(reader.read("HTTP/1.1 200 OK\r\n"), velmira::HttpHeadReader::Step::More);
        velmira::HttpHeadReader::Step step = velmira::HttpHeadReader::Step::More;
        for (const QByteArray &line : lines) {
            step = reader.read(line + "\r\n");
            // Stops at the first answer other than More, since a refusal can come before the last
            // line and must not be overwritten by a later step.
            if (step != velmira::HttpHeadReader::Step::More)
                break;
        }
        if (!refusal.isEmpty()) {
            // The refusal has to come from the field lines themselves; the closing empty line has
            // not been read at this point.
            QCOMPARE(step, velmira::HttpHeadReader::Step::Refused);
            QVERIFY2(reader.refusal().contains(refusal), qPrintable(reader.refusal()));
            return;
        }
        QCOMPARE(reader.read("\r\n"), velmira::HttpHeadReader::Step::Head);
        QCOMPARE(reader.head().status, 200);
        // Compares the whole list, so the order of fields and the merging of repeated ones count
        // as well as the values.
        QCOMPARE(reader.head().headers, headers);
    }

    void compressedBodiesAreCappedByTheirDecodedBytes()
    {
        FakeWeb web;
        const QString bomb = QStringLiteral("https://quorel.zuvi.test/bomb");
        const QString honest = QStringLiteral("https://quorel.zuvi.test/honest");
        // The cast comes before the shift because 2 << 30 does not fit into a 32-bit int. The
        // decoded size is 2,147,483,648 bytes, 256 times the cap of 8 MiB set below.
        web.on(bomb, FakeWeb::gzipBomb(qint64(2) << 30));
        web.on(honest, FakeWeb::gzipBomb(1 << 20));
        HttpTransport transport;
        HttpLimits limits;
        limits.maxBodyBytes = 8 << 20;
        // Two gigabytes that travel as two megabytes fail at the cap, not at
        // a deadline, and are never held whole.
        limits.total = 60s;
        const HttpTransportException e = failureOf(transport.send(get(bomb, limits)));
        QCOMPARE(e.kind(), Kind::TooLarge);
        QCOMPARE(e.status(), 200);
        // Within the cap a compressed body arrives decoded, without the
        // length of its compressed form.
        const HttpResponse response = awaitTask(transport.send(get(honest, limits)));
        QCOMPARE(response.body, QByteArray(1 << 20, '\0'));
        // The Content-Length received counted the compressed bytes. Keeping it beside a decoded
        // body of 1,048,576 bytes would give the caller a length that does not match, so none is
        // reported.
        QCOMPARE(response.contentLength(), std::nullopt);
        // The request names no coding, so this header comes from the transport, which offers the
        // two codings it decodes itself.
        QCOMPARE(web.requests().last().header("accept-encoding"), QByteArray("gzip, deflate"));
    }

    void compressedBodiesAreDecodedOrRefused_data()
    {
        QTest::addColumn<QByteArray>("encoding");
        QTest::addColumn<QByteArray>("wire");
        QTest::addColumn<QString>("outcome"); // the body, or the failure's kind
        const QByteArray text = bodyOf(300'000);
        const QByteArray gzip = velmira::test::gzipOf(text);
        QTest::newRow("gzip") << QByteArray("gzip") << gzip << QString::fromLatin1(text);
        QTest::newRow("x-gzip, upper case") << QByteArray("X-GZIP") << gzip << QString::fromLatin1(text);
        // qCompress puts a four-byte length of Qt's own before the zlib stream; mid(4) removes it
        // and leaves what a server would send.
        QTest::newRow("deflate in the zlib format") << QByteArray("deflate") << qCompress(text).mid(4)
                                                    << QString::fromLatin1(text);
        // Servers use the name "deflate" for both the zlib format and the bare stream, so the
        // decoder has to tell them apart by the bytes.
        QTest::newRow("bare deflate") << QByteArray("deflate") << rawDeflate(text) << QString::fromLatin1(text);
        QTest::newRow("gzip, gzip") << QByteArray("gzip, gzip") << velmira::test::gzipOf(gzip)
                                    << QString::fromLatin1(text);
        // Codings are listed in the order they were applied. Here the text was deflated first and
        // then gzipped, so decoding has to start from the end of the list.
        QTest::newRow("deflate, gzip") << QByteArray("deflate, gzip") << velmira::test::gzipOf(qCompress(text).mid(4))
                                       << QString::fromLatin1(text);
        // A gzip stream may consist of several members one after another. Stopping after the first
        // would lose "tail" and pass off 300,000 of 300,004 bytes as the whole body.
        QTest::newRow("two gzip members") << QByteArray("gzip") << gzip + velmira::test::gzipOf("tail")
                                          << QString::fromLatin1(text + "tail");
        QTest::newRow("identity") << QByteArray("identity") << text << QString::fromLatin1(text);
        // The last eight bytes of a gzip member are its checksum and length. All the text can be
        // decoded without them, yet the end is not confirmed, so the body must fail.
        QTest::newRow("cut before its end") << QByteArray("gzip") << gzip.chopped(8) << QStringLiteral("socket");
        QTest::newRow("not compressed at all") << QByteArray("gzip") << text << QStringLiteral("socket");
        QTest::newRow("a coding never asked for") << QByteArray("br") << text << QStringLiteral("socket");
        QByteArray six = text;
        // Each round wraps the previous result, so all six layers are valid and match the header.
        // The row is refused for its depth, while two layers are accepted above.
        for (int i = 0; i < 6; ++i)
            six = velmira::test::gzipOf(six);
        QTest::newRow("six codings deep") << QByteArray("gzip, gzip, gzip, gzip, gzip, gzip") << six
                                          << QStringLiteral("socket");
    }
    void compressedBodiesAreDecodedOrRefused()
    {
        QFETCH(QByteArray, encoding);
        QFETCH(QByteArray, wire);
        QFETCH(QString, outcome);
        FakeWeb web;
        const QString url = QStringLiteral("https://quorel.zuvi.test/coded");
        // In small pieces, so that streams and layers break across them.
        web.on(url, FakeWeb::trickle(wire, 3000, 0ms, {{"Content-Encoding", encoding}}));
        HttpTransport transport;
        // One column holds either a body or the name of a kind. The names are shorter than ten
        // characters and the bodies have 300,000 or more, so the length tells which is meant.
        if (outcome.size() < 10) {
            QCOMPARE(kindOf(transport.send(get(url))), outcome);
            return;
        }
        QCOMPARE(QString::fromLatin1(awaitTask(transport.send(get(url))).body), outcome);
        QBuffer sink;
        sink.open(QIODevice::WriteOnly);
        const auto stream = [&]() -> QCoro::Task<qint64> {
            HttpExchange exchange = co_await transport.open(get(url));
            co_return co_await exchange.readInto(sink);
        };
        // The count returned is that of decoded bytes, the ones that reached the device, not of
        // those on the wire.
        QCOMPARE(awaitTask(stream()), qint64(outcome.size()));
        QCOMPARE(QString::fromLatin1(sink.data()), outcome);
    }

    // An opened exchange whose body its caller has not started to read takes
    // in little of a bomb, however far a piece off the wire inflates; read,
    // it fails at the cap.
    void aHeldBombStaysSmall_data()
    {
        QTest::addColumn<int>("layers");
        QTest::newRow("gzip") << 1;
        QTest::newRow("gzip, gzip") << 2;
    }
    void aHeldBombStaysSmall()
    {
        QFETCH(int, layers);
        FakeWeb web;
        const QString url = QStringLiteral("https://quorel.zuvi.test/bomb");
        // The same two gigabytes of decoded data as before, now compressed once or twice. The
        // second layer makes a small piece from the wire expand much further, which is the harder
        // case for keeping little in memory.
        web.on(url, FakeWeb::gzipBomb(qint64(2) << 30, {}, layers));
        HttpTransport transport;
        HttpLimits limits;
        limits.maxBodyBytes = 8 << 20;
        // What the process holds, not its peak: earlier tests may have gone
        // higher.
        const qint64 before = velmira::test::processMemoryKib("VmRSS");
        HttpExchange exchange = awaitTask(transport.open(get(url, limits)));
        // Gives the transport a second in which it could go on taking in and inflating data
        // although nobody reads.
        QTest::qWait(1000);
        const qint64 grown = velmira::test::processMemoryKib("VmRSS") - before;
        // The figures are in KiB, so the allowed growth is 16 MiB: twice the body cap, and a small
        // fraction of the decoded size.
        QVERIFY2(grown < 16 * 1024, qPrintable(QStringLiteral("%1 KiB").arg(grown)));
        const HttpTransportException e = failureOf(exchange.readAll());
        QCOMPARE(e.kind(), Kind::TooLarge);
        // The detail is checked too, so that the failure is known to come from the size limit and
        // not from some other refusal of the same kind.
        QVERIFY2(e.detail().contains(QLatin1String("exceeds the limit")), qPrintable(e.detail()));
    }

    // Bytes beyond an answer's framing, arriving with it or after it, are
    // never read as the next answer: that connection is not used again.
    void bytesAfterAnAnswerNeverBecomeTheNextAnswer_data()
    {
        QTest::addColumn<bool>("https");
        QTest::addColumn<QByteArray>("stray");
        QTest::addColumn<bool>("apart");
        // A complete answer of its own with the five-byte body "wrong". If it were taken for the
        // reply to the next request, the status would still be 200 and just the body would give it
        // away.
        const QByteArray smuggled = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nwrong";
        // Three shapes for each of two schemes give six rows. The last column says whether the
        // extra bytes follow in a later write or sit in the same one as the answer.
        for (const bool https : {true, false}) {
            const char *scheme = https ? "https" : "http";
            QTest::addRow("%s, an answer after the answer", scheme) << https << smuggled << true;
            QTest::addRow("%s, a lone line feed after it", scheme) << https << QByteArray("\n") << true;
            QTest::addRow("%s, an answer in the same segment", scheme) << https << smuggled << false;
        }
    }
    void bytesAfterAnAnswerNeverBecomeTheNextAnswer()
    {
        QFETCH(bool, https);
        QFETCH(QByteArray, stray);
        QFETCH(bool, apart);
        FakeWeb web;
        // Plain HTTP straight to the fake: through the proxy, a connection
        // carries one request only.
        const QString origin = https ? QStringLiteral("https://quorel.zuvi.test")
                                     : QStringLiteral("http://127.0.0.1:%1").arg(web.directHttpPort());
        if (!https)
            QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
        web.on(origin + QStringLiteral("/sso"), [&](const std::shared_ptr<FakeExchange> &exchange) {
            if (apart) {
                exchange->respond(200, {{"Content-Type", "text/html"}}, "<form>sso</form>");
                // The exchange is captured by value, so it stays alive until the delayed write. By
                // then the client has its full answer and the connection may be waiting for reuse.
                exchange->after(20ms, [exchange, stray] { exchange->writeBody(stray); });
            } else {
                // The length is written out by hand: the form has 16 bytes, so whatever follows it
                // in the same write lies beyond the answer.
                exchange->writeHead(200, {{"Content-Type", "text/html"}, {"Content-Length", "16"}});
                exchange->writeBody("<form>sso</form>" + stray);
            }
        });
        web.on(origin + QStringLiteral("/key"), FakeWeb::reply(200, {{"Content-Type", "application/json"}},
                                                               R"({"publicKey":"04ab"})"));
        HttpTransport transport;
        for (int round = 0; round < 2; ++round) {
            const HttpResponse page = awaitTask(transport.send(get(origin + QStringLiteral("/sso"))));
            QCOMPARE(page.body, QByteArray("<form>sso</form>"));
            // Longer than the 20 ms after which the extra bytes are sent, so they reach the idle
            // connection before the next request would pick it.
            QTest::qWait(150);
            const HttpResponse key = awaitTask(transport.send(get(origin + QStringLiteral("/key"))));
            QCOMPARE(key.status, 200);
            QCOMPARE(key.body, QByteArray(R"({"publicKey":"04ab"})"));
        }
        // Four requests need at least three tunnels: each page spoils its connection, so the key
        // after it needs another, while the second page may reuse the first key's connection.
        if (https)
            QVERIFY2(web.proxy().log().size() >= 3, qPrintable(web.proxy().log().join(u'\n')));
        // Two rounds of two requests; a higher count would mean that one was sent again after its
        // connection was given up.
        QCOMPARE(web.requests().size(), 4);
    }

    void aBodyLengthMustBeOneNumber_data()
    {
        QTest::addColumn<FakeHeaders>("headers");
        QTest::addColumn<QString>("outcome"); // the body, or the failure's kind
        // The fake sends 27 bytes, so either length could be believed: 20 gives the file and 27
        // adds the rest. Nothing in the answer says which is right, so it is refused.
        const FakeHeaders twice{{"Content-Length", "20"}, {"Content-Length", "27"}};
        QTest::newRow("two lengths that disagree") << twice << QStringLiteral("protocol");
        QTest::newRow("one header, two lengths") << FakeHeaders{{"Content-Length", "20, 27"}}
                                                 << QStringLiteral("protocol");
        QTest::newRow("no number") << FakeHeaders{{"Content-Length", "twenty"}} << QStringLiteral("protocol");
        // A repeated length that agrees leaves no doubt. The body ends after 20 bytes and the
        // extra seven are not part of it.
        QTest::newRow("the same length twice") << FakeHeaders{{"Content-Length", "20"}, {"Content-Length", "20"}}
                                               << QStringLiteral("01234567890123456789");
    }
    void aBodyLengthMustBeOneNumber()
    {
        QFETCH(FakeHeaders, headers);
        QFETCH(QString, outcome);
        FakeWeb web;
        const QString url = QStringLiteral("https://quorel.zuvi.test/file");
        // 20 bytes of file and 7 of something else.
        web.on(url, FakeWeb::reply(200, headers, "01234567890123456789JUNK..."));
        HttpTransport transport;
        if (outcome.size() < 10) {
            QCOMPARE(kindOf(transport.send(get(url))), outcome);
            return;
        }
        const HttpResponse response = awaitTask(transport.send(get(url)));
        QCOMPARE(QString::fromLatin1(response.body), outcome);
        QCOMPARE(response.contentLength(), std::optional<qint64>(20));
    }

    void headsBeyondTheBoundFailAndLargeOnesAreRead_data()
    {
        QTest::addColumn<int>("fields");
        QTest::addColumn<int>("valueBytes");
        QTest::addColumn<bool>("read");
        // A line here has about 60 bytes, so the head is some 12 KB. The next row has lines of
        // about 44 bytes, some 440 KB together, and the last reaches 1 MB with a single line, so
        // both many fields and one huge field are covered.
        QTest::newRow("200 fields") << 200 << 40 << true;
        QTest::newRow("10,000 Set-Cookie lines") << 10000 << 24 << false;
        QTest::newRow("one cookie of 1 MB") << 1 << 1000000 << false;
    }
    void headsBeyondTheBoundFailAndLargeOnesAreRead()
    {
        QFETCH(int, fields);
        QFETCH(int, valueBytes);
        QFETCH(bool, read);
        FakeWeb web;
        const QString url = QStringLiteral("https://quorel.zuvi.test/head");
        velmira::test::FakeHeaders headers;
        for (int i = 0; i < fields; ++i) {
            // Rows that are read use a different name for each field; equal names would be merged
            // and the count checked below would not come out.
            const QByteArray name = read ? "X-Field-" + QByteArray::number(i) : QByteArray("Set-Cookie");
            headers.append({name, "c" + QByteArray::number(i) + '=' + QByteArray(valueBytes, 'v')});
        }
        web.on(url, FakeWeb::reply(200, headers, "ok"));
        HttpTransport transport;
        HttpLimits limits;
        limits.total = 60s;
        if (read) {
            const HttpResponse response = awaitTask(transport.send(get(url, limits)));
            QCOMPARE(response.body, QByteArray("ok"));
            QCOMPARE(response.header("x-field-199"), std::optional<QByteArray>("c199=" + QByteArray(valueBytes, 'v')));
            QCOMPARE(response.headers.size(), fields + 1); // and Content-Length
        } else {
            const HttpTransportException e = failureOf(transport.send(get(url, limits)));
            QCOMPARE(e.kind(), Kind::TooLarge);
            // The head never became complete, so there is no status to report. That separates this
            // failure from a body above its cap, which carries the 200.
            QCOMPARE(e.status(), 0);
        }
    }

    void aTrickledBodyIsGivenUpWhereNoDeadlineIsNamed()
    {
        FakeWeb web;
        const QString url = QStringLiteral("https://quorel.zuvi.test/portrait.jpg");
        // One byte every 50 ms is 20 bytes a second, so the body would take over four minutes. No
        // gap is long, and the request names no limit.
        web.on(url, FakeWeb::trickle(bodyOf(5000), 1, 50ms));
        HttpTransport::Options options;
        // Shortened for the test; about eight bytes arrive within this window.
        options.slowBodyWindow = 400ms;
        HttpTransport transport(options);
        HttpTransportException e = failureOf(transport.send(get(url)));
        QCOMPARE(e.kind(), Kind::Timeout);
        QCOMPARE(e.deadline(), std::optional<HttpDeadline>(HttpDeadline::Rate));
        // A named silence limit is the caller's own rule for a slow stream.
        web.on(url, FakeWeb::trickle(bodyOf(20), 1, 50ms));
        HttpLimits named;
        // Twenty bytes take about a second, well beyond the 400 ms window, so the body can come in
        // whole only if naming this limit switches the transport's own rule off.
        named.inactivity = 5s;
        QCOMPARE(awaitTask(transport.send(get(url, named))).body, bodyOf(20));
    }

    // A body that keeps coming, a little before each gap would end, is given
    // up at the floor its limits name, beside every other deadline; one
    // above the floor comes in whole.
    void aBodyBelowTheMinimumRateIsGivenUp()
    {
        FakeWeb web;
        const QString url = QStringLiteral("https://quorel.zuvi.test/large.pdf");
        HttpLimits limits;
        // These three limits are set beside the floor to show that they do not switch it off. None
        // of them would fire: at 2000 bytes a second the 40,000 bytes take about 20 seconds, with
        // gaps of 10 ms.
        limits.head = 5s;
        limits.inactivity = 5s;
        limits.total = 60s;
        limits.minimumRate = velmira::HttpMinimumRate{4096, 300ms};
        HttpTransport transport;
        // About 2 KB a second: no gap reaches the inactivity deadline.
        web.on(url, FakeWeb::trickle(bodyOf(40'000), 20, 10ms));
        QElapsedTimer clock;
        clock.start();
        HttpTransportException e = failureOf(transport.send(get(url, limits)));
        QCOMPARE(e.kind(), Kind::Timeout);
        QCOMPARE(e.deadline(), std::optional<HttpDeadline>(HttpDeadline::Rate));
        // Three seconds is well short of the 20 that the body needs, so the exchange was given up
        // early and not at its end.
        QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
        // Streamed into a device the same: the floor counts what arrives.
        QBuffer sink;
        sink.open(QIODevice::WriteOnly);
        const auto stream = [&]() -> QCoro::Task<qint64> {
            HttpExchange exchange = co_await transport.open(get(url, limits));
            co_return co_await exchange.readInto(sink);
        };
        QCOMPARE(kindOf(stream()), QStringLiteral("timeout"));
        // The same body in pieces of 2000, about 200,000 bytes a second. Twenty pieces bring it in
        // whole, far above the floor.
        web.on(url, FakeWeb::trickle(bodyOf(40'000), 2000, 10ms));
        QCOMPARE(awaitTask(transport.send(get(url, limits))).body, bodyOf(40'000));
    }

    // The stack takes off one final chunked coding and nothing else: a body
    // in any other transfer coding would reach the caller still encoded.
    void transferCodingsTheStackDoesNotUndoAreRefused_data()
    {
        QTest::addColumn<QByteArray>("coding");
        QTest::addColumn<QString>("outcome"); // "body", or the failure's kind
        QTest::newRow("chunked") << QByteArray("chunked") << QStringLiteral("body");
        QTest::newRow("chunked in capitals") << QByteArray("Chunked") << QStringLiteral("body");
        QTest::newRow("gzip, chunked") << QByteArray("gzip, chunked") << QStringLiteral("socket");
        QTest::newRow("deflate,chunked") << QByteArray("deflate,chunked") << QStringLiteral("socket");
        QTest::newRow("x-custom, chunked") << QByteArray("x-custom, chunked") << QStringLiteral("socket");
        QTest::newRow("chunked, chunked") << QByteArray("chunked, chunked") << QStringLiteral("socket");
        QTest::newRow("chunked with a parameter") << QByteArray("chunked;x=1") << QStringLiteral("socket");
    }
    void transferCodingsTheStackDoesNotUndoAreRefused()
    {
        QFETCH(QByteArray, coding);
        QFETCH(QString, outcome);
        const QByteArray text = bodyOf(3000);
        // The content really is in the coding that the header names, so a refusal cannot be put
        // down to a corrupt stream. Rows without a compression carry the plain text.
        const QByteArray content = coding.startsWith("deflate") ? qCompress(text).mid(4)
            : coding.startsWith("gzip")                         ? velmira::test::gzipOf(text)
                                                                : text;
        FakeWeb web;
        const QString url = QStringLiteral("https://quorel.zuvi.test/coded");
        web.on(url, [content, coding](const std::shared_ptr<FakeExchange> &exchange) {
            exchange->writeHead(200, {{"Content-Type", "application/pdf"}, {"Transfer-Encoding", coding}});
            // The whole content goes out as one chunk, its size in hexadecimal as the format
            // requires: 3000 bytes are announced as bb8. The chunk of size 0 ends the body.
            exchange->writeBody(QByteArray::number(content.size(), 16) + "\r\n" + content + "\r\n0\r\n\r\n");
        });
        HttpTransport transport;
        if (outcome == u"body") {
            QCOMPARE(awaitTask(transport.send(get(url))).body, text);
            return;
        }
        QCOMPARE(kindOf(transport.send(get(url))), outcome);
        // Opening alone must already fail. The coding is known from the head, so the caller is
        // never handed an exchange whose body it would read still encoded.
        const auto opened = [&]() -> QCoro::Task<HttpExchange> { co_return co_await transport.open(get(url)); };
        QCOMPARE(kindOf(opened()), outcome);
    }

    void aCutRequestThatChangesSomethingIsNeverSentAgain_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("body");
        const QByteArray json = R"({"client_request_id":"x"})";
        QTest::newRow("POST") << QByteArray("POST") << json;
        QTest::newRow("empty POST") << QByteArray("POST") << QByteArray();
        QTest::newRow("PUT") << QByteArray("PUT") << json;
        QTest::newRow("DELETE") << QByteArray("DELETE") << QByteArray();
    }
    void aCutRequestThatChangesSomethingIsNeverSentAgain()
    {
        // The server reads the request and closes without a word, on a host
        // with a kept-alive connection: only the caller may send it again.
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, body);
        FakeWeb web;
        // Leaves a kept-alive connection to the host. An HTTP stack may take a cut on a reused
        // connection for an idle close and quietly repeat the request, which is the case tested
        // here.
        web.on(QStringLiteral("https://gateway.zuvi.test:6538/warm"), FakeWeb::reply(200, {}, "ok"));
        int received = 0;
        web.on(QStringLiteral("https://gateway.zuvi.test:6538/v1/assistant/chat"),
               [&received](const std::shared_ptr<FakeExchange> &exchange) {
                   ++received;
                   exchange->closeAbruptly();
               });
        HttpTransport transport;
        awaitTask(transport.send(get(QStringLiteral("https://gateway.zuvi.test:6538/warm"))));
        awaitTask(transport.send(get(QStringLiteral("https://gateway.zuvi.test:6538/warm"))));
        HttpRequest request = get(QStringLiteral("https://gateway.zuvi.test:6538/v1/assistant/chat"));
        request.method = method;
        request.body = body;
        QCOMPARE(failureOf(transport.send(request)).kind(), Kind::Socket);
        // Leaves time for a late repetition to arrive before the count is taken.
        QTest::qWait(200);
        QCOMPARE(received, 1);
    }

    // Only the transport's own library links libcurl, so a machine where it
    // cannot be loaded still runs the program; every request then fails as a connection that could
    // not be made, saying why, and none ever reaches the server. Run in a
    // child process whose loader meets an unusable libcurl.so.4 first.
    void withoutLibcurlRequestsFailAndTheProgramGoesOn()
    {
        // The same function runs in both processes, and this variable tells them apart. The child
        // makes the requests and returns before the part that starts a process, so it does not
        // start another child.
        if (qEnvironmentVariableIsSet("VELMIRA_TEST_UNUSABLE_LIBCURL")) {
            FakeWeb web;
            web.on(QStringLiteral("https://quorel.zuvi.test/ok"), FakeWeb::reply(200, {}, "ok"));
            HttpTransport transport;
            // Tried twice, because the failure has to repeat cleanly: the second request meets a
            // library whose loading has already failed once.
            for (int attempt = 0; attempt < 2; ++attempt) {
                const HttpTransportException e =
                    failureOf(transport.send(get(QStringLiteral("https://quorel.zuvi.test/ok"))));
                QCOMPARE(e.kind(), Kind::Socket);
                QVERIFY2(e.detail().contains(QLatin1String("libcurl.so.4")), qPrintable(e.detail()));
            }
            QCOMPARE(web.requests().size(), 0);
            return;
        }
        QTemporaryDir libraries;
        QFile unusable(libraries.filePath(QStringLiteral("libcurl.so.4")));
        QVERIFY(unusable.open(QIODevice::WriteOnly)); // empty: the loader refuses it
        unusable.close();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        const QString searched = environment.value(QStringLiteral("LD_LIBRARY_PATH"));
        // The new directory goes in front so that it is searched first, with the earlier entries
        // kept behind it. When there were none, no colon is added, since an empty entry would make
        // the loader search the current directory.
        environment.insert(QStringLiteral("LD_LIBRARY_PATH"),
                           searched.isEmpty() ? libraries.path() : libraries.path() + u':' + searched);
        environment.insert(QStringLiteral("VELMIRA_TEST_UNUSABLE_LIBCURL"), QStringLiteral("1"));
        QProcess child;
        child.setProcessEnvironment(environment);
        // Both output channels are read as one, so the messages shown on a failure include what
        // the child's loader wrote.
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("withoutLibcurlRequestsFailAndTheProgramGoesOn")});
        QVERIFY(child.waitForFinished(60000));
        const QByteArray output = child.readAll();
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, output.constData());
        // The exit code alone would also be 0 if the test had been skipped, so the line that
        // QtTest prints for a passed test is looked for as well.
        QVERIFY2(output.contains("PASS   : TstHttpTransport::withoutLibcurlRequestsFailAndTheProgramGoesOn()"),
                 output.constData());
    }

    void onlyHttpAndHttpsUrlsAreFetched_data()
    {
        QTest::addColumn<QString>("url");
        // The first four rows have schemes that Qt itself can open, among them local files and
        // built-in resources; the last has the right scheme but no host. All are refused as
        // protocol errors, with no server set up for the test.
        QTest::newRow("file") << QStringLiteral("file:///etc/passwd");
        QTest::newRow("ftp") << QStringLiteral("ftp://quorel.zuvi.test/x");
        QTest::newRow("data") << QStringLiteral("data:text/plain,hello");
        QTest::newRow("qrc") << QStringLiteral("qrc:/main.qml");
        QTest::newRow("no host") << QStringLiteral("https:///x");
    }
    void onlyHttpAndHttpsUrlsAreFetched()
    {
        QFETCH(QString, url);
        HttpTransport transport;
        QCOMPARE(failureOf(transport.send(get(url))).kind(), Kind::Protocol);
    }
};

// Provides a QCoreApplication without a GUI, whose event loop the sockets, timers and awaited
// tasks need. The include below brings in the code that moc generates, because the Q_OBJECT class
// is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(TstHttpTransport)
#include "tst_http_transport.moc"
