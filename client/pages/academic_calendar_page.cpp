/*
 * Loads a snapshot holding two PDF documents and turns the chosen one into pictures in the Qt
 * Quick scene. The page state fetches the snapshot in a coroutine and exposes the selected
 * document's bytes; the document object opens such bytes and renders pages on worker threads; a
 * page item asks for its page in its own pixel size and uploads the answer as a texture. Answers
 * arrive after the calls that asked for them, so loads and renderings carry a number, and an
 * answer with an outdated number is dropped.
 */
#include "pages/academic_calendar_page.h"

#include <QPainter>
#include <QPdfDocument>
#include <QPdfPageRenderer>
#include <QQuickWindow>
#include <QSGImageNode>

namespace velmira {

AcademicCalendarPageState::AcademicCalendarPageState(QObject *parent) : QObject(parent) {}

// A suspended run() holds its own reference to this flag, so it can learn after the object is gone
// that it must not touch a member.
AcademicCalendarPageState::~AcademicCalendarPageState()
{
    *m_alive = false;
}

void AcademicCalendarPageState::setRegistryHost(const QString &host)
{
    // The host is fixed once the first reload() has built the repository; a later value is ignored
    // without a signal.
    if (m_host == host || m_repository)
        return;
    m_host = host;
    Q_EMIT changed();
}

void AcademicCalendarPageState::setSelectedKind(int kind)
{
    // Any number other than 1 selects the calendar, so 7 is treated like 0.
    const auto chosen = kind == 1 ? AcademicCalendarDocumentKind::classSchedule
                                  : AcademicCalendarDocumentKind::academicCalendar;
    if (chosen == m_kind)
        return;
    m_kind = chosen;
    Q_EMIT changed();
}

QString AcademicCalendarPageState::documentFileName() const
{
    return m_snapshot ? m_snapshot->document(m_kind).fileName : QString();
}

QByteArray AcademicCalendarPageState::documentBytes() const
{
    return m_snapshot ? m_snapshot->bytes(m_kind) : QByteArray();
}

void AcademicCalendarPageState::componentComplete()
{
    reload();
}

void AcademicCalendarPageState::reload()
{
    // Built at the first load, not in the constructor, so that a host set from QML before
    // completion is used. Later reloads keep the same repository.
    if (!m_repository) {
        if (m_host.isEmpty())
            m_repository.emplace();
        else
            m_repository.emplace(m_host);
    }
    // If a second reload() raises this to 2 while load 1 still runs, load 1 comes back with token
    // 1, no longer matches and is dropped.
    const quint64 token = ++m_load;
    m_loading = true;
    m_snapshot.reset();
    Q_EMIT changed();
    run(token);
}

QCoro::Task<> AcademicCalendarPageState::run(quint64 token)
{
    // Both copies are taken before the first suspension, because this object may be destroyed
    // during the wait.
    const std::shared_ptr<bool> alive = m_alive;
    const OfficialAcademicCalendarRepository repository = *m_repository;
    std::optional<AcademicCalendarSnapshot> snapshot;
    try {
        snapshot = co_await repository.load();
    } catch (...) {
        // The page shows one generic failure whatever the cause.
    }
    // The flag has to be tested first: m_load is a member and may be read only while the object
    // exists.
    if (!*alive || token != m_load)
        co_return;
    m_loading = false;
    m_snapshot = std::move(snapshot);
    Q_EMIT changed();
}

AcademicCalendarPdfDocument::AcademicCalendarPdfDocument(QObject *parent) : QObject(parent) {}

AcademicCalendarPdfDocument::~AcademicCalendarPdfDocument()
{
    // The renderer's threads read the document: stop them before it goes.
    delete m_renderer;
    // The document goes before the buffer it reads from.
    delete m_document;
    delete m_buffer;
}

void AcademicCalendarPdfDocument::setBytes(const QByteArray &bytes)
{
    // An empty array, as the page state gives while loading, leaves the object waiting; the first
    // non-empty one opens the document for good.
    if (m_document || bytes.isEmpty())
        return;
    m_bytes = bytes;
    m_buffer = new QBuffer(&m_bytes);
    m_buffer->open(QIODevice::ReadOnly);
    m_document = new QPdfDocument;
    connect(m_document, &QPdfDocument::statusChanged, this, [this](QPdfDocument::Status status) {
        if (status == QPdfDocument::Status::Ready || status == QPdfDocument::Status::Error)
            Q_EMIT openedChanged();
    });
    m_renderer = new QPdfPageRenderer;
    m_renderer->setRenderMode(QPdfPageRenderer::RenderMode::MultiThreaded);
    m_renderer->setDocument(m_document);
    connect(m_renderer, &QPdfPageRenderer::pageRendered, this,
            [this](int, QSize, const QImage &image, QPdfDocumentRenderOptions, quint64 requestId) {
                Q_EMIT pageRendered(requestId, image);
            });
    // Comes after the connections, so that a status change raised during the call is not missed.
    m_document->load(m_buffer);
    Q_EMIT openedChanged();
}

bool AcademicCalendarPdfDocument::ready() const
{
    return m_document && m_document->status() == QPdfDocument::Status::Ready;
}

bool AcademicCalendarPdfDocument::failed() const
{
    return m_document && m_document->status() == QPdfDocument::Status::Error;
}

int AcademicCalendarPdfDocument::pageCount() const
{
    return ready() ? m_document->pageCount() : 0;
}

qreal AcademicCalendarPdfDocument::aspectRatio(int page) const
{
    // An empty size would mean a division by zero; the A4 ratio of about 0.707 is returned
    // instead.
    const QSizeF size = ready() ? m_document->pagePointSize(page) : QSizeF();
    return size.isEmpty() ? 210.0 / 297.0 : size.width() / size.height();
}

// Returns 0 when nothing was asked of the renderer; otherwise the id that pageRendered() will
// carry.
quint64 AcademicCalendarPdfDocument::requestPage(int page, QSize size)
{
    if (!ready() || size.isEmpty())
        return 0;
    return m_renderer->requestPage(page, size);
}

AcademicCalendarPdfPage::AcademicCalendarPdfPage(QQuickItem *parent) : QQuickItem(parent)
{
    // Without this flag the scene graph would not call updatePaintNode().
    setFlag(ItemHasContents);
}

void AcademicCalendarPdfPage::setDocument(AcademicCalendarPdfDocument *document)
{
    if (m_document == document)
        return;
    if (m_document)
        disconnect(m_document, nullptr, this, nullptr);
    m_document = document;
    if (m_document) {
        connect(m_document, &AcademicCalendarPdfDocument::pageRendered, this,
                [this](quint64 requestId, const QImage &image) {
                    // The signal reaches all page items connected to the document; the id picks
                    // out this item's latest request.
                    if (requestId != m_request)
                        return;
                    // Pages come with a transparent ground: lay them on paper once.
                    m_image = QImage(image.size(), QImage::Format_RGB32);
                    m_image.fill(Qt::white);
                    QPainter(&m_image).drawImage(0, 0, image);
                    m_imageChanged = true;
                    update();
                    Q_EMIT renderedChanged();
                });
        // A request made before the document is ready returns 0, and this signal brings the next
        // try.
        connect(m_document, &AcademicCalendarPdfDocument::openedChanged, this, &AcademicCalendarPdfPage::requestRender);
    }
    Q_EMIT documentChanged();
    requestRender();
}

void AcademicCalendarPdfPage::setPage(int page)
{
    if (m_page == page)
        return;
    m_page = page;
    Q_EMIT pageChanged();
    requestRender();
}

void AcademicCalendarPdfPage::geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry)
{
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    if (newGeometry.size() != oldGeometry.size())
        requestRender();
}

void AcademicCalendarPdfPage::requestRender()
{
    if (!m_document)
        return;
    const qreal scale = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    // An item of 300 by 424 at a pixel ratio of 2 asks for 600 by 848, so the picture matches the
    // physical pixels.
    const QSize size = (QSizeF(width(), height()) * scale).toSize();
    if (size == m_requestedSize && m_request)
        return;
    if (const quint64 request = m_document->requestPage(m_page, size)) {
        m_request = request;
        m_requestedSize = size;
        Q_EMIT renderedChanged();
    }
}

// Qt calls this while the GUI thread is blocked, so m_image and m_imageChanged can be read here
// without a lock.
QSGNode *AcademicCalendarPdfPage::updatePaintNode(QSGNode *old, UpdatePaintNodeData *)
{
    auto *node = static_cast<QSGImageNode *>(old);
    if (!node) {
        node = window()->createImageNode();
        // The node deletes its texture when it gets another one or is destroyed, so no texture is
        // kept or freed here.
        node->setOwnsTexture(true);
    }
    if (m_imageChanged || !node->texture()) {
        QImage paper = m_image;
        // Until the first rendering arrives, one white pixel stretched over the item serves as
        // blank paper.
        if (paper.isNull()) {
            paper = QImage(1, 1, QImage::Format_RGB32);
            paper.fill(Qt::white);
        }
        node->setTexture(window()->createTextureFromImage(paper));
        m_imageChanged = false;
    }
    node->setRect(boundingRect());
    node->setFiltering(QSGTexture::Linear);
    return node;
}

} // namespace velmira
