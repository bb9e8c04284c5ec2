/*
 * Runs the Moodle client end to end against a scripted course site. A typical test prepares
 * answers on m_site or m_web, makes a client, waits for its coroutine, and then checks both the
 * result and the requests the site recorded. failureOf() turns a thrown Moodle exception into a
 * plain value, so message, retryable and authentication can be compared one by one. Answers have
 * to be scripted before the call that consumes them, and the recorded requests belong to one test
 * run because init() and cleanup() surround it.
 */
#include "course_site/services/moodle_api_client.h"
#include "support/async_test.h"
#include "support/course_site_client_fixture.h"

#include <QJsonArray>
#include <QtTest>

using namespace velmira;
using namespace velmira::test;
using Scripted = FakeCourseSite::Scripted;

// QFETCH and addColumn carry values in a QVariant, which needs a metatype for Scripted. The macro
// has to stand outside every namespace, hence the full name. QList<Scripted> then works as a
// column too.
Q_DECLARE_METATYPE(velmira::test::FakeCourseSite::Scripted)

namespace {

// What the tests compare of a caught exception. The authentication flag is not read from the
// exception; it records which catch clause took it.
struct Failure {
    QString message;
    bool retryable = false;
    bool authentication = false;
};

// Waits for the task and drops its value; an empty optional means success. An exception of another
// type passes through and fails the test. The task is taken by value and moved on because QCoro
// tasks cannot be copied.
template <typename T>
std::optional<Failure> failureOf(QCoro::Task<T> task)
{
    try {
        awaitTask(std::move(task));
    } catch (const MoodleAuthenticationException &e) {
        // This clause stands before the general one, so a login refusal keeps its flag even where
        // its type is also a MoodleApiException.
        return Failure{e.message(), e.retryable(), true};
    } catch (const MoodleApiException &e) {
        return Failure{e.message(), e.retryable(), false};
    }
    return std::nullopt;
}

// A piece of an answer that never closes its string.
QByteArray hugeJsonPiece()
{
    // A 13-byte opening and 262144 letters make 262157 bytes, and no prefix of them is complete
    // JSON.
    return QByteArray("{\"fullname\":\"") + QByteArray(256 * 1024, 'a');
}

// The name follows from the id, so event 7 is called E7. timesort is a Unix time in seconds.
QJsonObject timelineEvent(qint64 id, qint64 timesort)
{
    return QJsonObject{{u"id"_qs, id}, {u"name"_qs, u"E%1"_qs.arg(id)}, {u"timesort"_qs, timesort}};
}

} // namespace

// The fixture is a private base, which keeps m_site, m_web and makeClient() for the tests alone.
// QObject must come first in the base list, as moc requires. A slot whose name ends in _data fills
// the table for the slot named without that ending.
class TstMoodleApiClient : public QObject, private CourseSiteClientFixture {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls this before each test function and again before each data row. Exact request
    // counts further down depend on starting without requests from an earlier row.
    void init()
    {
        startCourseSite();
        // The password holds a blank and an '&' so that form encoding matters, and the name is
        // padded so that trimming shows.
        m_site->addUser(u"2023001"_qs, {u"pa ss&word"_qs, u"tok-2023001"_qs, u"  李雷  "_qs, 42});
    }
    // Also runs after a test that left early through a failed QVERIFY, so the site is stopped in
    // that case too.
    void cleanup() { stopCourseSite(); }

    // A login takes two requests: the password is traded for a token, and the token is then used
    // to ask for the name and user id. The session joins both answers.
    void tokenLoginThenSiteInfo()
    {
        auto client = makeClient();
        const AuthSessionPtr session = awaitTask(client->loginWithPassword(u"2023001"_qs, u"pa ss&word"_qs));
        QCOMPARE(session->token, QStringLiteral("tok-2023001"));
        QCOMPARE(session->displayName, QStringLiteral("李雷"));
        QCOMPARE(session->userId, 42);

        const auto logins = m_web->requestsTo(kSite + u"/login/token.php"_qs);
        QCOMPARE(logins.size(), 1);
        QCOMPARE(logins[0].method, QByteArray("POST"));
        // The bytes are compared as sent. The blank becomes '+' and the '&' becomes %26; a bare
        // '&' would end the password after "pa ss" and start another field.
        QCOMPARE(logins[0].body, QByteArray("username=2023001&password=pa+ss%26word&service=moodle_mobile_app"));
        const auto calls = m_site->restCalls();
        QCOMPARE(calls.size(), 1);
        // Just the three protocol fields are expected, since the site-info call has no parameters
        // of its own.
        QCOMPARE(calls[0].names(), (QStringList{u"wstoken"_qs, u"moodlewsrestformat"_qs, u"wsfunction"_qs}));
        QCOMPARE(calls[0].function(), QStringLiteral("core_webservice_get_site_info"));
        QCOMPARE(calls[0].token(), QStringLiteral("tok-2023001"));
        QVERIFY(m_site->tokenLeaks(session->token).isEmpty());
    }

    // A full name made of blanks gives way to the user name typed at login, and a user id sent as
    // the text "42" is read as the number 42.
    void siteInfoFallbacks()
    {
        m_site->onFunction(u"core_webservice_get_site_info"_qs, [](const auto &, const auto &) {
            return QJsonValue(QJsonObject{{u"fullname"_qs, u"   "_qs}, {u"userid"_qs, u"42"_qs}});
        });
        auto client = makeClient();
        const AuthSessionPtr session = awaitTask(client->loginWithPassword(u"2023001"_qs, u"pa ss&word"_qs));
        QCOMPARE(session->displayName, QStringLiteral("2023001"));
        QCOMPARE(session->userId, 42);

        // A failing site-info call fails the login as it is; a list where the
        // site's object belongs is a malformed answer.
        m_site->scriptFunction(u"core_webservice_get_site_info"_qs, {Scripted::httpStatus(500), Scripted::raw("[]")});
        // The two scripted answers are used in order: this login meets the HTTP 500 and the next
        // one meets the list.
        auto failure = failureOf(client->loginWithPassword(u"2023001"_qs, u"pa ss&word"_qs));
        // QVERIFY leaves the test function when it fails, so the optional is not dereferenced
        // while empty.
        QVERIFY(failure);
        QCOMPARE(failure->message, QStringLiteral("接口 core_webservice_get_site_info 调用失败（HTTP 500）。"));
        QVERIFY(failure->retryable);
        failure = failureOf(client->loginWithPassword(u"2023001"_qs, u"pa ss&word"_qs));
        QVERIFY(failure);
        QCOMPARE(failure->message, QStringLiteral("接口返回格式异常，预期对象。"));
        // A malformed answer is not worth repeating, unlike the HTTP 500 before it, and says
        // nothing about the password.
        QVERIFY(!failure->retryable && !failure->authentication);
    }

    // The first two columns are the input and the other three the expected failure. An empty
    // script leaves the fake site to judge the password by itself.
    void tokenLoginFailures_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QList<Scripted>>("script");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("retryable");
        QTest::addColumn<bool>("authentication");
        const QString right = QStringLiteral("pa ss&word");
        QTest::newRow("wrong password") << u"nope"_qs << QList<Scripted>{} << "Invalid login, please try again"
                                        << false << true;
        // The code is matched after trimming and without regard to case. As the site sends no
        // text, the trimmed code becomes the message with its capitals kept: " InvalidLogin "
        // gives "InvalidLogin".
        QTest::newRow("invalidlogin code in capitals")
            << right << QList<Scripted>{Scripted::json(QJsonObject{{u"errorcode"_qs, u" InvalidLogin "_qs}})}
            << "InvalidLogin" << false << true;
        // This code is replaced by the client's own advice and is not counted as an authentication
        // failure, since the password was not the problem.
        QTest::newRow("site wants another address")
            << right
            << QList<Scripted>{Scripted::json(QJsonObject{{u"errorcode"_qs, u"requirecorrectaccess"_qs}})}
            << "Quorel 登录地址与学校当前站点不一致，请更新客户端后重试。" << false << false;
        // For a code without special handling, the text in "error" is preferred to the bare code.
        QTest::newRow("other code keeps the site's text")
            << right
            << QList<Scripted>{Scripted::json(QJsonObject{{u"errorcode"_qs, u"sitemaintenance"_qs},
                                                         {u"error"_qs, u"站点维护中"_qs}})}
            << "站点维护中" << false << false;
        QTest::newRow("empty object") << right << QList<Scripted>{Scripted::raw("{}")} << "未获取到 token，登录失败。"
                                      << false << false;
        // A token of three blanks counts as no token and ends like the empty object above.
        QTest::newRow("blank token") << right << QList<Scripted>{Scripted::raw(R"({"token":"   "})")}
                                     << "未获取到 token，登录失败。" << false << false;
        // Valid JSON of the wrong shape has a different message from text that cannot be parsed,
        // as in the next row.
        QTest::newRow("not an object") << right << QList<Scripted>{Scripted::raw("[]")} << "服务端返回结构异常。"
                                       << false << false;
        QTest::newRow("not JSON") << right << QList<Scripted>{Scripted::raw("<html>")}
                                  << "服务端返回了不可解析的 JSON。" << false << false;
        // Of the two status rows, 503 may pass and is retryable, while 404 is not.
        QTest::newRow("HTTP 503") << right << QList<Scripted>{Scripted::httpStatus(503)} << "登录接口失败（HTTP 503）。"
                                  << true << false;
        QTest::newRow("HTTP 404") << right << QList<Scripted>{Scripted::httpStatus(404)} << "登录接口失败（HTTP 404）。"
                                  << false << false;
        // Qt sends a request once more by itself when the connection drops
        // before any answer, so the site resets every attempt.
        QTest::newRow("connection reset") << right << QList<Scripted>(4, Scripted::reset())
                                          << "登录网络连接失败，请稍后重试。" << true << false;
        // A time-out has its own text, apart from a lost connection, but both are retryable.
        QTest::newRow("no answer") << right << QList<Scripted>{Scripted::silence()} << "登录请求超时，请稍后重试。"
                                   << true << false;
        // A body whose framing breaks is a network failure, not an answer:
        // the 1000 bytes before the break are never parsed.
        const QByteArray tokenPiece = "{\"token\":\"" + QByteArray(990, 't');
        // The first four entries break chunked transfer and the last falls short of the declared
        // length. The caller should see no difference between them.
        const std::pair<const char *, FakeWeb::BrokenFraming> broken[] = {
            {"chunk size not hexadecimal", FakeWeb::BrokenFraming::BadChunkSize},
            {"chunk size overflows", FakeWeb::BrokenFraming::OverflowingChunkSize},
            {"chunk runs past its size", FakeWeb::BrokenFraming::MissingChunkTerminator},
            {"closed inside a chunk", FakeWeb::BrokenFraming::ClosedInsideChunk},
            {"shorter than declared", FakeWeb::BrokenFraming::ShorterThanDeclared},
        };
        // Four copies of the answer keep the script from running out if the request is sent again.
        for (const auto &[name, how] : broken)
            QTest::newRow(name) << right << QList<Scripted>(4, Scripted::broken(how, tokenPiece))
                                << "登录网络连接失败，请稍后重试。" << true << false;
        // Answers far beyond any real one are unreadable, and not worth asking again.
        QTest::newRow("endless answer") << right << QList<Scripted>{Scripted::endless(hugeJsonPiece())}
                                        << "服务端返回了不可解析的 JSON。" << false << false;
        // 2 << 20 announces 2097152 bytes ahead of a 10-byte opening. The expected result is the
        // unreadable-answer failure, not the retryable one of "shorter than declared".
        QTest::newRow("declared beyond the cap")
            << right << QList<Scripted>{Scripted::declared(2 << 20, "{\"token\":\"")}
            << "服务端返回了不可解析的 JSON。" << false << false;
    }
    // Plays the row's script against one login and compares the three parts of the failure.
    void tokenLoginFailures()
    {
        QFETCH(QString, password);
        QFETCH(QList<Scripted>, script);
        m_site->scriptTokenLogin(script);
        // Only the unanswered login waits out a (short) limit.
        const bool silent = !script.isEmpty() && script[0].kind == Scripted::Kind::Silence;
        // 400 ms keeps the silent row quick. The other rows get 20 s, so a slow machine does not
        // turn their expected failure into a time-out.
        auto client = makeClient(silent ? std::chrono::milliseconds(400) : std::chrono::milliseconds(20000));
        const auto failure = failureOf(client->loginWithPassword(u"2023001"_qs, password));
        QVERIFY(failure);
        // QTEST reads the expected value from the named column itself, so these three columns need
        // no QFETCH.
        QTEST(failure->message, "message");
        QTEST(failure->retryable, "retryable");
        QTEST(failure->authentication, "authentication");
        // A failed token request ends the login; site info must not be asked for without a token.
        QVERIFY(m_site->restCalls().isEmpty());
    }

    // Every failure class of a web-service call, through one operation.
    void webServiceFailures_data()
    {
        QTest::addColumn<Scripted>("answer");
        QTest::addColumn<QString>("message"); // empty: a normal result
        QTest::addColumn<bool>("retryable");
        // The shared start of the messages. Status and format texts add a blank after it and
        // network texts do not, so the blank belongs to the endings below.
        const QString name = QStringLiteral("接口 core_enrol_get_users_courses");
        QTest::newRow("503") << Scripted::httpStatus(503) << name + u" 调用失败（HTTP 503）。"_qs << true;
        // Too many requests is a passing state, so 429 is retryable although the other 4xx row,
        // 404, is not.
        QTest::newRow("429") << Scripted::httpStatus(429) << name + u" 调用失败（HTTP 429）。"_qs << true;
        QTest::newRow("404") << Scripted::httpStatus(404) << name + u" 调用失败（HTTP 404）。"_qs << false;
        // The redirect is reported by its status like other failing answers and is not followed.
        QTest::newRow("redirect") << Scripted::httpStatus(302) << name + u" 调用失败（HTTP 302）。"_qs << false;
        // null and 17 are valid JSON but neither object nor list, so their message differs from
        // that of the unparseable rows below.
        QTest::newRow("null body") << Scripted::raw("null") << name + u" 返回格式异常。"_qs << false;
        QTest::newRow("number body") << Scripted::raw("17") << name + u" 返回格式异常。"_qs << false;
        QTest::newRow("not JSON") << Scripted::raw("<html>oops") << u"服务端返回了不可解析的 JSON。"_qs << false;
        // An empty body counts as unreadable JSON, not as an empty result.
        QTest::newRow("empty body") << Scripted::raw("") << u"服务端返回了不可解析的 JSON。"_qs << false;
        // Even a rejected token arrives as an ordinary failure here: the test requires the
        // authentication flag to be false for every failing row.
        QTest::newRow("invalid token document")
            << Scripted::raw(R"({"exception":"moodle_exception","errorcode":"invalidtoken","message":"Invalid token - token not found"})")
            << u"Invalid token - token not found"_qs << false;
        QTest::newRow("document without text") << Scripted::raw(R"({"exception":"x"})") << u"接口调用失败。"_qs
                                               << false;
        // An empty "exception" does not mark an error document, so the call succeeds with an empty
        // course list.
        QTest::newRow("empty exception is a result") << Scripted::raw(R"({"exception":"","courses":[]})")
                                                     << QString() << false;
        // Only token logins read "errorcode" on its own.
        QTest::newRow("errorcode without exception is a result")
            << Scripted::raw(R"({"errorcode":"invalidtoken","message":"Invalid token","courses":[]})") << QString()
            << false;
        QTest::newRow("connection reset") << Scripted::reset() << name + u"网络连接失败，请稍后重试。"_qs << true;
        QTest::newRow("no answer") << Scripted::silence() << name + u"请求超时，请稍后重试。"_qs << true;
        QTest::newRow("endless answer") << Scripted::endless(hugeJsonPiece()) << u"服务端返回了不可解析的 JSON。"_qs
                                        << false;
        // Announces 209715200 bytes, a hundred times the figure in the matching login row. The
        // qint64 makes the shift 64 bits wide.
        QTest::newRow("declared beyond the cap") << Scripted::declared(qint64(200) << 20, "[{\"fullname\":\"")
                                                 << u"服务端返回了不可解析的 JSON。"_qs << false;
    }
    void webServiceFailures()
    {
        QFETCH(Scripted, answer);
        QFETCH(QString, message);
        // Repeated: Qt resends a request whose connection dropped unanswered.
        m_site->scriptFunction(u"core_enrol_get_users_courses"_qs, QList<Scripted>(4, answer));
        const bool silent = answer.kind == Scripted::Kind::Silence;
        auto client = makeClient(silent ? std::chrono::milliseconds(400) : std::chrono::milliseconds(20000));
        const auto failure = failureOf(client->fetchMyCourses(u"tok-2023001"_qs, 42));
        // An empty message marks a row that must succeed. The test has to leave here because there
        // is no failure to read below.
        if (message.isEmpty()) {
            QVERIFY(!failure);
            return;
        }
        QVERIFY(failure);
        QCOMPARE(failure->message, message);
        QTEST(failure->retryable, "retryable");
        QVERIFY(!failure->authentication);
    }

    // A web-service answer that points elsewhere is a failure, not a hop: the
    // form with the token goes nowhere but the course site.
    void redirectedWebServiceCallKeepsTheToken()
    {
        // The other address would answer with a valid empty list, so a client that followed the
        // redirect would seem to succeed and fail the check on failure.
        m_web->on(u"https://evil.zuvi.test/collect"_qs, FakeWeb::reply(200, {}, "[]"));
        // 307 asks for the same method and body again, so following it would post the form, token
        // included, to the other address.
        m_web->on(kSite + u"/webservice/rest/server.php"_qs,
                  FakeWeb::redirect(307, "https://evil.zuvi.test/collect"));
        auto client = makeClient();
        const auto failure = failureOf(client->fetchMyCourses(u"tok-2023001"_qs, 42));
        QVERIFY(failure);
        QCOMPARE(failure->message, QStringLiteral("接口 core_enrol_get_users_courses 调用失败（HTTP 307）。"));
        QVERIFY(m_web->requestsTo(u"https://evil.zuvi.test/collect"_qs).isEmpty());
        QVERIFY(m_site->tokenLeaks(u"tok-2023001"_qs).isEmpty());
    }

    // Login and web-service calls must report a rejected certificate with the same words, without
    // the usual network text.
    void untrustedCertificate()
    {
        m_web->serveUntrustedTls(u"quorel.zuvi.test"_qs);
        auto client = makeClient();
        const QString message = QStringLiteral("Quorel 安全证书链暂不可用，请更新客户端或联系学校。");
        auto failure = failureOf(client->loginWithPassword(u"2023001"_qs, u"pa ss&word"_qs));
        QVERIFY(failure);
        QCOMPARE(failure->message, message);
        // Another attempt would meet the same certificate, so this connection failure is not
        // retryable.
        QVERIFY(!failure->retryable);
        failure = failureOf(client->fetchAllTimeline(u"tok-2023001"_qs));
        QVERIFY(failure);
        QCOMPARE(failure->message, message);
    }

    // Each operation gets a small answer that its reader accepts, and the bodies sent are then
    // compared as a whole. The calls are awaited one after another, which fixes the order in the
    // recorded list.
    void operationsSendTheirParameters()
    {
        m_site->onFunction(u"core_enrol_get_users_courses"_qs, [](const auto &, const auto &) {
            return QJsonValue(QJsonArray{QJsonObject{{u"id"_qs, 5}, {u"fullname"_qs, u"高等数学"_qs}}});
        });
        m_site->onFunction(u"core_course_get_recent_courses"_qs, [](const auto &, const auto &) {
            return QJsonValue(QJsonArray{QJsonObject{{u"id"_qs, 5}}});
        });
        // Section 2 is sent before section 0, so finding 0 in front shows that the client sorts.
        m_site->onFunction(u"core_course_get_contents"_qs, [](const auto &, const auto &) {
            return QJsonValue(QJsonArray{QJsonObject{{u"section"_qs, 2}}, QJsonObject{{u"section"_qs, 0}}});
        });
        m_site->onFunction(u"core_course_get_courses_by_field"_qs, [](const auto &, const auto &) {
            return QJsonValue(QJsonObject{
                {u"courses"_qs,
                 QJsonArray{QJsonObject{{u"contacts"_qs, QJsonArray{QJsonObject{{u"fullname"_qs, u"韩梅梅"_qs}}}}}}}});
        });
        auto client = makeClient();
        const QString token = QStringLiteral("tok-2023001");
        QCOMPARE(awaitTask(client->fetchMyCourses(token, 42)).at(0).fullName, QStringLiteral("高等数学"));
        QCOMPARE(awaitTask(client->fetchRecentCourses(token, 42)).size(), std::size_t(1));
        const auto sections = awaitTask(client->fetchCourseContents(5, token));
        QCOMPARE(sections.at(0).sectionNumber, 0);
        QCOMPARE(awaitTask(client->fetchCourseTeacherNames(5, token)), QStringList{u"韩梅梅"_qs});

        const QString prefix = QStringLiteral("wstoken=tok-2023001&moodlewsrestformat=json&wsfunction=");
        // An added, dropped or reordered field fails the comparison. limit=10 comes from the
        // client, as the caller passes just the token and the user id.
        const QStringList expected{
            prefix + u"core_enrol_get_users_courses&userid=42"_qs,
            prefix + u"core_course_get_recent_courses&userid=42&limit=10"_qs,
            prefix + u"core_course_get_contents&courseid=5"_qs,
            prefix + u"core_course_get_courses_by_field&field=id&value=5"_qs,
        };
        QStringList sent;
        for (const auto &request : m_web->requestsTo(kSite + u"/webservice/rest/server.php"_qs))
            sent << QString::fromUtf8(request.body);
        QCOMPARE(sent, expected);
    }

    // With 50 events to a page, 120 events arrive as 50, 50 and 20, and the short page ends the
    // reading. Exactly 50 need a second call, because a full page may have a successor. No events
    // take one call.
    void timelinePagesThroughTheSite_data()
    {
        QTest::addColumn<int>("events");
        QTest::addColumn<int>("calls");
        QTest::newRow("three pages") << 120 << 3;
        QTest::newRow("exactly one full page") << 50 << 2;
        QTest::newRow("empty") << 0 << 1;
    }
    void timelinePagesThroughTheSite()
    {
        QFETCH(int, events);
        QFETCH(int, calls);
        QList<QJsonObject> all;
        // Due times run against the ids: event 120 is due at 1700000000 and event 1 at 1700007140.
        // The expected order can then come only from sorting by due time.
        for (int i = 1; i <= events; ++i)
            all << timelineEvent(i, 1700000000 + (events - i) * 60); // later ids fall due earlier
        m_site->setTimelineEvents(all);
        auto client = makeClient();
        const auto items = awaitTask(client->fetchAllTimeline(u"tok-2023001"_qs));
        QCOMPARE(int(items.size()), events);
        // front() and back() are undefined on an empty result, which the "empty" row produces.
        if (events > 0) {
            QCOMPARE(items.front().id, events);
            QCOMPARE(items.back().id, 1);
        }
        const auto sent = m_site->restCallsOf(u"core_calendar_get_action_events_by_timesort"_qs);
        QCOMPARE(sent.size(), calls);
        QCOMPARE(sent[0].names(), (QStringList{u"wstoken"_qs, u"moodlewsrestformat"_qs, u"wsfunction"_qs,
                                               u"timesortfrom"_qs, u"timesortto"_qs, u"limitnum"_qs,
                                               u"aftereventid"_qs}));
        QCOMPARE(sent[0].field(u"timesortto"_qs), QStringLiteral("4102444800"));
        QCOMPARE(sent[0].field(u"limitnum"_qs), QStringLiteral("50"));
        QCOMPARE(sent[0].field(u"aftereventid"_qs), QStringLiteral("0"));
        // The second request continues after the last id of the first page, 50.
        if (calls > 1)
            QCOMPARE(sent[1].field(u"aftereventid"_qs), QStringLiteral("50"));
    }

    // The site repeats the same 30 events and claims there are more. The second page brings no new
    // id, so reading stops after two calls and each event is kept once.
    void timelineSiteIgnoringTheCursor()
    {
        QList<QJsonObject> all;
        for (int i = 1; i <= 30; ++i)
            all << timelineEvent(i, 1700000000);
        m_site->setTimelineEvents(all);
        m_site->setTimelineIgnoresCursor(true);
        m_site->setTimelineCanLoadMore(true);
        auto client = makeClient();
        QCOMPARE(awaitTask(client->fetchAllTimeline(u"tok-2023001"_qs)).size(), std::size_t(30));
        QCOMPARE(m_site->restCalls().size(), 2);
    }

    void disposeCutsOffRequests()
    {
        auto client = makeClient();
        m_site->scriptFunction(u"core_enrol_get_users_courses"_qs, {Scripted::silence()});
        // A QCoro task starts running when it is called, so the request goes out although nothing
        // awaits the task yet.
        auto pending = client->fetchMyCourses(u"tok-2023001"_qs, 42);
        // Waits until the site holds the request; disposing earlier would test a call that had not
        // left.
        QVERIFY(QTest::qWaitFor([&] { return m_site->restCalls().size() == 1; }));
        client->dispose();
        // A second dispose() must have no further effect.
        client->dispose();
        QVERIFY(client->isDisposed());
        // The waiting call has to end as a lost connection instead of sitting out its time limit.
        auto failure = failureOf(std::move(pending));
        QVERIFY(failure);
        QCOMPARE(failure->message, QStringLiteral("接口 core_enrol_get_users_courses网络连接失败，请稍后重试。"));
        QVERIFY(failure->retryable);

        // After dispose() a new login fails with the network message and sends nothing, as the
        // count of zero token logins shows.
        failure = failureOf(client->loginWithPassword(u"2023001"_qs, u"pa ss&word"_qs));
        QVERIFY(failure);
        QCOMPARE(failure->message, QStringLiteral("登录网络连接失败，请稍后重试。"));
        QCOMPARE(m_site->tokenLogins(), 0);
    }

    void destroyingTheClientWhileACallWaits()
    {
        auto client = makeClient();
        m_site->scriptFunction(u"core_course_get_contents"_qs, {Scripted::silence()});
        auto pending = client->fetchCourseContents(5, u"tok-2023001"_qs);
        QVERIFY(QTest::qWaitFor([&] { return m_site->restCalls().size() == 1; }));
        // The test gives up the client while the call is still waiting. The task outlives it and
        // must finish with a Moodle failure, so the code that resumes may not rely on the client
        // still existing.
        client.reset();
        QVERIFY(failureOf(std::move(pending)));
    }

    void exceptionText()
    {
        const MoodleApiException e(u"出错了"_qs, true);
        QCOMPARE(e.toString(), QStringLiteral("MoodleApiException(出错了)"));
        // what() carries the same text as toString() in UTF-8, which matters for the Chinese
        // message.
        QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("MoodleApiException(出错了)"));
        const MoodleAuthenticationException auth(u"密码错误"_qs);
        // An authentication failure is built from its text alone and is not retryable: the same
        // password would be refused again.
        QVERIFY(!auth.retryable());
    }

    // A plain http address is refused by the constructor, before a request could carry a password
    // or token unencrypted.
    void invalidBaseUrlIsRefused()
    {
        MoodleApiClient::Options options;
        options.baseUrl = QStringLiteral("http://quorel.zuvi.test");
        QVERIFY_THROWS_EXCEPTION(std::exception, MoodleApiClient{options});
    }
};


QTEST_GUILESS_MAIN(TstMoodleApiClient)
#include "tst_moodle_api_client.moc"
