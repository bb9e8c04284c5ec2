// The study document viewer and what it reports to its pane.
#pragma once

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include "core/lifetime.h"
#include "study/services/pptx_study_document.h"
#include "study/services/study_mode_skill.h"
#include "widgets/pdf_view.h"

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QQuickImageProvider>
#include <QQuickItem>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

namespace velmira {

enum class StudyDocumentFormat { pdf, pptx, unsupported };

StudyDocumentFormat resolveStudyDocumentFormat(const QString &contentType, const QString &title);

// What the viewer reports to the pane it sits in: the page now selected and
// the access through which any page can be read.
class StudyPageSink : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
public:
    using QObject::QObject;
    virtual void studyPageChanged(const StudyPageSnapshot &page) = 0;
    virtual void studyAccessReady(std::shared_ptr<StudyDocumentAccess> access) = 0;
};

// The pictures of parsed presentations, served to the slides' Image items by
// "image://studypptx/<document>/<slide>/<element>", so that no picture
// travels as a data: URL and each is decoded at the size it is drawn.
class StudyPptxImageProvider : public QQuickImageProvider {
public:
    static constexpr const char *kId = "studypptx";
    StudyPptxImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;

    static void put(const QString &documentId, std::shared_ptr<const PptxStudyDocument> document);
    static void drop(const QString &documentId);

private:
    static QImage decodeImage(const QString &id, QSize *size, const QSize &requestedSize);
};

// One prepared study document in the viewer: its form (PDF, PPTX or a
// placeholder), the selected page, and the page access for questions.
class StudyDocumentViewerState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY sourceChanged)
    Q_PROPERTY(QByteArray bytes READ bytes WRITE setBytes NOTIFY sourceChanged)
    Q_PROPERTY(QString contentType READ contentType WRITE setContentType NOTIFY sourceChanged)
    Q_PROPERTY(velmira::StudyPageSink *sink READ sink WRITE setSink NOTIFY sinkChanged)
    Q_PROPERTY(QString format READ formatName NOTIFY sourceChanged)
    Q_PROPERTY(velmira::PdfViewDocument *pdf READ pdf CONSTANT)
    // PPTX: loading, failed (with failureText) or ready.
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QString failureText READ failureText NOTIFY changed)
    Q_PROPERTY(int pageCount READ pageCount NOTIFY changed)
    Q_PROPERTY(double slideAspect READ slideAspect NOTIFY changed)
    Q_PROPERTY(int selectedPage READ selectedPage NOTIFY changed)
    // What the selected slide says of itself when it was read only in part.
    Q_PROPERTY(QString pageNotice READ pageNotice NOTIFY changed)
    Q_PROPERTY(QQuickItem *captureItem READ captureItem WRITE setCaptureItem NOTIFY changed)

public:
    static constexpr qint64 kMaxPptxBytes = 67108864;

    explicit StudyDocumentViewerState(QObject *parent = nullptr);
    ~StudyDocumentViewerState() override;

    QString title() const { return m_title; }
    void setTitle(const QString &title);
    QByteArray bytes() const { return m_bytes; }
    void setBytes(const QByteArray &bytes);
    QString contentType() const { return m_contentType; }
    void setContentType(const QString &contentType);
    StudyPageSink *sink() const { return m_sink; }
    void setSink(StudyPageSink *sink);

    StudyDocumentFormat format() const { return resolveStudyDocumentFormat(m_contentType, m_title); }
    QString formatName() const;
    PdfViewDocument *pdf() const { return m_pdf; }
    bool loading() const { return m_loading; }
    QString failureText() const { return m_failureText; }
    int pageCount() const;
    double slideAspect() const;
    // 1-based; 0 before the first selection.
    int selectedPage() const { return m_selectedPage; }
    QString pageNotice() const;
    QQuickItem *captureItem() const { return m_captureItem; }
    void setCaptureItem(QQuickItem *item);
    std::shared_ptr<const PptxStudyDocument> presentation() const { return m_presentation; }

    // The elements of a slide (1-based) for drawing: maps with kind
    // ("picture" or "text"), left, top, width, height (fractions), text,
    // fontSize, color, fill (or ""), bold, source (pictures).
    Q_INVOKABLE QVariantList slideElements(int page) const;

    // Opens the document once its title, bytes and content type are set.
    Q_INVOKABLE void begin();
    // Selecting page n: the thumbnail and the page view follow, and the
    // sink gets the page once loaded unless a newer selection came first.
    Q_INVOKABLE void selectPage(int page);
    // The PDF view scrolled to page n by itself.
    Q_INVOKABLE void viewerShowsPage(int page);
    // Called by the view after every frame that shows the document.
    Q_INVOKABLE void viewerReady();

    // The access of the form shown, once it exists.
    std::shared_ptr<StudyDocumentAccess> access() const { return m_access; }
    // The shown slide drawn at its logical size, as PNG; none without one.
    QCoro::Task<std::optional<QByteArray>> captureShownSlide();

Q_SIGNALS:
    void sourceChanged();
    void sinkChanged();
    void changed();
    // The page view should show page n.
    void scrollToPage(int page);

private:
    QCoro::Task<> loadPresentation();
    QCoro::Task<> report(int page, quint64 selection);

    QString m_title;
    QByteArray m_bytes;
    QString m_contentType;
    QPointer<StudyPageSink> m_sink;
    PdfViewDocument *m_pdf;
    bool m_started = false;
    bool m_loading = false;
    QString m_failureText;
    std::shared_ptr<const PptxStudyDocument> m_presentation;
    QString m_presentationId;
    int m_selectedPage = 0;
    quint64 m_selections = 0;
    bool m_accessHanded = false;
    std::shared_ptr<StudyDocumentAccess> m_access;
    QPointer<QQuickItem> m_captureItem;
    Lifetime m_lifetime;
};

} // namespace velmira
