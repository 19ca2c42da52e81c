#pragma once

// A certificate authority of the test's own, made with the openssl command line, and a server
// certificate for 127.0.0.1 that it signed.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>

class TestCa
{
public:
    // Writes ca.pem, server.pem and server.key into folder; false with Error() on failure.
    bool Make(const QString &folder)
    {
        m_folder = folder;
        QFile extensions(Path("server.ext"));
        if (!extensions.open(QIODevice::WriteOnly) ||
            extensions.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n") < 0)
            return Fail(QStringLiteral("cannot write server.ext"));
        extensions.close();
        const QString ec = QStringLiteral("ec");
        const QString curve = QStringLiteral("ec_paramgen_curve:prime256v1");
        return Run({"req", "-x509", "-newkey", ec, "-pkeyopt", curve, "-nodes", "-keyout",
                    Path("ca.key"), "-out", Path("ca.pem"), "-days", "2", "-subj",
                    "/CN=Tarvonix test CA"}) &&
               Run({"req", "-newkey", ec, "-pkeyopt", curve, "-nodes", "-keyout",
                    Path("server.key"), "-out", Path("server.csr"), "-subj", "/CN=127.0.0.1"}) &&
               Run({"x509", "-req", "-in", Path("server.csr"), "-CA", Path("ca.pem"), "-CAkey",
                    Path("ca.key"), "-CAcreateserial", "-out", Path("server.pem"), "-days", "2",
                    "-extfile", Path("server.ext")});
    }

    QString Path(const char *name) const
    {
        return m_folder + QLatin1Char('/') + QLatin1String(name);
    }
    QString Error() const { return m_error; }

private:
    bool Run(const QStringList &arguments)
    {
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"), arguments);
        if (!openssl.waitForFinished(60000) || openssl.exitStatus() != QProcess::NormalExit ||
            openssl.exitCode() != 0)
            return Fail(QStringLiteral("openssl %1: %2")
                            .arg(arguments.first(),
                                 QString::fromLocal8Bit(openssl.readAllStandardError())));
        return true;
    }

    bool Fail(const QString &why)
    {
        m_error = why;
        return false;
    }

    QString m_folder;
    QString m_error;
};
