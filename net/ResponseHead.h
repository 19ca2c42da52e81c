#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// The rules for an HTTP response's head, as plain functions of its bytes: what the status line
// says, whether the body's end can be read one way only, what a partial answer covers and how
// the body is coded. No network, no downloader, nothing kept between calls.
namespace ResponseHead {

constexpr int kContinue = 100;
constexpr int kFirstSuccess = 200;
constexpr int kNoContent = 204;
constexpr int kPartialContent = 206;
constexpr int kFirstRedirect = 300;
constexpr int kNotModified = 304;
constexpr int kFirstError = 400;
constexpr int kProxyAuthenticationRequired = 407;

// "HTTP/1.1 206 Partial Content": status 206, reason "Partial Content". Empty for a line that
// does not begin a response.
struct StatusLine
{
    int status = 0;
    QByteArray reason;
};
std::optional<StatusLine> ReadStatusLine(const QByteArray &line);

// "HTTP 404 Not Found", as a failure names a status.
QString StatusText(int status, const QByteArray &reason);

// The header fields of one response that the downloader acts on, as sent.
struct Fields
{
    QByteArray location;
    QByteArray etag;
    QByteArray lastModified;
    QByteArray retryAfter;
    QByteArray contentRange;
    QByteArray contentEncoding;
    QByteArray contentType;
    // Every Content-Length value and transfer coding the head named, in order.
    QList<QByteArray> contentLengths;
    QList<QByteArray> transferCodings;

    bool Chunked() const;
};

// Takes one header line ("Name: value\r\n") into fields; other lines change nothing.
void ReadField(const QByteArray &line, Fields *fields);

// The value of a "Name: value" line when it has that name (case does not matter).
bool HeaderValue(const QByteArray &line, const char *name, QByteArray *value);

// The comma-separated items of a header value, trimmed and in lower case.
QList<QByteArray> Items(const QByteArray &value);

// The content codings of a body (gzip, br, ...) joined by ", "; empty for none or identity.
QByteArray Coding(const QByteArray &contentEncoding);

// Why a head whose body's end could be read two ways is refused (two different Content-Length
// values, Content-Length with Transfer-Encoding, an unknown transfer coding); empty when it
// can be read one way only.
QString Framing(const Fields &fields);

// "bytes <first>-<last>/<size or *>"; size is -1 for "*". Empty for anything else, a last
// before the first included.
struct ContentRange
{
    qint64 first = 0;
    qint64 last = 0;
    qint64 size = -1;
};
std::optional<ContentRange> ReadContentRange(const QByteArray &value);

// The answer to a request for bytes first .. last, judged on its head alone. expected is the
// body's length the answer promises when why is empty: the bytes asked for, or fewer when the
// resource ends before last. announced is the Content-Length (-1 when none).
struct RangeVerdict
{
    QString why;
    qint64 expected = -1;
};
RangeVerdict JudgeRange(int status, const QByteArray &reason, const Fields &fields,
                        qint64 announced, qint64 first, qint64 last);

// A continued body must start where the stored part ends: a 206 whose Content-Range begins
// at from.
bool Continues(int status, const QByteArray &contentRange, qint64 from);

// A continued body's head, once it Continues: its Content-Range must run to the resource's end
// and its Content-Length (announced, -1 when none) must be that range's. expected is the body's
// length the answer promises when why is empty; nothing past it is the file's.
RangeVerdict JudgeContinuation(const Fields &fields, qint64 announced, qint64 from);

// Why a 3xx answer is no body: a redirect (not followed), a 304 to a request that named no
// copy of its own, or a redirect without a place to go. askedIfChanged: the request carried
// If-None-Match or If-Modified-Since (then a 304 is no failure and this is not asked).
QString Redirect(int status, const QByteArray &reason, const QByteArray &location,
                 bool askedIfChanged);

// The reason a range fails with when the server sends the whole body instead.
QString RangeIgnored();

} // namespace ResponseHead
