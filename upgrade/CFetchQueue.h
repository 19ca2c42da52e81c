#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <deque>
#include <memory>
#include <vector>

class CCompressedSink;
class CDeltaFetch;
class CPatchFetch;

// The files being fetched at the same time, in list order. They may arrive in any order; they
// leave the queue in list order, so that what is logged and counted about them keeps it.
class CFetchQueue final
{
public:
    // Enough requests in flight to hide the round trips over one HTTP/2 connection (servers
    // allow 100 or more streams); over HTTP/1.1 libcurl lets 8 of them run and queues the rest.
    static constexpr int kMaxInFlight = 100;
    // Files that have arrived wait here, closed, for the ones before them: a file retried at
    // the head must not stop the others from being asked for.
    static constexpr int kMaxQueued = 1000;

    struct Fetch
    {
        QString path;
        QString url;
        qint64 listedSize = 0;   // 0 when the list gives none
        bool plus = false;       // the entry's flag is "+": its size is binding
        QByteArray sha256;       // empty when the list gives none
        bool sibling = false;    // one of the updater's own programs
        bool executable = false; // the list marks it executable
        QString stagingPath;
        std::unique_ptr<QFile> file;
        qint64 from = 0; // the bytes an earlier run staged, continued from
        quint64 id = 0;
        bool checked = false;
        QString warning; // logged when the fetch leaves the queue
        QByteArray map;  // the digest of its chunk map; empty when it has none
        // Set while the file is assembled from installed chunks and fetched ranges.
        std::shared_ptr<CDeltaFetch> delta;
        // Its chunk map waits until the installation's chunks are known.
        bool awaitsCatalogue = false;
        // Fetched whole past every cache on the way, once its bytes came wrong by its path.
        bool pastCaches = false;
        // The installed file's SHA-256 where the list names a patch from it; cleared once the
        // patch did not serve.
        QByteArray patchFrom;
        // Set while the file's patch is fetched (fetch.id is its request).
        std::shared_ptr<CPatchFetch> patch;
        // The list marks its compressed form published; cleared once the form failed.
        bool compressed = false;
        // Set while the compressed form comes whole, decompressed into the staging file.
        std::shared_ptr<CCompressedSink> form;
    };

    bool IsEmpty() const { return m_fetches.empty(); }
    bool IsFull() const;
    // The sibling programs are fetched alone, before anything after them.
    bool HoldsSibling() const;
    // The oldest fetch not yet checked; null when the queue is empty.
    const Fetch *Oldest() const { return m_fetches.empty() ? nullptr : &m_fetches.front(); }

    Fetch &Add(Fetch fetch);
    Fetch *Find(quint64 id);
    // The fetch whose chunk-map assembly made request id.
    Fetch *FindDelta(quint64 id);
    // The fetches being assembled from chunks, in list order.
    std::vector<Fetch *> Deltas();
    // The fetches whose chunk maps wait for the installation's chunks, in list order.
    std::vector<Fetch *> AwaitingCatalogue();
    // The checked fetches at the head, in list order.
    std::vector<Fetch> TakeChecked();
    void Clear() { m_fetches.clear(); }

private:
    std::deque<Fetch> m_fetches;
};
