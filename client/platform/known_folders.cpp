/*
 * Looks up standard folders through QStandardPaths and QDir on every call and returns them as
 * cleaned paths, without caching or creating anything.
 */
#include "platform/known_folders.h"

#include <QDir>
#include <QStandardPaths>

namespace velmira {

namespace {
QString located(QStandardPaths::StandardLocation location)
{
    const QString path = QStandardPaths::writableLocation(location);
    // An empty result means the system names no such folder. It is passed on as it is, because
    // QDir treats an empty path as the working directory, and downloads() turns it into nullopt.
    return path.isEmpty() ? path : QDir::cleanPath(QDir(path).absolutePath());
}
} // namespace

std::optional<QString> SystemKnownFolders::downloads() const
{
    const QString path = located(QStandardPaths::DownloadLocation);
    if (path.isEmpty())
        return std::nullopt;
    return path;
}

QString SystemKnownFolders::documents() const
{
    return located(QStandardPaths::DocumentsLocation);
}

QString SystemKnownFolders::temporary() const
{
    return QDir::cleanPath(QDir::tempPath());
}

QString SystemKnownFolders::privateTemporary() const
{
#ifdef Q_OS_WIN
    return temporary();
#else
    return located(QStandardPaths::CacheLocation);
#endif
}

QString SystemKnownFolders::applicationSupport() const
{
    return located(QStandardPaths::AppDataLocation);
}

SystemKnownFolders &SystemKnownFolders::instance()
{
    static SystemKnownFolders folders;
    return folders;
}

} // namespace velmira
