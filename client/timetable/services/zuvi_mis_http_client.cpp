// The operations of the university-system client: timetable and exam
// timetable from the MIS, profile and photo from the portal, and the hand-over
// of the MIS and portal sessions to the embedded browser.

#include "timetable/services/zuvi_mis_http_client.h"

#include "config/app_config.h"
#include "core/ecma_regex.h"
#include "core/format_error.h"
#include "core/html_document.h"
#include "services/network_retry.h"
#include "timetable/services/zuvi_mis_core.h"

#include <QUrlQuery>

namespace velmira {

using namespace zuvi_mis;

namespace {

// Five times 1024 times 1024 bytes, set as the response limit of the photo request.
constexpr qint64 kMaxPhotoBytes = 5'242'880;
constexpr qsizetype kMaxIconLength = 2048;
// Limits for cookies reported by the embedded browser. They count UTF-16 units of the QString, not
// bytes, and reconcileNow() skips a longer cookie whole instead of cutting it.
constexpr qsizetype kMaxReportedNameLength = 256;
constexpr qsizetype kMaxReportedValueLength = 8192;

// makeCore() installs this as a default header of the transport; the header lists built in this
// file name no user agent of their own.
const QByteArray kUserAgent = QByteArrayLiteral(
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/145.0.0.0 Safari/537.36 Edg/145.0.0.0");

HttpHeaders portalApiHeaders(const Core &core)
{
    return {
        {QByteArrayLiteral("accept"), QByteArrayLiteral("*/*")},
        {QByteArrayLiteral("X-Requested-With"), QByteArrayLiteral("XMLHttpRequest")},
        {QByteArrayLiteral("referer"), (core.portalBaseUrl + QStringLiteral("/wui/index.html")).toUtf8()},
    };
}

// ---- Timetable ------------------------------------------------------------------

QCoro::Task<Response> requestTimetable(CorePtr core)
{
    // Turns a refused status into an exception but returns whatever a 2xx answer holds. A login
    // page delivered with status 200 therefore comes back as a normal response, and the caller has
    // to test for it.
    Request page;
    page.uri = QUrl(core->misBaseUrl + QStringLiteral("/mis/student/tts/timetable_min.do"));
    page.headers = {
        {QByteArrayLiteral("X-Requested-With"), QByteArrayLiteral("XMLHttpRequest")},
        {QByteArrayLiteral("referer"), (core->misBaseUrl + QStringLiteral("/mis/usr/index.do")).toUtf8()},
        {QByteArrayLiteral("accept"), QByteArrayLiteral("*/*")},
    };
    const Response response = co_await request(core, std::move(page));
    if (response.statusCode < 200 || response.statusCode > 299)
        throw statusFailure(QStringLiteral("课表"), response.statusCode, true);
    co_return response;
}

// Makes at most two attempts. The first uses whatever session ensureSession() finds or opens; if
// the answer shows that the login has lapsed, the session is rebuilt by force and the page is
// requested once more.
QCoro::Task<TimetableData> fetchTimetableNow(CorePtr core, QString password, QString username)
{
    co_await ensureSession(core, OfficialWebTarget::mis, password, username);
    for (int attempt = 0;; ++attempt) {
        // Stays empty when the request failed in a way that asks for a rebuild. The rebuild
        // awaits, which C++ forbids inside a catch handler, so the handler only falls through and
        // the work is done below it.
        std::optional<Response> page;
        try {
            page = co_await requestTimetable(core);
        } catch (const ZuviMisException &error) {
            // On the second attempt even a failure that asks for a rebuild goes to the caller,
            // which keeps the loop finite.
            if (!error.needsSessionRebuild() || attempt > 0)
                throw;
        }
        if (page && !timetableResponseNeedsSessionRebuild(*core, *page)) {
            const TimetableData timetable = TimetableData::fromHtml(page->body);
            // A page without a single course counts as unreadable, so the caller gets an exception
            // here and never an empty timetable.
            if (timetable.courses.isEmpty())
                throw ZuviMisException(message::kTimetableUnreadable, true);
            co_return timetable;
        }
        // Lowered before the throw as well, so that a later call does not start from a flag that
        // still claims an open MIS session.
        core->misSessionValid = false;
        if (attempt > 0)
            throw ZuviMisException(message::kMisLoginExpired, true, true);
        co_await ensureSession(core, OfficialWebTarget::mis, password, username, true);
    }
}

// ---- Exam timetable -------------------------------------------------------------

std::optional<ZuviMisException> examTimetableStatusError(int status, const QString &label)
{
    // Returns the exception instead of throwing it, because needsAnotherExamPass() must first ask
    // it whether a new session could help.
    if (status >= 200 && status <= 299)
        return std::nullopt;
    return statusFailure(QStringLiteral("考试时间") + label, status, true);
}

// The address is taken from the content of a page, so it is requested only if it stays on the MIS
// origin, uses https, carries no user name or password and lies under /mis/. Loosening one of
// these lets page content steer a signed-in request elsewhere.
bool isAllowedExamTimetableUri(const Core &core, const QUrl &uri)
{
    return cookie_rules::hasSameOrigin(uri, core.mis) && uri.scheme().compare(u"https", Qt::CaseInsensitive) == 0
        && uri.userInfo().isEmpty() && uri.path().startsWith(u"/mis/");
}

// The candidates of one attribute, tried in order until one is allowed: the
// whole text when it looks like a plain address, then every quoted run in it
// (a script call with a quoted path).
std::optional<QUrl> firstAllowedCandidate(const Core &core, const QString &text, const QUrl &base)
{
    // Resolves before checking, so relative addresses are judged by where they lead. On a page at
    // /mis/usr/index.do, "../exam/list.do" becomes /mis/exam/list.do and passes the path rule,
    // while "/wui/x" keeps its own path and fails it.
    auto allowed = [&](const QString &candidate) -> std::optional<QUrl> {
        const QUrl resolved = base.resolved(QUrl(candidate, QUrl::TolerantMode));
        if (resolved.isValid() && isAllowedExamTimetableUri(core, resolved))
            return resolved;
        return std::nullopt;
    };
    static const QRegularExpression plainAddress(QStringLiteral("^[A-Za-z0-9_./?&=%:-]+$"));
    const QString trimmed = text.trimmed();
    // The pattern admits no brackets, quotes or spaces. A text such as open('/mis/exam/list.do')
    // therefore skips this step, and the loop below extracts /mis/exam/list.do from between the
    // quotes.
    if (!trimmed.startsWith(u"javascript:", Qt::CaseInsensitive) && !trimmed.startsWith(u'#')
        && plainAddress.match(trimmed).hasMatch()) {
        if (auto uri = allowed(trimmed))
            return uri;
    }
    static const QRegularExpression quoted(QStringLiteral(R"(['"]([^'"]+)['"])"));
    // Matches do not overlap, so f('a','b') yields a and then b, not the comma between them. A
    // quoted run that is not allowed does not end the search; the next one is tried.
    for (auto it = quoted.globalMatch(text); it.hasNext();) {
        const QString candidate = it.next().captured(1).trimmed();
        if (candidate.isEmpty())
            continue;
        if (auto uri = allowed(candidate))
            return uri;
    }
    return std::nullopt;
}

// Walks the links, image-map areas and forms in the order select() gives them and returns the
// first allowed address of an element whose label speaks of an exam timetable. A labelled element
// without an allowed address is passed over, so a later one can still supply it.
std::optional<QUrl> findExamTimetableUri(const Core &core, const QString &html, const QUrl &pageUri)
{
    static const QRegularExpression label = ecmaRegex(
        uR"(exam(?:ination)?\s*time\s*table|exam\s*schedule|考试时间表|考试安排)", QRegularExpression::CaseInsensitiveOption);
    const HtmlDocument document = HtmlDocument::parse(html);
    for (const HtmlElement &element : document.select(u"a, area, form")) {
        // The parts are joined with a space and matched as one text, so a phrase may be spread
        // over neighbours: the text "Exam" with the title "Timetable" gives "Exam Timetable" and
        // matches.
        const QString text = QStringList{element.text(), element.attributeOr(u"title"),
                                         element.attributeOr(u"aria-label"), element.attributeOr(u"name"),
                                         element.attributeOr(u"id")}
                                 .join(u' ');
        if (!label.match(text).hasMatch())
            continue;
        // The order sets the preference: a usable href wins over action, and onclick comes last. A
        // link whose href is only "#" thus still gets its address from the script call.
        for (QStringView attribute : {u"href", u"action", u"onclick"}) {
            const QString value = element.attributeOr(attribute);
            if (value.trimmed().isEmpty())
                continue;
            if (auto uri = firstAllowedCandidate(core, value, pageUri))
                return uri;
        }
    }
    return std::nullopt;
}

// Whether a page of the exam lookup sends the lookup into its second pass (a
// login page, a 401 or a 403); in the last pass it fails instead. Other
// refused statuses fail at once.
bool needsAnotherExamPass(Core &core, const Response &page, const QString &step, const QString &expired, bool last)
{
    // Tested before the status, because a login page can arrive with status 200 and would pass the
    // status check below.
    if (timetableResponseNeedsSessionRebuild(core, page)) {
        core.misSessionValid = false;
        if (last)
            throw ZuviMisException(expired, true, true);
        return true;
    }
    if (const auto error = examTimetableStatusError(page.statusCode, step)) {
        if (!error->needsSessionRebuild() || last)
            throw *error;
        core.misSessionValid = false;
        return true;
    }
    return false;
}

QCoro::Task<ExamTimetableData> fetchExamTimetableNow(CorePtr core, QString password, QString username)
{
    // Each pass starts again from the MIS home page, since the exam address is read from that page
    // and is not kept between passes. The second pass is the last: needsAnotherExamPass() then
    // throws where it would have returned true.
    for (int pass = 0;; ++pass) {
        const bool last = pass > 0;
        // The value of last doubles as the force flag: the first pass may reuse an open session,
        // the second drops the MIS host's cookies and opens a new one.
        co_await ensureSession(core, OfficialWebTarget::mis, password, username, last);
        const Response home = co_await getHtml(core, QUrl(core->misBaseUrl + QStringLiteral("/mis/usr/index.do")));
        if (needsAnotherExamPass(*core, home, QStringLiteral("入口"), message::kMisLoginExpired, last))
            continue;
        // The home page has already passed the login check here, so a missing link is taken as an
        // answer, "unavailable", and not as a sign of a lost session. No second pass is made for
        // it.
        const std::optional<QUrl> examUri = findExamTimetableUri(*core, home.body, home.uri);
        if (!examUri)
            co_return ExamTimetableData{ExamTimetableAvailability::unavailable, {}};

        Request examRequest;
        examRequest.uri = *examUri;
        examRequest.headers = {
            {QByteArrayLiteral("X-Requested-With"), QByteArrayLiteral("XMLHttpRequest")},
            {QByteArrayLiteral("referer"), home.uri.toEncoded()},
            {QByteArrayLiteral("accept"), QByteArrayLiteral("text/html,application/xhtml+xml,*/*")},
        };
        const Response page = co_await request(core, std::move(examRequest));
        if (needsAnotherExamPass(*core, page, QStringLiteral("页面"), message::kExamLoginExpired, last))
            continue;
        co_return ExamTimetableData::fromHtml(page.body);
    }
}

// ---- Portal -------------------------------------------------------------------------

bool isIgnorableCardFailure(const std::exception_ptr &failure)
{
    // Rethrows the stored exception only to sort it by type; nothing leaves this function. The
    // client's own refusals and malformed answers can be ignored, and anything else only if it is
    // a passing network failure.
    try {
        std::rethrow_exception(failure);
    } catch (const ZuviMisException &) {
        return true;
    } catch (const FormatError &) {
        return true;
    } catch (...) {
        return isTransientNetworkFailure(failure);
    }
}

// Builds the profile from two requests of unequal weight. The account list is required, and a bad
// status or an empty profile ends the call; the resource card only adds detail, and most ways it
// can fail leave the profile from the list as it is.
QCoro::Task<PortalAccountProfile> fetchPortalProfileNow(CorePtr core, QString password, QString username)
{
    co_await ensureSession(core, OfficialWebTarget::portal, password, username);
    const JsonValue accounts = co_await requestPortalAccountList(core);
    if (stringOf(accounts[u"status"]) != u"1")
        throw ZuviMisException(message::kPortalProfileFailed);
    PortalAccountProfile profile = PortalAccountProfile::fromPortalJson(mapOf(accounts[u"data"]));
    if (profile.isEmpty())
        throw ZuviMisException(message::kNoPortalAccount);
    // The card is looked up by user id, so without one the profile from the account list is the
    // final result.
    if (!profile.userId)
        co_return profile;

    QUrl cardUrl(core->portalBaseUrl + QStringLiteral("/api/hrm/resource/getResourceCard"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("operation"), QStringLiteral("getResourceBaseView"));
    query.addQueryItem(QStringLiteral("id"), QString::number(*profile.userId));
    query.addQueryItem(QStringLiteral("cmd"), QStringLiteral("getResourceBaseData"));
    cardUrl.setQuery(query);
    // After the try block either card or failure is set, not both. With an ignorable failure card
    // stays empty, the merge is skipped and the caller cannot tell that the card was missing.
    std::optional<JsonValue> card;
    std::exception_ptr failure;
    try {
        card = co_await requestJson(core, QByteArrayLiteral("GET"), cardUrl, std::nullopt, portalApiHeaders(*core));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && !isIgnorableCardFailure(failure))
        std::rethrow_exception(failure);
    if (card)
        profile = profile.mergeResourceCardJson(*card);
    co_return profile;
}

// Turns the icon text of a profile into an address on the portal's own origin, or into nothing. A
// path such as "/img/a.jpg" is resolved against the portal, "//host/a.jpg" gets https, and the
// result must still pass the origin check at the end.
std::optional<QUrl> resolvePortalAvatarUri(const Core &core, const QString &icon)
{
    const QString text = icon.trimmed();
    if (text.isEmpty() || text.size() > kMaxIconLength)
        return std::nullopt;
    QUrl uri(text, QUrl::TolerantMode);
    if (!uri.isValid() || !uri.userInfo().isEmpty())
        return std::nullopt;
    if (uri.scheme().isEmpty())
        uri = text.startsWith(u"//") ? QUrl(QStringLiteral("https:") + text, QUrl::TolerantMode) : core.portal.resolved(uri);
    // An http address of the portal on the default port is raised to https instead of being
    // refused. With port 8080 it stays http and then fails the origin check against the https
    // portal.
    if (uri.scheme().compare(u"http", Qt::CaseInsensitive) == 0
        && uri.host().compare(core.portal.host(), Qt::CaseInsensitive) == 0 && (uri.port() == -1 || uri.port() == 80)) {
        uri.setScheme(QStringLiteral("https"));
        // Clears an explicit port 80, which would otherwise stay in the https address and make it
        // a different origin. QUrl uses -1 for "no port given".
        uri.setPort(-1);
    }
    if (!uri.isValid() || !uri.userInfo().isEmpty() || !cookie_rules::hasSameOrigin(uri, core.portal))
        return std::nullopt;
    return uri;
}

// No photo, and no session opened, for an icon outside the portal.
QCoro::Task<std::optional<QByteArray>> fetchPortalPhotoNow(CorePtr core, std::optional<QUrl> photoUri,
                                                           QString password, QString username)
{
    if (!photoUri)
        co_return std::nullopt;
    co_await ensureSession(core, OfficialWebTarget::portal, password, username);
    Request photo;
    photo.uri = *photoUri;
    photo.headers = {
        {QByteArrayLiteral("accept"), QByteArrayLiteral("image/avif,image/webp,image/*,*/*;q=0.8")},
        {QByteArrayLiteral("referer"), (core->portalBaseUrl + QStringLiteral("/wui/index.html")).toUtf8()},
    };
    // Bounds the answer at the request itself, so the limit does not depend on a check after the
    // whole body has been read into this function.
    photo.maxResponseBytes = kMaxPhotoBytes;
    const Response response = co_await request(core, std::move(photo));
    if (response.statusCode < 200 || response.statusCode > 299)
        throw ZuviMisException(QStringLiteral("统一门户学生照片加载失败（HTTP %1）。").arg(response.statusCode),
                               isRetryableStatus(response.statusCode));
    // A success status alone is not enough: an HTML page sent with status 200, an answer without a
    // type and an empty body all end here, so the caller gets non-empty bytes declared as an
    // image.
    if (!response.mimeType || !response.mimeType->startsWith(u"image/") || response.bodyBytes.isEmpty())
        throw ZuviMisException(message::kPhotoFormat);
    co_return response.bodyBytes;
}

// ---- Official web session -----------------------------------------------------------

QString baseUrlOf(const Core &core, OfficialWebTarget target)
{
    return target == OfficialWebTarget::mis ? core.misBaseUrl : core.portalBaseUrl;
}

// Requires a live cookie stored under exactly the target's host name. A cookie of the wider
// university domain may also be sent to that host but does not count here.
bool hasTargetHostCookie(const Core &core, OfficialWebTarget target)
{
    const QUrl entry = targetEntryUri(core, target);
    const QString host = targetHost(core, target);
    const Instant now = core.clock->now();
    return std::any_of(core.jar.cookies().begin(), core.jar.cookies().end(), [&](const StoredWebCookie &cookie) {
        return cookie.domain == host && cookie.matches(entry, now);
    });
}

// Copies the jar's cookies for the target's entry page into a snapshot for the browser. It is a
// copy of this moment: cookies that change in the jar later do not reach it.
WebSessionSnapshotPtr officialWebSession(const Core &core, OfficialWebTarget target)
{
    const QString baseUrl = baseUrlOf(core, target);
    const QUrl entry = targetEntryUri(core, target);
    const QString host = targetHost(core, target);
    QList<WebSessionCookie> exported;
    // Every exported cookie gets the target's host as its domain, whatever domain the jar held it
    // under. Two cookies that differ only in domain would then be the same cookie to the browser,
    // so they are reduced to one per name and path first.
    for (const StoredWebCookie &kept : mostSpecificPerNameAndPath(core.jar.matching(entry, core.clock->now()), host)) {
        WebSessionCookie cookie;
        cookie.name = kept.name;
        cookie.value = kept.value;
        cookie.domain = host;
        cookie.path = kept.path;
        cookie.hostOnly = true;
        cookie.secure = kept.secure;
        cookie.httpOnly = kept.httpOnly;
        // Travels as a word; sameSiteOf() reads it back when the browser reports its cookies.
        if (kept.sameSite)
            cookie.sameSite = cookieSameSiteName(*kept.sameSite);
        cookie.expiresAt = kept.expiresAt;
        exported.append(std::move(cookie));
    }
    WebSessionSnapshot::Options options;
    options.allowedOrigins = QStringList{baseUrl};
    options.allowedDomains = QStringList{};
    options.useEphemeralSession = true;
    return WebSessionSnapshot::create(baseUrl, std::move(exported), std::move(options));
}

// Opens the session and exports it. If the jar then holds no cookie of the target's own host, the
// session is rebuilt by force once, and if that does not produce one either the call fails.
QCoro::Task<WebSessionSnapshotPtr> prepareOfficialWebSessionNow(CorePtr core, QString password,
                                                                OfficialWebTarget target, QString username)
{
    co_await ensureSession(core, target, password, username);
    WebSessionSnapshotPtr snapshot = officialWebSession(*core, target);
    if (!hasTargetHostCookie(*core, target)) {
        co_await ensureSession(core, target, password, username, true);
        // The first snapshot was taken before the rebuild and holds the old cookies, so it has to
        // be made again.
        snapshot = officialWebSession(*core, target);
    }
    if (!snapshot->cookies().isEmpty() && hasTargetHostCookie(*core, target))
        co_return snapshot;
    throw ZuviMisException(message::kOfficialSessionFailed, true);
}

// Ignores case and surrounding spaces, so " Lax " is read as Lax. An unknown word gives the same
// result as no word: the cookie is stored without the attribute.
std::optional<CookieSameSite> sameSiteOf(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    const QString word = text->trimmed().toLower();
    if (word == u"lax")
        return CookieSameSite::Lax;
    if (word == u"strict")
        return CookieSameSite::Strict;
    if (word == u"none")
        return CookieSameSite::None;
    return std::nullopt;
}

// Takes back the cookies the browser reports for the target's host: only
// secure host-only cookies of exactly that host, and never one that would
// shadow a cookie the jar holds for the SSO or the university's domain.
void reconcileNow(Core &core, const QList<WebSessionCookie> &cookies, OfficialWebTarget target)
{
    const QString host = targetHost(core, target);
    const Instant now = core.clock->now();
    for (const WebSessionCookie &reported : cookies) {
        // Brought to the form that targetHost() returns, lower case and without leading dots,
        // because the comparison below is exact.
        QString domain = reported.domain.trimmed().toLower();
        while (domain.startsWith(u'.'))
            domain.remove(0, 1);
        const QString path = reported.path.trimmed();
        // An entry that breaks one rule is skipped and the others are still taken. An expired
        // cookie is skipped too, not treated as a deletion, so a stored cookie of that name stays
        // in the jar. A cookie without an expiry time passes.
        if (reported.name.isEmpty() || reported.name.size() > kMaxReportedNameLength
            || reported.value.size() > kMaxReportedValueLength || domain != host || !reported.hostOnly
            || !reported.secure || !path.startsWith(u'/') || path.contains(u';')
            || (reported.expiresAt && *reported.expiresAt <= now))
            continue;
        // officialWebSession() hands out wider cookies as host-only ones, so they come back
        // looking like cookies of the host. The jar tells them apart: if a name and path are
        // stored only under another domain, the report is such an echo and is dropped. If the host
        // has its own entry as well, or nobody has one, the reported cookie is taken.
        bool namesake = false;
        bool namesakeOfHost = false;
        for (const StoredWebCookie &stored : core.jar.cookies()) {
            if (stored.name == reported.name && stored.path == path) {
                namesake = true;
                namesakeOfHost = namesakeOfHost || stored.domain == host;
            }
        }
        if (namesake && !namesakeOfHost)
            continue;
        StoredWebCookie taken;
        taken.name = reported.name;
        taken.value = reported.value;
        taken.domain = host;
        taken.path = path;
        // Fixed values are correct here, since the filter above has already refused cookies that
        // are not host-only or not secure.
        taken.hostOnly = true;
        taken.secure = true;
        taken.httpOnly = reported.httpOnly;
        taken.sameSite = sameSiteOf(reported.sameSite);
        taken.expiresAt = reported.expiresAt;
        core.jar.replace(std::move(taken));
    }
}

} // namespace

namespace zuvi_mis {

// Checks the options and builds the state that the operations share. A setting that is refused
// throws out of the client's constructor, so no client exists with unchecked addresses.
CorePtr makeCore(const ZuviMisHttpClient::Options &options)
{
    auto core = std::make_shared<Core>();
    core->ssoBaseUrl = AppConfig::normalizedHttpsBaseUrl(options.ssoBaseUrl, u"ZUVI_SSO_BASE_URL");
    core->misBaseUrl = AppConfig::normalizedHttpsBaseUrl(options.misBaseUrl, u"ZUVI_MIS_BASE_URL");
    core->portalBaseUrl = AppConfig::normalizedHttpsBaseUrl(options.portalBaseUrl, u"ZUVI_PORTAL_BASE_URL");
    // Parsed from the normalized texts, not from the raw options, so the origin checks and the
    // addresses built by appending a path agree on the same base.
    core->sso = QUrl(core->ssoBaseUrl);
    core->mis = QUrl(core->misBaseUrl);
    core->portal = QUrl(core->portalBaseUrl);
    core->cookieDomain = AppConfig::normalizedCookieDomain(options.cookieDomain);
    core->misServiceId = AppConfig::checkedSsoServiceId(options.misServiceId, u"ZUVI_SSO_MIS_SERVICE_ID", 21);
    core->portalServiceId =
        AppConfig::checkedSsoServiceId(options.portalServiceId, u"ZUVI_SSO_PORTAL_SERVICE_ID", 20);
    core->clock = options.clock ? options.clock : &SystemClock::instance();
    core->requestTimeout = options.requestTimeout;
    HttpTransport::Options transport;
    transport.defaultHeaders = {{QByteArrayLiteral("user-agent"), kUserAgent}};
    transport.idleConnectionTimeout = options.idleConnectionTimeout;
    core->http = std::make_unique<HttpTransport>(std::move(transport));
    return core;
}

} // namespace zuvi_mis

// ---- The client -----------------------------------------------------------------------

ZuviMisHttpClient::Options ZuviMisHttpClient::Options::fromAppConfig()
{
    Options options;
    options.ssoBaseUrl = AppConfig::rawZuviSsoBaseUrl();
    options.misBaseUrl = AppConfig::rawZuviMisBaseUrl();
    options.portalBaseUrl = AppConfig::rawZuviPortalBaseUrl();
    options.cookieDomain = AppConfig::rawZuviCookieDomain();
    options.misServiceId = AppConfig::rawZuviSsoMisServiceId();
    options.portalServiceId = AppConfig::rawZuviSsoPortalServiceId();
    return options;
}

ZuviMisHttpClient::ZuviMisHttpClient() : ZuviMisHttpClient(Options::fromAppConfig()) {}

// The state is created here and not replaced in this file, so the methods below use m_core without
// a null check.
ZuviMisHttpClient::ZuviMisHttpClient(Options options) : m_core(makeCore(options)) {}

// Operations still holding the shared state find it closed and reset; the state itself is freed
// when the last of them lets go.
ZuviMisHttpClient::~ZuviMisHttpClient()
{
    dispose();
}

QCoro::Task<TimetableData> ZuviMisHttpClient::fetchTimetable(QString username, QString password)
{
    // Taken before the first suspension: from here on the coroutine works with its own reference
    // and does not touch the client object, which may be gone when it resumes.
    CorePtr core = m_core;
    std::function<QCoro::Task<TimetableData>()> operation = [core, password, username] {
        // The public methods take the user name first, the internal functions the password first.
        // Both are QString, so the compiler does not notice a swap; keep the order in mind in each
        // of these lambdas.
        return fetchTimetableNow(core, password, username);
    };
    co_return co_await serializeSessionOperation(core, std::move(operation));
}

QCoro::Task<ExamTimetableData> ZuviMisHttpClient::fetchExamTimetable(QString username, QString password)
{
    CorePtr core = m_core;
    // Captures by copy, because the operation may have to wait its turn in the queue before it
    // runs.
    std::function<QCoro::Task<ExamTimetableData>()> operation = [core, password, username] {
        return fetchExamTimetableNow(core, password, username);
    };
    co_return co_await serializeSessionOperation(core, std::move(operation));
}

QCoro::Task<PortalAccountProfile> ZuviMisHttpClient::fetchPortalAccountProfile(QString username, QString password)
{
    CorePtr core = m_core;
    std::function<QCoro::Task<PortalAccountProfile>()> operation = [core, password, username] {
        return fetchPortalProfileNow(core, password, username);
    };
    co_return co_await serializeSessionOperation(core, std::move(operation));
}

QCoro::Task<std::optional<QByteArray>> ZuviMisHttpClient::fetchPortalAccountAvatar(QString avatarUrl,
                                                                                   QString username,
                                                                                   QString password)
{
    CorePtr core = m_core;
    // Resolved before queueing, since it needs only the configured portal address and no session.
    // An unusable icon still passes through the queue, where the operation ends with no photo.
    const std::optional<QUrl> photoUri = resolvePortalAvatarUri(*core, avatarUrl);
    std::function<QCoro::Task<std::optional<QByteArray>>()> operation = [core, photoUri, password, username] {
        return fetchPortalPhotoNow(core, photoUri, password, username);
    };
    co_return co_await serializeSessionOperation(core, std::move(operation));
}

QCoro::Task<WebSessionSnapshotPtr> ZuviMisHttpClient::prepareOfficialWebSession(QString username, QString password,
                                                                                OfficialWebTarget target)
{
    CorePtr core = m_core;
    std::function<QCoro::Task<WebSessionSnapshotPtr>()> operation = [core, password, target, username] {
        return prepareOfficialWebSessionNow(core, password, target, username);
    };
    co_return co_await serializeSessionOperation(core, std::move(operation));
}

QCoro::Task<> ZuviMisHttpClient::reconcileOfficialWebSession(QList<WebSessionCookie> cookies,
                                                             OfficialWebTarget target)
{
    // With nothing to take back, the call ends without waiting for a place in the queue.
    if (cookies.isEmpty())
        co_return;
    CorePtr core = m_core;
    // This lambda is itself a coroutine, and its captures live in the lambda object, not in the
    // coroutine frame. The body does not await; an await added before the captures are used would
    // require the lambda object to outlive it.
    std::function<QCoro::Task<>()> operation = [core, cookies, target]() -> QCoro::Task<> {
        reconcileNow(*core, cookies, target);
        co_return;
    };
    co_await serializeSessionOperation(core, std::move(operation));
}

// Closes only the one target: its host's cookies and its flag go, while the remembered SSO user
// stays. The next call for the same user can therefore reopen the target without sending the
// password again.
QCoro::Task<> ZuviMisHttpClient::invalidateOfficialWebSession(OfficialWebTarget target)
{
    CorePtr core = m_core;
    std::function<QCoro::Task<>()> operation = [core, target]() -> QCoro::Task<> {
        invalidateTargetSession(*core, target);
        co_return;
    };
    co_await serializeSessionOperation(core, std::move(operation));
}

// Runs at once instead of through the queue, so it can fall between two awaits of a running
// operation. Raising the generation marks the change for operations begun before it.
void ZuviMisHttpClient::clearSession()
{
    ++m_core->sessionGeneration;
    resetSessionState(*m_core);
}

void ZuviMisHttpClient::dispose()
{
    // Makes repeated calls harmless, which matters because the destructor calls this again after
    // an explicit dispose().
    if (m_core->closed)
        return;
    m_core->closed = true;
    ++m_core->sessionGeneration;
    resetSessionState(*m_core);
    m_core->http->close();
}

} // namespace velmira
