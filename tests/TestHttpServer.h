#pragma once

// A small HTTP/1.1 server for tests: 127.0.0.1, a free port, one canned answer per path.
// It serves keep-alive connections one request after the other, as a real server would, and
// https with a certificate the test made (TestCa) where the system has no nginx to run.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <memory>

class TestHttpServer
{
public:
    // A port on 127.0.0.1 that nothing listens on (one that was just free): a connection is
    // refused at once.
    static quint16 ClosedPort()
    {
        QTcpServer server;
        if (!server.listen(QHostAddress::LocalHost, 0))
            return 0;
        const quint16 port = server.serverPort();
        server.close();
        return port;
    }

    // The value of the header name (lower case) in a request head; empty where it has none.
    static QByteArray HeaderOf(const QByteArray &head, const QByteArray &name)
    {
        const QList<QByteArray> lines = head.split('\n');
        for (const QByteArray &line : lines) {
            const int colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == name)
                return line.mid(colon + 1).trimmed();
        }
        return {};
    }

    enum class Delivery {
        Whole,    // status, Content-Length, body
        NoLength, // no Content-Length; the connection closes after the body
        CutHalf,  // Content-Length of the whole body, then half of it and a closed socket
        Trickle,  // the body in small pieces, one every trickleMs
    };

    struct Answer
    {
        int status = 200;
        QByteArray reason = "OK";
        QByteArray body;
        Delivery delivery = Delivery::Whole;
        QList<QPair<QByteArray, QByteArray>> headers;
        int trickleMs = 20;
    };

    TestHttpServer()
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                socket->setParent(&m_server);
                QObject::connect(socket, &QTcpSocket::readyRead, socket,
                                 [this, socket] { Serve(socket); });
            }
        });
    }

    bool Listen() { return m_server.listen(QHostAddress::LocalHost, 0); }
    quint16 Port() const { return m_server.serverPort(); }
    QString Url(const QString &path) const
    {
        return QStringLiteral("%1://127.0.0.1:%2%3")
            .arg(m_server.m_tls ? QStringLiteral("https") : QStringLiteral("http"))
            .arg(Port())
            .arg(path);
    }

    // Serves https from now on, with the PEM certificate and key in these files; false when
    // they cannot be read or this Qt has no TLS.
    bool UseTls(const QString &certificateFile, const QString &keyFile)
    {
        QFile certificate(certificateFile);
        QFile key(keyFile);
        if (!QSslSocket::supportsSsl() || !certificate.open(QIODevice::ReadOnly) ||
            !key.open(QIODevice::ReadOnly))
            return false;
        m_server.m_certificate = QSslCertificate(&certificate, QSsl::Pem);
        m_server.m_key = QSslKey(&key, QSsl::Ec, QSsl::Pem);
        m_server.m_tls = !m_server.m_certificate.isNull() && !m_server.m_key.isNull();
        return m_server.m_tls;
    }

    // Paths with no canned answer are files under root, as a web server's document root.
    void ServeFolder(const QString &root) { m_root = root; }

    // A shared cache in front of the server that still holds an older release in folder
    // `stale`: a file that folder holds is served from it (ranges included). A request that
    // asks caches to revalidate (Cache-Control: no-cache) reaches the server when `heals`;
    // otherwise the cache keeps its copy all the same, as one does when the origin's validator
    // did not change with the file.
    void CacheInFront(const QString &stale, bool heals)
    {
        m_staleRoot = stale;
        m_cacheHeals = heals;
    }

    void Set(const QByteArray &path, const Answer &answer) { m_answers.insert(path, answer); }
    void SetBody(const QByteArray &path, const QByteArray &body)
    {
        Answer answer;
        answer.body = body;
        Set(path, answer);
    }

    // From now on a request must carry these Basic credentials; one without them is answered
    // 401 with a challenge, as a protected server does.
    void RequireBasic(const QByteArray &user, const QByteArray &password)
    {
        m_basic = "Basic " + (user + ':' + password).toBase64();
    }

    int Requests(const QByteArray &path) const { return m_requests.value(path); }
    // Requests of path that carried the credentials RequireBasic asked for.
    int Authorized(const QByteArray &path) const { return m_authorized.value(path); }
    QList<QByteArray> RequestLog() const { return m_log; }
    // Every request head, of every path, in order.
    QList<QByteArray> Heads() const { return m_heads; }

private:
    void Serve(QTcpSocket *socket)
    {
        QByteArray &pending = m_pending[socket];
        pending += socket->readAll();
        int end;
        while ((end = pending.indexOf("\r\n\r\n")) >= 0) {
            const QByteArray head = pending.left(end);
            pending.remove(0, end + 4);
            const QList<QByteArray> words = head.left(head.indexOf("\r\n")).split(' ');
            const QByteArray path = words.value(1);
            ++m_requests[path];
            m_log << path;
            m_heads << head;
            Answer answer;
            if (!m_basic.isEmpty() && !Carries(head, m_basic)) {
                answer.status = 401;
                answer.reason = "Unauthorized";
                answer.headers = {{"WWW-Authenticate", "Basic realm=\"release\""}};
                answer.body = "who are you?";
            } else if (!m_staleRoot.isEmpty() &&
                       !(m_cacheHeals && HeaderOf(head, "cache-control") == "no-cache") &&
                       FromFolder(m_staleRoot, path, head, &answer)) {
                // served by the cache
            } else if (m_answers.contains(path)) {
                answer = m_answers.value(path);
            } else if (!FromFolder(m_root, path, head, &answer)) {
                answer.status = 404;
                answer.reason = "Not Found";
                answer.body = "no such file";
            }
            if (!m_basic.isEmpty() && answer.status != 401)
                ++m_authorized[path];
            Send(socket, answer);
        }
    }

    static bool Carries(const QByteArray &head, const QByteArray &authorization)
    {
        const QList<QByteArray> lines = head.split('\n');
        for (const QByteArray &line : lines) {
            const int colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == "authorization")
                return line.mid(colon + 1).trimmed() == authorization;
        }
        return false;
    }

    // A file of the folder, or the single range of it that the head asks for.
    static bool FromFolder(const QString &root, const QByteArray &path, const QByteArray &head,
                           Answer *answer)
    {
        const QString relative = QUrl::fromPercentEncoding(path);
        if (root.isEmpty() || relative.split(QLatin1Char('/')).contains(QLatin1String("..")))
            return false;
        // Joined as text: QDir::filePath() takes a name beginning with ":" for a resource.
        QFile file(root + relative);
        if (!QFileInfo(file.fileName()).isFile() || !file.open(QIODevice::ReadOnly))
            return false;
        answer->body = file.readAll();
        const QByteArray range = HeaderOf(head, "range");
        if (range.startsWith("bytes=") && !range.contains(',')) {
            const qint64 size = answer->body.size();
            const QList<QByteArray> ends = range.mid(6).split('-');
            const qint64 first = ends.value(0).toLongLong();
            const qint64 last =
                ends.value(1).isEmpty() ? size - 1 : qMin(ends.value(1).toLongLong(), size - 1);
            if (first > last) {
                answer->status = 416;
                answer->reason = "Range Not Satisfiable";
                answer->body.clear();
                return true;
            }
            answer->status = 206;
            answer->reason = "Partial Content";
            answer->headers << qMakePair(QByteArray("Content-Range"),
                                         "bytes " + QByteArray::number(first) + '-' +
                                             QByteArray::number(last) + '/' +
                                             QByteArray::number(size));
            answer->body = answer->body.mid(int(first), int(last - first + 1));
        }
        return true;
    }

    static void Send(QTcpSocket *socket, const Answer &answer)
    {
        QByteArray head =
            "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + answer.reason + "\r\n";
        for (const auto &header : answer.headers)
            head += header.first + ": " + header.second + "\r\n";
        if (answer.delivery == Delivery::NoLength)
            head += "Connection: close\r\n";
        else
            head += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
        head += "\r\n";
        socket->write(head);

        switch (answer.delivery) {
        case Delivery::Whole:
            socket->write(answer.body);
            break;
        case Delivery::NoLength:
            socket->write(answer.body);
            socket->disconnectFromHost();
            break;
        case Delivery::CutHalf:
            socket->write(answer.body.left(answer.body.size() / 2));
            socket->flush();
            socket->disconnectFromHost();
            break;
        case Delivery::Trickle: {
            auto *timer = new QTimer(socket);
            auto offset = std::make_shared<int>(0);
            const QByteArray body = answer.body;
            QObject::connect(timer, &QTimer::timeout, socket, [socket, timer, offset, body] {
                constexpr int kPiece = 512;
                socket->write(body.mid(*offset, kPiece));
                *offset += kPiece;
                if (*offset >= body.size())
                    timer->stop();
            });
            timer->start(answer.trickleMs);
            break;
        }
        }
    }

    // Hands out TLS sockets once UseTls has been called; a socket is handed out before its
    // handshake ends, and reads nothing until then.
    class Server : public QTcpServer
    {
    public:
        bool m_tls = false;
        QSslCertificate m_certificate;
        QSslKey m_key;

    protected:
        void incomingConnection(qintptr descriptor) override
        {
            if (!m_tls) {
                QTcpServer::incomingConnection(descriptor);
                return;
            }
            auto *socket = new QSslSocket(this);
            if (!socket->setSocketDescriptor(descriptor)) {
                delete socket;
                return;
            }
            socket->setLocalCertificate(m_certificate);
            socket->setPrivateKey(m_key);
            socket->setPeerVerifyMode(QSslSocket::VerifyNone);
            addPendingConnection(socket);
            socket->startServerEncryption();
        }
    };

    Server m_server;
    QHash<QByteArray, Answer> m_answers;
    QHash<QByteArray, int> m_requests;
    QHash<QByteArray, int> m_authorized;
    QList<QByteArray> m_heads;
    QByteArray m_basic;
    QHash<QTcpSocket *, QByteArray> m_pending;
    QList<QByteArray> m_log;
    QString m_root;
    QString m_staleRoot;
    bool m_cacheHeals = false;
};
