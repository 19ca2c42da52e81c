// The kept copy of the last list as the next check reads it. Promises: a copy accepted keeps
// no more bytes than the file holds, its validators can be sent back as they are, and its
// list and signature are the ones its digests name; written again by its own writer it reads
// back the same, and a second writing gives the same bytes; reading takes heap linear in the
// file.
#include "fuzz/FuzzCheck.h"
#include "upgrade/KeptList.h"

namespace {

// The head's lines and fields, and the list and signature copied out once.
constexpr qint64 kHeapPerInputByte = 16;
constexpr qint64 kHeapSlack = 64 * 1024;

bool SameCopy(const KeptList::Copy &a, const KeptList::Copy &b)
{
    return a.url == b.url && a.list == b.list && a.listValidators.etag == b.listValidators.etag &&
           a.listValidators.lastModified == b.listValidators.lastModified &&
           a.pointerValidators.etag == b.pointerValidators.etag &&
           a.pointerValidators.lastModified == b.pointerValidators.lastModified &&
           a.pointerAbsent == b.pointerAbsent && a.isSigned == b.isSigned &&
           a.signature == b.signature && a.signatureValidators.etag == b.signatureValidators.etag &&
           a.signatureValidators.lastModified == b.signatureValidators.lastModified;
}

bool Keepable(const QByteArray &validator)
{
    return validator.isEmpty() || KeptList::Keepable(validator) == validator;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    KeptList::Copy copy;
    QString why;
    {
        const Fuzz::MemoryPeak peak;
        why = KeptList::Parse(bytes, &copy);
        FUZZ_CHECK(Fuzz::HeapWithin(peak.Bytes(), qint64(size), kHeapPerInputByte, kHeapSlack));
    }
    if (!why.isEmpty()) {
        FUZZ_CHECK(SameCopy(copy, KeptList::Copy()));
        return 0;
    }
    FUZZ_CHECK(!copy.url.isEmpty());
    FUZZ_CHECK(qint64(copy.list.size()) + copy.signature.size() < qint64(size));
    FUZZ_CHECK(copy.isSigned || copy.signature.isEmpty());
    FUZZ_CHECK(
        Keepable(copy.listValidators.etag) && Keepable(copy.listValidators.lastModified) &&
        Keepable(copy.pointerValidators.etag) && Keepable(copy.pointerValidators.lastModified) &&
        Keepable(copy.signatureValidators.etag) && Keepable(copy.signatureValidators.lastModified));

    const QByteArray written = KeptList::Serialize(copy);
    KeptList::Copy again;
    FUZZ_CHECK(KeptList::Parse(written, &again).isEmpty());
    FUZZ_CHECK(SameCopy(copy, again));
    FUZZ_CHECK(KeptList::Serialize(again) == written);
    return 0;
}
