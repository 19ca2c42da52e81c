#pragma once

#include <QByteArray>
#include <QString>

// The program's log: the toolkit's debug stream, default category. Lines go straight to the
// message handler; the stream operator's formatting costs more than the line itself when
// tens of thousands of entries are logged.
namespace Log {

// One line: control characters in it (from a file name or a server, say) are shown escaped.
void Line(const QString &line);

// `label "text"` (or `"text"` without a label), the text between quotes exactly as it stands:
// no escaping of quotes or backslashes inside.
void Quoted(const char *label, const QString &text);

// As Quoted, for the trace of every list entry an upgrade examines: tens of thousands of lines
// that standard error shows as any other line, formatted alike, and that the installation's
// log file keeps only when asked to.
void Trace(const char *label, const QString &text);
// Within the message handler: whether the line it is handling came from Trace.
bool IsTraceLine();

// C0 controls, DEL and C1 controls: what may break a line or drive a terminal.
bool IsControl(QChar c);

// The text with every control character written as \xNN ("\x1b"), so that a name can neither
// break a line of the window or the log nor send a terminal a command. Other text stays as it is.
QString Printable(const QString &text);

// A file name's bytes as text: UTF-8 decoded, and each byte that is no part of valid UTF-8
// written as \xNN, control characters as in Printable.
QString PrintableBytes(const QByteArray &bytes);

} // namespace Log
