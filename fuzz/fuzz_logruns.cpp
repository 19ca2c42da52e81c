// The end of the installation's log as the next run reads it to keep the file within its
// limit. Promises: what is kept is the end of what was read, and either nothing or whole runs
// from the oldest header that begins a line; kept again, it stays as it is; reading takes heap
// linear in the input.
#include "app/BufferedLog.h"
#include "fuzz/FuzzCheck.h"

namespace {

// The kept end is one copy of part of the input.
constexpr qint64 kHeapPerInputByte = 4;
constexpr qint64 kHeapSlack = 64 * 1024;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte says whether the text begins the file.
    const bool atFileStart = (data[0] & 1) != 0;
    const QByteArray logEnd(reinterpret_cast<const char *>(data) + 1, int(size) - 1);
    QByteArray kept;
    {
        const Fuzz::MemoryPeak peak;
        kept = BufferedLog::NewestRuns(logEnd, atFileStart);
        FUZZ_CHECK(Fuzz::HeapWithin(peak.Bytes(), qint64(size), kHeapPerInputByte, kHeapSlack));
    }
    FUZZ_CHECK(logEnd.endsWith(kept));
    if (kept.isEmpty())
        return 0;
    const int start = logEnd.size() - kept.size();
    FUZZ_CHECK(start > 0 ? logEnd.at(start - 1) == '\n' : atFileStart);
    const int firstBreak = kept.indexOf('\n');
    FUZZ_CHECK(BufferedLog::IsRunHeader(firstBreak < 0 ? kept : kept.left(firstBreak)));
    // Nothing before it was a header on a line of its own: the oldest whole run begins there.
    const QByteArray before = logEnd.left(start);
    // The first line of a text that does not begin the file is cut: it counts for nothing.
    int lineStart = atFileStart ? 0 : before.indexOf('\n') + 1;
    if (atFileStart || lineStart > 0) {
        for (int end = before.indexOf('\n', lineStart); end >= 0;
             end = before.indexOf('\n', lineStart)) {
            FUZZ_CHECK(!BufferedLog::IsRunHeader(before.mid(lineStart, end - lineStart)));
            lineStart = end + 1;
        }
    }
    FUZZ_CHECK(BufferedLog::NewestRuns(kept, true) == kept);
    return 0;
}
