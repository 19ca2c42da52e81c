#pragma once

#include "base/ExitCode.h"

#include <QObject>
#include <QString>

// One run of the program's work (an upgrade, a check, a writer): it reports lines, the two
// bars and its end; whoever started it decides what the user sees of them.
class CMode : public QObject
{
    Q_OBJECT

public:
    // What the window does once the mode has ended.
    enum class End {
        Close,      // the mode is done with the window (writers, a started follow-up program)
        WaitForUser // the last lines stay up until the user closes the window
    };

    using QObject::QObject;

    // Ctrl-C or SIGTERM before the mode has ended: it stops at once, leaving everything as a
    // stop would, and returns the line that tells the log so.
    virtual QString Interrupt();

signals:
    void Info(const QString &line);
    void Progress(int value, int maximum);
    void FileProgress(int value, int maximum);
    void Ended(int exitCode, CMode::End end);
    // The mode stopped without doing its work (before Ended): the window shows it as failed.
    void Stopped();

protected:
    // Each line (LF between them) to the window and the log, Stopped, then the end with
    // exitCode.
    void Fail(const QString &lines, End end, int exitCode = ExitCode::kStopped);
    // A line for the window and the log alike.
    void InfoAndLog(const QString &line);
};
