#pragma once

#include <QByteArray>
#include <QImage>

#include <optional>

namespace velmira {

// An image made fit to send: scaled so its longer side is at most
// `maxLongSide` pixels (each side rounded to the nearest pixel), then JPEG at
// the first of the qualities 88, 78, 68, 56 whose bytes are non-empty and at
// most `maxBytes`. None when no quality fits or the image is empty. The
// orientation is the caller's (decode with auto-transform).
std::optional<QByteArray> reencodeAsJpeg(const QImage &image, int maxLongSide, qsizetype maxBytes);

// Decodes `bytes` (EXIF orientation applied) without letting a declared size
// beyond `maxDecodePixels` be allocated; a null image when it cannot.
QImage decodeImageBounded(const QByteArray &bytes, qint64 maxDecodePixels);

} // namespace velmira
