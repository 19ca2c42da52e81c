#include "app/BufferedLog.h"

#include "base/FileSystem.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <memory>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace BufferedLog {

namespace {

constexpr int kFlushBytes = 64 * 1024;
// While a run goes on, its log file may grow to this before it is trimmed to its limit.
constexpr qint64 kTrimBytes = 2 * kFileLimit;

std::mutex g_mutex;
QByteArray g_pending;
bool g_defaultPattern = true;
std::unique_ptr<QFile> g_file; // the installation's log, while one is open
QString g_filePath;
qint64 g_fileBytes = 0; // its size, as far as this process knows

// What the toolkit's default message pattern makes of a line, without its general formatter.
QByteArray Format(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (!g_defaultPattern)
        return qFormatLogMessage(type, context, message).toLocal8Bit();
    const bool defaultCategory = !context.category || std::strcmp(context.category, "default") == 0;
    return defaultCategory ? message.toLocal8Bit()
                           : QByteArray(context.category) + ": " + message.toLocal8Bit();
}

void FlushLocked()
{
    if (g_pending.isEmpty())
        return;
    std::fwrite(g_pending.constData(), 1, static_cast<size_t>(g_pending.size()), stderr);
    std::fflush(stderr);
    g_pending.clear();
}

void WriteToFileLocked(const QByteArray &lines);

void Handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QByteArray line = Format(type, context, message) + '\n';
    std::lock_guard<std::mutex> lock(g_mutex);
    // The file gets each line as it comes, so that a run that hangs or is killed leaves its
    // trace there; stderr gets them in blocks.
    WriteToFileLocked(line);
    g_pending += line;
    if (type != QtDebugMsg || g_pending.size() >= kFlushBytes)
        FlushLocked();
    if (type == QtFatalMsg)
        std::abort();
}

} // namespace

void Install()
{
    g_pending.reserve(kFlushBytes + 1024);
    g_defaultPattern = qEnvironmentVariableIsEmpty("QT_MESSAGE_PATTERN");
    qInstallMessageHandler(Handler);
    std::atexit(Flush);
}

void Flush()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    FlushLocked();
}

QByteArray Tail(const QByteArray &log, qint64 limit)
{
    if (log.size() <= limit)
        return log;
    const int start = log.size() - int(limit);
    // A cut line is no use: the kept part begins after the first line break in it.
    const int lineStart = log.indexOf('\n', start - 1);
    return lineStart < 0 ? QByteArray() : log.mid(lineStart + 1);
}

namespace {

// Opens path for appending, never through a link and never anything but a plain file.
QString OpenForAppend(const QString &path, QFile *file)
{
    const FileSystem::Entry entry = FileSystem::Inspect(path);
    if (entry.kind == FileSystem::Entry::Kind::Link)
        return QStringLiteral("it is a link");
    if (entry.kind != FileSystem::Entry::Kind::Missing &&
        entry.kind != FileSystem::Entry::Kind::File)
        return QStringLiteral("it is not a plain file");
#ifdef Q_OS_WIN
    // Unbuffered: one write of the file for each write of the log.
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
        return file->errorString();
    // Hidden, as every file of the updater's own in an installation.
    SetFileAttributesW(reinterpret_cast<const wchar_t *>(path.utf16()),
                       GetFileAttributesW(reinterpret_cast<const wchar_t *>(path.utf16())) |
                           FILE_ATTRIBUTE_HIDDEN);
#else
    // Between the look and the open a link could be planted: the open refuses one itself.
    const int fd =
        ::open(QFile::encodeName(path).constData(),
               O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0)
        return FileSystem::ReasonOfErrno(errno);
    if (!file->open(fd, QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered,
                    QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return file->errorString();
    }
    // What was opened, not what the name shows now.
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        return QStringLiteral("it is not a plain file");
#endif
    return {};
}

// Keeps the file's most recent part; the file is replaced whole, never written through a link.
void TrimFile(const QString &path)
{
    constexpr qint64 kReadLimit = 64 * kFileLimit;
    const FileSystem::Entry entry = FileSystem::Inspect(path);
    if (entry.kind != FileSystem::Entry::Kind::File || entry.size <= kFileLimit)
        return;
    // Too large to read at once (another program wrote it): begin it anew.
    if (entry.size > kReadLimit) {
        FileSystem::WriteFileWhole(path, QByteArray());
        return;
    }
    QByteArray log;
    if (!FileSystem::ReadRegularFile(path, kReadLimit, &log).isEmpty() || log.size() <= kFileLimit)
        return;
    // A log needs no sync to the disk, which would cost an upgrade more than the log itself.
    FileSystem::WriteFileWhole(path, Tail(log, kFileLimit));
}

// Trims the file at path and opens it for appending; empty, or why it cannot be used.
QString TrimAndOpenLocked(const QString &path)
{
    g_file.reset();
    TrimFile(path);
    auto file = std::make_unique<QFile>(path);
    const QString why = OpenForAppend(path, file.get());
    if (!why.isEmpty())
        return why;
    g_file = std::move(file);
    g_filePath = path;
    g_fileBytes = g_file->size();
    return {};
}

void WriteToFileLocked(const QByteArray &lines)
{
    if (!g_file)
        return;
    // A full disk must not stop the upgrade: the log file is a copy for support staff.
    const qint64 written = g_file->write(lines);
    if (written > 0)
        g_fileBytes += written;
    // A long run keeps to the limit as it goes; a file that cannot be opened again is left.
    if (g_fileBytes > kTrimBytes && !TrimAndOpenLocked(g_filePath).isEmpty())
        g_file.reset();
}

} // namespace

QString OpenFile(const QString &path, const QString &header)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    const QString why = TrimAndOpenLocked(path);
    if (!why.isEmpty())
        return why;
    // What was logged before the file opened and still waits for stderr follows the header.
    WriteToFileLocked(header.toLocal8Bit() + '\n' + g_pending);
    return {};
}

void CloseFile()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    FlushLocked();
    if (!g_file)
        return;
    g_file.reset();
    TrimFile(g_filePath);
}

} // namespace BufferedLog
