#pragma once

#include <QtGlobal>
#include <QColor>

namespace velmira {

// Hue (degrees), saturation and lightness (0..1) of an sRGB colour, converted
// the way the design's colour rules are stated: channels as fractions of 255
// on the way in, rounded to the nearest 8-bit value on the way out.
struct HslColor {
    double alpha = 1;
    double hue = 0;
    double saturation = 0;
    double lightness = 0;

    static HslColor fromRgb(QRgb color);
    QRgb toRgb() const;
};

// True when text on this colour should be light: the colour's relative
// luminance puts it on the dark side of the usual contrast threshold.
bool isDarkColor(QRgb color);

} // namespace velmira
