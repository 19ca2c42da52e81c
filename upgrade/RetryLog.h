#pragma once

#include "base/Log.h"
#include "net/CDownloader.h"

// Every retry of a transfer gets a line in the log.
inline void LogRetries(CDownloader *downloader)
{
    QObject::connect(downloader, &CDownloader::Retrying,
                     [](int retry, const QString &url, const QString &reason) {
                         Log::Line(
                             QStringLiteral("Retry %1 of %2: %3").arg(retry).arg(url, reason));
                     });
}
