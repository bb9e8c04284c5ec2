/*
 * Recognises bidirectional controls by code point and strips them from a by-value copy, so the
 * caller's string stays unchanged.
 */
#include "core/display_text.h"

namespace velmira {

bool isBidiControl(QChar c)
{
    const char16_t u = c.unicode();
    return u == 0x061c || u == 0x200e || u == 0x200f || (u >= 0x202a && u <= 0x202e)
        || (u >= 0x2066 && u <= 0x2069);
}

QString withoutBidiControls(QString text)
{
    text.removeIf(isBidiControl);
    return text;
}

} // namespace velmira
