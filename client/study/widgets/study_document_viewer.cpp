#include "core/failure_log.h"
#include "study/widgets/study_document_viewer.h"

#include <QBuffer>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>
#include <QHash>
#include <QImageReader>
#include <QQuickItemGrabResult>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

namespace velmira {

namespace {

const QString kPptxType = QStringLiteral("application/vnd.openxmlformats-officedocument.presentationml.presentation");

QMutex g_presentationsLock;
QHash<QString, std::shared_ptr<const PptxStudyDocument>> g_presentations;

QCoro::Task<std::optional<QByteArray>> encodePng(QImage image)
{
    if (image.isNull())
        co_return std::nullopt;
    const QByteArray bytes = co_await QtConcurrent::run([image] {
        QByteArray out;
        QBuffer buffer(&out);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        return out;
    });
    if (bytes.isEmpty())
        co_return std::nullopt;
    co_return bytes;
}

// Page text is read one page per turn of the event loop, so a question over
// a long document never holds the windows still for long.
class PdfAccess final : public StudyDocumentAccess {
public:
    PdfAccess(PdfViewDocument *document, QString title) : m_document(document), m_title(std::move(title)) {}

    QCoro::Task<std::optional<StudyPageSnapshot>> loadPage(int page) override
    {
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        if (!m_document || !m_document->ready() || page < 1 || page > m_document->pageCount())
            co_return std::nullopt;
        StudyPageSnapshot snapshot;
        snapshot.title = m_title;
        snapshot.page = page;
        snapshot.pageCount = m_document->pageCount();
        snapshot.text = m_document->pageText(page - 1);
        QPointer<PdfViewDocument> document = m_document;
        snapshot.imageLoader = [document, page]() -> QCoro::Task<std::optional<QByteArray>> {
            if (!document)
                co_return std::nullopt;
            // Rendered at the size the assistant gets, never larger.
            const QSize size = StudyModeSkill::pageImageSize(document->pagePointSize(page - 1));
            if (size.isEmpty())
                co_return std::nullopt;
            const QImage image = co_await document->renderPage(page - 1, size);
            co_return co_await encodePng(image);
        };
        co_return snapshot;
    }

private:
    QPointer<PdfViewDocument> m_document;
    QString m_title;
};

class PptxAccess final : public StudyDocumentAccess {
public:
    explicit PptxAccess(StudyDocumentViewerState *viewer) : m_viewer(viewer) {}

    QCoro::Task<std::optional<StudyPageSnapshot>> loadPage(int page) override
    {
        if (!m_viewer || !m_viewer->presentation())
            co_return std::nullopt;
        const auto presentation = m_viewer->presentation();
        if (page < 1 || page > presentation->pages.size())
            co_return std::nullopt;
        StudyPageSnapshot snapshot;
        snapshot.title = m_viewer->title();
        snapshot.page = page;
        snapshot.pageCount = int(presentation->pages.size());
        snapshot.text = presentation->pages.at(page - 1).text;
        // Only the slide on screen can be drawn to an image.
        if (page == m_viewer->selectedPage()) {
            QPointer<StudyDocumentViewerState> viewer = m_viewer;
            snapshot.imageLoader = [viewer]() -> QCoro::Task<std::optional<QByteArray>> {
                if (!viewer)
                    co_return std::nullopt;
                co_return co_await viewer->captureShownSlide();
            };
        }
        co_return snapshot;
    }

private:
    QPointer<StudyDocumentViewerState> m_viewer;
};

class SinglePageAccess final : public StudyDocumentAccess {
public:
    explicit SinglePageAccess(QString title) : m_title(std::move(title)) {}
    QCoro::Task<std::optional<StudyPageSnapshot>> loadPage(int page) override
    {
        if (page != 1)
            co_return std::nullopt;
        co_return StudyPageSnapshot{m_title, 1, 1, QString(), {}};
    }

private:
    QString m_title;
};

struct ParseOutcome {
    std::optional<PptxStudyDocument> document;
    QString failure;
};

} // namespace

StudyDocumentFormat resolveStudyDocumentFormat(const QString &contentType, const QString &title)
{
    const QString type = contentType.section(u';', 0, 0).trimmed().toLower();
    if (type == u"application/pdf")
        return StudyDocumentFormat::pdf;
    if (type == kPptxType)
        return StudyDocumentFormat::pptx;
    const QString name = title.trimmed().toLower();
    if (name.contains(QLatin1String(".pdf")))
        return StudyDocumentFormat::pdf;
    if (name.contains(QLatin1String(".pptx")))
        return StudyDocumentFormat::pptx;
    return StudyDocumentFormat::unsupported;
}

QImage StudyPptxImageProvider::requestImage(const QString &id, QSize *size, const QSize &requestedSize)
{
    // Runs on the image loader's thread, where an exception would end the
    // program: a picture there is no memory for is no picture.
    try {
        return decodeImage(id, size, requestedSize);
    } catch (const std::bad_alloc &) {
        qCWarning(lcStudy, "study: no memory left to decode a slide picture");
        return QImage();
    }
}

QImage StudyPptxImageProvider::decodeImage(const QString &id, QSize *size, const QSize &requestedSize)
{
    const QStringList parts = id.split(u'/');
    std::shared_ptr<const PptxStudyDocument> document;
    {
        QMutexLocker lock(&g_presentationsLock);
        document = g_presentations.value(parts.value(0));
    }
    const int page = parts.value(1).toInt();
    const int element = parts.value(2).toInt();
    if (!document || page < 1 || page > document->pages.size())
        return QImage();
    const QList<PptxStudyElement> &elements = document->pages.at(page - 1).elements;
    if (element < 0 || element >= elements.size() || !elements.at(element).imageBytes)
        return QImage();
    QBuffer buffer;
    buffer.setData(*elements.at(element).imageBytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    const QSize natural = reader.size();
    if (size)
        *size = natural;
    // Decoded at the size it is drawn, never larger than the picture itself
    // (a slide may lay a picture out at any size it likes), and never at a
    // size a file merely claims. A box not laid out yet asks for nothing (a
    // side of 0): the picture is then decoded at its own size, not to an
    // empty image.
    QSize wanted = requestedSize;
    if (natural.isValid() && !natural.isEmpty()) {
        if (wanted.width() > 0 && wanted.height() <= 0)
            wanted.setHeight(std::max(1, int(qint64(natural.height()) * wanted.width() / natural.width())));
        else if (wanted.height() > 0 && wanted.width() <= 0)
            wanted.setWidth(std::max(1, int(qint64(natural.width()) * wanted.height() / natural.height())));
    }
    QSize decoded = natural;
    if (wanted.width() > 0 && wanted.height() > 0 && natural.isValid() && !natural.isEmpty())
        decoded = natural.scaled(wanted.boundedTo(natural), Qt::KeepAspectRatio);
    if (!decoded.isValid() || qint64(decoded.width()) * decoded.height() > 16LL * 1024 * 1024)
        return QImage();
    if (decoded != natural)
        reader.setScaledSize(decoded);
    return reader.read();
}

void StudyPptxImageProvider::put(const QString &documentId, std::shared_ptr<const PptxStudyDocument> document)
{
    QMutexLocker lock(&g_presentationsLock);
    g_presentations.insert(documentId, std::move(document));
}

void StudyPptxImageProvider::drop(const QString &documentId)
{
    QMutexLocker lock(&g_presentationsLock);
    g_presentations.remove(documentId);
}

StudyDocumentViewerState::StudyDocumentViewerState(QObject *parent)
    : QObject(parent), m_pdf(new PdfViewDocument(this)),
      m_presentationId(QUuid::createUuid().toString(QUuid::WithoutBraces))
{
    connect(m_pdf, &PdfViewDocument::openedChanged, this, &StudyDocumentViewerState::changed);
}

StudyDocumentViewerState::~StudyDocumentViewerState()
{
    m_lifetime.end();
    StudyPptxImageProvider::drop(m_presentationId);
}

void StudyDocumentViewerState::setTitle(const QString &title)
{
    if (m_title == title)
        return;
    m_title = title;
    Q_EMIT sourceChanged();
}

void StudyDocumentViewerState::setBytes(const QByteArray &bytes)
{
    if (m_bytes == bytes)
        return;
    m_bytes = bytes;
    Q_EMIT sourceChanged();
}

void StudyDocumentViewerState::setContentType(const QString &contentType)
{
    if (m_contentType == contentType)
        return;
    m_contentType = contentType;
    Q_EMIT sourceChanged();
}

void StudyDocumentViewerState::setSink(StudyPageSink *sink)
{
    if (m_sink == sink)
        return;
    m_sink = sink;
    m_accessHanded = false;
    Q_EMIT sinkChanged();
}

QString StudyDocumentViewerState::formatName() const
{
    switch (format()) {
    case StudyDocumentFormat::pdf:
        return QStringLiteral("pdf");
    case StudyDocumentFormat::pptx:
        return QStringLiteral("pptx");
    case StudyDocumentFormat::unsupported:
        break;
    }
    return QStringLiteral("unsupported");
}

int StudyDocumentViewerState::pageCount() const
{
    switch (format()) {
    case StudyDocumentFormat::pdf:
        return m_pdf->pageCount();
    case StudyDocumentFormat::pptx:
        return m_presentation ? int(m_presentation->pages.size()) : 0;
    case StudyDocumentFormat::unsupported:
        break;
    }
    return 1;
}

double StudyDocumentViewerState::slideAspect() const
{
    return m_presentation ? m_presentation->width / m_presentation->height : 16.0 / 9.0;
}

QString StudyDocumentViewerState::pageNotice() const
{
    if (!m_presentation || m_selectedPage < 1 || m_selectedPage > m_presentation->pages.size())
        return {};
    return m_presentation->pages.at(m_selectedPage - 1).notice;
}

void StudyDocumentViewerState::setCaptureItem(QQuickItem *item)
{
    if (m_captureItem == item)
        return;
    m_captureItem = item;
    Q_EMIT changed();
}

void StudyDocumentViewerState::begin()
{
    if (m_started)
        return;
    m_started = true;
    switch (format()) {
    case StudyDocumentFormat::pdf:
        m_pdf->setProperty("fileName", m_title);
        m_pdf->setBytes(m_bytes);
        m_access = std::make_shared<PdfAccess>(m_pdf, m_title);
        break;
    case StudyDocumentFormat::pptx:
        m_access = std::make_shared<PptxAccess>(this);
        loadPresentation();
        break;
    case StudyDocumentFormat::unsupported:
        m_access = std::make_shared<SinglePageAccess>(m_title);
        break;
    }
}

QCoro::Task<> StudyDocumentViewerState::loadPresentation()
{
    if (m_bytes.size() > kMaxPptxBytes) {
        m_failureText = QStringLiteral("PPTX 文件超过 64 MB，无法在学业模式中展开");
        Q_EMIT changed();
        co_return;
    }
    m_loading = true;
    Q_EMIT changed();
    const Lifetime::Guard alive = m_lifetime.guard();
    const QByteArray bytes = m_bytes;
    // Parsed off the UI thread: the windows share it.
    const ParseOutcome outcome = co_await QtConcurrent::run([bytes] {
        ParseOutcome result;
        try {
            result.document = PptxStudyDocument::parse(bytes);
        } catch (const PptxFormatError &error) {
            logCurrentFailure(lcStudy, QStringLiteral("loading a presentation"));
            result.failure = error.message();
        } catch (const std::exception &error) {
            result.failure = QString::fromUtf8(error.what());
        }
        return result;
    });
    if (!alive)
        co_return;
    m_loading = false;
    if (outcome.document) {
        m_presentation = std::make_shared<const PptxStudyDocument>(*outcome.document);
        StudyPptxImageProvider::put(m_presentationId, m_presentation);
    } else {
        m_failureText = outcome.failure.isEmpty() ? QStringLiteral("PPTX 无法读取") : outcome.failure;
    }
    Q_EMIT changed();
}

QVariantList StudyDocumentViewerState::slideElements(int page) const
{
    QVariantList list;
    if (!m_presentation || page < 1 || page > m_presentation->pages.size())
        return list;
    const QList<PptxStudyElement> &elements = m_presentation->pages.at(page - 1).elements;
    for (int i = 0; i < elements.size(); ++i) {
        const PptxStudyElement &e = elements.at(i);
        QVariantMap map;
        map[QStringLiteral("kind")] = e.isPicture() ? QStringLiteral("picture") : QStringLiteral("text");
        map[QStringLiteral("left")] = e.rect.left;
        map[QStringLiteral("top")] = e.rect.top;
        map[QStringLiteral("width")] = e.rect.width();
        map[QStringLiteral("height")] = e.rect.height();
        map[QStringLiteral("text")] = e.text.value_or(QString());
        map[QStringLiteral("fontSize")] = e.fontSize;
        map[QStringLiteral("color")] = e.color;
        map[QStringLiteral("fill")] = e.fillColor ? e.fillColor->name() : QString();
        map[QStringLiteral("bold")] = e.bold;
        map[QStringLiteral("source")] =
            e.isPicture() ? QStringLiteral("image://%1/%2/%3/%4").arg(QLatin1String(StudyPptxImageProvider::kId),
                                                                   m_presentationId)
                                .arg(page)
                                .arg(i)
                          : QString();
        list.append(map);
    }
    return list;
}

void StudyDocumentViewerState::selectPage(int page)
{
    if (page < 1 || (pageCount() > 0 && page > pageCount()))
        return;
    const bool moved = m_selectedPage != page;
    m_selectedPage = page;
    const quint64 selection = ++m_selections;
    if (moved) {
        Q_EMIT changed();
        Q_EMIT scrollToPage(page);
    }
    report(page, selection);
}

void StudyDocumentViewerState::viewerShowsPage(int page)
{
    if (page != m_selectedPage)
        selectPage(page);
}

void StudyDocumentViewerState::viewerReady()
{
    if (!m_access)
        return;
    if (format() == StudyDocumentFormat::pdf && !m_pdf->ready())
        return;
    if (format() == StudyDocumentFormat::pptx && !m_presentation)
        return;
    if (!m_accessHanded && m_sink) {
        m_accessHanded = true;
        m_sink->studyAccessReady(m_access);
    }
    if (m_selections == 0)
        selectPage(1);
}

QCoro::Task<> StudyDocumentViewerState::report(int page, quint64 selection)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    const std::shared_ptr<StudyDocumentAccess> access = m_access;
    if (!access)
        co_return;
    const std::optional<StudyPageSnapshot> snapshot = co_await access->loadPage(page);
    // A newer selection supersedes this one, whatever arrives later.
    if (!alive || selection != m_selections || !snapshot || !m_sink)
        co_return;
    m_sink->studyPageChanged(*snapshot);
}

QCoro::Task<std::optional<QByteArray>> StudyDocumentViewerState::captureShownSlide()
{
    QPointer<QQuickItem> item = m_captureItem;
    if (!item || !item->window() || item->width() < 1 || item->height() < 1)
        co_return std::nullopt;
    // One image pixel per logical pixel.
    const QSharedPointer<QQuickItemGrabResult> grab = item->grabToImage(item->size().toSize());
    if (!grab)
        co_return std::nullopt;
    co_await qCoro(grab.data(), &QQuickItemGrabResult::ready);
    co_return co_await encodePng(grab->image());
}

} // namespace velmira
