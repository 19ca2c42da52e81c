#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

// The compressed form of a published file (ReleaseObjects::CompressedPath): independent zstd
// frames, each of whole consecutive groups of the file's chunk map (or, for a file without a
// map, of kMaxFrameBytes raw bytes each but the last), behind a zstd skippable frame that indexes
// them, so that a client reads the index and then the frames of the groups it lacks as ranges. A
// plain zstd decoder skips the index and gives the file:
//
//   skippable  u32 0x184D2A50, u32 length of what follows
//   index      "TVXZST01", file size (u64), unit (u32: 0 groups, 1 bytes), frame count (u32),
//              per frame: its compressed size (u32), the groups (or bytes) it covers (u32)
//   frames     one zstd frame each, in order, none with more than kMaxFrameBytes of the file
//
// Numbers are little-endian. Nothing here is covered by a digest: every frame is proved by the
// chunk digests of the map (or the file's SHA-256) once it is decompressed.
namespace FrameIndex {

constexpr quint32 kSkippableMagic = 0x184D2A50;
// The skippable frame's own header, and the whole index of no frame.
constexpr int kSkippableHeaderSize = 8;
constexpr int kHeaderSize = kSkippableHeaderSize + 24;
constexpr int kEntrySize = 8;
// A decoder's buffer: no frame holds more of the file. A chunk-map group is at most 2 MiB
// (256 chunks of at most 8 KiB), so a frame of one group always fits.
constexpr qint64 kMaxFrameBytes = 2 * 1024 * 1024;

enum class Unit : quint32 { Groups = 0, Bytes = 1 };

// What the publisher knows of one frame.
struct Entry
{
    qint64 compressedSize = 0;
    qint64 covers = 0; // groups, or bytes
};

struct Frame
{
    qint64 at = 0; // where it starts in the compressed form
    qint64 compressedSize = 0;
    qint64 rawOffset = 0; // where its bytes start in the file
    qint64 rawLength = 0;
    qint64 firstGroup = 0; // with Unit::Groups
    qint64 groups = 0;
};

struct Index
{
    std::vector<Frame> frames;
    qint64 formSize = 0; // index and frames together
    QString why;         // why the index cannot be used; empty when it can
};

// The skippable frame that indexes the frames.
QByteArray Write(qint64 fileSize, Unit unit, const std::vector<Entry> &entries);

// The length of the whole index (skippable frame) from its first kSkippableHeaderSize bytes;
// nothing when they begin no index.
std::optional<qint64> Size(const QByteArray &head);
// The longest index of a form of at most `frames` frames: a file of groupCount groups has
// at most that many.
qint64 MostSize(qint64 frames);
// The longest compressed form of a file of fileSize bytes with a map of at most mostFrames
// groups: its index, and frames no longer than zstd's bound for the file's bytes.
qint64 MostFormSize(qint64 fileSize, qint64 mostFrames);

// The index at the start of head (at least Size() bytes of it), proved to cover a file of
// fileSize bytes exactly: with groupBytes (the bytes of each of the map's groups, in order)
// frames of whole groups, all of them; without, frames of raw bytes. Every frame lies within
// MostFormSize(fileSize, groups or MostFrames(fileSize)) and holds at most kMaxFrameBytes, in no
// more compressed bytes than zstd's bound for them.
Index Read(const QByteArray &head, qint64 fileSize, const std::vector<qint64> &groupBytes);

// The most frames a file of fileSize bytes can have, with a map or without.
qint64 MostFrames(qint64 fileSize);

} // namespace FrameIndex
