/*
 * Converts colours between 8-bit RGB and HSL and decides whether a colour counts as dark.
 * CourseColorPalette reads the brand hue through fromRgb, builds a new colour from it and returns
 * through toRgb.
 */
#include "theme/hsl_color.h"

#include <algorithm>
#include <cmath>

namespace velmira {

namespace {

double linearChannel(int channel)
{
    const double c = channel / 255.0;
    // Undoes the sRGB gamma: near black the curve is a straight line, above that a power.
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

int toByte(double fraction)
{
    // Rounds before clamping, so 0.5 gives 127.5 and then 128, and small floating-point overshoots
    // stay within a byte.
    return std::clamp(static_cast<int>(std::lround(fraction * 255.0)), 0, 255);
}

} // namespace

HslColor HslColor::fromRgb(QRgb color)
{
    const double red = qRed(color) / 255.0;
    const double green = qGreen(color) / 255.0;
    const double blue = qBlue(color) / 255.0;
    const double maxChannel = std::max({red, green, blue});
    const double minChannel = std::min({red, green, blue});
    const double delta = maxChannel - minChannel;

    HslColor hsl;
    hsl.alpha = qAlpha(color) / 255.0;
    // Greys have no hue; theirs stays 0.
    if (delta != 0) {
        double hue;
        if (maxChannel == red)
            hue = 60.0 * std::fmod((green - blue) / delta, 6.0);
        else if (maxChannel == green)
            hue = 60.0 * ((blue - red) / delta + 2.0);
        else
            hue = 60.0 * ((red - green) / delta + 4.0);
        // With red highest and blue above green the angle is negative: RGB 255, 0, 128 gives about
        // -30, stored as 330.
        hsl.hue = hue < 0 ? hue + 360.0 : hue;
    }
    hsl.lightness = (maxChannel + minChannel) / 2.0;
    hsl.saturation = hsl.lightness == 1.0 ? 0.0 : std::clamp(delta / (1.0 - std::abs(2.0 * hsl.lightness - 1.0)), 0.0, 1.0);
    return hsl;
}

QRgb HslColor::toRgb() const
{
    const double chroma = (1.0 - std::abs(2.0 * lightness - 1.0)) * saturation;
    const double sector = hue / 60.0;
    const double secondary = chroma * (1.0 - std::abs(std::fmod(sector, 2.0) - 1.0));
    const double match = lightness - chroma / 2.0;

    double red = 0, green = 0, blue = 0;
    // Expects a hue from 0 to 360; nothing wraps it here.
    if (hue < 60.0) {
        red = chroma; green = secondary;
    } else if (hue < 120.0) {
        red = secondary; green = chroma;
    } else if (hue < 180.0) {
        green = chroma; blue = secondary;
    } else if (hue < 240.0) {
        green = secondary; blue = chroma;
    } else if (hue < 300.0) {
        red = secondary; blue = chroma;
    } else {
        red = chroma; blue = secondary;
    }
    return qRgba(toByte(red + match), toByte(green + match), toByte(blue + match), toByte(alpha));
}

bool isDarkColor(QRgb color)
{
    const double luminance = 0.2126 * linearChannel(qRed(color)) + 0.7152 * linearChannel(qGreen(color))
                             + 0.0722 * linearChannel(qBlue(color));
    constexpr double kThreshold = 0.15;
    // Squared form of a luminance limit of about 0.337, so mid grey 128, at about 0.216, counts as
    // dark. Alpha is ignored.
    return (luminance + 0.05) * (luminance + 0.05) <= kThreshold;
}

} // namespace velmira
