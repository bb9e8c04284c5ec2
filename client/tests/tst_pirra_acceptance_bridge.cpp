/*
 * Drives a real acceptance bridge over loopback HTTP with hand-written requests, and checks both
 * the answers and the discovery file it leaves on disk. A fixture supplies the two callbacks: one
 * records each turn and echoes its prompt, the other reports state for the status route. A test
 * starts the bridge first, since the port comes from its base URL and the token from the discovery
 * file. Requests then run through the event loop, so a turn can be held open while others are
 * sent. The remaining tests cover starts that must fail and what closing does to the file.
 */
#include "core/json_value.h"
#include "assistant/services/pirra_acceptance_bridge.h"

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "support/async_test.h"
#include "support/loopback_http_exchange.h"

#include <future>

using namespace velmira;
using velmira::test::awaitTask;
using velmira::test::await;
using velmira::test::exchange;
using velmira::test::HttpAnswer;

namespace {

// Names are joined in the order members() yields them, so a comparison checks the order of the
// members as well as which ones are present.
QByteArray memberNames(const JsonValue &object)
{
    QStringList names;
    for (const auto &member : object.members())
        names.append(member.first);
    return names.join(u',').toUtf8();
}

// Member order matters here. The temporary folder comes before config, whose initialiser asks it
// for a path, and the bridge comes last, so it is destroyed while the list and timer used by its
// callbacks still exist.
struct Bridge {
    explicit Bridge(const QString &discovery = {})
        : config{discovery.isEmpty() ? temporary.filePath(QStringLiteral("zuvi-pirra-acceptance.json")) : discovery},
          bridge(
              config,
              [this](PirraAcceptanceTurnRequest request) -> QCoro::Task<JsonValue> {
                  requests.append(request);
                  // The request is already recorded when the turn suspends here, so a test can
                  // wait on requests.size() to know that the turn is being held.
                  if (holdTurns)
                      co_await qCoro(&this->gate, &QTimer::timeout);
                  co_return JsonValue::object({{QStringLiteral("conversation_id"), JsonValue(QStringLiteral("c1"))},
                                               {QStringLiteral("answer"), JsonValue(request.prompt)}});
              },
              [this] {
                  // With holdTurns set, assistant_sending turns true at the first recorded request
                  // and stays true, because it looks at the list and not at whether a turn is
                  // still running.
                  return JsonValue::object({{QStringLiteral("logged_in"), JsonValue(true)},
                                            {QStringLiteral("assistant_sending"), JsonValue(holdTurns && !requests.isEmpty())}});
              },
              temporary.path())
    {
    }

    int port() const { return bridge.baseUrl()->section(u':', -1).toInt(); }
    // Read from the discovery file on every call, the way a client would learn it, so requests can
    // be built only while that file exists and parses.
    QString token() const
    {
        QFile file(config.discoveryFilePath);
        file.open(QIODevice::ReadOnly);
        return JsonValue::parse(file.readAll())->value(u"token").toString();
    }
    // Whatever is passed as extra must be whole header lines, each ending in CRLF, because the
    // CRLF appended after it closes the header block.
    QByteArray get(const QByteArray &path, const QByteArray &extra = {}) const
    {
        return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token().toUtf8() + "\r\n"
            + extra + "\r\n";
    }
    // Content-Length counts the bytes of the encoded body, not characters, which matters for the
    // Chinese prompts.
    QByteArray post(const QByteArray &body, const QByteArray &type = "application/json") const
    {
        return "POST /v1/turns HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token().toUtf8()
            + "\r\nContent-Type: " + type + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n"
            + body;
    }

    QTemporaryDir temporary;
    PirraAcceptanceBridgeConfig config;
    QList<PirraAcceptanceTurnRequest> requests;
    bool holdTurns = false;
    QTimer gate; // a held turn goes on when it fires
    PirraAcceptanceBridge bridge;
};

// Turns the outcome of a start into one string: the bridge's own error code, the message of
// another standard exception, or a null string when the start succeeds.
QString startFailure(Bridge &b)
{
    try {
        awaitTask(b.bridge.start());
    } catch (const PirraAcceptanceException &e) {
        return e.code();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

} // namespace

class TestPirraAcceptanceBridge : public QObject {
    Q_OBJECT
private slots:
    void discoveryStatusAndRefusals();
    void turns();
    void oneTurnAtATime();
    void unsafeStarts();
    void closeKeepsAnotherRunsFile();
    void startWithoutItsServerLibrary();
};

void TestPirraAcceptanceBridge::discoveryStatusAndRefusals()
{
    Bridge b;
    awaitTask(b.bridge.start());
    const QFileInfo file(b.config.discoveryFilePath);
    // The file holds the bearer token, so neither the group nor the other read bit may be set.
    // Masking leaves just those two bits to compare with none.
    QCOMPARE(file.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
    QFile discovery(file.filePath());
    QVERIFY(discovery.open(QIODevice::ReadOnly));
    const JsonValue written = *JsonValue::parse(discovery.readAll());
    QCOMPARE(memberNames(written), QByteArray("schema_version,base_url,token,pid,started_at"));
    QCOMPARE(written.value(u"base_url").toString(), *b.bridge.baseUrl());
    QCOMPARE(written.value(u"token").toString().size(), 43);

    auto status = exchange(b.port(), b.get("/v1/status"));
    const HttpAnswer ok = await(status);
    QCOMPARE(ok.status, 200);
    QCOMPARE(memberNames(ok.body), QByteArray("schema_version,logged_in,assistant_sending"));
    QVERIFY(ok.head.toLower().contains("cache-control: no-store"));

    // The token is valid here, so the refusal comes from the Origin header alone.
    auto browser = exchange(b.port(), b.get("/v1/status", "Origin: http://127.0.0.1\r\n"));
    QCOMPARE(await(browser).body.value(u"error").toString(), QStringLiteral("browser_origin_rejected"));
    QByteArray wrong = b.get("/v1/status");
    // Adding 7, the length of "Bearer ", lands on the first character of the token. The swap below
    // always changes it, even when it is already 'A'.
    const qsizetype at = wrong.indexOf("Bearer ") + 7;
    wrong[at] = wrong[at] == 'A' ? 'B' : 'A'; // same length, one unit off
    auto unauthorized = exchange(b.port(), wrong);
    const HttpAnswer refused = await(unauthorized);
    QCOMPARE(refused.status, 401);
    QCOMPARE(refused.body.value(u"error").toString(), QStringLiteral("unauthorized"));
    // Sent with a valid token, so the answer shows the unknown path and not a 401.
    auto unknown = exchange(b.port(), b.get("/v2/nothing"));
    const HttpAnswer missing = await(unknown);
    QCOMPARE(missing.status, 404);
    QCOMPARE(missing.body.value(u"message").toString(), QStringLiteral("Pirra验收桥路径不存在。"));

    awaitTask(b.bridge.close());
    QVERIFY(!QFileInfo::exists(b.config.discoveryFilePath));
}

void TestPirraAcceptanceBridge::turns()
{
    Bridge b;
    awaitTask(b.bridge.start());
    const auto answerOf = [&](const QByteArray &request) {
        auto future = exchange(b.port(), request);
        return await(future);
    };
    // The prompt arrives trimmed, and open_ui is left out to show that it defaults to true.
    const HttpAnswer done = answerOf(b.post(R"({"prompt":"  你好 ","new_conversation":false,"thinking_mode":"high"})"));
    QCOMPARE(done.status, 200);
    QCOMPARE(memberNames(done.body), QByteArray("schema_version,conversation_id,answer"));
    QCOMPARE(b.requests.last().prompt, QStringLiteral("你好"));
    QVERIFY(!b.requests.last().newConversation);
    QVERIFY(b.requests.last().openUi);
    QCOMPARE(b.requests.last().thinkingMode, QStringLiteral("high"));

    // Exactly 16,384 bytes are read; one more is refused, declared or not.
    QByteArray padded = R"({"prompt":"x")";
    // The opening is 13 bytes, so 16384 - 13 - 1 = 16370 spaces and the brace make exactly 16,384.
    // Blanks before the closing brace keep the JSON valid, so size is the only thing under test.
    padded += QByteArray(16384 - padded.size() - 1, ' ') + "}";
    QCOMPARE(answerOf(b.post(padded)).status, 200);
    const HttpAnswer large = answerOf(b.post(padded + " "));
    QCOMPARE(large.status, 413);
    QCOMPARE(large.body.value(u"error").toString(), QStringLiteral("request_too_large"));
    const QByteArray chunk = padded + " ";
    // No length is declared up front, so the bridge has to count what it receives. The chunk size
    // is written in hexadecimal, 16385 being 4001, and the zero chunk ends the body.
    const QByteArray chunked = "POST /v1/turns HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + b.token().toUtf8()
        + "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
        + QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n0\r\n\r\n";
    QCOMPARE(answerOf(chunked).status, 413);

    struct Row {
        QByteArray body;
        QByteArray type;
        int status;
        QString code;
    };
    // Each row breaks one rule. The array is sent with a charset parameter and still gets
    // invalid_request, so the parameter does not trigger a 415. The 4001-letter prompt makes a
    // body of 4014 bytes, far below the size limit, so it is the prompt's length that is refused.
    // The string "yes" is not converted to a boolean.
    const Row rows[] = {
        {R"({"prompt":"x"})", "text/plain", 415, "json_required"},
        {R"({"prompt":"x")", "application/json", 400, "invalid_json"},
        {"[1]", "application/json; charset=utf-8", 400, "invalid_request"},
        {R"({"prompt":"   "})", "application/json", 400, "invalid_request"},
        {"{\"prompt\":\"" + QByteArray(4001, 'a') + "\"}", "application/json", 400, "invalid_request"},
        {R"({"prompt":"x","thinking_mode":"deep"})", "application/json", 400, "invalid_request"},
        {R"({"prompt":"x","open_ui":"yes"})", "application/json", 400, "invalid_request"},
    };
    for (const Row &row : rows) {
        const HttpAnswer answer = answerOf(b.post(row.body, row.type));
        QCOMPARE(answer.status, row.status);
        QCOMPARE(answer.body.value(u"error").toString(), row.code);
    }
    // Just the first request and the one of exactly 16,384 bytes reached the callback; the refused
    // ones were stopped before it.
    QCOMPARE(b.requests.size(), 2);
}

void TestPirraAcceptanceBridge::oneTurnAtATime()
{
    Bridge b;
    b.holdTurns = true;
    awaitTask(b.bridge.start());
    auto first = exchange(b.port(), b.post(R"({"prompt":"一"})"));
    // Waiting until the first turn is in the callback makes sure the second request meets a turn
    // in progress, whatever order the connections are served in.
    QTRY_COMPARE(b.requests.size(), 1);
    auto second = exchange(b.port(), b.post(R"({"prompt":"二"})"));
    const HttpAnswer busy = await(second);
    QCOMPARE(busy.status, 409);
    QCOMPARE(busy.body.value(u"error").toString(), QStringLiteral("turn_in_progress"));
    auto status = exchange(b.port(), b.get("/v1/status"));
    const HttpAnswer during = await(status);
    QCOMPARE(during.status, 200);
    QVERIFY(during.body.value(u"assistant_sending").toBool());
    // A repeating timer would keep firing and release the third turn as soon as it was held.
    b.gate.setSingleShot(true);
    b.gate.start(0);
    QCOMPARE(await(first).status, 200);
    // A turn still waiting when the bridge closes is answered, not left hanging.
    auto third = exchange(b.port(), b.post(R"({"prompt":"三"})"));
    // The count is 2 and not 3 because the request answered with 409 never reached the callback.
    QTRY_COMPARE(b.requests.size(), 2);
    awaitTask(b.bridge.close());
    QCOMPARE(await(third).status, 500);
    b.gate.start(0);
}

void TestPirraAcceptanceBridge::unsafeStarts()
{
    {
        Bridge b;
        QFile planted(b.config.discoveryFilePath);
        QVERIFY(planted.open(QIODevice::WriteOnly));
        QCOMPARE(startFailure(b), QStringLiteral("discovery_exists"));
    }
    {
        Bridge b;
        // The link's target does not exist, and Qt's exists() reports false for such a link, so an
        // existence test alone would miss it.
        QVERIFY(QFile::link(QStringLiteral("/nonexistent/target"), b.config.discoveryFilePath));
        QCOMPARE(startFailure(b), QStringLiteral("discovery_exists"));
    }
    QTemporaryDir outside;
    {
        // This path is in a temporary folder too, but not in the one handed to the bridge, which
        // is what counts.
        Bridge b(outside.filePath(QStringLiteral("bridge.json")));
        QCOMPARE(startFailure(b), QStringLiteral("unsafe_discovery_path"));
    }
    {
        // A link inside the temporary folder that leads outside it.
        Bridge b;
        QVERIFY(QFile::link(outside.path(), b.temporary.filePath(QStringLiteral("out"))));
        b.config.discoveryFilePath = b.temporary.filePath(QStringLiteral("out/bridge.json"));
        // A second bridge is built because the path changed after the fixture's own was
        // constructed. As text the path lies inside the allowed folder, so the refusal depends on
        // resolving the link. Its callbacks can stay empty since no turn is run.
        PirraAcceptanceBridge viaLink(b.config, {}, {}, b.temporary.path());
        QString code;
        try {
            awaitTask(viaLink.start());
        } catch (const PirraAcceptanceException &e) {
            code = e.code();
        }
        QCOMPARE(code, QStringLiteral("unsafe_discovery_path"));
    }
    {
        // This path is also outside the fixture's folder, yet the missing parent is the error
        // reported, so that condition takes precedence.
        Bridge b(QDir::tempPath() + QStringLiteral("/no-such-folder-for-the-bridge/bridge.json"));
        QCOMPARE(startFailure(b), QStringLiteral("discovery_parent_missing"));
    }
}

void TestPirraAcceptanceBridge::closeKeepsAnotherRunsFile()
{
    Bridge b;
    awaitTask(b.bridge.start());
    QFile other(b.config.discoveryFilePath);
    // Overwriting in place keeps the path and changes the token, so closing has to look at the
    // content before removing anything.
    QVERIFY(other.open(QIODevice::WriteOnly | QIODevice::Truncate));
    other.write(R"({"schema_version":1,"token":"another-run"})");
    other.close();
    awaitTask(b.bridge.close());
    QVERIFY(QFileInfo::exists(b.config.discoveryFilePath));
}

// The HTTP server is loaded when the bridge starts; without it the start says
// why, and nothing is left behind for a run to discover.
void TestPirraAcceptanceBridge::startWithoutItsServerLibrary()
{
    Bridge b;
    // Must be set before the start, which is when the library is loaded.
    b.bridge.setServerLibrary(QStringLiteral("velmira_no_such_server_library"));
    const QString failure = startFailure(b);
    QVERIFY2(failure.startsWith(QStringLiteral("the acceptance bridge cannot load its HTTP server: ")),
             qPrintable(failure));
    QVERIFY2(failure.contains(QStringLiteral("velmira_no_such_server_library")), qPrintable(failure));
    QVERIFY(!b.bridge.baseUrl());
    QVERIFY(!QFileInfo::exists(b.config.discoveryFilePath));
    // Closing after a failed start has to complete without throwing.
    awaitTask(b.bridge.close());
}

QTEST_GUILESS_MAIN(TestPirraAcceptanceBridge)
#include "tst_pirra_acceptance_bridge.moc"
