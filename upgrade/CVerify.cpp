/*
 * Compares an installation with a file list and reports what differs. Start loads the state and
 * begins fetching the list; from then on the downloader's signal drives ReceivedData, which feeds
 * m_list until the list is ready or has failed. Compare then walks the entries, while Stop ends a
 * check that could not be made. m_list lasts until such an outcome or Interrupt, and while it is
 * null ReceivedData ignores what arrives.
 */
#include "upgrade/CVerify.h"

#include "base/Log.h"
#include "listformat/FileList.h"
#include "net/CDownloader.h"
#include "upgrade/CListFetch.h"
#include "upgrade/CUpgradePlan.h"
#include "upgrade/Installer.h"
#include "upgrade/Journal.h"
#include "upgrade/RetryLog.h"
#include "upgrade/Verification.h"

#include <QDir>

#include <cstdio>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {
constexpr auto kCannotVerify = "Cannot verify: ";
// Apart from "differs", and the same as a usage error: the check was not made.
constexpr int kCouldNotCheck = ExitCode::kUsage;
constexpr auto kPendingSwap =
    "an interrupted upgrade is pending: the next upgrade finishes or undoes it";
// The upgrade refuses to touch such a journal: only the user can decide to drop it.
constexpr auto kDamagedJournal = "the interrupted upgrade recorded in %1 cannot be repaired: %2; "
                                 "delete it once the installation matches the file list";
// True when standard output and standard error show on one terminal.
bool OneTerminal()
{
#ifdef Q_OS_WIN
    // A process has at most one console.
    return _isatty(_fileno(stdout)) && _isatty(_fileno(stderr));
#else
    struct stat out = {};
    struct stat err = {};
    // Two terminals have different device numbers, so results are then written to both; a pipe or
    // file on either side fails isatty and also counts as apart.
    return ::isatty(STDOUT_FILENO) && ::isatty(STDERR_FILENO) &&
           ::fstat(STDOUT_FILENO, &out) == 0 && ::fstat(STDERR_FILENO, &err) == 0 &&
           out.st_rdev == err.st_rdev;
#endif
}

} // namespace

CVerify::CVerify(const QString &appDir, QObject *parent)
    : CMode(parent), m_appDir(appDir), m_state(appDir)
{
    m_downloader = new CDownloader(this);
    connect(m_downloader, &CDownloader::DataReadyRead, this, &CVerify::ReceivedData);
    LogRetries(m_downloader);
    m_toStandardOutput = !OneTerminal();
}

// Defined here, where CListFetch is a complete type: the header only declares it, and m_list's
// deleter needs the whole class.
CVerify::~CVerify() = default;

void CVerify::SetStallTimeout(int ms)
{
    m_downloader->SetStallTimeout(ms);
}

void CVerify::Start(const QString &listUrl)
{
    const QString trustError = m_state.Load();
    if (!trustError.isEmpty()) {
        Stop(trustError);
        return;
    }
    // Only after Load, which fills in the keys and the last sequence passed here.
    m_list =
        std::make_unique<CListFetch>(m_downloader, m_state.TrustedKeys(), m_state.LastSequence());
    m_list->Start(listUrl);
}

QString CVerify::Interrupt()
{
    // Dropped before the abort, so that a ReceivedData call from here on returns at once.
    m_list.reset();
    m_downloader->AbortAll();
    return QLatin1String(kCannotVerify) + QStringLiteral("interrupted");
}

void CVerify::ReceivedData(QByteArray *data)
{
    if (!m_list)
        return;
    switch (m_list->Received(*data)) {
    case CListFetch::Outcome::Pending:
        return;
    case CListFetch::Outcome::Failed:
        Stop(m_list->Why());
        break;
    case CListFetch::Outcome::Ready:
        Compare(m_list->List(), m_list->AcceptedSequence().has_value());
        break;
    }
    m_list.reset();
}

void CVerify::Compare(const QByteArray &listBytes, bool signedList)
{
    const FileList::Contents list = FileList::Read(listBytes);
    const QString refusal = CUpgradePlan::Refusal(list, signedList);
    if (!refusal.isEmpty()) {
        Stop(refusal);
        return;
    }
    // Counts reports, not only files: with 10 entries checked, two of them different and a journal
    // found, the last line says 3 differ.
    int differ = 0;
    int checked = 0;
    const CJournal::Loaded journal = CJournal::Load(m_appDir);
    if (journal.found) {
        const QString path = QDir::toNativeSeparators(m_appDir + QLatin1Char('/') +
                                                      QLatin1String(CJournal::kFileName));
        Report(journal.journal ? QString::fromLatin1(kPendingSwap)
                               : QString::fromLatin1(kDamagedJournal).arg(path, journal.why));
        // An unfinished swap is a difference in itself, so the exit code is not kDone even when
        // every file matches.
        ++differ;
    }
    for (int i = 1; i < list.lines.size(); ++i) {
        const std::optional<FileList::Entry> entry = FileList::ParseEntry(list.lines.at(i));
        // Entries that do not parse or are passed over are left out of the total as well.
        if (!entry || Installer::PassedOver(entry->path, signedList))
            continue;
        ++checked;
        const QString difference = Verification::Difference(*entry, m_appDir);
        if (!difference.isEmpty()) {
            Report(difference);
            ++differ;
        }
    }
    const QString files =
        QStringLiteral("Verified ") + QString::number(checked) + QStringLiteral(" files: ");
    Report(differ == 0
               ? files + QStringLiteral("the installation matches the file list")
               : files + QString::number(differ) + QStringLiteral(" differ from the file list"));
    emit Ended(differ == 0 ? ExitCode::kDone : ExitCode::kStopped, End::WaitForUser);
}

// A result: in the window, the log, and on standard output for scripts.
void CVerify::Report(const QString &line)
{
    InfoAndLog(line);
    if (!m_toStandardOutput)
        return;
    std::fputs(qPrintable(Log::Printable(line) + QLatin1Char('\n')), stdout);
    // Standard output to a pipe or file is buffered in blocks; flushing lets a reader see each
    // result as it is found.
    std::fflush(stdout);
}

void CVerify::Stop(const QString &reason)
{
    Report(QLatin1String(kCannotVerify) + reason);
    emit Stopped();
    // Apart from "differs": a script must tell a damaged installation from a server that is down.
    emit Ended(kCouldNotCheck, End::WaitForUser);
}
