#pragma once

#include <QByteArray>
#include <QString>

#include <filesystem>
#include <functional>
#include <system_error>

class QFileDevice;

// File-system steps that say why they failed, in the system's own words ("No space left on
// device"), where Qt would give no reason or a generic one.
namespace FileSystem {

std::filesystem::path ToPath(const QString &path);
QString ReasonOf(const std::error_code &error);
// The system's text for an errno value.
QString ReasonOfErrno(int error);

// folder and a path relative to it, joined as plain text. QDir::filePath() and its kin take a
// name beginning with ":" for one of Qt's resources and drop the folder; a release may hold
// such names (not on Windows, where ":" is no part of a file name).
QString Join(const QString &folder, const QString &relative);

// path as Qt's file classes must be given it to reach the disk: a relative path beginning with
// ":" is made absolute from the current folder, any other path is returned as it is.
QString OnDisk(const QString &path);

// "Cannot write <absolute native path>: <reason>", the line every writer fails with.
QString CannotWrite(const QString &path, const QString &reason);

// Makes path and its missing parents; empty, or why not.
QString MakeFolders(const QString &path);
// A folder the program fills with files of its own: made when missing, never one behind a link
// nor another kind of entry. Empty, or the "Cannot write <path>: <reason>" line.
QString MakeOwnFolder(const QString &path);

// Writes all of bytes, going on after a short write; empty, or why not. A full disk shows as
// the system's reason, not as a count of bytes.
QString WriteAll(QFileDevice &file, const char *data, qint64 size);
inline QString WriteAll(QFileDevice &file, const QByteArray &bytes)
{
    return WriteAll(file, bytes.constData(), bytes.size());
}

// Copies the content of from into a new file to, which must not exist yet and is never a
// link followed; empty, or why not. A failed copy leaves no file at to.
QString CopyNewFile(const QString &from, const QString &to);

// Renames from to to, replacing a file at to; on Windows written through to the disk before
// it returns. Never follows a link at either name. Empty, or why not.
QString Rename(const QString &from, const QString &to);

// What stands at a path, the path itself, never what a link points at. On Windows every
// reparse point (a symbolic link, a junction) counts as a link.
struct Entry
{
    enum class Kind { Missing, File, Folder, Link, Other, Unknown };
    Kind kind = Kind::Missing;
    qint64 size = 0; // of a file
    QString error;   // why the kind is Unknown
};
Entry Inspect(const QString &path);
// Where the way from root to relative (its parts separated by "/") stops being real folders:
// the first part above the last that is no folder (a link, a file, nothing), with what stands
// there in *entry; empty when every one is a real folder.
QString BrokenWay(const QString &root, const QString &relative, Entry *entry);

// Reads a small file whole, in one pass: only a regular file, opened without following a link
// and without waiting (a FIFO answers at once), and no more than limit bytes. Empty, or why
// not ("it is a link", "it is not a regular file", "it is larger than …").
QString ReadRegularFile(const QString &path, qint64 limit, QByteArray *bytes);
// As ReadRegularFile, but a larger file is no failure: its last limit bytes are read, whatever
// its size, in time and memory bound by limit.
QString ReadRegularFileTail(const QString &path, qint64 limit, QByteArray *bytes);

// Replaces the file at path with bytes, durably: a new file beside it (path + ".new", made
// exclusively), synced, renamed over path, and the folder synced. halfway runs between the
// two halves of the write, for tests that stop a process there. Empty, or why not.
QString WriteFileDurably(const QString &path, const QByteArray &bytes,
                         const std::function<void()> &halfway = {});

// As WriteFileDurably, without the syncs: for what may be lost in a power cut (a log).
QString WriteFileWhole(const QString &path, const QByteArray &bytes);

// True when something (a link included, never followed) stands at path.
// A relative name as the file system tells names apart: Windows finds them whatever their
// letter case ("Docs/A.txt" and "docs/a.txt" are one file there), Linux does not.
QString NameKey(const QString &relative);

bool Exists(const QString &path);

// Removes the file or link at path; a missing one is no failure. Empty, or why not.
QString Remove(const QString &path);

// The file's data on the disk. Empty, or why not.
QString SyncFile(const QString &path);
// A folder's entries (names made, renamed or removed) on the disk; nothing on Windows, where
// the renames themselves are written through.
void SyncFolder(const QString &path);
// Everything written to the file system that holds path, where one call can do it (Linux);
// false where it cannot, so that the caller syncs file by file.
bool SyncFileSystem(const QString &path);
// The files written into folder on the disk, and then the folder's names. Empty, or the
// "Cannot write" line of the first file that could not be synced.
QString SyncWritten(const QString &folder, const QStringList &files);

} // namespace FileSystem
