#pragma once

#include "base/CMode.h"
#include "upgrade/CUpgradeState.h"

#include <QString>

#include <memory>

class CDownloader;
class CListFetch;

// --verify: the installation in appDir checked against a list, changing nothing: no lock, no
// repair, no staging, no state written. Each result goes to the window, the log and standard
// output (unless that is the terminal the log is shown on).
class CVerify final : public CMode
{
    Q_OBJECT

public:
    explicit CVerify(const QString &appDir, QObject *parent = nullptr);
    ~CVerify() override;
    Q_DISABLE_COPY(CVerify)

    void SetStallTimeout(int ms);
    // The trusted keys the application named (--keys); before Start.
    void SetKeysFile(const QString &path) { m_state.SetKeysFile(path); }
    void Start(const QString &listUrl);
    QString Interrupt() override;

private slots:
    void ReceivedData(QByteArray *data);

private:
    void Compare(const QByteArray &listBytes, bool signedList);
    void Report(const QString &line);
    void Stop(const QString &reason);

    QString m_appDir;
    CDownloader *m_downloader = nullptr;
    CUpgradeState m_state;
    std::unique_ptr<CListFetch> m_list;
    // Where standard output and standard error are one terminal, the log's copy of a result
    // on standard error is the one shown: each line once.
    bool m_toStandardOutput = true;
};
