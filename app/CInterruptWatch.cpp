#include "app/CInterruptWatch.h"

#include "base/ExitCode.h"

#include <atomic>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#else
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

#ifdef Q_OS_WIN
std::atomic<CInterruptWatch *> g_watch{nullptr};

// Runs on a thread of the system's: the watch is told through the event loop.
BOOL WINAPI OnConsoleEvent(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    CInterruptWatch *watch = g_watch.exchange(nullptr);
    if (watch == nullptr)
        return FALSE; // the second one: the system's default ends the program
    QMetaObject::invokeMethod(
        watch, [watch] { emit watch->Interrupted(ExitCode::kInterrupted); }, Qt::QueuedConnection);
    return TRUE;
}
#else
// [0] written by the handler, [1] read by the event loop.
int g_pipe[2] = {-1, -1};
constexpr int kSignals[] = {SIGINT, SIGTERM};

void OnSignal(int number)
{
    // Only what a signal handler may do: the next one of these ends the program.
    for (const int watched : kSignals)
        std::signal(watched, SIG_DFL);
    const char byte = static_cast<char>(number);
    const ssize_t written = ::write(g_pipe[0], &byte, 1);
    static_cast<void>(written);
}
#endif

} // namespace

CInterruptWatch::CInterruptWatch(QObject *parent) : QObject(parent)
{
#ifdef Q_OS_WIN
    g_watch = this;
    SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
#else
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_pipe) != 0)
        return; // Ctrl-C ends the program as it always has
    ::fcntl(g_pipe[0], F_SETFL, O_NONBLOCK);
    m_notifier = new QSocketNotifier(g_pipe[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &CInterruptWatch::Read);
    struct sigaction action = {};
    action.sa_handler = &OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : kSignals)
        ::sigaction(number, &action, nullptr);
#endif
}

CInterruptWatch::~CInterruptWatch()
{
#ifdef Q_OS_WIN
    g_watch = nullptr;
    SetConsoleCtrlHandler(&OnConsoleEvent, FALSE);
#else
    for (const int number : kSignals)
        std::signal(number, SIG_DFL);
    for (int &fd : g_pipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
#endif
}

#ifndef Q_OS_WIN
void CInterruptWatch::Read()
{
    char byte = 0;
    if (::read(g_pipe[1], &byte, 1) != 1)
        return;
    m_notifier->setEnabled(false);
    emit Interrupted(byte == SIGTERM ? ExitCode::kTerminated : ExitCode::kInterrupted);
}
#endif
