/*
 * Builds the index that stands before a file's compressed frames, and turns a received one back
 * into frame positions. Write records sizes only; Read adds them up, so where a frame starts, both
 * in the compressed form and in the file, follows from the entries before it. The length stated in
 * the first 8 bytes has to equal the one MostSize gives for the frame count. Any mismatch yields
 * an Index with why set and no frames.
 */
#include "listformat/FrameIndex.h"

#include "base/LittleEndian.h"
#include "listformat/ChunkMap.h"

#include <QtEndian>

#include <zstd.h>

namespace FrameIndex {

namespace {

constexpr char kMagic[] = "TVXZST01";
// The array also holds a terminating NUL; this size leaves it out when the magic is written and
// compared.
constexpr int kMagicSize = 8;

// Why an index is refused, after "<path>: " and what it costs.
constexpr auto kWhyShape = "its compressed form's index is damaged";
constexpr auto kWhyOtherFile = "its compressed form is of a file of another size";

Index Refused(const char *why)
{
    Index index;
    index.why = QLatin1String(why);
    return index;
}

} // namespace

QByteArray Write(qint64 fileSize, Unit unit, const std::vector<Entry> &entries)
{
    QByteArray out;
    out.reserve(int(MostSize(qint64(entries.size()))));
    LittleEndian::AppendU32(out, kSkippableMagic);
    // The length leaves out the skippable header's own 8 bytes: two frames give 32 - 8 + 2 * 8 =
    // 40, and Size adds the 8 back to get 48.
    LittleEndian::AppendU32(
        out, quint32(kHeaderSize - kSkippableHeaderSize + entries.size() * kEntrySize));
    out.append(kMagic, kMagicSize);
    LittleEndian::AppendU64(out, quint64(fileSize));
    LittleEndian::AppendU32(out, quint32(unit));
    LittleEndian::AppendU32(out, quint32(entries.size()));
    for (const Entry &entry : entries) {
        LittleEndian::AppendU32(out, quint32(entry.compressedSize));
        LittleEndian::AppendU32(out, quint32(entry.covers));
    }
    return out;
}

std::optional<qint64> Size(const QByteArray &head)
{
    if (head.size() < kSkippableHeaderSize || LittleEndian::U32At(head, 0) != kSkippableMagic)
        return std::nullopt;
    return kSkippableHeaderSize + qint64(LittleEndian::U32At(head, 4));
}

qint64 MostSize(qint64 frames)
{
    return kHeaderSize + frames * kEntrySize;
}

qint64 MostFormSize(qint64 fileSize, qint64 mostFrames)
{
    return MostSize(mostFrames) + qint64(ZSTD_compressBound(size_t(fileSize)));
}

qint64 MostFrames(qint64 fileSize)
{
    // Frames of raw bytes are kMaxFrameBytes long, far fewer than a map's groups can be.
    return ChunkMap::MostChunks(fileSize);
}

Index Read(const QByteArray &head, qint64 fileSize, const std::vector<qint64> &groupBytes)
{
    const std::optional<qint64> size = Size(head);
    // The fixed fields below may be read only once the stated length is known to reach 32 bytes
    // and to lie within head.
    if (!size || *size < kHeaderSize || *size > head.size() ||
        head.mid(kSkippableHeaderSize, kMagicSize) != QByteArray(kMagic, kMagicSize))
        return Refused(kWhyShape);
    if (qint64(qFromLittleEndian<quint64>(head.constData() + 16)) != fileSize)
        return Refused(kWhyOtherFile);
    const quint32 unit = LittleEndian::U32At(head, 24);
    const bool groups = !groupBytes.empty();
    if (unit != quint32(groups ? Unit::Groups : Unit::Bytes))
        return Refused(kWhyShape);
    const qint64 count = LittleEndian::U32At(head, 28);
    const qint64 mostFrames = groups ? qint64(groupBytes.size()) : MostFrames(fileSize);
    // With the length equal to 32 + 8 * count, each entry read below lies within head. The limit
    // on count also keeps a damaged one from sizing the reserve.
    if (count > mostFrames || *size != MostSize(count))
        return Refused(kWhyShape);

    Index index;
    index.frames.reserve(size_t(count));
    qint64 at = *size;
    qint64 rawOffset = 0;
    qint64 group = 0;
    for (qint64 i = 0; i < count; ++i) {
        const qint64 entryAt = kHeaderSize + i * kEntrySize;
        Frame frame;
        frame.at = at;
        frame.compressedSize = LittleEndian::U32At(head, entryAt);
        const qint64 covers = LittleEndian::U32At(head, entryAt + 4);
        frame.rawOffset = rawOffset;
        if (groups) {
            // Compared with the groups still left, so that the loop below cannot index past
            // groupBytes.
            if (covers < 1 || covers > qint64(groupBytes.size()) - group)
                return Refused(kWhyShape);
            frame.firstGroup = group;
            frame.groups = covers;
            for (qint64 g = group; g < group + covers; ++g) {
                frame.rawLength += groupBytes[size_t(g)];
                if (frame.rawLength > kMaxFrameBytes)
                    return Refused(kWhyShape);
            }
            group += covers;
        } else {
            // Raw frames are all of the same length but the last, which may be shorter.
            const qint64 left = fileSize - rawOffset;
            // A 5 MiB file takes entries of 2, 2 and 1 MiB; a further one finds nothing left, and
            // its 0 is refused by covers < 1.
            if (covers != qMin(left, kMaxFrameBytes) || covers < 1)
                return Refused(kWhyShape);
            frame.rawLength = covers;
        }
        if (frame.compressedSize < 1 ||
            frame.compressedSize > qint64(ZSTD_compressBound(size_t(frame.rawLength))))
            return Refused(kWhyShape);
        rawOffset += frame.rawLength;
        at += frame.compressedSize;
        index.frames.push_back(frame);
    }
    // An index with too few entries passes the checks above and shows only here, as bytes or
    // groups left over. The total needs its own bound, because zstd's bound adds a margin for
    // small inputs that would pile up over many frames.
    if (rawOffset != fileSize || (groups && group != qint64(groupBytes.size())) ||
        at > MostFormSize(fileSize, mostFrames))
        return Refused(kWhyShape);
    index.formSize = at;
    return index;
}

} // namespace FrameIndex
