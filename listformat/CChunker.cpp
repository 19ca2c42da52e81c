#include "listformat/CChunker.h"

#include <array>

namespace {

// A fixed table: publisher and updater must cut the same bytes at the same places, on every
// platform and in every version that reads the same map format.
constexpr quint64 kGearSeed = 0x7461727630787631ULL;

constexpr quint64 SplitMix64(quint64 &state)
{
    quint64 z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

constexpr std::array<quint64, 256> MakeGear()
{
    std::array<quint64, 256> gear{};
    quint64 state = kGearSeed;
    // std::generate is not constexpr before C++20.
    for (quint64 &value : gear)
        // cppcheck-suppress useStlAlgorithm
        value = SplitMix64(state);
    return gear;
}

constexpr std::array<quint64, 256> kGear = MakeGear();

// The top bits of the hash depend on the last 64 bytes; the low ones on the last few only.
constexpr quint64 TopBits(int count)
{
    return ~0ULL << (64 - count);
}
// 11 bits give the average of 2 KiB; two more before it, two fewer after it.
constexpr quint64 kStrictMask = TopBits(13);
constexpr quint64 kLooseMask = TopBits(9);

} // namespace

qint64 CChunker::FindEnd(const uchar *data, qint64 size)
{
    qint64 i = 0;
    // The first bytes of a chunk are never an end: no need to hash them.
    if (m_length < kMinSize) {
        const qint64 skip = qMin(size, kMinSize - m_length);
        m_length += skip;
        i = skip;
    }
    quint64 hash = m_hash;
    const auto ended = [&](qint64 at) {
        m_hash = 0;
        m_length = 0;
        return at;
    };
    // Strict condition up to the average size, loose after it, forced end at the maximum.
    // Each scan runs to a bound worked out before it, four bytes a round: the bound is tested
    // once for four hashes, which nearly doubles the speed.
    const auto scan = [&](qint64 upTo, quint64 mask) {
        const qint64 start = i;
        const qint64 stop = qMin(size, i + (upTo - m_length));
        const auto step = [&] {
            hash = (hash << 1) + kGear[data[i++]];
            return (hash & mask) == 0;
        };
        const auto finish = [&](bool found) {
            m_length += i - start;
            return found;
        };
        while (i + 4 <= stop) {
            if (step() || step() || step() || step())
                return finish(true);
        }
        while (i < stop) {
            if (step())
                return finish(true);
        }
        return finish(false);
    };
    if (m_length < kAverageSize && scan(kAverageSize, kStrictMask))
        return ended(i);
    if (m_length >= kAverageSize && scan(kMaxSize, kLooseMask))
        return ended(i);
    if (m_length >= kMaxSize)
        return ended(i);
    m_hash = hash;
    return -1;
}

void CChunker::Reset()
{
    m_hash = 0;
    m_length = 0;
}
