#pragma once

// One download as its owner sees it, and the environment a test sets for it.

#include "net/CDownloader.h"

#include <QObject>
#include <QStringList>
#include <QtTest>

namespace TestFetch {
constexpr int kDeliveryTimeoutMs = 20000;
}

// Sets an environment variable for the lifetime of the object.
class ScopedEnv
{
public:
    ScopedEnv(const char *name, const QByteArray &value)
        : m_name(name), m_had(qEnvironmentVariableIsSet(name)), m_old(qgetenv(name))
    {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    ~ScopedEnv()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    const char *m_name;
    bool m_had;
    QByteArray m_old;
};

// One download as its owner sees it: the outcome, and the retries announced on the way.
struct Fetch
{
    bool done = false;
    bool succeeded = false;
    QString error;
    QByteArray data;
    bool framed = false;
    QStringList retries; // "<n> <url>: <reason>"
};

inline Fetch Run(CDownloader &downloader, const QString &url, QIODevice *output = nullptr,
                 qint64 maxBytes = -1)
{
    Fetch fetch;
    QObject context;
    QObject::connect(&downloader, &CDownloader::DataReadyRead, &context,
                     [&](const QByteArray *data) {
                         fetch.done = true;
                         fetch.succeeded = downloader.Succeeded();
                         fetch.error = downloader.ErrorString();
                         fetch.data = *data;
                         fetch.framed = downloader.DeliveredFramed();
                     });
    QObject::connect(&downloader, &CDownloader::Retrying, &context,
                     [&](int retry, const QString &where, const QString &reason) {
                         fetch.retries << QStringLiteral("%1 %2: %3").arg(retry).arg(where, reason);
                     });
    downloader.Download(url, output, maxBytes);
    // A fetch that never ends shows as done == false.
    if (!QTest::qWaitFor([&] { return fetch.done; }, TestFetch::kDeliveryTimeoutMs))
        qWarning("no delivery within %d ms", TestFetch::kDeliveryTimeoutMs);
    return fetch;
}
