#include "platform/pdf_runtime.h"

#include "core/loadable_library.h"
#include "core/logging.h"

#include <QtDebug>

namespace velmira {

namespace {

constexpr char kEntryName[] = "velmira_pdf_runtime";

QString &libraryName()
{
    static QString name = QStringLiteral("velmira_pdf_bridge");
    return name;
}

PdfRuntime *loadRuntime()
{
    QString failure;
    auto entry = reinterpret_cast<VelmiraPdfRuntimeEntry>(
        resolveLoadableLibraryEntry(libraryName(), kEntryName, &failure));
    if (!entry) {
        qCWarning(lcPlatform).noquote() << "pdf: cannot load the PDF engine:" << failure;
        return nullptr;
    }
    return entry();
}

} // namespace

void PdfRuntime::setLibraryName(QString name)
{
    libraryName() = std::move(name);
}

PdfRuntime *PdfRuntime::load()
{
    // Attachments are read on worker threads: the first caller of any
    // thread loads it, once.
    static PdfRuntime *const runtime = loadRuntime();
    return runtime;
}

} // namespace velmira
