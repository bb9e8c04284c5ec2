#pragma once

#include <QString>
#include <QStringView>
#include <QByteArrayView>
#include <QUrl>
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

// The file name a Content-Disposition header gives: the "filename*"
// parameter (RFC 5987: charset UTF-8 or ISO-8859-1, percent-encoded) when it
// decodes, else "filename" (a token or a quoted string); empty when the
// header names none. The name is returned as sent: it still has to be made
// safe.
QString contentDispositionFileName(QByteArrayView header);

// The name a downloaded body is saved under, before it is made safe: the
// disposition's name, else the last segment of the URL's path (decoded),
// else `fallback`. A name ending in a server script's extension (".php",
// ".asp", ".aspx", ".jsp", ".cgi") takes the extension of the body's type
// instead when that type names a file type of its own ("application/zip"
// makes "download.php" into "download.zip"): the script made the body, it
// is not the body.
QString downloadFileNameFor(const QString &dispositionName, const QString &contentType, const QUrl &url,
                            const QString &fallback = {});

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
