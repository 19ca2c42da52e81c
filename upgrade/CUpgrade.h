#pragma once

#include "base/CMode.h"
#include "upgrade/CResumeRecord.h"
#include "upgrade/CUpgradeLock.h"
#include "upgrade/CUpgradeState.h"

#include <QElapsedTimer>
#include <QString>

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
//   swap:   the staged tree put in place, all or nothing              (Installer)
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
    // The trusted keys the application named (--keys); before Start.
    void SetKeysFile(const QString &path) { m_state.SetKeysFile(path); }
    // runAfter: the program to start once the upgrade is in place; may be empty.
    void Start(const QString &listUrl, const QString &runAfter);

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

    QString m_appDir;
    QString m_listUrl;
    QString m_runAfter;
    Phase m_phase = Phase::Idle;
    QElapsedTimer m_clock; // since the start, for the end line
    CDownloader *m_downloader = nullptr;
    QTimer *m_fileBar = nullptr; // a moment's delay that gathers many progress reports into one
    CUpgradeLock m_lock;
    CUpgradeState m_state;
    CResumeRecord m_resume;
    std::unique_ptr<CListFetch> m_list;
    std::optional<quint64> m_acceptedSequence;
    std::unique_ptr<CUpgradePlan> m_plan;
    CFetchStage *m_fetch = nullptr;
};
