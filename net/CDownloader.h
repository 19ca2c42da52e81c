#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>
#include <unordered_map>

class BodyLimit;
class CCurlMulti;
class CServerGates;
struct DownloadTransfer;
class QFileDevice;
class QIODevice;
class QTimer;

// Fetches URLs (http, https, file) through libcurl and hands each finished body to its owner
// through DataReadyRead. Transfers may overlap: over HTTP/2 they share one connection, over
// HTTP/1.1 up to eight connections per server are used. Transient failures are retried; a
// server that answers 429 or 503 gets one request at a time until it answers again.
// Credentials in a URL's user part go to that URL's host only (Basic or Digest); every URL
// the downloader shows has its password replaced by "***".
class CDownloader final : public QObject
{
    Q_OBJECT

public:
    explicit CDownloader(QObject *parent = nullptr);
    ~CDownloader() override;
    CDownloader(const CDownloader &) = delete;
    CDownloader &operator=(const CDownloader &) = delete;

    // How maxBytes (when not negative) bounds a body written into an output.
    enum class Bound {
        // Only a body whose length the protocol does not announce (chunked, or ended by the
        // close) stops when it grows beyond maxBytes; an announced length bounds a body by
        // itself.
        Unannounced,
        // Every body: one announced longer fails before its first byte is written, one that
        // grows longer stops before the byte past maxBytes is written. Neither is tried again.
        Always,
    };

    // Starts one GET and returns at once; the reply is always delivered later through
    // DataReadyRead, never from inside this call. With an output device the body is written
    // into it as it arrives, exactly as sent (never asked for nor decoded from a compressed
    // form, so that a range addresses the stored bytes), and DataReadyRead carries an empty
    // buffer; the device must stay open until then; maxBytes bounds it as bound says. Without
    // one, the body (a file list, a signature) is asked for compressed and delivered decoded,
    // and holds at most maxBytes (when not negative) and SetMaxBodyInMemory's bytes, counted
    // after decoding; an identity body announced longer fails before its first byte. Returns
    // the id that DeliveredId() gives for this request.
    quint64 Download(const QString &url, QIODevice *output = nullptr, qint64 maxBytes = -1,
                     Bound bound = Bound::Unannounced);
    // As Download, asking every cache on the way to revalidate its copy with the origin before
    // it answers (Cache-Control: no-cache, and Pragma: no-cache for HTTP/1.0 caches): for a
    // body that a cache in between may have served from an older release.
    quint64 DownloadPastCaches(const QString &url, QIODevice *output, qint64 maxBytes,
                               Bound bound = Bound::Unannounced);
    // As Download into memory, asking the server for the body only when it is no longer the
    // one these validators (an ETag, a Last-Modified, as the server sent them) name. A 304
    // answer then succeeds with an empty body and DeliveredNotModified(). A validator that
    // could not be sent as it is (a line break in it) is left out.
    quint64 DownloadIfChanged(const QString &url, const QByteArray &etag,
                              const QByteArray &lastModified);
    // As Download, for a body whose first `from` bytes are in output already (its position at
    // their end): only the rest is asked for, guarded by the validator (an ETag or a
    // Last-Modified) of the response they came from. A server whose file has changed sends
    // the whole body, and output is emptied for it first.
    quint64 DownloadRest(const QString &url, QFileDevice *output, qint64 maxBytes, qint64 from,
                         const QByteArray &validator, Bound bound = Bound::Unannounced);
    // As Download, for the bytes first .. first + length - 1 of url alone, into a buffer (or a
    // file) of their own. Succeeds only with a partial answer for exactly those bytes, or for
    // those up to the end of a shorter resource. Any other answer (a whole body, 416, 501)
    // fails at once and is not tried again, so that the caller may fetch the whole file
    // instead; so does an answer whose Content-Length differs from the bytes its Content-Range
    // names, or whose body goes on past them (checked before each piece is kept: the output
    // never holds more than the range). A dropped connection is retried from the range's
    // first byte.
    quint64 DownloadRange(const QString &url, QIODevice *output, qint64 first, qint64 length);
    // The reason a range fails with when the server sends the whole body instead.
    static QString RangeIgnored();

    // Outcome of the reply being delivered; meaningful while DataReadyRead is handled.
    // Success: no network error, a 2xx status, and as many bytes as a Content-Length announced.
    bool Succeeded() const { return m_error.isEmpty(); }
    // Short reason of a failure ("HTTP 404 Not Found", "connection refused", ...); empty on
    // success.
    QString ErrorString() const { return m_error; }
    quint64 DeliveredId() const { return m_deliveredId; }
    // The body's end was framed by the protocol (a length, chunks, HTTP/2, a file's end), not
    // only by a closed connection, which a cut would look like too.
    bool DeliveredFramed() const { return m_deliveredFramed; }
    // The Content-Encoding of a body delivered into an output ("gzip", ...), which was stored
    // as received; empty when it came as it is.
    QByteArray DeliveredEncoding() const { return m_deliveredEncoding; }
    // The answer was 304 to a DownloadIfChanged: the copy its validators name is current.
    bool DeliveredNotModified() const { return m_deliveredNotModified; }
    // The request failed because its body was longer than a maxBytes bound as Bound::Always
    // (announced so, or grown so): whatever it holds, it is not what was asked for.
    bool DeliveredPastBound() const { return m_deliveredPastBound; }
    // The ETag and Last-Modified of the delivered response as sent (a weak ETag with its
    // "W/"); empty when it named none.
    QByteArray DeliveredETag() const { return m_deliveredETag; }
    QByteArray DeliveredLastModified() const { return m_deliveredLastModified; }

    // Of the transfer that reported last.
    qint64 BytesReceived() const { return m_bytesReceived; }
    // Body bytes of every transfer and try since the downloader was made, as they came over
    // the network (an error page's and a failed try's included; a body asked for compressed
    // counts decoded): what the transfers cost.
    qint64 BodyBytesFetched() const { return m_bodyBytesFetched; }
    qint64 BytesTotal() const { return m_bytesTotal; }
    // Of the request id while it has not been delivered; false once it has.
    bool Progress(quint64 id, qint64 *received, qint64 *total) const;
    // Ends every request without delivering anything.
    void AbortAll();
    // Ends one request without delivering anything; its output is not touched again.
    void Abort(quint64 id);

    // Only small things (the file list) are held whole; files stream into a device. A server
    // that sends gigabytes where a list is expected must not exhaust memory or the text limits.
    // A request takes the bound in force when it is made.
    static constexpr qint64 kDefaultMaxBodyInMemory = 256 * 1024 * 1024;
    void SetMaxBodyInMemory(qint64 bytes) { m_maxBodyInMemory = bytes; }

    // The time to connect (and to finish a TLS handshake), the longest silence within a
    // transfer, and half the time over which a transfer must average kMinBytesPerSecond.
    static constexpr int kDefaultStallMs = 30000;
    static constexpr long kMinBytesPerSecond = 1024;
    void SetStallTimeout(int ms) { m_stallMs = ms; }
    // One second of the waits between retries; tests shorten it.
    static void SetRetryWaitUnit(int ms);

signals:
    void DataReadyRead(QByteArray *data);
    void ProgressChanged(qint64 received, qint64 total);
    // A transient failure of url; the request is tried again (retry counts from 1).
    void Retrying(int retry, const QString &url, const QString &reason);
    // The body of request id has begun, and the response named the content's version: a
    // later DownloadRest may continue it with this validator.
    void Validated(quint64 id, const QByteArray &validator);

private:
    using Transfer = DownloadTransfer;

    BodyLimit Limit(const QIODevice *output, qint64 maxBytes, Bound bound) const;
    quint64 Begin(const QString &url, QIODevice *output, const BodyLimit &limit, qint64 from,
                  const QByteArray &validator, qint64 rangeFirst = 0, qint64 rangeLength = 0,
                  const QByteArray &ifNoneMatch = {}, const QByteArray &ifModifiedSince = {},
                  bool pastCaches = false);
    static size_t OnHeader(char *data, size_t size, size_t count, void *transfer);
    static size_t OnBody(char *data, size_t size, size_t count, void *transfer);
    static int OnConnected(void *transfer, char *, char *, int, int);
    void Start(Transfer &transfer);
    void ReadHead(Transfer &transfer, const QByteArray &line);
    bool BeginBody(Transfer &transfer);
    void Report(Transfer &transfer);
    void Ended(quint64 id, int code);
    void CheckStalls();
    void Deliver(std::unique_ptr<Transfer> transfer);

    QByteArray m_data;
    qint64 m_bytesReceived = 0;
    qint64 m_bytesTotal = 0;
    qint64 m_bodyBytesFetched = 0;
    QString m_error;
    quint64 m_deliveredId = 0;
    bool m_deliveredFramed = false;
    QByteArray m_deliveredEncoding;
    bool m_deliveredNotModified = false;
    bool m_deliveredPastBound = false;
    QByteArray m_deliveredETag;
    QByteArray m_deliveredLastModified;
    CCurlMulti *m_multi = nullptr;
    QTimer *m_stallCheck = nullptr;
    std::unordered_map<quint64, std::unique_ptr<Transfer>> m_transfers;
    // Servers that answered 429 or 503 and the requests that wait for their turn.
    CServerGates *m_gates = nullptr;
    quint64 m_lastId = 0;
    qint64 m_maxBodyInMemory = kDefaultMaxBodyInMemory;
    int m_stallMs = kDefaultStallMs;
};
