// A chunk map as the updater reads one: the header's index size, checked against the most a
// file of the listed size can have, then the index proved by its digest, then each group's
// entries proved by the group's digest. A map is published under its digest, so the fuzzer
// cannot forge one; it plays a faulty publisher's tool instead: the first input byte says
// whether the group digests in the index are made to match the entries the index points to,
// and the map's digest is always taken from the map itself. Promises: an index accepted adds up
// (groups, chunks, bytes, where the entries lie) and fits the bytes it was read from; every
// group accepted holds what its index entry says; a map read whole is written back byte for
// byte by the publisher's writer; heap stays linear in the map.
#include "fuzz/FuzzCheck.h"
#include "listformat/CChunker.h"
#include "listformat/ChunkMap.h"
#include "trust/Sha256.h"

#include <QtEndian>

#include <optional>
#include <vector>

namespace {

// The index's groups and then each group's chunks: some 100 bytes for an index entry of 24.
constexpr qint64 kHeapPerInputByte = 16;
constexpr qint64 kHeapSlack = 64 * 1024;

// Makes each group's digest in the index match the entries it points to, as far as the bytes
// go.
void SealGroups(QByteArray &map)
{
    const std::optional<qint64> indexSize = ChunkMap::IndexSize(map);
    if (!indexSize || *indexSize > map.size())
        return;
    const qint64 groups = (*indexSize - ChunkMap::kHeaderSize) / ChunkMap::kIndexEntrySize;
    qint64 entriesAt = *indexSize;
    for (qint64 g = 0; g < groups; ++g) {
        const qint64 at = ChunkMap::kHeaderSize + g * ChunkMap::kIndexEntrySize;
        const qint64 chunks = qFromLittleEndian<quint32>(map.constData() + at);
        const qint64 length = chunks * ChunkMap::kChunkEntrySize;
        if (entriesAt + length > map.size())
            return;
        const QByteArray digest = CSha256::Of(map.mid(int(entriesAt), int(length)));
        map.replace(int(at + 8), ChunkMap::kGroupDigestSize,
                    digest.left(ChunkMap::kGroupDigestSize));
        entriesAt += length;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    QByteArray map(reinterpret_cast<const char *>(data) + 1, int(size - 1));
    if (data[0] & 1)
        SealGroups(map);
    const QByteArray digest = ChunkMap::Digest(map);
    // The size the list gives: the header's own, so that the index is read on.
    const qint64 listedSize =
        map.size() >= 16 ? qint64(qFromLittleEndian<quint64>(map.constData() + 8)) : 0;

    const Fuzz::MemoryPeak peak;
    const std::optional<qint64> indexSize = ChunkMap::IndexSize(map);
    if (!indexSize || *indexSize > ChunkMap::MostIndexSize(listedSize) || *indexSize > map.size())
        return 0;
    FUZZ_CHECK(digest.size() == CSha256::kSize);
    const ChunkMap::Index index = ChunkMap::ReadIndex(map, digest, listedSize);
    FUZZ_CHECK(Fuzz::HeapWithin(peak.Bytes(), qint64(map.size()), kHeapPerInputByte, kHeapSlack));
    if (!index.why.isEmpty())
        return 0;

    // The index adds up and fits the bytes read.
    FUZZ_CHECK(index.fileSize == listedSize);
    FUZZ_CHECK(ChunkMap::kHeaderSize + qint64(index.groups.size()) * ChunkMap::kIndexEntrySize ==
               *indexSize);
    qint64 offset = 0;
    qint64 firstChunk = 0;
    for (const ChunkMap::Group &group : index.groups) {
        FUZZ_CHECK(group.chunks >= 1 && group.chunks <= 256);
        FUZZ_CHECK(group.bytes >= group.chunks &&
                   qint64(group.bytes) <= qint64(group.chunks) * CChunker::kMaxSize);
        FUZZ_CHECK(group.digest.size() == ChunkMap::kGroupDigestSize);
        FUZZ_CHECK(group.offset == offset && group.firstChunk == firstChunk);
        FUZZ_CHECK(group.entriesAt == *indexSize + firstChunk * ChunkMap::kChunkEntrySize);
        offset += group.bytes;
        firstChunk += group.chunks;
    }
    FUZZ_CHECK(offset == index.fileSize && firstChunk == index.chunkCount);

    // Every group whose entries are there, read as the updater reads it.
    ChunkMap::Chunks whole;
    whole.size = index.fileSize;
    bool allRead = true;
    for (const ChunkMap::Group &group : index.groups) {
        const qint64 length = qint64(group.chunks) * ChunkMap::kChunkEntrySize;
        if (group.entriesAt + length > map.size()) {
            allRead = false;
            break;
        }
        const std::optional<std::vector<ChunkMap::Chunk>> chunks =
            ChunkMap::ReadGroup(map.mid(int(group.entriesAt), int(length)), group);
        if (!chunks) {
            allRead = false;
            continue;
        }
        FUZZ_CHECK(chunks->size() == group.chunks);
        qint64 bytes = 0;
        for (const ChunkMap::Chunk &chunk : *chunks) {
            FUZZ_CHECK(chunk.length >= 1 && chunk.length <= CChunker::kMaxSize);
            bytes += chunk.length;
        }
        FUZZ_CHECK(bytes == group.bytes);
        whole.chunks.insert(whole.chunks.end(), chunks->begin(), chunks->end());
        whole.groups.push_back(group);
    }
    if (!allRead)
        return 0;
    // Written again by the publisher's writer: the same bytes, and so the same digest.
    const QByteArray written = ChunkMap::Write(whole);
    FUZZ_CHECK(written == map.left(written.size()));
    FUZZ_CHECK(ChunkMap::Digest(written) == digest);
    return 0;
}
