#pragma once

#include "listformat/ChunkMap.h"
#include "upgrade/DeltaPlan.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <optional>
#include <vector>

// The chunks of the installation's files, so that a new file is assembled from any installed
// file that holds some of its bytes, not only from the one at its own path. Kept beside the
// installation's state; a file is read and cut again only when its size or time changed.
// What the catalogue says is a hint: the assembled file is proved by its digest. Anyone who
// can write the installation can write the catalogue, so it is read as data from anyone: a
// file's entry is used only when its chunks are the chunker's and add up to its groups and its
// size, and each group's digest is taken again from its chunks, so that a group found here
// holds exactly the chunks of the map's group of that digest (and no more bytes than the file).
class CChunkCatalogue final
{
public:
    static constexpr auto kFileName = ".tarvonix-chunks";
    // No catalogue is read beyond this, nor beyond what the installation's files could need.
    static constexpr qint64 kMaxBytes = 128LL * 1024 * 1024;

    struct File
    {
        QString path;
        qint64 size = 0;
        qint64 mtimeNs = 0;
        std::vector<ChunkMap::Chunk> chunks;
        std::vector<ChunkMap::Group> groups;
    };
    struct Parsed
    {
        std::vector<File> files; // the entries that hold up, in the catalogue's order
        QStringList dropped;     // a line for each entry left out, or for the whole catalogue
    };
    // A catalogue's bytes, checked: no files, no globals; memory in proportion to the bytes.
    static Parsed Parse(const QByteArray &bytes);
    // The bytes of a catalogue of files, as Parse reads them back.
    static QByteArray Serialize(const std::vector<File> &files);
    // The most bytes a catalogue of one file of size bytes, named by pathBytes bytes, can take.
    static qint64 MostEntryBytes(qint64 pathBytes, qint64 size);

    // appDir: the installation; the current directory while an upgrade runs.
    explicit CChunkCatalogue(const QString &appDir);

    // The files whose chunks may serve an upgrade: those the new list's entry lines name, then
    // those of the last list accepted (kept in appDir), each once. Nothing else in the
    // installation (a user's documents, say) is ever read or recorded.
    static QStringList ListedNames(const QStringList &entryLines, const QString &appDir);

    // Removes a catalogue an older version wrote, which may name any file of the folder, before
    // anything else reads it. The line to log when there was one; empty otherwise.
    static QString DropOlder(const QString &appDir);

    // Reads the kept catalogue and cuts every file of names (relative to the installation;
    // plain files of ChunkMap::kMinFileSize or more, no links, none of the updater's own) that
    // the kept catalogue does not know at its size and time. Entries of other names are
    // dropped. Writes the catalogue back when it changed, and returns why it could not; empty
    // when it could or need not.
    // It may run on a thread of its own: it logs nothing, and once *stop is set (from another
    // thread) it ends early, keeping and writing nothing. What it found wrong in the kept
    // catalogue waits in Dropped, for the log.
    QString Build(const QStringList &names, const std::atomic<bool> *stop = nullptr);
    const QStringList &Dropped() const { return m_dropped; }

    std::optional<DeltaPlan::Source> Find(const ChunkMap::Chunk &chunk) const;
    // The chunks of a group that an installed file holds whole; empty when none does.
    std::vector<ChunkMap::Chunk> FindGroup(const QByteArray &digest) const;
    // The installed file a source names.
    QString Path(int file) const;
    // A file's path relative to the installation, as a list names it.
    const QString &Name(int file) const;
    // How many files and chunks are known, for the log.
    int FileCount() const { return int(m_files.size()); }
    qint64 ChunkCount() const { return qint64(m_chunks.size()); }

private:
    struct ChunkAt
    {
        quint64 hash = 0;
        quint32 length = 0;
        int file = 0;
        qint64 offset = 0;
    };
    struct GroupAt
    {
        QByteArray digest;
        int file = 0;
        qint64 firstChunk = 0;
        quint32 chunks = 0;
    };

    // The kept catalogue, read only when it is no larger than limit.
    Parsed Load(qint64 limit, bool *shared) const;
    // Why the catalogue could not be written; empty when it was. It is made owner-only: it
    // names the installation's files and what they hold.
    QString Save() const;
    void Index();

    QString m_appDir;
    QStringList m_dropped;
    std::vector<File> m_files;
    std::vector<ChunkAt> m_chunks; // sorted by hash and length
    std::vector<GroupAt> m_groups; // sorted by digest
};
