#include "upgrade/CMainApp.h"

#include "app/CommandLine.h"
#include "app/MainWindow.h"
#include "base/FileSystem.h"
#include "base/Log.h"
#include "listformat/FileList.h"
#include "listformat/FileSelection.h"
#include "net/CDownloader.h"
#include "tools/ReleaseSigning.h"
#include "tools/ReleaseTools.h"
#include "trust/Sha256.h"
#include "trust/SignatureFile.h"
#include "upgrade/FileProgress.h"
#include "upgrade/InstalledFiles.h"
#include "upgrade/Journal.h"
#include "upgrade/Mode.h"
#include "upgrade/Verification.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QTimer>

#include <cstdio>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace {

constexpr int kTimerIntervalMs = 10;
constexpr int kSignatureStep = 1;
constexpr int kFileStep = 10;
constexpr qint64 kMaxSignatureBytes = 64 * 1024;
constexpr qint64 kProgressIntervalMs = 10;
constexpr auto kFallbackStagingName = "Tarvonix";

// The updater's own files in the installation; their names all begin with ".tarvonix".
constexpr auto kStagingName = ".tarvonix-staging";
constexpr auto kLockName = ".tarvonix-lock";

// Window and log texts of the upgrade.
constexpr auto kNewVersionInfo = "New firmware available:";
constexpr auto kDownloadInfo = "Download: ";
constexpr auto kStopped = "Upgrade stopped: ";
constexpr auto kCannotVerify = "Cannot verify: ";
constexpr auto kPendingSwap =
    "an interrupted upgrade is pending: the next upgrade finishes or undoes it";
constexpr auto kAnotherUpdate = "another update is running";
constexpr auto kVersionLog = "upgradeVersion:";
constexpr auto kEntryLog = "UpgradeProcess:";
constexpr auto kRetryLog = "Retry %1 of %2: %3";
constexpr auto kSizeDiffers = "received %1 bytes, the file list says %2";

// Signed lists and digests, after "Upgrade stopped: ".
constexpr auto kBadTrustedKeys = "the trusted keys in %1 cannot be used: %2";
constexpr auto kBadState = "cannot read the state file %1: %2";
constexpr auto kNotSigned = "the file list is not signed: %1: %2";
constexpr auto kNoDigest = "the signed file list gives no SHA-256 for %1";
constexpr auto kBadDigest = "the signed file list gives a malformed SHA-256 for %1";
constexpr auto kDigestMismatch =
    "%1: the received file does not match the SHA-256 in the file list";

// The publisher's options.
constexpr auto kKeyIdInfo = "Key id: %1";
constexpr auto kKeyWrittenLog = "Wrote %1.key and %1.pub";
constexpr auto kSignedInfo = "Signed %1 with key %2, sequence %3";

// The executable's base name: its name up to the first ".". An empty one would make the
// staging folder the temporary folder itself, which is emptied at every start.
QString StagingName()
{
    const QString name = QCoreApplication::applicationName().section(QLatin1Char('.'), 0, 0);
    return name.isEmpty() ? QLatin1String(kFallbackStagingName) : name;
}

QString Native(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

QString CannotWrite(const QString &path, const QString &reason)
{
    return QStringLiteral("cannot write %1: %2").arg(Native(path), reason);
}

QString CannotRead(const QString &path, const QString &reason)
{
    return QStringLiteral("cannot read %1: %2").arg(Native(path), reason);
}

} // namespace

CMainApp::CMainApp(MainWindow *window)
    : QObject(window), m_window(window), m_appDir(QDir::currentPath()),
      m_installed(std::make_unique<CInstalledFiles>())
{
    m_downloader = new CDownloader(this);
    connect(m_downloader, &CDownloader::DataReadyRead, this, &CMainApp::ReceivedData);
    connect(m_downloader, &CDownloader::ProgressChanged, this, &CMainApp::DownloadProgressChanged);
    // Noted as soon as a file's body begins, so that a killed run can be continued.
    connect(m_downloader, &CDownloader::Validated, this,
            [this](quint64 id, const QByteArray &validator) {
                if (const CFetchQueue::Fetch *fetch = m_fetches.Find(id))
                    m_resume.Remember(fetch->path, validator);
            });
    connect(m_downloader, &CDownloader::Retrying, this,
            [](int retry, const QString &url, const QString &reason) {
                Log::Line(QString::fromLatin1(kRetryLog).arg(retry).arg(url, reason));
            });

    m_timer = new QTimer(this);
    connect(m_timer, &QTimer::timeout, this, &CMainApp::Timer);
    m_timer->start(kTimerIntervalMs);
}

CMainApp::~CMainApp() = default;

void CMainApp::Run(const CommandLine &line)
{
    if (line.stallSeconds)
        m_downloader->SetStallTimeout(*line.stallSeconds * 1000);
    switch (line.kind) {
    case CommandLine::Kind::Positional:
        if (line.error.isEmpty()) {
            Start(line.first, line.second);
            return;
        }
        Fail(line.error);
        break;
    case CommandLine::Kind::GenerateKey:
        GenerateKey(line.keyName);
        break;
    case CommandLine::Kind::WriteHashedList:
    case CommandLine::Kind::WriteSignedList:
        WriteHashedList(line);
        break;
    case CommandLine::Kind::Verify:
        StartVerify(line.first);
        return;
    }
    // These end like the writers: the window closes at the first tick.
    m_quit = true;
}

void CMainApp::GenerateKey(const QString &name)
{
    const ReleaseSigning::KeyResult result = ReleaseSigning::GenerateKey(name);
    if (!result.ok) {
        Fail(result.error);
        return;
    }
    Log::Line(QString::fromLatin1(kKeyWrittenLog).arg(name));
    const QString info = QString::fromLatin1(kKeyIdInfo).arg(result.keyId);
    m_window->AddInfo(info);
    Log::Line(info);
    // The id alone on standard output, for scripts.
    std::fputs(qPrintable(result.keyId + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

void CMainApp::WriteHashedList(const CommandLine &line)
{
    if (line.kind == CommandLine::Kind::WriteHashedList) {
        const ReleaseTools::WriteResult result =
            ReleaseTools::WriteListFile(line.first, line.second, true);
        if (!result.ok)
            Fail(result.error);
        return;
    }
    ReleaseSigning::SignOptions options;
    options.keyPath = line.signKey;
    options.sequence = line.sequence;
    options.expiresDays = line.expiresDays;
    const ReleaseSigning::SignResult result = ReleaseSigning::WriteSignedList(
        line.first, line.second, options, QDateTime::currentSecsSinceEpoch());
    if (!result.ok) {
        Fail(result.error);
        return;
    }
    const QString info = QString::fromLatin1(kSignedInfo)
                             .arg(QDir::toNativeSeparators(line.second), result.keyId,
                                  QString::number(result.sequence));
    m_window->AddInfo(info);
    Log::Line(info);
}

void CMainApp::Start(const QString &first, const QString &second)
{
    switch (Mode::Select(second)) {
    case Mode::Kind::WriteList:
        WriteListFile(first, second);
        m_quit = true;
        return;
    case Mode::Kind::WriteIss:
        WriteIssFile(first, second);
        m_quit = true;
        return;
    case Mode::Kind::Upgrade:
        break;
    }

    m_step = 0;
    m_fileList.clear();
    m_fetched.clear();
    m_acceptedSequence.reset();
    m_stateUsed = false;
    m_listUrl = first;
    m_baseUrl = Mode::BaseUrl(first);
    m_runAfter = second;
    const QString lockError = TakeUpgradeLock();
    if (!lockError.isEmpty()) {
        StopUpgrade(lockError);
        return;
    }
    // Whatever a crash or a power cut left halfway is finished or undone before anything else.
    const Installer::Recovery recovery = Installer::Recover(m_appDir);
    if (!recovery.ok) {
        StopUpgrade(recovery.error);
        return;
    }
    if (!recovery.repaired.isEmpty()) {
        m_window->AddInfo(recovery.repaired);
        Log::Line(recovery.repaired);
    }
    const QString trustError = LoadTrustAndState();
    if (!trustError.isEmpty()) {
        StopUpgrade(trustError);
        return;
    }
    m_downloader->Download(m_listUrl);
}

// Checks the installation against a list without changing anything: no lock, no repair, no
// staging, no state written.
void CMainApp::StartVerify(const QString &listUrl)
{
    m_verify = true;
    m_step = 0;
    m_fileList.clear();
    m_acceptedSequence.reset();
    m_listUrl = listUrl;
    m_baseUrl = Mode::BaseUrl(listUrl);
    m_runAfter.clear();
    const QString trustError = LoadTrustAndState();
    if (!trustError.isEmpty()) {
        StopUpgrade(trustError);
        return;
    }
    m_downloader->Download(m_listUrl);
}

void CMainApp::VerifyInstallation()
{
    int differ = 0;
    int checked = 0;
    if (CJournal::Load(m_appDir).found) {
        Report(QLatin1String(kPendingSwap));
        ++differ;
    }
    for (int i = 1; i < m_fileList.size(); ++i) {
        const std::optional<FileList::Entry> entry = FileList::ParseEntry(m_fileList.at(i));
        if (!entry || Installer::IsOwnName(entry->path))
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
    m_exitCode = differ == 0 ? 0 : 1;
    WaitForUser();
}

// A result of --verify: in the window, the log, and on standard output for scripts.
void CMainApp::Report(const QString &line)
{
    m_window->AddInfo(line);
    Log::Line(line);
    std::fputs(qPrintable(Log::Printable(line) + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

QString CMainApp::LoadTrustAndState()
{
    m_trustedKeys.clear();
    const QString keysPath = QCoreApplication::applicationDirPath() + QLatin1Char('/') +
                             StagingName() + QLatin1String(CEd25519Key::kPublicFileSuffix);
    QFile keys(keysPath);
    // A key file that is there but unusable must not turn the checks off.
    if (keys.exists() || QFileInfo(keysPath).isSymLink()) {
        if (!keys.open(QIODevice::ReadOnly))
            return QString::fromLatin1(kBadTrustedKeys).arg(Native(keysPath), keys.errorString());
        QString error;
        m_trustedKeys = CEd25519Key::PublicKeysFromPem(keys.readAll(), &error);
        if (m_trustedKeys.empty())
            return QString::fromLatin1(kBadTrustedKeys).arg(Native(keysPath), error);
    }

    m_state = CInstallState();
    const QString statePath = m_appDir + QLatin1Char('/') + QLatin1String(CInstallState::kFileName);
    const CInstallState::LoadResult loaded = m_state.Load(statePath);
    if (!loaded.ok) {
        const QString why = QString::fromLatin1(kBadState).arg(Native(statePath), loaded.error);
        // Without it an older signed list could be taken again.
        if (!m_trustedKeys.empty())
            return why;
        // It only saves work then: start from nothing, and write it anew at the end.
        Log::Line(why);
        m_state = CInstallState();
    }
    return {};
}

QStringList CMainApp::ListFiles(const QString &folder, const QString &nameFilter)
{
    return ReleaseTools::ListFiles(folder, nameFilter);
}

bool CMainApp::WriteListFile(const QString &folder, const QString &outputPath)
{
    const ReleaseTools::WriteResult result = ReleaseTools::WriteListFile(folder, outputPath);
    if (!result.ok)
        Fail(result.error);
    return result.ok;
}

bool CMainApp::WriteIssFile(const QString &folder, const QString &outputPath)
{
    const ReleaseTools::WriteResult result = ReleaseTools::WriteIssFile(folder, outputPath);
    if (!result.ok)
        Fail(result.error);
    return result.ok;
}

QString CMainApp::StagingDir() const
{
    return m_appDir + QLatin1Char('/') + QLatin1String(kStagingName);
}

bool CMainApp::PrepareTempDir(bool removeOnly)
{
    m_tempDir = StagingDir();
    m_tempDirError.clear();
    // The temporary folder may be shared with other users: a link standing at our name is
    // removed itself, never followed, and what we stage into is a folder we have just made.
    const QFileInfo existing(m_tempDir);
    if (existing.isDir() && !existing.isSymLink())
        QDir(m_tempDir).removeRecursively();
    else if (existing.exists() || existing.isSymLink())
        QFile::remove(m_tempDir);
    const QFileInfo after(m_tempDir);
    if (after.exists() || after.isSymLink()) {
        m_tempDirError = QStringLiteral("what stands there could not be removed");
        return false;
    }
    if (removeOnly)
        return true;
    std::error_code error;
    std::filesystem::create_directory(FileSystem::ToPath(m_tempDir), error);
    if (error) {
        m_tempDirError = FileSystem::ReasonOf(error);
        return false;
    }
    if (!QFile::setPermissions(m_tempDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                              QFile::ReadUser | QFile::WriteUser |
                                              QFile::ExeUser)) {
        m_tempDirError = QStringLiteral("its permissions could not be set");
        return false;
    }
    return true;
}

Installer::Result CMainApp::CopyDir(QString source, QString target)
{
    // What was checked on arrival is checked again if a crash leaves the swap to the next run.
    QHash<QString, QByteArray> digests;
    for (const Fetched &file : qAsConst(m_fetched))
        digests.insert(QDir::fromNativeSeparators(file.path), file.sha256);
    return Installer::Install(source, target, digests);
}

void CMainApp::RunAndClose()
{
    QStringList words = QProcess::splitCommand(m_runAfter);
    const QString program = words.isEmpty() ? QString() : words.takeFirst();
    if (program.isEmpty() || !QProcess::startDetached(program, words))
        Fail(QStringLiteral("Cannot start %1").arg(m_runAfter));
    m_window->close();
}

void CMainApp::Timer()
{
    // While several files arrive at once, the bar follows the oldest of them: the one the
    // overall count waits for.
    qint64 received = 0;
    qint64 total = 0;
    const CFetchQueue::Fetch *oldest = m_fetches.Oldest();
    if (m_step == kFileStep && oldest != nullptr &&
        m_downloader->Progress(oldest->id, &received, &total))
        ShowFileProgress(received, total);
    else if (m_step != 0 && !m_listUrl.isEmpty())
        ShowFileProgress(m_downloader->BytesReceived(), m_downloader->BytesTotal());
    if (m_quit)
        m_window->close();
}

void CMainApp::DownloadProgressChanged(qint64 received, qint64 total)
{
    // In the file phase the timer shows the counters every tick; showing every report too
    // would repaint the bar twice for each of thousands of small files.
    if (m_step == 0)
        ShowFileProgress(received, total);
}

void CMainApp::ShowFileProgress(qint64 received, qint64 total)
{
    const auto [value, maximum] = FileProgress::Scaled(received, total);
    m_window->SetFileProgress(value, maximum);
}

void CMainApp::ShowProgress(bool now)
{
    // Skipped entries go by without a return to the event loop, and the bar repaints itself
    // on every visible step: while they do, show the count every few milliseconds only.
    if (!now && m_progressClock.isValid() && m_progressClock.elapsed() < kProgressIntervalMs)
        return;
    m_progressClock.start();
    m_window->SetProgress(m_done, m_total);
}

void CMainApp::ReceivedData(QByteArray *data)
{
    if (m_step == 0) {
        if (!m_downloader->Succeeded()) {
            StopUpgrade(m_listUrl + QLatin1String(": ") + m_downloader->ErrorString());
            return;
        }
        if (m_trustedKeys.empty()) {
            ParseFileList(data);
            return;
        }
        m_listBytes = *data;
        m_step = kSignatureStep;
        m_downloader->SetMaxBodyInMemory(kMaxSignatureBytes);
        m_downloader->Download(Mode::SignatureUrl(m_listUrl));
        return;
    }
    if (m_step == kSignatureStep) {
        m_downloader->SetMaxBodyInMemory(CDownloader::kDefaultMaxBodyInMemory);
        if (!m_downloader->Succeeded()) {
            StopUpgrade(QString::fromLatin1(kNotSigned)
                            .arg(Mode::SignatureUrl(m_listUrl), m_downloader->ErrorString()));
            return;
        }
        VerifySignature(*data);
        return;
    }

    FileReceived();
}

void CMainApp::FileReceived()
{
    CFetchQueue::Fetch *fetch = m_fetches.Find(m_downloader->DeliveredId());
    if (fetch == nullptr)
        return;
    const QString why = CheckFetched(*fetch);
    if (!why.isEmpty()) {
        StopUpgrade(why);
        return;
    }
    fetch->checked = true;
    // Files leave the queue, and are counted and logged, in list order.
    for (CFetchQueue::Fetch &done : m_fetches.TakeChecked()) {
        if (!done.warning.isEmpty())
            Log::Line(done.warning);
        if (!done.sha256.isEmpty())
            m_fetched.append({done.path, done.sha256});
        ++m_done;
    }
    m_window->SetProgress(m_done, m_total);
    DownloadNext();
}

QString CMainApp::CheckFetched(CFetchQueue::Fetch &fetch)
{
    // The body went straight into the staging file while it arrived.
    const std::unique_ptr<QFile> file = std::move(fetch.file);
    if (!m_downloader->Succeeded()) {
        file->remove();
        return fetch.url + QLatin1String(": ") + m_downloader->ErrorString();
    }
    if (!file->flush() || (file->close(), file->error() != QFileDevice::NoError)) {
        const QString reason = file->errorString();
        file->remove();
        return CannotWrite(file->fileName(), reason);
    }
    // A body that ends with the connection cannot show it was cut short; a "+" entry's size
    // can. A framed body is whole whatever the list says, and a "-" entry's size is only a hint.
    const qint64 received = file->size();
    if (fetch.listedSize > 0 && received != fetch.listedSize) {
        const QString differs =
            QString::fromLatin1(kSizeDiffers).arg(received).arg(fetch.listedSize);
        if (fetch.plus && !m_downloader->DeliveredFramed()) {
            file->remove();
            return fetch.url + QStringLiteral(": ") + differs;
        }
        fetch.warning = fetch.path + QStringLiteral(": ") + differs;
    }

    if (!fetch.sha256.isEmpty()) {
        const CSha256::FileDigest digest = CSha256::OfFile(file->fileName());
        if (digest.digest != fetch.sha256) {
            file->remove();
            return digest.digest.isEmpty() ? CannotRead(file->fileName(), digest.error)
                                           : QString::fromLatin1(kDigestMismatch).arg(fetch.url);
        }
    }
    return {};
}

void CMainApp::VerifySignature(const QByteArray &signatureFile)
{
    const SignatureFile::Verdict verdict =
        SignatureFile::Verify(signatureFile, m_listBytes, m_trustedKeys, m_state.Sequence(),
                              QDateTime::currentSecsSinceEpoch());
    QByteArray list = std::move(m_listBytes);
    m_listBytes.clear();
    if (!verdict.ok) {
        StopUpgrade(verdict.why);
        return;
    }
    m_acceptedSequence = verdict.sequence;
    m_step = 0;
    ParseFileList(&list);
}

void CMainApp::ParseFileList(QByteArray *data)
{
    const FileList::Contents list = FileList::Read(*data);
    m_step = 0;
    m_fileList = list.lines;
    m_done = 0;
    m_total = m_fileList.size();
    if (!list.usable) {
        StopUpgrade(QStringLiteral("the file list is not usable: %1").arg(list.why));
        return;
    }

    // A signed list vouches for its files through their digests: every entry must give one,
    // and that is known before anything is fetched.
    if (m_acceptedSequence) {
        for (int i = 1; i < m_fileList.size(); ++i) {
            const std::optional<FileList::Entry> entry = FileList::ParseEntry(m_fileList.at(i));
            if (entry && entry->sha256.isEmpty()) {
                StopUpgrade(QString::fromLatin1(entry->badSha256 ? kBadDigest : kNoDigest)
                                .arg(entry->path));
                return;
            }
        }
    }

    if (m_verify) {
        VerifyInstallation();
        return;
    }
    Log::Quoted(kVersionLog, list.version);
    m_window->AddInfo(QLatin1String(kNewVersionInfo) + list.version);
    m_fileList.removeFirst();
    ++m_done;
    m_step = kFileStep;
    // What an earlier run of the same list staged is kept; anything else goes.
    const QByteArray listId = QCryptographicHash::hash(*data, QCryptographicHash::Sha256).toHex();
    m_tempDir = StagingDir();
    m_resuming = StagingIsOurs(m_tempDir) && m_resume.Load(m_tempDir, listId);
    if (!m_resuming) {
        if (!PrepareTempDir(false)) {
            StopUpgrade(QStringLiteral("cannot make an empty staging folder ") + Native(m_tempDir) +
                        QStringLiteral(": ") + m_tempDirError);
            return;
        }
        // Without a record the next run starts from nothing, as before.
        m_resume.Create(m_tempDir, listId);
    }
    DownloadNext();
    m_window->SetProgress(m_done, m_total);
}

void CMainApp::DownloadNext()
{
    // The sibling programs are fetched alone: what follows them waits until they are in.
    while (!m_fileList.isEmpty() && !m_fetches.IsFull() && !m_fetches.HoldsSibling()) {
        const QString line = m_fileList.first();
        // Lines that are no usable entry (no path, a path leading outside, the state file)
        // are passed over.
        std::optional<FileList::Entry> entry = FileList::ParseEntry(line);
        if (entry && Installer::IsOwnName(entry->path))
            entry.reset();
        const bool sibling = entry && FileList::NamesSiblingProgram(entry->path);
        if (sibling && !m_fetches.IsEmpty())
            return;
        Log::Quoted(kEntryLog, line);

        bool replace = false;
        if (entry) {
            m_fileName = entry->path;
            m_stateUsed = m_stateUsed || !entry->sha256.isEmpty();
            // Relative to the current directory, the installation folder.
            const CInstalledFiles::Status local = m_installed->Stat(m_fileName);
            replace = FileSelection::NeedsReplacement(*entry, local.size);
            if (!replace && FileSelection::NeedsDigestCheck(*entry, local.size)) {
                replace = InstalledDigest(m_fileName, local.size, local.mtimeNs) != entry->sha256;
                if (!replace)
                    m_state.Remember(m_fileName, local.size, local.mtimeNs, entry->sha256);
            }
        }

        m_fileList.removeFirst();
        const QString stagingPath = m_tempDir + QLatin1Char('/') + m_fileName;
        // A file an earlier run staged but this one does not fetch must not be installed.
        if (!replace && m_resuming && entry)
            QFile::remove(stagingPath);
        if (replace && m_resuming && StagedWhole(*entry, stagingPath)) {
            if (!entry->sha256.isEmpty())
                m_fetched.append({m_fileName, entry->sha256});
            replace = false;
        }
        if (!replace) {
            ++m_done;
            ShowProgress(false);
            continue;
        }
        ShowProgress(true);

        const QString folder = QFileInfo(stagingPath).path();
        const QString whyNoFolder = FileSystem::MakeFolders(folder);
        if (!whyNoFolder.isEmpty()) {
            StopUpgrade(QStringLiteral("cannot create folder ") + Native(folder) +
                        QStringLiteral(": ") + whyNoFolder);
            return;
        }
        m_window->AddInfo(QLatin1String(kDownloadInfo) + m_fileName);

        CFetchQueue::Fetch fetch;
        fetch.path = m_fileName;
        fetch.url = Mode::FileUrl(m_baseUrl, m_fileName);
        fetch.listedSize = entry->size;
        fetch.plus = entry->flag == QLatin1String("+");
        fetch.sha256 = entry->sha256;
        fetch.sibling = sibling;
        fetch.file = std::make_unique<QFile>(stagingPath);
        // A partly staged file of an earlier run continues where it stopped.
        const qint64 staged = m_resuming ? QFileInfo(stagingPath).size() : 0;
        const bool partial = staged > 0 && entry->size > staged;
        const QIODevice::OpenMode mode = QIODevice::ReadWrite | QIODevice::Unbuffered;
        if (!fetch.file->open(partial ? mode : mode | QIODevice::Truncate) ||
            (partial && !fetch.file->seek(staged))) {
            StopUpgrade(CannotWrite(stagingPath, fetch.file->errorString()));
            return;
        }
        // A "+" entry's size bounds its body: an endless answer must not fill the disk.
        const qint64 bound = fetch.plus && fetch.listedSize > 0 ? fetch.listedSize : -1;
        fetch.id = partial ? m_downloader->DownloadRest(fetch.url, fetch.file.get(), bound, staged,
                                                        m_resume.Validator(m_fileName))
                           : m_downloader->Download(fetch.url, fetch.file.get(), bound);
        m_fetches.Add(std::move(fetch));
    }
    // Installed only once every file has arrived and passed its checks.
    if (m_fileList.isEmpty() && m_fetches.IsEmpty())
        Finish();
}

// A staged file of the listed size (and digest, where one is listed) from an earlier run.
bool CMainApp::StagedWhole(const FileList::Entry &entry, const QString &stagingPath) const
{
    const QFileInfo staged(stagingPath);
    if (entry.size <= 0 || !staged.isFile() || staged.isSymLink() || staged.size() != entry.size)
        return false;
    return entry.sha256.isEmpty() || CSha256::OfFile(stagingPath).digest == entry.sha256;
}

// An earlier run's staging folder is used again only when nobody else could have put files
// into it.
bool CMainApp::StagingIsOurs(const QString &folder)
{
    const QFileInfo info(folder);
    if (!info.isDir() || info.isSymLink())
        return false;
#ifdef Q_OS_UNIX
    constexpr QFile::Permissions kOthers = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                           QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    return info.ownerId() == ::geteuid() && (info.permissions() & kOthers) == 0;
#else
    return true;
#endif
}

void CMainApp::Finish()
{
    m_resume.Close();
    const Installer::Result installed = CopyDir(m_tempDir, m_appDir);
    if (!installed.ok) {
        StopUpgrade(installed.error);
        return;
    }
    PrepareTempDir(true);
    SaveState();
    m_lock.reset();
    m_step = 0;
    m_window->SetProgress(m_done, m_total);
    m_window->SetFileProgress(100, 100);
    if (!m_runAfter.isEmpty())
        RunAndClose();
    else
        WaitForUser();
}

QByteArray CMainApp::InstalledDigest(const QString &path, qint64 size, qint64 mtimeNs)
{
    const QByteArray cached = m_state.CachedDigest(path, size, mtimeNs);
    if (!cached.isEmpty())
        return cached;
    // An unreadable file counts as changed: it is fetched, and the install says what is wrong.
    // One that changed while it was read counts as changed too.
    const CSha256::FileDigest digest = CSha256::OfFile(path);
    return digest.size == size ? digest.digest : QByteArray();
}

// The accepted sequence and the digests of the files now installed, for the next upgrade. The
// upgrade itself is in place: a failure here is reported, and the follow-up still runs.
void CMainApp::SaveState()
{
    if (!m_acceptedSequence && !m_stateUsed && !m_state.Existed())
        return;
    if (m_acceptedSequence)
        m_state.SetSequence(*m_acceptedSequence);
    CInstalledFiles installed;
    for (const Fetched &file : qAsConst(m_fetched)) {
        const CInstalledFiles::Status status = installed.Stat(file.path);
        m_state.Remember(file.path, status.size, status.mtimeNs, file.sha256);
    }
    m_fetched.clear();
    // An unchanged installation leaves the file as it is.
    if (m_state.Existed() && !m_state.Changed())
        return;
    const QString path = m_appDir + QLatin1Char('/') + QLatin1String(CInstallState::kFileName);
    const QString line = m_state.Save(path);
    if (line.isEmpty())
        return;
    m_window->AddInfo(line);
    Log::Line(line);
    m_exitCode = 1;
}

QString CMainApp::TakeUpgradeLock()
{
    const QString path = m_appDir + QLatin1Char('/') + QLatin1String(kLockName);
    m_lock = std::make_unique<QLockFile>(path);
    // A long upgrade is not stale; a lock whose process has died is taken over all the same.
    m_lock->setStaleLockTime(0);
    if (m_lock->tryLock(0))
        return {};
    const bool held = m_lock->error() == QLockFile::LockFailedError;
    m_lock.reset();
    if (held)
        return QLatin1String(kAnotherUpdate);
    return QStringLiteral("cannot create the lock file %1").arg(Native(path));
}

void CMainApp::StopUpgrade(const QString &reason)
{
    if (m_verify) {
        Report(QLatin1String(kCannotVerify) + reason);
        m_exitCode = 1;
        WaitForUser();
        return;
    }
    m_downloader->AbortAll();
    m_fetches.Clear();
    // What was staged stays for a run of the same list to continue; the next run of another
    // list empties it.
    m_resume.Close();
    m_lock.reset();
    Fail(QLatin1String(kStopped) + reason);
}

void CMainApp::Fail(const QString &lines)
{
    // A writer may refuse several files, one line each.
    for (const QString &line : lines.split(QLatin1Char('\n'))) {
        m_window->AddInfo(line);
        Log::Line(line);
    }
    m_exitCode = 1;
    WaitForUser();
}

void CMainApp::WaitForUser()
{
    if (m_endsByItself)
        m_quit = true;
}
