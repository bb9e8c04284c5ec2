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
//
// With `bindNow`, every function the library calls is looked up as it is
// loaded, so that one missing from a library it links (an older or broken
// build) fails the load, with the reason, rather than the first call.
QFunctionPointer resolveLoadableLibraryEntry(const QString &name, const char *entry, QString *failure = nullptr,
                                             bool bindNow = false);

// What a library's entry `Object *entry()` handed out (the interface of
// what the library holds), or why there is nothing (`object` null, `failure`
// set).
template <typename Object>
struct LoadedObject {
    Object *object = nullptr;
    QString failure;
};

// Loads `name` with every function bound and calls its entry; for a
// function-local static, so that first users on several threads load the
// library once.
template <typename Object>
LoadedObject<Object> loadLibraryObject(const QString &name, const char *entry)
{
    LoadedObject<Object> loaded;
    using Entry = Object *(*)();
    if (const auto resolved =
            reinterpret_cast<Entry>(resolveLoadableLibraryEntry(name, entry, &loaded.failure, /*bindNow=*/true)))
        loaded.object = resolved();
    return loaded;
}

} // namespace velmira
