#pragma once

#include "listformat/ChunkMap.h"

#include <QtGlobal>

#include <functional>
#include <optional>
#include <vector>

// Which bytes of a new file come from files already installed, and which ranges of the
// release file are fetched: pure arithmetic over a chunk map and a lookup of local chunks.
namespace DeltaPlan {

// What one more request costs in bytes: nginx's answer to a range carries 287 to 292 bytes of
// headers (status, Server, Date, Content-Type, Content-Length, Last-Modified, Connection,
// ETag, Content-Range), and the request some 110 to 200 more. HTTP/2 compresses them further.
constexpr qint64 kRequestBytes = 400;
// Ranges closer than this are fetched as one: only there the bytes between cost less than
// the request they save. (A rule of 64 KiB fetched 4.57 MB more than a 129 MB file's size.)
constexpr qint64 kMaxGap = kRequestBytes;
// A map's groups are fetched apart unless they are this close: each is small, and the
// entries between two changed groups are those of groups the client knows.
constexpr qint64 kMaxMapGap = 1024;
// No range is longer, so that each arrives in a bounded buffer.
constexpr qint64 kMaxRange = 1024 * 1024;
// Requests of chunk-map transfers in flight at once, over all files of an upgrade: map reads
// and ranges of release files alike, each into a buffer of at most kMaxRange, so that they
// hold no more than 8 MiB together however large the files are.
constexpr int kMaxRequestsInFlight = 8;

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
    std::vector<Range> missing; // the bytes found nowhere, before they are merged
};

using Lookup = std::function<std::optional<Source>(const ChunkMap::Chunk &)>;

// chunks: the new file's, in order.
Plan Make(const std::vector<ChunkMap::Chunk> &chunks, const Lookup &lookup);

// Sorted, non-overlapping ranges merged where less than maxGap lies between them, then cut
// into pieces of at most maxLength.
std::vector<Range> Coalesce(const std::vector<Range> &ranges, qint64 maxGap, qint64 maxLength);
// As Coalesce, but a range is never cut: each lies whole in one of the merged ranges, which
// are at most maxLength long unless a single range is longer. For the groups of a chunk map,
// each of which is read from one answer.
std::vector<Range> Gather(const std::vector<Range> &ranges, qint64 maxGap, qint64 maxLength);

} // namespace DeltaPlan
