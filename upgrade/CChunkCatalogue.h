#pragma once

#include "listformat/ChunkMap.h"
#include "upgrade/DeltaPlan.h"

#include <QString>

#include <atomic>
#include <optional>
#include <vector>

// The chunks of the installation's files, so that a new file is assembled from any installed
// file that holds some of its bytes, not only from the one at its own path. Kept beside the
// installation's state; a file is read and cut again only when its size or time changed.
// What the catalogue says is a hint: the assembled file is proved by its digest.
class CChunkCatalogue final
{
public:
    static constexpr auto kFileName = ".tarvonix-chunks";

    // appDir: the installation; the current directory while an upgrade runs.
    explicit CChunkCatalogue(const QString &appDir);

    // Reads the kept catalogue, walks the installation (no links, none of the updater's own
    // files) and cuts every file of ChunkMap::kMinFileSize or more that the kept catalogue
    // does not know at its size and time. Writes the catalogue back when it changed, and
    // returns why it could not; empty when it could or need not.
    // It may run on a thread of its own: it logs nothing, and once *stop is set (from another
    // thread) it ends early, keeping and writing nothing.
    QString Build(const std::atomic<bool> *stop = nullptr);

    std::optional<DeltaPlan::Source> Find(const ChunkMap::Chunk &chunk) const;
    // The chunks of a group that an installed file holds whole; empty when none does.
    std::vector<ChunkMap::Chunk> FindGroup(const QByteArray &digest) const;
    // The installed file a source names.
    QString Path(int file) const;
    // How many files and chunks are known, for the log.
    int FileCount() const { return int(m_files.size()); }
    qint64 ChunkCount() const { return qint64(m_chunks.size()); }

private:
    struct File
    {
        QString path;
        qint64 size = 0;
        qint64 mtimeNs = 0;
        std::vector<ChunkMap::Chunk> chunks;
        std::vector<ChunkMap::Group> groups;
    };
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

    std::vector<File> Load() const;
    // Why the catalogue could not be written; empty when it was.
    QString Save() const;
    void Index();

    QString m_appDir;
    std::vector<File> m_files;
    std::vector<ChunkAt> m_chunks; // sorted by hash and length
    std::vector<GroupAt> m_groups; // sorted by digest
};
