/*
 * Sorts HTTP statuses by whether a retry may help and works out the wait before it. WaitSeconds
 * prefers the server's Retry-After, read by RetryAfterSeconds, and otherwise doubles by retry
 * number. Time and randomness are passed in, so results depend on the arguments alone.
 */
#include "net/RetryPolicy.h"

#include <QLocale>

#include <algorithm>
#include <climits>

namespace RetryPolicy {

bool IsTransientStatus(int status)
{
    switch (status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
        return true;
    default:
        return false;
    }
}

bool IsBusyStatus(int status)
{
    return status == 429 || status == 503;
}

int WaitSeconds(int retry, const QByteArray &retryAfter, const QDateTime &now)
{
    const int asked = RetryAfterSeconds(retryAfter, now);
    // Zero is a valid request for no wait; only -1 falls through to the doubling.
    if (asked >= 0)
        return qMin(asked, kMaxRetryAfterSeconds);
    // Retry 1 gives 1 << 0 = 1 and retry 4 gives 8, where the bound holds it.
    return 1 << qBound(0, retry - 1, kMaxRetries - 1);
}

int RetryAfterSeconds(const QByteArray &value, const QDateTime &now)
{
    const QByteArray text = value.trimmed();
    if (text.isEmpty())
        return -1;
    if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        bool ok = false;
        const qulonglong seconds = text.toULongLong(&ok);
        // More digits than a number holds is still "a long time".
        return ok ? int(qMin<qulonglong>(seconds, INT_MAX)) : INT_MAX;
    }
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    const QDateTime date = QLocale::c().toDateTime(QString::fromLatin1(text.left(25)),
                                                   QStringLiteral("ddd, dd MMM yyyy HH:mm:ss"));
    if (!date.isValid())
        return -1;
    QDateTime utc = date;
    // Relabels the parsed clock time as UTC without shifting it.
    utc.setTimeSpec(Qt::UTC);
    return int(qBound<qint64>(0, now.secsTo(utc), INT_MAX));
}

int JitteredMs(int nominalMs, quint32 random)
{
    if (nominalMs <= 0)
        return 0;
    // For 1000 ms, half is 500 and the result is 500 to 1000. The + 1 also prevents a modulo by
    // zero at 1 ms.
    const int half = nominalMs / 2;
    return nominalMs - half + int(random % quint32(half + 1));
}

} // namespace RetryPolicy
