/*
 * Answers the client's HTTP requests from state held in memory and keeps what was sent for the
 * test to inspect. The constructor hooks URLs into the web, and the enrolment, heartbeat and
 * deletion calls all pass through handle(), which applies forced drops and scripted answers before
 * the endpoint's normal handler gets its turn. The token map ties these handlers together:
 * enrolment adds a token, heartbeat looks it up and deletion removes it. So the client has to
 * enrol, or the test has to register a token, before the other two succeed.
 */
#include "support/fake_gateway.h"

#include "core/json_value.h"

#include <QRandomGenerator>

namespace velmira::test {

namespace {

const FakeHeaders kJson{{"Content-Type", "application/json"}};

// `detail` goes into the JSON unescaped, so it must hold no quotes, backslashes or control
// characters.
QByteArray problem(const char *detail)
{
    return QByteArray("{\"detail\":\"") + detail + "\"}";
}

// Parameters and letter case don't count: "Application/JSON; charset=utf-8" is cut at the
// semicolon, trimmed and lowered, and matches.
bool isJsonRequest(const RecordedRequest &request)
{
    return request.header("content-type").split(';').value(0).trimmed().toLower() == "application/json";
}

QStringList memberNames(const JsonValue &object)
{
    QStringList names;
    for (const JsonValue::Member &member : object.members())
        names.append(member.first);
    return names;
}

} // namespace

FakeGateway::FakeGateway(FakeWeb &web, QString origin, QString tokenPrefix)
    : m_web(web), m_origin(std::move(origin)), m_tokenPrefix(std::move(tokenPrefix))
{
    // The paths below begin with a slash, so an origin ending in one would register "//v1/me".
    while (m_origin.endsWith(u'/'))
        m_origin.chop(1);
    // The handlers capture `this`, so the gateway must stay alive, at the same address, for as
    // long as the web can deliver requests.
    m_web.on(m_origin + QStringLiteral("/v1/enrollment"),
             [this](const std::shared_ptr<FakeExchange> &exchange) { handle(Endpoint::Enrollment, exchange); });
    m_web.on(m_origin + QStringLiteral("/v1/devices/current/heartbeat"),
             [this](const std::shared_ptr<FakeExchange> &exchange) { handle(Endpoint::Heartbeat, exchange); });
    m_web.on(m_origin + QStringLiteral("/v1/me"),
             [this](const std::shared_ptr<FakeExchange> &exchange) { handle(Endpoint::DeleteMe, exchange); });
    installAssistant();
    installReviews();
    installDirectory();
}

// Rebuilds each recorded request as one text and searches it in three forms. A secret found in
// several forms of one request is listed once, while two secrets in one request give two entries.
// An empty secret would match every request.
QStringList FakeGateway::leaks() const
{
    QStringList found;
    const QUrl origin(m_origin);
    for (const RecordedRequest &request : m_web.requests()) {
        // The web also records requests to other origins, which don't count here. With 443 as the
        // default, an address without a port equals one that spells out ":443".
        if (request.url.host().compare(origin.host(), Qt::CaseInsensitive) != 0 || request.url.port(443) != origin.port(443))
            continue;
        QByteArray sent = request.method + ' ' + request.url.toEncoded() + '\n';
        for (const auto &[name, value] : request.headers)
            sent += name + ": " + value + '\n';
        sent += request.body;
        // As written, and with escapes of the address and of JSON undone.
        const QString text = QString::fromUtf8(sent);
        const QString decoded = QUrl::fromPercentEncoding(sent);
        // Works on a copy, because replace() changes the string in place. A link sent in JSON as
        // "https:\/\/host" is found only in this form.
        const QString unescaped = QString(decoded).replace(QStringLiteral("\\/"), QStringLiteral("/"));
        for (const QString &secret : m_secrets) {
            if (text.contains(secret, Qt::CaseInsensitive) || decoded.contains(secret, Qt::CaseInsensitive)
                || unescaped.contains(secret, Qt::CaseInsensitive))
                found.append(QString::fromLatin1(request.method) + u' ' + request.path() + QStringLiteral(": ") + secret);
        }
    }
    return found;
}

void FakeGateway::acceptToken(const QString &token, const QString &installationId)
{
    m_tokens.insert(token, installationId);
}

// The scheme must be exactly "Bearer " (seven characters, case-sensitive). Any other header value
// gives an empty string, which the callers then look up or record like a token.
QString FakeGateway::bearerToken(const RecordedRequest &request)
{
    const QByteArray value = request.header("authorization");
    if (!value.startsWith("Bearer "))
        return QString();
    return QString::fromUtf8(value.mid(7));
}

void FakeGateway::handle(Endpoint endpoint, const std::shared_ptr<FakeExchange> &exchange, const QString &teacherKey)
{
    // Counted before any check, so requests that end in 405 or a dropped connection are included.
    ++m_counts[int(endpoint)];
    QByteArray expectedMethod = "POST";
    if (endpoint == Endpoint::DeleteMe)
        expectedMethod = "DELETE";
    else if (endpoint == Endpoint::ReviewList || endpoint == Endpoint::ReviewMine
             || endpoint == Endpoint::DirectoryOrganizations || endpoint == Endpoint::DirectoryTeachers)
        expectedMethod = "GET";
    else if (endpoint == Endpoint::ReviewWrite)
        expectedMethod = "PUT";
    // A wrong method is refused before the script is consulted, so it uses up no scripted answer.
    if (exchange->request().method != expectedMethod) {
        exchange->respond(405, kJson, problem("method not allowed"));
        return;
    }
    // Dropping also comes before the script: queued answers stay in place until dropping is
    // switched off.
    if (m_dropped.value(int(endpoint))) {
        exchange->closeAbruptly();
        return;
    }
    if (playScript(endpoint, exchange))
        return;
    switch (endpoint) {
    case Endpoint::Enrollment:
        enrol(exchange);
        break;
    case Endpoint::Heartbeat:
        heartbeat(exchange);
        break;
    case Endpoint::DeleteMe:
        deleteMe(exchange);
        break;
    case Endpoint::ReviewList:
        reviewList(exchange, teacherKey);
        break;
    case Endpoint::ReviewMine:
        reviewMine(exchange, teacherKey);
        break;
    case Endpoint::ReviewWrite:
        reviewWrite(exchange, teacherKey);
        break;
    case Endpoint::DirectoryOrganizations:
        directoryOrganizations(exchange);
        break;
    case Endpoint::DirectoryTeachers:
        directoryTeachers(exchange);
        break;
    }
}

// Returns false when nothing is queued, which sends the request on to the normal handler. A
// scripted answer neither checks nor changes tokens: a scripted 201 enrolment registers none.
bool FakeGateway::playScript(Endpoint endpoint, const std::shared_ptr<FakeExchange> &exchange)
{
    QList<Scripted> &answers = m_scripts[int(endpoint)];
    if (answers.isEmpty())
        return false;
    const Scripted answer = answers.takeFirst();
    // Scripted requests are still recorded, so tests see what was sent.
    const RecordedRequest &request = exchange->request();
    if (endpoint == Endpoint::Enrollment) {
        // Only a body that is a JSON object is recorded here; the scripted answer is sent either
        // way.
        if (const auto body = JsonValue::parse(request.body); body && body->isObject()) {
            m_enrollments.append({memberNames(*body), body->value(u"email").toString(),
                                  body->value(u"device_installation_id").toString(),
                                  body->value(u"device_label").toString(), body->value(u"platform").toString(),
                                  body->value(u"app_version").toString(),
                                  body->value(u"consent_version").toString(), QString()});
        }
    } else if (endpoint == Endpoint::Heartbeat) {
        if (const auto body = JsonValue::parse(request.body); body && body->isObject()) {
            m_heartbeats.append({bearerToken(request), memberNames(*body), body->value(u"platform").toString(),
                                 body->value(u"app_version").toString()});
        }
    } else if (endpoint == Endpoint::DeleteMe) {
        m_deletions.append(bearerToken(request));
    } else if (endpoint == Endpoint::ReviewWrite) {
        m_reviewWrites.append({request.path().section(u'/', -1), bearerToken(request), request.body});
    }
    switch (answer.kind) {
    case Scripted::Kind::Status:
        exchange->respond(answer.status, answer.body.isEmpty() ? FakeHeaders{} : kJson, answer.body);
        break;
    // The exchange is left unanswered, yet true is still returned, so the normal handler doesn't
    // answer it instead.
    case Scripted::Kind::Silence:
        break;
    case Scripted::Kind::Endless:
        FakeWeb::endless(answer.body, std::chrono::milliseconds(0), kJson, answer.status)(exchange);
        break;
    case Scripted::Kind::Declared:
        FakeWeb::stallAfter(answer.body, answer.declaredLength, kJson, answer.status)(exchange);
        break;
    }
    return true;
}

// The checks run from outside in: content type (415), JSON object (422), required fields (422). A
// request that fails one of the first two leaves no entry in m_enrollments.
void FakeGateway::enrol(const std::shared_ptr<FakeExchange> &exchange)
{
    const RecordedRequest &request = exchange->request();
    if (!isJsonRequest(request)) {
        exchange->respond(415, kJson, problem("expected application/json"));
        return;
    }
    const std::optional<JsonValue> body = JsonValue::parse(request.body);
    if (!body || !body->isObject()) {
        exchange->respond(422, kJson, problem("body must be a JSON object"));
        return;
    }
    Enrollment enrollment{memberNames(*body),
                          body->value(u"email").toString(),
                          body->value(u"device_installation_id").toString(),
                          body->value(u"device_label").toString(),
                          body->value(u"platform").toString(),
                          body->value(u"app_version").toString(),
                          body->value(u"consent_version").toString(),
                          QString()};
    const QStringList required{QStringLiteral("email"), QStringLiteral("device_installation_id"),
                               QStringLiteral("device_label"), QStringLiteral("platform"),
                               QStringLiteral("app_version"), QStringLiteral("consent_version")};
    bool complete = true;
    // A field must be a non-empty string: "platform": 5 and "platform": "" are both refused.
    for (const QString &name : required)
        complete = complete && body->value(name).isString() && !body->value(name).toString().isEmpty();
    if (!complete) {
        // Recorded with an empty issuedToken, so a test can still see which members were sent.
        m_enrollments.append(enrollment);
        exchange->respond(422, kJson, problem("missing enrolment fields"));
        return;
    }
    // One device per installation id: enrolling again replaces its token.
    for (auto it = m_tokens.begin(); it != m_tokens.end();) {
        // This also removes tokens that the test registered under the same installation id.
        if (it.value() == enrollment.installationId)
            it = m_tokens.erase(it);
        else
            ++it;
    }
    // With the default prefix the first token looks like "dev_1_" plus a random base-36 number.
    // The counter alone keeps the tokens of one gateway distinct.
    const QString token = m_tokenPrefix + QString::number(m_nextToken++) + u'_'
        + QString::number(QRandomGenerator::global()->generate64(), 36);
    m_tokens.insert(token, enrollment.installationId);
    enrollment.issuedToken = token;
    m_enrollments.append(enrollment);
    exchange->respond(201, kJson, QByteArray("{\"device_token\":\"") + token.toUtf8() + "\"}");
}

void FakeGateway::heartbeat(const std::shared_ptr<FakeExchange> &exchange)
{
    const RecordedRequest &request = exchange->request();
    const QString token = bearerToken(request);
    const std::optional<JsonValue> body = JsonValue::parse(request.body);
    Heartbeat beat{token, {}, {}, {}};
    if (body && body->isObject()) {
        beat.members = memberNames(*body);
        beat.platform = body->value(u"platform").toString();
        beat.appVersion = body->value(u"app_version").toString();
    }
    // Recorded before the checks, so refused heartbeats show up too, with empty fields when the
    // body is no JSON object. The token is checked first: an unknown token with a bad body gets
    // 401, not 422.
    m_heartbeats.append(beat);
    if (!m_tokens.contains(token)) {
        exchange->respond(401, kJson, problem("invalid device token"));
        return;
    }
    if (!isJsonRequest(request) || beat.platform.isEmpty() || beat.appVersion.isEmpty()) {
        exchange->respond(422, kJson, problem("heartbeat needs platform and app_version"));
        return;
    }
    exchange->respond(204);
}

// Sending the same token twice gives 204, then 401, and both attempts appear in m_deletions. Only
// the token is removed; recorded enrolments and heartbeats remain.
void FakeGateway::deleteMe(const std::shared_ptr<FakeExchange> &exchange)
{
    const QString token = bearerToken(exchange->request());
    m_deletions.append(token);
    if (!m_tokens.contains(token)) {
        exchange->respond(401, kJson, problem("invalid device token"));
        return;
    }
    m_tokens.remove(token);
    exchange->respond(204);
}

} // namespace velmira::test
