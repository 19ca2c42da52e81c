#include "upgrade/CUpgradeLock.h"

#include <QDir>
#include <QFileInfo>
#include <QLockFile>

namespace {
constexpr auto kAnotherUpdate = "another update is running";
} // namespace

CUpgradeLock::CUpgradeLock() = default;
CUpgradeLock::~CUpgradeLock() = default;

QString CUpgradeLock::Take(const QString &appDir)
{
    const QString path = appDir + QLatin1Char('/') + QLatin1String(kFileName);
    const QString cannot = QStringLiteral("cannot create the lock file %1: %2");
    // QLockFile takes a folder there for a lock that another update holds, for ever.
    if (QFileInfo(path).isDir())
        return cannot.arg(QDir::toNativeSeparators(path),
                          QStringLiteral("a folder stands at its name"));
    m_lock = std::make_unique<QLockFile>(path);
    // A long upgrade is not stale; a lock whose process has died is taken over all the same.
    m_lock->setStaleLockTime(0);
    if (m_lock->tryLock(0))
        return {};
    const QLockFile::LockError error = m_lock->error();
    m_lock.reset();
    if (error == QLockFile::LockFailedError)
        return QLatin1String(kAnotherUpdate);
    // The lock file says no more than this; the folder tells the rest.
    const bool denied = error == QLockFile::PermissionError || !QFileInfo(appDir).isWritable();
    return cannot.arg(QDir::toNativeSeparators(path),
                      denied ? QStringLiteral("Permission denied")
                             : QStringLiteral("the file system refused it"));
}

void CUpgradeLock::Release()
{
    m_lock.reset();
}
