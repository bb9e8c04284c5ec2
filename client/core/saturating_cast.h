#pragma once

#include <QtGlobal>

#include <cmath>
#include <limits>

namespace velmira {

// Converting a double outside the target's range to an integer is undefined
// behaviour, and stored JSON can hold any number. These truncate towards zero
// and clamp to the target's range; NaN gives 0.
template <typename Int>
inline Int saturatingTruncate(double value)
{
    if (std::isnan(value))
        return 0;
    // The bounds as doubles: the upper one is 2^(bits-1), one past the maximum.
    constexpr double upper = -double(std::numeric_limits<Int>::min());
    constexpr double lower = double(std::numeric_limits<Int>::min());
    if (value >= upper)
        return std::numeric_limits<Int>::max();
    if (value <= lower)
        return std::numeric_limits<Int>::min();
    return Int(value);
}

template <typename Int>
inline Int saturatingNarrow(qint64 value)
{
    if (value > qint64(std::numeric_limits<Int>::max()))
        return std::numeric_limits<Int>::max();
    if (value < qint64(std::numeric_limits<Int>::min()))
        return std::numeric_limits<Int>::min();
    return Int(value);
}

// Sums and products of time spans that may come from a peer (a retry-after of
// 2^63 - 1 milliseconds, say): on overflow they stay at the range's end
// instead of wrapping round to a small or negative figure.
inline qint64 saturatingAdd(qint64 a, qint64 b)
{
    qint64 sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    return sum;
}

inline qint64 saturatingMultiply(qint64 a, qint64 b)
{
    qint64 product = 0;
    if (__builtin_mul_overflow(a, b, &product))
        return (a < 0) == (b < 0) ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    return product;
}

} // namespace velmira
