/*
 * Clears, makes and checks the folder that new files are staged in. Prepare removes whatever
 * stands at the name and, unless only removal is wanted, makes a fresh private folder; IsOurs
 * decides whether one already there may be reused. A link at the name is not accepted as the
 * folder by either.
 */
#include "upgrade/StagingFolder.h"

#include "base/FileSystem.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <filesystem>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace StagingFolder {

QString Path(const QString &appDir)
{
    return appDir + QLatin1Char('/') + QLatin1String(kName);
}

QString Prepare(const QString &folder, bool removeOnly)
{
    // A link standing at our name is removed itself, never followed, and what we stage into
    // is a folder we have just made.
    const QFileInfo existing(folder);
    if (existing.isDir() && !existing.isSymLink())
        QDir(folder).removeRecursively();
    else if (existing.exists() || existing.isSymLink())
        QFile::remove(folder);
    // The removals above are judged by their outcome here, with a new QFileInfo because the first
    // may hold cached answers. exists() follows links and is false for a dangling one, hence the
    // second question.
    const QFileInfo after(folder);
    if (after.exists() || after.isSymLink())
        return QStringLiteral("what stands there could not be removed");
    if (removeOnly)
        return {};
    std::error_code error;
    std::filesystem::create_directory(FileSystem::ToPath(folder), error);
    if (error)
        return FileSystem::ReasonOf(error);
    if (!QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                           QFile::ReadUser | QFile::WriteUser | QFile::ExeUser))
        return QStringLiteral("its permissions could not be set");
    return {};
}

bool IsOurs(const QString &folder)
{
    const QFileInfo info(folder);
    if (!info.isDir() || info.isSymLink())
        return false;
#ifdef Q_OS_UNIX
    constexpr QFile::Permissions kOthers = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                           QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    // One permission bit for group or others is enough to refuse: mode 0700 passes, 0750 does not.
    return info.ownerId() == ::geteuid() && (info.permissions() & kOthers) == 0;
#else
    return true;
#endif
}

} // namespace StagingFolder
