/*
 * Halves total and received together until total fits an int: 3 GiB needs one shift, so 1 GiB
 * received becomes 536870912 of 1610612736.
 */
#include "upgrade/FileProgress.h"

#include <limits>

namespace FileProgress {

std::pair<int, int> Scaled(qint64 received, qint64 total)
{
    constexpr qint64 kIntMax = std::numeric_limits<int>::max();
    int shift = 0;
    while ((total >> shift) > kIntMax)
        ++shift;
    const qint64 value =
        qBound<qint64>(std::numeric_limits<int>::min(), received >> shift, kIntMax);
    return {static_cast<int>(value), static_cast<int>(total >> shift)};
}

} // namespace FileProgress
