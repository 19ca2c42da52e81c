#pragma once

#include <QString>

// The debug log goes to stderr in blocks rather than with one write per line: an upgrade
// that examines tens of thousands of entries logs a line for each. Lines keep their format;
// anything above debug level, and everything at exit, is written at once. The installation's
// log file, once open, gets each line with a write of its own as it is logged (no sync), so
// that a run that hangs or is killed leaves every line it logged.
namespace BufferedLog {

void Install();
void Flush();

// The most recent part of the installation's log that is kept.
constexpr qint64 kFileLimit = 1024 * 1024;

// From now on every line also goes to the log file at path, after the header line; the file
// keeps its most recent kFileLimit bytes (trimmed when opened, when closed, and whenever it
// has grown to twice that meanwhile). A link or anything but a plain file at path is
// never written through. Empty, or why the file cannot be used.
QString OpenFile(const QString &path, const QString &header);
// Writes what waits, trims the file to its limit and closes it.
void CloseFile();

// Cuts a log to its most recent limit bytes, at a line's start.
QByteArray Tail(const QByteArray &log, qint64 limit);

} // namespace BufferedLog
