#include "platform/private_folder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifndef Q_OS_WIN
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velmira {

#ifndef Q_OS_WIN
namespace {

// Creates `native` with mode 0700, and first every missing folder above it
// the same way. A folder this makes for the chain must turn out a real folder
// of this user's own (not a link or a folder someone else slipped in);
// folders that were there already are left as they are.
bool makeFolderChain(const QByteArray &native)
{
    if (::mkdir(native.constData(), 0700) == 0 || errno == EEXIST)
        return true;
    if (errno != ENOENT)
        return false;
    const QByteArray parent = QFile::encodeName(QFileInfo(QFile::decodeName(native)).absolutePath());
    if (parent.isEmpty() || parent == native || !makeFolderChain(parent))
        return false;
    struct stat status {};
    if (::lstat(parent.constData(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
        qWarning("Refusing %s: not a folder of this user's own", parent.constData());
        errno = EPERM;
        return false;
    }
    return ::mkdir(native.constData(), 0700) == 0 || errno == EEXIST;
}

} // namespace
#endif

bool ensurePrivateFolder(const QString &path)
{
#ifdef Q_OS_WIN
    return QDir().mkpath(path);
#else
    const QByteArray native = QFile::encodeName(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
    if (!makeFolderChain(native)) {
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
