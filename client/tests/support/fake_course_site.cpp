#include "support/fake_course_site.h"

#include <QJsonDocument>
#include <QUrl>

namespace velmira::test {

namespace {

const FakeHeaders kJson{{"Content-Type", "application/json; charset=utf-8"}};
const FakeHeaders kHtml{{"Content-Type", "text/html; charset=utf-8"}};

QByteArray encodeJson(const QJsonValue &value)
{
    // QJsonDocument writes only objects and arrays; unwrap a one-element array.
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return wrapped.mid(1, wrapped.size() - 2);
}

// application/x-www-form-urlencoded, in order.
QList<QPair<QString, QString>> parseForm(const QByteArray &body)
{
    QList<QPair<QString, QString>> fields;
    if (body.isEmpty())
        return fields;
    for (QByteArray pair : body.split('&')) {
        pair.replace('+', ' ');
        const qsizetype eq = pair.indexOf('=');
        const QByteArray name = eq < 0 ? pair : pair.left(eq);
        const QByteArray value = eq < 0 ? QByteArray() : pair.mid(eq + 1);
        fields.append({QString::fromUtf8(QByteArray::fromPercentEncoding(name)),
                       QString::fromUtf8(QByteArray::fromPercentEncoding(value))});
    }
    return fields;
}

QString formValue(const QList<QPair<QString, QString>> &fields, const QString &name)
{
    for (const auto &[key, value] : fields) {
        if (key == name)
            return value;
    }
    return QString();
}

QHash<QString, QString> requestCookies(const RecordedRequest &request)
{
    QHash<QString, QString> cookies;
    for (const QByteArray &pair : request.header("cookie").split(';')) {
        const qsizetype eq = pair.indexOf('=');
        if (eq > 0)
            cookies.insert(QString::fromUtf8(pair.left(eq).trimmed()), QString::fromUtf8(pair.mid(eq + 1).trimmed()));
    }
    return cookies;
}

QByteArray errorDocument(const char *exception, const char *errorcode, const char *message)
{
    return encodeJson(QJsonObject{{QStringLiteral("exception"), QString::fromUtf8(exception)},
                                  {QStringLiteral("errorcode"), QString::fromUtf8(errorcode)},
                                  {QStringLiteral("message"), QString::fromUtf8(message)}});
}

bool sameOrigin(const QUrl &a, const QUrl &b)
{
    const auto port = [](const QUrl &u) { return u.port(u.scheme().toLower() == u"https" ? 443 : 80); };
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0
        && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && port(a) == port(b);
}

constexpr int kMaxDashboardHops = 16;

} // namespace

QString FakeCourseSite::RestCall::field(const QString &name) const
{
    return formValue(fields, name);
}

QStringList FakeCourseSite::RestCall::names() const
{
    QStringList out;
    for (const auto &field : fields)
        out << field.first;
    return out;
}

FakeCourseSite::Scripted FakeCourseSite::Scripted::json(const QJsonValue &value)
{
    return {Kind::Body, 200, encodeJson(value)};
}

FakeCourseSite::FakeCourseSite(FakeWeb &web, QString origin) : m_web(web), m_origin(std::move(origin))
{
    m_web.on(m_origin + QStringLiteral("/login/token.php"),
             [this](const std::shared_ptr<FakeExchange> &exchange) { handleTokenLogin(exchange); });
    m_web.on(m_origin + QStringLiteral("/webservice/rest/server.php"),
             [this](const std::shared_ptr<FakeExchange> &exchange) { handleRest(exchange); });
    m_web.on(m_origin + QStringLiteral("/login/index.php"),
             [this](const std::shared_ptr<FakeExchange> &exchange) { handleLoginPage(exchange); });
    m_web.on(m_origin + QStringLiteral("/my/"),
             [this](const std::shared_ptr<FakeExchange> &exchange) { handleDashboard(exchange); });
    for (int hop = 1; hop <= kMaxDashboardHops; ++hop) {
        m_web.on(m_origin + QStringLiteral("/my/hop/%1").arg(hop), [this, hop](const std::shared_ptr<FakeExchange> &exchange) {
            if (hop < m_dashboardHops)
                exchange->respond(302, {{"Location", QStringLiteral("/my/hop/%1").arg(hop + 1).toUtf8()}}, "moved");
            else
                answerDashboard(exchange);
        });
    }

    m_functions.insert(QStringLiteral("core_webservice_get_site_info"), [](const RestCall &, const User &user) {
        return QJsonValue(QJsonObject{{QStringLiteral("sitename"), QStringLiteral("Quorel")},
                                      {QStringLiteral("fullname"), user.fullName},
                                      {QStringLiteral("userid"), user.userId}});
    });
    m_functions.insert(QStringLiteral("core_calendar_get_action_events_by_timesort"),
                       [this](const RestCall &call, const User &) { return timelinePage(call); });
}

void FakeCourseSite::play(const std::shared_ptr<FakeExchange> &exchange, const Scripted &scripted)
{
    switch (scripted.kind) {
    case Scripted::Kind::Status:
    case Scripted::Kind::Body:
        exchange->respond(scripted.status, kJson, scripted.body);
        break;
    case Scripted::Kind::Silence:
        break;
    case Scripted::Kind::Reset:
        exchange->closeAbruptly();
        break;
    case Scripted::Kind::Endless:
        FakeWeb::endless(scripted.body, std::chrono::milliseconds(0), kJson)(exchange);
        break;
    case Scripted::Kind::Declared:
        FakeWeb::stallAfter(scripted.body, scripted.declaredLength, kJson)(exchange);
        break;
    }
}

void FakeCourseSite::handleTokenLogin(const std::shared_ptr<FakeExchange> &exchange)
{
    ++m_tokenLogins;
    if (!m_tokenScripts.isEmpty()) {
        play(exchange, m_tokenScripts.takeFirst());
        return;
    }
    if (exchange->request().method != "POST") {
        exchange->respond(405, kJson, "{}");
        return;
    }
    const auto fields = parseForm(exchange->request().body);
    if (formValue(fields, QStringLiteral("service")) != u"moodle_mobile_app") {
        exchange->respond(200, kJson,
                          R"j({"error":"Web service is not available (it doesn't exist or might be disabled)","errorcode":"servicenotavailable"})j");
        return;
    }
    const auto user = m_users.constFind(formValue(fields, QStringLiteral("username")));
    if (user == m_users.cend() || user->password != formValue(fields, QStringLiteral("password"))) {
        exchange->respond(200, kJson,
                          R"({"error":"Invalid login, please try again","errorcode":"invalidlogin","stacktrace":null,"debuginfo":null})");
        return;
    }
    exchange->respond(200, kJson, encodeJson(QJsonObject{{QStringLiteral("token"), user->token},
                                                         {QStringLiteral("privatetoken"), QJsonValue::Null}}));
}

void FakeCourseSite::handleRest(const std::shared_ptr<FakeExchange> &exchange)
{
    RestCall call;
    call.fields = parseForm(exchange->request().body);
    m_restCalls.append(call);
    const QString function = call.function();

    auto script = m_functionScripts.find(function);
    if (script != m_functionScripts.end() && !script->isEmpty()) {
        play(exchange, script->takeFirst());
        return;
    }
    if (exchange->request().method != "POST" || call.field(QStringLiteral("moodlewsrestformat")) != u"json") {
        exchange->respond(400, kJson, "{}");
        return;
    }
    const User *user = nullptr;
    for (const User &candidate : m_users) {
        if (!candidate.token.isEmpty() && candidate.token == call.token())
            user = &candidate;
    }
    if (!user) {
        exchange->respond(200, kJson, errorDocument("moodle_exception", "invalidtoken", "Invalid token - token not found"));
        return;
    }
    const auto handler = m_functions.constFind(function);
    if (handler == m_functions.cend()) {
        exchange->respond(200, kJson,
                          errorDocument("dml_missing_record_exception", "invalidrecord",
                                        "Can't find data record in database table external_functions."));
        return;
    }
    exchange->respond(200, kJson, encodeJson((*handler)(call, *user)));
}

QJsonValue FakeCourseSite::timelinePage(const RestCall &call) const
{
    const qint64 after = call.field(QStringLiteral("aftereventid")).toLongLong();
    const int limit = call.field(QStringLiteral("limitnum")).toInt();
    qsizetype start = 0;
    if (!m_ignoreCursor && after > 0) {
        start = m_events.size();
        for (qsizetype i = 0; i < m_events.size(); ++i) {
            if (m_events[i].value(u"id").toInteger() == after)
                start = i + 1;
        }
    }
    QJsonArray events;
    for (qsizetype i = start; i < m_events.size() && events.size() < limit; ++i)
        events.append(m_events[i]);
    QJsonObject page{{QStringLiteral("events"), events},
                     {QStringLiteral("firstid"), events.isEmpty() ? 0 : events.first()[u"id"].toInteger()},
                     {QStringLiteral("lastid"), events.isEmpty() ? 0 : events.last()[u"id"].toInteger()}};
    if (m_canLoadMore)
        page.insert(QStringLiteral("canloadmore"), *m_canLoadMore);
    return page;
}

QString FakeCourseSite::newSession(const QString &loginToken)
{
    const QString id = QStringLiteral("sess%1").arg(m_nextSession++);
    m_sessions.insert(id, BrowserSession{loginToken, std::nullopt});
    return id;
}

void FakeCourseSite::handleLoginPage(const std::shared_ptr<FakeExchange> &exchange)
{
    const RecordedRequest &request = exchange->request();
    if (request.method == "GET") {
        const QString loginToken = QStringLiteral("lt%1x").arg(m_nextSession * 7919);
        const QString session = newSession(loginToken);
        FakeHeaders headers = kHtml;
        headers.append({"Set-Cookie", "MoodleSession=" + session.toUtf8() + "; path=/; secure; HttpOnly; SameSite=None"});
        for (const QByteArray &line : m_loginPageCookies)
            headers.append({"Set-Cookie", line});
        const QString page = QStringLiteral(
                                 "<!DOCTYPE html><html><head><title>Quorel: 登录</title></head><body>"
                                 "<form action=\"%1/login/index.php\" method=\"post\" id=\"login\">%2"
                                 "<input type=\"text\" name=\"username\"><input type=\"password\" name=\"password\">"
                                 "</form></body></html>")
                                 .arg(m_origin, m_tokenMarkup.arg(loginToken));
        exchange->respond(200, headers, page.toUtf8());
        return;
    }
    if (request.method != "POST") {
        exchange->respond(405, kHtml, "");
        return;
    }
    const auto fields = parseForm(request.body);
    const QString sessionId = requestCookies(request).value(QStringLiteral("MoodleSession"));
    const auto session = m_sessions.constFind(sessionId);
    const auto user = m_users.constFind(formValue(fields, QStringLiteral("username")));
    const bool accepted = session != m_sessions.cend() && !session->loginToken.isEmpty()
        && session->loginToken == formValue(fields, QStringLiteral("logintoken")) && user != m_users.cend()
        && user->password == formValue(fields, QStringLiteral("password"));
    if (!accepted) {
        exchange->respond(303, {{"Location", (m_origin + QStringLiteral("/login/index.php")).toUtf8()}}, "");
        return;
    }
    ++m_browserLogins;
    // A signed-in user gets a fresh session id, as the site does against fixation.
    m_sessions.remove(sessionId);
    const QString fresh = newSession(QString());
    m_sessions[fresh].user = user.key();
    exchange->respond(m_loginPostStatus,
                      {{"Location", (m_origin + QStringLiteral("/my/")).toUtf8()},
                       {"Set-Cookie", "MoodleSession=" + fresh.toUtf8() + "; path=/; secure; HttpOnly; SameSite=None"},
                       {"Set-Cookie", "MOODLEID1_=" + QUrl::toPercentEncoding(user.key())
                                          + "; expires=Fri, 01 Jan 2100 00:00:00 GMT; path=/; secure"}},
                      "");
}

void FakeCourseSite::handleDashboard(const std::shared_ptr<FakeExchange> &exchange)
{
    if (m_holdDashboard) {
        m_holdDashboard = false;
        m_heldDashboard = exchange;
        return;
    }
    const auto session = m_sessions.constFind(requestCookies(exchange->request()).value(QStringLiteral("MoodleSession")));
    if (session == m_sessions.cend() || !session->user) {
        exchange->respond(303, {{"Location", (m_origin + QStringLiteral("/login/index.php")).toUtf8()}}, "");
        return;
    }
    if (m_dashboardHops > 0) {
        exchange->respond(302, {{"Location", "/my/hop/1"}}, "moved");
        return;
    }
    answerDashboard(exchange);
}

void FakeCourseSite::answerDashboard(const std::shared_ptr<FakeExchange> &exchange)
{
    const auto session = m_sessions.constFind(requestCookies(exchange->request()).value(QStringLiteral("MoodleSession")));
    if (session == m_sessions.cend() || !session->user) {
        exchange->respond(303, {{"Location", (m_origin + QStringLiteral("/login/index.php")).toUtf8()}}, "");
        return;
    }
    const QString page = QStringLiteral("<!DOCTYPE html><html><body><h1>仪表盘</h1><p>%1</p>"
                                        "<a href=\"%2/login/logout.php?sesskey=k1\">退出</a></body></html>")
                             .arg(m_users.value(*session->user).fullName, m_origin);
    exchange->respond(200, kHtml, page.toUtf8());
}

void FakeCourseSite::releaseHeldDashboard()
{
    if (auto held = std::exchange(m_heldDashboard, nullptr))
        handleDashboard(held);
}

QList<FakeCourseSite::RestCall> FakeCourseSite::restCallsOf(const QString &function) const
{
    QList<RestCall> out;
    for (const RestCall &call : m_restCalls) {
        if (call.function() == function)
            out.append(call);
    }
    return out;
}

std::optional<QString> FakeCourseSite::browserUser(const QString &sessionCookie) const
{
    const auto session = m_sessions.constFind(sessionCookie);
    if (session == m_sessions.cend())
        return std::nullopt;
    return session->user;
}

QStringList FakeCourseSite::tokenLeaks(const QString &token) const
{
    QStringList leaks;
    const QUrl site(m_origin);
    const QByteArray needle = token.toUtf8();
    for (const RecordedRequest &request : m_web.requests()) {
        if (sameOrigin(request.url, site))
            continue;
        bool carries = request.url.toString(QUrl::FullyEncoded).contains(token) || request.body.contains(needle);
        for (const auto &header : request.headers)
            carries = carries || header.second.contains(needle);
        if (carries)
            leaks << request.url.toString();
    }
    return leaks;
}

} // namespace velmira::test
