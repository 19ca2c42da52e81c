#pragma once

#include <QByteArray>
#include <QDateTime>

// Which failed transfers are tried again, and after how long. Transient faults (a refused or
// reset connection, a timeout, a body cut short, a busy or failing server) often pass within
// seconds; a wrong address, a refusal or a certificate that is not trusted does not.
namespace RetryPolicy {

// Tries after the first one.
constexpr int kMaxRetries = 4;
// A server's Retry-After is followed up to this long.
constexpr int kMaxRetryAfterSeconds = 60;

// 408, 429, 500, 502, 503, 504.
bool IsTransientStatus(int status);

// 429 and 503: the server itself is too busy, not only this request's answer.
bool IsBusyStatus(int status);

// The wait before retry number retry (1 for the first): 1, 2, 4, 8 seconds, or what the
// server's Retry-After asks for, capped at kMaxRetryAfterSeconds.
int WaitSeconds(int retry, const QByteArray &retryAfter, const QDateTime &now);

// Retry-After as delta seconds or an HTTP date, not capped (a number too large for an int
// reads as INT_MAX); -1 when it is missing or not understood.
int RetryAfterSeconds(const QByteArray &value, const QDateTime &now);

// A wait of its own length, shortened by chance to between half and all of it, so that
// clients that failed together do not come back together. random is any 32-bit number.
int JitteredMs(int nominalMs, quint32 random);

} // namespace RetryPolicy
