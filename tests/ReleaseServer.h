#pragma once

// The web server that end-to-end tests publish a release folder on.

#include <QtGlobal>

#ifdef Q_OS_WIN

#include "TestHttpServer.h"

#include <QStringList>
#include <QUrl>

// nginx is a Linux program: Wine starts it but never sees it end. The tests' own server serves
// the folder instead, so the same upgrades run on Windows.
class ReleaseServer
{
public:
    bool Start(const QString &root)
    {
        m_server.ServeFolder(root);
        if (m_server.Listen())
            return true;
        m_error = QStringLiteral("the test server cannot listen on 127.0.0.1");
        return false;
    }

    QString Url(const QString &path) const { return m_server.Url(path); }
    QString Error() const { return m_error; }

    // The request paths, decoded, in order.
    QStringList RequestedPaths() const
    {
        QStringList paths;
        const QList<QByteArray> log = m_server.RequestLog();
        for (const QByteArray &path : log)
            paths << QUrl::fromPercentEncoding(path);
        return paths;
    }

private:
    TestHttpServer m_server;
    QString m_error;
};

#else

#include "NginxServer.h"

using ReleaseServer = NginxServer;

#endif
