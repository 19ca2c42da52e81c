#pragma once

#include "listformat/ChunkMap.h"
#include "listformat/FrameIndex.h"
#include "upgrade/DeltaPlan.h"

#include <QByteArray>
#include <QString>

#include <vector>

// Which of a file's missing bytes come as frames of its compressed form and which as raw ranges,
// and the check of a frame once it is in: pure functions over a frame index, a delta plan's
// missing ranges and a chunk map's chunks.
namespace CompressedFrames {

struct Choice
{
    std::vector<size_t> frames;          // indexes into the frame index, in order
    std::vector<DeltaPlan::Range> raw;   // the missing bytes in no chosen frame, coalesced
    std::vector<DeltaPlan::Range> reads; // of the compressed form: runs of chosen frames
    qint64 bytes = 0;                    // of the frames and the raw ranges together
};

// A frame is fetched where its compressed bytes and one request cost less than the raw bytes
// the file misses in it and their requests (DeltaPlan::kRequestBytes each). missing: sorted,
// not overlapping, not coalesced. Frames that follow one another are read together, at most
// DeltaPlan::kMaxRange in a read unless one frame alone is longer.
Choice Choose(const std::vector<FrameIndex::Frame> &frames,
              const std::vector<DeltaPlan::Range> &missing);

// The frame at the start of compressed (compressedSize bytes of it) decompressed into raw, and
// every chunk of it proved against the map: chunks are the file's, the frame's among them from
// its first group's first chunk on. Empty when it holds; otherwise why not, and raw is to be
// dropped. raw never holds more than the frame's raw length (FrameIndex::kMaxFrameBytes at most).
QString Decode(const char *compressed, const FrameIndex::Frame &frame,
               const std::vector<ChunkMap::Chunk> &chunks, qint64 firstChunk, QByteArray *raw);

} // namespace CompressedFrames
