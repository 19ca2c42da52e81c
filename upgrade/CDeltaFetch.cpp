#include "upgrade/CDeltaFetch.h"

#include "base/FileSystem.h"
#include "base/Log.h"
#include "net/CDownloader.h"
#include "upgrade/CBoundedBuffer.h"
#include "upgrade/CChunkCatalogue.h"
#include "upgrade/CompressedFrames.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <iterator>

namespace {

constexpr qint64 kCopyBlock = 1024 * 1024;

// Why a file is fetched whole, after "<path>: fetched whole: ".
constexpr auto kMapUnreadable = "its chunk map cannot be read: %1";
constexpr auto kMapDamaged = "its chunk map is damaged";
constexpr auto kMostChanged = "more than half of it changed";
constexpr auto kMostNew = "less than half of it is in the installation";
constexpr auto kTooLong = "the server sent more than the %1 bytes asked for";
constexpr auto kEncodedMap = "it came encoded (%1)";
constexpr auto kFormUnreadable = "its compressed form cannot be read: %1";
constexpr auto kFormCheaper = "its compressed form costs fewer bytes than its changes";
constexpr auto kShortRead = "the server sent %1 of the %2 bytes asked for";
// "<path>: fetched as raw ranges: its compressed form cannot be read: <why>", or the index's
// own reason.
constexpr auto kRawRanges = "%1: fetched as raw ranges: %2";
// Why the upgrade stops, after "<path>: ".
constexpr auto kStalled =
    "the transfer by chunk map has work left and nothing in flight (a fault of the updater)";
constexpr auto kLocalUnreadable = "cannot read %1: %2";

} // namespace

CDeltaFetch::CDeltaFetch(CDownloader *downloader, const CChunkCatalogue &catalogue,
                         const File &file, QFile *staging, int &requestsInFlight)
    : m_downloader(downloader), m_catalogue(catalogue), m_file(file), m_staging(staging),
      m_gatherGroups([](const std::vector<DeltaPlan::Range> &entries) {
          return DeltaPlan::Gather(entries, DeltaPlan::kMaxMapGap, DeltaPlan::kMaxRange);
      }),
      m_requestsInFlight(requestsInFlight)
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
    m_requestsInFlight -= int(m_requests.size());
    m_requests.clear();
    m_toAsk.clear();
}

CDeltaFetch::Outcome CDeltaFetch::Start()
{
    // A small map is fetched whole, which a server without Range serves too; a large one
    // from its index on, so that only the groups no installed file holds are read.
    if (ChunkMap::FirstReadIsWhole(m_file.size))
        m_toAsk.push_back({Kind::MapWhole, {0, ChunkMap::MostMapSize(m_file.size)}});
    else
        m_toAsk.push_back({Kind::MapHead, {0, ChunkMap::FirstRead(m_file.size)}});
    return Settle(Outcome::Pending);
}

void CDeltaFetch::AskQueued()
{
    // A file that finds no room is resumed when another file's request is done.
    while (!m_toAsk.empty() && m_requestsInFlight < DeltaPlan::kMaxRequestsInFlight &&
           m_downloader != nullptr) {
        const ToAsk next = m_toAsk.front();
        m_toAsk.pop_front();
        const bool form = next.kind == Kind::FrameIndex || next.kind == Kind::Frames;
        const bool map = !form && next.kind != Kind::Data;
        Request request;
        request.kind = next.kind;
        request.range = next.range;
        request.buffer = std::make_unique<CBoundedBuffer>(next.range.length);
        const QString &url = form ? m_file.formUrl : map ? m_file.mapUrl : m_file.url;
        const quint64 id =
            next.kind == Kind::MapWhole
                ? m_downloader->Download(url, request.buffer.get(), next.range.length)
                : m_downloader->DownloadRange(url, request.buffer.get(), next.range.offset,
                                              next.range.length);
        m_requests.emplace(id, std::move(request));
        ++m_requestsInFlight;
    }
}

CDeltaFetch::Outcome CDeltaFetch::Settle(Outcome outcome)
{
    if (outcome != Outcome::Pending || m_ended)
        return outcome;
    AskQueued();
    if (!m_requests.empty())
        return Outcome::Pending;
    if (m_planned && m_toAsk.empty()) {
        m_ended = true;
        return Outcome::Assembled;
    }
    // Room for a request is freed only by a request in flight: with none anywhere, or
    // nothing left to ask, nothing would ever wake this file.
    if (m_toAsk.empty() || m_requestsInFlight == 0)
        return Failed(m_file.path + QStringLiteral(": ") + QLatin1String(kStalled));
    return Outcome::Pending;
}

CDeltaFetch::Outcome CDeltaFetch::Resume()
{
    return Settle(Outcome::Pending);
}

CDeltaFetch::Outcome CDeltaFetch::Received(quint64 id)
{
    const auto it = m_requests.find(id);
    if (it == m_requests.end() || m_ended)
        return Outcome::Pending;
    const Request request = std::move(it->second);
    m_requests.erase(it);
    // A request answered, well or not, leaves room in the shared count.
    --m_requestsInFlight;
    return Settle(Take(request));
}

CDeltaFetch::Outcome CDeltaFetch::Take(const Request &request)
{
    const bool map = request.kind == Kind::MapWhole || request.kind == Kind::MapHead ||
                     request.kind == Kind::MapGroups;
    if (!m_downloader->Succeeded()) {
        QString why = m_downloader->ErrorString();
        if (request.buffer->Overflowed())
            why = QString::fromLatin1(kTooLong).arg(request.buffer->Most());
        // The server's fault, not the map's: said as it is.
        if (why == CDownloader::RangeIgnored()) {
            m_rangesIgnored = true;
            return Whole(why);
        }
        // Without its index the form is only not used; a frame that fails costs the file.
        if (request.kind == Kind::FrameIndex) {
            FormUnusable(QString::fromLatin1(kFormUnreadable).arg(why));
            return PlanWhenRead();
        }
        if (request.kind == Kind::Frames) {
            m_formFailed = true;
            return Whole(QString::fromLatin1(kFormUnreadable).arg(why));
        }
        return Whole(map ? QString::fromLatin1(kMapUnreadable).arg(why) : why);
    }
    const QByteArray &bytes = request.buffer->buffer();
    switch (request.kind) {
    case Kind::MapWhole:
        // Stored as sent: a map that came compressed is not the map.
        if (!m_downloader->DeliveredEncoding().isEmpty())
            return Whole(
                QString::fromLatin1(kMapUnreadable)
                    .arg(QString::fromLatin1(kEncodedMap)
                             .arg(QString::fromLatin1(m_downloader->DeliveredEncoding()))));
        return ReadWhole(bytes);
    case Kind::MapHead:
        return ReadHead(request.range, bytes);
    case Kind::MapGroups:
        return ReadGroups(request.range, bytes);
    case Kind::FrameIndex:
        return ReadFrameIndex(bytes);
    case Kind::Frames:
        m_fetchedBytes += bytes.size();
        return WriteFrames(request.range, bytes);
    case Kind::Data:
        m_fetchedBytes += bytes.size();
        return WriteData(request.range, bytes);
    }
    return Outcome::Pending;
}

CDeltaFetch::Outcome CDeltaFetch::ReadWhole(const QByteArray &bytes)
{
    m_head = bytes;
    const std::optional<qint64> indexSize = ChunkMap::IndexSize(m_head);
    if (!indexSize || *indexSize > ChunkMap::MostIndexSize(m_file.size) ||
        m_head.size() < *indexSize)
        return Whole(QLatin1String(kMapDamaged));
    return ReadIndex(true);
}

CDeltaFetch::Outcome CDeltaFetch::ReadHead(const DeltaPlan::Range &range, const QByteArray &bytes)
{
    m_head += bytes;
    const std::optional<qint64> indexSize = ChunkMap::IndexSize(m_head);
    // The rest of an index is asked for only when the file could have one that long.
    if (!indexSize || *indexSize > ChunkMap::MostIndexSize(m_file.size))
        return Whole(QLatin1String(kMapDamaged));
    if (m_head.size() < *indexSize) {
        // Only a map that goes on may be read on, one piece after the other.
        if (bytes.size() < range.length)
            return Whole(QLatin1String(kMapDamaged));
        m_toAsk.push_back(
            {Kind::MapHead,
             {m_head.size(), qMin(*indexSize - m_head.size(), DeltaPlan::kMaxRange)}});
        return Outcome::Pending;
    }
    return ReadIndex(false);
}

CDeltaFetch::Outcome CDeltaFetch::ReadIndex(bool wholeMap)
{
    m_index = ChunkMap::ReadIndex(m_head, m_file.mapDigest, m_file.size);
    if (!m_index.why.isEmpty())
        return Whole(m_index.why);

    m_chunks.resize(size_t(m_index.chunkCount));
    if (m_file.compressed) {
        m_groupBytes.reserve(m_index.groups.size());
        m_groupFirstChunk.reserve(m_index.groups.size());
        for (const ChunkMap::Group &group : m_index.groups) {
            m_groupBytes.push_back(group.bytes);
            m_groupFirstChunk.push_back(group.firstChunk);
        }
    }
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
        // A map fetched whole holds every group's entries.
        if (wholeMap)
            return Whole(QLatin1String(kMapDamaged));
        m_missingGroups.push_back(g);
        entries.push_back({group.entriesAt, entriesSize});
    }
    m_head = QByteArray();
    if (m_missingGroups.empty())
        return PlanData();
    // Some bytes may be missing: the frame index is read beside the groups, in one read as
    // long as the index of a frame per group (a file has no more frames than groups).
    if (m_file.compressed)
        m_toAsk.push_back(
            {Kind::FrameIndex, {0, FrameIndex::MostSize(qint64(m_index.groups.size()))}});
    const std::vector<DeltaPlan::Range> reads = m_gatherGroups(entries);
    std::transform(reads.begin(), reads.end(), std::back_inserter(m_toAsk),
                   [](const DeltaPlan::Range &range) {
                       return ToAsk{Kind::MapGroups, range};
                   });
    return Outcome::Pending;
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
    return PlanWhenRead();
}

CDeltaFetch::Outcome CDeltaFetch::PlanWhenRead()
{
    // Groups (and the frame index) are read before any range of the file is asked for: the
    // map is done once no group is missing and no read of them is left.
    if (m_missingGroups.empty() && m_requests.empty() && m_toAsk.empty())
        return PlanData();
    return Outcome::Pending;
}

CDeltaFetch::Outcome CDeltaFetch::ReadFrameIndex(const QByteArray &bytes)
{
    const FrameIndex::Index index = FrameIndex::Read(bytes, m_file.size, m_groupBytes);
    if (index.why.isEmpty()) {
        m_frames = index.frames;
        m_formSize = index.formSize;
    } else
        FormUnusable(index.why);
    return PlanWhenRead();
}

void CDeltaFetch::FormUnusable(const QString &why)
{
    Log::Line(QString::fromLatin1(kRawRanges).arg(m_file.path, why));
    m_formFailed = true;
    m_frames.clear();
}

CDeltaFetch::Outcome CDeltaFetch::PlanData()
{
    const DeltaPlan::Plan plan = DeltaPlan::Make(
        m_chunks, [this](const ChunkMap::Chunk &chunk) { return m_catalogue.Find(chunk); });
    m_index = {};
    if (plan.fetchBytes * 2 > m_file.size)
        return Whole(QLatin1String(m_file.installed ? kMostChanged : kMostNew));
    std::vector<DeltaPlan::Range> raw = plan.fetches;
    if (!m_frames.empty()) {
        const CompressedFrames::Choice choice = CompressedFrames::Choose(m_frames, plan.missing);
        // The whole form is one request and no copying.
        if (choice.bytes >= m_formSize)
            return Whole(QLatin1String(kFormCheaper));
        std::transform(choice.reads.begin(), choice.reads.end(), std::back_inserter(m_toAsk),
                       [](const DeltaPlan::Range &read) {
                           return ToAsk{Kind::Frames, read};
                       });
        raw = choice.raw;
    }
    if (!m_staging->resize(m_file.size))
        return Failed(
            QStringLiteral("cannot write %1: %2")
                .arg(QDir::toNativeSeparators(m_staging->fileName()), m_staging->errorString()));
    const QString why = CopyLocal(plan.copies);
    if (!why.isEmpty())
        return Whole(why);
    // The chunks prove the frames as they come; without frames to prove they are dropped.
    if (m_toAsk.empty()) {
        m_chunks = {};
        m_frames = {};
    }
    std::transform(raw.begin(), raw.end(), std::back_inserter(m_toAsk),
                   [](const DeltaPlan::Range &range) {
                       return ToAsk{Kind::Data, range};
                   });
    m_planned = true;
    return Outcome::Pending;
}

CDeltaFetch::Outcome CDeltaFetch::WriteFrames(const DeltaPlan::Range &range,
                                              const QByteArray &bytes)
{
    if (bytes.size() != range.length) {
        m_formFailed = true;
        return Whole(QString::fromLatin1(kFormUnreadable)
                         .arg(QString::fromLatin1(kShortRead).arg(bytes.size()).arg(range.length)));
    }
    // The frames the read holds, one after the other; one at a time is decompressed.
    auto frame = std::lower_bound(m_frames.begin(), m_frames.end(), range.offset,
                                  [](const FrameIndex::Frame &f, qint64 at) { return f.at < at; });
    QByteArray raw;
    for (; frame != m_frames.end() && frame->at < range.offset + range.length; ++frame) {
        const QString why =
            CompressedFrames::Decode(bytes.constData() + (frame->at - range.offset), *frame,
                                     m_chunks, m_groupFirstChunk[size_t(frame->firstGroup)], &raw);
        if (!why.isEmpty()) {
            m_formFailed = true;
            return Whole(QString::fromLatin1(kFormUnreadable).arg(why));
        }
        const Outcome written = WriteData({frame->rawOffset, frame->rawLength}, raw);
        if (written != Outcome::Pending)
            return written;
    }
    return Outcome::Pending;
}

CDeltaFetch::Outcome CDeltaFetch::WriteData(const DeltaPlan::Range &range, const QByteArray &bytes)
{
    // A shorter answer (the file ends early) leaves a hole the digest check finds; a longer
    // one cannot reach here, its buffer takes no more than the range.
    if (!m_staging->seek(range.offset) ||
        !FileSystem::WriteAll(*m_staging, bytes.constData(), bytes.size()).isEmpty())
        return Failed(
            QStringLiteral("cannot write %1: %2")
                .arg(QDir::toNativeSeparators(m_staging->fileName()), m_staging->errorString()));
    return Outcome::Pending;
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
    m_ended = true;
    m_why = why;
    return Outcome::Whole;
}

CDeltaFetch::Outcome CDeltaFetch::Failed(const QString &why)
{
    Abort();
    m_ended = true;
    m_why = why;
    return Outcome::Failed;
}
