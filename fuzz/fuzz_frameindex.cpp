// The index of a compressed form as the updater reads one: the bytes of its first range read,
// against the listed size of the file and, for a file with a chunk map, the bytes of the map's
// groups. The first input byte says which: bit 0 a map (its group count from the second byte,
// its groups of lengths that vary), else a file without one (its size from the next four
// bytes). Promises: an index accepted covers the listed size exactly, frame after frame, whole
// groups each and every group once (raw frames of the most but the last); every frame lies
// within the index's form and the form within the most a form of that file may take; no frame
// holds more than FrameIndex::kMaxFrameBytes nor more compressed bytes than zstd's bound for
// them; heap stays linear in the input.
#include "fuzz/FuzzCheck.h"
#include "listformat/FrameIndex.h"

#include <QtEndian>

#include <zstd.h>

#include <vector>

namespace {

constexpr qint64 kHeapPerInputByte = 16;
constexpr qint64 kHeapSlack = 64 * 1024;
constexpr int kHeadBytes = 5;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < kHeadBytes)
        return 0;
    const bool withMap = (data[0] & 1) != 0;
    std::vector<qint64> groups;
    qint64 fileSize = 0;
    if (withMap) {
        const int count = data[1] + 1;
        for (int g = 0; g < count; ++g) {
            groups.push_back(512 + (g * 7919) % (2 * 1024 * 1024 - 512));
            fileSize += groups.back();
        }
    } else {
        fileSize = qFromLittleEndian<quint32>(data + 1);
    }
    const QByteArray head(reinterpret_cast<const char *>(data) + kHeadBytes,
                          int(size - kHeadBytes));

    const Fuzz::MemoryPeak peak;
    const FrameIndex::Index index = FrameIndex::Read(head, fileSize, groups);
    FUZZ_CHECK(Fuzz::HeapWithin(peak.Bytes(), qint64(head.size()), kHeapPerInputByte, kHeapSlack));
    if (!index.why.isEmpty()) {
        FUZZ_CHECK(index.frames.empty());
        return 0;
    }
    const std::optional<qint64> indexSize = FrameIndex::Size(head);
    FUZZ_CHECK(indexSize && *indexSize <= head.size());
    FUZZ_CHECK(*indexSize == FrameIndex::MostSize(qint64(index.frames.size())));
    const qint64 mostFrames = withMap ? qint64(groups.size()) : FrameIndex::MostFrames(fileSize);
    FUZZ_CHECK(index.formSize <= FrameIndex::MostFormSize(fileSize, mostFrames));
    qint64 at = *indexSize;
    qint64 raw = 0;
    qint64 group = 0;
    for (const FrameIndex::Frame &frame : index.frames) {
        FUZZ_CHECK(frame.at == at && frame.rawOffset == raw);
        FUZZ_CHECK(frame.compressedSize >= 1 &&
                   frame.compressedSize <= qint64(ZSTD_compressBound(size_t(frame.rawLength))));
        FUZZ_CHECK(frame.rawLength >= 1 && frame.rawLength <= FrameIndex::kMaxFrameBytes);
        if (withMap) {
            FUZZ_CHECK(frame.firstGroup == group && frame.groups >= 1);
            qint64 bytes = 0;
            for (qint64 g = group; g < group + frame.groups; ++g)
                bytes += groups.at(size_t(g));
            FUZZ_CHECK(bytes == frame.rawLength);
            group += frame.groups;
        } else if (raw + frame.rawLength < fileSize) {
            FUZZ_CHECK(frame.rawLength == FrameIndex::kMaxFrameBytes);
        }
        at += frame.compressedSize;
        raw += frame.rawLength;
    }
    FUZZ_CHECK(raw == fileSize && at == index.formSize);
    FUZZ_CHECK(!withMap || group == qint64(groups.size()));
    return 0;
}
