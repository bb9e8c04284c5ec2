/*
 * Runs the real assistant service against a scripted gateway on a fake web, and checks what is
 * sent, how often, after which waits, and which message a failure ends with. A test builds a
 * Harness, grants consent, scripts the gateway's next answers, awaits a service task and then
 * reads the recorded bodies, attempts and delays. Consent must come before a request, and a script
 * before the call that uses it. Retry waits move a fake clock, so long recoveries finish quickly;
 * a few tests use short real time-outs instead. Parsers and validators are also called directly.
 */
#include "config/app_config.h"
#include "core/preference_store.h"
#include "mail/models/mail_models.h"
#include "assistant/services/ai_assistant_service.h"
#include "services/network_retry.h"
#include "support/async_test.h"
#include "support/fake_clock.h"
#include "support/fake_gateway.h"
#include "support/fake_secure_store.h"

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

using namespace velmira;
using namespace std::chrono_literals;
using velmira::test::awaitTask;
using velmira::test::FakeClock;
using velmira::test::FakeGateway;
using velmira::test::FakeSecureStore;
using velmira::test::FakeWeb;
using namespace velmira::assistant_gateway;

namespace {

// The name has capitals while the address below is lower case. Consent is stored under the address
// but requests pass the name, so the tests also rely on the service mapping one to the other.
const QString kUser = QStringLiteral("Li.Si");
const QString kEmail = QStringLiteral("li.si@") + zuviMailDomain();

// The gateway at its configured address and a service whose waits only move
// a fake clock and record their length.
struct Harness {
    // The defaults suit tests that run on the fake clock. Tests that let a connection fall silent
    // pass shorter limits, because that time-out passes in real time.
    explicit Harness(std::chrono::milliseconds requestTimeout = 35s,
                     std::chrono::milliseconds agentAttemptTimeout = 58s)
        : gateway(web, AppConfig::syncServiceBaseUrl()),
          service(secure, preferences, [] { return AppPackageInfo{.version = QStringLiteral("2.0.0"), .buildNumber = QStringLiteral("5")}; },
                  options(requestTimeout, agentAttemptTimeout))
    {
    }

    // Runs while the constructor is still initialising the service. It takes the clock's address
    // and captures this, which works because the clock and the list of delays are declared, and so
    // built, before the service.
    RemoteAiAssistantService::Options options(std::chrono::milliseconds requestTimeout,
                                              std::chrono::milliseconds agentAttemptTimeout)
    {
        RemoteAiAssistantService::Options o;
        o.clock = &clock;
        o.requestTimeout = requestTimeout;
        o.agentAttemptTimeout = agentAttemptTimeout;
        // A wait is written down, added to the clock and over at once. The time budgets the
        // service measures on that clock therefore shrink as they would in real use, while a wait
        // of 2500 ms costs the test nothing.
        o.delay = [this](std::chrono::milliseconds d) -> QCoro::Task<> {
            delays.append(int(d.count()));
            clock.setNow(clock.now().plusMillis(d.count()));
            co_return;
        };
        return o;
    }

    // Writes the stored consent directly instead of calling setEnabled(), so no enrolment happens
    // here and the first request has to do it. The QVERIFY leaves only this helper when it fails;
    // the calling test runs on.
    void consent(bool on)
    {
        QVERIFY(preferences.setBool(SharedPreferencesAiAssistantConsentStore::keyFor(kEmail), on));
    }

    // The question has blanks around it so that a test can see them trimmed in the sent body. The
    // progress callback captures the harness, which must outlive the request.
    RemoteAiAssistantService::ChatRequest chatRequest(const QString &id)
    {
        RemoteAiAssistantService::ChatRequest r;
        r.clientRequestId = id;
        r.question = QStringLiteral("  下周有什么作业？ ");
        r.username = kUser;
        r.onProgress = [this](const AiAssistantRemoteProgress &p) { progress.append(p); };
        return r;
    }

    // Makes the opening turn of a conversation with fresh ids, so turns in one test are not taken
    // for repeats of each other. The protocol version decides the transport: version 1 posts to
    // the plain turn address, version 3 to the streaming one.
    RemoteAiAssistantService::AgentTurnRequest turn(qint64 protocol)
    {
        RemoteAiAssistantService::AgentTurnRequest t;
        t.protocolVersion = protocol;
        t.clientRequestId = createAssistantClientRequestId();
        t.conversationId = createAssistantClientRequestId();
        t.username = kUser;
        t.message = QStringLiteral("总结本周课程");
        t.onProgress = [this](const AiAssistantRemoteProgress &p) { progress.append(p); };
        return t;
    }

    // Members are built in this order and destroyed in reverse. The gateway needs the web, and the
    // service needs the stores and the clock, so the service stays last: it is created when what
    // it refers to exists and goes before it.
    FakeWeb web{{QUrl(AppConfig::syncServiceBaseUrl()).host()}};
    FakeGateway gateway;
    std::shared_ptr<FakeSecureStore> secure = std::make_shared<FakeSecureStore>();
    InMemoryPreferenceStore preferences;
    FakeClock clock;
    QList<int> delays;
    QList<AiAssistantRemoteProgress> progress;
    RemoteAiAssistantService service;
};

// The message of the AiAssistantException the task ends with (empty on
// success), and whether it was of type E.
template <typename E = AiAssistantException, typename T>
QString failureOf(QCoro::Task<T> task, bool *ofType = nullptr)
{
    // Only the assistant's own exception family is turned into a message; another exception
    // escapes and fails the test. On success the flag is left untouched, so callers set it to
    // false first. E comes first among the template parameters so that a caller can name it while
    // T is deduced from the task.
    try {
        awaitTask(std::move(task));
    } catch (const AiAssistantException &error) {
        if (ofType)
            *ofType = dynamic_cast<const E *>(&error) != nullptr;
        return error.message();
    }
    return QString();
}

// The second argument of the call names the operation, and the fallback texts begin with it, as in
// the "503 other" and "other" rows. An empty return means that nothing was thrown.
QString typedMessage(int status, const QString &code, const QString &policy = QStringLiteral("do_not_retry"))
{
    try {
        throwForTypedError(AssistantTypedError{status, code, QStringLiteral("provider_request"), policy, {}},
                           QStringLiteral("请求Pirra"));
    } catch (const AiAssistantException &e) {
        return e.message();
    }
    return QString();
}

} // namespace

// Qt Test runs each private slot as a test and takes the rows for one from the slot of the same
// name with _data added. Tests that talk to the gateway build their own Harness, so scripts,
// tokens and delays do not carry over between them.
class TestAiAssistantService : public QObject {
    Q_OBJECT
private slots:
    void requestIds();
    void typedErrorTable_data();
    void typedErrorTable();
    void typedErrorReading();
    void questionAndAttachmentChecks();
    void streamParser_data();
    void streamParser();
    void enrolmentIsSharedAndRenewedAfter401();
    void consentGatesAndDisabling();
    void transportLimits();
    void chatReconcilesInsteadOfResending();
    void chatResendsUnknownRequest();
    void aCutChatIsAskedAboutBeforeItIsSentAgain();
    void studyChatTakesWhatAStudyQuestionNeeds();
    void chatGivesUpAfterTenGatewayFailures();
    void chatStartsSafeNewRequestAndBoundsPolling();
    void mailRadarAnalysis();
    void historyBounds();
    void historyAndMemories();
    void studyDocuments();
    void agentTurnRequestAndRetries();
    void cancelEndsARetryWaitAtOnce();
    void agentStreamResumesAfterCut();
    void agentBudgetHoldsInsideAStream();
};

void TestAiAssistantService::requestIds()
{
    // Ids are random, so the shape is checked on fifty of them. In the 8-4-4-4-12 layout, position
    // 14 holds the version digit and position 19 the variant, which has to be 8, 9, a or b.
    for (int i = 0; i < 50; ++i) {
        const QString id = createAssistantClientRequestId();
        QVERIFY2(isAssistantClientRequestId(id), qPrintable(id));
        QCOMPARE(id.at(14), u'4');
        QVERIFY(QStringLiteral("89ab").contains(id.at(19)));
    }
    // Only the lower-case form counts as valid. The line break matters because a pattern that
    // merely ends in $ can still match in front of a final newline.
    QVERIFY(!isAssistantClientRequestId(createAssistantClientRequestId().toUpper()));
    QVERIFY(!isAssistantClientRequestId(createAssistantClientRequestId() + u'\n'));
}

void TestAiAssistantService::typedErrorTable_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    // The code "x" stands for one that has no meaning of its own, so the message must follow from
    // the status. The next row turns this round: the quota code wins over a 400.
    QTest::newRow("429") << 429 << "x" << "本月Pirra额度已用完。";
    QTest::newRow("quota code") << 400 << "quota_exceeded" << "本月Pirra额度已用完。";
    QTest::newRow("422") << 422 << "x" << "Pirra请求包含不支持或可能敏感的数据。";
    // This code shares status 409 with the general row below but has its own message, so it has to
    // be looked at before the status.
    QTest::newRow("conflict before 409") << 409 << "client_request_id_conflict"
                                         << "本次Pirra请求标识已被另一条不同请求使用，请不要重复发送同一请求。";
    QTest::newRow("409") << 409 << "x" << "本次Pirra请求结果暂时无法确认，请不要重复发送同一请求。";
    QTest::newRow("410") << 410 << "x" << "本次Pirra回复已完成，但当前结果已无法安全重放。";
    // For 503 the code selects the message: not configured, bad credentials and busy have their
    // own texts, and other codes fall back to the operation's name plus "temporarily unavailable".
    QTest::newRow("503 not configured") << 503 << "provider_not_configured" << "Pirra暂未配置完成，请稍后再试。";
    QTest::newRow("503 auth") << 503 << "provider_auth_error" << "Pirra服务配置暂时不可用，请联系管理员处理。";
    QTest::newRow("503 busy") << 503 << "provider_rate_limited" << "Pirra服务暂时繁忙，请稍后再试。";
    QTest::newRow("503 other") << 503 << "provider_timeout" << "请求Pirra暂时不可用，请稍后再试。";
    QTest::newRow("other") << 500 << "x" << "请求Pirra失败（HTTP 500）。";
}

void TestAiAssistantService::typedErrorTable()
{
    QFETCH(int, status);
    QFETCH(QString, code);
    QFETCH(QString, message);
    QCOMPARE(typedMessage(status, code), message);
}

void TestAiAssistantService::typedErrorReading()
{
    // A numeric code is no typed error; a negative retry-after spoils the answer.
    QVERIFY(!typedErrorFromBody(503, R"({"detail":{"code":5,"stage":"x","retry_policy":"y"}})"));
    // Three outcomes are kept apart: a body that does not have the typed form gives an empty
    // result, a typed body with an impossible value throws, and a sound one gives the error with
    // its delay as a duration.
    QVERIFY(!typedErrorFromBody(503, R"({"detail":"text"})"));
    try {
        typedErrorFromBody(503, R"({"detail":{"code":"a","stage":"b","retry_policy":"c","retry_after_ms":-1}})");
        QFAIL("accepted a negative retry-after");
    } catch (const AiAssistantException &e) {
        QCOMPARE(e.message(), QStringLiteral("Pirra服务响应状态格式无效。"));
    }
    const auto typed =
        typedErrorFromBody(503, R"({"detail":{"code":"a","stage":"b","retry_policy":"c","retry_after_ms":2500}})");
    QVERIFY(typed && typed->retryAfter == 2500ms);
    // Without a typed error the status decides, and 503 may be retried while 500 may not. With
    // one, its policy decides: the same 503 and code are refused under do_not_retry and accepted
    // under retry_after.
    QVERIFY(isRetryableAgentResponse(503, std::nullopt));
    QVERIFY(!isRetryableAgentResponse(500, std::nullopt));
    QVERIFY(!isRetryableAgentResponse(503, AssistantTypedError{503, "provider_timeout", "s", "do_not_retry", {}}));
    QVERIFY(isRetryableAgentResponse(503, AssistantTypedError{503, "provider_timeout", "s", "retry_after", {}}));
}

void TestAiAssistantService::questionAndAttachmentChecks()
{
    // Markers are found in either case, but the word alone is not enough: "my PassWord: x" has the
    // colon, while "forgot my password again" is an ordinary sentence and must pass.
    QVERIFY(containsCredentialMarker(QStringLiteral("my PassWord: x")));
    QVERIFY(containsCredentialMarker(QStringLiteral("AUTHORIZATION: BEARER abc")));
    QVERIFY(!containsCredentialMarker(QStringLiteral("forgot my password again")));

    // Turns the validator's exception into its message, with the empty string for an accepted
    // list, so each limit below reads as one comparison.
    const auto message = [](QList<AssistantInputAttachment> list) {
        try {
            validateAttachments(list);
        } catch (const AiAssistantException &e) {
            return e.message();
        }
        return QString();
    };
    const auto file = [](const QString &type, qsizetype size) {
        return AssistantInputAttachment{QStringLiteral("a"), type, QByteArray(size, 'x'), {}, {}, {}, {}};
    };
    QCOMPARE(message({file("text/plain", 1), file("text/plain", 1), file("text/plain", 1), file("text/plain", 1)}),
             QStringLiteral("一次最多添加 3 个附件。"));
    // The declared type is trimmed and lower-cased before it is compared, so this odd spelling
    // counts as plain text.
    QCOMPARE(message({file(" TEXT/Plain ", 10)}), QString());
    QCOMPARE(message({file("application/pdf", 10)}), QStringLiteral("Pirra目前只支持图片和常见文本文件。"));
    // 300000 bytes exceed the 262144 allowed for text. The next line sends the same size as an
    // image and passes, which shows that the limit depends on the type.
    QCOMPARE(message({file("text/plain", 300000)}), QStringLiteral("单个文本附件不能超过 256 KB。"));
    QCOMPARE(message({file("image/png", 300000)}), QString());
    // An empty file is refused with the same message as one that is too large; the size must lie
    // between the two ends.
    QCOMPARE(message({file("image/png", 0)}), QStringLiteral("单个附件大小需在 5 MB 以内。"));
    // Each image stays under 5 MB (5242880 bytes), so the single limit does not trip, but the pair
    // makes 10000000 and exceeds the 8388608 allowed in total.
    QCOMPARE(message({file("image/png", 5000000), file("image/png", 5000000)}), QStringLiteral("附件总大小不能超过 8 MB。"));
}

void TestAiAssistantService::streamParser_data()
{
    // Client and conversation ids must equal those streamParser() gives to the parser, or the rows
    // would fail on identity instead of on what they are meant to show.
    const QString client = QStringLiteral("11111111-2222-4333-8444-555555555555");
    const QString server = QStringLiteral("aaaaaaaa-bbbb-4ccc-9ddd-eeeeeeeeeeee");
    const QString conversation = QStringLiteral("99999999-2222-4333-8444-555555555555");
    const auto event = [&](const QString &name, const QByteArray &extra) {
        return FakeGateway::sseEvent(name, FakeGateway::envelope(name, server, client, extra));
    };
    const QByteArray ready = event("ready", ",\"heartbeat_interval_ms\":5000,\"execution_budget_seconds\":60");
    const QByteArray beat1 = event("heartbeat", ",\"sequence\":1");
    const QByteArray beat2 = event("heartbeat", ",\"sequence\":2");
    const QByteArray result =
        event("result", ",\"response\":" + FakeGateway::turnResultJson(server, conversation, QStringLiteral("好")));

    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QString>("outcome"); // "result", "error", or the failure's message
    QTest::newRow("result") << QByteArray(ready + beat1 + beat2 + result) << "result";
    // The event stream format allows CRLF line ends and a field without a blank after its colon,
    // so this spelling has to give the same result as the first row.
    QTest::newRow("crlf and no blank after colon")
        << QByteArray(QByteArray(ready + result).replace("\n", "\r\n").replace("data: ", "data:")) << "result";
    QTest::newRow("heartbeat first") << QByteArray(beat1 + ready) << "Pirra流式响应顺序无效。";
    // Heartbeat numbers must keep rising. After 1 and 2 a second 2 is refused, so a repeated event
    // cannot pass as a sign of life.
    QTest::newRow("sequence repeats") << QByteArray(ready + beat1 + beat2 + beat2) << "Pirra流式心跳事件格式无效。";
    QTest::newRow("second ready") << QByteArray(ready + ready) << "Pirra流式响应包含重复就绪事件。";
    // The event is well formed but its values are checked too: an interval of 100 ms is refused
    // where the 5000 ms of the normal ready event is accepted.
    QTest::newRow("bad ready") << event("ready", ",\"heartbeat_interval_ms\":100,\"execution_budget_seconds\":60")
                               << "Pirra流式就绪事件格式无效。";
    // The server's id is passed where the client's belongs, so the envelope is complete but
    // answers another request.
    QTest::newRow("foreign client id")
        << FakeGateway::sseEvent("ready", FakeGateway::envelope("ready", server, server, {})) << "Pirra流式事件身份无效。";
    QTest::newRow("unknown field") << QByteArray("foo: bar\n") << "Pirra流式事件字段无效。";
    QTest::newRow("long event name") << QByteArray("event: " + QByteArray(33, 'a') + "\n") << "Pirra流式事件类型过长。";
    // The blank line closes the event, and it is then found to have no data line.
    QTest::newRow("empty data") << QByteArray("event: ready\n\n") << "Pirra流式事件缺少数据。";
    // Here a field has been read but the closing blank line is missing, so the end falls inside an
    // event. The next row ends cleanly between events and gets a different message, because only
    // the result is missing.
    QTest::newRow("cut mid event") << QByteArray(ready + "event: heartbeat\n") << "Pirra流式响应意外结束。";
    QTest::newRow("ended without result") << QByteArray(ready + beat1) << "Pirra流式响应未返回结果。";
    // The typed error is a JSON object of its own. Removing its first and last character strips
    // the outer braces, so that its members can be placed inside the event's envelope.
    QTest::newRow("error event")
        << QByteArray(ready
                      + event("error", ",\"status_code\":503," + FakeGateway::typedError("provider_timeout", "p",
                                                                                          "new_request")
                                                                      .mid(1)
                                                                      .chopped(1)))
        << "error";
    // One ready event and heartbeats 1 to 127 make 128 events, which are still accepted. The
    // result would be number 129, and the count is checked before its content, so even a good
    // answer is refused.
    QByteArray many = ready;
    for (int i = 1; i < 128; ++i)
        many += event("heartbeat", ",\"sequence\":" + QByteArray::number(i));
    QTest::newRow("129th event, even a result") << QByteArray(many + result) << "Pirra流式事件数量超出安全上限。";
}

void TestAiAssistantService::streamParser()
{
    QFETCH(QByteArray, stream);
    QFETCH(QString, outcome);
    AgentTurnStreamParser parser(QStringLiteral("11111111-2222-4333-8444-555555555555"),
                                 QStringLiteral("99999999-2222-4333-8444-555555555555"));
    QString got;
    try {
        // Fed in small pieces: events split anywhere must still parse.
        std::optional<AgentStreamOutcome> result;
        // Feeding stops at the first outcome. The byte count goes along with the text because the
        // two can differ: one Chinese character is three bytes of UTF-8 but one unit of a QString.
        for (qsizetype i = 0; i < stream.size() && !result; i += 7) {
            const QByteArray piece = stream.mid(i, 7);
            result = parser.feed(QString::fromUtf8(piece), piece.size());
        }
        // A stream used up without an outcome reaches finish(), which reports why it ended early;
        // the two rows about an early end expect its message.
        if (!result)
            parser.finish();
        got = result->result ? QStringLiteral("result") : result->terminalError ? QStringLiteral("error") : QString();
    } catch (const AiAssistantException &e) {
        got = e.message();
    }
    QCOMPARE(got, outcome);
}

void TestAiAssistantService::enrolmentIsSharedAndRenewedAfter401()
{
    Harness h;
    h.consent(true);
    // Concurrent callers share one enrolment.
    QList<AssistantQuota> quotas;
    // Both tasks are created before either is awaited. A QCoro task starts running when it is
    // called, so the second call finds the first one's enrolment under way. Awaiting the first
    // before creating the second would only test a stored token.
    auto a = h.service.loadQuota(kUser);
    auto b = h.service.loadQuota(kUser);
    awaitTask(std::move(a));
    awaitTask(std::move(b));
    QCOMPARE(h.gateway.enrollments().size(), 1);
    const auto enrolment = h.gateway.enrollments().first();
    // The list is compared in order, so it pins the names, the number and the order of the fields
    // sent. A new field in the enrolment body has to be added here.
    QCOMPARE(enrolment.members, (QStringList{"email", "device_installation_id", "device_label", "platform",
                                            "app_version", "consent_version"}));
    QCOMPARE(enrolment.email, kEmail);
    // Version and build number are joined with a plus sign, from the 2.0.0 and 5 the harness
    // supplies.
    QCOMPARE(enrolment.appVersion, QStringLiteral("2.0.0+5"));
    QCOMPARE(enrolment.consentVersion, QStringLiteral("2026-07-28-ai-history-sync-v1"));
    QVERIFY(enrolment.issuedToken.startsWith(u"dev_"));

    // A revoked token is renewed once, under the same installation id.
    h.gateway.revokeToken(enrolment.issuedToken);
    // The stored token is now refused, so this single call must notice it, enrol again and repeat
    // itself with the new token. The caller sees just the capabilities. Keeping the installation
    // id lets the gateway recognise the same device.
    const AssistantCapabilities caps = awaitTask(h.service.loadCapabilities(kUser));
    QCOMPARE(caps.agentProtocolVersion, 3);
    QCOMPARE(h.gateway.enrollments().size(), 2);
    QCOMPARE(h.gateway.enrollments().last().installationId, enrolment.installationId);

    // Enrolment answered 200 instead of 201 stores no token.
    h.gateway.revokeToken(h.gateway.enrollments().last().issuedToken);
    // The revocation above is what makes the service enrol again and so meet this scripted answer.
    // Its body does hold a token, which shows that the status alone decides.
    h.gateway.script(FakeGateway::Endpoint::Enrollment,
                     {FakeGateway::Scripted::httpStatus(200, R"({"device_token":"dev_x"})")});
    QCOMPARE(failureOf(h.service.loadQuota(kUser)), QStringLiteral("启用Pirra失败（HTTP 200）。"));
}

void TestAiAssistantService::consentGatesAndDisabling()
{
    Harness h;
    // No request at all without consent.
    bool typed = false;
    QCOMPARE(failureOf<AiAssistantConsentRequiredException>(h.service.chat(h.chatRequest(createAssistantClientRequestId())),
                                                           &typed),
             QStringLiteral("请先阅读说明并启用Pirra。"));
    QVERIFY(typed);
    // The web records enrolment as well as chat, so an empty list proves that consent is checked
    // before the device makes itself known.
    QVERIFY(h.web.requests().isEmpty());

    // Unlike the harness's consent(), switching on through the service enrols the device straight
    // away, as the count below shows.
    awaitTask(h.service.setEnabled(kUser, true));
    QVERIFY(awaitTask(h.service.isEnabled(kUser)));
    QCOMPARE(h.gateway.enrollments().size(), 1);

    // Usage sharing still on: the identity stays and nothing is deleted.
    QVERIFY(h.preferences.setBool(SecureUsageSyncStore::sharingKey(kEmail), true));
    // Usage sharing and the assistant use the same device record. Deleting it here would break
    // sharing for a user who has only switched the assistant off.
    awaitTask(h.service.setEnabled(kUser, false));
    QVERIFY(!awaitTask(h.service.isEnabled(kUser)));
    QVERIFY(h.gateway.deletions().isEmpty());
    QVERIFY(!h.secure->entries().value(SecureUsageSyncStore::deviceKey(kEmail)).isEmpty());

    // Sharing off as well: DELETE /v1/me, then the record goes.
    QVERIFY(h.preferences.setBool(SecureUsageSyncStore::sharingKey(kEmail), false));
    // The assistant is already off at this point, yet the call still has work to do: it looks at
    // both switches afresh and removes the identity now that neither needs it.
    awaitTask(h.service.setEnabled(kUser, false));
    QCOMPARE(h.gateway.deletions().size(), 1);
    QVERIFY(h.secure->entries().value(SecureUsageSyncStore::deviceKey(kEmail)).isEmpty());
}

void TestAiAssistantService::transportLimits()
{
    // The silent head further down ends by a real time-out, and 300 ms keeps that short.
    Harness h(300ms);
    h.consent(true);
    const QString url = AppConfig::syncServiceBaseUrl() + QStringLiteral("/v1/assistant/capabilities");
    // Exactly 2 MiB is read; one byte more is refused.
    QByteArray body = R"({"available":true,"context_sources":[],"actions":[],"thinking_modes":["low"],)"
                     R"("stores_conversation_content":true,"purchase_api_available":false,"pad":")";
    // The padding leaves out two bytes for the closing quote and brace, which brings the body to
    // exactly 2097152 bytes of valid JSON.
    body += QByteArray(2097152 - body.size() - 2, 'x') + "\"}";
    QCOMPARE(body.size(), 2097152);
    h.gateway.setCapabilities(body);
    QCOMPARE(failureOf(h.service.loadCapabilities(kUser)), QString());
    // The extra byte goes in before the closing quote and brace, so the JSON stays valid and only
    // its size can be the reason for the refusal.
    h.gateway.setCapabilities(body.insert(body.size() - 2, 'x'));
    QCOMPARE(failureOf(h.service.loadCapabilities(kUser)), QStringLiteral("Pirra服务响应过大，已停止读取。"));
    // The byte 0xff cannot occur in UTF-8. The answer must be refused as badly encoded instead of
    // being read with a replacement character.
    h.gateway.setCapabilities("{\"available\":\"\xff\"}");
    QCOMPARE(failureOf(h.service.loadCapabilities(kUser)), QStringLiteral("Pirra服务响应编码无效。"));
    // A head that never comes is a time-out of the plain network kind.
    h.web.on(url, FakeWeb::silence());
    bool network = false;
    // The exception type is checked besides the text, because callers can tell a network failure
    // from a refusal by the gateway only through it.
    QCOMPARE(failureOf<AiAssistantNetworkException>(h.service.loadCapabilities(kUser), &network),
             QStringLiteral("连接Pirra服务超时。"));
    QVERIFY(network);
    // A compression bomb meets the cap at once, long before the time limit.
    h.web.on(url, FakeWeb::gzipBomb(qint64(2) << 30, {{"Content-Type", "application/json"}}));
    QCOMPARE(failureOf(h.service.loadCapabilities(kUser)), QStringLiteral("Pirra服务响应过大，已停止读取。"));
}

void TestAiAssistantService::chatReconcilesInsteadOfResending()
{
    Harness h;
    h.consent(true);
    const QString id = createAssistantClientRequestId();
    // The gateway keeps the question but its answer is lost. The service must then ask for the
    // status under the same id, since a second send could make the gateway answer, and charge,
    // twice.
    h.gateway.scriptChat({{.kind = FakeGateway::ChatStep::Kind::CutAfterReceiving}});
    RemoteAiAssistantService::ChatRequest request = h.chatRequest(id);
    // Twelve earlier messages are handed over, and the body checked below may hold ten. They are
    // identical, so this proves the number and not which ones are dropped.
    request.history = QList<AssistantConversationMessage>(12, {QStringLiteral("user"), QStringLiteral("早")});
    const AssistantChatResult result = awaitTask(h.service.chat(std::move(request)));
    // The fake gateway's answer contains the request id, so this shows that the recovered answer
    // belongs to this question.
    QCOMPARE(result.answer, QStringLiteral("回答：") + id);
    QCOMPARE(h.gateway.chatBodies().size(), 1);
    const auto sent = JsonValue::parse(h.gateway.chatBodies().first());
    QCOMPARE(sent->value(u"message").toString(), QStringLiteral("下周有什么作业？"));
    QCOMPARE(sent->value(u"mode").toString(), QStringLiteral("assistant"));
    QCOMPARE(sent->value(u"history").size(), 10);
    QCOMPARE(sent->value(u"max_output_tokens").toInteger(), 800);
    QVERIFY(!h.progress.isEmpty());
    // The caller is told about the recovery: the first progress report names the status check, not
    // an ordinary thinking stage.
    QCOMPARE(h.progress.first().stage, QStringLiteral("status_reconciliation"));

    // Invalid ids never leave the device.
    QCOMPARE(failureOf(h.service.chat(h.chatRequest(id.toUpper()))), QStringLiteral("Pirra请求标识无效。"));
    QCOMPARE(h.gateway.chatBodies().size(), 1);
}

void TestAiAssistantService::studyChatTakesWhatAStudyQuestionNeeds()
{
    // A whole-document question: eight page images and page text far past
    // 4,000 characters. Study mode takes it; every other mode keeps its limits.
    Harness h;
    h.consent(true);
    // Eight images of 900000 bytes make 7200000, which stays below the 8 MB total. That way the
    // count and the question's length are the only limits this request can break.
    const auto studyRequest = [&h] {
        RemoteAiAssistantService::ChatRequest r = h.chatRequest(createAssistantClientRequestId());
        r.question = QString(20000, u'页');
        for (int page = 1; page <= 8; ++page)
            r.attachments.append({QStringLiteral("study-page-%1.jpg").arg(page), QStringLiteral("image/jpeg"),
                                  QByteArray(900000, 'j'), {}, {}, {}, {}});
        return r;
    };
    // The request breaks both limits of an ordinary chat, and the message shows that the question
    // is checked first. The shorter question below is needed to reach the attachment check.
    QCOMPARE(failureOf(h.service.chat(studyRequest())), QStringLiteral("问题需要包含 1 至 4000 个字符。"));
    RemoteAiAssistantService::ChatRequest fewWords = studyRequest();
    fewWords.question = QStringLiteral("总结");
    QCOMPARE(failureOf(h.service.chat(fewWords)), QStringLiteral("一次最多添加 3 个附件。"));
    QVERIFY(h.gateway.chatBodies().isEmpty());

    awaitTask(h.service.studyChat(studyRequest()));
    QCOMPARE(h.gateway.chatBodies().size(), 1);
    const auto sent = JsonValue::parse(h.gateway.chatBodies().first());
    QCOMPARE(sent->value(u"mode").toString(), QStringLiteral("study"));
    QCOMPARE(sent->value(u"attachments").size(), 8);
    QCOMPARE(sent->value(u"message").toString().size(), 20000);
    // Nine images make 8100000 bytes, still less than 8388608, so the refusal comes from the count
    // of eight and not from the total size.
    RemoteAiAssistantService::ChatRequest nine = studyRequest();
    nine.attachments.append(nine.attachments.first());
    QCOMPARE(failureOf(h.service.studyChat(nine)), QStringLiteral("一次最多添加 8 个附件。"));
}

void TestAiAssistantService::chatResendsUnknownRequest()
{
    Harness h;
    h.consent(true);
    const QString id = createAssistantClientRequestId();
    // Lost before the gateway kept anything: 404, resent under the same id.
    h.gateway.scriptChat({{FakeGateway::ChatStep::Kind::Status, 502, "<html/>"}});
    awaitTask(h.service.chat(h.chatRequest(id)));
    QCOMPARE(h.gateway.chatBodies().size(), 2);
    // Keeping the id is what makes the second send harmless: had the first copy arrived after all,
    // the gateway could recognise the two as one question.
    QCOMPARE(JsonValue::parse(h.gateway.chatBodies().at(1))->value(u"client_request_id").toString(), id);
    QCOMPARE(h.delays, QList<int>{850});
}

void TestAiAssistantService::aCutChatIsAskedAboutBeforeItIsSentAgain()
{
    // The gateway reads the question and closes without a word. Exactly one
    // copy reaches it; then the status request, the wait, and only then the
    // same question under the same id.
    Harness h;
    h.consent(true);
    const QString id = createAssistantClientRequestId();
    h.gateway.scriptChat({{.kind = FakeGateway::ChatStep::Kind::CutBeforeAnswer}});
    // This call also gets the enrolment out of the way. Its requests are then cleared, so the list
    // below holds the chat's own traffic alone.
    awaitTask(h.service.loadCapabilities(kUser)); // a kept-alive connection to the gateway
    h.web.clearRequests();
    const AssistantChatResult result = awaitTask(h.service.chat(h.chatRequest(id)));
    QCOMPARE(result.answer, QStringLiteral("回答：") + id);
    QStringList sent;
    for (const auto &request : h.web.requests())
        sent.append(QString::fromLatin1(request.method) + u' ' + request.path());
    // The order is the point. A reused connection that closes without an answer can tempt an HTTP
    // layer to repeat the request by itself; that would show up as a second POST before the GET.
    QCOMPARE(sent, (QStringList{QStringLiteral("POST /v1/assistant/chat"),
                                QStringLiteral("GET /v1/assistant/requests/") + id,
                                QStringLiteral("POST /v1/assistant/chat")}));
    QCOMPARE(h.delays, QList<int>{850});
}

void TestAiAssistantService::chatGivesUpAfterTenGatewayFailures()
{
    // Bare 502s for ever: eleven sends, then the recovery gives up.
    Harness g;
    g.consent(true);
    // Twenty failures are scripted but eleven are used, so it is the service's own bound that ends
    // the chat and not the end of the script.
    g.gateway.scriptChat(QList<FakeGateway::ChatStep>(20, {.kind = FakeGateway::ChatStep::Kind::Bare502}));
    bool exhausted = false;
    QCOMPARE(failureOf<AiAssistantChatRecoveryExhaustedException>(
                 g.service.chat(g.chatRequest(createAssistantClientRequestId())), &exhausted),
             QStringLiteral("Pirra服务网关暂时不可用。"));
    QVERIFY(exhausted);
    QCOMPARE(g.gateway.chatBodies().size(), 11);
    // The waits start at 850 ms and have reached 4000 ms by the last one, which is where the
    // growth is capped.
    QCOMPARE(g.delays.first(), 850);
    QCOMPARE(g.delays.last(), 4000);
}

void TestAiAssistantService::chatStartsSafeNewRequestAndBoundsPolling()
{
    Harness h;
    h.consent(true);
    const QString id = createAssistantClientRequestId();
    // A provider failure the gateway calls safe: a new id, a new request.
    h.gateway.scriptChat({{FakeGateway::ChatStep::Kind::Status, 502,
                           FakeGateway::typedError("provider_timeout", "provider_request", "new_request")}});
    awaitTask(h.service.chat(h.chatRequest(id)));
    QCOMPARE(h.gateway.chatBodies().size(), 2);
    const QString second = JsonValue::parse(h.gateway.chatBodies().at(1))->value(u"client_request_id").toString();
    QVERIFY(second != id && isAssistantClientRequestId(second));

    // A permanently failed request reported by status.
    h.gateway.scriptChat({{.kind = FakeGateway::ChatStep::Kind::CutAfterReceiving}});
    h.gateway.scriptRequestStatus(
        {{FakeGateway::StatusStep::Kind::Status, 500,
          R"({"status":"failed_permanent","code":"x","stage":"provider_request","retry_policy":"do_not_retry"})"}});
    QCOMPARE(failureOf(h.service.chat(h.chatRequest(createAssistantClientRequestId()))),
             QStringLiteral("本次Pirra请求未能完成（HTTP 500）。"));

    // A request reported as running for ever is given up after 600 s of polling.
    const QByteArray pending =
        R"({"status":"provider_pending","code":"p","stage":"provider_request","retry_policy":"retry_after","retry_after_ms":2500})";
    h.gateway.scriptChat({{.kind = FakeGateway::ChatStep::Kind::CutAfterReceiving}});
    // With a wait of 2500 ms per poll, 600 s are used up after 240 polls. The script holds 400, so
    // the time limit ends the polling and not a lack of answers.
    h.gateway.scriptRequestStatus(QList<FakeGateway::StatusStep>(400, {FakeGateway::StatusStep::Kind::Status, 202, pending}));
    // The harness has already served two chats in this test, and their waits would spoil the count
    // below.
    h.delays.clear();
    bool exhausted = false;
    QCOMPARE(failureOf<AiAssistantChatRecoveryExhaustedException>(
                 h.service.chat(h.chatRequest(createAssistantClientRequestId())), &exhausted),
             QStringLiteral("连接Pirra服务超时。"));
    QVERIFY(exhausted);
    QCOMPARE(h.delays.first(), 2500);
    // Counts just the waits the gateway asked for, so the check does not depend on waits of
    // another length. 240 times 2500 ms is exactly 600 s.
    QCOMPARE(h.delays.count(2500), 240);
}

namespace {

// Builds input that goes past the limits under test: the title has 70 characters where 60 may be
// sent. Neighbouring messages differ in their letter, so a test can tell where a cut was made; the
// letters repeat after 26 messages.
AssistantConversation conversation(int n, int messages, int length, qint64 updatedSeconds)
{
    AssistantConversation c;
    c.id = QStringLiteral("local-%1").arg(n);
    c.title = QString(70, u'题');
    c.createdAt = Instant::fromSeconds(1'700'000'000);
    c.updatedAt = Instant::fromSeconds(updatedSeconds);
    for (int i = 0; i < messages; ++i) {
        AssistantStoredMessage m;
        m.role = i % 2 ? QStringLiteral("assistant") : QStringLiteral("user");
        m.content = QString(length, QChar(u'a' + i % 26));
        m.createdAt = Instant::fromSeconds(1'700'000'000 + i);
        c.messages.append(m);
    }
    return c;
}

// Measures the list as a JSON array in UTF-8 bytes, the unit of the limit. Counting characters
// would come out too low, since each character of these titles takes three bytes.
qsizetype payloadBytes(const QList<AssistantConversation> &list)
{
    QStringList parts;
    for (const AssistantConversation &c : list)
        parts.append(c.toJson());
    return (u'[' + parts.join(u',') + u']').toUtf8().size();
}

} // namespace

void TestAiAssistantService::historyBounds()
{
    QList<AssistantConversation> forty;
    // Conversation 0 is the least recently updated and the one with 45 messages. It survives
    // because the first 36 are taken by their place in the list, and only then sorted by time,
    // which puts it last.
    for (int i = 0; i < 40; ++i)
        forty.append(conversation(i, i == 0 ? 45 : 1, 10, 1'700'000'000 + i));
    const QList<AssistantConversation> sent = boundedHistoryPayload(forty);
    QCOMPARE(sent.size(), 36);
    QCOMPARE(sent.first().id, QStringLiteral("local-35")); // newest first of the first 36
    QCOMPARE(sent.last().messages.size(), 40);
    // Of the 45 messages the newest 40 stay, so the first one sent is the original number 5.
    QCOMPARE(sent.last().messages.first().content, forty.first().messages.at(5).content);
    QCOMPARE(sent.first().title.size(), 60);

    // Over 480 KiB: the oldest messages of the least recently updated
    // conversation that still has any go first, one by one.
    const QList<AssistantConversation> large = {conversation(1, 30, 10000, 2'000'000'000),
                                                conversation(2, 30, 10000, 1'900'000'000)};
    const QList<AssistantConversation> trimmed = boundedHistoryPayload(large);
    QVERIFY(payloadBytes(trimmed) <= 491520);
    QCOMPARE(trimmed.size(), 2);
    QCOMPARE(trimmed.first().messages.size(), 30);
    const qsizetype kept = trimmed.last().messages.size();
    QVERIFY(kept < 30 && kept > 10);
    // The last message is unchanged, so the trimming took messages from the front and the recent
    // end of the conversation survives.
    QCOMPARE(trimmed.last().messages.last().content, large.last().messages.last().content);
    // One message more would not have fitted: the trim stops at the first fit.
    QList<AssistantConversation> oneMore = trimmed;
    // Puts back the youngest message that was removed. With 18 kept, for example, mid(11) returns
    // the last 19 of 30.
    oneMore.last() = oneMore.last().copyWith(large.last().messages.mid(30 - kept - 1));
    QVERIFY(payloadBytes(oneMore) > 491520);
}

void TestAiAssistantService::historyAndMemories()
{
    Harness h;
    h.consent(true);
    QCOMPARE(awaitTask(h.service.loadHistory(kUser)).version, 0);
    AssistantConversation withFailure = conversation(1, 2, 5, 1'800'000'000);
    // These flags and the failed activity exist only in the extended form of the history, so they
    // make the difference between the two forms visible in the saved bodies.
    withFailure.messages.last().compactError = true;
    withFailure.messages.last().isError = true;
    withFailure.messages.last().activities = {{QStringLiteral("读取课表"), true, true}};
    // An older gateway refuses the extended fields once; from then on every
    // save of this client sends the legacy form at once.
    h.gateway.setLegacyHistory(true);
    const AssistantHistorySnapshot saved = awaitTask(h.service.saveHistory(kUser, {withFailure}, 0));
    QCOMPARE(saved.version, 1);
    // One save caused two requests: the extended form, which was refused, and the legacy form,
    // which was stored as version 1. The caller sees a plain success.
    QCOMPARE(h.gateway.history().puts.size(), 2);
    QVERIFY(h.gateway.history().puts.first().contains("compact_error"));
    QVERIFY(!h.gateway.history().puts.last().contains("compact_error"));
    QVERIFY(!h.gateway.history().puts.last().contains("\"failed\""));
    awaitTask(h.service.saveHistory(kUser, {withFailure}, 1));
    // Just one more request, already in the legacy form: the service remembers the refusal, so
    // later saves do not pay for a failed attempt.
    QCOMPARE(h.gateway.history().puts.size(), 3);
    QVERIFY(!h.gateway.history().puts.last().contains("compact_error"));

    bool conflict = false;
    try {
        // The last argument is the version this client last saw. The store has moved on since 0,
        // so the save must be refused with its own exception type; overwriting would lose what
        // another device wrote.
        awaitTask(h.service.saveHistory(kUser, {withFailure}, 0));
    } catch (const AiAssistantHistoryConflictException &e) {
        conflict = e.message() == QStringLiteral("Pirra对话已在另一台设备更新，正在合并最新内容。");
    }
    QVERIFY(conflict);

    // One conversation without an id is skipped; a bad version rejects all.
    h.gateway.history().items.insert(1, R"({"title":"x"},)");
    QCOMPARE(awaitTask(h.service.loadHistory(kUser)).conversations.size(), 1);
    h.gateway.history().version = -1;
    QCOMPARE(failureOf(h.service.loadHistory(kUser)), QStringLiteral("Pirra对话同步响应格式无效。"));

    AssistantMemoryEntry memory;
    memory.id = createAssistantClientRequestId();
    memory.content = QStringLiteral("喜欢早上复习");
    memory.createdAt = memory.updatedAt = Instant::fromSeconds(1'800'000'000);
    // The 120 entries are copies with one id. That 100 arrive shows the cap counts entries and
    // does not merge equal ids; the recorded body has 100 as well, so the cut is made before
    // sending.
    QList<AssistantMemoryEntry> many(120, memory);
    const AssistantMemorySnapshot memories = awaitTask(h.service.saveMemories(kUser, many, 0));
    QCOMPARE(memories.entries.size(), 100);
    QCOMPARE(JsonValue::parse(h.gateway.memories().puts.last())->value(u"entries").size(), 100);
    bool memoryConflict = false;
    try {
        // The save above moved the memories past version 0, so this older base is a conflict,
        // reported by a type separate from the one for history.
        awaitTask(h.service.saveMemories(kUser, {memory}, 0));
    } catch (const AiAssistantMemoryConflictException &) {
        memoryConflict = true;
    }
    QVERIFY(memoryConflict);
}

void TestAiAssistantService::mailRadarAnalysis()
{
    Harness h;
    h.consent(true);
    MailRadarRemoteRequest request;
    request.analysisRequestId = createAssistantClientRequestId();
    request.uid = 42;
    request.mailboxUidValidity = 7;
    request.subject = QStringLiteral("选课通知");
    // The time has odd milliseconds so that the text sent must keep them; cutting to whole seconds
    // would lose the .123 checked below.
    request.receivedAt = Instant::fromMillis(1765000000123LL);
    request.sourceLinks = {QStringLiteral("https://a.example/x?token=[已隐藏]")};

    // Lost after sending: the kept analysis comes from the status endpoint.
    h.gateway.scriptRadar({{.kind = FakeGateway::ChatStep::Kind::CutAfterReceiving}});
    const MailRadarRemoteAnalysis analysis = awaitTask(h.service.analyzeMailRadar({}, request, kUser));
    // One body was received even though the answer was lost, so the analysis was fetched and not
    // requested a second time.
    QCOMPARE(h.gateway.radarBodies().size(), 1);
    QCOMPARE(analysis.result.value(u"summary_zh").toString(), QStringLiteral("分析：") + request.analysisRequestId);
    QCOMPARE(analysis.toolUses.size(), 1);
    const auto sent = JsonValue::parse(h.gateway.radarBodies().first());
    QCOMPARE(sent->members().first().first, QStringLiteral("client_request_id"));
    QCOMPARE(sent->value(u"received_at").toString(), QStringLiteral("2025-12-06T05:46:40.123Z"));
    // Links are numbered from 1 and their text is passed on as given, with the hidden token still
    // hidden. An empty list of attachments is left out of the body altogether.
    const QString links = QString::fromUtf8(R"([{"source_index":1,"display_url":"https://a.example/x?token=[已隐藏]"}])");
    QCOMPARE(sent->value(u"source_links").toJsonText(), links);
    QVERIFY(!sent->contains(u"attachments"));
    QCOMPARE(sent->value(u"max_output_tokens").toInteger(), 1200);

    // A provider failure that allows a new request keeps the mail queued.
    request.analysisRequestId = createAssistantClientRequestId();
    // Chat starts a new request by itself on this policy; mail analysis instead reports it with a
    // special exception, so the caller can keep the mail queued and choose a new id later.
    h.gateway.scriptRadar({{FakeGateway::ChatStep::Kind::Status, 502,
                            FakeGateway::typedError("provider_timeout", "provider_request", "new_request")}});
    bool queued = false;
    QCOMPARE(failureOf<AiAssistantMailRadarNewRequestRequiredException>(
                 h.service.analyzeMailRadar({}, request, kUser), &queued),
             QStringLiteral("Pirra上游暂时不可用，该邮件已保留在分析队列，稍后自动重试。"));
    QVERIFY(queued);

    // Bare 502s for ever: ten retries, none waiting over 4 s.
    h.delays.clear();
    h.gateway.scriptRadar(QList<FakeGateway::ChatStep>(20, {.kind = FakeGateway::ChatStep::Kind::Bare502}));
    QCOMPARE(failureOf(h.service.analyzeMailRadar({}, request, kUser)),
             QStringLiteral("邮件雷达服务网关暂时不可用。"));
    QCOMPARE(h.delays.size(), 10);
    QCOMPARE(h.delays.last(), 4000);

    // Malformed answers.
    h.gateway.scriptRadar({{FakeGateway::ChatStep::Kind::Status, 200, R"({"result":{},"tool_uses":{}})"}});
    QCOMPARE(failureOf(h.service.analyzeMailRadar({}, request, kUser)), QStringLiteral("邮件雷达响应格式无效。"));
    // Of four tool uses two remain: b is dropped because it has no status, and d falls to the
    // bound. Leaving out a bad entry does not spoil the others, unlike the wrong container above.
    const QByteArray toolUses = R"({"result":{},"tool_uses":[{"name":"a","status":"ok"},{"name":"b"},)"
                                R"({"name":"c","status":"ok"},{"name":"d","status":"ok"}],"memory_suggestions":[]})";
    const MailRadarRemoteAnalysis bounded = mailRadarAnalysisFromResponse(*JsonValue::parse(toolUses));
    QCOMPARE(bounded.toolUses.size(), 2);
    QCOMPARE(bounded.toolUses.last().name, QStringLiteral("c"));
}

void TestAiAssistantService::studyDocuments()
{
    Harness h;
    h.consent(true);
    const QString key(64, u'a');
    const QByteArray pdf = "%PDF-1.7 body";
    const QString pptxType =
        QStringLiteral("application/vnd.openxmlformats-officedocument.presentationml.presentation");
    // Checks before any request.
    struct Row {
        QString key;
        QString type;
        QByteArray bytes;
        QString title;
        QString message;
    };
    // Each row spoils one thing and leaves the rest valid, so its message names the check that
    // failed: 181 characters in the title, a key in capitals, a type that is not offered, no
    // bytes, HTML under a PDF type, and a ZIP signature cut before its fourth byte.
    const Row rows[] = {
        {key, "application/pdf", pdf, QString(181, u'题'), "学业文件名称无效。"},
        {key.toUpper(), "application/pdf", pdf, "讲义", "学业文件标识无效。"},
        {key, "text/plain", pdf, "讲义", "学业模式目前只支持 PDF 与 PPTX。"},
        {key, "application/pdf", QByteArray(), "讲义", "学业文件需要介于 1 字节至 64 MB。"},
        {key, "application/pdf", "<html>", "讲义", "学业文件内容与文件类型不一致。"},
        {key, pptxType, "PK\x03", "讲义", "学业文件内容与文件类型不一致。"},
    };
    for (const Row &row : rows)
        QCOMPARE(failureOf(h.service.uploadStudyDocument(row.bytes, row.key, row.type, row.title, kUser)), row.message);
    // Nothing has been stored, so the rows above were turned away without leaving a document
    // behind.
    QCOMPARE(h.gateway.studyDocuments().size(), 0);

    // The title has exactly the longest length allowed. It travels in a header, which cannot carry
    // raw Chinese text reliably, so it is sent as base64url of its UTF-8 bytes and decoded here
    // for the comparison.
    awaitTask(h.service.uploadStudyDocument(pdf, key, QStringLiteral("application/pdf"), QString(180, u'题'), kUser));
    const auto kept = h.gateway.studyDocuments().value(key);
    QCOMPARE(kept.bytes, pdf);
    QCOMPARE(QByteArray::fromBase64(kept.titleHeader, QByteArray::Base64UrlEncoding), QString(180, u'题').toUtf8());
    QVERIFY(!kept.titleHeader.contains('='));

    // Parameters behind the semicolon are ignored when the type is checked, and the caller gets
    // the bare type back.
    h.gateway.studyDocuments()[key].contentType = "application/pdf; charset=binary";
    const auto copy = awaitTask(h.service.downloadStudyDocument(key, kUser));
    QVERIFY(copy && copy->bytes == pdf && copy->contentType == QStringLiteral("application/pdf"));
    h.gateway.studyDocuments()[key].contentType = "text/html";
    QCOMPARE(failureOf(h.service.downloadStudyDocument(key, kUser)), QStringLiteral("远端学业文件类型无效。"));
    // A document that does not exist is an empty result and not an error, so callers can tell "not
    // uploaded yet" from a failed download.
    QVERIFY(!awaitTask(h.service.downloadStudyDocument(QString(64, u'b'), kUser)));

    // The file still passes the local checks, so the message below comes from the gateway's own
    // refusal.
    h.gateway.setStudyDocumentLimit(4);
    QCOMPARE(failureOf(h.service.uploadStudyDocument(pdf, key, QStringLiteral("application/pdf"), QStringLiteral("讲义"),
                                                     kUser)),
             QStringLiteral("学业文件已超过远端存储限制。"));
}

void TestAiAssistantService::agentTurnRequestAndRetries()
{
    Harness h;
    h.consent(true);
    // Version 1: plain requests, old thinking names, clamped tokens.
    RemoteAiAssistantService::AgentTurnRequest turn = h.turn(1);
    // Protocol 1 has older names for the thinking modes, so high must be sent as "deep". The 100
    // tokens asked for lie below the minimum and are raised to 256.
    turn.thinkingMode = AssistantThinkingMode::high;
    turn.maxOutputTokens = 100;
    turn.availableSources = {AssistantContextSource::schedule, AssistantContextSource::deadlines};
    // Four failures use up the allowed retries, and the fifth attempt gets the gateway's normal
    // answer. The waits double from 700 ms to 5600 ms.
    h.gateway.scriptAgent(QList<FakeGateway::AgentStep>(
        4, {.kind = FakeGateway::AgentStep::Kind::Status, .status = 503, .body = "service unavailable"}));
    const AssistantAgentTurnResult result = awaitTask(h.service.runAgentTurn(turn));
    QVERIFY(result.result);
    QCOMPARE(h.delays, (QList<int>{700, 1400, 2800, 5600}));
    QCOMPARE(h.gateway.agentAttempts().first(), QStringLiteral("POST /v1/assistant/agent/turn"));
    const auto body = JsonValue::parse(h.gateway.agentBodies().first());
    QCOMPARE(body->value(u"thinking_mode").toString(), QStringLiteral("deep"));
    QCOMPARE(body->value(u"max_output_tokens").toInteger(), 256);
    // The sources were given with schedule first. They are sent in a fixed order, so the body does
    // not depend on the order in which the caller listed them.
    QCOMPARE(body->value(u"available_context_sources").toJsonText(), QStringLiteral(R"(["deadlines","schedule"])"));

    // The fifth failure ends the turn.
    h.delays.clear();
    // One failure more than above. Since a turn has five attempts, there is no sixth request, and
    // the message speaks of the number of attempts and not of time.
    h.gateway.scriptAgent(QList<FakeGateway::AgentStep>(5, {.kind = FakeGateway::AgentStep::Kind::Status, .status = 503, .body = "x"}));
    QCOMPARE(failureOf(h.service.runAgentTurn(h.turn(2))), QStringLiteral("Pirra网络恢复尝试已达到安全上限。"));

    // A long retry-after that would not leave an attempt's time fails at once.
    h.gateway.scriptAgent({{.kind = FakeGateway::AgentStep::Kind::Status, .status = 503,
                            .body = FakeGateway::typedError("provider_timeout", "provider_request", "retry_after", 150000)}});
    QCOMPARE(failureOf(h.service.runAgentTurn(h.turn(2))), QStringLiteral("Pirra网络恢复已达到安全时限。"));

    // A retry-after far past the budget (where a product in microseconds
    // overflows 64 bits) fails at once too, with no wait and no second request.
    for (const qint64 huge : {qint64(10'000'000'000'000'000), std::numeric_limits<qint64>::max()}) {
        h.delays.clear();
        const qsizetype before = h.gateway.agentAttempts().size();
        h.gateway.scriptAgent({{.kind = FakeGateway::AgentStep::Kind::Status, .status = 503,
                                .body = FakeGateway::typedError("provider_timeout", "provider_request", "retry_after", huge)}});
        QCOMPARE(failureOf(h.service.runAgentTurn(h.turn(2))), QStringLiteral("Pirra网络恢复已达到安全时限。"));
        QVERIFY(h.delays.isEmpty());
        QCOMPARE(h.gateway.agentAttempts().size(), before + 1);
    }

    // Not retried: a typed error whose policy forbids it.
    h.gateway.scriptAgent({{.kind = FakeGateway::AgentStep::Kind::Status, .status = 503,
                            .body = FakeGateway::typedError("provider_rate_limited", "provider_request", "do_not_retry")}});
    QCOMPARE(failureOf(h.service.runAgentTurn(h.turn(2))), QStringLiteral("Pirra服务暂时繁忙，请稍后再试。"));

    // Argument checks fail before any request.
    const int attempts = h.gateway.agentAttempts().size();
    RemoteAiAssistantService::AgentTurnRequest bad = h.turn(2);
    // A continuation token on a turn that otherwise looks like an opening one is a mixture the
    // service refuses. The second case is an opening message one character over the limit of 4000.
    bad.continuationToken = QStringLiteral("c");
    QCOMPARE(failureOf(h.service.runAgentTurn(bad)), QStringLiteral("Pirra Agent 续接参数无效。"));
    bad = h.turn(2);
    bad.message = QString(4001, u'a');
    QCOMPARE(failureOf(h.service.runAgentTurn(bad)), QStringLiteral("Pirra Agent 初始参数无效。"));
    QCOMPARE(h.gateway.agentAttempts().size(), attempts);
}

// The user gives the turn up while it waits for its retry: the wait ends at
// once, although the clock it waits on never moves.
void TestAiAssistantService::cancelEndsARetryWaitAtOnce()
{
    Harness h;
    h.consent(true);
    // Two clocks are used: the budget is read from the harness's clock, while waits hang on this
    // one, which nothing moves forward. If cancelling did not end the wait, the task would not
    // return.
    FakeClock stalled;
    RemoteAiAssistantService::Options o;
    o.clock = &h.clock;
    o.delay = clockDelay(stalled);
    // Shares the harness's stores, so the consent given above holds for this second service and
    // its requests reach the same gateway.
    RemoteAiAssistantService service(h.secure, h.preferences,
                                     [] { return AppPackageInfo{.version = QStringLiteral("2.0.0"), .buildNumber = QStringLiteral("5")}; },
                                     std::move(o));
    bool active = true;
    RemoteAiAssistantService::AgentTurnRequest turn = h.turn(2);
    turn.isOperationActive = [&active] { return active; };
    h.gateway.scriptAgent({{.kind = FakeGateway::AgentStep::Kind::Status, .status = 503,
                            .body = FakeGateway::typedError("provider_timeout", "provider_request", "retry_after", 9000)}});
    // Fires in real time while the event loop turns under awaitTask(), at which point the turn is
    // already waiting for its retry.
    QTimer::singleShot(50, [&active] { active = false; });
    bool cancelled = false;
    QCOMPARE(failureOf<AiAssistantOperationCancelledException>(service.runAgentTurn(turn), &cancelled),
             QStringLiteral("本次Pirra请求已失效。"));
    QVERIFY(cancelled);
    // The one wait asked for is the 9000 ms from the gateway, which proves that the turn had
    // reached the retry before it was cancelled. The single attempt below shows that no retry
    // followed.
    QCOMPARE(stalled.requestedDelays(), (QList<std::chrono::milliseconds>{9000ms}));
    QCOMPARE(h.gateway.agentAttempts().size(), 1);
}

// A stream that keeps trickling never meets the gap between pieces: the
// turn's budget ends it in the middle of the attempt, on the service's clock.
void TestAiAssistantService::agentBudgetHoldsInsideAStream()
{
    Harness h(35s, 2s);
    h.consent(true);
    RemoteAiAssistantService::AgentTurnRequest turn = h.turn(3);
    const QString server = QStringLiteral("aaaaaaaa-bbbb-4ccc-9ddd-eeeeeeeeeeee");
    FakeGateway::AgentStep trickle{.kind = FakeGateway::AgentStep::Kind::Events};
    trickle.events = {FakeGateway::sseEvent(
        QStringLiteral("ready"), FakeGateway::envelope(QStringLiteral("ready"), server, turn.clientRequestId,
                                                       ",\"heartbeat_interval_ms\":5000,\"execution_budget_seconds\":60"))};
    // A line that starts with a colon is a comment in an event stream: it keeps bytes flowing
    // without being an event. A hundred of them, 20 ms apart, last about 2 s, and the gap between
    // pieces stays far below the attempt's limit.
    for (int i = 0; i < 100; ++i)
        trickle.events.append(": still thinking\n\n");
    trickle.interval = 20ms;
    trickle.end = FakeGateway::AgentStep::End::Silence;
    h.gateway.scriptAgent({trickle});
    // Ten minutes pass on the clock while the stream goes on.
    QTimer::singleShot(200ms, [&h] { h.clock.setNow(h.clock.now().plusSeconds(601)); });
    QElapsedTimer elapsed;
    elapsed.start();
    QCOMPARE(failureOf(h.service.runAgentTurn(turn)), QStringLiteral("Pirra网络恢复已达到安全时限。"));
    // The clock jumps after 200 ms. Ending within 1500 ms of real time means that the budget was
    // noticed in the middle of the stream, before the comments ran out and before 2 s of silence
    // could pass.
    QVERIFY2(elapsed.elapsed() < 1500, qPrintable(QString::number(elapsed.elapsed())));
    // With the budget gone, the broken attempt must not be followed by a resume request.
    QCOMPARE(h.gateway.agentAttempts().size(), 1);
}

void TestAiAssistantService::agentStreamResumesAfterCut()
{
    // The second scripted stream falls silent, and the attempt limit of 2 s ends it in real time;
    // the default of 58 s would hold up the test.
    Harness h(35s, 2s);
    h.consent(true);
    RemoteAiAssistantService::AgentTurnRequest turn = h.turn(3);
    const QString server = QStringLiteral("aaaaaaaa-bbbb-4ccc-9ddd-eeeeeeeeeeee");
    const auto event = [&](const QString &name, const QByteArray &extra) {
        return FakeGateway::sseEvent(name, FakeGateway::envelope(name, server, turn.clientRequestId, extra));
    };
    const QByteArray ready = event("ready", ",\"heartbeat_interval_ms\":5000,\"execution_budget_seconds\":60");
    // The first stream breaks off after two heartbeats, the second sends its ready event and then
    // nothing. Both losses must lead to a resume. The third request has no script and gets the
    // gateway's normal result.
    FakeGateway::AgentStep cut{.kind = FakeGateway::AgentStep::Kind::Events};
    cut.events = {ready, event("heartbeat", ",\"sequence\":1"), event("heartbeat", ",\"sequence\":2")};
    cut.end = FakeGateway::AgentStep::End::Reset;
    FakeGateway::AgentStep silent{.kind = FakeGateway::AgentStep::Kind::Events};
    silent.events = {ready};
    silent.end = FakeGateway::AgentStep::End::Silence;
    h.gateway.scriptAgent({cut, silent});
    const AssistantAgentTurnResult result = awaitTask(h.service.runAgentTurn(turn));
    QCOMPARE(result.conversationId, turn.conversationId);
    const QString resume = QStringLiteral("GET /v1/assistant/agent/turn/stream/") + turn.clientRequestId;
    // The turn is posted once. Later attempts ask for the stream of the same client request id
    // with GET, so a lost connection does not start the turn, and its actions, a second time.
    QCOMPARE(h.gateway.agentAttempts(),
             (QStringList{QStringLiteral("POST /v1/assistant/agent/turn/stream"), resume, resume}));
    // One report per resume. The first is about the network although heartbeats came before it, so
    // heartbeats are not passed on to the caller as progress.
    QCOMPARE(h.progress.size(), 2);
    QCOMPARE(h.progress.first().stage, QStringLiteral("network"));

    // A stream of the wrong type, and an error event that is never retried.
    FakeGateway::AgentStep html{.kind = FakeGateway::AgentStep::Kind::Events};
    // An answer of another type, such as a page from a proxy, is refused by its type and not fed
    // to the event parser.
    html.contentType = "text/html";
    h.gateway.scriptAgent({html});
    QCOMPARE(failureOf(h.service.runAgentTurn(h.turn(3))), QStringLiteral("Pirra流式响应类型无效。"));
}

// Provides an application object without a GUI. Unlike the page rules, these tests need an event
// loop for sockets, timers and awaited tasks.
QTEST_GUILESS_MAIN(TestAiAssistantService)
#include "tst_ai_assistant_service.moc"
