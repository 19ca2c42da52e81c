#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <optional>
#include <vector>

class QIODevice;

// A chunk map: the content-defined chunks of one published file, so that an updater fetches
// only the chunks it has nowhere else. Chunks are gathered into groups (also content-defined),
// and the map begins with an index of the groups, so that a client reads the index and then
// only the groups it does not know already:
//
//   header  "TVXMAP01", file size (u64), min, average and max chunk size (u32 each),
//           group count (u32), chunk count (u32)
//   index   per group: its chunks (u32), its bytes (u32), the first 16 bytes of the SHA-256
//           of its chunk entries
//   entries per chunk: its length (u32), the first 8 bytes of its SHA-256
//
// Numbers are little-endian. The map's digest is the SHA-256 of header and index: since the
// index holds a digest of every group, it stands for the whole map. Maps are published under
// that digest, so a map never changes once it is out.
namespace ChunkMap {

// Files this large or larger get a map; smaller ones are fetched whole.
constexpr qint64 kMinFileSize = 64 * 1024;
// The release's hidden folder of maps, each named by its digest in hex.
constexpr auto kFolder = ".tarvonix-maps";

constexpr int kHeaderSize = 36;
constexpr int kIndexEntrySize = 24;
constexpr int kChunkEntrySize = 12;
constexpr int kGroupDigestSize = 16;

struct Chunk
{
    quint32 length = 0;
    quint64 hash = 0; // the first 8 bytes of the chunk's SHA-256
    bool operator==(const Chunk &other) const
    {
        return length == other.length && hash == other.hash;
    }
};

struct Group
{
    quint32 chunks = 0;
    quint32 bytes = 0;
    QByteArray digest; // kGroupDigestSize bytes
    // Derived from the index, not stored: where the group starts in the file, its first
    // chunk, and where its entries are in the map.
    qint64 offset = 0;
    qint64 firstChunk = 0;
    qint64 entriesAt = 0;
};

// The chunks and groups of a file's bytes, and its SHA-256.
struct Chunks
{
    std::vector<Chunk> chunks;
    std::vector<Group> groups;
    qint64 size = 0;
    QByteArray sha256; // empty when not asked for
    QString error;     // why the bytes could not be read; empty when they were
};

// Whether the file's own SHA-256 is taken in the same read: a list needs it, a catalogue of
// installed files does not, and it is a third of the work.
enum class FileDigest { Take, Skip };

// Reads the device to its end, or until *stop is set (from another thread; error says so).
Chunks Of(QIODevice &device, FileDigest digest = FileDigest::Take,
          const std::atomic<bool> *stop = nullptr);
// Reads the file at path (without following a link at its name).
Chunks OfFile(const QString &path, FileDigest digest = FileDigest::Take,
              const std::atomic<bool> *stop = nullptr);
Chunks OfBytes(const QByteArray &bytes);

// The map of a file's chunks, and its digest (32 bytes).
QByteArray Write(const Chunks &chunks);
QByteArray Digest(const QByteArray &map);
QString FileName(const QByteArray &digest);

// What a client knows once it has read and proved the index.
struct Index
{
    qint64 fileSize = 0;
    qint64 chunkCount = 0;
    std::vector<Group> groups;
    QString why; // why the map cannot be used; empty when it can
};

// How much of the map of a file of fileSize bytes a client first asks for: the whole map of a
// small file, header and index of a large one (estimated from the average chunk size, with
// room to spare), so that most maps take one request and none costs much more than needed.
qint64 FirstRead(qint64 fileSize);
// Whether FirstRead asks for the whole map: then the map is fetched whole, with or without
// Range, bounded by MostMapSize.
bool FirstReadIsWhole(qint64 fileSize);
// The longest header and index a map of a file of fileSize bytes can have (every chunk of the
// least size, each its own group).
qint64 MostIndexSize(qint64 fileSize);
// The most chunks a file of fileSize bytes can have, and the longest map it can have.
qint64 MostChunks(qint64 fileSize);
qint64 MostMapSize(qint64 fileSize);

// The length of header and index as the header gives it; nothing when the bytes are no
// header this reader knows (another format or other chunk sizes).
std::optional<qint64> IndexSize(const QByteArray &header);
// The index from the map's first bytes (at least IndexSize of them), proved against the
// digest the file list gives and against the listed size of the file.
Index ReadIndex(const QByteArray &head, const QByteArray &digest, qint64 listedSize);
// One group's chunks from its entries (Group::entriesAt onwards), proved against its digest.
std::optional<std::vector<Chunk>> ReadGroup(const QByteArray &entries, const Group &group);

} // namespace ChunkMap
