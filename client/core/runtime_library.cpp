#include "core/runtime_library.h"

#include <QStringList>

#include <dlfcn.h>

namespace velmira {

RuntimeLibrary::RuntimeLibrary(std::initializer_list<const char *> fileNames)
    : m_fileNames(fileNames)
{
}

bool RuntimeLibrary::open()
{
    if (m_attempted)
        return m_handle != nullptr;
    m_attempted = true;
    QStringList failures;
    for (const char *fileName : m_fileNames) {
        // RTLD_NODELETE: code of the library may still be on a stack or in a
        // callback when the last user lets go; it stays mapped.
        m_handle = dlopen(fileName, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (m_handle) {
            m_error.clear();
            return true;
        }
        failures << QString::fromLocal8Bit(dlerror());
    }
    m_error = failures.join(QStringLiteral("; "));
    return false;
}

void *RuntimeLibrary::address(const char *name)
{
    if (!open())
        return nullptr;
    dlerror();
    void *found = dlsym(m_handle, name);
    if (!found) {
        const char *why = dlerror();
        const QString failure = why ? QString::fromLocal8Bit(why)
                                    : QStringLiteral("%1: no such symbol").arg(QString::fromLatin1(name));
        m_error = m_error.isEmpty() ? failure : m_error + QStringLiteral("; ") + failure;
    }
    return found;
}

} // namespace velmira
