// Study documents kept on the gateway as raw bytes, for study windows on the
// user's other devices.

#include "assistant/services/ai_assistant_service_internal.h"

#include <QRegularExpression>

namespace velmira {

using namespace std::chrono_literals;
using namespace assistant_gateway;

namespace {

// 64 * 1024 * 1024 bytes. The same number bounds a document in validateStudyDocument and a
// response body in requestBytes.
constexpr qint64 kMaxStudyDocumentBytes = 67108864;
const QString kPdf = QStringLiteral("application/pdf");
const QString kPptx = QStringLiteral("application/vnd.openxmlformats-officedocument.presentationml.presentation");

} // namespace

// Returns quietly when the document is acceptable and throws at the first rule it breaks. Uploads
// pass through it before anything is sent, downloads before anything is handed to the caller.
void assistant_gateway::validateStudyDocument(const QString &key, const QString &contentType, const QByteArray &bytes)
{
    // The anchored pattern must cover the whole key, so 63 digits, an upper-case digit or a
    // trailing character are all refused. Callers append the key to a URL path, and this form
    // leaves no room for a slash or a query mark.
    static const QRegularExpression keyPattern(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{64}")));
    if (!keyPattern.match(key).hasMatch())
        throw AiAssistantException(QStringLiteral("学业文件标识无效。"));
    if (contentType != kPdf && contentType != kPptx)
        throw AiAssistantException(QStringLiteral("学业模式目前只支持 PDF 与 PPTX。"));
    // The upper bound is inclusive: 67108864 bytes pass, 67108865 throw.
    if (bytes.isEmpty() || bytes.size() > kMaxStudyDocumentBytes)
        throw AiAssistantException(QStringLiteral("学业文件需要介于 1 字节至 64 MB。"));
    // Only the leading bytes are compared. A PPTX is a ZIP package, hence the ZIP local file
    // header signature.
    const bool matches = contentType == kPdf ? bytes.startsWith("%PDF-") : bytes.startsWith("PK\x03\x04");
    if (!matches)
        throw AiAssistantException(QStringLiteral("学业文件内容与文件类型不一致。"));
}

// Hands back every HTTP status as an ordinary response and leaves its meaning to the caller; only
// transport failures become exceptions here. The parameters are taken by value so that they live
// in the coroutine frame across the suspension.
QCoro::Task<RemoteAiAssistantService::BinaryResponse> RemoteAiAssistantService::requestBytes(
    QByteArray method, QString path, QString token, std::optional<QByteArray> body, HttpHeaders headers)
{
    HttpRequest request;
    request.method = method;
    request.url = QUrl(m_baseUrl + path);
    request.headers = {{QByteArrayLiteral("Accept"), QByteArrayLiteral("application/octet-stream, application/json")},
                       {QByteArrayLiteral("Authorization"), "Bearer " + token.toUtf8()}};
    for (const auto &header : headers) {
        // A caller's header replaces a default of the same name whatever its case: passing
        // "accept" drops the Accept set above instead of sending both.
        request.headers.removeIf([&](const auto &existing) { return existing.first.compare(header.first, Qt::CaseInsensitive) == 0; });
        request.headers.append(header);
    }
    if (body)
        request.body = *body;
    request.limits.head = 90s;
    request.limits.inactivity = 90s;
    request.limits.maxBodyBytes = kMaxStudyDocumentBytes;
    // The service may be destroyed while the request is under way. The guard is taken before the
    // suspension and tested first on both the success and the failure path, so a dead service
    // yields a cancellation, not a network error.
    const Lifetime::Guard alive = m_lifetime.guard();
    try {
        HttpResponse response = co_await m_http->send(std::move(request));
        if (!alive)
            throw AiAssistantOperationCancelledException();
        co_return BinaryResponse{response.status, std::move(response.body), std::move(response.headers)};
    } catch (const HttpTransportException &failure) {
        if (!alive)
            throw AiAssistantOperationCancelledException();
        // TooLarge is the one kind reported as a plain AiAssistantException; the others become
        // AiAssistantNetworkException, so callers can tell them apart by type.
        switch (failure.kind()) {
        case HttpTransportException::Kind::Timeout:
            throw AiAssistantNetworkException(QStringLiteral("同步学业文件超时。"));
        case HttpTransportException::Kind::Socket:
            throw AiAssistantNetworkException(QStringLiteral("同步学业文件时网络连接出现波动。"));
        case HttpTransportException::Kind::TooLarge:
            throw AiAssistantException(QStringLiteral("远端学业文件超过 64 MB，已停止读取。"));
        default:
            throw AiAssistantNetworkException(QStringLiteral("同步学业文件时网络传输出现波动。"));
        }
    }
}

// Title, key, type and content are all checked before a token is requested, so bad input fails
// without touching the network.
QCoro::Task<> RemoteAiAssistantService::uploadStudyDocument(QByteArray bytes, QString key, QString contentType,
                                                            QString title, QString username)
{
    const QString trimmed = title.trimmed();
    // The length is counted in UTF-16 units after trimming, so a character outside the basic plane
    // counts as two. Exactly 180 is accepted.
    if (trimmed.isEmpty() || trimmed.size() > 180)
        throw AiAssistantException(QStringLiteral("学业文件名称无效。"));
    validateStudyDocument(key, contentType, bytes);
    // The title may hold any Unicode text, which a header value cannot carry reliably, so its
    // UTF-8 bytes travel as unpadded base64url: "AB" becomes "QUI", not "QUI=".
    const HttpHeaders headers = {
        {QByteArrayLiteral("Content-Type"), contentType.toUtf8()},
        {QByteArrayLiteral("X-Study-Document-Title"),
         trimmed.toUtf8().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)},
    };
    const QString path = QStringLiteral("/v1/assistant/study/documents/") + key;
    // authorizedChatOperation may run this twice, so the token is an argument and everything else
    // is captured by value; copying the QByteArray shares its data. The result is a bool because
    // the helper keeps it in a std::optional, which cannot hold void.
    std::function<QCoro::Task<bool>(QString)> operation = [this, path, bytes, headers](QString token)
        -> QCoro::Task<bool> {
        const BinaryResponse response = co_await requestBytes(QByteArrayLiteral("PUT"), path, token, bytes, headers);
        // Unauthorized is the signal authorizedChatOperation catches: the first one renews the
        // token and repeats the request, a second ends in an error for the user.
        if (response.status == 401)
            throw Unauthorized();
        if (response.status == 204)
            co_return true;
        if (response.status == 413)
            throw AiAssistantException(QStringLiteral("学业文件已超过远端存储限制。"));
        throw AiAssistantException(QStringLiteral("同步学业文件失败（HTTP %1）。").arg(response.status));
    };
    co_await authorizedChatOperation<bool>(username, std::move(operation), {});
}

// An empty result means the gateway answered 404 for this key; every other failure is thrown.
QCoro::Task<std::optional<AssistantStudyDocumentCopy>> RemoteAiAssistantService::downloadStudyDocument(
    QString key, QString username)
{
    // The key is checked on its own here because validateStudyDocument also needs the type and
    // bytes, which are known only after the response.
    static const QRegularExpression keyPattern(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{64}")));
    if (!keyPattern.match(key).hasMatch())
        throw AiAssistantException(QStringLiteral("学业文件标识无效。"));
    const QString path = QStringLiteral("/v1/assistant/study/documents/") + key;
    using Copy = std::optional<AssistantStudyDocumentCopy>;
    std::function<QCoro::Task<Copy>(QString)> operation = [this, path, key](QString token) -> QCoro::Task<Copy> {
        const BinaryResponse response = co_await requestBytes(QByteArrayLiteral("GET"), path, token, std::nullopt, {});
        if (response.status == 401)
            throw Unauthorized();
        if (response.status == 404)
            co_return std::nullopt;
        if (response.status != 200)
            throw AiAssistantException(QStringLiteral("读取学业文件失败（HTTP %1）。").arg(response.status));
        QString type;
        // The first Content-Type header decides, without its parameters: "Application/PDF; x=1"
        // becomes "application/pdf". With no such header the type stays empty and is refused
        // below.
        for (const auto &header : response.headers) {
            if (header.first.compare("content-type", Qt::CaseInsensitive) == 0) {
                type = QString::fromLatin1(header.second).section(u';', 0, 0).trimmed().toLower();
                break;
            }
        }
        if (type != kPdf && type != kPptx)
            throw AiAssistantException(QStringLiteral("远端学业文件类型无效。"));
        // The declared type must also agree with the leading bytes of the body, just as for an
        // upload.
        validateStudyDocument(key, type, response.body);
        co_return AssistantStudyDocumentCopy{response.body, type};
    };
    co_return co_await authorizedChatOperation<Copy>(username, std::move(operation), {});
}

} // namespace velmira
