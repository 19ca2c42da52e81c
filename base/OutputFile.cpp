#include "base/OutputFile.h"

#include "base/FileSystem.h"

#include <QFileInfo>

namespace {
constexpr auto kReadOnly = "the file is read-only";
constexpr auto kNotCommitted = "the file could not be completed";
} // namespace

COutputFile::COutputFile(const QString &path) : m_file(path) {}

bool COutputFile::Open()
{
    const QFileInfo existing(m_file.fileName());
    // A save file would replace a read-only file behind its owner's back.
    if (existing.exists() && !existing.isDir() && !existing.isWritable())
        return Failed(QLatin1String(kReadOnly));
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

bool COutputFile::Failed(const QString &reason)
{
    if (m_error.isEmpty())
        m_error = FileSystem::CannotWrite(m_file.fileName(), reason);
    Cancel();
    return false;
}
