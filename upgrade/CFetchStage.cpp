#include "upgrade/CFetchStage.h"

#include "base/FileSystem.h"
#include "base/Log.h"
#include "listformat/ChunkMap.h"
#include "listformat/ReleaseObjects.h"
#include "net/CDownloader.h"
#include "upgrade/CChunkCatalogue.h"
#include "upgrade/CCompressedSink.h"
#include "upgrade/CDeltaFetch.h"
#include "upgrade/CPatchFetch.h"
#include "upgrade/CResumeRecord.h"
#include "upgrade/CUpgradeState.h"
#include "upgrade/CacheRetry.h"
#include "upgrade/ExecutableBit.h"
#include "upgrade/FetchCheck.h"
#include "upgrade/Mode.h"
#include "upgrade/StagingFolder.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <algorithm>

namespace {
constexpr qint64 kProgressIntervalMs = 10;
constexpr auto kDownloadInfo = "Download: ";
constexpr auto kStagedPartDropped = "%1: fetched again from its first byte: %2";
constexpr auto kFetchedWhole = "%1: fetched whole: %2";
constexpr auto kFetchedRaw = "%1: fetched uncompressed: %2";
// After "<path>: fetched uncompressed: ".
constexpr auto kFormUnreadable = "its compressed form cannot be read: %1";
constexpr auto kFormWrong = "its compressed form does not match the SHA-256 in the file list";
constexpr auto kAssembled = "%1: %2 bytes fetched, %3 bytes found in the installation";
constexpr auto kAssembledWrong = "the assembled file does not match its SHA-256";
constexpr auto kPatchNotUsed = "%1: patch not used: %2";
constexpr auto kPatchedWrong = "the patched file does not match its SHA-256";
constexpr auto kPatched = "%1: patched, %2 bytes fetched";
constexpr auto kCatalogued = "Chunks of installed files: %1 files, %2 chunks";
constexpr auto kCatalogueNotKept = "The catalogue of installed chunks is not kept: ";
// After "<path>", for a fault of the updater's own, should one ever arise.
constexpr auto kDeltasStalled =
    ": the transfers by chunk map all wait and none is in flight (a fault of the updater)";
} // namespace

CFetchStage::CFetchStage(CDownloader *downloader, CUpgradePlan &plan, CResumeRecord &resume,
                         CUpgradeState &state, const QString &appDir, const QString &baseUrl,
                         int done, int total, QObject *parent)
    : QObject(parent), m_downloader(downloader), m_plan(plan), m_resume(resume), m_state(state),
      m_appDir(appDir), m_baseUrl(baseUrl), m_done(done), m_total(total)
{
    // Noted as soon as a file's body begins, so that a killed run can be continued.
    connect(m_downloader, &CDownloader::Validated, this,
            [this](quint64 id, const QByteArray &validator) {
                // Neither a patch's validator nor a compressed form's is the file's: what is
                // staged then is no part of the file's body that a range of it continues.
                const CFetchQueue::Fetch *fetch = m_fetches.Find(id);
                if (fetch != nullptr && !fetch->patch && fetch->form == nullptr)
                    m_resume.Remember(fetch->path, validator);
            });
}

CFetchStage::~CFetchStage()
{
    // The thread ends within one block of the file it reads.
    m_stopCataloguing = true;
    if (m_cataloguing.joinable())
        m_cataloguing.join();
}

void CFetchStage::Abort()
{
    m_stopCataloguing = true;
    m_fetches.Clear();
}

void CFetchStage::Next()
{
    // The sibling programs are fetched alone: what follows them waits until they are in.
    while (!m_plan.AtEnd() && !m_fetches.IsFull() && !m_fetches.HoldsSibling()) {
        if (m_plan.NextIsSibling() && !m_fetches.IsEmpty())
            return;
        const CUpgradePlan::Step step = m_plan.Take();
        if (step.entry)
            ++m_checked;
        if (step.reused) {
            const QString why =
                ExecutableBit::Stage(step.stagingPath, FileSystem::Join(m_appDir, step.entry->path),
                                     step.entry->executable, m_plan.MarksExecutables());
            if (!why.isEmpty()) {
                emit Failed(why);
                return;
            }
            ++m_updated;
            m_updatedBytes += step.entry->size;
        }
        if (!step.fetch) {
            ++m_done;
            ShowProgress(false);
            continue;
        }
        ShowProgress(true);
        if (!StartFetch(step))
            return;
    }
    // Installed only once every file has arrived and passed its checks.
    if (m_plan.AtEnd() && m_fetches.IsEmpty())
        emit AllFetched();
}

bool CFetchStage::StartFetch(const CUpgradePlan::Step &step)
{
    const FileList::Entry &entry = *step.entry;
    const QString folder = QFileInfo(step.stagingPath).path();
    const QString whyNoFolder = FileSystem::MakeFolders(folder);
    if (!whyNoFolder.isEmpty()) {
        emit Failed(QStringLiteral("cannot create folder ") + QDir::toNativeSeparators(folder) +
                    QStringLiteral(": ") + whyNoFolder);
        return false;
    }
    // The window's line, and the log's record of what the run fetched.
    const QString downloadLine = QLatin1String(kDownloadInfo) + entry.path;
    emit Info(downloadLine);
    Log::Line(downloadLine);

    CFetchQueue::Fetch fetch;
    fetch.path = entry.path;
    fetch.url = Mode::FileUrl(m_baseUrl, entry.path);
    fetch.listedSize = entry.size;
    fetch.plus = entry.flag == QLatin1String("+");
    fetch.sha256 = entry.sha256;
    fetch.sibling = step.sibling;
    fetch.executable = entry.executable;
    fetch.stagingPath = step.stagingPath;
    fetch.from = step.staged;
    fetch.map = entry.map;
    const QByteArray installedSource = step.installedSha256.left(FileList::kPatchSourceSize);
    if (!installedSource.isEmpty() &&
        std::find(entry.patchSources.cbegin(), entry.patchSources.cend(), installedSource) !=
            entry.patchSources.cend())
        fetch.patchFrom = step.installedSha256;
    fetch.compressed = entry.compressed;
    if (!Begin(fetch))
        return false;
    m_fetches.Add(std::move(fetch));
    return true;
}

bool CFetchStage::Begin(CFetchQueue::Fetch &fetch)
{
    fetch.file = std::make_unique<QFile>(fetch.stagingPath);
    const bool partial = fetch.from > 0;
    const QIODevice::OpenMode mode = QIODevice::ReadWrite | QIODevice::Unbuffered;
    if (!fetch.file->open(partial ? mode : mode | QIODevice::Truncate) ||
        (partial && !fetch.file->seek(fetch.from))) {
        emit Failed(
            QStringLiteral("cannot write %1: %2")
                .arg(QDir::toNativeSeparators(fetch.stagingPath), fetch.file->errorString()));
        return false;
    }
    // Only a file fetched from its first byte over HTTP is worth a chunk map: a local source
    // is as fast to read whole, and a continued part is most of the file already.
    const bool http = fetch.url.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
                      fetch.url.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
    // A patch from the installed file first: where one is published it is the fewest bytes.
    if (!fetch.patchFrom.isEmpty() && !partial && http && StartPatch(fetch))
        return true;
    if (!fetch.map.isEmpty() && !partial && http && !m_rangesIgnored &&
        fetch.listedSize >= ChunkMap::kMinFileSize) {
        fetch.id = 0;
        if (m_catalogueMade)
            return StartDelta(fetch);
        fetch.awaitsCatalogue = true;
        StartCatalogue();
        return true;
    }
    // A file that comes whole comes as its compressed form where one is published: the
    // listed digest proves the decompressed bytes as it proves the raw ones.
    fetch.form.reset();
    if (fetch.compressed && !partial && http && !fetch.sha256.isEmpty() && fetch.listedSize > 0) {
        fetch.form = std::make_shared<CCompressedSink>(fetch.file.get(), fetch.listedSize);
        fetch.id = m_downloader->Download(
            Mode::FileUrl(m_baseUrl, ReleaseObjects::CompressedPath(fetch.sha256)),
            fetch.form.get(), CCompressedSink::MostBody(fetch.listedSize),
            CDownloader::Bound::Always);
        return true;
    }
    // A listed digest fits no body longer than the listed size, whatever the server announces
    // (an empty file's included). Without one, a "+" entry's size bounds a body whose length
    // is not announced: an endless answer must not fill the disk.
    const bool digest = !fetch.sha256.isEmpty();
    const qint64 bound =
        digest || (fetch.plus && fetch.listedSize > 0) ? fetch.listedSize : qint64(-1);
    const CDownloader::Bound binds =
        digest ? CDownloader::Bound::Always : CDownloader::Bound::Unannounced;
    if (partial)
        fetch.id = m_downloader->DownloadRest(fetch.url, fetch.file.get(), bound, fetch.from,
                                              m_resume.Validator(fetch.path), binds);
    else if (fetch.pastCaches)
        fetch.id = m_downloader->DownloadPastCaches(fetch.url, fetch.file.get(), bound, binds);
    else
        fetch.id = m_downloader->Download(fetch.url, fetch.file.get(), bound, binds);
    return true;
}

bool CFetchStage::StartPatch(CFetchQueue::Fetch &fetch)
{
    const QString relative = ReleaseObjects::PatchPath(fetch.patchFrom, fetch.sha256);
    const CPatchFetch::File file{
        fetch.path, Mode::FileUrl(m_baseUrl, relative), FileSystem::Join(m_appDir, fetch.path),
        FileSystem::Join(StagingFolder::Path(m_appDir), relative), fetch.listedSize};
    fetch.patch = std::make_shared<CPatchFetch>(m_downloader, file);
    fetch.id = fetch.patch->Start();
    if (fetch.id != 0)
        return true;
    Log::Line(QString::fromLatin1(kPatchNotUsed).arg(fetch.path, fetch.patch->Why()));
    fetch.patch.reset();
    fetch.patchFrom.clear();
    return false;
}

void CFetchStage::PatchReceived(CFetchQueue::Fetch &fetch)
{
    const std::shared_ptr<CPatchFetch> patch = std::move(fetch.patch);
    QString why = patch->Apply(fetch.file.get());
    // Proved like any fetched file: every byte, against the list's digest.
    if (why.isEmpty()) {
        const QString wrong = FetchCheck::Check(fetch, {true, QString(), true, QByteArray()});
        // A staging file that could not be read back says so; any other failure is the bytes.
        if (!wrong.isEmpty())
            why = wrong.startsWith(QLatin1String("cannot ")) ? wrong : QLatin1String(kPatchedWrong);
    }
    if (!why.isEmpty()) {
        // The file comes by its chunk map or whole, as if it had no patch.
        Log::Line(QString::fromLatin1(kPatchNotUsed).arg(fetch.path, why));
        fetch.patchFrom.clear();
        fetch.warning.clear();
        Begin(fetch);
        return;
    }
    Log::Line(QString::fromLatin1(kPatched).arg(fetch.path).arg(patch->FetchedBytes()));
    fetch.checked = true;
    TakeChecked();
}

bool CFetchStage::StartDelta(CFetchQueue::Fetch &fetch)
{
    // With nothing installed to lend a chunk, or a server that sends whole bodies for ranges,
    // a map could only cost its own bytes: the file comes whole, its map unread. So it does
    // for a file new to the installation while no installed file is one the new list no
    // longer names (which it may have been moved or renamed from).
    const bool installed = FileSystem::Inspect(FileSystem::Join(m_appDir, fetch.path)).kind ==
                           FileSystem::Entry::Kind::File;
    if (m_catalogue->ChunkCount() == 0 || m_rangesIgnored || (!installed && !m_unlistedLend)) {
        fetch.map.clear();
        return Begin(fetch);
    }
    const CDeltaFetch::File file{
        fetch.path,
        fetch.url,
        Mode::FileUrl(m_baseUrl, QLatin1String(ChunkMap::kFolder) + QLatin1Char('/') +
                                     ChunkMap::FileName(fetch.map)),
        fetch.listedSize,
        fetch.map,
        installed,
        fetch.compressed && !fetch.sha256.isEmpty(),
        Mode::FileUrl(m_baseUrl, ReleaseObjects::CompressedPath(fetch.sha256))};
    fetch.delta = std::make_shared<CDeltaFetch>(m_downloader, *m_catalogue, file, fetch.file.get(),
                                                m_requestsInFlight);
    // Nothing has answered yet: it waits, or it has found itself stalled.
    if (fetch.delta->Start() == CDeltaFetch::Outcome::Failed) {
        emit Failed(fetch.delta->Why());
        return false;
    }
    return true;
}

void CFetchStage::StartCatalogue()
{
    if (m_catalogue != nullptr)
        return;
    m_catalogue = std::make_unique<CChunkCatalogue>(m_appDir);
    // Only the files the lists name lend chunks; the rest of the folder is never read.
    m_cataloguing = std::thread([this, entries = m_plan.Entries()] {
        const QString notKept =
            m_catalogue->Build(CChunkCatalogue::ListedNames(entries, m_appDir), &m_stopCataloguing);
        // Dropped unharmed if this stage is gone by then: the destructor waits for the thread,
        // and a deleted object's queued calls are never made.
        QMetaObject::invokeMethod(
            this, [this, notKept] { CatalogueMade(notKept); }, Qt::QueuedConnection);
    });
}

void CFetchStage::CatalogueMade(const QString &notKept)
{
    m_cataloguing.join();
    if (m_stopCataloguing)
        return;
    m_catalogueMade = true;
    // Whether an installed file that lends chunks is one the new list does not name.
    QSet<QString> listed;
    for (const QString &line : m_plan.Entries()) {
        if (const std::optional<FileList::Entry> entry = FileList::ParseEntry(line))
            listed.insert(entry->path);
    }
    for (int file = 0; file < m_catalogue->FileCount() && !m_unlistedLend; ++file)
        m_unlistedLend = !listed.contains(m_catalogue->Name(file));
    for (const QString &dropped : m_catalogue->Dropped())
        Log::Line(dropped);
    if (!notKept.isEmpty())
        Log::Line(QLatin1String(kCatalogueNotKept) + notKept);
    Log::Line(QString::fromLatin1(kCatalogued)
                  .arg(m_catalogue->FileCount())
                  .arg(m_catalogue->ChunkCount()));
    for (CFetchQueue::Fetch *fetch : m_fetches.AwaitingCatalogue()) {
        fetch->awaitsCatalogue = false;
        if (!StartDelta(*fetch))
            return;
    }
}

void CFetchStage::Received()
{
    const quint64 id = m_downloader->DeliveredId();
    CFetchQueue::Fetch *fetch = m_fetches.Find(id);
    if (fetch != nullptr && fetch->patch) {
        PatchReceived(*fetch);
        return;
    }
    if (fetch == nullptr) {
        fetch = m_fetches.FindDelta(id);
        if (fetch != nullptr && DeltaReceived(*fetch, id))
            ResumeDeltas();
        return;
    }
    if (fetch->form != nullptr) {
        FormReceived(*fetch);
        return;
    }
    const FetchCheck::Transfer transfer{
        m_downloader->Succeeded(), m_downloader->ErrorString(), m_downloader->DeliveredFramed(),
        m_downloader->DeliveredEncoding(), m_downloader->DeliveredPastBound()};
    FetchCheck::WrongBytes wrong = FetchCheck::WrongBytes::None;
    const QString why = FetchCheck::Check(*fetch, transfer, &wrong);
    if (!why.isEmpty()) {
        // The server may have changed the file under an unchanged validator: what an earlier
        // run staged is dropped, and the file fetched once more from its first byte.
        if (fetch->from > 0 && transfer.succeeded) {
            Log::Line(QString::fromLatin1(kStagedPartDropped).arg(fetch->path, why));
            fetch->from = 0;
            Begin(*fetch);
            return;
        }
        // A cache in between may have served an older release's file.
        if (wrong != FetchCheck::WrongBytes::None && CacheRetry::Due(*fetch)) {
            Log::Line(CacheRetry::Arrange(*fetch, wrong == FetchCheck::WrongBytes::Longer
                                                      ? CacheRetry::Wrong::Longer
                                                      : CacheRetry::Wrong::Digest));
            Begin(*fetch);
            return;
        }
        emit Failed(why);
        return;
    }
    fetch->checked = true;
    TakeChecked();
}

void CFetchStage::FormReceived(CFetchQueue::Fetch &fetch)
{
    // The sink's own reason first: a write it refused fails the transfer with a vaguer one.
    QString why = fetch.form->Error();
    if (why.isEmpty() && !m_downloader->Succeeded())
        why = m_downloader->ErrorString();
    if (why.isEmpty())
        why = fetch.form->Finish();
    fetch.form.reset();
    if (!why.isEmpty()) {
        FetchUncompressed(fetch, QString::fromLatin1(kFormUnreadable).arg(why));
        return;
    }
    // Proved like any fetched file: every byte, against the list's digest.
    if (!FetchCheck::Check(fetch, {true, QString(), true, QByteArray()}).isEmpty()) {
        FetchUncompressed(fetch, QLatin1String(kFormWrong));
        return;
    }
    fetch.checked = true;
    TakeChecked();
}

void CFetchStage::FetchUncompressed(CFetchQueue::Fetch &fetch, const QString &why)
{
    Log::Line(QString::fromLatin1(kFetchedRaw).arg(fetch.path, why));
    fetch.compressed = false;
    fetch.warning.clear();
    Begin(fetch);
}

bool CFetchStage::DeltaReceived(CFetchQueue::Fetch &fetch, quint64 id)
{
    return DeltaOutcome(fetch, fetch.delta->Received(id));
}

bool CFetchStage::DeltaOutcome(CFetchQueue::Fetch &fetch, CDeltaFetch::Outcome outcome)
{
    const CDeltaFetch &delta = *fetch.delta;
    switch (outcome) {
    case CDeltaFetch::Outcome::Pending:
        return true;
    case CDeltaFetch::Outcome::Failed:
        emit Failed(delta.Why());
        return false;
    case CDeltaFetch::Outcome::Whole:
        if (delta.RangesIgnored())
            m_rangesIgnored = true;
        // A form whose index or frames failed is not asked for whole either.
        if (delta.FormFailed())
            fetch.compressed = false;
        FetchWhole(fetch, delta.Why());
        return true;
    case CDeltaFetch::Outcome::Assembled:
        break;
    }
    const qint64 fetched = delta.FetchedBytes();
    const qint64 reused = delta.ReusedBytes();
    fetch.delta.reset();
    // Proved like any fetched file: every byte, against the list's digest.
    const QString why = FetchCheck::Check(fetch, {true, QString(), true, QByteArray()});
    if (!why.isEmpty()) {
        // Its ranges may have come from a cache that holds an older release: the whole file,
        // fetched by the same path, goes past caches at once.
        if (CacheRetry::Due(fetch)) {
            Log::Line(CacheRetry::Arrange(fetch, CacheRetry::Wrong::Assembled));
            WholeInstead(fetch);
        } else {
            FetchWhole(fetch, QLatin1String(kAssembledWrong));
        }
        return true;
    }
    Log::Line(QString::fromLatin1(kAssembled).arg(fetch.path).arg(fetched).arg(reused));
    fetch.checked = true;
    TakeChecked();
    return true;
}

void CFetchStage::ResumeDeltas()
{
    // A file ended here changes the queue: the others are resumed on the next delivery.
    bool inFlight = false;
    for (CFetchQueue::Fetch *fetch : m_fetches.Deltas()) {
        const CDeltaFetch::Outcome outcome = fetch->delta->Resume();
        if (outcome != CDeltaFetch::Outcome::Pending) {
            DeltaOutcome(*fetch, outcome);
            return;
        }
        inFlight = inFlight || fetch->delta->InFlight();
    }
    // Files assembled from chunks that all wait, with none of their requests in flight,
    // would wait for ever: a fault, said as one, never a hang.
    const std::vector<CFetchQueue::Fetch *> deltas = m_fetches.Deltas();
    if (!deltas.empty() && !inFlight)
        emit Failed(deltas.front()->path + QLatin1String(kDeltasStalled));
}

void CFetchStage::FetchWhole(CFetchQueue::Fetch &fetch, const QString &why)
{
    Log::Line(QString::fromLatin1(kFetchedWhole).arg(fetch.path, why));
    WholeInstead(fetch);
}

void CFetchStage::WholeInstead(CFetchQueue::Fetch &fetch)
{
    fetch.delta.reset();
    fetch.map.clear();
    // What the assembled file's check found is not true of the file fetched in its place.
    fetch.warning.clear();
    Begin(fetch);
}

void CFetchStage::TakeChecked()
{
    // Files leave the queue, and are counted and logged, in list order.
    for (CFetchQueue::Fetch &done : m_fetches.TakeChecked()) {
        // The swap renames a file that has its mode already.
        const QString why =
            ExecutableBit::Stage(done.stagingPath, FileSystem::Join(m_appDir, done.path),
                                 done.executable, m_plan.MarksExecutables());
        if (!why.isEmpty()) {
            emit Failed(why);
            return;
        }
        if (!done.warning.isEmpty())
            Log::Line(done.warning);
        if (!done.sha256.isEmpty())
            m_state.NoteFetched(done.path, done.sha256);
        ++m_updated;
        m_updatedBytes += QFileInfo(done.stagingPath).size();
        ++m_done;
    }
    emit Progress(m_done, m_total);
    Next();
}

bool CFetchStage::OldestProgress(qint64 *received, qint64 *total) const
{
    const CFetchQueue::Fetch *oldest = m_fetches.Oldest();
    return oldest != nullptr && m_downloader->Progress(oldest->id, received, total);
}

void CFetchStage::ShowProgress(bool now)
{
    // Skipped entries go by without a return to the event loop, and the bar repaints itself
    // on every visible step: while they do, show the count every few milliseconds only.
    if (!now && m_progressClock.isValid() && m_progressClock.elapsed() < kProgressIntervalMs)
        return;
    m_progressClock.start();
    emit Progress(m_done, m_total);
}
