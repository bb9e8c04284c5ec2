/*
 * Loads and saves teacher reviews through the gateway. The public list needs no identity, while
 * the student's own review and every write use a device token stored under the school email. A
 * save gets that token from ensureDeviceToken, which enrols the device if none is stored, and a
 * 401 clears the token but keeps the installation id. All requests pass through requestWithRetry,
 * which translates transport failures and leaves the HTTP status to its callers.
 */
#include "campus/services/teacher_review_service.h"

#include "core/format_error.h"
#include "core/json_value.h"
#include "services/installation_id.h"

#include <QRegularExpression>
#include <QUrlQuery>

#include <chrono>

namespace velmira {

namespace {

using namespace std::chrono_literals;

// Applies to each call of requestWithRetry, not to a whole save. A save can make four such calls:
// enrol, write, and after a 401 enrol and write again.
constexpr auto kRequestTimeout = 12s;
// A page holds at most 50 reviews of at most 2,000 characters each.
constexpr qint64 kMaxAnswerBytes = 4 * 1024 * 1024;

// These texts start the message that requireStatus builds, so the list action with status 503
// reads "加载教师评价失败（HTTP 503）。"
const QString kListAction = QStringLiteral("加载教师评价");
const QString kMineAction = QStringLiteral("加载我的评价");
const QString kWriteAction = QStringLiteral("保存教师评价");
const QString kEnrolAction = QStringLiteral("建立评价身份");

// Accepts exactly "tchr_" and 40 lowercase hex digits; an uppercase digit or any extra character
// fails. The key is put into URL paths unescaped, so each public method that takes one calls this
// before building its URL.
void requireValidKey(const QString &reviewKey)
{
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("tchr_[0-9a-f]{40}")));
    if (!pattern.match(reviewKey).hasMatch())
        throw TeacherReviewException(QStringLiteral("教师评价标识无效。"));
}

void requireStatus(const HttpResponse &response, const QString &action, int expected = 200)
{
    if (response.status != expected)
        throw TeacherReviewException(action + QStringLiteral("失败（HTTP %1）。").arg(response.status));
}

// Text that is not JSON gives a FormatError, while valid JSON of another shape, such as an array,
// gives a TeacherReviewException. Callers have to expect both.
JsonValue decodeObject(const HttpResponse &response)
{
    QString error;
    const std::optional<JsonValue> parsed = JsonValue::parse(response.body, &error);
    if (!parsed)
        throw FormatError(QStringLiteral("teacher review answer is not JSON: %1").arg(error));
    if (!parsed->isObject())
        throw TeacherReviewException(QStringLiteral("教师评价响应格式无效。"));
    return *parsed;
}

HttpHeaders acceptJson()
{
    return {{QByteArrayLiteral("Accept"), QByteArrayLiteral("application/json")}};
}

QByteArray bearer(const QString &token)
{
    return "Bearer " + token.toUtf8();
}

QString suspensionMessage(const std::optional<Instant> &until)
{
    if (!until)
        return QStringLiteral("评价功能当前不可用。");
    return QStringLiteral("评价功能已暂停至 ") + formatTeacherReviewMinute(*until) + u'。';
}

} // namespace

// The base class is initialised before m_until, so the message is built from the parameter and not
// from the member.
TeacherReviewSuspendedException::TeacherReviewSuspendedException(std::optional<Instant> suspendedUntil)
    : TeacherReviewException(suspensionMessage(suspendedUntil)), m_until(suspendedUntil)
{
}

TeacherReviewConflictException::TeacherReviewConflictException()
    : TeacherReviewException(QStringLiteral("评价已在其他设备修改，请刷新后重试。"))
{
}

RemoteTeacherReviewService::RemoteTeacherReviewService(SecureUsageSyncStore store,
                                                       AppPackageInfoReader versionReader, Options options)
    : m_store(store),
      m_versionReader(std::move(versionReader)),
      m_gateway(std::move(options))
{
}

RemoteTeacherReviewService::~RemoteTeacherReviewService() = default;

void RemoteTeacherReviewService::dispose()
{
    m_gateway.http->close();
}

// Sets the limits itself, replacing any the caller put into the request. An answer with any status
// is returned normally, because saveReview has to tell 401, 403 and 409 apart. The transport and
// the delay are used through the service's own members, so the service has to stay alive until the
// request ends.
QCoro::Task<HttpResponse> RemoteTeacherReviewService::requestWithRetry(HttpRequest request)
{
    request.limits.total = kRequestTimeout;
    request.limits.maxBodyBytes = kMaxAnswerBytes;
    std::optional<HttpResponse> response;
    try {
        response = co_await sendWithRetry(*m_gateway.http, std::move(request), m_gateway.delay);
    } catch (const HttpTransportException &error) {
        // An answer past the cap is no review answer the client can read.
        if (error.kind() == HttpTransportException::Kind::TooLarge)
            throw TeacherReviewException(QStringLiteral("教师评价响应格式无效。"));
        throw TeacherReviewException(QStringLiteral("教师评价网络连接不稳定，请稍后重试。"));
    }
    co_return std::move(*response);
}

QCoro::Task<TeacherReviewPageData> RemoteTeacherReviewService::loadReviews(QString reviewKey,
                                                                           bool courseLinkedOnly, qint64 offset)
{
    requireValidKey(reviewKey);
    if (offset < 0)
        throw TeacherReviewException(QStringLiteral("教师评价分页参数无效。"));

    QUrl url(m_gateway.baseUrl + QStringLiteral("/v1/directory/public/teachers/") + reviewKey
             + QStringLiteral("/reviews"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("course_linked_only"), courseLinkedOnly ? QStringLiteral("true")
                                                                               : QStringLiteral("false"));
    query.addQueryItem(QStringLiteral("offset"), QString::number(offset));
    query.addQueryItem(QStringLiteral("limit"), QString::number(kPageSize));
    url.setQuery(query);

    HttpRequest request;
    request.url = url;
    request.headers = acceptJson();
    const HttpResponse response = co_await requestWithRetry(std::move(request));
    requireStatus(response, kListAction);
    co_return TeacherReviewPageData::fromJson(decodeObject(response));
}

QCoro::Task<TeacherReviewMineState> RemoteTeacherReviewService::loadMine(QString username, QString reviewKey)
{
    requireValidKey(reviewKey);
    // The email is the key of the device record, so loadMine and saveReview have to derive it the
    // same way to share one token.
    const QString email = schoolEmailForUsername(username);
    const std::optional<UsageSyncDeviceRecord> record = co_await m_store.loadDevice(email);
    // Never enrolled (or the token was refused): nothing to ask about.
    if (!record || !record->deviceToken || record->deviceToken->isEmpty())
        co_return TeacherReviewMineState::mayReview();

    HttpRequest request;
    request.url =
        QUrl(m_gateway.baseUrl + QStringLiteral("/v1/teacher-reviews/") + reviewKey + QStringLiteral("/mine"));
    request.headers = {{QByteArrayLiteral("Authorization"), bearer(*record->deviceToken)}};
    request.headers += acceptJson();
    const HttpResponse response = co_await requestWithRetry(std::move(request));
    // A refused token is not reported as an error. The stored token is cleared before answering,
    // so the next loadMine returns early without sending a request, and the student can still
    // start a review.
    if (response.status == 401) {
        // The next write enrols again under the same installation id.
        co_await m_store.saveDevice(email, UsageSyncDeviceRecord{record->installationId, std::nullopt});
        co_return TeacherReviewMineState::mayReview();
    }
    requireStatus(response, kMineAction);
    co_return TeacherReviewMineState::fromJson(decodeObject(response));
}

// Returns the stored token without a request if there is one, otherwise enrols the device and
// stores the new token. The record is saved twice on that path: first with the installation id
// alone, then with the token.
QCoro::Task<QString> RemoteTeacherReviewService::ensureDeviceToken(QString email)
{
    std::optional<UsageSyncDeviceRecord> stored = co_await m_store.loadDevice(email);
    if (stored && stored->deviceToken)
        co_return *stored->deviceToken;

    GatewayInstallationMetadata metadata;
    try {
        // Read before anything is stored or sent, so a failure here leaves the device record as it
        // was. The exception is translated so that callers see this service's own type.
        metadata = gatewayInstallationMetadata(m_versionReader);
    } catch (const UsageSyncException &failure) {
        throw TeacherReviewException(failure.message());
    }
    // An existing record without a token keeps its installation id, so a repeated enrolment names
    // the same installation. A new id is made only when there is no record at all.
    const UsageSyncDeviceRecord record = stored ? *stored : UsageSyncDeviceRecord{createInstallationId(), std::nullopt};
    // Stored before anything is sent, so a failed enrolment keeps the id.
    co_await m_store.saveDevice(email, record);

    HttpRequest request;
    request.method = QByteArrayLiteral("POST");
    request.url = QUrl(m_gateway.baseUrl + QStringLiteral("/v1/enrollment"));
    request.headers = {{QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")}};
    request.headers += acceptJson();
    request.body = gatewayEnrolmentBody(email, record.installationId, metadata, TeacherReviewDraft::kConsentVersion);
    const HttpResponse response = co_await requestWithRetry(std::move(request));
    // Enrolment succeeds only with 201; even a 200 is reported as a failure.
    requireStatus(response, kEnrolAction, 201);
    const JsonValue answer = decodeObject(response);
    const JsonValue &token = answer.value(u"device_token");
    // Checked before saving, so an unusable answer never gets stored. The record then still holds
    // the id without a token, and the next save tries to enrol again.
    if (!token.isString() || !hasGatewayDeviceTokenPrefix(token.toString()))
        throw TeacherReviewException(QStringLiteral("服务端没有返回有效设备身份。"));
    co_await m_store.saveDevice(email, UsageSyncDeviceRecord{record.installationId, token.toString()});
    co_return token.toString();
}

// Clears only the token. The installation id stays for the next enrolment, and an email without a
// record is left without one.
QCoro::Task<> RemoteTeacherReviewService::forgetDeviceToken(QString email)
{
    const std::optional<UsageSyncDeviceRecord> record = co_await m_store.loadDevice(email);
    if (record)
        co_await m_store.saveDevice(email, UsageSyncDeviceRecord{record->installationId, std::nullopt});
}

// Returns the answer whatever its status, as saveReview decides what a refusal means.
QCoro::Task<HttpResponse> RemoteTeacherReviewService::writeReview(QString reviewKey, QString token, QByteArray body)
{
    HttpRequest request;
    request.method = QByteArrayLiteral("PUT");
    request.url = QUrl(m_gateway.baseUrl + QStringLiteral("/v1/teacher-reviews/") + reviewKey);
    request.headers = {{QByteArrayLiteral("Authorization"), bearer(token)},
                       {QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")}};
    request.headers += acceptJson();
    request.body = std::move(body);
    co_return co_await requestWithRetry(std::move(request));
}

QCoro::Task<TeacherReviewMineState> RemoteTeacherReviewService::saveReview(QString username, QString reviewKey,
                                                                           TeacherReviewDraft draft)
{
    requireValidKey(reviewKey);
    const QString email = schoolEmailForUsername(username);
    // Serialised once, so the second write after a new enrolment sends the same bytes as the
    // first.
    const QByteArray body = draft.toJson();
    QString token = co_await ensureDeviceToken(email);
    HttpResponse response = co_await writeReview(reviewKey, token, body);
    // The token has to be forgotten first, or ensureDeviceToken would return the refused one
    // again. There is no loop: a second 401 falls through to requireStatus and ends as an ordinary
    // failure with HTTP 401.
    if (response.status == 401) {
        // The gateway forgot the device: enrol anew and write once more.
        co_await forgetDeviceToken(email);
        token = co_await ensureDeviceToken(email);
        response = co_await writeReview(reviewKey, token, body);
    }
    // Only a 403 whose detail object carries this code counts as a suspension. One with another
    // code goes on to requireStatus and is reported by its status.
    if (response.status == 403) {
        const JsonValue answer = decodeObject(response);
        const JsonValue &detail = answer.value(u"detail");
        if (detail.isObject() && detail.value(u"code").toString() == u"teacher_review_suspended") {
            const JsonValue &until = detail.value(u"suspended_until");
            throw TeacherReviewSuspendedException(Instant::parseIso8601(until.displayText()));
        }
    }
    // Has to come before requireStatus, which would turn the 409 into a general failure and hide
    // from the caller that the review was changed elsewhere.
    if (response.status == 409)
        throw TeacherReviewConflictException();
    requireStatus(response, kWriteAction);
    // The answer to a write is read in the same form as that of loadMine, so the caller gets the
    // new state without a second request.
    co_return TeacherReviewMineState::fromJson(decodeObject(response));
}

} // namespace velmira
