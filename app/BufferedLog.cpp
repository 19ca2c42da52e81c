#include "app/BufferedLog.h"

#include <QByteArray>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace BufferedLog {

namespace {

constexpr int kFlushBytes = 64 * 1024;

std::mutex g_mutex;
QByteArray g_pending;

void FlushLocked()
{
    if (g_pending.isEmpty())
        return;
    std::fwrite(g_pending.constData(), 1, static_cast<size_t>(g_pending.size()), stderr);
    std::fflush(stderr);
    g_pending.clear();
}

void Handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QByteArray line = qFormatLogMessage(type, context, message).toLocal8Bit() + '\n';
    std::lock_guard<std::mutex> lock(g_mutex);
    g_pending += line;
    if (type != QtDebugMsg || g_pending.size() >= kFlushBytes)
        FlushLocked();
    if (type == QtFatalMsg)
        std::abort();
}

} // namespace

void Install()
{
    g_pending.reserve(kFlushBytes + 1024);
    qInstallMessageHandler(Handler);
    std::atexit(Flush);
}

void Flush()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    FlushLocked();
}

} // namespace BufferedLog
