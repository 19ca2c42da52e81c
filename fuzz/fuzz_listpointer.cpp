// The pointer beside a list, as the updater reads it before it asks for a patch. Promises: a
// pointer accepted names its list by a whole SHA-256, each older list once and by a whole
// SHA-256, and sizes no reader takes for negative; it is found again by the lookup the updater
// uses; written again by its own writer it reads back the same, and a second writing gives the
// same bytes; reading takes heap linear in the input.
#include "fuzz/FuzzCheck.h"
#include "listformat/ListPointer.h"

#include <set>

namespace {

// The lines split once, and a few bytes per patch.
constexpr qint64 kHeapPerInputByte = 16;
constexpr qint64 kHeapSlack = 64 * 1024;

bool SamePointer(const ListPointer::Pointer &a, const ListPointer::Pointer &b)
{
    if (a.sha256 != b.sha256 || a.size != b.size || a.patches.size() != b.patches.size())
        return false;
    for (size_t i = 0; i < a.patches.size(); ++i) {
        if (a.patches[i].fromSha256 != b.patches[i].fromSha256 ||
            a.patches[i].size != b.patches[i].size)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    ListPointer::Pointer pointer;
    QString why;
    {
        const Fuzz::MemoryPeak peak;
        why = ListPointer::Parse(bytes, &pointer);
        FUZZ_CHECK(Fuzz::HeapWithin(peak.Bytes(), qint64(size), kHeapPerInputByte, kHeapSlack));
    }
    if (!why.isEmpty()) {
        FUZZ_CHECK(SamePointer(pointer, ListPointer::Pointer()));
        return 0;
    }
    FUZZ_CHECK(qint64(size) <= ListPointer::kMaxBytes);
    FUZZ_CHECK(pointer.sha256.size() == CSha256::kSize && pointer.size >= 0);
    std::set<QByteArray> seen;
    for (const ListPointer::Patch &patch : pointer.patches) {
        FUZZ_CHECK(patch.fromSha256.size() == CSha256::kSize && patch.size >= 0);
        FUZZ_CHECK(seen.insert(patch.fromSha256).second);
        const std::optional<ListPointer::Patch> found =
            ListPointer::From(pointer, patch.fromSha256);
        FUZZ_CHECK(found && found->size == patch.size);
    }

    const QByteArray written = ListPointer::Serialize(pointer);
    ListPointer::Pointer again;
    FUZZ_CHECK(ListPointer::Parse(written, &again).isEmpty());
    FUZZ_CHECK(SamePointer(pointer, again));
    FUZZ_CHECK(ListPointer::Serialize(again) == written);
    return 0;
}
