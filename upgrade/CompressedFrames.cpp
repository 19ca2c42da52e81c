#include "upgrade/CompressedFrames.h"

#include "trust/Sha256.h"

#include <QtEndian>

#include <zstd.h>

#include <memory>
#include <numeric>

namespace CompressedFrames {

namespace {

// After "<path>: fetched whole: its compressed form cannot be read: ".
constexpr auto kNotItsFrame = "a frame is not the one its index names";
constexpr auto kDamaged = "a frame is damaged (%1)";
constexpr auto kOtherChunks = "a frame does not match the chunk map";

struct ContextFree
{
    void operator()(ZSTD_DCtx *context) const { ZSTD_freeDCtx(context); }
};

} // namespace

Choice Choose(const std::vector<FrameIndex::Frame> &frames,
              const std::vector<DeltaPlan::Range> &missing)
{
    Choice choice;
    std::vector<DeltaPlan::Range> raw;
    std::vector<DeltaPlan::Range> chosen; // of the form, to be gathered into reads
    size_t m = 0;
    for (size_t f = 0; f < frames.size(); ++f) {
        const FrameIndex::Frame &frame = frames[f];
        const qint64 end = frame.rawOffset + frame.rawLength;
        // The missing bytes inside this frame, cut at its edges.
        std::vector<DeltaPlan::Range> inside;
        while (m < missing.size() && missing[m].offset < end) {
            const qint64 from = qMax(missing[m].offset, frame.rawOffset);
            const qint64 to = qMin(missing[m].offset + missing[m].length, end);
            if (to > from)
                inside.push_back({from, to - from});
            if (missing[m].offset + missing[m].length > end)
                break; // it goes on into the next frame
            ++m;
        }
        if (inside.empty())
            continue;
        const qint64 rawCost = std::accumulate(
            inside.begin(), inside.end(), qint64(0), [](qint64 sum, const DeltaPlan::Range &range) {
                return sum + range.length + DeltaPlan::kRequestBytes;
            });
        if (frame.compressedSize + DeltaPlan::kRequestBytes < rawCost) {
            choice.frames.push_back(f);
            chosen.push_back({frame.at, frame.compressedSize});
            choice.bytes += frame.compressedSize;
        } else {
            raw.insert(raw.end(), inside.begin(), inside.end());
        }
    }
    // Pieces of one missing range in two frames fetched raw join again.
    choice.raw = DeltaPlan::Coalesce(raw, DeltaPlan::kMaxGap, DeltaPlan::kMaxRange);
    for (const DeltaPlan::Range &range : choice.raw)
        choice.bytes += range.length;
    // Only frames that touch are read together: the bytes between two are never worth it.
    choice.reads = DeltaPlan::Gather(chosen, 1, DeltaPlan::kMaxRange);
    return choice;
}

QString Decode(const char *compressed, const FrameIndex::Frame &frame,
               const std::vector<ChunkMap::Chunk> &chunks, qint64 firstChunk, QByteArray *raw)
{
    const size_t size = size_t(frame.compressedSize);
    // One frame of exactly its compressed size, saying the raw length its index gives: the
    // buffer below is that long and no longer.
    if (ZSTD_findFrameCompressedSize(compressed, size) != size ||
        ZSTD_getFrameContentSize(compressed, size) != quint64(frame.rawLength) ||
        frame.rawLength > FrameIndex::kMaxFrameBytes)
        return QLatin1String(kNotItsFrame);
    raw->resize(int(frame.rawLength));
    // A context per frame, not one per thread: thread-local objects with destructors are
    // unreliable with MinGW's threads.
    const std::unique_ptr<ZSTD_DCtx, ContextFree> context(ZSTD_createDCtx());
    if (!context)
        return QString::fromLatin1(kDamaged).arg(QStringLiteral("no memory for a decoder"));
    const size_t made =
        ZSTD_decompressDCtx(context.get(), raw->data(), size_t(raw->size()), compressed, size);
    if (ZSTD_isError(made))
        return QString::fromLatin1(kDamaged).arg(QString::fromLatin1(ZSTD_getErrorName(made)));
    if (made != size_t(frame.rawLength))
        return QLatin1String(kNotItsFrame);
    qint64 at = 0;
    for (qint64 c = firstChunk; at < frame.rawLength; ++c) {
        if (c >= qint64(chunks.size()))
            return QLatin1String(kOtherChunks);
        const ChunkMap::Chunk &chunk = chunks[size_t(c)];
        if (at + chunk.length > frame.rawLength)
            return QLatin1String(kOtherChunks);
        const QByteArray digest =
            CSha256::Of(QByteArray::fromRawData(raw->constData() + at, int(chunk.length)));
        if (qFromLittleEndian<quint64>(digest.constData()) != chunk.hash)
            return QLatin1String(kOtherChunks);
        at += chunk.length;
    }
    return {};
}

} // namespace CompressedFrames
