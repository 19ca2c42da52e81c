#pragma once

#include <QString>

// The program's log: the toolkit's debug stream, default category. Lines go straight to the
// message handler; the stream operator's formatting costs more than the line itself when
// tens of thousands of entries are logged.
namespace Log {

void Line(const QString &line);

// `label "text"` (or `"text"` without a label), the text between quotes exactly as it stands:
// no escaping of quotes or backslashes inside.
void Quoted(const char *label, const QString &text);

} // namespace Log
