#pragma once

#include "upgrade/CDeltaFetch.h"
#include "upgrade/CFetchQueue.h"
#include "upgrade/CUpgradePlan.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <atomic>
#include <memory>
#include <thread>

class CChunkCatalogue;
class CDownloader;
class CResumeRecord;
class CUpgradeState;

// The fetch stage: takes the plan's entries in list order, keeps up to a queue's worth of
// them in flight, continues what an earlier run staged, checks every file as it arrives, and
// counts the entries dealt with, in list order, for the overall bar.
class CFetchStage final : public QObject
{
    Q_OBJECT

public:
    // The copies of a file its staging holds at most. Each file has one staging file: an
    // assembly by chunk map and the whole fetch that may follow it share it (truncated first),
    // a failed attempt's file is removed before the next, and a continued body is bound by the
    // range its answer names. A body whose length the server announces may still differ from
    // the listed size (the list's size is binding only for "+" bodies to the close).
    static constexpr int kMaxStagedCopies = 1;

    // done, total: the list's lines dealt with so far (the header) and in all.
    // appDir: the installation, whose files lend their chunks to files with a chunk map.
    CFetchStage(CDownloader *downloader, CUpgradePlan &plan, CResumeRecord &resume,
                CUpgradeState &state, const QString &appDir, const QString &baseUrl, int done,
                int total, QObject *parent = nullptr);
    ~CFetchStage() override;

    // Examines entries and starts fetches while the queue has room. Emits AllFetched once
    // every entry is dealt with.
    void Next();
    // The downloader delivers the body of one of our fetches.
    void Received();
    // Forgets every fetch and stops reading the installation's chunks; the downloader is
    // stopped by its owner.
    void Abort();

    int Done() const { return m_done; }
    // The entries examined, and the files (and their bytes) that the swap will put in place.
    int Checked() const { return m_checked; }
    int Updated() const { return m_updated; }
    qint64 UpdatedBytes() const { return m_updatedBytes; }
    int Total() const { return m_total; }
    // While several files arrive at once, the file bar follows the oldest of them: the one
    // the overall count waits for. False when nothing is in flight.
    bool OldestProgress(qint64 *received, qint64 *total) const;

signals:
    void Info(const QString &line);
    void Progress(int done, int total);
    void Failed(const QString &why);
    void AllFetched();

private:
    // False when it could not be started; Failed has been emitted then.
    bool StartFetch(const CUpgradePlan::Step &step);
    // Opens the fetch's staging file and starts its transfer (by its chunk map where it has
    // one); false after Failed.
    bool Begin(CFetchQueue::Fetch &fetch);
    // Starts fetching the file's patch from the installed file; false, with a line logged,
    // when it cannot be, and the file goes on by its other ways.
    bool StartPatch(CFetchQueue::Fetch &fetch);
    // The patch arrived: applied and checked, or the file goes on by its other ways.
    void PatchReceived(CFetchQueue::Fetch &fetch);
    // Starts the fetch by its chunk map, or whole when the map could not serve; the catalogue
    // is made. False after Failed.
    bool StartDelta(CFetchQueue::Fetch &fetch);
    // Starts making the catalogue of the installation's chunks on a thread of its own, once:
    // reading a large installation must not hold the window and the other transfers.
    void StartCatalogue();
    // Back on this thread once the catalogue is made: the files that wait for it start.
    void CatalogueMade(const QString &notKept);
    // False once the upgrade stops.
    bool DeltaReceived(CFetchQueue::Fetch &fetch, quint64 id);
    bool DeltaOutcome(CFetchQueue::Fetch &fetch, CDeltaFetch::Outcome outcome);
    // The chunk map did not serve: the file is fetched whole, and the log says why.
    void FetchWhole(CFetchQueue::Fetch &fetch, const QString &why);
    // Starts the whole fetch in place of the assembly; the log has said why.
    void WholeInstead(CFetchQueue::Fetch &fetch);
    // The compressed form of a file that came whole has arrived: checked, or fetched raw.
    void FormReceived(CFetchQueue::Fetch &fetch);
    // The compressed form did not serve: the raw file is fetched, and the log says why.
    void FetchUncompressed(CFetchQueue::Fetch &fetch, const QString &why);
    // Lets the files that wait for room in the shared count of ranges ask for theirs.
    void ResumeDeltas();
    // Counts and logs the checked fetches at the head of the queue, then goes on.
    void TakeChecked();
    void ShowProgress(bool now);

    CDownloader *m_downloader = nullptr;
    CUpgradePlan &m_plan;
    CResumeRecord &m_resume;
    CUpgradeState &m_state;
    QString m_appDir;
    QString m_baseUrl;
    std::unique_ptr<CChunkCatalogue> m_catalogue; // made when a chunk map is first used
    std::thread m_cataloguing;
    std::atomic<bool> m_stopCataloguing{false};
    bool m_catalogueMade = false;
    // Some installed file that lends chunks is not named by the new list: a new file may
    // have been moved or renamed from it, so its map is worth reading.
    bool m_unlistedLend = false;
    // Requests of the files assembled from chunks, in flight (DeltaPlan::kMaxRequestsInFlight
    // at most).
    int m_requestsInFlight = 0;
    // A server answered a range with the whole body: the files after it are fetched whole.
    bool m_rangesIgnored = false;
    int m_done = 0;
    int m_total = 0;
    int m_checked = 0;
    int m_updated = 0;
    qint64 m_updatedBytes = 0;
    CFetchQueue m_fetches;
    QElapsedTimer m_progressClock;
};
