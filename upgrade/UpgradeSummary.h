#pragma once

#include <QString>

// The last line of a successful upgrade: what it changed and what it cost, so that a run that
// changed nothing does not look like one that updated hundreds of files, nor a delta of a few
// kilobytes like a full download.
namespace UpgradeSummary {

struct Counts
{
    int updatedFiles = 0;    // put in place by the swap
    qint64 updatedBytes = 0; // their size
    qint64 fetchedBytes = 0; // the bodies that came over the network for them (maps included)
    int removedFiles = 0;
    int checkedFiles = 0; // the list's entries examined
    qint64 elapsedMs = 0;
};

// "Up to date: nothing to fetch (5,000 files checked)",
// "Updated 12 files (3.4 MB; 4.1 kB fetched) in 2.1 s",
// "Updated 12 files (3.4 MB; 4.1 kB fetched), 2 files removed in 2.1 s", or
// "Removed 2 files in 0.1 s".
QString Line(const Counts &counts);

// 999 bytes, 1.0 kB, 3.4 MB, 1.2 GB: decimal units, as download sizes are given.
QString Size(qint64 bytes);

} // namespace UpgradeSummary
