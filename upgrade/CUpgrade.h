#pragma once

#include "base/CMode.h"
#include "upgrade/CResumeRecord.h"
#include "upgrade/CUpgradeLock.h"
#include "upgrade/CUpgradeState.h"
#include "upgrade/Journal.h"

#include <QElapsedTimer>
#include <QString>
#include <QVector>

#include <memory>
#include <optional>

class CDownloader;
class CFetchStage;
class CListFetch;
class CUpgradePlan;
class QTimer;

// One online upgrade of the installation in appDir, as a pipeline of stages:
//   start:  lock, repair of a swap cut off, trusted keys and state   (CUpgradeLock, Installer,
//                                                                     CUpgradeState)
//   list:   the file list and its signature                           (CListFetch)
//   plan:   which entries to fetch, and what is staged already        (CUpgradePlan)
//   fetch:  the transfers in flight, each file checked as it arrives  (CFetchStage, FetchCheck)
//   swap:   the staged tree put in place, and the files the release    (Installer,
//           dropped removed, all or nothing                            DroppedFiles)
//   finish: the state saved, the lock released, the follow-up program (CUpgradeState, FollowUp)
// It reports through its signals; the end is Ended.
class CUpgrade final : public CMode
{
    Q_OBJECT

public:
    explicit CUpgrade(const QString &appDir, QObject *parent = nullptr);
    ~CUpgrade() override;
    Q_DISABLE_COPY(CUpgrade)

    void SetStallTimeout(int ms);
    // After a stop that left the installation as it was, the follow-up program starts all the
    // same (the application still runs offline); never while a repair is pending.
    void SetStartAnyway(bool on) { m_startAnyway = on; }
    // The trusted keys the application named (--keys); before Start.
    void SetKeysFile(const QString &path) { m_state.SetKeysFile(path); }
    // runAfter: the program to start once the upgrade is in place; may be empty.
    void Start(const QString &listUrl, const QString &runAfter);
    // Stops the transfers and lets go of the lock, as a stop does; the line says whether the
    // installation is as it was.
    QString Interrupt() override;

private slots:
    void ReceivedData(QByteArray *data);
    void DownloadProgressChanged(qint64 received, qint64 total);

private:
    enum class Phase { Idle, List, Files, Ended };

    QString StartStages(); // empty, or why the upgrade cannot begin
    void ListReady();
    void ShowFileProgress();
    void Finish();
    void StopUpgrade(const QString &reason);
    // What a stop and an interruption share: transfers ended, staged files kept, lock released.
    void Halt();
    // The exit code of a stop: how the installation was left.
    int StopCode() const;

    QString m_appDir;
    QString m_listUrl;
    QString m_runAfter;
    Phase m_phase = Phase::Idle;
    bool m_startAnyway = false;
    QElapsedTimer m_clock; // since the start, for the end line
    // The downloader's count of fetched bytes when the files began: the list is not theirs.
    qint64 m_fetchedBeforeFiles = 0;
    CDownloader *m_downloader = nullptr;
    QTimer *m_fileBar = nullptr; // a moment's delay that gathers many progress reports into one
    CUpgradeLock m_lock;
    CUpgradeState m_state;
    CResumeRecord m_resume;
    std::unique_ptr<CListFetch> m_list;
    std::optional<quint64> m_acceptedSequence;
    std::unique_ptr<CUpgradePlan> m_plan;
    QVector<CJournal::File> m_dropped; // named by the previous list and not by this one
    CFetchStage *m_fetch = nullptr;
};
