#pragma once

// A fault server for transfer tests: 127.0.0.1, a free port, and for each path a script of
// raw replies, the n-th request getting the n-th reply (the last one repeats). A reply may
// cut the connection, fall silent or never end. Requests are counted and bounded. "$RANGE" in a
// reply becomes the range its request asked for ("0-99" for "Range: bytes=0-99").

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#endif

class ScriptedServer final : public QObject
{
public:
    struct Reply
    {
        enum class After {
            Keep,    // the connection stays open for the next request
            Close,   // the server closes the connection after the bytes
            Reset,   // the server resets the connection after the bytes
            Silent,  // nothing more is sent, the connection stays open
            Endless, // chunks follow for ever (up to kEndlessCap bytes)
            Trickle, // one byte follows every kTrickleMs, for ever (up to kTrickleCap bytes)
        };
        QByteArray raw;
        After after = After::Keep;
        int delayMs = 0; // the reply goes out this long after the request came
    };

    // A bound on what an endless reply sends, so a client that never stops cannot fill the disk
    // of the machine running the tests either.
    static constexpr qint64 kEndlessCap = 256 * 1024 * 1024;
    static constexpr int kMaxRequests = 64;
    static constexpr int kTrickleMs = 100;
    static constexpr int kTrickleCap = 600;

    ~ScriptedServer() override
    {
        qDeleteAll(m_server.findChildren<QTcpSocket *>(QString(), Qt::FindDirectChildrenOnly));
    }

    // Raises the bound on requests (kMaxRequests) for a test that needs more.
    void AllowRequests(int count) { m_maxRequests = count; }

    bool Listen()
    {
        connect(&m_server, &QTcpServer::newConnection, this, &ScriptedServer::Accept);
        return m_server.listen(QHostAddress::LocalHost, 0);
    }
    QString HostPort() const { return QStringLiteral("127.0.0.1:%1").arg(m_server.serverPort()); }
    QString Url(const QByteArray &path) const
    {
        return QStringLiteral("http://") + HostPort() + QString::fromLatin1(path);
    }

    void Script(const QByteArray &path, const QList<Reply> &replies) { m_scripts[path] = replies; }
    // Request heads for path in the order they came, without the empty line that ends them.
    QList<QByteArray> Heads(const QByteArray &path) const { return m_heads.value(path); }
    int Requests(const QByteArray &path) const { return m_heads.value(path).size(); }
    int Connections() const { return m_connections; }
    // How many requests (of all paths) had come when the last delayed reply for path went out.
    int RequestsBeforeReply(const QByteArray &path) const { return m_beforeReply.value(path); }
    qint64 EndlessSent() const { return m_endlessSent; }

    static QByteArray Whole(const QByteArray &body, const QByteArray &headers = {},
                            const QByteArray &status = "200 OK")
    {
        return "HTTP/1.1 " + status + "\r\n" + headers +
               "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    }

    // The range a request head asks for ("0-99"); empty when it asks for none.
    static QByteArray AskedRange(const QByteArray &head)
    {
        const QByteArray name = "\r\nRange: bytes=";
        const int at = head.indexOf(name);
        if (at < 0)
            return {};
        const int end = head.indexOf("\r\n", at + name.size());
        return head.mid(at + name.size(), end < 0 ? -1 : end - at - name.size());
    }

private:
    void Accept()
    {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            ++m_connections;
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { Serve(socket); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QObject::destroyed, this,
                    [this, socket] { m_pending.remove(socket); });
        }
    }

    void Serve(QTcpSocket *socket)
    {
        QByteArray &pending = m_pending[socket];
        pending += socket->readAll();
        int end = pending.indexOf("\r\n\r\n");
        while (end >= 0) {
            const QByteArray head = pending.left(end);
            pending.remove(0, end + 4);
            if (++m_total > m_maxRequests) {
                socket->abort();
                return;
            }
            QByteArray path = head.left(head.indexOf("\r\n")).split(' ').value(1);
            // A proxy passes the absolute form on; a server must take it.
            if (path.startsWith("http://"))
                path = path.mid(path.indexOf('/', int(qstrlen("http://"))));
            QList<QByteArray> &heads = m_heads[path];
            heads.append(head);
            const QList<Reply> script = m_scripts.value(path);
            Reply reply = script.isEmpty() ? Reply{Whole("no such file", {}, "404 Not Found")}
                                           : script.at(qMin(heads.size(), script.size()) - 1);
            reply.raw.replace("$RANGE", AskedRange(head));
            if (reply.delayMs > 0) {
                // The connection takes no more requests until the reply is out.
                QTimer::singleShot(reply.delayMs, socket, [this, socket, reply, path] {
                    m_beforeReply[path] = m_total;
                    Send(socket, reply);
                });
                return;
            }
            if (!Send(socket, reply))
                return;
            end = pending.indexOf("\r\n\r\n");
        }
    }

    // False when the connection takes no more requests.
    bool Send(QTcpSocket *socket, const Reply &reply)
    {
        socket->write(reply.raw);
        switch (reply.after) {
        case Reply::After::Keep:
            return true;
        case Reply::After::Close:
            socket->disconnectFromHost();
            return false;
        case Reply::After::Reset: {
            socket->flush();
#ifdef Q_OS_UNIX
            // Closing with a zero linger time sends a reset instead of a normal end.
            const linger now = {1, 0};
            ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &now, sizeof now);
#endif
            socket->abort();
            return false;
        }
        case Reply::After::Silent:
            return false;
        case Reply::After::Endless:
            connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] {
                if (socket->bytesToWrite() > 0)
                    return;
                if (m_endlessSent >= kEndlessCap) {
                    socket->disconnectFromHost();
                    return;
                }
                const QByteArray chunk(64 * 1024, 'x');
                socket->write(QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n");
                m_endlessSent += chunk.size();
            });
            return false;
        case Reply::After::Trickle: {
            auto *timer = new QTimer(socket);
            connect(timer, &QTimer::timeout, socket, [socket, timer, sent = 0]() mutable {
                if (++sent > kTrickleCap) {
                    timer->stop();
                    socket->disconnectFromHost();
                    return;
                }
                socket->write("x");
            });
            timer->start(kTrickleMs);
            return false;
        }
        }
        return false;
    }

    QTcpServer m_server;
    QHash<QByteArray, QList<Reply>> m_scripts;
    QHash<QByteArray, QList<QByteArray>> m_heads;
    QHash<QTcpSocket *, QByteArray> m_pending;
    QHash<QByteArray, int> m_beforeReply;
    int m_connections = 0;
    int m_total = 0;
    int m_maxRequests = kMaxRequests;
    qint64 m_endlessSent = 0;
};
