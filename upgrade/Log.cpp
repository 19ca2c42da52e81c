#include "upgrade/Log.h"

#include <QtGlobal>

#include <cstring>

namespace Log {

void Line(const QString &line)
{
    // Goes through the same handler and the same debug-output switch as qDebug().
    qt_message_output(QtDebugMsg, QMessageLogContext(), line);
}

void Quoted(const char *label, const QString &text)
{
    const int labelSize = label ? static_cast<int>(std::strlen(label)) : 0;
    QString line;
    line.reserve(labelSize + text.size() + 3);
    if (labelSize > 0) {
        line += QLatin1String(label, labelSize);
        line += QLatin1Char(' ');
    }
    line += QLatin1Char('"');
    line += text;
    line += QLatin1Char('"');
    Line(line);
}

} // namespace Log
