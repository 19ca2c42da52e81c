#pragma once

// The peak memory of a child process a test runs, for a bound on it.

#include <QFile>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <algorithm>

#ifdef Q_OS_WIN
#define PSAPI_VERSION 2
// psapi.h needs the system's types first.
#include <qt_windows.h>
// clang-format off
#include <psapi.h>
// clang-format on
#else
#include <sys/resource.h>
#endif

// Under AddressSanitizer a peak holds the sanitizer's shadow memory and the freed blocks it
// keeps in quarantine: bounds on the program's own memory are checked in the plain build.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryBoundsApply = false;
#else
constexpr bool kMemoryBoundsApply = true;
#endif

class PeakMemory
{
public:
    // pid: the child, just started.
    explicit PeakMemory(qint64 pid)
#ifdef Q_OS_WIN
        // Held open, the process's accounts outlive it.
        : m_process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid)))
#endif
    {
#ifndef Q_OS_WIN
        Q_UNUSED(pid)
#endif
    }
    ~PeakMemory()
    {
#ifdef Q_OS_WIN
        if (m_process != nullptr)
            CloseHandle(m_process);
#endif
    }
    PeakMemory(const PeakMemory &) = delete;
    PeakMemory &operator=(const PeakMemory &) = delete;

    // Once the child has ended and been waited for: its peak resident memory in bytes, or on
    // Linux the largest of every child's waited for so far (so never less than this one's);
    // -1 when unknown.
    qint64 Bytes() const
    {
#ifdef Q_OS_WIN
        PROCESS_MEMORY_COUNTERS counters = {};
        if (m_process == nullptr || !GetProcessMemoryInfo(m_process, &counters, sizeof counters))
            return -1;
        return qint64(counters.PeakWorkingSetSize);
#else
        const qint64 kib = ChildrenPeakKiB();
        return kib < 0 ? -1 : kib * 1024;
#endif
    }

    // The largest peak resident memory of any child waited for so far, in KiB; -1 where the
    // system does not say (Windows gives a process's peak only through its handle).
    static qint64 ChildrenPeakKiB()
    {
#ifdef Q_OS_WIN
        return -1;
#else
        rusage usage = {};
        if (getrusage(RUSAGE_CHILDREN, &usage) != 0)
            return -1;
        return qint64(usage.ru_maxrss); // KiB on Linux
#endif
    }

    // The high-water mark of resident memory of a running process ("self" or its id) in KiB,
    // from Linux's /proc; -1 where it cannot be read.
    static qint64 HighWaterKiB(const QString &process)
    {
        QFile status(QStringLiteral("/proc/%1/status").arg(process));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        const QList<QByteArray> lines = status.readAll().split('\n');
        const auto line = std::find_if(lines.cbegin(), lines.cend(), [](const QByteArray &one) {
            return one.startsWith("VmHWM:");
        });
        return line == lines.cend() ? -1 : line->mid(6).trimmed().split(' ').value(0).toLongLong();
    }

private:
#ifdef Q_OS_WIN
    HANDLE m_process = nullptr;
#endif
};
