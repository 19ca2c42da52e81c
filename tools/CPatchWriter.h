#pragma once

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVector>

#include <map>
#include <vector>

// The binary patches of a release: for each listed file that changed since an older release,
// a zstd frame that turns the older release's file of the same path into it (the older bytes
// as the frame's prefix), named by both digests (ReleaseObjects::PatchPath). A file renamed
// or moved between the releases gets none. Written on the writer's pool, after the files are
// hashed and before the list is put in place.
class CPatchWriter final
{
public:
    // releaseFolder: the folder the list is written for; previous: older releases' folders,
    // newest first.
    CPatchWriter(const QString &releaseFolder, const QStringList &previous);

    // Lists the older releases' files. Empty, or "Cannot read <folder>: <reason>".
    QString ReadPrevious();

    struct Target
    {
        QString relative; // as the list names it
        QString path;     // where the writer read it
        QByteArray sha256;
        qint64 size = 0;
    };
    // The patch sources of each target, in its order: the first FileList::kPatchSourceSize
    // bytes of each older file's SHA-256 in hex, newest release first, at most
    // FileList::kMaxPatchSources. Empty lists, with *error set to the "Cannot write" line,
    // when a patch could not be written.
    QVector<QStringList> Write(const QVector<Target> &targets, QString *error);

    // The patches this run wrote, on the disk; before the list that names them is put in
    // place. Empty, or the "Cannot write" line.
    QString Sync();

    // The zstd level for patches of this many new bytes in all: the highest that keeps a
    // release's patches within a few minutes on two cores (measured on compiled libraries).
    static int LevelFor(qint64 totalBytes);
    // The bytes a patch may have at most: one that is not much smaller than the file saves
    // too little to be worth an older file's read and a decoder's memory.
    static qint64 MostPatchSize(qint64 newSize);
    // The largest file a patch can be made from or to: its window must hold all of it.
    static qint64 MostFileSize();

private:
    struct Job
    {
        int target = 0;
        int release = 0; // index into the previous releases, newest first
        QString oldPath;
        QByteArray oldSha256;
    };
    struct Done
    {
        QByteArray oldSha256; // empty: no patch
        QString error;        // "Cannot write …": fails the list
    };
    Done Make(const Job &job, const Target &target, int level);
    QString MakeFolder();

    QString m_path; // the release's patch folder
    QStringList m_previous;
    // Per older release: relative path -> the file as listed there.
    std::vector<std::map<QString, QString>> m_files;
    QMutex m_mutex;
    QStringList m_made; // the patches this run wrote
};
