#pragma once

#include "listformat/ChunkMap.h"
#include "upgrade/DeltaPlan.h"

#include <QByteArray>
#include <QPointer>
#include <QString>

#include <deque>
#include <map>
#include <memory>
#include <vector>

class CChunkCatalogue;
class CDownloader;
class QBuffer;
class QFile;

// One file fetched by its chunk map: the map's index, the groups of it that no installed
// file holds, then only the ranges of the release file that are nowhere in the installation,
// written into the staging file around the chunks copied from installed files. Anything
// unexpected (no map, a damaged one, a server that ignores Range, more than half the file
// changed) ends it with a reason, and the caller fetches the file whole.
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
    };

    // Ranges of release files in flight, shared by every file of an upgrade: each is held in
    // memory until it is written, so their number bounds the memory a delta costs.
    static constexpr int kMaxRangesInFlight = 8;

    // staging: open for writing, empty; it stays the caller's. rangesInFlight: the count
    // shared by the upgrade's files.
    CDeltaFetch(CDownloader *downloader, const CChunkCatalogue &catalogue, const File &file,
                QFile *staging, int &rangesInFlight);
    ~CDeltaFetch();
    CDeltaFetch(const CDeltaFetch &) = delete;
    CDeltaFetch &operator=(const CDeltaFetch &) = delete;

    enum class Outcome { Pending, Assembled, Whole, Failed };
    Outcome Start();
    bool Owns(quint64 id) const { return m_requests.count(id) > 0; }
    // The downloader delivers one of our requests.
    Outcome Received(quint64 id);
    // Asks for more ranges when the shared count has room again.
    void Resume();
    // Ends the requests still in flight.
    void Abort();
    // Why the file is fetched whole (Whole) or the upgrade stops (Failed).
    const QString &Why() const { return m_why; }
    qint64 FetchedBytes() const { return m_fetchedBytes; }
    qint64 ReusedBytes() const { return m_reusedBytes; }

private:
    enum class Kind { MapHead, MapGroups, Data };
    struct Request
    {
        Kind kind = Kind::Data;
        DeltaPlan::Range range;
        std::unique_ptr<QBuffer> buffer;
    };

    void Ask(Kind kind, const QString &url, const DeltaPlan::Range &range);
    Outcome ReadHead(const DeltaPlan::Range &range, const QByteArray &bytes);
    Outcome ReadGroups(const DeltaPlan::Range &range, const QByteArray &bytes);
    Outcome PlanData();
    Outcome WriteData(const DeltaPlan::Range &range, const QByteArray &bytes);
    Outcome AskData();
    QString CopyLocal(const std::vector<DeltaPlan::Copy> &copies);
    Outcome Whole(const QString &why);
    Outcome Failed(const QString &why);

    // Null once the downloader is gone (an upgrade's objects are torn down in any order).
    QPointer<CDownloader> m_downloader;
    const CChunkCatalogue &m_catalogue;
    File m_file;
    QFile *m_staging = nullptr;
    std::map<quint64, Request> m_requests;
    QByteArray m_head;
    ChunkMap::Index m_index;
    std::vector<ChunkMap::Chunk> m_chunks;
    std::vector<size_t> m_missingGroups; // indexes into m_index.groups
    std::deque<DeltaPlan::Range> m_dataToAsk;
    int &m_rangesInFlight;
    int m_ownRanges = 0;
    bool m_planned = false;
    QString m_why;
    qint64 m_fetchedBytes = 0;
    qint64 m_reusedBytes = 0;
};
