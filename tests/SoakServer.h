#pragma once

// The server of the randomized soak: it serves a release folder under /rel/ as a web server
// would (ranges, If-Range, ETag, 304), and answers each request in a way drawn from a table of
// misbehaviours: a cut, a reset, a stall, a lying length or range, a 503, the release replaced
// under the client. Bodies stream from the files, so releases of hundreds of MiB cost no
// memory here. The draw for a request depends only on the salt, its path and how many times
// that path was asked for, so a seed replays the same answers whatever order requests come in.

#include "TestHttpServer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <memory>
#include <random>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#endif

class SoakServer final : public QObject
{
public:
    enum class Act {
        Honest,
        Cut,           // the head promises the body, part of it comes, the connection closes
        Reset,         // part of the body, then a reset
        Stall,         // a pause in the body shorter than the client's stall timeout
        Silent,        // part of the body, then nothing more on an open connection
        LongerLength,  // Content-Length beyond the body, which ends by a close
        ShorterLength, // Content-Length and body shorter than the file
        Oversize,      // Content-Length and body past the file's end (garbage after it)
        WrongRange,    // 206 with a Content-Range that is not the range asked, and its bytes
        IgnoreRange,   // 200 with the whole file to a range request
        LongRange,     // 206 with the range asked in Content-Range, and a longer body
        Busy,          // 503 with a short Retry-After
        BusyLong,      // 503 with a Retry-After of an hour
        Replace,       // from this request on, the replacement release is served
    };

    struct Row
    {
        Act act;
        const char *name;
        int weight;
        bool needsDigest; // what a list without digests cannot tell from an honest answer
        bool rangeOnly;
    };

    // The table the misbehaviour of a request is drawn from, by weight.
    static const QList<Row> &Table()
    {
        static const QList<Row> table = {
            {Act::Cut, "cut mid-body", 12, false, false},
            {Act::Reset, "reset", 10, false, false},
            {Act::Stall, "stall shorter than the timeout", 8, false, false},
            {Act::Silent, "silence past the timeout", 3, false, false},
            {Act::LongerLength, "Content-Length past the body", 5, false, false},
            {Act::ShorterLength, "Content-Length short of the file", 4, true, false},
            {Act::Oversize, "body past the listed size", 4, true, false},
            {Act::WrongRange, "Content-Range not the one asked", 6, false, true},
            {Act::IgnoreRange, "Range ignored", 6, false, true},
            {Act::LongRange, "range answer longer than asked", 6, false, true},
            {Act::Busy, "503 with Retry-After", 8, false, false},
            {Act::BusyLong, "503 with a Retry-After of an hour", 1, false, false},
            {Act::Replace, "release replaced mid-upgrade", 2, true, false},
        };
        return table;
    }

    struct Behaviour
    {
        quint64 salt = 0;
        double hostility = 0;    // the share of requests answered by a row of the table
        bool digests = false;    // the list gives digests: every row may be drawn for files
        bool signedList = false; // and for the list and its signature
        int stallMs = 500;       // the longest pause of a Stall, under the client's timeout
        qint64 maxExtra = 65536; // the most bytes a lying answer sends past what it should
    };

    static constexpr int kMaxRequests = 20000;
    // Bytes queued on a socket before the next piece is read from the file.
    static constexpr qint64 kQueued = 1024 * 1024;
    static constexpr qint64 kPiece = 256 * 1024;

    ~SoakServer() override
    {
        qDeleteAll(m_server.findChildren<QTcpSocket *>(QString(), Qt::FindDirectChildrenOnly));
    }

    bool Listen()
    {
        connect(&m_server, &QTcpServer::newConnection, this, &SoakServer::Accept);
        return m_server.listen(QHostAddress::LocalHost, 0);
    }
    QString Url(const QString &path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path);
    }

    // The folder served under /rel/, and a name for it that its ETags carry.
    void Serve(const QString &folder, const QString &tag)
    {
        m_folder = folder;
        m_tag = tag.toLatin1();
    }
    QString Serving() const { return m_folder; }
    // The release a Replace switches to; none means Replace answers honestly.
    void SetReplacement(const QString &folder, const QString &tag)
    {
        m_replacement = folder;
        m_replacementTag = tag.toLatin1();
    }
    // From now on, answers follow behaviour; counts start again.
    void SetBehaviour(const Behaviour &behaviour)
    {
        m_behaviour = behaviour;
        m_asked.clear();
        m_drawn.clear();
        m_total = 0;
    }
    bool Replaced() const { return m_replaced; }
    void ClearReplaced() { m_replaced = false; }
    int Requests() const { return m_total; }
    // How many times each row was drawn since SetBehaviour, for the report of a run.
    QString Drawn() const
    {
        QStringList parts;
        for (const Row &row : Table()) {
            if (m_drawn.value(int(row.act)) > 0)
                parts << QStringLiteral("%1 × %2")
                             .arg(m_drawn.value(int(row.act)))
                             .arg(QLatin1String(row.name));
        }
        return parts.isEmpty() ? QStringLiteral("all honest") : parts.join(QStringLiteral(", "));
    }

private:
    enum class End { Keep, Close, Reset, Silent };

    struct Response
    {
        QByteArray head;
        QString file;
        qint64 from = 0;    // the first byte of the file sent
        qint64 length = 0;  // the bytes of the file sent
        qint64 garbage = 0; // bytes sent after them
        qint64 stopAt = -1; // the body ends here, before its bytes are all out (-1: never)
        qint64 pauseAt = -1;
        int pauseMs = 0;
        End end = End::Keep;
    };

    struct Connection
    {
        QByteArray pending;
        bool busy = false;
        bool dead = false;
        Response response;
        std::unique_ptr<QFile> file;
        qint64 sent = 0; // body bytes written
        bool headSent = false;
        bool paused = false;
    };

    struct Request
    {
        QByteArray method;
        QString relative;
        QByteArray range;
        QByteArray ifRange;
        QByteArray ifNoneMatch;
    };

    static quint64 Fnv(const QByteArray &bytes)
    {
        quint64 hash = 14695981039346656037ULL;
        for (const char c : bytes) {
            hash ^= quint8(c);
            hash *= 1099511628211ULL;
        }
        return hash;
    }

    void Accept()
    {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            m_connections.insert(socket, std::make_shared<Connection>());
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { Read(socket); });
            connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] { Pump(socket); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QObject::destroyed, this,
                    [this, socket] { m_connections.remove(socket); });
        }
    }

    void Read(QTcpSocket *socket)
    {
        const std::shared_ptr<Connection> connection = m_connections.value(socket);
        if (!connection)
            return;
        connection->pending += socket->readAll();
        Next(socket, connection);
    }

    void Next(QTcpSocket *socket, const std::shared_ptr<Connection> &connection)
    {
        if (connection->busy || connection->dead)
            return;
        const int end = connection->pending.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QByteArray head = connection->pending.left(end);
        connection->pending.remove(0, end + 4);
        if (++m_total > kMaxRequests) {
            connection->dead = true;
            socket->abort();
            return;
        }
        Request request;
        const QList<QByteArray> words = head.left(head.indexOf("\r\n")).split(' ');
        request.method = words.value(0);
        const QString path = QUrl::fromPercentEncoding(words.value(1));
        request.relative = path.startsWith(QLatin1String("/rel/")) ? path.mid(5) : QString();
        request.range = TestHttpServer::HeaderOf(head, "range");
        request.ifRange = TestHttpServer::HeaderOf(head, "if-range");
        request.ifNoneMatch = TestHttpServer::HeaderOf(head, "if-none-match");
        connection->response = Answer(request, words.value(1));
        connection->busy = true;
        connection->sent = 0;
        connection->headSent = false;
        connection->paused = false;
        connection->file.reset();
        Pump(socket);
    }

    Response Simple(const QByteArray &status, const QByteArray &body,
                    const QByteArray &headers = {}) const
    {
        Response response;
        response.head = "HTTP/1.1 " + status + "\r\n" + headers +
                        "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        return response;
    }

    Response Answer(const Request &request, const QByteArray &rawPath)
    {
        // The draw for this request: salt, path, and the how-many-th time it is asked.
        const int nth = ++m_asked[rawPath];
        std::mt19937_64 rng(m_behaviour.salt ^ Fnv(rawPath) ^
                            (quint64(nth) * 0x9E3779B97F4A7C15ULL));
        const bool isRange = request.range.startsWith("bytes=") && !request.range.contains(',');
        Act act = Act::Honest;
        // Without a signature, nothing can tell a list cut or lengthened by a lying server
        // from the publisher's.
        const bool isList = rawPath.endsWith("/filelist.txt") || rawPath.endsWith(".sig");
        if (std::uniform_real_distribution<double>(0, 1)(rng) < m_behaviour.hostility)
            act = Draw(rng, isRange, isList ? m_behaviour.signedList : m_behaviour.digests);
        if (act == Act::Replace) {
            if (!m_replacement.isEmpty() && !m_replaced) {
                m_replaced = true;
                m_folder = m_replacement;
                m_tag = m_replacementTag;
            }
            act = Act::Honest;
            ++m_drawn[int(Act::Replace)];
        } else if (act != Act::Honest) {
            ++m_drawn[int(act)];
        }
        if (act == Act::Busy)
            return Simple("503 Service Unavailable", "busy",
                          "Retry-After: " +
                              QByteArray::number(std::uniform_int_distribution<int>(0, 3)(rng)) +
                              "\r\n");
        if (act == Act::BusyLong)
            return Simple("503 Service Unavailable", "busy", "Retry-After: 3600\r\n");

        if (request.relative.isEmpty() ||
            request.relative.split(QLatin1Char('/')).contains(QLatin1String("..")))
            return Simple("404 Not Found", "no such file");
        // Joined by hand: QDir would take a name that begins with ":" for a Qt resource.
        const QString file = m_folder + QLatin1Char('/') + request.relative;
        const QFileInfo info(file);
        if (!info.isFile())
            return Simple("404 Not Found", "no such file");
        const qint64 size = info.size();
        const QByteArray etag = '"' + m_tag + '-' + QByteArray::number(size, 16) + '"';
        const QByteArray validators = "ETag: " + etag + "\r\nAccept-Ranges: bytes\r\n";
        if (!request.ifNoneMatch.isEmpty() && request.ifNoneMatch == etag)
            return Simple("304 Not Modified", {}, validators);

        Response response;
        response.file = file;
        response.length = size;
        QByteArray status = "200 OK";
        QByteArray contentRange;
        const bool rangeHolds = isRange && (request.ifRange.isEmpty() || request.ifRange == etag);
        if (rangeHolds && act != Act::IgnoreRange) {
            const QList<QByteArray> ends = request.range.mid(6).split('-');
            qint64 first = ends.value(0).toLongLong();
            qint64 last =
                ends.value(1).isEmpty() ? size - 1 : qMin(ends.value(1).toLongLong(), size - 1);
            if (ends.value(0).isEmpty()) { // a suffix: the last N bytes
                first = qMax<qint64>(0, size - ends.value(1).toLongLong());
                last = size - 1;
            }
            if (first > last || first >= size)
                return Simple("416 Range Not Satisfiable", {},
                              "Content-Range: bytes */" + QByteArray::number(size) + "\r\n");
            if (act == Act::WrongRange) {
                // Shifted, and the bytes of the shifted range: a client that reads them as
                // the ones asked assembles a wrong file.
                const qint64 shift = std::uniform_int_distribution<qint64>(1, 4096)(rng);
                first = first + shift < size ? first + shift : qMax<qint64>(0, first - shift);
                last = qMin(size - 1, qMax(first, last));
            }
            status = "206 Partial Content";
            response.from = first;
            response.length = last - first + 1;
            contentRange = "Content-Range: bytes " + QByteArray::number(first) + '-' +
                           QByteArray::number(last) + '/' + QByteArray::number(size) + "\r\n";
        }
        const qint64 extra =
            std::uniform_int_distribution<qint64>(1, qMax<qint64>(1, m_behaviour.maxExtra))(rng);
        qint64 announced = response.length;
        switch (act) {
        case Act::Cut:
        case Act::Reset:
        case Act::Silent:
            response.stopAt =
                response.length > 0
                    ? std::uniform_int_distribution<qint64>(0, response.length - 1)(rng)
                    : 0;
            response.end = act == Act::Cut     ? End::Close
                           : act == Act::Reset ? End::Reset
                                               : End::Silent;
            break;
        case Act::Stall:
            response.pauseAt = std::uniform_int_distribution<qint64>(0, response.length)(rng);
            response.pauseMs = std::uniform_int_distribution<int>(m_behaviour.stallMs / 4,
                                                                  m_behaviour.stallMs)(rng);
            break;
        case Act::LongerLength:
            announced += extra;
            response.end = End::Close;
            break;
        case Act::ShorterLength:
            if (response.length > 0) {
                response.length =
                    std::uniform_int_distribution<qint64>(0, response.length - 1)(rng);
                announced = response.length;
            }
            break;
        case Act::Oversize:
        case Act::LongRange:
            // Past the range asked come the file's next bytes, then garbage.
            response.garbage = extra;
            announced += extra;
            if (act == Act::LongRange && !contentRange.isEmpty()) {
                const qint64 more = qMin(extra, size - response.from - response.length);
                response.length += more;
                response.garbage -= more;
            }
            break;
        default:
            break;
        }
        response.head = "HTTP/1.1 " + status + "\r\n" + validators + contentRange +
                        "Content-Length: " + QByteArray::number(announced) + "\r\n\r\n";
        if (request.method == "HEAD") {
            response.length = 0;
            response.garbage = 0;
        }
        return response;
    }

    Act Draw(std::mt19937_64 &rng, bool isRange, bool proven) const
    {
        QList<Row> rows;
        int total = 0;
        for (const Row &row : Table()) {
            if ((row.needsDigest && !proven) || (row.rangeOnly && !isRange))
                continue;
            rows << row;
            total += row.weight;
        }
        int pick = std::uniform_int_distribution<int>(0, total - 1)(rng);
        for (const Row &row : qAsConst(rows)) {
            if (pick < row.weight)
                return row.act;
            pick -= row.weight;
        }
        return Act::Honest;
    }

    void Pump(QTcpSocket *socket)
    {
        const std::shared_ptr<Connection> connection = m_connections.value(socket);
        if (!connection || !connection->busy || connection->paused || connection->dead)
            return;
        Response &response = connection->response;
        if (!connection->headSent) {
            socket->write(response.head);
            connection->headSent = true;
            if (!response.file.isEmpty() && response.length > 0) {
                connection->file = std::make_unique<QFile>(response.file);
                if (!connection->file->open(QIODevice::ReadOnly) ||
                    !connection->file->seek(response.from)) {
                    connection->dead = true;
                    socket->abort();
                    return;
                }
            }
        }
        const qint64 body = response.length + response.garbage;
        const qint64 stop = response.stopAt >= 0 ? response.stopAt : body;
        while (connection->sent < stop && socket->bytesToWrite() < kQueued) {
            if (connection->sent == response.pauseAt && response.pauseMs > 0) {
                connection->paused = true;
                const int ms = response.pauseMs;
                response.pauseMs = 0;
                QPointer<QTcpSocket> guard(socket);
                QTimer::singleShot(ms, this, [this, guard, connection] {
                    connection->paused = false;
                    if (guard)
                        Pump(guard);
                });
                return;
            }
            qint64 upTo = stop;
            if (response.pauseAt > connection->sent && response.pauseMs > 0)
                upTo = qMin(upTo, response.pauseAt);
            qint64 piece = qMin(kPiece, upTo - connection->sent);
            QByteArray bytes;
            if (connection->sent < response.length) {
                piece = qMin(piece, response.length - connection->sent);
                bytes = connection->file->read(piece);
                if (bytes.size() != piece) {
                    connection->dead = true;
                    socket->abort();
                    return;
                }
            } else {
                bytes = QByteArray(int(piece), 'g');
            }
            socket->write(bytes);
            connection->sent += piece;
        }
        if (connection->sent < stop || socket->bytesToWrite() > 0)
            return;
        connection->busy = false;
        connection->file.reset();
        switch (response.end) {
        case End::Keep:
            Next(socket, connection);
            return;
        case End::Close:
            connection->dead = true;
            socket->disconnectFromHost();
            return;
        case End::Reset: {
            connection->dead = true;
#ifdef Q_OS_UNIX
            // Closing with a zero linger time sends a reset instead of a normal end.
            const linger now = {1, 0};
            ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &now, sizeof now);
#endif
            socket->abort();
            return;
        }
        case End::Silent:
            connection->dead = true;
            return;
        }
    }

    QTcpServer m_server;
    QHash<QTcpSocket *, std::shared_ptr<Connection>> m_connections;
    QHash<QByteArray, int> m_asked;
    QHash<int, int> m_drawn;
    Behaviour m_behaviour;
    QString m_folder;
    QByteArray m_tag;
    QString m_replacement;
    QByteArray m_replacementTag;
    bool m_replaced = false;
    int m_total = 0;
};
