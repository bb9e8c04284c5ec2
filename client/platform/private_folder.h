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

} // namespace velmira
