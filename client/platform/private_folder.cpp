#include "platform/private_folder.h"

#include <QDir>
#include <QFile>

#ifndef Q_OS_WIN
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velmira {

bool ensurePrivateFolder(const QString &path)
{
#ifdef Q_OS_WIN
    return QDir().mkpath(path);
#else
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        qWarning("Cannot create the private folder %s: %s", native.constData(), std::strerror(errno));
        return false;
    }
    struct stat status {};
    if (::lstat(native.constData(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
        qWarning("Refusing %s: not a folder of this user's own", native.constData());
        return false;
    }
    if ((status.st_mode & 077) != 0 && ::chmod(native.constData(), 0700) != 0) {
        qWarning("Cannot make %s private: %s", native.constData(), std::strerror(errno));
        return false;
    }
    return true;
#endif
}

} // namespace velmira
