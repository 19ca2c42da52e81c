#include "app/BufferedLog.h"

#include "base/FileSystem.h"
#include "base/Log.h"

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
// While a run goes on, its log file may grow to this before it is kept within its limit.
constexpr qint64 kTrimBytes = 2 * kFileLimit;
// A run's header begins so ("0" for any digit), followed by the version and the command line.
constexpr char kHeaderShape[] = "0000-00-00T00:00:00Z Tarvonix ";
constexpr int kHeaderShapeSize = int(sizeof kHeaderShape) - 1;
constexpr auto kDroppedLine = "[%1 lines of this run dropped: the log keeps at most 1 MiB]";
static_assert(kFileLimit == 1024 * 1024, "the dropped-lines line names the limit");
// More than the dropped-lines line can take, whatever its count.
constexpr qint64 kDroppedLineRoom = 128;

std::mutex g_mutex;
QByteArray g_pending;
bool g_defaultPattern = true;
std::unique_ptr<QFile> g_file; // the installation's log, while one is open
QString g_filePath;
qint64 g_fileBytes = 0; // its size, as far as this process knows
bool g_trace = false;   // the per-entry trace goes to the file too
// The size at which the file is next kept within its limit: a file that could not be kept
// within it (a full disk) is tried again only once it has grown by as much again.
qint64 g_trimAt = kTrimBytes;
// This process's run in the file: where its header begins (-1 before it is written), the
// header, the lines after it there, and the lines of it dropped so far.
qint64 g_runStart = -1;
QByteArray g_runHeader;
qint64 g_runLines = 0;
qint64 g_droppedLines = 0;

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
    // lines there; stderr gets them in blocks.
    if (g_trace || !Log::IsTraceLine())
        WriteToFileLocked(line);
    g_pending += line;
    if (type != QtDebugMsg || g_pending.size() >= kFlushBytes)
        FlushLocked();
    if (type == QtFatalMsg)
        std::abort();
}

bool IsRunHeader(const char *line, qint64 size)
{
    if (size <= kHeaderShapeSize)
        return false;
    for (int i = 0; i < kHeaderShapeSize; ++i) {
        const char shape = kHeaderShape[i];
        const bool fits = shape == '0' ? line[i] >= '0' && line[i] <= '9' : line[i] == shape;
        if (!fits)
            return false;
    }
    return true;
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

bool IsRunHeader(const QByteArray &line)
{
    return IsRunHeader(line.constData(), line.size());
}

QByteArray NewestRuns(const QByteArray &logEnd, bool atFileStart)
{
    int pos = 0;
    // The first line of a file's end may be the end of a line cut off.
    if (!atFileStart) {
        pos = logEnd.indexOf('\n') + 1;
        if (pos == 0)
            return {};
    }
    while (pos < logEnd.size()) {
        const int end = logEnd.indexOf('\n', pos);
        const int lineSize = (end < 0 ? logEnd.size() : end) - pos;
        if (IsRunHeader(logEnd.constData() + pos, lineSize))
            return logEnd.mid(pos);
        if (end < 0)
            break;
        pos = end + 1;
    }
    return {};
}

QByteArray DroppedLine(qint64 lines)
{
    return QString::fromLatin1(kDroppedLine).arg(lines).toLatin1() + '\n';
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

// Hidden on Windows, as every file of the updater's own in an installation.
void Hide(const QString &path)
{
#ifdef Q_OS_WIN
    SetFileAttributesW(reinterpret_cast<const wchar_t *>(path.utf16()),
                       GetFileAttributesW(reinterpret_cast<const wchar_t *>(path.utf16())) |
                           FILE_ATTRIBUTE_HIDDEN);
#else
    Q_UNUSED(path)
#endif
}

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
    Hide(path);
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

// Keeps the closed file within its limit, its newest runs whole, and never this run's header;
// the file is replaced whole, never written through a link. Only its end is read: a file that
// another program made huge costs no more than one within the limit.
void KeepWithinLimitLocked()
{
    const FileSystem::Entry entry = FileSystem::Inspect(g_filePath);
    if (entry.kind != FileSystem::Entry::Kind::File || entry.size <= kFileLimit)
        return;
    const qint64 run = g_runStart >= 0 ? qBound<qint64>(0, entry.size - g_runStart, entry.size) : 0;
    QByteArray end;
    QByteArray kept;
    qint64 runStart = g_runStart;
    qint64 runLines = g_runLines;
    qint64 droppedLines = g_droppedLines;
    if (run > kFileLimit) {
        // This run alone is larger than the limit: its header, the count of the lines
        // dropped, and its last lines.
        const qint64 room = kFileLimit - g_runHeader.size() - kDroppedLineRoom;
        if (room <= 0 || !FileSystem::ReadRegularFileTail(g_filePath, room, &end).isEmpty())
            return;
        const QByteArray lines = Tail(end, end.size() - 1);
        const qint64 keptLines = lines.count('\n');
        droppedLines += qMax<qint64>(0, runLines - keptLines);
        runLines = keptLines;
        kept = g_runHeader + DroppedLine(droppedLines) + lines;
        runStart = 0;
    } else {
        // The oldest runs make room; what is left of a run cut off goes with them.
        if (!FileSystem::ReadRegularFileTail(g_filePath, kFileLimit, &end).isEmpty())
            return;
        const qint64 olderSize = qMax<qint64>(0, end.size() - run);
        const QByteArray older = NewestRuns(end.left(int(olderSize)), end.size() >= entry.size);
        kept = older + end.mid(int(olderSize));
        if (runStart >= 0)
            runStart = older.size();
    }
    // A log needs no sync to the disk, which would cost an upgrade more than the log itself.
    if (!FileSystem::WriteFileWhole(g_filePath, kept).isEmpty())
        return;
    // The file in its place is a new one.
    Hide(g_filePath);
    g_runStart = runStart;
    g_runLines = runLines;
    g_droppedLines = droppedLines;
}

// Keeps the file within its limit and opens it for appending; empty, or why it cannot be used.
QString ReopenLocked()
{
    g_file.reset();
    KeepWithinLimitLocked();
    auto file = std::make_unique<QFile>(g_filePath);
    const QString why = OpenForAppend(g_filePath, file.get());
    if (!why.isEmpty())
        return why;
    g_file = std::move(file);
    g_fileBytes = g_file->size();
    g_trimAt = qMax(kTrimBytes, g_fileBytes + kFileLimit);
    return {};
}

void WriteToFileLocked(const QByteArray &lines)
{
    if (!g_file)
        return;
    // A full disk must not stop the upgrade: the log file is a copy for support staff.
    const qint64 written = g_file->write(lines);
    if (written > 0) {
        g_fileBytes += written;
        g_runLines += lines.count('\n');
    }
    // A long run keeps to the limit as it goes; a file that cannot be opened again is left.
    if (g_fileBytes > g_trimAt && !ReopenLocked().isEmpty())
        g_file.reset();
}

} // namespace

QString OpenFile(const QString &path, const QString &header, bool trace)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_filePath = path;
    g_trace = trace;
    g_runStart = -1;
    g_runLines = 0;
    g_droppedLines = 0;
    const QString why = ReopenLocked();
    if (!why.isEmpty())
        return why;
    // The header begins a line, even after an older run that was cut off mid-line.
    QByteArray last;
    const bool afterCutLine = g_fileBytes > 0 &&
                              FileSystem::ReadRegularFileTail(path, 1, &last).isEmpty() &&
                              last != "\n";
    g_runStart = g_fileBytes + (afterCutLine ? 1 : 0);
    g_runHeader = header.toLocal8Bit() + '\n';
    // What was logged before the file opened and still waits for stderr follows the header.
    WriteToFileLocked((afterCutLine ? QByteArray("\n") : QByteArray()) + g_runHeader + g_pending);
    g_runLines = g_pending.count('\n');
    return {};
}

void CloseFile()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    FlushLocked();
    if (!g_file)
        return;
    g_file.reset();
    KeepWithinLimitLocked();
}

} // namespace BufferedLog
