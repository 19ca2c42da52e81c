#pragma once

#include <QIODevice>
#include <QString>

class QFile;
struct ZSTD_DCtx_s;

// The compressed form of a file (FrameIndex), decompressed into the staging file as its bytes
// arrive: the index's skippable frame is skipped, every frame is decoded in turn. It takes no
// more than the listed size of output, and a frame's window no larger than a frame may hold
// (FrameIndex::kMaxFrameBytes), so that its memory is that window and two blocks of zstd's
// streaming size (about 2.3 MiB together) whatever the form claims.
class CCompressedSink final : public QIODevice
{
public:
    // staging: open for writing, empty; it stays the caller's. listedSize: the output's bound.
    CCompressedSink(QFile *staging, qint64 listedSize);
    ~CCompressedSink() override;
    CCompressedSink(const CCompressedSink &) = delete;
    CCompressedSink &operator=(const CCompressedSink &) = delete;

    // Why the bytes written so far cannot be the form of the file; empty while they can.
    const QString &Error() const { return m_error; }
    // Once the body is in: empty when it ended where a frame ends and gave exactly the listed
    // size, else why not.
    QString Finish() const;

    // The most bytes a compressed form of a file of listedSize bytes may take: its index for
    // as many frames as the file can have groups, and zstd's bound for its bytes.
    static qint64 MostBody(qint64 listedSize);

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 length) override;

private:
    // Keeps the first reason; -1 for the writer.
    qint64 Fail(const QString &why);

    QFile *m_staging = nullptr;
    qint64 m_listedSize = 0;
    qint64 m_produced = 0;
    ZSTD_DCtx_s *m_context = nullptr;
    size_t m_lastHint = 1; // zstd's: 0 once a frame is whole and every byte of it given out
    QByteArray m_out;
    QString m_error;
};
