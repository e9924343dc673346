#pragma once

#include <QtGlobal>

#include <algorithm>
#include <limits>

// Byte counts of drawings, caches and volumes: a sum that would overflow
// stays at the largest value, and a negative count (unknown) adds nothing.
inline qint64 dwgSaturatingAdd(qint64 a, qint64 b)
{
    a = std::max<qint64>(a, 0);
    b = std::max<qint64>(b, 0);
    return a > std::numeric_limits<qint64>::max() - b ? std::numeric_limits<qint64>::max() : a + b;
}
