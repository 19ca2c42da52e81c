#pragma once

// A full disk on demand: a tmpfs of a few KiB mounted over a folder of the test's own.

#include "TestFiles.h"

#include <QDir>
#include <QProcess>
#include <QString>

#ifdef Q_OS_LINUX
#include <unistd.h>
#endif

class SmallDisk
{
public:
    SmallDisk(const QString &path, int kib) : m_path(path), m_why(Mount(path, kib))
    {
        m_mounted = m_why.isEmpty();
    }
    ~SmallDisk()
    {
        if (m_mounted)
            QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), m_path});
    }
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;

    bool Mounted() const { return m_mounted; }
    // Why there is no small disk, for QSKIP.
    QByteArray Why() const { return m_why.toUtf8(); }

    // Fills what is left with one file, so that the next write finds no room.
    bool Fill(const QString &fileName) const
    {
        QFile filler(m_path + QLatin1Char('/') + fileName);
        if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            return false;
        const QByteArray block(4096, 'f');
        while (filler.write(block) == block.size()) {
        }
        return true;
    }

private:
    // Empty once mounted, else why not.
    static QString Mount(const QString &path, int kib)
    {
#ifdef Q_OS_LINUX
        if (::geteuid() != 0)
            return QStringLiteral("only root may mount the small file system that fills up");
        QDir().mkpath(path);
        QProcess mount;
        mount.start(QStringLiteral("mount"),
                    {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                     QStringLiteral("size=") + QString::number(kib) + QStringLiteral("k"),
                     QStringLiteral("tmpfs"), path});
        if (mount.waitForFinished(10000) && mount.exitStatus() == QProcess::NormalExit &&
            mount.exitCode() == 0)
            return {};
        return QStringLiteral("mounting a tmpfs was refused here: ") +
               QString::fromLocal8Bit(mount.readAllStandardError()).trimmed();
#else
        Q_UNUSED(path)
        Q_UNUSED(kib)
        return QStringLiteral("a small file system can only be mounted on Linux");
#endif
    }

    QString m_path;
    QString m_why;
    bool m_mounted = false;
};
