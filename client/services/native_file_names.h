#pragma once

#include <QString>
#include <QStringView>
#include <QVariant>

#include <optional>

namespace velmira {

// Outside text (a mail attachment's or a download's name) made into the name
// of one file in a folder: only the last path piece, characters Windows
// refuses replaced by "_", trailing dots and blanks removed (Windows drops
// them, so "a.pdf." would collide with "a.pdf"), bidirectional controls
// removed (they can make "x.exe" show as "x.pdf"), device names such as "CON",
// "CONIN$" or "com1.txt" prefixed with "_", and "attachment.bin" when nothing
// usable is left.
QString safeAttachmentFileName(const QString &name);

// The cache file name of one mail attachment: 24 hex digits of a digest over
// the account, the folder, the message's identity and the fetch id, "_", and
// the safe file name cut so that the whole stays within 240 bytes of UTF-8.
QString mailAttachmentCacheFileName(const QString &accountAddress, const QString &folderName,
                                    std::optional<qint64> uidValidity,
                                    const std::optional<QString> &messageId, qint64 uid,
                                    const QString &fileName, const QString &fetchId);

// The name to show for a finished download: the last piece of the saved path
// with well-formed percent-escapes decoded, or the fallback for anything that
// is not a usable path (not a string, blank, a "content:" URL).
QString downloadedFileDisplayName(const QVariant &savedPath, const QString &fallbackName);

// Decodes the %XX escapes that form valid UTF-8 and keeps every other
// character, including a "%" that starts no such sequence ("100%.pdf").
QString decodeWellFormedPercentEscapes(QStringView text);

// The longest prefix whose UTF-8 form fits the budget, cut between code
// points (a lone surrogate counts as the three bytes of its replacement).
QString truncateUtf8(QStringView text, qsizetype budget);
// Cuts the stem and keeps the extension while the extension alone fits.
QString truncateFileNameToUtf8Bytes(const QString &name, qsizetype budget);

} // namespace velmira
