#include "upgrade/CUpgrade.h"

#include "base/Log.h"
#include "listformat/FileList.h"
#include "net/CDownloader.h"
#include "net/UrlText.h"
#include "upgrade/CChunkCatalogue.h"
#include "upgrade/CFetchStage.h"
#include "upgrade/CListFetch.h"
#include "upgrade/CUpgradePlan.h"
#include "upgrade/DroppedFiles.h"
#include "upgrade/FileProgress.h"
#include "upgrade/FollowUp.h"
#include "upgrade/Installer.h"
#include "upgrade/Journal.h"
#include "upgrade/Mode.h"
#include "upgrade/RetryLog.h"
#include "upgrade/StagingFolder.h"
#include "upgrade/UpgradeSummary.h"

#include <QCryptographicHash>
#include <QDir>
#include <QTimer>

namespace {

constexpr int kFileBarIntervalMs = 10;

// Window and log texts of the upgrade.
constexpr auto kNewVersionInfo = "New firmware available:";
constexpr auto kStopped = "Upgrade stopped: ";
constexpr auto kVersionLog = "upgradeVersion:";
constexpr auto kStartingAnyway =
    "Starting %1 anyway: the upgrade stopped and the installation is unchanged";
constexpr auto kInterrupted = "Upgrade interrupted: ";
constexpr auto kUnchanged = "the installation is unchanged";
constexpr auto kRepairedNextRun = "it will be repaired by the next run";
constexpr auto kRemovedInfo = "Removed ";
constexpr auto kNotRemovedOtherUrl =
    "Kept %1 that the last list named and this one does not: that list came from another URL, "
    "%2";

} // namespace

CUpgrade::CUpgrade(const QString &appDir, QObject *parent)
    : CMode(parent), m_appDir(appDir), m_state(appDir)
{
    m_downloader = new CDownloader(this);
    connect(m_downloader, &CDownloader::DataReadyRead, this, &CUpgrade::ReceivedData);
    connect(m_downloader, &CDownloader::ProgressChanged, this, &CUpgrade::DownloadProgressChanged);
    LogRetries(m_downloader);

    m_fileBar = new QTimer(this);
    m_fileBar->setSingleShot(true);
    m_fileBar->setInterval(kFileBarIntervalMs);
    connect(m_fileBar, &QTimer::timeout, this, &CUpgrade::ShowFileProgress);
}

CUpgrade::~CUpgrade() = default;

void CUpgrade::SetStallTimeout(int ms)
{
    m_downloader->SetStallTimeout(ms);
}

void CUpgrade::Start(const QString &listUrl, const QString &runAfter)
{
    m_clock.start();
    m_listUrl = listUrl;
    m_runAfter = runAfter;
    const QString why = StartStages();
    if (!why.isEmpty()) {
        StopUpgrade(why);
        return;
    }
    m_phase = Phase::List;
    m_list->Start(m_listUrl);
}

QString CUpgrade::StartStages()
{
    const QString lockError = m_lock.Take(m_appDir);
    if (!lockError.isEmpty())
        return lockError;
    // Whatever a crash or a power cut left halfway is finished or undone before anything else.
    const Installer::Recovery recovery =
        Installer::Recover(m_appDir, UrlText::WithoutPassword(m_listUrl));
    if (!recovery.ok)
        return recovery.error;
    if (!recovery.repaired.isEmpty())
        InfoAndLog(recovery.repaired);
    const QString trustError = m_state.Load();
    if (!trustError.isEmpty())
        return trustError;
    const QString olderCatalogue = CChunkCatalogue::DropOlder(m_appDir);
    if (!olderCatalogue.isEmpty())
        Log::Line(olderCatalogue);
    m_list =
        std::make_unique<CListFetch>(m_downloader, m_state.TrustedKeys(), m_state.LastSequence());
    m_list->KeepIn(m_appDir);
    return {};
}

void CUpgrade::ReceivedData(QByteArray *data)
{
    switch (m_phase) {
    case Phase::List:
        switch (m_list->Received(*data)) {
        case CListFetch::Outcome::Pending:
            return;
        case CListFetch::Outcome::Failed:
            StopUpgrade(m_list->Why());
            return;
        case CListFetch::Outcome::Ready:
            ListReady();
            return;
        }
        return;
    case Phase::Files:
        m_fetch->Received();
        return;
    case Phase::Idle:
    case Phase::Ended:
        return;
    }
}

void CUpgrade::ListReady()
{
    const QByteArray bytes = m_list->List();
    m_acceptedSequence = m_list->AcceptedSequence();
    const FileList::Contents list = FileList::Read(bytes);
    const QString refusal = CUpgradePlan::Refusal(list, m_acceptedSequence.has_value());
    if (!refusal.isEmpty()) {
        StopUpgrade(refusal);
        return;
    }
    // Known before anything is fetched: a release that only drops files fetches nothing.
    m_dropped = DroppedFiles::Find(m_list->Previous(), list.lines.mid(1), m_state.TrustedKeys(),
                                   m_state.LastSequence());
    Log::Quoted(kVersionLog, list.version);
    emit Info(QLatin1String(kNewVersionInfo) + list.version);
    // A list from another URL may be another application's sharing the folder: what it names
    // stays, but the user learns why a release's dropped files did not go.
    const int notOurs = DroppedFiles::Find(m_list->PreviousOfAnotherUrl(), list.lines.mid(1),
                                           m_state.TrustedKeys(), m_state.LastSequence())
                            .size();
    if (notOurs > 0)
        InfoAndLog(QString::fromLatin1(kNotRemovedOtherUrl)
                       .arg(notOurs == 1 ? QStringLiteral("1 file")
                                         : QStringLiteral("%1 files").arg(notOurs),
                            m_list->PreviousOfAnotherUrl().url));

    // What an earlier run of the same list staged is kept; anything else goes.
    const QByteArray listId = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
    const QString staging = StagingFolder::Path(m_appDir);
    const bool resuming = StagingFolder::IsOurs(staging) && m_resume.Load(staging, listId);
    if (!resuming) {
        const QString why = StagingFolder::Prepare(staging, false);
        if (!why.isEmpty()) {
            StopUpgrade(QStringLiteral("cannot make an empty staging folder ") +
                        QDir::toNativeSeparators(staging) + QStringLiteral(": ") + why);
            return;
        }
        // Without a record the next run starts from nothing, as before.
        m_resume.Create(staging, listId);
    }

    m_plan = std::make_unique<CUpgradePlan>(list.lines.mid(1), staging, resuming, m_state);
    // The header is the first line dealt with.
    m_fetch = new CFetchStage(m_downloader, *m_plan, m_resume, m_state, m_appDir,
                              Mode::BaseUrl(m_listUrl), 1, list.lines.size(), this);
    connect(m_fetch, &CFetchStage::Info, this, &CMode::Info);
    connect(m_fetch, &CFetchStage::Progress, this, &CMode::Progress);
    connect(m_fetch, &CFetchStage::Failed, this, &CUpgrade::StopUpgrade);
    connect(m_fetch, &CFetchStage::AllFetched, this, &CUpgrade::Finish);
    m_phase = Phase::Files;
    m_fetchedBeforeFiles = m_downloader->BodyBytesFetched();
    m_fetch->Next();
    emit Progress(m_fetch->Done(), m_fetch->Total());
}

void CUpgrade::DownloadProgressChanged(qint64 received, qint64 total)
{
    // The list shows every report; while files arrive (thousands of small ones, maybe) the bar
    // is shown a moment later, once for all the reports of that moment.
    if (m_phase == Phase::List && !m_list->AwaitsSignature()) {
        const auto [value, maximum] = FileProgress::Scaled(received, total);
        emit FileProgress(value, maximum);
        return;
    }
    if (m_phase != Phase::Ended && !m_fileBar->isActive())
        m_fileBar->start();
}

void CUpgrade::ShowFileProgress()
{
    qint64 received = 0;
    qint64 total = 0;
    // While several files arrive at once, the bar follows the oldest of them.
    const bool oldest = m_phase == Phase::Files && m_fetch->OldestProgress(&received, &total);
    if (!oldest) {
        if (m_phase != Phase::Files && m_phase != Phase::List)
            return;
        received = m_downloader->BytesReceived();
        total = m_downloader->BytesTotal();
    }
    const auto [value, maximum] = FileProgress::Scaled(received, total);
    emit FileProgress(value, maximum);
}

void CUpgrade::Finish()
{
    m_resume.Close();
    const QString staging = StagingFolder::Path(m_appDir);
    const Installer::Result installed =
        Installer::Install(staging, m_appDir, m_state.FetchedDigests(), m_dropped);
    if (!installed.ok) {
        StopUpgrade(installed.error);
        return;
    }
    for (const QString &kept : installed.kept)
        InfoAndLog(kept);
    for (const QString &removed : installed.removed)
        InfoAndLog(QLatin1String(kRemovedInfo) + QDir::toNativeSeparators(removed));
    StagingFolder::Prepare(staging, true);
    // The upgrade itself is in place: a state that cannot be saved is reported, and the
    // follow-up still runs.
    int exitCode = ExitCode::kDone;
    const QString stateError = m_state.Save(m_acceptedSequence);
    if (!stateError.isEmpty()) {
        InfoAndLog(stateError);
        exitCode = ExitCode::kInstalledButFollowUpFailed;
    }
    m_list->KeepAccepted();
    UpgradeSummary::Counts counts;
    counts.updatedFiles = m_fetch->Updated();
    counts.updatedBytes = m_fetch->UpdatedBytes();
    counts.fetchedBytes = m_downloader->BodyBytesFetched() - m_fetchedBeforeFiles;
    counts.removedFiles = installed.removed.size();
    counts.checkedFiles = m_fetch->Checked();
    counts.elapsedMs = m_clock.elapsed();
    InfoAndLog(UpgradeSummary::Line(counts));
    m_lock.Release();
    m_phase = Phase::Ended;
    m_fileBar->stop();
    emit Progress(m_fetch->Done(), m_fetch->Total());
    emit FileProgress(100, 100);
    if (m_runAfter.isEmpty()) {
        emit Ended(exitCode, End::WaitForUser);
        return;
    }
    const QString cannotStart = FollowUp::Start(m_runAfter);
    if (!cannotStart.isEmpty()) {
        InfoAndLog(cannotStart);
        exitCode = ExitCode::kInstalledButFollowUpFailed;
    }
    emit Ended(exitCode, End::Close);
}

void CUpgrade::StopUpgrade(const QString &reason)
{
    Halt();
    const int exitCode = StopCode();
    // The stop line comes first: it is why the program starts without its upgrade.
    const QString stopped = QLatin1String(kStopped) + reason;
    if (!m_startAnyway || m_runAfter.isEmpty() || exitCode != ExitCode::kStopped) {
        Fail(stopped, End::WaitForUser, exitCode);
        return;
    }
    InfoAndLog(stopped);
    InfoAndLog(QString::fromLatin1(kStartingAnyway).arg(m_runAfter));
    const QString cannotStart = FollowUp::Start(m_runAfter);
    if (!cannotStart.isEmpty()) {
        Fail(cannotStart, End::WaitForUser, ExitCode::kStopped);
        return;
    }
    emit Ended(ExitCode::kStartedAnyway, End::Close);
}

QString CUpgrade::Interrupt()
{
    if (m_phase == Phase::Ended)
        return {};
    Halt();
    // The signal is seen between steps, never inside the swap; a journal still standing would
    // say that the installation is not as it was.
    return QLatin1String(kInterrupted) +
           QLatin1String(CJournal::Load(m_appDir).found ? kRepairedNextRun : kUnchanged);
}

void CUpgrade::Halt()
{
    m_downloader->AbortAll();
    if (m_fetch != nullptr)
        m_fetch->Abort();
    // What was staged stays for a run of the same list to continue; the next run of another
    // list empties it.
    m_resume.Close();
    m_lock.Release();
    m_phase = Phase::Ended;
    m_fileBar->stop();
}

int CUpgrade::StopCode() const
{
    if (m_lock.HeldByAnother())
        return ExitCode::kBusy;
    // A swap that was cut off and could not be finished or undone is still recorded.
    if (CJournal::Load(m_appDir).found)
        return ExitCode::kRepairPending;
    return ExitCode::kStopped;
}
