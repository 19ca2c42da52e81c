#pragma once

// What the program tells: its log (the debug stream) and the lines of its window's list.

#include <QListWidget>
#include <QString>
#include <QStringList>

// Collects the log while installed with qInstallMessageHandler(CaptureLog).
inline QStringList g_log;

// The program's log is the debug stream; the platform's own warnings are not part of it.
inline void CaptureLog(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtDebugMsg)
        g_log << message;
}

inline QStringList Lines(const QListWidget *list)
{
    QStringList lines;
    for (int row = 0; row < list->count(); ++row)
        lines << list->item(row)->text();
    return lines;
}
