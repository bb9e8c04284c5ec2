/*
 * Turns one mail attachment into bounded text and small JPEG images. The asynchronous entry point
 * checks extension, declared size and fetch id, downloads the bytes, then hands them to a
 * synchronous extraction on a worker thread, which branches by extension into image, PDF, Office
 * package or plain text. Every image goes through the same re-encoding step and all text is cut to
 * one length. Expected refusals come back as a result carrying a note, while cancellation and
 * unreadable PDF or oversized Office content are thrown. The operation is checked for cancellation
 * at the start and after each wait.
 */
#include "radar/services/mail_radar_attachment_processor.h"

#include "core/bounded_xml_reader.h"
#include "core/bounded_zip_reader.h"
#include "core/ecma_regex.h"
#include "core/format_error.h"
#include "core/jpeg_reencoder.h"
#include "platform/pdf_runtime.h"
#include "mail/services/mail_service.h"

#include <QRegularExpression>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

#include <cmath>

namespace velmira {

namespace {

constexpr qint64 kMaxAttachmentBytes = 20971520;
constexpr qsizetype kMaxText = 120000;
constexpr qint64 kMaxOfficeInflated = 83886080;
constexpr qsizetype kMaxImageBytes = 2097152;
constexpr int kMaxLongSide = 1800;
// Far above any photo a mail carries; keeps a forged header from allocating gigabytes.
constexpr qint64 kMaxDecodePixels = 100'000'000;

// Counts UTF-16 code units, as QString does. Callers may overshoot while gathering, because they
// test the length before appending; this final cut is what enforces the bound.
QString limit(QString text)
{
    if (text.size() > kMaxText)
        text.truncate(kMaxText);
    return text;
}

// Gives the image a name that matches its new format: "scan.v2.png" becomes "scan.v2.jpg", since
// only the last extension is replaced, and a bare "scan" gets ".jpg" appended. Returns nothing
// when the re-encoding yields no JPEG within the given side and byte limits.
std::optional<AssistantInputAttachment> preparedImage(const QString &name, const QImage &image)
{
    const std::optional<QByteArray> jpeg = reencodeAsJpeg(image, kMaxLongSide, kMaxImageBytes);
    if (!jpeg)
        return std::nullopt;
    static const QRegularExpression lastExtension = ecmaRegex(u"\\.[^.]+$");
    QString jpegName = name;
    jpegName.replace(lastExtension, QStringLiteral(".jpg"));
    if (!jpegName.endsWith(QLatin1String(".jpg")))
        jpegName += QStringLiteral(".jpg");
    return AssistantInputAttachment{jpegName, QStringLiteral("image/jpeg"), *jpeg, {}, {}, {}, {}};
}

// Bytes that do not decode give no image rather than an error, so one bad picture inside an Office
// package does not lose the rest of it.
std::optional<AssistantInputAttachment> prepareImageBytes(const QString &name, const QByteArray &bytes)
{
    const QImage image = decodeImageBounded(bytes, kMaxDecodePixels);
    if (image.isNull())
        return std::nullopt;
    return preparedImage(name, image);
}

// Picks zero-based pages for the images: first, middle and last. Ten pages give 0, 5 and 9; four
// give 0, 2 and 3. Up to three pages are all taken, which also avoids duplicates such as 0, 1, 1
// for a count of two.
QList<int> representativeIndices(int count)
{
    if (count <= 0)
        return {};
    if (count <= 3) {
        QList<int> all;
        for (int i = 0; i < count; ++i)
            all.append(i);
        return all;
    }
    return {0, count / 2, count - 1};
}

// Collects text from the pages in order and renders the representative ones in the same pass.
// Throws FormatError when the PDF component cannot be loaded or the document is not ready; a
// single page that cannot be rendered is merely left out.
MailRadarExtraction preparePdf(const QString &name, const QByteArray &bytes)
{
    PdfRuntime *runtime = PdfRuntime::load();
    if (!runtime)
        throw FormatError(QStringLiteral("PDF 附件无法打开：本机的 PDF 组件无法加载。"));
    const std::unique_ptr<PdfEngineDocument> document = runtime->open(bytes, {});
    if (!document->isReady())
        throw FormatError(QStringLiteral("PDF 附件无法打开。"));
    MailRadarExtraction result;
    const int pages = document->pageCount();
    const QList<int> representative = representativeIndices(pages);
    for (int page = 0; page < pages; ++page) {
        // Full text stops only the text reading. The loop must still run to the end, because the
        // last page is one of those rendered.
        if (result.text.size() < kMaxText) {
            const QString text = document->pageText(page);
            if (!text.trimmed().isEmpty())
                result.text += QStringLiteral("第 %1 页：").arg(page + 1) + text + u'\n';
        }
        if (!representative.contains(page))
            continue;
        // Rendered straight at the size the image will be sent at (1,400 wide,
        // then at most 1,800 on the longer side): a tall page must not be
        // drawn at its full 1,400-wide size first.
        const QSizeF points = document->pagePointSize(page);
        if (points.width() <= 0 || points.height() <= 0)
            continue;
        double width = 1400;
        double height = points.height() * 1400 / points.width();
        // An A4 page of 595 by 842 points starts as 1400 by about 1981. That is over 1800, so both
        // sides are scaled by 1800/1981, giving 1272 by 1800 after rounding.
        const double longSide = std::max(width, height);
        if (longSide > kMaxLongSide) {
            width = width * kMaxLongSide / longSide;
            height = height * kMaxLongSide / longSide;
        }
        const QSize size(int(std::lround(width)), int(std::lround(height)));
        // An extremely narrow page can round to zero pixels on one side, which leaves nothing to
        // render.
        if (size.width() < 1 || size.height() < 1)
            continue;
        const QImage rendered = document->render(page, size, PdfEngineDocument::Annotations::Hidden);
        if (rendered.isNull())
            continue;
        if (auto image = preparedImage(name + QStringLiteral("_page_%1.jpg").arg(page + 1), rendered))
            result.images.append(*image);
    }
    result.text = limit(result.text);
    return result;
}

// Deeper than any Office part nests; a part that nests deeper is read up to
// there.
constexpr int kMaxXmlDepth = 256;
// Elements read over all the parts of one package. A workbook of a hundred
// thousand cells holds well under this; past it the package is read in part.
constexpr qint64 kMaxOfficeElements = 4'000'000;

// Appends the trimmed texts of the "t" and "v" elements of one UTF-8 XML part
// to `text`, each followed by "\n", until `text` holds kMaxText characters. A
// part that is not UTF-8 or not well-formed adds nothing; one that passes the
// depth or the package's element budget adds what was read before that and
// sets `incomplete`.
void appendOfficeTexts(const QByteArray &bytes, QString &text, qint64 &elementBudget, bool &incomplete)
{
    BoundedXmlReader reader(bytes, kMaxXmlDepth, elementBudget);
    QString gathered;
    QString inner;
    int textDepth = 0; // the depth of the open "t" or "v", 0 outside one
    bool full = false;
    while (!full) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::EndDocument)
            break;
        if (token == QXmlStreamReader::StartElement) {
            // Only the outermost match opens a text. A "t" or "v" nested inside an open one does
            // not restart it, so its characters join the outer element's.
            if (textDepth == 0 && (reader.xml().name() == u"t" || reader.xml().name() == u"v")) {
                textDepth = reader.depth();
                inner.clear();
            }
        } else if (token == QXmlStreamReader::Characters) {
            // One element's text is never kept beyond what could be sent.
            if (textDepth > 0 && inner.size() < kMaxText)
                inner += reader.xml().text().left(kMaxText - inner.size());
        } else if (token == QXmlStreamReader::EndElement && textDepth > 0 && reader.depth() < textDepth) {
            // The depth has dropped below that of the opening tag, so this end tag closes that
            // very element and not one of its children.
            textDepth = 0;
            const QString contribution = inner.trimmed();
            if (!contribution.isEmpty()) {
                gathered += contribution + u'\n';
                // Counts the text of earlier parts together with this part's, so reading stops as
                // soon as the package as a whole has enough.
                full = text.size() + gathered.size() >= kMaxText;
            }
        }
    }
    // Text is gathered separately and joined only after this check, so a part found to be
    // malformed leaves nothing half-read in the result.
    if (reader.hasError())
        return;
    incomplete = incomplete || reader.stop() != BoundedXmlReader::Stop::none;
    text += gathered;
}

// Walks the package in entry order, taking text from ".xml" entries and up to three pictures. The
// text length, the element budget and the size total are shared by all entries, so many small
// parts are bounded like one large one.
MailRadarExtraction prepareOffice(const QString &name, const QByteArray &bytes)
{
    static const QRegularExpression imageName = ecmaRegex(u"\\.(png|jpe?g|webp|gif)$");
    const QString tooLarge = QStringLiteral("Office 附件解压后体积异常");
    BoundedZipReader zip(bytes);
    MailRadarExtraction result;
    qint64 declaredTotal = 0;
    qint64 elementBudget = kMaxOfficeElements;
    for (qsizetype i = 0; i < zip.entries().size(); ++i) {
        const BoundedZipReader::Entry &entry = zip.entries().at(i);
        if (entry.isDirectory)
            continue;
        // Checked before the entry is inflated. Two entries declaring 50,000,000 bytes each pass
        // once and fail on the second, at 100,000,000 against 83,886,080.
        declaredTotal += entry.declaredSize;
        if (declaredTotal > kMaxOfficeInflated)
            throw FormatError(tooLarge);
        QByteArray content;
        try {
            content = zip.read(i, kMaxOfficeInflated, tooLarge);
        } catch (const ZipLimitError &) {
            // Overrunning the limit during the read is reported with the same error as an
            // excessive declared total, so callers handle one case.
            throw FormatError(tooLarge);
        }
        const QString lower = entry.name.toLower();
        if (lower.endsWith(QLatin1String(".xml")) && result.text.size() < kMaxText) {
            if (elementBudget > 0)
                appendOfficeTexts(content, result.text, elementBudget, result.incomplete);
            else
                result.incomplete = true;
        }
        if (result.images.size() < 3 && imageName.match(lower).hasMatch()) {
            // Only the last path segment is used: "word/media/image1.png" in "a.docx" is named
            // "a.docx_image1.png", then "a.docx_image1.jpg" once re-encoded.
            if (auto image = prepareImageBytes(name + u'_' + lower.section(u'/', -1), content))
                result.images.append(*image);
        }
    }
    result.text = limit(result.text);
    return result;
}

// An empty callback counts as active, so callers without cancellation can pass none.
void requireActive(const AssistantOperationActive &active)
{
    if (active && !active())
        throw AiAssistantOperationCancelledException();
}

// Builds the result for an attachment that was refused or gave nothing: the note is set, text and
// images stay empty.
MailRadarPreparedAttachment noted(const QString &name, const QString &note)
{
    return MailRadarPreparedAttachment{name, QString(), {}, note};
}

} // namespace

// "Report.PDF" gives "pdf" and "a.tar.gz" gives "gz". A trailing dot gives an empty string, just
// as a name without a dot does.
QString MailRadarAttachmentProcessor::extensionOf(const QString &fileName)
{
    const qsizetype dot = fileName.lastIndexOf(u'.');
    return dot < 0 ? QString() : fileName.mid(dot + 1).toLower();
}

// Compares case-sensitively, so it expects the lower-cased result of extensionOf. An entry added
// here also needs a branch in extract, or its bytes are read as plain text.
bool MailRadarAttachmentProcessor::isAcceptedExtension(const QString &extension)
{
    static const QStringList accepted = {"jpg", "jpeg", "png", "webp", "gif", "pdf",
                                         "docx", "pptx", "xlsx", "txt", "md", "csv"};
    return accepted.contains(extension);
}

// Does not check acceptance itself: an extension without its own branch falls through to UTF-8
// text, so the caller has to filter first.
MailRadarExtraction MailRadarAttachmentProcessor::extract(const QString &fileName, const QString &extension,
                                                          const QByteArray &bytes)
{
    if (extension == u"jpg" || extension == u"jpeg" || extension == u"png" || extension == u"webp"
        || extension == u"gif") {
        MailRadarExtraction result;
        if (auto image = prepareImageBytes(fileName, bytes))
            result.images.append(*image);
        return result;
    }
    if (extension == u"pdf")
        return preparePdf(fileName, bytes);
    if (extension == u"docx" || extension == u"pptx" || extension == u"xlsx")
        return prepareOffice(fileName, bytes);
    return MailRadarExtraction{limit(QString::fromUtf8(bytes)), {}};
}

// The parameters are copies because they must survive the suspensions; the mail service is a
// reference and has to outlive the download.
QCoro::Task<MailRadarPreparedAttachment> MailRadarAttachmentProcessor::prepare(
    MailAttachment attachment, MailAccessCredentials credentials, AssistantOperationActive isOperationActive,
    MailService &service, MailMessageDetail detail) const
{
    requireActive(isOperationActive);
    const QString name = attachment.fileName;
    const QString extension = extensionOf(name);
    if (!isAcceptedExtension(extension))
        co_return noted(name, QStringLiteral("已跳过不安全或未知格式"));
    if (attachment.size > kMaxAttachmentBytes)
        co_return noted(name, QStringLiteral("已跳过超过 20 MB 的附件"));
    const QString fetchId = attachment.fetchId.trimmed();
    if (fetchId.isEmpty())
        co_return noted(name, QStringLiteral("附件缺少可读取标识"));
    const QByteArray bytes = co_await service.downloadAttachment(credentials, detail.mailboxUidValidity,
                                                                 detail.folder, fetchId, detail.uid);
    requireActive(isOperationActive);
    if (bytes.isEmpty())
        co_return noted(name, QStringLiteral("附件内容为空"));
    // The size checked before the download came from the mail's description, so the bytes actually
    // received are measured again.
    if (bytes.size() > kMaxAttachmentBytes)
        co_return noted(name, QStringLiteral("已跳过超过 20 MB 的附件"));
    // Named values before the await: no temporary may span the suspension.
    std::function<MailRadarExtraction()> job = [name, extension, bytes] { return extract(name, extension, bytes); };
    QFuture<MailRadarExtraction> future = QtConcurrent::run(std::move(job));
    const MailRadarExtraction extraction = co_await future;
    // The operation may have ended while the worker ran; the finished extraction is then discarded
    // instead of returned.
    requireActive(isOperationActive);
    if (extraction.images.isEmpty() && extraction.text.trimmed().isEmpty())
        co_return noted(name, QStringLiteral("未提取到可分析内容"));
    co_return MailRadarPreparedAttachment{name, extraction.text, extraction.images, QString(), extraction.incomplete};
}

} // namespace velmira
