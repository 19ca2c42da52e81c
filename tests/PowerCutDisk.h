#pragma once

// A power cut on demand: an ext4 image on a loop device, mounted so that nothing reaches the
// image before its time (metadata committed every 60 s), and copied without any sync at the
// instant of the cut. The copy holds what the disk would after the power came back; e2fsck
// replays its journal, and it is mounted for the next start.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>

#ifdef Q_OS_LINUX
#include <unistd.h>
#endif

class PowerCutDisk
{
public:
    explicit PowerCutDisk(const QString &work)
        : m_image(work + QStringLiteral("/disk.img")), m_copy(work + QStringLiteral("/cut.img")),
          m_mountPoint(work + QStringLiteral("/disk")),
          m_afterPoint(work + QStringLiteral("/after"))
    {
        m_why = Prepare();
    }
    ~PowerCutDisk()
    {
        for (const QString &point : {m_afterPoint, m_mountPoint}) {
            if (m_mounted.contains(point))
                Execute(QStringLiteral("umount"), {point});
        }
    }
    PowerCutDisk(const PowerCutDisk &) = delete;
    PowerCutDisk &operator=(const PowerCutDisk &) = delete;

    // Why there is no disk to cut, for QSKIP; empty when there is one.
    QByteArray Why() const { return m_why.toUtf8(); }
    QString MountPoint() const { return m_mountPoint; }
    QString AfterPoint() const { return m_afterPoint; }

    // Copies the image as it stands, unmounts the original without letting it write anything
    // more into the copy, checks the copy and mounts it at AfterPoint(). Empty, or why not.
    QString Cut()
    {
        if (!QFile::copy(m_image, m_copy))
            return QStringLiteral("cannot copy the image");
        Execute(QStringLiteral("umount"), {m_mountPoint});
        m_mounted.removeAll(m_mountPoint);
        // 0: clean, 1: repaired (the journal replayed); anything more is a broken file system.
        const int checked = Execute(QStringLiteral("e2fsck"), {QStringLiteral("-fy"), m_copy});
        if (checked < 0 || checked > 1)
            return QStringLiteral("e2fsck found the cut image broken: ") + m_output;
        return Mount(m_copy, m_afterPoint, QStringLiteral("loop"));
    }

private:
    QString Prepare()
    {
#ifdef Q_OS_LINUX
        if (::geteuid() != 0)
            return QStringLiteral("only root may mount an image on a loop device");
        QDir().mkpath(QFileInfo(m_image).path());
        QFile image(m_image);
        if (!image.open(QIODevice::WriteOnly) || !image.resize(32 * 1024 * 1024))
            return QStringLiteral("cannot make the image file");
        image.close();
        if (Execute(QStringLiteral("mkfs.ext4"),
                    {QStringLiteral("-q"), QStringLiteral("-F"), m_image}) != 0)
            return QStringLiteral("mkfs.ext4 is missing or failed: ") + m_output;
        return Mount(m_image, m_mountPoint, QStringLiteral("loop,commit=60"));
#else
        return QStringLiteral("loop devices and ext4 are Linux's");
#endif
    }

    QString Mount(const QString &image, const QString &point, const QString &options)
    {
        QDir().mkpath(point);
        if (Execute(QStringLiteral("mount"), {QStringLiteral("-o"), options, image, point}) != 0)
            return QStringLiteral("no loop device could be mounted here: ") + m_output;
        m_mounted << point;
        return {};
    }

    // The exit code, or -1 when the program did not run to its end.
    int Execute(const QString &program, const QStringList &args)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, args);
        const bool ended = process.waitForFinished(60000);
        m_output = QString::fromLocal8Bit(process.readAll()).trimmed();
        if (!ended || process.exitStatus() != QProcess::NormalExit)
            return -1;
        return process.exitCode();
    }

    QString m_image;
    QString m_copy;
    QString m_mountPoint;
    QString m_afterPoint;
    QStringList m_mounted;
    QString m_output;
    QString m_why;
};
