// The library that holds everything of the program touching the PDF
// engine's C++ interface; the program loads it when the first PDF is opened
// (see PdfRuntime) and never links it.
#include "platform/pdf_runtime.h"

#include <QBuffer>
#include <QPdfDocument>
#include <QPdfPageRenderer>
#include <QPdfSelection>

namespace velmira {

namespace {

QPdfDocumentRenderOptions renderOptions(PdfEngineDocument::Annotations annotations)
{
    QPdfDocumentRenderOptions options;
    if (annotations == PdfEngineDocument::Annotations::Drawn)
        options.setRenderFlags(QPdfDocumentRenderOptions::RenderFlag::Annotations);
    return options;
}

class EngineDocument final : public PdfEngineDocument {
public:
    EngineDocument(const QByteArray &bytes, PdfPageRendered pageRendered)
        : m_bytes(bytes), m_buffer(&m_bytes), m_pageRendered(std::move(pageRendered))
    {
        m_buffer.open(QIODevice::ReadOnly);
        // The engine reads a buffer, which has its size, at once.
        m_document.load(&m_buffer);
    }

    ~EngineDocument() override
    {
        // The renderer's threads read the document: stop them before it goes.
        // Going back to one thread ends and deletes its worker thread, which
        // the renderer's destructor would only stop, leaving the thread object
        // behind with every closed document.
        if (m_renderer)
            m_renderer->setRenderMode(QPdfPageRenderer::RenderMode::SingleThreaded);
        m_renderer.reset();
        m_document.close();
    }

    bool isReady() const override { return m_document.status() == QPdfDocument::Status::Ready; }
    bool needsPassword() const override
    {
        return !isReady() && m_document.error() == QPdfDocument::Error::IncorrectPassword;
    }
    int pageCount() const override { return isReady() ? m_document.pageCount() : 0; }

    QSizeF pagePointSize(int page) const override
    {
        return hasPage(page) ? m_document.pagePointSize(page) : QSizeF();
    }

    QString pageText(int page) override
    {
        return hasPage(page) ? m_document.getAllText(page).text() : QString();
    }

    QImage render(int page, QSize size, Annotations annotations) override
    {
        if (!hasPage(page) || size.isEmpty())
            return QImage();
        return m_document.render(page, size, renderOptions(annotations));
    }

    quint64 requestPage(int page, QSize size) override
    {
        if (!isReady())
            return 0;
        if (!m_renderer) {
            // Made with the first page asked for: documents that are only
            // read never start its threads.
            m_renderer = std::make_unique<QPdfPageRenderer>();
            m_renderer->setRenderMode(QPdfPageRenderer::RenderMode::MultiThreaded);
            m_renderer->setDocument(&m_document);
            QObject::connect(m_renderer.get(), &QPdfPageRenderer::pageRendered, m_renderer.get(),
                             [this](int, QSize, const QImage &image, QPdfDocumentRenderOptions, quint64 requestId) {
                                 if (m_pageRendered)
                                     m_pageRendered(requestId, image);
                             });
        }
        return m_renderer->requestPage(page, size, renderOptions(Annotations::Drawn));
    }

private:
    bool hasPage(int page) const { return isReady() && page >= 0 && page < m_document.pageCount(); }

    QByteArray m_bytes;
    // The document reads from the buffer for as long as it is open.
    QBuffer m_buffer;
    QPdfDocument m_document;
    PdfPageRendered m_pageRendered;
    std::unique_ptr<QPdfPageRenderer> m_renderer;
};

class EngineRuntime final : public PdfRuntime {
public:
    std::unique_ptr<PdfEngineDocument> open(const QByteArray &bytes, PdfPageRendered pageRendered) override
    {
        return std::make_unique<EngineDocument>(bytes, std::move(pageRendered));
    }
};

} // namespace

} // namespace velmira

extern "C" Q_DECL_EXPORT velmira::PdfRuntime *velmira_pdf_runtime()
{
    static velmira::EngineRuntime runtime;
    return &runtime;
}
