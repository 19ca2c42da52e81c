/*
 * Looks up size and modification time, on Unix through a folder descriptor kept between calls.
 * Stat splits the path at its last slash and opens the folder only when it differs from m_folder;
 * CloseFolder resets descriptor and name together.
 */
#include "upgrade/InstalledFiles.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

CInstalledFiles::~CInstalledFiles()
{
    CloseFolder();
}

void CInstalledFiles::CloseFolder()
{
#ifdef Q_OS_UNIX
    if (m_folderFd >= 0)
        ::close(m_folderFd);
#endif
    m_folderFd = -1;
    m_folder.clear();
}

CInstalledFiles::Status CInstalledFiles::Stat(const QString &relativePath)
{
#ifdef Q_OS_UNIX
    const int slash = relativePath.lastIndexOf(QLatin1Char('/'));
    int folderFd = AT_FDCWD;
    if (slash >= 0) {
        const QStringRef folder = relativePath.leftRef(slash);
        // The descriptor is tested too: with no folder open m_folder is empty, which would match
        // the empty folder part of "/name".
        if (m_folderFd < 0 || folder != m_folder) {
            CloseFolder();
            const QByteArray name =
                QFile::encodeName(folder.isEmpty() ? QStringLiteral("/") : folder.toString());
            m_folderFd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (m_folderFd < 0)
                return {};
            // Set only after the open succeeded, so a folder that failed is tried again at the
            // next lookup.
            m_folder = folder.toString();
        }
        folderFd = m_folderFd;
    }
    const QByteArray name = QFile::encodeName(relativePath.mid(slash + 1));
    struct stat status;
    if (name.isEmpty() || ::fstatat(folderFd, name.constData(), &status, 0) != 0)
        return {};
    constexpr qint64 kNsPerSecond = 1000000000;
    return {status.st_size,
            static_cast<qint64>(status.st_mtim.tv_sec) * kNsPerSecond + status.st_mtim.tv_nsec,
            true};
#else
    const QFileInfo info(relativePath);
    constexpr qint64 kNsPerMs = 1000000;
    if (!info.exists())
        return {};
    // Only whole milliseconds are used here, scaled to the nanoseconds that Status holds.
    return {info.size(), info.lastModified().toMSecsSinceEpoch() * kNsPerMs, true};
#endif
}
