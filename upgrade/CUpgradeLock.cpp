/*
 * Holds one file in the installation folder open under an operating system lock, so that a second
 * process asking for it is refused at once. Take lets go of what is held, opens or creates the
 * file, refuses a link or anything that is not a regular file, and locks it without waiting. Only
 * a successful take sets the path and the handle or descriptor, which Release uses and resets.
 * Windows deletes the file with its handle; elsewhere Release unlinks it, so a taker there also
 * checks that the file it locked still stands at the name.
 */
#include "upgrade/CUpgradeLock.h"

#include "base/FileSystem.h"

#include <QDir>
#include <QFile>

#include <system_error>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {
// Also the mark of a busy lock: Take compares the returned text with it to set m_heldByAnother, so
// a path that means contention must return exactly this.
constexpr auto kAnotherUpdate = "another update is running";
constexpr auto kCannotCreate = "cannot create the lock file %1: %2";
constexpr auto kNotRegular = "the lock file %1 is not a regular file: remove it and run again";
constexpr auto kIsLink = "the lock file %1 is a link: remove it and run again";
#ifndef Q_OS_WIN
// A lock taken on a file that the holder before removed as it let go is taken again.
constexpr int kAttempts = 3;
#endif
} // namespace

CUpgradeLock::CUpgradeLock() = default;

CUpgradeLock::~CUpgradeLock()
{
    Release();
}

QString CUpgradeLock::Take(const QString &appDir)
{
    const QString why = TakeLock(appDir);
    m_heldByAnother = why == QLatin1String(kAnotherUpdate);
    return why;
}

QString CUpgradeLock::TakeLock(const QString &appDir)
{
    // One object holds one lock at most. Without this a second Take on the same folder would open
    // the file again and be refused by its own lock.
    Release();
    const QString path = appDir + QLatin1Char('/') + QLatin1String(kFileName);
    const QString shown = QDir::toNativeSeparators(path);
#ifdef Q_OS_WIN
    // Looked at before the open, because the handle below deletes on close what it opened.
    const FileSystem::Entry entry = FileSystem::Inspect(path);
    if (entry.kind == FileSystem::Entry::Kind::Link)
        return QString::fromLatin1(kIsLink).arg(shown);
    if (entry.kind == FileSystem::Entry::Kind::Folder ||
        entry.kind == FileSystem::Entry::Kind::Other)
        return QString::fromLatin1(kNotRegular).arg(shown);
    // Removed when the last handle closes, also the one of a process that was killed.
    const HANDLE handle = CreateFileW(
        reinterpret_cast<const wchar_t *>(shown.utf16()), GENERIC_READ | GENERIC_WRITE | DELETE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
        FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return QString::fromLatin1(kCannotCreate)
            .arg(shown, FileSystem::ReasonOf(
                            std::error_code(int(GetLastError()), std::system_category())));
    // Asked again of the handle, since the name may have changed after the look above; a link is
    // opened itself, not its target, so its attribute shows here.
    BY_HANDLE_FILE_INFORMATION info;
    QString why;
    if (!GetFileInformationByHandle(handle, &info))
        why = QString::fromLatin1(kCannotCreate)
                  .arg(shown, FileSystem::ReasonOf(
                                  std::error_code(int(GetLastError()), std::system_category())));
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        why = QString::fromLatin1(kIsLink).arg(shown);
    else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
             GetFileType(handle) != FILE_TYPE_DISK)
        why = QString::fromLatin1(kNotRegular).arg(shown);
    OVERLAPPED at = {};
    // Locks one byte at offset 0; the range may lie past the end, so an empty file will do.
    if (why.isEmpty() &&
        !LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD error = GetLastError();
        why = error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING
                  ? QLatin1String(kAnotherUpdate)
                  : QString::fromLatin1(kCannotCreate)
                        .arg(shown, FileSystem::ReasonOf(
                                        std::error_code(int(error), std::system_category())));
    }
    if (!why.isEmpty()) {
        CloseHandle(handle);
        return why;
    }
    m_handle = handle;
    m_path = path;
    return {};
#else
    const QByteArray name = QFile::encodeName(path);
    // Another round comes only after a lock was won on a file that had lost its name; every other
    // outcome returns.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // O_NONBLOCK: a FIFO at the name opens at once instead of waiting for a writer.
        const int fd =
            ::open(name.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0) {
            const int error = errno;
            if (error == ELOOP)
                return QString::fromLatin1(kIsLink).arg(shown);
            // On Linux a folder gives EISDIR here and a socket ENXIO.
            if (error == EISDIR || error == ENXIO)
                return QString::fromLatin1(kNotRegular).arg(shown);
            return QString::fromLatin1(kCannotCreate).arg(shown, FileSystem::ReasonOfErrno(error));
        }
        struct stat opened;
        if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            ::close(fd);
            return QString::fromLatin1(kNotRegular).arg(shown);
        }
        int locked;
        do {
            locked = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0) {
            // Saved first, as close may change errno.
            const int error = errno;
            ::close(fd);
            return error == EWOULDBLOCK ? QLatin1String(kAnotherUpdate)
                                        : QString::fromLatin1(kCannotCreate)
                                              .arg(shown, FileSystem::ReasonOfErrno(error));
        }
        // The holder before removes the name as it lets go: a lock on a file that no longer
        // stands at the name guards nothing.
        struct stat named;
        // Say one process opens inode 10, the holder unlinks it and lets go, and a third creates
        // inode 11 at the name: both can lock, but only inode 11 matches and counts.
        if (::lstat(name.constData(), &named) == 0 && named.st_dev == opened.st_dev &&
            named.st_ino == opened.st_ino) {
            m_fd = fd;
            m_path = path;
            return {};
        }
        ::close(fd);
    }
    return QLatin1String(kAnotherUpdate);
#endif
}

// Does nothing when no lock is held, so the destructor may call it after an earlier Release.
void CUpgradeLock::Release()
{
#ifdef Q_OS_WIN
    if (m_handle == nullptr)
        return;
    // The file goes with the handle.
    CloseHandle(static_cast<HANDLE>(m_handle));
    m_handle = nullptr;
#else
    if (m_fd < 0)
        return;
    // Removed while still held, so that nobody takes a lock on it that the next one misses.
    ::unlink(QFile::encodeName(m_path).constData());
    ::close(m_fd);
    m_fd = -1;
#endif
    m_path.clear();
}
