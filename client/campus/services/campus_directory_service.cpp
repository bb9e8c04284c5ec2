/*
 * Loads campus organisations and teacher search pages over HTTP and turns the answers into model
 * objects. A request from getRequest goes through sendWithRetry, bodyText decodes the answer by
 * its declared charset, and parseJson feeds the models' fromJson. The organisations are loaded
 * once into an outcome that later callers share, with the shipped document as the fallback; a
 * teacher page has no fallback and reports its failure. The coroutines hold their own copies of
 * the transport, so they don't depend on the service staying alive while they wait.
 */
#include "campus/services/campus_directory_service.h"

#include "config/app_config.h"
#include "core/format_error.h"
#include "core/json_value.h"

#include <QFile>
#include <QStringDecoder>

#include <chrono>

namespace velmira {

namespace {

using namespace std::chrono_literals;

constexpr auto kOrganizationsTimeout = 12s;
constexpr auto kTeachersTimeout = 15s;
// The whole university with its staff stays far below these.
constexpr qint64 kMaxOrganizationsBytes = 16 * 1024 * 1024;
constexpr qint64 kMaxTeachersBytes = 4 * 1024 * 1024;

const QString kAssetPath = QStringLiteral(":/velmira/server/app/data/zuvi_directory.json");

// The body as text in the charset its content type declares: JSON without a
// charset is UTF-8, anything else without one Latin-1.
QString bodyText(const HttpResponse &response)
{
    // Lowercasing the whole header makes the comparisons below case-insensitive.
    // `Application/JSON; Charset="UTF-8"` splits into the media type application/json and the
    // parameter charset="utf-8", and gives utf-8 once the quotes are gone. A missing header leaves
    // both parts empty and ends in Latin-1.
    const QByteArray contentType = response.header("content-type").value_or(QByteArray()).toLower();
    const QList<QByteArray> parts = contentType.split(';');
    const QByteArray mediaType = parts.value(0).trimmed();
    QByteArray charset;
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray parameter = parts[i].trimmed();
        if (parameter.startsWith("charset=")) {
            charset = parameter.mid(8).trimmed();
            // The size check keeps a lone quote from counting as both the opening and the closing
            // one. An empty quoted value becomes empty and takes the default below.
            if (charset.size() >= 2 && charset.startsWith('"') && charset.endsWith('"'))
                charset = charset.mid(1, charset.size() - 2);
        }
    }
    if (charset.isEmpty())
        charset = mediaType == "application/json" ? QByteArrayLiteral("utf-8") : QByteArrayLiteral("iso-8859-1");
    QStringDecoder decoder(charset.constData());
    // This is a FormatError, so loadOrganizationsOnce falls back to the shipped document, while
    // loadTeachers passes it on to its caller.
    if (!decoder.isValid())
        throw FormatError(QStringLiteral("directory answer has an unknown charset: %1").arg(QString::fromLatin1(charset)));
    return decoder.decode(response.body);
}

JsonValue parseJson(const QString &text)
{
    QString error;
    const std::optional<JsonValue> parsed = JsonValue::parse(QStringView(text), &error);
    if (!parsed)
        throw FormatError(QStringLiteral("directory document is not JSON: %1").arg(error));
    return *parsed;
}

HttpRequest getRequest(const QUrl &url, std::chrono::milliseconds timeout, qint64 maxBytes)
{
    HttpRequest request;
    request.url = url;
    request.headers = {{QByteArrayLiteral("Accept"), QByteArrayLiteral("application/json")}};
    request.limits.total = timeout;
    request.limits.maxBodyBytes = maxBytes;
    return request;
}

QList<CampusDirectoryOrganization> organizationsFromAsset(const std::function<QByteArray()> &reader)
{
    // The asset comes without a content type, so it is read as UTF-8 directly. It goes through the
    // same parser as the gateway's answer and has to keep the same form.
    return parseCampusDirectoryOrganizations(QString::fromUtf8(reader()));
}

// The organisations from the gateway, else from the shipped document.
QCoro::Task<> loadOrganizationsOnce(std::shared_ptr<HttpTransport> http, NetworkDelay delay, QUrl url,
                                    std::function<QByteArray()> assetReader,
                                    AsyncOutcome<QList<CampusDirectoryOrganization>> outcome)
{
    // Stays empty after a status other than 200 or one of the failures caught below, and that
    // alone triggers the fallback. A valid answer with an empty list does set it, so the shipped
    // document is not used then.
    std::optional<QList<CampusDirectoryOrganization>> organizations;
    try {
        const HttpResponse response =
            co_await sendWithRetry(*http, getRequest(url, kOrganizationsTimeout, kMaxOrganizationsBytes), delay);
        if (response.status == 200)
            organizations = parseCampusDirectoryOrganizations(bodyText(response));
    } catch (const FormatError &) {
    } catch (const CampusDirectoryException &) {
    } catch (const HttpTransportException &) {
        // Any failure of the request counts as no answer.
    }
    try {
        if (!organizations)
            organizations = organizationsFromAsset(assetReader);
    } catch (...) {
        // loadOrganizations drops this coroutine's task, so a throw would reach nobody. The
        // failure has to go into the outcome, or the callers waiting on it would never learn of
        // it.
        outcome.setException(std::current_exception());
        co_return;
    }
    outcome.setValue(std::move(*organizations));
}

} // namespace

QByteArray builtInCampusDirectoryDocument()
{
    QFile file(kAssetPath);
    if (!file.open(QIODevice::ReadOnly))
        throw CampusDirectoryException(QStringLiteral("政教目录格式无效。"));
    return file.readAll();
}

QList<CampusDirectoryOrganization> parseCampusDirectoryOrganizations(const QString &document)
{
    const JsonValue root = parseJson(document);
    if (!root.isObject())
        throw CampusDirectoryException(QStringLiteral("政教目录格式无效。"));
    const JsonValue &list = root.value(u"organizations");
    if (!list.isArray())
        throw CampusDirectoryException(QStringLiteral("政教目录缺少机构列表。"));
    QList<CampusDirectoryOrganization> organizations;
    for (const JsonValue &element : list.elements()) {
        // Elements that are no objects are skipped, so an object, a 7 and another object give two
        // organisations. An exception from fromJson is not caught here and rejects the whole
        // document.
        if (element.isObject())
            organizations.append(CampusDirectoryOrganization::fromJson(element));
    }
    return organizations;
}

RemoteCampusDirectoryService::RemoteCampusDirectoryService(Options options)
{
    GatewayClientConnection gateway(std::move(options.gateway));
    m_baseUrl = gateway.baseUrl;
    m_delay = std::move(gateway.delay);
    // Shared ownership lets a running request keep the transport after the service is gone.
    m_http = std::shared_ptr<HttpTransport>(std::move(gateway.http));
    m_assetReader = options.assetReader ? std::move(options.assetReader) : &builtInCampusDirectoryDocument;
}

RemoteCampusDirectoryService::~RemoteCampusDirectoryService()
{
    // An owner that has already called dispose() gets a second close() on the transport here, so
    // closing has to stay repeatable.
    dispose();
}

void RemoteCampusDirectoryService::dispose()
{
    m_http->close();
}

QCoro::Task<QList<CampusDirectoryOrganization>> RemoteCampusDirectoryService::loadOrganizations()
{
    if (!m_organizations) {
        // The outcome exists before the load starts, so a call arriving while the first is still
        // running finds it and joins that load instead of sending a second request.
        m_organizations.emplace();
        loadOrganizationsOnce(m_http, m_delay, QUrl(m_baseUrl + QStringLiteral("/v1/directory/public/organizations")),
                              m_assetReader, *m_organizations);
    }
    // Waiting on a local copy means that nothing is read from the service after the suspension.
    // This relies on copies of an outcome sharing one state, as the loader also fills a copy.
    const AsyncOutcome<QList<CampusDirectoryOrganization>> outcome = *m_organizations;
    co_return co_await outcome;
}

QCoro::Task<OfficialTeacherPage> RemoteCampusDirectoryService::loadTeachers(int limit, QString query, QString unit,
                                                                           qint64 offset)
{
    // Trimming comes before the length check, so a query of 80 characters with two trailing blanks
    // still passes.
    query = query.trimmed();
    unit = unit.trimmed();
    if (query.size() > kMaxQueryLength || unit.size() > kMaxUnitLength || offset < 0 || limit < 1 || limit > 100)
        throw CampusDirectoryException(QStringLiteral("师资目录请求参数无效。"));

    // Every value percent-encoded, "+" and "&" included, so a query such as
    // "C++" reaches the gateway as typed.
    QByteArrayList parameters;
    if (!query.isEmpty())
        parameters << "q=" + QUrl::toPercentEncoding(query);
    if (!unit.isEmpty())
        parameters << "unit=" + QUrl::toPercentEncoding(unit);
    parameters << "offset=" + QByteArray::number(offset) << "limit=" + QByteArray::number(limit);
    QUrl url(m_baseUrl + QStringLiteral("/v1/directory/public/teachers"));
    // The values are already encoded, and strict mode takes the text as it stands. "C++" with
    // offset 0 and limit 20 gives q=C%2B%2B&offset=0&limit=20; a blank query or unit is left out
    // altogether.
    url.setQuery(QString::fromLatin1(parameters.join('&')), QUrl::StrictMode);

    // Held here, not reached through the service, which may go away meanwhile.
    const std::shared_ptr<HttpTransport> http = m_http;
    const NetworkDelay delay = m_delay;
    std::optional<HttpResponse> response;
    try {
        response = co_await sendWithRetry(*http, getRequest(url, kTeachersTimeout, kMaxTeachersBytes), delay);
    } catch (const HttpTransportException &error) {
        // An answer past the cap is no page the client can read.
        if (error.kind() == HttpTransportException::Kind::TooLarge)
            throw CampusDirectoryException(QStringLiteral("师资目录响应格式无效。"));
        throw CampusDirectoryException(QStringLiteral("师资目录网络连接不稳定，请稍后重试。"));
    }
    if (response->status != 200)
        throw CampusDirectoryException(QStringLiteral("师资目录暂时不可用（HTTP %1）。").arg(response->status));
    // Decoding and parsing happen outside the try block above, so an unknown charset or malformed
    // JSON reaches the caller as a FormatError, not as a CampusDirectoryException.
    const JsonValue root = parseJson(bodyText(*response));
    if (!root.isObject())
        throw CampusDirectoryException(QStringLiteral("师资目录响应格式无效。"));
    co_return OfficialTeacherPage::fromJson(root);
}

} // namespace velmira
