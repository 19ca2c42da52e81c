#pragma once

// A real nginx for end-to-end tests: its own config, logs and temp folders, a free loopback port.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <numeric>
#ifndef Q_OS_WIN
#include <unistd.h>
#endif

class NginxServer
{
public:
    static constexpr auto kBinary = "/usr/sbin/nginx";

    ~NginxServer() { Stop(); }

    // Serves https with HTTP/2 on the next Start, with this certificate chain and key.
    void SetTls(const QString &certificate, const QString &key)
    {
        m_certificate = certificate;
        m_key = key;
    }

    // Directives for the server block on the next Start ("max_ranges 0;").
    void SetServerDirectives(const QString &directives) { m_directives = directives; }

    // Serves root; returns false with a reason in Error() when nginx cannot start.
    bool Start(const QString &root)
    {
        // One answer per platform, which is the point.
        // cppcheck-suppress knownConditionTrueFalse
        if (!RunsHere()) {
            m_error = QStringLiteral("nginx is a Linux program: Wine cannot run it");
            return false;
        }
        if (!QFile::exists(QLatin1String(kBinary))) {
            m_error = QStringLiteral("%1 is missing (package nginx-light)").arg(kBinary);
            return false;
        }
        if (!m_dir.isValid()) {
            m_error = QStringLiteral("no temporary folder");
            return false;
        }
        QDir().mkpath(m_dir.filePath("temp"));
        for (int attempt = 0; attempt < 20; ++attempt) {
            m_port = FreePort();
            WriteConfig(root);
            QProcess nginx;
            nginx.start(QLatin1String(kBinary), {"-e", m_dir.filePath("error.log"), "-p",
                                                 m_dir.path(), "-c", m_dir.filePath("nginx.conf")});
            nginx.waitForFinished(20000);
            if (nginx.exitStatus() == QProcess::NormalExit && nginx.exitCode() == 0 && Pid() > 0)
                return true;
            m_error = QString::fromLocal8Bit(nginx.readAllStandardError()) + ReadFile("error.log");
            if (!m_error.contains(QLatin1String("Address already in use")))
                return false;
        }
        return false;
    }

    void Stop()
    {
        const qint64 pid = Pid();
        if (pid <= 0)
            return;
        Quit(pid);
        for (int i = 0; i < 200 && QFile::exists(m_dir.filePath("nginx.pid")); ++i)
            QThread::msleep(10);
    }

    // Has the master reread its config and replace its workers, as "nginx -s reload" does; the
    // old workers finish what they serve and close their connections. False where it cannot.
    bool Reload() const
    {
#ifdef Q_OS_WIN
        return false;
#else
        const qint64 pid = Pid();
        return pid > 0 && ::kill(static_cast<pid_t>(pid), SIGHUP) == 0;
#endif
    }

    QString Url(const QString &path) const
    {
        const char *scheme = m_certificate.isEmpty() ? "http" : "https";
        return QStringLiteral("%1://127.0.0.1:%2%3")
            .arg(QLatin1String(scheme))
            .arg(m_port)
            .arg(path);
    }
    QString Error() const
    {
        return m_error;
    }

    // The request paths of the access log, in order.
    QStringList RequestedPaths() const
    {
        return Column(kPathField);
    }

    // The status sent for each request in the access log ("200", "304"), in order.
    QStringList RequestStatuses() const
    {
        return Column(kStatusField);
    }

    // The bytes sent for each request in the access log, headers included, in order.
    QList<qint64> RequestBytesSent() const
    {
        QList<qint64> sent;
        for (const QString &bytes : Column(kBytesSentField))
            sent << bytes.toLongLong();
        return sent;
    }

    // The protocol of each request in the access log ("HTTP/1.1", "HTTP/2.0"), in order.
    QStringList RequestProtocols() const
    {
        return Column(kProtocolField);
    }

    // The bytes sent for every request in the access log, headers included.
    qint64 BytesSent() const
    {
        const QList<qint64> sent = RequestBytesSent();
        return std::accumulate(sent.begin(), sent.end(), qint64(0));
    }

    // The Range header of each request in the access log ("-" for none), in order.
    QStringList RequestRanges() const
    {
        return Column(kRangeField);
    }

    // The process id of the worker that served each request in the access log, in order.
    QStringList RequestWorkers() const
    {
        return Column(kWorkerField);
    }

    // Lets nginx's workers, which may run as another user, read the files below folder.
    static void OpenToWorkers(const QString &folder)
    {
        QFile::setPermissions(folder, QFile::permissions(folder) | QFile::ReadOther |
                                          QFile::ExeOther | QFile::ReadGroup | QFile::ExeGroup);
    }

private:
    // The fields of the access log's format (log_format paths below), in order.
    enum Field {
        kStatusField,
        kPathField,
        kProtocolField,
        kWorkerField,
        kBytesSentField,
        kRangeField
    };

    // One field of every request in the access log, in order.
    QStringList Column(Field field) const
    {
        QStringList values;
        const QStringList lines = ReadFile("access.log").split('\n', Qt::SkipEmptyParts);
        for (const QString &line : lines)
            values << line.section(' ', field, field);
        return values;
    }

    static quint16 FreePort()
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        return probe.serverPort();
    }

    static void Quit(qint64 pid)
    {
#ifdef Q_OS_WIN
        Q_UNUSED(pid);
#else
        ::kill(static_cast<pid_t>(pid), SIGQUIT);
#endif
    }

    static bool RunsHere()
    {
#ifdef Q_OS_WIN
        return false;
#else
        return true;
#endif
    }

    static bool RunsAsRoot()
    {
#ifdef Q_OS_WIN
        return false;
#else
        return ::geteuid() == 0;
#endif
    }

    qint64 Pid() const
    {
        return ReadFile("nginx.pid").trimmed().toLongLong();
    }

    QString ReadFile(const char *name) const
    {
        QFile file(m_dir.filePath(QLatin1String(name)));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    void WriteConfig(const QString &root) const
    {
        const QString temp = m_dir.filePath("temp");
        // Started as root, the workers would switch to a user that cannot read our folders.
        const QString user = RunsAsRoot() ? QStringLiteral("user root;\n") : QString();
        const QString config =
            QStringLiteral(
                "daemon on;\nworker_processes 1;\npid %1/nginx.pid;\n%2"
                "events { worker_connections 64; }\n"
                "http {\n"
                "  log_format paths '$status $uri $server_protocol $pid $bytes_sent $http_range';\n"
                "  access_log %1/access.log paths;\n"
                "  client_body_temp_path %3/body; proxy_temp_path %3/proxy;\n"
                "  fastcgi_temp_path %3/fastcgi; uwsgi_temp_path %3/uwsgi;\n"
                "  scgi_temp_path %3/scgi;\n"
                "  default_type application/octet-stream;\n"
                "  server { listen 127.0.0.1:%4%6; root %5; %7 }\n"
                "}\n")
                .arg(m_dir.path(), user, temp)
                .arg(m_port)
                .arg(root, Tls(), m_directives);
        QFile file(m_dir.filePath("nginx.conf"));
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(config.toUtf8());
    }

    QString Tls() const
    {
        if (m_certificate.isEmpty())
            return {};
        return QStringLiteral(" ssl http2; ssl_certificate %1; ssl_certificate_key %2")
            .arg(m_certificate, m_key);
    }

    QTemporaryDir m_dir;
    QString m_certificate;
    QString m_key;
    quint16 m_port = 0;
    QString m_error;
    QString m_directives;
};
