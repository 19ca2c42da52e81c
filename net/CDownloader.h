#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

class CHttpConnection;
class QIODevice;
class QNetworkAccessManager;
class QNetworkReply;
class QUrl;

// Fetches one URL at a time and hands the finished body to its owner through DataReadyRead.
// http URLs go through a small client of our own that keeps its connection between requests;
// every other scheme goes through Qt's network access manager.
class CDownloader final : public QObject
{
    Q_OBJECT

public:
    explicit CDownloader(QObject *parent = nullptr);
    ~CDownloader() override;
    CDownloader(const CDownloader &) = delete;
    CDownloader &operator=(const CDownloader &) = delete;

    // Starts one GET and returns at once; the reply is always delivered later through
    // DataReadyRead, never from inside this call. With an output device the body is written
    // into it as it arrives (memory stays bounded) and DataReadyRead carries an empty buffer;
    // the device must stay open until then.
    void Download(const QString &url, QIODevice *output = nullptr);

    // Outcome of the reply being delivered; meaningful while DataReadyRead is handled.
    // Success: no network error, a 2xx status, and as many bytes as a Content-Length announced.
    bool Succeeded() const { return m_error.isEmpty(); }
    // Short reason of a failure ("HTTP 404 Not Found", "connection refused", ...); empty on
    // success.
    QString ErrorString() const { return m_error; }

    qint64 BytesReceived() const { return m_bytesReceived; }
    qint64 BytesTotal() const { return m_bytesTotal; }

    // Only small things (the file list) are held whole; files stream into a device. A server
    // that sends gigabytes where a list is expected must not exhaust memory or the text limits.
    static constexpr qint64 kDefaultMaxBodyInMemory = 256 * 1024 * 1024;
    void SetMaxBodyInMemory(qint64 bytes) { m_maxBodyInMemory = bytes; }

signals:
    void DataReadyRead(QByteArray *data);
    void ProgressChanged(qint64 received, qint64 total);

public slots:
    void Read(QNetworkReply *reply);
    void DownloadProgressChanged(qint64 received, qint64 total);

private:
    // What is known of one reply until it is delivered.
    struct Transfer
    {
        // Null: the body is collected in memory.
        QIODevice *output = nullptr;
        // Decided on the first bytes: only a successful response's body goes into the output.
        enum class Sink { Undecided, Memory, Output, Kept } sink = Sink::Undecided;
        qint64 received = 0;
        // The whole body in memory, or the start of a failed response's body.
        QByteArray body;
        QString failure;
        // A progress report went out for this transfer.
        bool reported = false;
    };

    // What either client knows of an ended exchange; Outcome turns it into the result.
    struct Ending
    {
        enum class Break {
            None,
            Refused,
            Closed,
            HostNotFound,
            TimedOut,
            Cancelled,
            NoScheme,
            UnknownScheme,
            Other
        };
        // An HTTP status was to be expected.
        bool http = false;
        // 0: no status arrived.
        int status = 0;
        QString reason;
        QString location;
        // The announced Content-Length; -1 without one.
        qint64 length = -1;
        Break broke = Break::None;
        // The host, the scheme or the whole reason, as broke needs.
        QString detail;
    };

    void DownloadHttp(const QUrl &url, QIODevice *output);
    CHttpConnection *IdleConnection(const QUrl &url);
    void ReceiveHttpBody(CHttpConnection *connection, const char *data, qint64 size);
    void FinishHttp(CHttpConnection *connection);
    void Deliver(Transfer transfer, const Ending &ending);
    bool TakeAvailable(QNetworkReply *reply, Transfer &transfer);
    bool Take(Transfer &transfer, const char *data, qint64 size);
    static bool WriteChunk(Transfer &transfer, const char *data, qint64 size);
    static Transfer::Sink ChooseSink(const Transfer &transfer, int status, bool http);
    static QString CannotWrite(const QIODevice *output, const QString &reason);
    static Ending EndingOf(const QNetworkReply *reply);
    static Ending EndingOf(const CHttpConnection *connection);
    static QString Outcome(const Ending &ending, qint64 received);

    QByteArray m_data;
    QNetworkReply *m_reply = nullptr;
    qint64 m_bytesReceived = 0;
    qint64 m_bytesTotal = 0;
    QNetworkAccessManager *m_manager = nullptr;
    QString m_error;
    // Keyed by the reply or the HTTP connection that carries the transfer.
    QHash<const QObject *, Transfer> m_transfers;
    // Usually one; more only while several requests overlap.
    QList<CHttpConnection *> m_connections;
    // Reused for every chunk read from a reply, so streaming allocates nothing per chunk.
    QByteArray m_chunk;
    bool m_inDownload = false;
    qint64 m_maxBodyInMemory = kDefaultMaxBodyInMemory;
};
