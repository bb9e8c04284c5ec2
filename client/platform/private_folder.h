#pragma once

#include <QString>

namespace velmira {

// Makes `path` a folder that only this user can enter: created with mode
// 0700 when missing, together with any missing folders above it (each also
// 0700 and checked to be this user's own real folder); an existing one must be a real folder (not a link) owned
// by this user and is narrowed to 0700. False, with a warning logged, when it
// cannot be made so. Files kept there (cached downloads, the acceptance
// bridge's token) are trusted when read back, so nobody else may plant or
// read them. On Windows the user's own folders are private already.
bool ensurePrivateFolder(const QString &path);

// From now on every file this process creates is readable by this user only
// and every folder enterable by this user only (the process's file mode
// mask). Called once at start, before the first file is written.
void keepNewFilesPrivate();

// Narrows `folder` and everything below it to this user: group and others
// lose every right (a folder 0755 becomes 0700, a file 0644 0600). Links are
// neither followed nor changed, nor is anything of another owner. For files
// written before the program kept its files private.
void narrowToOwner(const QString &folder);

} // namespace velmira
