#pragma once

#include <QByteArray>
#include <QString>

// The debug log goes to stderr in blocks rather than with one write per line: an upgrade
// that examines tens of thousands of entries logs a line for each. Lines keep their format;
// anything above debug level, and everything at exit, is written at once. The installation's
// log file, once open, gets each line with a write of its own as it is logged (no sync), so
// that a run that hangs or is killed leaves every line it logged.
//
// The log file is a history of runs, each under its header line. It gets every line but the
// per-entry trace (Log::Trace), which goes there only when asked for, and keeps its newest
// whole runs within kFileLimit: the oldest runs go first, the newest run's header never. A
// run larger than that alone keeps its header, a line saying how many of its lines were
// dropped, and its last lines.
namespace BufferedLog {

void Install();
void Flush();

// The most the installation's log keeps.
constexpr qint64 kFileLimit = 1024 * 1024;

// From now on every line also goes to the log file at path, after the header line (a run's
// header: "<UTC date and time> Tarvonix <version>: <command line>"); with trace, the
// per-entry trace too. The file is kept within its limit when opened, when closed, and
// whenever it has grown to twice that meanwhile; only its last kFileLimit bytes are ever read.
// A link or anything but a plain file at path is never written through. Empty, or why the
// file cannot be used.
QString OpenFile(const QString &path, const QString &header, bool trace = false);
// Writes what waits, keeps the file within its limit and closes it.
void CloseFile();

// True when a line of the log (without its line break) is a run's header.
bool IsRunHeader(const QByteArray &line);

// The newest runs of a log's end, each whole from its header: what stands before the first
// header is dropped. atFileStart: the text begins the file, so its first line is whole.
QByteArray NewestRuns(const QByteArray &logEnd, bool atFileStart);

// The line that stands for lines of the current run dropped to keep the file within its
// limit, line break included.
QByteArray DroppedLine(qint64 lines);

// Cuts a log to its most recent limit bytes, at a line's start.
QByteArray Tail(const QByteArray &log, qint64 limit);

} // namespace BufferedLog
