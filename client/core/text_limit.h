#pragma once

#include <QString>

namespace velmira {

// The text cut to at most `maxUnits` UTF-16 code units, never between the
// two halves of a surrogate pair (the pair goes as a whole).
inline QString limitTextLength(const QString &text, int maxUnits)
{
    if (maxUnits < 0 || text.size() <= maxUnits)
        return text;
    qsizetype end = maxUnits;
    if (end > 0 && text.at(end - 1).isHighSurrogate())
        --end;
    return text.left(end);
}

} // namespace velmira
