#include "core/loadable_library.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibrary>
#include <QStringList>

namespace velmira {

namespace {

// Only the program's own folders: a folder named at build time (the build
// folder, say under /tmp) is one where another local user could plant a
// library for the program to load.
QStringList candidatePaths(const QString &name)
{
    QStringList paths;
    if (!QCoreApplication::instance())
        return paths;
    const QDir program(QCoreApplication::applicationDirPath());
    // Beside the program in the build folder; in the installed layout, the
    // program's private library folder.
    paths << program.filePath(name);
#ifdef VELMIRA_PRIVATE_LIBRARY_DIR
    paths << QDir::cleanPath(program.filePath(QStringLiteral(VELMIRA_PRIVATE_LIBRARY_DIR) + u'/' + name));
#endif
    return paths;
}

} // namespace

QFunctionPointer resolveLoadableLibraryEntry(const QString &name, const char *entry, QString *failure, bool bindNow)
{
    QStringList failures;
    for (const QString &path : candidatePaths(name)) {
        QLibrary library(path);
        library.setLoadHints(bindNow ? QLibrary::PreventUnloadHint | QLibrary::ResolveAllSymbolsHint
                                     : QLibrary::PreventUnloadHint);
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
