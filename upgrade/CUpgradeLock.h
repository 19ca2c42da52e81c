#pragma once

#include <QString>

#include <memory>

class QLockFile;

// One upgrade at a time per installation: a lock file in it, held from the start to the end.
class CUpgradeLock final
{
public:
    static constexpr auto kFileName = ".tarvonix-lock";

    CUpgradeLock();
    ~CUpgradeLock();
    CUpgradeLock(const CUpgradeLock &) = delete;
    CUpgradeLock &operator=(const CUpgradeLock &) = delete;

    // Empty, or why the lock could not be taken.
    QString Take(const QString &appDir);
    void Release();

private:
    std::unique_ptr<QLockFile> m_lock;
};
