/*
 * Decodes pictures under a pixel limit and re-encodes them as JPEG under a byte limit. Both
 * decoders ask the reader for the declared size before any pixels are read, and answer a null
 * image when it is missing or too large. The encoder takes an image already in memory, shrinks it,
 * flattens transparency and then tries the qualities in turn. The functions share no state.
 */
#include "core/jpeg_reencoder.h"

#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>

#include <cmath>

namespace velmira {

std::optional<QByteArray> reencodeAsJpeg(const QImage &source, int maxLongSide, qsizetype maxBytes,
                                         std::initializer_list<int> qualities)
{
    if (source.isNull() || source.width() < 1 || source.height() < 1)
        return std::nullopt;
    QImage image = source;
    const int longSide = std::max(image.width(), image.height());
    if (longSide > maxLongSide) {
        const double scale = double(maxLongSide) / longSide;
        // 4000x3000 with a limit of 1600 gives 1600x1200. The floor of 1 keeps a very thin image
        // from rounding to a zero side.
        const int width = std::max(1, int(std::lround(image.width() * scale)));
        const int height = std::max(1, int(std::lround(image.height() * scale)));
        image = image.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    // JPEG has no transparency: what was transparent becomes white, not black.
    if (image.hasAlphaChannel()) {
        // ARGB32 holds colours not multiplied by alpha, as the blend below expects: black at alpha
        // 128 becomes (0 * 128 + 255 * 127) / 255 = 127.
        const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
        QImage flat(image.size(), QImage::Format_RGB32);
        for (int y = 0; y < argb.height(); ++y) {
            const QRgb *in = reinterpret_cast<const QRgb *>(argb.constScanLine(y));
            QRgb *out = reinterpret_cast<QRgb *>(flat.scanLine(y));
            for (int x = 0; x < image.width(); ++x) {
                const int a = qAlpha(in[x]);
                out[x] = qRgb((qRed(in[x]) * a + 255 * (255 - a)) / 255, (qGreen(in[x]) * a + 255 * (255 - a)) / 255,
                              (qBlue(in[x]) * a + 255 * (255 - a)) / 255);
            }
        }
        image = flat;
    }
    // The order of the list decides, not the size of the results, so callers put the preferred
    // quality first.
    for (const int quality : qualities) {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "jpeg");
        writer.setQuality(quality);
        if (writer.write(image) && !bytes.isEmpty() && bytes.size() <= maxBytes)
            return bytes;
    }
    return std::nullopt;
}

QImage decodeImageBounded(const QByteArray &bytes, qint64 maxDecodePixels)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    // A reader that reports no size (a top-down BMP's negative height, say)
    // gives the bound nothing to hold: such an image is not decoded.
    const QSize size = reader.size();
    // The product is taken in 64 bits, since two int sides can overflow an int.
    if (!size.isValid() || size.isEmpty() || qint64(size.width()) * size.height() > maxDecodePixels)
        return QImage();
    QImage image = reader.read();
    // Checks the real size too, which may differ from the declared one. A failed read counts as 0
    // pixels and is returned as the null image it is.
    if (qint64(image.width()) * image.height() > maxDecodePixels)
        return QImage();
    return image;
}

QImage decodeCentredSquare(const QByteArray &bytes, int side, qint64 maxDecodePixels)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty() || qint64(size.width()) * size.height() > maxDecodePixels)
        return {};
    // Scaling goes by the shorter side so the square can be filled: 4000x3000 with side 300
    // decodes to 400x300, and the crop starts at x = 50. A picture whose shorter side is already
    // within `side` is not enlarged.
    const double scale = double(side) / std::min(size.width(), size.height());
    if (scale < 1)
        reader.setScaledSize(QSize(std::max(1, int(size.width() * scale + 0.5)),
                                   std::max(1, int(size.height() * scale + 0.5))));
    QImage image = reader.read();
    if (image.isNull())
        return {};
    const int shorter = std::min(image.width(), image.height());
    image = image.copy((image.width() - shorter) / 2, (image.height() - shorter) / 2, shorter, shorter);
    // Still needed when the decoded picture came out larger than the size asked for.
    if (shorter > side)
        image = image.scaled(side, side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return image;
}

} // namespace velmira
