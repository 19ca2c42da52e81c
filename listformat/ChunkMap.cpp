#include "listformat/ChunkMap.h"

#include "base/FileSystem.h"
#include "base/LittleEndian.h"
#include "listformat/CChunker.h"
#include "trust/Sha256.h"

#include <QBuffer>
#include <QFile>
#include <QtEndian>

#include <atomic>
#include <future>

namespace ChunkMap {

namespace {

constexpr char kMagic[] = "TVXMAP01";
constexpr int kMagicSize = 8;
constexpr int kReadBlock = 4 * 1024 * 1024;
// A group ends after a chunk whose hash has these bits clear (one in 64), or at the most.
constexpr quint64 kGroupEndBits = 0x3F;
constexpr quint32 kMaxGroupChunks = 256;

// Why a map is refused, after "<path>: fetched whole: ".
constexpr auto kWhyDigest = "its chunk map does not match its digest";
constexpr auto kWhyShape = "its chunk map is damaged";
constexpr auto kWhyOtherFile = "its chunk map is of a file of another size";

void PutEntry(QByteArray &out, const Chunk &chunk)
{
    LittleEndian::AppendU32(out, chunk.length);
    LittleEndian::AppendU64(out, chunk.hash);
}

QByteArray GroupDigest(const QByteArray &entries)
{
    return CSha256::Of(entries).left(kGroupDigestSize);
}

// Gathers chunks into groups as they come, and gives each its digest.
class GroupMaker
{
public:
    explicit GroupMaker(Chunks &out) : m_out(out) {}

    void Add(const Chunk &chunk)
    {
        m_out.chunks.push_back(chunk);
        m_offset += chunk.length;
        PutEntry(m_entries, chunk);
        ++m_group.chunks;
        m_group.bytes += chunk.length;
        if ((chunk.hash & kGroupEndBits) == 0 || m_group.chunks == kMaxGroupChunks)
            Close();
    }

    void Close()
    {
        if (m_group.chunks == 0)
            return;
        m_group.digest = GroupDigest(m_entries);
        m_out.groups.push_back(m_group);
        m_group = Group();
        m_group.offset = m_offset;
        m_group.firstChunk = qint64(m_out.chunks.size());
        m_entries.clear();
    }

private:
    Chunks &m_out;
    qint64 m_offset = 0; // where the next group starts
    Group m_group;
    QByteArray m_entries;
};

quint64 HashOf(const QByteArray &digest)
{
    return qFromLittleEndian<quint64>(digest.constData());
}

} // namespace

Chunks Of(QIODevice &device, FileDigest digest, const std::atomic<bool> *stop)
{
    Chunks out;
    // A file's size is known: the chunks' vector grows once, not once per doubling.
    if (!device.isSequential() && device.size() > 0)
        out.chunks.reserve(size_t(device.size() / CChunker::kAverageSize + 1));
    GroupMaker groups(out);
    CChunker chunker;
    CSha256 whole;
    CSha256 piece; // the chunk that runs on from one block into the next
    qint64 pieceLength = 0;
    // Three steps a block apart on two threads. A second thread reads block i + 1 and cuts
    // block i while this one takes block i's part of the file's digest; then both hash the
    // chunks of block i - 1, taking them in turn until none is left, so that whichever was
    // done first takes the larger share. Three blocks are used in turn.
    QByteArray blocks[3] = {QByteArray(kReadBlock, Qt::Uninitialized),
                            QByteArray(kReadBlock, Qt::Uninitialized),
                            QByteArray(kReadBlock, Qt::Uninitialized)};
    qint64 size = device.read(blocks[0].data(), kReadBlock);
    if (size < 0) {
        out.error = device.errorString();
        return out;
    }
    qint64 previousSize = 0; // 0: no block waits for its chunks' digests
    std::vector<qint64> previousEnds;
    CSha256 hashers[2];
    for (int turn = 0; size > 0 || previousSize > 0; turn = (turn + 1) % 3) {
        if (stop != nullptr && *stop) {
            out.error = QStringLiteral("stopped");
            return out;
        }
        const QByteArray &block = blocks[turn];
        QByteArray &next = blocks[(turn + 1) % 3];
        const char *previous = blocks[(turn + 2) % 3].constData();
        // Chunks 1 and on of the previous block lie wholly in it.
        std::vector<quint64> hashes(previousEnds.size());
        std::atomic<size_t> nextChunk{1};
        const auto hashChunks = [&](CSha256 &hasher) {
            constexpr size_t kTake = 16;
            for (size_t first; (first = nextChunk.fetch_add(kTake)) < previousEnds.size();) {
                const size_t last = qMin(first + kTake, previousEnds.size());
                for (size_t c = first; c < last; ++c) {
                    hasher.Add(previous + previousEnds[c - 1],
                               previousEnds[c] - previousEnds[c - 1]);
                    hashes[c] = HashOf(hasher.Result());
                }
            }
        };
        qint64 nextSize = 0;
        std::vector<qint64> ends;
        std::future<void> other = std::async(std::launch::async, [&] {
            if (size > 0) {
                nextSize = device.read(next.data(), kReadBlock);
                const auto *data = reinterpret_cast<const uchar *>(block.constData());
                for (qint64 at = 0; at < size;) {
                    const qint64 end = chunker.FindEnd(data + at, size - at);
                    if (end < 0)
                        break;
                    at += end;
                    ends.push_back(at);
                }
            }
            hashChunks(hashers[1]);
        });
        if (size > 0 && digest == FileDigest::Take)
            whole.Add(block.constData(), size);
        out.size += size;
        hashChunks(hashers[0]);
        other.get();
        // Then, in order: chunk 0 ends the piece begun in earlier blocks, and the bytes after
        // the last end begin the next one.
        if (!previousEnds.empty()) {
            piece.Add(previous, previousEnds[0]);
            hashes[0] = HashOf(piece.Result());
        }
        qint64 at = 0;
        for (size_t c = 0; c < previousEnds.size(); ++c) {
            groups.Add({quint32(pieceLength + previousEnds[c] - at), hashes[c]});
            pieceLength = 0;
            at = previousEnds[c];
        }
        piece.Add(previous + at, previousSize - at);
        pieceLength += previousSize - at;
        previousSize = qMax<qint64>(size, 0);
        previousEnds = std::move(ends);
        if (size < 0 || nextSize < 0) {
            out.error = device.errorString();
            return out;
        }
        size = nextSize;
    }
    if (pieceLength > 0) {
        groups.Add({quint32(pieceLength), HashOf(piece.Result())});
        pieceLength = 0;
    }
    groups.Close();
    if (digest == FileDigest::Take)
        out.sha256 = whole.Result();
    return out;
}

Chunks OfFile(const QString &path, FileDigest digest, const std::atomic<bool> *stop)
{
    const FileSystem::Entry entry = FileSystem::Inspect(path);
    if (entry.kind != FileSystem::Entry::Kind::File) {
        Chunks out;
        out.error = entry.kind == FileSystem::Entry::Kind::Link ? QStringLiteral("it is a link")
                    : entry.error.isEmpty() ? QStringLiteral("it is not a regular file")
                                            : entry.error;
        return out;
    }
    QFile file(FileSystem::OnDisk(path));
    if (!file.open(QIODevice::ReadOnly)) {
        Chunks out;
        out.error = file.errorString();
        return out;
    }
    return Of(file, digest, stop);
}

Chunks OfBytes(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    return Of(buffer);
}

QByteArray Write(const Chunks &chunks)
{
    QByteArray map;
    map.reserve(kHeaderSize + qint64(chunks.groups.size()) * kIndexEntrySize +
                qint64(chunks.chunks.size()) * kChunkEntrySize);
    map.append(kMagic, kMagicSize);
    LittleEndian::AppendU64(map, quint64(chunks.size));
    LittleEndian::AppendU32(map, quint32(CChunker::kMinSize));
    LittleEndian::AppendU32(map, quint32(CChunker::kAverageSize));
    LittleEndian::AppendU32(map, quint32(CChunker::kMaxSize));
    LittleEndian::AppendU32(map, quint32(chunks.groups.size()));
    LittleEndian::AppendU32(map, quint32(chunks.chunks.size()));
    for (const Group &group : chunks.groups) {
        LittleEndian::AppendU32(map, group.chunks);
        LittleEndian::AppendU32(map, group.bytes);
        map.append(group.digest);
    }
    for (const Chunk &chunk : chunks.chunks)
        PutEntry(map, chunk);
    return map;
}

QByteArray Digest(const QByteArray &map)
{
    const std::optional<qint64> indexSize = IndexSize(map);
    if (!indexSize || *indexSize > map.size())
        return {};
    return CSha256::Of(QByteArray::fromRawData(map.constData(), int(*indexSize)));
}

QString FileName(const QByteArray &digest)
{
    return CSha256::ToHex(digest);
}

namespace {

constexpr qint64 kSmallMap = 16 * 1024;

// The map of a file whose chunks average kAverageSize: its header and index, and all of it.
// Chunks average kAverageSize or more (none is shorter than kMinSize) and groups about 64
// chunks: a quarter more groups than that is rarely short.
qint64 LikelyIndexSize(qint64 fileSize)
{
    const qint64 chunks = fileSize / CChunker::kAverageSize + 1;
    const qint64 groups = chunks * 5 / 256 + 1;
    return kHeaderSize + groups * kIndexEntrySize;
}

qint64 LikelyMapSize(qint64 fileSize)
{
    return LikelyIndexSize(fileSize) + (fileSize / CChunker::kAverageSize + 1) * kChunkEntrySize;
}

} // namespace

qint64 FirstRead(qint64 fileSize)
{
    // An index that is longer than the estimate costs one more request.
    const qint64 whole = LikelyMapSize(fileSize);
    constexpr qint64 kMost = 64 * 1024;
    return qMin(kMost, whole <= kSmallMap ? whole + whole / 2 : LikelyIndexSize(fileSize) + 1024);
}

bool FirstReadIsWhole(qint64 fileSize)
{
    return LikelyMapSize(fileSize) <= kSmallMap;
}

qint64 MostIndexSize(qint64 fileSize)
{
    return kHeaderSize + MostChunks(fileSize) * kIndexEntrySize;
}

qint64 MostChunks(qint64 fileSize)
{
    // Every chunk but the last is kMinSize long or longer.
    return fileSize / CChunker::kMinSize + 1;
}

qint64 MostMapSize(qint64 fileSize)
{
    return MostIndexSize(fileSize) + MostChunks(fileSize) * kChunkEntrySize;
}

std::optional<qint64> IndexSize(const QByteArray &header)
{
    if (header.size() < kHeaderSize || !header.startsWith(QByteArray(kMagic, kMagicSize)) ||
        LittleEndian::U32At(header, 16) != quint32(CChunker::kMinSize) ||
        LittleEndian::U32At(header, 20) != quint32(CChunker::kAverageSize) ||
        LittleEndian::U32At(header, 24) != quint32(CChunker::kMaxSize))
        return std::nullopt;
    return kHeaderSize + qint64(LittleEndian::U32At(header, 28)) * kIndexEntrySize;
}

Index ReadIndex(const QByteArray &head, const QByteArray &digest, qint64 listedSize)
{
    Index index;
    const std::optional<qint64> indexSize = IndexSize(head);
    if (!indexSize || *indexSize > head.size()) {
        index.why = QLatin1String(kWhyShape);
        return index;
    }
    if (CSha256::Of(QByteArray::fromRawData(head.constData(), int(*indexSize))) != digest) {
        index.why = QLatin1String(kWhyDigest);
        return index;
    }
    index.fileSize = qint64(LittleEndian::U64At(head, 8));
    if (index.fileSize != listedSize) {
        index.why = QLatin1String(kWhyOtherFile);
        return index;
    }
    const quint32 groupCount = LittleEndian::U32At(head, 28);
    index.chunkCount = LittleEndian::U32At(head, 32);
    // Each chunk costs memory before its entries are proved: no more than the file can have.
    if (index.chunkCount > MostChunks(listedSize)) {
        index.why = QLatin1String(kWhyShape);
        return index;
    }
    // Proved by its digest, yet the publisher's tool may be faulty: the index must add up.
    qint64 offset = 0;
    qint64 firstChunk = 0;
    index.groups.reserve(groupCount);
    for (quint32 i = 0; i < groupCount; ++i) {
        const qint64 at = kHeaderSize + qint64(i) * kIndexEntrySize;
        Group group;
        group.chunks = LittleEndian::U32At(head, at);
        group.bytes = LittleEndian::U32At(head, at + 4);
        group.digest = head.mid(int(at + 8), kGroupDigestSize);
        group.offset = offset;
        group.firstChunk = firstChunk;
        group.entriesAt =
            kHeaderSize + qint64(groupCount) * kIndexEntrySize + firstChunk * kChunkEntrySize;
        if (group.chunks == 0 || group.chunks > kMaxGroupChunks || group.bytes < group.chunks ||
            quint64(group.bytes) > quint64(group.chunks) * CChunker::kMaxSize) {
            index.why = QLatin1String(kWhyShape);
            return index;
        }
        offset += group.bytes;
        firstChunk += group.chunks;
        index.groups.push_back(group);
    }
    if (offset != index.fileSize || firstChunk != index.chunkCount) {
        index.why = QLatin1String(kWhyShape);
        index.groups.clear();
    }
    return index;
}

std::optional<std::vector<Chunk>> ReadGroup(const QByteArray &entries, const Group &group)
{
    const qint64 size = qint64(group.chunks) * kChunkEntrySize;
    if (entries.size() < size ||
        GroupDigest(QByteArray::fromRawData(entries.constData(), int(size))) != group.digest)
        return std::nullopt;
    std::vector<Chunk> chunks;
    chunks.reserve(group.chunks);
    qint64 bytes = 0;
    for (qint64 at = 0; at < size; at += kChunkEntrySize) {
        const Chunk chunk{LittleEndian::U32At(entries, at), LittleEndian::U64At(entries, at + 4)};
        if (chunk.length == 0 || chunk.length > CChunker::kMaxSize)
            return std::nullopt;
        bytes += chunk.length;
        chunks.push_back(chunk);
    }
    if (bytes != group.bytes)
        return std::nullopt;
    return chunks;
}

} // namespace ChunkMap
