#pragma once

#include <QByteArray>
#include <QPointer>
#include <QString>

#include <memory>

class CDownloader;
class QFile;

// One file made from the installed file of its path and a published binary patch: the patch
// (a zstd frame whose prefix is the installed file's bytes) is fetched whole into the staging
// folder, then decoded into the staging file; the caller proves the result by the list's
// SHA-256, and fetches the file by its other ways when anything fails.
//
// One request per file, in place of the file's own, streamed to the disk like a whole file:
// it counts against the files in flight as a whole file does. The patch's body is bound by the
// listed size (MostPatchSize), never by what the server announces, and like every transfer it
// ends on the downloader's stall timeout, never as a wait.
//
// Memory while a patch is applied: the installed file, the patch and the staging file are
// mapped, not read into memory, and decoded in one pass into the mapped staging file, so the
// decoder needs no window buffer of its own; beyond the mapped pages (the file system's cache,
// given back under pressure) only the decoder's context, about 200 KiB, is allocated.
class CPatchFetch final
{
public:
    struct File
    {
        QString path;          // as the list names it
        QString url;           // of the patch
        QString installedPath; // the installed file the patch starts from
        QString patchPath;     // where the patch is kept in the staging folder
        qint64 size = 0;       // of the new file, as listed
    };

    CPatchFetch(CDownloader *downloader, const File &file);
    // Ends the request if it is still in flight and removes the patch.
    ~CPatchFetch();
    CPatchFetch(const CPatchFetch &) = delete;
    CPatchFetch &operator=(const CPatchFetch &) = delete;

    // Starts the request; its id, or 0 with Why() set when the patch file cannot be made.
    quint64 Start();
    // The request is delivered: the patch is decoded into staging (open for writing, empty),
    // which stays open. Empty when staging holds the patched bytes; else why the patch is not
    // used, and staging may hold anything.
    QString Apply(QFile *staging);
    const QString &Why() const { return m_why; }
    // The patch's bytes, once applied.
    qint64 FetchedBytes() const { return m_fetchedBytes; }

    // The most bytes a patch to a file of this size may have: zstd's bound for the file
    // stored uncompressed, and the frame's header.
    static qint64 MostPatchSize(qint64 size);

private:
    QString Decode(QFile *staging, QFile &patch);

    QPointer<CDownloader> m_downloader;
    File m_file;
    std::unique_ptr<QFile> m_patch;
    quint64 m_id = 0;
    QString m_why;
    qint64 m_fetchedBytes = 0;
};
