/*
 * Lets a test check what a client asked of its proxy while the exchange really takes place. Each
 * accepted socket gathers bytes until its head is complete; the target is then read from the first
 * line, and a second socket is opened and wired to the first in both directions. Per-connection
 * state sits in dynamic properties of the client socket. Listen() must succeed before the URL or
 * port means anything.
 */
#pragma once

// A forward proxy for tests on 127.0.0.1: it relays plain requests and CONNECT tunnels to
// servers on 127.0.0.1 only, and records the first request head of every client connection.

#include <QHostAddress>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

class RecordingProxy final : public QObject
{
public:
    ~RecordingProxy() override
    {
        // Direct children only: upstream sockets belong to their clients and would otherwise be
        // deleted twice.
        qDeleteAll(m_server.findChildren<QTcpSocket *>(QString(), Qt::FindDirectChildrenOnly));
    }

    bool Listen()
    {
        connect(&m_server, &QTcpServer::newConnection, this, &RecordingProxy::Accept);
        return m_server.listen(QHostAddress::LocalHost, 0);
    }
    QString Url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }
    quint16 Port() const { return m_server.serverPort(); }
    QList<QByteArray> Heads() const { return m_heads; }

private:
    void Accept()
    {
        while (QTcpSocket *client = m_server.nextPendingConnection()) {
            client->setParent(&m_server);
            connect(client, &QTcpSocket::readyRead, this, [this, client] { Head(client); });
        }
    }

    // Waits for the whole first head, then connects the two sides.
    void Head(QTcpSocket *client)
    {
        if (client->property("relayed").toBool())
            return;
        // Joined with earlier bytes, so an end of head split between two reads is still found.
        QByteArray pending = client->property("pending").toByteArray() + client->readAll();
        const int end = pending.indexOf("\r\n\r\n");
        if (end < 0) {
            client->setProperty("pending", pending);
            return;
        }
        const QByteArray head = pending.left(end);
        m_heads.append(head);
        const QList<QByteArray> words = head.left(head.indexOf("\r\n")).split(' ');
        const bool tunnel = words.value(0) == "CONNECT";
        const QUrl target =
            QUrl(QString::fromLatin1(tunnel ? "//" + words.value(1) : words.value(1)));
        if (target.host() != QLatin1String("127.0.0.1") || target.port() <= 0) {
            client->write(
                "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            client->disconnectFromHost();
            return;
        }
        // From here Head() leaves later bytes in the socket's buffer for the relay below.
        client->setProperty("relayed", true);
        auto *upstream = new QTcpSocket(client);
        const QByteArray rest = tunnel ? pending.mid(end + 4) : pending;
        connect(upstream, &QTcpSocket::connected, this, [client, upstream, tunnel, rest] {
            if (tunnel)
                client->write("HTTP/1.1 200 Connection established\r\n\r\n");
            // Takes along what arrived while connecting, which the relay below left unread.
            upstream->write(rest + client->readAll());
        });
        connect(client, &QTcpSocket::readyRead, upstream, [client, upstream] {
            if (upstream->state() == QAbstractSocket::ConnectedState)
                upstream->write(client->readAll());
        });
        connect(upstream, &QTcpSocket::readyRead, client,
                [client, upstream] { client->write(upstream->readAll()); });
        connect(upstream, &QTcpSocket::disconnected, client,
                [client] { client->disconnectFromHost(); });
        connect(client, &QTcpSocket::disconnected, upstream,
                [upstream] { upstream->disconnectFromHost(); });
        upstream->connectToHost(QHostAddress::LocalHost, quint16(target.port()));
    }

    QTcpServer m_server;
    // In the order the heads were completed, refused requests included.
    QList<QByteArray> m_heads;
};
