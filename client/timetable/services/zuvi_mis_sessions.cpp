// The SSO login with the SM2-encrypted password, and the MIS and portal
// sessions opened from it through the SSO's service logins.

#include "core/ecma_regex.h"
#include "timetable/services/sm2_password.h"
#include "timetable/services/zuvi_mis_core.h"

#include <QRandomGenerator>

namespace velmira::zuvi_mis {

namespace {

// Counts the pages followed after the first one, so a chain of redirect pages that never reaches
// the MIS or the portal ends after six further requests.
constexpr int kMaxHtmlRedirectPages = 6;

// Fetches the key anew for each login and checks only that a text came back. Whether it is a
// usable key is decided in encryptPassword().
QCoro::Task<QString> loadSm2PublicKey(CorePtr core)
{
    const QUrl keyUrl(core->ssoBaseUrl + QStringLiteral("/auth/flow/login/getSm2PubK"));
    const JsonValue answer = co_await requestJson(core, QByteArrayLiteral("GET"), keyUrl);
    const QString key = stringOf(answer[u"data"]);
    if (key.isEmpty())
        throw ZuviMisException(message::kNoPublicKey, true);
    co_return key;
}

// Neither the password nor its ciphertext may reach a message: the failure
// says only that the login failed.
QString encryptPassword(const QString &password, const QString &keyText)
{
    try {
        // A text that is not a valid key ends with the same retryable message as a missing key.
        // The handler below takes only failures of the encryption itself.
        const std::optional<sm2::PublicKey> key = sm2::PublicKey::fromHex(keyText);
        if (!key)
            throw ZuviMisException(message::kNoPublicKey, true);
        return key->encryptToHex(password.toUtf8());
    } catch (const sm2::Sm2Error &) {
        // Also OpenSSL missing: nothing is sent.
        throw ZuviMisException(message::kLoginFailed);
    }
}

QString serviceIdOf(const Core &core, OfficialWebTarget target)
{
    return target == OfficialWebTarget::mis ? core.misServiceId : core.portalServiceId;
}

// Returns a reference into the core, so callers can both test the flag and assign to it. It must
// not be kept beyond the life of the core.
bool &validityFlag(Core &core, OfficialWebTarget target)
{
    return target == OfficialWebTarget::mis ? core.misSessionValid : core.portalSessionValid;
}

bool isOnTargetOrigin(const Core &core, OfficialWebTarget target, const QUrl &uri)
{
    return target == OfficialWebTarget::mis ? looksLikeMisUri(core, uri) : looksLikePortalUri(core, uri);
}

// Lists the addresses that can lead from the SSO to the target, in the order openSession() tries
// them: the login that names the account, the plain service launch and, for the portal only, its
// own start pages.
QList<QUrl> entriesOf(const Core &core, OfficialWebTarget target, const QString &username)
{
    const QString id = serviceIdOf(core, target);
    const QUrl launch(core.ssoBaseUrl + QStringLiteral("/auth/sso/ssoLogin?service=") + id);
    // The user name is encoded by hand so that it cannot add parameters of its own: "a b&c" is
    // sent as a+b%26c.
    QList<QUrl> entries{
        QUrl(core.ssoBaseUrl + QStringLiteral("/auth/sso/login/") + id + QStringLiteral("?service=") + id
                 + QStringLiteral("&accountName=") + encodeQueryComponent(username),
             QUrl::TolerantMode),
        launch,
    };
    if (target == OfficialWebTarget::portal)
        entries << QUrl(core.portalBaseUrl) << QUrl(core.portalBaseUrl + QStringLiteral("/wui/index.html"));
    return entries;
}

bool isSuccess(int status)
{
    return status >= 200 && status <= 299;
}

// Asks for four things together, because each can hold on a page that is not signed in: a success
// status, the MIS origin, the MIS title text and no sign of a login page.
bool isSignedInMisPage(const Core &core, const Response &page)
{
    return isSuccess(page.statusCode) && looksLikeMisUri(core, page.uri) && page.body.contains(u"ZUVI MIS")
        && !timetableResponseNeedsSessionRebuild(core, page);
}

// Opens the target's session from the SSO session through its entries.
QCoro::Task<> openSession(CorePtr core, OfficialWebTarget target, QString username)
{
    const bool mis = target == OfficialWebTarget::mis;
    for (const QUrl &entry : entriesOf(*core, target, username)) {
        const Response first = co_await getHtml(core, entry);
        const Response reached = co_await followHtmlRedirectPages(core, first);
        // An entry that ends elsewhere, such as on the SSO, only means that the next one is tried.
        // Once an entry reaches the target's origin the outcome is final: the session is confirmed
        // or an exception is thrown, and no further entry is used.
        if (!isOnTargetOrigin(*core, target, reached.uri))
            continue;
        if (mis) {
            // The status of the entry page is not examined, only where it
            // ended and what it shows.
            const Response home = co_await getHtml(core, targetEntryUri(*core, target));
            if (looksLikeMisUri(*core, home.uri) && home.body.contains(u"ZUVI MIS")
                && !timetableResponseNeedsSessionRebuild(*core, home)) {
                core->misSessionValid = true;
                co_return;
            }
            throw ZuviMisException(message::kMisSessionFailed, true);
        }
        const Response index = co_await getHtml(core, targetEntryUri(*core, target));
        if (isSuccess(index.statusCode) && looksLikePortalUri(*core, index.uri)) {
            // The portal's index page alone does not prove a login, so the account list has the
            // last word. The flag is raised only after it names an account.
            const JsonValue accounts = co_await requestPortalAccountList(core);
            if (portalAccountResponseIsAuthenticated(accounts)) {
                core->portalSessionValid = true;
                co_return;
            }
        }
        throw ZuviMisException(message::kPortalSessionFailed, true);
    }
    // Reached when no entry ended on the target. Like the two failures above it is retryable,
    // which ensureSession() takes as the cue for a full login.
    throw ZuviMisException(mis ? message::kMisEntryFailed : message::kPortalEntryFailed, true);
}

// Uses a different proof for each target: the MIS shows its state in the home page, the portal in
// the answer of its account list.
QCoro::Task<bool> probeSession(CorePtr core, OfficialWebTarget target)
{
    if (target == OfficialWebTarget::mis) {
        const Response home = co_await getHtml(core, targetEntryUri(*core, target));
        co_return isSignedInMisPage(*core, home);
    }
    const JsonValue accounts = co_await requestPortalAccountList(core);
    co_return portalAccountResponseIsAuthenticated(accounts);
}

// Whether the target's session is open; a refusal of the client's own counts
// as closed, network failures pass on.
QCoro::Task<bool> hasValidSession(CorePtr core, OfficialWebTarget target)
{
    bool valid = false;
    try {
        valid = co_await probeSession(core, target);
    } catch (const ZuviMisException &) {
        // A changed session is no answer about the target: it passes on.
        ensureActiveSession(*core);
        valid = false;
    }
    // Stores the answer for both outcomes. An exception that passes on skips this line and leaves
    // the flag as it was.
    validityFlag(*core, target) = valid;
    co_return valid;
}

} // namespace

// The one address per target that opening, probing and cookie export share, and from which
// targetHost() takes the host name.
QUrl targetEntryUri(const Core &core, OfficialWebTarget target)
{
    return target == OfficialWebTarget::mis ? QUrl(core.misBaseUrl + QStringLiteral("/mis/usr/index.do"))
                                            : QUrl(core.portalBaseUrl + QStringLiteral("/wui/index.html"));
}

QString targetHost(const Core &core, OfficialWebTarget target)
{
    // The encoded form gives international names in ASCII, and lower case makes the result fit for
    // exact comparison with cookie domains.
    return targetEntryUri(core, target).host(QUrl::FullyEncoded).toLower();
}

bool looksLikeMisUri(const Core &core, const QUrl &uri)
{
    return cookie_rules::hasSameOrigin(uri, core.mis);
}

bool looksLikePortalUri(const Core &core, const QUrl &uri)
{
    return cookie_rules::hasSameOrigin(uri, core.portal);
}

// Tries the cheapest way first. For the same user a flagged session is probed and kept if it
// answers; otherwise the target is reopened from the SSO session; only if that fails in a
// retryable way is the password used. Another user name goes straight to the login.
QCoro::Task<> ensureSession(CorePtr core, OfficialWebTarget target, QString password, QString username,
                            bool forceRebuild)
{
    const bool sameUser = core->ssoUsername == username;
    if (!forceRebuild && sameUser && validityFlag(*core, target)) {
        if (co_await hasValidSession(core, target))
            co_return;
    }
    // A forced rebuild also removes the host's cookies, so that the old session cannot be picked
    // up again. Otherwise only the flag is lowered until openSession() confirms the target.
    if (forceRebuild)
        invalidateTargetSession(*core, target);
    else
        validityFlag(*core, target) = false;
    if (sameUser) {
        try {
            co_await openSession(core, target, username);
            co_return;
        } catch (const ZuviMisException &error) {
            // A retryable failure leaves the handler and continues with the login below; it cannot
            // await from in here. Other failures would not be cured by a login and go to the
            // caller.
            if (!error.retryable())
                throw;
        }
    }
    co_await loginToSso(core, password, username);
    co_await openSession(core, target, username);
}

QCoro::Task<> loginToSso(CorePtr core, QString password, QString username)
{
    // Checked before the reset, so that an operation whose session was changed meanwhile stops
    // before it clears state that is no longer its own.
    ensureActiveSession(*core);
    resetSessionState(*core);
    co_await getHtml(core, QUrl(core->ssoBaseUrl + QStringLiteral("/")));
    const QString key = co_await loadSm2PublicKey(core);
    const JsonValue body = JsonValue::object({
        {QStringLiteral("userName"), JsonValue(username)},
        {QStringLiteral("password"), JsonValue(encryptPassword(password, key))},
        {QStringLiteral("randomP"), JsonValue(randomPayload(*core))},
    });
    const QUrl loginUrl(core->ssoBaseUrl + QStringLiteral("/auth/pwd/tencent/login"));
    const JsonValue answer = co_await requestJson(core, QByteArrayLiteral("POST"), loginUrl, body);
    const JsonValue data = mapOf(answer[u"data"]);
    const QString text = stringOf(data[u"message"]);
    // Only an explicit true counts; a missing field is a failed login. The user name is remembered
    // here and nowhere earlier, since ensureSession() reads it as proof that an SSO login for that
    // user took place.
    if (boolOf(data[u"success"]) == true) {
        core->ssoUsername = username;
        co_return;
    }
    // The server's own words come first, then the hint that a verification code is wanted, and the
    // general message last.
    if (!text.isEmpty())
        throw ZuviMisException(text);
    throw ZuviMisException(boolOf(data[u"needVerifyCode"]) == true ? message::kCaptcha : message::kLoginFailed);
}

// Follows redirects written into the page as script or meta tag, which are not HTTP redirects. It
// returns the last page reached even if that is not a target, so the caller must check where it
// ended.
QCoro::Task<Response> followHtmlRedirectPages(CorePtr core, Response response)
{
    for (int page = 0; page < kMaxHtmlRedirectPages; ++page) {
        // Tested before the page is searched, so that a redirect call in the target's own scripts
        // is not followed.
        if (looksLikeMisUri(*core, response.uri) || looksLikePortalUri(*core, response.uri))
            break;
        const std::optional<QString> path = extractHtmlRedirectPath(response.body);
        if (!path)
            break;
        const QUrl next = response.uri.resolved(QUrl(*path, QUrl::TolerantMode));
        response = co_await getHtml(core, next);
    }
    co_return response;
}

// The order of the patterns decides, not the position in the page: redirect('/a') wins over a meta
// refresh that stands before it. A blank capture moves on to the next pattern.
std::optional<QString> extractHtmlRedirectPath(const QString &html)
{
    if (html.isEmpty())
        return std::nullopt;
    static const QRegularExpression patterns[] = {
        ecmaRegex(uR"(redirect\(['"]([^'"]+)['"]\))", QRegularExpression::CaseInsensitiveOption),
        ecmaRegex(uR"(location\.replace\(['"]([^'"]+)['"]\))", QRegularExpression::CaseInsensitiveOption),
        ecmaRegex(uR"(<meta[^>]*http-equiv=['"]refresh['"][^>]*url=([^'">\s]+))",
                  QRegularExpression::CaseInsensitiveOption),
    };
    for (const QRegularExpression &pattern : patterns) {
        const QRegularExpressionMatch match = pattern.match(html);
        if (match.hasMatch()) {
            const QString capture = match.captured(1).trimmed();
            if (!capture.isEmpty())
                return capture;
        }
    }
    return std::nullopt;
}

bool timetableResponseNeedsSessionRebuild(const Core &core, const Response &response)
{
    // An answer from another origin means the request was led away from the MIS, whatever its
    // content says.
    if (!looksLikeMisUri(core, response.uri))
        return true;
    // The body is lowered once, so a marker added to the list must be written in lower case or it
    // will not match.
    const QString body = response.body.toLower();
    static const QStringView markers[] = {u"/auth/pwd/tencent/login", u"统一身份认证", u"统一认证登录", u"请先登录",
                                          u"登录超时", u"会话已过期", u"session expired", u"session timeout"};
    for (QStringView marker : markers) {
        if (body.contains(marker))
            return true;
    }
    // Catches login forms without a known phrase. All three words are required, since each alone
    // can appear on an ordinary page.
    return body.contains(u"<form") && body.contains(u"password") && body.contains(u"login");
}

QCoro::Task<JsonValue> requestPortalAccountList(CorePtr core)
{
    // The time in milliseconds makes the address differ from call to call, so an earlier answer is
    // not served from a cache.
    const QUrl url(core->portalBaseUrl + QStringLiteral("/api/hrm/login/getAccountList?__random__=")
                   + QString::number(core->clock->now().millis()));
    HttpHeaders headers{
        {QByteArrayLiteral("accept"), QByteArrayLiteral("*/*")},
        {QByteArrayLiteral("X-Requested-With"), QByteArrayLiteral("XMLHttpRequest")},
        {QByteArrayLiteral("referer"), (core->portalBaseUrl + QStringLiteral("/wui/index.html")).toUtf8()},
    };
    co_return co_await requestJson(core, QByteArrayLiteral("GET"), url, std::nullopt, std::move(headers));
}

bool portalAccountResponseIsAuthenticated(const JsonValue &answer)
{
    // Status "1" with empty data still counts as signed out.
    return stringOf(answer[u"status"]) == u"1" && mapOf(answer[u"data"]).size() > 0;
}

void invalidateTargetSession(Core &core, OfficialWebTarget target)
{
    core.jar.removeDomain(targetHost(core, target));
    validityFlag(core, target) = false;
}

QString randomPayload(const Core &core)
{
    // An integer padded to five digits: a fraction printed with five decimals
    // could round up to "1.00000".
    const quint32 fraction = QRandomGenerator::global()->bounded(100000u);
    // With a fraction of 42 and a clock at 255 microseconds the result is "0.00042ff": five padded
    // digits, followed directly by the time in hexadecimal.
    return QStringLiteral("0.%1").arg(fraction, 5, 10, QLatin1Char('0'))
        + QString::number(core.clock->now().micros(), 16);
}

// Encodes byte by byte over UTF-8, so "é" becomes %C3%A9. A space becomes "+", and a real plus
// sign becomes %2B, which keeps the two apart.
QString encodeQueryComponent(const QString &text)
{
    QString out;
    for (const char byte : text.toUtf8()) {
        // Where char is signed, bytes from 0x80 up are negative and would widen to eight
        // hexadecimal digits; the cast keeps them at two.
        const auto c = static_cast<unsigned char>(byte);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
            || c == '_' || c == '~')
            out += QLatin1Char(char(c));
        else if (c == ' ')
            out += u'+';
        else
            out += u'%' + QStringLiteral("%1").arg(uint(c), 2, 16, QLatin1Char('0')).toUpper();
    }
    return out;
}

} // namespace velmira::zuvi_mis
