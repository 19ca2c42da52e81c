#include "upgrade/CChunkCatalogue.h"

#include "base/FileSystem.h"
#include "upgrade/FaultPoint.h"
#include "upgrade/InstalledFiles.h"
#include "upgrade/Installer.h"

#include <QDir>
#include <QDirIterator>
#include <QHash>
#include <QtEndian>

#include <algorithm>
#include <iterator>
#include <numeric>

namespace {

constexpr char kMagic[] = "TVXCAT02";
constexpr int kMagicSize = 8;
// A large installation's catalogue is tens of megabytes; anything beyond is no catalogue.
constexpr qint64 kMaxCatalogueBytes = 512LL * 1024 * 1024;
constexpr int kMaxPathBytes = 64 * 1024;

// Reads a catalogue written by Save; any fault ends the reading with what was read whole.
class Reader
{
public:
    explicit Reader(const QByteArray &bytes) : m_bytes(bytes) {}

    bool Has(qint64 size) const { return m_at + size <= m_bytes.size(); }
    quint32 U32()
    {
        const quint32 value = qFromLittleEndian<quint32>(m_bytes.constData() + m_at);
        m_at += 4;
        return value;
    }
    quint64 U64()
    {
        const quint64 value = qFromLittleEndian<quint64>(m_bytes.constData() + m_at);
        m_at += 8;
        return value;
    }
    QByteArray Bytes(int size)
    {
        const QByteArray value = m_bytes.mid(int(m_at), size);
        m_at += size;
        return value;
    }

private:
    const QByteArray &m_bytes;
    qint64 m_at = 0;
};

void PutU32(QByteArray &out, quint32 value)
{
    char bytes[4];
    qToLittleEndian(value, bytes);
    out.append(bytes, 4);
}

void PutU64(QByteArray &out, quint64 value)
{
    char bytes[8];
    qToLittleEndian(value, bytes);
    out.append(bytes, 8);
}

QString Relative(const QString &walked)
{
    return walked.startsWith(QLatin1String("./")) ? walked.mid(2) : walked;
}

} // namespace

CChunkCatalogue::CChunkCatalogue(const QString &appDir) : m_appDir(appDir) {}

QString CChunkCatalogue::Build(const std::atomic<bool> *stop)
{
    FaultPoint::Reach("catalogue");
    const auto stopped = [stop] { return stop != nullptr && *stop; };
    std::vector<File> kept = Load();
    QHash<QString, size_t> keptAt;
    for (size_t i = 0; i < kept.size(); ++i)
        keptAt.insert(kept[i].path, i);

    bool changed = false;
    CInstalledFiles installed;
    const QDir root(m_appDir);
    QDirIterator walk(m_appDir, QDir::Files | QDir::Hidden | QDir::NoSymLinks | QDir::System,
                      QDirIterator::Subdirectories);
    while (walk.hasNext() && !stopped()) {
        const QString path = Relative(root.relativeFilePath(walk.next()));
        if (Installer::IsOwnName(path) || walk.fileInfo().isSymLink())
            continue;
        const FileSystem::Entry entry = FileSystem::Inspect(root.filePath(path));
        if (entry.kind != FileSystem::Entry::Kind::File || entry.size < ChunkMap::kMinFileSize)
            continue;
        const CInstalledFiles::Status status = installed.Stat(root.filePath(path));
        const auto known = keptAt.constFind(path);
        if (known != keptAt.constEnd() && kept[*known].size == status.size &&
            kept[*known].mtimeNs == status.mtimeNs) {
            m_files.push_back(std::move(kept[*known]));
            continue;
        }
        ChunkMap::Chunks chunks =
            ChunkMap::OfFile(root.filePath(path), ChunkMap::FileDigest::Skip, stop);
        changed = true;
        if (!chunks.error.isEmpty())
            continue;
        File file;
        file.path = path;
        file.size = chunks.size;
        file.mtimeNs = status.mtimeNs;
        file.chunks = std::move(chunks.chunks);
        file.groups = std::move(chunks.groups);
        m_files.push_back(std::move(file));
    }
    if (stopped()) {
        m_files.clear();
        return {};
    }
    QString notKept;
    if (changed || m_files.size() != kept.size())
        notKept = Save();
    Index();
    return notKept;
}

std::optional<DeltaPlan::Source> CChunkCatalogue::Find(const ChunkMap::Chunk &chunk) const
{
    const auto at = std::lower_bound(m_chunks.begin(), m_chunks.end(), chunk,
                                     [](const ChunkAt &known, const ChunkMap::Chunk &wanted) {
                                         return known.hash != wanted.hash
                                                    ? known.hash < wanted.hash
                                                    : known.length < wanted.length;
                                     });
    if (at == m_chunks.end() || at->hash != chunk.hash || at->length != chunk.length)
        return std::nullopt;
    return DeltaPlan::Source{at->file, at->offset};
}

QString CChunkCatalogue::Path(int file) const
{
    return QDir(m_appDir).filePath(m_files.at(size_t(file)).path);
}

std::vector<ChunkMap::Chunk> CChunkCatalogue::FindGroup(const QByteArray &digest) const
{
    const auto at = std::lower_bound(
        m_groups.begin(), m_groups.end(), digest,
        [](const GroupAt &known, const QByteArray &wanted) { return known.digest < wanted; });
    if (at == m_groups.end() || at->digest != digest)
        return {};
    const std::vector<ChunkMap::Chunk> &chunks = m_files[size_t(at->file)].chunks;
    return {chunks.begin() + at->firstChunk, chunks.begin() + at->firstChunk + at->chunks};
}

std::vector<CChunkCatalogue::File> CChunkCatalogue::Load() const
{
    QByteArray bytes;
    std::vector<File> files;
    if (!FileSystem::ReadRegularFile(QDir(m_appDir).filePath(QLatin1String(kFileName)),
                                     kMaxCatalogueBytes, &bytes)
             .isEmpty() ||
        !bytes.startsWith(QByteArray(kMagic, kMagicSize)))
        return files;
    Reader reader(bytes);
    reader.Bytes(kMagicSize);
    if (!reader.Has(4))
        return files;
    const quint32 count = reader.U32();
    for (quint32 i = 0; i < count; ++i) {
        if (!reader.Has(4))
            break;
        const quint32 pathBytes = reader.U32();
        if (pathBytes > quint32(kMaxPathBytes) || !reader.Has(pathBytes + 8 + 8 + 4 + 4))
            break;
        File file;
        file.path = QString::fromUtf8(reader.Bytes(int(pathBytes)));
        file.size = qint64(reader.U64());
        file.mtimeNs = qint64(reader.U64());
        const quint32 chunkCount = reader.U32();
        const quint32 groupCount = reader.U32();
        if (!reader.Has(qint64(chunkCount) * ChunkMap::kChunkEntrySize +
                        qint64(groupCount) * ChunkMap::kIndexEntrySize))
            break;
        file.chunks.reserve(chunkCount);
        for (quint32 c = 0; c < chunkCount; ++c) {
            const quint32 length = reader.U32();
            file.chunks.push_back({length, reader.U64()});
        }
        qint64 firstChunk = 0;
        qint64 offset = 0;
        bool sound = true;
        for (quint32 g = 0; g < groupCount; ++g) {
            ChunkMap::Group group;
            group.chunks = reader.U32();
            group.bytes = reader.U32();
            group.digest = reader.Bytes(ChunkMap::kGroupDigestSize);
            group.firstChunk = firstChunk;
            group.offset = offset;
            firstChunk += group.chunks;
            offset += group.bytes;
            file.groups.push_back(group);
        }
        const qint64 chunkBytes = std::accumulate(
            file.chunks.begin(), file.chunks.end(), qint64(0),
            [](qint64 sum, const ChunkMap::Chunk &chunk) { return sum + chunk.length; });
        // Groups must cover the chunks, and the chunks the file.
        sound = firstChunk == qint64(chunkCount) && offset == file.size && chunkBytes == file.size;
        if (sound)
            files.push_back(std::move(file));
    }
    return files;
}

QString CChunkCatalogue::Save() const
{
    QByteArray out(kMagic, kMagicSize);
    PutU32(out, quint32(m_files.size()));
    for (const File &file : m_files) {
        const QByteArray path = file.path.toUtf8();
        PutU32(out, quint32(path.size()));
        out += path;
        PutU64(out, quint64(file.size));
        PutU64(out, quint64(file.mtimeNs));
        PutU32(out, quint32(file.chunks.size()));
        PutU32(out, quint32(file.groups.size()));
        for (const ChunkMap::Chunk &chunk : file.chunks) {
            PutU32(out, chunk.length);
            PutU64(out, chunk.hash);
        }
        for (const ChunkMap::Group &group : file.groups) {
            PutU32(out, group.chunks);
            PutU32(out, group.bytes);
            out += group.digest;
        }
    }
    // Only a hint: lost in a crash, it is made again.
    return FileSystem::WriteFileWhole(QDir(m_appDir).filePath(QLatin1String(kFileName)), out);
}

void CChunkCatalogue::Index()
{
    m_chunks.clear();
    m_groups.clear();
    for (size_t f = 0; f < m_files.size(); ++f) {
        const File &file = m_files[f];
        qint64 offset = 0;
        for (const ChunkMap::Chunk &chunk : file.chunks) {
            m_chunks.push_back({chunk.hash, chunk.length, int(f), offset});
            offset += chunk.length;
        }
        std::transform(file.groups.begin(), file.groups.end(), std::back_inserter(m_groups),
                       [f](const ChunkMap::Group &group) {
                           return GroupAt{group.digest, int(f), group.firstChunk, group.chunks};
                       });
    }
    std::sort(m_chunks.begin(), m_chunks.end(), [](const ChunkAt &a, const ChunkAt &b) {
        return a.hash != b.hash ? a.hash < b.hash : a.length < b.length;
    });
    std::sort(m_groups.begin(), m_groups.end(),
              [](const GroupAt &a, const GroupAt &b) { return a.digest < b.digest; });
}
