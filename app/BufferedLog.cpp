#include "app/BufferedLog.h"

#include <QByteArray>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace BufferedLog {

namespace {

constexpr int kFlushBytes = 64 * 1024;

std::mutex g_mutex;
QByteArray g_pending;
bool g_defaultPattern = true;

// What the toolkit's default message pattern makes of a line, without its general formatter.
QByteArray Format(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (!g_defaultPattern)
        return qFormatLogMessage(type, context, message).toLocal8Bit();
    const bool defaultCategory = !context.category || std::strcmp(context.category, "default") == 0;
    return defaultCategory ? message.toLocal8Bit()
                           : QByteArray(context.category) + ": " + message.toLocal8Bit();
}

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
    const QByteArray line = Format(type, context, message) + '\n';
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
    g_defaultPattern = qEnvironmentVariableIsEmpty("QT_MESSAGE_PATTERN");
    qInstallMessageHandler(Handler);
    std::atexit(Flush);
}

void Flush()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    FlushLocked();
}

} // namespace BufferedLog
