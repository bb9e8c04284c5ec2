/*
 * Plays the university's sign-on site, MIS and portal on top of a FakeWeb, closely enough for a
 * client to walk the whole sign-in. The sign-on root hands out a session cookie, the login
 * decrypts the posted password and ties a user to that session, and a service login then issues a
 * ticket. The handover page carries the ticket to MIS or the portal, which trades it for a session
 * cookie of its own, and that cookie opens the pages. The maps of sessions and tickets link these
 * steps, so a step taken out of turn leads back to a login page or a refusal. Tests steer the
 * answers through scripted logins, statuses and page contents.
 */
#include "support/fake_zuvi_university.h"

#include "core/json_value.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QUrlQuery>

#include <openssl/core_names.h>
#include <openssl/evp.h>

namespace velmira::test {

namespace {

const QByteArray kHtml = QByteArrayLiteral("text/html; charset=utf-8");
const QByteArray kJson = QByteArrayLiteral("application/json;charset=UTF-8");

const QByteArray kSsoLoginPage = QByteArrayLiteral(
    "<html><body><h1>统一身份认证</h1><form action=\"/auth/pwd/tencent/login\" method=\"post\">"
    "<input name=\"username\"><input type=\"password\" name=\"password\"></form></body></html>");
// Sent with status 200 when a MIS session is missing, so a client has to recognise it by its
// content.
const QByteArray kMisLoginPage = QByteArrayLiteral(
    "<html><body><p>请先登录</p><form action=\"/mis/login.do\"><input type=\"password\" name=\"password\">"
    "<button>login</button></form></body></html>");

// Gives the first cookie of that name, or an empty string. The split is at the first "=", so a
// value may contain further ones.
QString cookieValue(const RecordedRequest &request, const QString &name)
{
    for (const QByteArray &pair : request.header("cookie").split(';')) {
        const QByteArray trimmed = pair.trimmed();
        const qsizetype equals = trimmed.indexOf('=');
        if (equals > 0 && QString::fromUtf8(trimmed.left(equals)) == name)
            return QString::fromUtf8(trimmed.mid(equals + 1));
    }
    return {};
}

// The user of the first cookie of that name that names a live session.
QString sessionUser(const QHash<QString, QString> &sessions, const RecordedRequest &request, const QString &name)
{
    // Goes on past a cookie whose session is unknown: with "JSESSIONID=old; JSESSIONID=s3" the
    // user of s3 is found. cookieValue() would stop at "old".
    for (const QByteArray &pair : request.header("cookie").split(';')) {
        const QByteArray trimmed = pair.trimmed();
        const qsizetype equals = trimmed.indexOf('=');
        if (equals > 0 && QString::fromUtf8(trimmed.left(equals)) == name) {
            const QString user = sessions.value(QString::fromUtf8(trimmed.mid(equals + 1)));
            if (!user.isEmpty())
                return user;
        }
    }
    return {};
}

QString queryValue(const RecordedRequest &request, const QString &name)
{
    // The value comes back percent-decoded, and empty when the parameter is absent.
    return QUrlQuery(request.url).queryItemValue(name, QUrl::FullyDecoded);
}

void html(const std::shared_ptr<FakeExchange> &exchange, const QByteArray &body, FakeHeaders extra = {})
{
    extra.prepend({"Content-Type", kHtml});
    exchange->respond(200, extra, body);
}

void json(const std::shared_ptr<FakeExchange> &exchange, const QJsonObject &object)
{
    exchange->respond(200, {{"Content-Type", kJson}}, QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// DER of a non-negative integer given as big-endian bytes: leading zeros
// dropped, a zero byte put in front of a set high bit.
QByteArray derLength(qsizetype length)
{
    // Lengths below 128 take the short form, a single byte.
    if (length < 0x80)
        return QByteArray(1, char(length));
    // Longer ones take a byte with the high bit set that counts the length bytes, then those
    // bytes, highest first. 300 is 0x012c and becomes 82 01 2c.
    QByteArray digits;
    for (qsizetype n = length; n > 0; n >>= 8)
        digits.prepend(char(n & 0xff));
    return QByteArray(1, char(0x80 | digits.size())) + digits;
}

QByteArray derElement(char tag, const QByteArray &content)
{
    return QByteArray(1, tag) + derLength(content.size()) + content;
}

// Needs at least one byte, since the first is read unconditionally; the loop keeps the last byte,
// so zero encodes as 02 01 00. The added zero matters because DER integers are signed: a 32-byte
// coordinate that starts with 0x9f would read as negative, and so takes 33 content bytes.
QByteArray derInteger(QByteArray bytes)
{
    while (bytes.size() > 1 && bytes[0] == '\0')
        bytes.remove(0, 1);
    if (static_cast<unsigned char>(bytes[0]) & 0x80)
        bytes.prepend('\0');
    return derElement(0x02, bytes);
}

} // namespace

// The one course has two meetings in a single Time cell, parted by a line break, so a parser has
// to split the cell.
const char FakeZuviUniversity::kTimetableHtml[] = R"(<!DOCTYPE html>
<html><head><title>My Timetable</title></head><body>
<div class="profile">
  <div class="studentid">Student ID: <span>2230026001</span></div>
  <div class="name">Name: <span>张三</span></div>
</div>
<form><select id="semesterList" name="semester">
  <option value="2026-2027-1" selected="selected">2026-2027 Semester 1</option>
</select></form>
<table class="tablestyle-2" width="100%">
  <tr><th>Section</th><th>Category</th><th>Course Code</th><th>Course Title</th><th>Teacher</th>
      <th>Time</th><th>Room</th><th>Units</th><th>Remark</th></tr>
  <tr><th>1001</th><td>Major Required</td><td>COMP3003</td><td>Data Structures</td><td>Dr. LI Ming</td>
      <td>Mon 8:00-9:50<br/>Wed 10:00-11:50</td><td>T1-101</td><td>3</td><td>&nbsp;</td></tr>
</table></body></html>)";

// Covers the same course as the timetable, with times on a 12-hour clock and one heading in
// capitals.
const char FakeZuviUniversity::kExamHtml[] = R"(<html><body>
<table border="1">
  <tr><th>Course Code</th><th>COURSE TITLE</th><th>Exam Date</th><th>Exam Time</th><th>Venue</th>
      <th>Seat No.</th><th>Remarks</th></tr>
  <tr><td>COMP3003</td><td>Data Structures</td><td>16 Dec 2026</td><td>9:00 AM - 11:00 AM</td>
      <td>T1-101</td><td>A12</td><td></td></tr>
</table></body></html>)";

// Owns the OpenSSL key. It is defined here, so the class can hold it by pointer without its
// declaration needing the OpenSSL types.
struct FakeZuviUniversity::Keys {
    EVP_PKEY *pair = nullptr;
    ~Keys() { EVP_PKEY_free(pair); }
};

// Makes a fresh key pair for each instance, then registers the handlers. These capture this, so
// the object must outlive any request that the web may still dispatch to it.
FakeZuviUniversity::FakeZuviUniversity(FakeWeb &web)
    : m_keys(std::make_unique<Keys>()), m_timetableHtml(QString::fromUtf8(kTimetableHtml)),
      m_examLink(QStringLiteral(
          "<a href=\"javascript:void(0)\" onclick=\"openPage('/mis/student/exam/timetable.do')\">考试安排</a>")),
      m_examHtml(QString::fromUtf8(kExamHtml))
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    // The pair pointer starts out null, which makes OpenSSL allocate the key; Keys frees it later.
    // A failure ends the test process, since no login could work without a key.
    if (!ctx || EVP_PKEY_keygen_init(ctx) <= 0 || EVP_PKEY_generate(ctx, &m_keys->pair) <= 0)
        qFatal("fake university: cannot make an SM2 key pair");
    EVP_PKEY_CTX_free(ctx);

    // The icon is the path that the portal serves the photo under, so a client can follow it from
    // the account data.
    m_account = QJsonObject{{"username", "张三"}, {"deptname", "计算机科学"}, {"jobs", "学生"},
                            {"icon", kPhotoPath},  {"userid", 4242}};
    using E = std::shared_ptr<FakeExchange>;
    web.on(kSso + QStringLiteral("/"), [this](const E &e) { handleSsoRoot(e); });
    web.on(kSso + QStringLiteral("/login"), [](const E &e) { html(e, kSsoLoginPage); });
    web.on(kSso + QStringLiteral("/auth/flow/login/getSm2PubK"), [this](const E &e) { handleKey(e); });
    web.on(kSso + QStringLiteral("/auth/pwd/tencent/login"), [this](const E &e) { handleLogin(e); });
    // The service id is part of the path here. It is passed along so that handleServiceLogin() can
    // compare it with the query.
    for (const QString &id : {kMisServiceId, kPortalServiceId})
        web.on(kSso + QStringLiteral("/auth/sso/login/") + id, [this, id](const E &e) { handleServiceLogin(e, id); });
    // This address names no service in its path, and the empty id turns that comparison off.
    web.on(kSso + QStringLiteral("/auth/sso/ssoLogin"), [this](const E &e) { handleServiceLogin(e, {}); });
    web.on(kSso + QStringLiteral("/auth/sso/handover"), [this](const E &e) { handleHandover(e); });
    web.on(kMis + QStringLiteral("/mis/sso/ticket"), [this](const E &e) { handleTicket(e, kMisServiceId); });
    for (const QString &path : {QStringLiteral("/mis/usr/index.do"), kTimetablePath, kExamPath})
        web.on(kMis + path, [this](const E &e) { handleMisPage(e); });
    web.on(kPortal + QStringLiteral("/wui/ticket"), [this](const E &e) { handleTicket(e, kPortalServiceId); });
    // One handler serves all these paths and tells them apart itself. A path added here without a
    // branch in handlePortal() would be answered with the photo.
    for (const QString &path : {QStringLiteral("/"), QStringLiteral("/wui/index.html"),
                                QStringLiteral("/api/hrm/login/getAccountList"),
                                QStringLiteral("/api/hrm/resource/getResourceCard"), kPhotoPath})
        web.on(kPortal + path, [this](const E &e) { handlePortal(e); });
    setPhoto(QByteArray("\x89PNG fake photo", 14), "image/png");
}

// Defaulted here, where Keys is complete, because destroying the owning pointer needs the full
// type.
FakeZuviUniversity::~FakeZuviUniversity() = default;

// Adding the same name again replaces its password. Until a user is added, no login can match.
void FakeZuviUniversity::addUser(const QString &username, const QString &password)
{
    m_passwords.insert(username, password);
}

void FakeZuviUniversity::setPhoto(QByteArray bytes, QByteArray contentType)
{
    m_photo = std::move(bytes);
    m_photoType = std::move(contentType);
}

// Returns 128 hex digits, X then Y.
QString FakeZuviUniversity::publicKeyHex() const
{
    unsigned char point[65];
    std::size_t length = 0;
    // An uncompressed point is the byte 0x04 followed by two 32-byte coordinates, 65 bytes in all.
    // The marker is checked here and left out of the result.
    if (EVP_PKEY_get_octet_string_param(m_keys->pair, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length) <= 0
        || length != 65 || point[0] != 0x04)
        qFatal("fake university: cannot read the public key");
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(point + 1), 64).toHex());
}

// Gives nothing both for text of the wrong shape, which includes upper-case hex, and for text that
// was encrypted to another key or altered, which OpenSSL's check against C3 rejects. handleLogin()
// therefore sees one kind of failure: no password.
std::optional<QByteArray> FakeZuviUniversity::decrypt(const QString &hex) const
{
    // The layout of the posted text: "04", then 64 hex digits each of x1, y1
    // and C3, then C2; OpenSSL takes the DER form instead.
    static const QRegularExpression layout(QStringLiteral("^04([0-9a-f]{64})([0-9a-f]{64})([0-9a-f]{64})([0-9a-f]+)$"));
    const QRegularExpressionMatch match = layout.match(hex);
    // The pattern lets C2 have an odd number of digits, which cannot be whole bytes.
    if (!match.hasMatch() || match.captured(4).size() % 2 != 0)
        return std::nullopt;
    auto bytes = [&](int n) { return QByteArray::fromHex(match.captured(n).toLatin1()); };
    // The DER form is a sequence (0x30) of x1 and y1 as integers, then C3 and C2 as octet strings
    // (0x04). The coordinates need derInteger() because their fixed 32 bytes may start with zeros
    // or a high bit.
    const QByteArray der = derElement(
        0x30, derInteger(bytes(1)) + derInteger(bytes(2)) + derElement(0x04, bytes(3)) + derElement(0x04, bytes(4)));

    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, m_keys->pair, nullptr);
    std::optional<QByteArray> plain;
    std::size_t length = 0;
    const auto *in = reinterpret_cast<const unsigned char *>(der.constData());
    // The first call, without an output buffer, only reports how much room is needed. That may
    // exceed the plain text, so the second call's length decides what is kept.
    if (ctx && EVP_PKEY_decrypt_init(ctx) > 0 && EVP_PKEY_decrypt(ctx, nullptr, &length, in, der.size()) > 0) {
        QByteArray out(qsizetype(length), '\0');
        if (EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char *>(out.data()), &length, in, der.size()) > 0)
            plain = out.left(qsizetype(length));
    }
    EVP_PKEY_CTX_free(ctx);
    return plain;
}

// Opens a sign-on session unless the request already carries a known one, in which case no cookie
// is set again.
void FakeZuviUniversity::handleSsoRoot(const std::shared_ptr<FakeExchange> &exchange)
{
    FakeHeaders headers;
    if (!m_ssoUsers.contains(cookieValue(exchange->request(), QStringLiteral("SSO_SID")))) {
        const QString sid = QStringLiteral("sso-%1").arg(m_next++);
        // An empty user marks a session that exists but is not signed in. handleLogin() asks only
        // that it exists, while handleServiceLogin() needs a user in it.
        m_ssoUsers.insert(sid, QString());
        // The Domain attribute makes the cookie travel to the other zuvi.test hosts too.
        headers.append({"Set-Cookie", "SSO_SID=" + sid.toUtf8() + "; Domain=.zuvi.test; Path=/; Secure; HttpOnly"});
        for (const QByteArray &line : m_rootCookies)
            headers.append({"Set-Cookie", line});
    }
    html(exchange, kSsoLoginPage, headers);
}

void FakeZuviUniversity::handleKey(const std::shared_ptr<FakeExchange> &exchange)
{
    // A key set in m_servedKey goes out in place of the real one, while decrypt() keeps using the
    // real pair.
    json(exchange, QJsonObject{{"code", 200}, {"data", m_servedKey.value_or(publicKeyHex())}});
}

// Records each attempt, however malformed, before judging it. The HTTP status is 200 whether the
// login succeeds or not, and the outcome is in the "data" member.
void FakeZuviUniversity::handleLogin(const std::shared_ptr<FakeExchange> &exchange)
{
    const RecordedRequest &request = exchange->request();
    const std::optional<JsonValue> body = JsonValue::parse(request.body);
    LoginAttempt attempt;
    const QString sid = cookieValue(request, QStringLiteral("SSO_SID"));
    attempt.hadSsoCookie = m_ssoUsers.contains(sid);
    if (body) {
        for (const auto &member : body->members())
            attempt.memberOrder << member.first;
        attempt.userName = (*body)[u"userName"].toString();
        attempt.randomP = (*body)[u"randomP"].toString();
        if (const auto plain = decrypt((*body)[u"password"].toString()))
            attempt.password = QString::fromUtf8(*plain);
    }
    m_attempts.append(attempt);

    // Accepts "0.", five decimal digits and at least one lower-case hex digit, such as 0.12345ab.
    static const QRegularExpression randomP(QStringLiteral("^0\\.[0-9]{5}[0-9a-f]+$"));
    // The order of the JSON members counts as well as their names. A request that breaks any of
    // these conditions gets the same refusal as a wrong password, and the recorded attempt shows
    // which part was off.
    const bool wellFormed = attempt.hadSsoCookie && request.method == "POST"
        && attempt.memberOrder == QStringList{"userName", "password", "randomP"}
        && randomP.match(attempt.randomP).hasMatch() && attempt.password;
    // The password is read only after wellFormed has shown that there is one.
    const bool passwordMatches =
        wellFormed && m_passwords.contains(attempt.userName) && m_passwords[attempt.userName] == *attempt.password;

    QByteArray data;
    bool signsIn = false;
    // A scripted answer is used up by each attempt, good or bad. Its data is sent as it stands,
    // but it signs the session in only if the password matched too, so a test can announce success
    // without a session behind it.
    if (!m_loginScript.isEmpty()) {
        const LoginAnswer answer = m_loginScript.takeFirst();
        data = answer.data;
        signsIn = answer.signsIn && passwordMatches;
    } else if (passwordMatches) {
        data = R"({"success":true,"message":""})";
        signsIn = true;
    } else {
        data = R"({"success":false,"message":"用户名或密码错误","needVerifyCode":false})";
    }
    // The session is known to exist here, because a match requires the sign-on cookie.
    if (signsIn) {
        m_ssoUsers[sid] = attempt.userName;
        ++m_successfulLogins;
    }
    // The data is pasted in as raw JSON, not quoted, so a script decides the whole value of the
    // member.
    exchange->respond(200, {{"Content-Type", kJson}}, R"({"code":200,"data":)" + data + "}");
}

// Trades a signed-in session for a ticket to one service. Without a user, with an unknown service,
// or when path and query disagree, the client is sent back to the login page.
void FakeZuviUniversity::handleServiceLogin(const std::shared_ptr<FakeExchange> &exchange,
                                            const QString &pathService)
{
    const RecordedRequest &request = exchange->request();
    const QString service = queryValue(request, QStringLiteral("service"));
    // The account name is logged from the still encoded query so that a test can check how the
    // client escaped it. The offset 12 is the length of "accountName=", and the text runs to the
    // end of the query, including any parameters that follow.
    const QString query = request.url.query(QUrl::FullyEncoded);
    const qsizetype account = query.indexOf(u"accountName=");
    m_serviceLogins << service + u' ' + (account < 0 ? QString() : query.mid(account + 12));
    const QString user = m_ssoUsers.value(cookieValue(request, QStringLiteral("SSO_SID")));
    const bool knownService = service == kMisServiceId || service == kPortalServiceId;
    if (user.isEmpty() || !knownService || (!pathService.isEmpty() && pathService != service)) {
        exchange->respond(302, {{"Location", (kSso + QStringLiteral("/login")).toUtf8()}});
        return;
    }
    // Tickets and session ids draw on one counter, so no number is used twice. The ticket is
    // stored as the service, a space and the user, which handleHandover() and handleTicket() take
    // apart again.
    const QString ticket = QStringLiteral("ST-%1").arg(m_next++);
    m_tickets.insert(ticket, service + u' ' + user);
    // The next hop is in a script, not in a Location header, so the client has to read it from the
    // page.
    html(exchange, "<html><head><script>location.replace('/auth/sso/handover?ticket=" + ticket.toUtf8()
                       + "')</script></head><body>正在跳转</body></html>");
}

// Only looks the ticket up, leaving it for handleTicket() to redeem. An unknown ticket is passed
// to the portal address, which then turns it away.
void FakeZuviUniversity::handleHandover(const std::shared_ptr<FakeExchange> &exchange)
{
    const QString ticket = queryValue(exchange->request(), QStringLiteral("ticket"));
    const QString service = m_tickets.value(ticket).section(u' ', 0, 0);
    const QString target = service == kMisServiceId ? kMis + QStringLiteral("/mis/sso/ticket") : kPortal + QStringLiteral("/wui/ticket");
    html(exchange, "<html><head><meta http-equiv=\"refresh\" content=\"0;url=" + target.toUtf8()
                       + "?ticket=" + ticket.toUtf8() + "\"></head></html>");
}

void FakeZuviUniversity::handleTicket(const std::shared_ptr<FakeExchange> &exchange, const QString &service)
{
    const QString ticket = queryValue(exchange->request(), QStringLiteral("ticket"));
    // Taking the ticket out makes it good for one use. One presented to the wrong service is spent
    // as well.
    const QString issued = m_tickets.take(ticket);
    if (issued.section(u' ', 0, 0) != service) {
        exchange->respond(302, {{"Location", (kSso + QStringLiteral("/login")).toUtf8()}});
        return;
    }
    // Takes all that follows the first space, so a user name may contain spaces while a service id
    // may not.
    const QString user = issued.section(u' ', 1);
    const QString sid = QStringLiteral("s%1").arg(m_next++);
    if (service == kMisServiceId) {
        m_misUsers.insert(sid, user);
        // The MIS cookie is limited to /mis, whereas the portal's below covers its whole host.
        // Neither names a domain, so each stays with the host that set it.
        exchange->respond(302, {{"Set-Cookie", "JSESSIONID=" + sid.toUtf8() + "; Path=/mis; Secure; HttpOnly"},
                                {"Location", "/mis/usr/index.do"}});
    } else {
        m_portalUsers.insert(sid, user);
        exchange->respond(302, {{"Set-Cookie", "ecology_JSessionid=" + sid.toUtf8() + "; Path=/; Secure; HttpOnly"},
                                {"Location", "/wui/index.html"}});
    }
}

void FakeZuviUniversity::handleMisPage(const std::shared_ptr<FakeExchange> &exchange)
{
    const RecordedRequest &request = exchange->request();
    const QString path = request.path();
    QList<int> *script = path == kTimetablePath ? &m_timetableStatuses
                         : path == kExamPath    ? &m_examStatuses
                                                : nullptr;
    // Scripted statuses come before the session check and are used up one per request, so a test
    // can make a page fail a set number of times, signed in or not. The index page has no script.
    if (script && !script->isEmpty()) {
        exchange->respond(script->takeFirst(), {{"Content-Type", kHtml}}, "<html><body>error</body></html>");
        return;
    }
    if (sessionUser(m_misUsers, request, QStringLiteral("JSESSIONID")).isEmpty()) {
        html(exchange, kMisLoginPage);
        return;
    }
    if (path == kTimetablePath)
        html(exchange, m_timetableHtml.toUtf8());
    else if (path == kExamPath)
        html(exchange, m_examHtml.toUtf8());
    else
        html(exchange, "<html><head><title>ZUVI MIS</title></head><body><div>" + m_examLink.toUtf8()
                           + "</div></body></html>");
}

// The index page is the same for everybody, so the sign-in state shows only in the API answers and
// the photo.
void FakeZuviUniversity::handlePortal(const std::shared_ptr<FakeExchange> &exchange)
{
    const RecordedRequest &request = exchange->request();
    const QString path = request.path();
    const bool signedIn = !sessionUser(m_portalUsers, request, QStringLiteral("ecology_JSessionid")).isEmpty();
    if (path == u"/") {
        exchange->respond(302, {{"Location", "/wui/index.html"}});
    } else if (path == u"/wui/index.html") {
        html(exchange, "<html><body><div id=\"container\"></div></body></html>");
    } else if (path == u"/api/hrm/login/getAccountList") {
        // Without a session the status is still 200, with "0" and an empty object in the body.
        json(exchange, signedIn ? QJsonObject{{"status", m_accountStatus}, {"data", m_account}}
                                : QJsonObject{{"status", "0"}, {"data", QJsonObject()}});
    } else if (path == u"/api/hrm/resource/getResourceCard") {
        // The card needs both a session and a card set by the test; lacking either, the answer is
        // an HTML error page, not JSON.
        if (signedIn && m_card)
            exchange->respond(200, {{"Content-Type", kJson}}, *m_card);
        else
            exchange->respond(500, {{"Content-Type", kHtml}}, "<html>error</html>");
    } else if (signedIn) {
        // The photo path is the one route left. Without a session it redirects to the index page,
        // so a client that follows ends up with HTML instead of an image.
        exchange->respond(200, {{"Content-Type", m_photoType}}, m_photo);
    } else {
        exchange->respond(302, {{"Location", "/wui/index.html"}});
    }
}

} // namespace velmira::test
