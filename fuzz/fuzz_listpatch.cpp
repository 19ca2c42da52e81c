// A patch of the list as the updater applies it to its kept list. The first two input bytes
// give the size the pointer names, the rest is the patch. Promises: what is accepted is exactly
// that many bytes, a refusal leaves nothing, and the heap held stays within the list, the patch
// and zstd's decoder, whatever the frame announces.
#include "fuzz/FuzzCheck.h"
#include "listformat/ListPatch.h"

namespace {

// The output buffer (size + 1) and zstd's decoding context, which does not grow with the frame
// in one-shot decoding: the output is its window. The context with its tables and literal
// buffer comes to some 270 KiB at its largest.
constexpr qint64 kHeapPerInputByte = 2;
constexpr qint64 kHeapSlack = 512 * 1024;

QByteArray KeptList()
{
    QByteArray list = "Ver=1.1.1\r\n";
    for (int i = 0; i < 64; ++i)
        list += "+=data/file" + QByteArray::number(i) + ".txt=" + QByteArray::number(i * 37) + "=" +
                CSha256::Of(QByteArray::number(i)).toHex() + "\r\n";
    return list;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    static const QByteArray kept = KeptList();
    const qint64 listSize = (qint64(data[0]) << 8 | data[1]) * 4;
    const QByteArray patch(reinterpret_cast<const char *>(data) + 2, int(size) - 2);
    QByteArray list;
    QString why;
    {
        const Fuzz::MemoryPeak peak;
        why = ListPatch::Apply(kept, patch, listSize, &list);
        FUZZ_CHECK(
            Fuzz::HeapWithin(peak.Bytes(), listSize, kHeapPerInputByte, kHeapSlack + qint64(size)));
    }
    if (!why.isEmpty()) {
        FUZZ_CHECK(list.isEmpty());
        return 0;
    }
    FUZZ_CHECK(qint64(list.size()) == listSize);
    return 0;
}
