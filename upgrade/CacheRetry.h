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

// Marks the fetch to go past caches when it is begun again, and returns the log's line about a
// received file that did not match (`assembled`: a file assembled by its chunk map did not,
// and it is fetched whole now).
QString Arrange(CFetchQueue::Fetch &fetch, bool assembled);

} // namespace CacheRetry
