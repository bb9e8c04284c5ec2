/*
 * Opens a PDF held in memory through the engine and draws its pages as Qt Quick items. The
 * document turns a request into an id, and the finished image comes back later through one signal
 * that reaches every listener, so each listener compares ids. A view keeps that image on the UI
 * side, and the scene graph turns it into a texture on the next paint. Requests made before the
 * document is ready yield id 0, and the opened signal prompts views to ask again.
 */
#include "widgets/pdf_view.h"

#include "core/async_outcome.h"

#include <QPainter>
#include <QQuickWindow>
#include <QSGImageNode>

#include <cmath>
#include <memory>

namespace velmira {

namespace {

// A wheel or a window drag resizes a page many times a second; only the
// size it comes to rest at is worth drawing.
constexpr int kSettleMs = 120;

// RGB32 has no alpha, so the transparent parts take the white fill. A null image stays null, which
// callers read as "no picture".
QImage onPaper(const QImage &image)
{
    if (image.isNull())
        return image;
    QImage paper(image.size(), QImage::Format_RGB32);
    paper.fill(Qt::white);
    QPainter(&paper).drawImage(0, 0, image);
    return paper;
}

} // namespace

PdfViewDocument::PdfViewDocument(QObject *parent) : QObject(parent) {}

PdfViewDocument::~PdfViewDocument() = default;

void PdfViewDocument::setBytes(const QByteArray &bytes)
{
    // The first non-empty bytes win and later ones are ignored. Empty bytes leave the document
    // unopened, so it does not count as failed.
    if (m_opened || bytes.isEmpty())
        return;
    m_opened = true;
    m_bytes = bytes;
    if (PdfRuntime *runtime = PdfRuntime::load()) {
        // The engine document goes with this object, and with it every
        // render still under way: nothing is handed back after that.
        m_engine = runtime->open(m_bytes, [this](quint64 requestId, const QImage &image) {
            Q_EMIT pageRendered(requestId, image);
        });
        if (m_engine->needsPassword())
            m_errorString = QStringLiteral("PDF 无法读取：文件受密码保护");
        else if (!m_engine->isReady())
            // Bytes that begin as a PDF (the only ones that get here) and
            // that the engine cannot open were cut short or damaged.
            m_errorString = QStringLiteral("PDF 无法读取：文件不完整或已损坏");
    } else {
        m_errorString = QStringLiteral("PDF 无法读取：本机的 PDF 组件无法加载");
    }
    // Emitted after a failed opening too, since failed and errorString share this signal.
    Q_EMIT openedChanged();
}

bool PdfViewDocument::ready() const
{
    return m_engine && m_engine->isReady();
}

bool PdfViewDocument::failed() const
{
    return m_opened && !ready();
}

int PdfViewDocument::pageCount() const
{
    return ready() ? m_engine->pageCount() : 0;
}

QSizeF PdfViewDocument::pagePointSize(int page) const
{
    return ready() ? m_engine->pagePointSize(page) : QSizeF();
}

qreal PdfViewDocument::aspectRatio(int page) const
{
    const QSizeF size = pagePointSize(page);
    return size.isEmpty() ? 210.0 / 297.0 : size.width() / size.height();
}

QString PdfViewDocument::pageText(int page) const
{
    return ready() ? m_engine->pageText(page) : QString();
}

QSize PdfViewDocument::withinBudget(QSize size)
{
    // Widened before multiplying, as the product of two large ints can overflow an int.
    const qint64 pixels = qint64(size.width()) * size.height();
    if (size.isEmpty() || pixels <= kPixelBudget)
        return size;
    // The square root spreads the cut over both sides: 8192 x 4096 is four times the budget, so
    // the scale is 0.5 and the result 4096 x 2048. The floor of 1 keeps a very thin page from
    // rounding down to an empty size.
    const double scale = std::sqrt(double(kPixelBudget) / double(pixels));
    return QSize(std::max(1, int(size.width() * scale)), std::max(1, int(size.height() * scale)));
}

quint64 PdfViewDocument::requestPage(int page, QSize size)
{
    if (!ready() || size.isEmpty())
        return 0;
    return m_engine->requestPage(page, size);
}

QCoro::Task<QImage> PdfViewDocument::renderPage(int page, QSize size)
{
    // Unlike requestPage, this checks the page range itself. The size is used as given, without
    // the pixel budget.
    if (!ready() || size.isEmpty() || page < 0 || page >= pageCount())
        co_return QImage();
    AsyncOutcome<QImage> outcome;
    const quint64 request = m_engine->requestPage(page, size);
    const Lifetime::Guard alive = m_lifetime.guard();
    // Shared so that the handler can drop its own connection once its image has come.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(this, &PdfViewDocument::pageRendered, this,
                          [request, outcome, connection](quint64 id, const QImage &image) mutable {
                              if (id != request)
                                  return;
                              QObject::disconnect(*connection);
                              outcome.setValue(onPaper(image));
                          });
    // Gone documents settle nothing; the destroyed signal settles it empty.
    connect(this, &QObject::destroyed, [outcome]() mutable { outcome.setValue(QImage()); });
    co_return co_await outcome;
}

PdfPageView::PdfPageView(QQuickItem *parent) : QQuickItem(parent)
{
    setFlag(ItemHasContents);
    // Each start restarts the countdown, so a continuous drag leads to one render, 120 ms after
    // its last step.
    m_settle.setSingleShot(true);
    m_settle.setInterval(kSettleMs);
    connect(&m_settle, &QTimer::timeout, this, &PdfPageView::requestRender);
}

void PdfPageView::setDocument(PdfViewDocument *document)
{
    if (m_document == document)
        return;
    if (m_document)
        disconnect(m_document, nullptr, this, nullptr);
    m_document = document;
    if (m_document) {
        connect(m_document, &PdfViewDocument::pageRendered, this, [this](quint64 requestId, const QImage &image) {
            // An image for an earlier request, such as a size since outgrown, is dropped.
            if (requestId != m_request)
                return;
            m_image = onPaper(image);
            m_imageChanged = true;
            update();
            Q_EMIT renderedChanged();
        });
        connect(m_document, &PdfViewDocument::openedChanged, this, &PdfPageView::requestRender);
    }
    Q_EMIT documentChanged();
    requestRender();
}

void PdfPageView::setPage(int page)
{
    if (m_page == page)
        return;
    m_page = page;
    Q_EMIT pageChanged();
    requestRender();
}

void PdfPageView::geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry)
{
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    if (newGeometry.size() == oldGeometry.size())
        return;
    // rendered compares the image with the wanted size, which has just changed. With no image yet
    // the page is requested at once instead of waiting for the size to settle.
    Q_EMIT renderedChanged();
    if (m_image.isNull())
        requestRender();
    else
        m_settle.start();
}

void PdfPageView::itemChange(ItemChange change, const ItemChangeData &value)
{
    QQuickItem::itemChange(change, value);
    // Another window can have another device pixel ratio, and so another wanted size.
    if (change == ItemSceneChange)
        requestRender();
}

QSize PdfPageView::wantedSize() const
{
    // Device pixels, not item units: 600 x 800 at a ratio of 1.5 asks for 900 x 1200.
    const qreal scale = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    return PdfViewDocument::withinBudget((QSizeF(width(), height()) * scale).toSize());
}

void PdfPageView::requestRender()
{
    if (!m_document)
        return;
    m_settle.stop();
    const QSize size = wantedSize();
    if (size == m_requestedSize && m_request)
        return;
    // An id of 0 leaves the previous request and size untouched, so a later call can try again.
    if (const quint64 request = m_document->requestPage(m_page, size)) {
        m_request = request;
        m_requestedSize = size;
        Q_EMIT renderedChanged();
    }
}

// With the threaded render loop this runs on the render thread while the UI thread is blocked,
// which is why the image and its flag are read without a lock.
QSGNode *PdfPageView::updatePaintNode(QSGNode *old, UpdatePaintNodeData *)
{
    auto *node = static_cast<QSGImageNode *>(old);
    if (!node) {
        node = window()->createImageNode();
        // The node deletes its old texture when a new one is set.
        node->setOwnsTexture(true);
    }
    // A mere resize keeps the texture, and the new rectangle below stretches it.
    if (m_imageChanged || !node->texture()) {
        QImage paper = m_image;
        // An image node needs a texture to be drawn, so one white pixel stands for the page until
        // its image arrives.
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
