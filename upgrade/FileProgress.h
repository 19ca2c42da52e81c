#pragma once

#include <QtGlobal>

#include <utility>

namespace FileProgress {

// The file bar's (value, maximum) for a transfer. Totals of 2 GiB or more are scaled down
// together with the value, so that the bar stays right; an unknown total (-1) stays -1.
std::pair<int, int> Scaled(qint64 received, qint64 total);

} // namespace FileProgress
