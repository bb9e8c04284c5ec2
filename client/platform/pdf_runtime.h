#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QSizeF>
#include <QString>

#include <functional>
#include <memory>

namespace velmira {

// One PDF opened by the PDF engine. Made and used on one thread; pages asked
// for with requestPage are drawn on the engine's own worker threads and
// handed back on that thread.
class PdfEngineDocument {
public:
    enum class Annotations { Hidden, Drawn };

    virtual ~PdfEngineDocument() = default;

    // False when the bytes are no PDF the engine can read (damaged,
    // encrypted with a password); then it has no pages.
    virtual bool isReady() const = 0;
    // Not ready because the PDF opens only with a password.
    virtual bool needsPassword() const = 0;
    virtual int pageCount() const = 0;
    // The page's size in points (0-based); empty for a page it does not have.
    virtual QSizeF pagePointSize(int page) const = 0;
    // The page's text (0-based); empty for a page it does not have.
    virtual QString pageText(int page) = 0;
    // The page drawn at `size` pixels on the calling thread; transparent
    // where the page has nothing, a null image when it cannot be drawn.
    virtual QImage render(int page, QSize size, Annotations annotations) = 0;
    // Asks for the page drawn at `size` pixels with its annotations, off the
    // calling thread; the document's page-rendered callback gets the image
    // with the returned id, later, on this thread.
    virtual quint64 requestPage(int page, QSize size) = 0;

protected:
    PdfEngineDocument() = default;
};

using PdfPageRendered = std::function<void(quint64 requestId, const QImage &image)>;

// The PDF engine, behind a library of its own that is loaded only when the
// first PDF is opened: linking the engine into the program costs start-up
// time and memory on every launch, also for users who never open a PDF.
class PdfRuntime {
public:
    // The engine, loaded on the first call from any thread; nullptr (with a
    // warning giving the reason) when its library cannot be loaded.
    static PdfRuntime *load();
    // The library load() takes the engine from (core/loadable_library.h);
    // by default the program's own. Only before the first load() counts.
    static void setLibraryName(QString name);

    // Opens the PDF in `bytes`, read from memory (nothing touches the disk),
    // before returning; `pageRendered` gets the pages asked for with
    // requestPage and may be empty when none will be.
    virtual std::unique_ptr<PdfEngineDocument> open(const QByteArray &bytes, PdfPageRendered pageRendered) = 0;

protected:
    PdfRuntime() = default;
    virtual ~PdfRuntime() = default;
};

} // namespace velmira

// The one symbol the engine's library exports: the runtime, made once.
extern "C" {
using VelmiraPdfRuntimeEntry = velmira::PdfRuntime *(*)();
}
