#pragma once

// moc cannot parse the coroutine headers; it needs none of their types.
#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include "services/official_academic_calendar_repository.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QPointer>
#include <QQmlParserStatus>
#include <QQuickItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

class QPdfDocument;
class QPdfPageRenderer;

namespace velmira {

// The official academic calendar and class schedule as PDFs.
// AcademicCalendarPage.qml draws it. The load starts when the page is built;
// a reload does not cancel a running load, the newest one is shown.
class AcademicCalendarPageState : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    // The registry's host; the build's when empty. Set before the page is complete.
    Q_PROPERTY(QString registryHost READ registryHost WRITE setRegistryHost NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool failed READ failed NOTIFY changed)
    // 0: the academic calendar, 1: the class schedule.
    Q_PROPERTY(int selectedKind READ selectedKind WRITE setSelectedKind NOTIFY changed)
    Q_PROPERTY(QString documentFileName READ documentFileName NOTIFY changed)
    Q_PROPERTY(QByteArray documentBytes READ documentBytes NOTIFY changed)

public:
    explicit AcademicCalendarPageState(QObject *parent = nullptr);
    ~AcademicCalendarPageState() override;

    QString registryHost() const { return m_host; }
    void setRegistryHost(const QString &host);
    bool loading() const { return m_loading; }
    bool failed() const { return !m_loading && !m_snapshot; }
    int selectedKind() const { return static_cast<int>(m_kind); }
    void setSelectedKind(int kind);
    QString documentFileName() const;
    QByteArray documentBytes() const;

    Q_INVOKABLE void reload();

    void classBegin() override {}
    void componentComplete() override;

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<> run(quint64 token);

    QString m_host;
    std::optional<OfficialAcademicCalendarRepository> m_repository;
    bool m_loading = true;
    std::optional<AcademicCalendarSnapshot> m_snapshot;
    AcademicCalendarDocumentKind m_kind = AcademicCalendarDocumentKind::academicCalendar;
    quint64 m_load = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// One PDF opened from bytes in memory; nothing touches the disk. The bytes
// are read once, when first set. Pages are rendered off the UI thread.
class AcademicCalendarPdfDocument : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QByteArray bytes READ bytes WRITE setBytes NOTIFY openedChanged)
    Q_PROPERTY(QString fileName MEMBER m_fileName NOTIFY fileNameChanged)
    Q_PROPERTY(bool ready READ ready NOTIFY openedChanged)
    Q_PROPERTY(bool failed READ failed NOTIFY openedChanged)
    Q_PROPERTY(int pageCount READ pageCount NOTIFY openedChanged)

public:
    explicit AcademicCalendarPdfDocument(QObject *parent = nullptr);
    ~AcademicCalendarPdfDocument() override;

    QByteArray bytes() const { return m_bytes; }
    void setBytes(const QByteArray &bytes);
    bool ready() const;
    bool failed() const;
    int pageCount() const;
    // Width over height of a page; A4 portrait until the document is ready.
    Q_INVOKABLE qreal aspectRatio(int page) const;

    quint64 requestPage(int page, QSize size);

Q_SIGNALS:
    void openedChanged();
    void fileNameChanged();
    void pageRendered(quint64 requestId, const QImage &image);

private:
    QByteArray m_bytes;
    QString m_fileName;
    // The document reads from the buffer for as long as it is open.
    QBuffer *m_buffer = nullptr;
    QPdfDocument *m_document = nullptr;
    QPdfPageRenderer *m_renderer = nullptr;
};

// One page of an AcademicCalendarPdfDocument at the item's size.
class AcademicCalendarPdfPage : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(velmira::AcademicCalendarPdfDocument *document READ document WRITE setDocument NOTIFY documentChanged)
    Q_PROPERTY(int page READ page WRITE setPage NOTIFY pageChanged)
    Q_PROPERTY(bool rendered READ rendered NOTIFY renderedChanged)

public:
    explicit AcademicCalendarPdfPage(QQuickItem *parent = nullptr);

    AcademicCalendarPdfDocument *document() const { return m_document; }
    void setDocument(AcademicCalendarPdfDocument *document);
    int page() const { return m_page; }
    void setPage(int page);
    // The page is drawn at the item's present size.
    bool rendered() const { return !m_image.isNull() && m_image.size() == m_requestedSize; }


Q_SIGNALS:
    void documentChanged();
    void pageChanged();
    void renderedChanged();

protected:
    void geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) override;
    QSGNode *updatePaintNode(QSGNode *old, UpdatePaintNodeData *) override;

private:
    void requestRender();

    QPointer<AcademicCalendarPdfDocument> m_document;
    int m_page = 0;
    quint64 m_request = 0;
    QSize m_requestedSize;
    QImage m_image;
    bool m_imageChanged = false;
};

} // namespace velmira
