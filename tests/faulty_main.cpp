// The program as users run it, but dying at a fault point of the swap, as a crash or a power
// cut would stop it: TARVONIX_FAULT="<point> <index>" (for instance "placed 3"). With
// TARVONIX_REPORT_WRITES set, it ends by writing "bytes written: <n>" to stderr: all it wrote
// (files, log, sockets) as Linux counts it.
#include "app/Program.h"
#include "upgrade/FaultPoint.h"

#include <QByteArray>
#include <QFile>
#include <QList>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#endif

namespace {

QByteArray g_point;
int g_index = -1;

void Die(const char *point, int index)
{
    if (g_point != point || g_index != index)
        return;
#ifdef Q_OS_WIN
    // Ends the process at once, as a crash would, with the code QProcess::kill uses, which
    // QProcess reports as a crash.
    TerminateProcess(GetCurrentProcess(), 0xf291);
#else
    std::raise(SIGKILL);
#endif
}

void ReportWrites()
{
#ifdef Q_OS_LINUX
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return;
    for (const QByteArray &line : io.readAll().split('\n')) {
        if (line.startsWith("wchar: "))
            std::fprintf(stderr, "bytes written: %s\n", line.mid(7).constData());
    }
#endif
}

} // namespace

int main(int argc, char *argv[])
{
    const QList<QByteArray> fault = qgetenv("TARVONIX_FAULT").split(' ');
    if (fault.size() == 2) {
        g_point = fault.at(0);
        g_index = fault.at(1).toInt();
        FaultPoint::SetHook(Die);
    }
    if (qEnvironmentVariableIsSet("TARVONIX_REPORT_WRITES"))
        std::atexit(ReportWrites);
    return RunProgram(argc, argv);
}
