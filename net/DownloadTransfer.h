#pragma once

#include "net/BodyLimit.h"
#include "net/ResponseHead.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>

#include <curl/curl.h>

class CDownloader;
class QIODevice;

// One request of the downloader across its tries: what was asked, what the current try's
// response said, and where its body goes. Owns its libcurl handle.
struct DownloadTransfer final
{
    Q_DISABLE_COPY(DownloadTransfer)
    DownloadTransfer() = default;
    ~DownloadTransfer();

    // Readies the handle and the state for a new try: the request's head and libcurl's
    // options, all but the callbacks, which are the owner's.
    void NewTry(int stallMs);
    // Puts body bytes where the sink says, within the body's limit; false, with failure set,
    // when the transfer cannot go on.
    bool Take(const char *data, qint64 size);
    // Drops the stored content after the first `to` bytes; false when the output cannot.
    bool Rewind(qint64 to);
    // What a response's header fields said; a new try, or a response after an interim one,
    // starts without them.
    void ForgetHeaderFields() { fields = ResponseHead::Fields(); }
    bool Chunked() const { return fields.Chunked(); }
    static QString CannotWrite(const QIODevice *output, const QString &reason);

    // A failed response's body is only a hint for the owner; the rest is dropped.
    static constexpr int kMaxKeptBody = 64 * 1024;

    CDownloader *owner = nullptr;
    quint64 id = 0;
    QString url;       // as the owner gave it, its password hidden, for messages
    QByteArray target; // what libcurl fetches, without credentials
    QString where;     // host:port, for messages about the server's answers
    bool http = false;
    // The user part of the URL, sent to the URL's own host only.
    QByteArray user;
    QByteArray password;
    // A body held in memory is asked for compressed and decoded; one into an output is not.
    bool decode = false;
    // As the environment set them for the current try.
    QString proxy;
    QString caBundle;
    QString caFolder;
    CURL *easy = nullptr;
    curl_slist *headers = nullptr;
    char error[CURL_ERROR_SIZE] = {};

    // Null: the body is collected in memory.
    QIODevice *output = nullptr;
    // What the owner asked the body to stay within; `limit` is what binds the current body,
    // decided with its head.
    BodyLimit asked;
    BodyLimit limit;
    // Decided when the body begins: only a successful response's body goes into the output.
    enum class Sink { Undecided, Memory, Output, Kept } sink = Sink::Undecided;
    // Bytes of the body so far, the part kept from an earlier try included.
    qint64 received = 0;
    // Content bytes in the output or in memory; a retry continues after them.
    qint64 stored = 0;
    // The whole body in memory, or the start of a failed response's body.
    QByteArray body;
    QString failure;
    // The failure is a body longer than a listed size binds (BodyLimit::Kind::Listed).
    bool pastListed = false;
    bool reported = false;
    int retries = 0;
    bool active = false;
    bool connected = false;
    bool stalled = false;
    QElapsedTimer quiet;
    // ETag or Last-Modified of the content stored so far, sent as If-Range with a Range.
    QByteArray validator;
    // A request for these bytes alone ("<first>-<last>"); empty for a whole body.
    QByteArray range;
    qint64 rangeFirst = 0;
    qint64 rangeLast = 0;
    // The bytes the partial answer announced; -1 until it did.
    qint64 rangeExpected = -1;
    // Validators of a copy the owner holds: the body is wanted only when it is another.
    QByteArray ifNoneMatch;
    QByteArray ifModifiedSince;
    // Every cache on the way must revalidate its copy with the origin before it answers.
    bool pastCaches = false;

    // The current try.
    qint64 from = 0;
    int status = 0;
    QByteArray reason;
    ResponseHead::Fields fields;
    // The whole body's size as announced; -1 when unknown (or announced in a coded form).
    qint64 length = -1;
    bool announced = false;
    bool bodyBegun = false;

private:
    bool Write(const char *data, qint64 size);
};
