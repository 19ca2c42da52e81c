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

std::mutex g_mutex;
QByteArray g_pending;
bool g_defaultPattern = true;
std::unique_ptr<QFile> g_file; // the installation's log, while one is open
QString g_filePath;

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
    // A full disk must not stop the upgrade: the log file is a copy for support staff.
    if (g_file)
        g_file->write(g_pending);
    g_pending.clear();
}

void Handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QByteArray line = Format(type, context, message) + '\n';
    std::lock_guard<std::mutex> lock(g_mutex);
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
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append))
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
    if (!file->open(fd, QIODevice::WriteOnly | QIODevice::Append, QFileDevice::AutoCloseHandle)) {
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

} // namespace

QString OpenFile(const QString &path, const QString &header)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    TrimFile(path);
    auto file = std::make_unique<QFile>(path);
    const QString why = OpenForAppend(path, file.get());
    if (!why.isEmpty())
        return why;
    g_file = std::move(file);
    g_filePath = path;
    // What was logged before the file opened is still waiting: it follows the header.
    g_file->write(header.toLocal8Bit() + '\n');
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
