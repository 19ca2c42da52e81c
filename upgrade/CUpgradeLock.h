#pragma once

#include <QString>

// One upgrade at a time per installation: the operating system's lock on a file in it, held
// from the start to the end. The system lets go of it when the process ends however it ends,
// so a crash, kill -9 or a power cut never leaves a lock behind; whatever a file at the name
// holds does not matter. Only a regular file is used: a link or anything else there stops.
class CUpgradeLock final
{
public:
    static constexpr auto kFileName = ".tarvonix-lock";

    CUpgradeLock();
    ~CUpgradeLock();
    CUpgradeLock(const CUpgradeLock &) = delete;
    CUpgradeLock &operator=(const CUpgradeLock &) = delete;

    // Empty, or why the lock could not be taken ("another update is running" while another
    // process holds it). It never waits.
    QString Take(const QString &appDir);
    // The last Take failed because another process holds the lock.
    bool HeldByAnother() const { return m_heldByAnother; }
    // Lets go of the lock and removes the file.
    void Release();

private:
    QString TakeLock(const QString &appDir);

    QString m_path;
    bool m_heldByAnother = false;
#ifdef Q_OS_WIN
    void *m_handle = nullptr;
#else
    int m_fd = -1;
#endif
};
