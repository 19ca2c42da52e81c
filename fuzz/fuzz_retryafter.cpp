// A server's Retry-After as the transfers read it: delta seconds or an HTTP date. Promises:
// the wait it asks for is -1 (not understood) or a number of seconds from now, digits read as
// their value (capped at the largest int), and the wait taken before a retry stays within
// the cap whatever the server says.
#include "fuzz/FuzzCheck.h"
#include "net/RetryPolicy.h"

#include <QDateTime>

#include <algorithm>
#include <climits>
#include <numeric>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray value(reinterpret_cast<const char *>(data), int(size));
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1900000000, Qt::UTC);
    const int seconds = RetryPolicy::RetryAfterSeconds(value, now);
    FUZZ_CHECK(seconds >= -1);
    const QByteArray text = value.trimmed();
    if (!text.isEmpty() &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Digit by digit, held at the largest int once past it.
        const qint64 number =
            std::accumulate(text.begin(), text.end(), qint64(0), [](qint64 sum, char c) {
                return std::min<qint64>(sum * 10 + (c - '0'), INT_MAX);
            });
        FUZZ_CHECK(seconds == int(number));
    }
    for (int retry = 1; retry <= RetryPolicy::kMaxRetries; ++retry) {
        const int wait = RetryPolicy::WaitSeconds(retry, value, now);
        FUZZ_CHECK(wait >= 0 && wait <= RetryPolicy::kMaxRetryAfterSeconds);
    }
    return 0;
}
