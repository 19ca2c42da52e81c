#pragma once

#include <QString>

// The last line of a successful upgrade, so that a run that changed nothing does not look
// like one that updated hundreds of files.
namespace UpgradeSummary {

// "Up to date: nothing to fetch (5,000 files checked)", or
// "Updated 12 files (3.4 MB) in 2.1 s"; with files removed "..., 2 files removed in 2.1 s".
QString Line(int updatedFiles, qint64 updatedBytes, int checkedFiles, qint64 elapsedMs,
             int removedFiles = 0);

// 999 bytes, 1.0 kB, 3.4 MB, 1.2 GB: decimal units, as download sizes are given.
QString Size(qint64 bytes);

} // namespace UpgradeSummary
