#include "upgrade/CFetchStage.h"

#include "base/FileSystem.h"
#include "base/Log.h"
#include "net/CDownloader.h"
#include "upgrade/CResumeRecord.h"
#include "upgrade/CUpgradeState.h"
#include "upgrade/FetchCheck.h"
#include "upgrade/Mode.h"

#include <QDir>
#include <QFileInfo>

namespace {
constexpr qint64 kProgressIntervalMs = 10;
constexpr auto kDownloadInfo = "Download: ";
constexpr auto kStagedPartDropped = "%1: fetched again from its first byte: %2";
} // namespace

CFetchStage::CFetchStage(CDownloader *downloader, CUpgradePlan &plan, CResumeRecord &resume,
                         CUpgradeState &state, const QString &baseUrl, int done, int total,
                         QObject *parent)
    : QObject(parent), m_downloader(downloader), m_plan(plan), m_resume(resume), m_state(state),
      m_baseUrl(baseUrl), m_done(done), m_total(total)
{
    // Noted as soon as a file's body begins, so that a killed run can be continued.
    connect(m_downloader, &CDownloader::Validated, this,
            [this](quint64 id, const QByteArray &validator) {
                if (const CFetchQueue::Fetch *fetch = m_fetches.Find(id))
                    m_resume.Remember(fetch->path, validator);
            });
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
    emit Info(QLatin1String(kDownloadInfo) + entry.path);

    CFetchQueue::Fetch fetch;
    fetch.path = entry.path;
    fetch.url = Mode::FileUrl(m_baseUrl, entry.path);
    fetch.listedSize = entry.size;
    fetch.plus = entry.flag == QLatin1String("+");
    fetch.sha256 = entry.sha256;
    fetch.sibling = step.sibling;
    fetch.stagingPath = step.stagingPath;
    fetch.from = step.staged;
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
    // A "+" entry's size bounds a body whose length is not announced: an endless answer must
    // not fill the disk.
    const qint64 bound = fetch.plus && fetch.listedSize > 0 ? fetch.listedSize : -1;
    fetch.id = partial ? m_downloader->DownloadRest(fetch.url, fetch.file.get(), bound, fetch.from,
                                                    m_resume.Validator(fetch.path))
                       : m_downloader->Download(fetch.url, fetch.file.get(), bound);
    return true;
}

void CFetchStage::Received()
{
    CFetchQueue::Fetch *fetch = m_fetches.Find(m_downloader->DeliveredId());
    if (fetch == nullptr)
        return;
    const FetchCheck::Transfer transfer{m_downloader->Succeeded(), m_downloader->ErrorString(),
                                        m_downloader->DeliveredFramed(),
                                        m_downloader->DeliveredEncoding()};
    const QString why = FetchCheck::Check(*fetch, transfer);
    if (!why.isEmpty()) {
        // The server may have changed the file under an unchanged validator: what an earlier
        // run staged is dropped, and the file fetched once more from its first byte.
        if (fetch->from > 0 && transfer.succeeded) {
            Log::Line(QString::fromLatin1(kStagedPartDropped).arg(fetch->path, why));
            fetch->from = 0;
            Begin(*fetch);
            return;
        }
        emit Failed(why);
        return;
    }
    fetch->checked = true;
    // Files leave the queue, and are counted and logged, in list order.
    for (CFetchQueue::Fetch &done : m_fetches.TakeChecked()) {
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
