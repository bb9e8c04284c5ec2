/*
 * Resolves a function by trying the library in each candidate folder in order, the application's
 * own first. The first hit wins; the collected load errors are reported only when every candidate
 * fails.
 */
#include "platform/loadable_library.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibrary>
#include <QStringList>

namespace velmira {

namespace {

QStringList candidatePaths(const QString &name)
{
    QStringList paths;
    // applicationDirPath() needs the application object, so this folder is skipped before one
    // exists.
    if (QCoreApplication::instance())
        paths << QDir(QCoreApplication::applicationDirPath()).filePath(name);
#ifdef VELMIRA_LOADABLE_LIBRARY_DIR
    const QString built = QDir(QStringLiteral(VELMIRA_LOADABLE_LIBRARY_DIR)).filePath(name);
    if (!paths.contains(built))
        paths << built;
#endif
    return paths;
}

} // namespace

QFunctionPointer resolveLoadableLibraryEntry(const QString &name, const char *entry, QString *failure)
{
    QStringList failures;
    for (const QString &path : candidatePaths(name)) {
        QLibrary library(path);
        // Keeps the library mapped, so the returned pointer stays valid after this QLibrary object
        // is gone.
        library.setLoadHints(QLibrary::PreventUnloadHint);
        if (const QFunctionPointer resolved = library.resolve(entry)) {
            if (failure)
                failure->clear();
            return resolved;
        }
        failures << library.errorString();
    }
    if (failure)
        *failure = failures.join(QStringLiteral("; "));
    return nullptr;
}

} // namespace velmira
