#pragma once

#include <QFunctionPointer>
#include <QString>

namespace velmira {

// Parts of the program that link heavy libraries (the browser engine, the
// HTTP server of the acceptance bridge, the position service, libcurl) live in
// libraries of their own that are loaded when first needed: everything the
// program links is mapped and relocated before the first window on every
// start, also for users who never reach those parts.
//
// Resolves the exported `entry` of the program's library `name` (without
// prefix or suffix), looked for beside the program (its build folder), then
// in the installed program's private library folder. A library once loaded stays loaded for the
// rest of the process. nullptr when no candidate has the entry; `failure`
// then says why for each one tried.
QFunctionPointer resolveLoadableLibraryEntry(const QString &name, const char *entry, QString *failure = nullptr);

// What a library's entry `const Table *entry()` handed out, or why there is
// nothing (`table` null, `failure` set).
template <typename Table>
struct LoadedTable {
    const Table *table = nullptr;
    QString failure;
};

// Loads `name` and calls its entry; for a function-local static, so that
// first users on several threads load the library once.
template <typename Table>
LoadedTable<Table> loadLibraryTable(const QString &name, const char *entry)
{
    LoadedTable<Table> loaded;
    using Entry = const Table *(*)();
    if (const auto resolved = reinterpret_cast<Entry>(resolveLoadableLibraryEntry(name, entry, &loaded.failure)))
        loaded.table = resolved();
    return loaded;
}

} // namespace velmira
