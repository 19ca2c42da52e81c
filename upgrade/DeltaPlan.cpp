/*
 * Turns a chunk map into local copies and ranges to fetch. Make walks the chunks in file order,
 * asks the lookup for each, and joins neighbours as it goes; Coalesce then trades small gaps for
 * fewer requests. Gather merges in a similar way for callers that need each range whole.
 */
#include "upgrade/DeltaPlan.h"

namespace DeltaPlan {

Plan Make(const std::vector<ChunkMap::Chunk> &chunks, const Lookup &lookup)
{
    Plan plan;
    std::vector<Range> missing;
    qint64 offset = 0;
    for (const ChunkMap::Chunk &chunk : chunks) {
        const qint64 length = chunk.length;
        if (const std::optional<Source> source = lookup(chunk)) {
            // A copy grows only if the chunk continues it in both files; the same source file at
            // another offset starts a new one.
            Copy *last = plan.copies.empty() ? nullptr : &plan.copies.back();
            if (last != nullptr && last->file == source->file &&
                last->to + last->length == offset && last->from + last->length == source->offset)
                last->length += length;
            else
                plan.copies.push_back({offset, source->file, source->offset, length});
        } else if (!missing.empty() && missing.back().offset + missing.back().length == offset) {
            missing.back().length += length;
        } else {
            missing.push_back({offset, length});
        }
        offset += length;
    }
    plan.fetches = Coalesce(missing, kMaxGap, kMaxRange);
    for (const Range &range : plan.fetches)
        plan.fetchBytes += range.length;
    // Moved only now, since Coalesce above still reads it.
    plan.missing = std::move(missing);
    return plan;
}

std::vector<Range> Coalesce(const std::vector<Range> &ranges, qint64 maxGap, qint64 maxLength)
{
    std::vector<Range> merged;
    for (const Range &range : ranges) {
        // With maxGap 400, {0, 100} and {499, 10} lie 399 bytes apart and become {0, 509}; at 400
        // apart they stay two.
        if (!merged.empty() &&
            range.offset - (merged.back().offset + merged.back().length) < maxGap)
            merged.back().length = range.offset + range.length - merged.back().offset;
        else
            merged.push_back(range);
    }
    std::vector<Range> cut;
    for (const Range &range : merged) {
        // A range of 2.5 times maxLength gives two full pieces and a half one.
        for (qint64 at = 0; at < range.length; at += maxLength)
            cut.push_back({range.offset + at, qMin(maxLength, range.length - at)});
    }
    return cut;
}

std::vector<Range> Gather(const std::vector<Range> &ranges, qint64 maxGap, qint64 maxLength)
{
    std::vector<Range> gathered;
    for (const Range &range : ranges) {
        if (!gathered.empty()) {
            Range &last = gathered.back();
            const qint64 end = last.offset + last.length;
            // The gap must be strictly below maxGap, so a maxGap of 1 joins only ranges that
            // touch.
            if (range.offset - end < maxGap &&
                range.offset + range.length - last.offset <= maxLength) {
                last.length = range.offset + range.length - last.offset;
                continue;
            }
        }
        gathered.push_back(range);
    }
    return gathered;
}

} // namespace DeltaPlan
