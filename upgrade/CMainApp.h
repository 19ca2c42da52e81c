#pragma once

#include "listformat/FileList.h"
#include "trust/Ed25519Key.h"
#include "trust/InstallState.h"
#include "upgrade/CFetchQueue.h"
#include "upgrade/CResumeRecord.h"
#include "upgrade/Installer.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

class CDownloader;
class CInstalledFiles;
struct CommandLine;
class MainWindow;
class QFile;
class QLockFile;
class QTimer;

// Runs the mode chosen on the command line: the online upgrade, or one of the release writers.
class CMainApp final : public QObject
{
    Q_OBJECT

public:
    explicit CMainApp(MainWindow *window);
    ~CMainApp() override;
    Q_DISABLE_COPY(CMainApp)

    void Start(const QString &first, const QString &second);
    // Start, or one of the publisher's options.
    void Run(const CommandLine &line);

    static QStringList ListFiles(const QString &folder, const QString &nameFilter);
    bool WriteListFile(const QString &folder, const QString &outputPath);
    bool WriteIssFile(const QString &folder, const QString &outputPath);

    // Removes the staging folder and, unless removeOnly, makes it anew: empty and private to
    // this user. False when that failed.
    bool PrepareTempDir(bool removeOnly);
    // Puts the staged tree in place over target, all or nothing.
    Installer::Result CopyDir(QString source, QString target);
    void RunAndClose();

    // The staging folder: hidden in the installation, on its file system, so that the swap is
    // renames only.
    QString StagingDir() const;

    // 0, or 1 once a mode has failed.
    int ExitCode() const { return m_exitCode; }
    // Where nobody can close the window (offscreen), close it wherever it would wait for the user.
    void SetEndsByItself(bool on) { m_endsByItself = on; }

private slots:
    void Timer();
    void ReceivedData(QByteArray *data);
    void DownloadProgressChanged(qint64 received, qint64 total);

private:
    void GenerateKey(const QString &name);
    void StartVerify(const QString &listUrl);
    void VerifyInstallation();
    void Report(const QString &line);
    void WriteHashedList(const CommandLine &line);
    QString LoadTrustAndState(); // empty, or why the upgrade cannot go on
    void VerifySignature(const QByteArray &signatureFile);
    QByteArray InstalledDigest(const QString &path, qint64 size, qint64 mtimeNs);
    void SaveState();
    void ParseFileList(QByteArray *data);
    void DownloadNext();
    void FileReceived();
    bool StagedWhole(const FileList::Entry &entry, const QString &stagingPath) const;
    static bool StagingIsOurs(const QString &folder);
    // Why the fetched file cannot be installed; empty when it can.
    QString CheckFetched(CFetchQueue::Fetch &fetch);
    void Finish();
    void StopUpgrade(const QString &reason);
    void Fail(const QString &lines);
    void WaitForUser();
    QString TakeUpgradeLock(); // empty, or why the lock could not be taken
    void ShowFileProgress(qint64 received, qint64 total);
    void ShowProgress(bool now);

    MainWindow *m_window = nullptr;
    QTimer *m_timer = nullptr;
    CDownloader *m_downloader = nullptr;
    int m_step = 0;
    QStringList m_fileList;
    QString m_fileName;
    QString m_appDir;
    QString m_tempDir;
    QString m_tempDirError; // why PrepareTempDir failed
    QString m_runAfter;
    QString m_listUrl;
    QString m_baseUrl;
    int m_total = 0;
    int m_done = 0;
    bool m_quit = false;

    CFetchQueue m_fetches; // the files being fetched, in list order
    CResumeRecord m_resume;
    bool m_resuming = false; // the staging folder holds an earlier run's files of this list

    // Signed lists: with trusted keys, every list must come with a valid signature.
    std::vector<CEd25519Key> m_trustedKeys;
    QByteArray m_listBytes; // the list while its signature is fetched
    std::optional<quint64> m_acceptedSequence;
    CInstallState m_state;
    bool m_stateUsed = false; // some entry gave a digest
    struct Fetched
    {
        QString path;
        QByteArray sha256;
    };
    QVector<Fetched> m_fetched; // verified files, remembered once installed
    int m_exitCode = 0;
    bool m_verify = false; // --verify: the list is compared, nothing is fetched or changed
    bool m_endsByItself = false;
    std::unique_ptr<QLockFile> m_lock;
    QElapsedTimer m_progressClock;
    std::unique_ptr<CInstalledFiles> m_installed;
};
