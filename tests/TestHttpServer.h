#pragma once

// A small HTTP/1.1 server for tests: 127.0.0.1, a free port, one canned answer per path.
// It serves keep-alive connections one request after the other, as a real server would.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <memory>

class TestHttpServer
{
public:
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
        return QStringLiteral("http://127.0.0.1:%1%2").arg(Port()).arg(path);
    }

    // Paths with no canned answer are files under root, as a web server's document root.
    void ServeFolder(const QString &root) { m_root = root; }

    void Set(const QByteArray &path, const Answer &answer) { m_answers.insert(path, answer); }
    void SetBody(const QByteArray &path, const QByteArray &body)
    {
        Answer answer;
        answer.body = body;
        Set(path, answer);
    }

    int Requests(const QByteArray &path) const { return m_requests.value(path); }
    QList<QByteArray> RequestLog() const { return m_log; }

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
            Answer answer;
            if (m_answers.contains(path)) {
                answer = m_answers.value(path);
            } else if (!FromFolder(path, &answer)) {
                answer.status = 404;
                answer.reason = "Not Found";
                answer.body = "no such file";
            }
            Send(socket, answer);
        }
    }

    bool FromFolder(const QByteArray &path, Answer *answer) const
    {
        const QString relative = QUrl::fromPercentEncoding(path);
        if (m_root.isEmpty() || relative.split(QLatin1Char('/')).contains(QLatin1String("..")))
            return false;
        QFile file(QDir(m_root).filePath(relative.mid(1)));
        if (!QFileInfo(file.fileName()).isFile() || !file.open(QIODevice::ReadOnly))
            return false;
        answer->body = file.readAll();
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

    QTcpServer m_server;
    QHash<QByteArray, Answer> m_answers;
    QHash<QByteArray, int> m_requests;
    QHash<QTcpSocket *, QByteArray> m_pending;
    QList<QByteArray> m_log;
    QString m_root;
};
