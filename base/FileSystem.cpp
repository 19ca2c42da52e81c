/*
 * Wraps file operations of Qt, the standard library and the system so that a failure comes back as
 * a readable reason; as a rule a QString carries it and is empty on success. Paths for Qt's file
 * classes pass through OnDisk first, while the native calls take them as they stand. Replacing a
 * file goes through WriteBeside, which fills a second file and lets Rename put it in place, so a
 * failed write leaves the old content alone. No state is kept between calls, but errno and
 * GetLastError() must be read before the next system call can overwrite them.
 */
#include "base/FileSystem.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace FileSystem {

namespace {
constexpr auto kCannotWrite = "Cannot write ";
constexpr auto kFileInTheWay = "a file is in the way";
// What CopyNewFile reads at a time, 1 MiB, so its memory use does not grow with the file.
constexpr qint64 kCopyChunk = 1024 * 1024;
constexpr auto kIsLink = "it is a link";
constexpr auto kNotRegular = "it is not a regular file";
constexpr auto kTooLarge = "it is larger than %1 bytes";
constexpr auto kNewSuffix = ".new";

QString TooLarge(qint64 limit)
{
    return QString::fromLatin1(kTooLarge).arg(limit);
}
} // namespace

fs::path ToPath(const QString &path)
{
#ifdef Q_OS_WIN
    return fs::path(path.toStdWString());
#else
    // encodeName gives the bytes Qt itself uses for a file name, so the standard library and Qt
    // reach the same file.
    return fs::path(QFile::encodeName(path).toStdString());
#endif
}

QString ReasonOf(const std::error_code &error)
{
    return QString::fromLocal8Bit(error.message().c_str());
}

QString ReasonOfErrno(int error)
{
    // errno values belong to the generic category. Codes from GetLastError() are numbered
    // differently and go with system_category() instead; mixing the two would give the text of
    // another error.
    return ReasonOf(std::error_code(error, std::generic_category()));
}

QString Join(const QString &folder, const QString &relative)
{
    // Without a folder, relative is the whole path and may itself begin with ":". Otherwise
    // exactly one "/" is put between the parts unless folder brings its own: "a/" and "b" give
    // "a/b", as "a" and "b" do.
    if (folder.isEmpty())
        return OnDisk(relative);
    return OnDisk(folder.endsWith(QLatin1Char('/')) ? folder + relative
                                                    : folder + QLatin1Char('/') + relative);
}

QString OnDisk(const QString &path)
{
    // An absolute path begins with "/" or a drive, never with the resource mark.
    if (!path.startsWith(QLatin1Char(':')))
        return path;
    // In the current folder /home/x, ":a.txt" becomes "/home/x/:a.txt", which no longer begins
    // with the mark.
    return QDir::currentPath() + QLatin1Char('/') + path;
}

QString CannotWrite(const QString &path, const QString &reason)
{
    return QLatin1String(kCannotWrite) +
           QDir::toNativeSeparators(QFileInfo(OnDisk(path)).absoluteFilePath()) +
           QLatin1String(": ") + reason;
}

QString MakeFolders(const QString &path)
{
    std::error_code error;
    // A folder that is already there is no error for create_directories, so a repeated call
    // succeeds.
    fs::create_directories(ToPath(path), error);
    if (!error)
        return {};
    // The standard library names the path's last part, whichever part was in the way.
    if (error == std::errc::file_exists || error == std::errc::not_a_directory)
        return QLatin1String(kFileInTheWay);
    return ReasonOf(error);
}

QString MakeOwnFolder(const QString &path)
{
    // Inspect looks at the link and not behind it, so a link to a folder is refused as well. Only
    // the kind Unknown carries a text in entry.error; a plain file gets the "not a folder" reason.
    const Entry entry = Inspect(path);
    QString why;
    if (entry.kind == Entry::Kind::Missing)
        why = MakeFolders(path);
    else if (entry.kind == Entry::Kind::Link)
        why = QStringLiteral("it is a link");
    else if (entry.kind != Entry::Kind::Folder)
        why = entry.error.isEmpty() ? QStringLiteral("it is not a folder") : entry.error;
    return why.isEmpty() ? QString() : CannotWrite(path, why);
}

QString WriteAll(QFileDevice &file, const char *data, qint64 size)
{
    qint64 done = 0;
    while (done < size) {
        const qint64 written = file.write(data + done, size - done);
        // Zero counts as a failure too, or the loop would never end. After a short write the rest
        // is offered again: of 10 bytes with 4 taken, the next call gets 6, from offset 4.
        if (written <= 0) {
            // The write that failed outright carries the reason; a short one before it does not.
            const QString reason = file.errorString();
            return reason.isEmpty() ? QStringLiteral("the data could not be written") : reason;
        }
        done += written;
    }
    return {};
}

QString CopyNewFile(const QString &from, const QString &to)
{
    // The source is opened first, so one that cannot be read leaves no empty target behind.
    QFile source(OnDisk(from));
    if (!source.open(QIODevice::ReadOnly))
        return source.errorString();
    QFile target(OnDisk(to));
    // NewOnly: created here and now; whatever stands at the name, a link included, stays.
    if (!target.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
        return target.errorString();
    QByteArray chunk(int(kCopyChunk), Qt::Uninitialized);
    QString why;
    for (;;) {
        const qint64 size = source.read(chunk.data(), chunk.size());
        if (size < 0) {
            why = source.errorString();
            break;
        }
        if (size == 0)
            break;
        why = WriteAll(target, chunk.constData(), size);
        if (!why.isEmpty())
            break;
    }
    // Each write may have been accepted and the data still fail to arrive, so flush and close are
    // checked as well. The first reason found is kept.
    if (why.isEmpty() && !target.flush())
        why = target.errorString();
    target.close();
    if (why.isEmpty() && target.error() != QFileDevice::NoError)
        why = target.errorString();
    // Reached only once the target was created here, so this cannot remove a file that stood at
    // the name before; a failed open has already returned.
    if (!why.isEmpty())
        target.remove();
    return why;
}

QString Rename(const QString &from, const QString &to)
{
#ifdef Q_OS_WIN
    const std::wstring source = QDir::toNativeSeparators(from).toStdWString();
    const std::wstring target = QDir::toNativeSeparators(to).toStdWString();
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a copy,
    // which could be cut off halfway.
    constexpr DWORD kFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    if (MoveFileExW(source.c_str(), target.c_str(), kFlags))
        return {};
    // Fetched before GetFileAttributesW, which may set an error of its own.
    DWORD error = GetLastError();
    // A read-only file is not replaced until the attribute is cleared.
    const DWORD attributes = GetFileAttributesW(target.c_str());
    // Clearing the attribute is the last condition, so it is tried only after a refused move onto
    // a target that exists and is read-only. The move is then tried once more.
    if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_READONLY) &&
        SetFileAttributesW(target.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY))) {
        if (MoveFileExW(source.c_str(), target.c_str(), kFlags))
            return {};
        error = GetLastError();
    }
    return ReasonOf(std::error_code(int(error), std::system_category()));
#else
    // rename() swaps the name in one step, so another process finds the old file or the new one.
    // Both paths must be on the same file system; WriteBeside sees to that by working in the
    // target's own folder.
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return {};
    return ReasonOfErrno(errno);
#endif
}

Entry Inspect(const QString &path)
{
    Entry entry;
#ifdef Q_OS_WIN
    const std::wstring name = QDir::toNativeSeparators(path).toStdWString();
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data)) {
        const DWORD error = GetLastError();
        // Nothing at the name, or no folder leading to it, is an answer and not a failure: the
        // kind stays Missing.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return entry;
        entry.kind = Entry::Kind::Unknown;
        entry.error = ReasonOf(std::error_code(int(error), std::system_category()));
        return entry;
    }
    // Tested before the folder attribute, because a junction has both and must count as a link.
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        entry.kind = Entry::Kind::Link;
    else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        entry.kind = Entry::Kind::Folder;
    else if (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE)
        entry.kind = Entry::Kind::Other;
    else {
        entry.kind = Entry::Kind::File;
        // The size comes in two 32-bit halves: high 1 and low 5 make 4294967301. The high half is
        // widened before the shift, or its bits would be lost.
        entry.size = qint64((quint64(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    }
#else
    struct stat status;
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0) {
        // Only ENOENT means Missing. Other failures, such as a folder that may not be searched,
        // give Unknown with the reason, so they are not mistaken for a free name.
        if (errno == ENOENT)
            return entry;
        entry.kind = Entry::Kind::Unknown;
        entry.error = ReasonOfErrno(errno);
        return entry;
    }
    if (S_ISLNK(status.st_mode))
        entry.kind = Entry::Kind::Link;
    else if (S_ISDIR(status.st_mode))
        entry.kind = Entry::Kind::Folder;
    else if (S_ISREG(status.st_mode)) {
        entry.kind = Entry::Kind::File;
        entry.size = qint64(status.st_size);
    } else
        entry.kind = Entry::Kind::Other;
#endif
    return entry;
}

namespace {

// tail: the last limit bytes of a larger file are read instead of refusing it.
QString ReadRegular(const QString &path, qint64 limit, bool tail, QByteArray *bytes)
{
    // Emptied before anything can fail, so the caller's earlier content is not taken for the
    // file's.
    bytes->clear();
#ifdef Q_OS_WIN
    const std::wstring name = QDir::toNativeSeparators(path).toStdWString();
    // The reparse point itself is opened, never what it points at.
    const HANDLE handle =
        CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return ReasonOf(std::error_code(int(GetLastError()), std::system_category()));
    // Asked of the open handle and not of the path, so the checks hold for the very file that is
    // read, even if the name is given to another one meanwhile.
    BY_HANDLE_FILE_INFORMATION info;
    QString why;
    if (!GetFileInformationByHandle(handle, &info))
        why = ReasonOf(std::error_code(int(GetLastError()), std::system_category()));
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        why = QLatin1String(kIsLink);
    else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
             GetFileType(handle) != FILE_TYPE_DISK)
        why = QLatin1String(kNotRegular);
    else if (const qint64 size = qint64(quint64(info.nFileSizeHigh) << 32 | info.nFileSizeLow);
             size > limit) {
        // Of a file of 5000 bytes with limit 1000, the tail begins at offset 4000.
        LARGE_INTEGER start;
        start.QuadPart = size - limit;
        if (!tail)
            why = TooLarge(limit);
        else if (!SetFilePointerEx(handle, start, nullptr, FILE_BEGIN))
            why = ReasonOf(std::error_code(int(GetLastError()), std::system_category()));
    }
    // The tail stops at limit bytes. A whole read goes on until the file ends, so growth past the
    // limit since the size was taken is noticed and refused.
    while (why.isEmpty() && (!tail || bytes->size() < limit)) {
        char chunk[64 * 1024];
        DWORD got = 0;
        if (!ReadFile(handle, chunk, DWORD(sizeof chunk), &got, nullptr)) {
            why = ReasonOf(std::error_code(int(GetLastError()), std::system_category()));
            break;
        }
        if (got == 0)
            break;
        if (bytes->size() + qint64(got) <= limit)
            bytes->append(chunk, int(got));
        else if (tail)
            bytes->append(chunk, int(limit - bytes->size()));
        else
            why = TooLarge(limit);
    }
    CloseHandle(handle);
#else
    // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer; it is refused below.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // O_NOFOLLOW makes open() fail with ELOOP for a link at the last part of the path; links among
    // the folders above it are still followed.
    if (fd < 0)
        return errno == ELOOP ? QLatin1String(kIsLink) : ReasonOfErrno(errno);
    // As on Windows, the open file is examined and not the name, so the checks and the reads
    // concern the same file.
    struct stat status;
    QString why;
    if (::fstat(fd, &status) != 0)
        why = ReasonOfErrno(errno);
    else if (!S_ISREG(status.st_mode))
        why = QLatin1String(kNotRegular);
    else if (status.st_size > limit && !tail)
        why = TooLarge(limit);
    else if (status.st_size > limit && ::lseek(fd, status.st_size - limit, SEEK_SET) < 0)
        why = ReasonOfErrno(errno);
    else
        bytes->reserve(int(qMin(qint64(status.st_size), limit)));
    // With limit 100000, a tail takes 65536 bytes from a full first read and at most 34464 from
    // the second, then stops. A whole read of a file of exactly limit bytes needs one more read,
    // which returns 0 and ends it.
    while (why.isEmpty() && (!tail || bytes->size() < limit)) {
        char chunk[64 * 1024];
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        // A signal arrived before any data did; nothing was read, so the same read is simply
        // repeated.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            why = ReasonOfErrno(errno);
            break;
        }
        if (got == 0)
            break;
        // The file may grow while it is read; the limit holds all the same.
        if (bytes->size() + qint64(got) <= limit)
            bytes->append(chunk, int(got));
        else if (tail)
            bytes->append(chunk, int(limit - bytes->size()));
        else
            why = TooLarge(limit);
    }
    ::close(fd);
#endif
    // A failure partway leaves no partial content: the caller gets either the bytes or a reason.
    if (!why.isEmpty())
        bytes->clear();
    return why;
}

} // namespace

QString ReadRegularFile(const QString &path, qint64 limit, QByteArray *bytes)
{
    return ReadRegular(path, limit, false, bytes);
}

QString ReadRegularFileTail(const QString &path, qint64 limit, QByteArray *bytes)
{
    return ReadRegular(path, limit, true, bytes);
}

namespace {

// A new file beside path, renamed over it; with durable, synced before the rename and the
// folder after it.
QString WriteBeside(const QString &path, const QByteArray &bytes, bool durable,
                    const std::function<void()> &halfway)
{
    // In the same folder as path, hence on the same file system, which Rename needs.
    const QString fresh = path + QLatin1String(kNewSuffix);
    // Whatever a crash left at the new name goes; it is made anew, never written through.
    QString why = Remove(fresh);
    if (!why.isEmpty())
        return why;
    QFile file(OnDisk(fresh));
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
        return file.errorString();
    // Rounded down, with the rest in the second write: 5 bytes go as 2 and 3, and an empty content
    // passes through both without a write.
    const int half = bytes.size() / 2;
    why = WriteAll(file, bytes.constData(), half);
    if (why.isEmpty()) {
        if (halfway)
            halfway();
        why = WriteAll(file, bytes.constData() + half, bytes.size() - half);
    }
    // Closed before the sync and the rename: on Windows SyncFile opens the file without sharing
    // write access, which fails while this handle is open.
    file.close();
    // The data must be on the disk before the name changes. The other way round, a power cut could
    // leave path naming a file whose content never arrived.
    if (why.isEmpty() && durable)
        why = SyncFile(fresh);
    if (why.isEmpty())
        why = Rename(fresh, path);
    if (!why.isEmpty()) {
        // The result is dropped on purpose of the first reason: the caller learns why the write
        // failed, not how the tidying went.
        Remove(fresh);
        return why;
    }
    // The rename is a change to the folder, so only a sync made after it can cover the new name.
    if (durable)
        SyncFolder(QFileInfo(OnDisk(path)).absolutePath());
    return {};
}

} // namespace

QString WriteFileDurably(const QString &path, const QByteArray &bytes,
                         const std::function<void()> &halfway)
{
    return WriteBeside(path, bytes, true, halfway);
}

QString WriteFileWhole(const QString &path, const QByteArray &bytes)
{
    // The empty function is skipped by the test in WriteBeside. The content still appears under
    // path only once written in full; just the waiting for the disk is left out.
    return WriteBeside(path, bytes, false, {});
}

bool Exists(const QString &path)
{
    std::error_code error;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // something there. Passing error selects the overload that reports a failure instead of
    // throwing.
    const fs::file_status status = fs::symlink_status(ToPath(path), error);
    return status.type() != fs::file_type::not_found && status.type() != fs::file_type::none;
}

QString Remove(const QString &path)
{
    // QFile::remove() fails for a missing file, so that case is settled first and counts as done.
    // A link is removed itself, not its target.
    if (!Exists(path))
        return {};
    QFile file(OnDisk(path));
    if (file.remove())
        return {};
#ifdef Q_OS_WIN
    // Windows refuses to delete a read-only file until the attribute is cleared.
    file.setPermissions(file.permissions() | QFile::WriteOwner | QFile::WriteUser);
    if (file.remove())
        return {};
#endif
    return file.errorString();
}

QString SyncFile(const QString &path)
{
#ifdef Q_OS_WIN
    const std::wstring name = QDir::toNativeSeparators(path).toStdWString();
    // FlushFileBuffers needs a handle with write access, though nothing is written here.
    const HANDLE handle = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return ReasonOf(std::error_code(int(GetLastError()), std::system_category()));
    const bool flushed = FlushFileBuffers(handle);
    // Kept before CloseHandle, which may change it; it is used only when the flush failed.
    const DWORD error = GetLastError();
    CloseHandle(handle);
    return flushed ? QString() : ReasonOf(std::error_code(int(error), std::system_category()));
#else
    // fsync() works on a descriptor opened for reading and covers what was written to the file
    // through other descriptors, so the writer may have closed its own by now.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return ReasonOfErrno(errno);
    const bool synced = ::fsync(fd) == 0;
    // Saved because close() may overwrite errno.
    const int error = errno;
    ::close(fd);
    return synced ? QString() : ReasonOfErrno(error);
#endif
}

void SyncFolder(const QString &path)
{
#ifndef Q_OS_WIN
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
#else
    Q_UNUSED(path)
#endif
}

bool SyncFileSystem(const QString &path)
{
#ifdef Q_OS_LINUX
    // syncfs() takes any descriptor on the file system; the folder's own will do, so path must be
    // an existing folder.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::syncfs(fd) == 0;
    ::close(fd);
    return synced;
#else
    Q_UNUSED(path)
    return false;
#endif
}

QString BrokenWay(const QString &root, const QString &relative, Entry *entry)
{
    const QChar separator = QLatin1Char('/');
    // For "a/b/c.txt" this looks at "a" and "a/b" but not at the last part, which the caller has
    // to judge. relative must not begin with "/", as the loop would end before its first step.
    // *entry is rewritten at each step and left untouched when relative has no "/".
    for (int slash = relative.indexOf(separator); slash > 0;
         slash = relative.indexOf(separator, slash + 1)) {
        const QString parent = relative.left(slash);
        *entry = Inspect(root + separator + parent);
        if (entry->kind != Entry::Kind::Folder)
            return parent;
    }
    return {};
}

QString NameKey(const QString &relative)
{
#ifdef Q_OS_WIN
    return relative.toLower();
#else
    // Here "A.txt" and "a.txt" keep two different keys.
    return relative;
#endif
}

QString SyncWritten(const QString &folder, const QStringList &files)
{
    if (files.isEmpty())
        return {};
    // One call for the whole file system spares a sync per file. Where it is not available or
    // fails, each file is synced by its own path, so files must hold paths usable as they are:
    // folder is not put in front of them. The first failure ends the loop.
    if (!SyncFileSystem(folder)) {
        for (const QString &file : files) {
            const QString why = SyncFile(file);
            if (!why.isEmpty())
                return CannotWrite(file, why);
        }
    }
    // Names come after data, so that a name found on the disk after a power cut leads to content
    // that is there too.
    SyncFolder(folder);
    return {};
}

} // namespace FileSystem
