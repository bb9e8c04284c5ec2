#include "study/services/study_document_fetch.h"

#include "study/services/pptx_study_document.h"

#include "core/http_redirects.h"
#include "core/http_transport.h"
#include "core/url_origin.h"
#include "assistant/services/ai_assistant_exceptions.h"

#include <QUrlQuery>

namespace velmira {

namespace {

const QString kPptxType = QStringLiteral("application/vnd.openxmlformats-officedocument.presentationml.presentation");

AiAssistantException statusFailure(int status)
{
    return AiAssistantException(QStringLiteral("课件读取失败（HTTP %1）。").arg(status));
}

AiAssistantNetworkException timedOut()
{
    return AiAssistantNetworkException(QStringLiteral("同步学业文件超时。"));
}

AiAssistantException tooLarge()
{
    return AiAssistantException(QStringLiteral("学业文件超过 64 MB。"));
}

QCoro::Task<QString> cookieHeaderFor(const StudyDocumentSources &sources, const QString &url, QString *origin)
{
    // Cookies only ever go to the course site; any failure here means none.
    try {
        const WebSessionSnapshotPtr session = co_await sources.webSession();
        if (!session)
            co_return QString();
        const WebSessionCookieHeader header = session->cookieHeaderFor(url);
        *origin = header.origin;
        co_return header.header;
    } catch (...) {
        co_return QString();
    }
}

} // namespace

QUrl studyDownloadUrl(const QString &sourceUrl)
{
    QUrl url(sourceUrl.trimmed());
    if (!url.isValid() || !url.path().contains(QLatin1String("/pluginfile.php")))
        return url;
    QUrlQuery query(url);
    if (query.hasQueryItem(QStringLiteral("forcedownload")))
        return url;
    query.addQueryItem(QStringLiteral("forcedownload"), QStringLiteral("1"));
    url.setQuery(query);
    return url;
}

std::optional<QString> studyMimeType(const QByteArray &bytes, const std::optional<QString> &contentType,
                                     const AssistantStudyDocument &document)
{
    if (bytes.size() >= 5 && bytes.startsWith("%PDF-"))
        return QStringLiteral("application/pdf");
    const bool presentation = contentType && contentType->contains(QLatin1String("presentation"));
    const bool named = (document.title + u' ' + document.sourceUrl).toLower().contains(QLatin1String(".pptx"));
    // A presentation saved with a password is one as well: the viewer says
    // why it cannot open it, as it does for such a PDF.
    const bool package = bytes.size() >= 4 && bytes.startsWith("PK\x03\x04");
    if ((package || PptxStudyDocument::isPasswordProtected(bytes)) && (presentation || named))
        return kPptxType;
    return std::nullopt;
}

QCoro::Task<AssistantStudyDocumentCopy> prepareStudyDocument(AssistantStudyDocument document,
                                                             StudyDocumentSources sources)
{
    if (sources.requireAssistant)
        co_await sources.requireAssistant();
    if (std::optional<AssistantStudyDocumentCopy> copy = co_await sources.downloadCopy(document))
        co_return std::move(*copy);

    // Sources come from synced conversations: anything but a web address is
    // refused before a session is opened or a byte fetched.
    const std::optional<QUrl> source = parseHttpUrl(document.sourceUrl);
    if (!source || !source->userInfo().isEmpty())
        throw StudyDocumentUnreadable();

    QString cookieOrigin;
    const QString cookieHeader = co_await cookieHeaderFor(sources, document.sourceUrl, &cookieOrigin);

    // Declared before the exchange, so the exchange is cut off first.
    HttpTransport transport;
    QByteArray bytes;
    std::optional<QString> contentType;
    try {
        RedirectingRequest request;
        request.url = studyDownloadUrl(document.sourceUrl);
        request.cookieHeader = cookieHeader;
        request.cookieOrigin = cookieOrigin;
        request.limits.head = sources.headTimeout;
        request.limits.inactivity = sources.inactivityTimeout;
        request.limits.maxBodyBytes = kStudyDocumentMaxBytes;
        request.maxRedirects = 5;
        request.refuseDowngrade = false;
        HttpExchange exchange = co_await openFollowingRedirects(transport, std::move(request));
        const HttpResponse &head = exchange.head();
        if (head.status < 200 || head.status > 299) {
            exchange.abort();
            throw statusFailure(head.status);
        }
        if (const std::optional<QByteArray> type = head.header("content-type")) {
            const QString text = QString::fromLatin1(*type).section(u';', 0, 0).trimmed().toLower();
            contentType = text;
        }
        bytes = co_await exchange.readAll();
    } catch (const HttpRedirectError &error) {
        throw statusFailure(error.status());
    } catch (const HttpTransportException &error) {
        switch (error.kind()) {
        case HttpTransportException::Kind::Timeout:
            throw timedOut();
        case HttpTransportException::Kind::TooLarge:
            throw tooLarge();
        default:
            throw StudyDocumentUnreadable();
        }
    }
    if (bytes.size() > kStudyDocumentMaxBytes)
        throw tooLarge();
    // An empty file is neither kind; saying so would send the student
    // looking for another format.
    if (bytes.isEmpty())
        throw AiAssistantException(QStringLiteral("课件读取失败：文件为空。"));
    const std::optional<QString> mimeType = studyMimeType(bytes, contentType, document);
    if (!mimeType)
        throw AiAssistantException(QStringLiteral("学业模式目前只支持 PDF 与 PPTX。"));
    // Neither this window nor the assistant can read a presentation locked by
    // a password, and the gateway keeps only packages: it is shown without a
    // copy there, and the viewer says that a password locks it.
    if (*mimeType == kPptxType && PptxStudyDocument::isPasswordProtected(bytes))
        co_return AssistantStudyDocumentCopy{bytes, *mimeType};
    co_await sources.uploadCopy(document, bytes, *mimeType);
    co_return AssistantStudyDocumentCopy{bytes, *mimeType};
}

} // namespace velmira
