#pragma once

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <set>
#include <vector>

// The release's folder of chunk maps, which the list writer fills while it hashes the files:
// every file large enough gets its map, named by the map's digest. Safe to use from every
// thread of the writer's pool.
class CMapFolder final
{
public:
    // releaseFolder: the folder the list is written for; the maps go into its hidden folder.
    explicit CMapFolder(const QString &releaseFolder);

    // What the writer needs for one entry.
    struct Digested
    {
        QByteArray sha256; // empty when the file could not be read or its map not written
        qint64 size = 0;   // the bytes hashed
        QByteArray map;    // the digest of the file's map; empty for a file too small for one
        std::vector<qint64> groupBytes; // the bytes of each group of the map, in order
        bool compressed = false;        // its compressed form is written (the mark "z")
        QString error;                  // "Cannot read <path>: …" or "Cannot write <path>: …"
    };

    // The file's digest, and for a file of ChunkMap::kMinFileSize bytes or more its map,
    // written unless the same map is there already. listedSize: as the listing found it.
    Digested Digest(const QString &path, qint64 listedSize);

    // The maps this run wrote, on the disk: done before the list that names them is put in
    // place, so that no list is ever seen without its maps, not even after a power cut.
    // Empty, or the "Cannot write" line.
    QString Sync();

    const QString &Path() const { return m_path; }

private:
    // Empty, or the "Cannot write" line.
    QString WriteMap(const QByteArray &digest, const QByteArray &map);
    QString MakeFolder();

    QString m_path;
    QMutex m_mutex;
    bool m_folderMade = false;
    QString m_folderError;
    std::set<QByteArray> m_written; // maps written, or being written, by this run
    QStringList m_made;             // the files of the maps this run wrote
};
