// moc cannot parse the coroutine headers; the test class needs none of them.
#ifndef Q_MOC_RUN
#include "core/detached_task.h"
#include "core/json_value.h"
#include "core/logging.h"
#include "mail/models/mail_models.h"
#include "assistant/services/assistant_action_runtime.h"
#include "assistant/services/assistant_context_coordinator.h"
#include "assistant/services/assistant_local_stores.h"
#include "assistant/orchestration/pirra_acceptance_runtime.h"
#include "assistant/state/ai_assistant_controller.h"
#include "state/app_session_controller.h"
#include "assistant/services/assistant_history_merge.h"
#include "timetable/state/ta_course_controller.h"
#include "support/async_test.h"
#include "support/fake_secure_store.h"
#include "support/loopback_http_exchange.h"
#include "support/shell_session_fixture.h"
#endif

#include <QJsonArray>
#include <QJsonObject>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace velmira;
using namespace std::chrono_literals;
using velmira::test::awaitTask;
using velmira::test::FakeGateway;
using velmira::test::ShellSessionPeers;
using AgentStep = FakeGateway::AgentStep;
using ChatStep = FakeGateway::ChatStep;

namespace {

const QString kOwner = QStringLiteral("2023001"); // ShellSessionPeers::kUser, lower case
const QByteArray kQuota =
    R"("usage":{"input_tokens":1,"output_tokens":1,"total_tokens":2},)"
    R"("quota":{"period_start":"2026-12-01T00:00:00Z","period_end":"2027-01-01T00:00:00Z",)"
    R"("credit_balance_tokens":0,"used_tokens":2,"reserved_tokens":0,"remaining_tokens":500})";

QByteArray capabilitiesJson(int protocol, const QString &sources = QStringLiteral("\"deadlines\",\"schedule\""))
{
    return QStringLiteral(R"({"available":true,"context_sources":[%1],"actions":["open_page","open_course"],)"
                          R"("stores_conversation_content":true,"purchase_api_available":false,)"
                          R"("thinking_modes":["low","medium","high"],"agent_protocol_version":%2})")
        .arg(sources)
        .arg(protocol)
        .toUtf8();
}

QByteArray toolRound(int round, const QStringList &tools)
{
    QByteArray calls;
    for (int i = 0; i < tools.size(); ++i)
        calls += (i ? "," : "") + QStringLiteral(R"({"call_id":"c%1","name":"%2","arguments":{}})")
                                      .arg(i + 1)
                                      .arg(tools.at(i))
                                      .toUtf8();
    return "{\"status\":\"requires_tools\",\"round\":" + QByteArray::number(round)
        + ",\"request_id\":\"r\",\"conversation_id\":\"x\",\"tool_calls\":[" + calls
        + "],\"continuation_token\":\"k" + QByteArray::number(round) + "\"," + kQuota + "}";
}

QByteArray completedRound(const QString &answer, const QByteArray &extra = {})
{
    return "{\"status\":\"completed\",\"round\":2,\"request_id\":\"r\",\"conversation_id\":\"x\",\"answer\":\""
        + answer.toUtf8() + "\",\"tool_calls\":[],\"actions\":[]" + extra + "," + kQuota + "}";
}

AgentStep plain(const QByteArray &body, int status = 200)
{
    return AgentStep{.kind = AgentStep::Kind::Status, .status = status, .body = body};
}

QStringList labels(const QList<AssistantActivity> &activities)
{
    QStringList out;
    for (const AssistantActivity &activity : activities)
        out.append(activity.label);
    return out;
}

AssistantStoredMessage message(const QString &role, const QString &content, qint64 second)
{
    AssistantStoredMessage m;
    m.role = role;
    m.content = content;
    m.createdAt = Instant::fromSeconds(1'700'000'000 + second);
    return m;
}

AssistantConversation conversation(const QString &id, int messages, qint64 updatedSecond, int contentSize = 10)
{
    AssistantConversation c;
    c.id = id;
    c.title = id;
    c.createdAt = Instant::fromSeconds(1'699'000'000);
    c.updatedAt = Instant::fromSeconds(1'700'000'000 + updatedSecond);
    for (int i = 0; i < messages; ++i)
        c.messages.append(message(i % 2 ? QStringLiteral("assistant") : QStringLiteral("user"),
                                  id + QStringLiteral("-") + QString::number(i) + QString(contentSize, u'x'), i));
    return c;
}

// The main window's assistant over the fake course site and gateway, logged
// in as kUser. Synchronisation waits are recorded and pass at once.
struct Fixture {
    ShellSessionPeers peers;
    std::unique_ptr<AppSessionController> session = peers.makeSession();
    TaCourseController taCourses{*session,
                                 [this]() -> QCoro::Task<PreferenceStore *> { co_return &peers.preferences; }};
    AssistantContextCoordinator context;
    InMemoryPreferenceStore preferences;
    std::shared_ptr<velmira::test::FakeSecureStore> secure = std::make_shared<velmira::test::FakeSecureStore>();
    std::unique_ptr<RemoteAiAssistantService> service;
    std::unique_ptr<AiAssistantController> assistant;
    QList<std::chrono::milliseconds> syncWaits;
    // When set, a sync wait parks here instead of passing.
    bool holdSyncWaits = false;
    // When set, the gateway client's retry waits park on the clock too.
    bool holdServiceWaits = false;

    Fixture(int protocol = 1, bool login = true)
    {
        peers.gateway.setCapabilities(capabilitiesJson(protocol));
        peers.site.setTimelineEvents({QJsonObject{{QStringLiteral("id"), 77},
                                                  {QStringLiteral("name"), QStringLiteral("实验报告")},
                                                  {QStringLiteral("modulename"), QStringLiteral("assign")},
                                                  {QStringLiteral("instance"), 60},
                                                  {QStringLiteral("timesort"), 1'700'900'000},
                                                  {QStringLiteral("course"), QJsonObject{{QStringLiteral("id"), 5}}}}});
        RemoteAiAssistantService::Options options;
        options.baseUrl = ShellSessionPeers::kGateway;
        options.clock = &peers.clock;
        options.delay = [this](std::chrono::milliseconds d) -> QCoro::Task<> {
            if (holdServiceWaits)
                co_await peers.clock.delay(d);
            else
                peers.clock.setNow(peers.clock.now().plusMillis(d.count()));
        };
        service = std::make_unique<RemoteAiAssistantService>(
            secure, preferences, [] { return AppPackageInfo{.version = QStringLiteral("1.0.0"), .buildNumber = QStringLiteral("1")}; },
            std::move(options));
        if (login)
            logIn(ShellSessionPeers::kUser, ShellSessionPeers::kPassword);
        makeAssistant();
    }

    void logIn(const QString &user, const QString &password)
    {
        awaitTask(session->login(user, password));
        QVERIFY(session->isLoggedIn());
        QTRY_VERIFY(!session->isBusy());
    }

    // A new controller over the same stores: a restart of the program.
    void makeAssistant()
    {
        assistant.reset();
        AiAssistantController::Options options;
        options.clock = &peers.clock;
        options.delay = [this](std::chrono::milliseconds d) -> QCoro::Task<> {
            syncWaits.append(d);
            if (holdSyncWaits)
                co_await peers.clock.delay(d);
        };
        assistant = std::make_unique<AiAssistantController>(context, *service, *session, taCourses, preferences,
                                                            std::move(options));
    }

    void start(bool openedByUser = true)
    {
        awaitTask(assistant->initialize(openedByUser));
    }

    void ask(const QString &question, AiAssistantSendOptions options = {})
    {
        awaitTask(assistant->send(question, std::move(options)));
    }

    AssistantStoredMessage lastMessage() const
    {
        const std::optional<AssistantConversation> current = assistant->currentConversation();
        return current && !current->messages.isEmpty() ? current->messages.last() : AssistantStoredMessage();
    }

    QList<AssistantConversation> storedHistory(const QString &owner = kOwner)
    {
        return awaitTask(SharedPreferencesAssistantHistoryStore(preferences).load(owner));
    }

    // The conversation ids of the gateway's history.
    QStringList remoteIds()
    {
        QStringList ids;
        const std::optional<JsonValue> items = JsonValue::parse(peers.gateway.history().items);
        for (const JsonValue &item : items->elements())
            ids.append(item.value(u"id").toString());
        return ids;
    }
};

QByteArray historyJson(const QList<AssistantConversation> &conversations)
{
    return assistant_merge::conversationsJson(conversations).toUtf8();
}

} // namespace

class TstAiAssistantController : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // ---- Turns ------------------------------------------------------------------

    // The gateway asks for tools round by round; the client runs up to four
    // a round in order and sends their results back with the continuation.
    void agentRoundsRunTheToolsInOrder()
    {
        Fixture f(1);
        f.start();
        QVERIFY2(f.assistant->capabilities(), qPrintable(f.assistant->errorMessage()));
        f.peers.gateway.scriptAgent({plain(toolRound(1, {QStringLiteral("get_deadlines")})),
                                     plain(toolRound(2, QStringList(4, QStringLiteral("get_deadlines")))),
                                     plain(completedRound(QStringLiteral("实验报告周五截止"),
                                                          R"(,"suggestions":[{"label":"提醒我","message":"周四提醒我",)"
                                                          R"("kind":"submit"},{"label":"其他","kind":"other"}])"))});
        f.ask(QStringLiteral("我的作业什么时候截止？"));

        const AssistantStoredMessage reply = f.lastMessage();
        QCOMPARE(reply.content, QStringLiteral("实验报告周五截止"));
        QVERIFY(!reply.isError);
        const QStringList lines = labels(reply.activities);
        QCOMPARE(lines.first(), QStringLiteral("Pirra正在分析需要哪些技能"));
        QVERIFY(lines.contains(QStringLiteral("Pirra正在选择所需技能")));
        QVERIFY(lines.contains(QStringLiteral("Pirra正在整合技能结果")));
        QVERIFY(std::all_of(reply.activities.cbegin(), reply.activities.cend(),
                            [](const AssistantActivity &a) { return a.completed; }));
        QCOMPARE(f.assistant->currentConversation()->title, QStringLiteral("我的作业什么时候截止？"));
        QVERIFY(!f.assistant->sending());

        const QList<QByteArray> &bodies = f.peers.gateway.agentBodies();
        QCOMPARE(bodies.size(), 3);
        const JsonValue first = *JsonValue::parse(bodies.at(0));
        QCOMPARE(first.value(u"available_context_sources").elements().size(), 1);
        const JsonValue third = *JsonValue::parse(bodies.at(2));
        QCOMPARE(third.value(u"continuation_token").toString(), QStringLiteral("k2"));
        QStringList callIds;
        for (const JsonValue &result : third.value(u"tool_results").elements())
            callIds.append(result.value(u"call_id").toString());
        QCOMPARE(callIds, (QStringList{"c1", "c2", "c3", "c4"}));
        QCOMPARE(f.assistant->quota()->remainingTokens, std::optional<qint64>(500));
        QCOMPARE(f.assistant->currentSuggestions().size(), 2);
        QCOMPARE(f.assistant->currentSuggestions().first().message, QStringLiteral("周四提醒我"));
    }

    // Many rounds: the newest 32 progress lines stay, a repeated line adds none.
    void progressLinesStayWithinTheirCap()
    {
        Fixture f(1);
        f.start();
        QList<AgentStep> rounds;
        for (int i = 1; i <= 20; ++i)
            rounds.append(plain(toolRound(i, {QStringLiteral("get_deadlines")})));
        rounds.append(plain(completedRound(QStringLiteral("好了"))));
        f.peers.gateway.scriptAgent(rounds);
        f.ask(QStringLiteral("我的作业什么时候截止？"));
        const QStringList lines = labels(f.lastMessage().activities);
        QCOMPARE(f.lastMessage().content, QStringLiteral("好了"));
        QCOMPARE(lines.size(), 32);
        QVERIFY(!lines.contains(QStringLiteral("Pirra正在分析需要哪些技能")));
        QCOMPARE(lines.last(), QStringLiteral("Pirra正在整合技能结果"));
        for (qsizetype i = 1; i < lines.size(); ++i)
            QVERIFY(lines.at(i) != lines.at(i - 1));
    }

    // A gateway limit, or the time limit passing during a round, ends the
    // rounds: the answer comes from a chat over the evidence so far.
    void limitsAnswerFromTheEvidence_data()
    {
        QTest::addColumn<QString>("limit");
        QTest::newRow("round limit") << "gateway";
        QTest::newRow("time limit") << "time";
    }
    void limitsAnswerFromTheEvidence()
    {
        QFETCH(QString, limit);
        Fixture f(1);
        f.start();
        if (limit == "gateway") {
            f.peers.gateway.scriptAgent(
                {plain(toolRound(1, {QStringLiteral("get_deadlines")})),
                 plain(FakeGateway::typedError(QStringLiteral("agent_round_limit"), QStringLiteral("agent"),
                                               QStringLiteral("do_not_retry")),
                       409)});
        } else {
            f.peers.gateway.scriptAgent({plain(toolRound(1, {QStringLiteral("get_deadlines")}))});
            QObject::connect(f.assistant.get(), &AiAssistantController::changed, f.assistant.get(), [&f] {
                const auto turn = f.assistant->pendingTurn();
                if (turn && labels(turn->activities).last().startsWith(QStringLiteral("Pirra正在调用「")))
                    f.peers.clock.setNow(f.peers.clock.now().plusSeconds(481));
            });
        }
        f.ask(QStringLiteral("我的作业什么时候截止？"));
        const AssistantStoredMessage reply = f.lastMessage();
        QVERIFY2(!reply.isError, qPrintable(reply.content));
        QVERIFY(reply.content.startsWith(QStringLiteral("回答：")));
        QVERIFY(labels(reply.activities).contains(QStringLiteral("Pirra正在整理已有结果")));
        QCOMPARE(f.peers.gateway.agentBodies().size(), limit == "gateway" ? 2 : 1);
        const JsonValue chat = *JsonValue::parse(f.peers.gateway.chatBodies().last());
        QVERIFY(!chat.value(u"context").value(u"deadlines").elements().isEmpty());
    }

    // Answering from the evidence when the question wanted the student's
    // programme and no round loaded it: one more profile call first, whose
    // result goes with the final request. Its failure fails the turn.
    void finalisingLoadsTheMissingProfile_data()
    {
        QTest::addColumn<QString>("question");
        QTest::addColumn<QString>("tool"); // the first round's; none: the limit meets the first round
        QTest::addColumn<bool>("profileKnown");
        QTest::addColumn<QStringList>("lastLines");
        const QString wanted = QStringLiteral("结合我的专业，我的作业什么时候截止？");
        const QString choosing = QStringLiteral("Pirra正在选择所需技能");
        const QString profile = QStringLiteral("Pirra正在调用「专业信息」技能");
        const QString combining = QStringLiteral("Pirra正在整合技能结果");
        const QString finishing = QStringLiteral("Pirra正在整理已有结果");
        QTest::newRow("no round loaded it")
            << wanted << "get_deadlines" << true << QStringList{combining, profile, finishing};
        QTest::newRow("limit on the first round") << wanted << "" << true << QStringList{choosing, profile, finishing};
        QTest::newRow("a round loaded it")
            << wanted << "get_academic_profile" << true << QStringList{profile, combining, finishing};
        QTest::newRow("not asked for") << QStringLiteral("我的作业什么时候截止？") << "get_deadlines" << true
                                       << QStringList{combining, finishing};
        QTest::newRow("no programme in the timetable") << wanted << "get_deadlines" << false << QStringList{};
    }
    void finalisingLoadsTheMissingProfile()
    {
        QFETCH(QString, question);
        QFETCH(QString, tool);
        QFETCH(bool, profileKnown);
        QFETCH(QStringList, lastLines);
        Fixture f(1, false);
        f.peers.gateway.setCapabilities(capabilitiesJson(1, QStringLiteral(R"("deadlines","academic_profile")")));
        TimetableData timetable = velmira::test::sampleTimetable(
            QStringLiteral("2026-1"), QStringLiteral("2026/27 Semester 1"), QStringLiteral("线性代数"));
        if (profileKnown)
            timetable.profile.programme = QStringLiteral("CST");
        f.peers.mis->timetable.setStanding(timetable);
        f.logIn(ShellSessionPeers::kUser, ShellSessionPeers::kPassword);
        f.start();
        const AgentStep limit = plain(FakeGateway::typedError(QStringLiteral("agent_round_limit"), QStringLiteral("agent"),
                                                              QStringLiteral("do_not_retry")),
                                      409);
        if (tool.isEmpty())
            f.peers.gateway.scriptAgent({limit});
        else
            f.peers.gateway.scriptAgent({plain(toolRound(1, {tool})), limit});
        f.ask(question);

        const AssistantStoredMessage reply = f.lastMessage();
        if (!profileKnown) {
            QVERIFY(reply.isError);
            QVERIFY2(reply.content.contains(QStringLiteral("课表中暂时没有可识别的专业信息。")), qPrintable(reply.content));
            QVERIFY(f.peers.gateway.chatBodies().isEmpty());
            return;
        }
        QVERIFY2(!reply.isError, qPrintable(reply.content));
        QVERIFY(reply.content.startsWith(QStringLiteral("回答：")));
        const QStringList lines = labels(reply.activities);
        QCOMPARE(lines.mid(lines.size() - lastLines.size()), lastLines);
        QCOMPARE(lines.count(QStringLiteral("Pirra正在调用「专业信息」技能")), question.contains(u"专业") ? 1 : 0);
        QCOMPARE(f.peers.gateway.chatBodies().size(), 1);
        const JsonValue context = JsonValue::parse(f.peers.gateway.chatBodies().last())->value(u"context");
        if (question.contains(u"专业"))
            QCOMPARE(context.value(u"academic_profile").value(u"programme_code").toString(), QStringLiteral("CST"));
        else
            QVERIFY(!context.value(u"academic_profile").isObject());
    }

    // Without agent protocol the gateway plans the sources; when its planner
    // cannot reach its provider the local plan stands in.
    void planThenChat_data()
    {
        QTest::addColumn<QByteArray>("planFailure");
        QTest::addColumn<bool>("answered");
        QTest::addColumn<QString>("line");
        QTest::newRow("gateway plan") << QByteArray() << true << QStringLiteral("正在让Pirra选择所需信息");
        QTest::newRow("provider timeout")
            << FakeGateway::typedError(QStringLiteral("provider_timeout"), QStringLiteral("provider_request"),
                                       QStringLiteral("new_request"))
            << true << QStringLiteral("规划服务暂时不可用，正在使用本机安全规划");
        QTest::newRow("provider http error")
            << FakeGateway::typedError(QStringLiteral("provider_http_error"), QStringLiteral("provider_request"),
                                       QStringLiteral("do_not_retry"))
            << false << QString();
    }
    void planThenChat()
    {
        QFETCH(QByteArray, planFailure);
        QFETCH(bool, answered);
        QFETCH(QString, line);
        Fixture f(0);
        f.start();
        if (!planFailure.isEmpty()) {
            f.peers.web.on(ShellSessionPeers::kGateway + QStringLiteral("/v1/assistant/plan"),
                           [planFailure](const std::shared_ptr<velmira::test::FakeExchange> &exchange) {
                               exchange->respond(400, {{"Content-Type", "application/json"}}, planFailure);
                           });
        }
        f.ask(QStringLiteral("我的作业什么时候截止？"));
        const AssistantStoredMessage reply = f.lastMessage();
        QCOMPARE(reply.isError, !answered);
        if (answered) {
            QVERIFY(reply.content.startsWith(QStringLiteral("回答：")));
            QVERIFY(labels(reply.activities).contains(line));
            QVERIFY(labels(reply.activities).contains(QStringLiteral("已整理课程与 DDL，正在向Pirra发送请求")));
            QVERIFY(f.peers.gateway.agentBodies().isEmpty());
        } else {
            QVERIFY(reply.content.contains(QStringLiteral("`provider_http_error`")));
            QVERIFY(!reply.retryMessage);
        }
    }

    // Failures become error messages: the compact form for network trouble,
    // Markdown with the gateway's details otherwise; a retry replaces the
    // failed reply and reuses the user's message.
    void failuresBecomeErrorMessages()
    {
        Fixture f(1);
        f.start();
        const QByteArray transient = FakeGateway::typedError(
            QStringLiteral("provider_unavailable"), QStringLiteral("provider_request"), QStringLiteral("new_request"));
        f.peers.gateway.scriptAgent(QList<AgentStep>(5, plain(transient, 503)));
        f.ask(QStringLiteral("你好"));
        AssistantStoredMessage failed = f.lastMessage();
        QVERIFY(failed.isError);
        QVERIFY(failed.compactError);
        QCOMPARE(failed.content, QStringLiteral("网络暂时没有恢复，这轮问题已经保留。"));
        QCOMPARE(failed.retryMessage, std::optional<QString>(QStringLiteral("你好")));
        const QStringList lines = labels(failed.activities);
        QCOMPARE(lines.mid(lines.size() - 2),
                 (QStringList{QStringLiteral("网络恢复结束 · agent_network_recovery_exhausted · network"),
                              QStringLiteral("网络连接暂未恢复，已保留这轮问题")}));
        QVERIFY(failed.activities.last().failed);
        // Retry counts were shown while the turn ran, and are not kept.
        QVERIFY(!lines.join(u'\n').contains(QStringLiteral("重试中…")));

        // The retry replaces the failed reply.
        awaitTask(f.assistant->retryFailedMessage(1));
        QCOMPARE(f.assistant->currentConversation()->messages.size(), 2);
        QCOMPARE(f.lastMessage().content, QStringLiteral("完成"));

        // A refusal the gateway says not to repeat.
        f.peers.gateway.scriptAgent({plain(FakeGateway::typedError(QStringLiteral("invalid_request"),
                                                                   QStringLiteral("validation"),
                                                                   QStringLiteral("do_not_retry")),
                                           400)});
        f.ask(QStringLiteral("再来"));
        failed = f.lastMessage();
        QVERIFY(failed.isError && !failed.compactError);
        QVERIFY(failed.content.startsWith(QStringLiteral("**这轮请求没有完成**\n\n")));
        QVERIFY(failed.content.contains(QStringLiteral("- HTTP 状态：`400`\n- 错误代码：`invalid_request`\n")));
        QVERIFY(failed.content.endsWith(QStringLiteral("- 处理建议：请不要直接重复提交")));
        QVERIFY(!failed.canRetry());
        // Nothing to retry, and a reply that is not the last is never replaced.
        awaitTask(f.assistant->retryFailedMessage(3));
        awaitTask(f.assistant->retryFailedMessage(1));
        QCOMPARE(f.assistant->currentConversation()->messages.size(), 4);
    }

    // A reply that came after a retry: the retry count is shown while the
    // turn runs, and neither the reply nor the saved history keeps it.
    void retryProgressIsShownButNotStored()
    {
        Fixture f(1);
        f.start();
        const QByteArray transient = FakeGateway::typedError(
            QStringLiteral("provider_unavailable"), QStringLiteral("provider_request"), QStringLiteral("new_request"));
        f.peers.gateway.scriptAgent({plain(transient, 503)});
        QStringList shown;
        connect(f.assistant.get(), &AiAssistantController::changed, this, [&] {
            if (const std::optional<AiAssistantPendingTurn> pending = f.assistant->pendingTurn())
                shown += labels(pending->activities);
        });
        f.ask(QStringLiteral("你好"));
        QVERIFY(shown.contains(QStringLiteral("重试中…1/4")));
        const AssistantStoredMessage reply = f.lastMessage();
        QVERIFY(!reply.isError);
        QVERIFY(!reply.activities.isEmpty());
        QVERIFY(!labels(reply.activities).join(u'\n').contains(QStringLiteral("重试中…")));
        const QList<AssistantConversation> saved = f.storedHistory();
        QVERIFY(!saved.isEmpty());
        const QString json = historyJson(saved);
        QVERIFY(json.contains(QStringLiteral("Pirra正在分析需要哪些技能")));
        QVERIFY(!json.contains(QStringLiteral("重试中")));
    }

    // Switching the assistant off while a turn waits out a gateway's
    // retry-after ends the turn at once, with the clock standing still.
    void switchingOffEndsARetryWait()
    {
        Fixture f(1);
        f.start();
        f.holdServiceWaits = true;
        f.peers.gateway.scriptAgent({plain(FakeGateway::typedError(QStringLiteral("provider_timeout"),
                                                                   QStringLiteral("provider_request"),
                                                                   QStringLiteral("retry_after"), 9000),
                                           503)});
        bool ended = false;
        startDetached([](AiAssistantController *assistant, bool *ended) -> QCoro::Task<> {
            co_await assistant->send(QStringLiteral("你好"));
            *ended = true;
        }(f.assistant.get(), &ended), lcAssistant, "send");
        QTRY_VERIFY(f.assistant->pendingTurn()
                    && labels(f.assistant->pendingTurn()->activities).contains(QStringLiteral("重试中…1/4")));
        QVERIFY(f.peers.clock.pendingDelays() >= 1);
        const int attempts = f.peers.gateway.agentAttempts().size();
        awaitTask(f.assistant->disableAssistant());
        QTRY_VERIFY(ended);
        QCOMPARE(f.peers.gateway.agentAttempts().size(), attempts);
        QVERIFY(!f.assistant->sending());
    }

    void refusalsBeforeTheTurn()
    {
        Fixture f(2);
        f.start();
        AssistantInputAttachment file;
        file.name = QStringLiteral("report.pdf");
        file.localFilePath = QStringLiteral("/tmp/report.pdf");
        file.localByteCount = 10;
        AiAssistantSendOptions options;
        options.attachments = {file};
        f.ask(QString(), options);
        QCOMPARE(f.assistant->errorMessage(), QStringLiteral("当前Pirra服务暂不支持从对话准备作业文件提交。"));
        QVERIFY(f.assistant->currentConversation()->messages.isEmpty());
        // Blank text without attachments: nothing at all.
        f.assistant->clearError();
        QSignalSpy changed(f.assistant.get(), &AiAssistantController::changed);
        f.ask(QStringLiteral("   "));
        QCOMPARE(changed.count(), 0);
    }

    // The user's message saved before the gateway call stays in the first
    // owner's history; the reply of a turn that went stale is never stored.
    void ownerChangeMidTurnStoresNothing()
    {
        Fixture f(1);
        f.start();
        bool loggedOut = false;
        QObject::connect(f.assistant.get(), &AiAssistantController::changed, f.assistant.get(), [&] {
            const auto turn = f.assistant->pendingTurn();
            if (turn && labels(turn->activities).contains(QStringLiteral("Pirra正在选择所需技能")) && !loggedOut) {
                loggedOut = true;
                f.session->logout();
            }
        });
        f.ask(QStringLiteral("你好"));
        QVERIFY(loggedOut);
        QTRY_VERIFY(!f.assistant->owner());
        QVERIFY(f.assistant->conversations().isEmpty());
        const QList<AssistantConversation> stored = f.storedHistory();
        QCOMPARE(stored.size(), 1);
        QCOMPARE(stored.first().messages.size(), 1);
        QVERIFY(stored.first().messages.first().isUser());
    }

    // ---- Action binding -----------------------------------------------------------

    void actionsKeptAndDroppedByTarget_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("targetId");
        QTest::addColumn<QString>("variant");
        QTest::addColumn<bool>("kept");
        const auto t = [](AssistantActionType type) { return int(type); };
        QTest::newRow("none") << t(AssistantActionType::composeEmail) << "" << "" << true;
        QTest::newRow("url") << t(AssistantActionType::openPage) << "" << "" << true;
        QTest::newRow("timeline in context") << t(AssistantActionType::openAssignment) << "77" << "" << true;
        QTest::newRow("timeline not in context") << t(AssistantActionType::openAssignment) << "78" << "" << false;
        QTest::newRow("course in schedule") << t(AssistantActionType::openCourse) << "5" << "schedule" << true;
        QTest::newRow("course only in the session") << t(AssistantActionType::openCourse) << "5" << "" << false;
        QTest::newRow("mail") << t(AssistantActionType::openMail) << "" << "inbox" << true;
        QTest::newRow("mail unknown folder") << t(AssistantActionType::openMail) << "" << "INBOX" << false;
        QTest::newRow("mail uidvalidity 0") << t(AssistantActionType::deleteMail) << "" << "zero" << false;
        QTest::newRow("attachment") << t(AssistantActionType::downloadAttachment) << "" << "attachment" << true;
        QTest::newRow("attachment renamed") << t(AssistantActionType::downloadAttachment) << "" << "renamed" << false;
        QTest::newRow("app tab") << t(AssistantActionType::openAppTab) << "schedule" << "" << true;
        QTest::newRow("unknown tab") << t(AssistantActionType::openAppTab) << "radar" << "" << false;
        QTest::newRow("official") << t(AssistantActionType::openOfficialSystem) << "mis" << "" << true;
        QTest::newRow("campus") << t(AssistantActionType::showCampusPlace) << "" << "" << true;
        QTest::newRow("add ta course") << t(AssistantActionType::addTaCourse) << "" << "ta" << true;
        QTest::newRow("add ta course, 25 entries") << t(AssistantActionType::addTaCourse) << "" << "ta25" << false;
        QTest::newRow("add ta course, list changed") << t(AssistantActionType::addTaCourse) << "" << "tastale" << false;
        QTest::newRow("update unknown ta entry") << t(AssistantActionType::updateTaCourse) << "e1" << "ta" << false;
    }
    void actionsKeptAndDroppedByTarget()
    {
        QFETCH(int, type);
        QFETCH(QString, targetId);
        QFETCH(QString, variant);
        QFETCH(bool, kept);
        Fixture f(1, false);
        f.peers.site.onFunction(QStringLiteral("core_enrol_get_users_courses"),
                                [](const velmira::test::FakeCourseSite::RestCall &,
                                   const velmira::test::FakeCourseSite::User &) {
                                    return QJsonValue(QJsonArray{QJsonObject{{QStringLiteral("id"), 5},
                                                                             {QStringLiteral("fullname"),
                                                                              QStringLiteral("线性代数")}}});
                                });
        f.logIn(ShellSessionPeers::kUser, ShellSessionPeers::kPassword);
        QTRY_COMPARE(f.session->courses().size(), size_t(1));
        QTRY_COMPARE(f.session->timeline().size(), size_t(1));

        AssistantContextPayload context;
        AssistantDeadlineContext deadline;
        deadline.itemId = QStringLiteral("77");
        context.deadlines = {deadline};
        if (variant == "schedule") {
            AssistantScheduleContext entry;
            entry.courseId = QStringLiteral("5");
            context.schedule = {entry};
        }
        AssistantMailSummaryContext mail;
        mail.uid = 9;
        mail.folder = QStringLiteral("inbox");
        mail.mailboxUidValidity = 3;
        context.mailSummaries = {mail};
        AssistantSelectedMailContext selected;
        selected.uid = 9;
        selected.folder = QStringLiteral("inbox");
        selected.mailboxUidValidity = 3;
        AssistantMailAttachmentContext attachment;
        attachment.partId = QStringLiteral("2");
        attachment.name = QStringLiteral("syllabus.pdf");
        selected.attachments = {attachment};
        context.selectedMail = selected;
        context.taCourseCollectionRevision = variant == "tastale" ? 5 : f.taCourses.revision();
        if (variant == "ta25")
            context.taCourses = QList<AssistantTaCourseContext>(25);

        AssistantAction action;
        action.type = AssistantActionType(type);
        action.targetId = targetId;
        action.mailUid = 9;
        action.mailFolder = variant == "INBOX" ? QStringLiteral("INBOX") : QStringLiteral("inbox");
        action.mailboxUidValidity = variant == "zero" ? 0 : 3;
        action.mailPartId = QStringLiteral(" 2 ");
        action.attachmentName = variant == "renamed" ? QStringLiteral("other.pdf") : QStringLiteral("syllabus.pdf");
        action.taExpectedCollectionRevision = variant == "tastale" ? 5 : f.taCourses.revision();
        action.taExpectedEntryRevision = 1;

        const QList<AssistantAction> bound = f.assistant->actionsBoundToContext({action}, context, {});
        QCOMPARE(bound.size(), kept ? 1 : 0);
        if (!kept)
            return;
        QCOMPARE(bound.first().sessionOwner, kOwner);
        QCOMPARE(bound.first().expiresAt, std::optional<Instant>(f.peers.clock.now().plusSeconds(1200)));
        if (type == int(AssistantActionType::openAssignment))
            QCOMPARE(bound.first().targetIdentity,
                     AssistantActionRuntime::timelineIdentity(f.session->timeline().front()));
        if (type == int(AssistantActionType::openMail))
            QCOMPARE(bound.first().targetIdentity, AssistantActionRuntime::mailIdentity(MailFolder::inbox, 9, 3));
        if (type == int(AssistantActionType::openCourse))
            QCOMPARE(bound.first().targetIdentity,
                     AssistantActionRuntime::courseIdentity(f.session->courses().front()));
    }

    // ---- Conversations, memories, settings ---------------------------------------------

    void titlesFollowTheFirstMessage_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("title");
        QTest::newRow("blanks") << QStringLiteral("\u3000 下周  考试\n安排 ") << QStringLiteral("下周 考试 安排");
        QTest::newRow("24 stay") << QString(24, u'题') << QString(24, u'题');
        QTest::newRow("30 cut") << QString(30, u'题') << QString(24, u'题') + QStringLiteral("…");
    }
    void titlesFollowTheFirstMessage()
    {
        QFETCH(QString, text);
        QFETCH(QString, title);
        Fixture f(1);
        f.start();
        f.ask(text);
        QCOMPARE(f.assistant->currentConversation()->title, title);
    }

    void conversationsBranchesAndLimits()
    {
        Fixture f(1);
        f.start();
        // An empty idle conversation is kept by "new conversation".
        const QString first = f.assistant->currentConversationId();
        awaitTask(f.assistant->startNewConversation());
        QCOMPARE(f.assistant->currentConversationId(), first);

        f.ask(QStringLiteral("问题一"));
        f.ask(QStringLiteral("问题二"));
        QCOMPARE(f.assistant->currentConversation()->messages.size(), 4);
        // Edit the third message: a branch with the first two, in the group.
        awaitTask(f.assistant->editUserMessage(2, QStringLiteral("问题二改")));
        QCOMPARE(f.assistant->currentConversationBranches().size(), 2);
        QCOMPARE(f.assistant->currentConversationBranches().first().id, first);
        QCOMPARE(f.assistant->currentBranchIndex(), 1);
        const AssistantConversation branch = *f.assistant->currentConversation();
        QCOMPARE(branch.branchGroupId, std::optional<QString>(first));
        QCOMPARE(branch.branchedFromMessageIndex, std::optional<qint64>(2));
        QCOMPARE(branch.messages.size(), 4);
        QCOMPARE(branch.messages.at(2).content, QStringLiteral("问题二改"));
        // Regenerating the first message, or a reply after a reply, does nothing.
        awaitTask(f.assistant->regenerateAssistantMessage(0));
        QCOMPARE(f.assistant->currentConversationBranches().size(), 2);
        awaitTask(f.assistant->regenerateAssistantMessage(3));
        QCOMPARE(f.assistant->currentConversationBranches().size(), 3);
        QCOMPARE(f.assistant->currentConversation()->messages.size(), 4);

        // Study conversations survive clearing; the 36 limit drops the oldest.
        const AssistantStudyDocument document =
            AssistantStudyDocument::forSource(QStringLiteral("讲义"), QStringLiteral("https://quorel.zuvi.test/f.pdf"));
        const std::optional<QString> study = awaitTask(f.assistant->ensureStudyConversation(document));
        QCOMPARE(awaitTask(f.assistant->ensureStudyConversation(document)), study);
        AiAssistantSendOptions studyTurn;
        studyTurn.conversationId = *study;
        studyTurn.studyContext = AssistantStudyMessageContext{AssistantStudyEntryType::question, {1}, QStringLiteral("p")};
        const auto studyReply = [&] { return f.assistant->conversationById(*study)->messages.last(); };
        f.ask(QStringLiteral("这页讲什么"), studyTurn);
        QVERIFY2(!studyReply().isError, qPrintable(studyReply().content));
        QCOMPARE(labels(studyReply().activities),
                 (QStringList{QStringLiteral("Pirra正在分析需要哪些技能"), QStringLiteral("Pirra正在调用课件问答技能")}));
        studyTurn.studyContext->type = AssistantStudyEntryType::organization;
        f.ask(QStringLiteral("整理这一章"), studyTurn);
        QCOMPARE(labels(studyReply().activities).last(), QStringLiteral("Pirra正在调用学业整理技能"));
        QCOMPARE(f.assistant->studyConversationHistory().size(), 1);
        QCOMPARE(f.assistant->studyConversationHistory().first().title, QStringLiteral("讲义"));
        awaitTask(f.assistant->clearHistory());
        QCOMPARE(f.assistant->conversationHistory().size(), 0);
        QCOMPARE(f.assistant->studyConversationHistory().size(), 1);
        QCOMPARE(f.assistant->conversations().size(), 2);

        for (int i = 0; i < 36; ++i) {
            f.peers.clock.setNow(f.peers.clock.now().plusSeconds(1));
            f.ask(QStringLiteral("问题") + QString::number(i));
            awaitTask(f.assistant->startNewConversation());
        }
        QCOMPARE(f.assistant->conversations().size(), 36);
        QCOMPARE(f.assistant->studyConversationHistory().size(), 0);
        // Deleting the last conversation leaves one new, current conversation.
        for (const AssistantConversation &c : f.assistant->conversations())
            awaitTask(f.assistant->deleteConversation(c.id));
        QCOMPARE(f.assistant->conversations().size(), 1);
        QVERIFY(f.assistant->currentConversation()->messages.isEmpty());
    }

    // A conversation whose turn is in flight is never dropped by the limit.
    void limitKeepsConversationsWithTurnsInFlight()
    {
        Fixture f(3);
        f.start();
        f.peers.gateway.scriptAgent({AgentStep{AgentStep::Kind::Events, 200, {}, {}, AgentStep::End::Silence}});
        startDetached(f.assistant->reportingFailures(f.assistant->send(QStringLiteral("慢问题"))), lcAssistant, "send");
        // The silent answer is taken by this turn, not by a later one.
        QTRY_COMPARE(f.peers.gateway.agentAttempts().size(), 1);
        const QString slow = f.assistant->currentConversationId();
        for (int i = 0; i < 36; ++i) {
            f.peers.clock.setNow(f.peers.clock.now().plusSeconds(1));
            awaitTask(f.assistant->startNewConversation());
            f.ask(QStringLiteral("问题") + QString::number(i));
        }
        QCOMPARE(f.assistant->conversations().size(), 36);
        QVERIFY(f.assistant->conversationById(slow));
        QVERIFY(f.assistant->isConversationSending(slow));
        // It cannot be deleted meanwhile, nor the history cleared.
        awaitTask(f.assistant->deleteConversation(slow));
        QCOMPARE(f.assistant->errorMessage(), QStringLiteral("Pirra仍在回复这段对话，请等待完成后再删除。"));
        awaitTask(f.assistant->clearHistory());
        QCOMPARE(f.assistant->errorMessage(), QStringLiteral("Pirra仍在回复，请等待完成后再清空历史。"));
        f.assistant.reset();
    }

    void memoriesAndSuggestions()
    {
        Fixture f(1);
        f.start();
        awaitTask(f.assistant->addMemory(QString(1200, u'记')));
        QCOMPARE(f.assistant->memories().first().content.size(), 1000);
        for (int i = 1; i < 50; ++i)
            awaitTask(f.assistant->addMemory(QStringLiteral("记忆") + QString::number(i)));
        awaitTask(f.assistant->addMemory(QStringLiteral("第51条")));
        QCOMPARE(f.assistant->errorMessage(), QStringLiteral("Pirra最多保存 50 条记忆。"));
        QCOMPARE(f.assistant->memories().size(), 50);
        awaitTask(f.assistant->deleteMemory(f.assistant->memories().first().id));
        awaitTask(f.assistant->addMemory(QStringLiteral("第51条")));
        QCOMPARE(f.assistant->memories().size(), 50);
        QVERIFY(f.assistant->isSynchronizingMemories() || !f.peers.gateway.memories().puts.isEmpty());
        QTRY_VERIFY(!f.assistant->isSynchronizingMemories());
        const JsonValue remote = *JsonValue::parse(f.peers.gateway.memories().items);
        QCOMPARE(remote.elements().size(), 51); // the tombstone travels too

        // A reply with memory suggestions.
        awaitTask(f.assistant->deleteMemory(f.assistant->memories().first().id));
        f.peers.gateway.scriptAgent({plain(completedRound(
            QStringLiteral("好的"),
            R"(,"memory_suggestions":[{"content":"记忆2","status":"pending","memory_type":"persona","source_id":"s1"},)"
            R"({"content":"喜欢早起","status":"pending","memory_type":"episodic","source_id":"s2"}])"))});
        f.ask(QStringLiteral("记住这些"));
        QCOMPARE(f.lastMessage().memorySuggestions.size(), 2);
        const int before = f.assistant->memories().size();
        // Saving content that exists (case and blanks aside) adds nothing.
        awaitTask(f.assistant->saveMemorySuggestion(1, 0, QStringLiteral("  记忆2 ")));
        QCOMPARE(f.assistant->memories().size(), before);
        QCOMPARE(f.lastMessage().memorySuggestions.at(0).status, AssistantMemorySuggestionStatus::saved);
        // Dismissing leaves a tombstone with the source id, once.
        awaitTask(f.assistant->dismissMemorySuggestion(1, 1));
        QCOMPARE(f.lastMessage().memorySuggestions.at(1).status, AssistantMemorySuggestionStatus::dismissed);
        QTRY_VERIFY(!f.assistant->isSynchronizingMemories());
        QVERIFY(f.peers.gateway.memories().items.contains("\"source_id\":\"s2\""));
    }

    // A failed save of the thinking mode or of the switch-off puts the old
    // state back.
    void failedSettingSavesRestoreTheState()
    {
        Fixture f(1);
        f.start();
        f.preferences.setFailWrites(true);
        awaitTask(f.assistant->setThinkingMode(AssistantThinkingMode::high));
        QCOMPARE(f.assistant->thinkingMode(), AssistantThinkingMode::medium);
        QCOMPARE(f.assistant->errorMessage(), QStringLiteral("无法保存Pirra思考强度。"));

        awaitTask(f.assistant->disableAssistant());
        QVERIFY(f.assistant->assistantEnabled());
        QCOMPARE(f.assistant->errorMessage(), QStringLiteral("无法保存Pirra数据处理偏好。"));
        f.preferences.setFailWrites(false);
        awaitTask(f.assistant->setThinkingMode(AssistantThinkingMode::high));
        QCOMPARE(f.assistant->thinkingMode(), AssistantThinkingMode::high);
    }

    // ---- Synchronisation ----------------------------------------------------------

    void startupSynchronisation()
    {
        // First use of the account: the local history goes up with version 0.
        {
            Fixture f(1);
            awaitTask(SharedPreferencesAssistantHistoryStore(f.preferences).save(kOwner, {conversation("a", 2, 5)}));
            f.start();
            QCOMPARE(f.peers.gateway.history().puts.size(), 1);
            QVERIFY(f.peers.gateway.history().puts.first().contains("\"expected_version\":0"));
            QCOMPARE(f.remoteIds(), QStringList{"a"});
            QCOMPARE(f.peers.gateway.memories().puts.size(), 1);
        }
        // A device without history adopts the gateway's and sends nothing.
        {
            Fixture f(1);
            f.peers.gateway.history().version = 4;
            f.peers.gateway.history().items = historyJson({conversation("b", 2, 9), conversation("c", 2, 3)});
            f.start();
            QVERIFY(f.peers.gateway.history().puts.isEmpty());
            QCOMPARE(f.assistant->conversationHistory().size(), 2);
            QCOMPARE(f.assistant->currentConversationId(), QStringLiteral("b"));
            QCOMPARE(f.storedHistory().size(), 2);
        }
        // Local and remote merge: the union goes up with the gateway's version.
        {
            Fixture f(1);
            awaitTask(SharedPreferencesAssistantHistoryStore(f.preferences).save(kOwner, {conversation("a", 2, 5)}));
            f.peers.gateway.history().version = 4;
            f.peers.gateway.history().items = historyJson({conversation("b", 2, 9)});
            f.start();
            QCOMPARE(f.peers.gateway.history().puts.size(), 1);
            QVERIFY(f.peers.gateway.history().puts.first().contains("\"expected_version\":4"));
            QCOMPARE(f.remoteIds(), (QStringList{"b", "a"}));
            QCOMPARE(f.peers.gateway.history().version, 5);
        }
    }

    void mergeRules()
    {
        using namespace assistant_merge;
        // Prefix: all messages, the later time, the newer copy's feedback.
        AssistantConversation remote = conversation("p", 4, 20);
        remote.messages[1].feedback = AssistantMessageFeedback::up;
        AssistantConversation local = conversation("p", 6, 10);
        SameConversationMerge merged = mergeSameConversation(remote, local);
        QVERIFY(!merged.branch);
        QCOMPARE(merged.merged.messages.size(), 6);
        QCOMPARE(merged.merged.updatedAt, remote.updatedAt);
        QCOMPARE(merged.merged.messages.at(1).feedback, std::optional(AssistantMessageFeedback::up));

        // Divergence after three messages: the older copy becomes a stable branch.
        AssistantConversation older = conversation("d", 3, 5);
        older.messages.append(message(QStringLiteral("assistant"), QStringLiteral("甲"), 50));
        AssistantConversation newer = conversation("d", 3, 9);
        newer.messages.append(message(QStringLiteral("assistant"), QStringLiteral("乙"), 51));
        const QList<AssistantConversation> once = mergeConversationSnapshots({older}, {newer});
        QCOMPARE(once.size(), 2);
        QCOMPARE(once.first().messages.last().content, QStringLiteral("乙"));
        const AssistantConversation branch = once.at(1);
        QVERIFY(branch.id.startsWith(QStringLiteral("d.sync-")));
        QCOMPARE(branch.id.size(), QStringLiteral("d.sync-").size() + 12);
        QCOMPARE(branch.branchGroupId, std::optional<QString>(QStringLiteral("d")));
        QCOMPARE(branch.branchedFromMessageIndex, std::optional<qint64>(3));
        QCOMPARE(mergeConversationSnapshots({older}, once).at(1).id, branch.id);
        QCOMPARE(mergeConversationSnapshots({older}, once).size(), 2);

        // The gateway's trimmed copy lacks the oldest messages: no branch.
        AssistantConversation full = conversation("t", 10, 5);
        AssistantConversation trimmed = full;
        trimmed.messages = full.messages.mid(4);
        trimmed.updatedAt = full.updatedAt;
        merged = mergeSameConversation(trimmed, full);
        QVERIFY(!merged.branch);
        QCOMPARE(merged.merged.messages, full.messages);
        // ... also when the trimmed copy went on meanwhile.
        trimmed.messages.append(message(QStringLiteral("user"), QStringLiteral("新"), 99));
        trimmed.updatedAt = full.updatedAt.plusSeconds(1);
        merged = mergeSameConversation(trimmed, full);
        QVERIFY(!merged.branch);
        QCOMPARE(merged.merged.messages.size(), 11);
        QCOMPARE(merged.merged.updatedAt, trimmed.updatedAt);

        // Memories: a later edit beats an older tombstone; a tie keeps the tombstone.
        AssistantMemoryEntry live;
        live.id = QStringLiteral("m");
        live.content = QStringLiteral("早起");
        live.createdAt = Instant::fromSeconds(1);
        live.updatedAt = Instant::fromSeconds(10);
        AssistantMemoryEntry tomb = live.copyWith(QString(), Instant::fromSeconds(10), true);
        QVERIFY(mergeMemorySnapshots({live}, {tomb}).first().deleted);
        QVERIFY(mergeMemorySnapshots({tomb}, {live}).first().deleted);
        AssistantMemoryEntry edited = live.copyWith(QStringLiteral("晚起"), Instant::fromMicros(10'000'001));
        QCOMPARE(mergeMemorySnapshots({tomb}, {edited}).first().content, QStringLiteral("晚起"));
    }

    // Failed background saves wait 2, 5, 15, 60, then 300 s; a success clears
    // the notice. Changes made while a save runs go up as one, the newest.
    void backgroundQueueRetriesAndCoalesces()
    {
        Fixture f(1);
        f.start();
        f.peers.gateway.history().failures = 6;
        f.ask(QStringLiteral("一"));
        QTRY_VERIFY(f.peers.gateway.history().failures == 0);
        QTRY_VERIFY(f.assistant->errorMessage().isEmpty());
        QCOMPARE(f.syncWaits.mid(0, 6), (QList<std::chrono::milliseconds>{2s, 5s, 15s, 60s, 300s, 300s}));

        f.peers.gateway.history().hold = true;
        const int puts = f.peers.gateway.history().puts.size();
        f.ask(QStringLiteral("二"));
        QTRY_COMPARE(f.peers.gateway.history().held.size(), 1);
        awaitTask(f.assistant->startNewConversation());
        f.ask(QStringLiteral("三"));
        f.ask(QStringLiteral("四"));
        QTest::qWait(100);
        f.peers.gateway.history().hold = true;
        f.peers.gateway.history().releaseHeld();
        f.peers.gateway.history().hold = false;
        QTRY_VERIFY(f.peers.gateway.history().puts.size() >= puts + 2);
        QTest::qWait(200);
        // The first save while held, then one with everything since.
        QCOMPARE(f.peers.gateway.history().puts.size(), puts + 2);
        QVERIFY(f.peers.gateway.history().puts.last().contains("四"));
    }

    // A conversation started while a version conflict is being repaired is
    // kept on the device, and the other device's conversation the repair
    // brought stays on the gateway when that change goes up.
    void changesDuringAConflictRepairAreKept()
    {
        Fixture f(1);
        f.start();
        f.ask(QStringLiteral("一"));
        QTRY_COMPARE(f.remoteIds().size(), 1);
        QTest::qWait(100);
        // Another device adds a conversation.
        QList<AssistantConversation> remote = f.assistant->conversationHistory();
        remote.append(conversation("other", 2, -100));
        f.peers.gateway.history().items = historyJson(remote);
        ++f.peers.gateway.history().version;

        f.peers.gateway.history().hold = true;
        awaitTask(f.assistant->startNewConversation());
        f.ask(QStringLiteral("二"));
        QTRY_COMPARE(f.peers.gateway.history().held.size(), 1);
        // The save meets the other device's write; the repair's save waits.
        f.peers.gateway.history().releaseHeld();
        f.peers.gateway.history().hold = true;
        QTRY_COMPARE(f.peers.gateway.history().held.size(), 1);
        awaitTask(f.assistant->startNewConversation());
        f.ask(QStringLiteral("三"));
        const QString third = f.assistant->currentConversationId();
        f.peers.gateway.history().releaseHeld();

        QTRY_VERIFY(f.remoteIds().contains(third));
        QTest::qWait(200);
        QCOMPARE(f.remoteIds().size(), 4);
        QVERIFY(f.remoteIds().contains(QStringLiteral("other")));
        QCOMPARE(f.assistant->conversationHistory().size(), 4);
        QCOMPARE(f.assistant->currentConversationId(), third);
        QCOMPARE(f.assistant->currentConversation()->messages.size(), 2);
        QCOMPARE(f.storedHistory().size(), 4);
    }

    void ownerChangeStopsTheQueue()
    {
        Fixture f(1);
        f.start();
        f.holdSyncWaits = true;
        f.peers.gateway.history().failures = 100;
        f.ask(QStringLiteral("一"));
        QTRY_VERIFY(f.assistant->errorMessage().startsWith(QStringLiteral("对话已保存在本机，跨设备同步暂时失败")));
        const int puts = f.peers.gateway.history().puts.size();
        f.logIn(ShellSessionPeers::kOtherUser, ShellSessionPeers::kOtherPassword);
        f.peers.clock.advance(600s);
        QTest::qWait(200);
        QCOMPARE(f.peers.gateway.history().puts.size(), puts);
    }

    // ---- Mended faults ---------------------------------------------------------------

    // The main window and a study window each run an assistant of their own
    // over the program's one preference store. With the gateway refusing
    // history writes, neither window's saves remove what the other saved, a
    // conversation deleted in one stays deleted, memories of both stay, and
    // once the gateway takes writes again it gets everything.
    void twoWindowsKeepEachOthersConversations()
    {
        Fixture f(1);
        f.start();
        f.holdSyncWaits = true;
        RemoteAiAssistantService::Options serviceOptions;
        serviceOptions.baseUrl = ShellSessionPeers::kGateway;
        serviceOptions.clock = &f.peers.clock;
        serviceOptions.delay = [&f](std::chrono::milliseconds d) -> QCoro::Task<> {
            f.peers.clock.setNow(f.peers.clock.now().plusMillis(d.count()));
            co_return;
        };
        RemoteAiAssistantService studyService(
            f.secure, f.preferences, [] { return AppPackageInfo{.version = QStringLiteral("1.0.0"), .buildNumber = QStringLiteral("1")}; },
            std::move(serviceOptions));
        AiAssistantController::Options options;
        options.clock = &f.peers.clock;
        options.delay = [&f](std::chrono::milliseconds d) -> QCoro::Task<> { co_await f.peers.clock.delay(d); };
        AiAssistantController study(f.context, studyService, *f.session, f.taCourses, f.preferences, std::move(options));
        awaitTask(study.initialize(true));
        QVERIFY2(study.capabilities(), qPrintable(study.errorMessage()));
        f.peers.gateway.history().failures = 1'000'000;

        const auto stored = [&f] {
            QStringList ids;
            for (const AssistantConversation &c : f.storedHistory())
                ids.append(c.id);
            return ids;
        };
        f.ask(QStringLiteral("第一个问题"));
        const QString first = f.assistant->currentConversationId();
        const std::optional<QString> studied = awaitTask(study.ensureStudyConversation(
            AssistantStudyDocument::forSource(QStringLiteral("第三章.pdf"), ShellSessionPeers::kSite + QStringLiteral("/3.pdf"))));
        QVERIFY(studied);
        AiAssistantSendOptions onThePage;
        onThePage.conversationId = *studied;
        onThePage.studyContext = AssistantStudyMessageContext{AssistantStudyEntryType::question, {1}, QStringLiteral("page")};
        awaitTask(study.send(QStringLiteral("这一页讲什么？"), onThePage));
        // The main window saves after the study window: both stay.
        awaitTask(f.assistant->startNewConversation());
        f.ask(QStringLiteral("第二个问题"));
        const QString second = f.assistant->currentConversationId();
        QCOMPARE(stored().size(), 3);
        // And the main window shows what was asked in the study window.
        QCOMPARE(f.assistant->studyConversationHistory().size(), 1);
        QCOMPARE(f.assistant->studyConversationHistory().first().id, *studied);
        // And the other way round, the main window's first conversation
        // deleted meanwhile: it stays deleted.
        awaitTask(f.assistant->deleteConversation(first));
        awaitTask(study.send(QStringLiteral("再讲一遍"), onThePage));
        QCOMPARE(stored(), (QStringList{*studied, second}));
        const std::optional<AssistantConversation> kept = [&]() -> std::optional<AssistantConversation> {
            for (const AssistantConversation &c : f.storedHistory())
                if (c.id == *studied)
                    return c;
            return std::nullopt;
        }();
        QCOMPARE(kept->messages.size(), 4);

        awaitTask(f.assistant->addMemory(QStringLiteral("我是数学系的")));
        awaitTask(study.addMemory(QStringLiteral("我喜欢先看例题")));
        awaitTask(f.assistant->addMemory(QStringLiteral("回答请简短")));
        QCOMPARE(awaitTask(SharedPreferencesAssistantMemoryStore(f.preferences).load(kOwner)).size(), 3);
        QCOMPARE(f.assistant->memories().size(), 3);

        // The gateway takes writes again; it gets every conversation.
        f.peers.gateway.history().failures = 0;
        f.peers.clock.advance(600s);
        QTRY_VERIFY(f.remoteIds().contains(*studied) && f.remoteIds().contains(second));
        QTest::qWait(200);
        QVERIFY(!f.remoteIds().contains(first));
    }

    // Deleted conversations do not come back from the gateway: neither after
    // a save that met another device's write, nor after a restart whose
    // deletion never reached the gateway. Clearing the history deletes alike.
    void deletedConversationsStayDeleted_data()
    {
        QTest::addColumn<bool>("clear");
        QTest::newRow("delete one") << false;
        QTest::newRow("clear the history") << true;
    }
    void deletedConversationsStayDeleted()
    {
        QFETCH(bool, clear);
        Fixture f(1);
        f.start();
        f.ask(QStringLiteral("留下"));
        const QString kept = f.assistant->currentConversationId();
        awaitTask(f.assistant->startNewConversation());
        f.ask(QStringLiteral("删掉"));
        const QString doomed = f.assistant->currentConversationId();
        QTRY_COMPARE(f.remoteIds().size(), 2);
        const auto remove = [&](const QString &id) {
            awaitTask(clear ? f.assistant->clearHistory() : f.assistant->deleteConversation(id));
        };
        const QStringList left = clear ? QStringList() : QStringList{kept};

        // The save after the deletion meets another device's write first.
        f.peers.gateway.history().conflicts = 1;
        remove(doomed);
        QTRY_COMPARE(f.peers.gateway.history().conflicts, 0);
        QTRY_COMPARE(f.remoteIds(), left);
        QTest::qWait(100);
        QCOMPARE(f.remoteIds(), left);
        QVERIFY(!f.assistant->conversationById(doomed));
        QCOMPARE(bool(f.assistant->conversationById(kept)), !clear);

        // Offline: the deletion reaches only the device, then the program restarts.
        awaitTask(f.assistant->startNewConversation());
        f.ask(QStringLiteral("离线删掉"));
        const QString offline = f.assistant->currentConversationId();
        QTRY_VERIFY(f.remoteIds().contains(offline));
        QTest::qWait(100);
        f.peers.gateway.history().hold = true;
        remove(offline);
        QTRY_COMPARE(f.peers.gateway.history().held.size(), 1);
        f.makeAssistant();
        // That save never arrives.
        f.peers.gateway.history().held.clear();
        f.peers.gateway.history().hold = false;
        f.start();
        QVERIFY2(f.assistant->errorMessage().isEmpty(), qPrintable(f.assistant->errorMessage()));
        QVERIFY(!f.assistant->conversationById(offline));
        QCOMPARE(f.assistant->conversationHistory().size(), left.size());
        QCOMPARE(f.remoteIds(), left);
        // Forgotten once the gateway no longer holds it.
        QVERIFY(!f.preferences.getStringList(assistant_merge::DeletedConversationStore::keyFor(kOwner)));
    }

    // A branch the merge made, deleted by the user, is not made again under
    // its id while the gateway still holds it: the gateway got back the older
    // copy it was made of, and the deletion had not reached it.
    void deletedSyncBranchIsNotMadeAgain()
    {
        Fixture f(1);
        AssistantConversation older = conversation("d", 3, 5);
        older.messages.append(message(QStringLiteral("assistant"), QStringLiteral("甲"), 50));
        AssistantConversation newer = conversation("d", 3, 9);
        newer.messages.append(message(QStringLiteral("assistant"), QStringLiteral("乙"), 51));
        awaitTask(SharedPreferencesAssistantHistoryStore(f.preferences).save(kOwner, {older}));
        f.peers.gateway.history().version = 4;
        f.peers.gateway.history().items = historyJson({newer});
        f.start();
        const QString branchId = assistant_merge::syncBranchId(older);
        QCOMPARE(f.remoteIds(), (QStringList{"d", branchId}));
        const AssistantConversation branch = *f.assistant->conversationById(branchId);

        f.peers.gateway.history().hold = true;
        awaitTask(f.assistant->deleteConversation(branchId));
        QTRY_COMPARE(f.peers.gateway.history().held.size(), 1);
        f.makeAssistant();
        f.peers.gateway.history().held.clear();
        f.peers.gateway.history().hold = false;
        // Meanwhile another device put its older copy back.
        f.peers.gateway.history().items = historyJson({older, branch});
        ++f.peers.gateway.history().version;
        f.start();
        QVERIFY2(f.assistant->errorMessage().isEmpty(), qPrintable(f.assistant->errorMessage()));
        QCOMPARE(f.remoteIds(), QStringList{"d"});
        QCOMPARE(f.assistant->conversationHistory().size(), 1);
        QCOMPARE(f.assistant->conversationHistory().first().messages.last().content, QStringLiteral("乙"));
        QVERIFY(!f.assistant->conversationById(branchId));
        QVERIFY(!f.preferences.getStringList(assistant_merge::DeletedConversationStore::keyFor(kOwner)));
    }

    // A switch-off holds across a restart until the user opens the
    // assistant; a start-up without the user asks nothing of the gateway.
    void switchOffHoldsUntilTheUserOpensTheAssistant()
    {
        Fixture f(1);
        f.start(false);
        QVERIFY(f.assistant->assistantEnabled());
        awaitTask(f.assistant->disableAssistant());
        QVERIFY(!f.assistant->assistantEnabled());

        f.makeAssistant();
        const int enrolments = f.peers.gateway.enrollments().size();
        const int historyPuts = f.peers.gateway.history().puts.size();
        f.start(false);
        QVERIFY(!f.assistant->assistantEnabled());
        QVERIFY(!f.assistant->capabilities());
        QCOMPARE(f.assistant->errorMessage(), QStringLiteral("Pirra已停用。重新打开Pirra可再次启用。"));
        QCOMPARE(f.peers.gateway.enrollments().size(), enrolments);
        QCOMPARE(f.peers.gateway.history().puts.size(), historyPuts);
        // A second home-page start-up changes nothing either.
        f.start(false);
        QVERIFY(!f.assistant->assistantEnabled());

        f.start(true);
        QVERIFY(f.assistant->assistantEnabled());
        QVERIFY(f.assistant->capabilities());
        QVERIFY(f.assistant->errorMessage().isEmpty());

        // The user opens the assistant while the home page's start-up runs.
        awaitTask(f.assistant->disableAssistant());
        f.makeAssistant();
        QCoro::Task<> home = f.assistant->initialize(false);
        QCoro::Task<> user = f.assistant->initialize(true);
        awaitTask(std::move(home));
        awaitTask(std::move(user));
        QVERIFY(f.assistant->assistantEnabled());
        QVERIFY(f.assistant->capabilities());
    }

    // 36 conversations over the payload's bound: the gateway keeps the least
    // recently updated ones trimmed, and start-ups make no branch of them.
    void trimmedHistoryMakesNoBranches()
    {
        Fixture f(1);
        // Just over the bound: the gateway's copy of the least recently
        // updated conversation loses some of its oldest messages.
        const auto history = [](int contentSize) {
            QList<AssistantConversation> list;
            for (int i = 0; i < 36; ++i)
                list.append(conversation(QStringLiteral("k%1").arg(i, 2, 10, QLatin1Char('0')), 40, 1000 - i,
                                         contentSize));
            return list;
        };
        int contentSize = 100;
        while (assistant_merge::conversationsJson(history(contentSize)).toUtf8().size() < 491'520 + 3'000)
            contentSize += 4;
        awaitTask(SharedPreferencesAssistantHistoryStore(f.preferences).save(kOwner, history(contentSize)));
        f.start();
        QVERIFY2(f.assistant->errorMessage().isEmpty(), qPrintable(f.assistant->errorMessage()));
        const JsonValue remote = *JsonValue::parse(f.peers.gateway.history().items);
        QCOMPARE(remote.elements().size(), 36);
        const qsizetype kept = remote.elements().last().value(u"messages").elements().size();
        QVERIFY2(kept > 0 && kept < 40, qPrintable(QString::number(kept)));
        for (int restart = 0; restart < 2; ++restart) {
            f.makeAssistant();
            f.start();
            QVERIFY2(f.assistant->errorMessage().isEmpty(), qPrintable(f.assistant->errorMessage()));
            QCOMPARE(f.assistant->conversationHistory().size(), 36);
            for (const AssistantConversation &c : f.assistant->conversationHistory()) {
                QVERIFY2(!c.id.contains(QStringLiteral(".sync-")), qPrintable(c.id));
                QCOMPARE(c.messages.size(), 40);
            }
            QCOMPARE(f.remoteIds().size(), 36);
        }
    }

    void historyAndMemoriesLeaveWithoutLogins()
    {
        // A conversation and a memory that quote links with logins: the
        // gateway gets neither login, and its copies, lacking them, make no
        // branch and no further save on the next starts.
        Fixture f(1);
        f.peers.gateway.plantSecrets({QStringLiteral("HistPw3"), QStringLiteral("TitlePw8"), QStringLiteral("MemPw5")});
        AssistantConversation c = conversation(QStringLiteral("k1"), 4, 10);
        c.title = QStringLiteral("借书 https://eve:TitlePw8@lib.zuvi.edu.cn/");
        c.messages[0] = message(QStringLiteral("user"), QStringLiteral("登录 https://eve:HistPw3@lib.zuvi.edu.cn/renew 续借"), 0);
        awaitTask(SharedPreferencesAssistantHistoryStore(f.preferences).save(kOwner, {c}));
        f.start();
        awaitTask(f.assistant->addMemory(QStringLiteral("课件在 ftp://me:MemPw5@ftp.zuvi.edu.cn/notes")));
        QTRY_VERIFY(!f.assistant->isSynchronizingMemories());
        QVERIFY2(f.assistant->errorMessage().isEmpty(), qPrintable(f.assistant->errorMessage()));
        QVERIFY(f.peers.gateway.history().items.contains("https://lib.zuvi.edu.cn/renew"));
        QVERIFY(f.peers.gateway.memories().items.contains("ftp://ftp.zuvi.edu.cn/notes"));
        const qsizetype historyPuts = f.peers.gateway.history().puts.size();
        const qsizetype memoryPuts = f.peers.gateway.memories().puts.size();
        QVERIFY(historyPuts >= 1 && memoryPuts >= 1);
        for (int restart = 0; restart < 2; ++restart) {
            f.makeAssistant();
            f.start();
            QTRY_VERIFY(!f.assistant->isSynchronizingMemories());
            QVERIFY2(f.assistant->errorMessage().isEmpty(), qPrintable(f.assistant->errorMessage()));
            QCOMPARE(f.remoteIds(), QStringList{"k1"});
            for (const AssistantConversation &kept : f.assistant->conversationHistory())
                QVERIFY2(!kept.id.contains(QStringLiteral(".sync-")), qPrintable(kept.id));
        }
        QCOMPARE(f.peers.gateway.history().puts.size(), historyPuts);
        QCOMPARE(f.peers.gateway.memories().puts.size(), memoryPuts);
        QCOMPARE(f.peers.gateway.leaks(), QStringList());
    }

    // ---- Acceptance runtime ------------------------------------------------------------

    void acceptanceRuntimeRunsTurns()
    {
        Fixture f(1);
        bool opened = false;
        PirraAcceptanceRuntime runtime(
            *f.assistant, *f.session,
            [&opened]() -> QCoro::Task<> {
                opened = true;
                co_return;
            },
            [] { return false; });
        // Through the bridge's loopback server, as an acceptance run drives it.
        QTemporaryDir folder;
        PirraAcceptanceBridge bridge(
            PirraAcceptanceBridgeConfig{folder.filePath(QStringLiteral("zuvi-pirra-acceptance.json"))},
            [&runtime](PirraAcceptanceTurnRequest request) { return runtime.runTurn(std::move(request)); },
            [&runtime] { return runtime.status(); }, folder.path());
        awaitTask(bridge.start());
        QFile discovery(folder.filePath(QStringLiteral("zuvi-pirra-acceptance.json")));
        QVERIFY(discovery.open(QIODevice::ReadOnly));
        const QByteArray token = JsonValue::parse(discovery.readAll())->value(u"token").toString().toUtf8();
        const QByteArray body = R"({"prompt":"你好","thinking_mode":"high"})";
        auto posted = velmira::test::exchange(
            bridge.baseUrl()->section(u':', -1).toInt(),
            "POST /v1/turns HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token
                + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size())
                + "\r\n\r\n" + body);
        const velmira::test::HttpAnswer http = velmira::test::await(posted);
        awaitTask(bridge.close());
        QCOMPARE(http.status, 200);
        const JsonValue &answer = http.body;
        QVERIFY(opened);
        QStringList keys;
        for (const auto &member : answer.members())
            keys.append(member.first);
        QCOMPARE(keys, (QStringList{"schema_version", "conversation_id", "conversation_title", "thinking_mode",
                                    "answer", "is_error", "compact_error", "activities", "actions", "suggestions",
                                    "memory_suggestions", "created_at"}));
        QCOMPARE(answer.value(u"answer").toString(), QStringLiteral("完成"));
        QCOMPARE(answer.value(u"thinking_mode").toString(), QStringLiteral("high"));
        QCOMPARE(answer.value(u"is_error").toBool(), false);

        PirraAcceptanceTurnRequest request;
        request.prompt = QStringLiteral("你好");
        f.peers.gateway.scriptAgent({plain(FakeGateway::typedError(QStringLiteral("invalid_request"),
                                                                   QStringLiteral("validation"),
                                                                   QStringLiteral("do_not_retry")),
                                           400)});
        QCOMPARE(awaitTask(runtime.runTurn(request)).value(u"is_error").toBool(), true);

        // A prompt the controller ignores: the user's own turn is in flight.
        f.peers.gateway.scriptAgent({AgentStep{AgentStep::Kind::Events, 200, {}, {}, AgentStep::End::Silence}});
        f.peers.gateway.setCapabilities(capabilitiesJson(3));
        const qsizetype attemptsBefore = f.peers.gateway.agentAttempts().size();
        f.makeAssistant();
        PirraAcceptanceRuntime restarted(*f.assistant, *f.session, {}, [] { return true; });
        f.start();
        startDetached(f.assistant->reportingFailures(f.assistant->send(QStringLiteral("慢问题"))), lcAssistant, "send");
        QTRY_COMPARE(f.peers.gateway.agentAttempts().size(), attemptsBefore + 1);
        request.newConversation = false;
        request.thinkingMode.reset();
        try {
            awaitTask(restarted.runTurn(request));
            QFAIL("the turn ran");
        } catch (const PirraAcceptanceException &e) {
            QCOMPARE(e.code(), QStringLiteral("turn_not_started"));
            QCOMPARE(e.message(), QStringLiteral("Pirra没有开始处理这轮问题。"));
        }
        f.assistant.reset();
    }
};

QTEST_MAIN(TstAiAssistantController)
#include "tst_ai_assistant_controller.moc"
