// A server's response head as the downloader reads it, line by line, and the bounds a body is
// held to. The first 32 bytes are the request's side: the range asked for, where a continued
// body must start, and the limit the body is under with a count and a piece; the rest is the
// head. Promises: a Content-Range accepted has first <= last, and last < size when the size is
// known; a range answer accepted promises a body no longer than the range asked for, starting
// where it was asked, as long as its Content-Length says; a continued body is a 206 whose
// Content-Range is one and begins where the stored part ends; a head accepted for its framing
// can be read one way only; a limit refuses exactly the bodies past its bytes; any bytes end
// without a fault.
#include "fuzz/FuzzCheck.h"
#include "net/BodyLimit.h"
#include "net/ResponseHead.h"

#include <QtEndian>

#include <algorithm>
#include <limits>
#include <optional>

namespace {

constexpr int kRequestBytes = 32;

void CheckContentRange(const QByteArray &value)
{
    const std::optional<ResponseHead::ContentRange> range = ResponseHead::ReadContentRange(value);
    if (!range)
        return;
    FUZZ_CHECK(range->first >= 0 && range->first <= range->last);
    FUZZ_CHECK(range->size == -1 || (range->size >= 0 && range->last < range->size));
}

// The body's length the head announces, as a single Content-Length gives it; -1 for none.
qint64 Announced(const ResponseHead::Fields &fields)
{
    if (fields.contentLengths.isEmpty())
        return -1;
    const QByteArray text = fields.contentLengths.constFirst().trimmed();
    if (text.isEmpty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return -1;
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    return ok ? value : -1;
}

void CheckFraming(const ResponseHead::Fields &fields)
{
    if (!ResponseHead::Framing(fields).isEmpty())
        return;
    for (const QByteArray &length : fields.contentLengths)
        FUZZ_CHECK(length.trimmed() == fields.contentLengths.constFirst().trimmed());
    for (const QByteArray &coding : fields.transferCodings)
        FUZZ_CHECK(coding == "chunked" || coding == "identity");
    FUZZ_CHECK(fields.contentLengths.isEmpty() || fields.transferCodings.isEmpty());
}

void CheckBodyLimit(quint8 kind, qint64 bytes, qint64 announced, qint64 count, qint64 more)
{
    BodyLimit limit;
    switch (kind % 5) {
    case 0:
        break;
    case 1:
        limit = BodyLimit::Unannounced(bytes);
        break;
    case 2:
        limit = BodyLimit::Listed(bytes);
        break;
    case 3:
        limit = BodyLimit::Memory(bytes, kind & 8 ? QByteArray("gzip") : QByteArray());
        break;
    default:
        limit = BodyLimit::Range(bytes);
        break;
    }
    const bool bounded = limit.Which() != BodyLimit::Kind::None;
    // Unannounced bounds only a body whose length is not announced.
    FUZZ_CHECK(limit.ForBody(false).Which() == limit.Which());
    FUZZ_CHECK(
        limit.ForBody(true).Which() ==
        (limit.Which() == BodyLimit::Kind::Unannounced ? BodyLimit::Kind::None : limit.Which()));
    const bool checksHead = bounded && limit.Which() != BodyLimit::Kind::Unannounced;
    FUZZ_CHECK(limit.AtHead(announced).isEmpty() ==
               !(checksHead && announced >= 0 && announced > bytes));
    // count and more are never negative; their sum may pass the largest number.
    const bool past = count > bytes || more > bytes - count;
    FUZZ_CHECK(limit.OnArrival(count, more).isEmpty() == !(bounded && past));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < size_t(kRequestBytes))
        return 0;
    const char *request = reinterpret_cast<const char *>(data);
    const qint64 askedFirst = qFromLittleEndian<quint32>(request);
    const qint64 askedLast = askedFirst + qFromLittleEndian<quint32>(request + 4);
    const qint64 from = qFromLittleEndian<quint32>(request + 8);
    const quint8 flags = quint8(request[12]);
    const bool askedIfChanged = (flags & 0x80) != 0;
    const qint64 limitBytes = qint64(qFromLittleEndian<quint32>(request + 12) >> 8);
    const qint64 count = qint64(qFromLittleEndian<quint64>(request + 16) &
                                quint64(std::numeric_limits<qint64>::max()));
    const qint64 more = qint64(qFromLittleEndian<quint64>(request + 24) &
                               quint64(std::numeric_limits<qint64>::max()));
    const QByteArray head(request + kRequestBytes, int(size) - kRequestBytes);

    // Line by line as libcurl hands them over: a status line begins a response anew.
    int status = 0;
    QByteArray reason;
    ResponseHead::Fields fields;
    int at = 0;
    while (at < head.size()) {
        const int end = head.indexOf('\n', at);
        const QByteArray line = head.mid(at, end < 0 ? -1 : end + 1 - at);
        at = end < 0 ? head.size() : end + 1;
        const std::optional<ResponseHead::StatusLine> read = ResponseHead::ReadStatusLine(line);
        FUZZ_CHECK(read.has_value() == line.startsWith("HTTP/"));
        CheckContentRange(line);
        if (read) {
            status = read->status;
            reason = read->reason;
            fields = ResponseHead::Fields();
            continue;
        }
        ResponseHead::ReadField(line, &fields);
    }
    CheckContentRange(fields.contentRange);
    CheckFraming(fields);
    for (const QByteArray &item : ResponseHead::Items(fields.contentEncoding))
        FUZZ_CHECK(!item.isEmpty() && item == item.trimmed().toLower());
    ResponseHead::Coding(fields.contentEncoding);
    FUZZ_CHECK(!ResponseHead::StatusText(status, reason).isEmpty());

    const qint64 announced = Announced(fields);
    const ResponseHead::RangeVerdict verdict =
        ResponseHead::JudgeRange(status, reason, fields, announced, askedFirst, askedLast);
    if (verdict.why.isEmpty()) {
        const std::optional<ResponseHead::ContentRange> range =
            ResponseHead::ReadContentRange(fields.contentRange);
        FUZZ_CHECK(status == ResponseHead::kPartialContent && range.has_value());
        FUZZ_CHECK(range->first == askedFirst);
        FUZZ_CHECK(verdict.expected >= 1 && verdict.expected <= askedLast - askedFirst + 1);
        FUZZ_CHECK(announced < 0 || announced == verdict.expected);
    }

    if (ResponseHead::Continues(status, fields.contentRange, from)) {
        const std::optional<ResponseHead::ContentRange> range =
            ResponseHead::ReadContentRange(fields.contentRange);
        FUZZ_CHECK(status == ResponseHead::kPartialContent);
        FUZZ_CHECK(range.has_value() && range->first == from);
    }

    if (status >= ResponseHead::kFirstRedirect && status < ResponseHead::kFirstError)
        FUZZ_CHECK(
            !ResponseHead::Redirect(status, reason, fields.location, askedIfChanged).isEmpty());

    CheckBodyLimit(flags, limitBytes, announced, count, more);
    return 0;
}
