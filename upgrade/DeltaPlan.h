#pragma once

#include "listformat/ChunkMap.h"

#include <QtGlobal>

#include <functional>
#include <optional>
#include <vector>

// Which bytes of a new file come from files already installed, and which ranges of the
// release file are fetched: pure arithmetic over a chunk map and a lookup of local chunks.
namespace DeltaPlan {

// Ranges closer than this are fetched as one: a request costs more than the bytes between.
constexpr qint64 kMaxGap = 64 * 1024;
// A map's groups are fetched apart unless they are this close: each is small, and the
// entries between two changed groups are those of groups the client knows.
constexpr qint64 kMaxMapGap = 1024;
// No range is longer, so that each arrives in a bounded buffer.
constexpr qint64 kMaxRange = 1024 * 1024;

struct Range
{
    qint64 offset = 0;
    qint64 length = 0;
    bool operator==(const Range &other) const
    {
        return offset == other.offset && length == other.length;
    }
};

// Where an installed copy of a chunk is: which of the caller's files, and where in it.
struct Source
{
    int file = 0;
    qint64 offset = 0;
};

// length bytes of file `file` at `from` go to `to` in the new file.
struct Copy
{
    qint64 to = 0;
    int file = 0;
    qint64 from = 0;
    qint64 length = 0;
    bool operator==(const Copy &other) const
    {
        return to == other.to && file == other.file && from == other.from && length == other.length;
    }
};

struct Plan
{
    std::vector<Copy> copies;   // neighbours in both files merged
    std::vector<Range> fetches; // gaps below kMaxGap merged, none above kMaxRange
    qint64 fetchBytes = 0;
};

using Lookup = std::function<std::optional<Source>(const ChunkMap::Chunk &)>;

// chunks: the new file's, in order.
Plan Make(const std::vector<ChunkMap::Chunk> &chunks, const Lookup &lookup);

// Sorted, non-overlapping ranges merged where less than maxGap lies between them, then cut
// into pieces of at most maxLength.
std::vector<Range> Coalesce(const std::vector<Range> &ranges, qint64 maxGap, qint64 maxLength);

} // namespace DeltaPlan
