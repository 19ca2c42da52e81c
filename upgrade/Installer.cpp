#include "upgrade/Installer.h"

#include "upgrade/FileSystem.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <filesystem>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace Installer {
namespace {

constexpr char kNewMarker[] = ".tarvonix-new";
constexpr char kOldMarker[] = ".tarvonix-old";
constexpr QChar kSeparator = QLatin1Char('/');
constexpr QChar kLineEnd = QLatin1Char('\n');

// std::filesystem is used for renames and folders because, unlike QFile, it reports why an
// operation failed, never falls back to a slow copy behind our back, and its rename replaces an
// existing file, such as a side file left by a crashed run.
using FileSystem::ReasonOf;
using FileSystem::ToPath;

QString SideName(const QString &target, const char *marker)
{
    const QString path = QDir::fromNativeSeparators(target);
    const int nameStart = path.lastIndexOf(kSeparator) + 1;
    return path.left(nameStart) + QLatin1Char('.') + path.mid(nameStart) + QLatin1String(marker);
}

bool RemoveFile(const QString &path, QString *why = nullptr)
{
    QFile file(path);
    if (file.remove())
        return true;
#ifdef Q_OS_WIN
    // Windows refuses to delete a read-only file until the attribute is cleared.
    file.setPermissions(file.permissions() | QFile::WriteOwner | QFile::WriteUser);
    if (file.remove())
        return true;
#endif
    if (why)
        *why = file.errorString();
    return false;
}

// A stale side file that rename could not replace (read-only on Windows) is removed first.
void RenameOver(const QString &from, const QString &to, std::error_code &error)
{
    fs::rename(ToPath(from), ToPath(to), error);
    if (error && RemoveFile(to))
        fs::rename(ToPath(from), ToPath(to), error);
}

struct StagedFile
{
    enum class Stage { Staged, SetAside, Placed };

    QString source;
    QString target;
    QString fresh;      // the new content, waiting beside the target
    QString old;        // where the old file is set aside; empty when there was none
    bool moved = false; // fresh was renamed out of the staging tree rather than copied
    Stage stage = Stage::Staged;
};

// One install: every step is recorded so that a failure can be undone in reverse.
class Transaction
{
public:
    bool StageTree(const QString &sourceDir, const QString &targetDir, bool targetIsNew);
    bool PlaceAll();
    void Undo();
    QStringList DropOldFiles();
    QString ErrorText() const;

private:
    bool StageFile(const QFileInfo &source, const QString &target, bool folderIsNew);
    bool Fail(const char *what, const QString &path, const QString &why);
    void UndoFile(StagedFile &file);
    void NoteUndoFailure(const QString &what, const QString &path, const QString &why);

    std::vector<StagedFile> m_files;
    QStringList m_createdFolders;
    QString m_error;
    QStringList m_undoFailures;
};

bool Transaction::Fail(const char *what, const QString &path, const QString &why)
{
    m_error =
        QStringLiteral("%1 %2: %3").arg(QLatin1String(what), QDir::toNativeSeparators(path), why);
    return false;
}

void Transaction::NoteUndoFailure(const QString &what, const QString &path, const QString &why)
{
    m_undoFailures << QStringLiteral("%1 %2: %3").arg(what, QDir::toNativeSeparators(path), why);
}

QString Transaction::ErrorText() const
{
    if (m_undoFailures.isEmpty())
        return m_error;
    return m_error + QStringLiteral("; the installation may be incomplete: ") +
           m_undoFailures.join(QStringLiteral("; "));
}

bool Transaction::StageTree(const QString &sourceDir, const QString &targetDir, bool targetIsNew)
{
    // One listing per folder. Without QDir::Hidden and QDir::System in the filter, hidden and
    // system entries are left out, and with them everything below a hidden folder.
    const QFileInfoList entries = QDir(sourceDir).entryInfoList(
        QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot, QDir::NoSort);

    // Sub-folders before files at every level.
    for (const QFileInfo &entry : entries) {
        if (!entry.isDir())
            continue;
        const QString target = targetDir + kSeparator + entry.fileName();
        std::error_code error;
        const bool created = fs::create_directory(ToPath(target), error);
        if (error == std::errc::file_exists)
            return Fail("cannot create folder", target, QStringLiteral("a file is in the way"));
        if (error)
            return Fail("cannot create folder", target, ReasonOf(error));
        if (created)
            m_createdFolders << target;
        if (!StageTree(entry.filePath(), target, created))
            return false;
    }
    for (const QFileInfo &entry : entries) {
        if (entry.isDir())
            continue;
        if (!StageFile(entry, targetDir + kSeparator + entry.fileName(), targetIsNew))
            return false;
    }
    return true;
}

bool Transaction::StageFile(const QFileInfo &source, const QString &target, bool folderIsNew)
{
    StagedFile file;
    file.source = source.filePath();
    file.target = target;
    file.fresh = NewSideName(target);

    // A folder created by this install holds nothing yet: no need to look.
    if (!folderIsNew) {
        std::error_code error;
        const fs::file_status status = fs::symlink_status(ToPath(target), error);
        if (status.type() == fs::file_type::directory)
            return Fail("cannot replace", target, QStringLiteral("a folder is in the way"));
        if (status.type() == fs::file_type::none)
            return Fail("cannot replace", target, ReasonOf(error));
        if (status.type() != fs::file_type::not_found)
            file.old = OldSideName(target);
    }

    std::error_code error;
    // The staging tree is thrown away after the install, so on one file system its files
    // are simply moved; a link is copied so that its content, not the link, is installed.
    if (!source.isSymLink()) {
        fs::rename(ToPath(file.source), ToPath(file.fresh), error);
        file.moved = !error;
    }
    if (!file.moved) {
        // Our own copy: the standard one reports a full disk as an input/output error. Whatever
        // stands at the side name (left by a crashed run, or a link) goes, and is never
        // written through.
        QFile::remove(file.fresh);
        const QString why = FileSystem::CopyFile(file.source, file.fresh);
        if (!why.isEmpty())
            return Fail("cannot write", file.fresh, why);
    }
    m_files.push_back(file);
    return true;
}

bool Transaction::PlaceAll()
{
    for (StagedFile &file : m_files) {
        std::error_code error;
        if (!file.old.isEmpty()) {
            RenameOver(file.target, file.old, error);
            if (error)
                return Fail("cannot replace", file.target, ReasonOf(error));
            file.stage = StagedFile::Stage::SetAside;
        }
        fs::rename(ToPath(file.fresh), ToPath(file.target), error);
        if (error)
            return Fail("cannot replace", file.target, ReasonOf(error));
        file.stage = StagedFile::Stage::Placed;
    }
    return true;
}

void Transaction::UndoFile(StagedFile &file)
{
    std::error_code error;
    if (file.stage == StagedFile::Stage::Placed) {
        fs::rename(ToPath(file.target), ToPath(file.fresh), error);
        if (error) {
            NoteUndoFailure(QStringLiteral("cannot take back"), file.target, ReasonOf(error));
            return;
        }
        file.stage = file.old.isEmpty() ? StagedFile::Stage::Staged : StagedFile::Stage::SetAside;
    }
    if (file.stage == StagedFile::Stage::SetAside) {
        fs::rename(ToPath(file.old), ToPath(file.target), error);
        if (error) {
            NoteUndoFailure(QStringLiteral("cannot restore"), file.target, ReasonOf(error));
            return;
        }
        file.stage = StagedFile::Stage::Staged;
    }
    // A moved file goes back so that the staging tree stays whole; failing that it is only
    // dropped, since nothing of a failed upgrade is installed.
    if (file.moved) {
        fs::rename(ToPath(file.fresh), ToPath(file.source), error);
        if (!error)
            return;
    }
    QString why;
    if (!RemoveFile(file.fresh, &why))
        NoteUndoFailure(QStringLiteral("cannot remove"), file.fresh, why);
}

void Transaction::Undo()
{
    for (auto file = m_files.rbegin(); file != m_files.rend(); ++file)
        UndoFile(*file);
    // Created deepest last, so removed deepest first.
    for (auto folder = m_createdFolders.crbegin(); folder != m_createdFolders.crend(); ++folder) {
        std::error_code error;
        fs::remove(ToPath(*folder), error);
        if (error)
            NoteUndoFailure(QStringLiteral("cannot remove folder"), *folder, ReasonOf(error));
    }
}

QStringList Transaction::DropOldFiles()
{
    QStringList leftovers;
    for (const StagedFile &file : m_files) {
        if (!file.old.isEmpty() && !RemoveFile(file.old))
            leftovers << file.old;
    }
    return leftovers;
}

} // namespace

QString NewSideName(const QString &target)
{
    return SideName(target, kNewMarker);
}

QString OldSideName(const QString &target)
{
    return SideName(target, kOldMarker);
}

bool IsOldSideName(const QString &path)
{
    const QString clean = QDir::fromNativeSeparators(path);
    if (!QDir::isAbsolutePath(clean))
        return false;
    const QString name = clean.mid(clean.lastIndexOf(kSeparator) + 1);
    const QLatin1String marker(kOldMarker);
    return name.size() > marker.size() + 1 && name.startsWith(QLatin1Char('.')) &&
           name.endsWith(marker);
}

Result Install(const QString &stagingDir, const QString &appDir)
{
    Result result;
    if (!QDir(stagingDir).exists())
        return result;

    // Absolute, so that errors name the full path and leftovers can be found again later.
    const QString target = QDir(appDir).absolutePath();
    if (!QFileInfo(target).isDir()) {
        result.ok = false;
        result.error = QStringLiteral("cannot install into %1: the folder does not exist")
                           .arg(QDir::toNativeSeparators(target));
        return result;
    }
    Transaction work;
    if (!work.StageTree(stagingDir, target, false) || !work.PlaceAll()) {
        work.Undo();
        result.ok = false;
        result.error = work.ErrorText();
        return result;
    }
    result.leftovers = work.DropOldFiles();
    return result;
}

namespace {

// The record lies in the shared temporary folder: whatever stands at its name (a link someone
// put there, say) is only ever replaced, never written through or read.
QStringList ReadRecord(const QString &recordPath)
{
    const QFileInfo info(recordPath);
    QFile record(recordPath);
    if (info.isSymLink() || !info.isFile() || !record.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(record.readAll()).split(kLineEnd, Qt::SkipEmptyParts);
}

void WriteRecord(const QString &recordPath, const QStringList &paths)
{
    QFile::remove(recordPath);
    if (paths.isEmpty())
        return;
    // NewOnly: created here and now, or not at all.
    QFile record(recordPath);
    if (record.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        record.write((paths.join(kLineEnd) + kLineEnd).toUtf8());
}

} // namespace

void RecordLeftovers(const QString &recordPath, const QStringList &paths)
{
    if (paths.isEmpty())
        return;
    // Best effort: an unrecorded side file is harmless and is replaced by the next install of
    // the same file.
    QStringList all = ReadRecord(recordPath) + paths;
    all.removeDuplicates();
    WriteRecord(recordPath, all);
}

void RemoveLeftovers(const QString &recordPath)
{
    QStringList listed = ReadRecord(recordPath);
    listed.removeDuplicates();

    QStringList remaining;
    for (const QString &path : qAsConst(listed)) {
        // The record is a plain text file: it may only ever cost us our own side files.
        if (!IsOldSideName(path))
            continue;
        if (!RemoveFile(path) && QFileInfo(path).isFile())
            remaining << path;
    }
    WriteRecord(recordPath, remaining);
}

} // namespace Installer
