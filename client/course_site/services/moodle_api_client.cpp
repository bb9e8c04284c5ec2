/*
 * Speaks to the course site's web services over HTTPS: signs a user in for a token, then uses it
 * to read the timeline, courses, course contents and teacher names. Calls go from a thin public
 * method to a coroutine here, through callWebService and postForm to the REST transport, and come
 * back as decoded JSON that a reader function turns into records. The coroutines share one
 * ClientCore, holding addresses, limits, clock and both transports, and own a reference to it.
 * Failures on the way are mostly turned into MoodleApiException, with a flag telling whether
 * another try may help.
 */
#include "course_site/services/moodle_api_client.h"

#include "config/app_config.h"
#include "course_site/models/lenient_json.h"
#include "course_site/services/moodle_client_core.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace velmira {

namespace moodle {

// Timeouts, throttling and server-side failures count as passing conditions; other statuses would
// fail the same way again. So 503 and 429 give true, 404 and 302 give false.
bool isRetryableStatus(int status)
{
    return status == 408 || status == 425 || status == 429 || status >= 500;
}

// Sends one form and returns the answer whatever its HTTP status, so callers must check the status
// themselves. `label` is the start of the timeout and connection messages, which is why callers
// pass a phrase that reads on into them. The parameters are taken by value because the coroutine
// still needs them after its caller's locals may be gone.
QCoro::Task<HttpResponse> postForm(CorePtr core, QUrl url, FormFields fields, QString label, qint64 maxBodyBytes)
{
    HttpRequest request;
    request.method = QByteArrayLiteral("POST");
    request.url = url;
    request.headers = {{QByteArrayLiteral("content-type"),
                        QByteArrayLiteral("application/x-www-form-urlencoded; charset=utf-8")}};
    request.body = fields.encoded();
    // The time limit covers the whole exchange, so a slow but steady answer is cut off too once it
    // is used up.
    request.limits.total = core->requestTimeout;
    request.limits.maxBodyBytes = maxBodyBytes;
    try {
        co_return co_await core->rest->send(std::move(request));
    } catch (const HttpTransportException &e) {
        switch (e.kind()) {
        case HttpTransportException::Kind::Timeout:
            throw MoodleApiException(label + u"请求超时，请稍后重试。"_qs, true);
        case HttpTransportException::Kind::Tls:
            // Not marked for another try: a certificate chain that fails to verify will normally
            // fail again at once.
            throw MoodleApiException(u"Quorel 安全证书链暂不可用，请更新客户端或联系学校。"_qs, false);
        case HttpTransportException::Kind::Socket:
        case HttpTransportException::Kind::Protocol:
        case HttpTransportException::Kind::Aborted:
            throw MoodleApiException(label + u"网络连接失败，请稍后重试。"_qs, true);
        case HttpTransportException::Kind::TooLarge:
            // Nothing a site sends is that long: the answer is unreadable,
            // and asking again would only fetch it again.
            throw MoodleApiException(u"服务端返回了不可解析的 JSON。"_qs, false);
        case HttpTransportException::Kind::HttpStatus:
            break;
        }
        // Reached only for the HttpStatus kind: the transport's own exception passes on unchanged,
        // so callers can see a type other than MoodleApiException.
        throw;
    }
}

// Because of the wrapping, the size check matters as much as the parse error: an empty body
// becomes "[]" with no element, and "1,2" becomes a list of two. Both are rejected, while "null"
// passes as one null value.
QJsonValue decodeDynamicJson(const QByteArray &body)
{
    // QJsonDocument reads only objects and arrays at the top; wrapping the body
    // in a one-element array lets "null", numbers and strings through too.
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson('[' + body + ']', &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1)
        throw MoodleApiException(u"服务端返回了不可解析的 JSON。"_qs);
    return doc.array().first();
}

// For answers that must be an object, such as the token login's; a list, scalar or null throws
// instead of turning into an empty object.
QJsonObject decodeJsonMap(const QByteArray &body)
{
    const QJsonValue value = decodeDynamicJson(body);
    if (!value.isObject())
        throw MoodleApiException(u"服务端返回结构异常。"_qs);
    return value.toObject();
}

// Runs one web-service function and returns its object or list. The checks go from the outside in:
// HTTP status, then JSON syntax, then an error document, then the shape. Scalars and null are
// refused, so callers never have to handle them.
QCoro::Task<QJsonValue> callWebService(CorePtr core, QString function, WsParams parameters, QString token)
{
    const QUrl url(core->baseUrl + u"/webservice/rest/server.php"_qs);
    FormFields form = webServiceForm(token, function, parameters);
    QString label = u"接口 "_qs + function;
    const HttpResponse response = co_await postForm(core, url, std::move(form), std::move(label), kWebServiceMaxBytes);
    if (response.status != 200) {
        throw MoodleApiException(u"接口 %1 调用失败（HTTP %2）。"_qs.arg(function).arg(response.status),
                                 isRetryableStatus(response.status));
    }
    const QJsonValue value = decodeDynamicJson(response.body);
    if (value.isObject()) {
        const QJsonObject document = value.toObject();
        // The site can report a failed call with status 200 and an error object as the body, so
        // the status check above is not enough. Lists skip this test.
        if (isErrorDocument(document))
            throw MoodleApiException(extractWsError(document));
        co_return value;
    }
    if (value.isArray())
        co_return value;
    throw MoodleApiException(u"接口 %1 返回格式异常。"_qs.arg(function));
}

} // namespace moodle

using namespace moodle;

namespace {

// Login takes two requests: the first trades the credentials for a token, the second uses that
// token to ask who the user is. The session is built only after both succeed, so a failing
// site-info call fails the whole login even though a token was issued.
QCoro::Task<AuthSessionPtr> tokenLogin(CorePtr core, QString username, QString password)
{
    FormFields fields;
    fields.set(u"username"_qs, username);
    fields.set(u"password"_qs, password);
    fields.set(u"service"_qs, u"moodle_mobile_app"_qs);
    QUrl loginUrl(core->baseUrl + u"/login/token.php"_qs);
    QString label = u"登录"_qs;
    const HttpResponse response = co_await postForm(core, loginUrl, std::move(fields), std::move(label), kTokenLoginMaxBytes);
    if (response.status != 200) {
        throw MoodleApiException(u"登录接口失败（HTTP %1）。"_qs.arg(response.status),
                                 isRetryableStatus(response.status));
    }
    const QJsonObject document = decodeJsonMap(response.body);
    const QJsonValue tokenValue = document.value(u"token");
    // A token that is missing, blank or not a string ends up as the same empty string, so the
    // single test below covers them all.
    const QString token = tokenValue.isString() ? tokenValue.toString().trimmed() : QString();

    if (token.isEmpty()) {
        const QJsonValue codeValue = document.value(u"errorcode");
        const QString code = codeValue.isString() ? codeValue.toString().trimmed().toLower() : QString();
        const QString message = extractWsError(document, u"未获取到 token，登录失败。"_qs);
        // Only this code means wrong credentials and gets its own exception type, which lets
        // callers tell a bad password from a site problem. The code was trimmed and lower-cased
        // above, so " InvalidLogin" matches as well.
        if (code == u"invalidlogin")
            throw MoodleAuthenticationException(message);
        if (code == u"requirecorrectaccess")
            throw MoodleApiException(u"Quorel 登录地址与学校当前站点不一致，请更新客户端后重试。"_qs);
        throw MoodleApiException(message);
    }

    QString siteInfo = u"core_webservice_get_site_info"_qs;
    WsParams noParameters;
    const QJsonObject info = asJsonMap(co_await callWebService(core, siteInfo, std::move(noParameters), token));
    const QJsonValue fullName = info.value(u"fullname");
    auto session = std::make_shared<AuthSession>();
    session->token = token;
    // A full name that is absent, not text or blank falls back to the login name as typed, so "  "
    // shows the user name.
    session->displayName = fullName.isString() && !fullName.toString().trimmed().isEmpty()
        ? fullName.toString().trimmed()
        : username;
    session->userId = lenient::integer(info.value(u"userid"));
    co_return session;
}

// Supplies only the fetching of one page; collectTimeline decides which cursors to ask for and
// when to stop. The lambda captures the core and token by value, so the fetcher does not depend on
// this function's parameters.
QCoro::Task<std::vector<TimelineItem>> readTimeline(CorePtr core, QString token)
{
    TimelinePageFetcher fetchPage = [core, token](qint64 cursor) {
        return callWebService(core, u"core_calendar_get_action_events_by_timesort"_qs,
                              {{u"timesortfrom"_qs, 0},
                               {u"timesortto"_qs, qint64(4102444800LL)}, // 2100-01-01T00:00:00Z
                               {u"limitnum"_qs, kTimelinePageSize},
                               {u"aftereventid"_qs, cursor}},
                              token);
    };
    co_return co_await collectTimeline(std::move(fetchPage));
}

// Arguments are built as named values before the co_await: GCC 12 mishandles
// temporaries (braced lists above all) in a co_await expression.
QCoro::Task<std::vector<CourseSummary>> readMyCoursesOf(CorePtr core, QString token, qint64 userId)
{
    QString function = u"core_enrol_get_users_courses"_qs;
    WsParams parameters{{u"userid"_qs, userId}};
    co_return readMyCourses(co_await callWebService(core, function, std::move(parameters), token));
}

QCoro::Task<std::vector<RecentCourse>> readRecentCoursesOf(CorePtr core, QString token, qint64 userId)
{
    QString function = u"core_course_get_recent_courses"_qs;
    WsParams parameters{{u"userid"_qs, userId}, {u"limit"_qs, 10}};
    co_return readRecentCourses(co_await callWebService(core, function, std::move(parameters), token));
}

QCoro::Task<std::vector<CourseContentSection>> readContentsOf(CorePtr core, qint64 courseId, QString token)
{
    QString function = u"core_course_get_contents"_qs;
    WsParams parameters{{u"courseid"_qs, courseId}};
    co_return readCourseContents(co_await callWebService(core, function, std::move(parameters), token));
}

QCoro::Task<QStringList> readTeachersOf(CorePtr core, qint64 courseId, QString token)
{
    QString function = u"core_course_get_courses_by_field"_qs;
    // The lookup is by a named field, so the id travels as text: course 42 is sent as field "id"
    // with value "42".
    WsParams parameters{{u"field"_qs, u"id"_qs}, {u"value"_qs, QString::number(courseId)}};
    co_return readCourseTeacherNames(co_await callWebService(core, function, std::move(parameters), token));
}

} // namespace

MoodleApiClient::MoodleApiClient() : MoodleApiClient(Options()) {}

// Options left unset fall back to the application's settings or defaults. A base URL given by the
// caller goes through the same HTTPS normalization, under the setting's name, and can be rejected
// like the setting itself.
MoodleApiClient::MoodleApiClient(Options options) : m_core(std::make_shared<ClientCore>())
{
    m_core->baseUrl = options.baseUrl ? AppConfig::normalizedHttpsBaseUrl(*options.baseUrl, u"QUOREL_BASE_URL")
                                      : AppConfig::quorelBaseUrl();
    // Parsed from the normalized text, so it must come after the assignment above; the two forms
    // have to name the same site.
    m_core->base = QUrl(m_core->baseUrl);
    m_core->cookieDomain = AppConfig::normalizedCookieDomain(
        options.cookieDomain ? *options.cookieDomain : AppConfig::quorelCookieDomain());
    m_core->clock = options.clock ? options.clock : &SystemClock::instance();
    m_core->requestTimeout = options.requestTimeout;
    m_core->uploadStallTimeout = options.uploadStallTimeout;
    m_core->rest = options.makeRestTransport ? options.makeRestTransport() : makeDefaultRestTransport();
    // The request timeout is handed to the default web transport when it is made, whereas REST
    // calls set theirs on each request in postForm.
    m_core->web = options.makeWebTransport ? options.makeWebTransport()
                                           : makeDefaultWebTransport(options.requestTimeout);
}

MoodleApiClient::~MoodleApiClient()
{
    dispose();
}

const QString &MoodleApiClient::baseUrl() const
{
    return m_core->baseUrl;
}

// Not a coroutine itself: the references are copied into the by-value parameters of tokenLogin
// during this call, so the caller's strings need not outlive the returned task. The copied core
// pointer likewise lets the task outlive this object. The fetch methods below work the same way.
QCoro::Task<AuthSessionPtr> MoodleApiClient::loginWithPassword(const QString &username, const QString &password)
{
    return tokenLogin(m_core, username, password);
}

QCoro::Task<std::vector<TimelineItem>> MoodleApiClient::fetchAllTimeline(const QString &token)
{
    return readTimeline(m_core, token);
}

QCoro::Task<std::vector<CourseSummary>> MoodleApiClient::fetchMyCourses(const QString &token, qint64 userId)
{
    return readMyCoursesOf(m_core, token, userId);
}

QCoro::Task<std::vector<RecentCourse>> MoodleApiClient::fetchRecentCourses(const QString &token, qint64 userId)
{
    return readRecentCoursesOf(m_core, token, userId);
}

QCoro::Task<std::vector<CourseContentSection>> MoodleApiClient::fetchCourseContents(qint64 courseId,
                                                                                    const QString &token)
{
    return readContentsOf(m_core, courseId, token);
}

QCoro::Task<QStringList> MoodleApiClient::fetchCourseTeacherNames(qint64 courseId, const QString &token)
{
    return readTeachersOf(m_core, courseId, token);
}

QCoro::Task<QJsonValue> MoodleApiClient::callWebService(const QString &function, const WsParams &parameters,
                                                        const QString &token)
{
    // The qualification is needed: without it the name would find this member instead of the free
    // function.
    return moodle::callWebService(m_core, function, parameters, token);
}

QCoro::Task<WebSessionSnapshotPtr> MoodleApiClient::prepareWebSession(const QString &username,
                                                                      const QString &password)
{
    return moodle::prepareWebSession(m_core, username, password);
}

// Leaves the client usable: it neither sets the disposed flag nor closes a transport, so token
// calls go on working.
void MoodleApiClient::clearWebSession()
{
    moodle::clearWebSession(*m_core);
}

void MoodleApiClient::dispose()
{
    if (m_core->disposed)
        return;
    // Set before the clearing and closing, so that code running as a result of them already sees a
    // disposed client, and a nested dispose returns at once. The core itself stays alive until the
    // last operation holding it lets go.
    m_core->disposed = true;
    moodle::clearWebSession(*m_core);
    m_core->rest->close();
    m_core->web->close();
}

bool MoodleApiClient::isDisposed() const
{
    return m_core->disposed;
}

} // namespace velmira
