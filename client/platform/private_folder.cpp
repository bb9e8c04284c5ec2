#include "core/logging.h"
#include "platform/private_folder.h"

#include <QDir>
#include <QDirIterator>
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
        qCWarning(lcApp, "Refusing %s: not a folder of this user's own", parent.constData());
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
        qCWarning(lcApp, "Cannot create the private folder %s: %s", native.constData(), std::strerror(errno));
        return false;
    }
    struct stat status {};
    if (::lstat(native.constData(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
        qCWarning(lcApp, "Refusing %s: not a folder of this user's own", native.constData());
        return false;
    }
    if ((status.st_mode & 077) != 0 && ::chmod(native.constData(), 0700) != 0) {
        qCWarning(lcApp, "Cannot make %s private: %s", native.constData(), std::strerror(errno));
        return false;
    }
    return true;
#endif
}

void keepNewFilesPrivate()
{
#ifndef Q_OS_WIN
    ::umask(077);
#endif
}

void narrowToOwner(const QString &folder)
{
#ifdef Q_OS_WIN
    Q_UNUSED(folder);
#else
    const auto narrow = [](const QString &path) {
        const QByteArray native = QFile::encodeName(path);
        struct stat status {};
        if (::lstat(native.constData(), &status) != 0 || status.st_uid != ::geteuid())
            return;
        if (!S_ISDIR(status.st_mode) && !S_ISREG(status.st_mode))
            return;
        if ((status.st_mode & 077) != 0 && ::chmod(native.constData(), status.st_mode & 0700) != 0)
            qCWarning(lcApp, "Cannot make %s private: %s", native.constData(), std::strerror(errno));
    };
    if (!QFileInfo(folder).isDir() || QFileInfo(folder).isSymLink())
        return;
    narrow(folder);
    // QDirIterator walks without recursion and, without FollowSymlinks, never
    // enters a linked folder.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        narrow(it.next());
#endif
}

} // namespace velmira
