#include "upgrade/CDeltaFetch.h"

#include "base/FileSystem.h"
#include "net/CDownloader.h"
#include "upgrade/CChunkCatalogue.h"

#include <QBuffer>
#include <QDir>
#include <QFile>

namespace {

constexpr qint64 kCopyBlock = 1024 * 1024;

// Why a file is fetched whole, after "<path>: fetched whole: ".
constexpr auto kMapUnreadable = "its chunk map cannot be read: %1";
constexpr auto kMapDamaged = "its chunk map is damaged";
constexpr auto kMostChanged = "more than half of it changed";
constexpr auto kLocalUnreadable = "cannot read %1: %2";

} // namespace

CDeltaFetch::CDeltaFetch(CDownloader *downloader, const CChunkCatalogue &catalogue,
                         const File &file, QFile *staging, int &rangesInFlight)
    : m_downloader(downloader), m_catalogue(catalogue), m_file(file), m_staging(staging),
      m_rangesInFlight(rangesInFlight)
{
}

CDeltaFetch::~CDeltaFetch()
{
    Abort();
}

void CDeltaFetch::Abort()
{
    for (const auto &request : m_requests) {
        if (m_downloader != nullptr)
            m_downloader->Abort(request.first);
    }
    m_requests.clear();
    m_rangesInFlight -= m_ownRanges;
    m_ownRanges = 0;
}

CDeltaFetch::Outcome CDeltaFetch::Start()
{
    Ask(Kind::MapHead, m_file.mapUrl, {0, ChunkMap::FirstRead(m_file.size)});
    return Outcome::Pending;
}

void CDeltaFetch::Ask(Kind kind, const QString &url, const DeltaPlan::Range &range)
{
    Request request;
    request.kind = kind;
    request.range = range;
    request.buffer = std::make_unique<QBuffer>();
    request.buffer->open(QIODevice::ReadWrite);
    const quint64 id =
        m_downloader->DownloadRange(url, request.buffer.get(), range.offset, range.length);
    m_requests.emplace(id, std::move(request));
}

CDeltaFetch::Outcome CDeltaFetch::Received(quint64 id)
{
    const auto it = m_requests.find(id);
    if (it == m_requests.end())
        return Outcome::Pending;
    Request request = std::move(it->second);
    m_requests.erase(it);
    // A range answered, well or not, leaves room in the shared count.
    if (request.kind == Kind::Data) {
        --m_ownRanges;
        --m_rangesInFlight;
    }
    if (!m_downloader->Succeeded()) {
        // The server's fault, not the map's: said as it is.
        if (request.kind == Kind::Data ||
            m_downloader->ErrorString() == CDownloader::RangeIgnored())
            return Whole(m_downloader->ErrorString());
        return Whole(QString::fromLatin1(kMapUnreadable).arg(m_downloader->ErrorString()));
    }
    const QByteArray &bytes = request.buffer->buffer();
    switch (request.kind) {
    case Kind::MapHead:
        return ReadHead(request.range, bytes);
    case Kind::MapGroups:
        return ReadGroups(request.range, bytes);
    case Kind::Data:
        m_fetchedBytes += bytes.size();
        return WriteData(request.range, bytes);
    }
    return Outcome::Pending;
}

CDeltaFetch::Outcome CDeltaFetch::ReadHead(const DeltaPlan::Range &range, const QByteArray &bytes)
{
    m_head += bytes;
    const std::optional<qint64> indexSize = ChunkMap::IndexSize(m_head);
    // The rest of an index is asked for only when the file could have one that long.
    if (!indexSize || *indexSize > ChunkMap::MostIndexSize(m_file.size))
        return Whole(QLatin1String(kMapDamaged));
    if (m_head.size() < *indexSize) {
        // Only a map that goes on may be read on.
        if (bytes.size() < range.length || range.offset > 0)
            return Whole(QLatin1String(kMapDamaged));
        Ask(Kind::MapHead, m_file.mapUrl, {m_head.size(), *indexSize - m_head.size()});
        return Outcome::Pending;
    }
    m_index = ChunkMap::ReadIndex(m_head, m_file.mapDigest, m_file.size);
    if (!m_index.why.isEmpty())
        return Whole(m_index.why);

    m_chunks.resize(size_t(m_index.chunkCount));
    std::vector<DeltaPlan::Range> entries;
    for (size_t g = 0; g < m_index.groups.size(); ++g) {
        const ChunkMap::Group &group = m_index.groups[g];
        std::vector<ChunkMap::Chunk> chunks = m_catalogue.FindGroup(group.digest);
        const qint64 entriesSize = qint64(group.chunks) * ChunkMap::kChunkEntrySize;
        if (chunks.empty() && group.entriesAt + entriesSize <= m_head.size()) {
            const auto read =
                ChunkMap::ReadGroup(m_head.mid(int(group.entriesAt), int(entriesSize)), group);
            if (!read)
                return Whole(QLatin1String(kMapDamaged));
            chunks = *read;
        }
        if (chunks.size() == group.chunks) {
            std::copy(chunks.begin(), chunks.end(), m_chunks.begin() + group.firstChunk);
            continue;
        }
        m_missingGroups.push_back(g);
        entries.push_back({group.entriesAt, entriesSize});
    }
    m_head = QByteArray();
    for (const DeltaPlan::Range &groups :
         DeltaPlan::Coalesce(entries, DeltaPlan::kMaxMapGap, DeltaPlan::kMaxRange))
        Ask(Kind::MapGroups, m_file.mapUrl, groups);
    return m_missingGroups.empty() ? PlanData() : Outcome::Pending;
}

CDeltaFetch::Outcome CDeltaFetch::ReadGroups(const DeltaPlan::Range &range, const QByteArray &bytes)
{
    if (bytes.size() != range.length)
        return Whole(QLatin1String(kMapDamaged));
    std::vector<size_t> still;
    for (const size_t g : m_missingGroups) {
        const ChunkMap::Group &group = m_index.groups[g];
        const qint64 size = qint64(group.chunks) * ChunkMap::kChunkEntrySize;
        if (group.entriesAt < range.offset ||
            group.entriesAt + size > range.offset + range.length) {
            still.push_back(g);
            continue;
        }
        const auto read =
            ChunkMap::ReadGroup(bytes.mid(int(group.entriesAt - range.offset), int(size)), group);
        if (!read)
            return Whole(QLatin1String(kMapDamaged));
        std::copy(read->begin(), read->end(), m_chunks.begin() + group.firstChunk);
    }
    m_missingGroups = std::move(still);
    return m_missingGroups.empty() && m_requests.empty() ? PlanData() : Outcome::Pending;
}

CDeltaFetch::Outcome CDeltaFetch::PlanData()
{
    const DeltaPlan::Plan plan = DeltaPlan::Make(
        m_chunks, [this](const ChunkMap::Chunk &chunk) { return m_catalogue.Find(chunk); });
    m_chunks = {};
    if (plan.fetchBytes * 2 > m_file.size)
        return Whole(QLatin1String(kMostChanged));
    if (!m_staging->resize(m_file.size))
        return Failed(
            QStringLiteral("cannot write %1: %2")
                .arg(QDir::toNativeSeparators(m_staging->fileName()), m_staging->errorString()));
    const QString why = CopyLocal(plan.copies);
    if (!why.isEmpty())
        return Whole(why);
    m_dataToAsk.assign(plan.fetches.begin(), plan.fetches.end());
    m_planned = true;
    return AskData();
}

void CDeltaFetch::Resume()
{
    // A file with nothing left to ask has returned its outcome already.
    if (m_planned && !m_dataToAsk.empty())
        AskData();
}

CDeltaFetch::Outcome CDeltaFetch::AskData()
{
    // A file that finds no room is resumed when another file's range is done.
    while (!m_dataToAsk.empty() && m_rangesInFlight < kMaxRangesInFlight) {
        Ask(Kind::Data, m_file.url, m_dataToAsk.front());
        m_dataToAsk.pop_front();
        ++m_ownRanges;
        ++m_rangesInFlight;
    }
    return m_requests.empty() && m_dataToAsk.empty() ? Outcome::Assembled : Outcome::Pending;
}

CDeltaFetch::Outcome CDeltaFetch::WriteData(const DeltaPlan::Range &range, const QByteArray &bytes)
{
    // A shorter answer (the file ends early) leaves a hole the digest check finds.
    if (!m_staging->seek(range.offset) ||
        !FileSystem::WriteAll(*m_staging, bytes.constData(), bytes.size()).isEmpty())
        return Failed(
            QStringLiteral("cannot write %1: %2")
                .arg(QDir::toNativeSeparators(m_staging->fileName()), m_staging->errorString()));
    return AskData();
}

QString CDeltaFetch::CopyLocal(const std::vector<DeltaPlan::Copy> &copies)
{
    QFile source;
    int open = -1;
    QByteArray block;
    for (const DeltaPlan::Copy &copy : copies) {
        if (copy.file != open) {
            source.close();
            source.setFileName(m_catalogue.Path(copy.file));
            // The catalogue only names files it found, yet one may have been replaced since.
            if (FileSystem::Inspect(source.fileName()).kind != FileSystem::Entry::Kind::File)
                return QString::fromLatin1(kLocalUnreadable)
                    .arg(QDir::toNativeSeparators(source.fileName()),
                         QStringLiteral("it is no longer a regular file"));
            if (!source.open(QIODevice::ReadOnly))
                return QString::fromLatin1(kLocalUnreadable)
                    .arg(QDir::toNativeSeparators(source.fileName()), source.errorString());
            open = copy.file;
        }
        if (!source.seek(copy.from) || !m_staging->seek(copy.to))
            return QString::fromLatin1(kLocalUnreadable)
                .arg(QDir::toNativeSeparators(source.fileName()), source.errorString());
        for (qint64 done = 0; done < copy.length;) {
            block = source.read(qMin(kCopyBlock, copy.length - done));
            if (block.isEmpty())
                return QString::fromLatin1(kLocalUnreadable)
                    .arg(QDir::toNativeSeparators(source.fileName()),
                         QStringLiteral("it is shorter than it was"));
            const QString why = FileSystem::WriteAll(*m_staging, block);
            if (!why.isEmpty())
                return why;
            done += block.size();
        }
        m_reusedBytes += copy.length;
    }
    return {};
}

CDeltaFetch::Outcome CDeltaFetch::Whole(const QString &why)
{
    Abort();
    m_why = why;
    return Outcome::Whole;
}

CDeltaFetch::Outcome CDeltaFetch::Failed(const QString &why)
{
    Abort();
    m_why = why;
    return Outcome::Failed;
}
