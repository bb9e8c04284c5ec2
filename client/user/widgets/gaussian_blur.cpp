/*
 * Blurs an image with a Gaussian in two one-dimensional passes, rows first and then columns of the
 * row result. This gives the same blur as a square kernel, up to rounding, at a cost per pixel
 * that grows with the radius and not its square. Both passes share one normalised kernel.
 */
#include "user/widgets/gaussian_blur.h"

#include <QtMath>

#include <algorithm>
#include <vector>

namespace velmira {

namespace {

std::vector<float> kernelFor(double sigma)
{
    // Sigma 12 gives radius 36 and 73 weights; a tiny sigma still gets radius 1.
    const int radius = std::max(1, int(std::ceil(sigma * 3)));
    std::vector<float> kernel(size_t(2 * radius + 1));
    double sum = 0;
    for (int i = -radius; i <= radius; ++i) {
        const double weight = std::exp(-(i * i) / (2 * sigma * sigma));
        kernel[size_t(i + radius)] = float(weight);
        sum += weight;
    }
    // Scaled to a sum of 1, so flat areas keep their value.
    for (float &weight : kernel)
        weight = float(weight / sum);
    return kernel;
}

// One pass along rows (horizontal) or columns, from `src` into `dst`.
void blurPass(const QImage &src, QImage &dst, const std::vector<float> &kernel, bool horizontal)
{
    const int radius = int(kernel.size() / 2);
    const int width = src.width();
    const int height = src.height();
    const int lines = horizontal ? height : width;
    const int length = horizontal ? width : height;
    std::vector<QRgb> line(static_cast<size_t>(length));
    for (int l = 0; l < lines; ++l) {
        // The line is copied out first, so the loop below is the same for rows and columns.
        for (int i = 0; i < length; ++i)
            line[size_t(i)] = horizontal ? reinterpret_cast<const QRgb *>(src.constScanLine(l))[i]
                                         : reinterpret_cast<const QRgb *>(src.constScanLine(i))[l];
        for (int i = 0; i < length; ++i) {
            float a = 0, r = 0, g = 0, b = 0;
            for (int k = -radius; k <= radius; ++k) {
                // With radius 2, pixel 0 reads positions 0, 0, 0, 1 and 2.
                const QRgb p = line[size_t(std::clamp(i + k, 0, length - 1))];
                const float w = kernel[size_t(k + radius)];
                a += w * qAlpha(p);
                r += w * qRed(p);
                g += w * qGreen(p);
                b += w * qBlue(p);
            }
            // The weights are positive and sum to 1, so each channel stays within 0 to 255 and no
            // colour exceeds its alpha, as premultiplied pixels require.
            const QRgb out = qRgba(qRound(r), qRound(g), qRound(b), qRound(a));
            if (horizontal)
                reinterpret_cast<QRgb *>(dst.scanLine(l))[i] = out;
            else
                reinterpret_cast<QRgb *>(dst.scanLine(i))[l] = out;
        }
    }
}

} // namespace

QImage gaussianBlurred(const QImage &image, double sigma)
{
    QImage source = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // Must come before kernelFor(), which divides by sigma squared.
    if (source.isNull() || sigma <= 0)
        return source;
    const std::vector<float> kernel = kernelFor(sigma);
    QImage across(source.size(), QImage::Format_ARGB32_Premultiplied);
    blurPass(source, across, kernel, true);
    QImage result(source.size(), QImage::Format_ARGB32_Premultiplied);
    blurPass(across, result, kernel, false);
    // A new QImage starts with a pixel ratio of 1, so the input's ratio is carried over by hand.
    result.setDevicePixelRatio(image.devicePixelRatio());
    return result;
}

} // namespace velmira
