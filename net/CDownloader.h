#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

class QIODevice;
class QNetworkAccessManager;
class QNetworkReply;

// Fetches one URL at a time and hands the finished body to its owner through DataReadyRead.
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
    };

    bool TakeAvailable(QNetworkReply *reply, Transfer &transfer);
    bool TakeIntoMemory(QNetworkReply *reply, Transfer &transfer);
    bool WriteChunk(Transfer &transfer, qint64 size);
    static Transfer::Sink ChooseSink(const QNetworkReply *reply, const Transfer &transfer);
    static QString CannotWrite(const QIODevice *output, const QString &reason);
    static QString Outcome(const QNetworkReply *reply, qint64 received);
    static QString NetworkFailure(const QNetworkReply *reply, qint64 received);

    QByteArray m_data;
    QNetworkReply *m_reply = nullptr;
    qint64 m_bytesReceived = 0;
    qint64 m_bytesTotal = 0;
    QNetworkAccessManager *m_manager = nullptr;
    QString m_error;
    QHash<QNetworkReply *, Transfer> m_transfers;
    // Reused for every streamed chunk, so streaming allocates nothing per chunk.
    QByteArray m_chunk;
    bool m_inDownload = false;
};
