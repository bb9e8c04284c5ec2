#pragma once

#include <QFile>
#include <QString>

#include <filesystem>

namespace velmira {

// The file system's own form of a Qt path: UTF-16 on Windows, the locale's
// encoding of the name elsewhere (as QFile itself would open it).
inline std::filesystem::path toFsPath(const QString &path)
{
#ifdef Q_OS_WIN
    return std::filesystem::path(path.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(path).toStdString());
#endif
}

} // namespace velmira
