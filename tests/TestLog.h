#pragma once

// What the program tells: its log (the debug stream) and the lines of its window's list.

#include <QListWidget>
#include <QRegularExpression>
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

// The lines with the time of an upgrade's end line ("… in 2.1 s") written as "in T s".
inline QStringList WithoutTimes(QStringList lines)
{
    static const QRegularExpression kTime(QStringLiteral(" in [0-9]+\\.[0-9] s$"));
    for (QString &line : lines)
        line.replace(kTime, QStringLiteral(" in T s"));
    return lines;
}
