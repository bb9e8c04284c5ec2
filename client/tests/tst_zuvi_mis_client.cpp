/*
 * Drives a ZuviMisHttpClient, and for some tests the zuvi_mis transport beneath it, against an
 * in-process fake university and checks results, error messages, flags and the requests that went
 * out. A FakeWeb records traffic and lets a test replace single URLs, FakeZuviUniversity plays the
 * three origins on top of it, and a FakeClock supplies the time. The four objects are rebuilt
 * around every test function and data row, so scripted answers and cookies do not carry over. A
 * typical test scripts the fake, awaits a client operation, then counts logins, service logins and
 * requests to show which sessions were reused or rebuilt.
 */
#include "core/format_error.h"
#include "core/http_transport.h"
#include "timetable/services/zuvi_mis_core.h"
#include "timetable/services/zuvi_mis_http_client.h"
#include "support/async_test.h"
#include "support/fake_clock.h"
#include "support/fake_web.h"
#include "support/fake_zuvi_university.h"
#include "support/zuvi_mis_options.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

using namespace velmira;
using namespace velmira::test;
using namespace std::chrono_literals;
using U = FakeZuviUniversity;

namespace {

// The blank, the ampersand and the Chinese characters are there on purpose: a user name or
// password of plain ASCII letters would pass even if encoding went wrong somewhere on the way.
const QString kUser = QStringLiteral("stu 1&二");
const QString kPassword = QStringLiteral("Pa55 密码");

// What a caller sees of a failed operation, flattened so a test can compare text and flags without
// a try block of its own.
struct Outcome {
    QString message; // empty: no ZuviMisException
    bool retryable = false;
    bool rebuild = false;
};

// Awaits the task and drops its value, so this suits tests that only care about failure. Other
// exception types, such as HttpTransportException, are not caught here and leave the function;
// tests that expect those write their own try block.
template <typename T>
Outcome outcomeOf(QCoro::Task<T> task)
{
    try {
        awaitTask(std::move(task));
    } catch (const ZuviMisException &e) {
        return {e.message(), e.retryable(), e.needsSessionRebuild()};
    }
    return {};
}

// The content type is sent explicitly because the login page, redirect page and photo tests depend
// on what kind of answer the client believes it got.
FakeHandler htmlPage(int status, const QByteArray &body)
{
    return FakeWeb::reply(status, {{"Content-Type", "text/html; charset=utf-8"}}, body);
}

FakeHandler jsonAnswer(int status, const QByteArray &body)
{
    return FakeWeb::reply(status, {{"Content-Type", "application/json"}}, body);
}

} // namespace

// Owns one complete world of fakes plus the client under test. Tests may swap routes or scripts in
// it freely, since nothing outlives the test function or data row.
class TstZuviMisClient : public QObject {
    Q_OBJECT
private:
    // m_uni is built on *m_web and the client's options on *m_clock, so these pointers depend on
    // each other. start() and stop() keep the order of creation and destruction.
    std::unique_ptr<FakeWeb> m_web;
    std::unique_ptr<FakeZuviUniversity> m_uni;
    std::unique_ptr<FakeClock> m_clock;
    std::unique_ptr<ZuviMisHttpClient> m_client;

    // Reads *m_clock, so it may only be called between start() and stop(). Tests also call it to
    // build further clients or cores that share the fixture's clock.
    ZuviMisHttpClient::Options options() const
    {
        // The settings as a build may write them: normalised on the way in.
        ZuviMisHttpClient::Options o = zuviMisOptionsOver(*m_clock);
        // The extra slash here and the leading dot and capitals in the domain below must have no
        // effect: the URLs and cookie domains the tests compare are written without them.
        o.ssoBaseUrl += u'/';
        o.cookieDomain = QStringLiteral(".Zuvi.Test");
        return o;
    }

    // The web comes before the university registered on it, and the clock before the client,
    // because options() dereferences m_clock. The fixed start time makes values derived from the
    // clock predictable; oneLoginServesMisAndPortal looks for this very number in hexadecimal.
    void start()
    {
        m_web = std::make_unique<FakeWeb>();
        m_uni = std::make_unique<FakeZuviUniversity>(*m_web);
        m_uni->addUser(kUser, kPassword);
        m_uni->addUser(QStringLiteral("other"), QStringLiteral("pw2"));
        m_clock = std::make_unique<FakeClock>(Instant::fromMicros(1760000000123456));
        m_client = std::make_unique<ZuviMisHttpClient>(options());
    }

    // Checks the proxy log first, while the fakes still exist, then tears down with the client
    // ahead of the fakes and the clock last. With no web, as after an earlier stop(), the check is
    // skipped and the resets do nothing.
    void stop()
    {
        // Nothing ever went to a host outside the three origins.
        if (m_web) {
            // Looking at the proxy's CONNECT lines rather than the recorded requests also catches
            // a connection that was opened but never carried a request.
            for (const QString &entry : m_web->proxy().log()) {
                QVERIFY2(entry == u"CONNECT sso.zuvi.test:443" || entry == u"CONNECT mis.zuvi.test:443"
                             || entry == u"CONNECT portal.zuvi.test:443",
                         qPrintable(entry));
            }
        }
        m_client.reset();
        m_uni.reset();
        m_web.reset();
        m_clock.reset();
    }

    QStringList requestPaths(const QString &origin) const
    {
        QStringList paths;
        for (const RecordedRequest &r : m_web->requests()) {
            if (r.url.toString().startsWith(origin))
                paths << r.path();
        }
        return paths;
    }

    // The answer a working key endpoint would give. Tests that replace the key route with their
    // own handler need it to let a login go on.
    QByteArray keyAnswer() const { return "{\"data\":\"" + m_uni->publicKeyHex().toUtf8() + "\"}"; }

    // A request of the client's own transport inside a session operation.
    Outcome transportOutcome(zuvi_mis::Request request, zuvi_mis::Response *response = nullptr)
    {
        // A new core for each call, separate from the one m_client uses, so a session held by
        // m_client plays no part in transport tests.
        const zuvi_mis::CorePtr core = zuvi_mis::makeCore(options());
        // Core and request are captured by value, and run itself stays alive as a local until
        // awaitTask returns, so nothing the task refers to disappears while it is suspended.
        std::function<QCoro::Task<zuvi_mis::Response>()> run = [core, request] {
            return zuvi_mis::request(core, request);
        };
        // The response is copied out only on success; after a ZuviMisException the caller's object
        // keeps its old content.
        try {
            const zuvi_mis::Response r = awaitTask(zuvi_mis::serializeSessionOperation(core, run));
            if (response)
                *response = r;
        } catch (const ZuviMisException &e) {
            return {e.message(), e.retryable(), e.needsSessionRebuild()};
        }
        return {};
    }

private Q_SLOTS:
    // Qt Test calls init() before and cleanup() after each test function, and for data-driven
    // functions around each row, so every row starts signed out.
    void init() { start(); }
    void cleanup() { stop(); }

    // ---- Settings ------------------------------------------------------------------

    void settingsAreCheckedAtConstruction()
    {
        // Applies one change to otherwise valid options and returns the FormatError's text, or an
        // empty string if construction succeeds. No request is involved: the constructor alone
        // must reject the value.
        auto errorOf = [&](const std::function<void(ZuviMisHttpClient::Options &)> &change) {
            ZuviMisHttpClient::Options o = options();
            change(o);
            try {
                ZuviMisHttpClient client(o);
            } catch (const FormatError &e) {
                return e.message();
            }
            return QString();
        };
        // Eighteen characters are the setting's name plus the blank after it, so the check ties
        // the error to the right setting and leaves the rest of the wording open. The cases below
        // do the same with startsWith.
        QCOMPARE(errorOf([](auto &o) { o.misBaseUrl = QStringLiteral("http://mis.zuvi.test"); }).left(18),
                 QStringLiteral("ZUVI_MIS_BASE_URL "));
        // A query in one base URL and user information in another are refused, just as plain http
        // is above.
        QVERIFY(errorOf([](auto &o) { o.ssoBaseUrl = QStringLiteral("https://sso.zuvi.test/?x"); })
                    .startsWith(u"ZUVI_SSO_BASE_URL "));
        QVERIFY(errorOf([](auto &o) { o.portalBaseUrl = QStringLiteral("https://u@portal.zuvi.test"); })
                    .startsWith(u"ZUVI_PORTAL_BASE_URL "));
        QVERIFY(errorOf([](auto &o) { o.misServiceId = QStringLiteral("short"); })
                    .startsWith(u"ZUVI_SSO_MIS_SERVICE_ID "));
        // The identifier is well formed in itself; it fails because it equals the MIS one. The
        // error names the portal setting.
        QVERIFY(errorOf([](auto &o) { o.portalServiceId = U::kMisServiceId; })
                    .startsWith(u"ZUVI_SSO_PORTAL_SERVICE_ID "));
        // The control case: untouched options pass, including their trailing slash and dotted,
        // capitalised domain. Without it the cases above could all fail for one common reason.
        QCOMPARE(errorOf([](auto &) {}), QString());
    }

    // Every message the client raises itself, with its two flags, each from a
    // small fixture of its own.
    void everyMessageWithItsFlags()
    {
        // Selects the client call for a case, since the same kind of fault gives different texts
        // depending on the operation that meets it.
        enum class Op { timetable, exams, profile, photo, officialMis };
        // message, retryable and rebuild are the expected Outcome; setup breaks one thing in a
        // fresh fixture just before op runs.
        struct Case {
            QString message;
            bool retryable;
            bool rebuild;
            Op op;
            std::function<void()> setup;
        };
        const auto redirectToSsoLogin = FakeWeb::redirect(302, "https://sso.zuvi.test/login");
        const QString key = U::kSso + u"/auth/flow/login/getSm2PubK"_qs;
        // The setups capture by reference and reach m_web, m_uni and m_client through this, so
        // they act on the objects that exist when they run. That matters because the loop below
        // replaces these objects before each case; a pointer taken while the list is built would
        // dangle. Scripts with two equal statuses, such as 401 and 401, are needed where one
        // refusal alone would be cured by a session rebuild.
        const QList<Case> cases{
            {u"登录状态已变化，请重新打开页面。"_qs, false, false, Op::timetable, [&] { m_client->dispose(); }},
            {u"请求跳转过多，请稍后重试。"_qs, false, false, Op::timetable,
             [&] { m_web->on(U::kSso + u"/"_qs, FakeWeb::redirect(302, "/")); }},
            {u"请求跳转到了不受信任的学校地址。"_qs, false, false, Op::timetable,
             [&] { m_web->on(U::kSso + u"/"_qs, FakeWeb::redirect(302, "https://evil.zuvi.test/")); }},
            {u"学校系统安全证书链暂不可用，请更新客户端或联系学校。"_qs, false, false, Op::timetable,
             [&] { m_web->serveUntrustedTls(u"sso.zuvi.test"_qs); }},
            {u"学校接口返回的数据超过安全大小限制。"_qs, false, false, Op::photo,
             [&] { m_uni->setPhoto(QByteArray(5242881, 'p'), "image/png"); }},
            {u"为保护登录信息，已拒绝跨来源转发请求内容。"_qs, false, false, Op::timetable,
             [&] { m_web->on(U::kSso + u"/auth/pwd/tencent/login"_qs, FakeWeb::redirect(307, "https://mis.zuvi.test/x")); }},
            {u"请求失败（HTTP 503）。"_qs, true, false, Op::timetable, [&] { m_web->on(key, jsonAnswer(503, "{}")); }},
            {u"请求失败（HTTP 404）。"_qs, false, false, Op::timetable, [&] { m_web->on(key, jsonAnswer(404, "{}")); }},
            {u"接口返回格式异常。"_qs, true, false, Op::timetable, [&] { m_web->on(key, jsonAnswer(200, "[]")); }},
            {u"未获取到统一认证公钥。"_qs, true, false, Op::timetable, [&] { m_uni->setServedKey(u"  "_qs); }},
            {u"未获取到统一认证公钥。"_qs, true, false, Op::timetable, [&] { m_uni->setServedKey(QString(128, u'1')); }},
            {u"账号已锁定"_qs, false, false, Op::timetable,
             [&] { m_uni->scriptLogins({{R"({"success":false,"message":"账号已锁定","needVerifyCode":true})", false}}); }},
            {u"统一认证要求验证码，当前版本暂不支持。"_qs, false, false, Op::timetable,
             [&] { m_uni->scriptLogins({{R"({"success":0,"needVerifyCode":"true"})", false}}); }},
            {u"统一认证登录失败。"_qs, false, false, Op::timetable,
             [&] { m_uni->scriptLogins({{R"({"success":"no"})", false}}); }},
            {u"统一门户会话建立失败，请重新登录后重试。"_qs, true, false, Op::profile,
             [&] { m_uni->setAccountListStatus(1); }},
            {u"未能打开统一门户入口。"_qs, true, false, Op::profile,
             [&] {
                 // Each of these three portal paths is sent back to the SSO login page, so trying
                 // another entry does not help and the operation ends with the entry message.
                 for (const char *path : {"/wui/ticket", "/", "/wui/index.html"})
                     m_web->on(U::kPortal + QString::fromLatin1(path), redirectToSsoLogin);
             }},
            {u"MIS 会话建立失败，请重新登录后重试。"_qs, true, false, Op::timetable,
             [&] { m_web->on(U::kMis + u"/mis/usr/index.do"_qs, htmlPage(200, "<html>MIS</html>")); }},
            {u"未能打开 MIS 单点登录入口。"_qs, true, false, Op::timetable,
             [&] { m_web->on(U::kMis + u"/mis/sso/ticket"_qs, redirectToSsoLogin); }},
            {u"课表请求失败（HTTP 500）。"_qs, true, false, Op::timetable, [&] { m_uni->scriptTimetableStatuses({500}); }},
            {u"课表请求失败（HTTP 401）。"_qs, false, true, Op::timetable,
             [&] { m_uni->scriptTimetableStatuses({401, 401}); }},
            {u"MIS 登录状态已失效，请稍后重试。"_qs, true, true, Op::timetable,
             [&] { m_web->on(U::kMis + U::kTimetablePath, htmlPage(200, "<html>会话已过期</html>")); }},
            {u"MIS 课表解析失败，请稍后重试。"_qs, true, false, Op::timetable,
             [&] { m_uni->setTimetablePage(u"<html><body>本学期暂无课程</body></html>"_qs); }},
            {u"考试时间入口请求失败（HTTP 500）。"_qs, true, false, Op::exams,
             [&] { m_web->on(U::kMis + u"/mis/usr/index.do"_qs, htmlPage(500, "<html>ZUVI MIS</html>")); }},
            {u"考试时间页面请求失败（HTTP 403）。"_qs, false, true, Op::exams, [&] { m_uni->scriptExamStatuses({403, 403}); }},
            {u"考试时间页面请求失败（HTTP 429）。"_qs, true, false, Op::exams, [&] { m_uni->scriptExamStatuses({429}); }},
            {u"MIS 考试时间登录状态已失效，请稍后重试。"_qs, true, true, Op::exams,
             [&] { m_web->on(U::kMis + U::kExamPath, htmlPage(200, "<html>Session Timeout</html>")); }},
            {u"未获取到统一门户账号信息。"_qs, false, false, Op::profile,
             [&] { m_uni->setPortalAccount(QJsonObject{{"username", " "}, {"icon", "/x.png"}}); }},
            {u"统一门户用户信息加载失败。"_qs, false, false, Op::profile,
             [&] {
                 // The counter is shared because the handler outlives this setup function. A
                 // constant status of 1 gives the session failure of an earlier case; answering 1
                 // once and 2 from then on gets past that point, so the profile itself fails to
                 // load.
                 auto calls = std::make_shared<int>(0);
                 m_web->on(U::kPortal + u"/api/hrm/login/getAccountList"_qs, [calls](const std::shared_ptr<FakeExchange> &e) {
                     const QByteArray status = ++*calls == 1 ? "1" : "2";
                     // A proper user name is included, so the failure comes from the status and
                     // not from a missing account name, which has a message of its own.
                     e->respond(200, {{"Content-Type", "application/json"}},
                                R"({"status":")" + status + R"(","data":{"username":"张三"}})");
                 });
             }},
            {u"统一门户学生照片加载失败（HTTP 500）。"_qs, true, false, Op::photo,
             [&] { m_web->on(U::kPortal + U::kPhotoPath, htmlPage(500, "error")); }},
            {u"统一门户学生照片格式异常。"_qs, false, false, Op::photo,
             [&] { m_uni->setPhoto("<html>not a photo</html>", "text/html"); }},
            {u"统一门户学生照片格式异常。"_qs, false, false, Op::photo, [&] { m_uni->setPhoto({}, "image/png"); }},
            {u"学校系统会话建立失败，请稍后重试。"_qs, true, false, Op::officialMis,
             [&] {
                 // Skips the fake's own ticket handling, so the MIS host sets no cookie, while the
                 // page below still looks like a working MIS. The session then seems open but
                 // leaves nothing to export for the official web view.
                 m_web->on(U::kMis + u"/mis/sso/ticket"_qs, FakeWeb::redirect(302, "/mis/usr/index.do"));
                 m_web->on(U::kMis + u"/mis/usr/index.do"_qs, htmlPage(200, "<html>ZUVI MIS</html>"));
             }},
        };
        for (const Case &c : cases) {
            // The setups change routes and scripts for good, so each case gets a new world. The
            // one made by init() is thrown away by the first round.
            stop();
            start();
            c.setup();
            Outcome outcome;
            switch (c.op) {
            case Op::timetable: outcome = outcomeOf(m_client->fetchTimetable(kUser, kPassword)); break;
            case Op::exams: outcome = outcomeOf(m_client->fetchExamTimetable(kUser, kPassword)); break;
            case Op::profile: outcome = outcomeOf(m_client->fetchPortalAccountProfile(kUser, kPassword)); break;
            case Op::photo: outcome = outcomeOf(m_client->fetchPortalAccountAvatar(U::kPhotoPath, kUser, kPassword)); break;
            case Op::officialMis:
                outcome = outcomeOf(m_client->prepareOfficialWebSession(kUser, kPassword, OfficialWebTarget::mis));
                break;
            }
            // The message is compared first because it tells which case failed; the two flag
            // checks print it too, as a bare true or false would not identify the row.
            QCOMPARE(outcome.message, c.message);
            QVERIFY2(outcome.retryable == c.retryable, qPrintable(c.message));
            QVERIFY2(outcome.rebuild == c.rebuild, qPrintable(c.message));
        }
    }

    // ---- Login and sessions ---------------------------------------------------------

    // One SSO login serves the timetable, the exams and the portal profile.
    void oneLoginServesMisAndPortal()
    {
        // The first operation pays for the SSO login; the exam and profile calls further down must
        // live on the same one.
        const TimetableData timetable = awaitTask(m_client->fetchTimetable(kUser, kPassword));
        QCOMPARE(timetable.courses.size(), 1);
        QCOMPARE(m_uni->loginAttempts().size(), 1);
        const U::LoginAttempt &login = m_uni->loginAttempts().first();
        // The login already carried an SSO cookie, so the client must have visited the SSO before
        // posting its credentials.
        QVERIFY(login.hadSsoCookie);
        QCOMPARE(login.userName, kUser);
        // Compared as an optional, so a password the fake could not make out fails here as well as
        // a wrong one.
        QCOMPARE(login.password, std::optional<QString>(kPassword));
        QCOMPARE(login.memberOrder, QStringList({u"userName"_qs, u"password"_qs, u"randomP"_qs}));
        // Expected are "0.", five digits and the clock's microseconds in hexadecimal. With the
        // start time 1760000000123456 the tail is 640b5eecfe240, so a value like
        // 0.12345640b5eecfe240 with digits missing would not match, while 0.12345 followed by the
        // full tail does.
        QVERIFY2(QRegularExpression(u"^0\\.[0-9]{5}"_qs + QString::number(m_clock->now().micros(), 16) + u"$"_qs)
                     .match(login.randomP)
                     .hasMatch(),
                 qPrintable(login.randomP));
        // The user name travels percent-encoded, a blank as "+".
        QCOMPARE(m_uni->serviceLogins().first(), U::kMisServiceId + u" stu+1%26%E4%BA%8C"_qs);

        const ExamTimetableData exams = awaitTask(m_client->fetchExamTimetable(kUser, kPassword));
        QCOMPARE(exams.availability, ExamTimetableAvailability::available);
        QCOMPARE(exams.entries.size(), 1);
        // The exam page is fetched as the MIS page's own script would do it, hence the two headers
        // checked next.
        const RecordedRequest examPage = m_web->requestsTo(U::kMis + U::kExamPath).last();
        QCOMPARE(examPage.header("x-requested-with"), QByteArray("XMLHttpRequest"));
        QCOMPARE(examPage.header("referer"), QByteArray("https://mis.zuvi.test/mis/usr/index.do"));

        // The gender is found through the field name xb in the resource card, while the user name
        // below comes from the account.
        m_uni->setResourceCard(QByteArray(R"({"data":{"fields":[{"fieldname":"xb","displayValue":"男"}]}})"));
        const PortalAccountProfile profile = awaitTask(m_client->fetchPortalAccountProfile(kUser, kPassword));
        QCOMPARE(profile.username, QStringLiteral("张三"));
        QCOMPARE(profile.gender, QStringLiteral("男"));
        const RecordedRequest card = m_web->requestsTo(U::kPortal + u"/api/hrm/resource/getResourceCard"_qs).last();
        // Compared as one string, so the order of the parameters counts too.
        QCOMPARE(card.url.query(), QStringLiteral("operation=getResourceBaseView&id=4242&cmd=getResourceBaseData"));
        // Still one login after the timetable, the exams and the portal: the portal got its
        // session from the SSO session already open.
        QCOMPARE(m_uni->loginAttempts().size(), 1);

        // A second operation reuses the sessions: no login, no service login.
        const int serviceLogins = m_uni->serviceLogins().size();
        // The count was taken just before, so an unnecessary service login would show up here even
        // though the earlier operations made some.
        awaitTask(m_client->fetchTimetable(kUser, kPassword));
        QCOMPARE(m_uni->loginAttempts().size(), 1);
        QCOMPARE(m_uni->serviceLogins().size(), serviceLogins);

        // Every request carried the browser's user agent and language.
        for (const RecordedRequest &r : m_web->requests()) {
            // Runs over the whole recording, so the login, redirect hops and page requests of both
            // MIS and portal are covered together.
            QVERIFY(r.header("user-agent").contains("Edg/145.0.0.0"));
            QCOMPARE(r.header("accept-language"), QByteArray("zh-CN,zh;q=0.9,en;q=0.8"));
        }
    }

    // Bytes a server sends after an answer's end, while the connection sits
    // idle, are not the next operation's answer.
    void bytesAfterAnAnswerAreNotTheNextAnswer_data()
    {
        // The second row is a complete, well-formed HTTP answer. A client that reused the
        // connection without looking would take its {} for the reply to the next request.
        QTest::addColumn<QByteArray>("stray");
        QTest::newRow("a lone line feed") << QByteArray("\n");
        QTest::newRow("a smuggled answer")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
    }
    void bytesAfterAnAnswerAreNotTheNextAnswer()
    {
        QFETCH(QByteArray, stray);
        // The stray bytes follow the timetable answer, the last thing the first fetch needs, so
        // they land on a connection about to go idle.
        m_web->followAnswers(U::kMis + U::kTimetablePath, stray);
        QCOMPARE(awaitTask(m_client->fetchTimetable(kUser, kPassword)).courses.size(), 1);
        // Gives the stray bytes time to arrive before the connection could be used again. Without
        // the pause the second fetch might start first and prove nothing.
        QTest::qWait(150);
        QCOMPARE(awaitTask(m_client->fetchTimetable(kUser, kPassword)).courses.size(), 1);
    }

    void expiredMisSessionIsRebuiltWithoutNewLogin()
    {
        awaitTask(m_client->fetchTimetable(kUser, kPassword));
        // Only the server forgets the session. The client still holds its cookie and finds out
        // from the answer to its next request.
        m_uni->expireMisSessions();
        // Clears the recording so that first() below finds the service login of the rebuild and
        // not the one of the opening fetch. The login attempts are counted by the university and
        // stay.
        m_web->clearRequests();
        awaitTask(m_client->fetchTimetable(kUser, kPassword));
        QCOMPARE(m_uni->loginAttempts().size(), 1);
        // The SSO's cookie, scoped to the university, went with the service login.
        const RecordedRequest serviceLogin = m_web->requestsTo(U::kSso + u"/auth/sso/login/"_qs + U::kMisServiceId).first();
        QVERIFY(serviceLogin.header("cookie").contains("SSO_SID="));

        // A session gone for good at the SSO too ends in a fresh login.
        m_uni->expireMisSessions();
        // With the SSO session gone too, a service login alone no longer helps, so the count rises
        // from one to two.
        m_uni->expireSsoSessions();
        awaitTask(m_client->fetchTimetable(kUser, kPassword));
        QCOMPARE(m_uni->loginAttempts().size(), 2);
    }

    // Six script or refresh pages are followed from one entry; a seventh is
    // not, and the next entry is tried.
    void htmlRedirectPagesEndAfterSix()
    {
        // Entry page to /chain/1 is the first step and /chain/5 to /chain/6 the sixth. /chain/6 is
        // therefore loaded, but its pointer to /chain/7 is not followed.
        m_web->on(U::kSso + u"/auth/sso/login/"_qs + U::kMisServiceId,
                  htmlPage(200, "<script>window.location.replace(\"/chain/1\")</script>"));
        for (int i = 1; i <= 7; ++i) {
            const QByteArray next = "/chain/" + QByteArray::number(i + 1);
            // Odd pages use a meta refresh with unusual capitals and quotes, even pages a script
            // call, so both forms count towards the same limit.
            m_web->on(U::kSso + u"/chain/%1"_qs.arg(i),
                      htmlPage(200, i % 2 ? "<META HTTP-EQUIV='Refresh' content='0; URL=" + next + "'>"
                                          : "<script>Redirect('" + next + "')</script>"));
        }
        // The chain would end at the MIS if followed far enough. A missing limit would thus still
        // produce a timetable, which is why the request counts below are the real proof.
        m_web->on(U::kSso + u"/chain/8"_qs, FakeWeb::redirect(302, "https://mis.zuvi.test/mis/usr/index.do"));
        QCOMPARE(awaitTask(m_client->fetchTimetable(kUser, kPassword)).courses.size(), 1);
        QCOMPARE(m_web->requestsTo(U::kSso + u"/chain/6"_qs).size(), 1);
        QCOMPARE(m_web->requestsTo(U::kSso + u"/chain/7"_qs).size(), 0);
        // The timetable above came through this second entry, tried once after the first was given
        // up.
        QCOMPARE(m_web->requestsTo(U::kSso + u"/auth/sso/ssoLogin"_qs).size(), 1);
    }

    // Pins how loosely typed answers are read: text is trimmed and compared without regard to
    // case, a number other than zero is true, and what has no clear meaning, such as "yes" or
    // null, gives no value instead of false.
    void lenientReaders()
    {
        using zuvi_mis::boolOf;
        QCOMPARE(boolOf(JsonValue(u" TRUE "_qs)), std::optional<bool>(true));
        QCOMPARE(boolOf(JsonValue(u"0"_qs)), std::optional<bool>(false));
        QCOMPARE(boolOf(JsonValue(u"yes"_qs)), std::optional<bool>());
        QCOMPARE(boolOf(JsonValue(2)), std::optional<bool>(true));
        QCOMPARE(boolOf(JsonValue::fromDouble(0.0)), std::optional<bool>(false));
        QCOMPARE(boolOf(JsonValue::null()), std::optional<bool>());
        // A number is not turned into text; it reads as empty, like a missing member.
        QCOMPARE(zuvi_mis::stringOf(JsonValue(7)), QString());
        QCOMPARE(zuvi_mis::stringOf(JsonValue(u" a "_qs)), QStringLiteral("a"));
        // A non-object reads as an empty object, so callers can look up members without checking
        // the type first.
        QCOMPARE(zuvi_mis::mapOf(JsonValue(u"x"_qs)), JsonValue::object({}));
        // The script matches the redirect form, but a blank target is no target.
        QCOMPARE(zuvi_mis::extractHtmlRedirectPath(u"<script>redirect(' ')</script>"_qs), std::nullopt);
    }

    void timetableLoginPageTwiceAsksForRebuild()
    {
        awaitTask(m_client->fetchTimetable(kUser, kPassword));
        // The login page comes with status 200, so the client has to recognise it by its content.
        // It replaces the route for good, which makes the attempt after the rebuild fail as well.
        m_web->on(U::kMis + U::kTimetablePath, htmlPage(200, "<html><body>登录超时</body></html>"));
        m_web->clearRequests();
        const Outcome outcome = outcomeOf(m_client->fetchTimetable(kUser, kPassword));
        QCOMPARE(outcome.message, QStringLiteral("MIS 登录状态已失效，请稍后重试。"));
        QVERIFY(outcome.retryable && outcome.rebuild);
        // Exactly one repeat: the first try, a rebuild of the MIS session, the second try. The SSO
        // session is kept, hence still one login below.
        QCOMPARE(m_web->requestsTo(U::kMis + U::kTimetablePath).size(), 2);
        QCOMPARE(m_uni->loginAttempts().size(), 1);
    }

    void anotherUserLogsInAfreshWithoutTheFirstUsersCookies()
    {
        awaitTask(m_client->fetchTimetable(kUser, kPassword));
        // Makes first() below the first request sent for the second user.
        m_web->clearRequests();
        awaitTask(m_client->fetchTimetable(QStringLiteral("other"), QStringLiteral("pw2")));
        QCOMPARE(m_uni->loginAttempts().size(), 2);
        QCOMPARE(m_uni->loginAttempts().last().userName, QStringLiteral("other"));
        // The first request after the user changed carries nothing of the first user.
        const QList<RecordedRequest> requests = m_web->requests();
        QVERIFY(!requests.isEmpty());
        QVERIFY(!requests.first().hasHeader("cookie"));
    }

    void clearSessionFailsTheRunningAndQueuedOperations()
    {
        // Holding the key request back freezes the first operation in the middle of its login, so
        // clearSession() strikes at a known point.
        std::shared_ptr<FakeExchange> held;
        const QString keyUrl = U::kSso + u"/auth/flow/login/getSm2PubK"_qs;
        // Only the first key request is held; later ones are answered at once, or the operation
        // started after the clear could never finish.
        m_web->on(keyUrl, [&](const std::shared_ptr<FakeExchange> &e) {
            if (!held) {
                held = e;
                return;
            }
            e->respond(200, {{"Content-Type", "application/json"}}, keyAnswer());
        });
        QCoro::Task<TimetableData> running = m_client->fetchTimetable(kUser, kPassword);
        // Started while the first is under way, so it waits its turn and has sent nothing of its
        // own yet. The clear must reach it all the same.
        QCoro::Task<PortalAccountProfile> queued = m_client->fetchPortalAccountProfile(kUser, kPassword);
        // Runs the event loop until the key request has arrived; clearing earlier would test an
        // operation that had barely begun.
        QTRY_VERIFY(held);
        m_client->clearSession();
        // Started after the clear, so it belongs to the new state and must succeed although the
        // old operations are not finished yet.
        QCoro::Task<TimetableData> later = m_client->fetchTimetable(kUser, kPassword);
        // A valid answer for the cleared operation. It must not revive it: the login count of one
        // at the end belongs to the later operation alone.
        held->respond(200, {{"Content-Type", "application/json"}}, keyAnswer());
        const QString changed = QStringLiteral("登录状态已变化，请重新打开页面。");
        QCOMPARE(outcomeOf(std::move(running)).message, changed);
        QCOMPARE(outcomeOf(std::move(queued)).message, changed);
        QCOMPARE(awaitTask(std::move(later)).courses.size(), 1);
        QCOMPARE(m_uni->loginAttempts().size(), 1);
    }

    // Unlike clearSession(), which lets new operations through, dispose() is final. The empty
    // recording shows that the refusal comes before any network access.
    void disposeFailsEveryLaterOperation()
    {
        m_client->dispose();
        QCOMPARE(outcomeOf(m_client->fetchTimetable(kUser, kPassword)).message,
                 QStringLiteral("登录状态已变化，请重新打开页面。"));
        QVERIFY(m_web->requests().isEmpty());
    }

    // Each row is the raw data of the login answer with the message it must lead to. A text from
    // the server wins, then the captcha notice, then the general failure.
    void ssoLoginAnswers_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("failure"); // empty: signed in
        QTest::newRow("success as text") << QByteArray(R"({"success":"true"})") << QString();
        QTest::newRow("success as number") << QByteArray(R"({"success":1})") << QString();
        QTest::newRow("success as boolean") << QByteArray(R"({"success":true,"message":"ok"})") << QString();
        // The blanks around the server's text are trimmed, and "0" counts as false.
        QTest::newRow("zero text with message") << QByteArray(R"({"success":"0","message":" 账号已锁定 "})") << "账号已锁定";
        // An empty message does not hide the captcha notice, and the text "1" counts as true.
        QTest::newRow("false, captcha as text")
            << QByteArray(R"({"success":false,"message":"","needVerifyCode":"1"})")
            << "统一认证要求验证码，当前版本暂不支持。";
        // "yes" is no recognised truth value, so this falls through to the general message and not
        // to the captcha one.
        QTest::newRow("missing success") << QByteArray(R"({"needVerifyCode":"yes"})") << "统一认证登录失败。";
        QTest::newRow("data not an object") << QByteArray(R"("nope")") << "统一认证登录失败。";
    }
    void ssoLoginAnswers()
    {
        QFETCH(QByteArray, data);
        QFETCH(QString, failure);
        // The second member is true in the failing rows as well, so the outcome depends on the
        // answer's text alone.
        m_uni->scriptLogins({{data, true}});
        const Outcome outcome = outcomeOf(m_client->fetchTimetable(kUser, kPassword));
        QCOMPARE(outcome.message, failure);
        QVERIFY(!outcome.retryable && !outcome.rebuild);
        // A refused login is not tried again, even though each operation has a way to rebuild
        // sessions.
        QCOMPARE(m_uni->loginAttempts().size(), 1);
    }

    // ---- Operations --------------------------------------------------------------

    void timetableForbiddenTwiceIsNotRetryable()
    {
        // One 403 for the first attempt and one for the repeat after the rebuild. The fetch then
        // gives up and asks the caller for a rebuild rather than a plain retry.
        m_uni->scriptTimetableStatuses({403, 403});
        const Outcome outcome = outcomeOf(m_client->fetchTimetable(kUser, kPassword));
        QCOMPARE(outcome.message, QStringLiteral("课表请求失败（HTTP 403）。"));
        QVERIFY(!outcome.retryable && outcome.rebuild);
        // The rebuild between the two attempts kept the SSO session.
        QCOMPARE(m_uni->loginAttempts().size(), 1);
        // Two service logins, one to open the MIS session and one to rebuild it.
        QCOMPARE(m_uni->serviceLogins().size(), 2);

        // The counterpart: a single refusal is cured inside the operation and the caller never
        // hears of it.
        m_uni->scriptTimetableStatuses({403});
        QCOMPARE(awaitTask(m_client->fetchTimetable(kUser, kPassword)).courses.size(), 1);
    }

    // Rows with a path must be found and fetched; rows without one must be ignored, either for
    // their target or for their label.
    void examLinks_data()
    {
        QTest::addColumn<QString>("markup");
        QTest::addColumn<QString>("path"); // empty: no exam timetable
        // Seen from /mis/usr/index.do the relative link leads to /mis/student/exam/timetable.do.
        // The doubled blank must not spoil the label.
        QTest::newRow("label with two blanks, relative href")
            << "<a href=\"../student/exam/timetable.do?x=1\">Examination  Timetable</a>" << U::kExamPath;
        // The href is a mere "#", so the path has to come from the script, after the &quot;
        // entities are decoded.
        QTest::newRow("script call in onclick") << "<a href=\"#\" onclick=\"go(&quot;/mis/student/exam/timetable.do&quot;)\">考试安排</a>"
                                                << U::kExamPath;
        QTest::newRow("label in the title of an area")
            << "<map><area title=\"Exam Schedule\" href=\"/mis/student/exam/timetable.do\"></map>" << U::kExamPath;
        // The form has no visible text; its id is what marks it as the exam link.
        QTest::newRow("form action") << "<form id=\"examTimeTable\" action=\"/mis/student/exam/timetable.do\"></form>"
                                     << U::kExamPath;
        // This and the next two rows carry a proper label but point to another host, to plain http
        // or out of the /mis/ tree.
        QTest::newRow("another host") << "<a href=\"https://portal.zuvi.test/mis/exam\">考试时间表</a>" << QString();
        QTest::newRow("plain http") << "<a href=\"http://mis.zuvi.test/mis/exam\">考试时间表</a>" << QString();
        QTest::newRow("outside /mis/") << "<a href=\"/exam/timetable.do\">考试时间表</a>" << QString();
        // The right target under a label that means grades, so the address alone is not enough.
        QTest::newRow("no qualifying label") << "<a href=\"/mis/student/exam/timetable.do\">成绩</a>" << QString();
    }
    void examLinks()
    {
        QFETCH(QString, markup);
        QFETCH(QString, path);
        m_uni->setExamLinkMarkup(markup);
        const ExamTimetableData exams = awaitTask(m_client->fetchExamTimetable(kUser, kPassword));
        // A page without an acceptable link is a normal result, unavailable, and not an exception.
        QCOMPARE(exams.availability,
                 path.isEmpty() ? ExamTimetableAvailability::unavailable : ExamTimetableAvailability::available);
        // A rejected link must not even be requested, which the availability alone would not show.
        QCOMPARE(m_web->requestsTo(U::kMis + U::kExamPath).size(), path.isEmpty() ? 0 : 1);
    }

    void resourceCardFailureKeepsTheAccountProfile()
    {
        // The department comes with the account and the gender with the card, so losing the card
        // costs only the gender.
        m_uni->setResourceCard(std::nullopt); // 500
        const PortalAccountProfile profile = awaitTask(m_client->fetchPortalAccountProfile(kUser, kPassword));
        QCOMPARE(profile.departmentName, QStringLiteral("计算机科学"));
        QVERIFY(profile.gender.isEmpty());
        // The same tolerance for a card that arrives but cannot be parsed, this time with the
        // portal session already open.
        m_uni->setResourceCard(QByteArray("not json"));
        QCOMPARE(awaitTask(m_client->fetchPortalAccountProfile(kUser, kPassword)).departmentName,
                 QStringLiteral("计算机科学"));
    }

    void photoAddresses_data()
    {
        QTest::addColumn<QString>("icon");
        QTest::addColumn<bool>("fetched");
        QTest::newRow("portal path") << U::kPhotoPath << true;
        QTest::newRow("scheme-relative") << u"//portal.zuvi.test"_qs + U::kPhotoPath << true;
        // Capitals in the host do not matter, and http is accepted here because the fetch goes
        // over https anyway; stop() would complain about any other connection.
        QTest::newRow("plain http upgraded") << u"http://PORTAL.zuvi.test"_qs + U::kPhotoPath << true;
        QTest::newRow("another host") << u"https://mis.zuvi.test"_qs + U::kPhotoPath << false;
        QTest::newRow("user information") << u"https://a@portal.zuvi.test"_qs + U::kPhotoPath << false;
        // With a path of n characters this is n + 1 + (2048 - n) = 2049, one more than 2048. The
        // path itself is valid, so only the length can be the cause.
        QTest::newRow("2049 characters") << U::kPhotoPath + u"?"_qs + QString(2048 - U::kPhotoPath.size(), u'x')
                                         << false;
        QTest::newRow("blank") << u"  "_qs << false;
    }
    void photoAddresses()
    {
        QFETCH(QString, icon);
        QFETCH(bool, fetched);
        // A refused address gives an empty optional and no exception.
        const std::optional<QByteArray> photo = awaitTask(m_client->fetchPortalAccountAvatar(icon, kUser, kPassword));
        QCOMPARE(photo.has_value(), fetched);
        // An icon outside the portal opens no session at all.
        QCOMPARE(m_web->requests().isEmpty(), !fetched);
    }

    void photoSizeAndType()
    {
        // 5242880 bytes are 5 times 1024 times 1024, the largest photo accepted; one byte more is
        // refused below.
        m_uni->setPhoto(QByteArray(5242880, 'p'), "image/jpeg");
        QCOMPARE(awaitTask(m_client->fetchPortalAccountAvatar(U::kPhotoPath, kUser, kPassword))->size(), 5242880);
        m_uni->setPhoto(QByteArray(5242881, 'p'), "image/jpeg");
        QCOMPARE(outcomeOf(m_client->fetchPortalAccountAvatar(U::kPhotoPath, kUser, kPassword)).message,
                 QStringLiteral("学校接口返回的数据超过安全大小限制。"));
        // Without a declared length the cap still holds.
        m_web->on(U::kPortal + U::kPhotoPath, FakeWeb::endless(QByteArray(65536, 'p'), 1ms, {{"Content-Type", "image/png"}}));
        QCOMPARE(outcomeOf(m_client->fetchPortalAccountAvatar(U::kPhotoPath, kUser, kPassword)).message,
                 QStringLiteral("学校接口返回的数据超过安全大小限制。"));
    }

    // ---- Official web session ------------------------------------------------------

    void officialSessionExportsHostOnlyCookiesOfTheEntryHost()
    {
        // A cookie of the same name and path for the university's domain loses
        // to the MIS host's own; a wider one of another name is exported as a
        // host cookie too.
        m_uni->setSsoRootExtraCookies({"JSESSIONID=wide; Domain=zuvi.test; Path=/mis; Secure",
                                       "lang=zh; Domain=zuvi.test; Path=/; SameSite=Lax"});
        const WebSessionSnapshotPtr snapshot =
            awaitTask(m_client->prepareOfficialWebSession(kUser, kPassword, OfficialWebTarget::mis));
        QCOMPARE(snapshot->baseUrl(), U::kMis);
        // Access is given by exact origin; the list of domains stays empty, so no other host of
        // the university is let in.
        QCOMPARE(snapshot->allowedOrigins(), QStringList{U::kMis});
        QVERIFY(snapshot->allowedDomains().isEmpty());
        QVERIFY(snapshot->useEphemeralSession());
        QStringList seen;
        for (const WebSessionCookie &c : snapshot->cookies()) {
            QCOMPARE(c.domain, QStringLiteral("mis.zuvi.test"));
            QVERIFY(c.hostOnly);
            // Packs a cookie into one line of name, value, path and SameSite, with a dash where
            // the attribute is absent, so order and content can be checked together.
            seen << c.name + u'=' + c.value + u' ' + c.path + u' ' + c.sameSite.value_or(u"-"_qs);
        }
        // Three and not four: of the two JSESSIONID cookies only one is exported.
        QCOMPARE(seen.size(), 3);
        QVERIFY2(seen[0].startsWith(u"SSO_SID=sso-") && seen[0].endsWith(u" / -"), qPrintable(seen[0]));
        // The value begins with s, so it is the MIS host's own; the wider cookie's value would
        // begin with w.
        QVERIFY2(seen[1].startsWith(u"JSESSIONID=s") && seen[1].endsWith(u" /mis -"), qPrintable(seen[1]));
        // SameSite was received as Lax and is handed on in lower case.
        QCOMPARE(seen[2], QStringLiteral("lang=zh / lax"));
    }

    void officialSessionWithoutHostCookieFailsAfterOneRebuild()
    {
        // The MIS keeps its session without a cookie of its own host.
        m_web->on(U::kMis + u"/mis/sso/ticket"_qs, FakeWeb::redirect(302, "/mis/usr/index.do"));
        m_web->on(U::kMis + u"/mis/usr/index.do"_qs, htmlPage(200, "<html>ZUVI MIS</html>"));
        const Outcome outcome = outcomeOf(m_client->prepareOfficialWebSession(kUser, kPassword, OfficialWebTarget::mis));
        QCOMPARE(outcome.message, QStringLiteral("学校系统会话建立失败，请稍后重试。"));
        QVERIFY(outcome.retryable && !outcome.rebuild);
        // One SSO login and two service logins mean that the MIS session was rebuilt once before
        // giving up, with the SSO session kept.
        QCOMPARE(m_uni->loginAttempts().size(), 1);
        QCOMPARE(m_uni->serviceLogins().size(), 2);
    }

    void reconcileTakesOnlySecureHostCookies()
    {
        // Opens the portal session first, so there are cookies for the report to replace or to
        // collide with.
        awaitTask(m_client->prepareOfficialWebSession(kUser, kPassword, OfficialWebTarget::portal));
        // Builds an acceptable cookie in untidy form: a dotted, capitalised domain, blanks around
        // path and SameSite. Each refused cookie below differs from it in a single point, so that
        // point must be the reason.
        auto reported = [](QString name, QString value) {
            WebSessionCookie c;
            c.name = std::move(name);
            c.value = std::move(value);
            c.domain = QStringLiteral(".Portal.Zuvi.Test");
            c.path = QStringLiteral(" / ");
            c.hostOnly = true;
            c.secure = true;
            c.sameSite = QStringLiteral(" Strict ");
            return c;
        };
        QList<WebSessionCookie> cookies;
        cookies << reported(u"added"_qs, u"1"_qs);
        cookies << reported(u"ecology_JSessionid"_qs, u"browser"_qs); // replaces the host's own
        cookies << reported(u"SSO_SID"_qs, u"shadow"_qs);             // held only for the university domain
        // Three refusals: an empty name, a name of 257 characters and a value of 8193.
        cookies << reported(QString(), u"x"_qs) << reported(QString(257, u'n'), u"x"_qs)
                << reported(u"big"_qs, QString(8193, u'v'));
        WebSessionCookie c = reported(u"otherhost"_qs, u"x"_qs);
        c.domain = QStringLiteral("mis.zuvi.test");
        cookies << c;
        c = reported(u"notHostOnly"_qs, u"x"_qs);
        c.hostOnly = false;
        cookies << c;
        c = reported(u"insecure"_qs, u"x"_qs);
        c.secure = false;
        cookies << c;
        // The path lacks its leading slash; the next one contains a semicolon, which would end the
        // attribute in a cookie header.
        c = reported(u"relative"_qs, u"x"_qs);
        c.path = QStringLiteral("wui");
        cookies << c;
        c = reported(u"semicolon"_qs, u"x"_qs);
        c.path = QStringLiteral("/a;b");
        cookies << c;
        c = reported(u"past"_qs, u"x"_qs);
        // Expiry equal to the present moment already counts as expired. The fake clock makes the
        // two exactly equal.
        c.expiresAt = m_clock->now();
        cookies << c;
        awaitTask(m_client->reconcileOfficialWebSession(cookies, OfficialWebTarget::portal));

        // The next request to the portal (the session probe) carries what was taken.
        m_web->clearRequests();
        awaitTask(m_client->prepareOfficialWebSession(kUser, kPassword, OfficialWebTarget::portal));
        const QByteArray sent = m_web->requests().first().header("cookie");
        // The SSO_SID value still begins with sso-, so the reported shadow was not taken, and
        // ecology_JSessionid has the browser's value.
        QVERIFY2(sent.startsWith("SSO_SID=sso-") && sent.endsWith("; added=1; ecology_JSessionid=browser"),
                 sent.constData());
        // Two semicolons separate three cookies, so none of the refused ones slipped in between.
        QCOMPARE(sent.count(';'), 2);

        // An empty report completes at once, without waiting for the queue.
        QCoro::Task<WebSessionSnapshotPtr> busy =
            m_client->prepareOfficialWebSession(kUser, kPassword, OfficialWebTarget::portal);
        // The operation started just above occupies the queue, so being ready at once proves that
        // the empty report did not wait behind it.
        QCoro::Task<> empty = m_client->reconcileOfficialWebSession({}, OfficialWebTarget::portal);
        QVERIFY(empty.isReady());
        // Awaited so that no operation is left running when the fixture is torn down.
        awaitTask(std::move(busy));
    }

    // ---- Transport -------------------------------------------------------------------

    void redirectsChangeMethodAndStripHeaders()
    {
        m_web->on(U::kSso + u"/post302"_qs, FakeWeb::redirect(302, "/landing"));
        m_web->on(U::kSso + u"/post307"_qs, FakeWeb::redirect(307, "/landing"));
        m_web->on(U::kSso + u"/cross303"_qs, FakeWeb::redirect(303, "https://portal.zuvi.test/landing"));
        m_web->on(U::kSso + u"/cross307"_qs, FakeWeb::redirect(307, "https://mis.zuvi.test/landing"));
        // All three origins have a landing page, so a hop that should have been refused would
        // succeed visibly instead of failing for lack of a route.
        for (const QString &origin : {U::kSso, U::kPortal, U::kMis})
            m_web->on(origin + u"/landing"_qs, FakeWeb::reply(200, {}, "done"));
        // Names in mixed case, since header names must be matched without regard to case. X-Kept
        // stands for headers that have no reason to be dropped.
        const HttpHeaders sensitive{{"content-type", "text/plain"}, {"Authorization", "Bearer t"},
                                    {"Cookie", "a=1"},          {"proxy-authorization", "p"},
                                    {"Referer", "https://sso.zuvi.test/"}, {"www-authenticate", "w"},
                                    {"Origin", "https://sso.zuvi.test"}, {"X-Kept", "1"}};
        auto post = [&](const QString &path) {
            zuvi_mis::Request r;
            // Lower case on purpose; the 307 check below expects POST on the wire.
            r.method = "post";
            r.uri = QUrl(U::kSso + path);
            r.headers = sensitive;
            r.body = QByteArray("form=1");
            return r;
        };

        QCOMPARE(transportOutcome(post(u"/post302"_qs)).message, QString());
        RecordedRequest landed = m_web->requests().last();
        QCOMPARE(landed.method, QByteArray("GET"));
        // Once the 302 has turned the POST into a GET, the body goes and the headers describing it
        // go too.
        QVERIFY(landed.body.isEmpty() && !landed.hasHeader("content-type") && !landed.hasHeader("content-length"));
        QCOMPARE(landed.header("authorization"), QByteArray("Bearer t")); // same origin keeps it

        // A 307 keeps method and body, which is allowed here because the target is on the same
        // origin.
        QCOMPARE(transportOutcome(post(u"/post307"_qs)).message, QString());
        landed = m_web->requests().last();
        QCOMPARE(landed.method, QByteArray("POST"));
        QCOMPARE(landed.body, QByteArray("form=1"));

        zuvi_mis::Response response;
        QCOMPARE(transportOutcome(post(u"/cross303"_qs), &response).message, QString());
        // The response reports the address finally reached, not the one asked for.
        QCOMPARE(response.uri, QUrl(U::kPortal + u"/landing"_qs));
        landed = m_web->requests().last();
        QCOMPARE(landed.method, QByteArray("GET"));
        // Crossing to another origin drops credentials and whatever tells where the request came
        // from; content-type is gone because the 303 made it a GET.
        for (const char *name : {"authorization", "cookie", "proxy-authorization", "referer", "www-authenticate",
                                 "origin", "content-type"})
            QVERIFY2(!landed.hasHeader(name), name);
        QCOMPARE(landed.header("x-kept"), QByteArray("1"));

        const int before = m_web->requests().size();
        QCOMPARE(transportOutcome(post(u"/cross307"_qs)).message, QStringLiteral("为保护登录信息，已拒绝跨来源转发请求内容。"));
        // Only the first hop was sent. The form body never went to the second origin.
        QCOMPARE(m_web->requests().size(), before + 1);
    }

    void untrustedHopsAndRedirectLimit_data()
    {
        QTest::addColumn<QString>("location");
        QTest::newRow("plain http") << "http://mis.zuvi.test/x";
        QTest::newRow("user information") << "https://u:p@mis.zuvi.test/x";
        QTest::newRow("other host") << "https://evil.zuvi.test/x";
        QTest::newRow("other port") << "https://mis.zuvi.test:8443/x";
    }
    void untrustedHopsAndRedirectLimit()
    {
        QFETCH(QString, location);
        const QString untrusted = QStringLiteral("请求跳转到了不受信任的学校地址。");
        // Each address is tried twice, first as a redirect target and then as the request itself,
        // since both ways must pass the same check.
        m_web->on(U::kSso + u"/hop"_qs, FakeWeb::redirect(302, location.toUtf8()));
        zuvi_mis::Request r;
        r.uri = QUrl(U::kSso + u"/hop"_qs);
        QCOMPARE(transportOutcome(r).message, untrusted);
        r.uri = QUrl(location);
        QCOMPARE(transportOutcome(r).message, untrusted);
        // The one request is the hop that answered with the redirect; neither attempt reached the
        // refused address.
        QCOMPARE(m_web->requests().size(), 1);

        // Eight redirects are followed, a ninth is refused.
        for (int i = 0; i < 9; ++i)
            m_web->on(U::kMis + u"/r%1"_qs.arg(i), FakeWeb::redirect(302, QByteArray("/r") + QByteArray::number(i + 1)));
        m_web->on(U::kMis + u"/r9"_qs, FakeWeb::reply(200, {}, "end"));
        r.uri = QUrl(U::kMis + u"/r1"_qs);
        zuvi_mis::Response response;
        QCOMPARE(transportOutcome(r, &response).message, QString());
        QCOMPARE(response.uri.path(), QStringLiteral("/r9"));
        r.uri = QUrl(U::kMis + u"/r0"_qs);
        QCOMPARE(transportOutcome(r).message, QStringLiteral("请求跳转过多，请稍后重试。"));
    }

    void cookiesStayWithinTheUniversity()
    {
        // Only wide, own and dir are usable: the others name a whole top-level domain, a foreign
        // domain or one with a trailing dot. dir has no Path, so it defaults to /set and does not
        // go along to /echo.
        m_web->on(U::kSso + u"/set/x"_qs, FakeWeb::reply(200, {{"Set-Cookie", "wide=1; Domain=zuvi.test; Path=/"},
                                                           {"Set-Cookie", "tooWide=1; Domain=test; Path=/"},
                                                           {"Set-Cookie", "elsewhere=1; Domain=example.test"},
                                                           {"Set-Cookie", "dot=1; Domain=zuvi.test."},
                                                           {"Set-Cookie", "own=1; Path=/"},
                                                           {"Set-Cookie", "dir=1"}}));
        // A Max-Age of zero deletes the cookie of the same name, host and path.
        m_web->on(U::kSso + u"/gone"_qs, FakeWeb::reply(200, {{"Set-Cookie", "own=; Path=/; Max-Age=0"}}));
        for (const QString &origin : {U::kSso, U::kPortal})
            m_web->on(origin + u"/echo"_qs, FakeWeb::reply(200));
        // One core for all five requests, since the cookies have to last from one to the next;
        // transportOutcome() would start afresh each time.
        const zuvi_mis::CorePtr core = zuvi_mis::makeCore(options());
        // This lambda is a coroutine and reads core from its own capture after suspending, so run
        // must stay alive until the await below has finished.
        std::function<QCoro::Task<>()> run = [core]() -> QCoro::Task<> {
            for (const char *url : {"https://sso.zuvi.test/set/x", "https://portal.zuvi.test/echo",
                                    "https://sso.zuvi.test/echo", "https://sso.zuvi.test/gone",
                                    "https://sso.zuvi.test/echo"}) {
                zuvi_mis::Request r;
                r.uri = QUrl(QString::fromLatin1(url));
                co_await zuvi_mis::request(core, r);
            }
        };
        awaitTask(zuvi_mis::serializeSessionOperation(core, run));
        const QList<RecordedRequest> &seen = m_web->requests();
        QCOMPARE(seen.size(), 5);
        // The portal receives the domain-wide cookie but not own, which belongs to the SSO host
        // alone.
        QCOMPARE(seen[1].header("cookie"), QByteArray("wide=1"));
        QCOMPARE(seen[2].header("cookie"), QByteArray("wide=1; own=1"));
        // After /gone only the wide cookie is left.
        QCOMPARE(seen[4].header("cookie"), QByteArray("wide=1"));
    }

    void jsonAnswers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("retryable");
        // Valid JSON that is not an object counts as malformed, just like the truncated text two
        // rows down. Such answers may be retried.
        QTest::newRow("array") << 200 << QByteArray("[]") << "接口返回格式异常。" << true;
        QTest::newRow("number") << 200 << QByteArray("1") << "接口返回格式异常。" << true;
        QTest::newRow("invalid") << 200 << QByteArray("{\"data\":") << "接口返回格式异常。" << true;
        // Among the error statuses, 404 is final, while 429 and a server error may pass and are
        // marked retryable.
        QTest::newRow("not found") << 404 << QByteArray("{}") << "请求失败（HTTP 404）。" << false;
        QTest::newRow("too many requests") << 429 << QByteArray("{}") << "请求失败（HTTP 429）。" << true;
        QTest::newRow("server error") << 502 << QByteArray("{}") << "请求失败（HTTP 502）。" << true;
    }
    void jsonAnswers()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        QFETCH(bool, retryable);
        // The key request is part of the login, so its failure surfaces through an ordinary
        // timetable fetch.
        m_web->on(U::kSso + u"/auth/flow/login/getSm2PubK"_qs, jsonAnswer(status, body));
        const Outcome outcome = outcomeOf(m_client->fetchTimetable(kUser, kPassword));
        QCOMPARE(outcome.message, message);
        QCOMPARE(outcome.retryable, retryable);
        QVERIFY(!outcome.rebuild);
        // The key request is a JSON GET: the content type goes along, a body does not.
        const RecordedRequest key = m_web->requestsTo(U::kSso + u"/auth/flow/login/getSm2PubK"_qs).first();
        QCOMPARE(key.method, QByteArray("GET"));
        QCOMPARE(key.header("content-type"), QByteArray("application/json"));
    }

    void transportFailuresPassOnOrBecomeMessages()
    {

        m_web->serveUntrustedTls(QStringLiteral("sso.zuvi.test"));
        QCOMPARE(outcomeOf(m_client->fetchTimetable(kUser, kPassword)).message,
                 QStringLiteral("学校系统安全证书链暂不可用，请更新客户端或联系学校。"));
        // The connection failed during the TLS handshake, so no HTTP request ever reached the
        // fake.
        QVERIFY(m_web->requests().isEmpty());

        // A fresh world is needed because the SSO host would go on presenting the rejected
        // certificate.
        stop();
        start();
        // A server that never answers runs into the answer deadline, passed on.
        ZuviMisHttpClient::Options quick = options();
        // Only this extra client gets the short limit, which keeps the test quick; m_client keeps
        // the normal one for the reset below.
        quick.requestTimeout = 300ms;
        ZuviMisHttpClient impatient(quick);
        m_web->on(U::kSso + u"/"_qs, FakeWeb::silence());
        try {
            awaitTask(impatient.fetchTimetable(kUser, kPassword));
            // Reached only if the fetch returns normally, which would otherwise let the test pass
            // without checking anything.
            QFAIL("no failure");
        } catch (const HttpTransportException &e) {
            QCOMPARE(e.kind(), HttpTransportException::Kind::Timeout);
            // The exception also says which deadline ran out, here the one for the answer and not
            // one for an earlier stage.
            QCOMPARE(e.deadline(), std::optional<HttpDeadline>(HttpDeadline::Answer));
        }

        // A reset connection is the platform's socket failure, passed on.
        m_web->on(U::kSso + u"/"_qs, FakeWeb::resetAfter("", 100));
        try {
            awaitTask(m_client->fetchTimetable(kUser, kPassword));
            QFAIL("no failure");
        } catch (const HttpTransportException &e) {
            // Either kind is accepted, as a reset may show up as a socket error or as an answer
            // that breaks off.
            QVERIFY(e.kind() == HttpTransportException::Kind::Socket || e.kind() == HttpTransportException::Kind::Protocol);
        } catch (const std::exception &e) {
            // Any other exception, a ZuviMisException included, means that the failure was
            // translated instead of passed on; its text is reported.
            QFAIL(e.what());
        }
    }
};

// Supplies main() with a QCoreApplication, which gives the event loop the awaits need without a
// display. The .moc include after it is required because the Q_OBJECT class is defined in this
// source file and not in a header.
QTEST_GUILESS_MAIN(TstZuviMisClient)
#include "tst_zuvi_mis_client.moc"
