#pragma once

#include "upgrade/CFetchQueue.h"

#include <QString>

// A file fetched by its path over HTTP whose bytes do not match the list's SHA-256 may have
// come from a cache in between that still holds an older release (its time to live not run
// out). Such a file is fetched once more, whole, asking every cache to revalidate with the
// origin; once per file and run, so a cache that keeps its copy costs one more fetch, never a
// loop.
namespace CacheRetry {

// The fetch may go once more past caches: over HTTP, with a listed SHA-256, not yet past them.
bool Due(const CFetchQueue::Fetch &fetch);

// What came instead of the listed file.
enum class Wrong {
    Digest,    // a whole body that does not match the listed SHA-256
    Longer,    // a body longer than the listed size
    Assembled, // a file assembled by its chunk map that does not match: fetched whole now
};

// Marks the fetch to go past caches, whole, when it is begun again, and returns the log's line.
QString Arrange(CFetchQueue::Fetch &fetch, Wrong wrong);

} // namespace CacheRetry
