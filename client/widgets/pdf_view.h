// PDF documents from memory and the item that shows their pages.
#pragma once

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QPointer>
#include <QQuickItem>
#include <QSize>
#include <QSizeF>
#include <QTimer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "core/lifetime.h"
#include "platform/pdf_runtime.h"

#include <functional>
#include <memory>
#include <optional>

namespace velmira {

// One PDF opened from bytes in memory; nothing touches the disk. The bytes
// are read once, when first set, by the PDF engine, which that first loads
// (see PdfRuntime). Pages are rendered on the engine's own threads (every
// window shares one UI thread), with their annotations, always on white
// paper: the engine leaves a page transparent. Form fields are not drawn:
// Qt 6.4's renderer skips their widgets even with its Annotations flag, and
// offers no form-filling interface that would draw them.
class PdfViewDocument : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QByteArray bytes READ bytes WRITE setBytes NOTIFY openedChanged)
    Q_PROPERTY(QString fileName MEMBER m_fileName NOTIFY fileNameChanged)
    Q_PROPERTY(bool ready READ ready NOTIFY openedChanged)
    Q_PROPERTY(bool failed READ failed NOTIFY openedChanged)
    Q_PROPERTY(int pageCount READ pageCount NOTIFY openedChanged)
    // What the reader is told when the document failed to open.
    Q_PROPERTY(QString errorString READ errorString NOTIFY openedChanged)

public:
    // The most pixels one page is drawn with on screen; a larger item is
    // drawn at this budget and scaled up.
    static constexpr qint64 kPixelBudget = 8LL * 1024 * 1024;

    explicit PdfViewDocument(QObject *parent = nullptr);
    ~PdfViewDocument() override;

    QByteArray bytes() const { return m_bytes; }
    void setBytes(const QByteArray &bytes);
    bool ready() const;
    bool failed() const;
    QString errorString() const { return m_errorString; }
    int pageCount() const;
    // Width over height of a page (0-based); A4 portrait until the document is ready.
    Q_INVOKABLE qreal aspectRatio(int page) const;
    QSizeF pagePointSize(int page) const;
    // The page's text (0-based).
    QString pageText(int page) const;

    // Asks for a page image of `size` pixels; the id pageRendered carries.
    quint64 requestPage(int page, QSize size);
    // The page (0-based) rendered at `size` on white, off the UI thread; a
    // null image when it cannot be.
    QCoro::Task<QImage> renderPage(int page, QSize size);

    // `size` shrunk to the pixel budget, keeping its shape.
    static QSize withinBudget(QSize size);

Q_SIGNALS:
    void openedChanged();
    void fileNameChanged();
    void pageRendered(quint64 requestId, const QImage &image);

private:
    QByteArray m_bytes;
    QString m_fileName;
    QString m_errorString;
    bool m_opened = false;
    std::unique_ptr<PdfEngineDocument> m_engine;
    Lifetime m_lifetime;
};

// One page of a PdfViewDocument drawn at the item's size, within the pixel
// budget. Only items that exist are drawn, so a list of them renders the
// pages it shows and drops the others' images with their delegates. A page
// already drawn that changes size (zoom, a resized window) shows its image
// scaled until the size has settled, then is drawn again once.
class PdfPageView : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(velmira::PdfViewDocument *document READ document WRITE setDocument NOTIFY documentChanged)
    Q_PROPERTY(int page READ page WRITE setPage NOTIFY pageChanged)
    Q_PROPERTY(bool rendered READ rendered NOTIFY renderedChanged)

public:
    explicit PdfPageView(QQuickItem *parent = nullptr);

    PdfViewDocument *document() const { return m_document; }
    void setDocument(PdfViewDocument *document);
    int page() const { return m_page; }
    void setPage(int page);
    // The page is drawn at the item's present size.
    bool rendered() const { return !m_image.isNull() && m_image.size() == wantedSize(); }

Q_SIGNALS:
    void documentChanged();
    void pageChanged();
    void renderedChanged();

protected:
    void geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) override;
    void itemChange(ItemChange change, const ItemChangeData &value) override;
    QSGNode *updatePaintNode(QSGNode *old, UpdatePaintNodeData *) override;

private:
    void requestRender();
    QSize wantedSize() const;

    QPointer<PdfViewDocument> m_document;
    QTimer m_settle;
    int m_page = 0;
    quint64 m_request = 0;
    QSize m_requestedSize;
    QImage m_image;
    bool m_imageChanged = false;
};

} // namespace velmira
