#include "tools/CMapFolder.h"

#include "base/FileSystem.h"
#include "base/Log.h"
#include "listformat/ChunkMap.h"
#include "tools/ReleaseTools.h"
#include "trust/Sha256.h"

#include <QDir>
#include <QMutexLocker>

namespace {

constexpr auto kCannotRead = "Cannot read %1: %2";

QString Shown(const QString &path)
{
    return Log::Printable(QDir::toNativeSeparators(path));
}

} // namespace

CMapFolder::CMapFolder(const QString &releaseFolder)
    // The same folder the list's paths are relative to, however it was spelt.
    : m_path(QDir(FileSystem::OnDisk(ReleaseTools::CanonicalFolder(releaseFolder)))
                 .absoluteFilePath(QLatin1String(ChunkMap::kFolder)))
{
}

CMapFolder::Digested CMapFolder::Digest(const QString &path, qint64 listedSize)
{
    Digested out;
    if (listedSize < ChunkMap::kMinFileSize) {
        const CSha256::FileDigest digest = CSha256::OfFile(path);
        out.sha256 = digest.digest;
        out.size = digest.size;
        if (digest.digest.isEmpty())
            out.error = QString::fromLatin1(kCannotRead).arg(Shown(path), digest.error);
        return out;
    }
    const ChunkMap::Chunks chunks = ChunkMap::OfFile(path);
    if (!chunks.error.isEmpty()) {
        out.error = QString::fromLatin1(kCannotRead).arg(Shown(path), chunks.error);
        return out;
    }
    out.size = chunks.size;
    // A file that shrank below the size since it was listed is listed as it was read.
    if (chunks.size >= ChunkMap::kMinFileSize) {
        const QByteArray map = ChunkMap::Write(chunks);
        const QByteArray digest = ChunkMap::Digest(map);
        out.error = WriteMap(digest, map);
        if (!out.error.isEmpty())
            return out;
        out.map = digest;
        out.groupBytes.reserve(chunks.groups.size());
        for (const ChunkMap::Group &group : chunks.groups)
            out.groupBytes.push_back(group.bytes);
    }
    out.sha256 = chunks.sha256;
    return out;
}

QString CMapFolder::MakeFolder()
{
    // Called with the mutex held.
    if (m_folderMade || !m_folderError.isEmpty())
        return m_folderError;
    // Maps are never written through a link.
    m_folderError = FileSystem::MakeOwnFolder(m_path);
    m_folderMade = m_folderError.isEmpty();
    return m_folderError;
}

QString CMapFolder::WriteMap(const QByteArray &digest, const QByteArray &map)
{
    {
        QMutexLocker lock(&m_mutex);
        const QString why = MakeFolder();
        if (!why.isEmpty())
            return why;
        // Two files of the same bytes have the same map: one of them writes it.
        if (!m_written.insert(digest).second)
            return {};
    }
    const QString path = m_path + QLatin1Char('/') + ChunkMap::FileName(digest);
    // A release listed again keeps the maps it has: a map once out never changes.
    QByteArray present;
    if (FileSystem::ReadRegularFile(path, map.size() + 1, &present).isEmpty() && present == map)
        return {};
    const QString why = FileSystem::WriteFileWhole(path, map);
    if (!why.isEmpty())
        return FileSystem::CannotWrite(path, why);
    QMutexLocker lock(&m_mutex);
    m_made.append(path);
    return {};
}

QString CMapFolder::Sync()
{
    QMutexLocker lock(&m_mutex);
    return FileSystem::SyncWritten(m_path, m_made);
}
