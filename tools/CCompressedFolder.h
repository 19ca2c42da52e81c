#pragma once

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QThreadPool>

#include <vector>

// The release's folder of compressed forms (ReleaseObjects::CompressedPath), which the list
// writer fills while it hashes the files: every listed file gets its form, unless compression
// saves too little to be worth a request. Safe to use from every thread of the writer's pool.
class CCompressedFolder final
{
public:
    // releaseFolder: the folder the list is written for; the forms go into its hidden folder.
    // releaseBytes: the listed files' bytes together, which choose the level.
    CCompressedFolder(const QString &releaseFolder, qint64 releaseBytes);

    // Frames hold whole groups of the chunk map up to this many bytes (one group may be up to
    // FrameIndex::kMaxFrameBytes alone): smaller frames make a changed group cheaper to fetch,
    // larger ones compress better; at this size the frames of a compiled library take 3 %
    // more than the whole file in one, at 128 KiB 8 to 10 % more.
    static constexpr qint64 kFrameTarget = 1024 * 1024;
    // A form is written only when it saves at least 1/kLeastSaving of the file's bytes: less
    // would rarely pay for the fallback an unreadable form costs.
    static constexpr qint64 kLeastSaving = 32;

    // Level 19 compresses a compiled library's frames 10 % smaller than level 12, at a fifth
    // of the speed: on this 2-core machine a 200 MB library took 83 s at 19, and 353 MB of
    // libraries 28 s at 12 (maps included). A release up to kFullLevelBytes is compressed at
    // 19 whole (under 2 minutes); in a larger one only files up to kFullLevelFile are, the
    // others at kLargeLevel, so that a 1 GiB release takes about 80 s rather than 7 minutes.
    static constexpr qint64 kFullLevelBytes = 256 * 1024 * 1024;
    static constexpr qint64 kFullLevelFile = 1024 * 1024;
    static constexpr int kFullLevel = 19;
    static constexpr int kLargeLevel = 12;
    // The zstd level a file of fileSize bytes in a release of releaseBytes is compressed with.
    static int LevelFor(qint64 fileSize, qint64 releaseBytes);
    // Which consecutive groups each frame covers (or, without groups, how many raw bytes).
    static std::vector<qint64> FramePlan(qint64 fileSize, const std::vector<qint64> &groupBytes);

    struct Written
    {
        bool marked = false; // the form is there: the entry gets its "z"
        QString error;       // "Cannot read <path>: …" or "Cannot write <path>: …"
    };
    // Writes the compressed form of the file at path, whose bytes have the SHA-256 and size
    // given (as the writer hashed them) and whose map has groups of groupBytes (empty without
    // a map). A form already there is kept: it is named by its content.
    Written Write(const QString &path, const QByteArray &sha256, qint64 size,
                  const std::vector<qint64> &groupBytes);

    // The forms this run wrote, on the disk, before the list that names them is put in place.
    // Empty, or the "Cannot write" line.
    QString Sync();

    const QString &Path() const { return m_path; }

private:
    QString MakeFolder();
    // One zstd frame of raw's bytes; empty when zstd fails.
    static QByteArray CompressFrame(const QByteArray &raw, int level);

    QString m_path;
    qint64 m_releaseBytes = 0;
    // Frames of one large file are compressed side by side here.
    QThreadPool m_framePool;
    QMutex m_mutex;
    bool m_folderMade = false;
    QString m_folderError;
    QStringList m_made; // the forms this run wrote
};
