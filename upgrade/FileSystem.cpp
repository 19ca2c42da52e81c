/*
 * Converts Qt paths and error codes for the standard library, words failures for the user, and
 * creates folders and copies files. MakeFolders, WriteAll and CopyFile return an empty string on
 * success and the reason otherwise. CopyFile hands each chunk it reads to WriteAll and removes its
 * target when any step fails.
 */
#include "upgrade/FileSystem.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstring>

namespace fs = std::filesystem;

namespace FileSystem {

namespace {
constexpr auto kCannotWrite = "Cannot write ";
constexpr auto kFileInTheWay = "a file is in the way";
constexpr qint64 kCopyChunk = 1024 * 1024;
} // namespace

fs::path ToPath(const QString &path)
{
#ifdef Q_OS_WIN
    return fs::path(path.toStdWString());
#else
    return fs::path(QFile::encodeName(path).toStdString());
#endif
}

QString ReasonOf(const std::error_code &error)
{
    return QString::fromLocal8Bit(error.message().c_str());
}

QString ReasonOfErrno(int error)
{
    return ReasonOf(std::error_code(error, std::generic_category()));
}

QString CannotWrite(const QString &path, const QString &reason)
{
    return QLatin1String(kCannotWrite) +
           QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()) + QLatin1String(": ") +
           reason;
}

QString MakeFolders(const QString &path)
{
    std::error_code error;
    // The returned bool is also false when the folders already exist, so only error tells a
    // failure.
    fs::create_directories(ToPath(path), error);
    if (!error)
        return {};
    // The standard library names the path's last part, whichever part was in the way.
    if (error == std::errc::file_exists || error == std::errc::not_a_directory)
        return QLatin1String(kFileInTheWay);
    return ReasonOf(error);
}

QString WriteAll(QFileDevice &file, const char *data, qint64 size)
{
    qint64 done = 0;
    // A write may take fewer bytes than asked, so the loop goes on from done. Zero counts as a
    // failure, or the loop might never end.
    while (done < size) {
        const qint64 written = file.write(data + done, size - done);
        if (written <= 0) {
            // The write that failed outright carries the reason; a short one before it does not.
            const QString reason = file.errorString();
            return reason.isEmpty() ? QStringLiteral("the data could not be written") : reason;
        }
        done += written;
    }
    return {};
}

QString CopyFile(const QString &from, const QString &to)
{
    QFile source(from);
    if (!source.open(QIODevice::ReadOnly))
        return source.errorString();
    QFile target(to);
    // NewOnly: created here and now; whatever stands at the name, a link included, stays.
    if (!target.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
        return target.errorString();
    QByteArray chunk(int(kCopyChunk), Qt::Uninitialized);
    QString why;
    for (;;) {
        const qint64 size = source.read(chunk.data(), chunk.size());
        if (size < 0) {
            why = source.errorString();
            break;
        }
        if (size == 0)
            break;
        why = WriteAll(target, chunk.constData(), size);
        if (!why.isEmpty())
            break;
    }
    if (why.isEmpty() && !target.flush())
        why = target.errorString();
    // Closing can fail too, so the error is looked at once more afterwards; a reason found earlier
    // is kept.
    target.close();
    if (why.isEmpty() && target.error() != QFileDevice::NoError)
        why = target.errorString();
    // Reached only after NewOnly has created the target, so a file that stood there before is not
    // deleted.
    if (!why.isEmpty())
        target.remove();
    return why;
}

} // namespace FileSystem
