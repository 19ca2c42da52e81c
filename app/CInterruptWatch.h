#pragma once

#include <QObject>

class QSocketNotifier;

// Ctrl-C and SIGTERM turned into a signal of the event loop, so that the run can stop in order
// (its last line logged, the lock let go) instead of dying where it stands. On Windows the
// console's Ctrl-C and Ctrl-Break, where the program has a console. A second Ctrl-C while the
// first is being dealt with ends the program at once, as it would without the watch. Work that
// holds the event loop (the swap) finishes before the stop is seen. One watch per process.
class CInterruptWatch final : public QObject
{
    Q_OBJECT

public:
    explicit CInterruptWatch(QObject *parent = nullptr);
    ~CInterruptWatch() override;
    Q_DISABLE_COPY(CInterruptWatch)

signals:
    // exitCode: 130 for Ctrl-C, 143 for SIGTERM.
    void Interrupted(int exitCode);

private:
#ifndef Q_OS_WIN
    void Read();

    QSocketNotifier *m_notifier = nullptr;
#endif
};
