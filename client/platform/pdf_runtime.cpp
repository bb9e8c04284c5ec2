#include "platform/pdf_runtime.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibrary>
#include <QtDebug>

namespace velmira {

namespace {

constexpr char kEntryName[] = "velmira_pdf_runtime";
constexpr char kLibraryName[] = "velmira_pdf_bridge";

// Beside the program first (its build or install folder); then the build
// folder the program was made in, for tools started from elsewhere.
QStringList candidateLibraries()
{
    QStringList paths;
    if (QCoreApplication::instance())
        paths << QDir(QCoreApplication::applicationDirPath()).filePath(QLatin1StringView(kLibraryName));
#ifdef VELMIRA_PDF_BRIDGE_DIR
    paths << QDir(QStringLiteral(VELMIRA_PDF_BRIDGE_DIR)).filePath(QLatin1StringView(kLibraryName));
#endif
    return paths;
}

PdfRuntime *loadRuntime()
{
    QStringList failures;
    for (const QString &path : candidateLibraries()) {
        QLibrary library(path);
        // The engine stays loaded for the rest of the process.
        library.setLoadHints(QLibrary::PreventUnloadHint);
        auto entry = reinterpret_cast<VelmiraPdfRuntimeEntry>(library.resolve(kEntryName));
        if (!entry) {
            failures << library.errorString();
            continue;
        }
        return entry();
    }
    qWarning().noquote() << "pdf: cannot load the PDF engine:" << failures.join(QStringLiteral("; "));
    return nullptr;
}

} // namespace

PdfRuntime *PdfRuntime::load()
{
    // Attachments are read on worker threads: the first caller of any
    // thread loads it, once.
    static PdfRuntime *const runtime = loadRuntime();
    return runtime;
}

} // namespace velmira
