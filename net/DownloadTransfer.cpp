#include "net/DownloadTransfer.h"

#include "net/CDownloader.h"
#include "net/TransferOutcome.h"
#include "net/TransferSettings.h"

#include <QBuffer>
#include <QDir>
#include <QFileDevice>
#include <QUrl>

namespace {

// libcurl's receive buffer: large enough that a fast link does not cost a callback per packet.
constexpr long kReceiveBufferSize = 256 * 1024;
constexpr auto kProtocols = "http,https,file";
constexpr auto kUserAgent = "User-Agent: Tarvonix/" TARVONIX_VERSION;

} // namespace

DownloadTransfer::~DownloadTransfer()
{
    curl_slist_free_all(headers);
    if (easy != nullptr)
        curl_easy_cleanup(easy);
}

void DownloadTransfer::NewTry(int stallMs)
{
    if (easy == nullptr)
        easy = curl_easy_init();
    else
        curl_easy_reset(easy);

    status = 0;
    reason.clear();
    ForgetHeaderFields();
    length = -1;
    announced = false;
    bodyBegun = false;
    sink = DownloadTransfer::Sink::Undecided;
    limit = BodyLimit();
    connected = false;
    stalled = false;
    error[0] = '\0';
    received = from;

    curl_slist_free_all(headers);
    headers = nullptr;
    // We ask for the resource and name the host, nothing more.
    headers = curl_slist_append(headers, "Accept:");
    // Some firewalls turn away requests without an agent.
    headers = curl_slist_append(headers, kUserAgent);
    if (from > 0) {
        const QByteArray rest = "Range: bytes=" + QByteArray::number(from) + '-';
        const QByteArray ifRange = "If-Range: " + validator;
        headers = curl_slist_append(headers, rest.constData());
        headers = curl_slist_append(headers, ifRange.constData());
    }
    if (!ifNoneMatch.isEmpty()) {
        const QByteArray header = "If-None-Match: " + ifNoneMatch;
        headers = curl_slist_append(headers, header.constData());
    }
    if (!ifModifiedSince.isEmpty()) {
        const QByteArray header = "If-Modified-Since: " + ifModifiedSince;
        headers = curl_slist_append(headers, header.constData());
    }
    if (pastCaches) {
        headers = curl_slist_append(headers, "Cache-Control: no-cache");
        // HTTP/1.0 caches know only this one.
        headers = curl_slist_append(headers, "Pragma: no-cache");
    }
    curl_easy_setopt(easy, CURLOPT_RANGE, range.isEmpty() ? nullptr : range.constData());
    rangeExpected = -1;

    curl_easy_setopt(easy, CURLOPT_URL, target.constData());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, kProtocols);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
    // Wait for a connection that may multiplex rather than open one more.
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
    // Covers the TLS handshake too.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(stallMs));
    // A trickle that never falls silent long enough for the stall check still ends.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, CDownloader::kMinBytesPerSecond);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, long(TransferOutcome::SlowSeconds(stallMs)));
    // "" asks for every coding this libcurl decodes; without it nothing is asked or decoded.
    if (decode)
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    else
        curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    if (!user.isEmpty()) {
        curl_easy_setopt(easy, CURLOPT_USERNAME, user.constData());
        curl_easy_setopt(easy, CURLOPT_PASSWORD, password.constData());
        curl_easy_setopt(easy, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC | CURLAUTH_DIGEST));
    }
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    const TransferSettings::Applied applied =
        TransferSettings::Apply(easy, QUrl::fromEncoded(target));
    proxy = applied.proxy;
    caBundle = applied.caBundle;
    caFolder = applied.caFolder;
}

bool DownloadTransfer::Take(const char *data, qint64 size)
{
    switch (sink) {
    case Sink::Memory:
    case Sink::Output: {
        // Checked before the bytes are kept: a body never holds one byte past its limit.
        const QString over = limit.OnArrival(received, size);
        if (!over.isEmpty()) {
            failure = over;
            pastListed = limit.Which() == BodyLimit::Kind::Listed;
            // A part of a body held in memory is of no use to anyone.
            if (sink == Sink::Memory)
                body = QByteArray();
            return false;
        }
        if (sink == Sink::Memory)
            body.append(data, int(size));
        else if (!Write(data, size))
            return false;
        stored += size;
        break;
    }
    case Sink::Kept:
    case Sink::Undecided:
        if (body.size() < kMaxKeptBody) {
            const int room = kMaxKeptBody - body.size();
            body.append(data, int(qMin<qint64>(size, room)));
        }
        break;
    }
    received += size;
    return true;
}

bool DownloadTransfer::Write(const char *data, qint64 size)
{
    if (!output->isWritable()) {
        failure = CannotWrite(output, QStringLiteral("not open for writing"));
        return false;
    }
    // A short write is not yet a failure: the next one says why the disk took no more.
    qint64 done = 0;
    while (done < size) {
        const qint64 written = output->write(data + done, size - done);
        if (written <= 0) {
            const QString why = output->errorString();
            failure = CannotWrite(output, why.isEmpty() || why == QLatin1String("Unknown error")
                                              ? QStringLiteral("the data could not be written")
                                              : why);
            return false;
        }
        done += written;
    }
    return true;
}

bool DownloadTransfer::Rewind(qint64 to)
{
    if (output == nullptr) {
        body.truncate(int(to));
    } else if (auto *buffer = qobject_cast<QBuffer *>(output)) {
        buffer->buffer().truncate(int(to));
        buffer->seek(to);
    } else if (stored != to) {
        auto *file = qobject_cast<QFileDevice *>(output);
        if (file == nullptr || !file->flush() || !file->resize(to) || !file->seek(to))
            return false;
    }
    stored = to;
    received = to;
    from = to;
    return true;
}

QString DownloadTransfer::CannotWrite(const QIODevice *output, const QString &reason)
{
    const auto *file = qobject_cast<const QFileDevice *>(output);
    const QString where =
        file != nullptr
            ? QDir::toNativeSeparators(file->fileName())
            : QStringLiteral("the %1 output").arg(QLatin1String(output->metaObject()->className()));
    return QStringLiteral("cannot write %1: %2").arg(where, reason);
}
