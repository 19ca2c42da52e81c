#pragma once

#include "listformat/ChunkMap.h"
#include "listformat/FrameIndex.h"
#include "upgrade/DeltaPlan.h"

#include <QByteArray>
#include <QPointer>
#include <QString>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class CBoundedBuffer;
class CChunkCatalogue;
class CDownloader;
class QFile;

// One file fetched by its chunk map: the map's index, the groups of it that no installed
// file holds, then only the ranges of the release file that are nowhere in the installation,
// written into the staging file around the chunks copied from installed files. Anything
// unexpected (no map, a damaged one, a server that ignores Range, more than half the file
// changed) ends it with a reason, and the caller fetches the file whole.
//
// Where the file's compressed form is published, the missing bytes come as its frames where
// they cost fewer bytes than raw ranges (CompressedFrames); each frame is decompressed into a
// buffer of its raw length (FrameIndex::kMaxFrameBytes at most) and every chunk of it proved
// against the map before it is written.
//
// Every request asks for an exact number of bytes, at most DeltaPlan::kMaxRange (a read of one
// frame: at most zstd's bound for FrameIndex::kMaxFrameBytes, 2 MiB and 8 KiB), into a buffer
// that takes no more; together with the other files' they count against the shared
// DeltaPlan::kMaxRequestsInFlight, so they hold at most 16.1 MiB together. A file that waits for
// nothing it asked for and has work left cannot arise; should it all the same, it ends as Failed
// with a line, never as a wait.
class CDeltaFetch final
{
public:
    struct File
    {
        QString path;    // as the list names it
        QString url;     // of the release file
        QString mapUrl;  // of its chunk map
        qint64 size = 0; // as listed
        QByteArray mapDigest;
        bool installed = false; // a file of that name is in the installation
        // The list marks its compressed form (FrameIndex) published, at formUrl: the missing
        // groups may come as its frames.
        bool compressed = false;
        QString formUrl;
    };

    // staging: open for writing, empty; it stays the caller's. requestsInFlight: the count
    // shared by the upgrade's files.
    CDeltaFetch(CDownloader *downloader, const CChunkCatalogue &catalogue, const File &file,
                QFile *staging, int &requestsInFlight);
    ~CDeltaFetch();
    CDeltaFetch(const CDeltaFetch &) = delete;
    CDeltaFetch &operator=(const CDeltaFetch &) = delete;

    enum class Outcome { Pending, Assembled, Whole, Failed };
    Outcome Start();
    bool Owns(quint64 id) const { return m_requests.count(id) > 0; }
    // The downloader delivers one of our requests.
    Outcome Received(quint64 id);
    // Asks for more when the shared count has room again.
    Outcome Resume();
    // Some request of this file is in flight.
    bool InFlight() const { return !m_requests.empty(); }
    // Ends the requests still in flight.
    void Abort();
    // Why the file is fetched whole (Whole) or the upgrade stops (Failed).
    const QString &Why() const { return m_why; }
    // The server answered a range with the whole body: other files need not ask it for one.
    bool RangesIgnored() const { return m_rangesIgnored; }
    qint64 FetchedBytes() const { return m_fetchedBytes; }
    // The compressed form failed: a whole fetch that follows takes the raw file.
    bool FormFailed() const { return m_formFailed; }
    qint64 ReusedBytes() const { return m_reusedBytes; }

    // How the entries of a map's missing groups are gathered into requests: DeltaPlan::Gather
    // unless a test puts another in, to see what follows when a group is never read.
    using Gatherer =
        std::function<std::vector<DeltaPlan::Range>(const std::vector<DeltaPlan::Range> &)>;
    void SetGroupGatherer(Gatherer gatherer) { m_gatherGroups = std::move(gatherer); }

private:
    enum class Kind { MapWhole, MapHead, MapGroups, FrameIndex, Frames, Data };
    struct Request
    {
        Kind kind = Kind::Data;
        DeltaPlan::Range range;
        std::unique_ptr<CBoundedBuffer> buffer;
    };
    struct ToAsk
    {
        Kind kind = Kind::Data;
        DeltaPlan::Range range;
    };

    // Asks for what waits while the shared count has room.
    void AskQueued();
    // Every outcome passes here: a file still pending has a request in flight, or waits for
    // room that another file's request will free.
    Outcome Settle(Outcome outcome);
    Outcome Take(const Request &request);
    Outcome ReadWhole(const QByteArray &bytes);
    Outcome ReadHead(const DeltaPlan::Range &range, const QByteArray &bytes);
    Outcome ReadIndex(bool wholeMap);
    Outcome ReadGroups(const DeltaPlan::Range &range, const QByteArray &bytes);
    // Plans the data once the map's groups and the frame index (if asked for) are in.
    Outcome PlanWhenRead();
    Outcome PlanData();
    Outcome ReadFrameIndex(const QByteArray &bytes);
    // The frame index cannot be used (why: after "<path>: fetched as raw ranges: "): the
    // missing bytes come as raw ranges, with a line.
    void FormUnusable(const QString &why);
    Outcome WriteFrames(const DeltaPlan::Range &range, const QByteArray &bytes);
    Outcome WriteData(const DeltaPlan::Range &range, const QByteArray &bytes);
    QString CopyLocal(const std::vector<DeltaPlan::Copy> &copies);
    Outcome Whole(const QString &why);
    Outcome Failed(const QString &why);

    // Null once the downloader is gone (an upgrade's objects are torn down in any order).
    QPointer<CDownloader> m_downloader;
    const CChunkCatalogue &m_catalogue;
    File m_file;
    QFile *m_staging = nullptr;
    std::map<quint64, Request> m_requests;
    std::deque<ToAsk> m_toAsk;
    QByteArray m_head;
    ChunkMap::Index m_index;
    std::vector<ChunkMap::Chunk> m_chunks;
    std::vector<size_t> m_missingGroups; // indexes into m_index.groups, in order
    // For a compressed form: each group's bytes and first chunk, and the frames of the index.
    std::vector<qint64> m_groupBytes;
    std::vector<qint64> m_groupFirstChunk;
    std::vector<FrameIndex::Frame> m_frames;
    qint64 m_formSize = 0;
    bool m_formFailed = false;
    Gatherer m_gatherGroups;
    int &m_requestsInFlight;
    bool m_planned = false;
    bool m_ended = false;
    bool m_rangesIgnored = false;
    QString m_why;
    qint64 m_fetchedBytes = 0;
    qint64 m_reusedBytes = 0;
};
