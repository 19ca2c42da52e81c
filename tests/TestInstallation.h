#pragma once

// An upgrade run inside the test process: an installation folder that is the current directory
// (the controller takes it when it is made) and a temporary folder of its own.

#include "TestLog.h"
#include "app/MainWindow.h"
#include "app/MainWindowForm.h"

#include <QDir>
#include <QListWidget>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

class InstallationFixture
{
public:
    // From a test's init(): false when the folders cannot be made.
    bool Enter()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        if (!m_dir->isValid())
            return false;
        m_install = m_dir->filePath(QStringLiteral("install"));
        const QString tmp = m_dir->filePath(QStringLiteral("tmp"));
        if (!QDir().mkpath(m_install) || !QDir().mkpath(tmp))
            return false;
        qputenv("TMPDIR", QFile::encodeName(tmp));
        m_previousDir = QDir::currentPath();
        g_log.clear();
        return QDir::setCurrent(m_install);
    }

    // From a test's cleanup().
    void Leave()
    {
        qInstallMessageHandler(nullptr);
        QDir::setCurrent(m_previousDir);
        qunsetenv("TMPDIR");
    }

    const QString &Install() const { return m_install; }
    QString Path(const QString &relative) const { return m_dir->filePath(relative); }
    const QString &PreviousDir() const { return m_previousDir; }

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_install;
    QString m_previousDir;
};

// The upgrade has ended, one way or the other.
inline bool UpgradeEnded(const MainWindow &window, int entries)
{
    const QListWidget *messages = window.Form()->m_listWidgetInfo;
    return window.Form()->m_progressBar->value() == entries + 1 ||
           (messages->count() > 0 && messages->item(messages->count() - 1)
                                         ->text()
                                         .startsWith(QLatin1String("Upgrade stopped")));
}

// Runs the upgrade of the list at url until it has ended, with the log captured; the window
// stays for the caller to look at.
inline void RunUpgrade(MainWindow &window, const QString &url, int entries, int timeoutMs = 20000)
{
    qInstallMessageHandler(CaptureLog);
    window.show();
    window.Start(url, QString());
    QTRY_VERIFY_WITH_TIMEOUT(UpgradeEnded(window, entries), timeoutMs);
    window.FlushInfo();
    qInstallMessageHandler(nullptr);
}
