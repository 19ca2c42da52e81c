#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>
#include <QString>

class QTcpSocket;
class QUrl;

// One HTTP/1.1 client connection: one GET at a time, the response parsed from the socket's
// buffer, the connection kept open for the next request to the same server.
class CHttpConnection final : public QObject
{
    Q_OBJECT

public:
    // Bounds what the socket holds while the receiver of the body is slower than the network.
    static constexpr qint64 kReadBufferSize = 1024 * 1024;

    using SocketError = QAbstractSocket::SocketError;

    // The final response's head; status 0 until a complete head has arrived.
    struct Head
    {
        int status = 0;
        QByteArray reason;
        QByteArray location;
        // Content-Length; -1 when the body is chunked or runs until the close.
        qint64 length = -1;
    };

    // Why an exchange did not end with a complete response.
    struct Failure
    {
        enum class Kind { None, Socket, Protocol } kind = Kind::None;
        SocketError socketError = QAbstractSocket::UnknownSocketError;
        // The socket's own message, or what was wrong with the response.
        QString text;
    };

    explicit CHttpConnection(QObject *parent = nullptr);
    ~CHttpConnection() override;
    CHttpConnection(const CHttpConnection &) = delete;
    CHttpConnection &operator=(const CHttpConnection &) = delete;

    // The request sent for url: request line with path and query, Host, nothing else.
    static QByteArray Request(const QUrl &url);

    // Sends a GET for url (a valid http URL with a host), over the open connection when it
    // leads to the same host and port. Finished follows, in rare cases from inside this call.
    void Get(const QUrl &url);
    // Drops the exchange in progress with its connection; nothing more is reported of it.
    void Abort();

    bool IsBusy() const { return m_state != State::Idle; }
    const QString &Host() const { return m_host; }
    quint16 Port() const { return m_port; }
    const Head &ResponseHead() const { return m_head; }
    const Failure &ExchangeFailure() const { return m_failure; }

signals:
    // Body bytes as they arrive, framing removed; the pointer is valid during the call only.
    void BodyReceived(const char *data, qint64 size);
    // The exchange has ended: with a complete response, or with ExchangeFailure() set.
    void Finished();

private:
    enum class State {
        Idle,
        Connecting,
        StatusLine,
        Headers,
        Body,
        ChunkSize,
        ChunkData,
        ChunkEnd,
        Trailers
    };
    enum class Framing { None, Length, Chunked, UntilClose };

    void Connect();
    void SendRequest();
    void DropSocket();
    void OnConnected();
    void OnReadyRead();
    void OnError(SocketError error);
    void OnClosed();
    void Parse();
    bool Step();
    qint64 ReadLine();
    bool ReadBody();
    bool ParseStatusLine(const QByteArray &line);
    bool ParseHeaderLine(const QByteArray &line);
    bool CommitField();
    bool EndOfHead();
    bool ParseChunkSize(const QByteArray &line);
    bool ParseTrailerLine(const QByteArray &line);
    bool CountHeadBytes(qint64 size);
    void Complete();
    void Fail(Failure::Kind kind, SocketError error, const QString &text);
    bool Malformed(const QString &why);
    QString Where() const;

    QTcpSocket *m_socket = nullptr;
    QString m_host;
    quint16 m_port = 0;
    QByteArray m_request;
    State m_state = State::Idle;
    // Bumped by every Get and Abort, so a loop that emitted a signal notices a new exchange.
    quint64 m_exchange = 0;
    // The request went out on a connection that had served one before: one retry is allowed.
    bool m_reused = false;
    bool m_responseStarted = false;

    // The head being parsed; interim (1xx) heads are parsed and forgotten.
    int m_status = 0;
    bool m_http10 = false;
    QByteArray m_reason;
    QByteArray m_fieldName;
    QByteArray m_fieldValue;
    QByteArray m_location;
    QByteArray m_codings;
    qint64 m_length = -1;
    bool m_closeToken = false;
    bool m_keepAliveToken = false;
    qint64 m_headBytes = 0;

    Head m_head;
    Failure m_failure;
    Framing m_framing = Framing::None;
    bool m_keepAlive = false;
    // Bytes still due of the body (Length) or of the current chunk.
    qint64 m_remaining = 0;
    QByteArray m_line;
    // Reused for every body read.
    QByteArray m_buffer;
};
