/*
 * Turns the lines of an HTTP response's head into values and judges them. ReadStatusLine takes the
 * first line, and ReadField gathers the header lines into a Fields that the caller keeps. Framing,
 * JudgeRange and JudgeContinuation then read those gathered fields, so they need the complete
 * head. A refusal is returned as message text, and an empty text means the head is acceptable.
 * Continues is the gate before JudgeContinuation, which does not look at the status itself.
 */
#include "net/ResponseHead.h"

#include "net/UrlText.h"

#include <algorithm>

namespace ResponseHead {

namespace {

// The only transfer coding libcurl decodes unasked; any other would hand over coded bytes.
constexpr auto kChunked = "chunked";
constexpr auto kIdentity = "identity";
constexpr auto kBytesUnit = "bytes ";
constexpr auto kMultipart = "multipart/byteranges";

// Texts with %1 or %2 are templates for arg(), so the order of the chained arg() calls must match
// the numbers.
constexpr auto kRangeIgnored = "the server ignores Range";
constexpr auto kRangeEncoded = "the server sent the range encoded (%1)";
constexpr auto kRangeMultipart =
    "the server's range answer is multipart/byteranges, not the one range asked for";
constexpr auto kRangeOther = "the server's range answer is not the range asked for (%1)";
constexpr auto kRangeAnnounced = "the range answer announces %1 bytes, not %2";
constexpr auto kTwoLengths = "malformed response: two different Content-Length values";
constexpr auto kUnknownCoding = "malformed response: unknown transfer coding %1";
constexpr auto kLengthAndCoding =
    "malformed response: Content-Length together with Transfer-Encoding";
constexpr auto kNoLocation = "%1 without a location";
constexpr auto kRedirect = "redirect to %1 not followed";
constexpr auto kUnaskedNotModified = "%1 to a request that named no copy of its own";

bool StartsWithNoCase(const QByteArray &line, const char *prefix)
{
    // Only the line is lowered, so prefix must be given in lower case. A line shorter than prefix
    // compares unequal.
    return line.left(int(qstrlen(prefix))).toLower() == prefix;
}

// A decimal number of digits only: no sign, no blanks, no overflow.
std::optional<qint64> Decimal(const QByteArray &text)
{
    // all_of is true for an empty text, so that case needs its own test.
    if (text.isEmpty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // Digits alone can still exceed 64 bits: 9223372036854775808 clears ok and yields no value.
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

} // namespace

std::optional<StatusLine> ReadStatusLine(const QByteArray &line)
{
    if (!line.startsWith("HTTP/"))
        return std::nullopt;
    StatusLine read;
    const QList<QByteArray> words = line.trimmed().split(' ');
    // value(1) is empty when the line has no second word, which makes the status 0 rather than
    // reading out of bounds.
    read.status = words.value(1).toInt();
    // The reason follows the second blank: in "HTTP/1.1 206 Partial Content" the blanks are at 8
    // and 12, so it starts at 13. Without a second blank the reason is empty.
    const int reasonAt = line.indexOf(' ', line.indexOf(' ') + 1);
    read.reason = reasonAt > 0 ? line.mid(reasonAt + 1).trimmed() : QByteArray();
    return read;
}

QString StatusText(int status, const QByteArray &reason)
{
    // Trimming removes the blank left behind by an empty reason, giving "HTTP 404".
    return (QStringLiteral("HTTP ") + QString::number(status) + QLatin1Char(' ') +
            QString::fromLatin1(reason))
        .trimmed();
}

bool Fields::Chunked() const
{
    // An exact comparison is enough because ReadField stores the codings through Items, which
    // lowers their case.
    return transferCodings.contains(kChunked);
}

bool HeaderValue(const QByteArray &line, const char *name, QByteArray *value)
{
    const int colon = line.indexOf(':');
    // The name must be passed in lower case. On false, value is left as it was.
    if (colon <= 0 || line.left(colon).trimmed().toLower() != name)
        return false;
    *value = line.mid(colon + 1).trimmed();
    return true;
}

void ReadField(const QByteArray &line, Fields *fields)
{
    // For a single-valued field the last line wins. Content-Length and Transfer-Encoding
    // accumulate instead, over repeated lines and comma lists alike, because Framing must see
    // every value to notice a contradiction.
    QByteArray value;
    if (HeaderValue(line, "location", &value))
        fields->location = value;
    else if (HeaderValue(line, "etag", &value))
        fields->etag = value;
    else if (HeaderValue(line, "last-modified", &value))
        fields->lastModified = value;
    else if (HeaderValue(line, "retry-after", &value))
        fields->retryAfter = value;
    else if (HeaderValue(line, "content-range", &value))
        fields->contentRange = value;
    else if (HeaderValue(line, "content-encoding", &value))
        fields->contentEncoding = value;
    else if (HeaderValue(line, "content-type", &value))
        fields->contentType = value;
    else if (HeaderValue(line, "content-length", &value))
        fields->contentLengths += value.split(',');
    else if (HeaderValue(line, "transfer-encoding", &value))
        fields->transferCodings += Items(value);
}

QList<QByteArray> Items(const QByteArray &value)
{
    QList<QByteArray> items;
    for (const QByteArray &item : value.split(',')) {
        const QByteArray trimmed = item.trimmed().toLower();
        if (!trimmed.isEmpty())
            items.append(trimmed);
    }
    return items;
}

QByteArray Coding(const QByteArray &contentEncoding)
{
    const QList<QByteArray> codings = Items(contentEncoding);
    // Identity alone counts as uncoded, but "gzip, identity" is returned whole.
    if (codings.isEmpty() || codings == QList<QByteArray>{kIdentity})
        return {};
    return codings.join(", ");
}

// The reading we would not pick may be the one a cache or proxy on the way picked.
QString Framing(const Fields &fields)
{
    // Stays null until the first value is taken, so that one has nothing to differ from.
    QByteArray length;
    for (const QByteArray &value : fields.contentLengths) {
        const QByteArray trimmed = value.trimmed();
        // Values are compared as text: "5, 5" passes, while "5, 6" and even "5, 05" are refused.
        if (!length.isNull() && trimmed != length)
            return QLatin1String(kTwoLengths);
        length = trimmed;
    }
    const auto unknown = std::find_if(
        fields.transferCodings.begin(), fields.transferCodings.end(),
        [](const QByteArray &coding) { return coding != kChunked && coding != kIdentity; });
    if (unknown != fields.transferCodings.end())
        return QString::fromLatin1(kUnknownCoding).arg(QString::fromLatin1(*unknown));
    // This holds for identity too: any named transfer coding beside a Content-Length is refused.
    if (!fields.transferCodings.isEmpty() && !fields.contentLengths.isEmpty())
        return QLatin1String(kLengthAndCoding);
    return {};
}

std::optional<ContentRange> ReadContentRange(const QByteArray &value)
{
    const QByteArray trimmed = value.trimmed();
    if (!StartsWithNoCase(trimmed, kBytesUnit))
        return std::nullopt;
    // For "bytes 200-999/1000" this leaves "200-999/1000", with the dash at 3 and the slash at 7.
    const QByteArray byteRange = trimmed.mid(int(qstrlen(kBytesUnit))).trimmed();
    const int dash = byteRange.indexOf('-');
    const int slash = byteRange.indexOf('/');
    if (dash <= 0 || slash <= dash)
        return std::nullopt;
    const std::optional<qint64> first = Decimal(byteRange.left(dash));
    const std::optional<qint64> last = Decimal(byteRange.mid(dash + 1, slash - dash - 1));
    const QByteArray sizeText = byteRange.mid(slash + 1);
    const std::optional<qint64> size =
        sizeText == "*" ? std::optional<qint64>(-1) : Decimal(sizeText);
    // Positions count from 0, so 999 is the highest last for a size of 1000. Decimal yields no
    // negative number, so a size of -1 can only come from "*", and it skips that check.
    if (!first || !last || !size || *last < *first || (*size >= 0 && *last >= *size))
        return std::nullopt;
    return ContentRange{*first, *last, *size};
}

// Only the bytes asked for, as stored: a whole body would cost what the range was to save.
RangeVerdict JudgeRange(int status, const QByteArray &reason, const Fields &fields,
                        qint64 announced, qint64 first, qint64 last)
{
    // A success other than 206 means the range was not honoured; any other status is reported as
    // itself.
    if (status != kPartialContent) {
        if (status >= kFirstSuccess && status < kFirstRedirect)
            return {RangeIgnored()};
        return {StatusText(status, reason)};
    }
    const QByteArray coding = Coding(fields.contentEncoding);
    if (!coding.isEmpty())
        return {QString::fromLatin1(kRangeEncoded).arg(QString::fromLatin1(coding))};
    if (StartsWithNoCase(fields.contentType.trimmed(), kMultipart))
        return {QLatin1String(kRangeMultipart)};
    const std::optional<ContentRange> range = ReadContentRange(fields.contentRange);
    const bool whole = range && range->last == last;
    // Asked for 100 to 499 of a 300-byte resource, "100-299/300" is accepted. With "*" the size is
    // -1, so a range that stops early can't be shown to reach the end and is refused.
    const bool toTheEnd = range && range->last < last && range->last == range->size - 1;
    if (!range || range->first != first || !(whole || toTheEnd))
        return {QString::fromLatin1(kRangeOther)
                    .arg(QString::fromLatin1(fields.contentRange.trimmed()))};
    // Both ends are included: 100 to 299 is 200 bytes.
    const qint64 expected = range->last - range->first + 1;
    if (announced >= 0 && announced != expected)
        return {QString::fromLatin1(kRangeAnnounced).arg(announced).arg(expected)};
    return {QString(), expected};
}

// A Content-Range that only starts right may end anywhere: the whole of it must be one.
bool Continues(int status, const QByteArray &contentRange, qint64 from)
{
    const std::optional<ContentRange> range = ReadContentRange(contentRange);
    return status == kPartialContent && range && range->first == from;
}

RangeVerdict JudgeContinuation(const Fields &fields, qint64 announced, qint64 from)
{
    const std::optional<ContentRange> range = ReadContentRange(fields.contentRange);
    // From 500, "500-999/1000" passes and "500-799/1000" does not. Unlike JudgeRange, an unknown
    // size is accepted here with any last.
    if (!range || range->first != from || (range->size >= 0 && range->last != range->size - 1))
        return {QString::fromLatin1(kRangeOther)
                    .arg(QString::fromLatin1(fields.contentRange.trimmed()))};
    const qint64 expected = range->last - range->first + 1;
    if (announced >= 0 && announced != expected)
        return {QString::fromLatin1(kRangeAnnounced).arg(announced).arg(expected)};
    return {QString(), expected};
}

QString Redirect(int status, const QByteArray &reason, const QByteArray &location,
                 bool askedIfChanged)
{
    const QString statusText = StatusText(status, reason);
    // Comes before the location test, or a 304 without a Location would be reported as a redirect
    // lacking one.
    if (status == kNotModified && !askedIfChanged)
        return QString::fromLatin1(kUnaskedNotModified).arg(statusText);
    if (location.isEmpty())
        return QString::fromLatin1(kNoLocation).arg(statusText);
    // The location ends up in a message, so it goes through WithoutPassword first.
    return QString::fromLatin1(kRedirect).arg(
        UrlText::WithoutPassword(QString::fromLatin1(location)));
}

QString RangeIgnored()
{
    return QLatin1String(kRangeIgnored);
}

} // namespace ResponseHead
