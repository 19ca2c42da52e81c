/*
 * Runs CDownloader against a small HTTP server inside the test process and checks what its owner
 * gets to see: the body, the outcome, the progress reports, the retries and how connections are
 * used. init() starts a fresh HttpServer for each data row and registers one Route per path; a
 * test then downloads a URL through Owner, which records the signals as they arrive. The server
 * runs on the test's own thread, so it accepts and answers only while the test runs the event
 * loop, in Owner::WaitFor() or a QTRY macro. The server counts connections and requests from zero
 * in each row, which is why the tests can compare those counts exactly.
 */
#include "net/CDownloader.h"

#include "TestFiles.h"
#include "TestGzip.h"
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <QtTest>

#include <curl/curl.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <vector>

namespace {

constexpr int kBigSize = 6 * 1024 * 1024 + 123; // not a multiple of any buffer size
// Far more than libcurl's receive buffer and the socket's.
constexpr int kClientBuffer = 1024 * 1024;
// The numbers are 4 * 1048576 = 4194304 against 6291579. Shrinking the big body below that bound
// stops the build instead of quietly turning its rows into ones that fit into buffers whole.
static_assert(kBigSize > 4 * kClientBuffer, "the big body must not fit into the client's buffers");
// Sent in two parts around the pause: 307207 / 2 = 153603 bytes first, then the remaining 153604.
constexpr int kNoLengthSize = 300 * 1024 + 7;
// CutHalfway announces these 4194304 bytes and sends 2097152, the two figures expected in the
// error text.
constexpr int kCutDeclaredSize = 4 * 1024 * 1024;
// Longer than the 100 ms by which Qt spaces out its progress reports.
constexpr int kPauseBeforeRestMs = 150;
// The repeated line has 21 bytes, which makes 2100000 bytes of plain text that compresses very
// well.
constexpr int kPlainRepeats = 100000;
// With kTrickleChunks this gives the 64 KiB * 256 = 16777216 bytes that the trickle response
// announces.
constexpr int kTrickleChunk = 64 * 1024;
constexpr int kTrickleChunks = 256;
// 256 pieces at 5 ms apart take at least about 1.3 seconds, which is the time a client has to hang
// up before the trickle completes.
constexpr int kTrickleIntervalMs = 5;
// qCompress puts the unpacked size before the zlib stream.
constexpr int kQCompressPrefix = 4;
// Chunk sizes of the chunked big body, used in turn: tiny, odd, larger than a socket read.
constexpr int kChunkPieces[] = {1, 4093, 300 * 1024 + 1};
// Longer than any line the client accepts.
constexpr int kOverlongLine = 70 * 1024;
// More than libcurl takes in one header line.
constexpr int kMegabyteLine = 1024 * 1024;
// Together more head than the client accepts.
constexpr int kFillerHeaders = 400;
// 400 headers of this size, with their names and line ends, come to 406290 bytes of head, although
// each single line stays short.
constexpr int kFillerSize = 1000;
// Every test makes a handful of requests; more means something loops.
constexpr int kMaxRequests = 16;
// An upper bound only: the waits end as soon as their condition holds, so a long limit costs time
// just in a failing test.
constexpr int kDeliveryTimeoutMs = 20000;

// Fills size bytes from a 32-bit xorshift generator, keeping the low byte of each state. The same
// seed gives the same bytes on each run, so a body can be compared whole, and lost, repeated or
// swapped parts show up as a difference.
QByteArray Pattern(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 x = seed;
    for (int i = 0; i < size; ++i) {
        // The shifts and exclusive-ors turn a state of 0 into 0 again, so the seed must not be 0
        // or the whole pattern is zero bytes.
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = static_cast<char>(x);
    }
    return bytes;
}

// Built on first use and kept for the whole run, since the routes of every data row refer to it.
// The other body functions work the same way; Qt's implicit sharing keeps the copies in the routes
// cheap.
const QByteArray &BigBody()
{
    static const QByteArray body = Pattern(kBigSize, 2463534242u);
    return body;
}

const QByteArray &NoLengthBody()
{
    static const QByteArray body = Pattern(kNoLengthSize, 88675123u);
    return body;
}

// The complete body as announced; a client gets to see just its first half.
const QByteArray &CutBody()
{
    static const QByteArray body = Pattern(kCutDeclaredSize, 521288629u);
    return body;
}

const QByteArray &PlainBody()
{
    static const QByteArray body = QByteArray("file list line 1.04\r\n").repeated(kPlainRepeats);
    return body;
}

// HTTP's "deflate" coding is a zlib stream, which is what qCompress() leaves once its own size
// prefix is cut off.
const QByteArray &PackedBody()
{
    static const QByteArray body = qCompress(PlainBody()).mid(kQCompressPrefix);
    return body;
}

// The body in chunks of changing sizes, with extensions on some, and a trailer.
QByteArray Chunked(const QByteArray &body)
{
    QByteArray stream;
    int piece = 0;
    // The loop advances by what was really taken, because mid() returns a shorter part at the end
    // of the body. An empty body skips the loop and yields just the final zero chunk and the
    // trailer.
    for (int at = 0; at < body.size(); ++piece) {
        const QByteArray part = body.mid(at, kChunkPieces[piece % std::size(kChunkPieces)]);
        at += part.size();
        // Chunk sizes are hexadecimal: 4093 becomes "ffd" and 307201 becomes "4b001".
        QByteArray size = QByteArray::number(part.size(), 16);
        // Three sizes against every second chunk means that the extension and the capitals fall on
        // each size in turn: piece 1 has 4093 bytes, piece 3 has 1, piece 5 has 307201. The
        // semicolon inside the quotes must not be taken for the start of another extension.
        if (piece % 2 == 1)
            size = size.toUpper() + " ;name=\"quoted;value\"";
        stream += size + "\r\n" + part + "\r\n";
    }
    // The zero chunk ends the body, the trailer field follows it, and the empty line ends the
    // message. Without that last line a client would go on waiting on the open connection.
    return stream + "0\r\nX-Checksum: none\r\n\r\n";
}

// Sent as it stands by the Raw ending, so it carries its own status line and headers.
const QByteArray &ChunkedBigResponse()
{
    static const QByteArray response =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(BigBody());
    return response;
}

const QByteArray kSmallBody = "hello";
const QByteArray kMissingBody = "no such file here";
const QByteArray kMovedBody = "moved away";
const QByteArray kChunkedBody = "hello world";
// Chunks of 5 and 6 bytes make up "hello world". The coding's name is capitalised and the size
// lines have blanks and a quoted value around the extension, all of which a client has to accept.
const QByteArray kChunkedResponse = "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n"
                                    "5;name=value\r\nhello\r\n"
                                    "6 ; x=\"q\"\r\n world\r\n"
                                    "0\r\nX-Checksum: abc\r\nX-More: 1\r\n\r\n";
// The second chunk announces five bytes and brings three, so 5 + 3 = 8 bytes of body, "hellowor",
// arrive before the close.
const QByteArray kChunkedCutResponse =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n5\r\nwor";
// Two interim responses come before the real one on the same connection. Neither has a body, so a
// client must read on after each empty line until the final status.
const QByteArray kContinueResponse =
    "HTTP/1.1 100 Continue\r\n\r\n"
    "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
    "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

// How a canned response ends.
enum class Ending {
    KeepAlive,          // Content-Length, connection stays open
    Paused,             // as KeepAlive, with a pause halfway through the body
    CloseWithoutLength, // no Content-Length, the close ends the body
    CutHalfway,         // full Content-Length announced, half the body sent, then closed
    Trickle,            // Content-Length, the body sent in small pieces over time
    CloseAfter,         // as KeepAlive, then the server closes the connection
    Raw,                // the body is the whole response, sent as it is; the connection stays
    RawThenClose,       // as Raw, then the server closes the connection
    DropFirst,          // the first request is answered by a close, later ones as KeepAlive
    Drop                // every request is answered by a close
};

// What the server sends for one path. For Raw and RawThenClose only body counts, for Drop nothing
// does, and Trickle makes up its own body. Respond() adds the length header where the ending calls
// for one.
struct Route
{
    QByteArray statusLine;
    // Complete header lines, each with its own CRLF, because Respond() puts the next header or the
    // empty line directly behind them.
    QByteArray extraHeaders;
    QByteArray body;
    Ending ending = Ending::KeepAlive;
};

// A small HTTP/1.1 server on 127.0.0.1 with one canned response per path.
class HttpServer final : public QObject
{
public:
    ~HttpServer() override
    {
        // The sockets report their end to m_pending, which must still exist then.
        qDeleteAll(m_server.findChildren<QTcpSocket *>());
    }

    bool Start()
    {
        // Connected before listening, so that no connection can come in unnoticed.
        connect(&m_server, &QTcpServer::newConnection, this, &HttpServer::Accept);
        // Port 0 lets the system pick a free one, so parallel test runs don't collide. Base(),
        // HostPort() and Url() therefore mean something only after this call has succeeded.
        return m_server.listen(QHostAddress::LocalHost, 0);
    }

    QString Base() const
    {
        return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort());
    }
    QString HostPort() const { return QStringLiteral("127.0.0.1:%1").arg(m_server.serverPort()); }
    QString Url(const QByteArray &path) const { return Base() + QString::fromLatin1(path); }

    // A second route for the same path replaces the first.
    void Add(const QByteArray &path, const Route &route) { m_routes.insert(path, route); }
    int Requests(const QByteArray &path) const { return m_requests.value(path); }
    int TotalRequests() const { return m_totalRequests; }
    // Request heads as received, without the empty line that ends them.
    QList<QByteArray> Heads() const { return m_heads; }
    int Connections() const { return m_connections; }
    int OpenConnections() const { return m_open; }
    bool TrickleCompleted() const { return m_trickleCompleted; }
    bool TrickleAbandoned() const { return m_trickleAbandoned; }

private:
    void Accept()
    {
        // One signal may stand for several waiting connections, so the queue is emptied each time.
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            ++m_connections;
            ++m_open;
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { Serve(socket); });
            // Counts down when the connection ends, not when the socket object goes away, which
            // happens later through deleteLater().
            connect(socket, &QTcpSocket::disconnected, this, [this] { --m_open; });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            // Drops the socket's entries along with it. A later socket could be allocated at the
            // same address and would otherwise inherit old bytes or, through m_closing, get no
            // answer at all. The pointer serves as a key here and is not dereferenced.
            connect(socket, &QObject::destroyed, this, [this, socket] {
                m_pending.remove(socket);
                m_closing.remove(socket);
            });
        }
    }

    void Serve(QTcpSocket *socket)
    {
        // A request head may arrive in several pieces, so the bytes are collected per socket until
        // the empty line is there. The input is read even on a closing connection.
        QByteArray &pending = m_pending[socket];
        pending += socket->readAll();
        // A connection this server is closing takes no more requests.
        if (m_closing.contains(socket))
            return;
        int end = pending.indexOf("\r\n\r\n");
        // Goes on while complete heads are waiting, since one read may bring more than one. The
        // requests are taken to have no body: what follows the empty line is read as the next
        // request.
        while (end >= 0) {
            const QByteArray head = pending.left(end);
            // Works for a head without headers too, because the first CRLF is then the start of
            // the empty line itself. It must be taken before the head is removed from pending.
            const QByteArray requestLine = pending.left(pending.indexOf("\r\n"));
            pending.remove(0, end + 4);
            // Aborting ends a client that keeps asking, so a retry loop fails its test instead of
            // running until the time-out. The request over the limit is counted in the total but
            // not noted in m_heads.
            if (++m_totalRequests > kMaxRequests) {
                socket->abort();
                return;
            }
            m_heads.append(head);
            // The second word of "GET /small HTTP/1.1" is "/small". The query stays part of the
            // path, and a line without blanks gives an empty path.
            const QByteArray path = requestLine.split(' ').value(1);
            // Counted before Respond() runs, because DropFirst decides by this number and must see
            // 1 on the first request.
            ++m_requests[path];
            // From here on this socket's input is ignored. A request the client writes before it
            // notices the close is thus not counted, which the exact numbers in
            // reusesConnections() depend on.
            if (!Respond(socket, path)) {
                m_closing.insert(socket);
                return;
            }
            end = pending.indexOf("\r\n\r\n");
        }
    }

    // False when the connection ends with this response.
    bool Respond(QTcpSocket *socket, const QByteArray &path)
    {
        // An unregistered path gets a 404 with an empty body and stays on its connection.
        // requestHead() relies on this, as it asks for paths that have no route.
        const Route route = m_routes.value(path, Route{"404 Not Found", {}, {}, Ending::KeepAlive});
        QByteArray head = "HTTP/1.1 " + route.statusLine + "\r\n" + route.extraHeaders;
        // Head and full body in a single block, for the endings that announce the true length. The
        // endings that send something else start from head, which has no empty line yet.
        const QByteArray whole = head + "Content-Length: " + QByteArray::number(route.body.size()) +
                                 "\r\n\r\n" + route.body;
        switch (route.ending) {
        case Ending::KeepAlive:
            socket->write(whole);
            return true;
        case Ending::Paused:
        case Ending::CloseWithoutLength: {
            // The pause lets the client report progress while the size is still unknown.
            const bool close = route.ending == Ending::CloseWithoutLength;
            // Exactly one way of finding the end of the body is offered: either the close or a
            // length, never both.
            head += close ? QByteArray("Connection: close\r\n")
                          : "Content-Length: " + QByteArray::number(route.body.size()) + "\r\n";
            const int half = route.body.size() / 2;
            socket->write(head + "\r\n" + route.body.left(half));
            const QByteArray rest = route.body.mid(half);
            // The socket is the timer's context, so if the client hangs up and the socket is
            // deleted during the pause, the second half is dropped instead of being written to a
            // dead object.
            QTimer::singleShot(kPauseBeforeRestMs, socket, [socket, rest, close] {
                socket->write(rest);
                if (close)
                    socket->disconnectFromHost();
            });
            return !close;
        }
        case Ending::CutHalfway:
            // disconnectFromHost() lets the written bytes go out before it closes, so the client
            // gets the complete half and then the end of the stream.
            socket->write(head + "Content-Length: " + QByteArray::number(route.body.size()) +
                          "\r\n\r\n" + route.body.left(route.body.size() / 2));
            socket->disconnectFromHost();
            return false;
        case Ending::Trickle:
            socket->write(head + "Content-Length: " +
                          QByteArray::number(kTrickleChunk * kTrickleChunks) + "\r\n\r\n");
            StartTrickle(socket);
            // The server never closes this connection itself. Returning false just keeps Serve()
            // from answering another request in the middle of the trickled body.
            return false;
        case Ending::CloseAfter:
            socket->write(whole);
            socket->disconnectFromHost();
            return false;
        case Ending::Raw:
            socket->write(route.body);
            return true;
        case Ending::RawThenClose:
            socket->write(route.body);
            socket->disconnectFromHost();
            return false;
        case Ending::DropFirst:
            // The count already includes the current request, so the first one sees 1 and is
            // dropped and the second sees 2 and is answered.
            if (m_requests.value(path) > 1) {
                socket->write(whole);
                return true;
            }
            socket->disconnectFromHost();
            return false;
        case Ending::Drop:
            socket->disconnectFromHost();
            return false;
        }
        return false;
    }

    // Writes one chunk per timer tick and notes which came first: the last chunk or the end of the
    // connection. The outcome goes into two flags of the server, so they describe a single
    // trickled download per test row.
    void StartTrickle(QTcpSocket *socket)
    {
        // A child of the socket, so it stops for good when the socket is deleted.
        auto *timer = new QTimer(socket);
        // Shared by the two handlers below, which may each be the last to need it.
        auto sent = std::make_shared<int>(0);
        // A disconnect after the last chunk is a normal end and sets nothing, because the count
        // has then reached kTrickleChunks.
        connect(socket, &QTcpSocket::disconnected, this, [this, sent] {
            if (*sent < kTrickleChunks)
                m_trickleAbandoned = true;
        });
        connect(timer, &QTimer::timeout, socket, [this, socket, timer, sent] {
            // Once the client has gone the socket can remain until its deferred deletion, and
            // ticks may still arrive in between.
            if (socket->state() != QAbstractSocket::ConnectedState) {
                timer->stop();
                return;
            }
            // The 1 keeps the first chunk, with a count of 0, from getting the seed 0, which would
            // give only zero bytes.
            socket->write(Pattern(kTrickleChunk, 1u + static_cast<quint32>(*sent)));
            if (++*sent == kTrickleChunks) {
                m_trickleCompleted = true;
                timer->stop();
            }
        });
        timer->start(kTrickleIntervalMs);
    }

    // Declared first and so destroyed last. The accepted sockets are its children and would
    // outlive the hashes below, which is why the destructor deletes them by hand.
    QTcpServer m_server;
    QHash<QByteArray, Route> m_routes;
    QHash<QByteArray, int> m_requests;
    // Bytes received on each socket that don't yet form a complete request head.
    QHash<QTcpSocket *, QByteArray> m_pending;
    // Sockets on which the last response has been given or begun; Serve() ignores what they still
    // send.
    QSet<QTcpSocket *> m_closing;
    QList<QByteArray> m_heads;
    int m_totalRequests = 0;
    int m_connections = 0;
    int m_open = 0;
    bool m_trickleCompleted = false;
    bool m_trickleAbandoned = false;
};

// One DataReadyRead as the owner saw it.
struct Delivery
{
    // A copy taken during the signal, since the downloader uses its buffer again for the next
    // body.
    QByteArray data;
    // Where the downloader's own buffer was, kept to check that each delivery hands over the same
    // one.
    const QByteArray *address = nullptr;
    bool succeeded = false;
    QString error;
    // True when the signal came before Download() had returned. The tests expect false: an owner
    // must be able to finish its own work after the call first.
    bool insideDownload = false;
    QByteArray encoding;
};

// Watches a downloader the way its owner would.
class Owner
{
public:
    // The handlers keep a pointer to this object, so it has to stay in place and alive while the
    // downloader may emit. The downloader is their context, which runs them directly in its
    // thread, so its state is read at the very moment of the signal.
    explicit Owner(CDownloader &downloader) : m_downloader(downloader)
    {
        QObject::connect(&downloader, &CDownloader::DataReadyRead, &downloader,
                         [this](QByteArray *data) {
                             m_deliveries.push_back({*data, data, m_downloader.Succeeded(),
                                                     m_downloader.ErrorString(), m_inDownload,
                                                     m_downloader.DeliveredEncoding()});
                             // Called after the delivery is stored, so the handler gets a count
                             // that includes it, 1 for the first, and may start the next download
                             // from inside the signal.
                             if (m_onDelivery)
                                 m_onDelivery(m_deliveries.size());
                         });
        QObject::connect(&downloader, &CDownloader::ProgressChanged, &downloader,
                         [this](qint64 received, qint64 total) {
                             m_reported.append({received, total});
                             // An owner that reads the counters in its progress handler must find
                             // the reported values there. One mismatch sets the flag for good, so
                             // a test needs to look at it only once at the end.
                             if (m_downloader.BytesReceived() != received ||
                                 m_downloader.BytesTotal() != total)
                                 m_countersLagged = true;
                         });
        QObject::connect(&downloader, &CDownloader::Retrying, &downloader,
                         [this](int retry, const QString &url, const QString &reason) {
                             m_retries << QStringLiteral("%1 %2: %3").arg(retry).arg(url, reason);
                         });
    }

    // The flag marks the time spent inside the call, so that a delivery emitted from within it can
    // be told from one that came through the event loop.
    void Download(const QString &url, QIODevice *output = nullptr)
    {
        m_inDownload = true;
        m_downloader.Download(url, output);
        m_inDownload = false;
    }

    // Runs the event loop until count deliveries have been made since this object was created, not
    // count further ones, and returns false on a time-out. It returns as soon as the number is
    // reached, so the tests compare the exact number separately.
    bool WaitFor(int count) const
    {
        return QTest::qWaitFor([&] { return int(m_deliveries.size()) >= count; },
                               kDeliveryTimeoutMs);
    }

    CDownloader &m_downloader;
    std::vector<Delivery> m_deliveries;
    QList<QPair<qint64, qint64>> m_reported;
    bool m_countersLagged = false;
    bool m_inDownload = false;
    // Optional hook for tests that act from within the signal; empty unless a test sets it.
    std::function<void(std::size_t)> m_onDelivery;
    QStringList m_retries; // "<n> <url>: <reason>"
};

QByteArray FileContent(const QString &path)
{
    QFile file(path);
    // The marker keeps a file that can't be opened from passing for an empty one, since empty is
    // an expected result in several rows.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

} // namespace

using TestGzip::CurlDecodes;

// QtTest runs the private slots as tests, once per row of the matching _data slot, with init()
// before and cleanup() after each row. Server, directory and bodies are therefore new for each
// row, and no row sees the connections or counts of another.
class TestDownloader : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void deliversBodyAndOutcome_data();
    void deliversBodyAndOutcome();
    void malformedResponse_data();
    void malformedResponse();
    void reusesConnections_data();
    void reusesConnections();
    void requestHead_data();
    void requestHead();
    void fileUrl_data();
    void fileUrl();
    void failsWithoutResponse_data();
    void failsWithoutResponse();
    void downloadFromHandler();
    void memoryLimit_data();
    void memoryLimit();
    void outputFailure_data();
    void outputFailure();

private:
    // Serves path and notes what a successful download of it delivers.
    void Add(const QByteArray &path, const Route &route, const QByteArray &body);

    std::unique_ptr<HttpServer> m_server;
    std::unique_ptr<QTemporaryDir> m_dir;
    // What a successful in-memory download of each path should give. Failing paths have an empty
    // entry, and memoryLimit() uses the sizes.
    QHash<QByteArray, QByteArray> m_bodies;
};

void TestDownloader::Add(const QByteArray &path, const Route &route, const QByteArray &body)
{
    m_server->Add(path, route);
    m_bodies.insert(path, body);
}

void TestDownloader::init()
{
    // Retries wait milliseconds instead of seconds.
    CDownloader::SetRetryWaitUnit(1);
    // Has to listen before the routes are added, because the Location of "/moved" contains the
    // server's port.
    m_server = std::make_unique<HttpServer>();
    QVERIFY(m_server->Start());
    m_bodies.clear();
    Add("/big", {"200 OK", {}, BigBody(), Ending::KeepAlive}, BigBody());
    Add("/small", {"200 OK", {}, kSmallBody, Ending::KeepAlive}, kSmallBody);
    Add("/empty", {"200 OK", {}, {}, Ending::KeepAlive}, {});
    Add("/missing", {"404 Not Found", {}, kMissingBody, Ending::KeepAlive}, kMissingBody);
    Add("/nap", {"503 Service Taking A Nap", {}, kMissingBody, Ending::KeepAlive}, kMissingBody);
    Add("/moved",
        {"301 Moved Permanently", "Location: " + m_server->Url("/big").toLatin1() + "\r\n",
         kMovedBody, Ending::KeepAlive},
        kMovedBody);
    Add("/nolength", {"200 OK", {}, NoLengthBody(), Ending::CloseWithoutLength}, NoLengthBody());
    Add("/cut", {"200 OK", {}, CutBody(), Ending::CutHalfway}, {});
    // A body held in memory (a list) is asked for compressed and decoded; a file's never is,
    // and one sent compressed anyway is stored as sent, its coding named.
    Add("/deflate", {"200 OK", "Content-Encoding: deflate\r\n", PackedBody(), Ending::Paused},
        PackedBody());
    Add("/trickle", {"200 OK", {}, {}, Ending::Trickle}, {});
    // Raw routes leave the status line and headers empty, as the body is already the entire
    // response.
    Add("/chunked", {{}, {}, kChunkedResponse, Ending::Raw}, kChunkedBody);
    Add("/chunked-big", {{}, {}, ChunkedBigResponse(), Ending::Raw}, BigBody());
    Add("/chunked-cut", {{}, {}, kChunkedCutResponse, Ending::RawThenClose}, {});
    // The server leaves the connection open, so only the client's own close keeps it from
    // being used again.
    Add("/closing", {"200 OK", "Connection: close\r\n", kSmallBody, Ending::KeepAlive}, kSmallBody);
    Add("/quiet-close", {"200 OK", {}, kSmallBody, Ending::CloseAfter}, kSmallBody);
    Add("/http10-nolength",
        {{}, {}, "HTTP/1.0 200 OK\r\n\r\n" + NoLengthBody(), Ending::RawThenClose}, NoLengthBody());
    Add("/http10-length",
        {{}, {}, "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", Ending::Raw}, kSmallBody);
    Add("/http10-keep",
        {{},
         {},
         "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 5\r\n\r\nhello",
         Ending::Raw},
        kSmallBody);
    Add("/continue", {{}, {}, kContinueResponse, Ending::Raw}, kSmallBody);
    Add("/no-content", {{}, {}, "HTTP/1.1 204 No Content\r\n\r\n", Ending::Raw}, {});
    // Mixes two old forms in one response: lines ended by a bare LF and a header value continued
    // on an indented line. The length that follows the folded header must still be recognised.
    Add("/folded",
        {{}, {}, "HTTP/1.1 200 OK\nX-Long: a\n  b\nContent-Length: 5\n\nhello", Ending::Raw},
        kSmallBody);
    Add("/same-lengths",
        {{},
         {},
         "HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\ncontent-length: 5\r\n\r\nhello",
         Ending::Raw},
        kSmallBody);
    Add("/malformed", {{}, {}, "HTTP/1.1 OK\r\n\r\n", Ending::Raw}, {});
    // The length covers "hello"; the remaining bytes belong to no response and must not reach the
    // delivered body.
    Add("/extra-bytes",
        {{}, {}, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello, unasked", Ending::Raw},
        kSmallBody);
    Add("/chunked-and-length",
        {{},
         {},
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n0\r\n\r\n",
         Ending::Raw},
        kSmallBody);
    Add("/drop-first", {"200 OK", {}, kSmallBody, Ending::DropFirst}, kSmallBody);
    Add("/drop", {"200 OK", {}, kSmallBody, Ending::Drop}, {});
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestDownloader::cleanup()
{
    // Deleting the server also ends the connections that are still open, such as an unfinished
    // trickle, before the next row starts its own.
    m_server.reset();
    m_dir.reset();
}

// In each row either the delivered or the saved body is empty. A good body goes to the file if
// there is one, while the body of an error response goes to the owner in both cases and the file
// stays empty.
void TestDownloader::deliversBodyAndOutcome_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("intoFile");
    QTest::addColumn<QString>("error"); // "$BASE" stands for the server's address
    QTest::addColumn<QByteArray>("delivered");
    QTest::addColumn<QByteArray>("saved");
    QTest::addColumn<qint64>("total"); // as every progress report gives it; -1: not known

    const QString none = QString();
    const QString notFound = QStringLiteral("HTTP 404 Not Found");
    const QString redirect = QStringLiteral("redirect to $BASE/big not followed");
    // Gives "connection closed after 2097152 of 4194304 bytes".
    const QString cut = QStringLiteral("connection closed after %1 of %2 bytes")
                            .arg(kCutDeclaredSize / 2)
                            .arg(kCutDeclaredSize);
    // Without an announced length there is no "of" part; the 8 counts the bytes of body, not the
    // chunk sizes around them.
    const QString chunkedCut = QStringLiteral("connection closed after 8 bytes");
    const QByteArray half = CutBody().left(kCutDeclaredSize / 2);
    const QByteArray nothing = QByteArray();
    const qint64 unknown = -1;
    const qint64 big = kBigSize;
    const qint64 small = kSmallBody.size();
    const qint64 missing = kMissingBody.size();

    QTest::newRow("MiBs in memory")
        << QByteArray("/big") << false << none << BigBody() << nothing << big;
    QTest::newRow("MiBs into a file")
        << QByteArray("/big") << true << none << nothing << BigBody() << big;
    // The total is unknown here because the announced length is that of the packed bytes, while
    // progress counts the 2100000 unpacked ones.
    QTest::newRow("compressed body decoded in memory")
        << QByteArray("/deflate") << false << none << PlainBody() << nothing << unknown;
    // Nothing is unpacked on the way into a file, so the announced length matches what is stored
    // and serves as the total.
    QTest::newRow("unrequested compression stored as sent into a file")
        << QByteArray("/deflate") << true << none << nothing << PackedBody()
        << qint64(PackedBody().size());
    QTest::newRow("empty in memory")
        << QByteArray("/empty") << false << none << nothing << nothing << qint64(0);
    QTest::newRow("empty into a file")
        << QByteArray("/empty") << true << none << nothing << nothing << qint64(0);
    QTest::newRow("404 in memory")
        << QByteArray("/missing") << false << notFound << kMissingBody << nothing << missing;
    QTest::newRow("404 never saved")
        << QByteArray("/missing") << true << notFound << kMissingBody << nothing << missing;
    QTest::newRow("server's reason phrase")
        << QByteArray("/nap") << false << QStringLiteral("HTTP 503 Service Taking A Nap")
        << kMissingBody << nothing << missing;
    QTest::newRow("301 in memory") << QByteArray("/moved") << false << redirect << kMovedBody
                                   << nothing << qint64(kMovedBody.size());
    QTest::newRow("301 never saved") << QByteArray("/moved") << true << redirect << kMovedBody
                                     << nothing << qint64(kMovedBody.size());
    QTest::newRow("no length in memory")
        << QByteArray("/nolength") << false << none << NoLengthBody() << nothing << unknown;
    QTest::newRow("no length into a file")
        << QByteArray("/nolength") << true << none << nothing << NoLengthBody() << unknown;
    // What arrived is still delivered although the download failed. All five tries send the same
    // half, and the result holds it once, so each try must discard what the one before had
    // collected.
    QTest::newRow("cut in memory")
        << QByteArray("/cut") << false << cut << half << nothing << qint64(kCutDeclaredSize);
    QTest::newRow("cut into a file")
        << QByteArray("/cut") << true << cut << nothing << half << qint64(kCutDeclaredSize);
    QTest::newRow("chunked with extensions and trailer in memory")
        << QByteArray("/chunked") << false << none << kChunkedBody << nothing << unknown;
    QTest::newRow("chunked with extensions and trailer into a file")
        << QByteArray("/chunked") << true << none << nothing << kChunkedBody << unknown;
    QTest::newRow("chunked MiBs in memory")
        << QByteArray("/chunked-big") << false << none << BigBody() << nothing << unknown;
    QTest::newRow("chunked MiBs into a file")
        << QByteArray("/chunked-big") << true << none << nothing << BigBody() << unknown;
    QTest::newRow("chunked stream cut in memory")
        << QByteArray("/chunked-cut") << false << chunkedCut << QByteArray("hellowor") << nothing
        << unknown;
    QTest::newRow("chunked stream cut into a file")
        << QByteArray("/chunked-cut") << true << chunkedCut << nothing << QByteArray("hellowor")
        << unknown;
    QTest::newRow("Connection: close")
        << QByteArray("/closing") << false << none << kSmallBody << nothing << small;
    QTest::newRow("HTTP/1.0 body until the close in memory")
        << QByteArray("/http10-nolength") << false << none << NoLengthBody() << nothing << unknown;
    QTest::newRow("HTTP/1.0 body until the close into a file")
        << QByteArray("/http10-nolength") << true << none << nothing << NoLengthBody() << unknown;
    QTest::newRow("HTTP/1.0 with a length")
        << QByteArray("/http10-length") << false << none << kSmallBody << nothing << small;
    QTest::newRow("interim 100 and 103 skipped")
        << QByteArray("/continue") << true << none << nothing << kSmallBody << small;
    // The response has neither a length nor a close and the connection stays open, so the client
    // must finish on the status alone. The total is then 0, not unknown.
    QTest::newRow("204 has no body")
        << QByteArray("/no-content") << true << none << nothing << nothing << qint64(0);
    QTest::newRow("folded header, bare LF line ends")
        << QByteArray("/folded") << false << none << kSmallBody << nothing << small;
    QTest::newRow("repeated equal lengths")
        << QByteArray("/same-lengths") << false << none << kSmallBody << nothing << small;
}

void TestDownloader::deliversBodyAndOutcome()
{
    QFETCH(QByteArray, path);
    QFETCH(bool, intoFile);
    QFETCH(QString, error);
    QFETCH(QByteArray, delivered);
    QFETCH(QByteArray, saved);
    QFETCH(qint64, total);
    // The port is known only once init() has started the server, hence the placeholder in the
    // table.
    error.replace(QLatin1String("$BASE"), m_server->Base());
    if (path == "/deflate" && !intoFile && !CurlDecodes())
        QSKIP("this libcurl is built without zlib: it decodes no compressed body");

    CDownloader downloader;
    Owner owner(downloader);
    QFile file(m_dir->filePath(QStringLiteral("out.bin")));
    if (intoFile)
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));

    owner.Download(m_server->Url(path), intoFile ? &file : nullptr);
    QVERIFY(owner.WaitFor(1));
    // Closing writes out what QFile still buffers; the content is read back through a second
    // handle below.
    file.close();

    QCOMPARE(owner.m_deliveries.size(), std::size_t(1));
    const Delivery &delivery = owner.m_deliveries.front();
    QVERIFY(!delivery.insideDownload);
    QCOMPARE(delivery.error, error);
    QCOMPARE(delivery.succeeded, error.isEmpty());
    QVERIFY(delivery.data == delivered);

    if (intoFile)
        QVERIFY(FileContent(file.fileName()) == saved);
    // The coding is named only where the body is passed on still packed. After decoding in memory
    // there is none left to report.
    QCOMPARE(delivery.encoding, QByteArray(intoFile && path == "/deflate" ? "deflate" : ""));

    // Redirects and errors other than the transient ones are not tried again; transient
    // ones are tried four more times, each announced, with the same reason. Without a
    // validator a cut body starts again from its first byte.
    const bool transient = path == "/nap" || path == "/cut" || path == "/chunked-cut";
    // One first try and four retries. Five requests stay well below kMaxRequests, so the server
    // answers each of them.
    const int tries = transient ? 5 : 1;
    QCOMPARE(m_server->TotalRequests(), tries);
    QCOMPARE(m_server->Requests(path), tries);
    QStringList retries;
    for (int retry = 1; retry < tries; ++retry)
        retries << QStringLiteral("%1 %2: %3").arg(retry).arg(m_server->Url(path), error);
    // Compares the announcements as a whole: their number, their order from 1 to 4, the URL and
    // the reason, which must equal the final error.
    QCOMPARE(owner.m_retries, retries);
    // A Range header would ask for the rest of a body that may have changed between two tries.
    for (const QByteArray &head : m_server->Heads())
        QVERIFY2(!head.contains("Range:"), head.constData());

    // Progress reaches the owner counters first, growing within each try, with the announced
    // total, up to every byte received.
    QVERIFY(!owner.m_countersLagged);
    QVERIFY2(!owner.m_reported.isEmpty(), "no progress was reported");
    qint64 previous = 0;
    for (const auto &report : qAsConst(owner.m_reported)) {
        QCOMPARE(report.second, total);
        // Only a transient row may fall back, as each new try counts from its beginning again.
        QVERIFY2(report.first >= previous || transient, "progress went backwards");
        previous = report.first;
    }
    // One of the two is empty in every row, so the sum is the size of the one body. For the
    // compressed body in memory that is the unpacked size.
    const qint64 received = delivered.size() + saved.size();
    QCOMPARE(owner.m_reported.last(), qMakePair(received, total));
}

// Each row is a complete raw response. Where thenClose is false the connection stays open, so the
// client has to recognise the fault from the bytes alone and can't wait for the end of the stream.
void TestDownloader::malformedResponse_data()
{
    QTest::addColumn<QByteArray>("response");
    QTest::addColumn<bool>("thenClose");
    QTest::addColumn<QByteArray>("delivered");
    // "$WHERE" stands for the server's host:port; a final "*" for any text.
    QTest::addColumn<QString>("error");

    // Each fault names the server; the reason after the colon is libcurl's.
    const auto malformed = [](const char *why) {
        return QStringLiteral("malformed response from $WHERE: ") + QLatin1String(why);
    };
    const QString badVersion = malformed("unsupported HTTP version in response");
    const QString badCode = malformed("unsupported response code in HTTP response");
    const QString notHttp = malformed("received HTTP/0.9 when not allowed");
    const QString noColon = malformed("header without colon");
    const QByteArray ok = "HTTP/1.1 200 OK\r\n";
    QByteArray filler;
    for (int i = 0; i < kFillerHeaders; ++i)
        filler +=
            "X-Filler-" + QByteArray::number(i) + ": " + QByteArray(kFillerSize, 'f') + "\r\n";

    QTest::newRow("no status code")
        << QByteArray("HTTP/1.1 OK\r\n\r\n") << false << QByteArray() << badVersion;
    QTest::newRow("two-digit status")
        << QByteArray("HTTP/1.1 20 OK\r\n\r\n") << false << QByteArray() << badCode;
    QTest::newRow("letters in the status")
        << QByteArray("HTTP/1.1 2x0 OK\r\n\r\n") << false << QByteArray() << badCode;
    QTest::newRow("status below 100")
        << QByteArray("HTTP/1.1 099 Odd\r\n\r\n") << false << QByteArray() << badCode;
    QTest::newRow("not HTTP") << QByteArray("ICY 200 OK\r\n\r\n") << false << QByteArray()
                              << notHttp;
    QTest::newRow("header without colon")
        << ok + "Content-Length 5\r\n\r\nhello" << false << QByteArray() << noColon;
    // A line that begins with a blank continues the header before it, but here just the status
    // line comes before.
    QTest::newRow("fold before any field")
        << ok + " folded\r\nContent-Length: 5\r\n\r\nhello" << false << QByteArray() << noColon;
    QTest::newRow("negative length") << ok + "Content-Length: -5\r\n\r\nhello" << false
                                     << QByteArray() << malformed("invalid Content-Length: value");
    QTest::newRow("bad chunk size")
        << ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n"
        << false << QByteArray() << malformed("*");
    // The first five bytes are a valid chunk and are delivered; the fault is the "XX" where the
    // line end should be.
    QTest::newRow("chunk longer than announced")
        << ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhelloXX\r\n0\r\n\r\n"
        << false << QByteArray("hello") << malformed("*");
    QTest::newRow("bad trailer")
        << ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nno colon\r\n\r\n"
        << false << QByteArray("hello") << malformed("*");
    // 71680 bytes without any line end on an open connection, so a client that waits for the line
    // to finish would wait forever.
    QTest::newRow("overlong status line")
        << QByteArray(kOverlongLine, 'H') << false << QByteArray() << notHttp;
    // No single line is too long here; it is the sum of about 400 KB that goes over the limit.
    QTest::newRow("head too large")
        << ok + filler + "\r\n"
        << false << QByteArray()
        << QStringLiteral("response header too large (too large response headers: *");
    QTest::newRow("header line of a megabyte")
        << ok + "X-Big: " + QByteArray(kMegabyteLine, 'b') + "\r\n\r\n"
        << false << QByteArray()
        << QStringLiteral("response header too large (a line of more than 100 KiB)");
    // Framing that two readers could take apart differently is refused, whichever reading
    // libcurl would pick.
    QTest::newRow("two different lengths")
        << ok + "Content-Length: 10\r\nContent-Length: 9\r\n\r\n0123456789" << false << QByteArray()
        << QStringLiteral("malformed response: two different Content-Length values");
    QTest::newRow("two different lengths in one field")
        << ok + "Content-Length: 10, 9\r\n\r\n0123456789" << false << QByteArray()
        << QStringLiteral("malformed response: two different Content-Length values");
    QTest::newRow("length with chunked")
        << ok + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
        << false << QByteArray()
        << QStringLiteral("malformed response: Content-Length together with Transfer-Encoding");
    QTest::newRow("unknown transfer coding")
        << ok + "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
        << false << QByteArray()
        << QStringLiteral("malformed response: unknown transfer coding gzip");
    // A head that ends with the connection is a cut, not a response without headers.
    QTest::newRow("closed within the head") << ok + "Content-Le" << true << QByteArray()
                                            << QStringLiteral("connection closed after 0 bytes");
}

// A response that cannot be read is a failure, reported at once, never a hang or a success.
void TestDownloader::malformedResponse()
{
    QFETCH(QByteArray, response);
    QFETCH(bool, thenClose);
    QFETCH(QByteArray, delivered);
    QFETCH(QString, error);
    error.replace(QLatin1String("$WHERE"), m_server->HostPort());
    // Added to the server alone and not to m_bodies, since no row here expects a success.
    m_server->Add("/bad", {{}, {}, response, thenClose ? Ending::RawThenClose : Ending::Raw});

    CDownloader downloader;
    Owner owner(downloader);
    owner.Download(m_server->Url("/bad"));
    QVERIFY(owner.WaitFor(1));

    QCOMPARE(owner.m_deliveries.size(), std::size_t(1));
    const Delivery &delivery = owner.m_deliveries.front();
    QVERIFY(!delivery.succeeded);
    // The pattern's length includes the "*", so an error at least that long has one or more
    // characters after the common prefix. A message that breaks off at the colon therefore fails.
    if (error.endsWith(QLatin1Char('*')))
        QVERIFY2(delivery.error.startsWith(error.chopped(1)) &&
                     delivery.error.size() >= error.size(),
                 qPrintable(delivery.error));
    else
        QCOMPARE(delivery.error, error);
    QCOMPARE(delivery.data, delivered);
}

void TestDownloader::reusesConnections_data()
{
    QTest::addColumn<QByteArrayList>("paths");
    QTest::addColumn<QStringList>("errors"); // one per download, empty for a success
    // The next download starts only once the client has noticed that the server closed the
    // connection; otherwise at once from the handler of the previous one, as the upgrade does.
    QTest::addColumn<bool>("waitForClose");
    QTest::addColumn<int>("connections");
    QTest::addColumn<int>("requests"); // as the server read them, retries included

    const QString closedEmpty = QStringLiteral("connection closed after 0 bytes");
    const QString malformed =
        QStringLiteral("malformed response from $WHERE: unsupported HTTP version in response");

    // Nine different endings in a row on one connection: an error status, a chunked body with a
    // trailer, interim responses and a 204 must each be read to their exact end, or the next
    // response would start in the wrong place.
    QTest::newRow("one connection for many downloads")
        << QByteArrayList{"/small",    "/big",        "/missing",     "/chunked", "/empty",
                          "/continue", "/no-content", "/http10-keep", "/small"}
        << QStringList{{}, {}, QStringLiteral("HTTP 404 Not Found"), {}, {}, {}, {}, {}, {}}
        << false << 1 << 9;
    QTest::newRow("Connection: close")
        << QByteArrayList{"/closing", "/small"} << QStringList{{}, {}} << false << 2 << 2;
    QTest::newRow("HTTP/1.0 without keep-alive")
        << QByteArrayList{"/http10-length", "/small"} << QStringList{{}, {}} << false << 2 << 2;
    QTest::newRow("body until the close")
        << QByteArrayList{"/nolength", "/small"} << QStringList{{}, {}} << false << 2 << 2;
    QTest::newRow("idle connection closed, next download at once")
        << QByteArrayList{"/quiet-close", "/small"} << QStringList{{}, {}} << false << 2 << 2;
    QTest::newRow("idle connection closed, next download later")
        << QByteArrayList{"/quiet-close", "/small"} << QStringList{{}, {}} << true << 2 << 2;
    // "/small" is request 1 on connection 1. "/drop-first" is request 2 there and gets a close,
    // then request 3 on connection 2 gets the answer. The last "/small" is request 4 on connection
    // 2.
    QTest::newRow("closed before answering: one retry")
        << QByteArrayList{"/small", "/drop-first", "/small"} << QStringList{{}, {}, {}} << false
        << 2 << 4;
    // libcurl tries a request again at once when a reused connection turns out closed; after
    // that each try is one of the four retries, on a new connection.
    QTest::newRow("closed on every try: five tries")
        << QByteArrayList{"/small", "/drop"} << QStringList{{}, closedEmpty} << false << 6 << 7;
    // Five tries on five new connections, none of which survives, then "/small" on the sixth.
    // There is no extra immediate try, as no reused connection is involved.
    QTest::newRow("closed on a new connection: five tries")
        << QByteArrayList{"/drop", "/small"} << QStringList{closedEmpty, {}} << false << 6 << 6;
    QTest::newRow("malformed response ends the connection")
        << QByteArrayList{"/malformed", "/small"} << QStringList{malformed, {}} << false << 2 << 2;
    // The first download succeeds, but the surplus bytes would be taken for the start of the next
    // response if the connection were used again.
    QTest::newRow("bytes after the response end the connection")
        << QByteArrayList{"/extra-bytes", "/small"} << QStringList{{}, {}} << false << 2 << 2;
    QTest::newRow("chunked with a length: refused, the connection not used again")
        << QByteArrayList{"/chunked-and-length", "/small"}
        << QStringList{QStringLiteral(
                           "malformed response: Content-Length together with Transfer-Encoding"),
                       {}}
        << false << 2 << 2;
}

void TestDownloader::reusesConnections()
{
    QFETCH(QByteArrayList, paths);
    QFETCH(QStringList, errors);
    QFETCH(bool, waitForClose);
    QFETCH(int, connections);
    QFETCH(int, requests);
#ifdef Q_OS_WIN
    if (paths.first() == "/quiet-close" && !waitForClose)
        QSKIP("under Wine a request written onto a connection the server has just closed gets "
              "neither an answer nor an error, and the download waits for its time-out; not "
              "yet seen on Windows itself");
#endif
    // Guards the table itself: a row with too few errors would otherwise read past the end of the
    // list below.
    QCOMPARE(errors.size(), paths.size());
    for (QString &error : errors)
        error.replace(QLatin1String("$WHERE"), m_server->HostPort());

    CDownloader downloader;
    Owner owner(downloader);
    if (waitForClose) {
        for (int i = 0; i < paths.size(); ++i) {
            // Holds at once in the first round, when nothing has connected yet. In later rounds it
            // lets the close get through, so the next request finds no usable connection.
            QTRY_COMPARE_WITH_TIMEOUT(m_server->OpenConnections(), 0, kDeliveryTimeoutMs);
            QTRY_VERIFY_WITH_TIMEOUT(downloader.findChildren<QTcpSocket *>().isEmpty(),
                                     kDeliveryTimeoutMs);
            owner.Download(m_server->Url(paths.at(i)));
            QVERIFY(owner.WaitFor(i + 1));
        }
    } else {
        // After delivery number count the next path has exactly that index: the first delivery
        // starts paths.at(1). After the last one the index is past the end and the chain stops.
        owner.m_onDelivery = [&](std::size_t count) {
            if (int(count) < paths.size())
                owner.Download(m_server->Url(paths.at(int(count))));
        };
        owner.Download(m_server->Url(paths.first()));
        QVERIFY(owner.WaitFor(paths.size()));
    }

    QCOMPARE(int(owner.m_deliveries.size()), paths.size());
    for (int i = 0; i < paths.size(); ++i) {
        const Delivery &delivery = owner.m_deliveries.at(std::size_t(i));
        QCOMPARE(delivery.error, errors.at(i));
        // Failed downloads are judged by their error alone; m_bodies describes successes.
        if (delivery.succeeded)
            QVERIFY2(delivery.data == m_bodies.value(paths.at(i)), paths.at(i).constData());
    }
    QCOMPARE(m_server->Connections(), connections);
    QCOMPARE(m_server->TotalRequests(), requests);
}

void TestDownloader::requestHead_data()
{
    QTest::addColumn<QString>("path"); // after the server's address
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<bool>("intoFile");

    QTest::newRow("empty path") << QString() << QByteArray("/") << false;
    QTest::newRow("query kept, fragment dropped")
        << QStringLiteral("/a?b=c&d#e") << QByteArray("/a?b=c&d") << false;
    QTest::newRow("blank and non-ASCII encoded")
        << QStringLiteral("/a b/\u00e9") << QByteArray("/a%20b/%C3%A9") << false;
    QTest::newRow("encoded slash kept")
        << QStringLiteral("/a b/c?x=1&y=%2F#fragment") << QByteArray("/a%20b/c?x=1&y=%2F") << false;
    QTest::newRow("credentials not offered unasked")
        << QStringLiteral("$USER/a") << QByteArray("/a") << false;
    QTest::newRow("into a file: no compression asked")
        << QStringLiteral("/a") << QByteArray("/a") << true;
}

// The client asks for the resource, names the host and itself, and asks for a body held in
// memory compressed: no credentials unasked, no Accept.
void TestDownloader::requestHead()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, target);
    QFETCH(bool, intoFile);

    QString url = m_server->Base() + path;
    // "$USER" has five characters, so mid(5) leaves the plain path. The placeholder marks the row
    // whose URL carries a user name and a password.
    if (path.startsWith(QLatin1String("$USER"))) {
        url = QStringLiteral("http://user:secret@%1%2").arg(m_server->HostPort(), path.mid(5));
    }
    CDownloader downloader;
    Owner owner(downloader);
    QFile file(m_dir->filePath(QStringLiteral("out.bin")));
    if (intoFile)
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The scheme in capitals is still http.
    owner.Download(QLatin1String("HTTP") + url.mid(4), intoFile ? &file : nullptr);
    QVERIFY(owner.WaitFor(1));

    // The paths have no route and get a 404, which is not tried again, so one head is all there
    // is.
    QCOMPARE(m_server->Heads().size(), 1);
    // Splitting at LF leaves the CR on each line, and trimmed() takes it off.
    QList<QByteArray> lines = m_server->Heads().first().split('\n');
    for (QByteArray &line : lines)
        line = line.trimmed();
    QCOMPARE(lines.value(0), "GET " + target + " HTTP/1.1");
    QCOMPARE(lines.value(1), "Host: " + m_server->HostPort().toLatin1());
    QVERIFY2(lines.contains(QByteArray("User-Agent: Tarvonix/" TARVONIX_VERSION)),
             m_server->Heads().first().constData());
    const auto encoding = std::find_if(lines.begin(), lines.end(), [](const QByteArray &line) {
        return line.startsWith("Accept-Encoding: ");
    });
    // The exact number of lines is what rules out further headers such as Accept or Authorization:
    // request line, Host and User-Agent make three, and Accept-Encoding is the fourth for a body
    // kept in memory.
    if (intoFile) {
        QVERIFY2(encoding == lines.end(), m_server->Heads().first().constData());
        QCOMPARE(lines.size(), 3);
    } else {
        // Only what this libcurl can decode is asked for.
        if (CurlDecodes()) {
            QVERIFY2(encoding != lines.end() && encoding->contains("gzip"),
                     m_server->Heads().first().constData());
            QCOMPARE(lines.size(), 4);
        } else {
            QVERIFY2(encoding == lines.end() || !encoding->contains("gzip"),
                     m_server->Heads().first().constData());
        }
    }
}

void TestDownloader::fileUrl_data()
{
    QTest::addColumn<bool>("intoFile");
    QTest::addColumn<bool>("exists");

    QTest::newRow("in memory") << false << true;
    QTest::newRow("into a file") << true << true;
    QTest::newRow("missing file") << false << false;
}

// Other schemes keep going through Qt's access manager, under the same outcome rules.
void TestDownloader::fileUrl()
{
    QFETCH(bool, intoFile);
    QFETCH(bool, exists);

    const QString source = m_dir->filePath(QStringLiteral("source.bin"));
    // The block closes the source file, so its content is on disk before the download opens it.
    // For the missing file only the name is made up.
    if (exists) {
        QFile file(source);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(NoLengthBody()), qint64(NoLengthBody().size()));
    }
    QFile output(m_dir->filePath(QStringLiteral("out.bin")));
    if (intoFile)
        QVERIFY(output.open(QIODevice::WriteOnly | QIODevice::Truncate));

    CDownloader downloader;
    Owner owner(downloader);
    owner.Download(QUrl::fromLocalFile(source).toString(), intoFile ? &output : nullptr);
    QVERIFY(owner.WaitFor(1));
    output.close();

    QCOMPARE(owner.m_deliveries.size(), std::size_t(1));
    const Delivery &delivery = owner.m_deliveries.front();
    QVERIFY(!delivery.insideDownload);
    QCOMPARE(delivery.succeeded, exists);
    QCOMPARE(delivery.error.isEmpty(), exists);
    // The owner gets the body only if it exists and no device took it; otherwise the delivery is
    // empty.
    QVERIFY(delivery.data == (exists && !intoFile ? NoLengthBody() : QByteArray()));
    if (intoFile)
        QVERIFY(FileContent(output.fileName()) == NoLengthBody());
    // Progress goes on to the owner, counters first, up to the whole file.
    QVERIFY(!owner.m_countersLagged);
    if (exists)
        QCOMPARE(owner.m_reported.last().first, qint64(NoLengthBody().size()));
    // Shows that a file URL doesn't touch the HTTP server at all.
    QCOMPARE(m_server->TotalRequests(), 0);
}

// These downloads fail before any response exists, some while the URL is checked and some on
// connecting. The expected texts are complete, since the owner shows or logs them without further
// context.
void TestDownloader::failsWithoutResponse_data()
{
    QTest::addColumn<QString>("url"); // "$CLOSED" stands for a port nobody listens on
    QTest::addColumn<bool>("intoFile");
    QTest::addColumn<QString>("error");

    const QString refused = QStringLiteral("connection refused");
    QTest::newRow("unknown scheme") << QStringLiteral("gopherx://127.0.0.1/file.bin") << false
                                    << QStringLiteral("unsupported URL scheme \"gopherx\"");
    QTest::newRow("no scheme") << QStringLiteral("file.bin") << false
                               << QStringLiteral("the URL names no scheme");
    QTest::newRow("closed port") << QStringLiteral("http://127.0.0.1:$CLOSED/file.bin") << false
                                 << refused;
    QTest::newRow("closed port into a file")
        << QStringLiteral("http://127.0.0.1:$CLOSED/file.bin") << true << refused;
    QTest::newRow("invalid port") << QStringLiteral("http://127.0.0.1:99999/file.bin") << true
                                  << QStringLiteral(
                                         "invalid URL: invalid port or port number out of range");
    QTest::newRow("no host") << QStringLiteral("http:///file.bin") << false
                             << QStringLiteral("the URL names no host");
}

void TestDownloader::failsWithoutResponse()
{
    QFETCH(QString, url);
    QFETCH(bool, intoFile);
    QFETCH(QString, error);

    quint16 closedPort = 0;
    {
        // Listening briefly makes the system hand out a port that is free. The probe closes at the
        // end of the block, so a connection to that number is then refused.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        closedPort = probe.serverPort();
    }
    url.replace(QLatin1String("$CLOSED"), QString::number(closedPort));

    CDownloader downloader;
    Owner owner(downloader);
    QFile file(m_dir->filePath(QStringLiteral("out.bin")));
    if (intoFile)
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));

    owner.Download(url, intoFile ? &file : nullptr);
    // Even a fault visible in the URL itself, such as an unknown scheme, must be reported through
    // the event loop and not during the call.
    QVERIFY(owner.m_deliveries.empty());
    QVERIFY(owner.WaitFor(1));
    file.close();

    QCOMPARE(owner.m_deliveries.size(), std::size_t(1));
    const Delivery &delivery = owner.m_deliveries.front();
    QVERIFY(!delivery.insideDownload);
    QVERIFY(!delivery.succeeded);
    QCOMPARE(delivery.error, error);
    QVERIFY(delivery.data.isEmpty());
    // The test created the file by opening it, so it exists; the failed download must not have
    // written anything into it.
    if (intoFile)
        QCOMPARE(QFileInfo(file.fileName()).size(), qint64(0));
}

void TestDownloader::memoryLimit_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("announced");
    QTest::newRow("with length") << QByteArray("/big") << true;
    QTest::newRow("chunked") << QByteArray("/chunked-big") << false;
    QTest::newRow("to close") << QByteArray("/nolength") << false;
}

// A body held in memory (a file list) has a bound: a server sending far more fails the request
// instead of exhausting memory (an announced length at once, before any byte is kept); the same
// body into a device is not bounded.
void TestDownloader::memoryLimit()
{
    QFETCH(QByteArray, path);
    QFETCH(bool, announced);
    // Half the body, so the limit is sure to be passed: 3145789 for the big body of 6291579 bytes
    // and 153603 for the one without a length.
    const qint64 limit = m_bodies.value(path).size() / 2;
    // Catches a path missing from m_bodies, whose empty default would make the limit 0.
    QVERIFY(limit > 0);
    CDownloader downloader;
    downloader.SetMaxBodyInMemory(limit);
    Owner owner(downloader);
    owner.Download(m_server->Url(path));
    QVERIFY(owner.WaitFor(1));
    const Delivery &delivery = owner.m_deliveries.front();
    QVERIFY(!delivery.succeeded);
    const QString expected =
        announced ? QStringLiteral("the server announces %1 bytes, more than %2 held in memory")
                        .arg(m_bodies.value(path).size())
                        .arg(limit)
                  : QStringLiteral("body of more than %1 bytes is too large to hold in memory")
                        .arg(limit);
    QCOMPARE(delivery.error, expected);
    // Unlike a cut body, one that is too large is not handed over in part.
    QVERIFY(delivery.data.isEmpty());

    QFile file(m_dir->filePath(QStringLiteral("into-file")));
    QVERIFY(file.open(QIODevice::ReadWrite | QIODevice::Truncate));
    // Uses the same downloader with the limit still set, so the success shows that the limit
    // doesn't apply to a device and that the earlier failure leaves nothing behind.
    owner.Download(m_server->Url(path), &file);
    QVERIFY(owner.WaitFor(2));
    QVERIFY2(owner.m_deliveries.back().succeeded, qPrintable(owner.m_deliveries.back().error));
    // The file is still open, so the bytes QFile buffers must be written out before its size is
    // compared.
    file.flush();
    QCOMPARE(file.size(), qint64(m_bodies.value(path).size()));
}

// Starts a second download from within the first one's signal, as an owner that works through a
// list does. The second must run normally and be delivered later, not inside the running handler.
void TestDownloader::downloadFromHandler()
{
    CDownloader downloader;
    Owner owner(downloader);
    bool inHandler = false;
    bool nestedDelivery = false;
    // The two start values differ from each other and from any real count, so a handler that never
    // ran can't pass the comparisons below.
    qint64 receivedBeforeSecond = -1;
    qint64 receivedAfterSecond = -2;
    owner.m_onDelivery = [&](std::size_t count) {
        // Still set while the inner Download() runs, so a delivery made during that call would
        // land here.
        if (inHandler)
            nestedDelivery = true;
        // Without this the second delivery would start a third download, and so on.
        if (count != 1)
            return;
        inHandler = true;
        receivedBeforeSecond = downloader.BytesReceived();
        owner.Download(m_server->Url("/nolength"));
        receivedAfterSecond = downloader.BytesReceived();
        inHandler = false;
    };

    owner.Download(m_server->Url("/small"));
    QVERIFY(owner.WaitFor(2));

    QVERIFY(!nestedDelivery);
    QCOMPARE(owner.m_deliveries.size(), std::size_t(2));
    const Delivery &first = owner.m_deliveries[0];
    const Delivery &second = owner.m_deliveries[1];
    QVERIFY(first.succeeded);
    QCOMPARE(first.data, kSmallBody);
    QVERIFY(second.succeeded);
    QVERIFY(second.data == NoLengthBody());
    // The counters keep the last transfer's values until the new reply reports.
    QCOMPARE(receivedBeforeSecond, qint64(kSmallBody.size()));
    QCOMPARE(receivedAfterSecond, receivedBeforeSecond);
    // The same buffer is handed over each time, and the first body is gone from it.
    QCOMPARE(first.address, second.address);
    QVERIFY(*second.address == NoLengthBody());
    QCOMPARE(m_server->Requests("/small"), 1);
    QCOMPARE(m_server->Requests("/nolength"), 1);
}

// stopsTransfer is true where the first write fails while most of the 16 MiB trickle is still to
// come, so the client has something to break off.
void TestDownloader::outputFailure_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("stopsTransfer");

    QTest::newRow("read-only file")
        << QStringLiteral("read-only") << QByteArray("/trickle") << true;
    QTest::newRow("full device") << QStringLiteral("/dev/full") << QByteArray("/trickle") << true;
    // The five bytes fit into QFile's buffer and the write appears to succeed; the device refuses
    // them only when they are flushed. The response is complete by then, so there is no transfer
    // left to stop.
    QTest::newRow("full device, last bytes buffered")
        << QStringLiteral("/dev/full buffered") << QByteArray("/small") << false;
    QTest::newRow("closed buffer")
        << QStringLiteral("closed buffer") << QByteArray("/trickle") << true;
}

void TestDownloader::outputFailure()
{
    QFETCH(QString, device);
    QFETCH(QByteArray, path);
    QFETCH(bool, stopsTransfer);

    std::unique_ptr<QIODevice> output;
    QString expectedPrefix;
    if (device == QLatin1String("read-only")) {
        const QString name = m_dir->filePath(QStringLiteral("read-only.bin"));
        // Creates the empty file; the temporary object closes it again at the end of the
        // statement, before it is opened for reading.
        QVERIFY(QFile(name).open(QIODevice::WriteOnly));
        auto file = std::make_unique<QFile>(name);
        QVERIFY(file->open(QIODevice::ReadOnly));
        output = std::move(file);
        expectedPrefix = QStringLiteral("cannot write %1: ").arg(QDir::toNativeSeparators(name));
    } else if (device.startsWith(QLatin1String("/dev/full"))) {
        if (!QFile::exists(QStringLiteral("/dev/full")))
            QSKIP("this system has no /dev/full");
        auto file = std::make_unique<QFile>(QStringLiteral("/dev/full"));
        // NotOpen is 0 and adds no flag, which leaves QFile's normal buffering on. Unbuffered
        // makes the very first write reach the device and fail.
        const QIODevice::OpenMode buffering =
            device.endsWith(QLatin1String("buffered")) ? QIODevice::NotOpen : QIODevice::Unbuffered;
        QVERIFY(file->open(QIODevice::WriteOnly | buffering));
        output = std::move(file);
        expectedPrefix = QStringLiteral("cannot write /dev/full: ");
    } else {
        // The buffer is never opened, so writing to it fails. It has no file name, and the error
        // names its class instead.
        output = std::make_unique<QBuffer>();
        expectedPrefix = QStringLiteral("cannot write the QBuffer output: ");
    }

    CDownloader downloader;
    Owner owner(downloader);
    // The test keeps ownership of the device. It is declared before the downloader and so outlives
    // it.
    owner.Download(m_server->Url(path), output.get());
    QVERIFY(owner.WaitFor(1));

    QCOMPARE(owner.m_deliveries.size(), std::size_t(1));
    const Delivery &delivery = owner.m_deliveries.front();
    QVERIFY(!delivery.succeeded);
    QVERIFY2(delivery.error.startsWith(expectedPrefix), qPrintable(delivery.error));
    // The reason's wording depends on the system, so the test asks only that some text follows the
    // prefix.
    QVERIFY2(delivery.error.size() > expectedPrefix.size(), "the reason is missing");
    QVERIFY(delivery.data.isEmpty());
    if (device == QLatin1String("read-only"))
        QCOMPARE(QFileInfo(m_dir->filePath(QStringLiteral("read-only.bin"))).size(), qint64(0));
    if (stopsTransfer) {
        // The client hung up instead of taking the rest of the body.
        QTRY_VERIFY_WITH_TIMEOUT(m_server->TrickleAbandoned(), kDeliveryTimeoutMs);
        // Checked after the hang-up was seen: the connection ended while the server still had
        // chunks to send.
        QVERIFY(!m_server->TrickleCompleted());
    }
    // A failure on the owner's side of the transfer is not a transient one, so the request isn't
    // repeated.
    QCOMPARE(m_server->TotalRequests(), 1);
}

// Supplies main() with an application object, which the event loop, the sockets and the timers
// need.
QTEST_MAIN(TestDownloader)
#include "tst_downloader.moc"
