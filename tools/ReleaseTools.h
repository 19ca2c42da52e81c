#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>

// The publisher's side: listing a release folder and writing its file list or installer lines.
namespace ReleaseTools {

// What the publisher may choose beyond the folder and the output.
struct WriteOptions
{
    QString releaseVersion; // the version a file list states; empty: the list states 1.1.1
    // Names without a "." are listed too; hidden entries stay out. Without it, a file without
    // a "." is listed only when it is a program (Linux: its owner may run it).
    bool allFiles = false;
    // Older releases' folders (files and, at their top, the list of the same name), newest
    // first: for each listed file that changed, a patch from each older version is written,
    // and for each older list a patch into the new list, named by "<list>.patches" beside it.
    QStringList previous;
};

struct WriteResult
{
    bool ok = true;
    // "Left out <path>: <why>" for each entry the listing passed over, already logged together
    // with their count.
    QStringList leftOut;
    // "Warning: <path> changed but keeps its size and modification time …" for the files whose
    // ETag a web server would leave unchanged (EtagCollisions), already logged.
    QStringList warnings;
    // "Cannot write <path>: <reason>", "Cannot read <path>: <reason>", or one
    // "Cannot list <path>: <why>" line per file whose name a list cannot carry, LF between lines.
    QString error;
    QByteArray sha256; // of the bytes written, when ok
};

// The folder text every writer lists from, cuts its entries' paths by and puts its maps under:
// "\" read as "/", doubled and trailing separators, "." parts, and each ".." with the part
// before it taken away; "." for a text that names the current folder. So "rel", "rel//",
// "./rel/", "rel/x/../" and "rel\" all give "rel", and every path a writer writes is relative
// to the folder however it was spelt. The file system is not asked: a ".." after a link to a
// folder takes the link's name away, as a shell's cd does. A leading ".." of a relative text
// stays; one at the root goes. On Windows a leading "//host" (a share) stays as it is.
QString CanonicalFolder(const QString &folder);

// Every file below folder whose name matches nameFilter, depth first, sorted by name
// ignoring case; hidden entries, links and devices left out; unreadable folders listed.
QStringList ListFiles(const QString &folder, const QString &nameFilter);

struct ListedFile
{
    QString path;
    qint64 size = 0;         // as the listing found it; an unreadable folder gives its own size
    QString unreadable;      // for a folder that could not be read: why
    bool executable = false; // a regular file its owner may run (Linux; never on Windows)
};

// ListFiles with the size that each entry had when it was listed.
QVector<ListedFile> ListFilesWithSizes(const QString &folder, const QString &nameFilter);

// An entry that a listing passes over, and why.
struct LeftOut
{
    enum class Why { NameFilter, Hidden, Link, Special };
    QString path; // as it would have been listed; bytes that are no UTF-8 shown as \xNN
    Why why = Why::NameFilter;
};

// What the writers list: every entry, the folder itself checked first, the names that a
// listing has to leave out because they are no valid UTF-8, and every entry passed over.
struct Release
{
    QString unreadable; // "Cannot read <folder>: <reason>" when the folder cannot be read
    QVector<ListedFile> files;
    QStringList undecodable;  // paths, bytes that are no UTF-8 shown as \xNN
    QVector<LeftOut> leftOut; // in listing order; nothing below a hidden folder
};
// programsToo (Linux): a file its owner may run is listed whatever its name, as a program
// without a "." is no odd end that a name filter is meant to keep out.
Release ListRelease(const QString &folder, const QString &nameFilter, bool programsToo = false);

// The entries naming a sibling program moved to the front, the one listed last first.
QStringList SiblingProgramsFirst(const QStringList &entries);

// An entry's path relative to the folder text it was listed from.
QString RelativePath(const QString &entry, const QString &folder);

// The installer destination below {app} for an entry ("" or "\data\levels"); a relative entry
// is taken from the current directory.
QString IssDestination(const QString &entry, const QString &currentDir);

// The files without the writer's output and its signature, wherever they lie: an older output
// in the folder would otherwise list itself.
QVector<ListedFile> WithoutOutput(const QVector<ListedFile> &files, const QString &outputPath);

// Both writers refuse a folder that cannot be read and any file that could not be fetched or
// installed under the name they would write; they then write nothing. An older output is only
// ever replaced whole, once every byte of the new one is written.
// With sha256, every entry carries the SHA-256 of the file's bytes and the size of the bytes
// hashed; a file that cannot be read then fails the whole list ("Cannot read <path>: <reason>").
// Neither lists its own output or that output's ".sig".
// What goes beside a list and is put in place with it: its signature.
struct Companion
{
    QString path;
    // Its bytes for the list whose SHA-256 is given; empty, with why set, when there are none.
    std::function<QByteArray(const QByteArray &listSha256, QString *why)> bytesFor;
};

// With a companion, the list and it are written as a pair: both are opened (so both checked
// writable) before any file is hashed, and put in place together by COutputFile::CommitPair;
// when either cannot be written, the older list and the older companion stay as they were.
// The chunk maps are written while the files are hashed, so before the list is in place.
WriteResult WriteListFile(const QString &folder, const QString &outputPath, bool sha256 = false,
                          const WriteOptions &options = WriteOptions(),
                          const Companion *companion = nullptr);
WriteResult WriteIssFile(const QString &folder, const QString &outputPath,
                         const WriteOptions &options = WriteOptions());

} // namespace ReleaseTools

// Moved as plain bytes when a list grows.
Q_DECLARE_TYPEINFO(ReleaseTools::ListedFile, Q_MOVABLE_TYPE);
Q_DECLARE_TYPEINFO(ReleaseTools::LeftOut, Q_MOVABLE_TYPE);
