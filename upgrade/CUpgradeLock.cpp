#include "upgrade/CUpgradeLock.h"

#include <QDir>
#include <QLockFile>

namespace {
constexpr auto kAnotherUpdate = "another update is running";
} // namespace

CUpgradeLock::CUpgradeLock() = default;
CUpgradeLock::~CUpgradeLock() = default;

QString CUpgradeLock::Take(const QString &appDir)
{
    const QString path = appDir + QLatin1Char('/') + QLatin1String(kFileName);
    m_lock = std::make_unique<QLockFile>(path);
    // A long upgrade is not stale; a lock whose process has died is taken over all the same.
    m_lock->setStaleLockTime(0);
    if (m_lock->tryLock(0))
        return {};
    const bool held = m_lock->error() == QLockFile::LockFailedError;
    m_lock.reset();
    if (held)
        return QLatin1String(kAnotherUpdate);
    return QStringLiteral("cannot create the lock file %1").arg(QDir::toNativeSeparators(path));
}

void CUpgradeLock::Release()
{
    m_lock.reset();
}
