#include "base/OutputFile.h"

#include "base/FileSystem.h"

#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <unistd.h>
#endif

namespace {
constexpr auto kReadOnly = "the file is read-only";
constexpr auto kFolderReadOnly = "the folder is read-only";
constexpr auto kNotCommitted = "the file could not be completed";
constexpr auto kOlderUnreadable = "the file there now cannot be read to be kept: ";
// The older file is copied in pieces of this size.
constexpr qint64 kCopyChunk = 64 * 1024;

// Made read-only for everyone: refused to an administrator too, whom no permission stops.
bool WritableByNobody(const QFileInfo &info)
{
#ifdef Q_OS_UNIX
    return !(info.permissions() &
             (QFileDevice::WriteOwner | QFileDevice::WriteGroup | QFileDevice::WriteOther));
#else
    Q_UNUSED(info) // the read-only attribute stops every account alike
    return false;
#endif
}

} // namespace

// A path beginning with ":" is a file here, not one of Qt's resources.
COutputFile::COutputFile(const QString &path) : m_file(FileSystem::OnDisk(path)) {}

bool COutputFile::Open()
{
    const QFileInfo existing(m_file.fileName());
    // A save file would replace a read-only file behind its owner's back.
    if (existing.exists() && !existing.isDir() &&
        (!existing.isWritable() || WritableByNobody(existing)))
        return Failed(QLatin1String(kReadOnly));
    const QFileInfo folder(existing.absolutePath());
    if (folder.isDir() && WritableByNobody(folder))
        return Failed(QLatin1String(kFolderReadOnly));
    // Unbuffered: each write reaches the system at once, so its result is the real one.
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return Failed(m_file.errorString());
    return true;
}

bool COutputFile::Write(const QByteArray &bytes)
{
    if (!m_error.isEmpty())
        return false;
    const QString why = FileSystem::WriteAll(m_file, bytes);
    return why.isEmpty() || Failed(why);
}

bool COutputFile::Commit()
{
    if (!m_error.isEmpty())
        return false;
    if (m_file.commit())
        return true;
    const QString reason = m_file.errorString();
    // QSaveFile may lose the reason of a failed flush or sync.
    return Failed(reason.isEmpty() || reason == QLatin1String("Unknown error")
                      ? QLatin1String(kNotCommitted)
                      : reason);
}

void COutputFile::Cancel()
{
    if (m_file.isOpen())
        m_file.cancelWriting();
}

bool COutputFile::Sync()
{
    if (!m_error.isEmpty())
        return false;
#ifdef Q_OS_UNIX
    const int fd = m_file.handle();
    if (fd >= 0 && ::fsync(fd) != 0)
        return Failed(FileSystem::ReasonOfErrno(errno));
#endif
    // Elsewhere the commit's own flush writes the file through, just before its rename.
    return true;
}

bool COutputFile::CopyOf(const QString &path)
{
    QFile older(path);
    if (!older.open(QIODevice::ReadOnly))
        return Failed(QLatin1String(kOlderUnreadable) + older.errorString());
    while (!older.atEnd()) {
        const QByteArray bytes = older.read(kCopyChunk);
        if (bytes.isEmpty() && older.error() != QFileDevice::NoError)
            return Failed(QLatin1String(kOlderUnreadable) + older.errorString());
        if (!Write(bytes))
            return false;
    }
    return true;
}

QString COutputFile::CommitPair(COutputFile &first, COutputFile &second)
{
    const QString firstPath = first.m_file.fileName();
    // The older first, written beside it before anything is replaced, to be put back.
    std::unique_ptr<COutputFile> older;
    if (first.m_error.isEmpty() && second.m_error.isEmpty() && QFileInfo::exists(firstPath)) {
        older = std::make_unique<COutputFile>(firstPath);
        // Its path is first's, and so is its "Cannot write" line.
        if (!older->Open() || !older->CopyOf(firstPath) || !older->Sync()) {
            first.m_error = older->m_error;
            first.Cancel();
        }
    }
    if (!first.Sync() || !second.Sync()) {
        first.Cancel();
        second.Cancel();
        if (older)
            older->Cancel();
        return first.m_error.isEmpty() ? second.m_error : first.m_error;
    }

    // The two renames, one right after the other.
    if (!first.Commit()) {
        second.Cancel();
        if (older)
            older->Cancel();
        return first.m_error;
    }
    if (second.Commit()) {
        if (older)
            older->Cancel();
        return {};
    }
    if (older)
        older->Commit();
    else
        FileSystem::Remove(firstPath);
    return second.m_error;
}

bool COutputFile::Failed(const QString &reason)
{
    if (m_error.isEmpty())
        m_error = FileSystem::CannotWrite(m_file.fileName(), reason);
    Cancel();
    return false;
}
