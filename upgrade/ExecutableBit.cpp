/*
 * Works out a staged file's executable bits from the list's mark and the installed file, and tells
 * when an installed program lacks its owner's bit. On Windows both functions are stubs that report
 * nothing to do. Elsewhere Stage must run while the staged file is still at its own path, as it
 * changes that file and only reads the installed one.
 */
#include "upgrade/ExecutableBit.h"

#include "base/FileSystem.h"

#include <QDir>
#include <QFile>

#ifndef Q_OS_WIN
#include <cerrno>
#include <sys/stat.h>
#endif

namespace ExecutableBit {

#ifdef Q_OS_WIN

QString Stage(const QString &, const QString &, bool, bool)
{
    return {};
}

bool Missing(const QString &, bool)
{
    return false;
}

#else

namespace {

constexpr mode_t kExecutable = S_IXUSR | S_IXGRP | S_IXOTH;
constexpr mode_t kPermissions = 07777;

// x where r: the conventional 0755 or 0700 of a program.
mode_t RunnableBy(mode_t readable)
{
    mode_t bits = S_IXUSR;
    if (readable & S_IRGRP)
        bits |= S_IXGRP;
    if (readable & S_IROTH)
        bits |= S_IXOTH;
    return bits;
}

QString CannotSet(const QString &path, int error)
{
    return QStringLiteral("cannot set the permissions of ") + QDir::toNativeSeparators(path) +
           QStringLiteral(": ") + FileSystem::ReasonOfErrno(error);
}

} // namespace

QString Stage(const QString &stagedPath, const QString &installedPath, bool marked, bool listMarks)
{
    const QByteArray staged = QFile::encodeName(FileSystem::OnDisk(stagedPath));
    struct stat stagedStatus;
    if (::stat(staged.constData(), &stagedStatus) != 0)
        return CannotSet(stagedPath, errno);
    struct stat installedStatus;
    // A missing installed path, or one that is not a regular file, counts as a new file.
    const bool replaces = ::stat(QFile::encodeName(FileSystem::OnDisk(installedPath)).constData(),
                                 &installedStatus) == 0 &&
                          S_ISREG(installedStatus.st_mode);
    mode_t bits = 0;
    if (marked)
        // The swap gives a replaced file the read bits of the one it replaces.
        bits = RunnableBy(replaces ? installedStatus.st_mode : stagedStatus.st_mode);
    else if (!listMarks && replaces)
        bits = installedStatus.st_mode & kExecutable;
    const mode_t now = stagedStatus.st_mode & kPermissions;
    // Other mode bits stay as staged: a marked file staged as 0600 over an installed 0644 becomes
    // 0711, its x bits following the installed file's r bits.
    const mode_t wanted = (now & ~kExecutable) | bits;
    if (wanted == now || ::chmod(staged.constData(), wanted) == 0)
        return {};
    return CannotSet(stagedPath, errno);
}

bool Missing(const QString &installedPath, bool marked)
{
    struct stat status;
    // Only the owner's bit is tested; a file that cannot be examined is not reported here.
    return marked &&
           ::stat(QFile::encodeName(FileSystem::OnDisk(installedPath)).constData(), &status) == 0 &&
           S_ISREG(status.st_mode) && (status.st_mode & S_IXUSR) == 0;
}

#endif

} // namespace ExecutableBit
