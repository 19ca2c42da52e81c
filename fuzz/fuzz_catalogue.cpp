// The catalogue of installed chunks as the updater reads the one it finds beside the
// installation, which anyone who can write there may have left. Promises: every entry kept
// passes the checks the catalogue documents (its counts fit its size, every chunk lies within
// the chunker's bounds, the chunks add up to the groups and to the size, each group's digest
// is that of its chunks); the log names a bounded number of lines; heap stays linear in the
// bytes; what is kept, written by the catalogue's own writer and read again, is the same.
#include "fuzz/FuzzCheck.h"
#include "listformat/CChunker.h"
#include "listformat/ChunkMap.h"
#include "trust/Sha256.h"
#include "upgrade/CChunkCatalogue.h"

#include <QtEndian>

#include <vector>

namespace {

// A chunk entry of 12 bytes is held in 16; a group's of 24 in a struct and a digest of their
// own, some 100; a path of n bytes in n + 2n.
constexpr qint64 kHeapPerInputByte = 16;
constexpr qint64 kHeapSlack = 64 * 1024;
// Ten entries named, one line counting the rest, one saying where the catalogue ended.
constexpr int kMostDroppedLines = 12;

QByteArray EntriesOf(const std::vector<ChunkMap::Chunk> &chunks, qint64 first, qint64 count)
{
    QByteArray out;
    for (qint64 c = first; c < first + count; ++c) {
        char bytes[ChunkMap::kChunkEntrySize];
        qToLittleEndian(chunks[size_t(c)].length, bytes);
        qToLittleEndian(chunks[size_t(c)].hash, bytes + 4);
        out.append(bytes, ChunkMap::kChunkEntrySize);
    }
    return out;
}

void CheckKept(const CChunkCatalogue::File &file)
{
    const qint64 chunkCount = qint64(file.chunks.size());
    FUZZ_CHECK(file.size >= ChunkMap::kMinFileSize);
    FUZZ_CHECK(chunkCount <= file.size / CChunker::kMinSize + 1);
    FUZZ_CHECK(chunkCount * CChunker::kMaxSize >= file.size);
    qint64 bytes = 0;
    for (qint64 c = 0; c < chunkCount; ++c) {
        const quint32 length = file.chunks[size_t(c)].length;
        FUZZ_CHECK(length >= 1 && length <= CChunker::kMaxSize);
        FUZZ_CHECK(length >= CChunker::kMinSize || c + 1 == chunkCount);
        bytes += length;
    }
    FUZZ_CHECK(bytes == file.size);
    FUZZ_CHECK(!file.groups.empty() && qint64(file.groups.size()) <= chunkCount);
    qint64 firstChunk = 0;
    qint64 offset = 0;
    for (const ChunkMap::Group &group : file.groups) {
        FUZZ_CHECK(group.chunks >= 1 && firstChunk + group.chunks <= chunkCount);
        FUZZ_CHECK(group.firstChunk == firstChunk && group.offset == offset);
        qint64 groupBytes = 0;
        for (qint64 c = firstChunk; c < firstChunk + group.chunks; ++c)
            groupBytes += file.chunks[size_t(c)].length;
        FUZZ_CHECK(groupBytes == group.bytes);
        FUZZ_CHECK(group.digest == CSha256::Of(EntriesOf(file.chunks, firstChunk, group.chunks))
                                       .left(ChunkMap::kGroupDigestSize));
        firstChunk += group.chunks;
        offset += group.bytes;
    }
    FUZZ_CHECK(firstChunk == chunkCount && offset == file.size);
}

bool Same(const CChunkCatalogue::File &a, const CChunkCatalogue::File &b)
{
    if (a.path != b.path || a.size != b.size || a.mtimeNs != b.mtimeNs || a.chunks != b.chunks ||
        a.groups.size() != b.groups.size())
        return false;
    for (size_t g = 0; g < a.groups.size(); ++g) {
        const ChunkMap::Group &x = a.groups[g];
        const ChunkMap::Group &y = b.groups[g];
        if (x.chunks != y.chunks || x.bytes != y.bytes || x.digest != y.digest ||
            x.offset != y.offset || x.firstChunk != y.firstChunk)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    CChunkCatalogue::Parsed parsed;
    {
        const Fuzz::MemoryPeak peak;
        parsed = CChunkCatalogue::Parse(bytes);
        FUZZ_CHECK(
            Fuzz::HeapWithin(peak.Bytes(), qint64(bytes.size()), kHeapPerInputByte, kHeapSlack));
    }
    FUZZ_CHECK(parsed.dropped.size() <= kMostDroppedLines);
    for (const CChunkCatalogue::File &file : parsed.files)
        CheckKept(file);

    // Written by the catalogue's own writer, it reads back whole and the same, and is written
    // again byte for byte.
    const QByteArray written = CChunkCatalogue::Serialize(parsed.files);
    const CChunkCatalogue::Parsed again = CChunkCatalogue::Parse(written);
    FUZZ_CHECK(again.dropped.isEmpty());
    FUZZ_CHECK(again.files.size() == parsed.files.size());
    for (size_t f = 0; f < parsed.files.size(); ++f)
        FUZZ_CHECK(Same(parsed.files[f], again.files[f]));
    FUZZ_CHECK(CChunkCatalogue::Serialize(again.files) == written);
    return 0;
}
