#include "base/CMode.h"

#include "base/Log.h"

void CMode::Fail(const QString &lines, End end, int exitCode)
{
    // A writer may refuse several files, one line each.
    for (const QString &line : lines.split(QLatin1Char('\n')))
        InfoAndLog(line);
    emit Stopped();
    emit Ended(exitCode, end);
}

void CMode::InfoAndLog(const QString &line)
{
    emit Info(line);
    Log::Line(line);
}

QString CMode::Interrupt()
{
    return QStringLiteral("Interrupted");
}
