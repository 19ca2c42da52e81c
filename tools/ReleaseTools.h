#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

// The publisher's side: listing a release folder and writing its file list or installer lines.
namespace ReleaseTools {

struct WriteResult
{
    bool ok = true;
    // "Cannot write <path>: <reason>", "Cannot read <path>: <reason>", or one
    // "Cannot list <path>: <why>" line per file whose name a list cannot carry, LF between lines.
    QString error;
    QByteArray sha256; // of the bytes written, when ok
};

// Every file below folder whose name matches nameFilter, depth first, sorted by name
// ignoring case; hidden entries, links and devices left out; unreadable folders listed.
QStringList ListFiles(const QString &folder, const QString &nameFilter);

struct ListedFile
{
    QString path;
    qint64 size = 0;    // as the listing found it; an unreadable folder gives its own size
    QString unreadable; // for a folder that could not be read: why
};

// ListFiles with the size that each entry had when it was listed.
QVector<ListedFile> ListFilesWithSizes(const QString &folder, const QString &nameFilter);

// What the writers list: every entry, the folder itself checked first, and the names that a
// listing has to leave out because they are no valid UTF-8.
struct Release
{
    QString unreadable; // "Cannot read <folder>: <reason>" when the folder cannot be read
    QVector<ListedFile> files;
    QStringList undecodable; // paths, bytes that are no UTF-8 shown as \xNN
};
Release ListRelease(const QString &folder, const QString &nameFilter);

// The entries naming a sibling program moved to the front, the one listed last first.
QStringList SiblingProgramsFirst(const QStringList &entries);

// An entry's path relative to the folder text it was listed from.
QString RelativePath(const QString &entry, const QString &folder);

// The installer destination below {app} for an entry ("" or "\data\levels").
QString IssDestination(const QString &entry, const QString &currentDir);

// Both writers refuse a folder that cannot be read and any file that could not be fetched or
// installed under the name they would write; they then write nothing. An older output is only
// ever replaced whole, once every byte of the new one is written.
// With sha256, every entry carries the SHA-256 of the file's bytes and the size of the bytes
// hashed; a file that cannot be read then fails the whole list ("Cannot read <path>: <reason>").
WriteResult WriteListFile(const QString &folder, const QString &outputPath, bool sha256 = false);
WriteResult WriteIssFile(const QString &folder, const QString &outputPath);

} // namespace ReleaseTools

// Moved as plain bytes when a list grows.
Q_DECLARE_TYPEINFO(ReleaseTools::ListedFile, Q_MOVABLE_TYPE);
