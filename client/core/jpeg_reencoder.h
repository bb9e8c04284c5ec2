#pragma once

#include <QByteArray>
#include <QImage>

#include <initializer_list>
#include <optional>

namespace velmira {

// An image made fit to send: scaled so its longer side is at most
// `maxLongSide` pixels (each side rounded to the nearest pixel, area-averaged),
// then JPEG at the first of `qualities` whose bytes are non-empty and at most
// `maxBytes`. None when no quality fits or the image is empty. The
// orientation is the caller's (decode with auto-transform).
std::optional<QByteArray> reencodeAsJpeg(const QImage &image, int maxLongSide, qsizetype maxBytes,
                                         std::initializer_list<int> qualities = {88, 78, 68, 56});

// Decodes `bytes` (EXIF orientation applied) without letting a declared size
// beyond `maxDecodePixels` be allocated; a null image when it cannot, also
// when the format reports no size before decoding.
QImage decodeImageBounded(const QByteArray &bytes, qint64 maxDecodePixels);

// The centred square of `bytes` (EXIF orientation applied), at most `side`
// pixels wide: larger pictures are decoded scaled down, never at a declared
// size beyond `maxDecodePixels`. A null image when it cannot be read.
QImage decodeCentredSquare(const QByteArray &bytes, int side, qint64 maxDecodePixels);

} // namespace velmira
