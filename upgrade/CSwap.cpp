#include "upgrade/CSwap.h"

#include "base/FileSystem.h"
#include "trust/Sha256.h"
#include "upgrade/FaultPoint.h"
#include "upgrade/Installer.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <system_error>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#endif

namespace fs = std::filesystem;
using Installer::IsOwnName;
using Installer::NewSideName;
using Installer::OldSideName;

namespace {

using Kind = FileSystem::Entry::Kind;

constexpr QChar kSeparator = QLatin1Char('/');

// Why a dropped file stays where it is; kGone where there is nothing to say (it is gone).
constexpr auto kGone = "-";
constexpr auto kKept = "Kept %1: %2";
constexpr auto kChanged = "it changed since it was installed";
constexpr auto kBehindLink = "it lies behind a link, %1";
constexpr auto kIsLink = "it is a link";
constexpr auto kNotFile = "it is not a file";
constexpr auto kCannotSee = "cannot look at %1: %2";
constexpr auto kCannotRead = "cannot read it: %1";
constexpr auto kSideFolder = "a folder stands at %1";

// A side name holds one of our files (or a link put there); a folder there is not ours.
bool SideFileAt(const QString &path)
{
    std::error_code error;
    const fs::file_type type = fs::symlink_status(FileSystem::ToPath(path), error).type();
    return type != fs::file_type::not_found && type != fs::file_type::none &&
           type != fs::file_type::directory;
}

QString FolderOf(const QString &path)
{
    return path.left(path.lastIndexOf(kSeparator));
}

// The permissions of the file it replaces, but the executable bits, which the fetch stage set
// on the staged file as the list says; on Windows its read-only and hidden attributes.
void TakeModeOf(const QString &old, const QString &fresh)
{
#ifdef Q_OS_WIN
    const std::wstring oldName = QDir::toNativeSeparators(old).toStdWString();
    const std::wstring freshName = QDir::toNativeSeparators(fresh).toStdWString();
    const DWORD attributes = GetFileAttributesW(oldName.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return;
    const DWORD kept = attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
    if (kept != 0)
        SetFileAttributesW(freshName.c_str(), GetFileAttributesW(freshName.c_str()) | kept);
#else
    constexpr QFile::Permissions kExecutable =
        QFile::ExeOwner | QFile::ExeUser | QFile::ExeGroup | QFile::ExeOther;
    QFile::setPermissions(fresh, (QFile::permissions(old) & ~kExecutable) |
                                     (QFile::permissions(fresh) & kExecutable));
#endif
}

} // namespace

bool CSwap::Fail(const char *what, const QString &path, const QString &why)
{
    if (m_error.isEmpty())
        m_error = QLatin1String(what) + QLatin1Char(' ') + QDir::toNativeSeparators(path) +
                  QStringLiteral(": ") + why;
    return false;
}

bool CSwap::SaveJournal(CJournal::State state)
{
    m_journal.state = state;
    const QString why = m_journal.Save(m_appDir);
    return why.isEmpty() ||
           Fail("cannot write", m_appDir + kSeparator + QLatin1String(CJournal::kFileName), why);
}

bool CSwap::Plan(const QString &stagingDir, const QHash<QString, QByteArray> &digests,
                 const QVector<CJournal::File> &removals)
{
    const QDir staging(stagingDir);
    // Hidden entries too: the staging tree holds what the list asked for, and our records.
    QDirIterator it(stagingDir,
                    QDir::Dirs | QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    QStringList folders;
    QStringList files;
    while (it.hasNext()) {
        it.next();
        const QString relative = staging.relativeFilePath(it.filePath());
        // The staging folder's own records (".tarvonix…") are never installed.
        if (IsOwnName(relative))
            continue;
        if (it.fileInfo().isDir())
            folders << relative;
        else
            files << relative;
    }
    // Parents before their children, and one order for every run.
    std::sort(folders.begin(), folders.end());
    std::sort(files.begin(), files.end());

    for (const QString &folder : qAsConst(folders)) {
        const QString target = m_appDir + kSeparator + folder;
        std::error_code error;
        // A folder link that the installation's owner made is followed as a folder.
        const fs::file_status status = fs::status(FileSystem::ToPath(target), error);
        if (status.type() == fs::file_type::not_found)
            m_journal.folders << folder;
        else if (status.type() != fs::file_type::directory)
            return Fail("cannot create folder", target, QStringLiteral("a file is in the way"));
    }
    for (const QString &file : qAsConst(files)) {
        CJournal::File entry;
        entry.path = file;
        const QString target = m_appDir + kSeparator + file;
        std::error_code error;
        const fs::file_status status = fs::symlink_status(FileSystem::ToPath(target), error);
        if (status.type() == fs::file_type::directory)
            return Fail("cannot replace", target, QStringLiteral("a folder is in the way"));
        if (status.type() == fs::file_type::none)
            return Fail("cannot replace", target, FileSystem::ReasonOf(error));
        entry.hadOld = status.type() != fs::file_type::not_found;
        // Our side names are files; a folder there would block the swap halfway.
        for (const QString &side : {NewSideName(target), OldSideName(target)}) {
            if (QFileInfo(side).isDir() && !QFileInfo(side).isSymLink())
                return Fail("cannot replace", target,
                            QStringLiteral("a folder stands at ") + QDir::toNativeSeparators(side));
        }
        const QString source = FileSystem::Join(stagingDir, file);
        entry.size = QFileInfo(source).size();
        entry.sha256 = digests.value(file);
        m_journal.files << entry;
        m_sources << source;
    }
    PlanRemovals(removals);
    // Nothing fetched or dropped, nothing to swap: no journal, no sync.
    return !m_journal.files.isEmpty() || !m_journal.folders.isEmpty() ||
           !m_journal.removed.isEmpty();
}

// Trusts nothing on the disk: the file goes only when it is reached through real folders and
// is still the very file its list named.
QString CSwap::WhyKept(const CJournal::File &removal, qint64 *size) const
{
    if (!CJournal::PathProblem(removal.path).isEmpty())
        return QLatin1String(kGone); // never one the swap may touch
    FileSystem::Entry way;
    const QString broken = FileSystem::BrokenWay(m_appDir, removal.path, &way);
    if (!broken.isEmpty()) {
        if (way.kind == Kind::Link)
            return QString::fromLatin1(kBehindLink).arg(QDir::toNativeSeparators(broken));
        if (way.kind == Kind::Unknown)
            return QString::fromLatin1(kCannotSee).arg(QDir::toNativeSeparators(broken), way.error);
        return QLatin1String(kGone);
    }
    const QString target = m_appDir + kSeparator + removal.path;
    const FileSystem::Entry entry = FileSystem::Inspect(target);
    switch (entry.kind) {
    case Kind::Missing:
        return QLatin1String(kGone);
    case Kind::Link:
        return QLatin1String(kIsLink);
    case Kind::Unknown:
        return QString::fromLatin1(kCannotSee)
            .arg(QDir::toNativeSeparators(removal.path), entry.error);
    case Kind::Folder:
    case Kind::Other:
        return QLatin1String(kNotFile);
    case Kind::File:
        break;
    }
    // Our side names are files; a folder there would block the swap halfway.
    for (const QString &side : {NewSideName(target), OldSideName(target)}) {
        const bool folder = FileSystem::Inspect(side).kind == Kind::Folder;
        if (folder)
            return QString::fromLatin1(kSideFolder).arg(QDir::toNativeSeparators(side));
    }
    if (removal.size >= 0 && entry.size != removal.size)
        return QLatin1String(kChanged);
    const CSha256::FileDigest digest = CSha256::OfFile(target);
    if (digest.digest.isEmpty())
        return QString::fromLatin1(kCannotRead).arg(digest.error);
    *size = digest.size;
    return digest.digest == removal.sha256 ? QString() : QLatin1String(kChanged);
}

void CSwap::PlanRemovals(const QVector<CJournal::File> &removals)
{
    QSet<QString> installed;
    for (const CJournal::File &file : qAsConst(m_journal.files))
        installed.insert(FileSystem::NameKey(file.path));
    QSet<QString> emptied;
    for (const CJournal::File &removal : removals) {
        // A file the new release installs is never one it drops.
        if (installed.contains(FileSystem::NameKey(removal.path)))
            continue;
        qint64 size = 0;
        const QString why = WhyKept(removal, &size);
        if (why == QLatin1String(kGone))
            continue;
        if (!why.isEmpty()) {
            m_kept << QString::fromLatin1(kKept).arg(QDir::toNativeSeparators(removal.path), why);
            continue;
        }
        installed.insert(FileSystem::NameKey(removal.path));
        CJournal::File planned = removal;
        planned.size = size; // of the very bytes the digest matched
        m_journal.removed << planned;
        for (int slash = removal.path.lastIndexOf(kSeparator); slash > 0;
             slash = removal.path.lastIndexOf(kSeparator, slash - 1))
            emptied.insert(removal.path.left(slash));
    }
    m_journal.emptied = emptied.values();
    // Children before their parents: a parent's name is a prefix of its children's.
    std::sort(m_journal.emptied.begin(), m_journal.emptied.end(), std::greater<QString>());
}

QStringList CSwap::Removed() const
{
    QStringList paths;
    for (const CJournal::File &file : m_journal.removed)
        paths << file.path;
    return paths;
}

bool CSwap::Stage()
{
    if (!SaveJournal(CJournal::State::Prepare))
        return false;
    for (const QString &folder : qAsConst(m_journal.folders)) {
        const QString target = m_appDir + kSeparator + folder;
        std::error_code error;
        fs::create_directory(FileSystem::ToPath(target), error);
        if (error)
            return Fail("cannot create folder", target, FileSystem::ReasonOf(error));
    }
    // Whatever a crash left at the side names of the files to remove goes first.
    for (const CJournal::File &removal : qAsConst(m_journal.removed)) {
        const QString old = OldSideName(Target(removal));
        const QString why = FileSystem::Remove(old);
        if (!why.isEmpty())
            return Fail("cannot remove", old, why);
    }
    QStringList copied; // on another file system, behind a folder link: synced one by one
    for (int i = 0; i < m_journal.files.size(); ++i) {
        const CJournal::File &file = m_journal.files.at(i);
        const QString target = Target(file);
        const QString fresh = NewSideName(target);
        // Whatever stands at our names (left by a crash, or a link) goes; it is never written
        // through.
        FileSystem::Remove(OldSideName(target));
        QString why = FileSystem::Remove(fresh);
        if (!why.isEmpty())
            return Fail("cannot remove", fresh, why);
        why = FileSystem::Rename(m_sources.at(i), fresh);
        if (!why.isEmpty()) {
            // Behind a folder link on another file system: a copy, made exclusively.
            why = FileSystem::CopyNewFile(m_sources.at(i), fresh);
            if (!why.isEmpty())
                return Fail("cannot write", fresh, why);
            copied << fresh;
        }
        if (file.hadOld)
            TakeModeOf(target, fresh);
        FaultPoint::Reach("staged", i + 1);
    }
    // Every new file on the disk before the first old one is touched: one sync of the whole
    // file system where there is one, which costs less than a sync per file.
    for (const QString &fresh : qAsConst(copied)) {
        const QString why = FileSystem::SyncFile(fresh);
        if (!why.isEmpty())
            return Fail("cannot write", fresh, why);
    }
    if (!FileSystem::SyncFileSystem(m_appDir)) {
        for (const CJournal::File &file : qAsConst(m_journal.files)) {
            const QString fresh = NewSideName(Target(file));
            const QString why = copied.contains(fresh) ? QString() : FileSystem::SyncFile(fresh);
            if (!why.isEmpty())
                return Fail("cannot write", fresh, why);
        }
        SyncTargetFolders();
    }
    return SaveJournal(CJournal::State::Swap);
}

bool CSwap::Place()
{
    FaultPoint::Reach("placed", 0);
    for (int i = 0; i < m_journal.files.size(); ++i) {
        const CJournal::File &file = m_journal.files.at(i);
        const QString target = Target(file);
        if (file.hadOld) {
            const QString why = FileSystem::Rename(target, OldSideName(target));
            if (!why.isEmpty())
                return Fail("cannot replace", target, why);
        }
        const QString why = FileSystem::Rename(NewSideName(target), target);
        if (!why.isEmpty())
            return Fail("cannot replace", target, why);
        FaultPoint::Reach("placed", i + 1);
    }
    // The dropped files are set aside like replaced ones, restorable until the swap is done.
    for (int i = 0; i < m_journal.removed.size(); ++i) {
        const QString target = Target(m_journal.removed.at(i));
        const QString why = FileSystem::Rename(target, OldSideName(target));
        if (!why.isEmpty())
            return Fail("cannot remove", target, why);
        FaultPoint::Reach("placed", m_journal.files.size() + i + 1);
    }
    SyncTargetFolders();
    return true;
}

void CSwap::SyncTargetFolders() const
{
    QSet<QString> folders;
    for (const CJournal::File &file : m_journal.files)
        folders.insert(FolderOf(Target(file)));
    for (const CJournal::File &file : m_journal.removed)
        folders.insert(FolderOf(Target(file)));
    for (const QString &folder : qAsConst(folders))
        FileSystem::SyncFolder(folder);
    FileSystem::SyncFolder(m_appDir);
}

bool CSwap::Back()
{
    // Before the swap began no target was touched: only our own files go.
    const bool swapBegan = m_journal.state != CJournal::State::Prepare;
    // The dropped files were set aside last: they come back first, where nothing stands.
    for (int i = m_journal.removed.size() - 1; i >= 0 && swapBegan; --i) {
        const QString target = Target(m_journal.removed.at(i));
        const QString old = OldSideName(target);
        if (!SideFileAt(old) || FileSystem::Exists(target))
            continue;
        const QString why = FileSystem::Rename(old, target);
        if (!why.isEmpty())
            m_undoFailures << QStringLiteral("cannot restore ") + QDir::toNativeSeparators(target) +
                                  QStringLiteral(": ") + why;
    }
    for (int i = m_journal.files.size() - 1; i >= 0; --i) {
        const CJournal::File &file = m_journal.files.at(i);
        const QString target = Target(file);
        const QString fresh = NewSideName(target);
        const QString old = OldSideName(target);
        QString why;
        if (swapBegan && SideFileAt(old))
            why = FileSystem::Rename(old, target); // replaces the new file, if it got there
        else if (swapBegan && !file.hadOld && !SideFileAt(fresh))
            why = FileSystem::Remove(target); // placed where there was none
        // Within the run that staged it, a new file goes back so the staging tree stays whole.
        if (why.isEmpty() && i < m_sources.size() && SideFileAt(fresh) &&
            FileSystem::Rename(fresh, m_sources.at(i)).isEmpty())
            continue;
        if (why.isEmpty())
            why = FileSystem::Remove(fresh);
        if (!why.isEmpty())
            m_undoFailures << QStringLiteral("cannot restore ") + QDir::toNativeSeparators(target) +
                                  QStringLiteral(": ") + why;
    }
    for (auto folder = m_journal.folders.crbegin(); folder != m_journal.folders.crend(); ++folder) {
        std::error_code error;
        fs::remove(FileSystem::ToPath(m_appDir + kSeparator + *folder), error);
    }
    SyncTargetFolders();
    // Kept while anything could not be put back, so that the next start tries again.
    if (!m_undoFailures.isEmpty())
        return false;
    CJournal::Remove(m_appDir);
    return true;
}

void CSwap::DropOldFiles()
{
    QVector<CJournal::File> remaining;
    for (const CJournal::File &file : qAsConst(m_journal.files)) {
        // A program still running from an old file may keep Windows from removing it.
        if (file.hadOld && !FileSystem::Remove(OldSideName(Target(file))).isEmpty())
            remaining << file;
    }
    QVector<CJournal::File> remainingRemoved;
    for (const CJournal::File &file : qAsConst(m_journal.removed)) {
        if (!FileSystem::Remove(OldSideName(Target(file))).isEmpty())
            remainingRemoved << file;
    }
    FaultPoint::Reach("dropped", 0);
    RemoveEmptiedFolders();
    if (remaining.isEmpty() && remainingRemoved.isEmpty()) {
        CJournal::Remove(m_appDir);
        return;
    }
    // The next start removes them (and the folders they keep); the upgrade itself is complete.
    m_journal.files = remaining;
    m_journal.removed = remainingRemoved;
    m_journal.folders.clear();
    m_journal.state = CJournal::State::Done;
    m_journal.Save(m_appDir);
}

void CSwap::RemoveEmptiedFolders() const
{
    for (const QString &folder : m_journal.emptied) {
        // Only a real folder, reached through real folders, and only when it is empty.
        FileSystem::Entry way;
        const QString path = m_appDir + kSeparator + folder;
        if (!FileSystem::BrokenWay(m_appDir, folder, &way).isEmpty() ||
            FileSystem::Inspect(path).kind != Kind::Folder)
            continue;
        if (QDir().rmdir(path))
            FileSystem::SyncFolder(FolderOf(path));
    }
}
